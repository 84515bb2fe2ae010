#include "net/pop3_client.h"

#include <gtest/gtest.h>

#include <string>

namespace net {
namespace {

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
  EXPECT_EQ(failing.status(), Pop3MessageReader::kMore);
  failing.Append("yz\r\n.\r\n");
  EXPECT_EQ(failing.status(), Pop3MessageReader::kDone);
  EXPECT_TRUE(failing.write_failed());
  EXPECT_EQ(writes, 1) << "nothing is written after a failed write";
}

}  // namespace
}  // namespace net
