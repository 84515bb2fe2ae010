// db.so bound and released again and again, as a host that calls Init, an
// account export and Done in a loop makes it: the memory of the process
// stays flat on PostgreSQL as on SQLite (and in the file store, where no
// library is bound, as the reference).
//
// Each cycle is Init, GetUserCount (which opens the database connection in
// the freshly loaded db.so) and Done (which releases db.so). After a
// warm-up the process's heap in use and its resident size are read, the
// cycles run on, and both are read again. This process links no database
// library of its own, as a host of the management library does: libpq
// comes and goes with db.so (a process that loaded libpq itself would keep
// it loaded and hide what its unloads leave behind). The test's PostgreSQL
// database is made and dropped with psql for the same reason. The bound is generous (a few
// hundred bytes a cycle would cross it; a cycle that keeps nothing stays
// far below it). MAILSUITE_RELOAD_CYCLES sets the number of measured
// cycles (default 300, some seconds a store; 4 500 for the figures of a
// long run).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "api/account_exports.h"
#include "api/domain_exports.h"
#include "api/library.h"
#include "api/settings_exports.h"
#include "api/test_installation.h"
#include "store/accounts/account_record.h"
#include "store/config/db_library.h"
#include "store/domains/domains.h"
#include "tests/account_db_peer.h"
#include "tests/run_capture.h"

namespace api {
namespace {

using account_db_peer::Store;
namespace uo = store::user_offset;

// Bytes the allocator has handed out and not got back.
int64_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
}

// The resident size of the process in bytes.
int64_t Resident() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Whether libpq was loaded before any test ran (by the program itself).
const bool g_libpq_at_start = dlopen("libpq.so.5", RTLD_LAZY | RTLD_NOLOAD) != nullptr;

int Cycles() {
  const char* text = std::getenv("MAILSUITE_RELOAD_CYCLES");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : 300;
}

class ReloadTest : public ::testing::TestWithParam<Store> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(g_libpq_at_start) << "this process loads libpq itself";
    ASSERT_EQ(InitLibrary(inst_.path()), 0);
    SetText(23, "mail\\");
    if (GetParam() != Store::kFile) {
      std::string connection = "accounts.db";
      if (GetParam() == Store::kPostgres) {
        ACCOUNT_DB_NEED_PG(server_);
        // A name of digits and letters, never outside text.
        database_ = "reload" + std::to_string(getpid());
        std::string out;
        ASSERT_EQ(RunCapturing({"/usr/bin/psql", server_, "-X", "-q", "-c", "CREATE DATABASE " + database_}, &out), 0)
            << out;
        connection = server_.substr(0, server_.rfind('/') + 1) + database_;
      }
      ASSERT_TRUE(account_db_peer::UseDatabaseStore(inst_.path(), connection));
    }
    std::array<std::byte, 913> domain{};
    ASSERT_EQ(AddDomainImpl("example.com", domain.data(), 913), 0);
    for (const char* alias : {"ann", "bob"}) {
      store::UserRecord rec;
      rec.SetByte(uo::kAccountType, store::kUserAccount);
      rec.SetText(uo::kAliases, store::kAliasesCapacity, alias);
      rec.SetPassword(std::string("pw-") + alias);
      ASSERT_EQ(AddUserImpl("example.com", rec.data(), kAccountRecordLength), 0) << alias;
    }
    DoneLibrary();
  }
  void TearDown() override {
    DoneLibrary();
    store::UnloadDBLibrary();
    if (!database_.empty()) {
      std::string out;
      (void)RunCapturing(
          {"/usr/bin/psql", server_, "-X", "-q", "-c", "DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)"}, &out);
    }
  }
  void SetText(int32_t id, const std::string& text) {
    ASSERT_EQ(SetConfigSettingImpl(id, text.data(), static_cast<int32_t>(text.size())), 0) << id;
  }
  // One cycle; false when the count was not the domain's.
  bool Cycle() {
    if (InitLibrary(inst_.path()) != 0) return false;
    const bool bound = GetParam() == Store::kFile || store::IsDBLibraryLoaded();
    const int32_t count = GetUserCountImpl("example.com");
    DoneLibrary();
    return bound && count == 2;
  }

  TestInstallation inst_;
  std::string server_, database_;
};

TEST_P(ReloadTest, MemoryStaysFlatOverInitGetUserCountDone) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators keep freed blocks aside and answer no
  // mallinfo2: the figures say nothing there. The leak check of that build
  // covers what a cycle keeps.
  GTEST_SKIP() << "memory figures are the sanitizer allocator's";
#endif
  // The warm-up: whatever is made once per process (the allocator's
  // arenas, the libraries that stay loaded, the first-use tables).
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(Cycle()) << "warm-up cycle " << i;
  const int64_t heap_before = HeapInUse();
  const int64_t resident_before = Resident();
  const int cycles = Cycles();
  for (int i = 0; i < cycles; ++i) ASSERT_TRUE(Cycle()) << "cycle " << i;
  const int64_t heap_growth = HeapInUse() - heap_before;
  const int64_t resident_growth = Resident() - resident_before;
  std::printf("%s: %d cycles: heap in use %+.1f kB (%.1f bytes a cycle), resident %+.1f kB (%.1f MB to %.1f MB)\n",
              account_db_peer::StoreName(GetParam()), cycles, heap_growth / 1024.0,
              static_cast<double>(heap_growth) / cycles, resident_growth / 1024.0, resident_before / 1048576.0,
              (resident_before + resident_growth) / 1048576.0);
  // 32 kB (a table that doubles once) and 20 bytes a cycle at most; the
  // resident size within 256 kB and as much: a cycle that keeps a few
  // hundred bytes crosses the first.
  EXPECT_LT(heap_growth, 32 * 1024 + 20 * cycles) << "the heap grows with the cycles";
  EXPECT_LT(resident_growth, 256 * 1024 + 20 * cycles) << "the process grows with the cycles";
}

INSTANTIATE_TEST_SUITE_P(Stores, ReloadTest, ::testing::Values(Store::kFile, Store::kSqlite, Store::kPostgres),
                         [](const ::testing::TestParamInfo<Store>& p) { return account_db_peer::StoreName(p.param); });

}  // namespace
}  // namespace api
