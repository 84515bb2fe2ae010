/*
 * Checks the notes first by writing them directly, then by making the file writers fail in a
 * temporary folder. Each test starts with a clear, because a note left on this thread would keep a
 * new one of its kind out.
 */
#include "base/failure_note.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "base/files/atomic_file.h"
#include "base/files/system_unit.h"
#include "base/test_support.h"

namespace base {
namespace {

TEST(FailureNote, FirstNoteOfEachKindStaysUntilCleared) {
  ClearFailureNotes();
  EXPECT_EQ(FailureNote(FailureKind::kNotStored), "");
  NoteFailure(FailureKind::kNotStored, "cannot write a: Read-only file system");
  NoteFailure(FailureKind::kNotStored, "a later consequence");
  NoteFailure(FailureKind::kNotRead, "b holds 3 bytes");
  EXPECT_EQ(FailureNote(FailureKind::kNotStored), "cannot write a: Read-only file system") << "the cause is kept";
  EXPECT_EQ(FailureNote(FailureKind::kNotRead), "b holds 3 bytes");
  std::string other;
  // Joined at once, so `other` is set before it is compared.
  std::thread([&] { other = FailureNote(FailureKind::kNotStored); }).join();
  EXPECT_EQ(other, "") << "another thread's call noted nothing";
  ClearFailureNotes();
  EXPECT_EQ(FailureNote(FailureKind::kNotStored), "");
  EXPECT_EQ(FailureNote(FailureKind::kNotRead), "");
}

// The writers of stored files note why they failed, in the system's words.
TEST(FailureNote, WritersNoteTheSystemsReason) {
  TempDirForTest dir;
  ClearFailureNotes();
  // The parent folder does not exist, so no temporary can be created there and the error is
  // ENOENT.
  const std::string missing = dir.path() + "/no/such/folder/file.cfg";
  EXPECT_FALSE(ReplaceFile(missing, "x").ok());
  EXPECT_EQ(FailureNote(FailureKind::kNotStored), "cannot write " + missing + ": " + ErrnoText(ENOENT));
  // Without this clear the ENOENT note would stay and hide the next failure.
  ClearFailureNotes();
  WriteFileForTest(dir.path() + "/plain", "a file, not a folder");
  EXPECT_FALSE(ForceDirectories(dir.path() + "/plain/sub"));
  // rfind with position 0 tests the beginning; the system's words after the colon are left open.
  EXPECT_EQ(FailureNote(FailureKind::kNotStored).rfind("cannot make the folder " + dir.path() + "/plain/sub: ", 0), 0u)
      << FailureNote(FailureKind::kNotStored);
  ClearFailureNotes();
  EXPECT_TRUE(ReplaceFile(dir.path() + "/ok.cfg", "x").ok());
  EXPECT_EQ(FailureNote(FailureKind::kNotStored), "") << "a write that worked notes nothing";
}

}  // namespace
}  // namespace base
