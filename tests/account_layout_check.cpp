// The account record's field tables against the independent Python writer
// and reader of the record and of "users.cfg" (tests/account_layout.py),
// which carries its own transcription of the layout and of the scramble
// table.
//
// - For each stored kind the script writes a record from a patterned blank
//   (every byte non-zero) with every field of the head and of the kind set,
//   and lists the values it set; the same values set through our tables on
//   the same blank must give the same 2848 bytes, reserved bytes untouched.
// - Records we scramble into a "users.cfg" decode in the script to our
//   values, reserved bytes included; a file the script writes reads back in
//   our accessors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "base/record.h"
#include "base/test_support.h"
#include "store/accounts/account_record.h"
#include "store/config/scramble.h"
#include "tests/run_capture.h"

namespace store {
namespace {

using base::FieldDef;
using base::FieldKind;

// Runs the script with `args`; its standard output (and error) in `output`.
int RunScript(const std::vector<std::string>& args, std::string* output) {
  std::vector<std::string> argv = {MAILSUITE_PYTHON, MAILSUITE_SOURCE_DIR "/tests/account_layout.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  const int rc = RunCapturing(argv, &out);
  if (output != nullptr) *output = out;
  if (rc != 0) std::printf("%s\n", out.c_str());
  return rc;
}

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> f;
  std::stringstream ss(line);
  std::string item;
  while (std::getline(ss, item, '\t')) f.push_back(item);
  return f;
}

// The script's name of a row's kind.
std::string ScriptKind(const FieldDef& f) {
  switch (f.kind) {
    case FieldKind::kByte: return "u8";
    case FieldKind::kBool: return "bool";
    case FieldKind::kUInt16: return "u16";
    case FieldKind::kInt32: return "i32";
    case FieldKind::kUInt32: return "u32";
    case FieldKind::kDouble: return "date";
    case FieldKind::kShortText: return "text";
    default: return "?";
  }
}

// Capacity as the script counts it: the text capacity, else the width.
uint32_t ScriptCapacity(const FieldDef& f) { return f.kind == FieldKind::kShortText ? f.capacity : base::FieldSize(f); }

std::vector<const FieldDef*> RowsOf(uint8_t kind) {
  std::vector<const FieldDef*> rows;
  for (const FieldDef& f : kAccountHeadFields) rows.push_back(&f);
  for (const FieldDef& f : UserFieldsOfKind(kind)) rows.push_back(&f);
  return rows;
}

std::vector<bool> Covered(uint8_t kind) {
  std::vector<bool> used(kUserRecordSize, false);
  for (const FieldDef* f : RowsOf(kind)) {
    for (uint32_t i = 0; i < base::FieldSize(*f); ++i) used[f->offset + i] = true;
  }
  return used;
}

UserRecord FromBytes(const std::string& bytes) {
  UserRecord rec;
  EXPECT_EQ(bytes.size(), kUserRecordSize);
  std::memcpy(rec.data(), bytes.data(), std::min(bytes.size(), kUserRecordSize));
  return rec;
}

std::string ToBytes(const UserRecord& rec) {
  return std::string(reinterpret_cast<const char*>(rec.data()), kUserRecordSize);
}

// The script's record of `kind` and ours, built from the same blank with the
// values the script chose. Fails the test on any disagreement of the tables.
struct Built {
  UserRecord script;
  UserRecord ours;
  UserRecord blank;
};

Built BuildBoth(uint8_t kind, const std::string& dir) {
  Built b;
  const std::string blank_file = dir + "/blank";
  const std::string built_file = dir + "/built" + std::to_string(kind);
  std::string listing;
  if (!base::ExistsForTest(blank_file)) {
    EXPECT_EQ(RunScript({"start", blank_file}, nullptr), 0);
  }
  EXPECT_EQ(RunScript({"build", std::to_string(kind), built_file}, &listing), 0);
  b.blank = FromBytes(base::ReadFileForTest(blank_file));
  b.script = FromBytes(base::ReadFileForTest(built_file));
  b.ours = b.blank;

  std::set<std::string> named;
  std::stringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f = SplitTabs(line);
    if (f.size() != 6) {
      ADD_FAILURE() << "kind " << int(kind) << ": bad line from the script: " << line;
      continue;
    }
    const std::string& name = f[0];
    named.insert(name);
    const FieldDef* row = FindUserField(kind, name);
    if (row == nullptr) {
      ADD_FAILURE() << "kind " << int(kind) << ": no row " << name;
      continue;
    }
    EXPECT_EQ(row->name, name) << "lookup by exact name";
    EXPECT_EQ(ScriptKind(*row), f[1]) << name << ": got kind " << ScriptKind(*row) << ", want " << f[1];
    EXPECT_EQ(std::to_string(row->offset), f[2]) << name << ": got offset " << row->offset << ", want " << f[2];
    EXPECT_EQ(std::to_string(ScriptCapacity(*row)), f[3]) << name << ": capacity";
    EXPECT_EQ(std::to_string(row->id), f[4]) << name << ": got id " << row->id << ", want " << f[4];
    base::FieldValue value;
    if (row->kind == FieldKind::kShortText) {
      std::optional<std::string> bytes = f[5] == "-" ? std::string() : base::TryUnhexForTest(f[5]);
      if (!bytes.has_value()) {
        ADD_FAILURE() << "bad hexadecimal from the script: " << line;
        continue;
      }
      value = *bytes;
    } else if (row->kind == FieldKind::kDouble) {
      value = std::strtod(f[5].c_str(), nullptr);
    } else {
      value = static_cast<int64_t>(std::strtoll(f[5].c_str(), nullptr, 10));
    }
    EXPECT_TRUE(b.ours.Set(*row, value)) << name;
  }
  for (const FieldDef* row : RowsOf(kind)) {
    EXPECT_TRUE(named.count(std::string(row->name)))
        << "kind " << int(kind) << ": our row " << row->name << " is not in the script's table";
  }
  return b;
}

TEST(AccountLayoutTest, RecordsOfEveryKindMatchTheScriptByteForByte) {
  base::TempDirForTest dir;
  ASSERT_FALSE(dir.path().empty());
  for (uint8_t kind = 0; kind <= 5; ++kind) {
    SCOPED_TRACE("kind " + std::to_string(kind));
    Built b = BuildBoth(kind, dir.path());
    std::vector<bool> used = Covered(kind);
    int shown = 0;
    for (size_t i = 0; i < kUserRecordSize; ++i) {
      uint8_t got = std::to_integer<uint8_t>(b.ours.data()[i]);
      uint8_t want = std::to_integer<uint8_t>(b.script.data()[i]);
      if (got != want && shown++ < 10) ADD_FAILURE() << "byte " << i << ": got " << int(got) << ", want " << int(want);
      if (!used[i]) {
        EXPECT_EQ(b.ours.data()[i], b.blank.data()[i]) << "our write changed reserved byte " << i;
        EXPECT_EQ(b.script.data()[i], b.blank.data()[i]) << "the script changed reserved byte " << i;
      }
    }
  }
}

// A JSON text of `s` (valid UTF-8 passes as it is).
std::string JsonText(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The script's view of `rec`: every field of its kind and the reserved runs
// that are not all zero.
std::string ExpectJson(const UserRecord& rec) {
  uint8_t kind = rec.Kind();
  std::string out = "{\"kind\": " + std::to_string(kind) + ", \"fields\": {";
  bool first = true;
  for (const FieldDef* f : RowsOf(kind)) {
    out += first ? "" : ", ";
    first = false;
    out += JsonText(f->name) + ": ";
    base::FieldValue v = rec.Get(*f);
    if (const auto* i = std::get_if<int64_t>(&v)) {
      // On/off bytes are compared as stored.
      out += std::to_string(f->kind == FieldKind::kBool ? rec.GetByte(f->offset) : *i);
    } else if (const auto* d = std::get_if<double>(&v)) {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.17g", *d);
      out += buf;
    } else {
      out += JsonText(std::get<std::string>(v));
    }
  }
  out += "}, \"reserved\": {";
  std::vector<bool> used = Covered(kind);
  first = true;
  for (size_t i = 0; i < kUserRecordSize;) {
    if (used[i]) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < kUserRecordSize && !used[i]) ++i;
    std::string run(reinterpret_cast<const char*>(rec.data()) + start, i - start);
    if (run.find_first_not_of('\0') == std::string::npos) continue;
    out += first ? "" : ", ";
    first = false;
    out += "\"" + std::to_string(start) + "\": \"" + base::HexForTest(run) + "\"";
  }
  return out + "}}";
}

std::string Scrambled(UserRecord rec) {
  ScrambleBuffer(rec.span(), 0);
  return ToBytes(rec);
}

TEST(AccountLayoutTest, TheScriptDecodesTheUsersFileWeWrite) {
  base::TempDirForTest dir;
  ASSERT_FALSE(dir.path().empty());
  std::vector<UserRecord> records;
  for (uint8_t kind = 0; kind <= 5; ++kind) records.push_back(BuildBoth(kind, dir.path()).ours);

  // An everyday user account from zero bytes, password in the cipher form.
  UserRecord user;
  user.SetText(user_offset::kAliases, kAliasesCapacity, "john;j.doe");
  user.SetText(user_offset::kName, kNameCapacity, "John Doe;sales");
  user.SetText(user_offset::kMailbox, kMailboxCapacity, "john");
  user.SetPassword("~#1A0B1C2D3E4F");
  user.SetText(user_offset::kMailboxFolder, kMailboxFolderCapacity, "example.com\\john\\");
  user.SetU16(user_offset::kNumberSendLimitHigh, 1);
  user.SetU16(user_offset::kNumberSendLimitLow, 4464);
  user.SetU32(user_offset::kExpiresIfInactive, (30u << 16) | 7u);
  user.SetDate(user_offset::kExpirationDate, 45292.5);
  records.push_back(user);
  // A list server is stored as a mailing list with its flag.
  UserRecord list;
  list.SetByte(user_offset::kAccountType, kMailingList);
  list.SetText(user_offset::kAliases, kAliasesCapacity, "news");
  list.SetBool(user_offset::kListServer, true);
  records.push_back(list);

  std::string file;
  std::string expect = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    file += Scrambled(records[i]);
    expect += (i == 0 ? "" : ",\n") + ExpectJson(records[i]);
  }
  expect += "]";
  const std::string users = dir.path() + "/users.cfg";
  const std::string want = dir.path() + "/expect.json";
  base::WriteFileForTest(users, file);
  base::WriteFileForTest(want, expect);
  EXPECT_EQ(RunScript({"check", users, want}, nullptr), 0);

  // The spot values, spelled out, so that a shared mistake of ExpectJson and
  // the tables cannot hide.
  std::string decoded;
  ASSERT_EQ(RunScript({"decode", users}, &decoded), 0);
  for (const char* needle : {"\"Password\": \"~#1A0B1C2D3E4F\"", "\"Aliases\": \"john;j.doe\"",
                             "\"NumberSendLimitHigh\": 1", "\"NumberSendLimitLow\": 4464",
                             "\"ExpiresIfInactive\": 1966087", "\"ListServer\": 1", "\"trailing_bytes\": 0"}) {
    EXPECT_NE(decoded.find(needle), std::string::npos) << "want " << needle;
  }
}

TEST(AccountLayoutTest, WeReadTheUsersFileTheScriptWrites) {
  base::TempDirForTest dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string in = dir.path() + "/in.json";
  const std::string users = dir.path() + "/users.cfg";
  base::WriteFileForTest(in, R"({"records": [
    {"kind": 0, "fields": {"Aliases": "mary;m.smith", "Mailbox": "mary", "Password": "~#1FFEE",
                           "MailboxFolder": "example.com\\mary\\", "LimitMailboxSizeValue": -5,
                           "ExpirationDate": 45000.25, "ServicesAccess": 129, "DefaultFolder": "Work;!"},
     "reserved": {"1744": "0102"}},
    {"kind": 3, "fields": {"Aliases": "pager", "NotifyFilterFile": "pager.flt", "NotifyBodyLength": 160}},
    {"kind": 4, "fields": {"Aliases": "route", "RouteKind": 2, "RouteTarget": "relay.example.net",
                           "RouteFilterFile": "route.flt"}}]})");
  ASSERT_EQ(RunScript({"encode", in, users}, nullptr), 0);
  std::string data = base::ReadFileForTest(users);
  ASSERT_EQ(data.size(), 3 * kUserRecordSize);
  std::vector<UserRecord> recs;
  for (size_t i = 0; i < 3; ++i) {
    recs.push_back(FromBytes(data.substr(i * kUserRecordSize, kUserRecordSize)));
    ScrambleBuffer(recs.back().span(), 0);
  }
  const UserRecord& mary = recs[0];
  EXPECT_EQ(mary.Kind(), kUserAccount);
  EXPECT_EQ(mary.PrimaryAlias(), "mary");
  EXPECT_EQ(mary.Mailbox(), "mary");
  EXPECT_EQ(mary.Password(), "~#1FFEE");
  EXPECT_EQ(mary.MailboxFolder(), "example.com\\mary\\");
  EXPECT_EQ(mary.DefaultFolder(), "Work;!");
  EXPECT_EQ(mary.GetI32(user_offset::kLimitMailboxSizeValue), -5);
  EXPECT_EQ(mary.GetDate(user_offset::kExpirationDate), 45000.25);
  EXPECT_EQ(mary.GetByte(user_offset::kServicesAccess), 129);
  EXPECT_EQ(mary.GetByte(1744), 1) << "a reserved byte comes through as it is";
  EXPECT_EQ(mary.GetByte(1745), 2);
  EXPECT_EQ(recs[1].Kind(), kNotificationAccount);
  EXPECT_EQ(recs[1].GetText(user_offset::kNotifyFilterFile, kSideFileCapacity), "pager.flt");
  EXPECT_EQ(std::get<int64_t>(recs[1].Get(*FindUserField(kNotificationAccount, "NotifyBodyLength"))), 160);
  EXPECT_EQ(recs[2].GetText(user_offset::kRouteFilterFile, kSideFileCapacity), "route.flt");
  EXPECT_EQ(std::get<std::string>(recs[2].Get(*FindUserFieldById(kRouteAccount, 193))), "relay.example.net");
  EXPECT_EQ(recs[2].GetByte(516), 2);
}

}  // namespace
}  // namespace store
