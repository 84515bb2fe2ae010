/*
 * Checks the tokenizer at two levels. The first tests call Tokenize, CutTrailingWord and
 * IsNumberToken directly with tables of short texts; the later ones write a mail file and let
 * ParseMessage fill the list, which also covers decoding, attachments and the cap over several
 * lines. Results are compared as one string of the distinct words in byte order. The tests that
 * read files replace the settings in force and must put them back at their end.
 */
#include "antispam/bayes/word_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "antispam/parsed_message.h"
#include "base/test_support.h"

namespace antispam {
namespace {

// The map is walked in key order, so the result is sorted by bytes and leaves the counts out.
std::vector<std::string> WordsOf(const WordList& list) {
  std::vector<std::string> out;
  for (const auto& [w, n] : list.Words()) out.push_back(w);
  return out;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

// The stop list must come wrapped, as in ";fw;re;"; "" turns the stop words off, whereas a default
// WordList would drop "fw" and "re".
WordList ListWithStops(std::string_view stops) {
  SpamSettings s;
  s.word_stop_list = std::string(stops);
  return WordList(s);
}

TEST(WordListTest, Tokenize) {
  const std::string fifty(50, 'x');
  struct Case {
    const char* text;
    const char* stops;  // wrapped as held
    std::string want;   // the distinct words in byte order
    int added;
    const char* why;
  };
  const Case cases[] = {
      {"Re: Buy $100 NOW!!! visit e-shop.", "", "$100 buy e-shop now re visit", 6,
       "'!' and ':' separate; '$' and '-' belong to words; the trailing dot goes"},
      {"Re: Buy $100 NOW!!! visit e-shop.", ";fw;re;", "$100 buy e-shop now visit", 5, "stop list"},
      {"FW: fw Fw", ";fw;re;", "", 0, "stop words in any case"},
      {"12,345.67 ... 1.2", "", "", 0, "numbers and dots are no words"},
      {"a b c", "", "", 0, "one byte is no word"},
      {"x. y.. ab...", "", "ab", 1, "trailing dots go; what is left must be 2 bytes"},
      {"john@example.com C:\\path\\file", "", "\\path\\file john@example.com", 2, "'@' and '\\\\' belong to words"},
      {"spam spam SPAM", "", "spam", 3, "one word, counted three times"},
      {"tab\tseparated\x01words", "", "separated tab words", 3, "control bytes separate"},
      {"caf\xC3\xA9 na\xC3\xAFve", "", "caf\xC3\xA9 na\xC3\xAFve", 2, "8-bit bytes belong to words"},
  };
  for (const Case& c : cases) {
    WordList w = ListWithStops(c.stops);
    const int added = w.Tokenize(c.text);
    EXPECT_EQ(Join(WordsOf(w)), c.want) << c.text << " (" << c.why << ")";
    // A row that wants words but gives 0 for added has only its words compared; a row that wants
    // no words must also return 0.
    if (c.added != 0 || c.want.empty()) {
      EXPECT_EQ(added, c.added) << c.text;
    }
  }
  // Long words are cut to 50 bytes, never inside a UTF-8 sequence.
  WordList w;
  w.Tokenize(std::string(60, 'q'));
  EXPECT_EQ(Join(WordsOf(w)), std::string(50, 'q'));
  WordList u;
  // A plain cut at 50 bytes would keep the first half of the two-byte character, so the word ends
  // at 49. "tail" belongs to the same long word and goes with the rest of it.
  u.Tokenize(std::string(49, 'q') + "\xC3\xA9" + "tail");
  EXPECT_EQ(Join(WordsOf(u)), std::string(49, 'q')) << "the two-byte character does not fit";
}

TEST(WordListTest, EightBitAndSkipWords) {
  WordList w;
  w.Tokenize("plain text");
  EXPECT_FALSE(w.EightBit);
  w.Tokenize("gr\xC3\xBC\xC3\x9F");
  EXPECT_TRUE(w.EightBit);
  w.Tokenize("again plain");
  EXPECT_FALSE(w.EightBit) << "each call sets it again";

  struct Case {
    const char* text;
    std::string want;
  };
  // The expected mark is taken from the first byte of a row, so a row with 8-bit text has to start
  // with it. The first row also shows that the scheme is found in any case and that the second
  // link adds nothing.
  const Case cases[] = {
      {"\xC4\xE3 see HTTP://Shop.Example.COM/buy?x=1 and http://other.net/", "shop.example.com"},
      {"\xC4\xE3\xBA\xC3 no links here", ""},
      {"www.example.com without the scheme", ""},
  };
  for (const Case& c : cases) {
    WordList s;
    s.SkipWords = true;
    s.Tokenize(c.text);
    EXPECT_EQ(Join(WordsOf(s)), c.want) << c.text;
    // The mark speaks of the whole text, not of the link host it was cut to.
    EXPECT_EQ(s.EightBit, static_cast<unsigned char>(c.text[0]) > 127) << c.text;
  }
}

TEST(WordListTest, CutTrailingWordAndNumberTokens) {
  struct Case {
    const char* text;
    const char* want_text;
    const char* want_rest;
  };
  const Case cases[] = {
      {"one two thr", "one two", "thr"},
      {"one two ", "one two ", ""},
      {"nosep", "nosep", ""},
      {"", "", ""},
      {"end, e-sh", "end,", "e-sh"},
      {"mail to a@b.c", "mail to", "a@b.c"},
      {"alpha beta gam", "alpha beta", "gam"},
      {"alpha ", "alpha ", ""},
      {"single", "single", ""},
  };
  for (const Case& c : cases) {
    // rest starts filled so that a call which forgets to empty it is noticed in the rows that want
    // "".
    std::string text = c.text, rest = "sentinel";
    CutTrailingWord(text, rest);
    EXPECT_EQ(text, c.want_text) << c.text;
    EXPECT_EQ(rest, c.want_rest) << c.text;
  }
  EXPECT_TRUE(IsNumberToken("12,345.67"));
  EXPECT_TRUE(IsNumberToken("..."));
  EXPECT_FALSE(IsNumberToken("1a"));
  EXPECT_FALSE(IsNumberToken("$100"));
}

// The reading of a message fills its WordList: header fields first, a
// word cut by a quoted-printable soft break is one word, attachments are
// left out, and the settings' stop list applies.
// The words the reading of `file` takes with the settings in force.
WordList ReadWords(const std::string& file) {
  // options.settings points into this value, so it has to stay alive until ParseMessage returns.
  const auto value = CurrentSpamSettings();
  ParseOptions options;
  options.settings = &value->settings;
  return ParseMessage(file, options).words;
}

TEST(WordListTest, ThroughTheContentScan) {
  base::TempDirForTest dir;
  SpamSettings s;
  // This list takes the place of the default stop words, so only "berlin" is stopped here.
  s.word_stop_list = ";berlin;";
  SetSpamSettingsForTest(s);
  const std::string file = dir.path() + "/m.eml";
  base::WriteFileForTest(file,
                         "From: Ann <ann@example.com>\r\nSubject: Greetings from Berlin\r\nMIME-Version: 1.0\r\n"
                         "Content-Type: multipart/mixed; boundary=w\r\n\r\n"
                         "--w\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
                         "cheap vi=\r\nagra offer.\r\n"
                         "--w\r\nContent-Type: application/octet-stream; name=a.bin\r\n\r\nattachment words\r\n"
                         "--w--\r\n");
  const WordList words = ReadWords(file);
  // "from" is a word of the subject's value, not the name of the header field; "viagra" is joined
  // across the soft line break, and the text of a.bin adds nothing.
  EXPECT_EQ(Join(WordsOf(words)), "ann ann@example.com cheap from greetings offer viagra");
  // The settings outlive the test, so they are reset for the tests that follow; a failed EXPECT
  // does not skip this line.
  ResetSpamSettingsForTest();
}

// The words of one message are capped at kMaxMessageWords, also
// inside one text: one line of distinct words makes no longer a list than
// the cap.
TEST(WordListTest, WordsOfAMessageStopAtTheCap) {
  base::TempDirForTest dir;
  SetSpamSettingsForTest(SpamSettings{});
  // Makes n distinct words on one line: words(0, 2) gives "w0 w1 " and a line break. The "w" keeps
  // them from being numbers and makes each at least two bytes long.
  const auto words = [](int from, int n) {
    std::string line;
    for (int i = from; i < from + n; ++i) line += "w" + std::to_string(i) + " ";
    return line + "\r\n";
  };
  const struct Case {
    std::string body;
    const char* why;
  } cases[] = {
      {words(0, 50'000), "one line of distinct words"},
      {words(0, 1000) + words(1000, 1000), "a second line past the cap"},
      {words(0, 1023) + words(1023, 1) + words(1024, 10), "the cap reached at a line's end"},
  };
  for (const Case& c : cases) {
    const std::string file = dir.path() + "/m.eml";
    // The subject's words have one byte each and take no place under the cap, so the body alone
    // fills it.
    base::WriteFileForTest(file, "Subject: a b\r\n\r\n" + c.body);
    const WordList list = ReadWords(file);
    // No word repeats, so the distinct count equals the number collected. In the second case the
    // first line gives 1000 words and the second only 24 more, w1000 to w1023.
    EXPECT_EQ(list.Count(), static_cast<size_t>(kMaxMessageWords)) << c.why << ": got " << list.Count();
    // Numbering starts at w0, so the 1024 places end with w1023 and w1024 is the first word left
    // out.
    EXPECT_EQ(list.Words().count("w1024"), 0u) << c.why;
  }
  ResetSpamSettingsForTest();
}

}  // namespace
}  // namespace antispam
