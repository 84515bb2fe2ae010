// libFuzzer target for the index of "users.cfg": the input is the file
// (records of 2848 bytes, a torn tail allowed). The index must not crash or
// read out of bounds, and for every query its keyed candidates are exactly
// the records that hold the key, in file order, each once; after an append
// noted as this process's own write, the same holds.
//
// Built by hand against a normal build's libraries (one command line):
//   clang++ -std=c++20 -g -fsanitize=fuzzer,address,undefined -I.
//     store/accounts/account_index_fuzz.cpp store/accounts/account_index.cpp store/config/scramble.cpp
//     build/base/libbase.a -lz -lpam -o account_index_fuzz
//   ./account_index_fuzz -dict=store/accounts/account_index_fuzz.dict tests/fuzz_seeds/account_index
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "store/accounts/account_index.h"
#include "store/accounts/account_record.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

const char* const kQueries[] = {"a", "b;c", " a ", "[grp]", "x;;y", "", "m", "john"};

void CheckQueries(const std::string& path, const std::string& bytes) {
  const size_t records = bytes.size() / store::kUserRecordSize;
  for (const char* q : kQueries) {
    for (const store::UserIndexQuery& query : {store::UserIndexQuery::Aliases(q), store::UserIndexQuery::Mailbox(q)}) {
      store::UserIndexLookup found;
      if (store::UserIndexFind(path, query, found) != store::IndexAnswer::kOk) continue;
      const std::vector<store::IndexCandidate>& got = found.candidates;
      std::vector<int32_t> keyed, want;
      for (size_t i = 0; i < got.size(); ++i) {
        Check(got[i].position >= 0 && static_cast<size_t>(got[i].position) < records);
        Check(i == 0 || got[i - 1].position < got[i].position);
        if (got[i].by_key) keyed.push_back(got[i].position);
      }
      for (size_t r = 0; r < records; ++r) {
        if (store::UserIndexKeyHolds(reinterpret_cast<const std::byte*>(bytes.data()) + r * store::kUserRecordSize,
                                     query)) {
          want.push_back(static_cast<int32_t>(r));
        }
      }
      Check(keyed == want);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * store::kUserRecordSize) return 0;
  char dir[] = "/tmp/account_index_fuzz.XXXXXX";
  if (mkdtemp(dir) == nullptr) return 0;
  const std::string path = std::string(dir) + "/users.cfg";
  std::string bytes(reinterpret_cast<const char*>(data), size);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Check(fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  CheckQueries(path, bytes);

  // The first record appended again as this process's own write.
  if (bytes.size() >= store::kUserRecordSize) {
    struct stat st {};
    Check(fstat(fd, &st) == 0);
    const store::IndexStamp before = store::StampOf(st);
    const size_t whole = bytes.size() / store::kUserRecordSize * store::kUserRecordSize;
    const std::string rec = bytes.substr(0, store::kUserRecordSize);
    Check(pwrite(fd, rec.data(), rec.size(), static_cast<off_t>(whole)) == static_cast<ssize_t>(rec.size()));
    Check(fstat(fd, &st) == 0);
    store::UserIndexNoteWrite(path, before, store::StampOf(st), static_cast<int32_t>(whole / store::kUserRecordSize),
                              nullptr, reinterpret_cast<const std::byte*>(rec.data()));
    bytes.resize(whole);
    bytes += rec;
    CheckQueries(path, bytes);
  }
  store::UserIndexInvalidate(path);
  close(fd);
  unlink(path.c_str());
  rmdir(dir);
  return 0;
}
