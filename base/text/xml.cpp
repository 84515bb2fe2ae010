#include "base/text/xml.h"

#include <cassert>
#include <utility>

#include "base/ascii.h"
#include "base/files/system_unit.h"
#include "base/text/mime.h"

namespace base {

namespace {

constexpr size_t npos = std::string_view::npos;

bool IsNameChar(char c) {
  return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '-' || c == '.' || c == ':' || c == '_';
}

bool IsBlankSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// `s` without bytes 0..32 at both ends (the platform trim).
std::string_view TrimControl(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return s.substr(b, e - b);
}

// The code point of a numeric reference body between "&#" and ';' ("65",
// "x41"); 0 when malformed, out of range or a surrogate.
uint32_t NumericReference(std::string_view digits) {
  const bool hex = !digits.empty() && (digits[0] == 'x' || digits[0] == 'X');
  if (hex) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > (hex ? 6u : 7u)) return 0;
  uint32_t v = 0;
  for (char c : digits) {
    int d;
    if (IsAsciiDigit(c)) {
      d = c - '0';
    } else if (hex && AsciiLower(c) >= 'a' && AsciiLower(c) <= 'f') {
      d = AsciiLower(c) - 'a' + 10;
    } else {
      return 0;
    }
    v = v * (hex ? 16 : 10) + static_cast<uint32_t>(d);
  }
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  return v;
}

// Longest body of a reference between '&' and ';' that can decode
// ("#x10FFFF" is 8).
constexpr size_t kMaxReferenceBody = 8;

struct NamedReference {
  std::string_view name;
  char value;
  bool any_case;
};
constexpr NamedReference kNamedReferences[] = {
    {"quot", '"', true}, {"apos", '\'', true}, {"lt", '<', true}, {"gt", '>', true}, {"amp", '&', false},
};

// Decodes the references of `s` in one pass: numeric ones always, the
// named ones of the table when `named`.
std::string DecodeReferences(std::string_view s, bool named) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t amp = s.find('&', i);
    if (amp == npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    i = amp;
    const size_t limit = std::min(s.size(), amp + 2 + kMaxReferenceBody);
    size_t semi = amp + 1;
    while (semi < limit && s[semi] != ';' && s[semi] != '&') ++semi;
    if (semi < s.size() && s[semi] == ';') {
      const std::string_view body = s.substr(amp + 1, semi - amp - 1);
      bool done = false;
      if (!body.empty() && body[0] == '#') {
        if (const uint32_t cp = NumericReference(body.substr(1)); cp != 0) {
          AppendUtf8(out, cp);
          done = true;
        }
      } else if (named) {
        for (const NamedReference& r : kNamedReferences) {
          if (r.any_case ? EqualsNoCase(body, r.name) : body == r.name) {
            out.push_back(r.value);
            done = true;
            break;
          }
        }
      }
      if (done) {
        i = semi + 1;
        continue;
      }
    }
    out.push_back('&');
    ++i;
  }
  return out;
}

// `value` cut to kMaxXMLValue bytes without splitting a UTF-8 sequence or
// an entity reference (a cut "&am" would no longer be well-formed XML).
std::string CutValue(std::string_view value) {
  std::string_view cut = Utf8Cut(value, kMaxXMLValue);
  if (cut.size() < value.size()) {
    const size_t amp = cut.rfind('&');
    if (amp != npos && cut.find(';', amp) == npos) cut = cut.substr(0, amp);
  }
  return std::string(cut);
}

// The characters XML 1.0 can carry.
bool IsXMLChar(uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

bool IsNameStart(char c) { return IsAsciiLetter(c) || c == '_'; }
bool IsNameByte(char c) { return IsNameStart(c) || IsAsciiDigit(c) || c == '-' || c == '.'; }

// An attribute name: an XML name, or "xmlns:" and a name (a namespace
// declaration; other prefixes would need one).
bool IsAttributeName(std::string_view s) {
  if (s.substr(0, 6) == "xmlns:") return IsXMLName(s.substr(6));
  return IsXMLName(s);
}

// The reference that starts at s[i] ('&'): its length when it is one XML
// knows (the five named ones, or a numeric one of an XML character), else 0.
size_t ReferenceAt(std::string_view s, size_t i) {
  const size_t semi = s.find(';', i + 1);
  if (semi == npos || semi - i > 12) return 0;
  const std::string_view body = s.substr(i + 1, semi - i - 1);
  for (std::string_view n : {"lt", "gt", "amp", "apos", "quot"}) {
    if (body == n) return semi - i + 1;
  }
  if (body.size() < 2 || body[0] != '#') return 0;
  const bool hex = body[1] == 'x';
  const std::string_view digits = body.substr(hex ? 2 : 1);
  if (digits.empty()) return 0;
  uint32_t cp = 0;
  for (char c : digits) {
    uint32_t d;
    if (IsAsciiDigit(c)) {
      d = static_cast<uint32_t>(c - '0');
    } else if (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      d = static_cast<uint32_t>(AsciiLower(c) - 'a' + 10);
    } else {
      return 0;
    }
    cp = cp * (hex ? 16 : 10) + d;
    if (cp > 0x10FFFF) return 0;
  }
  return IsXMLChar(cp) ? semi - i + 1 : 0;
}

}  // namespace

std::string XMLChars(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = Utf8SequenceAt(s, i, cp);
    if (n == 0) {
      cp = static_cast<unsigned char>(s[i]);
      n = 1;
      if (IsXMLChar(cp)) AppendUtf8(out, cp);
    } else if (IsXMLChar(cp)) {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

namespace {

// An encoded text (XMLChars already) as character data or, with `quote`,
// as an attribute value between that quote: known references stay, any
// other '&' and every '<' (and '>', and the quote) become references.
std::string EscapeStray(std::string_view s, char quote) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '&') {
      const size_t n = ReferenceAt(s, i);
      if (n != 0) {
        out.append(s.substr(i, n));
        i += n - 1;
      } else {
        out += "&amp;";
      }
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (quote != 0 && c == quote) {
      out += quote == '\'' ? "&apos;" : "&quot;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Moves the whole subtree below `children` into a flat list and lets the
// nodes go one by one, so that a deep tree does not recurse in destructors.
void DestroyChildren(std::vector<std::unique_ptr<XMLObject>>& children) {
  std::vector<std::unique_ptr<XMLObject>> pending = std::move(children);
  children.clear();
  while (!pending.empty()) {
    std::unique_ptr<XMLObject> node = std::move(pending.back());
    pending.pop_back();
    for (std::unique_ptr<XMLObject>& c : node->Children) pending.push_back(std::move(c));
    node->Children.clear();
  }
}

// Start of the attribute scan of a tag: after '<' and the element name.
struct AttributeScan {
  std::string_view tag;
  size_t i;
};

// The next attribute of a start tag; false at the end of the tag.
bool NextAttribute(AttributeScan& scan, std::string_view& name, std::string_view& raw_value) {
  std::string_view t = scan.tag;
  size_t& i = scan.i;
  while (i < t.size()) {
    while (i < t.size() && IsBlankSpace(t[i])) ++i;
    if (i >= t.size() || t[i] == '>') return false;
    const size_t name_start = i;
    while (i < t.size() && !IsBlankSpace(t[i]) && t[i] != '=' && t[i] != '>' && t[i] != '\'' && t[i] != '"') ++i;
    name = t.substr(name_start, i - name_start);
    size_t j = i;
    while (j < t.size() && IsBlankSpace(t[j])) ++j;
    if (j >= t.size() || t[j] != '=') {
      // A name without a value (or stray text): skipped; a lone quote is
      // passed over so the scan always moves.
      if (i == name_start) ++i;
      continue;
    }
    i = j + 1;
    while (i < t.size() && IsBlankSpace(t[i])) ++i;
    if (i < t.size() && (t[i] == '\'' || t[i] == '"')) {
      const char quote = t[i];
      const size_t close = t.find(quote, i + 1);
      const size_t end = close == npos ? t.size() : close;
      raw_value = t.substr(i + 1, end - i - 1);
      i = close == npos ? t.size() : close + 1;
    } else {
      const size_t start = i;
      while (i < t.size() && !IsBlankSpace(t[i]) && t[i] != '>' &&
             !(t[i] == '/' && i + 1 < t.size() && t[i + 1] == '>')) {
        ++i;
      }
      raw_value = t.substr(start, i - start);
    }
    if (!name.empty() && name != "/") return true;
  }
  return false;
}

AttributeScan StartScan(std::string_view tag) {
  if (tag.size() <= 2) return {tag, tag.size()};
  size_t i = 1;
  while (i < tag.size() && IsNameChar(tag[i])) ++i;
  return {tag, i};
}

// Reads the whole file for the tree and the flat reader.
Result<std::string> ReadXmlFile(std::string_view file_name, const XMLLimits& limits) {
  Result<std::string> text = ReadWholeFile(file_name);
  if (!text) return text.error();
  if (text->size() > limits.max_file_bytes) {
    return MakeError(ErrorCode::kCorrupt, "XML file larger than " + std::to_string(limits.max_file_bytes) + " bytes");
  }
  return text;
}

}  // namespace

// ------------------------------------------------------- entities and text

bool HasHighChars(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 128) return true;
  }
  return false;
}

std::string XMLEncode(std::string_view s, bool /*no_utf8*/) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\r': out += "&#13;"; break;  // XML readers turn a raw CR LF into LF
      default: out.push_back(c);
    }
  }
  return out;
}

std::string XMLDecode(std::string_view s, bool /*no_utf8*/) { return DecodeReferences(s, true); }

std::string StripHTMLTags(std::string_view s, bool append_first_url) {
  std::string r(s);
  if (append_first_url && PosNoCase("http://", r) != 0) r += " " + ExtractURL(r, "http://", 0, false);
  std::string out;
  out.reserve(r.size());
  size_t i = 0;
  while (i < r.size()) {
    const size_t lt = r.find('<', i);
    if (lt == npos) {
      out.append(r, i, npos);
      break;
    }
    out.append(r, i, lt - i);
    const size_t end = r.find_first_of("<>", lt + 1);
    if (end == npos) {  // no '>' follows: the rest is text
      out.append(r, lt, npos);
      break;
    }
    if (r[end] == '<') {  // the earlier '<' is text; the tag starts here
      out.append(r, lt, end - lt);
      i = end;
      continue;
    }
    const std::string_view content(r.data() + lt + 1, end - lt - 1);
    if (EqualsNoCase(content, "br") || EqualsNoCase(content, "br/")) out.push_back(' ');
    i = end + 1;
  }
  return DecodeReferences(out, false);
}

bool StrToBoolXML(std::string_view s) { return EqualsNoCase(s, "true") || s == "1"; }

bool IsXMLName(std::string_view s) {
  if (s.empty() || s.size() > kMaxXMLValue || !IsNameStart(s[0])) return false;
  for (char c : s) {
    if (!IsNameByte(c)) return false;
  }
  return true;
}

bool IsWellFormedXML(std::string_view s, bool document) {
  std::vector<std::string_view> open;
  bool root_seen = false;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  auto chars_ok = [](std::string_view t) {
    for (size_t i = 0; i < t.size();) {
      uint32_t cp = 0;
      const size_t n = Utf8SequenceAt(t, i, cp);
      if (n == 0 || !IsXMLChar(cp)) return false;
      i += n;
    }
    return true;
  };
  auto name_at = [&](size_t i) {
    size_t e = i;
    while (e < s.size() && (IsNameByte(s[e]) || s[e] == ':')) ++e;
    return s.substr(i, e - i);
  };
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c != '<') {
      // Character data: outside the root of a document only blank space.
      if (document && open.empty() && !blank(c)) return false;
      if (c == '&') {
        const size_t n = ReferenceAt(s, i);
        if (n == 0) return false;
        i += n;
        continue;
      }
      if (c == '>' && i >= 2 && s.substr(i - 2, 3) == "]]>") return false;
      uint32_t cp = 0;
      const size_t n = Utf8SequenceAt(s, i, cp);
      if (n == 0 || !IsXMLChar(cp)) return false;
      i += n;
      continue;
    }
    const std::string_view rest = s.substr(i);
    if (rest.substr(0, 4) == "<!--") {
      const size_t end = s.find("-->", i + 4);
      if (end == npos) return false;
      const std::string_view body = s.substr(i + 4, end - i - 4);
      if (body.find("--") != npos || (!body.empty() && body.back() == '-') || !chars_ok(body)) return false;
      i = end + 3;
    } else if (rest.substr(0, 9) == "<![CDATA[") {
      if (open.empty()) return false;
      const size_t end = s.find("]]>", i + 9);
      if (end == npos || !chars_ok(s.substr(i + 9, end - i - 9))) return false;
      i = end + 3;
    } else if (rest.substr(0, 2) == "<?") {
      const std::string_view target = name_at(i + 2);
      // "xml" names the declaration, which only a document's first bytes hold.
      if (!IsXMLName(target) || (EqualsNoCase(target, "xml") && !(document && i == 0 && target == "xml"))) {
        return false;
      }
      const size_t end = s.find("?>", i + 2 + target.size());
      if (end == npos || !chars_ok(s.substr(i, end - i))) return false;
      const size_t after = i + 2 + target.size();
      if (after < end && !blank(s[after])) return false;
      i = end + 2;
    } else if (rest.substr(0, 2) == "</") {
      const std::string_view name = name_at(i + 2);
      if (open.empty() || open.back() != name) return false;
      open.pop_back();
      size_t j = i + 2 + name.size();
      while (j < s.size() && blank(s[j])) ++j;
      if (j >= s.size() || s[j] != '>') return false;
      i = j + 1;
    } else {
      const std::string_view name = name_at(i + 1);
      if (!IsXMLName(name)) return false;
      if (document && open.empty() && root_seen) return false;
      size_t j = i + 1 + name.size();
      std::vector<std::string_view> seen;
      while (true) {
        const size_t space = j;
        while (j < s.size() && blank(s[j])) ++j;
        if (j >= s.size()) return false;
        if (s[j] == '>' || (s[j] == '/' && j + 1 < s.size() && s[j + 1] == '>')) break;
        if (j == space) return false;  // attributes are set apart by blank space
        const std::string_view attr = name_at(j);
        if (!IsAttributeName(attr) || std::find(seen.begin(), seen.end(), attr) != seen.end()) return false;
        seen.push_back(attr);
        j += attr.size();
        while (j < s.size() && blank(s[j])) ++j;
        if (j >= s.size() || s[j] != '=') return false;
        ++j;
        while (j < s.size() && blank(s[j])) ++j;
        if (j >= s.size() || (s[j] != '"' && s[j] != '\'')) return false;
        const char quote = s[j];
        const size_t end = s.find(quote, j + 1);
        if (end == npos) return false;
        const std::string_view value = s.substr(j + 1, end - j - 1);
        if (value.find('<') != npos || !chars_ok(value)) return false;
        for (size_t a = value.find('&'); a != npos; a = value.find('&', a + 1)) {
          if (ReferenceAt(value, a) == 0) return false;
        }
        j = end + 1;
      }
      root_seen = true;
      if (s[j] == '/') {
        i = j + 2;
      } else {
        open.push_back(name);
        i = j + 1;
      }
    }
  }
  return open.empty() && (!document || root_seen);
}

// ------------------------------------------------------------- the tree

XMLObject::~XMLObject() { DestroyChildren(Children); }

void XMLObject::Clear() {
  DestroyChildren(Children);
  Attributes.clear();
  Text.clear();
  Name.clear();
}

void XMLObject::AddAttribute(std::string_view name, std::string_view value, bool encode) {
  if (value.empty()) return;
  std::string stored;
  if (encode) {
    // XML readers turn a raw TAB or LF in an attribute value into a blank.
    for (char c : XMLEncode(value)) {
      if (c == '\t') {
        stored += "&#9;";
      } else if (c == '\n') {
        stored += "&#10;";
      } else {
        stored.push_back(c);
      }
    }
  } else {
    stored = value;
  }
  // Stored as it is written (UTF-8, XML characters only), so that the cut
  // holds for what is written and read back; nothing left, nothing added.
  std::string kept = CutValue(XMLChars(stored));
  if (kept.empty()) return;
  Attributes.push_back({std::string(name), std::move(kept)});
}

XMLObject* XMLObject::AddChild(std::string_view name, std::string_view value, bool encode) {
  auto child = std::make_unique<XMLObject>();
  child->Name = std::string(Utf8Cut(name, kMaxXMLValue));
  if (!value.empty()) child->SetText(value, encode);
  Children.push_back(std::move(child));
  return Children.back().get();
}

void XMLObject::SetText(std::string_view value, bool encode) { Text = encode ? XMLEncode(value) : std::string(value); }

std::string XMLObject::SaveToString(bool line_breaks) const {
  std::string out;
  // Writes what comes before an object's children; false when the object
  // is complete already (a named element with neither text nor children).
  // A text is written as stored when it is well-formed content (it may
  // hold markup put there on purpose); otherwise its stray '<' and '&' are
  // escaped. Either way only characters XML can carry go out.
  auto text_of = [](const std::string& t) {
    const std::string chars = XMLChars(t);
    return IsWellFormedXML(chars, false) ? chars : EscapeStray(chars, 0);
  };
  auto written = [](const std::unique_ptr<XMLObject>& c) { return c->Name.empty() || IsXMLName(c->Name); };
  auto open = [&](const XMLObject& o) {
    if (o.Name.empty()) {
      out += text_of(o.Text);
      return true;
    }
    // An element whose name is no XML name is not written, nor what it holds.
    if (!IsXMLName(o.Name)) return false;
    out += '<';
    out += o.Name;
    std::vector<std::string_view> names;
    for (const XMLAttribute& a : o.Attributes) {
      if (!IsAttributeName(a.Name) || std::find(names.begin(), names.end(), a.Name) != names.end()) continue;
      // An empty value reads back as no attribute: none is written.
      const std::string value = EscapeStray(XMLChars(a.Value), '\'');
      if (value.empty()) continue;
      names.push_back(a.Name);
      out += ' ';
      out += a.Name;
      out += "='";
      out += value;
      out += '\'';
    }
    const std::string body = text_of(o.Text);
    if (body.empty() && std::none_of(o.Children.begin(), o.Children.end(), written)) {
      out += "/>";
      if (line_breaks) out += "\r\n";
      return false;
    }
    out += '>';
    out += body;
    return true;
  };
  auto close = [&](const XMLObject& o) {
    if (o.Name.empty()) return;
    out += "</";
    out += o.Name;
    out += '>';
    if (line_breaks) out += "\r\n";
  };
  struct Frame {
    const XMLObject* node;
    size_t next;
  };
  std::vector<Frame> stack;
  if (open(*this)) stack.push_back({this, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.node->Children.size()) {
      const XMLObject& child = *top.node->Children[top.next++];
      if (open(child)) stack.push_back({&child, 0});
    } else {
      close(*top.node);
      stack.pop_back();
    }
  }
  return out;
}

Status XMLObject::Parse(std::string_view s, size_t& pos, const XMLLimits& limits) {
  const size_t first = pos == 0 ? 1 : pos;
  if (first > s.size()) return {};
  // The content is parsed into a scratch object and moved in only when the
  // whole parse succeeded, so a failure leaves this object as it was.
  XMLObject scratch;
  std::vector<XMLObject*> levels{&scratch};
  auto end_level = [&levels] {
    XMLObject* o = levels.back();
    if (!o->Text.empty()) o->Text = std::string(TrimControl(o->Text));
    levels.pop_back();
  };
  size_t i = first - 1;
  size_t text_start = i;
  size_t end_pos = s.size() + 1;  // 1-based: past the end unless a closing tag ends the top level
  while (i < s.size() && !levels.empty()) {
    if (s[i] != '<') {
      ++i;
      continue;
    }
    if (i > text_start) levels.back()->Text.append(s.substr(text_start, i - text_start));
    const size_t gt = s.find('>', i);
    if (gt == npos) break;
    const std::string_view tag = s.substr(i, gt - i + 1);
    text_start = gt + 1;
    if (tag.size() >= 2 && tag[1] == '/') {
      if (levels.size() == 1) end_pos = gt + 1;
      end_level();
    } else {
      size_t n = 1;
      while (n < tag.size() && IsNameChar(tag[n])) ++n;
      if (n > 1) {
        if (levels.size() > limits.max_depth) {
          return MakeError(ErrorCode::kCorrupt,
                           "XML elements nested deeper than " + std::to_string(limits.max_depth) + " levels");
        }
        XMLObject* child = levels.back()->AddChild(tag.substr(1, n - 1));
        AttributeScan scan{tag, n};
        std::string_view name, raw;
        while (NextAttribute(scan, name, raw)) child->AddAttribute(name, XMLDecode(raw), true);
        const bool empty_element = tag.size() >= 3 && tag[tag.size() - 2] == '/';
        if (!empty_element) levels.push_back(child);
      }
    }
    i = gt + 1;
  }
  while (!levels.empty()) end_level();

  Text += scratch.Text;
  if (!Text.empty()) Text = std::string(TrimControl(Text));
  for (std::unique_ptr<XMLObject>& c : scratch.Children) Children.push_back(std::move(c));
  scratch.Children.clear();
  pos = end_pos;
  return {};
}

Status XMLObject::LoadFromString(std::string_view s, const XMLLimits& limits) {
  size_t pos = 1;
  return Parse(s, pos, limits);
}

Status XMLObject::LoadFromFile(std::string_view file_name, const XMLLimits& limits) {
  Result<std::string> text = ReadXmlFile(file_name, limits);
  if (!text) return text.error();
  if (text->empty()) return MakeError(ErrorCode::kNotFound, "empty XML file " + std::string(file_name));
  return LoadFromString(*text, limits);
}

XMLObject* XMLObject::FindChild(std::string_view name) const {
  for (const std::unique_ptr<XMLObject>& c : Children) {
    if (c->Name == name) return c.get();
  }
  return nullptr;
}

std::string XMLObject::GetChildText(std::string_view name) const { return GetXMLNodeText(FindChild(name), true); }

std::string GetXMLNodeText(const XMLObject* node, bool decode) {
  if (node == nullptr) return "";
  return decode ? XMLDecode(node->Text) : node->Text;
}

// -------------------------------------------------------- the flat reader

bool XMLOpenFile(XMLType& x, std::string_view file_name, const XMLLimits& limits) {
  x = XMLType{};
  if (file_name.empty()) return false;
  Result<std::string> text = ReadXmlFile(file_name, limits);
  if (!text) return false;
  x.Text = std::move(*text);
  return true;
}

XMLType XMLOpenText(std::string_view text, std::string_view tag) {
  return XMLType{std::string(text), std::string(tag), std::string::npos};
}

void XMLSetTag(XMLType& x, std::string_view tag) {
  x.Tag.assign(tag);
  x.Position = std::string::npos;
}

std::optional<std::string> XMLNextValue(XMLType& x, bool with_tags, bool decode) {
  const std::string& t = x.Text;
  const std::string open = "<" + x.Tag;
  size_t from = x.Position == std::string::npos ? 0 : x.Position + 1;
  size_t start = npos;
  while (from < t.size()) {
    const size_t at = t.find(open, from);
    if (at == npos) break;
    const size_t after = at + open.size();
    if (after < t.size() && (IsBlankSpace(t[after]) || t[after] == '/' || t[after] == '>')) {
      start = at;
      break;
    }
    from = at + 1;
  }
  if (start == npos) return std::nullopt;
  const size_t gt = t.find('>', start);
  if (gt == npos) return std::nullopt;
  std::string value;
  if (t[gt - 1] == '/') {
    if (with_tags) value = t.substr(start, gt - start + 1);
    x.Position = gt;
  } else {
    const std::string close = "</" + x.Tag + ">";
    const size_t end = t.find(close, gt + 1);
    if (end == npos) return std::nullopt;
    value = with_tags ? t.substr(start, end + close.size() - start) : t.substr(gt + 1, end - gt - 1);
    x.Position = end + close.size() - 1;
  }
  if (decode && !value.empty()) value = XMLDecode(value);
  return value;
}

std::optional<std::string> XMLGetValue(XMLType& x, std::string_view tag, bool with_tags, bool decode) {
  XMLSetTag(x, tag);
  return XMLNextValue(x, with_tags, decode);
}

void XMLClose(XMLType& x) {
  x.Text.clear();
  x.Tag.clear();
}

std::vector<XMLAttribute> ParseXMLAttributes(std::string_view tag) {
  std::vector<XMLAttribute> attrs;
  AttributeScan scan = StartScan(tag);
  std::string_view name, raw;
  while (NextAttribute(scan, name, raw)) attrs.push_back({std::string(name), XMLDecode(raw)});
  return attrs;
}

std::string GetXMLAttributeText(std::string_view tag, std::string_view name) {
  AttributeScan scan = StartScan(tag);
  std::string_view n, raw;
  while (NextAttribute(scan, n, raw)) {
    if (n == name) return XMLDecode(raw);
  }
  return "";
}

}  // namespace base
