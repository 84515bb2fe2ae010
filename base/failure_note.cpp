#include "base/failure_note.h"

#include <cstring>

namespace base {

namespace {

struct Notes {
  std::string not_stored;
  std::string not_read;
};

Notes& ThreadNotes() {
  thread_local Notes notes;
  return notes;
}

std::string& Slot(FailureKind kind) {
  return kind == FailureKind::kNotStored ? ThreadNotes().not_stored : ThreadNotes().not_read;
}

}  // namespace

void NoteFailure(FailureKind kind, std::string_view text) {
  std::string& slot = Slot(kind);
  if (slot.empty()) slot.assign(text);
}

std::string NoteSystemFailure(FailureKind kind, std::string_view what, std::string_view path, int err) {
  std::string text = std::string(what) + " " + std::string(path) + ": " + ErrnoText(err);
  NoteFailure(kind, text);
  return text;
}

const std::string& FailureNote(FailureKind kind) { return Slot(kind); }

std::string ErrnoText(int err) {
  char buffer[128];
  return strerror_r(err, buffer, sizeof buffer);  // the GNU form: returns the text
}

void ClearFailureNotes() {
  ThreadNotes().not_stored.clear();
  ThreadNotes().not_read.clear();
}

}  // namespace base
