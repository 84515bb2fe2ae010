/*
 * Checks the byte layout of an account record and the lookup and text code that sits on it. A
 * field row gives a name, offset, kind and capacity. The layout tests walk the rows of the head
 * table and one kind's table, while the lookup tests fetch a row by name or id. Set and Get then
 * use such a row to reach the record's bytes. The tests share no records, so they can run in any
 * order.
 */
#include "store/accounts/account_record.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace store {
namespace {

using base::FieldDef;
using base::FieldKind;

// A record whose every byte is non-zero and differs from its neighbours.
UserRecord Patterned() {
  UserRecord rec;
  // The result lies in 1 to 251, so a stray zero written anywhere shows up. The first bytes are
  // 90, 241 and 141. The pattern repeats after 251 bytes.
  for (size_t i = 0; i < kUserRecordSize; ++i) rec.data()[i] = static_cast<std::byte>((i * 151 + 89) % 251 + 1);
  return rec;
}

// Head rows come first, then the rows of the given kind. Offsets in both count from the start of
// the record, so a test can mark them in one map.
std::vector<std::span<const FieldDef>> TablesOfKind(uint8_t kind) {
  return {std::span<const FieldDef>(kAccountHeadFields), UserFieldsOfKind(kind)};
}

TEST(AccountRecordTest, RowsOfHeadAndKindCoverDistinctBytes) {
  // Kind 6 is not walked here, because it reads the mailing-list table, as the lookup cases below
  // show.
  for (uint8_t kind = 0; kind <= 5; ++kind) {
    // Holds the name of the last row to claim each byte, so that a failure can print both rows of
    // an overlap. Null means unclaimed.
    std::vector<const char*> owner(kUserRecordSize, nullptr);
    for (std::span<const FieldDef> table : TablesOfKind(kind)) {
      for (const FieldDef& f : table) {
        // Must be an ASSERT and come before the loop: a row ending past the record would index
        // owner out of bounds.
        ASSERT_LE(f.offset + base::FieldSize(f), kUserRecordSize) << f.name;
        for (uint32_t i = f.offset; i < f.offset + base::FieldSize(f); ++i) {
          EXPECT_EQ(owner[i], nullptr) << "kind " << int(kind) << ": byte " << i << " in " << f.name << " and "
                                       << owner[i];
          owner[i] = f.name.data();
        }
      }
    }
  }
}

// The user kind lists every reserved run; together with the rows they make
// up the whole record, so a wrong width anywhere shows here.
TEST(AccountRecordTest, UserAccountReservedRunsAreExactlyTheListedOnes) {
  struct Run {
    uint32_t offset, size;
  };
  // Pairs of offset and size: {646, 2} stands for bytes 646 and 647, and {1744, 64} for 1744 to
  // 1807. A field added inside a run needs that run shortened, split or removed here.
  const Run kReserved[] = {{1, 1},    {646, 2},  {657, 1},  {659, 1},   {758, 2},  {768, 1},  {1017, 1},
                           {1020, 2}, {1023, 1}, {1286, 2}, {1744, 64}, {2321, 3}, {2329, 3}, {2720, 128}};
  std::vector<bool> used(kUserRecordSize, false);
  for (std::span<const FieldDef> table : TablesOfKind(kUserAccount)) {
    for (const FieldDef& f : table) {
      // Two rows marking the same byte leave no trace in this map; the overlap test above catches
      // that.
      for (uint32_t i = 0; i < base::FieldSize(f); ++i) used[f.offset + i] = true;
    }
  }
  std::vector<bool> want(kUserRecordSize, true);
  for (const Run& r : kReserved) {
    for (uint32_t i = 0; i < r.size; ++i) want[r.offset + i] = false;
  }
  // Comparing both ways finds a row that is too wide (got field, want reserved) as well as one
  // that is too narrow or missing (got reserved, want field).
  for (size_t i = 0; i < kUserRecordSize; ++i) {
    EXPECT_EQ(used[i], want[i]) << "byte " << i << ": got " << (used[i] ? "field" : "reserved") << ", want "
                                << (want[i] ? "field" : "reserved");
  }
}

// Writing any field through its row changes its own bytes and no others.
TEST(AccountRecordTest, FieldWriteTouchesOnlyItsOwnBytes) {
  for (uint8_t kind = 0; kind <= 5; ++kind) {
    for (std::span<const FieldDef> table : TablesOfKind(kind)) {
      for (const FieldDef& f : table) {
        // A fresh record for each row keeps one field's write from hiding the effect of the next.
        UserRecord rec = Patterned();
        const UserRecord before = rec;
        // The value must match the field's kind. 300 characters exceed the largest text capacity
        // tested below, 255, so the write has to be cut and an overrun would show. Each branch is
        // wrapped in FieldValue because string, double and integer share no common type.
        base::FieldValue v = f.kind == FieldKind::kShortText ? base::FieldValue(std::string(300, 'q'))
                             : f.kind == FieldKind::kDouble  ? base::FieldValue(1.25)
                                                             : base::FieldValue(int64_t{0});
        ASSERT_TRUE(rec.Set(f, v)) << f.name;
        for (size_t i = 0; i < kUserRecordSize; ++i) {
          bool inside = i >= f.offset && i < f.offset + base::FieldSize(f);
          if (!inside) {
            EXPECT_EQ(rec.data()[i], before.data()[i]) << f.name << " changed byte " << i;
          }
        }
      }
    }
  }
}

TEST(AccountRecordTest, LongTextIsCutToTheFieldCapacity) {
  struct Case {
    uint8_t kind;
    const char* field;
    std::string value;
    std::string want;
    const char* reason;
  };
  // The euro sign takes three bytes in UTF-8. With 62 letters before it the RespondFrom value is
  // 65 bytes long, and 62 come back: no part of the character is kept.
  const std::string euro = "\xE2\x82\xAC";
  const Case kCases[] = {
      {kUserAccount, "Aliases", std::string(300, 'a'), std::string(255, 'a'), nullptr},
      {kUserAccount, "Mailbox", std::string(127, 'm'), std::string(127, 'm'), "exactly the capacity"},
      {kUserAccount, "DefaultFolder", std::string(92, 'f'), std::string(91, 'f'), nullptr},
      {kUserAccount, "RespondFrom", std::string(62, 'r') + euro, std::string(62, 'r'),
       "a character across the end goes whole"},
      {kUserAccount, "AuthModeValue", std::string(200, 'v'), std::string(116, 'v'), nullptr},
      {kRouteAccount, "RouteTarget", std::string(256, 't'), std::string(255, 't'), nullptr},
      {kCatalogAccount, "CatalogPassword", std::string(128, 'p'), std::string(127, 'p'), nullptr},
      {kMailingList, "Name", std::string(254, 'n') + "x", std::string(254, 'n'), "head field of any kind"},
  };
  for (const Case& c : kCases) {
    const FieldDef* f = FindUserField(c.kind, c.field);
    ASSERT_NE(f, nullptr) << c.field;
    // Starting from non-zero bytes matters for the loop below; in a zeroed record, an unwritten
    // tail would pass.
    UserRecord rec = Patterned();
    ASSERT_TRUE(rec.Set(*f, c.value));
    std::string got = std::get<std::string>(rec.Get(*f));
    EXPECT_EQ(got, c.want) << c.field << ": got " << got.size() << " bytes, want " << c.want.size()
                           << (c.reason ? std::string(" (") + c.reason + ")" : "");
    // Text starts one byte after the field's offset, hence the + 1. When the text fills the
    // capacity, start and end coincide and the loop does nothing: Aliases at 260 with 255
    // characters gives 516 for both.
    for (uint32_t i = f->offset + 1 + static_cast<uint32_t>(got.size()); i < f->offset + 1 + f->capacity; ++i) {
      EXPECT_EQ(rec.GetByte(i), 0) << c.field << ": byte " << i << " behind the text not zeroed";
    }
  }
}

TEST(AccountRecordTest, FindUserFieldByName) {
  struct Case {
    uint8_t kind;
    const char* name;
    int64_t want_offset;  // -1: no row
    const char* reason;
  };
  const Case kCases[] = {
      {kUserAccount, "MailboxFolder", 1028, nullptr},
      {kUserAccount, "mailboxFOLDER", 1028, "ASCII case ignored"},
      {kNotificationAccount, "aliases", 260, "head rows for every kind"},
      {kListServer, "ListServer", 1030, "kind 6 reads the mailing-list table"},
      {kMailingList, "listserver", 1030, nullptr},
      {kUserAccount, "ListServer", -1, "a mailing-list field is not a user field"},
      {kRouteAccount, "RouteFilterFile", 773, nullptr},
      {kCatalogAccount, "CatalogFile", 516, nullptr},
      {kExecutableAccount, "SubjectPrefix", 1285, nullptr},
      {kUserAccount, "NumberSendLimitLow", 1024, nullptr},
      {9, "Aliases", 260, "an unknown kind still has the head"},
      {9, "Mailbox", -1, "and nothing else"},
      {kUserAccount, "", -1, nullptr},
      {kUserAccount, "NumberSendLimit", -1, "only the halves have rows"},
  };
  for (const Case& c : kCases) {
    const FieldDef* f = FindUserField(c.kind, c.name);
    // Offset 0 belongs to a field, so a missing row is mapped to -1, which no unsigned offset can
    // equal.
    int64_t got = f == nullptr ? -1 : static_cast<int64_t>(f->offset);
    EXPECT_EQ(got, c.want_offset) << "kind " << int(c.kind) << " \"" << c.name << "\": got " << got << ", want "
                                  << c.want_offset << (c.reason ? std::string(" (") + c.reason + ")" : "");
  }
}

TEST(AccountRecordTest, FindUserFieldById) {
  struct Case {
    uint8_t kind;
    int32_t id;
    const char* want;  // nullptr: no row
    const char* reason;
  };
  // Ids are looked up within the head and the given kind, so 16 finds Mailbox for a user account
  // but nothing for a mailing list. Where two rows carry the same id, the first in table order
  // wins, so swapping the halves of 58 would change the result.
  const Case kCases[] = {
      {kUserAccount, 3, "Aliases", nullptr},
      {kRouteAccount, 0, "AccountType", "head ids for every kind"},
      {kUserAccount, 16, "Mailbox", nullptr},
      {kMailingList, 16, nullptr, "ids of another kind mean nothing here"},
      {kListServer, 116, "ListServer", "kind 6 reads the mailing-list table"},
      {kNotificationAccount, 173, "NotifyFilterFile", nullptr},
      {kUserAccount, 58, "NumberSendLimitHigh", "id 58 spans two rows; the high one first"},
      {kUserAccount, 65, nullptr, "a split id has no row of its own"},
      {kNotificationAccount, -1, nullptr, "rows without an id are not found by -1"},
      {kCatalogAccount, 214, "CatalogAllowSend", nullptr},
      {kUserAccount, kUserWholeRecordId, nullptr, "the whole record has no row"},
      {200, 3, "Aliases", "an unknown kind still has the head"},
  };
  for (const Case& c : kCases) {
    const FieldDef* f = FindUserFieldById(c.kind, c.id);
    // Turning both sides into strings compares names by content and keeps a null row or null want
    // from being read.
    std::string got = f == nullptr ? "(none)" : std::string(f->name);
    std::string want = c.want == nullptr ? "(none)" : c.want;
    EXPECT_EQ(got, want) << "kind " << int(c.kind) << " id " << c.id << ": got " << got << ", want " << want
                         << (c.reason ? std::string(" (") + c.reason + ")" : "");
  }
}

TEST(AccountRecordTest, PrimaryAliasIsItemZeroTrimmed) {
  struct Case {
    std::string aliases;
    std::string want;
  };
  // Item zero is the text before the first semicolon, or all of it when there is none. An empty
  // first item is not skipped: ";x" gives an empty string, not "x".
  const Case kCases[] = {{"john;j.doe", "john"}, {"  john ; j.doe", "john"}, {"", ""}, {";x", ""}, {"solo", "solo"}};
  for (const Case& c : kCases) {
    UserRecord rec;
    // Writes by offset and capacity directly, so this test does not depend on the field lookup.
    rec.SetText(user_offset::kAliases, kAliasesCapacity, c.aliases);
    EXPECT_EQ(rec.PrimaryAlias(), c.want)
        << "\"" << c.aliases << "\": got " << rec.PrimaryAlias() << ", want " << c.want;
  }
}

}  // namespace
}  // namespace store
