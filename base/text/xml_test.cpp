/*
 * Pins down the XML module's behaviour with tables of inputs and expected outputs, backed by
 * random inputs for the properties that must hold in general. The text helpers are called
 * directly. Trees are either built with AddChild and AddAttribute or parsed, then judged mostly by
 * the text SaveToString gives, so a tree test usually exercises parser and writer together. The
 * flat reader's cursor carries state from one read to the next, so the order of those expectations
 * matters. Random generators have fixed seeds, and files are written to a temporary directory that
 * each test makes for itself.
 */
#include "base/text/xml.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>

#include "base/test_support.h"

namespace base {
namespace {

// One row of a table test. The input is a std::string built from a literal, so a row written that
// way cannot hold a NUL byte: the conversion would stop there.
struct TextCase {
  std::string in, want;
  // Shown only in the failure message; it is empty where input and result explain themselves.
  const char* why;
};

TEST(XmlTextTest, EncodeAndDecode) {
  EXPECT_EQ(XMLEncode("a<b & \"c\"", true), "a&lt;b &amp; &quot;c&quot;");
  EXPECT_EQ(XMLDecode("a&lt;b &amp; &quot;c&quot;", true), "a<b & \"c\"");
  EXPECT_EQ(XMLEncode("it's > 1"), "it&apos;s &gt; 1");
  EXPECT_EQ(XMLEncode("\xC3\xA9", false), "\xC3\xA9") << "UTF-8 stays as it is";
  EXPECT_EQ(XMLEncode("a\r\n\tb"), "a&#13;\n\tb") << "a raw CR would be lost to other readers";
  // Each row goes through a single decoding pass. In the row "&&lt;&#&#65;" the first '&' begins
  // no reference and is kept, "&lt;" becomes '<', "&#" is kept because no digit follows, and
  // "&#65;" becomes 'A', which gives "&<&#A".
  const TextCase decode[] = {
      {"&amp;lt;", "&lt;", "output is not decoded again"},
      {"&#x41;&#66;", "AB", ""},
      {"&LT;&Gt;&QUOT;&aPos;", "<>\"'", "the four names in any case"},
      {"&AMP;", "&AMP;", "&amp; only in lower case"},
      {"&#233;&#xe9;&#X20AC;&#x1F600;", "\xC3\xA9\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "code points to UTF-8"},
      {"&#0;&#xD800;&#x110000;&#12345678;&#;&#x;&#1a;", "&#0;&#xD800;&#x110000;&#12345678;&#;&#x;&#1a;",
       "references that name no character stay"},
      {"&nbsp;&unknown;&", "&nbsp;&unknown;&", "other names and a lone '&' stay"},
      {"&&lt;&#&#65;", "&<&#A", "a '&' before a reference does not hide it"},
      {"&amp;#65;", "&#65;", ""},
      {"&lt", "&lt", "no ';'"},
  };
  for (const TextCase& c : decode) {
    const std::string got = XMLDecode(c.in);
    EXPECT_EQ(got, c.want) << "XMLDecode(" << c.in << "): got " << got << ", want " << c.want << " (" << c.why << ")";
  }
  // Every byte string survives encoding and decoding.
  std::mt19937 rng(20);
  // The distribution is over int because the standard does not allow char as its type; the value
  // is cast to char when it is stored.
  std::uniform_int_distribution<int> byte(0, 255);
  // Lengths run from 0 to 39. Odd rounds use arbitrary bytes, including NUL and invalid UTF-8, so
  // XMLEncode must not repair or drop bytes. Even rounds draw from ten markup characters, which
  // often form pieces of references such as "&#x1"; the remainder by 10 keeps the index off the
  // literal's closing NUL.
  for (int i = 0; i < 500; ++i) {
    std::string s(static_cast<size_t>(i % 40), '\0');
    for (char& c : s) c = static_cast<char>(i % 2 ? byte(rng) : "&<>\"';#x1a"[byte(rng) % 10]);
    ASSERT_EQ(XMLDecode(XMLEncode(s)), s) << ShowForTest(s);
  }
  EXPECT_TRUE(HasHighChars("caf\xC3\xA9"));
  // The length 3 is given because the literal holds a NUL that would otherwise end the string.
  // 0x7F is the largest byte that does not count as high.
  EXPECT_FALSE(HasHighChars(std::string("a\0\x7F", 3)));
}

TEST(XmlTextTest, StripHTMLTags) {
  // In "<<<b>>>" the third '<' is the last before a '>', so only "<b>" is removed; two '<' in
  // front and two '>' behind remain as text. "<br />" gives no blank because its content is "br
  // /", which is neither "br" nor "br/".
  const TextCase cases[] = {
      {"<p>a<br>b</p>", "a b", ""},
      {"<a<b>c", "<ac", "of two '<' the later starts the tag"},
      {"x<BR/>y<br />z", "x yz", "only br and br/ give a blank"},
      {"1 < 2", "1 < 2", "no '>' follows"},
      {"a > b", "a > b", "a lone '>' is text"},
      {"&#65;&amp;&lt;", "A&amp;&lt;", "numeric references only"},
      {"<<<b>>>", "<<>>", ""},
      {"", "", ""},
  };
  for (const TextCase& c : cases) {
    const std::string got = StripHTMLTags(c.in);
    EXPECT_EQ(got, c.want) << "StripHTMLTags(" << c.in << "): got " << got << ", want " << c.want << " (" << c.why << ")";
  }
  // The URL stands inside a tag that is stripped, so it has to be looked up in the original text.
  // Its letter case is kept, and the path from "/x" on is dropped.
  EXPECT_EQ(StripHTMLTags("<a href=\"HTTP://Example.com/x y\">go</a>", true),
            "go HTTP://Example.com") << "the first URL's prefix and host are appended";
  EXPECT_EQ(StripHTMLTags("<b>no link</b>", true), "no link");
}

TEST(XmlTextTest, StrToBoolXML) {
  EXPECT_TRUE(StrToBoolXML("TRUE"));
  EXPECT_TRUE(StrToBoolXML("true"));
  EXPECT_TRUE(StrToBoolXML("1"));
  EXPECT_FALSE(StrToBoolXML("yes"));
  EXPECT_FALSE(StrToBoolXML(""));
  EXPECT_FALSE(StrToBoolXML(" 1"));
}

TEST(XmlTreeTest, SaveToString) {
  XMLObject root;
  XMLObject* item = root.AddChild("item", "a & b", true);
  item->AddAttribute("id", "7", true);
  // An empty value adds no attribute, which is why the expected text shows only id.
  item->AddAttribute("empty", "", true);
  EXPECT_EQ(root.SaveToString(false), "<item id='7'>a &amp; b</item>");
  XMLObject* list = root.AddChild("list");
  list->AddChild("e");
  list->AddChild("f", "<raw/>", false);
  EXPECT_EQ(root.SaveToString(false), "<item id='7'>a &amp; b</item><list><e/><f><raw/></f></list>");
  // The break follows an element's end, not its start tag: nothing separates "<list>" from "<e/>",
  // but "<e/>" and "</f>" each have a CR LF behind them, inside the list.
  EXPECT_EQ(root.SaveToString(true),
            "<item id='7'>a &amp; b</item>\r\n<list><e/>\r\n<f><raw/></f>\r\n</list>\r\n");
  root.SetText("head", true);
  EXPECT_EQ(list->SaveToString(false), "<list><e/><f><raw/></f></list>");
  EXPECT_EQ(root.SaveToString(false).substr(0, 10), "head<item ") << "a nameless object writes its text first";
}

TEST(XmlTreeTest, AttributeValuesAreCutWhole) {
  XMLObject o;
  o.Name = "o";
  // A plain cut at 255 bytes would keep "&a" of the reference, so the cut moves back to 253,
  // before the '&'.
  o.AddAttribute("a", std::string(253, 'x') + "&", true);  // encoded: 253 + "&amp;" = 258 bytes
  // The value is 254 + 2 = 256 bytes, one too many. Cutting at 255 would keep the first byte of
  // the two-byte character, so both of its bytes go.
  o.AddAttribute("b", std::string(254, 'x') + "\xC3\xA9", true);
  o.AddAttribute("b", "second", true);
  ASSERT_EQ(o.Attributes.size(), 3u);
  EXPECT_EQ(o.Attributes[0].Value, std::string(253, 'x')) << "a cut never leaves half a reference";
  EXPECT_EQ(o.Attributes[1].Value, std::string(254, 'x')) << "nor half a UTF-8 sequence";
  EXPECT_EQ(o.Attributes[2].Value, "second") << "a second attribute of one name is appended";
  // Attributes are appended, so this one has index 3 and the next index 4; the expectations below
  // depend on that order.
  o.AddAttribute("c", "1\t2\r\n3", true);
  EXPECT_EQ(o.Attributes[3].Value, "1&#9;2&#13;&#10;3") << "blank space other than blanks survives in values";
  o.AddAttribute("d", "&raw;", false);
  EXPECT_EQ(o.Attributes[4].Value, "&raw;") << "without encoding the value is stored as given";
}

TEST(XmlTreeTest, LoadFromString) {
  XMLObject root;
  // The CR LF after the declaration counts as text of the root and disappears when the root's text
  // is trimmed. The same trimming turns " tail " into "tail".
  ASSERT_TRUE(root.LoadFromString("<?xml version='1.0'?>\r\n<a x='1'><b>t</b> tail </a>"));
  EXPECT_EQ(root.Name, "");
  ASSERT_EQ(root.Children.size(), 1u);
  const XMLObject& a = *root.Children[0];
  EXPECT_EQ(a.Name, "a");
  ASSERT_EQ(a.Attributes.size(), 1u);
  EXPECT_EQ(a.Attributes[0].Name, "x");
  EXPECT_EQ(a.Attributes[0].Value, "1");
  EXPECT_EQ(a.Text, "tail");
  ASSERT_EQ(a.Children.size(), 1u);
  EXPECT_EQ(a.Children[0]->Name, "b");
  EXPECT_EQ(a.Children[0]->Text, "t");
  EXPECT_EQ(root.FindChild("a"), &a);
  EXPECT_EQ(root.FindChild("A"), nullptr) << "names compare with case";
  EXPECT_EQ(a.GetChildText("b"), "t");
  EXPECT_EQ(a.GetChildText("c"), "");
  EXPECT_EQ(GetXMLNodeText(nullptr, true), "");
}

// Each case: the input, then the tree written back without line breaks.
TEST(XmlTreeTest, ParseTable) {
  // The writer puts an element's text before its children, so "x<b/>y" comes back as "xy<b/>". In
  // the CDATA row the skipped tag ends at the '>' after x, which leaves "y]]>" as ordinary text;
  // its '>' is escaped on writing.
  const TextCase cases[] = {
      {"<a>x<b/>y</a>", "<a>xy<b/></a>", "text around a child belongs to the parent"},
      {"<a><!-- c --><b>1</b><![CDATA[x>y]]></a>", "<a>y]]&gt;<b>1</b></a>",
       "nameless tags are skipped up to their first '>'; \"]]>\" cannot stand in written text"},
      {"<a>&lt;&#65;&nbsp;</a>", "<a>&lt;&#65;&amp;nbsp;</a>",
       "text stays encoded; a reference XML does not know is written as text"},
      {"<a t=\"it's\" u='say \"hi\"'\tv=3/>", "<a t='it&apos;s' u='say &quot;hi&quot;' v='3'/>",
       "values run to the matching quote; blank space of any kind separates"},
      {"<a x='1&amp;2' lone y = 'sp'>", "<a x='1&amp;2' y='sp'/>", "names without values are skipped"},
      {"<a><b></x><c/></a>", "<a><b/><c/></a>", "a closing tag closes the current level by position"},
      {"<a><b>", "<a><b/></a>", "unclosed elements end with the text"},
      {"<a>1</a>tail", "<a>1</a>", "text after the last tag is not kept"},
      {"<a>x <b", "<a>x</a>", "a tag without '>' ends the parse"},
      {"</a><b/>", "", "a closing tag at the top ends the parse"},
      {"<a.b-c_d1/>", "<a.b-c_d1/>", "name characters"},
      {"<a><1a.b-c:d_e>x</1a.b-c:d_e></a>", "<a/>", "read, but no XML name: not written, nor what it holds"},
      {"< a/>", "", "no name: skipped"},
      {"", "", ""},
  };
  for (const TextCase& c : cases) {
    // Parsing adds to what an object already holds, so every row needs a fresh root.
    XMLObject root;
    ASSERT_TRUE(root.LoadFromString(c.in)) << c.in;
    const std::string got = root.SaveToString(false);
    EXPECT_EQ(got, c.want) << c.in << ": got " << got << ", want " << c.want << " (" << c.why << ")";
  }
}

TEST(XmlTreeTest, ParseFromAPosition) {
  const std::string s = "<r><a/><b>1</b></r><tail/>";
  XMLObject r;
  size_t pos = 4;  // just after "<r>"
  ASSERT_TRUE(r.Parse(s, pos));
  EXPECT_EQ(r.SaveToString(false), "<a/><b>1</b>");
  // Positions count from 1. "</r>" is found at index 15, so its '>' has index 18 and position 19,
  // which is 15 + 4.
  EXPECT_EQ(pos, s.find("</r>") + 4) << "the '>' of the closing tag that ended the level";
  // The text is 26 bytes long, so 27 lies just past it. The call succeeds and adds nothing, and
  // the two children of the first parse remain.
  size_t beyond = s.size() + 1;
  ASSERT_TRUE(r.Parse(s, beyond));
  EXPECT_EQ(r.Children.size(), 2u);
}

TEST(XmlTreeTest, DeepNestingFailsInOrder) {
  std::string deep;
  // None of the elements is closed, so the nesting grows with each tag and passes the default
  // limit of 1024 early in the text.
  for (int i = 0; i < 100000; ++i) deep += "<e>";
  XMLObject root;
  root.AddChild("kept");
  const Status s = root.LoadFromString(deep);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, ErrorCode::kCorrupt);
  EXPECT_EQ(root.SaveToString(false), "<kept/>") << "a failed parse leaves the object as it was";

  XMLLimits roomy;
  roomy.max_depth = 200000;
  XMLObject big;
  ASSERT_TRUE(big.LoadFromString(deep, roomy)) << "deep input parses without recursion when allowed";
  // Each element is written as "<e></e>", 7 bytes, except the innermost, which has no content and
  // takes the 4 bytes of "<e/>". That makes 700000 - 3 = 699997.
  EXPECT_EQ(big.SaveToString(false).size(), 100000u * 7 - 3) << "<e>...<e/>...</e>";
  big.Clear();  // and is freed without recursion
  EXPECT_TRUE(big.Children.empty());
}

TEST(XmlTreeTest, LoadFromFile) {
  TempDirForTest dir;
  XMLObject o;
  // This child shows both rules: it must survive the failed loads, and the successful load at the
  // end adds the file's element after it.
  o.AddChild("kept");
  const Status missing = o.LoadFromFile(dir.path() + "/missing.xml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::kNotFound);
  WriteFileForTest(dir.path() + "/empty.xml", "");
  EXPECT_FALSE(o.LoadFromFile(dir.path() + "/empty.xml"));
  EXPECT_EQ(o.Children.size(), 1u);
  WriteFileForTest(dir.path() + "/f.xml", "<f a='1'>x</f>");
  ASSERT_TRUE(o.LoadFromFile(dir.path() + "/f.xml"));
  EXPECT_EQ(o.SaveToString(false), "<kept/><f a='1'>x</f>");
}

// Random trees written and read back give the same tree.
TEST(XmlTreeTest, RoundTrip) {
  std::mt19937 rng(1105);
  // Gives a number from 0 to n - 1, so n must be at least 1; the node list meets this because it
  // starts with one element.
  auto pick = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  // Up to three words joined by single blanks. No text starts or ends with a blank, since the
  // parser trims element texts and such blanks would not come back.
  auto text = [&] {
    static const char* const words[] = {"a", "b&c", "<x>", "\"q\"", "it's", "caf\xC3\xA9", "1 2", "&amp;", "\xE2\x82\xAC"};
    std::string s;
    for (int i = pick(4); i > 0; --i) s += (s.empty() ? "" : " ") + std::string(words[pick(9)]);
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    XMLObject root;
    // These plain pointers stay valid while the tree grows: each child is held by its own
    // unique_ptr, so a growing Children vector moves the owners and not the objects.
    std::vector<XMLObject*> nodes{root.AddChild("root")};
    for (int i = pick(30); i > 0; --i) {
      XMLObject* parent = nodes[static_cast<size_t>(pick(static_cast<int>(nodes.size())))];
      // One name in seven is "n:", which is no XML name, so the writer leaves that element and
      // everything below it out.
      XMLObject* child = parent->AddChild(std::string("n") + "abc._-:"[pick(7)], text(), true);
      // Counting down gives each attribute of an element a different name, so none is dropped as a
      // repeat.
      for (int k = pick(3); k > 0; --k) child->AddAttribute("k" + std::to_string(k), text(), true);
      nodes.push_back(child);
    }
    for (bool line_breaks : {false, true}) {
      const std::string written = root.SaveToString(line_breaks);
      XMLObject back;
      ASSERT_TRUE(back.LoadFromString(written));
      // Written texts are compared, not the trees, because the tree in memory may hold elements
      // that were never written. With line breaks the added CR LF pairs end up behind an element's
      // own text and are trimmed on reading.
      ASSERT_EQ(back.SaveToString(line_breaks), written) << "round " << round;
    }
  }
}

TEST(XmlFlatReaderTest, Values) {
  const std::string doc = "<x><m a='1'>v</m><mm>no</mm><m>&lt;w&gt;</m><m/><m\r\n>last</m></x>";
  XMLType x = XMLOpenText(doc, "m");
  // The reads up to the nullopt share one cursor and follow the document's order; adding or
  // removing one shifts all those after it.
  EXPECT_EQ(XMLNextValue(x, false, false), "v");
  EXPECT_EQ(XMLNextValue(x, false, true), "<w>");
  EXPECT_EQ(XMLNextValue(x, true, false), "<m/>");
  EXPECT_EQ(XMLNextValue(x, false, false), "last");
  EXPECT_EQ(XMLNextValue(x, false, false), std::nullopt);
  // XMLGetValue starts again from the beginning, so it finds the first element although the cursor
  // had run to the last.
  EXPECT_EQ(XMLGetValue(x, "m", true, false), "<m a='1'>v</m>");
  // The outer element's content is the document without "<x>" (3 bytes) and "</x>" (4 bytes),
  // hence the start at 3 and the length less 7.
  EXPECT_EQ(XMLGetValue(x, "x", false, false), doc.substr(3, doc.size() - 7));

  XMLType only_mm = XMLOpenText("<mm>v</mm>", "m");
  EXPECT_EQ(XMLNextValue(only_mm, false, false), std::nullopt) << "the name must end at blank space, '/' or '>'";
  XMLType unclosed = XMLOpenText("<m>v", "m");
  EXPECT_EQ(XMLNextValue(unclosed, false, false), std::nullopt);
  XMLType nested = XMLOpenText("<m><m>i</m>o</m>", "m");
  EXPECT_EQ(XMLNextValue(nested, false, false), "<m>i") << "nested elements of one name are not counted";
  XMLClose(x);
  EXPECT_TRUE(x.Text.empty() && x.Tag.empty());

  TempDirForTest dir;
  XMLType f;
  EXPECT_FALSE(XMLOpenFile(f, dir.path() + "/missing.xml"));
  EXPECT_FALSE(XMLOpenFile(f, ""));
  WriteFileForTest(dir.path() + "/f.xml", doc);
  ASSERT_TRUE(XMLOpenFile(f, dir.path() + "/f.xml"));
  EXPECT_EQ(XMLGetValue(f, "m", false, false), "v");
}

TEST(XmlFlatReaderTest, Attributes) {
  const std::vector<XMLAttribute> attrs = ParseXMLAttributes("<a x='1' y=\"it's\"\tz=&amp;3 w='a&lt;b' t=v/>");
  // The count is asserted because the loop below indexes the five expected pairs by it. The
  // unquoted z ends at the blank, and the unquoted t ends before "/>".
  ASSERT_EQ(attrs.size(), 5u);
  const char* const want[][2] = {{"x", "1"}, {"y", "it's"}, {"z", "&3"}, {"w", "a<b"}, {"t", "v"}};
  for (size_t i = 0; i < attrs.size(); ++i) {
    EXPECT_EQ(attrs[i].Name, want[i][0]);
    EXPECT_EQ(attrs[i].Value, want[i][1]) << want[i][0];
  }
  EXPECT_TRUE(ParseXMLAttributes("<>").empty());
  EXPECT_EQ(GetXMLAttributeText("<a t=' x=1' x='2'>", "x"), "2") << "text inside another value is not a name";
  EXPECT_EQ(GetXMLAttributeText("<a x='1'>", "X"), "");
  // Without a closing quote the value runs to the end of the text and takes the '>' with it.
  EXPECT_EQ(GetXMLAttributeText("<a x='unclosed>", "x"), "unclosed>");
}

// Whatever a tree holds, SaveToString writes well-formed XML: bytes that
// are not UTF-8 as Latin-1, no control characters, stray markup escaped,
// no element or attribute whose name is not an XML name.
TEST(XmlTreeTest, SaveToStringAlwaysWritesWellFormedXML) {
  struct Case {
    const char* why;
    // Fills a fresh root for each case, since an XMLObject cannot be copied into the table.
    std::function<void(XMLObject&)> build;
    const char* want;
  };
  // In the first case the literal is split after \x01 because the 'e' that follows would be read
  // as another hex digit, and the length 10 keeps the NUL inside. In the second, 0xE9 becomes C3
  // A9, and the lone 0xC3, which no continuation byte follows, becomes C3 83.
  const Case cases[] = {
      {"control characters are left out, TAB, LF and CR stay",
       [](XMLObject& r) { r.AddChild("a", std::string("b\x01" "e\x07l\tl\x1b\x00!", 10), true); },
       "<a>bel\tl!</a>"},
      {"bytes that are not UTF-8 are Latin-1", [](XMLObject& r) { r.AddChild("a", "caf\xE9 \xC3", true); },
       "<a>caf\xC3\xA9 \xC3\x83</a>"},
      {"valid UTF-8 stays as it is", [](XMLObject& r) { r.AddChild("a", "\xE2\x82\xAC \xF0\x9F\x93\xA7", true); },
       "<a>\xE2\x82\xAC \xF0\x9F\x93\xA7</a>"},
      {"a text set unencoded that is well-formed markup is written as it is",
       [](XMLObject& r) { r.AddChild("a", "<p>Build <b>42</b> passed</p>", false); },
       "<a><p>Build <b>42</b> passed</p></a>"},
      {"a text set unencoded that is not well-formed is escaped",
       [](XMLObject& r) { r.AddChild("a", "x < y & <b> ]]>", false); }, "<a>x &lt; y &amp; &lt;b&gt; ]]&gt;</a>"},
      {"an element whose name is no XML name is left out with what it holds",
       [](XMLObject& r) {
         XMLObject* a = r.AddChild("a");
         // AddChild returns the new child, so "deep" is placed under "1st" and vanishes with it,
         // although its own name is valid.
         a->AddChild("1st", "x", true)->AddChild("deep", "y", true);
         a->AddChild("a b", "z", true);
         a->AddChild("ok", "w", true);
       },
       "<a><ok>w</ok></a>"},
      {"an element left with nothing to write closes at once",
       [](XMLObject& r) { r.AddChild("a")->AddChild("p:q", "x", true); }, "<a/>"},
      {"attributes whose names are no XML names, or repeat one, are left out",
       [](XMLObject& r) {
         XMLObject* a = r.AddChild("a");
         a->AddAttribute("k", "1", true);
         // The first attribute of a name wins on writing, so k='1' is kept.
         a->AddAttribute("k", "2", true);
         a->AddAttribute("2k", "3", true);
         a->AddAttribute("x y", "4", true);
         a->AddAttribute("xmlns:p", "urn:p", true);
       },
       "<a k='1' xmlns:p='urn:p'/>"},
      {"a value of control characters only is no attribute (it would not read back)",
       [](XMLObject& r) { r.AddChild("a")->AddAttribute("op", "\x01\x02", true); }, "<a/>"},
      {"attribute values stored unencoded are escaped",
       [](XMLObject& r) { r.AddChild("a")->AddAttribute("k", "it's <b> & \x01\xE9", false); },
       "<a k='it&apos;s &lt;b&gt; &amp; \xC3\xA9'/>"},
  };
  for (const Case& c : cases) {
    XMLObject root;
    c.build(root);
    const std::string got = root.SaveToString(false);
    EXPECT_EQ(got, c.want) << c.why;
    // The wrapper supplies the single root that the document check requires, whatever number of
    // elements a case writes.
    EXPECT_TRUE(IsWellFormedXML("<r>" + got + "</r>", true)) << c.why << ": " << got;
  }
}

TEST(XmlTreeTest, WellFormedness) {
  const std::pair<std::string, bool> cases[] = {
      {"<a/>", true},
      {"<a b='1' c=\"2\">t<d/>&amp;&#65;&#x42;</a>", true},
      {"<?xml version='1.0'?><!-- c --><a/><?pi x?>", true},
      {"<a><![CDATA[x<y]]></a>", true},
      {"<a/><b/>", false},  // two roots
      {"<a>", false},
      {"<a></b>", false},
      {"<a>&nbsp;</a>", false},
      {"<a>&#0;</a>", false},
      {std::string("<a>\x01</a>"), false},
      {"<a>\xE9</a>", false},  // not UTF-8
      {"<a b='<'/>", false},
      {"<a b='1' b='2'/>", false},
      {"<a b=1/>", false},
      {"<1a/>", false},
      {"<a>]]></a>", false},
      {"<!-- a -- b --><a/>", false},
      {"<a b='x'c='y'/>", false},
      {"<a/>x", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(IsWellFormedXML(text, true), want) << text;
  // With false the text is judged as content of an element, so text around the element is allowed
  // and no root is needed; an unclosed tag is refused all the same.
  EXPECT_TRUE(IsWellFormedXML("text <a/> more", false)) << "content of an element";
  EXPECT_FALSE(IsWellFormedXML("text <a> more", false));
}

}  // namespace
}  // namespace base
