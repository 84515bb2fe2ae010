// libFuzzer target for "calendar.dat": any bytes as the file's text parse
// without crashing, within the limits of the settings, and what they parse
// to survives a write and a read unchanged.
//
// Built by hand against a normal build's libraries (one command line):
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I.
//     store/config/calendar_settings_fuzz.cpp store/config/calendar_settings.cpp base/edition_api.cpp
//     build/store/libstore.a build/net/libnet.a build/platform/libplatform.a
//     build/base/libbase.a -lz -lpam -lldap -llber -o calendar_settings_fuzz
//   ./calendar_settings_fuzz -dict=store/config/calendar_settings_fuzz.dict tests/fuzz_seeds/calendar_settings
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/fuzz_support.h"
#include "store/config/calendar_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const store::CalendarSettings c = store::ParseCalendarText(in, {}, false);
  base::FuzzCheck(c.cache <= 1024);
  for (const std::string* t : {&c.connection_string, &c.sender, &c.from, &c.source_dsn, &c.dest_dsn}) {
    base::FuzzCheck(t->size() <= 255);
  }
  base::FuzzCheck(store::ParseCalendarText(store::CalendarText(c), {}, false) == c);
  return 0;
}
