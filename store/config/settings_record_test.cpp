/*
 * Checks the settings record from two sides: the table of field rows that describes its bytes, and
 * the record object that reads and writes through those rows. The table tests walk the rows for
 * gaps, overlaps and lookups by id or offset, then compare chosen rows with values written out by
 * hand. The record tests start mostly from seeded random bytes, so a byte that changes or stays by
 * mistake shows up against a known copy. Loading and saving go through the scrambled stored image,
 * and the last tests pin down number and text encoding.
 */
#include "store/config/settings_record.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "store/config/scramble.h"

namespace store {
namespace {

using base::FieldDef;
using base::FieldKind;
namespace so = settings_offset;

// The same seed gives the same bytes, so a failure repeats. Length bytes of text fields are random
// too and may exceed the field's capacity, so the record suits byte comparisons rather than
// reading texts.
SettingsRecord RandomRecord(uint32_t seed) {
  std::mt19937 gen(seed);
  SettingsRecord rec;
  for (std::byte& b : rec.span()) b = static_cast<std::byte>(gen() & 0xFF);
  return rec;
}

TEST(SettingsFields, CoverEveryByteOnce) {
  std::vector<int> owners(kSettingsSize, 0);
  uint32_t previous_end = 0;
  for (const FieldDef& f : kSettingsFields) {
    // Rows must stand in offset order with no gap. A short text takes one length byte more than
    // its capacity: the server name, capacity 127 at offset 0, ends at 128, where the next row
    // begins.
    EXPECT_EQ(f.offset, previous_end) << f.name << ": got offset " << f.offset << ", want " << previous_end;
    previous_end = f.offset + base::FieldSize(f);
    // The second bound keeps the index inside the vector when a row runs past the record; the
    // check of the final end still reports such a row.
    for (uint32_t i = f.offset; i < f.offset + base::FieldSize(f) && i < kSettingsSize; ++i) {
      ++owners[i];
    }
  }
  EXPECT_EQ(previous_end, kSettingsSize);
  for (size_t i = 0; i < kSettingsSize; ++i) {
    ASSERT_EQ(owners[i], 1) << "byte " << i << " belongs to " << owners[i] << " rows, want 1";
  }
}

TEST(SettingsFields, EveryIdReachableAndNamesUnique) {
  std::set<int32_t> ids;
  std::set<std::string_view> names;
  for (const FieldDef& f : kSettingsFields) {
    // Names are checked before rows without an id are skipped, so those rows need a unique,
    // non-empty name as well.
    EXPECT_TRUE(names.insert(f.name).second) << "name " << f.name << " twice";
    EXPECT_FALSE(f.name.empty()) << "row at " << f.offset;
    if (f.id < 0) {
      EXPECT_EQ(f.id, -1) << f.name;
      continue;
    }
    EXPECT_TRUE(ids.insert(f.id).second) << "id " << f.id << " twice";
    const FieldDef* found = SettingsRecord::FieldById(f.id);
    ASSERT_NE(found, nullptr) << "id " << f.id;
    // Compares addresses: the lookup must return the table's own row, not an equal copy. This
    // works because the loop takes the rows by reference.
    EXPECT_EQ(found, &f) << "id " << f.id << ": got row " << found->name << ", want " << f.name;
    EXPECT_EQ(SettingsRecord::FieldAtOffset(f.offset), &f) << f.name;
  }
  // Every row of the layout with an id, the second byte of id 126 excepted.
  EXPECT_EQ(ids.size(), 314u);
}

TEST(SettingsFields, IdsThatAreNotFields) {
  // Ids the management interface handles itself, and impossible ones.
  for (int32_t id : {-1, 0, 1, 10, 170, 210, 4096, 4097, 100000}) {
    // Rows without an id carry -1 in the table, so a plain search for -1 would find one of them;
    // the lookup has to refuse it.
    EXPECT_EQ(SettingsRecord::FieldById(id), nullptr) << "id " << id;
  }
  // Only the first byte of a field finds its row. Offset 1 is the first text byte of the server
  // name, and kSettingsSize is one past the last byte.
  EXPECT_EQ(SettingsRecord::FieldAtOffset(1), nullptr) << "inside the server name";
  EXPECT_EQ(SettingsRecord::FieldAtOffset(kSettingsSize), nullptr);
}

TEST(SettingsFields, HandCheckedRows) {
  struct Row {
    int32_t id;
    uint32_t offset;
    FieldKind kind;
    uint32_t capacity;
    std::string_view name;
  };
  const Row rows[] = {
      {11, 0, FieldKind::kShortText, 127, "ServerName"},
      {176, 152, FieldKind::kBool, 1, "NoDatabaseLock"},
      {184, 160, FieldKind::kUInt16, 2, "Setting184"},
      {228, 233, FieldKind::kInt32, 4, "AccountCacheSize"},  // odd offset, packed
      {21, 255, FieldKind::kByte, 1, "DatabaseAllowed"},
      {97, 2356, FieldKind::kShortText, 255, "DatabaseConnection"},
      {107, 3255, FieldKind::kShortText, 125, "LogDatabase"},
      {154, 3385, FieldKind::kShortText, 240, "Setting154"},
      {126, 3900, FieldKind::kBool, 1, "Choice126A"},  // the id's first byte
      {148, 4840, FieldKind::kRaw, 2048, "Block148"},
      {236, 19989, FieldKind::kShortText, 50, "Setting236"},
      {4098, 22122, FieldKind::kByte, 1, "Platform"},
      {319, 22223, FieldKind::kShortText, 63, "SRSText"},
      {364, 24186, FieldKind::kByte, 1, "LookupSeparator"},  // a character
      {382, 24471, FieldKind::kRaw, 284, "Schedule382"},
  };
  for (const Row& r : rows) {
    const FieldDef* f = SettingsRecord::FieldById(r.id);
    // Stops the test here because the following lines dereference the row.
    ASSERT_NE(f, nullptr) << "id " << r.id;
    EXPECT_EQ(f->offset, r.offset) << "id " << r.id;
    EXPECT_EQ(f->kind, r.kind) << "id " << r.id;
    EXPECT_EQ(f->capacity, r.capacity) << "id " << r.id;
    EXPECT_EQ(f->name, r.name) << "id " << r.id;
  }
  struct Unnamed {
    uint32_t offset;
    FieldKind kind;
    uint32_t size;
  };
  const Unnamed unnamed[] = {
      {128, FieldKind::kRaw, 20},
      {so::kChoice126B, FieldKind::kBool, 1},
      {so::kDomainEntryCount, FieldKind::kInt32, 4},
      {so::kLegacyDomainList, FieldKind::kRaw, 12800},
      {so::kPathDelimiter, FieldKind::kByte, 1},
      {so::kWord24755, FieldKind::kUInt16, 2},
      {24757, FieldKind::kRaw, 1},
  };
  // These rows have no id, so the offset is the only way to reach them. Their size is compared
  // instead of their capacity.
  for (const Unnamed& u : unnamed) {
    const FieldDef* f = SettingsRecord::FieldAtOffset(u.offset);
    ASSERT_NE(f, nullptr) << "offset " << u.offset;
    EXPECT_EQ(f->id, -1) << "offset " << u.offset;
    EXPECT_EQ(f->kind, u.kind) << "offset " << u.offset;
    EXPECT_EQ(base::FieldSize(*f), u.size) << "offset " << u.offset;
  }
}

// Works by subtraction: each expected field is compared in the record and then cleared in a copy.
// Whatever is still non-zero in the copy was set without being listed, so a new built-in value
// needs its own entry here.
TEST(InitialSettings, BuiltInContent) {
  const SettingsRecord rec = InitialSettings();
  struct Want {
    uint32_t offset;
    base::FieldValue value;
  };
  const Want wants[] = {
      {0, std::string("mail.example.invalid")},
      {196, int64_t{1}},
      {237, int64_t{1}},
      {238, int64_t{1}},
      {246, int64_t{1}},
      {247, int64_t{1}},
      {254, int64_t{1}},
      {255, int64_t{1}},
      {256, std::string("temp\\")},
      {512, std::string("mail\\")},
      {768, std::string("logs\\")},
      {1032, int64_t{60}},
      {1047, int64_t{1}},
      {1432, int64_t{1}},
      {1448, int64_t{7}},
      {1464, int64_t{1}},
      {1472, int64_t{1}},
      {1477, std::string("MAILER-DAEMON")},
      {1509, std::string("Mail Delivery Subsystem")},
      {1542, int64_t{0}},  // SingleProcessor: off in a new installation
      {2869, int64_t{3}},
      {3633, int64_t{1}},
      {3634, int64_t{1}},
      {3635, int64_t{2}},
      {4576, int64_t{1}},
      {4577, std::string("127.0.0.1;192.168.*.*;10.*.*.*;172.16-31.*.*")},
      {6888, int64_t{1}},
      {6890, int64_t{1}},
      {7001, int64_t{1}},
      {7004, int64_t{45}},
      {7005, int64_t{1}},
      {20436, int64_t{5}},
      {20440, int64_t{10}},
  };
  SettingsRecord rest = rec;
  for (const Want& w : wants) {
    const FieldDef* f = SettingsRecord::FieldAtOffset(w.offset);
    ASSERT_NE(f, nullptr) << "offset " << w.offset;
    // The value is a variant, so its type has to match too: flags, bytes and wider numbers are all
    // expected as int64_t, texts as std::string.
    EXPECT_EQ(rec.Get(*f), w.value) << f->name;
    // Clear what was checked, so only unexpected bytes stay.
    ASSERT_TRUE(rest.Set(*f, std::holds_alternative<std::string>(w.value) ? base::FieldValue(std::string())
                                                                          : base::FieldValue(int64_t{0})));
  }
  for (size_t i = 0; i < kSettingsSize; ++i) {
    ASSERT_EQ(rest.span()[i], std::byte{0}) << "byte " << i << " of the built-in content is set";
  }
}

TEST(SettingsRecord, StoredImageRoundTripKeepsEveryByte) {
  const SettingsRecord original = RandomRecord(11);
  SettingsRecord::Bytes image = original.StoredImage();
  // Without this check, scrambling that did nothing would still pass the round trip.
  EXPECT_FALSE(std::equal(image.begin(), image.end(), original.span().begin())) << "the stored image is not scrambled";
  SettingsRecord loaded;
  EXPECT_EQ(loaded.LoadStored(image), kSettingsSize);
  EXPECT_TRUE(loaded == original);
  // The stored image is the record scrambled at phase 0.
  ScrambleBuffer(image, 0);
  // A second pass with the same phase restores the plain bytes, so scrambling is its own inverse.
  EXPECT_TRUE(std::equal(image.begin(), image.end(), original.span().begin()));
}

TEST(SettingsRecord, WritingFieldsLeavesReservedBytesAlone) {
  const SettingsRecord before = RandomRecord(12);
  SettingsRecord rec = before;
  std::mt19937 gen(13);
  for (const FieldDef& f : kSettingsFields) {
    // Reserved means raw and without an id. Rows without an id but of another kind, such as the
    // second byte of id 126, are still written.
    if (f.id < 0 && f.kind == FieldKind::kRaw) continue;
    // Texts and raw blocks get half their capacity, and numbers stay within 0 to 127, so the value
    // fits even a one-byte field.
    base::FieldValue v = f.kind == FieldKind::kShortText || f.kind == FieldKind::kRaw
                             ? base::FieldValue(std::string(f.capacity / 2, 'x'))
                             : base::FieldValue(static_cast<int64_t>(gen() & 0x7F));
    ASSERT_TRUE(rec.Set(f, v)) << f.name;
  }
  // Runs after all the writes, so a write that spills over is caught whether the reserved block
  // lies before or after the written field.
  for (const FieldDef& f : kSettingsFields) {
    if (f.id >= 0 || f.kind != FieldKind::kRaw) continue;
    for (uint32_t i = f.offset; i < f.offset + f.capacity; ++i) {
      ASSERT_EQ(rec.span()[i], before.span()[i]) << "reserved byte " << i << " changed";
    }
  }
}

TEST(SettingsRecord, LoadStoredPrefixOfShortAndLongFiles) {
  const SettingsRecord file_content = RandomRecord(21);
  const SettingsRecord previous = RandomRecord(22);
  const SettingsRecord::Bytes image = file_content.StoredImage();
  struct Case {
    size_t file_size;
    const char* reason;
  };
  const Case cases[] = {
      {0, "empty file changes nothing"},
      {1, nullptr},
      {kSettingsLegacySize, "older version fills its prefix"},
      {kSettingsSize - 1, nullptr},
      {kSettingsSize, nullptr},
      {kSettingsSize + 100, "bytes past the record are ignored"},
  };
  for (const Case& c : cases) {
    std::vector<std::byte> file(image.begin(), image.end());
    // Cuts the image to the wanted size, or pads it with 0x5A when the file is longer than the
    // record.
    file.resize(c.file_size, std::byte{0x5A});
    // Starts from other random content, so bytes beyond the loaded prefix can be told from cleared
    // ones. With a file of 1 byte, byte 0 comes from the file and the rest keeps its previous
    // value.
    SettingsRecord rec = previous;
    size_t taken = rec.LoadStored(file);
    size_t want = std::min(c.file_size, kSettingsSize);
    EXPECT_EQ(taken, want) << "size " << c.file_size;
    for (size_t i = 0; i < kSettingsSize; ++i) {
      std::byte expected = i < want ? file_content.span()[i] : previous.span()[i];
      ASSERT_EQ(rec.span()[i], expected) << "size " << c.file_size << " byte " << i << (c.reason ? c.reason : "");
    }
  }
}

TEST(SettingsRecord, TypedAccessorsAreLittleEndian) {
  SettingsRecord rec;
  rec.SetI32(so::kLogBufferSize, -2);
  rec.SetU16(so::kSMTPPort, 0x1234);
  rec.SetU32(so::kDNSCacheSize, 0x01020304u);
  const auto bytes = rec.span();
  // -2 is 0xFFFFFFFE in 32 bits, so the lowest address holds 0xFE and the next three 0xFF.
  EXPECT_EQ(bytes[so::kLogBufferSize], std::byte{0xFE});
  EXPECT_EQ(bytes[so::kLogBufferSize + 3], std::byte{0xFF});
  EXPECT_EQ(bytes[so::kSMTPPort], std::byte{0x34});
  EXPECT_EQ(bytes[so::kSMTPPort + 1], std::byte{0x12});
  EXPECT_EQ(bytes[so::kDNSCacheSize], std::byte{0x04});
  EXPECT_EQ(rec.GetI32(so::kLogBufferSize), -2);
  EXPECT_EQ(rec.GetU32(so::kLogBufferSize), 0xFFFFFFFEu);
  EXPECT_EQ(rec.GetU16(so::kSMTPPort), 0x1234);
  rec.SetByte(so::kSetting365, 7);
  // Any non-zero byte reads as true, here 7, while SetBool stores exactly 1.
  EXPECT_TRUE(rec.GetBool(so::kSetting365));
  EXPECT_EQ(rec.GetByte(so::kSetting365), 7);
  rec.SetBool(so::kSetting365, true);
  EXPECT_EQ(rec.GetByte(so::kSetting365), 1);
}

TEST(SettingsRecord, TextsAreCutAndClamped) {
  // Random bytes and the texts of earlier cases lie in the field, so a tail that is not cleared
  // becomes visible.
  SettingsRecord rec = RandomRecord(31);
  const FieldDef& alias = *SettingsRecord::FieldById(73);  // text 31
  struct Case {
    std::string in;
    std::string want;
    const char* reason;
  };
  const Case cases[] = {
      {"", "", nullptr},
      {"MAILER-DAEMON", "MAILER-DAEMON", nullptr},
      {std::string(31, 'a'), std::string(31, 'a'), "exactly the capacity"},
      {std::string(40, 'b'), std::string(31, 'b'), "cut to the capacity"},
      {std::string(30, 'c') + "\xC3\xA9", std::string(30, 'c'), "never split a UTF-8 sequence"},
  };
  for (const Case& c : cases) {
    rec.SetText(alias.offset, alias.capacity, c.in);
    // In the last case 30 letters and a two-byte character make 32 bytes. Cutting at 31 would
    // leave half the character, so the text ends at 30.
    EXPECT_EQ(rec.GetText(alias.offset, alias.capacity), c.want) << (c.reason ? c.reason : c.in.c_str());
    // The length byte comes first, so the tail starts at offset + 1 + length and ends at offset +
    // capacity inclusive. A 13-byte text leaves 18 bytes to check, a full one none.
    for (uint32_t i = alias.offset + 1 + c.want.size(); i <= alias.offset + alias.capacity; ++i) {
      ASSERT_EQ(rec.span()[i], std::byte{0}) << "tail byte " << i << " not cleared";
    }
  }
  // A stored length above the capacity reads as the capacity.
  rec.SetText(alias.offset, alias.capacity, std::string(31, 'z'));
  // Overwrites only the length byte. Without the clamp, reading 200 bytes would run into the
  // fields that follow.
  rec.SetByte(alias.offset, 200);
  EXPECT_EQ(rec.GetText(alias.offset, alias.capacity), std::string(31, 'z'));
}

}  // namespace
}  // namespace store
