#include "store/domains/remote_accounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/failure_note.h"
#include "base/files/paths.h"
#include "base/test_support.h"
#include "net/component_control.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/record_serial.h"
#include "store/config/scramble.h"

namespace store {
namespace {

// Records the requests the store makes of the components.
class RecordingChannel final : public net::ComponentChannel {
 public:
  RecordingChannel() : previous_(net::SetComponentChannel(this)) {}
  ~RecordingChannel() override { net::SetComponentChannel(previous_); }
  bool NotifyService(uint8_t c, uint32_t msg, uint32_t w, uint32_t l) override {
    calls.push_back(std::to_string(c) + " " + std::to_string(msg) + " " + std::to_string(w) + " " + std::to_string(l));
    return true;
  }
  int32_t SendComponentMessage(uint8_t, uint32_t, uint32_t, uint32_t) override { return 0; }
  bool PostComponentMessage(uint8_t, uint32_t, uint32_t, uint32_t) override { return false; }
  std::vector<std::string> calls;

 private:
  net::ComponentChannel* previous_;
};

RemoteAccountRecord Named(const std::string& name, const std::string& work = "") {
  RemoteAccountRecord r;
  r.SetText(remote_offset::kAccountName, 63, name);
  r.SetText(remote_offset::kRemotePassword, 127, "pw-" + name);
  r.SetText(remote_offset::kWorkFileBase, 255, work);
  return r;
}

std::string NameAt(int32_t index) {
  RemoteAccountRecord r;
  if (index >= ReadRemoteAccount(r, index)) return "<none>";
  return r.GetText(remote_offset::kAccountName, 63);
}

std::vector<std::string> Names() {
  RemoteAccountRecord r;
  std::vector<std::string> out;
  const int32_t n = ReadRemoteAccount(r, 0);
  for (int32_t i = 0; i < n; ++i) out.push_back(NameAt(i));
  return out;
}

class RemoteAccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FreshConfigForTest(dir_.path());
    config_ = dir_.path() + "/config/";
  }
  void TearDown() override { TheConfig().Reset(); }
  std::string Leftovers() const {
    std::string out;
    for (const auto& e : std::filesystem::directory_iterator(config_)) {
      const std::string n = e.path().filename().string();
      // The lock file of the configuration's changes stays by design.
      if (n != "remote.cfg" && n != kConfigLockName) out += n + " ";
    }
    return out;
  }

  base::TempDirForTest dir_;
  std::string config_;
  RecordingChannel pop3_;
};

TEST_F(RemoteAccountsTest, AppendSaveDeleteKeepTheFileWhole) {
  RemoteAccountRecord r;
  EXPECT_EQ(ReadRemoteAccount(r, 0), 0) << "missing file";
  EXPECT_EQ(r, RemoteAccountRecord());
  ASSERT_TRUE(WriteRemoteAccount(Named("a"), -1));
  EXPECT_EQ(base::ReadFileForTest(config_ + "remote.cfg").size(), kRemoteAccountSize);
  ASSERT_TRUE(WriteRemoteAccount(Named("b"), -1));
  ASSERT_TRUE(WriteRemoteAccount(Named("c"), 2)) << "the count itself appends";
  ASSERT_TRUE(WriteRemoteAccount(Named("B"), 1));
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "B", "c"}));
  ASSERT_TRUE(DeleteRemoteAccountRecord(1));
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "c"}));
  ASSERT_TRUE(DeleteRemoteAccountRecord(0));
  ASSERT_TRUE(DeleteRemoteAccountRecord(0));
  EXPECT_EQ(base::ReadFileForTest(config_ + "remote.cfg"), "") << "the last delete leaves an empty file";
  EXPECT_EQ(Leftovers(), "") << "no temporary file stays";
  // Every change told POP3 (component 1) to reload: 4 writes, 3 deletes.
  EXPECT_EQ(pop3_.calls, std::vector<std::string>(7, "1 1280 0 0"));
}

TEST_F(RemoteAccountsTest, RefusedChangesLeaveTheFileAndStillTellPop3) {
  ASSERT_TRUE(WriteRemoteAccount(Named("a"), -1));
  const std::string before = base::ReadFileForTest(config_ + "remote.cfg");
  pop3_.calls.clear();
  EXPECT_FALSE(WriteRemoteAccount(Named("x"), 2)) << "past the end";
  EXPECT_FALSE(WriteRemoteAccount(Named("x"), -2));
  EXPECT_FALSE(DeleteRemoteAccountRecord(1)) << "at the end";
  EXPECT_FALSE(DeleteRemoteAccountRecord(-1));
  EXPECT_EQ(base::ReadFileForTest(config_ + "remote.cfg"), before);
  EXPECT_EQ(pop3_.calls.size(), 4u);
  // A failed read leaves the caller's record as it was.
  RemoteAccountRecord keep = Named("keep");
  EXPECT_EQ(ReadRemoteAccount(keep, 1), 1);
  EXPECT_EQ(ReadRemoteAccount(keep, -1), 1);
  EXPECT_EQ(keep, Named("keep"));
}

// A file whose length is not a whole number of records: its whole records
// are read, no change writes over it (every byte kept, the damage told),
// and the repair sets the cut bytes aside and keeps the whole records.
TEST_F(RemoteAccountsTest, ADamagedFileIsNeverChangedUntilItsCutBytesAreSetAside) {
  ASSERT_TRUE(WriteRemoteAccount(Named("a"), -1));
  ASSERT_TRUE(WriteRemoteAccount(Named("b"), -1));
  const std::string whole = base::ReadFileForTest(config_ + "remote.cfg");
  const std::string path = config_ + "remote.cfg";
  struct Damage {
    const char* why;
    std::string bytes;
    int32_t records;
  };
  const Damage damages[] = {
      {"the last record cut by 20 bytes", whole.substr(0, whole.size() - 20), 1},
      {"100 bytes after the last record", whole + std::string(100, 'x'), 2},
  };
  const std::vector<std::pair<const char*, std::function<bool()>>> changes = {
      {"append", [] { return WriteRemoteAccount(Named("c"), -1); }},
      {"overwrite", [] { return WriteRemoteAccount(Named("a2"), 0); }},
      {"delete", [] { return DeleteRemoteAccountRecord(0); }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.why);
    base::WriteFileForTest(path, d.bytes);
    RemoteAccountRecord r;
    base::ClearFailureNotes();
    EXPECT_EQ(ReadRemoteAccount(r, 0), d.records) << "whole records only";
    EXPECT_NE(base::FailureNote(base::FailureKind::kNotRead).find("a damaged file"), std::string_view::npos);
    for (const auto& [what, run] : changes) {
      base::ClearFailureNotes();
      EXPECT_FALSE(run()) << what << " refused";
      EXPECT_EQ(base::ReadFileForTest(path), d.bytes) << what << ": every byte kept";
      const std::string note(base::FailureNote(base::FailureKind::kNotStored));
      EXPECT_NE(note.find(path + " holds " + std::to_string(d.bytes.size()) + " bytes"), std::string::npos)
          << what << ": got note '" << note << "'";
    }
  }
  // The repair: the whole record kept, the cut bytes beside it; then changes go on.
  base::WriteFileForTest(path, whole.substr(0, whole.size() - 20));
  base::Result<base::CutRecordAside> done = RepairRemoteAccountsFile();
  ASSERT_TRUE(done.ok()) << done.error().message;
  EXPECT_EQ(done->records, 1);
  EXPECT_EQ(base::ReadFileForTest(path), whole.substr(0, kRemoteAccountSize));
  EXPECT_EQ(base::ReadFileForTest(path + ".cut"), whole.substr(kRemoteAccountSize, kRemoteAccountSize - 20));
  ASSERT_TRUE(WriteRemoteAccount(Named("b"), -1)) << "a whole file is changed again";
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b"}));
  // Control: on a whole file the same changes are made.
  for (const auto& [what, run] : changes) EXPECT_TRUE(run()) << what;
}

TEST_F(RemoteAccountsTest, WorkFilesFollowTheAccount) {
  mkdir((config_ + "sub").c_str(), 0755);
  mkdir((dir_.path() + "/outside").c_str(), 0755);
  const std::vector<std::string> suffixes = {"", ".hdr", ".dom", ".rt"};
  for (const std::string& s : suffixes) {
    base::WriteFileForTest(config_ + "sub/ids" + s, "x");
    base::WriteFileForTest(config_ + "other" + s, "x");
    base::WriteFileForTest(config_ + "absin" + s, "x");
    base::WriteFileForTest(dir_.path() + "/outside/abs" + s, "x");
    base::WriteFileForTest(dir_.path() + "/outside/up" + s, "x");
  }
  ASSERT_TRUE(WriteRemoteAccount(Named("rel", "sub\\ids"), -1));
  ASSERT_TRUE(WriteRemoteAccount(Named("keep", "other"), -1));
  ASSERT_TRUE(WriteRemoteAccount(Named("abs", config_ + "absin"), -1));
  ASSERT_TRUE(WriteRemoteAccount(Named("out", dir_.path() + "/outside/abs"), -1));
  ASSERT_TRUE(WriteRemoteAccount(Named("up", "../outside/up"), -1));
  ASSERT_TRUE(DeleteRemoteAccountRecord(0));
  for (const std::string& s : suffixes) {
    EXPECT_FALSE(base::ExistsForTest(config_ + "sub/ids" + s)) << s;
    EXPECT_TRUE(base::ExistsForTest(config_ + "other" + s)) << s << ": another account's files stay";
  }
  // An absolute name inside the configuration folder is deleted there.
  ASSERT_TRUE(DeleteRemoteAccountRecord(1));
  for (const std::string& s : suffixes) {
    EXPECT_FALSE(base::ExistsForTest(config_ + "absin" + s)) << s;
    EXPECT_TRUE(base::ExistsForTest(config_ + "other" + s)) << s;
  }
  // An absolute name elsewhere is where the account keeps its files: they
  // go with it. A relative name climbing out of the configuration folder
  // names nothing, and deletes nothing.
  ASSERT_TRUE(DeleteRemoteAccountRecord(1));
  for (const std::string& s : suffixes) EXPECT_FALSE(base::ExistsForTest(dir_.path() + "/outside/abs" + s)) << s;
  ASSERT_TRUE(DeleteRemoteAccountRecord(1));
  for (const std::string& s : suffixes) EXPECT_TRUE(base::ExistsForTest(dir_.path() + "/outside/up" + s)) << s;
  EXPECT_EQ(Names(), std::vector<std::string>{"keep"});
}

TEST_F(RemoteAccountsTest, WorkFileNames) {
  const struct Case {
    std::string name;
    std::optional<std::string> native;  // nullopt: refused
  } cases[] = {
      {"", ""},
      {"ids.uid", config_ + "ids.uid"},
      {"sub\\ids.uid", config_ + "sub/ids.uid"},
      {"/var/spool/ids.uid", "/var/spool/ids.uid"},
      {"\\var\\spool\\ids.uid", "/var/spool/ids.uid"},
      {"/var/../etc/ids", std::nullopt},
      {"/var//ids", std::nullopt},
      {"/var/./ids", std::nullopt},
      {"..\\ids", std::nullopt},
      {std::string("/var/i\0d", 9), std::nullopt},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = WorkFilePath(c.name);
    ASSERT_EQ(got.ok(), c.native.has_value()) << base::ShowForTest(c.name);
    if (got) {
      EXPECT_EQ(base::NativePath(*got), *c.native) << base::ShowForTest(c.name);
    }
  }
}

TEST_F(RemoteAccountsTest, UnreadableFileFailsTheChangeWithoutReplacingIt) {
  // A folder in its place cannot be read (also not by root): a change must
  // not take it for a missing file and write over it.
  ASSERT_EQ(mkdir((config_ + "remote.cfg").c_str(), 0755), 0);
  base::WriteFileForTest(config_ + "remote.cfg/inside", "x");
  RemoteAccountRecord r;
  EXPECT_EQ(ReadRemoteAccount(r, 0), 0);
  EXPECT_FALSE(WriteRemoteAccount(Named("b"), -1));
  EXPECT_FALSE(DeleteRemoteAccountRecord(0));
  EXPECT_TRUE(base::ExistsForTest(config_ + "remote.cfg/inside"));
}

// A work file belongs to one account: a record naming the file of another
// (however it is spelled) is refused, nothing written, with the other's
// index; the account itself may be saved again, and empty names are
// nobody's.
TEST_F(RemoteAccountsTest, AWorkFileBelongsToOneAccount) {
  ASSERT_TRUE(WriteRemoteAccount(Named("a", "work\\a.uid"), -1));
  ASSERT_TRUE(WriteRemoteAccount(Named("b", ""), -1));
  ASSERT_TRUE(WriteRemoteAccount(Named("c", ""), -1)) << "two accounts without a work file";
  const std::string before = base::ReadFileForTest(config_ + "remote.cfg");
  const struct {
    const char* why;
    std::string name;
    int32_t index;
  } taken[] = {
      {"the same name, appended", "work\\a.uid", -1},
      {"the same name, saved over another record", "work\\a.uid", 1},
      {"forward slashes", "work/a.uid", -1},
      {"the absolute name of the same file", config_ + "work/a.uid", 2},
  };
  for (const auto& t : taken) {
    int32_t used_by = -7, at = -7;
    EXPECT_FALSE(WriteRemoteAccount(Named("x", t.name), t.index, &at, &used_by)) << t.why;
    EXPECT_EQ(used_by, 0) << t.why;
    EXPECT_EQ(at, -7) << t.why;
    EXPECT_EQ(base::ReadFileForTest(config_ + "remote.cfg"), before) << t.why << ": nothing written";
  }
  EXPECT_TRUE(WriteRemoteAccount(Named("a2", "work\\a.uid"), 0)) << "its own account saved again";
  EXPECT_TRUE(WriteRemoteAccount(Named("b", "work\\b.uid"), 1));
  EXPECT_EQ(WorkFileNameUsedBy(Named("y", "work\\b.uid"), -1), 1);
  EXPECT_EQ(WorkFileNameUsedBy(Named("y", "work\\b.uid"), 1), -1);
  EXPECT_EQ(WorkFileNameUsedBy(Named("y", ""), -1), -1);
}

// A remote account is known by its serial: an append gives a new one
// (whatever the caller's bytes hold), an overwrite keeps it (a rename
// included), a change by serial reaches it wherever it moved, and a new
// account of a deleted one's name is another.
TEST_F(RemoteAccountsTest, ASerialIsTheAccountsForItsWholeLife) {
  uint64_t a = 0, b = 0;
  RemoteAccountRecord rec = Named("a");
  rec.SetStoredSerial(777);
  RemoteAccountTarget out;
  out.written_serial = &a;
  ASSERT_TRUE(WriteRemoteAccount(rec, -1, nullptr, nullptr, out));
  out.written_serial = &b;
  ASSERT_TRUE(WriteRemoteAccount(Named("b"), -1, nullptr, nullptr, out));
  EXPECT_NE(a, 777u);
  EXPECT_NE(a, b);
  RemoteAccountRecord read;
  ASSERT_EQ(ReadRemoteAccount(read, 1), 2);
  EXPECT_EQ(read.StoredSerial(), b);

  RemoteAccountRecord renamed = Named("bee");
  renamed.SetStoredSerial(a);
  ASSERT_TRUE(WriteRemoteAccount(renamed, 1));
  ASSERT_EQ(ReadRemoteAccount(read, 1), 2);
  EXPECT_EQ(read.Serial(), b) << "an overwrite keeps the stored serial";

  ASSERT_TRUE(DeleteRemoteAccountRecord(0));
  RemoteAccountTarget by_serial;
  by_serial.serial = &b;
  ASSERT_TRUE(WriteRemoteAccount(Named("bea"), 7, nullptr, nullptr, by_serial)) << "found wherever it moved";
  EXPECT_EQ(Names(), (std::vector<std::string>{"bea"}));
  bool gone = false;
  by_serial.serial = &a;
  by_serial.gone = &gone;
  EXPECT_FALSE(WriteRemoteAccount(Named("a"), 0, nullptr, nullptr, by_serial));
  EXPECT_TRUE(gone) << "a deleted account's serial names nothing";
  uint64_t again = 0;
  out.written_serial = &again;
  ASSERT_TRUE(WriteRemoteAccount(Named("a"), -1, nullptr, nullptr, out));
  EXPECT_NE(again, a) << "a new account of an old name is another";
  gone = false;
  EXPECT_FALSE(DeleteRemoteAccountRecord(0, &a, &gone));
  EXPECT_TRUE(gone);
  EXPECT_EQ(Names(), (std::vector<std::string>{"bea", "a"}));
}

// Accounts stored before serials (bytes 1246-1253 zero) are known by the
// serial derived from their name and work file; their first write stores
// it, so a rename keeps it.
TEST_F(RemoteAccountsTest, AnAccountStoredWithoutASerialKeepsTheOneOfItsName) {
  std::string file;
  for (const char* name : {"old1", "old2"}) {
    RemoteAccountRecord r = Named(name, std::string(name) + ".uid");
    ScrambleBuffer(r.span(), 0);
    file.append(reinterpret_cast<const char*>(r.data()), kRemoteAccountSize);
  }
  base::WriteFileForTest(config_ + "remote.cfg", file);
  const uint64_t old2 = DerivedSerial(std::string("old2") + '\0' + "old2.uid");
  RemoteAccountRecord read;
  ASSERT_EQ(ReadRemoteAccount(read, 1), 2);
  EXPECT_EQ(read.StoredSerial(), 0u);
  EXPECT_EQ(read.Serial(), old2);
  ASSERT_TRUE(WriteRemoteAccount(Named("renamed", "old2.uid"), 1));
  ASSERT_EQ(ReadRemoteAccount(read, 1), 2);
  EXPECT_EQ(read.StoredSerial(), old2) << "stored at its first write";
  RemoteAccountTarget by_serial;
  by_serial.serial = &old2;
  ASSERT_TRUE(WriteRemoteAccount(Named("again", "old2.uid"), 0, nullptr, nullptr, by_serial));
  EXPECT_EQ(Names(), (std::vector<std::string>{"old1", "again"}));
}

}  // namespace
}  // namespace store
