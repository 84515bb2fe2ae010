// record_file.h - stored files that are a plain sequence of fixed-size
// records ("users.cfg", "remote.cfg", "domains.cfg"): the damage of one
// whose length is not a whole number of records, and the one repair that
// keeps every whole record.
//
//   if (std::string why = base::CutRecordDamage(path, st.st_size, 2848); !why.empty())
//     return refuse(why);                                  // nothing written
//   // under the lock the file's writers take:
//   base::Result<base::CutRecordAside> r = base::SetCutRecordAside(path, 2848, base::FileMode::kSecret);
//
// Policies:
// - A file whose length is not a whole number of records is damaged: a
//   copy or a disk ended early and cut its last record, or bytes were
//   added. Its readers take its whole records and say so; its writers
//   never rewrite it, since what they would write drops the cut bytes
//   (most of a record, perhaps) and moves every record that follows.
// - The repair is the one change made to such a file. The bytes past the
//   last whole record go to a new file beside it ("NAME.cut", else
//   "NAME.cut.2", "NAME.cut.3", ...: never over an existing file), written
//   whole and flushed (base::ReplaceFile); only then is the file replaced
//   by its whole records, bytes unchanged. A crash between the two leaves
//   the cut bytes in both places, and a repair run again sets them aside
//   once more under the next name: nothing is lost either way.
// - The caller holds the lock across processes that the file's writers
//   take, so the repair reads, decides and writes as one change.
// - Paths are stored or native; texts name the native path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/files/atomic_file.h"
#include "base/result.h"

namespace base {

// "PATH holds SIZE bytes: CUT bytes past the last whole RECORD-byte record
// (a damaged file)", the native path; "" when `size` is a whole number of
// `record_size`-byte records (0 included).
std::string CutRecordDamage(std::string_view path, int64_t size, size_t record_size);

// What SetCutRecordAside did.
struct CutRecordAside {
  int64_t records = 0;    // whole records the file holds (after the repair)
  int64_t cut_bytes = 0;  // bytes set aside; 0 when the file was whole and nothing was written
  std::string aside;      // native path of the file that holds them ("" when none)
};

// Sets the bytes past the last whole record of the file at `path` aside
// and leaves the file with its whole records (see the policies); `mode` is
// the mode of both files (kSecret for files holding passwords). A whole
// file is left as it is (cut_bytes 0). kNotFound for a missing file,
// kCorrupt for one that is no regular file, kIo when it cannot be read or
// a file cannot be written (the file is then as it was; an aside file
// already written stays).
Result<CutRecordAside> SetCutRecordAside(std::string_view path, size_t record_size, FileMode mode);

}  // namespace base
