/*
 * Checks the mail-text helpers against fixed expected values, in the order in which the header
 * declares them, from encoded words to RFC 822 dates. The work is table driven: a row holds the
 * arguments, the wanted result and usually a reason, and a loop calls the helper and reports
 * mismatches with EXPECT, so one bad row does not hide those after it. Separate tests cover what a
 * row cannot show: limits, input sized to expose quadratic scans, and random round trips with
 * fixed seeds. The date tests depend on the process's time zone and on the current clock, so they
 * install scoped replacements that must be alive while a helper is called.
 */
#include "base/text/mime.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/date_time.h"
#include "base/test_support.h"

namespace base {
namespace {

using namespace std::string_literals;

// Gives each UTF-16 code unit as four hexadecimal digits and a blank, so unpaired surrogates stay
// visible in a failure message: the pair for U+1F600 shows as "D83D DE00 ". Units are not joined
// into characters. A unit takes five characters and the terminating NUL, which fits the eight-byte
// buffer.
std::string ShowWide(std::u16string_view w) {
  std::string out;
  for (char16_t c : w) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X ", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}

// A rule-based zone needs no zone files: Central European time.
constexpr char kCet[] = "CET-1CEST,M3.5.0,M10.5.0/3";

// ------------------------------------------------------------ DecodeHeader

struct TextCase {
  // The input is a std::string rather than a char pointer so that rows written with the s suffix
  // keep an embedded NUL. The header, comment, URL and HTML tables share this type.
  std::string in;
  std::string want;
  const char* why;
};

// The rows fall into three groups: words that decode, text that only resembles a word and must
// come back as it was, and white space, which vanishes between two words but stays next to plain
// text.
TEST(MimeDecodeHeaderTest, Table) {
  const TextCase cases[] = {
      {"=?iso-8859-1?Q?Caf=E9_au_lait?=", "Caf\xC3\xA9 au lait", "Q, '_' is a blank, Latin-1 to UTF-8"},
      {"=?utf-8?B?SGVsbG8=?=", "Hello", "B"},
      {"Re: =?x?Q?a?= tail", "Re: a tail", "unknown charset: bytes kept, text around stays"},
      {"a =?b?= c \r\n", "a =?b?= c", "fewer than four '?': unchanged, trailing white space trimmed"},
      {"plain text\t \r\n", "plain text", "no word at all"},
      {"=?utf-8?Q?x?= =?utf-8?Q?y?=", "xy", "blank between adjacent words dropped (RFC 2047 6.2)"},
      {"=?utf-8?Q?x?=\r\n\t=?utf-8?Q?y?=", "xy", "folding between adjacent words dropped"},
      {"=?utf-8?q?a?= - =?utf-8?q?b?=", "a - b", "text between words that is not all white stays"},
      {"Hello =?utf-8?q?w?= !", "Hello w !", "blanks next to plain text stay"},
      {"=?utf-8?q?a?=b", "ab", "no blank is added after a word"},
      {"=?iso-8859-1?q?=E9?= =?utf-8?q?=C3=A9?=", "\xC3\xA9\xC3\xA9", "each word in its own charset"},
      {"=?utf-8?X?abc?=", "=?utf-8?X?abc?=", "unknown encoding letter: the word stays as it is"},
      {"=?utf-8?qq?abc?=", "=?utf-8?qq?abc?=", "encoding of two letters: not a word"},
      {"=?utf-8?q?what?_now?=", "what? now", "a raw '?' inside Q text: the word ends at the first '?='"},
      {"=?utf-8?q?abc", "=?utf-8?q?abc", "no closing '?=': unchanged"},
      {"x =?utf-8?q?a\r\n b?=", "x =?utf-8?q?a\r\n b?=", "a word does not span a line break"},
      {"=?=?utf-8?q?a?=", "=?a", "a stray '=?' before a word stays"},
      {"=?utf-8?q?" "?=", "", "empty encoded text"},
      {"=??q?abc?=", "abc", "empty charset: bytes kept"},
      {"=?utf-8?b?SGVsbG8?=", "Hello", "B without padding"},
      {"=?utf-8?b?SGVs bG8=?=", "Hello", "B skips characters outside the alphabet"},
      {"=?utf-8?q?a=ZZb?=", "a=ZZb", "a Q '=' without two hex digits stays as written"},
      {"=?utf-8?q?a=3?=", "a=3", "incomplete Q escape at the end stays"},
      {"=?x-unknown?q?=E9?=", "\xE9", "charset unknown to iconv: bytes kept"},
      {"=?windows-1252?q?=80=81?=", "\xE2\x82\xAC\x81", "byte iconv cannot convert is kept, the rest converted"},
      {"=?latin1//TRANSLIT?q?=E9?=", "\xE9", "'/' would add iconv options: charset unknown, bytes kept"},
      {"=?iso-8859-1*fr?q?=E9?=", "\xC3\xA9", "RFC 2231 language suffix ignored"},
      {"=?koi8-r?B?8NLJ18XU?=", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "KOI8-R"},
      {"=?iso-2022-jp?B?GyRCJUYlOSVIGyhC?=", "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88", "stateful charset"},
      {"=?gbk?q?=D6?= =?GBK?q?=D0=CE=C4?=", "\xE4\xB8\xAD\xE6\x96\x87", "a character split across two words"},
      {"=?us-ascii?q?=E9?=", "\xE9", "US-ASCII is not converted: 8-bit bytes kept"},
      {"=?UTF-8?Q?=F0=9F=98=80?=", "\xF0\x9F\x98\x80", "UTF-8 bytes as they are"},
      {"", "", "empty"},
  };
  for (const TextCase& c : cases) {
    std::string got = DecodeHeader(c.in);
    EXPECT_EQ(got, c.want) << "DecodeHeader(" << ShowForTest(c.in) << "): got " << ShowForTest(got) << ", want "
                           << ShowForTest(c.want) << " (" << c.why << ")";
  }
}

// Gives each limit its own MimeLimits object with the other fields left at their defaults, so a
// result can be traced to a single limit.
TEST(MimeDecodeHeaderTest, Limits) {
  MimeLimits two_words;
  two_words.max_encoded_words = 2;
  // Once two words are decoded, the third counts as plain text. The blank before it therefore no
  // longer stands between two encoded words and is kept, which gives "12 " and then the raw word.
  EXPECT_EQ(DecodeHeader("=?a?q?1?= =?a?q?2?= =?a?q?3?=", two_words), "12 =?a?q?3?=");

  MimeLimits short_text;
  short_text.max_header_bytes = 10;
  // The text has 18 bytes against a limit of 10, so the word stays encoded, yet the two trailing
  // blanks still go. The 9-byte text in the next check is within the limit and is decoded.
  EXPECT_EQ(DecodeHeader("=?utf-8?q?long?=  ", short_text), "=?utf-8?q?long?=") << "too long: only trimmed";
  EXPECT_EQ(DecodeHeader("=?a?q?x?=", short_text), "x") << "at the limit: decoded";

  MimeLimits short_charset;
  short_charset.max_charset_bytes = 4;
  // "utf-8" has five bytes and exceeds the limit of four, while "utf8" in the next check has
  // exactly four, so the limit itself is still accepted.
  EXPECT_EQ(DecodeHeader("=?utf-8?q?x?=", short_charset), "=?utf-8?q?x?=") << "charset over the limit: not a word";
  EXPECT_EQ(DecodeHeader("=?utf8?q?x?=", short_charset), "x");
}

TEST(MimeDecodeHeaderTest, HostileInputStaysLinear) {
  // Each of these would take quadratic time with a rescan per "=?"; they
  // must simply come back (unchanged, as none holds a complete word).
  std::string open_words;
  // Eight bytes repeated 100000 times make 800000 bytes, which stays below the default header
  // limit of 1048576. A longer text would be returned without being parsed, and the scan would not
  // be exercised, so keep the product under that limit.
  for (int i = 0; i < 100000; ++i) open_words += "=?a?q?x ";
  // The closing word keeps the text from ending in a blank. DecodeHeader trims trailing white
  // space even when it decodes nothing, and the comparison with the input would then fail.
  open_words += "end";
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings of 800000 bytes on a
  // failure.
  EXPECT_TRUE(DecodeHeader(open_words) == open_words);
  std::string long_charsets;
  for (int i = 0; i < 20000; ++i) long_charsets += "=?" + std::string(80, 'a') + " ";  // over the charset limit
  long_charsets += "?q?x?=";
  EXPECT_TRUE(DecodeHeader(long_charsets) == long_charsets);
  std::string lines;
  for (int i = 0; i < 100000; ++i) lines += "=?a?q?x\n";
  // The only "?=" stands at the very end, behind a line break for every opener. A search that ran
  // on to it from each "=?" would cover the whole remainder 100000 times, so the search has to
  // give up at the line break.
  lines += "?=";
  EXPECT_TRUE(DecodeHeader(lines) == lines);
}

// ---------------------------------------------------------- GetHeaderParam

struct ParamCase {
  // Name comes before header, the same order as the arguments of GetHeaderParam.
  std::string name;
  std::string header;
  std::string want;
  const char* why;
};

// The rows show the two searches in order. With both xfilename="a" and filename="b" present, the
// whole name gives "b". Asking for "name" when only "filename=x.pdf" exists falls back to a match
// inside the longer name and gives "x.pdf". GetHeaderParamValues has no such fallback, and its
// table expects nothing for the same kind of header.
TEST(MimeGetHeaderParamTest, Table) {
  const ParamCase cases[] = {
      {"charset", "text/plain; charset=\"utf-8\"; format=flowed", "utf-8", "quoted value"},
      {"boundary", "multipart/mixed; boundary=abc", "abc", "unquoted value to the end"},
      {"name", "attachment; filename=x.pdf", "x.pdf", "no whole 'name': found inside 'filename='"},
      {"filename", "attachment; xfilename=\"a\"; filename=\"b\"", "b", "the whole name wins over a longer one"},
      {"name", "attachment; filename=\"a\"; name=\"b\"", "b", "whole name after a longer one"},
      {"name", "attachment; filename=\"a; name=evil\"; name=\"b\"", "b", "not inside a quoted value"},
      {"charset", "text/plain; CHARSET=UTF-8", "UTF-8", "name without regard to case"},
      {"charset", "text/plain;charset=us-ascii", "us-ascii", "no blank after ';'"},
      {"charset", "text/plain;\r\n\tcharset=us-ascii", "us-ascii", "folded"},
      {"x", "a; x=  v  ; y=1", "v", "unquoted value trimmed, up to ';'"},
      {"x", "a; x=\" v \"; y=1", "v", "quoted value trimmed"},
      {"x", "a; x=\"unterminated", "unterminated", "no closing quote: to the end"},
      {"x", "a; x=\"\"", "", "empty quoted value"},
      {"name", "x; name = y", "", "blanks around '=' are not allowed"},
      {"charset", "text/plain", "", "absent"},
      {"", "a; =b", "", "empty name"},
      {"x", "", "", "empty header"},
  };
  for (const ParamCase& c : cases) {
    std::string got = GetHeaderParam(c.name, c.header);
    EXPECT_EQ(got, c.want) << "GetHeaderParam(" << ShowForTest(c.name) << ", " << ShowForTest(c.header) << "): got "
                           << ShowForTest(got) << ", want " << ShowForTest(c.want) << " (" << c.why << ")";
  }
  MimeLimits small;
  small.max_header_bytes = 8;
  // The header has nine bytes, one more than the limit, so the parameter is reported as absent
  // although it is there.
  EXPECT_EQ(GetHeaderParam("x", "a; x=1234", small), "") << "header over the limit";
}

// ---------------------------------------------------- GetHeaderParamValues

TEST(MimeGetHeaderParamValuesTest, Table) {
  const struct {
    std::string name;
    std::string header;
    // An empty list means that the parameter is absent, while a list holding one empty string
    // means that it is present with an empty value. The rows with no item value and with
    // filename="" depend on that difference.
    std::vector<std::string> want;
    // The piece-number rows need an order by numeric value at any length. 4294967296 is 2 to the
    // power 32 and would become 0 in 32 bits, colliding with piece 0, and the number of twenty
    // nines does not fit 64 bits either. The wanted order is 0, 4294967296, then the nines: "a",
    // "b", ".exe".
    const char* why;
  } cases[] = {
      {"filename", "attachment; filename=\"a b.pdf\"", {"a b.pdf"}, "quoted"},
      {"filename", "attachment; filename=a.pdf ; size=3", {"a.pdf"}, "token, trimmed"},
      {"filename", "attachment; FileName = \"a.pdf\"", {"a.pdf"}, "attribute without case, blanks around '='"},
      {"filename", "attachment;\r\n\tfilename=\"a.pdf\"", {"a.pdf"}, "folded"},
      {"filename", "attachment; filename=\"a;b=c.pdf\"", {"a;b=c.pdf"}, "';' and '=' inside quotes"},
      {"filename", "attachment; filename=\"a\\\"b\\\\c\\d\"", {"a\"b\\c\\d"}, "escaped quote and backslash"},
      {"filename", "attachment; filename=\"open", {"open"}, "no closing quote: to the end of the item"},
      {"filename", "attachment; filename=\"\"", {""}, "an empty value is a value"},
      {"filename", "attachment; xfilename=a; filenamex=b", {}, "whole attribute names only"},
      {"name", "attachment; filename=a", {}, "'name' is not found inside 'filename'"},
      {"filename", "attachment; x=\"filename=a\"", {}, "not inside a quoted value"},
      {"filename", "filename=a.exe", {"a.exe"}, "a first item with '=' is a parameter"},
      {"filename", "attachment; filename", {}, "an item without '='"},
      {"filename", "attachment; filename*=utf-8''%C3%A9t%C3%A9.pdf", {"\xC3\xA9t\xC3\xA9.pdf"}, "extended, UTF-8"},
      {"filename", "attachment; filename*=iso-8859-1'fr'%E9t%E9.pdf", {"\xC3\xA9t\xC3\xA9.pdf"},
       "extended, converted to UTF-8, language ignored"},
      {"filename", "attachment; filename*=''a%2Eexe%zz%4", {"a.exe%zz%4"}, "no charset; a bad escape stays"},
      {"filename", "attachment; filename*=a%41", {"aA"}, "without two apostrophes all is text"},
      {"filename", "attachment; filename*=x-unknown''%E9.pdf", {"\xE9.pdf"}, "unknown charset: bytes kept"},
      {"filename",
       "attachment;\r\n filename*0*=utf-8''%C3%A9vil;\r\n filename*1=\".e\";\r\n filename*2*=x%65",
       {"\xC3\xA9vil.exe"},
       "continuations: the charset of the first piece, plain and encoded pieces"},
      {"filename", "attachment; filename*2=\"c\"; filename*0=\"a\"; filename*1=\"b\"", {"abc"},
       "pieces in the order of their numbers"},
      {"filename", "attachment; filename*0=\"a\"; filename*5=\"b\"", {"ab"}, "a missing number is no gap"},
      {"filename", "attachment; filename*0=\"a\"; filename*1234567890=\"b\"; filename*x=\"c\"", {"ab"},
       "a number of ten digits is a piece, a non-number is none"},
      {"filename", "attachment; filename*0=invoice; filename*0000000001=.exe", {"invoice.exe"},
       "leading zeros: piece 1 written with ten digits"},
      {"filename", "attachment; filename*0000000001=.exe; filename*00=invoice", {"invoice.exe"},
       "leading zeros on every piece, out of order"},
      {"filename", "attachment; filename*99999999999999999999=\".exe\"; filename*0=a; filename*4294967296=b", {"ab.exe"},
       "numbers past 32 and 64 bits order as numbers"},
      {"filename", "attachment; filename*0*=utf-8''%41; filename*000001*=%42.exe", {"AB.exe"},
       "encoded pieces with leading zeros"},
      {"filename", "attachment; filename*1a=x; filename*-1=y; filename*=z", {"z"}, "signs and letters make no piece"},
      {"filename", "attachment; filename=\"a.txt\"; filename*=utf-8''b.exe", {"a.txt", "b.exe"},
       "plain first, then extended"},
      {"filename", "attachment; filename*=utf-8''c.exe; filename*0=\"b\"; filename=\"a\"", {"a", "b", "c.exe"},
       "plain, then continued, then extended"},
      {"filename", "attachment; filename=a.txt; filename=b.exe", {"a.txt", "b.exe"}, "every plain value in order"},
      {"filename", "attachment", {}, "absent"},
      {"", "attachment; =a", {}, "empty name"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> got = GetHeaderParamValues(c.name, c.header);
    std::string shown;
    // Vectors are joined into one text by hand so that control bytes and 8-bit bytes in a value
    // are shown through ShowForTest, as in the other tables.
    for (const std::string& v : got) shown += ShowForTest(v) + " ";
    EXPECT_EQ(got, c.want) << "GetHeaderParamValues(" << ShowForTest(c.name) << ", " << ShowForTest(c.header)
                           << "): got " << shown << "(" << c.why << ")";
    // Each row also checks the single-value function, which has to agree with the front of the
    // list and give nullopt exactly when the list is empty.
    const std::optional<std::string> first = GetHeaderParamValue(c.name, c.header);
    EXPECT_EQ(first.has_value(), !c.want.empty()) << c.why;
    // A failed EXPECT does not leave the loop, so both sides are tested before use. Without this
    // guard a mismatch would dereference an empty optional or call front() on an empty vector.
    if (first && !c.want.empty()) {
      EXPECT_EQ(*first, c.want.front()) << c.why;
    }
  }
  MimeLimits small;
  small.max_header_bytes = 8;
  EXPECT_TRUE(GetHeaderParamValues("x", "a; x=1234", small).empty()) << "header over the limit";
}

// The 50000 pieces add up to 888900 bytes, which is under the default header limit of 1048576.
// With more pieces or a longer attribute name the header could pass the limit, and the result
// would be an empty list.
TEST(MimeGetHeaderParamValuesTest, ManyPiecesStayLinear) {
  // 50 000 pieces written backwards (within the header limit): one sort,
  // one join.
  std::string header = "attachment";
  std::string want;
  for (int i = 49999; i >= 0; --i) header += "; filename*" + std::to_string(i) + "=p";
  // Every piece holds the same letter, so the wanted value is just 50000 of them and proves that
  // none is lost. The order of pieces is checked by rows of the table above.
  want.assign(50000, 'p');
  const std::vector<std::string> got = GetHeaderParamValues("filename", header);
  // ASSERT rather than EXPECT, because the next line reads element 0. One value is expected: the
  // numbers are all different, so there are no other readings to add.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], want);
}

// ------------------------------------------------------------- addresses

struct AddressCase {
  std::string addr;
  // The two flags are in the order of the function's parameters. Both are plain bools, so swapping
  // them compiles without a warning and changes what a row tests.
  bool strip_brackets;
  bool strip_comments;
  std::string want;
  const char* why;
};

TEST(MimeNormalizeAddressTest, Table) {
  // With the opening bracket, 254 of the 300 letters fill the 255 bytes allowed, and the closing
  // bracket is lost to the cut. In the last row the bracket and 253 letters take 254 bytes, and
  // the two-byte character would straddle the limit, so it is dropped whole and the result has 254
  // bytes.
  const std::string a300(300, 'a');
  const AddressCase cases[] = {
      {"John Doe <john@example.com>", false, false, "<john@example.com>", "display name dropped"},
      {"john@example.com", false, false, "<john@example.com>", "bare address bracketed"},
      {"  john@example.com  ", true, false, "john@example.com", "bare, trimmed, brackets stripped"},
      {"<john@example.com>", true, false, "john@example.com", ""},
      {"< a@b >", false, false, "<a@b>", "trimmed inside the brackets"},
      {"", false, false, "<>", ""},
      {"", true, false, "", ""},
      {"<a@b> <c@d>", false, false, "<>", "first '>' before the last '<'"},
      {"Name <a@b", false, false, "<>", "no '>'"},
      {"a@b>", false, false, "a@b>", "'>' without '<': unchanged"},
      {">", true, false, "", "one character with brackets stripped"},
      {"john (comment) @example.com", false, true, "<john@example.com>", "comment and blank removed"},
      {"john@example.com (John Doe)", true, true, "john@example.com", "trailing comment"},
      {"john @ example.com", true, true, "john@example.com", "blanks removed"},
      {"john (comment) @example.com", false, false, "<john (comment) @example.com>", "comments kept without the flag"},
      {a300, false, false, "<" + std::string(254, 'a'), "cut to 255 bytes"},
      {std::string(253, 'a') + "\xC3\xA9", false, false, "<" + std::string(253, 'a'),
       "the cut does not split a UTF-8 sequence"},
  };
  for (const AddressCase& c : cases) {
    std::string got = NormalizeAddress(c.addr, c.strip_brackets, c.strip_comments);
    EXPECT_EQ(got, c.want) << "NormalizeAddress(" << ShowForTest(c.addr) << ", " << c.strip_brackets << ", "
                           << c.strip_comments << "): got " << ShowForTest(got) << ", want " << ShowForTest(c.want)
                           << " (" << c.why << ")";
  }
}

// Deletion always pairs the first '(' with the first ')'. In "a((b)c)" that removes "((b)" and
// leaves "ac)", where no '(' remains. Trimming depends on blanks being left: "x (y)" would lose
// its blank, but "x\t(y)" keeps its TAB because no blank is left after the comment is gone.
TEST(MimeStripAddressCommentsTest, Table) {
  const TextCase cases[] = {
      {"john (x) @a.b", "john@a.b", "comment, then blanks"},
      {"a(b)c(d)e", "ace", "every comment"},
      {"a(b", "a", "no ')': the '(' and one byte after it go"},
      {"(a)(b", "", "a comment, then an unclosed one"},
      {"a)b(c)", "a)b(c)", "a ')' before the first '(' stops the removal"},
      {"a((b)c)", "ac)", "no nesting: up to the first ')'"},
      {" x y ", "xy", "all blanks removed"},
      {"x\t(y)", "x\t", "no blank left: no trim"},
      {"", "", ""},
  };
  for (const TextCase& c : cases) {
    std::string got = StripAddressComments(c.in);
    EXPECT_EQ(got, c.want) << "StripAddressComments(" << ShowForTest(c.in) << "): got " << ShowForTest(got) << ", want "
                           << ShowForTest(c.want) << " (" << c.why << ")";
  }
  // Many unclosed comments must not take quadratic time.
  std::string opens(200000, '(');
  // Each step removes one '(' and the byte after it, so 200000 bytes take 100000 steps and leave
  // nothing. Moving the rest of the string down at every step would be quadratic.
  EXPECT_EQ(StripAddressComments(opens), "");
}

// -------------------------------------------------------------- charsets

TEST(MimeCharsetTest, NormalizeAndKnown) {
  EXPECT_EQ(NormalizeCharsetName("ISO-8859-1"), "iso88591");
  EXPECT_EQ(NormalizeCharsetName(" Shift_JIS "), "shiftjis");
  // Names go through NormalizeCharsetName first, since IsKnownCharset compares normalised names
  // only. "cp1251" is known and "cp866" is not, because the accepted prefix is "cp125". "koi8r" is
  // unknown here even though the locale table lists it for Russian; the two lists are independent.
  const struct {
    std::string name;
    bool want;
  } cases[] = {
      {"Windows-1250", true}, {"koi8r", false},     {"US-ASCII", true},  {"IBM852", true},  {"x-uknown", true},
      {"UTF-8", true},        {"ucs-2", true},      {"CP1252", true},    {"cp1251", true},  {"cp866", false},
      {"ISO-10646", true},    {"iso-8859-15", true}, {"big5", false},    {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsKnownCharset(NormalizeCharsetName(c.name)), c.want) << c.name;
  }
}

// The anti-spam charset checks ask a language for its charsets by the
// names messages carry.
TEST(MimeCharsetTest, LocaleLookups) {
  const struct {
    const char* language;
    const char* charset;
    bool want;
    const char* why;
  } cases[] = {
      {"ja", "Shift_JIS", true, "the spelling of a Content-Type"},
      {"JA", "shift-jis", true, "the language without case, the name without punctuation"},
      {"ja", "ISO-2022-JP", true, ""},
      {"ja", "EUC", false, "whole names only"},
      {"ja", "UTF-8", false, "not a Japanese charset"},
      {"ko", "ks_c_5601-1987", true, ""},
      {"ko", "EUC-KR", true, ""},
      {"zh", "Big5", true, ""},
      {"zh", "big5-hkscs", true, ""},
      {"th", "TIS-620", true, ""},
      {"ru", "KOI8-R", true, ""},
      {"bg", "cp1251", true, ""},
      {"bg", "windows-1251", false, "only the list's own names"},
      {"ka", "Georgian-PS", true, ""},
      {"en", "us-ascii", false, "English has no list of its own"},
      {"xx", "utf-8", false, "an unknown language"},
      {"ja", "", false, "no charset"},
  };
  for (const auto& c : cases) {
    // Both sides are normalised before the comparison, so "Shift_JIS" and "shift-jis" both become
    // "shiftjis" and match the same entry.
    EXPECT_EQ(LocaleHasCharset(c.language, c.charset), c.want) << c.language << " " << c.charset << " " << c.why;
  }
  // Every Cyrillic language reads the same charsets.
  for (const char* language : {"ru", "ka", "tg", "be", "uk", "bg"}) {
    EXPECT_TRUE(LocaleHasCharset(language, "KOI8-U")) << language;
    EXPECT_TRUE(LocaleHasCharset(language, "PT154")) << language;
    EXPECT_FALSE(LocaleHasCharset(language, "ISO-8859-5")) << language;
  }
  // ASSERT guards the dereference on the next line. A known language with an empty list and an
  // unknown language both make LocaleHasCharset false; only LocaleCharsets tells them apart.
  ASSERT_TRUE(LocaleCharsets("en").has_value());
  EXPECT_TRUE(LocaleCharsets("en")->empty()) << "en is known, with no charsets";
  EXPECT_FALSE(LocaleCharsets("fr").has_value());
  EXPECT_FALSE(LocaleCharsets("").has_value());
}

// ------------------------------------------------------------------- URLs

TEST(MimeUrlTest, EncodeTable) {
  // The NUL row needs the s suffix: built from a plain literal, the string would end before the
  // NUL and the row would test empty input.
  const TextCase cases[] = {
      {"a b/c", "a%20b/c", ""},
      {"\xE9", "%E9", "upper-case hex"},
      {"AZaz09-._/", "AZaz09-._/", "kept bytes"},
      {"a:b?c=d&e+f~", "a%3Ab%3Fc%3Dd%26e%2Bf%7E", "'~' is encoded too"},
      {"\0"s, "%00", ""},
  };
  for (const TextCase& c : cases) EXPECT_EQ(URLEncode(c.in), c.want) << ShowForTest(c.in);
}

TEST(MimeUrlTest, DecodeTable) {
  // Decoding is a single pass. "%2541" takes "%25" as '%' and copies "41" as it is. "%%41" takes
  // "%4" as the two digits, 0 and 4, and then copies the '1'. The wanted value of that row is
  // split into two literals because "\x041" would be read as one hexadecimal escape.
  const TextCase cases[] = {
      {"%41%2B", "A+", "a decoded '+' is not a blank"},
      {"100%", "100%", "'%' at the end"},
      {"%2541", "%41", "a decoded '%' is not decoded again"},
      {"a+b", "a b", ""},
      {"%e9", "\xE9", "lower-case hex"},
      {"%00", "%", "a decoded NUL comes out as '%'"},
      {"a\0b"s, "a%b", "a NUL of the input too"},
      {"%4", "\x04", "one digit at the end"},
      {"%zz", "%", "non-hex digits count as 0"},
      {"%+1", "\x01", "'+' is a blank before the escape is read"},
      {"%%41", "\x04" "1", "the escape takes the next two bytes whatever they are"},
  };
  for (const TextCase& c : cases) {
    std::string got = URLDecode(c.in);
    EXPECT_EQ(got, c.want) << "URLDecode(" << ShowForTest(c.in) << "): got " << ShowForTest(got) << ", want "
                           << ShowForTest(c.want) << " (" << c.why << ")";
  }
}

TEST(MimeUrlTest, EncodeDecodeRoundTrip) {
  // The fixed seed makes every run use the same strings, so a failure can be repeated.
  std::mt19937 rng(104);
  std::uniform_int_distribution<int> byte(1, 255);  // NUL comes back as '%'
  for (int i = 0; i < 500; ++i) {
    std::string s(static_cast<size_t>(i % 40), '\0');
    for (char& c : s) c = static_cast<char>(byte(rng));
    // '%' and '+' survive because URLEncode writes them as "%25" and "%2B", and the decoder does
    // not look again at the bytes it produced. The lengths run from 0 to 39, so empty input is
    // included.
    ASSERT_EQ(URLDecode(URLEncode(s)), s) << ShowForTest(s);
  }
}

TEST(MimeUrlTest, ExtractTable) {
  const struct {
    std::string text, prefix;
    int start;
    bool full;
    std::string want;
    const char* why;
  } cases[] = {
      {"see http://www.example.com/path/x.html now", "", 0, false, "http://www.example.com", "host part"},
      {"see http://www.example.com/path/x.html now", "", 0, true, "http://www.example.com/path/x.html", "full"},
      {"HTTP://Example.com/x", "", 0, false, "HTTP://Example.com", "lower-case prefix found in any case"},
      {"go to https://h/p?q=1\"x", "https://", 0, true, "https://h/p?q=1", "'\"' stops"},
      {"<https://h/p>", "https://", 0, true, "https://h/p>", "'>' is no stop character"},
      {"a https://h/p<b", "https://", 0, true, "https://h/p", "'<' stops a full URL"},
      {"http://h/a%20b c", "", 0, true, "http://h/a b", "URL-decoded"},
      {"http://h/p\r\nnext", "", 0, true, "http://h/p", "LF stops, the CR is trimmed"},
      {"xx http://h/p", "", 4, true, "http://h/p", "explicit start"},
      {"http:///", "", 0, false, "http://", "stop right after the prefix"},
      {"no url here", "", 0, false, "", "prefix absent"},
      {"x http://", "", 0, true, "", "the scan would begin past the end"},
      {"http://h", "", 100, true, "", "start past the end"},
      {"http://h", "", -1, true, "", "negative start"},
  };
  for (const auto& c : cases) {
    std::string got = ExtractURL(c.text, c.prefix, c.start, c.full);
    EXPECT_EQ(got, c.want) << "ExtractURL(" << ShowForTest(c.text) << ", " << ShowForTest(c.prefix) << ", " << c.start
                           << ", " << c.full << "): got " << ShowForTest(got) << ", want " << ShowForTest(c.want)
                           << " (" << c.why << ")";
  }
}

// ----------------------------------------------------------------- UTF-16

TEST(MimeUtf16Test, Table) {
  // Rows are used in both directions. A byte that is not part of a well-formed sequence becomes
  // 0xDC00 plus its value, so E9 gives DCE9. F0 9F 98 80 is U+1F600; less 0x10000 that is F600,
  // whose upper ten bits 3D and lower ten bits 200 give D83D and DE00.
  const struct {
    std::string utf8;
    std::u16string wide;
    const char* why;
  } cases[] = {
      {"A", u"A", ""},
      {"\xC3\xA9", u"\u00E9", "two bytes"},
      {"\xE2\x82\xAC", u"\u20AC", "three bytes"},
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00", "four bytes: a surrogate pair"},
      {"\xE9", u"\xDCE9", "a lone byte stands for itself"},
      {"a\xE2\x82", u"a\xDCE2\xDC82", "sequence cut off at the end"},
      {"\xC0\x80", u"\xDCC0\xDC80", "overlong form"},
      {"\xE0\x9F\xBF", u"\xDCE0\xDC9F\xDCBF", "overlong three-byte form"},
      {"\xED\xA0\x80", u"\xDCED\xDCA0\xDC80", "an encoded surrogate"},
      {"\xF4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80", "above U+10FFFF"},
      {"\x80x", u"\xDC80x", "a continuation byte without lead"},
      {"\0"s, std::u16string(1, u'\0'), "NUL"},
  };
  for (const auto& c : cases) {
    std::u16string w = UTF8ToWide(c.utf8);
    EXPECT_EQ(w, c.wide) << "UTF8ToWide(" << ShowForTest(c.utf8) << "): got " << ShowWide(w) << ", want "
                         << ShowWide(c.wide) << " (" << c.why << ")";
    // Converts the table's UTF-16 rather than the result just computed, so an error in one
    // direction cannot cancel an error in the other.
    std::string back = WideToUTF8(c.wide);
    EXPECT_EQ(back, c.utf8) << "WideToUTF8(" << ShowWide(c.wide) << "): got " << ShowForTest(back) << " (" << c.why
                            << ")";
  }
}

// These inputs do not survive the opposite trip: D800 becomes ED A0 80, and UTF8ToWide turns those
// bytes into three escape units. Only the order bytes, UTF-16, bytes is promised to be lossless.
TEST(MimeUtf16Test, LoneSurrogatesAreEncodedByThemselves) {
  EXPECT_EQ(WideToUTF8(u"\xD800"), "\xED\xA0\x80");
  EXPECT_EQ(WideToUTF8(u"\xDC7F" u"x"), "\xED\xB1\xBFx") << "below the escaped-byte range";
  EXPECT_EQ(WideToUTF8(u"\xDE00\xD83D"), "\xED\xB8\x80\xED\xA0\xBD") << "pair in the wrong order";
}

TEST(MimeUtf16Test, NeverReadsPastTheInput) {
  // The view ends inside a sequence whose remaining bytes follow in memory.
  const std::string buffer = "\xE2\x82\xAC\xF0\x9F\x98\x80";
  // The view holds E2 82, and the AC that would complete U+20AC is the next byte in memory. A
  // decoder that trusted the lead byte over the view's length would return 20AC here instead of
  // two escape units.
  EXPECT_EQ(UTF8ToWide(std::string_view(buffer).substr(0, 2)), u"\xDCE2\xDC82");
  EXPECT_EQ(UTF8ToWide(std::string_view(buffer).substr(3, 3)), u"\xDCF0\xDC9F\xDC98");
}

TEST(MimeUtf16Test, EveryByteStringRoundTrips) {
  std::mt19937 rng(1104);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 2000; ++i) {
    std::string s(static_cast<size_t>(i % 23), '\0');
    // Every third string uses the full byte range. The others have the top bit set in every byte,
    // and for odd i bit 0x40 as well, which gives C0 to FF. This makes lead bytes without
    // continuation bytes common, where plain random bytes would produce fewer broken sequences.
    for (char& c : s) c = static_cast<char>(i % 3 == 0 ? byte(rng) : 0x80 | (byte(rng) & 0x7F) | (i % 2 ? 0x40 : 0));
    ASSERT_EQ(WideToUTF8(UTF8ToWide(s)), s) << ShowForTest(s);
  }
}

// ------------------------------------------------------------------- HTML

TEST(MimeHtmlTest, Table) {
  // Several rows pin the order of the steps. CR LF pairs must go before "<br>" is replaced, or the
  // new line breaks would vanish too. References must be decoded after the tags are removed, or
  // the "<b>" made from "&lt;b&gt;" would be taken for a tag. Blanks are merged after "&nbsp;" is
  // replaced, so two of them give one. 1114112 is 0x110000, one past the last code point, so that
  // reference stays.
  const TextCase cases[] = {
      {"", "", ""},
      {"a<br>b<BR/>c", "a\r\nb\r\nc", "line breaks in any case"},
      {"a&nbsp;&NBSP;b", "a b", "non-breaking blanks, then runs of blanks"},
      {"<p>Hello</p>\r\n<p>World</p>", "HelloWorld", "CR LF pairs removed, tags removed"},
      {"line\none", "line\none", "a lone LF stays"},
      {"&lt;b&gt; &amp; &quot;q&quot; &apos;", "<b> & \"q\" '", "XML entities, decoded after the tags went"},
      {"&#233;&#xE9;&#x20AC;", "\xC3\xA9\xC3\xA9\xE2\x82\xAC", "numeric entities to UTF-8"},
      {"&unknown; &#0; &#xD800; &#1114112; &amp", "&unknown; &#0; &#xD800; &#1114112; &amp", "stay"},
      {"a    b", "a b", ""},
      {"x < y", "x < y", "'<' without '>' stays"},
      {"<a href=\"x\">link</a> <b>bold</b>", "link bold", ""},
      {"<br />", "", "only <br> and <br/> make line breaks"},
      {"a<b<i>c</i>", "a<bc", "of two '<' before a '>' the later starts the tag"},
      {"&LT;x&Gt;", "<x>", "the four XML names in any case"},
  };
  for (const TextCase& c : cases) {
    std::string got = HTMLToPlainText(c.in);
    EXPECT_EQ(got, c.want) << "HTMLToPlainText(" << ShowForTest(c.in) << "): got " << ShowForTest(got) << ", want "
                           << ShowForTest(c.want) << " (" << c.why << ")";
  }
  MimeLimits small;
  small.max_html_bytes = 4;
  // The body has eight bytes against a limit of four. It is dropped as a whole, not cut to the
  // limit.
  EXPECT_EQ(HTMLToPlainText("<b>x</b>", small), "");
}

// ------------------------------------------------------------------ dates

TEST(MimeDateTest, MonthIndex) {
  // Only the three-letter forms match, so "December" gives 1 like any unknown name. A caller
  // cannot tell that 1 from a real January.
  const struct {
    std::string name;
    int want;
  } cases[] = {{"DEC", 12}, {"jan", 1}, {"Feb", 2}, {"sEp", 9}, {"xyz", 1}, {"", 1}, {"December", 1}};
  for (const auto& c : cases) EXPECT_EQ(MonthIndex(c.name), c.want) << c.name;
}

// The sign turns round because the bias is what must be added to local time to reach UTC: 210
// minutes is 3 hours 30 behind UTC, written "-0330", and -345 is 5 hours 45 ahead, written
// "+0545".
TEST(MimeDateTest, ZoneTextOfBias) {
  const struct {
    int bias;
    std::string want;
  } cases[] = {{-60, "+0100"}, {300, "-0500"}, {0, "+0000"}, {-330, "+0530"}, {210, "-0330"}, {-345, "+0545"}};
  for (const auto& c : cases) EXPECT_EQ(TimeZoneTextFromBias(c.bias), c.want) << c.bias;
}

TEST(MimeDateTest, ZoneOfTheCurrentInstant) {
  ManualClock clock;
  ScopedClock use(clock);
  {
    // A POSIX TZ offset counts westward, so "-5:30" lies east of Greenwich and the bias is -330.
    // This zone has no daylight-saving rule, so the clock does not need to be set first. The inner
    // block ends this zone before the next one is installed.
    ScopedTz tz("IST-5:30");
    EXPECT_EQ(GetTimeZoneBias(), -330);
    EXPECT_EQ(TimeZoneText(), "+0530");
  }
  ScopedTz tz(kCet);
  clock.SetWallUnix(1798884000);  // 2027-01-02 10:00 UTC
  EXPECT_EQ(GetTimeZoneBias(), -60);
  EXPECT_EQ(TimeZoneText(), "+0100");
  clock.SetWallUnix(1782900000);  // 2026-07-01 10:00 UTC
  EXPECT_EQ(GetTimeZoneBias(), -120) << "daylight-saving time";
  EXPECT_EQ(TimeZoneText(), "+0200");
  // The clock still stands in July, where the bias is -120. Getting -60 shows that the overload
  // uses the December date it is given and not the current instant.
  EXPECT_EQ(GetTimeZoneBias(*EncodeDateTime({2026, 12, 13, 12, 0, 0, 0})), -60) << "bias of a given local time";
}

TEST(MimeDateTest, FormatTable) {
  const struct {
    // The fields run year, month, day of week, day, so 2027, 1, 5, 1 is Friday the 1st.
    // EncodeDateTime's lists in the other tests have no day of week, and copying values from one
    // form to the other shifts every later field. The milliseconds are left out and stay 0.
    SystemTime t;
    std::string zone;
    std::string want;
    const char* why;
  } cases[] = {
      {{2027, 1, 5, 1, 0, 0, 0}, "+0000", "Fri, 1 Jan 2027 00:00:00 +0000", "the day is not zero-padded"},
      {{2026, 12, 0, 13, 9, 5, 7}, "+0100", "Sun, 13 Dec 2026 09:05:07 +0100", ""},
      {{2027, 1, -1, 1, 0, 0, 0}, "-0330", "Fri, 1 Jan 2027 00:00:00 -0330", "day of week computed when out of range"},
      {{2024, 2, 9, 29, 23, 59, 59}, "+0530", "Thu, 29 Feb 2024 23:59:59 +0530", "day of week 9 is computed"},
      {{2027, 13, 5, 1, 0, 0, 0}, "+0000", "Fri, 1 Jan 2027 00:00:00 +0000", "month outside 1..12 written 'Jan'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC822Date(c.t, c.zone), c.want) << c.why;
  }
  ManualClock clock;
  ScopedClock use(clock);
  ScopedTz tz("IST-5:30");
  // An empty zone takes the zone of the current instant, not of the date passed in. A zone without
  // daylight-saving time makes the two the same, so the result does not depend on the clock.
  EXPECT_EQ(FormatRFC822Date({2027, 1, 5, 1, 0, 0, 0}), "Fri, 1 Jan 2027 00:00:00 +0530") << "empty zone: local";
}

TEST(MimeDateTest, LocalDatesCarryTheirOwnZone) {
  ScopedTz tz(kCet);
  EXPECT_EQ(RFC822DateFromDateTime(*EncodeDateTime({2026, 12, 13, 14, 5, 9, 0})), "Sun, 13 Dec 2026 14:05:09 +0100");
  EXPECT_EQ(RFC822DateFromDateTime(*EncodeDateTime({2026, 7, 1, 12, 0, 0, 0})), "Wed, 1 Jul 2026 12:00:00 +0200");
  // The 3 is the day of week, Wednesday, and the 1 after it is the day of the month.
  EXPECT_EQ(RFC822DateFromSystemTime({2026, 7, 3, 1, 12, 0, 0, 0}), "Wed, 1 Jul 2026 12:00:00 +0200");
  // 02:30 does not exist on 29 March 2026; either reading names 01:30 UTC.
  std::string gap = RFC822DateFromDateTime(*EncodeDateTime({2026, 3, 29, 2, 30, 0, 0}));
  // Both ways of resolving the skipped time are accepted. Read with the winter offset, 02:30 is
  // 01:30 UTC, which is shown as 03:30 +0200. Read with the summer offset it is 00:30 UTC, shown
  // as 01:30 +0100. The time 02:30 itself must not appear.
  EXPECT_TRUE(gap == "Sun, 29 Mar 2026 03:30:00 +0200" || gap == "Sun, 29 Mar 2026 01:30:00 +0100") << gap;

  ManualClock clock;
  ScopedClock use(clock);
  clock.SetWallUnix(1792533729);  // 2026-10-20 22:02:09 UTC
  // 22:02:09 UTC is already past midnight in summer time, so the weekday and the day must come
  // from the local fields, along with the hour.
  EXPECT_EQ(RFC822DateNow(), "Wed, 21 Oct 2026 00:02:09 +0200");
  clock.SetWallUnix(1792890000);  // 2026-10-25 01:00 UTC: the second 02:00 local
  // At 01:00 UTC the clocks go back from 03:00 to 02:00. The first 02:00 was an hour earlier with
  // +0200, so the local time alone is ambiguous, and the zone has to be taken from the instant.
  EXPECT_EQ(RFC822DateNow(), "Sun, 25 Oct 2026 02:00:00 +0100") << "repeated hour, from the instant";
}

TEST(MimeDateTest, ImpossibleValuesDoNotCrash) {
  ScopedTz tz("UTC0");
  // Only a non-empty text is required for these values, not a particular date. NaN and 1e300 do
  // not fit an integer, and converting such a double to one is undefined behaviour in C++, so the
  // range has to be tested before any conversion.
  EXPECT_FALSE(RFC822DateFromDateTime(std::numeric_limits<double>::quiet_NaN()).empty());
  EXPECT_FALSE(RFC822DateFromDateTime(1e300).empty());
  EXPECT_FALSE(RFC822DateFromSystemTime({2026, 2, 0, 31, 25, 61, 61, 0}).empty());
  // The smallest int is written as a subtraction because 2147483648 does not fit an int. Day of
  // week 99 forces the weekday to be computed from the extreme year and day, where plain int
  // arithmetic could overflow.
  EXPECT_FALSE(FormatRFC822Date({-2147483647 - 1, -5, 99, -2147483647 - 1, 0, 0, 0, 0}, "+0000").empty());
}

}  // namespace
}  // namespace base
