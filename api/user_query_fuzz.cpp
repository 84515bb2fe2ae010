// libFuzzer target for the account query language: any query text is
// compiled against a small property-name table and tested against a few
// account records (values with quotes, "u_", wildcards, NUL bytes and
// UTF-8); the input is also split at its first newline into a value and a
// LIKE pattern. Nothing may crash, hang or read out of bounds; the pattern
// matcher must agree with a plain table-driven one.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/account_exports.h"
#include "api/library.h"
#include "api/user_query.h"
#include "base/fuzz_support.h"
#include "store/accounts/account_record.h"
#include "store/config/locks.h"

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

// The LIKE rule written the obvious way, as a table: match[i][j] says
// whether the value from byte i on matches the pattern from byte j on.
bool SlowLike(std::string_view v, std::string_view p) {
  std::vector<std::vector<char>> match(v.size() + 1, std::vector<char>(p.size() + 1, 0));
  match[v.size()][p.size()] = 1;
  for (size_t i = v.size() + 1; i-- > 0;) {
    for (size_t j = p.size(); j-- > 0;) {
      const size_t next = i < v.size() ? i + CharLen(v, i) : i;
      if (p[j] == '%') {
        match[i][j] = match[i][j + 1] || (i < v.size() && match[next][j]);
      } else if (i < v.size()) {
        match[i][j] = p[j] == '_' ? match[next][j + 1] : p[j] == v[i] && match[i + 1][j + 1];
      }
    }
  }
  return match[0][0];
}

}  // namespace

// The names the queries use, in the form of the published constants file.
constexpr std::string_view kConstants =
    "unit apiconst;\r\nconst\r\n"
    "  u_AccountType = 0; // integer\r\n"
    "  u_FullName = 2; // string\r\n"
    "  u_Aliases = 3; // string\r\n"
    "  u_ExpirationDate = 19; // date\r\n"
    "  u_MaxMessageSize = 27; // integer\r\n"
    "  u_Password = 33; // string\r\n"
    "  u_ForwardOnly = 44; // integer\r\n";

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& root = base::FuzzScratchDir();
  mkdir((root + "/config").c_str(), 0755);
  mkdir((root + "/api").c_str(), 0755);
  mkdir((root + "/api/delphi").c_str(), 0755);
  base::WriteFileForFuzz(root + "/config/settings.cfg", "");
  base::WriteFileForFuzz(root + "/api/delphi/apiconst.pas", kConstants);
  store::CreateLocks(true);
  base::FuzzCheck(api::InitLibrary(root) == 0);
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
    base::FuzzCheck(api::LikeMatch(value, pattern) == SlowLike(value, pattern));
  }
  return 0;
}
