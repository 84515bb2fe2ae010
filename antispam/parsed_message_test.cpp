/*
 * Runs ParseMessage over messages written to temporary files and compares its record with what
 * ReadMessageText, GetMessageCharset, GetFileHeaderStr and DkCanonicalize give for the same file.
 * That comparison is made over a table of messages and over stored fuzz inputs, while the tests of
 * the words and of a file that cannot be opened state their expected values. HeaderBlockIndex is
 * held against a plain search of random blocks, and LinksOf against a table. The helpers at the
 * top make the expected side without calling ParseMessage, so a difference between the two
 * readings shows as a failed comparison.
 */
#include "antispam/parsed_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "antispam/sender/domain_keys.h"
#include "base/ascii.h"
#include "base/crypto/md5.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "base/text/message_header.h"
#include "base/text/message_text.h"
#include "base/text/mime.h"

namespace antispam {
namespace {

// Gives each test its own directory of message files, since ParseMessage and the readers it is
// compared with take a file name and not a string.
class ParsedMessageTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& text) {
    // The counter goes up before it is used, so the files are m1.tmp, m2.tmp and so on; a test
    // that writes several messages keeps them all apart.
    const std::string path = dir_.path() + "/m" + std::to_string(++count_) + ".tmp";
    base::WriteFileForTest(path, text);
    return path;
  }
  base::TempDirForTest dir_;
  int count_ = 0;
};

// ReadMessageText as the readers the parse replaces called it: "" when it
// fails.
std::string TextOf(const std::string& file, size_t max, std::string_view type) {
  std::string text;
  int64_t lines = 0;
  // On failure the text gathered so far is dropped, because the record holds "" for a text whose
  // reading fails.
  return base::ReadMessageText(file, text, max, lines, type) ? text : std::string();
}

// Whether the file's own header (to its first empty, blank or "." line)
// holds an "X-Spam-" field: what the removal of forged fields looks for.
bool HasSpamField(const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without LF runs to the end of the text; `at` then becomes size + 1, which ends
    // the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // find_first_not_of gives npos for an empty line as well as for one of blanks, so one test
    // covers both. With "Subject: x", " \t", "X-Spam-Flag: NO" the scan stops at the second line
    // and answers false. A continuation such as " 9" holds another character and does not end the
    // header.
    if (line == "." || line.find_first_not_of(" \t") == std::string::npos) return false;
    if (base::StartsWithNoCase(line, "X-Spam-")) return true;
    at = end + 1;
  }
  return false;
}

// The expected digest, made from the file by DkCanonicalize instead of during the walk. A "c" tag
// other than "nofws", in any case, selects the simple form. "(failed)" stands in when there is no
// text to hash, so the comparison fails with a readable value instead of reading an empty result.
std::string Digest(const std::string& file, std::string_view signature) {
  const DkCanon canon = base::LowerAscii(DkTag(signature, "c")) == "nofws" ? DkCanon::kNofws : DkCanon::kSimple;
  base::Result<std::string> text = DkCanonicalize(file, canon, DkTag(signature, "h"), true, true);
  return text ? base::SHA1Str(*text, false) : "(failed)";
}

std::string Lines(size_t n, const std::string& line) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += line + "\r\n";
  return out;
}

// The one reading gives what each reader that read the file for itself
// gave: the texts of ReadMessageText at the rules' and the form tests'
// limits, GetMessageCharset, GetFileHeaderStr, the file's first bytes,
// the forged-field test of the removal and the DomainKeys digest.
TEST_F(ParsedMessageTest, AgreesWithTheReadersItReplaces) {
  // Each line is 48 characters and CR LF, so this is 3000 * 50 = 150000 bytes: past the rules'
  // 4096, the form tests' 65536 and the 8192 of full text, which makes every limit cut it.
  const std::string big = Lines(3000, "a line of plain text that goes on for a while, x");
  const std::string nested = [] {
    std::string m = "Subject: deep\r\nContent-Type: multipart/mixed; boundary=b0\r\n\r\n";
    // Level i opens a part of boundary b<i> that is itself a multipart with boundary b<i+1>, so
    // the containers nest 70 deep below the top one. None of them is closed.
    for (int i = 0; i < 70; ++i) {
      m += "--b" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i + 1) +
           "\r\n\r\n";
      // The text part is the first child of the b1 multipart, ahead of the deeper levels, so there
      // is already text to read before the nesting grows. Whatever the reader returns at the
      // limit, the record has to return the same.
      if (i == 0) m += "--b1\r\nContent-Type: text/plain\r\n\r\n" + Lines(20, "text before the depth limit");
    }
    return m;
  }();
  const struct Case {
    const char* name;
    std::string message;
  } cases[] = {
      {"plain", "From: Ann <ann@example.com>\r\nSubject: Hello\r\n\r\nhello there\r\n"},
      {"html only", "Subject: x\r\nContent-Type: text/html; charset=big5\r\n\r\n<p>Hi <a href=\"http://a.example/\">"
                    "there</a></p>\r\n"},
      {"alternative, quoted-printable and Base64",
       "Subject: =?GB2312?B?xOO6ww==?=\r\nContent-Type: multipart/alternative; boundary=\"b\"\r\n\r\n"
       "--b\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nsoft=\r\nbreak =3D\r\n"
       "--b\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: base64\r\n\r\nPHA+aGk8L3A+\r\n--b--\r\n"},
      {"attachments", "Subject: files\r\nContent-Type: multipart/mixed; boundary=x\r\n\r\n"
                      "--x\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
                      "--x\r\nContent-Type: text/plain; name=a.txt\r\n\r\nattached\r\n"
                      "--x\r\nContent-Type: text/html\r\nContent-Disposition: attachment; filename=b.htm\r\n\r\n"
                      "<p>attached</p>\r\n--x--\r\n"},
      {"forwarded message", "Subject: fwd\r\nContent-Type: message/rfc822\r\n\r\n"
                            "Subject: inner\r\nContent-Type: text/html\r\n\r\n<p>inner</p>\r\n"},
      {"forged fields", "X-Spam-Flag: NO\r\nSubject: x\r\nx-spam-score:\r\n 9\r\n\r\nbody\r\n"},
      {"forged field below a blank line", "Subject: x\r\n \t\r\nX-Spam-Flag: NO\r\n\r\nbody\r\n"},
      {"flat form", "Subject: flat\r\n\r\n..stuffed\r\nline\r\n.\r\nafter the end\r\n"},
      {"flat form without a body", "Subject: flat\r\nFrom: a@b.c\r\n.\r\n"},
      {"LF only", "From: a@b.c\nSender: s@d.e\nContent-Type: text/plain; charset=\"utf-8\"\n\nline\n"},
      {"no empty line", "Subject: header only"},
      {"a blank before a colon", "Subject :spaced\r\nFrom: a@b.c\r\nSubject: second\r\n\r\nbody\r\n"},
      {"long text past the limits", "Subject: long\r\nContent-Type: text/plain\r\n\r\n" + big},
      {"long HTML past the limits", "Subject: long\r\nContent-Type: text/html\r\n\r\n<p>" + big + "</p>\r\n"},
      {"nesting past the depth limit", nested},
      {"DomainKeys, nofws",
       "DomainKey-Signature: a=rsa-sha1; s=s1; d=b.c; c=nofws; q=dns; h=From:Subject;\r\n"
       "   b=AAAA\r\nFrom: a@b.c\r\nSubject:  spaced   out\r\n\r\nbody  line\r\n..dot\r\n\r\n\r\n"},
      {"DomainKeys, simple, LF only",
       "Received: x\nDomainKey-Signature: a=rsa-sha1; s=s1; d=b.c; q=dns; b=AAAA\nFrom: a@b.c\n\nbody\n.\n"},
      {"DomainKeys, header only", "DomainKey-Signature: a=rsa-sha1; s=s1; d=b.c; b=AAAA\r\nFrom: a@b.c\r\n"},
      // The walk ends lines at these lone CRs; the signature's lines end at LF.
      {"DomainKeys, lone CRs at boundary and part header lines",
       "DomainKey-Signature: a=rsa-sha1; s=s1; d=b.c; b=AAAA\r\nFrom: a@b.c\r\n"
       "Content-Type: multipart/mixed; boundary=b\r\n\r\ntext\r--b\rContent-Type: text/plain\r\rbody\rmore\r--b--\r"},
      {"DomainKeys, a header ended by a lone CR",
       "DomainKey-Signature: a=rsa-sha1; s=s1; d=b.c; c=nofws; b=AAAA\r\nFrom: a@b.c\r\n\rbody  x\r\nend\r\n"},
  };
  // Well below kHtmlTextBytes, so the rules' texts and the form tests' texts of a long message end
  // at different places in the same walk.
  const size_t rule_limit = 4096;
  for (const Case& c : cases) {
    const std::string file = Write(c.message);
    ParseOptions options;
    options.text_limit = rule_limit;
    options.full_text_bytes = 8192;
    options.domain_keys = true;
    const ParsedMessage m = ParseMessage(file, options);
    // An ASSERT leaves the whole test, so the cases after a failing one are not run; the EXPECTs
    // below let the loop go on.
    ASSERT_TRUE(m.read) << c.name;
    EXPECT_EQ(m.form_plain, TextOf(file, kHtmlTextBytes, "")) << c.name;
    EXPECT_EQ(m.form_html, TextOf(file, kHtmlTextBytes, "text/html")) << c.name;
    // The message type is parsed again from the string instead of being taken from m.top, so a
    // wrong m.top cannot also bend the expectation of which texts are filled.
    base::LineReader reader(c.message);
    const base::MimePartHeaders top = base::ParseMimePartHeaders(reader);
    const std::string type = base::LowerAscii(top.content_type), sub = base::LowerAscii(top.sub_type);
    // A multipart message has both rule texts, a text/html one the HTML alone. For any other type,
    // message/rfc822 included, html_text must be "" and plain_text is what the reader gives. The
    // form tests' texts above do not depend on the type.
    EXPECT_EQ(m.html_text, type == "multipart" || sub == "html" ? TextOf(file, rule_limit, "text/html") : "")
        << c.name;
    EXPECT_EQ(m.plain_text, sub != "html" ? TextOf(file, rule_limit, "") : "") << c.name;
    EXPECT_EQ(m.charset, base::GetMessageCharset(file)) << c.name;
    for (const char* field : {"Subject", "From", "Sender", "Content-Type", "X-Missing"}) {
      // GetFileHeaderStr wants the name with its colon and blank, Field the bare name. "X-Missing"
      // is in none of the messages and checks that both give the same for an absent field.
      EXPECT_EQ(m.Field(field), base::GetFileHeaderStr(file, std::string(field) + ": ")) << c.name << ": " << field;
    }
    EXPECT_EQ(m.full_text, c.message.substr(0, 8192)) << c.name;
    // Strictly less: a file of exactly 8192 bytes would fill the buffer without its end having
    // been met, and does not count as whole.
    EXPECT_EQ(m.full_text_whole, c.message.size() < 8192) << c.name;
    EXPECT_EQ(m.forged_spam_fields, HasSpamField(c.message)) << c.name;
    // The test expects this record for every case, signed or not; an unsigned message is told by
    // its empty signature, and its digest is not compared.
    ASSERT_TRUE(m.domain_keys.has_value()) << c.name;
    const std::string signature = m.domain_keys->signature;
    if (!signature.empty()) {
      // Must pass before the next line, which dereferences the digest.
      ASSERT_TRUE(m.domain_keys->digest.ok()) << c.name;
      EXPECT_EQ(*m.domain_keys->digest, Digest(file, signature)) << c.name;
    }
    // Sender is preferred and From is the fallback: the "LF only" case has both fields, so its
    // Sender value is the one expected.
    EXPECT_EQ(m.domain_keys->sender,
              base::GetFileHeaderStr(file, "Sender: ").empty() ? base::GetFileHeaderStr(file, "From: ")
                                                               : base::GetFileHeaderStr(file, "Sender: "))
        << c.name;
  }
}

// Inputs on which the fuzz target stopped, kept in its seed corpus: the
// readings agree with the readers they replace under the options the
// target took from the input's first byte.
TEST_F(ParsedMessageTest, FuzzFindsAgreeWithTheReaders) {
  // The seeds are read from the source tree, so the test fails at once when the environment does
  // not name it.
  const char* source = std::getenv("MAILSUITE_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  for (const char* name : {"nul_options_qp_colon_nested_boundary"}) {
    SCOPED_TRACE(name);
    const std::string input = base::ReadFileForTest(std::string(source) + "/tests/fuzz_seeds/parsed_message/" + name);
    ASSERT_FALSE(input.empty());
    // Through unsigned char, as the fuzz target reads bytes: where char is signed, a byte of 0x80
    // or more would otherwise widen to a huge value and give other limits.
    const unsigned options = static_cast<unsigned char>(input[0]);
    const std::string message = input.substr(1);
    const std::string file = Write(message);
    SpamSettings settings;
    // The decoding of the options has to stay the same as the fuzz target's, or a stored input is
    // replayed under other limits than those it was found with. Byte 9 (binary 1001) clears the
    // charset list, sets text_limit to 1 + 2 * 64 = 129 and full_text_bytes to 1 * 8 = 8. The 1 +
    // keeps a computed limit from being 0, which would mean the whole text.
    if (options & 1) settings.skip_indexing_for_charsets.clear();
    ParseOptions opt;
    opt.settings = &settings;
    opt.text_limit = (options & 2) ? 0 : 1 + (options >> 2) * 64;
    // One byte more than the message asks past the end of the file, so the whole of it must come
    // back.
    opt.full_text_bytes = (options & 4) ? message.size() + 1 : (options >> 3) * 8;
    opt.domain_keys = true;
    const ParsedMessage m = ParseMessage(file, opt);
    ASSERT_TRUE(m.read);
    EXPECT_EQ(m.form_plain, TextOf(file, kHtmlTextBytes, ""));
    EXPECT_EQ(m.form_html, TextOf(file, kHtmlTextBytes, "text/html"));
    const std::string type = base::LowerAscii(m.top.content_type), sub = base::LowerAscii(m.top.sub_type);
    EXPECT_EQ(m.html_text, type == "multipart" || sub == "html" ? TextOf(file, opt.text_limit, "text/html") : "");
    EXPECT_EQ(m.plain_text, sub != "html" ? TextOf(file, opt.text_limit, "") : "");
    EXPECT_EQ(m.charset, base::GetMessageCharset(file));
    EXPECT_EQ(m.Field("Subject"), base::GetFileHeaderStr(file, "Subject: "));
    EXPECT_EQ(m.full_text, message.substr(0, opt.full_text_bytes));
    EXPECT_LE(m.words.Count(), static_cast<size_t>(kMaxMessageWords));
    // The 2 is the CR LF that joins the plain text and the HTML in the raw body, whose size bounds
    // the links.
    EXPECT_LE(m.links.size(), std::max(kUriListMinBytes, m.plain_text.size() + m.html_text.size() + 2));
  }
}

// The words are taken as the content scan took them: the Subject and From
// values first (decoded), a word cut by a soft break is carried whole,
// attachments are left out, HTML loses its tags; the marks follow the
// charsets of the parts.
TEST_F(ParsedMessageTest, Words) {
  // Writes the list as "word " or "word*count " in the order Words() gives, so one string
  // comparison checks words, counts and order.
  const auto words_of = [](const ParsedMessage& m) {
    std::string out;
    for (const auto& [w, n] : m.words.Words()) out += w + (n > 1 ? "*" + std::to_string(n) : "") + " ";
    return out;
  };
  const SpamSettings defaults;
  const auto read = [&](const std::string& message, const SpamSettings& s = SpamSettings()) {
    // Options keep a pointer to `s`. A defaulted SpamSettings is a temporary that lives to the end
    // of the expression calling `read`, which is long enough for the parse.
    ParseOptions options;
    options.settings = &s;
    return ParseMessage(Write(message), options);
  };
  // The encoded word decodes to "Grüße aus", as "_" stands for a blank in the Q encoding, and so
  // gives two words. "thr=" and "ee" are the two halves of "three" around a soft line break.
  const ParsedMessage m = read(
      "From: Ann <ann@example.com>\r\nSubject: =?utf-8?Q?Gr=C3=BC=C3=9Fe_aus?= Berlin\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=w\r\n\r\n"
      "--w\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
      "one two thr=\r\nee four\r\n"
      "--w\r\nContent-Type: text/html\r\n\r\n<p>five <b>six</b></p>\r\n"
      "--w\r\nContent-Type: text/plain; charset=GB2312\r\n\r\n\xC4\xE3\xBA\xC3 eight bit\r\n"
      "--w\r\nContent-Type: application/octet-stream; name=a.bin\r\n\r\nattachment words\r\n--w--\r\n");
  EXPECT_EQ(words_of(m),
            "ann ann@example.com aus berlin five four gr\xC3\xBC\xC3\x9F" "e one six three two ")
      << "header fields decoded, a word cut by a soft break whole, HTML without tags, the GB2312 part cut to "
         "its (missing) link host, no attachment words";
  EXPECT_TRUE(m.body_words);
  EXPECT_TRUE(m.words.SkipWords) << "a part in GB2312";
  EXPECT_FALSE(m.charset_listed) << "the message itself names no charset";
  EXPECT_FALSE(m.words.MissingCharset) << "the 8-bit part declared its charset";
  // The untyped-charset part and the GB2312 part; the octet-stream part counts as neither plain
  // nor HTML, and skipping a part's words does not take it out of the count.
  EXPECT_EQ(m.plain_parts, 2);
  EXPECT_EQ(m.html_parts, 1);

  // Bytes above 127 with no charset declared anywhere set MissingCharset, while SkipWords stays
  // false because no listed charset was named.
  const ParsedMessage eight_bit = read("Subject: x\r\n\r\ncaf\xC3\xA9 au lait\r\n");
  EXPECT_TRUE(eight_bit.words.MissingCharset);
  EXPECT_FALSE(eight_bit.words.SkipWords);

  // A listed message charset cuts every text to its first link's host, the
  // header fields too.
  const ParsedMessage listed = read(
      "Subject: cheap watches\r\nContent-Type: text/plain; charset=big5\r\n\r\n"
      "buy at http://Shop.Example.com/x now\r\nno link here\r\n");
  EXPECT_TRUE(listed.charset_listed);
  // The host is put in lower case; neither the Subject's words nor those around the link are kept,
  // and the line without a link adds nothing.
  EXPECT_EQ(words_of(listed), "shop.example.com ");

  // The Subject alone fills the list here, which separates body_words from the list merely being
  // non-empty.
  const ParsedMessage header_only = read("Subject: lonely words\r\n\r\n\r\n");
  EXPECT_FALSE(header_only.body_words);
  EXPECT_EQ(words_of(header_only), "lonely words ");

  SpamSettings stop = defaults;
  // The entry has a ";" on both sides. Of the two Subject words just this one drops out.
  stop.word_stop_list = ";lonely;";
  EXPECT_EQ(words_of(read("Subject: lonely words\r\n\r\n\r\n", stop)), "words ") << "the settings' stop list";
}

TEST_F(ParsedMessageTest, FileThatCannotBeOpened) {
  ParseOptions options;
  // Full text and DomainKeys are asked for, so that their absence below comes from the failed open
  // and not from the options.
  options.full_text_bytes = 100;
  options.domain_keys = true;
  const ParsedMessage m = ParseMessage(dir_.path() + "/missing.tmp", options);
  EXPECT_FALSE(m.read);
  EXPECT_TRUE(m.form_html.empty() && m.form_plain.empty() && m.plain_text.empty() && m.full_text.empty());
  EXPECT_EQ(m.words.Count(), 0u);
  EXPECT_EQ(m.html_parts + m.plain_parts, 0);
  EXPECT_FALSE(m.domain_keys.has_value());
}

// The rules' look-up of a header field through the index gives what a
// search of the block for "\n" + the name gives, for every name of random
// blocks.
TEST(HeaderBlockIndexTest, SameAsSearchingTheBlock) {
  // The reference look-up: a linear search that HeaderBlockIndex::Value must match in value and in
  // `found`.
  const auto searched = [](const std::string& block, const std::string& name, bool& found) {
    const std::string needle = "\n" + base::LowerAscii(name);
    // The block begins with CR LF, so its first field also has an LF before it. Lowering ASCII
    // letters keeps the length, so a position found in the lowered copy is valid in `block`.
    const size_t at = base::LowerAscii(block).find(needle);
    found = at != std::string::npos;
    if (!found) return std::string();
    size_t pos = at + needle.size();
    std::string value;
    for (bool first = true;; first = false) {
      // The first pass takes the rest of the field's own line whatever it begins with; later
      // passes need a leading blank or TAB. The bounds test comes first because `pos` can lie past
      // the end after the last line, where reading on would be out of range.
      if (!first && (pos >= block.size() || (block[pos] != ' ' && block[pos] != '\t'))) break;
      if (pos < block.size() && block[pos] == ' ') ++pos;
      size_t end = block.find('\n', pos);
      if (end == std::string::npos) end = block.size();
      value += base::Trim(block.substr(pos, end - pos)) + " ";
      pos = end + 1;
    }
    // Each pass appended one blank after its piece, and the last one is surplus. At least one pass
    // runs, so there is a character to remove: pieces "a" and "b" make "a b " and then "a b".
    value.pop_back();
    return value.find("=?") != std::string::npos ? base::DecodeHeader(value) : value;
  };
  // Names in both cases, "X-A:" beside "x-a-b:" where one is a prefix of the other but for the
  // colon, and a bare ":" for lines that begin with a colon.
  const std::vector<std::string> names = {"Subject:", "subject:", "X-A:", "x-a-b:", "From:", ":", "To:", "X-B:"};
  const std::vector<std::string> pieces = {"Subject", "X-A", "x-a-b", "From", "", "X-B", "To", "subject"};
  const std::vector<std::string> values = {" hi", ":x", "  two  words ", "", " =?utf-8?Q?a_b?=", ":", "\t"};
  // A new seed each run; the failure messages print it with the block, so a failing block can be
  // put into a test of its own.
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  for (int round = 0; round < 500; ++round) {
    std::string block = "\r\n";
    // From 0 to 7 lines; with none the block is just two CR LFs and every name must be absent.
    const int lines = static_cast<int>(rng() % 8);
    for (int i = 0; i < lines; ++i) {
      if (rng() % 4 == 0) {
        block += (rng() % 2 ? " " : "\t") + values[rng() % values.size()] + "\r\n";  // a continuation
      } else {
        // One line in five gets no colon of its own, but the value may bring one: "Subject" with
        // ":x" is still a Subject field, and with a colon too it is "Subject::x", whose value is
        // ":x".
        block += pieces[rng() % pieces.size()] + (rng() % 5 ? ":" : "") + values[rng() % values.size()] + "\r\n";
      }
    }
    block += "\r\n";
    const HeaderBlockIndex index(block);
    for (const std::string& name : names) {
      // The flags start out opposite, so a look-up that left `found` untouched for an absent name
      // would be caught.
      bool want_found = false, got_found = true;
      const std::string want = searched(block, name, want_found);
      const std::string got = index.Value(block, name, false, got_found);
      EXPECT_EQ(got_found, want_found) << "seed " << seed << " name " << name << " block " << block;
      EXPECT_EQ(got, want) << "seed " << seed << " name " << name << " block " << block;
    }
  }
}

// The links of a raw body as the URI rules take them.
TEST(LinksOfTest, Table) {
  const struct Case {
    std::string raw;
    std::string links;
  } cases[] = {
      {"see http://a.example/x and https://b.example/y\r\n", "https://b.example/y\r\nhttp://a.example/x\r\n"},
      {"<a href=\"http://a.example/%41\">", "http://a.example/A\r\n"},
      {"http://", ""},
      {"nested http://a.example/?u=http://b.example/ end", "http://a.example/?u=http://b.example/\r\n"
                                                            "http://b.example/\r\n"},
      {"visit www.example.com today", "http://www.example.com"},
      {"www.x", ""},
      {"mailto:ann@example.com", "mailto:ann@example.com\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(LinksOf(c.raw), c.links) << c.raw;
  // A line of repeated prefixes: the list stays within max(64 KB, the text).
  std::string repeated;
  while (repeated.size() < 200000) repeated += "http://";
  // 28572 prefixes make 200004 bytes, so the text's size is the bound and not the 64 KB. With no
  // blank to end them, every link would run to the end of the text, and without the cap the list
  // would come to nearly 3 GB.
  EXPECT_LE(LinksOf(repeated).size(), std::max(kUriListMinBytes, repeated.size()));
}

}  // namespace
}  // namespace antispam
