/*
 * Checks the transfer encodings against tables of literal cases and against seeded random bytes
 * that must survive a round trip. A table row carries an input, the expected result and a reason
 * that is printed on failure, so adding a case means adding a row. The one-shot functions are
 * called directly, while the streaming decoder goes through DecodePart, which feeds a whole part
 * to one decoder and marks hard breaks. The file tests write into a temporary directory owned by
 * their fixture and compare the string and stream forms of the encoder. Random generators have
 * fixed seeds, so a failure repeats.
 */
#include "base/codecs/base64.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/test_support.h"

namespace base {
namespace {

using namespace std::string_literals;

// ------------------------------------------------------------------ Base64

struct CodecCase {
  // The input of the function under test; in Rfc4648Vectors it is the raw side, and the decoders
  // get `want` instead.
  std::string in;
  std::string want;
  // Printed with a failure; "" where the row speaks for itself.
  const char* why;
};

// Each row is used in both directions, so it must be canonical: padded and free of skipped
// characters. Text that only decodes belongs in DecodeLine. As an example, FB FF splits into 62,
// 63 and 60, the last filled with two zero bits, which gives "+/8" and one '='.
TEST(Base64Test, Rfc4648Vectors) {
  const CodecCase cases[] = {
      {"", "", "RFC 4648 section 10"},
      {"f", "Zg==", ""},
      {"fo", "Zm8=", ""},
      {"foo", "Zm9v", ""},
      {"foob", "Zm9vYg==", ""},
      {"fooba", "Zm9vYmE=", ""},
      {"foobar", "Zm9vYmFy", ""},
      {"A", "QQ==", "one byte: two pad characters"},
      {"AB", "QUI=", "two bytes: one pad character"},
      {"\xFB\xFF"s, "+/8=", "the last two alphabet characters"},
      {"\0\0\0"s, "AAAA", "NUL bytes are data"},
  };
  for (const CodecCase& c : cases) {
    EXPECT_EQ(EncodeBase64(c.in), c.want) << "EncodeBase64(" << ShowForTest(c.in) << ") " << c.why;
    EXPECT_EQ(DecodeBase64(c.want), c.in) << "DecodeBase64(" << ShowForTest(c.want) << ") " << c.why;
    EXPECT_EQ(DecodeBase64Line(c.want, false), c.in) << "DecodeBase64Line(" << ShowForTest(c.want) << ") " << c.why;
  }
}

// 54 is a multiple of three, so a full block needs no padding and blocks can be joined. The 55th
// byte, 'x' (0x78), starts a new group: its bits give 30 and 0, hence "eA==" at offset 72.
TEST(Base64Test, BlockGeometry) {
  const std::string b54(54, 'x');
  const std::string b55(55, 'x');
  EXPECT_EQ(EncodeBase64(b54).size(), 72u);
  EXPECT_EQ(EncodeBase64(b54).find('='), std::string::npos) << "54 bytes fill whole groups";
  const std::string e55 = EncodeBase64(b55);
  EXPECT_EQ(e55.size(), 76u);
  EXPECT_EQ(e55.substr(72), "eA==") << "got " << e55;

  // The 55th byte is ignored, not reported; a caller has to advance by the block size itself.
  EXPECT_EQ(EncodeBase64Block(b55), EncodeBase64(b54)) << "a block takes at most 54 bytes";
  EXPECT_EQ(EncodeBase64Block("A"), "QQ==");
  EXPECT_EQ(EncodeBase64Block(""), "");
}

TEST(Base64Test, EncodeEqualsJoinedBlocks) {
  std::mt19937 rng(103);
  // The lengths sit on and beside the edges of one and two blocks; 1000 needs 19 blocks, the last
  // of 28 bytes.
  for (size_t n : {0u, 1u, 53u, 54u, 55u, 107u, 108u, 109u, 1000u}) {
    const std::string s = RandomBytesForTest(rng, n);
    std::string joined;
    // substr(i) hands over the whole rest of the text, so this also relies on EncodeBase64Block
    // stopping at 54 bytes.
    for (size_t i = 0; i < s.size(); i += kBase64BlockBytes) joined += EncodeBase64Block(s.substr(i));
    EXPECT_EQ(EncodeBase64(s), joined) << "length " << n;
  }
}

// Leftover bits are the subtle part: "QQ" carries 12 bits, of which eight make 'A' and four are
// dropped. A skipped character must not count towards the group, or "Q Q" would produce a second
// byte.
TEST(Base64Test, DecodeLine) {
  const CodecCase cases[] = {
      {"QUJD", "ABC", ""},
      {"QQ", "A", "padding may be left out"},
      {"QQ==", "A", ""},
      {"QUI=", "AB", ""},
      {"QU JD", "ABC", "a blank is skipped"},
      {"Q\r\nU\tJ-D", "ABC", "CR, LF, TAB and punctuation are skipped"},
      {"QU{|}~\x7F\x80\xFFJD", "ABC", "bytes of 123 and above are skipped"},
      {"QQ== ", "A", "a trailing blank does not add a byte"},
      {"Q Q", "A", "skipped bytes do not make room for leftover bits"},
      {"QQ==QUJD", "A", "'=' ends the data"},
      {"=QUJD", "", "'=' first: no data"},
      {"Q", "", "six bits make no byte"},
      {"", "", ""},
      {"!!!", "", "nothing in the alphabet"},
  };
  for (const CodecCase& c : cases) {
    EXPECT_EQ(DecodeBase64Line(c.in, false), c.want)
        << "DecodeBase64Line(" << ShowForTest(c.in) << ", false): got " << ShowForTest(DecodeBase64Line(c.in, false))
        << ", want " << ShowForTest(c.want) << " " << c.why;
    // The same rows go through DecodeBase64, because the line form with `uu` false has to agree
    // with it on malformed text too.
    EXPECT_EQ(DecodeBase64(c.in), c.want) << "DecodeBase64(" << ShowForTest(c.in) << ") " << c.why;
  }
}

TEST(Base64Test, LinesAreNotCut) {
  // 300 bytes encode to 400 characters: far beyond a short line.
  std::mt19937 rng(7);
  const std::string s = RandomBytesForTest(rng, 300);
  EXPECT_EQ(DecodeBase64Line(EncodeBase64(s), false), s);
  std::string out;
  ASSERT_TRUE(DecodeMimeLine(kEncodingBase64, EncodeBase64(s), out));
  EXPECT_EQ(out, s);
  const std::string long_qp(400, 'q');
  EXPECT_EQ(QPDecodeLine(long_qp), long_qp + "\r\n");
}

TEST(Base64Test, RoundTripAnyLength) {
  std::mt19937 rng(12345);
  // Consecutive lengths cover the three possible padding cases and several block boundaries.
  // ASSERT stops at the first length that fails, which is the shortest one.
  for (size_t n = 0; n <= 400; ++n) {
    const std::string s = RandomBytesForTest(rng, n);
    const std::string e = EncodeBase64(s);
    ASSERT_EQ(DecodeBase64(e), s) << "length " << n;
  }
}

TEST(Base64Test, DecodeAcceptsLineBrokenText) {
  std::mt19937 rng(99);
  const std::string s = RandomBytesForTest(rng, 1000);
  const std::string e = EncodeBase64(s);
  std::string broken;
  // 1000 bytes encode to 1336 characters, so this makes 17 full lines and one of 44. Only the last
  // line can hold '=', which matters because DecodeBase64 stops at the first one.
  for (size_t i = 0; i < e.size(); i += 76) broken += e.substr(i, 76) + "\r\n";
  EXPECT_EQ(DecodeBase64(broken), s) << "MIME-style lines of 76 characters";
}

// --------------------------------------------------------------- uuencode

TEST(UuDecodeTest, Lines) {
  // Trace of "#0V%T": '#' is 35, so the count is 3; the others minus 32 are 16, 54, 5 and 52,
  // whose 24 bits are 43 61 74 in hexadecimal, "Cat". Without the 'T', the third byte has only its
  // top two bits, 01, and comes out as 0x40. In "!=" the count is 1 and 29 shifted up by two bits
  // gives 0x74.
  const CodecCase cases[] = {
      {"#0V%T", "Cat", "count '#' = 3"},
      {"#0V%T=", "Cat", "output stops after the count"},
      {"$0V%T", "Cat", "the line ends before the count"},
      {"#0V%", "Ca\x40"s, "the line ends inside the third byte"},
      {"#````", "\0\0\0"s, "'`' stands for 0"},
      {"#    ", "\0\0\0"s, "so does a blank"},
      {"`", "", "count 0"},
      {" ", "", "count 0"},
      {"", "", ""},
      {"a0V%T", "", "first character above 'M'"},
      {"\0370V%T", "", "first character below ' '"},
      {"!=", "\x74", "'=' is an ordinary character (29), its bits start a partial byte"},
      {"\"80", "a\0"s, "count 2 in two characters: the second byte is partial"},
  };
  for (const CodecCase& c : cases) {
    const std::string got = DecodeBase64Line(c.in, true);
    EXPECT_EQ(got, c.want) << "DecodeBase64Line(" << ShowForTest(c.in) << ", true): got " << ShowForTest(got)
                           << ", want " << ShowForTest(c.want) << " " << c.why;
  }
}

TEST(UuDecodeTest, FullLine) {
  // 'M' announces 45 bytes in 60 characters; the line is built with the
  // uuencode formula, writing '`' for 0 as most encoders do.
  std::string data;
  // The values run from 1 to 221, so bytes above 127 are included and a sign error in the decoder
  // would show.
  for (int i = 0; i < 45; ++i) data.push_back(static_cast<char>(i * 5 + 1));
  std::string line = "M";
  for (size_t i = 0; i < data.size(); i += 3) {
    // The step through unsigned char prevents a negative char from spreading its sign bits over
    // the other two bytes of `v`. Index i + k stays in range because 45 is a multiple of three.
    auto b = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(data[i + k])); };
    unsigned v = (b(0) << 16) | (b(1) << 8) | b(2);
    // Takes the six-bit values from the top down. The first three bytes 1, 6, 11 give 0, 16, 24,
    // 11, written as '`', '0', '8', '+'.
    for (int shift = 18; shift >= 0; shift -= 6) {
      unsigned six = (v >> shift) & 63;
      line.push_back(six == 0 ? '`' : static_cast<char>(six + 32));
    }
  }
  // One count character plus 15 groups of four.
  ASSERT_EQ(line.size(), 61u);
  EXPECT_EQ(DecodeBase64Line(line, true), data);
}

TEST(UuBeginTest, Lines) {
  struct Case {
    std::string line;
    size_t max_len;
    bool want;
    std::string want_name;
    const char* why;
  };
  // The cut row with accents allows four bytes, but byte four is the first half of the second
  // two-byte character, so the name shrinks to three bytes. Where `want` is false, want_name is
  // not looked at.
  const Case cases[] = {
      {"begin 644 report.txt", 255, true, "report.txt", ""},
      {"BEGIN 600 x", 255, true, "x", "any case; eleven characters suffice"},
      {"begin 60 x", 255, false, "", "ten characters"},
      {"begin 6x4 report.txt", 255, false, "", "mode not octal"},
      {"begin 648 report.txt", 255, false, "", "8 is not an octal digit"},
      {"begin 0644 report.txt", 255, false, "", "mode of four digits"},
      {"begin 644 my file.txt", 255, true, "my", "the name is cut at its first blank"},
      {"begin 644 report.txt", 6, true, "report", "cut to max_len"},
      {"begin 644 \xC3\xA9t\xC3\xA9.txt", 4, true, "\xC3\xA9t", "never cut inside a UTF-8 sequence"},
      {"begin 644 x", 0, false, "", "nothing left after the cut"},
      {"begin 644      ", 255, false, "", "no name"},
      {"begin  644 name", 255, false, "", "two blanks: the mode item is empty"},
      {"beginx 644 name", 255, false, "", "no blank after begin"},
      {"xbegin 644 name", 255, false, "", "begin not at the start"},
  };
  for (const Case& c : cases) {
    // A value that no row expects as a name, so an assignment made on a rejected line is noticed.
    std::string name = "sentinel";
    const bool got = IsUUBegin(c.line, name, c.max_len);
    EXPECT_EQ(got, c.want) << "IsUUBegin(" << ShowForTest(c.line) << ", " << c.max_len << "): got " << got << ", want "
                           << c.want << " " << c.why;
    EXPECT_EQ(name, c.want ? c.want_name : "sentinel"s) << ShowForTest(c.line) << " " << c.why;
  }
}

// --------------------------------------------------------- quoted-printable

TEST(QuotedPrintableTest, EncodeChars) {
  // Trailing blanks and line ends stay unescaped, so this encoder's output is not wrapped or
  // protected for transport.
  const CodecCase cases[] = {
      {"a=b", "a=3Db", ""},
      {"\xFF", "=FF", ""},
      {"\x80\xC3\xA9", "=80=C3=A9", "bytes of 128 and more, upper-case digits"},
      {"line  \r\nnext\t", "line  \r\nnext\t", "blanks at line ends, CR, LF and TAB stay"},
      {"\0\x01\x7F"s, "\0\x01\x7F"s, "control characters stay"},
      {std::string(100, 'x'), std::string(100, 'x'), "no line wrapping"},
      {"", "", ""},
  };
  for (const CodecCase& c : cases) {
    EXPECT_EQ(QPEncodeChars(c.in), c.want)
        << "QPEncodeChars(" << ShowForTest(c.in) << "): got " << ShowForTest(QPEncodeChars(c.in)) << ", want "
        << ShowForTest(c.want) << " " << c.why;
  }
}

TEST(QuotedPrintableTest, DecodeLine) {
  // Two rules meet in these rows: a final '=' is taken as a soft break first, and the remaining
  // text is then read once from left to right. So "a==" loses its last '=' and keeps the other,
  // and "=3D=3D" gives "==" without being read again.
  const CodecCase cases[] = {
      {"caf=E9", "caf\xE9\r\n", ""},
      {"one =3D two=", "one = two", "soft break: no CR LF"},
      {"", "\r\n", "the empty line"},
      {"=", "", "a soft break alone"},
      {"abc", "abc\r\n", ""},
      {"abc=", "abc", ""},
      {"caf=e9", "caf\xE9\r\n", "lower-case digits"},
      {"a=3D41", "a=41\r\n", "a decoded '=' is not decoded again"},
      {"a=G1b", "a=G1b\r\n", "a '=' without two hex digits stays as written"},
      {"a=zz b=4", "a=zz b=4\r\n", "RFC 2045 6.7 note 1: neither '=' is an escape"},
      {"b=4 c", "b=4 c\r\n", "the blank after one hex digit is no digit: it stays"},
      {"a==", "a=", "a '=' before the soft break has nothing after it"},
      {"a=4", "a=4\r\n", "the line end is never an escape's digits"},
      {"a=\r", "a=\r\r\n", "nor is a CR"},
      {"=3D=3D", "==\r\n", ""},
      {"==41", "=A\r\n", "the first '=' has no digits after it; the second is an escape"},
      {"=0D=0A", "\r\n\r\n", "escaped line ends are bytes of the text"},
      {"  trailing  ", "  trailing  \r\n", "blanks are kept"},
  };
  for (const CodecCase& c : cases) {
    EXPECT_EQ(QPDecodeLine(c.in), c.want)
        << "QPDecodeLine(" << ShowForTest(c.in) << "): got " << ShowForTest(QPDecodeLine(c.in)) << ", want "
        << ShowForTest(c.want) << " " << c.why;
  }
}

// Differs from DecodeLine in two ways: no CR LF is added, and a '=' at the end is kept, so "a="
// stays "a=" where QPDecodeLine gives "a".
TEST(QuotedPrintableTest, Decode) {
  const CodecCase cases[] = {
      {"a=3Db", "a=b", ""},
      {"=3D41", "=41", "left to right: the decoded '=' is not decoded again"},
      {"caf=E9=\r\nx", "caf\xE9=\r\nx", "no soft-break handling: the '=' before the line end stays"},
      {"a=", "a=", "an incomplete escape at the end stays"},
      {"a=4", "a=4", ""},
      {"=zz", "=zz", "a '=' without two hex digits stays as written (not a NUL byte)"},
      {"a=zz b=4 c=4 d", "a=zz b=4 c=4 d", "no blank is taken as a digit"},
      {"=e9=E9", "\xE9\xE9", "either case"},
      {"", "", ""},
  };
  for (const CodecCase& c : cases) {
    EXPECT_EQ(QPDecode(c.in), c.want) << "QPDecode(" << ShowForTest(c.in) << "): got " << ShowForTest(QPDecode(c.in))
                                      << ", want " << ShowForTest(c.want) << " " << c.why;
  }
}

TEST(QuotedPrintableTest, RoundTrip) {
  std::mt19937 rng(3);
  // Random bytes contain '=', CR, LF and high bytes, so the round trip depends on '=' itself being
  // escaped.
  for (size_t n = 0; n < 200; ++n) {
    const std::string s = RandomBytesForTest(rng, n);
    ASSERT_EQ(QPDecode(QPEncodeChars(s)), s) << "length " << n;
  }
}

// ------------------------------------------------------- per-line dispatch

TEST(MimeLineTest, Dispatch) {
  struct Case {
    int encoding;
    std::string line;
    bool want_ok;
    std::string want;
    const char* why;
  };
  const Case cases[] = {
      {kEncodingBase64, "QUJD", true, "ABC", ""},
      {kEncodingUuencode, "#0V%T", true, "Cat", ""},
      {kEncodingNone, "abc", true, "abc", "copied"},
      {kEncodingNone, "", true, "", "an empty line replaces the output"},
      {kEncodingQuotedPrintable, "abc", true, "abc\r\n", ""},
      {kEncodingQuotedPrintable, "abc=", true, "abc", ""},
      {7, "abc", false, "sentinel", "unknown code leaves the output"},
      {-1, "abc", false, "sentinel", ""},
  };
  for (const Case& c : cases) {
    // The sentinel separates the two outcomes that matter: an unknown code leaves it in place,
    // while a known code replaces it even when the decoded line is empty.
    std::string out = "sentinel";
    const bool ok = DecodeMimeLine(c.encoding, c.line, out);
    EXPECT_EQ(ok, c.want_ok) << "DecodeMimeLine(" << c.encoding << ", " << ShowForTest(c.line) << ") " << c.why;
    EXPECT_EQ(out, c.want) << "DecodeMimeLine(" << c.encoding << ", " << ShowForTest(c.line) << "): got "
                           << ShowForTest(out) << ", want " << ShowForTest(c.want) << " " << c.why;
  }
}

// ------------------------------------------------ streaming body decoder

// Decodes `lines` (whole lines) as one part; "|" marks each hard break.
std::string DecodePart(int encoding, const std::vector<std::string>& lines, bool* clean = nullptr) {
  // One decoder serves all lines, so a Base64 group begun on one line can be completed on the
  // next, as in "QU" then "JD".
  TransferDecoder d(encoding);
  std::string out;
  for (const std::string& l : lines) {
    // Base64 and uuencode lines report no break, so their expected texts contain no "|".
    if (d.Line(l, true, true, out)) out += "|";
  }
  // Must follow the last line: it releases the byte of a short group, such as the final 'B' of
  // "QQ==Qg==QUI".
  d.Finish(out);
  if (clean != nullptr) *clean = d.clean();
  return out;
}

TEST(TransferDecoderTest, EncodingsLineByLine) {
  // Unlike DecodeBase64, the stream goes on after '=': "QQ==" and "Qg==" together give "AB". The
  // quoted-printable rows check that blanks are removed before the line end is judged, since "a=zz
  // b=4 " must lose its blank and keep its '='.
  const struct {
    int encoding;
    std::vector<std::string> lines;
    std::string want;
    const char* why;
  } cases[] = {
      {kEncodingBase64, {"QU", "JD"}, "ABC", "a group spans lines"},
      {kEncodingBase64, {"QQ==", "Qg=="}, "AB", "lines encoded one by one: '=' starts a new group"},
      {kEncodingBase64, {"QQ==Qg==QUI"}, "ABAB", "also within a line; a group left short counts"},
      {kEncodingBase64, {"Q", "Q"}, "A", "one character alone gives nothing, two give a byte"},
      {kEncodingBase64, {"Q Q\t=\r"}, "A", "blanks, TABs and CR are skipped"},
      {kEncodingQuotedPrintable, {"caf=C3=A9 soft=", "break  \t", ""}, "caf\xC3\xA9 softbreak||",
       "soft break; transport blanks removed; an empty line is a break"},
      {kEncodingQuotedPrintable, {"a=3D41"}, "a=41|", "decoded bytes are not decoded again"},
      {kEncodingQuotedPrintable, {"abc=4"}, "abc=4|", "an '=' without two hex digits before the line end stays"},
      {kEncodingQuotedPrintable, {"a=zz b=4 ", "=zz="}, "a=zz b=4|=zz", "stays also before transport blanks and a soft break"},
      {kEncodingUuencode, {"#0V%T", "`"}, "Cat", ""},
      {kEncodingNone, {"x=41", ""}, "x=41||", "unencoded text stays"},
      {7, {"other"}, "other|", "an unknown code is no encoding"},
  };
  for (const auto& c : cases) {
    const std::string got = DecodePart(c.encoding, c.lines);
    EXPECT_EQ(got, c.want) << c.why << ": got " << ShowForTest(got) << ", want " << ShowForTest(c.want);
  }
  // Starts as true so that the first call has to clear it; the '#' in "Q#UJD" does that. The
  // second call uses a new decoder, and its blanks, TAB, CR and '=' are all accepted, so the flag
  // returns to true.
  bool clean = true;
  (void)DecodePart(kEncodingBase64, {"QUJD", "Q#UJD"}, &clean);
  EXPECT_FALSE(clean) << "a byte outside Base64 text was dropped";
  (void)DecodePart(kEncodingBase64, {"QUJD ", "QUJD=\t\r"}, &clean);
  EXPECT_TRUE(clean);
}

// A line given in pieces decodes as the whole line: Base64 and unencoded
// text at any cut; quoted-printable with escapes and blanks cut anywhere.
TEST(TransferDecoderTest, PiecesOfALongLine) {
  // Uuencode is absent because a uuencoded line is decoded from its first piece alone and would
  // not match at every cut.
  const struct {
    int encoding;
    std::string line;
  } cases[] = {
      {kEncodingBase64, EncodeBase64("a line long enough to be cut into several pieces of any size")},
      {kEncodingNone, "plain text cut anywhere"},
      {kEncodingQuotedPrintable, "caf=C3=A9 and =3D signs   "},
      {kEncodingQuotedPrintable, "soft break at the end ="},
  };
  for (const auto& c : cases) {
    const std::string whole = DecodePart(c.encoding, {c.line});
    // Piece sizes run from one byte up to one less than the line. At size one, "=C3" arrives in
    // three calls, so the decoder has to hold an unfinished escape, and it cannot emit trailing
    // blanks before it knows whether the line ends.
    for (size_t piece = 1; piece < c.line.size(); ++piece) {
      TransferDecoder d(c.encoding);
      std::string out;
      bool hard = false;
      for (size_t at = 0; at < c.line.size(); at += piece) {
        const bool last = at + piece >= c.line.size();
        // Each call overwrites `hard`; only the final piece can report a break, so the value left
        // after the loop is the one for the line.
        hard = d.Line(std::string_view(c.line).substr(at, piece), at == 0, last, out);
      }
      // The mark goes in before Finish, in the same order as DecodePart, so that both texts can be
      // compared directly.
      if (hard) out += "|";
      d.Finish(out);
      EXPECT_EQ(out, whole) << c.line << " in pieces of " << piece;
    }
  }
}

TEST(MimeLineTest, EncodeText) {
  EXPECT_EQ(EncodeMimeText(kEncodingBase64, "AB"), "QUI=");
  EXPECT_EQ(EncodeMimeText(kEncodingQuotedPrintable, "a=b"), "a=3Db");
  EXPECT_EQ(EncodeMimeText(kEncodingNone, "a=b"), "a=b");
  // The code is valid for decoding but falls under the unchanged case when encoding, like the
  // unknown code 9 below.
  EXPECT_EQ(EncodeMimeText(kEncodingUuencode, "a=b"), "a=b") << "uuencode has no text encoder: unchanged";
  EXPECT_EQ(EncodeMimeText(9, "a=b"), "a=b");
}

// ------------------------------------------------------------------ files

class EncodeFileTest : public ::testing::Test {
 protected:
  // Creates the file inside the fixture's directory and returns the full path for
  // EncodeFileBase64. Names must differ within a test if both files are to be kept.
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_.path() + "/" + name;
    WriteFileForTest(path, content);
    return path;
  }
  // googletest builds a new fixture object for each test, so tests do not share this member.
  TempDirForTest dir_;
};

TEST_F(EncodeFileTest, LineGeometry) {
  ASSERT_FALSE(dir_.path().empty());
  std::mt19937 rng(1620);
  struct Case {
    size_t size;
    size_t lines;
    size_t last_line;  // characters of the last line, without CR LF
  };
  // The sizes surround one line (54 bytes) and one read (1620 bytes). 1619 still ends in a
  // 72-character line, because 53 bytes fill 18 groups with padding; 1621 leaves one byte for a
  // second read, hence a line of four. 4000 is 74 full lines plus four bytes, which take eight
  // characters.
  const Case cases[] = {
      {0, 0, 0}, {1, 1, 4}, {54, 1, 72}, {55, 2, 4}, {1619, 30, 72}, {1620, 30, 72}, {1621, 31, 4}, {4000, 75, 8},
  };
  for (const Case& c : cases) {
    const std::string content = RandomBytesForTest(rng, c.size);
    const std::string path = Write("f" + std::to_string(c.size), content);
    Result<std::string> text = EncodeFileBase64(path);
    ASSERT_TRUE(text.ok()) << text.error().message;
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text->size()) {
      size_t end = text->find("\r\n", pos);
      // Stops here when the line end is missing, since `end` would be npos and the position below
      // would wrap around.
      ASSERT_NE(end, std::string::npos) << "every line ends with CR LF, size " << c.size;
      lines.push_back(text->substr(pos, end - pos));
      pos = end + 2;
    }
    ASSERT_EQ(lines.size(), c.lines) << "size " << c.size;
    // Written as i + 1 < size() because size() - 1 would wrap to a huge value for the empty file,
    // which has no lines.
    for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 72u) << "size " << c.size << " line " << i;
    if (!lines.empty()) {
      EXPECT_EQ(lines.back().size(), c.last_line) << "size " << c.size;
    }
    // The joined lines decode in one go because each full line holds 54 bytes and has no '=',
    // which would end the data early.
    EXPECT_EQ(DecodeBase64(*text), content) << "size " << c.size;

    // The stream form must produce the same bytes, including across the boundary between two
    // reads.
    std::ostringstream out;
    Status st = EncodeFileBase64(out, path);
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(out.str(), *text) << "the stream gets the same text, size " << c.size;
  }
}

TEST_F(EncodeFileTest, OneByte) {
  const std::string path = Write("one", "A");
  Result<std::string> text = EncodeFileBase64(path);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "QQ==\r\n");
}

TEST_F(EncodeFileTest, Failures) {
  Result<std::string> missing = EncodeFileBase64(dir_.path() + "/missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ErrorCode::kNotFound);

  // The directory exists, so the error has to be kIo and not kNotFound.
  Result<std::string> folder = EncodeFileBase64(dir_.path());
  ASSERT_FALSE(folder.ok()) << "a folder cannot be read as a file";
  EXPECT_EQ(folder.error().code, ErrorCode::kIo);

  const std::string path = Write("data", std::string(100, 'z'));
  std::ostringstream broken;
  // The stream is already bad before the call while the file is readable, so the kIo expected
  // below can only come from the output side.
  broken.setstate(std::ios::badbit);
  Status st = EncodeFileBase64(broken, path);
  ASSERT_FALSE(st.ok()) << "a failing output stream is an error";
  EXPECT_EQ(st.error().code, ErrorCode::kIo);
}

// Passes the path in the form StoredPath returns; the encoder has to resolve it to the file
// written under the native path.
TEST_F(EncodeFileTest, StoredPathForm) {
  const std::string path = Write("stored", "AB");
  Result<std::string> text = EncodeFileBase64(StoredPath(path));
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(*text, "QUI=\r\n");
}

}  // namespace
}  // namespace base
