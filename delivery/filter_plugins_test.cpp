/*
 * Pins the byte layout of request and reply items, the reading of damaged replies and the rules
 * for plug-in paths. Small helpers build items, with the real writer or with a false length, and
 * lay them in a zeroed 1024-byte buffer for the readers; the request tests compare whole lists as
 * hex. The fixture tests change process-wide state, the filter list and the log sink, and put it
 * back before they end. No plug-in entry point is called: the one library asked for does not load.
 */
#include "delivery/filter_plugins.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_support.h"
#include "delivery/delivery_for_test.h"
#include "store/log/log.h"

namespace delivery {
namespace {

// Uses the real writer, so the reader tests built on it rely on the layout that
// AddFilterItemGolden checks byte by byte.
std::string Item(uint16_t id, std::string_view value) {
  std::string s;
  AddFilterItem(id, value, s);
  return s;
}

// Items past 1024 bytes are dropped. The zeros after a shorter list read as id 0, so a list
// without its own end item still ends cleanly.
std::vector<uint8_t> Buffer(std::string_view items) {
  std::vector<uint8_t> b(kFilterReplySize, 0);
  std::copy(items.begin(), items.begin() + std::min(items.size(), b.size()), b.begin());
  return b;
}

// An item whose header states `length` but whose value is `value` (to
// build broken lists).
std::string RawItem(uint16_t id, uint16_t length, std::string_view value) {
  // Writes the header by hand because AddFilterItem always states the true length, and adds no
  // zero byte after the value.
  std::string s;
  s += static_cast<char>(id & 0xFF);
  s += static_cast<char>(id >> 8);
  s += static_cast<char>(length & 0xFF);
  s += static_cast<char>(length >> 8);
  s.append(value);
  return s;
}

// The length counts the zero byte: "<a@b>" has 5 bytes, so 6 is stored as 0600. Id 502 is 0x01F6
// and is stored low byte first as f601.
TEST(FilterItemTest, AddFilterItemGolden) {
  struct Case {
    uint16_t id;
    std::string value;
    std::string hex;
  };
  const Case cases[] = {
      {2, "<a@b>", "0200" "0600" "3c6140623e" "00"},
      {0, "", "0000" "0100" "00"},
      {502, "x", "f601" "0200" "78" "00"},
      {0x1234, "ab", "3412" "0300" "6162" "00"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::HexForTest(Item(c.id, c.value)), c.hex) << c.id;
  // A value past 65534 bytes is cut so that its length (with the zero byte)
  // still fits 16 bits.
  const std::string big = Item(3, std::string(70000, 'r'));
  // 4 header bytes, 65534 of value and 1 zero byte make 65539. The ASSERT stops the test before
  // substr and back run on a string of the wrong size.
  ASSERT_EQ(big.size(), 4u + kMaxFilterItemValue + 1);
  EXPECT_EQ(base::HexForTest(big.substr(0, 4)), "0300ffff");
  EXPECT_EQ(big.back(), '\0');
}

TEST(FilterItemTest, GetFilterItemTable) {
  // Takes 8 bytes: a 4-byte header, "550" and the zero byte. The bounds in the table below are
  // counted from this size.
  const std::string code = Item(500, "550");
  const std::string text = Item(502, "  no thanks \r\n");
  const std::string list = code + text + Item(0, "");
  struct Case {
    std::string items;
    int32_t length;
    uint16_t id;
    std::string want;
    const char* reason;
  };
  // A bound of 8 just holds the first item and 7 does not. A bound of 12 holds the second header
  // but none of its value. In the junk case the id and length bytes read 0x0707 = 1799, and 4 +
  // 1799 is past 1024.
  const Case cases[] = {
      {list, 1024, 500, "550", "first item"},
      {list, 1024, 502, "no thanks", "bytes 0-32 trimmed at both ends, zero byte gone"},
      {list, 1024, 501, "", "absent item"},
      {list, 0, 500, "", "ReplyLength 0: no reply even with items in the buffer"},
      {list, -5, 500, "", "negative ReplyLength"},
      {list, static_cast<int32_t>(code.size()), 500, "550", "bound exactly at the item's end"},
      {list, static_cast<int32_t>(code.size() - 1), 500, "", "bound one byte short of the item"},
      {list, static_cast<int32_t>(code.size() + 4), 502, "", "bound cuts the second item's value"},
      {list, 5000, 502, "no thanks", "a length past 1024 reads within 1024"},
      {Item(0, "") + Item(500, "550"), 1024, 500, "", "the list ends at id 0"},
      {RawItem(500, 0, "") + Item(502, "t"), 1024, 500, "", "an empty item gives an empty value"},
      {RawItem(502, 1030, "abc"), 1024, 502, "", "an item running past 1024"},
      {std::string(1020, '\x07') , 1024, 500, "", "junk ids and lengths run off the end"},
      {Item(502, std::string(300, 'x')), 1024, 502, std::string(255, 'x'), "cut to 255"},
      {Item(502, "caf\xC3\xA9") , 1024, 502, "caf\xC3\xA9", "UTF-8 kept"},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> b = Buffer(c.items);
    EXPECT_EQ(GetFilterItem(c.id, b, c.length), c.want) << c.reason;
  }
  // An item filling the buffer to its last byte is read; the buffer is never
  // read past its end even when the caller's span is shorter than 1024.
  const std::string fill = Item(502, std::string(1024 - 5, 'y'));
  // 4 header bytes, 1019 of text and the zero byte: the item ends exactly at the bound, which the
  // reader must still accept.
  ASSERT_EQ(fill.size(), 1024u);
  EXPECT_EQ(GetFilterItem(502, Buffer(fill), 1024).size(), 255u);
  // Six bytes hold the header and half of the 4-byte value, so the item would end at 8. Only the
  // span's own size can stop the read here, since the stated length is 1024.
  const std::vector<uint8_t> short_buffer(list.begin(), list.begin() + 6);
  EXPECT_EQ(GetFilterItem(500, short_buffer, 1024), "") << "span shorter than the stated length";
}

TEST(FilterItemTest, ReplyTextTable) {
  struct Case {
    std::string items;
    int32_t length;
    std::string want;
    const char* reason;
  };
  const std::string end = Item(0, "");
  // In the case of the 2000-byte item the text is lost but the code before it still counts,
  // leaving "550 " with its blank. In the last case "550 " and 200 digits and a blank take 205
  // bytes, which leaves 50 of the 255 for the text.
  const Case cases[] = {
      {Item(500, "550") + Item(502, "go away") + end, 1024, "550 go away", "500 + 502"},
      {Item(500, "550") + Item(501, "5.7.1") + Item(502, "go away") + end, 1024, "550 5.7.1 go away",
       "500 + 501 + 502"},
      {Item(502, "go away") + end, 1024, "554 5.7.1 go away", "502 alone"},
      {Item(501, "5.7.1") + end, 1024, "", "501 alone gives nothing"},
      {Item(500, "451") + end, 1024, "451 ", "a code without text"},
      {Item(500, "550") + Item(502, "go away") + end, 0, "", "ReplyLength 0"},
      {Item(500, "550") + RawItem(502, 2000, "go away"), 1024, "550 ", "502 running past 1024"},
      {Item(500, "550") + Item(501, std::string(200, '5')) + Item(502, std::string(200, 't')) + end, 1024,
       "550 " + std::string(200, '5') + " " + std::string(50, 't'), "whole reply cut to 255"},
  };
  for (const Case& c : cases) EXPECT_EQ(FilterReplyText(Buffer(c.items), c.length), c.want) << c.reason;
}

// Gives a fixed peer address of 9 characters, so its item length is 10, written 0a00.
class FixedPeer : public PeerSocket {
 public:
  std::string RemoteAddress() override { return "192.0.2.7"; }
  std::string LocalAddress() override { return "127.0.0.1"; }
};

// Compares the whole list, so the order of the items is fixed too: 6 and 9 come before 8, and the
// message file follows the flags. trusted_ip is not set here and is expected as "0".
TEST(FilterRequestTest, RequestListGolden) {
  Connection conn;
  conn.sender = "<s@x.org>";
  conn.recipients = "<r@y.com>;";
  conn.helo_name = "h";
  conn.authenticated = true;
  conn.secure = true;
  const FilterRequest req = MakeFilterRequest(conn.sender, conn.recipients, "/q/m.tmp");
  const std::string without_socket = base::HexForTest(BuildFilterRequestList(req, &conn));
  EXPECT_EQ(without_socket,
            "0200" "0a00" + base::HexForTest("<s@x.org>") + "00"
            "0300" "0b00" + base::HexForTest("<r@y.com>;") + "00"
            "0600" "0200" "6800"
            "0900" "0200" "6800"
            "0800" "0200" "3100"
            "0a00" "0200" "3000"
            "0b00" "0200" "3100"
            "0700" "0900" + base::HexForTest("/q/m.tmp") + "00"
            "0000" "0100" "00");
  FixedPeer peer;
  conn.socket = &peer;
  const std::string with_socket = base::HexForTest(BuildFilterRequestList(req, &conn));
  // The peer item goes in front and the rest must stay the same byte for byte.
  EXPECT_EQ(with_socket, "0100" "0a00" + base::HexForTest("192.0.2.7") + "00" + without_socket);
  // Without a context only the message file and the end item.
  EXPECT_EQ(base::HexForTest(BuildFilterRequestList(req, nullptr)),
            "0700" "0900" + base::HexForTest("/q/m.tmp") + "00" "0000" "0100" "00");
}

TEST(FilterRequestTest, BlockFields) {
  // A plain cut at 255 would keep C3 and lose A9, so the cut must fall back to 254 bytes.
  const std::string long_name = std::string(254, 'a') + "\xC3\xA9";  // 256 bytes, a 2-byte sequence at 254
  const FilterRequest req = MakeFilterRequest("<s@x>", long_name, "/m");
  EXPECT_EQ(FilterRequestField(req, 0), "<s@x>");
  EXPECT_EQ(FilterRequestField(req, 1), std::string(254, 'a')) << "cut to 255 without splitting UTF-8";
  EXPECT_EQ(FilterRequestField(req, 2), "/m");
  // The last byte of each field must be zero, at 255, 511 and 767, whatever the length of the text
  // before it.
  EXPECT_EQ(req.bytes[255], 0);
  EXPECT_EQ(req.bytes[511], 0);
  EXPECT_EQ(req.bytes[767], 0);
}

using FilterPathTest = DeliveryTest;

TEST_F(FilterPathTest, ResolveProgramPath) {
  struct Case {
    std::string name;
    std::string want;
    const char* reason;
  };
  // The backslash rows show that separators are converted before the name is judged absolute or
  // relative.
  const Case cases[] = {
      {"/opt/filters/a.so", "/opt/filters/a.so", "absolute anywhere"},
      {"\\opt\\filters\\a.so", "/opt/filters/a.so", "stored form"},
      {"a.so", config() + "/a.so", "relative: the configuration folder"},
      {"sub\\b.sh", config() + "/sub/b.sh", "relative with a folder"},
      {"../etc/x", "", "no way out of the configuration folder"},
      {"", "", "empty"},
      {"   ", "", "blank"},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolveProgramPath(c.name), c.want) << c.reason;
}

TEST_F(FilterPathTest, NoListMeansNoFilters) {
  // The list is shared by the whole process, so the test clears it first and does not depend on
  // what ran before.
  ClearExternalFilters();
  EXPECT_FALSE(FiltersPresent());
  std::string reply = "untouched";
  // The message file does not exist: nothing may read it.
  EXPECT_EQ(RunFilters(root() + "/missing.tmp", reply, nullptr), 0);
  EXPECT_EQ(reply, "untouched");
  SetExternalFilters({});
  EXPECT_TRUE(FiltersPresent()) << "an empty list still counts as present";
  // With an empty list the run must return before it looks for the From and To fields, as it does
  // with no list.
  EXPECT_EQ(RunFilters(root() + "/missing.tmp", reply, nullptr), 0);
  ClearExternalFilters();
}

TEST_F(FilterPathTest, UnloadableLibraryLogsAndFails) {
  std::vector<store::LogLine> lines;
  // The sink holds a reference to the local vector, so it has to be removed before the test
  // returns. That is done ahead of the ASSERT below, which leaves the function when it fails.
  store::SetLogSink([&](const store::LogLine& l) { lines.push_back(l); });
  Connection conn;
  // Starts as true so that the check for false proves the call wrote it.
  bool accepted = true;
  EXPECT_FALSE(CallFilterDll(conn, root() + "/none.dll", false, accepted));
  EXPECT_FALSE(accepted);
  store::SetLogSink({});
  // The name ends in ".dll", so a second load with ".so" is tried as well; the two failures
  // together must give a single log line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].kind, 10);
  EXPECT_NE(lines[0].text.find("LoadLibrary"), std::string::npos) << lines[0].text;
  EXPECT_NE(lines[0].text.find("none.dll"), std::string::npos) << lines[0].text;
}

}  // namespace
}  // namespace delivery
