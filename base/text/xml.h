// xml.h - a small XML element tree, a flat element reader, entity encoding
// and the HTML tag stripper.
//
// Content-filter definitions, catalogs and instant messages are kept as XML
// texts that this module writes and reads back. XMLObject is an element
// tree built in memory, written with SaveToString and read with
// LoadFromString/LoadFromFile; XMLType pulls the content of named elements
// out of a text without building a tree.
//
//   XMLObject root;
//   XMLObject* item = root.AddChild("item", "a & b", /*encode=*/true);
//   item->AddAttribute("id", "7", true);
//   std::string xml = root.SaveToString(false);   // <item id='7'>a &amp; b</item>
//   XMLObject back;
//   if (back.LoadFromString(xml)) Use(back.FindChild("item")->GetChildText(...));
//   XMLType x = XMLOpenText(xml, "item");
//   std::optional<std::string> v = XMLNextValue(x, false, true);  // "a & b"
//
// Policies for the whole file:
// - Texts are byte strings taken as UTF-8 (the system's 8-bit code page is
//   UTF-8), so the UTF-8 conversions that the encoding and decoding
//   helpers offer leave the bytes as they are; the `no_utf8` switches are
//   kept for the callers but change nothing.
// - Element texts and attribute values are stored in their encoded form
//   (entities as written); XMLDecode gives the plain text.
// - The parser is deliberately simple: no validation, no namespaces, no
//   document types; comments, declarations and CDATA are skipped up to
//   their first '>'. Malformed text never fails: unclosed tags end the
//   parse and unknown constructs are skipped. The only failure is nesting
//   deeper than XMLLimits::max_depth, which leaves the object unchanged.
// - Work is linear in the input; nothing recurses on the input's nesting
//   (parsing, writing and destroying deep trees use explicit stacks).
// - Objects are used by one thread at a time; the free functions have no
//   shared state.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

struct XMLLimits {
  // Elements nested deeper than this end the parse with kCorrupt.
  size_t max_depth = 1024;
  // LoadFromFile and XMLOpenFile refuse larger files (kCorrupt / false).
  size_t max_file_bytes = 256 * 1024 * 1024;
};

// ------------------------------------------------------- entities and text

// True when `s` holds a byte of 128 or more.
bool HasHighChars(std::string_view s);

// `s` in the characters XML can carry, as SaveToString writes texts:
// valid UTF-8 stays, a byte that starts no UTF-8 sequence is taken as
// Latin-1 and written in UTF-8, characters XML cannot carry (control
// characters other than TAB, LF and CR, U+FFFE, U+FFFF) are left out.
std::string XMLChars(std::string_view s);

// True for a name SaveToString writes: an ASCII letter or "_" first, then
// letters, digits, "-", "." and "_", at most kMaxXMLValue bytes. Names with
// ":" are refused (their prefix would need a namespace declaration).
bool IsXMLName(std::string_view s);

// True when `s` is well-formed XML 1.0 in UTF-8 as an outside reader (such
// as xmllint) reads it: with `document`, one root element with only blank
// space, comments and processing instructions around it; otherwise any
// content of an element (text, elements, comments, CDATA, processing
// instructions). Element and attribute names are those of IsXMLName (and
// "xmlns:" declarations); no document type, no entities beyond the five
// predefined ones and numeric references of XML characters.
bool IsWellFormedXML(std::string_view s, bool document);

// `s` with '&' -> "&amp;", '"' -> "&quot;", '\'' -> "&apos;", '<' -> "&lt;",
// '>' -> "&gt;", and CR -> "&#13;" (a raw CR LF would reach other XML
// readers as LF), in one pass, so nothing is encoded twice.
std::string XMLEncode(std::string_view s, bool no_utf8 = false);

// The plain text of an encoded text, in one pass from the start: "&quot;",
// "&apos;", "&lt;" and "&gt;" in any letter case, "&amp;", and numeric
// references "&#N;" and "&#xH;" (the UTF-8 of the code point) become their
// characters. Output is never decoded again ("&amp;lt;" gives "&lt;").
// Anything else stays: other names, a '&' without ';', and numeric
// references of 0, of a surrogate, above U+10FFFF or of more than seven
// digits.
std::string XMLDecode(std::string_view s, bool no_utf8 = false);

// The text of an HTML fragment without its tags:
// 1. With `append_first_url`, when `s` holds "http://" in any letter case,
//    a blank and ExtractURL(s, "http://") (the prefix and host of the first
//    URL) are appended.
// 2. Tags are removed in one pass: a '<' starts a tag that ends at the next
//    '>'; when another '<' comes first, the earlier '<' is ordinary text
//    and the tag starts at the later one. A tag whose content is "br" or
//    "br/" (any case) becomes one blank, every other tag nothing. A '<'
//    without a later '>' stays with the rest of the text.
// 3. Numeric references become the UTF-8 of their code point as in
//    XMLDecode; named entities stay.
// "<p>a<br>b</p>" gives "a b"; "<a<b>c" gives "<ac".
std::string StripHTMLTags(std::string_view s, bool append_first_url = false);

// True for "true" in any letter case and for "1".
bool StrToBoolXML(std::string_view s);

// ------------------------------------------------------------- the tree

struct XMLAttribute {
  std::string Name;
  std::string Value;  // encoded, at most kMaxXMLValue bytes
};

// Longest element name and attribute value kept; longer ones are cut
// without splitting a UTF-8 sequence or an entity reference.
inline constexpr size_t kMaxXMLValue = 255;

// An element: a name (empty for a nameless container that writes only its
// text and children), its character content in encoded form, attributes in
// order, and owned children in order. Destroying an object destroys its
// children. Not copyable; pointers to children stay valid until the child
// is removed by Clear or the parent is destroyed.
class XMLObject {
 public:
  XMLObject() = default;
  ~XMLObject();
  XMLObject(const XMLObject&) = delete;
  XMLObject& operator=(const XMLObject&) = delete;

  std::string Name;
  std::string Text;
  std::vector<XMLAttribute> Attributes;
  std::vector<std::unique_ptr<XMLObject>> Children;

  // Frees every child, empties the attributes, the text and the name.
  void Clear();

  // Appends the attribute {name, value}; `value` passes through XMLEncode
  // when `encode` (TAB and LF also become "&#9;" and "&#10;", which XML
  // readers would otherwise turn into blanks), is brought to the characters
  // XML carries (XMLChars), then is cut to kMaxXMLValue bytes. A value
  // that is empty then adds nothing; an attribute of the same name is not
  // replaced.
  void AddAttribute(std::string_view name, std::string_view value, bool encode);

  // Appends a child named `name` (cut to kMaxXMLValue bytes) and, when
  // `value` is not empty, sets its text with SetText(value, encode).
  // Returns the child, owned by this object.
  XMLObject* AddChild(std::string_view name, std::string_view value = {}, bool encode = true);

  // Text := value, through XMLEncode when `encode`.
  void SetText(std::string_view value, bool encode);

  // The element as text: a nameless object gives its text and then its
  // children's texts; a named one "<name a='v' ...>" + text + children +
  // "</name>", or "<name a='v'/>" with neither text nor children. Attribute
  // values are written as stored, between apostrophes. With `line_breaks`
  // every element is followed by CR LF. An element named "item" with the
  // attribute id = 7 and the text "a &amp; b" gives
  // "<item id='7'>a &amp; b</item>".
  // The result is always well-formed (IsWellFormedXML of it, inside an
  // element when it holds several): bytes that are not UTF-8 are taken as
  // Latin-1 and written in UTF-8; characters XML cannot carry (control
  // characters other than TAB, LF and CR) are left out; a text that is not
  // well-formed content and every attribute value have their stray '<',
  // '>', '&' and apostrophes written as references; an element whose name
  // is not an XML name (IsXMLName) is left out with what it holds, and so
  // is an attribute whose name is not one, or repeats an earlier one.
  std::string SaveToString(bool line_breaks) const;

  // Parses `s` from the 1-based position `pos` (0 counts as 1) into this
  // object: text between tags is appended to Text (in its encoded form),
  // each element becomes a child with its attributes (decoded, encoded
  // again, cut), and a closing tag ends the level it closes (its name is
  // not checked). Comments, declarations, document types and CDATA
  // (tags without a name) are skipped up to their first '>'. A tag without
  // '>' ends the parse, and so does the end of `s`; text after the last
  // tag is not kept. Every element's text is trimmed of bytes 0..32 when
  // its level ends, this object's too. On return `pos` is the position of
  // the '>' of the closing tag that ended this object's level, or past the
  // end of `s`. A `pos` beyond `s` changes nothing.
  // Fails with kCorrupt when elements nest deeper than limits.max_depth;
  // then this object and `pos` are unchanged.
  Status Parse(std::string_view s, size_t& pos, const XMLLimits& limits = {});

  // Parse(s, position 1). Callers normally parse into an empty, nameless
  // object that becomes the document root.
  Status LoadFromString(std::string_view s, const XMLLimits& limits = {});

  // The whole file parsed with LoadFromString. kNotFound for a missing or
  // empty file, kIo for an unreadable one, kCorrupt for one larger than
  // limits.max_file_bytes or nested too deeply; the object is unchanged on
  // every failure.
  Status LoadFromFile(std::string_view file_name, const XMLLimits& limits = {});

  // The first direct child named exactly `name` (case-sensitive), or
  // nullptr. The pointer lives as long as the child.
  XMLObject* FindChild(std::string_view name) const;

  // The decoded text of the first direct child named `name`; "" when there
  // is none.
  std::string GetChildText(std::string_view name) const;
};

// Node's Text, through XMLDecode when `decode`; "" for nullptr.
std::string GetXMLNodeText(const XMLObject* node, bool decode);

// -------------------------------------------------------- the flat reader

// A cursor over one XML text: the element name searched for and the
// 0-based position of the last '>' consumed (npos before the first read).
struct XMLType {
  std::string Text;
  std::string Tag;
  size_t Position = std::string::npos;
};

// X := the whole file, no tag, before the first read. False (X cleared) for
// an empty name, a file that cannot be read, or one larger than
// limits.max_file_bytes.
bool XMLOpenFile(XMLType& x, std::string_view file_name, const XMLLimits& limits = {});

// {text, tag, before the first read}.
XMLType XMLOpenText(std::string_view text, std::string_view tag);

// Tag := tag; the next read starts from the beginning.
void XMLSetTag(XMLType& x, std::string_view tag);

// The next element named X.Tag after the position: a start tag is '<' +
// tag followed by a blank, TAB, CR, LF, '/' or '>'. For "<tag .../>" the
// value is "" (or the whole tag with `with_tags`). Otherwise the element
// ends at the first "</tag>" after its start tag (nested elements of the
// same name are not counted); the value is the text between the tags, or
// with `with_tags` the element from its '<' to the closing '>'. The
// position moves to the last '>' consumed. With `decode` the value passes
// through XMLDecode. nullopt when no start tag or no closing tag follows
// (the position is then unchanged).
std::optional<std::string> XMLNextValue(XMLType& x, bool with_tags, bool decode);

// XMLSetTag(x, tag), then XMLNextValue: the first element named `tag`.
std::optional<std::string> XMLGetValue(XMLType& x, std::string_view tag, bool with_tags, bool decode);

// Empties X.Text and X.Tag.
void XMLClose(XMLType& x);

// The attributes of a start tag (from '<' to '>') in order: names are runs
// of characters up to '=' after blank space (blank, TAB, CR, LF), values
// run between matching quotes (' or "), or without a quote to the next
// blank space, '>' or "/>"; values are decoded with XMLDecode. Names
// without '=' are skipped. A tag of two characters or less has none.
std::vector<XMLAttribute> ParseXMLAttributes(std::string_view tag);

// The decoded value of the first attribute named `name` (case-sensitive)
// in a start tag; "" when absent.
std::string GetXMLAttributeText(std::string_view tag, std::string_view name);

}  // namespace base
