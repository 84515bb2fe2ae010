// The account query language against SQLite: tests/user_query_sqlite.py
// gives a fixture domain's accounts and, for a table of queries, the
// accounts SQLite selects with the same conditions written in SQL (its LIKE
// for LIKE). The accounts are added through the account exports and every
// query is walked through the enumeration exports; the sets must be equal,
// in file order.
#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <string>
#include <vector>

#include "api/account_exports.h"
#include "api/domain_exports.h"
#include "api/library.h"
#include "api/property_names.h"
#include "api/settings_exports.h"
#include "api/test_installation.h"
#include "api/user_query.h"
#include "base/ascii.h"
#include "base/files/system_unit.h"
#include "base/test_support.h"
#include "store/accounts/account_record.h"
#include "store/config/config_text.h"
#include "tests/run_capture.h"

namespace {

// Passed as the record size in each account call below; the 2848-byte arrays used as records are
// spelled out separately, so the two must be kept in step.
constexpr int32_t kLen = api::kAccountRecordLength;

// A line with n tabs yields n + 1 fields, empty ones included: "q\t" gives {"q", ""}, so a query
// that selects nobody still has the two fields checked below. A final newline adds no extra line.
std::vector<std::vector<std::string>> TabLines(const std::string& text) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
      const size_t tab = line.find('\t', start);
      // On the last field tab is npos, and npos - start is still at least the length left, so
      // substr stops at the end of the line.
      fields.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    out.push_back(std::move(fields));
  }
  return out;
}

// A failed ASSERT here leaves only this helper; the test records the failure and carries on with
// the next setting.
void SetText(std::array<std::byte, 2848>& rec, int32_t id, const std::string& v) {
  ASSERT_EQ(api::SetUserSettingImpl(rec.data(), kLen, id, v.data(), static_cast<int32_t>(v.size())), 0) << id;
}

// The setter gets the address of a four-byte integer with a size of `bytes`; with 1, the first
// byte is the low one on a little-endian machine, so a flag of 1 arrives as 1.
void SetNumber(std::array<std::byte, 2848>& rec, int32_t id, const std::string& v, int32_t bytes) {
  const int32_t n = std::stoi(v);
  ASSERT_EQ(api::SetUserSettingImpl(rec.data(), kLen, id, &n, bytes), 0) << id;
}

TEST(UserQueryAgainstSqlite, EveryQuerySelectsWhatSqliteSelects) {
  api::TestInstallation inst;
  api::ResetPropertyTable();
  ASSERT_TRUE(base::ForceDirectories(inst.path() + "/api/delphi"));
  base::WriteFileForTest(inst.path() + "/api/delphi/apiconst.pas", base::ReadFileForTest(MAILSUITE_APICONST_FILE));
  ASSERT_EQ(api::InitLibrary(inst.path()), 0);
  const std::string mail = "mail\\";
  ASSERT_EQ(api::SetConfigSettingImpl(23, mail.data(), static_cast<int32_t>(mail.size())), 0);
  std::array<std::byte, 913> domain{};
  ASSERT_EQ(api::AddDomainImpl("example.com", domain.data(), 913), 0);

  std::string out;
  ASSERT_EQ(RunCapturing({MAILSUITE_PYTHON, MAILSUITE_USER_QUERY_SCRIPT, "accounts"}, &out), 0) << out;
  const auto accounts = TabLines(out);
  // Keeps a script that prints little or nothing from passing with hardly any accounts to compare.
  ASSERT_GT(accounts.size(), 40u);
  for (const auto& a : accounts) {
    ASSERT_EQ(a.size(), 6u);
    // Zeroed anew for each account, so no setting carries over from the one before.
    std::array<std::byte, 2848> rec{};
    SetText(rec, 3, a[0]);
    SetText(rec, 2, a[1]);
    SetText(rec, 33, "pw-" + a[0]);
    SetNumber(rec, 44, a[2], 1);  // ForwardOnly
    SetNumber(rec, 59, a[3], 1);  // NoMailingList
    SetNumber(rec, 63, a[4], 1);  // SpamIndexEnabled
    SetNumber(rec, 27, a[5], 4);  // MaxMessageSize
    ASSERT_EQ(api::AddUserImpl("example.com", rec.data(), kLen), 0) << a[0];
  }

  ASSERT_EQ(RunCapturing({MAILSUITE_PYTHON, MAILSUITE_USER_QUERY_SCRIPT, "expect"}, &out), 0) << out;
  const auto queries = TabLines(out);
  ASSERT_GE(queries.size(), 20u);
  for (const auto& q : queries) {
    ASSERT_EQ(q.size(), 2u) << "a line of the script: " << (q.empty() ? "" : q[0]);
    void* h = nullptr;
    ASSERT_TRUE(api::InitUsersQueryImpl(&h, "example.com", q[0].c_str())) << q[0];
    std::string got;
    store::UserRecord rec;
    // Joins the first alias of each match in lower case, so Ann then Bob gives "ann,bob" and no
    // match gives "". The comparison is of whole strings, so a different order fails too.
    while (api::NextUserImpl(h, rec.data(), kLen)) {
      got += (got.empty() ? "" : ",") + base::LowerAscii(store::FirstItem(rec.Aliases()));
    }
    api::DoneUsersImpl(h);
    // Not fatal, so one mismatch does not hide the queries after it.
    EXPECT_EQ(got, q[1]) << "query: " << q[0];
  }
}

}  // namespace
