/*
 * Exercises the text, score and charset helpers of the spam checks with tables, and the
 * message-level checks with whole messages. Each fixture message is written to a file, read back
 * through ParseMessage and handed with the same settings to HTMLChecks or to the two charset
 * steps. Results gather in conn.spam, where a test sets its bit in the mask and adds its score, so
 * expectations read both. The settings must be final before the reading, because the parsed
 * message carries a word list built from them whose marks the checks use. The charset steps run in
 * order, before and after the scan, and share one CharsetState.
 */
#include "antispam/html_checks.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "antispam/parsed_message.h"
#include "base/expressions/edit_distance.h"
#include "base/test_support.h"

namespace antispam {
namespace {

TEST(NormalizeTextTest, Table) {
  struct Case {
    std::string in;
    bool letters_only;
    std::string out;
  };
  // The NUL row gives its length of 3 explicitly; built from the bare literal, the string would
  // end at the NUL and the row would test only "A".
  const Case cases[] = {
      {"  Hello\tWorld\r\n", false, "hello world"},
      {"one\r\ntwo  \t three", false, "one two three"},
      {std::string("A\0B", 3), false, "a b"},
      {"<P>Hi</P>\r\n", false, "<p>hi</p>"},
      {"Hello dear friend", true, "hello dear friend"},
      // One-letter words go, wherever they stand.
      {"I am a man", true, "am man"},
      {"ab c d ef", true, "ab ef"},
      {"aa  b  cc", true, "aa cc"},
      {"a b c", true, ""},
      {"x", true, ""},
      // Digits, punctuation and bytes above 127 are dropped, not blanked.
      {"a big I deal 42 x", true, "big deal"},
      {"Caf\xe9 au lait, 3 x 4!", true, "caf au lait"},
      {"Hello\r\ndear\tfriend!", true, "hello dear friend"},
      {"", true, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    // Rows have no names here, so the input and the mode are printed to tell which one failed.
    EXPECT_EQ(NormalizeText(c.in, c.letters_only), c.out) << c.in << " letters_only=" << c.letters_only;
  }
}

TEST(NormalizeTextTest, LongTextOfOneLetterWordsStaysLinear) {
  // A long run of one-letter words (the worst case of the removal) is
  // reduced to nothing.
  std::string text;
  // This makes 400,000 bytes. A removal that shifted the rest of the string for each word would
  // move about 200,000 bytes 200,000 times, some 40 billion in all. No time is asserted, so a
  // quadratic removal shows up only as a very long run.
  for (int i = 0; i < 200000; ++i) text += "a ";
  EXPECT_EQ(NormalizeText(text, true), "");
  // A real word at the very end shows that the removal neither runs past the last one-letter word
  // nor leaves a blank in front of what remains.
  EXPECT_EQ(NormalizeText(text + "word", true), "word");
}

// Scores are rounded, not truncated: 0.29 * 100 is slightly below 29 in binary, and cutting it
// would give 28. 1.005 is stored slightly below its written value, so it rounds to 100 and not
// 101. Huge finite values stop at the int32_t limits, while NaN and infinity count as 0.
TEST(ScoreHundredthsTest, Table) {
  struct Case {
    double points;
    int32_t hundredths;
  };
  const Case cases[] = {
      {3.0, 300},   {0.0, 0},   {2.3, 230},   {0.29, 29},       {4.35, 435},           {1.005, 100},
      {-1.5, -150}, {-2.3, -230}, {1e300, INT32_MAX}, {-1e300, INT32_MIN},
      {std::numeric_limits<double>::quiet_NaN(), 0}, {std::numeric_limits<double>::infinity(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ScoreHundredths(c.points), c.hundredths) << c.points;
}

// An entry has to match in full, ignoring case, so "gb" does not hit "gb2312".
TEST(CharsetListedTest, Table) {
  struct Case {
    std::string charset, list;
    bool listed;
  };
  const Case cases[] = {
      {"GB2312", "gb2312;big5", true}, {"big5", "gb2312;BIG5", true}, {"gb", "gb2312;big5", false},
      {"gb2312;big5", "gb2312;big5", true},  // the whole list as a charset still sits between separators
      {"utf-8", "gb2312;big5", false},
      {"utf-8", "", false},
      // A message without a charset is never listed, even by an empty item.
      {"", "gb2312;;big5", false},
      {"", "gb2312;", false},
      {"", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CharsetListed(c.charset, c.list), c.listed) << c.charset << " in " << c.list;
}

// Fixture messages checked through the reading of the message, as the
// check runs them: the reading gives the part counts, the body-word mark,
// the word list's marks and the texts.
class FormTestsTest : public ::testing::Test {
 protected:
  // ParseOptions holds only a pointer to the settings, so `s` has to live until ParseMessage
  // returns. The other options keep their defaults.
  static ParsedMessage Read(const std::string& file, const SpamSettings& s) {
    ParseOptions options;
    options.settings = &s;
    return ParseMessage(file, options);
  }
  // The counter gives every message its own file, so a test can write several without overwriting
  // one that a connection still names.
  std::string Write(const std::string& text) {
    const std::string path = dir_.path() + "/m" + std::to_string(++count_) + ".tmp";
    base::WriteFileForTest(path, text);
    return path;
  }

  // Scores each test with a distinct power of two hundredths, so the
  // score names the tests that added it.
  static SpamSettings Distinct() {
    // The order matters as well as the distinct values: HtmlTestsOnFixtureMessages compares the
    // score with the mask as a number, so each score in hundredths must equal the value of its
    // test's flag. An HTML-only message with a listed phrase gives 1 + 64 = 65 in both. A new test
    // needs the next power here and a matching flag.
    SpamSettings s;
    s.spam_html_parts_only_score = 0.01;
    s.spam_html_external_url_score = 0.02;
    s.spam_html_no_text_score = 0.04;
    s.spam_html_script_score = 0.08;
    s.spam_html_equal_score = 0.16;
    s.spam_blank_mail_score = 0.32;
    s.spam_html_other_filters_score = 0.64;
    return s;
  }

  struct Outcome {
    bool fired = false;
    uint32_t tests = 0;
    int32_t score = 0;
  };

  // A new connection for each call keeps scores and bits of one message out of the next. The file
  // has to be written first, as both the connection and the reading go by its path.
  Outcome Check(const std::string& message, const SpamSettings& s) {
    delivery::Connection conn;
    conn.message_file = Write(message);
    Outcome o;
    o.fired = HTMLChecks(conn, s, Read(conn.message_file, s));
    o.tests = conn.spam.tests;
    o.score = conn.spam.score;
    return o;
  }

  // One HTML part and no plain part, so kTestHtmlOnly fires along with whatever else a case
  // provokes, unless that test is switched off.
  static std::string HtmlOnly(const std::string& html, const std::string& subject = "Hello") {
    return "Subject: " + subject + "\r\nContent-Type: text/html\r\n\r\n" + html + "\r\n";
  }
  // One plain and one HTML part: the equal counts keep kTestHtmlOnly quiet and let the two texts
  // be compared. Neither text may have a line starting with "--b1", which would be taken for a
  // boundary.
  static std::string Alternative(const std::string& text, const std::string& html) {
    return "Subject: Hello\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/alternative; boundary=\"b1\"\r\n\r\n"
           "--b1\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n" +
           text +
           "\r\n--b1\r\nContent-Type: text/html; charset=us-ascii\r\n\r\n" + html + "\r\n--b1--\r\n";
  }

  // `n` bytes of four-letter words and single blanks, ending in a letter.
  static std::string Words(size_t n) {
    std::string s(n, 'a');
    // Repeats "abcd " from index 0, so two texts of different lengths agree over the whole length
    // of the shorter one except its last two bytes.
    for (size_t i = 0; i < n; ++i) s[i] = i % 5 == 4 ? ' ' : static_cast<char>('a' + i % 5);
    // Both last bytes are set because either could be a blank. For n = 1000 the last one is, and
    // trimming would shorten the text; for n = 1101 the one before it is, which would leave a
    // one-letter word that the letters-only form drops. Either would upset the exact lengths the
    // bounds test counts on.
    if (n >= 2) s[n - 1] = s[n - 2] = 'e';
    return s;
  }

  base::TempDirForTest dir_;
  int count_ = 0;
};

TEST_F(FormTestsTest, HtmlTestsOnFixtureMessages) {
  struct Case {
    const char* name;
    std::string message;
    // Edits the Distinct() settings before the message is read, so a change reaches both the
    // reading and the check.
    std::function<void(SpamSettings&)> change;
    uint32_t tests;
  };
  const auto none = [](SpamSettings&) {};
  // "Cheap" stands only in the title, before <body, while the body matches the plain text used
  // beside it. The three phrase rows built on it show that such a phrase is missed when the
  // alternatives are compared, and found when that comparison is off or the part counts differ.
  const std::string title_only =
      "<html><head><title>Cheap</title></head><body><p>Hello dear friend</p></body></html>";
  // Image rows: the address must be http or https, in double quotes or unquoted; single quotes and
  // cid: addresses do not count. In the quoted-printable row =3D becomes "=" and the soft break
  // joins the lines, so the tag is only visible after decoding. Phrase rows: list items are
  // trimmed and compared without regard to case, and the empty item in "free offer;;cheap" must
  // not match every message.
  const Case cases[] = {
      {"html only", HtmlOnly("<p>Hello there friend</p>"), none, kTestHtmlOnly},
      {"equal alternatives", Alternative("Hello dear friend", "<p>Hello&nbsp;dear friend!</p>"), none, 0},
      {"external image, double quotes, capitals",
       Alternative("See the picture", "<p>See the picture<IMG SRC=\"http://img.example.net/a.png\"></p>"), none,
       kTestExternalImage},
      {"external image, unquoted https",
       Alternative("See the picture", "<p>See the picture<img src=https://img.example.net/a.png></p>"), none,
       kTestExternalImage},
      {"image in single quotes",
       Alternative("See the picture", "<p>See the picture<img src='http://img.example.net/a.png'></p>"), none, 0},
      {"image without a blank before src",
       Alternative("See the picture", "<p>See the picture<img\tsrc=\"http://img.example.net/a.png\"></p>"), none,
       kTestExternalImage},  // the TAB became a blank
      {"external image across a quoted-printable soft break",
       "Subject: Hello\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
       "<p>Look<img src=3D=\r\n\"http://img.example.net/a.png\"></p>\r\n",
       none, kTestHtmlOnly | kTestExternalImage},
      {"image from the message", Alternative("See", "<p>See<img src=\"cid:part1\"></p>"), none, 0},
      {"no text", HtmlOnly("<html><body><img src=\"cid:a\"><br></body></html>"), none, kTestHtmlOnly | kTestNoText},
      {"script", Alternative("Hello dear friend", "<p>Hello dear friend</p>\r\n<SCRIPT>x</SCRIPT>"), none,
       kTestScript},
      {"javascript tag", Alternative("Hello dear friend", "<p>Hello dear friend</p><javascript>"), none,
       kTestScript},
      {"different alternatives", Alternative("Hello dear friend", "<p>Buy cheap watches today</p>"), none,
       kTestAlternativesDiffer},
      {"different alternatives, test off", Alternative("Hello dear friend", "<p>Buy cheap watches today</p>"),
       [](SpamSettings& s) { s.spam_html_equal = false; }, 0},
      {"phrase", Alternative("Get it Cheap now", "<p>Get it Cheap now</p>"),
       [](SpamSettings& s) { s.spam_html_other_filters = "free offer;;cheap"; }, kTestPhrase},
      {"phrase with blanks around it", Alternative("A free offer here", "<p>A FREE OFFER here</p>"),
       [](SpamSettings& s) { s.spam_html_other_filters = "  Free Offer ;cheap"; }, kTestPhrase},
      {"no phrase", Alternative("Hello dear friend", "<p>Hello dear friend</p>"),
       [](SpamSettings& s) { s.spam_html_other_filters = "free offer;;cheap"; }, 0},
      {"phrase before <body, alternatives compared", Alternative("Hello dear friend", title_only),
       [](SpamSettings& s) { s.spam_html_other_filters = "cheap"; }, 0},
      {"phrase before <body, alternatives not compared", Alternative("Hello dear friend", title_only),
       [](SpamSettings& s) {
         s.spam_html_other_filters = "cheap";
         s.spam_html_equal = false;
       },
       kTestPhrase},
      {"phrase before <body, parts unequal", HtmlOnly(title_only),
       [](SpamSettings& s) { s.spam_html_other_filters = "cheap"; }, kTestHtmlOnly | kTestPhrase},
      {"blank message", "Subject:    \r\n\r\n\r\n", none, kTestBlankMessage},
      {"blank message without subject", "From: a@example.com\r\n\r\n\r\n", none, kTestBlankMessage},
      {"no words but a subject", "Subject: Hello\r\n\r\n\r\n", none, 0},
      {"words and no subject", "From: a@example.com\r\n\r\nhello there\r\n", none, 0},
      {"blank message, test off", "Subject: \r\n\r\n\r\n", [](SpamSettings& s) { s.spam_blank_mail = false; }, 0},
      {"every test off", HtmlOnly("<script>x</script>"),
       [](SpamSettings& s) {
         // The message has a lone HTML part and a script tag, so at least those two tests would
         // fire if their switches were ignored.
         s.spam_html_parts_only = s.spam_html_external_url = s.spam_html_no_text = false;
         s.spam_html_script = s.spam_html_equal = s.spam_blank_mail = false;
       },
       0},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so that a switch turned off in one does not carry over to the next.
    SpamSettings s = Distinct();
    c.change(s);
    const Outcome o = Check(c.message, s);
    EXPECT_EQ(o.tests, c.tests) << c.name;
    EXPECT_EQ(o.score, static_cast<int32_t>(c.tests)) << c.name;  // each bit added its own score once
    EXPECT_EQ(o.fired, c.tests != 0) << c.name;
  }
}

// Two bounds apply in turn. Texts differ when their lengths are more than 15 % of the longer one
// apart: 1020 against 1200 is exactly 0.15 and passes, 1019 gives 181 / 1200 = 0.151 and does not.
// Otherwise the edit distance over at most the first 256 bytes decides, and may reach a tenth of
// the compared length, rounded down: 25 for the long texts, 1 for the short ones.
TEST_F(FormTestsTest, AlternativesAtTheLengthAndDistanceBounds) {
  // Differs in `count` places, one every eight bytes, within the first 256.
  const auto altered = [](std::string s, int count) {
    // A count above 32 would place changes beyond byte 256, where the comparison does not look;
    // with 30 the last one starts at 29 * 8 = 232. Words() never produces a 'z', so each
    // replacement is a real difference.
    for (int i = 0; i < count; ++i) {
      size_t at = static_cast<size_t>(i) * 8;
      // For i = 3 the place is 24, a blank in Words(), so byte 25 is changed instead.
      if (s[at] == ' ') ++at;  // letters only: the word boundaries stay
      s[at] = 'z';
    }
    return s;
  };
  const std::string t1000 = Words(1000);
  // The text is periodic, so shifting it might have turned it into the altered one with fewer
  // edits than places changed. These two asserts establish that the distances really are 30 and
  // 20, on either side of 25; without that the rows below would prove nothing.
  ASSERT_EQ(base::LevenshteinDistance(t1000.substr(0, 256), altered(Words(1100), 30).substr(0, 256)), 30u);
  ASSERT_EQ(base::LevenshteinDistance(t1000.substr(0, 256), altered(Words(1100), 20).substr(0, 256)), 20u);
  struct Case {
    const char* name;
    std::string text, html_text;
    bool differ;
  };
  const Case cases[] = {
      {"1000 and 1200", t1000, Words(1200), true},         // 200 / 1200 = 0.167
      {"1020 and 1200", Words(1020), Words(1200), false},  // 180 / 1200 = 0.15 exactly
      {"1019 and 1200", Words(1019), Words(1200), true},
      {"1200 and 1020", Words(1200), Words(1020), false},
      {"1000 and 1100, 30 places", t1000, altered(Words(1100), 30), true},  // 30 > 256 div 10
      {"1000 and 1100, 20 places", t1000, altered(Words(1100), 20), false},
      {"1000 and 1100, same start", t1000, Words(1100), false},
      {"short texts, one edit", "hello dear friend", "hello dear friends", false},  // 1 <= 17 div 10
      {"short texts, two edits", "hello dear friend", "hello near fiend", true},
  };
  for (const Case& c : cases) {
    SpamSettings s = Distinct();
    // The tags must not count towards the length. With the seven bytes of <p> and </p> included,
    // the row of 1020 and 1200 would come to 187 / 1207 = 0.155 and wrongly differ.
    const Outcome o = Check(Alternative(c.text, "<p>" + c.html_text + "</p>"), s);
    EXPECT_EQ(o.tests, c.differ ? kTestAlternativesDiffer : 0u) << c.name;
  }
}

TEST_F(FormTestsTest, OnlyTheFirst64KilobytesOfHtmlAreRead) {
  // Each line adds 27 bytes, so the loop stops at 2593 lines or 70,011 bytes, comfortably past
  // 65,536.
  std::string filler;
  while (filler.size() < 70000) filler += "<p>hello there friend</p>\r\n";
  SpamSettings s = Distinct();
  s.spam_html_other_filters = "cheap";
  // The same phrase is placed before the filler and then behind it. Only the phrase bit may go in
  // the second case: the HTML part is still counted, since counting does not depend on how much of
  // its text is kept.
  EXPECT_EQ(Check(HtmlOnly("<p>cheap</p>\r\n" + filler), s).tests, kTestHtmlOnly | kTestPhrase);
  EXPECT_EQ(Check(HtmlOnly(filler + "<p>cheap</p>"), s).tests, kTestHtmlOnly);
}

TEST_F(FormTestsTest, UnreadableMessageGivesEmptyTexts) {
  SpamSettings s = Distinct();
  s.spam_html_other_filters = "cheap";
  delivery::Connection conn;
  conn.message_file = dir_.path() + "/missing.tmp";
  // Counts as from a reading of a message since removed: no image, script
  // or phrase hit, equal (empty) alternatives; only the empty HTML shows.
  ParsedMessage m = Read(conn.message_file, s);
  // A file that cannot be opened ends the reading early, with the counts at their initial values
  // and the texts empty. The fields needed to reach the text checks are therefore filled in by
  // hand below.
  EXPECT_FALSE(m.read);
  // Equal counts keep the HTML-only test quiet and bring the comparison of alternatives into play.
  m.html_parts = m.plain_parts = 1;
  // Without this mark the message, which has no subject either, would count as blank.
  m.body_words = true;
  EXPECT_TRUE(HTMLChecks(conn, s, m));
  EXPECT_EQ(conn.spam.tests, kTestNoText);
  // Only spam_html_no_text_score was added: 0.04 points are 4 hundredths.
  EXPECT_EQ(conn.spam.score, 4);
}

TEST_F(FormTestsTest, ScoresAddToTheScoreAlreadyThere) {
  SpamSettings s;  // 3.00 each
  delivery::Connection conn;
  conn.message_file = Write(HtmlOnly("<p>Hello there</p>"));
  // A score and a bit left by an earlier check. HTMLChecks must add to the one and keep the other:
  // 150 + 300 = 450, with kTestCharset still set.
  conn.spam.score = 150;
  conn.spam.tests = kTestCharset;
  const ParsedMessage m = Read(conn.message_file, s);
  // Fixes the counts that make HTML-only the expected hit, so a change in part counting fails here
  // and not as a puzzling score.
  ASSERT_EQ(m.html_parts, 1);
  ASSERT_EQ(m.plain_parts, 0);
  EXPECT_TRUE(HTMLChecks(conn, s, m));
  EXPECT_EQ(conn.spam.tests, kTestCharset | kTestHtmlOnly);
  EXPECT_EQ(conn.spam.score, 450);
  // The second call adds 300 again although the bit is already set; with only 10 left below the
  // limit, the sum must stop at INT32_MAX and not wrap to a negative score.
  conn.spam.score = INT32_MAX - 10;
  EXPECT_TRUE(HTMLChecks(conn, s, m));
  EXPECT_EQ(conn.spam.score, INT32_MAX);
}

// The charset steps around the scan, as the check runs them.
struct CharsetOutcome {
  uint32_t tests = 0;
  int32_t score = 0;
  bool no_learning = false;
  bool reason = false;
  std::string charset;
};

TEST_F(FormTestsTest, CharsetTestsOnFixtureMessages) {
  const auto run = [&](const std::string& message, const SpamSettings& s) {
    delivery::Connection conn;
    conn.message_file = Write(message);
    const ParsedMessage m = Read(conn.message_file, s);
    CharsetOutcome o;
    // The check takes the message charset only when charsets are skipped.
    o.charset = s.skip_indexing_for_charsets.empty() ? "" : m.charset;
    // One state serves both steps. It lets the second know what the first has done, so a message
    // whose own charset is listed and which also has a listed part scores 300, not 600.
    CharsetState state;
    CharsetTestBeforeScan(conn, s, m, state);
    CharsetTestsAfterScan(conn, s, m, state);
    o.tests = conn.spam.tests;
    o.score = conn.spam.score;
    o.no_learning = state.no_learning;
    o.reason = state.reason;
    return o;
  };
  // The multipart header has no charset parameter, so the message's charset comes from the encoded
  // word in the subject, and big5 is found only on a part.
  const std::string gb_with_big5 =
      "Subject: =?GB2312?B?xOO6ww==?=\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text/plain; charset=\"gb2312\"\r\n\r\nhello\r\n"
      "--b\r\nContent-Type: text/html; charset=big5\r\n\r\n<p>hello</p>\r\n--b--\r\n";
  // The message itself has no charset and only its second part names a listed one. The step before
  // the scan has nothing to go by, so the score has to come from the mark the word reading left on
  // meeting that part.
  const std::string big5_part =
      "Subject: hello\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nhello\r\n"
      "--b\r\nContent-Type: text/plain; charset=Big5\r\n\r\nthere\r\n--b--\r\n";
  const std::string gb_single = "Subject: hi\r\nContent-Type: text/plain; charset=\"GB2312\"\r\n\r\nhello\r\n";
  // Bytes above 127 in a part without a charset are what sets the missing-charset mark; the next
  // message differs only in declaring one.
  const std::string eight_bit = "Subject: hi\r\nContent-Type: text/plain\r\n\r\ncaf\xe9 ol\xe9\r\n";
  const std::string eight_bit_declared =
      "Subject: hi\r\nContent-Type: text/plain; charset=iso-8859-1\r\n\r\ncaf\xe9 ol\xe9\r\n";
  // Two parts, two separate faults: each test adds its own 300, which gives 600.
  const std::string eight_bit_then_big5 =
      "Subject: hi\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\ncaf\xe9 ol\xe9\r\n"
      "--b\r\nContent-Type: text/plain; charset=big5\r\n\r\nthere\r\n--b--\r\n";
  // The message's charset is listed, so its words are cut to link hosts;
  // the 8-bit part without a charset must still be noticed.
  const std::string big5_then_eight_bit =
      "Subject: hi\r\nContent-Type: multipart/mixed; boundary=\"b\"; charset=big5\r\n\r\n"
      "--b\r\nContent-Type: text/plain; charset=big5\r\n\r\nthere\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\ncaf\xe9 ol\xe9\r\n--b--\r\n";
  // Here the link and the 8-bit byte share one line, so cutting the words to the link's host must
  // not hide the byte from the missing-charset test.
  const std::string big5_eight_bit_with_link =
      "Subject: hi\r\nContent-Type: multipart/mixed; boundary=\"b\"; charset=big5\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nsee http://shop.example.com/ caf\xe9\r\n--b--\r\n";
  const std::string plain = "Subject: hi\r\n\r\nhello there\r\n";
  struct Case {
    const char* name;
    std::string message;
    std::function<void(SpamSettings&)> change;
    uint32_t tests;
    int32_t score;
    bool no_learning;
    std::string charset;
  };
  const auto none = [](SpamSettings&) {};
  // Rows that use `none` rely on the default settings: a skip list naming gb2312 and big5, both
  // charset tests on, and 3.00 points for each. Changing those defaults changes the results
  // expected here.
  const Case cases[] = {
      {"GB2312 beside big5, scored once", gb_with_big5, none, kTestCharset, 300, true, "GB2312"},
      {"GB2312 message", gb_single, none, kTestCharset, 300, true, "GB2312"},
      {"big5 part only, scored after the scan", big5_part, none, kTestCharset, 300, true, ""},
      {"charset test off", gb_with_big5, [](SpamSettings& s) { s.charset_spam = false; }, 0, 0, false, "GB2312"},
      {"no listed charsets", gb_with_big5, [](SpamSettings& s) { s.skip_indexing_for_charsets.clear(); }, 0, 0,
       false, ""},
      {"8-bit text without a charset", eight_bit, none, kTestMissingCharset, 300, true, ""},
      {"8-bit text with its charset", eight_bit_declared, none, 0, 0, false, "iso-8859-1"},
      {"missing-charset test off", eight_bit, [](SpamSettings& s) { s.missing_charset = false; }, 0, 0, false, ""},
      {"8-bit text without a charset, then a listed one", eight_bit_then_big5, none,
       kTestCharset | kTestMissingCharset, 600, true, ""},
      {"listed charset, then 8-bit text without a charset", big5_then_eight_bit, none,
       kTestCharset | kTestMissingCharset, 600, true, "big5"},
      {"listed charset, 8-bit text without a charset beside a link", big5_eight_bit_with_link, none,
       kTestCharset | kTestMissingCharset, 600, true, "big5"},
      {"plain text", plain, none, 0, 0, false, ""},
      // An empty item in the list never lists a message without a charset.
      {"empty list item", plain, [](SpamSettings& s) { s.skip_indexing_for_charsets = "gb2312;;big5;"; }, 0, 0,
       false, ""},
  };
  for (const Case& c : cases) {
    SpamSettings s;
    c.change(s);
    const CharsetOutcome o = run(c.message, s);
    EXPECT_EQ(o.tests, c.tests) << c.name;
    EXPECT_EQ(o.score, c.score) << c.name;
    EXPECT_EQ(o.no_learning, c.no_learning) << c.name;
    // The state must carry a reason exactly when a test has fired.
    EXPECT_EQ(o.reason, c.tests != 0) << c.name;
    EXPECT_EQ(o.charset, c.charset) << c.name;
  }
}

TEST(CharsetTestsTest, WithoutAWordListNothingHappens) {
  delivery::Connection conn;
  CharsetState state;
  const SpamSettings s;
  // Default settings leave both charset tests on, as the table above shows, so the zero result
  // comes from the message that was never read and not from a switch.
  const ParsedMessage unread;  // no words, no marks
  CharsetTestBeforeScan(conn, s, unread, state);
  CharsetTestsAfterScan(conn, s, unread, state);
  EXPECT_EQ(conn.spam.tests, 0u);
  EXPECT_EQ(conn.spam.score, 0);
  EXPECT_FALSE(state.no_learning);
}

}  // namespace
}  // namespace antispam
