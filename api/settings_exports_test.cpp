#include "api/settings_exports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "antispam/antispam_module.h"
#include "api/library.h"
#include "api/marshal.h"
#include "api/property_names.h"
#include "api/test_installation.h"
#include "base/files/system_unit.h"
#include "base/record.h"
#include "base/test_support.h"
#include "store/config/config.h"
#include "store/config/schedule_record.h"
#include "store/config/settings_record.h"
#include "store/neighbours_fake.h"

namespace api {
namespace {

class SettingsExportsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(InitLibrary(inst_.path()), 0); }

  std::string GetText(int32_t id) {
    std::vector<char> buf(30000);
    int32_t n = GetConfigSettingImpl(id, buf.data(), static_cast<int32_t>(buf.size()));
    EXPECT_GE(n, 0) << "id " << id;
    return std::string(buf.data(), static_cast<size_t>(std::max(n, 0)));
  }
  uint32_t GetInt(int32_t id) {
    uint32_t v = 0;
    EXPECT_EQ(GetConfigSettingImpl(id, &v, 4), 4) << "id " << id;
    return v;
  }
  int32_t SetText(int32_t id, std::string_view text) {
    return SetConfigSettingImpl(id, text.data(), static_cast<int32_t>(text.size()));
  }

  TestInstallation inst_;
};

TEST(SettingsExportsNotInitialisedTest, EveryIdAnswersMinusFive) {
  TestInstallation inst(false);
  EXPECT_EQ(InitLibrary(inst.path()), kResultCannotRead);
  char buf[64];
  for (int32_t id : {11, 126, 170, 4096, 4097, 99999}) {
    EXPECT_EQ(GetConfigSettingImpl(id, buf, sizeof buf), kResultNotInitialised) << id;
    EXPECT_EQ(SetConfigSettingImpl(id, "x", 1), kResultNotInitialised) << id;
  }
  EXPECT_FALSE(HasUnsavedChanges());
}

// Which ids the exports really answer and accept, asked id by id: 332 can
// be read, and exactly the 16 listed below refuse a set. The id lists the
// library publishes agree with that.
TEST_F(SettingsExportsTest, IdsTheExportsAnswerAndAccept) {
  store::FakeAntivirus engines;  // so that the anti-virus ids answer
  engines.av_available = true;
  const std::vector<int32_t> kReadOnly = {170, 326, 327, 328, 329, 330, 331, 375,
                                          376, 377, 378, 379, 380, 381, 4096, 4098};
  std::vector<int32_t> readable, read_only;
  std::vector<char> buf(65536);
  for (int32_t id = -2; id < 8192; ++id) {
    if (GetConfigSettingImpl(id, buf.data(), static_cast<int32_t>(buf.size())) != kResultUnknown) readable.push_back(id);
  }
  for (int32_t id : readable) {
    // The value read is given back, so the record stays as it was.
    const int32_t n = GetConfigSettingImpl(id, buf.data(), static_cast<int32_t>(buf.size()));
    if (SetConfigSettingImpl(id, buf.data(), n) == kResultUnknown) read_only.push_back(id);
  }
  EXPECT_EQ(readable.size(), 332u);
  EXPECT_EQ(read_only, kReadOnly);
  EXPECT_EQ(ReadableSettingIds(), readable);
  std::vector<int32_t> writable;
  std::set_difference(readable.begin(), readable.end(), kReadOnly.begin(), kReadOnly.end(),
                      std::back_inserter(writable));
  EXPECT_EQ(WritableSettingIds(), writable);
}

#ifdef MAILSUITE_APICONST_FILE
// The generated constants unit, read by the property-name table, names every
// id the settings exports answer: the id's number finds a settings constant
// (not an account or domain one of the same number), the name finds the same
// id, and the type is the form in which the export exchanges the value.
// Forms of the ids that are no plain field, as the interface lists them.
TEST_F(SettingsExportsTest, GeneratedUnitNamesEveryIdTheExportsAnswer) {
  const std::string unit = base::ReadFileForTest(MAILSUITE_APICONST_FILE);
  ASSERT_FALSE(unit.empty()) << "the build should have generated " << MAILSUITE_APICONST_FILE;
  ASSERT_TRUE(base::ForceDirectories(inst_.path() + "/api/delphi"));
  base::WriteFileForTest(inst_.path() + "/api/delphi/apiconst.pas", unit);
  ResetPropertyTable();
  store::FakeAntivirus engines;
  engines.av_available = true;

  const std::map<int32_t, PropertyType> kExchanged = {
      {126, PropertyType::kInteger}, {170, PropertyType::kString},  {210, PropertyType::kString},
      {266, PropertyType::kString},  {326, PropertyType::kString},  {327, PropertyType::kString},
      {328, PropertyType::kString},  {329, PropertyType::kString},  {330, PropertyType::kInteger},
      {331, PropertyType::kString},  {364, PropertyType::kString},  {375, PropertyType::kInteger},
      {376, PropertyType::kInteger}, {377, PropertyType::kInteger}, {378, PropertyType::kInteger},
      {379, PropertyType::kInteger}, {380, PropertyType::kInteger}, {381, PropertyType::kInteger},
      {4096, PropertyType::kString}, {4097, PropertyType::kString}, {4098, PropertyType::kInteger}};
  std::vector<char> buf(65536);
  int answered = 0;
  for (int32_t id = 0; id < 8192; ++id) {
    if (GetConfigSettingImpl(id, buf.data(), static_cast<int32_t>(buf.size())) == kResultUnknown) continue;
    ++answered;
    base::Result<int32_t> at = FindProperty(std::to_string(id));
    ASSERT_TRUE(at.ok()) << "id " << id << " has no constant";
    std::optional<PropertyEntry> e = PropertyAt(*at);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->name.rfind("u_", 0), std::string::npos) << "id " << id << " resolves to " << e->name;
    base::Result<int32_t> by_name = FindProperty(e->name);
    ASSERT_TRUE(by_name.ok());
    EXPECT_EQ(*by_name, *at) << e->name;
    PropertyType want = PropertyType::kInteger;
    if (auto it = kExchanged.find(id); it != kExchanged.end()) {
      want = it->second;
    } else {
      const base::FieldDef* f = store::SettingsRecord::FieldById(id);
      ASSERT_NE(f, nullptr) << id;
      const bool text = f->kind == base::FieldKind::kShortText || f->kind == base::FieldKind::kRaw;
      want = text ? PropertyType::kString : PropertyType::kInteger;
    }
    EXPECT_EQ(static_cast<int>(e->type), static_cast<int>(want)) << e->name << " = " << id;
  }
  EXPECT_EQ(answered, 332);
  ResetPropertyTable();
}
#endif

TEST_F(SettingsExportsTest, TextBufferRules) {
  ASSERT_EQ(SetText(11, "mail.example.com"), 0);
  std::array<char, 20> buf;
  buf.fill('#');
  EXPECT_EQ(GetConfigSettingImpl(11, buf.data(), 16), 16);
  EXPECT_EQ(std::string(buf.data(), 16), "mail.example.com");
  EXPECT_EQ(buf[16], '#') << "no terminator";
  EXPECT_EQ(GetConfigSettingImpl(11, buf.data(), 15), kResultTooSmall);
  // A text given with a trailing zero byte and blanks is stored without them.
  ASSERT_EQ(SetConfigSettingImpl(11, "  host.example\0  ", 17), 0);
  EXPECT_EQ(GetText(11), "host.example");
  // Longer than the capacity: cut without notice.
  ASSERT_EQ(SetText(11, std::string(300, 'x')), 0);
  EXPECT_EQ(GetText(11).size(), 127u);
}

TEST_F(SettingsExportsTest, BooleansIntegersAndBlocks) {
  uint8_t b[10];
  EXPECT_EQ(GetConfigSettingImpl(230, b, 0), kResultTooSmall);  // a Boolean
  EXPECT_EQ(GetConfigSettingImpl(230, b, 10), 1);
  const uint32_t v256 = 256;
  ASSERT_EQ(SetConfigSettingImpl(230, &v256, 4), 0);
  EXPECT_EQ(GetConfigSettingImpl(230, b, 1), 1);
  EXPECT_EQ(b[0], 1);
  const uint8_t two = 2;
  ASSERT_EQ(SetConfigSettingImpl(230, &two, 1), 0);
  EXPECT_EQ(GetConfigSettingImpl(230, b, 1), 1);
  EXPECT_EQ(b[0], 2) << "a single byte is stored unchanged";

  const uint16_t port = 0x1234;
  ASSERT_EQ(SetConfigSettingImpl(27, &port, 2), 0);  // a 16-bit port
  std::array<uint8_t, 4> out;
  out.fill(0xEE);
  EXPECT_EQ(GetConfigSettingImpl(27, out.data(), 1), 1);
  EXPECT_EQ(out[0], 0x34);
  EXPECT_EQ(out[1], 0xEE);
  EXPECT_EQ(GetConfigSettingImpl(27, out.data(), 3), 3);
  EXPECT_EQ(out[1], 0x12);
  EXPECT_EQ(out[2], 0x00);

  std::vector<uint8_t> block(4096, 0xAB);
  EXPECT_EQ(GetConfigSettingImpl(148, block.data(), 2047), kResultTooSmall);
  EXPECT_EQ(GetConfigSettingImpl(148, block.data(), 4096), 2048);

  // A 284-byte schedule given 100 bytes: only the first 100 change.
  std::vector<uint8_t> full(284, 0x11), part(100, 0x22), back(284);
  ASSERT_EQ(SetConfigSettingImpl(149, full.data(), 284), 0);
  ASSERT_EQ(SetConfigSettingImpl(149, part.data(), 100), 0);
  ASSERT_EQ(GetConfigSettingImpl(149, back.data(), 284), 284);
  EXPECT_EQ(back[99], 0x22);
  EXPECT_EQ(back[100], 0x11);
}

TEST_F(SettingsExportsTest, SpecialIds) {
  uint32_t v;
  for (uint32_t set : {2u, 1u, 0u}) {
    ASSERT_EQ(SetConfigSettingImpl(126, &set, 4), 0);
    EXPECT_EQ(GetInt(126), set);
  }
  EXPECT_EQ(GetText(4096), "8.3.5");
  char five[5];
  EXPECT_EQ(GetConfigSettingImpl(4096, five, 5), 5);
  EXPECT_EQ(GetText(328), "3.1 (1.5)");
  EXPECT_EQ(GetText(170), store::TheConfig().GetFolders().config);
  EXPECT_EQ(GetText(266), store::TheConfig().GetFolders().install);
  EXPECT_EQ(SetConfigSettingImpl(170, "x", 1), kResultUnknown) << "read-only";
  EXPECT_EQ(SetConfigSettingImpl(4098, &v, 4), kResultUnknown) << "read-only";
  EXPECT_EQ(GetConfigSettingImpl(99999, &v, 4), kResultUnknown);
  EXPECT_EQ(SetConfigSettingImpl(99999, &v, 4), kResultUnknown);

  ASSERT_EQ(SetText(210, " node-a "), 0);
  EXPECT_EQ(GetText(210), "node-a");

  // 364: one character; an empty text stores 0, read back as one zero byte.
  ASSERT_EQ(SetText(364, "|"), 0);
  EXPECT_EQ(GetText(364), "|");
  ASSERT_EQ(SetText(364, ""), 0);
  EXPECT_EQ(GetText(364), std::string(1, '\0'));

  // No anti-virus engine: the reads fail; the migration status reads 0.
  EXPECT_EQ(GetConfigSettingImpl(329, &v, 4), kResultUnknown);
  EXPECT_EQ(GetInt(375), 0u);
  EXPECT_EQ(GetInt(381), 0u);
}

TEST_F(SettingsExportsTest, InstallFolderSetIsIgnoredButMarksUnsaved) {
  ASSERT_FALSE(HasUnsavedChanges());
  std::string before = GetText(266);
  EXPECT_EQ(SetText(266, "/elsewhere"), 0);
  EXPECT_EQ(GetText(266), before);
  EXPECT_TRUE(HasUnsavedChanges());
}

TEST_F(SettingsExportsTest, WholeRecordRoundTrips) {
  ASSERT_EQ(SetText(11, "round.trip.example"), 0);
  std::string text = GetText(4097);
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(SetText(11, "changed.example"), 0);
  ASSERT_EQ(SetText(4097, text), 0);
  EXPECT_EQ(GetText(11), "round.trip.example");
  EXPECT_EQ(GetText(4097), text);
}

TEST_F(SettingsExportsTest, AntivirusReadsStartAndStopTheEngines) {
  store::FakeAntivirus av;
  uint32_t v;
  EXPECT_EQ(GetConfigSettingImpl(331, &v, 4), kResultUnknown) << "no engine starts";
  av.av_available = true;
  av.av_info = {"12/13/26", "engine 7.1", 4242};
  av.calls.clear();
  EXPECT_EQ(GetText(331), "engine 7.1");
  EXPECT_EQ(av.calls, (std::vector<std::string>{"InitAntivirus", "GetAntivirusInfo", "DoneAntivirus"}));
  EXPECT_EQ(GetText(329), "12/13/26");
  EXPECT_EQ(GetInt(330), 4242u);
  // Engines that already run are left running.
  av.av_running = true;
  av.calls.clear();
  EXPECT_EQ(GetInt(330), 4242u);
  EXPECT_EQ(av.calls, (std::vector<std::string>{"GetAntivirusInfo"}));
}

TEST_F(SettingsExportsTest, SpamDatabaseAndMigrationStatus) {
  store::FakeAntiSpam spam;
  spam.spam_db_date = "12/01/26";
  spam.spam_db_other = "1523 words";
  EXPECT_EQ(GetText(326), "12/01/26");
  EXPECT_EQ(GetText(327), "1523 words");

  store::FakeDelivery pop3;
  for (uint32_t i = 0; i < 5; ++i) base::StoreLE<uint32_t>(pop3.status, i * 4, 100 + i);
  base::StoreLE<double>(pop3.status, 24, 7.9);
  base::StoreLE<double>(pop3.status, 32, -2.5);
  for (int32_t id = 375; id <= 379; ++id) EXPECT_EQ(GetInt(id), static_cast<uint32_t>(100 + id - 375)) << id;
  EXPECT_EQ(GetInt(380), 7u) << "truncated toward zero";
  EXPECT_EQ(static_cast<int32_t>(GetInt(381)), -2);
  EXPECT_EQ(pop3.status_calls, 7) << "the status is asked on every read";
}

// Ids 326 and 327 through the library's own anti-spam module and a word
// database file in the installation's anti-spam folder.
TEST_F(SettingsExportsTest, SpamDatabaseIdsReadTheInstallationsFile) {
  store::AntiSpamServices* previous = store::SetAntiSpamServices(&antispam::TheAntiSpam());
  ASSERT_TRUE(base::ForceDirectories(inst_.path() + "/spam"));
  base::WriteFileForTest(inst_.path() + "/spam/spam.db", "v\t2\t3\t2026/12/01\t1523 words\r\nword\t1\t2\r\n");
  EXPECT_EQ(GetText(326), "12/01/26");
  EXPECT_EQ(GetText(327), "1523 words");
  store::SetAntiSpamServices(previous);
}

// A caller that read the settings' schedule (149), added an item and set
// it while the process holds another writer's item loaded meanwhile: both
// items stay; a set of an item back to an earlier value is a change.
TEST_F(SettingsExportsTest, ASetScheduleWritesTheCallersItemsOntoTheHeldOne) {
  std::array<unsigned char, 284> mine{};
  ASSERT_EQ(GetConfigSettingImpl(149, mine.data(), 284), 284);
  const uint16_t before = static_cast<uint16_t>(mine[0] | (mine[1] << 8));
  ASSERT_LE(before, 5);
  // Another process's item, as a reload puts it into memory.
  const uint32_t offset = store::SettingsRecord::FieldById(149)->offset;
  store::TheConfig().WriteSettings([&](store::SettingsRecord& rec) {
    store::ScheduleRecord s;
    std::memcpy(s.data(), rec.data() + offset, 284);
    s.SetI32(store::ScheduleRecord::ItemOffset(before) + 16, 111);
    s.SetU16(0, static_cast<uint16_t>(before + 1));
    std::memcpy(rec.data() + offset, s.data(), 284);
    return 0;
  });
  store::ScheduleRecord added;
  std::memcpy(added.data(), mine.data(), 284);
  added.SetI32(store::ScheduleRecord::ItemOffset(before) + 16, 222);
  added.SetU16(0, static_cast<uint16_t>(before + 1));
  ASSERT_EQ(SetConfigSettingImpl(149, added.data(), 284), 0);
  std::array<unsigned char, 284> now{};
  ASSERT_EQ(GetConfigSettingImpl(149, now.data(), 284), 284);
  store::ScheduleRecord got;
  std::memcpy(got.data(), now.data(), 284);
  ASSERT_EQ(got.ItemCount(), before + 2) << "both items";
  EXPECT_EQ(got.GetI32(store::ScheduleRecord::ItemOffset(before) + 16), 111);
  EXPECT_EQ(got.GetI32(store::ScheduleRecord::ItemOffset(before + 1) + 16), 222);
  // x, y, x of the caller's item.
  for (int32_t v : {5, 6, 5}) {
    got.SetI32(store::ScheduleRecord::ItemOffset(before + 1) + 16, v);
    ASSERT_EQ(SetConfigSettingImpl(149, got.data(), 284), 0);
    store::ScheduleRecord back;
    ASSERT_EQ(GetConfigSettingImpl(149, back.data(), 284), 284);
    EXPECT_EQ(back.GetI32(store::ScheduleRecord::ItemOffset(before + 1) + 16), v);
  }
}

}  // namespace
}  // namespace api
