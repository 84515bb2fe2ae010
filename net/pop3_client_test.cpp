/*
 * Feeds fixed POP3 server streams to the readers and checks that status and text do not depend on
 * how the bytes are split into Append calls. A new reader is built for each way of splitting,
 * since it carries its state from one Append to the next. The line reader is also compared with
 * the parsers that take the whole text, and the message reader is run with a callback that fails.
 */
#include "net/pop3_client.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {
namespace {

// Gives words, so that a failed comparison prints them instead of a number. Without a default
// case, compilers can warn about an enumerator not named here.
const char* Name(Pop3ReplyReader::Status s) {
  switch (s) {
    case Pop3ReplyReader::kMore:
      return "more";
    case Pop3ReplyReader::kDone:
      return "done";
    case Pop3ReplyReader::kTooLong:
      return "too long";
  }
  return "?";
}

// Every reply fed whole, one byte at a time and in two pieces at every cut
// reads the same when the stream holds nothing past its end.
TEST(Pop3ReplyReaderTest, RepliesAtEveryCut) {
  const struct {
    std::string stream;
    bool multi_line;
    Pop3ReplyReader::Status want;
    std::string reply;
    const char* why;
  } cases[] = {
      {"+OK ready\r\n", false, Pop3ReplyReader::kDone, "+OK ready", ""},
      {"\r\n", false, Pop3ReplyReader::kDone, "", "an empty line is a reply"},
      {"+OK ready\n", false, Pop3ReplyReader::kMore, "", "a bare LF is no line end"},
      {std::string(999, 'x'), false, Pop3ReplyReader::kMore, "", "one below the line limit"},
      {std::string(1000, 'x'), false, Pop3ReplyReader::kTooLong, "", "the line limit"},
      {"+OK\r\nSTLS\r\nUSER\r\n.\r\n", true, Pop3ReplyReader::kDone, "+OK\r\nSTLS\r\nUSER\r\n.", ""},
      {"+OK\r\n", true, Pop3ReplyReader::kMore, "", "a multi-line reply waits for its end line"},
      {"-ERR not here\r\n", true, Pop3ReplyReader::kDone, "-ERR not here", "a refusal is one line"},
      {"-err x\r\n", true, Pop3ReplyReader::kDone, "-err x", "in any case"},
      {"+OK\r\n" + std::string(3000, 'y') + "\r\n.\r\n", true, Pop3ReplyReader::kDone,
       "+OK\r\n" + std::string(3000, 'y') + "\r\n.", "no line limit in a multi-line reply"},
  };
  for (const auto& c : cases) {
    // The cuts 0 and size() make one piece empty, so an empty Append must change nothing. In "+OK
    // ready\r\n", cut 10 parts the CR from the LF.
    for (size_t cut = 0; cut <= c.stream.size(); ++cut) {
      Pop3ReplyReader r(c.multi_line);
      r.Append(std::string_view(c.stream).substr(0, cut));
      r.Append(std::string_view(c.stream).substr(cut));
      EXPECT_STREQ(Name(r.status()), Name(c.want)) << c.why << " cut at " << cut;
      if (c.want == Pop3ReplyReader::kDone && r.status() == c.want) {
        EXPECT_EQ(r.reply(), c.reply) << c.why;
      }
    }
    Pop3ReplyReader slow(c.multi_line);
    for (char ch : c.stream) slow.Append(std::string_view(&ch, 1));
    EXPECT_STREQ(Name(slow.status()), Name(c.want)) << c.why << " one byte at a time";
  }
}

// A multi-line answer read line by line (UIDL and LIST of a maildrop of
// any size): the same status, status line and lines whole, in two pieces
// cut at every place and one byte at a time, and the same ids and sizes
// as the readers of the whole text.
TEST(Pop3LinesReaderTest, AnswersAtEveryCut) {
  using S = Pop3LinesReader;
  // The CR counts towards the bound: 298 characters and a CR make 299 bytes and pass, while 299
  // and a CR make 300 and give kLineTooLong.
  constexpr size_t kBound = 300;  // the line bound of these readers
  const struct {
    const char* why;
    std::string stream;
    // Counts neither the status line nor the end line: with 2, two lines and the "." still finish
    // as kDone.
    size_t max_lines;
    S::Status want;
    std::string status_line;
    std::vector<std::string> lines;
  } cases[] = {
      {"UIDL", "+OK 2 messages\r\n1 abc\r\n2 X def\r\n.\r\n", 10, S::kDone, "+OK 2 messages", {"1 abc", "2 X def"}},
      {"an empty answer", "+OK\r\n.\r\n", 10, S::kDone, "+OK", {}},
      {"LF line ends", "+OK\n1 5\n.\n", 10, S::kDone, "+OK", {"1 5"}},
      {"a refusal is one line", "-ERR no\r\n", 10, S::kDone, "-ERR no", {}},
      {"no end line yet", "+OK\r\n1 a\r\n", 10, S::kMore, "+OK", {"1 a"}},
      {"dot-stuffed lines are lines", "+OK\r\n..x\r\n.\r\n", 10, S::kDone, "+OK", {"..x"}},
      {"as many lines as allowed", "+OK\r\n1 a\r\n2 b\r\n.\r\n", 2, S::kDone, "+OK", {"1 a", "2 b"}},
      {"more lines than allowed", "+OK\r\n1 a\r\n2 b\r\n3 c\r\n.\r\n", 2, S::kTooManyLines, "+OK", {"1 a", "2 b"}},
      {"a line one below the bound", "+OK\r\n" + std::string(kBound - 2, 'x') + "\r\n.\r\n", 10, S::kDone, "+OK",
       {std::string(kBound - 2, 'x')}},
      {"a line at the bound", "+OK\r\n" + std::string(kBound - 1, 'x') + "\r\n.\r\n", 10, S::kLineTooLong, "+OK",
       {}},
      {"a status line at the bound", std::string(kBound, '+'), 10, S::kLineTooLong, "", {}},
  };
  for (const auto& c : cases) {
    const auto read = [&](const std::vector<std::string_view>& pieces) {
      std::vector<std::string> lines;
      S r(c.max_lines, [&lines](std::string_view l) { lines.emplace_back(l); }, kBound);
      // Pieces go on coming after a final status, as the "." line does after kTooManyLines, and
      // must leave the results as they are.
      for (std::string_view p : pieces) r.Append(p);
      EXPECT_EQ(r.status(), c.want) << c.why;
      EXPECT_EQ(r.status_line(), c.status_line) << c.why;
      EXPECT_EQ(lines, c.lines) << c.why;
      // The line that breaks the limit is counted but not handed to the callback: with max_lines 2
      // and three lines, the callback gets two and lines() is 3.
      EXPECT_EQ(r.lines(), c.lines.size() + (c.want == S::kTooManyLines ? 1 : 0)) << c.why;
    };
    const std::string_view all(c.stream);
    for (size_t cut = 0; cut <= all.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      read({all.substr(0, cut), all.substr(cut)});
    }
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < all.size(); ++i) bytes.push_back(all.substr(i, 1));
    SCOPED_TRACE("one byte at a time");
    read(bytes);
  }
  // Line by line, the ids and sizes of the whole text.
  const std::string uidl = "+OK\r\n1 abc\r\r\n2  def \r\n2 again\r\n0 y\r\n9 past\r\nx\r\n003 z\r\n.\r\n";
  // Message numbers from 1 to 3 are accepted, so the lines numbered 0 and 9 are dropped.
  UidlLines ids(3);
  ListSizeLines sizes(3);
  S r(100, [&](std::string_view l) {
    ids.Add(l);
    sizes.Add(l);
  });
  r.Append(uidl);
  const std::vector<std::pair<int32_t, std::string>> whole = ParseUidlAnswer(uidl, 3);
  // One CR goes with the line end, so "abc\r" keeps the other. Blanks before an id are skipped and
  // those after it kept ("def "), the first of two lines for message 2 wins, "x" has no number,
  // and "003" reads as 3.
  EXPECT_EQ(whole, (std::vector<std::pair<int32_t, std::string>>{{1, "abc\r"}, {2, "def "}, {3, "z"}}));
  EXPECT_EQ(ids.Take(), whole);
  const std::string list = "+OK\r\n1 120\r\n2 x\r\n3  7\r\n3 8\r\n.\r\n";
  ListSizeLines list_sizes(3);
  S l(100, [&](std::string_view line) { list_sizes.Add(line); });
  l.Append(list);
  EXPECT_EQ(list_sizes.Take(), ParseListSizes(list, 3));
  // The check above only shows that both ways agree; this one fixes the values. "2 x" has no size
  // and is dropped, and for message 3 the first size, 7, wins over 8.
  EXPECT_EQ(ParseListSizes(list, 3), (std::vector<std::pair<int32_t, uint64_t>>{{1, 120}, {3, 7}}));
}

// The count must be a whole decimal number from 0 to 4194304: 4194305, "-1" and "2x" give no
// value, nor does a reply without a second word. The "+OK" may be in any case, and several spaces
// may part the words.
TEST(Pop3StatCountTest, SecondWordOfAPositiveReply) {
  const struct {
    const char* reply;
    std::optional<int32_t> want;
  } cases[] = {
      {"+OK 2 320", 2},   {"+ok   7   1", 7},  {"+OK 0 0", 0},       {"+OK", std::nullopt},
      {"-ERR 2 320", std::nullopt},          {"+OK -1 0", std::nullopt}, {"+OK 2x 1", std::nullopt},
      {"+OK 99999999999 1", std::nullopt},   {"+OK 4194304 1", 4194304},  {"+OK 4194305 1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Pop3StatCount(c.reply), c.want) << c.reply;
}

// A RETR answer is written exactly as received, whatever pieces it comes
// in; the status line is never written.
TEST(Pop3MessageReaderTest, MessagesAtEveryCut) {
  const struct {
    std::string stream;
    Pop3MessageReader::Status want;
    // What the callback received, joined in order. The end line belongs to it, so an empty message
    // gives ".\r\n"; an unfinished message gives what has come so far, even without a line end, as
    // "partial" does.
    std::string written;
    const char* why;
  } cases[] = {
      {"+OK 20 octets\r\nSubject: a\r\n\r\n..x\r\n.\r\n", Pop3MessageReader::kDone, "Subject: a\r\n\r\n..x\r\n.\r\n",
       "dot-stuffing kept"},
      {"+OK\r\n.\r\n", Pop3MessageReader::kDone, ".\r\n", "an empty message"},
      {"-ERR gone\r\n", Pop3MessageReader::kRefused, "", "refused at once"},
      {"+OK\r\npartial", Pop3MessageReader::kMore, "partial", "cut short"},
      {std::string(1000, '+'), Pop3MessageReader::kTooLong, "", "a status line without end"},
  };
  for (const auto& c : cases) {
    for (size_t cut = 0; cut <= c.stream.size(); ++cut) {
      std::string written;
      Pop3MessageReader r([&](std::string_view b) {
        written.append(b);
        return true;
      });
      r.Append(std::string_view(c.stream).substr(0, cut));
      r.Append(std::string_view(c.stream).substr(cut));
      EXPECT_EQ(r.status(), c.want) << c.why << " cut at " << cut;
      EXPECT_EQ(written, c.written) << c.why << " cut at " << cut;
    }
  }
  // A file that cannot be written: the message is still read to its end,
  // so that the session can go on with the next one.
  int writes = 0;
  Pop3MessageReader failing([&](std::string_view) {
    ++writes;
    return false;
  });
  failing.Append("+OK\r\nx");
  // The failed write does not show in the status, only in write_failed(), so a caller has to ask
  // for both.
  EXPECT_EQ(failing.status(), Pop3MessageReader::kMore);
  failing.Append("yz\r\n.\r\n");
  EXPECT_EQ(failing.status(), Pop3MessageReader::kDone);
  EXPECT_TRUE(failing.write_failed());
  EXPECT_EQ(writes, 1) << "nothing is written after a failed write";
}

}  // namespace
}  // namespace net
