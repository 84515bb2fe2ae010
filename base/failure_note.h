// failure_note.h - why the current call could not store a change, or could
// not read a stored file whole, kept for the thread that made the call.
//
// A write that fails returns its error to its caller, but many roads end in
// a result that cannot carry it (-1 "refused or write failed", a count of
// components told). The writers and readers of stored files note the
// reason here as well; the library's exports clear the notes when a call
// starts, and the host asks for them after the call (MsHostLastFailure,
// include/mshost.h), so that a tool can say "not stored: cannot write
// .../settings.cfg: Read-only file system" instead of a list of guesses.
//
//   base::ClearFailureNotes();
//   if (!base::ReplaceFile(path, bytes).ok()) ...      // noted by the writer
//   const std::string& why = base::FailureNote(base::FailureKind::kNotStored);
//
// Policies:
// - Per thread: a note belongs to the thread whose call failed; other
//   threads never see it.
// - The first note of each kind since the last clear is kept: it is the
//   cause, what failed after it follows from it.
// - Texts are the system's own words (strerror) with the file's path;
//   they never hold a stored value (no secret reaches a note). A note is
//   held in place per thread (no thread keeps the library loaded), cut to
//   kFailureNoteMax bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr size_t kFailureNoteMax = 1024;

enum class FailureKind {
  kNotStored,  // a change of a stored file (or folder) was not made
  kNotRead,    // a stored file could not be read whole
};

// Notes `text` as the reason of `kind`, unless one is noted already.
void NoteFailure(FailureKind kind, std::string_view text);
// "WHAT PATH: <strerror(err)>" noted as `kind`; returns the text.
std::string NoteSystemFailure(FailureKind kind, std::string_view what, std::string_view path, int err);
// The note of `kind` since the last clear, or "". Valid until the next
// note or clear on this thread.
std::string_view FailureNote(FailureKind kind);
// Forgets both notes of this thread.
void ClearFailureNotes();

// The system's words for `err` ("Read-only file system").
std::string ErrnoText(int err);

}  // namespace base
