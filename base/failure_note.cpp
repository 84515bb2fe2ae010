#include "base/failure_note.h"

#include <cstring>

#include "base/fixed_text.h"

namespace base {

namespace {

// Held in place: a thread-local object with a destructor would keep the
// library loaded.
thread_local FixedText<kFailureNoteMax> t_not_stored;
thread_local FixedText<kFailureNoteMax> t_not_read;

FixedText<kFailureNoteMax>& Slot(FailureKind kind) {
  return kind == FailureKind::kNotStored ? t_not_stored : t_not_read;
}

}  // namespace

void NoteFailure(FailureKind kind, std::string_view text) {
  FixedText<kFailureNoteMax>& slot = Slot(kind);
  if (slot.empty()) slot.Assign(text);
}

std::string NoteSystemFailure(FailureKind kind, std::string_view what, std::string_view path, int err) {
  std::string text = std::string(what) + " " + std::string(path) + ": " + ErrnoText(err);
  NoteFailure(kind, text);
  return text;
}

std::string_view FailureNote(FailureKind kind) { return Slot(kind).view(); }

std::string ErrnoText(int err) {
  char buffer[128];
  return strerror_r(err, buffer, sizeof buffer);  // the GNU form: returns the text
}

void ClearFailureNotes() {
  t_not_stored.Clear();
  t_not_read.Clear();
}

}  // namespace base
