#include "store/config/db_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/test_support.h"
#include "store/config/locks.h"
#include "store/log/log.h"

namespace store {
namespace {

namespace fs = std::filesystem;

// Collects the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    // The sink keeps this object's address, so the destructor has to put the previous sink back
    // before lines_ is gone. Nested captures work as long as they end in reverse order.
    previous_ = SetLogSink([this](const LogLine& line) { lines_.push_back(line.text); });
  }
  ~LogCapture() { (void)SetLogSink(previous_); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  LogSink previous_;
  std::vector<std::string> lines_;
};

// An installation folder with the stand-in library copied in as `relative`.
std::string Install(const base::TempDirForTest& dir, const char* built, const std::string& relative) {
  fs::path target = fs::path(dir.path()) / relative;
  // Needed for a target such as "lib/db.so", whose folder does not exist yet in a fresh temporary
  // directory.
  fs::create_directories(target.parent_path());
  fs::copy_file(built, target, fs::copy_options::overwrite_existing);
  return target.string();
}

// The call log of the stand-in loaded from `path`; the library must be
// loaded (by the binding or by `handle`).
std::string FakeLog(void* handle) {
  using LogFn = int32_t (*)(char*, int32_t);
  // FakeDbLog is not among the entry points the binding resolves, so it is looked up directly
  // through a dlopen handle.
  auto fn = reinterpret_cast<LogFn>(dlsym(handle, "FakeDbLog"));
  if (fn == nullptr) return "<no FakeDbLog>";
  char buf[8192];
  int32_t n = fn(buf, sizeof buf);
  // The reported length is capped at the buffer: an answer of 9000 would still read only the 8192
  // bytes of buf.
  return std::string(buf, static_cast<size_t>(std::min<int32_t>(n, sizeof buf)));
}

class DbLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without created locks Acquire takes nothing, and HoldsLock(lkDatabase) would be false even
    // inside a call.
    CreateLocks(true);
    // A library left bound by an earlier test would make LoadDBLibrary return true at once,
    // whatever this test installed.
    ASSERT_FALSE(IsDBLibraryLoaded());
    ASSERT_FALSE(dir_.path().empty());
  }
  // Runs before dir_ is destroyed, so the library is closed while its file still exists, also
  // after a failed assertion.
  void TearDown() override { UnloadDBLibrary(); }

  base::TempDirForTest dir_;
};

TEST(DbShortStringTest, BuildAndRead) {
  DbShortString s = MakeDbShortString("main");
  EXPECT_EQ(s.len, 4);
  EXPECT_EQ(DbShortStringText(s), "main");
  EXPECT_EQ(s.text[4], '\0') << "bytes after the text are zero";

  // The length 3 is passed explicitly because a plain literal would end at the zero byte. The text
  // must survive whole, since its length byte and not a terminator marks its end.
  std::string binary("a\0b", 3);
  EXPECT_EQ(DbShortStringText(MakeDbShortString(binary)), binary);

  std::string long_text(300, 'x');
  EXPECT_EQ(DbShortStringText(MakeDbShortString(long_text)), std::string(255, 'x'));

  // 254 ASCII bytes then a two-byte sequence: it does not fit whole and is
  // left out rather than split.
  std::string utf8 = std::string(254, 'y') + "\xC3\xBC";
  EXPECT_EQ(DbShortStringText(MakeDbShortString(utf8)), std::string(254, 'y'));
  EXPECT_EQ(DbShortStringText(MakeDbShortString("")), "");
}

TEST(DbEntryNamesTest, FiftyOneDistinctNames) {
  for (size_t i = 0; i < kDbEntryCount; ++i) {
    // DbEntryIndex returns the first match, so a name listed at 5 and again at 9 would give 5 for
    // index 9 and fail here.
    EXPECT_EQ(DbEntryIndex(kDbEntryNames[i]), i) << kDbEntryNames[i] << " is listed twice";
  }
  static_assert(DbEntryIndex("DBSetConnection") == 0);
  static_assert(DbEntryIndex("DBDoneConnection") == 50);
  // Names match by exact case; a miss gives 51, one past the last valid index 50.
  static_assert(DbEntryIndex("dbsetconnection") == kDbEntryCount);
}

TEST_F(DbLibraryTest, FoundInTheInstallFolder) {
  std::string path = Install(dir_, FAKE_DB_PATH, "db.so");
  ASSERT_TRUE(LoadDBLibrary(dir_.path()));
  EXPECT_TRUE(IsDBLibraryLoaded());
  EXPECT_EQ(DBLibraryPath(), path);
  // The stored form of the folder with "\" and a trailing separator works
  // too, and a bound library answers true at once whatever the folder.
  EXPECT_TRUE(LoadDBLibrary(dir_.stored()));
  EXPECT_TRUE(LoadDBLibrary(""));
}

TEST_F(DbLibraryTest, FoundInTheLibFolder) {
  std::string path = Install(dir_, FAKE_DB_PATH, "lib/db.so");
  ASSERT_TRUE(LoadDBLibrary(dir_.stored()));
  EXPECT_EQ(DBLibraryPath(), path);
  // RTLD_NOLOAD opens nothing new: it gives a handle only when this file is already loaded. A
  // successful probe adds a reference, which must be closed again or the library stays mapped
  // after the unload.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(h, nullptr) << "the file in lib/ is the one loaded";
  if (h != nullptr) dlclose(h);
}

TEST_F(DbLibraryTest, InstallFolderComesBeforeLib) {
  std::string top = Install(dir_, FAKE_DB_PATH, "db.so");
  (void)Install(dir_, FAKE_DB_INCOMPLETE_PATH, "lib/db.so");
  // The copy in lib/ lacks an entry point, so trying it first would make this load fail.
  ASSERT_TRUE(LoadDBLibrary(dir_.path()));
  EXPECT_EQ(DBLibraryPath(), top);
}

TEST_F(DbLibraryTest, NeverFromTheWorkingDirectory) {
  base::TempDirForTest cwd_dir;
  (void)Install(cwd_dir, FAKE_DB_PATH, "db.so");
  (void)Install(cwd_dir, FAKE_DB_PATH, "lib/db.so");
  fs::path saved = fs::current_path();
  // Changes the directory of the whole process. With both copies in place, a loader that accepted
  // "." or "lib" would find a library here.
  fs::current_path(cwd_dir.path());

  LogCapture log;
  struct Case {
    std::string folder;
    const char* why;
  } cases[] = {
      {dir_.path(), "an installation folder without the library"},
      {"", "no folder"},
      {".", "a relative folder names the working directory"},
      {"lib", "relative"},
  };
  for (const Case& c : cases) {
    // A non-fatal check, so that a failure still reaches the line restoring the working directory.
    EXPECT_FALSE(LoadDBLibrary(c.folder)) << "'" << c.folder << "': " << c.why;
    EXPECT_FALSE(IsDBLibraryLoaded());
  }
  fs::current_path(saved);

  // Four cases, four lines: the refused empty and relative folders are logged as well. Fatal,
  // because the next checks index the first line.
  ASSERT_EQ(log.lines().size(), std::size(cases)) << "one log line per failed load";
  EXPECT_NE(log.lines()[0].find("LoadLibrary"), std::string::npos) << log.lines()[0];
  EXPECT_NE(log.lines()[0].find(dir_.path() + "/db.so"), std::string::npos)
      << "the first path is logged: " << log.lines()[0];
}

TEST_F(DbLibraryTest, IncompleteLibraryBindsNothing) {
  std::string path = Install(dir_, FAKE_DB_INCOMPLETE_PATH, "db.so");
  (void)Install(dir_, FAKE_DB_PATH, "lib/db.so");
  LogCapture log;
  EXPECT_FALSE(LoadDBLibrary(dir_.path())) << "lib/ is not tried when the first library lacks an entry point";
  EXPECT_FALSE(IsDBLibraryLoaded());
  EXPECT_EQ(DBLibraryPath(), "");
  bool called = false;
  EXPECT_FALSE(WithDBLibrary([&](const DbEntryPoints&) { called = true; }));
  EXPECT_FALSE(called);
  // A null handle shows that no reference to the rejected file is left.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(h, nullptr) << "the incomplete library was not closed again";
  if (h != nullptr) dlclose(h);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("DBGetChallengeFolder"), std::string::npos) << log.lines()[0];
}

TEST_F(DbLibraryTest, CallsThroughTheTypedEntryPoints) {
  EXPECT_FALSE(WithDBLibrary([](const DbEntryPoints&) { ADD_FAILURE() << "called while unbound"; }));
  std::string path = Install(dir_, FAKE_DB_PATH, "db.so");
  ASSERT_TRUE(LoadDBLibrary(dir_.path()));
  std::string got_connection;
  int32_t domains = -1;
  bool reachable = false;
  bool held_db_lock = false;
  ASSERT_TRUE(WithDBLibrary([&](const DbEntryPoints& db) {
    held_db_lock = HoldsLock(lkDatabase);
    for (size_t i = 0; i < kDbEntryCount; ++i) EXPECT_NE(db.raw[i], nullptr) << kDbEntryNames[i];
    // The typed member and its raw slot must hold the same address, which ties the order of the
    // names to the members.
    EXPECT_EQ(reinterpret_cast<void*>(db.set_connection), db.raw[DbEntryIndex("DBSetConnection")]);
    DbShortString conn = MakeDbShortString("Driver=sqlite;main");
    reachable = db.check_connection(&conn) != 0;
    db.set_connection(&conn);
    // Filled beforehand so that a call which leaves the buffer untouched shows up as "sentinel".
    DbShortString back = MakeDbShortString("sentinel");
    db.get_connection(&back);
    got_connection = DbShortStringText(back);
    domains = db.get_domain_count();
    EXPECT_NE(db.create_tables(), 0);
    DbShortString empty{};
    EXPECT_EQ(db.challenge_create_tables(&empty), 0);
  }));
  EXPECT_TRUE(held_db_lock) << "calls run under lkDatabase";
  EXPECT_TRUE(reachable);
  EXPECT_EQ(got_connection, "Driver=sqlite;main");
  EXPECT_EQ(domains, 7);

  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(FakeLog(h), "DBCheckConnection(Driver=sqlite;main);DBSetConnection(Driver=sqlite;main);DBGetConnection;");
  dlclose(h);
}

TEST_F(DbLibraryTest, TypedCallsAnswerOnlyWhenBound) {
  EXPECT_FALSE(DBSetConnectionText("x"));
  EXPECT_FALSE(DBReloadConfigNow());
  EXPECT_EQ(DBGetConnectionText(), std::nullopt);
  EXPECT_FALSE(DBCheckConnectionText("x"));
  std::string path = Install(dir_, FAKE_DB_PATH, "db.so");
  ASSERT_TRUE(LoadDBLibrary(dir_.path()));
  EXPECT_TRUE(DBSetConnectionText(std::string(300, 'c')));
  EXPECT_EQ(DBGetConnectionText(), std::string(255, 'c')) << "cut to 255 bytes";
  EXPECT_TRUE(DBReloadConfigNow());
  EXPECT_TRUE(DBCheckConnectionText("main"));
  EXPECT_FALSE(DBCheckConnectionText("")) << "the stand-in reports an empty text unreachable";
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(h, nullptr);
  // The calls made before the load left no trace, and the 300-byte text crossed as 255 bytes.
  EXPECT_EQ(FakeLog(h), "DBSetConnection(" + std::string(255, 'c') + ");DBGetConnection;DBReloadConfig;" +
                            "DBCheckConnection(main);DBCheckConnection();");
  dlclose(h);
}

TEST_F(DbLibraryTest, NoDatabaseLockSettingSkipsTheLockForCalls) {
  (void)Install(dir_, FAKE_DB_PATH, "db.so");
  ASSERT_TRUE(LoadDBLibrary(dir_.path()));
  (void)SetNoDatabaseLockProvider([] { return true; });
  // Starts true, so the check below fails if the callback never runs.
  bool held = true;
  // AccountStoreGuard asks the provider on each call and skips lkDatabase, while the binding
  // itself stays held. The provider is process-wide and is reset right after, so later tests take
  // the lock again.
  EXPECT_TRUE(WithDBLibrary([&](const DbEntryPoints&) { held = HoldsLock(lkDatabase); }));
  (void)SetNoDatabaseLockProvider(nullptr);
  EXPECT_FALSE(held);
}

TEST_F(DbLibraryTest, UnloadCallsDoneConnectionAndCloses) {
  std::string path = Install(dir_, FAKE_DB_PATH, "db.so");
  ASSERT_TRUE(LoadDBLibrary(dir_.path()));
  // Our own reference keeps the library mapped after the binding closes it,
  // so its call log can be read afterwards.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(h, nullptr);
  UnloadDBLibrary();
  EXPECT_FALSE(IsDBLibraryLoaded());
  EXPECT_EQ(DBLibraryPath(), "");
  EXPECT_EQ(FakeLog(h), "DBDoneConnection;");
  UnloadDBLibrary();  // nothing bound: nothing happens
  EXPECT_EQ(FakeLog(h), "DBDoneConnection;");
  dlclose(h);
  // Only meaningful after the test's own handle is closed; from then on a reference kept by the
  // binding would be the only thing holding the file loaded.
  EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "the binding kept a reference";
  // Bound again after an unload.
  EXPECT_TRUE(LoadDBLibrary(dir_.path()));
}

TEST_F(DbLibraryTest, UnloadInsideACallIsRefused) {
  (void)Install(dir_, FAKE_DB_PATH, "db.so");
  ASSERT_TRUE(LoadDBLibrary(dir_.path()));
  EXPECT_TRUE(WithDBLibrary([](const DbEntryPoints&) {
    // This thread holds the binding shared here, so waiting for running calls would mean waiting
    // for itself. The unload returns without effect, and the load and the nested call below still
    // find the library bound.
    UnloadDBLibrary();
    EXPECT_TRUE(LoadDBLibrary(""));
    EXPECT_TRUE(WithDBLibrary([](const DbEntryPoints& db) { EXPECT_EQ(db.get_domain_count(), 7); }));
  }));
  EXPECT_TRUE(IsDBLibraryLoaded());
}

// Calls from several threads while another thread unloads and loads again:
// no call may run through a closed library (run under the thread sanitizer
// for the strongest check).
TEST_F(DbLibraryTest, CallsAndUnloadDoNotRace) {
  (void)Install(dir_, FAKE_DB_PATH, "db.so");
  ASSERT_TRUE(LoadDBLibrary(dir_.path()));
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      while (!stop) {
        (void)WithDBLibrary([&](const DbEntryPoints& db) {
          if (db.get_domain_count() != 7) ++wrong;
        });
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    UnloadDBLibrary();
    // Must not be a fatal assertion: returning early would destroy joinable threads, which
    // terminates the process.
    EXPECT_TRUE(LoadDBLibrary(dir_.path()));
  }
  // Set before joining, since the callers loop until they see it.
  stop = true;
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace store
