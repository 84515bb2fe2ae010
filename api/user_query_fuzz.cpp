// libFuzzer target for the account query language: any query text is
// compiled against the generated property-name table and tested against a
// few account records (values with quotes, "u_", wildcards, NUL bytes and
// UTF-8); the input is also split at its first newline into a value and a
// LIKE pattern. Nothing may crash, hang or read out of bounds; the pattern
// matcher must agree with a plain recursive one.
//
// Built by hand against a normal build, whose apiconst.pas it reads (the
// environment's MAILSUITE_APICONST_FILE names another):
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I.
//     -DMAILSUITE_APICONST_FILE='"build/api/delphi/apiconst.pas"'
//     api/user_query_fuzz.cpp api/user_query.cpp base/expression.cpp
//     build/api/libapi_core.a build/antispam/libantispam.a build/store/libstore.a
//     build/net/libnet.a build/store/libstore.a build/net/libnet.a
//     build/platform/libplatform.a build/base/libbase.a base/edition_api.cpp
//     -lldap -llber -lssl -lcrypto -lpam -lz -ldl -o user_query_fuzz
//   ./user_query_fuzz -dict=api/user_query_fuzz.dict tests/fuzz_seeds/user_query
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/account_exports.h"
#include "api/library.h"
#include "api/user_query.h"
#include "store/account_record.h"
#include "store/locks.h"

// The generated constants file: the environment's MAILSUITE_APICONST_FILE,
// else the path given at build time, else that of a build in "build/".
#ifndef MAILSUITE_APICONST_FILE
#define MAILSUITE_APICONST_FILE "build/api/delphi/apiconst.pas"
#endif

namespace {

std::vector<store::UserRecord>* g_records = nullptr;

// Bytes of the character at v[i]: a lead byte takes its continuation bytes
// (at most four in all), any other byte stands alone.
size_t CharLen(std::string_view v, size_t i) {
  size_t n = 1;
  if ((static_cast<unsigned char>(v[i]) & 0xC0) != 0xC0) return 1;
  while (i + n < v.size() && n < 4 && (static_cast<unsigned char>(v[i + n]) & 0xC0) == 0x80) ++n;
  return n;
}

// The LIKE rule written the slow, obvious way.
bool SlowLike(std::string_view v, std::string_view p) {
  if (p.empty()) return v.empty();
  if (p[0] == '%') {
    for (size_t i = 0;; i += CharLen(v, i)) {
      if (SlowLike(v.substr(i), p.substr(1))) return true;
      if (i >= v.size()) return false;
    }
  }
  if (v.empty()) return false;
  if (p[0] == '_') return SlowLike(v.substr(CharLen(v, 0)), p.substr(1));
  return p[0] == v[0] && SlowLike(v.substr(1), p.substr(1));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/user_query_fuzz.XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  const std::string root = dir;
  mkdir((root + "/config").c_str(), 0755);
  mkdir((root + "/api").c_str(), 0755);
  mkdir((root + "/api/delphi").c_str(), 0755);
  std::ofstream(root + "/config/settings.cfg");
  const char* from = std::getenv("MAILSUITE_APICONST_FILE");
  std::ifstream in(from != nullptr ? from : MAILSUITE_APICONST_FILE);
  std::stringstream constants;
  constants << in.rdbuf();
  if (constants.str().empty()) std::abort();
  std::ofstream(root + "/api/delphi/apiconst.pas") << constants.str();
  store::CreateLocks(true);
  if (api::InitLibrary(root) != 0) std::abort();
  g_records = new std::vector<store::UserRecord>();
  const std::pair<std::string, std::string> names[] = {{"john;j.doe", "John Doe"},
                                                       {"o'neil", "x' or '1'='1"},
                                                       {"u_x", "u_aliases = 'u_x'"},
                                                       {"pct", "100% _done_ \xC3\xA4\xE2\x82\xAC"},
                                                       {"nul", std::string("a\0b", 3)}};
  for (const auto& [alias, name] : names) {
    store::UserRecord rec;
    rec.SetText(store::user_offset::kAliases, store::kAliasesCapacity, alias);
    rec.SetText(store::user_offset::kName, store::kNameCapacity, name);
    rec.SetByte(store::user_offset::kForwardOnly, static_cast<uint8_t>(g_records->size() % 2));
    g_records->push_back(rec);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  api::UserQuery query(text);
  for (const store::UserRecord& rec : *g_records) (void)query.Matches(rec);
  const size_t nl = text.find('\n');
  if (nl != std::string_view::npos && size < 64) {
    const std::string_view value = text.substr(0, nl);
    const std::string_view pattern = text.substr(nl + 1);
    if (api::LikeMatch(value, pattern) != SlowLike(value, pattern)) std::abort();
  }
  return 0;
}
