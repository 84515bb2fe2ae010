/*
 * Turns a MailContent into the full text of a mail message, ending with the line "." that closes
 * SMTP data. AddAddressToList fills the recipient and header lists while the message is composed;
 * BuildMessageText then trims those lists and writes headers, body and attachments in order.
 * Values written through AppendHeader pass FoldHeaderText, so a line break inside one cannot start
 * another header. Body text is expected to be dot-stuffed already, and the line-end conversion
 * adds a dot only where it creates a new line itself.
 */
#include "automation/mail_message.h"

#include <chrono>
#include <random>

#include "base/ascii.h"
#include "base/codecs/base64.h"
#include "base/string_unit.h"
#include "base/text/mime.h"

namespace automation {

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr size_t kTypeBlockCapacity = 255;

bool IsBreak(char c) { return c == '\r' || c == '\n'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// `s` without one trailing "," after trimming.
std::string TrimList(std::string_view s) {
  std::string t = base::Trim(s);
  // Undoes the ", " that AddAddressToList puts after each entry: "a, b, " loses its blank in the
  // trim, then the comma, and "a, b" remains.
  if (!t.empty() && t.back() == ',') t.pop_back();
  return t;
}

// A value for the inside of a quoted string: folded, '"' and '\' escaped.
std::string Quoted(std::string_view value) {
  std::string folded = FoldHeaderText(value);
  std::string out;
  out.reserve(folded.size() + 2);
  for (char c : folded) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

void AppendHeader(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += FoldHeaderText(value);
  out += kCrLf;
}

// The file name after its last folder separator ("\" or "/").
std::string_view BaseName(std::string_view path) {
  // "C:\docs\a.pdf" gives "a.pdf", so the sender's folders do not show in the part's name.
  const size_t cut = path.find_last_of("\\/");
  return cut == path.npos ? path : path.substr(cut + 1);
}

std::string ImageType(std::string_view base_name) {
  // "logo.PNG" gives "image/png"; only the text after the last dot counts.
  const size_t dot = base_name.rfind('.');
  std::string ext = dot == base_name.npos ? std::string() : std::string(base_name.substr(dot + 1));
  return "image/" + base::LowerAscii(ext);
}

// The body's Content-Type line (and its transfer-encoding label), at most
// 255 bytes, never ending inside its own line break.
std::string TypeBlock(const MailContent& c) {
  std::string block = "Content-Type: ";
  block += c.is_html ? "text/html" : "text/plain";
  if (!c.charset.empty()) block += "; charset=\"" + Quoted(c.charset) + "\"";
  if (!c.content_transfer_encoding.empty()) {
    block += "\r\nContent-Transfer-Encoding: " + FoldHeaderText(c.content_transfer_encoding);
  }
  // The cut can fall right after the line break before the encoding label. That leftover break is
  // removed below, since together with the caller's own CR LF it would form a blank line and end
  // the headers early.
  block.resize(base::Utf8Cut(block, kTypeBlockCapacity).size());
  while (!block.empty() && IsBreak(block.back())) block.pop_back();
  return block;
}

// CrLfLines(body) appended to `out`, in runs between line ends.
void AppendCrLfLines(std::string& out, std::string_view body) {
  out.reserve(out.size() + body.size() + body.size() / 32 + 2);
  size_t at = 0;
  while (at < body.size()) {
    // CR LF, a lone CR and a lone LF each come out as one CR LF: "a\rb\nc" becomes "a\r\nb\r\nc".
    // Text after the last break is copied without adding one.
    const size_t brk = body.find_first_of("\r\n", at);
    if (brk == std::string_view::npos) {
      out.append(body.substr(at));
      break;
    }
    out.append(body.substr(at, brk - at));
    out += kCrLf;
    at = brk + 1;
    if (body[brk] == '\r') {
      if (at < body.size() && body[at] == '\n') {
        ++at;  // CR LF as it was; a "." after it was stuffed already
      } else if (at < body.size() && body[at] == '.') {
        // DotStuff starts a line only after LF, so in "a\r.b" it left the dot single. Here the CR
        // becomes a real line end, and the result must be "a\r\n..b".
        out.push_back('.');  // a line begins here only now
      }
    }
  }
}

}  // namespace

void AddAddressToList(MailContent& c, std::string email, std::string name, AddressKind kind) {
  // A caller may pass the address alone in either argument.
  if (email.empty()) {
    email = std::move(name);
    name.clear();
  }
  if (name.find('@') != name.npos && email.find('@') == email.npos) std::swap(email, name);
  const std::string address = base::NormalizeAddress(email);
  // `recipients` holds To, Cc and Bcc addresses, separated by ";". A Reply-To address only goes
  // into its header, as it receives no copy.
  if (kind != AddressKind::kReplyTo) c.recipients += address + ";";
  // Header entries are separated by "," as RFC 5322 has it: a ";" would
  // end an address group, and readers drop what follows it.
  const std::string entry = base::Trim(name + " " + address) + ", ";
  switch (kind) {
    case AddressKind::kTo: c.to_list += entry; break;
    case AddressKind::kCc: c.cc_list += entry; break;
    case AddressKind::kReplyTo: c.reply_to_list += entry; break;
    // A Bcc address is in `recipients` only; a header entry would reveal it to the other readers.
    case AddressKind::kBcc: break;
  }
}

// Doubles each "." that begins a line, as SMTP requires: ".a\n.b" becomes "..a\n..b". Pass false
// for `at_line_start` when the text continues a line already begun.
std::string DotStuff(std::string_view text, bool at_line_start) {
  std::string out;
  out.reserve(text.size() + text.size() / 64 + 1);
  bool line_start = at_line_start;
  for (char ch : text) {
    if (ch == '.' && line_start) out.push_back('.');
    out.push_back(ch);
    line_start = ch == '\n';
  }
  return out;
}

std::string CrLfLines(std::string_view body) {
  std::string out;
  AppendCrLfLines(out, body);
  return out;
}

// Writes one encoded word in the Q encoding of RFC 2047: "a b" without a charset gives
// "=?us-ascii?Q?a=20b?=". A literal "_" is escaped as well, because readers decode a bare one as a
// space.
std::string EncodeHeader(std::string_view header, std::string_view charset) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "=?";
  out += charset.empty() ? std::string_view("us-ascii") : charset;
  out += "?Q?";
  for (char ch : header) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 128 || b < 32 || b == 127 || ch == ' ' || ch == '=' || ch == '?' || ch == '_') {
      out.push_back('=');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.push_back(ch);
    }
  }
  out += "?=";
  return out;
}

// Keeps a multi-line value inside one header: "Hi\r\nBcc: x" becomes "Hi\r\n Bcc: x", a
// continuation line and no new field. Segments of blanks only are dropped, and a break at the end
// adds nothing.
std::string FoldHeaderText(std::string_view value) {
  if (value.find_first_of("\r\n") == value.npos) return std::string(value);
  std::string out;
  out.reserve(value.size() + 8);
  size_t i = 0;
  bool first = true;
  while (i <= value.size()) {
    size_t end = i;
    while (end < value.size() && !IsBreak(value[end])) ++end;
    const std::string_view segment = value.substr(i, end - i);
    const bool blank = segment.find_first_not_of(" \t") == segment.npos;
    if (first) {
      out += segment;
      first = false;
    } else if (!blank) {
      // A continuation line: it starts with a blank, so it can neither
      // begin a field of its own nor end the header.
      out += kCrLf;
      if (!IsBlank(segment.front())) out.push_back(' ');
      out += segment;
    }
    while (end < value.size() && IsBreak(value[end])) ++end;
    if (end >= value.size()) break;
    i = end;
  }
  return out;
}

std::string NewBoundary() {
  std::mt19937 rng(static_cast<uint32_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
                   std::random_device{}());
  // Two 32-bit draws have at most 10 digits each, so the boundary stays within 23 characters, well
  // under MIME's limit of 70. Its "=" is why the boundary parameter must be quoted.
  return "--=" + std::to_string(rng()) + std::to_string(rng());
}

std::string BuildMessageText(MailContent& c, std::string_view boundary, std::string_view date_text) {
  const std::string delimiter = "--" + std::string(boundary);
  const std::string type_block = TypeBlock(c);
  std::string out;
  out.reserve(c.body_text.size() + 1024);
  AppendHeader(out, "Date", date_text);
  out += "MIME-Version: 1.0\r\n";
  AppendHeader(out, "Subject", c.subject);
  AppendHeader(out, "From", base::Trim(c.from_name + " " + base::NormalizeAddress(c.from_address)));
  // The lists are trimmed in place, so all addresses must be added before the build: a later entry
  // would follow the last one with no comma between.
  c.to_list = TrimList(c.to_list);
  c.cc_list = TrimList(c.cc_list);
  c.reply_to_list = TrimList(c.reply_to_list);
  if (!c.to_list.empty()) AppendHeader(out, "To", c.to_list);
  if (!c.cc_list.empty()) AppendHeader(out, "Cc", c.cc_list);
  if (!c.reply_to_list.empty()) AppendHeader(out, "Reply-To", c.reply_to_list);
  const bool multipart = !c.attachments.empty();
  if (multipart) {
    // With attachments, the body's own type block moves down into the first part.
    out += "Content-Type: multipart/mixed; boundary=\"" + Quoted(boundary) + "\"";
  } else {
    out += type_block;
  }
  c.custom_headers = base::Trim(c.custom_headers);
  if (!c.custom_headers.empty()) {
    // Each stored line is folded on its own when it was added; the lines
    // are dot-stuffed here, so none can end the message.
    out += kCrLf;
    out += DotStuff(c.custom_headers, true);
  }
  // The first CR LF ends the type line or the last custom header, both left open above; the second
  // is the blank line that ends the headers.
  out += "\r\n\r\n";
  if (multipart) {
    out += delimiter + "\r\n" + type_block + "\r\n\r\n";
  }
  AppendCrLfLines(out, c.body_text);
  // Ends the body even when its last line has no break, so the delimiter or the closing "." starts
  // a line of its own.
  out += "\r\n\r\n";
  for (const MailAttachment& a : c.attachments) {
    const std::string_view name = BaseName(a.file_name);
    // A content id marks an image that the HTML body can refer to; without one the file goes out
    // as plain binary data.
    const bool image = !a.cid.empty();
    out += delimiter + "\r\n";
    out += "Content-Type: " + (image ? ImageType(name) : std::string("application/octet-stream"));
    out += "; name=\"" + Quoted(name) + "\"\r\n";
    out += "Content-Transfer-Encoding: base64\r\n";
    if (image) AppendHeader(out, "Content-ID", a.cid);
    out += kCrLf;
    base::Result<std::string> encoded = base::EncodeFileBase64(a.file_name);
    // A file that cannot be encoded leaves its part with headers and no content, and the build
    // goes on.
    if (encoded) out += *encoded;
    out += kCrLf;
  }
  if (multipart) out += delimiter + "--\r\n";
  // Both paths reach this point just after a CR LF, so the dot stands alone on its line.
  out += ".\r\n";
  return out;
}

}  // namespace automation
