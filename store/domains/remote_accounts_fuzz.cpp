// libFuzzer target for "remote.cfg": the input is a file's content as a
// corrupt or hostile disk may hold it. Every whole record is unscrambled and
// read field by field (texts with any stored length, any schedule count),
// its work-file names formed, its schedule's item list edited, and the
// record round-trips through its stored form and its compressed record
// text; the input is also taken as a whole-record text (setting 248).
//
// Built by hand against a normal build (one command line):
//   clang++ -std=c++20 -g -fsanitize=fuzzer,address,undefined -I.
//     store/domains/remote_accounts_fuzz.cpp store/domains/remote_accounts.cpp store/config/schedule_record.cpp
//     store/config/scramble.cpp base/record.cpp base/codecs/compression.cpp ... -lz -o remote_accounts_fuzz
//   ./remote_accounts_fuzz tests/fuzz_seeds/remote_accounts
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/codecs/compression.h"
#include "base/fuzz_support.h"
#include "base/record.h"
#include "store/config/schedule_record.h"
#include "store/domains/remote_accounts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  const size_t count = store::RemoteAccountCount(file);
  base::FuzzCheck(count * store::kRemoteAccountSize <= size);
  for (size_t i = 0; i < count && i < 64; ++i) {
    store::RemoteAccountRecord rec;
    base::FuzzCheck(store::RemoteAccountAt(file, static_cast<int32_t>(i), rec));
    for (const base::FieldDef& f : store::kRemoteAccountFields) {
      base::FieldValue v = rec.Get(f);
      if (f.kind == base::FieldKind::kShortText) base::FuzzCheck(std::get<std::string>(v).size() <= f.capacity);
    }
    for (const std::string& name : store::RemoteAccountWorkFiles(rec)) base::FuzzCheck(name.size() <= 255 + 4);
    // Stored form and back.
    const std::string stored = store::RemoteAccountStored(rec);
    base::FuzzCheck(stored == file.substr(i * store::kRemoteAccountSize, store::kRemoteAccountSize));
    // Compressed text and back.
    store::RemoteAccountRecord copy;
    base::FuzzCheck(base::TextToRecord(base::RecordToText(rec.span()), copy.span()) == store::kRemoteAccountSize);
    base::FuzzCheck(copy == rec);
    // The schedule's item list under any stored count.
    store::ScheduleRecord sched;
    std::memcpy(sched.data(), rec.data() + store::remote_offset::kSchedule, store::kScheduleSize);
    int32_t current = 0;
    (void)sched.AddItem(current);
    base::FuzzCheck(current >= 0 && current < store::kScheduleItems);
    (void)sched.DeleteItem(static_cast<int32_t>(i % 8), current);
    base::FuzzCheck(current >= 0 && current < store::kScheduleItems);
  }
  store::RemoteAccountRecord whole;
  base::FuzzCheck(base::TextToRecord(file, whole.span()) <= store::kRemoteAccountSize);
  return 0;
}
