// The host interface through its C exports (include/mshost.h), in this
// process: what a host sets is what the engines use and what reads back.
#include "api/host_interface.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "antispam/bayes/spam_index.h"
#include "antispam/spam_check.h"
#include "antivirus/external_scanners.h"
#include "api/test_installation.h"
#include "base/files/system_unit.h"
#include "base/test_support.h"
#include "include/mshost.h"
#include "store/config/config.h"
#include "store/config/settings_record.h"
#include "store/domains/remote_accounts.h"

namespace api {
namespace {

// A TCP socket bound to a free loopback port (`port`), listening (and not
// blocking in accept) when `listening`; -1 when it cannot be made.
int LoopbackSocket(bool listening, uint16_t& port) {
  // With SOCK_NONBLOCK set and nothing queued, accept returns -1 at once, which the "no connection
  // was made" checks depend on; a blocking socket would hang the test there.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (listening ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  // Zero-initialised, so sin_port stays 0 and bind lets the kernel choose a free port instead of a
  // fixed one that may be in use.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // getsockname has to come after bind, because only then is the port chosen; it overwrites `sa`
  // with the real one. When `listening` is false, listen is skipped, which leaves a port that is
  // taken but refuses connections.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || (listening && ::listen(fd, 4) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(sa.sin_port);
  return fd;
}

// Gives each test its own loaded installation and puts the engine state back afterwards. The
// switches, the counter and the scan lists live in the process, not in the fixture object, so
// without the reset they would carry over into the next test.
class HostInterfaceTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs on an installation
  // that did not load.
  void SetUp() override { ASSERT_EQ(InitLibrary(inst_.path()), 0); }
  // The counter has to go as well as the switches: it can hold the address of a test's local
  // variable, and a test stopped early by an ASSERT would otherwise leave the engine pointing into
  // a dead stack frame.
  void TearDown() override {
    (void)MsHostSetAntiSpam(0);
    (void)MsHostSetSpamCounter(nullptr, nullptr);
    antivirus::SetScanConfiguration({});
  }
  TestInstallation inst_;
};

// The rows run in order on one state, so a refused row must leave what the row before it set. A
// set replaces the flags and does not add to them: after 3 (both bits), NO_AUTO_LEARN alone
// switches ACTIVE off. -1 has the known bits set too, yet is refused as a whole.
TEST_F(HostInterfaceTest, AntiSpamSwitchesReadBackAndRefuseUnknownBits) {
  const struct {
    int32_t set;
    int32_t want_result;
    int32_t want_flags;  // in force afterwards
  } cases[] = {
      {MSHOST_ANTISPAM_ACTIVE, MSHOST_OK, MSHOST_ANTISPAM_ACTIVE},
      {MSHOST_ANTISPAM_ACTIVE | MSHOST_ANTISPAM_NO_AUTO_LEARN, MSHOST_OK, 3},
      {0x4, MSHOST_BAD_ARGUMENT, 3},  // an unknown bit changes nothing
      {-1, MSHOST_BAD_ARGUMENT, 3},
      {MSHOST_ANTISPAM_NO_AUTO_LEARN, MSHOST_OK, MSHOST_ANTISPAM_NO_AUTO_LEARN},
      {0, MSHOST_OK, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MsHostSetAntiSpam(c.set), c.want_result) << "set " << c.set;
    EXPECT_EQ(MsHostGetAntiSpam(), c.want_flags) << "after set " << c.set;
    // Asks the engine itself, since a getter that merely echoed the last accepted value would pass
    // the check above.
    const antispam::EngineState s = antispam::CurrentEngineState();
    EXPECT_EQ(s.active, (c.want_flags & MSHOST_ANTISPAM_ACTIVE) != 0) << "the engine's own state, set " << c.set;
    EXPECT_EQ(s.auto_learn_off, (c.want_flags & MSHOST_ANTISPAM_NO_AUTO_LEARN) != 0) << "set " << c.set;
  }
}

// Plays the host's callback. `context` is the pointer given to MsHostSetSpamCounter, here the
// address of the test's int, so that int must live as long as the counter is set.
void Count(void* context) { ++*static_cast<int*>(context); }

TEST_F(HostInterfaceTest, SpamCounterIsRaisedPerSpamMessageUntilReplaced) {
  int counted = 0;
  EXPECT_EQ(MsHostHasSpamCounter(), 0);
  ASSERT_EQ(MsHostSetSpamCounter(&Count, &counted), MSHOST_OK);
  EXPECT_EQ(MsHostHasSpamCounter(), 1);
  // Switching the engine keeps the counter (each call changes only its part).
  ASSERT_EQ(MsHostSetAntiSpam(MSHOST_ANTISPAM_ACTIVE), MSHOST_OK);
  EXPECT_EQ(MsHostHasSpamCounter(), 1);
  // Calls the engine's counting function directly, so no message has to be scored; three calls
  // must give exactly three callbacks.
  for (int i = 0; i < 3; ++i) antispam::CountSpamMessage();
  EXPECT_EQ(counted, 3);
  // The null function alone removes the counter; the context passed along with it does not keep
  // one registered.
  ASSERT_EQ(MsHostSetSpamCounter(nullptr, &counted), MSHOST_OK);
  EXPECT_EQ(MsHostHasSpamCounter(), 0);
  antispam::CountSpamMessage();
  EXPECT_EQ(counted, 3) << "a replaced counter is not called again";
  EXPECT_EQ(MsHostGetAntiSpam(), MSHOST_ANTISPAM_ACTIVE) << "and the switches stay";
}

TEST_F(HostInterfaceTest, ReloadRequestGivesTheNextTestANewDatabaseAndLeavesTheHeldOne) {
  // `held` plays a user of the database that is still busy when the reload is asked for. Keeping
  // it alive also makes the EXPECT_NE below meaningful: a new database cannot be given the address
  // of one that still exists.
  const std::shared_ptr<antispam::WordDatabase> held = antispam::EnsureWordDatabase();
  ASSERT_EQ(antispam::EnsureWordDatabase(), held) << "no reload without a request";
  ASSERT_EQ(MsHostReloadWordDatabase(), MSHOST_OK);
  const std::shared_ptr<antispam::WordDatabase> next = antispam::EnsureWordDatabase();
  EXPECT_NE(next, held);
  EXPECT_EQ(held.use_count(), 1) << "the holder alone keeps the old database, whole";
  EXPECT_EQ(antispam::EnsureWordDatabase(), next) << "the request is used once";
}

// A function scanner that reports any file as infected without opening it. The name is built from
// `user_value`, so 42 gives "Host.Found.42", and seeing that name later proves both that this
// function ran and that its value reached it.
int32_t FindsEverything(const char*, int32_t user_value, int32_t* flags, char* name) {
  *flags = 1;  // infected
  std::snprintf(name, 255, "Host.Found.%d", user_value);
  return 0;
}

TEST_F(HostInterfaceTest, ScanConfigurationIsUsedAndReadsBackAsStored) {
  // 14 characters plus 300 make 314, more than the info struct's field holds; what reads back is
  // the first 14 and 241 of the a's.
  const std::string long_command = "/usr/bin/scan " + std::string(300, 'a');
  MsHostScanner scanners[] = {
      {long_command.c_str(), "--quiet", "1;5-7;timeout=9", 1, nullptr, 0},
      {nullptr, nullptr, nullptr, 0, &FindsEverything, 42},
  };
  // Three ways a host may write an extension: without a dot, in mixed case, with blanks around it.
  // They are stored trimmed, in lower case and with a leading dot, as `want_blocked` lists them.
  const char* blocked[] = {"EXE", ".Scr", " pif "};
  const MsHostScanConfiguration config = {scanners, 2, blocked, 3, 0};
  ASSERT_EQ(MsHostSetScanConfiguration(&config), MSHOST_OK);

  MsHostScanSummary summary;
  // Filled with a non-zero pattern first, so a field the call does not write shows up as a wrong
  // number and not as a lucky zero.
  std::memset(&summary, 0x7f, sizeof summary);
  ASSERT_EQ(MsHostGetScanSummary(&summary), MSHOST_OK);
  EXPECT_EQ(summary.scanner_count, 2);
  EXPECT_EQ(summary.blocked_count, 3);
  EXPECT_EQ(summary.use_engines, 0);
  EXPECT_EQ(store::TheConfig().ReadSettings([](const store::SettingsRecord& s) { return s.GetByte(247); }), 0)
      << "byte 247 of the settings in force";

  MsHostScannerInfo info;
  std::memset(&info, 0x7f, sizeof info);
  ASSERT_EQ(MsHostGetScanner(0, &info), MSHOST_OK);
  EXPECT_EQ(std::string(info.command), long_command.substr(0, 255)) << "cut to its 255-byte field";
  EXPECT_EQ(std::string(info.parameters), "--quiet");
  EXPECT_EQ(std::string(info.codes), "1;5-7;timeout=9");
  EXPECT_EQ(info.check_file, 1);
  EXPECT_EQ(info.is_function, 0);
  // `info` still holds scanner 0 here, so the empty command expected next shows that a null
  // command is written out as an empty string.
  ASSERT_EQ(MsHostGetScanner(1, &info), MSHOST_OK);
  EXPECT_EQ(std::string(info.command), "");
  EXPECT_EQ(info.is_function, 1);
  EXPECT_EQ(info.user_value, 42);

  const char* want_blocked[] = {".exe", ".scr", ".pif"};
  // The result 4 counts the characters without the closing zero. As the buffer starts full of x's,
  // the string comparison holds only if that zero was written too.
  for (int32_t i = 0; i < 3; ++i) {
    char ext[8];
    std::memset(ext, 'x', sizeof ext);
    EXPECT_EQ(MsHostGetBlockedExtension(i, ext, sizeof ext), 4) << i;
    EXPECT_STREQ(ext, want_blocked[i]) << i;
  }
  EXPECT_TRUE(antivirus::IsBlockedExtension("Setup.EXE")) << "the scan uses the list";

  // The function scanner is what the scan asks (the program one is not
  // there, so it finds nothing and the next is asked).
  base::TempDirForTest dir;
  const std::string file = dir.path() + "/part.bin";
  base::WriteFileForTest(file, "bytes");
  std::string name;
  uint32_t flags = 0;
  EXPECT_TRUE(antivirus::RunExternalScanners(1, file, name, flags));
  EXPECT_EQ(name, "Host.Found.42");
}

// Scanners and extensions a host gives are used: the settings that would
// keep them idle (159 on: scanners not run; 267 off: types not checked)
// follow the lists, whatever they were before; a refused call leaves them.
TEST_F(HostInterfaceTest, ScanConfigurationSwitchesOnWhatItGives) {
  // Reads both bytes within one ReadSettings call, so the pair comes from a single view of the
  // settings.
  const auto settings = [] {
    return store::TheConfig().ReadSettings([](const store::SettingsRecord& s) {
      return std::make_pair(s.GetByte(237), s.GetByte(21383));  // settings 159, 267
    });
  };
  MsHostScanner one = {"/bin/true", nullptr, nullptr, 0, nullptr, 0};
  const char* exe[] = {".exe"};
  // Setting 159 works in reverse (1 keeps the scanners idle), so giving scanners must yield 0
  // there, while giving extensions must yield 1 in 267. In the accepted rows both bytes of `want`
  // differ from `before`, so a call that left either byte alone would fail.
  const struct {
    MsHostScanConfiguration config;
    std::pair<uint8_t, uint8_t> before, want;  // bytes of settings 159 and 267
    const char* why;
  } cases[] = {
      {{&one, 1, exe, 1, 1}, {1, 0}, {0, 1}, "a fresh installation's values: both put on"},
      {{&one, 1, nullptr, 0, 1}, {1, 1}, {0, 0}, "scanners alone"},
      {{nullptr, 0, exe, 1, 1}, {0, 0}, {1, 1}, "extensions alone"},
      {{nullptr, 0, nullptr, 0, 1}, {0, 1}, {1, 0}, "nothing given: nothing to run or check"},
      {{&one, -1, exe, 1, 1}, {1, 0}, {1, 0}, "refused: unchanged"},
  };
  for (const auto& c : cases) {
    // Writes the starting bytes straight into the settings, so that a row does not depend on what
    // the previous one left.
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      s.SetByte(237, c.before.first);
      s.SetByte(21383, c.before.second);
      return 0;
    });
    (void)MsHostSetScanConfiguration(&c.config);
    EXPECT_EQ(settings(), c.want) << c.why;
  }
}

TEST_F(HostInterfaceTest, ScanConfigurationRefusalsChangeNothing) {
  MsHostScanner one = {"/bin/true", nullptr, nullptr, 0, nullptr, 0};
  const char* exe[] = {".exe"};
  // The state that must survive: one scanner, one extension, engines on. The refused
  // configurations below all carry 0 for the engines, so a call that applied even that one field
  // before refusing would be noticed.
  const MsHostScanConfiguration good = {&one, 1, exe, 1, 1};
  ASSERT_EQ(MsHostSetScanConfiguration(&good), MSHOST_OK);

  MsHostScanner no_command = {nullptr, nullptr, nullptr, 0, nullptr, 0};
  // The valid entry comes first, so the check has to go through the whole list before anything is
  // stored.
  const char* null_ext[] = {".bat", nullptr};
  const struct {
    MsHostScanConfiguration config;
    const char* why;
  } bad[] = {
      {{&one, -1, exe, 1, 0}, "a negative scanner count"},
      {{&one, 1, exe, -2, 0}, "a negative extension count"},
      {{nullptr, 1, exe, 1, 0}, "no scanner list for a count"},
      {{&one, 1, nullptr, 1, 0}, "no extension list for a count"},
      {{&no_command, 1, exe, 1, 0}, "a program scanner without a command"},
      {{&one, 1, null_ext, 2, 0}, "a null extension"},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(MsHostSetScanConfiguration(&b.config), MSHOST_BAD_ARGUMENT) << b.why;
    MsHostScanSummary s{};
    ASSERT_EQ(MsHostGetScanSummary(&s), MSHOST_OK);
    EXPECT_EQ(s.scanner_count, 1) << b.why;
    EXPECT_EQ(s.blocked_count, 1) << b.why;
    EXPECT_EQ(s.use_engines, 1) << b.why;
  }
  EXPECT_EQ(MsHostSetScanConfiguration(nullptr), MSHOST_BAD_ARGUMENT);
  EXPECT_EQ(MsHostGetScanSummary(nullptr), MSHOST_BAD_ARGUMENT);

  MsHostScannerInfo info;
  // A non-zero fill, so that a refused call that merely cleared the struct would be noticed as
  // well.
  std::memset(&info, 0x5a, sizeof info);
  const MsHostScannerInfo before = info;
  // Index 1 is just past the end, as the good configuration has scanner 0 only.
  EXPECT_EQ(MsHostGetScanner(1, &info), MSHOST_BAD_ARGUMENT);
  EXPECT_EQ(MsHostGetScanner(-1, &info), MSHOST_BAD_ARGUMENT);
  EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0) << "out untouched";
  // Exactly the four characters of ".exe" with no room for the zero. The array is not terminated,
  // hence the explicit length when it is compared.
  char ext[4] = {'s', 's', 's', 's'};
  EXPECT_EQ(MsHostGetBlockedExtension(0, ext, 4), MSHOST_BUFFER_TOO_SMALL) << ".exe and its zero need 5";
  EXPECT_EQ(std::string(ext, 4), "ssss") << "nothing written";
  EXPECT_EQ(MsHostGetBlockedExtension(1, ext, 4), MSHOST_BAD_ARGUMENT);
  EXPECT_EQ(MsHostGetBlockedExtension(0, nullptr, 4), MSHOST_BAD_ARGUMENT);
}

// Uses TEST and not the fixture, whose SetUp would load the installation. The configuration passed
// is valid though empty, so the missing load is the one reason left to refuse it.
TEST(HostInterfaceNotLoaded, CallsThatNeedTheConfigurationAnswerNotInitialised) {
  TestInstallation inst;  // not loaded
  const MsHostScanConfiguration empty = {nullptr, 0, nullptr, 0, 1};
  EXPECT_EQ(MsHostSetScanConfiguration(&empty), MSHOST_NOT_INITIALISED);
  MsHostScanSummary s;
  EXPECT_EQ(MsHostGetScanSummary(&s), MSHOST_NOT_INITIALISED);
  // -7 is a value no download would report, so reading 0 afterwards proves that the call wrote the
  // result even though it ended early.
  int32_t downloaded = -7;
  EXPECT_EQ(MsHostDownloadRemoteAccount(0, "127.0.0.1", MSHOST_POP3, &downloaded), MSHOST_NOT_INITIALISED);
  EXPECT_EQ(downloaded, 0);
}

TEST_F(HostInterfaceTest, DownloadRefusesBadArgumentsAndReportsAFailedSession) {
  store::RemoteAccountRecord ra;
  ra.SetText(store::remote_offset::kAccountName, 63, "box");
  ra.SetText(store::remote_offset::kRemoteUser, 127, "user");
  ra.SetText(store::remote_offset::kRemotePassword, 127, "pw");
  // No index is named here (-1); as the only record of a new installation it becomes account 0,
  // which the rows below use.
  ASSERT_TRUE(store::WriteRemoteAccount(ra, -1));
  // Each row spoils one argument and keeps the other two valid, so a refusal can be put down to
  // that argument.
  const struct {
    int32_t index;
    const char* server;
    int32_t protocol;
    const char* why;
  } bad[] = {
      {1, "127.0.0.1", MSHOST_POP3, "no account 1"},
      {-1, "127.0.0.1", MSHOST_POP3, "a negative index"},
      {0, "127.0.0.1", 3, "an unknown protocol"},
      {0, "", MSHOST_IMAP, "an empty server"},
      {0, "127.0.0.1:99999", MSHOST_IMAP, "a port out of range"},
      {0, nullptr, MSHOST_POP3, "no server"},
  };
  for (const auto& b : bad) {
    int32_t downloaded = -7;
    EXPECT_EQ(MsHostDownloadRemoteAccount(b.index, b.server, b.protocol, &downloaded), MSHOST_BAD_ARGUMENT) << b.why;
    EXPECT_EQ(downloaded, 0) << b.why;
  }
  // A port bound but not listening refuses the connection: the session
  // fails, never "ok".
  uint16_t port = 0;
  // Holding the port bound while the download runs keeps another process from taking it and
  // answering.
  const int fd = LoopbackSocket(false, port);
  ASSERT_GE(fd, 0);
  int32_t downloaded = -7;
  // The arguments are all valid this time, so the result has to be MSHOST_FAILED and not
  // MSHOST_BAD_ARGUMENT.
  EXPECT_EQ(MsHostDownloadRemoteAccount(0, ("127.0.0.1:" + std::to_string(port)).c_str(), MSHOST_POP3, &downloaded),
            MSHOST_FAILED);
  EXPECT_EQ(downloaded, 0);
  ::close(fd);
}

// A work file belongs to one account, and one download of an account runs
// at a time: a download of an account whose work file another account of
// "remote.cfg" names fails before it connects; one whose id file another
// download holds ends at once with MSHOST_BUSY.
TEST_F(HostInterfaceTest, DownloadsOfOneWorkFileNeverRunTogether) {
  uint16_t port = 0;
  const int listener = LoopbackSocket(true, port);
  ASSERT_GE(listener, 0);
  const std::string server = "127.0.0.1:" + std::to_string(port);
  // Builds an account whose work file is given by the caller; only that field matters to this
  // test.
  const auto account = [](const char* name, const char* work) {
    store::RemoteAccountRecord ra;
    ra.SetText(store::remote_offset::kAccountName, 63, name);
    ra.SetText(store::remote_offset::kRemoteUser, 127, name);
    ra.SetText(store::remote_offset::kRemotePassword, 127, "pw");
    ra.SetText(store::remote_offset::kWorkFileBase, 255, work);
    return ra;
  };
  // Written as a file of an older version would hold them: two accounts
  // naming one work file.
  const std::string config = inst_.path() + "/config/";
  // Accounts 0 and 1 differ only in the slash of their work file and must still count as sharing
  // it; account 2 has its own. The file is written directly, without going through
  // WriteRemoteAccount.
  base::WriteFileForTest(config + "remote.cfg", store::RemoteAccountStored(account("a", "work\\shared.uid")) +
                                                    store::RemoteAccountStored(account("b", "work/shared.uid")) +
                                                    store::RemoteAccountStored(account("c", "work\\own.uid")));
  // Both accounts are refused, not just the second: neither can claim the shared file.
  for (int32_t index : {0, 1}) {
    int32_t downloaded = -7;
    EXPECT_EQ(MsHostDownloadRemoteAccount(index, server.c_str(), MSHOST_POP3, &downloaded), MSHOST_FAILED) << index;
    EXPECT_EQ(downloaded, 0);
  }
  // The kernel completes a connection to a listening socket before accept is called, so an attempt
  // by either download would be waiting here.
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "no connection was made";
  // Another download of account 2 holds its id file's lock.
  base::ForceDirectories(config + "work");
  const int held = ::open((config + "work/own.uid.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  // flock locks belong to the open file description, so a descriptor opened separately conflicts
  // even within one process. That lets this test play the other download without starting one.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  int32_t downloaded = -7;
  // Account 2 shares its file with nobody, so the held lock alone stops it, and the result is
  // MSHOST_BUSY instead of the MSHOST_FAILED seen above.
  EXPECT_EQ(MsHostDownloadRemoteAccount(2, server.c_str(), MSHOST_POP3, &downloaded), MSHOST_BUSY);
  EXPECT_EQ(downloaded, 0);
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "no connection was made";
  ::close(held);
  ::close(listener);
}

}  // namespace
}  // namespace api
