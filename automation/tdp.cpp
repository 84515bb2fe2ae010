/*
 * Scripts reach the packager through the member table, whose thunks call the methods of the class.
 * Packing and restoring are handed to the base package functions, and their results are reduced to
 * a bool. The listing is parsed here instead: one pass reads the optional head, settles the name
 * format from it, then walks the entries by offset and skips their data. The object holds no data
 * between calls, so the calls need no order.
 */
#include "automation/tdp.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cstring>

#include "base/files/fd_io.h"
#include "base/files/package.h"
#include "base/files/paths.h"
#include "base/record.h"

namespace automation {

namespace {

using platform::MethodThunk;

template <auto Fn>
constexpr platform::MemberHandler M = MethodThunk<TDP, Fn>;

// Each row ties a member name and number to a thunk. kTDPClass is built from this table, so a
// method without a row is not part of the class description.
constexpr platform::Member kMembers[] = {
    {"AddFiles", 201, M<&TDP::AddFiles>},       {"RestoreFiles", 202, M<&TDP::RestoreFiles>},
    {"ListFiles", 203, M<&TDP::ListFiles>},     {"AddFilesEx", 204, M<&TDP::AddFilesEx>},
    {"RestoreFilesEx", 205, M<&TDP::RestoreFilesEx>},
};

// One length byte and room for 255 name bytes, so the largest length byte still fits.
constexpr size_t kOldNameField = 256;
constexpr size_t kHeadSize = 8;
// One flag byte, then the four-byte version, which is why the version is loaded from ext + 1.
constexpr int32_t kExtensionUsed = 5;

// Reads exactly `n` bytes at `*offset` and moves it on; false at the end.
bool ReadExact(int fd, int64_t& offset, int64_t size, void* out, size_t n) {
  // Comparing with the bytes left avoids an overflow in offset + n. With size 10 and offset 8, a
  // read of 4 fails because only 2 remain. The offset moves only after a full read.
  if (offset < 0 || static_cast<int64_t>(n) > size - offset) return false;
  std::span<std::byte> buf(static_cast<std::byte*>(out), n);
  if (base::ReadAt(fd, buf, offset) != static_cast<ssize_t>(n)) return false;
  offset += static_cast<int64_t>(n);
  return true;
}

int32_t LoadInt32(const unsigned char* p) {
  std::array<std::byte, 4> b;
  std::memcpy(b.data(), p, 4);
  return base::LoadLE<int32_t>(b, 0);
}

}  // namespace

const platform::ClassInfo kTDPClass{kTDPProgId, *platform::Guid::Parse("{D4F1A6B3-27C8-4A5E-9B0D-6E3F8C1A2B75}"),
                                    "TDP Object", kMembers, platform::CreateInstanceOf<TDP>};

bool ListPackageFiles(std::string_view package_file, std::string& text) {
  text.clear();
  const std::string native = base::NativePath(package_file);
  // Non-blocking, so that a FIFO at the path cannot hold the call.
  base::UniqueFd fd(::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return false;
  struct stat st {};
  // A directory or FIFO did open, so it counts as an empty listing rather than a failure.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  const int64_t size = st.st_size;
  int64_t at = 0;
  int32_t version = 0;
  unsigned char head[kHeadSize];
  if (ReadExact(fd.get(), at, size, head, sizeof head) && std::memcmp(head, base::kPackageMagic, 4) == 0) {
    const int32_t ext_len = LoadInt32(head + 4);
    unsigned char ext[kExtensionUsed];
    // A head whose extension does not hold the flag and the version, or
    // runs past the end, has no entries that could be found.
    if (ext_len < kExtensionUsed || !ReadExact(fd.get(), at, size, ext, sizeof ext)) return true;
    version = LoadInt32(ext + 1);
    // The sum is 64-bit, so a huge length only puts `at` past the end and the loop does not run.
    // With a length of 9, `at` goes from 13 to 17.
    at += ext_len - kExtensionUsed;
  } else {
    // The eight bytes just read belong to the first entry's name field, so reading starts over;
    // version stays 0 and selects the 256-byte names.
    at = 0;
  }
  unsigned char field[kOldNameField];
  // A completed round consumes at least five bytes, a length byte and a size, so the loop ends
  // even for empty names and empty data.
  while (at < size) {
    size_t name_len = 0;
    if (version >= 2) {
      unsigned char len = 0;
      if (!ReadExact(fd.get(), at, size, &len, 1) || !ReadExact(fd.get(), at, size, field, len)) break;
      name_len = len;
    } else {
      if (!ReadExact(fd.get(), at, size, field, kOldNameField)) break;
      name_len = field[0];
      // The ranges overlap, hence memmove. Afterwards the name starts at field[0] in both formats.
      std::memmove(field, field + 1, name_len);
    }
    unsigned char size_bytes[4];
    if (!ReadExact(fd.get(), at, size, size_bytes, sizeof size_bytes)) break;
    const int32_t entry_size = LoadInt32(size_bytes);
    // A negative size, or data that runs past the end, ends the listing.
    if (entry_size < 0 || entry_size > size - at) break;
    at += entry_size;
    // Text is added only once the whole entry has passed its checks, so a damaged entry leaves no
    // partial line.
    text.append(reinterpret_cast<const char*>(field), name_len);
    text += ';';
    text += std::to_string(entry_size);
    text += "\r\n";
  }
  return true;
}

TDP::TDP() : AutomationObject(kTDPClass) {}

bool TDP::AddFiles(std::string package_file, std::string directory) {
  return AddFilesEx(std::move(package_file), std::move(directory), false, "", true, "");
}

// The error detail of PackageAdd is dropped; a script sees only false. The last argument is fixed
// to true for both add methods.
bool TDP::AddFilesEx(std::string package_file, std::string directory, bool append, std::string prefix, bool zlib,
                     std::string skip_list) {
  return base::PackageAdd(package_file, directory, append, prefix, zlib ? 1 : 0, skip_list, true).ok();
}

bool TDP::RestoreFiles(std::string package_file, std::string directory) {
  return RestoreFilesEx(std::move(package_file), std::move(directory), true, "", 0, "");
}

bool TDP::RestoreFilesEx(std::string package_file, std::string directory, bool overwrite, std::string keep_list,
                         int32_t file_seek, std::string files_list) {
  base::RestoreOptions options;
  options.overwrite = overwrite;
  options.keep_list = std::move(keep_list);
  options.file_seek = file_seek;
  options.files_list = std::move(files_list);
  return base::PackageRestore(package_file, directory, options).ok();
}

// A script gets "" both for a package that cannot be opened and for one without entries.
std::string TDP::ListFiles(std::string package_file) {
  std::string text;
  if (!ListPackageFiles(package_file, text)) return {};
  return text;
}

}  // namespace automation
