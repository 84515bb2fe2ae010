// mail_message.h - the MIME message text that the Mailer sends.
//
// A MailContent holds what a script set: sender, subject, body, header
// lists, custom header lines, attachments and embedded images. BuildMessageText
// lays it out in one fixed order (Date, MIME-Version, Subject, From, To, Cc,
// Reply-To, the body's type or multipart/mixed, custom lines; the body; each
// attachment in Base64) and ends it with the "." line that ends SMTP data.
//
//   automation::MailContent c;
//   automation::AddAddressToList(c, "john@example.com", "John", automation::AddressKind::kTo);
//   c.subject = automation::EncodeHeader("Grüße", "utf-8");   // "=?utf-8?Q?Gr=C3=BC=C3=9Fe?="
//   c.body_text = automation::DotStuff(".hidden\r\n", true);     // "..hidden\r\n"
//   std::string text = automation::BuildMessageText(c, "--=12", "Mon, 14 Dec 2026 10:00:00 +0100");
//
// Policies for the whole file:
// - Texts are bytes (UTF-8 by convention); nothing is converted.
// - No caller text can end the header or the message: every text that goes
//   into a header line has its line breaks folded (CR, LF and their runs
//   become CR LF + a blank; breaks at the end and blank segments are
//   dropped), values inside double quotes also have '"' and '\' escaped,
//   and custom header lines are dot-stuffed. The body is dot-stuffed by
//   the caller (DotStuff), as the Mailer's BodyText does.
// - Every line of the text ends in CR LF, as SMTP has it (RFC 5321 section
//   2.3.8: a bare CR or LF is no line end to a server, and a "." after one
//   is no line start): the header lines are written so, and the body's
//   line ends become CR LF as it is laid out (CrLfLines); a body with CR
//   LF line ends goes out byte for byte.
// - Attachment files are read when the text is built; a file that cannot
//   be read gives a part with its headers and no content.
// - No shared state; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace automation {

struct MailAttachment {
  std::string file_name;  // a native or stored ("\"-separated) path
  std::string cid;        // not empty: an embedded image with this Content-ID
};

struct MailContent {
  std::string from_name;
  std::string from_address;
  std::string subject;
  std::string body_text;        // dot-stuffed
  std::string recipients;       // envelope: "<a@b>;" items
  std::string to_list;          // header entries, each followed by ", "
  std::string cc_list;
  std::string reply_to_list;
  std::string custom_headers;   // lines, each followed by CR LF
  std::string charset;
  std::string content_transfer_encoding;  // a label only
  bool is_html = false;
  std::vector<MailAttachment> attachments;
};

enum class AddressKind : uint8_t { kTo = 0, kCc = 1, kReplyTo = 2, kBcc = 3 };

// Adds an address: an empty `email` takes `name` (name becomes ""); a
// `name` with "@" and an `email` without one are swapped. Every kind but
// kReplyTo appends NormalizeAddress(email) + ";" to the envelope list;
// kTo, kCc and kReplyTo append Trim(name + " " + <address>) + ", " to their
// header list.
void AddAddressToList(MailContent& c, std::string email, std::string name, AddressKind kind);

// Doubles every "." that begins a line: one after a LF, and the first byte
// when `at_line_start`. Nothing else changes.
std::string DotStuff(std::string_view text, bool at_line_start);

// The dot-stuffed `body` (DotStuff) with every line end CR LF: a bare LF
// or a bare CR becomes CR LF, and a "." that begins a line behind a bare CR
// (DotStuff took only LF for a line end) gets its second ".". CR LF stays.
std::string CrLfLines(std::string_view body);

// "=?" + charset ("us-ascii" when empty) + "?Q?" + the Q encoding of
// `header` + "?=": bytes of 128 or more, control bytes, blank, "=", "?"
// and "_" become "=" and two upper-case hexadecimal digits.
std::string EncodeHeader(std::string_view header, std::string_view charset);

// `value` made safe for one header line (see the file's policies).
std::string FoldHeaderText(std::string_view value);

// The whole message for the given boundary and date text (see the file's
// head), ending in CR LF "." CR LF. Trims to_list, cc_list, reply_to_list
// (and drops one trailing ",") and custom_headers, storing them back.
std::string BuildMessageText(MailContent& c, std::string_view boundary, std::string_view date_text);

// A fresh boundary: "--=" and two random unsigned 32-bit numbers.
std::string NewBoundary();

}  // namespace automation
