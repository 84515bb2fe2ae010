// libFuzzer target for the arguments a host passes to the flat exports that
// read and write the fields of its own record buffers: account, domain,
// remote-account and schedule settings, and the buffer dates and times.
// The input is a list of calls, each: one byte choosing the record kind,
// two bytes of setting id, a byte of value length and that many value
// bytes, then a byte of output capacity; the record buffers start from the
// input's part "=== record" (zero-filled past its end).
//
// What must hold: no export writes past the lengths it was given (the
// buffers are exact allocations, so AddressSanitizer sees any overrun); a
// read answers a byte count within the capacity or an error code below 0;
// a setting written and read back reads the same when written again, but
// for blanks a cut left at the end of a text, and is stable from then on
// (for values without the separators of settings that share one text);
// a record of any bytes can be read; a buffer date reads back as written
// when it is a real one, as day 0 otherwise, and a buffer too small is
// refused.
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "api/account_exports.h"
#include "api/domain_exports.h"
#include "api/library.h"
#include "api/remote_exports.h"
#include "api/schedule_exports.h"
#include "api/service_exports.h"
#include "base/files/paths.h"
#include "base/fuzz_support.h"
#include "store/config/locks.h"
#include "store/log/log.h"

namespace {

struct Kind {
  int32_t size;
  int32_t (*get)(const void*, int32_t, int32_t, void*, int32_t);
  int32_t (*set)(void*, int32_t, int32_t, const void*, int32_t);
};

// Schedule settings of item 0..6 (the id's high byte picks the item).
int32_t GetSchedule(const void* r, int32_t rl, int32_t id, void* b, int32_t l) {
  return api::GetScheduleSettingImpl(r, rl, (id >> 8) % 8, id & 0xFF, b, l);
}
int32_t SetSchedule(void* r, int32_t rl, int32_t id, const void* v, int32_t l) {
  return api::SetScheduleSettingImpl(r, rl, (id >> 8) % 8, id & 0xFF, v, l);
}

const Kind kKinds[] = {
    {2848, api::GetUserSettingImpl, api::SetUserSettingImpl},
    {913, api::GetDomainSettingImpl, api::SetDomainSettingImpl},
    {1828, api::GetRASettingImpl, api::SetRASettingImpl},
    {284, GetSchedule, SetSchedule},
};

bool Initialise() {
  const std::string root = base::FuzzScratchDir() + "/install";
  setenv("MAILSUITE_REGISTRY", (base::FuzzScratchDir() + "/registry.ini").c_str(), 1);
  setenv("MAILSUITE_RUN_DIR", (base::FuzzScratchDir() + "/run").c_str(), 1);
  store::CreateLocks(true);
  store::SetLogSink([](const store::LogLine&) {});
  api::ResetLibraryForTest();
  mkdir(root.c_str(), 0700);
  mkdir((root + "/config").c_str(), 0700);
  base::WriteFileForFuzz(root + "/config/settings.cfg", "");  // the built-in settings
  return api::InitLibrary(root) == 0;
}

// Reads setting `id` with capacity `capacity`; the bytes read.
std::vector<char> Read(const Kind& k, const std::vector<char>& record, int32_t id, int32_t capacity, int32_t& n) {
  std::vector<char> out(static_cast<size_t>(capacity));
  n = k.get(record.data(), k.size, id, out.data(), capacity);
  FUZZ_CHECK(n <= capacity);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

bool RealDate(int32_t y, int32_t m, int32_t d) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

void CheckBufferDates(std::string_view bytes) {
  if (bytes.size() < 8) return;
  int32_t v[2];
  std::memcpy(v, bytes.data(), sizeof v);
  const int32_t y = v[0] & 0xFFFF, m = v[1] & 0xFF;
  const int32_t d = static_cast<int32_t>(static_cast<uint8_t>(bytes[7]) % 34);
  std::vector<char> buffer(8);
  FUZZ_CHECK(api::SetBufferDateImpl(buffer.data(), 8, y, m, d) == 0);
  int32_t ry = 0, rm = 0, rd = 0;
  FUZZ_CHECK(api::GetBufferDateImpl(buffer.data(), 8, &ry, &rm, &rd) == 0);
  // A date that is no real one is stored as day 0, 1899-12-30.
  if (RealDate(y, m, d)) {
    FUZZ_CHECK(ry == y && rm == m && rd == d);
  } else {
    FUZZ_CHECK(ry == 1899 && rm == 12 && rd == 30);
  }
  std::vector<char> small(static_cast<size_t>(static_cast<uint8_t>(bytes[0]) % 8));
  FUZZ_CHECK(api::SetBufferDateImpl(small.data(), static_cast<int32_t>(small.size()), 2026, 12, 15) < 0);
  (void)api::GetBufferDateImpl(small.data(), static_cast<int32_t>(small.size()), &ry, &rm, &rd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = Initialise();
  if (!ready) return 0;
  std::string_view calls(reinterpret_cast<const char*>(data), size), initial;
  for (const base::FuzzPart& p : base::SplitFuzzParts(calls)) {
    if (p.name.empty()) calls = p.bytes;
    if (p.name == "record") initial = p.bytes;
  }
  CheckBufferDates(calls);
  std::vector<char> records[std::size(kKinds)];
  for (size_t i = 0; i < std::size(kKinds); ++i) {
    records[i].assign(static_cast<size_t>(kKinds[i].size), '\0');
    std::copy_n(initial.begin(), std::min(initial.size(), records[i].size()), records[i].begin());
  }
  size_t at = 0;
  for (int call = 0; call < 64 && at + 5 <= calls.size(); ++call) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(calls[at + i]); };
    const size_t which = byte(0) % std::size(kKinds);
    const Kind& k = kKinds[which];
    std::vector<char>& record = records[which];
    const int32_t id = byte(1) | (byte(2) << 8);
    const size_t length = std::min<size_t>(byte(3), calls.size() - at - 5);
    const std::vector<char> value(calls.begin() + static_cast<ptrdiff_t>(at + 4),
                                  calls.begin() + static_cast<ptrdiff_t>(at + 4 + length));
    const int32_t capacity = byte(4 + length);
    at += 5 + length;

    int32_t n = 0;
    (void)Read(k, record, id, capacity, n);  // a record of any bytes
    if (k.set(record.data(), k.size, id, value.data(), static_cast<int32_t>(value.size())) != 0) continue;
    // Some settings are items of one text ("a;b", "from-to", "subject|
    // headers", byte 255 for "|"): a value holding such a separator
    // changes the items around it by design, so only other values are
    // written back.
    if (std::string_view(value.data(), value.size()).find_first_of(";|-,\xff") != std::string_view::npos) continue;
    const std::vector<char> first = Read(k, record, id, 4096, n);
    if (n < 0) continue;
    std::vector<char> again = record;
    FUZZ_CHECK(k.set(again.data(), k.size, id, first.data(), n) == 0);
    int32_t m = 0;
    const std::vector<char> second = Read(k, again, id, 4096, m);
    // Texts are trimmed before they are cut to their field, so a cut may
    // leave blanks at the end that the next write trims: nothing else may
    // change, and a third write changes nothing.
    FUZZ_CHECK(m >= 0 && m <= n && std::equal(second.begin(), second.end(), first.begin()));
    FUZZ_CHECK(std::all_of(first.begin() + m, first.end(), [](char c) { return static_cast<uint8_t>(c) <= ' '; }));
    std::vector<char> third = again;
    FUZZ_CHECK(k.set(third.data(), k.size, id, second.data(), m) == 0);
    int32_t l = 0;
    FUZZ_CHECK(Read(k, third, id, 4096, l) == second && l == m);
  }
  return 0;
}
