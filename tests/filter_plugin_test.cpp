// Filter plug-ins against a real shared library built by the tests
// (filter_plugin_fake.cpp in three forms: both entry points, only
// "ZorlaFilterProc", only "ZorlaFilterProc2"), loaded with dlopen as the
// system loads any plug-in: the request bytes it received, the replies it
// scripts, and executable accounts of kinds 1 and 2 that call it.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "delivery/delivery_for_test.h"
#include "delivery/executables.h"
#include "delivery/filter_plugins.h"
#include "delivery/mail_for_test.h"
#include "store/log/log.h"

namespace delivery {
namespace {

// The fake's three builds export different entry points, so the choice of library decides which
// call path a test exercises.
const std::string kBoth = MAILSUITE_PLUGIN_BOTH;
const std::string kProcOnly = MAILSUITE_PLUGIN_PROC;
const std::string kProc2Only = MAILSUITE_PLUGIN_PROC2;

// The high byte is not masked, so v must fit in 16 bits. Id 502 (0x01F6) becomes F6 01.
std::string Le16(unsigned v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
// Shifting an unsigned copy keeps negative values well defined: -1 becomes FF FF FF FF.
std::string Le32(int32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
  return s;
}
// One item, written here by hand from the layout (not by AddFilterItem).
std::string It(unsigned id, std::string_view value) {
  // The length counts the closing NUL but not the four bytes of id and length. It(8, "0") is 08 00
  // 02 00 30 00, and It(0, "") is the end mark 00 00 01 00 00.
  return Le16(id) + Le16(static_cast<unsigned>(value.size() + 1)) + std::string(value) + std::string(1, '\0');
}

// The two addresses differ, so a request carrying the local one in item 1 would fail the byte
// comparison.
class FixedPeer : public PeerSocket {
 public:
  std::string RemoteAddress() override { return "198.51.100.23"; }
  std::string LocalAddress() override { return "127.0.0.1"; }
};

// Tests and plug-in talk through files in plug_: a test writes reply.bin or throw before a call
// and reads calls, request1.bin, request2.bin or entry.bin after it.
class FilterPluginTest : public MailTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    AddDomain("example.com");
    AddUser("example.com", "f");
    plug_ = root() + "/plug";
    ASSERT_TRUE(base::ForceDirectories(plug_));
    // The environment belongs to the whole process, so TearDown removes the variable again.
    ASSERT_EQ(::setenv("MAILSUITE_PLUGIN_DIR", plug_.c_str(), 1), 0);
    // The To header names b alone, while Conn() has b and c as recipients. That tells a request
    // filled from the headers from one filled from the connection.
    file_ = WriteMessage("msg.tmp", "From: a@example.org\r\nTo: b@example.com\r\nSubject: s\r\n\r\nx\r\n.\r\n");
  }
  void TearDown() override {
    ::unsetenv("MAILSUITE_PLUGIN_DIR");
    MailTest::TearDown();
  }
  // The file holds the result, then the length, then the raw items, with both numbers as 32-bit
  // little-endian. Reset deletes it, so a script has to be written after Reset.
  void Script(int32_t result, int32_t length, std::string_view items) {
    base::WriteFileForTest(plug_ + "/reply.bin", Le32(result) + Le32(length) + std::string(items));
  }
  // Each call adds a line with the number of the entry point, so "2\n1\n" also proves the order. A
  // missing file reads as "", meaning no call was made.
  std::string Calls() { return base::ExistsForTest(plug_ + "/calls") ? base::ReadFileForTest(plug_ + "/calls") : ""; }
  // The calls file grows from call to call, so cases that compare its whole text must start from
  // here. Files that do not exist are no error.
  void Reset() {
    for (const char* f : {"/calls", "/request1.bin", "/request2.bin", "/reply.bin", "/throw", "/entry.bin"}) {
      (void)::unlink((plug_ + f).c_str());
    }
  }
  Connection Conn() {
    Connection conn;
    conn.message_file = file_;
    conn.sender = "<a@example.org>";
    SetRecipients(conn, "b@example.com; c@example.com");
    conn.helo_name = "client.example.org";
    conn.trusted_ip = true;
    return conn;
  }
  std::string plug_;
  std::string file_;
};

TEST_F(FilterPluginTest, GoldenRequestListWithAndWithoutSocket) {
  // The order is part of the expected bytes and is not numeric: item 7, the message file, comes
  // last before the end mark. Items 6 and 9 both carry the HELO name.
  const std::string tail = It(2, "<a@example.org>") + It(3, "<b@example.com>;<c@example.com>;") +
                           It(6, "client.example.org") + It(9, "client.example.org") + It(8, "0") + It(10, "1") +
                           It(11, "0") + It(7, file_) + Le16(0) + Le16(1) + std::string(1, '\0');
  for (bool socket : {false, true}) {
    Reset();
    Connection conn = Conn();
    FixedPeer peer;
    if (socket) conn.socket = &peer;
    // Starting from true shows that the call itself writes false. The return value is separate: it
    // is true here because the plug-in was called, though it answered 0.
    bool accepted = true;
    ASSERT_TRUE(CallFilterDll(conn, kProc2Only, true, accepted));
    EXPECT_FALSE(accepted) << "no reply script: the entry answered 0";
    const std::string want = socket ? It(1, "198.51.100.23") + tail : tail;
    EXPECT_EQ(base::HexForTest(base::ReadFileForTest(plug_ + "/request2.bin")), base::HexForTest(want))
        << (socket ? "with socket" : "without socket: starts with item 2");
    // The list ends 00 00 01 00 00.
    EXPECT_EQ(base::HexForTest(want.substr(want.size() - 5)), "0000010000");
    // The entry got ReplyLength 1024 and a zero-filled buffer.
    const std::string entry = base::ReadFileForTest(plug_ + "/entry.bin");
    // entry.bin is the four-byte ReplyLength followed by the whole reply buffer, 1028 bytes in
    // all.
    ASSERT_EQ(entry.size(), 4u + 1024u);
    EXPECT_EQ(entry.substr(0, 4), Le32(1024));
    EXPECT_EQ(entry.substr(4), std::string(1024, '\0'));
  }
}

TEST_F(FilterPluginTest, GoldenRequestBlock) {
  Connection conn = Conn();
  bool accepted = false;
  Script(1, -1, "");
  ASSERT_TRUE(CallFilterDll(conn, kProcOnly, false, accepted));
  EXPECT_TRUE(accepted);
  // The block is three NUL-padded fields of 256 bytes: sender at 0, recipients at 256, message
  // file at 512. Comparing all 768 bytes checks the padding too. The path must stay within 256
  // bytes, or the copy below would run past the string.
  std::string want(768, '\0');
  const std::string fields[] = {"<a@example.org>", "<b@example.com>;<c@example.com>;", file_};
  for (int i = 0; i < 3; ++i) std::memcpy(&want[static_cast<size_t>(i) * 256], fields[i].data(), fields[i].size());
  EXPECT_EQ(base::HexForTest(base::ReadFileForTest(plug_ + "/request1.bin")), base::HexForTest(want));
  EXPECT_EQ(Calls(), "1\n");
  // A message file named in the stored form reaches the plug-in as the
  // native path it can open.
  conn.message_file = base::StoredPath(file_);
  // If both forms were equal, the second call would prove nothing about the conversion.
  ASSERT_NE(conn.message_file, file_);
  ASSERT_TRUE(CallFilterDll(conn, kProcOnly, false, accepted));
  EXPECT_EQ(base::HexForTest(base::ReadFileForTest(plug_ + "/request1.bin")), base::HexForTest(want));
}

TEST_F(FilterPluginTest, BothEntryPointsCallOnlyTheSecond) {
  Connection conn = Conn();
  bool accepted = false;
  // A result other than 1 shows that acceptance does not depend on the exact value 1.
  Script(7, -1, "");
  ASSERT_TRUE(CallFilterDll(conn, kBoth, false, accepted));
  EXPECT_TRUE(accepted);
  EXPECT_EQ(Calls(), "2\n");
  EXPECT_FALSE(base::ExistsForTest(plug_ + "/request1.bin"));
}

TEST_F(FilterPluginTest, ReplyTable) {
  // The entry point is called directly below, so lib has to stay loaded for the whole loop.
  auto lib = PluginLibrary::Load(kProc2Only);
  ASSERT_TRUE(lib && lib->proc2());
  const std::string end = It(0, "");
  struct Case {
    int32_t result;
    int32_t length;
    std::string items;
    std::string want;
    const char* reason;
  };
  // It(500, "451") takes 2 + 2 + 4 = 8 bytes, so a second item with a 4-byte header and 1012 bytes
  // of value ends exactly at 1024; with 1100 it would end at 1112 and is dropped. ReplyLength 12
  // leaves room for the second header but not its value. The long reply is cut to 255 characters:
  // "451 " and 251 of the z's. Without item 500 the text gets the prefix "554 5.7.1 ".
  const Case cases[] = {
      {1, -1, It(500, "550") + It(502, "Rejected by filter") + end, "550 Rejected by filter", "500 + 502"},
      {1, -1, It(500, "550") + It(501, "5.7.1") + It(502, "Rejected by filter") + end,
       "550 5.7.1 Rejected by filter", "500 + 501 + 502"},
      {1, -1, It(502, "Rejected by filter") + end, "554 5.7.1 Rejected by filter", "502 alone"},
      {1, 0, It(500, "550") + It(502, "Rejected by filter") + end, "", "ReplyLength 0"},
      {1, -1, It(500, "550") + Le16(502) + Le16(1100) + "xyz", "550 ", "an item running past 1024 is not read"},
      {1, 1024, It(500, "451") + Le16(502) + Le16(1012) + std::string(1012, 'z'), "451 " + std::string(251, 'z'),
       "an item ending at byte 1024 is read"},
      {1, 12, It(500, "550") + It(502, "Rejected"), "550 ", "ReplyLength shorter than the buffer's items"},
      {0, -1, It(500, "550") + It(502, "x") + end, "", "result 0: no reply"},
  };
  const FilterRequest req = MakeFilterRequest("<a@example.org>", "<b@example.com>;", file_);
  for (const Case& c : cases) {
    Script(c.result, c.length, c.items);
    // The cases that want "" thereby prove that an old reply is cleared, even when the plug-in
    // answers 0.
    std::string reply = "sentinel";
    Connection conn = Conn();
    EXPECT_EQ(CallFilterTLV(lib->proc2(), req, &conn, reply), c.result) << c.reason;
    EXPECT_EQ(reply, c.want) << c.reason;
  }
}

TEST_F(FilterPluginTest, ExceptionLeavingThePluginIsAFailedCall) {
  base::WriteFileForTest(plug_ + "/throw", "");
  Script(1, -1, "");
  // kBoth goes through the second entry point and kProcOnly through the first, so both call paths
  // must catch the exception. The script would have accepted, so the false result comes from the
  // exception.
  for (const std::string& lib : {kBoth, kProcOnly}) {
    Connection conn = Conn();
    bool accepted = true;
    EXPECT_FALSE(CallFilterDll(conn, lib, false, accepted)) << lib;
    EXPECT_FALSE(accepted) << lib;
  }
}

TEST_F(FilterPluginTest, DllNameFallsBackToSo) {
  // The plug-in stored under its Windows name: "x.dll" loads "x.so".
  ASSERT_EQ(::symlink(kProcOnly.c_str(), (root() + "/winfilter.so").c_str()), 0);
  Connection conn = Conn();
  bool accepted = false;
  Script(1, -1, "");
  // The upper-case extension shows that the fallback from .dll to .so ignores case.
  EXPECT_TRUE(CallFilterDll(conn, root() + "/winfilter.DLL", false, accepted));
  EXPECT_TRUE(accepted);
  // A relative name lies in the configuration folder.
  ASSERT_EQ(::symlink(kProcOnly.c_str(), (config() + "/cfgfilter.so").c_str()), 0);
  EXPECT_TRUE(CallFilterDll(conn, "cfgfilter.dll", false, accepted));
  // A library without either entry point: false, nothing logged.
  std::vector<store::LogLine> lines;
  // The sink refers to the local lines, so the previous sink must be back before that vector goes
  // away.
  const auto previous = store::SetLogSink([&](const store::LogLine& l) { lines.push_back(l); });
  EXPECT_FALSE(CallFilterDll(conn, "/lib/x86_64-linux-gnu/libz.so.1", false, accepted));
  store::SetLogSink(previous);
  // accepted was still true from the calls above, so a failed load must have reset it.
  EXPECT_FALSE(accepted);
  EXPECT_TRUE(lines.empty());
}

TEST_F(FilterPluginTest, ExecutableAccountKinds) {
  struct Case {
    uint8_t kind;
    std::string library;
    std::string calls;
  };
  // The kind does not pick the entry point; the library's exports do. Kind
  // kExecutableStdcallPlugin gives "1\n" with kProcOnly and "2\n" with kBoth.
  const Case cases[] = {
      {kExecutableStdcallPlugin, kProcOnly, "1\n"},
      {kExecutableCdeclPlugin, kProcOnly, "1\n"},
      {kExecutableStdcallPlugin, kBoth, "2\n"},
      {kExecutableCdeclPlugin, kProc2Only, "2\n"},
  };
  for (const Case& c : cases) {
    Reset();
    // The reply item is there to show that it does not matter here: result 1 still forwards the
    // message and logs success.
    Script(1, -1, It(500, "550") + It(0, ""));
    // Reset clears the plug-in folder but not the mailbox, which gains a message with each case,
    // so the difference is what counts.
    const size_t before = Mailbox("example.com", "f").size();
    store::UserRecord rec;
    rec.SetByte(store::user_offset::kAccountType, store::kExecutableAccount);
    rec.SetText(executable_offset::kPath, 255, c.library);
    rec.SetText(executable_offset::kForwardTo, 255, "f@example.com");
    rec.SetByte(executable_offset::kKind, c.kind);
    Connection conn = Conn();
    std::vector<store::LogLine> lines;
    const auto previous = store::SetLogSink([&](const store::LogLine& l) { lines.push_back(l); });
    EXPECT_TRUE(DeliverToExecutable(conn, rec));
    store::SetLogSink(previous);
    EXPECT_EQ(Calls(), c.calls) << c.library;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Executable " + c.library + " Success [0]");
    EXPECT_EQ(Mailbox("example.com", "f").size() - before, 1u) << "forwarded";
  }
}

TEST_F(FilterPluginTest, ExternalFilterList) {
  auto both = PluginLibrary::Load(kBoth);
  auto proc = PluginLibrary::Load(kProcOnly);
  ASSERT_TRUE(both && proc);
  Connection conn = Conn();
  std::string reply;
  // The first entry rejects through its second entry point with a reply.
  Script(1, -1, It(500, "550") + It(502, "spam") + It(0, ""));
  // An entry is the library, the reject text, the reply text and whether it is enabled, as the
  // cases below show. The second entry must stay uncalled once the first rejects.
  SetExternalFilters({{both, "", "", true}, {proc, "", "", true}});
  // Result 1 has the opposite sense here: in this list it rejects the message, while CallFilterDll
  // reports it as accepted.
  EXPECT_EQ(RunFilters(file_, reply, &conn), 1);
  EXPECT_EQ(reply, "550 spam");
  EXPECT_EQ(Calls(), "2\n");
  // No reply items: the entry's reply text.
  Reset();
  Script(1, -1, "");
  SetExternalFilters({{both, "", "451 later", true}});
  EXPECT_EQ(RunFilters(file_, reply, &conn), 1);
  EXPECT_EQ(reply, "451 later");
  // The first entry point: reply text, else "554 5.7.1 " + reject text or the default.
  SetExternalFilters({{proc, "", "", true}});
  EXPECT_EQ(RunFilters(file_, reply, nullptr), 1);
  EXPECT_EQ(reply, "554 5.7.1 Message cannot be accepted, filter rejection");
  // Without a context the block is filled from the message's From and To.
  const std::string block = base::ReadFileForTest(plug_ + "/request1.bin");
  // c_str() stops at the field's first NUL. The addresses come without the angle brackets that a
  // connection's sender and recipients carry.
  EXPECT_EQ(std::string(block.c_str()), "a@example.org");
  EXPECT_EQ(std::string(block.c_str() + 256), "b@example.com");
  SetExternalFilters({{proc, "bad", "", true}});
  EXPECT_EQ(RunFilters(file_, reply, nullptr), 1);
  EXPECT_EQ(reply, "554 5.7.1 bad");
  // A disabled entry ends the run: later entries are not called.
  Reset();
  Script(1, -1, "");
  reply = "untouched";
  SetExternalFilters({{both, "", "", false}, {proc, "", "", true}});
  EXPECT_EQ(RunFilters(file_, reply, &conn), 0);
  // This check relies on the Reset above, and the run after it in turn relies on the file still
  // being empty.
  EXPECT_EQ(Calls(), "");
  EXPECT_EQ(reply, "untouched");
  // Entries answering 0 pass the message on to the next.
  Script(0, -1, "");
  SetExternalFilters({{both, "", "", true}, {proc, "", "", true}});
  EXPECT_EQ(RunFilters(file_, reply, &conn), 0);
  // Both libraries get the same scripted 0, and each is called once through its preferred entry
  // point, in list order.
  EXPECT_EQ(Calls(), "2\n1\n");
  // An exception ends the run with 0.
  base::WriteFileForTest(plug_ + "/throw", "");
  // The two-entry list set above is still in force for this run.
  EXPECT_EQ(RunFilters(file_, reply, &conn), 0);
  // The list outlives the test, so without this call later code that runs the filters would still
  // call the fakes.
  ClearExternalFilters();
}

}  // namespace
}  // namespace delivery
