/*
 * Exercises the domain table and the store functions around it, from raw stored bytes up to many
 * threads. The first tests need no configuration: they build a DomainTable from bytes, or drive
 * one beside a plain vector. The later ones run on a fixture that gives a test a fresh
 * configuration in a temporary folder and a fixed list of local addresses, so their expectations
 * about files, indexes and bindings hold on any machine. A derived fixture adds a fake
 * account-database library, whose call log shows what the store told it and in which order. Steps
 * within a test build on each other: the table, the files and the log carry over from one check to
 * the next.
 */
#include "store/domains/domains.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/date_time.h"
#include "base/files/system_unit.h"
#include "base/record.h"
#include "base/test_support.h"
#include "net/ipv6.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/db_library.h"
#include "store/config/locks.h"
#include "store/config/record_serial.h"
#include "store/config/scramble.h"
#include "store/config/settings_record.h"

namespace store {
namespace {

// The span points into the string's own storage, so `s` must outlive it; the load tests keep their
// strings in variables or in the case array for that reason.
std::span<const std::byte> Bytes(const std::string& s) { return std::as_bytes(std::span(s)); }

// A 96-byte entry (or 32-byte, old layout) holding `name` as it is given.
std::string Entry(std::string_view name, size_t size = kDomainEntrySize, uint8_t length = 0) {
  // Byte 0 is the length and the name starts at byte 1, with zeros behind it. A non-zero `length`
  // overrides the true one, which lets a case claim more bytes than the layout holds. The name
  // must be at most `size` - 1 bytes, or replace() makes the string longer than one entry; in the
  // 96-byte layout bytes 92 to 95 are the address, leaving 91 for the name.
  std::string e(size, '\0');
  e[0] = static_cast<char>(length != 0 ? length : name.size());
  e.replace(1, name.size(), name);
  return e;
}

// Copies the names out in table order, so that a whole table can be compared with one expected
// vector and a wrong order shows as well as a wrong name.
std::vector<std::string> Names(const DomainTable& t) {
  std::vector<std::string> v;
  for (int32_t i = 0; i < t.Count(); ++i) v.push_back(t.Name(i));
  return v;
}

// --- the table as the settings load builds it ------------------------------

TEST(DomainTableLoadTest, LayoutsAndMigration) {
  // Slot 1 is empty on purpose: it gives no entry but still uses up one of the count. A count of 2
  // therefore yields one name and a count of 3 yields two, the second being the 120-byte name cut
  // to 91.
  std::vector<std::string> legacy(100);
  legacy[0] = "Legacy.Example";
  legacy[1] = "";  // skipped
  legacy[2] = std::string(120, 'l');
  std::vector<std::string> no_legacy(100);
  std::vector<std::string> many(100);
  for (size_t i = 0; i < many.size(); ++i) many[i] = "d" + std::to_string(i) + ".test";

  // `legacy` is a pointer because most rows share one of three lists of 100 names; those vectors
  // are declared above the array and outlive it.
  struct Case {
    const char* reason;
    std::string bytes;
    int32_t count;
    bool old_layout;
    const std::vector<std::string>* legacy;
    std::vector<std::string> want;
  };
  // Two rows show how the limits work. The partial entry has 96 + 50 = 146 bytes, which hold one
  // whole entry, so a count of 2 gives one name. In the 32-byte layout a length byte of 60 is held
  // to the 31 bytes that follow it, so the name does not run on into a neighbouring entry.
  const Case cases[] = {
      {"two entries, names lower-cased", Entry("A.COM") + Entry("b.org"), 2, false, &no_legacy, {"a.com", "b.org"}},
      {"the count is clamped to the bytes", Entry("a.com") + Entry("b.org"), 5, false, &no_legacy, {"a.com", "b.org"}},
      {"a partial entry is not read", Entry("a.com") + std::string(50, 'x'), 2, false, &no_legacy, {"a.com"}},
      {"count 0 gives nothing", Entry("a.com"), 0, false, &legacy, {}},
      {"a negative count gives nothing", Entry("a.com"), -3, false, &legacy, {}},
      {"fewer entries than the file holds", Entry("a.com") + Entry("b.org"), 1, false, &no_legacy, {"a.com"}},
      {"32-byte layout moves the names",
       Entry("Old.One", 32) + Entry("old.two", 32),
       2,
       true,
       &no_legacy,
       {"old.one", "old.two"}},
      {"32-byte names hold at most 31 bytes",
       Entry(std::string(31, 'n'), 32, 60),
       1,
       true,
       &no_legacy,
       {std::string(31, 'n')}},
      {"an empty first entry takes the older list",
       Entry("") + Entry("x.com"),
       3,
       false,
       &legacy,
       {"legacy.example", std::string(91, 'l')}},
      {"no file at all takes the older list", "", 2, false, &legacy, {"legacy.example"}},
      {"an empty older list empties the table", Entry(""), 1, false, &no_legacy, {}},
      {"the older list gives at most 100", "", 150, false, &many, many},
      {"a table rebuilt from the older list is not converted again",
       "",
       3,
       true,
       &legacy,
       {"legacy.example", std::string(91, 'l')}},
  };
  for (const Case& c : cases) {
    DomainTable t = LoadDomainTable({Bytes(c.bytes), c.count, c.old_layout, *c.legacy});
    EXPECT_EQ(Names(t), c.want) << c.reason;
    // Entries made from the 32-byte layout or the older list have no address to bring along, so
    // they must start at 0 and not pick up stray bytes.
    for (int32_t i = 0; i < t.Count(); ++i) EXPECT_EQ(t.Address(i), 0u) << c.reason;
  }
}

TEST(DomainTableLoadTest, AddressesSurviveTheLoad) {
  std::string e = Entry("a.com");
  // The address takes the last four bytes of the entry, first octet first: 192, 0, 2, 1 are 0xC0,
  // 0x00, 0x02, 0x01 and read as 0xC0000201.
  e[92] = static_cast<char>(192);
  e[93] = 0;
  e[94] = 2;
  e[95] = 1;
  DomainTable t = LoadDomainTable({Bytes(e), 1, false, {}});
  EXPECT_EQ(t.Address(0), 0xC0000201u) << "network byte order: first octet first";
  // The round trip gives back identical bytes because the name is lower-case already and the
  // unused bytes are zero; a name with capitals would come back changed.
  EXPECT_EQ(t.Serialize(), e);
}

// Random operations on the table and on a plain vector, compared after
// every step.
TEST(DomainTableModelTest, AgreesWithAVector) {
  // The seed differs from run to run, and the trace prints it with a failure. To repeat a failing
  // run, put the printed number here in place of the random one.
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  DomainTable t;
  // The position in the vector stands for the table index, and the pair holds the lower-cased name
  // and the address.
  std::vector<std::pair<std::string, uint32_t>> model;
  // Twelve possible names over 2000 steps make duplicates common, which the check of Find below
  // relies on. The capitals make Append and SetName do their lower-casing.
  auto name = [&] { return "D" + std::to_string(rng() % 12) + ".Test"; };
  for (int step = 0; step < 2000; ++step) {
    const uint64_t before = t.Generation();
    // Gives -1 up to and including the size, so both sides just outside the range are tried. With
    // three entries the remainder is 0 to 4 and the index -1 to 3. The cast comes before the
    // subtraction; in unsigned arithmetic 0 - 1 would wrap.
    int32_t index = static_cast<int32_t>(rng() % (model.size() + 2)) - 1;
    bool in = index >= 0 && index < static_cast<int32_t>(model.size());
    switch (rng() % 4) {
      case 0: {
        std::string n = name();
        t.Append(n);
        model.emplace_back(base::LowerAscii(n), 0);
        // Caches filled from the table compare its generation, so an append that left the number
        // as it was would let an outdated answer live on.
        EXPECT_NE(t.Generation(), before);
        break;
      }
      case 1:
        // The table must refuse exactly the indexes the model calls outside; after a refusal the
        // model stays as it is, and the comparison below proves that the table did too.
        ASSERT_EQ(t.Remove(index), in);
        if (in) model.erase(model.begin() + index);
        break;
      case 2: {
        std::string n = name();
        ASSERT_EQ(t.SetName(index, n), in);
        if (in) model[static_cast<size_t>(index)].first = base::LowerAscii(n);
        break;
      }
      default: {
        uint32_t a = rng();
        ASSERT_EQ(t.SetAddress(index, a), in);
        if (in) model[static_cast<size_t>(index)].second = a;
        break;
      }
    }
    ASSERT_EQ(t.Count(), static_cast<int32_t>(model.size()));
    for (size_t i = 0; i < model.size(); ++i) {
      ASSERT_EQ(t.Name(static_cast<int32_t>(i)), model[i].first) << "step " << step;
      ASSERT_EQ(t.Address(static_cast<int32_t>(i)), model[i].second) << "step " << step;
    }
    for (int k = 0; k < 12; ++k) {
      std::string n = "d" + std::to_string(k) + ".test";
      // With duplicates the first position counts: for d3.test at 2 and at 5, Find must answer 2,
      // and 5 once the entry at 2 is renamed. An index structure inside the table has to follow
      // such changes.
      auto it = std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == n; });
      int32_t want = it == model.end() ? -1 : static_cast<int32_t>(it - model.begin());
      ASSERT_EQ(t.Find(n), want) << "got the index of " << n << " at step " << step;
    }
    ASSERT_EQ(t.Serialize().size(), model.size() * kDomainEntrySize);
  }
}

// --- the live table ----------------------------------------------------------

class DomainsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fresh configuration comes first, since the write below goes to it. The provider replaced
    // here is remembered for TearDown, because it is shared by the whole process and would
    // otherwise leak into later tests.
    FreshConfigForTest(dir_.path());
    previous_provider_ = SetLocalAddressesProvider(&LocalAddresses);
    // Loads leave the processor affinity alone.
    TheConfig().WriteSettings([](SettingsRecord& s) {
      s.SetByte(settings_offset::kSingleProcessor, 0);
      return 0;
    });
  }
  // Runs for the database tests as well, which leave a library loaded; the configuration is reset
  // last, after the library and the address provider are out of use.
  void TearDown() override {
    UnloadDBLibrary();
    SetLocalAddressesProvider(previous_provider_);
    TheConfig().Reset();
  }

  // Two addresses from the ranges reserved for documentation, so they are unlikely to clash with
  // the machine's own. It is static because the provider is a plain function pointer, which cannot
  // carry an object.
  static std::string LocalAddresses() { return "192.0.2.7;198.51.100.3;"; }

  std::string config() const { return dir_.path() + "/config"; }
  // A failed ASSERT leaves this helper but not the test that called it; the test then goes on with
  // fewer domains, and its later failures follow from the first one.
  void Add(std::initializer_list<const char*> names) {
    for (const char* n : names) ASSERT_TRUE(AddDomainEntry(n));
  }
  // Writes a single byte at the setting's offset, so it suits one-byte settings such as 173 and
  // 179. The id must have a row in the settings table, as the result of FieldById is used without
  // a check.
  void SetSetting(int32_t id, uint8_t value) {
    const base::FieldDef* f = SettingsRecord::FieldById(id);
    TheConfig().WriteSettings([&](SettingsRecord& s) {
      s.SetByte(f->offset, value);
      return 0;
    });
  }
  // Takes up files written since (the subdomains file) as a settings load
  // does; the table stays as it is while there is no "settings.cfg".
  void Reload() { (void)LoadSettings(false); }
  // Reads the count from the settings record, whereas DomainCount() answers for the table.
  // Comparing both shows whether adding and removing keep the two in step.
  int32_t StoredCount() {
    return TheConfig().ReadSettings(
        [](const SettingsRecord& s) { return s.GetI32(settings_offset::kDomainEntryCount); });
  }

  base::TempDirForTest dir_;
  LocalAddressesProvider previous_provider_ = nullptr;
};

TEST_F(DomainsTest, AddAndRemoveKeepTheCountInTheSettings) {
  EXPECT_FALSE(AddDomainEntry("")) << "an empty name adds nothing";
  Add({"Example.COM"});
  EXPECT_EQ(GetDomainEntryName(0), "example.com");
  EXPECT_EQ(StoredCount(), 1);
  EXPECT_FALSE(RemoveDomainEntry(1)) << "an index at the count is refused";
  EXPECT_TRUE(RemoveDomainEntry(0)) << "the only domain";
  EXPECT_EQ(DomainCount(), 0);
  EXPECT_EQ(StoredCount(), 0);
  EXPECT_FALSE(RemoveDomainEntry(0));
  EXPECT_EQ(GetDomainEntryName(0), "");

  Add({"a.test", "b.test", "c.test"});
  ASSERT_TRUE(SetDomainEntryIP(2, "192.0.2.9"));
  ASSERT_TRUE(DeleteDomainEntry(0));
  EXPECT_EQ(DomainNames(), (std::vector<std::string>{"b.test", "c.test"}));
  EXPECT_EQ(GetDomainBinding(1), "192.0.2.9") << "the binding moves with its entry";
  EXPECT_EQ(GetDomainEntryIP(1), "255.255.255.255") << "applied again at its new index: now listed";
  EXPECT_EQ(base::ReadFileForTest(config() + "/c.test/bind.dat"), "192.0.2.9\r\n");
  EXPECT_EQ(StoredCount(), 2);
  EXPECT_TRUE(SetDomainEntryName(0, std::string(100, 'X')));
  EXPECT_EQ(GetDomainEntryName(0), std::string(91, 'x')) << "cut to 91 bytes and lower-cased";
  EXPECT_FALSE(SetDomainEntryName(2, "z.test"));
}

TEST_F(DomainsTest, EntryAddresses) {
  Add({"a.test"});
  struct Case {
    const char* text;
    bool ok;
    const char* want;  // what GetDomainEntryIP answers afterwards
  };
  // The rows run in order on one entry, so a refused text must leave the value of an earlier row:
  // the three refusals all still show 10.1.2.3. Reordering the rows changes what they expect.
  const Case cases[] = {
      {"192.0.2.1", true, "192.0.2.1"},
      {"  10.1.2.3\r\n", true, "10.1.2.3"},
      {"300.1.1.1", false, "10.1.2.3"},  // refused, the old value stays
      {"1.2.3", false, "10.1.2.3"},
      {"example.com", false, "10.1.2.3"},
      {"255.255.255.255", true, "255.255.255.255"},
      {"", true, ""},
      {"0.0.0.0", true, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SetDomainEntryIP(0, c.text), c.ok) << "text '" << c.text << "'";
    EXPECT_EQ(GetDomainEntryIP(0), c.want) << "after '" << c.text << "'";
  }
  EXPECT_FALSE(SetDomainEntryIP(1, "192.0.2.1")) << "index at the count";
  EXPECT_EQ(GetDomainEntryIP(-1), "");
}

TEST_F(DomainsTest, LookupsByNameAndAddress) {
  Add({"example.com", "other.org"});
  struct Case {
    const char* name;
    int32_t want;
    int32_t want_unknown_zero;
    bool local;
  };
  // `want` is the answer with unknown names as -1, `want_unknown_zero` the one without. The second
  // cannot tell the primary domain from an unknown name: example.com and unknown.net both give 0.
  const Case cases[] = {
      {"example.com", 0, 0, true},     {"OTHER.ORG", 1, 1, true},
      {"john@Other.Org", -1, 0, true},  // an address is a local domain's, but not a domain name
      {"a:b@other.org", -1, 0, false},  // with ":" the text is not reduced
      {"unknown.net", -1, 0, false},   {"", -1, 0, false},
      {"other.org.", -1, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LookupDomainIndex(c.name, true), c.want) << c.name;
    EXPECT_EQ(LookupDomainIndex(c.name, false), c.want_unknown_zero) << c.name;
    EXPECT_EQ(IsLocalDomain(c.name), c.local) << c.name;
  }
  EXPECT_EQ(FindDomain("OTHER.ORG"), -1) << "FindDomain compares exactly";
}

TEST_F(DomainsTest, TheLastHitNeverOutlivesAChange) {
  Add({"a.test", "b.test"});
  // Fills the last-hit cache with index 1. After entry 0 is removed b.test sits at 0, so an answer
  // of 1 would come from the cache and point past the end of the table.
  ASSERT_EQ(LookupDomainIndex("b.test", true), 1);
  ASSERT_TRUE(RemoveDomainEntry(0));
  EXPECT_EQ(LookupDomainIndex("b.test", true), 0) << "got the remembered index of the table before the removal";
  // Asked directly before the table is emptied, so that a hit is remembered for the name at the
  // moment it stops existing.
  ASSERT_TRUE(IsLocalDomain("b.test"));
  ClearDomains();
  EXPECT_FALSE(IsLocalDomain("b.test"));
}

TEST_F(DomainsTest, InternationalNames) {
  struct Case {
    const char* reason;
    std::string in;
    bool decoded;
    std::string out;
  };
  // The literals are broken after \xBC because a hexadecimal escape takes all hex digits that
  // follow, and the "c" of "cher" is one. Joined into one literal the escape would swallow it.
  const Case cases[] = {
      {"one label", "xn--bcher-kva.example", true,
       "b\xC3\xBC"
       "cher.example"},
      {"a label in the middle", "mail.xn--bcher-kva.example", true,
       "mail.b\xC3\xBC"
       "cher.example"},
      {"RFC 3492 sample (L)", "xn--3B-ww4c5e180e575a65lsy2b.jp", true,
       "3\xE5\xB9\xB4"
       "B\xE7\xB5\x84\xE9\x87\x91\xE5\x85\xAB\xE5\x85\x88\xE7\x94\x9F.jp"},
      {"the prefix in upper case is not looked for", "XN--bcher-kva.example", false, "XN--bcher-kva.example"},
      {"a label with it in upper case is kept", "xn--bcher-kva.XN--bcher-kva", true,
       "b\xC3\xBC"
       "cher.XN--bcher-kva"},
      {"four characters are too short", "xn--", false, "xn--"},
      {"no prefix", "example.com", false, "example.com"},
      {"labels end at the first empty one", "xn--bcher-kva..example", true,
       "b\xC3\xBC"
       "cher"},
      {"labels are trimmed", " xn--bcher-kva . com", true,
       "b\xC3\xBC"
       "cher.com"},
      {"a label that does not decode becomes empty", "xn--\xC3\xA9.com", true, ".com"},
  };
  for (const Case& c : cases) {
    // DecodeIDNDomain works in place, so it gets a copy; in the rows that expect false the copy
    // must come back untouched.
    std::string name = c.in;
    EXPECT_EQ(DecodeIDNDomain(name), c.decoded) << c.reason;
    EXPECT_EQ(name, c.out) << c.reason;
  }

  // The table holds the decoded name, since lookups decode the question and not the entries. With
  // setting 173 off the encoded form is just an unknown name.
  Add({"example.com",
       "b\xC3\xBC"
       "cher.example"});
  EXPECT_EQ(LookupDomainIndex("XN--BCHER-KVA.EXAMPLE", true), -1) << "setting 173 is off";
  SetSetting(173, 1);
  EXPECT_EQ(LookupDomainIndex("xn--bcher-kva.example", true), 1);
  // DecodeIDNDomain itself does not recognise "Xn--"; this name is found because LookupDomainIndex
  // lower-cases it before FindDomain decodes it.
  EXPECT_EQ(LookupDomainIndex("Xn--Bcher-Kva.Example", true), 1) << "lower-cased before decoding";
  EXPECT_TRUE(IsLocalDomain("hans@xn--bcher-kva.example"));
}

TEST_F(DomainsTest, AddressLiteralsWithoutBindingsAnswerTheComputersOwn) {
  Add({"example.com", "other.org"});
  EXPECT_EQ(LookupDomainIndex("[192.0.2.7]", true), -1) << "setting 179 is off";
  SetSetting(179, 1);
  EXPECT_FALSE(PrimaryDomainHasBinding());
  EXPECT_EQ(LookupDomainIndex("[192.0.2.7]", true), 0);
  EXPECT_EQ(LookupDomainIndex("[198.51.100.3]", true), 0);
  EXPECT_EQ(LookupDomainIndex("[192.0.2.8]", true), -1);
  EXPECT_TRUE(IsLocalDomain("postmaster@[192.0.2.7]"));
  std::string name = "[192.0.2.7]";
  EXPECT_EQ(ResolveLiteralDomain(name), 0);
  EXPECT_EQ(name, "example.com");

  // The computer's real addresses answer the same way.
  SetLocalAddressesProvider(nullptr);
  // What comes back depends on the machine, and a computer without a usable address gives an empty
  // text, for which there is nothing to check. The first address is cut at ";", or taken whole
  // when there is no separator.
  std::string own = net::GetLocalAddresses();
  if (!own.empty()) {
    std::string first = "[" + own.substr(0, own.find(';')) + "]";
    EXPECT_EQ(LookupDomainIndex(first, true), 0) << first;
  }
}

TEST_F(DomainsTest, AddressLiteralsWithBindingsAnswerTheBoundDomain) {
  Add({"example.com", "other.org", "third.net"});
  ASSERT_TRUE(SetDomainBinding(0, "192.0.2.10", false));
  ASSERT_TRUE(SetDomainBinding(2, "192.0.2.20; 192.0.2.21", false));
  SetSetting(179, 1);
  EXPECT_TRUE(PrimaryDomainHasBinding());
  std::string name = "[192.0.2.21]";
  EXPECT_EQ(ResolveLiteralDomain(name), 2);
  EXPECT_EQ(name, "third.net");
  EXPECT_EQ(LookupDomainIndex("[192.0.2.10]", true), 0);
  EXPECT_EQ(LookupDomainIndex("[192.0.2.7]", true), -1) << "with bindings the computer's own address does not answer";
  // The primary domain's binding alone decides which way literals are resolved. Once it is gone
  // the computer's own address answers again, although third.net is still bound.
  ASSERT_TRUE(SetDomainBinding(0, "", false));
  EXPECT_FALSE(PrimaryDomainHasBinding()) << "worked out again after the change";
  EXPECT_EQ(LookupDomainIndex("[192.0.2.7]", true), 0);
}

TEST_F(DomainsTest, SubdomainAliases) {
  Add({"example.com", "other.org", "example.net"});
  base::WriteFileForTest(config() + "/subdomains.dat",
                         "# aliases\r\n"
                         "*.EXAMPLE.NET = example.net\r\n"
                         "no equals sign here\n"
                         "*.lost.test=unknown.test   # the target is no domain\n"
                         "self.test=self.test\n"
                         "loop-a.test=loop-b.test\n"
                         "loop-b.test=loop-a.test\n");
  // The lookup skips the aliases until a settings load has noticed the file, so creating it takes
  // effect after Reload().
  EXPECT_EQ(LookupDomainIndex("mail.example.net", true), -1) << "the file did not exist at the last load";
  Reload();
  struct Case {
    const char* name;
    int32_t want;
  };
  // x.lost.test gives 0 even though unknown names were asked for as -1, because an alias with an
  // unknown target falls back to the primary domain. The two loop names point at each other until
  // the nesting limit ends the search with -1. example.net.evil shows that a pattern must match
  // the whole name.
  const Case cases[] = {
      {"mail.example.net", 2}, {"A.B.EXAMPLE.NET", 2}, {"example.net", 2},   {"x.lost.test", 0},
      {"self.test", -1},       {"loop-a.test", -1},    {"nothing.here", -1}, {"example.net.evil", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(LookupDomainIndex(c.name, true), c.want) << c.name;
  std::string name = "www.example.net";
  EXPECT_EQ(FindSubdomainAlias(name), 2);
  EXPECT_EQ(name, "example.net");

  // A changed file is read again.
  base::WriteFileForTest(config() + "/subdomains.dat", "*.example.net=other.org\n*.new.test=example.com\n");
  // No Reload() here: the file was known at the last load, and from then on a change of its
  // content is noticed by the lookup itself.
  EXPECT_EQ(LookupDomainIndex("shop.example.net", true), 1);
  EXPECT_EQ(LookupDomainIndex("x.new.test", true), 0);
}

TEST_F(DomainsTest, BindingsAndTheirFile) {
  Add({"example.com", "other.org"});
  const std::string bind = config() + "/other.org/bind.dat";
  ASSERT_TRUE(SetDomainBinding(1, "  192.0.2.1;192.0.2.2 ", false));
  EXPECT_EQ(GetDomainEntryIP(1), "255.255.255.255");
  EXPECT_EQ(base::ReadFileForTest(bind), "192.0.2.1;192.0.2.2\r\n");
  EXPECT_EQ(GetDomainBinding(1), "192.0.2.1;192.0.2.2");

  ASSERT_TRUE(SetDomainEntryIP(1, "10.0.0.1"));
  EXPECT_EQ(GetDomainBinding(1), "10.0.0.1;192.0.2.1;192.0.2.2") << "an address in the entry comes first";
  base::WriteFileForTest(bind, "\r\nsecond line\r\n");
  EXPECT_EQ(GetDomainBinding(1), "10.0.0.1") << "an empty first line adds nothing";

  // An empty list clears both places at once. Clearing the entry alone would let the old file
  // bring the addresses back.
  ASSERT_TRUE(SetDomainBinding(1, "", false));
  EXPECT_FALSE(base::ExistsForTest(bind));
  EXPECT_EQ(GetDomainEntryIP(1), "");
  EXPECT_EQ(GetDomainBinding(1), "");
  ASSERT_TRUE(SetDomainBinding(1, "", false)) << "removing a missing file is no failure";

  // With `no_file` the entry gets the listed mark although no list is stored; the caller is then
  // the one who looks after the file.
  ASSERT_TRUE(SetDomainBinding(0, "192.0.2.5", true));
  EXPECT_EQ(GetDomainEntryIP(0), "255.255.255.255");
  EXPECT_FALSE(base::ExistsForTest(config() + "/example.com/bind.dat")) << "no file was asked for";
  EXPECT_FALSE(SetDomainBinding(2, "192.0.2.1", false));
  EXPECT_EQ(GetDomainBinding(2), "");
}

TEST_F(DomainsTest, DomainRecordFiles) {
  Add({"example.com"});
  DomainRecord rec{};
  // The factor 7 is odd, so the values repeat only after 256 bytes and a shifted or swapped field
  // shows. They wrap at a byte: index 36 gives 253, index 37 gives 260 - 256 = 4.
  for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<std::byte>(i * 7 + 1);
  ASSERT_TRUE(WriteDomainRecord(rec, 0));
  std::string stored = base::ReadFileForTest(config() + "/example.com/domain.cfg");
  // Has to stop the test on a mismatch, because the copy below takes the file's length and would
  // write past the 913 bytes of `plain`.
  ASSERT_EQ(stored.size(), kDomainRecordSize);
  DomainRecord plain{};
  std::memcpy(plain.data(), stored.data(), stored.size());
  ScrambleBuffer(plain, 0);
  EXPECT_EQ(plain, rec) << "the file is the record scrambled from index 0";

  DomainRecord back{};
  // Filled with 0xEE so that a byte the read neither sets nor zeroes is visible; with zeros a
  // missing reset would go unnoticed.
  back.fill(std::byte{0xEE});
  ASSERT_TRUE(ReadDomainRecord(back, 0));
  EXPECT_EQ(back, rec);
  ASSERT_TRUE(LoadDomainConfig("EXAMPLE.COM", back, false));
  EXPECT_EQ(back, rec);

  // A shorter file fills only its bytes.
  base::WriteFileForTest(config() + "/example.com/domain.cfg", stored.substr(0, 100));
  // The first 100 bytes still read correctly because the scrambling starts at index 0 and does not
  // depend on the file's length. The other 813 must be zero and not remains of the previous read.
  ASSERT_TRUE(ReadDomainRecord(back, 0));
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 100, rec.begin()));
  EXPECT_TRUE(std::all_of(back.begin() + 100, back.end(), [](std::byte b) { return b == std::byte{0}; }));

  back.fill(std::byte{0xEE});
  EXPECT_FALSE(ReadDomainRecord(back, 1)) << "index at the count";
  EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](std::byte b) { return b == std::byte{0}; }));
  back.fill(std::byte{0xEE});
  EXPECT_FALSE(LoadDomainConfig("missing.test", back, false));
  EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](std::byte b) { return b == std::byte{0}; }));
  EXPECT_FALSE(LoadDomainConfig("..", back, false)) << "never read outside the configuration folder";
  EXPECT_FALSE(WriteDomainRecord(rec, 1));
}

TEST_F(DomainsTest, FolderNames) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The name with a zero byte needs its length given, as the literal would otherwise end at "a".
  // The last name looks harmless as written and is refused for its decoded form, which starts with
  // ".".
  const Case cases[] = {
      {"example.com", true},
      {"[192.0.2.1]", true},
      {"b\xC3\xBC"
       "cher.example",
       true},
      {"xn--bcher-kva.example", true},
      {"", false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {"trailing.", false},
      {"a..b", false},
      {"a/b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"xn--\xC3\xA9.com", false},  // decodes to ".com"
  };
  for (const Case& c : cases) EXPECT_EQ(IsDomainFolderName(c.name), c.ok) << "'" << c.name << "'";
  EXPECT_FALSE(DomainConfigFolder("..").ok());
  EXPECT_EQ(*DomainConfigFolder("example.com"), config() + "/example.com");
  EXPECT_EQ(*DomainMailFolder("example.com"), dir_.path() + "/mail/example.com")
      << "the relative mail folder resolves against the installation folder";
}

TEST_F(DomainsTest, RenameMovesTheConfigurationFolderOnly) {
  Add({"example.com", "other.org"});
  DomainRecord rec{};
  rec[5] = std::byte{42};
  // Writing the record creates the domain's configuration folder, so the rename has something to
  // move; the mail folder below is made to show that it stays.
  ASSERT_TRUE(WriteDomainRecord(rec, 1));
  ASSERT_TRUE(base::ForceDirectories(dir_.path() + "/mail/other.org"));

  struct Refusal {
    const char* reason;
    std::string name;
  };
  const Refusal refusals[] = {
      {"empty", ""},
      {"92 bytes", std::string(92, 'r')},
      {"another domain's name", "EXAMPLE.com"},
      {"not a folder name", ".."},
      {"a separator", "a/b"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_FALSE(RenameDomainInStore(1, r.name).ok()) << r.reason;
    EXPECT_EQ(GetDomainEntryName(1), "other.org") << r.reason;
  }
  EXPECT_FALSE(RenameDomainInStore(2, "new.org").ok()) << "index at the count";

  // A folder of the new name blocks the rename and changes nothing.
  ASSERT_TRUE(base::ForceDirectories(config() + "/taken.org"));
  // The code kIo shows that the attempt failed at the folder, after the name itself was accepted.
  // The entry is renamed last, so it still agrees with the folder on disk.
  EXPECT_EQ(RenameDomainInStore(1, "taken.org").error().code, base::ErrorCode::kIo);
  EXPECT_EQ(GetDomainEntryName(1), "other.org");
  EXPECT_TRUE(base::ExistsForTest(config() + "/other.org/domain.cfg"));

  ASSERT_TRUE(RenameDomainInStore(1, "Renamed.Org").ok());
  EXPECT_EQ(GetDomainEntryName(1), "renamed.org");
  EXPECT_TRUE(base::ExistsForTest(config() + "/renamed.org/domain.cfg"));
  EXPECT_FALSE(base::ExistsForTest(config() + "/other.org"));
  EXPECT_TRUE(base::ExistsForTest(dir_.path() + "/mail/other.org")) << "the mail folder is not renamed";
  DomainRecord back{};
  ASSERT_TRUE(ReadDomainRecord(back, 1));
  EXPECT_EQ(back, rec);
  // Lower-cased, the new name equals the old one, so neither the check for another domain's name
  // nor the existing folder may block it.
  EXPECT_TRUE(RenameDomainInStore(1, "RENAMED.ORG").ok()) << "the same name in other letters stays allowed";
  EXPECT_EQ(LookupDomainIndex("renamed.org", true), 1);
  EXPECT_EQ(LookupDomainIndex("other.org", true), -1);
}

TEST_F(DomainsTest, DeletesStayInsideTheDomainsFolders) {
  Add({"example.com", "victim.org"});
  const std::string outside = dir_.path() + "/outside";
  ASSERT_TRUE(base::ForceDirectories(outside));
  base::WriteFileForTest(outside + "/keep.txt", "keep");
  base::WriteFileForTest(config() + "/settings.keep", "keep");
  ASSERT_TRUE(base::ForceDirectories(config() + "/example.com"));
  // One link in the configuration folder and one in the mail folder lead to the same outside
  // folder, so each of the two deletes has a chance to follow one; keep.txt tells if it did.
  ASSERT_EQ(symlink(outside.c_str(), (config() + "/example.com/link").c_str()), 0);
  ASSERT_TRUE(base::ForceDirectories(dir_.path() + "/mail/example.com/john"));
  base::WriteFileForTest(dir_.path() + "/mail/example.com/john/1.eml", "mail");
  ASSERT_EQ(symlink(outside.c_str(), (dir_.path() + "/mail/example.com/link").c_str()), 0);
  ASSERT_TRUE(base::ForceDirectories(config() + "/victim.org"));

  EXPECT_TRUE(DeleteDomainMailFolder("example.com").ok());
  // Removes the folder and leaves the entry in the table; taking that out is a separate call to
  // DeleteDomainEntry.
  EXPECT_TRUE(DeleteDomainFromStore(0));
  EXPECT_FALSE(base::ExistsForTest(config() + "/example.com"));
  EXPECT_FALSE(base::ExistsForTest(dir_.path() + "/mail/example.com"));
  EXPECT_EQ(base::ReadFileForTest(outside + "/keep.txt"), "keep") << "links are removed, never followed";
  EXPECT_TRUE(base::ExistsForTest(config() + "/victim.org"));
  EXPECT_TRUE(base::ExistsForTest(config() + "/settings.keep"));
  EXPECT_TRUE(DeleteDomainMailFolder("never-had-mail.test").ok());

  // Names that are not a folder of their own delete nothing.
  for (const char* bad : {"", ".", "..", "../outside", "/"}) {
    // An empty name or "." would mean the mail folder itself, and ".." the folder above it. The
    // two checks after the loop make sure that neither was touched.
    EXPECT_FALSE(DeleteDomainMailFolder(bad).ok()) << "'" << bad << "'";
  }
  EXPECT_TRUE(base::ExistsForTest(outside + "/keep.txt"));
  EXPECT_TRUE(base::ExistsForTest(dir_.path() + "/mail"));

  // A mail folder set to the installation folder never takes the
  // configuration folder with a domain named "config".
  TheConfig().WriteSettings([&](SettingsRecord& s) {
    s.SetText(settings_offset::kMailFolder, 255, base::StoredPath(dir_.path()) + "\\");
    return 0;
  });
  // "config" is a perfectly plain name, so the name rule lets it pass; the refusal comes from
  // comparing the resulting path with the configuration folder.
  EXPECT_FALSE(DeleteDomainMailFolder("config").ok());
  EXPECT_TRUE(base::ExistsForTest(config() + "/settings.keep"));
}

// --- database mode -----------------------------------------------------------

class DomainsDatabaseTest : public DomainsTest {
 protected:
  void SetUp() override {
    DomainsTest::SetUp();
    // The test gets its own copy of the fake library in the temporary folder. The storage mode is
    // then saved and loaded again, because it is the settings load that connects the library.
    base::WriteFileForTest(dir_.path() + "/db.so", base::ReadFileForTest(FAKE_DB_PATH));
    TheConfig().WriteSettings([](SettingsRecord& s) {
      s.SetByte(settings_offset::kAccountStorage, 2);
      return 0;
    });
    ASSERT_TRUE(SaveSettings());
    ASSERT_TRUE(LoadSettings(true));
    ASSERT_TRUE(IsDatabaseMode());
    // RTLD_NOLOAD returns the copy the store has already loaded and fails if there is none. The
    // test therefore talks to the same instance, with the same log, and never to a second one.
    handle_ = dlopen((dir_.path() + "/db.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle_, nullptr);
    // Drops the calls made while connecting, so that a test's first Log() starts with its own.
    Call<void (*)()>("FakeDbClearLog")();
  }
  // Gives back the reference that dlopen added in SetUp. The store holds its own, so the library
  // stays loaded until the base class unloads it.
  void TearDown() override {
    if (handle_ != nullptr) dlclose(handle_);
    DomainsTest::TearDown();
  }
  // Looks up a function and returns it; the second pair of parentheses at the place of use makes
  // the call. `F` must match the function's real signature, as the cast checks nothing.
  template <typename F>
  F Call(const char* name) {
    return reinterpret_cast<F>(dlsym(handle_, name));
  }
  std::string Log() {
    char buf[8192];
    // Reading also empties the log, so each Log() shows what happened since the one before. The
    // length is limited to the buffer, in case the library reports more than fits.
    int32_t n = Call<int32_t (*)(char*, int32_t)>("FakeDbLog")(buf, sizeof buf);
    Call<void (*)()>("FakeDbClearLog")();
    return std::string(buf, static_cast<size_t>(std::min<int32_t>(n, sizeof buf)));
  }

  void* handle_ = nullptr;
};

TEST_F(DomainsDatabaseTest, TheTableComesFromTheLibraryOnce) {
  EXPECT_EQ(DomainCount(), 7);
  // The refresh belongs to the first DomainCount() after a load. The lookup and the second count
  // below must add nothing to the log, or each lookup would cost a database call.
  EXPECT_EQ(Log(), "DBGetDomains(7);");
  EXPECT_EQ(GetDomainEntryName(0), "db1.example") << "names are lower-cased";
  EXPECT_EQ(StoredCount(), 7);
  EXPECT_EQ(LookupDomainIndex("DB3.example", true), 2);
  EXPECT_EQ(DomainCount(), 7);
  EXPECT_EQ(Log(), "") << "refreshed once per load";
}

// Removing an entry applies the binding of every entry that moves again,
// so the library learns each moved domain's addresses under its name.
TEST_F(DomainsDatabaseTest, RemovingAnEntryAppliesTheMovedBindingsAgain) {
  ASSERT_EQ(DomainCount(), 7);
  ASSERT_TRUE(SetDomainBinding(1, "192.0.2.2", false));
  ASSERT_TRUE(SetDomainBinding(2, "192.0.2.3", false));
  (void)Log();
  ASSERT_TRUE(RemoveDomainEntry(4));
  // Removing entry 4 moves db6.example from 5 to 4 and db7.example from 6 to 5. Neither has a
  // binding, so the library is told an empty list.
  EXPECT_EQ(Log(), "DBSetDomainIP(db6.example|);DBSetDomainIP(db7.example|);") << "only the entries that moved";
  ASSERT_TRUE(RemoveDomainEntry(0));
  EXPECT_EQ(GetDomainBinding(0), "192.0.2.2");
  EXPECT_EQ(GetDomainBinding(1), "192.0.2.3");
  EXPECT_EQ(GetDomainEntryIP(0), "255.255.255.255");
  EXPECT_EQ(Log(),
            "DBSetDomainIP(db2.example|192.0.2.2);DBSetDomainIP(db3.example|192.0.2.3);DBSetDomainIP(db4.example|);"
            "DBSetDomainIP(db6.example|);DBSetDomainIP(db7.example|);");
}

TEST_F(DomainsDatabaseTest, ChangesReachTheLibrary) {
  ASSERT_EQ(DomainCount(), 7);
  (void)Log();
  // Tells the library and leaves the table alone, so index 1 is still db2.example in the steps
  // that follow.
  EXPECT_TRUE(AddDomainToStore("New.Example"));
  ASSERT_TRUE(SetDomainBinding(1, " 192.0.2.1 ", false));
  DomainRecord rec{};
  rec[3] = std::byte{9};
  ASSERT_TRUE(WriteDomainRecord(rec, 1));
  EXPECT_EQ(Log(), "DBAddDomain(new.example);DBSetDomainIP(db2.example|192.0.2.1);DBSetDomain(db2.example);");
  EXPECT_TRUE(base::ExistsForTest(config() + "/db2.example/domain.cfg")) << "the file is written in every mode";

  DomainRecord back{};
  ASSERT_TRUE(ReadDomainRecord(back, 1));
  EXPECT_EQ(back, rec);
  // Only db2.example was given a record, so the library has none for db3.example and its answer is
  // final.
  EXPECT_FALSE(ReadDomainRecord(back, 2)) << "the library answers, not the file";
  EXPECT_EQ(Log(), "DBGetDomain(db2.example);DBGetDomain(db3.example);");

  // A taken folder name refuses before the library renames anything, so no
  // rename has to be taken back.
  base::WriteFileForTest(config() + "/taken.example", "x");
  // The target here is a plain file and not a folder, which is enough to block the rename. The
  // empty log proves that this was found out before DBRenameDomain.
  EXPECT_FALSE(RenameDomainInStore(1, "taken.example").ok());
  EXPECT_EQ(Log(), "");
  EXPECT_EQ(GetDomainEntryName(1), "db2.example");
  EXPECT_TRUE(base::ExistsForTest(config() + "/db2.example/domain.cfg"));

  ASSERT_TRUE(RenameDomainInStore(1, "moved.example").ok());
  EXPECT_EQ(Log(), "DBRenameDomain(db2.example|moved.example);");
  // From here on the fake refuses domain changes, and this lasts to the end of the test: the
  // rename, both bindings and the new domain all fail because of it.
  Call<void (*)(uint8_t)>("FakeDbSetDomainResult")(0);
  EXPECT_FALSE(RenameDomainInStore(1, "again.example").ok());
  EXPECT_EQ(GetDomainEntryName(1), "moved.example") << "a refusal of the library changes nothing";
  EXPECT_TRUE(base::ExistsForTest(config() + "/moved.example/domain.cfg"));
  bool refused = false;
  EXPECT_FALSE(SetDomainBinding(1, "192.0.2.9", false, &refused));
  EXPECT_TRUE(refused);
  EXPECT_FALSE(SetDomainBinding(1, "", false, &refused));
  EXPECT_TRUE(refused);
  EXPECT_EQ(GetDomainBinding(1), "192.0.2.1") << "a refused binding changes neither the entry nor bind.dat";
  EXPECT_EQ(base::ReadFileForTest(config() + "/moved.example/bind.dat"), "192.0.2.1\r\n");
  EXPECT_FALSE(AddDomainToStore("refused.example"));
  // Deleting reports true in spite of the refusal and still removes the folder, unlike the rename
  // and the binding, which stop when the library says no.
  EXPECT_TRUE(DeleteDomainFromStore(1));
  EXPECT_FALSE(base::ExistsForTest(config() + "/moved.example"));
  EXPECT_EQ(Log(),
            "DBRenameDomain(moved.example|again.example);DBSetDomainIP(moved.example|192.0.2.9);"
            "DBSetDomainIP(moved.example|);DBAddDomain(refused.example);"
            "DBDeleteDomain(moved.example);");
}

// --- many threads --------------------------------------------------------------

// Eight threads look domains up while another adds, binds, removes and
// reloads: every answer about the domains that stay is right, and under
// ThreadSanitizer nothing races.
TEST_F(DomainsTest, LookupsRaceWithChanges) {
  // These twenty names keep the indexes 0 to 19 throughout, because the changes below work on an
  // entry appended behind them. That is what lets a reader know the right answer at any moment.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(AddDomainEntry("d" + std::to_string(i) + ".test"));
  base::WriteFileForTest(config() + "/subdomains.dat", "*.sub.test=d1.test\n");
  SetSetting(179, 1);
  // Saved first, so that this load and those in the loop find a stored table with all twenty
  // names; the load also takes note of the alias file.
  ASSERT_TRUE(SaveSettings());
  Reload();

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&, r] {
      int rounds = 0;
      // Runs at least 50 rounds even when the changes are finished before a thread gets going, so
      // each reader does some work.
      while (!stop.load() || rounds < 50) {
        ++rounds;
        // Spreads the readers over the names: reader 3 in round 18 takes 21 % 20 = 1, while reader
        // 4 takes 2.
        const int k = (r + rounds) % 20;
        const std::string name = "D" + std::to_string(k) + ".TEST";
        if (LookupDomainIndex(name, true) != k) ++wrong;
        if (!IsLocalDomain("user@" + name)) ++wrong;
        if (GetDomainEntryName(k) != base::LowerAscii(name)) ++wrong;
        if (FindDomain("x.sub.test") != 1) ++wrong;
        if (DomainCount() < 20) ++wrong;
        const int32_t gone = LookupDomainIndex("gone.test", true);
        // The domain comes and goes, so both -1 and an index from 20 up are right. A lower one
        // would belong to a domain that stays.
        if (gone != -1 && gone < 20) ++wrong;
        (void)LookupDomainIndex("[192.0.2.7]", true);
        (void)GetDomainBinding(20);
      }
    });
  }
  for (int n = 0; n < 200; ++n) {
    ASSERT_TRUE(AddDomainEntry("gone.test"));
    const int32_t last = DomainCount() - 1;
    EXPECT_EQ(LookupDomainIndex("gone.test", true), last);
    // Odd rounds write "bind.dat" and even ones delete it, so readers asking for the binding of
    // entry 20 meet both, as well as a missing entry.
    ASSERT_TRUE(SetDomainBinding(last, n % 2 ? "192.0.2.1" : "", false));
    ASSERT_TRUE(RemoveDomainEntry(last));
    // True for n = 0, 50, 100 and 150. gone.test has just been removed, so the table saved and
    // loaded again holds the twenty lasting names and readers see no gap.
    if (n % 50 == 0) {
      ASSERT_TRUE(SaveSettings());
      ASSERT_TRUE(LoadSettings(true));
    }
  }
  stop = true;
  // The threads use `stop` and `wrong` by reference, so they must have ended before the total is
  // read and before these variables go away.
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(DomainCount(), 20);
}

// A domain is known by its serial, kept in "domain.id" beside its record:
// a domain without the file (made before serials) is known by the one
// derived from its name, which a rename stores; the serials by position
// follow the table; a new domain of a deleted one's name is another.
TEST_F(DomainsTest, ADomainKeepsItsSerialThroughARename) {
  Add({"example.com", "other.org"});
  DomainRecord rec{};
  // Creates the folder of other.org, so that there is one for the rename to move and for
  // "domain.id" to be kept in.
  ASSERT_TRUE(WriteDomainRecord(rec, 1));
  const uint64_t other = DerivedSerial("other.org");
  EXPECT_EQ(DomainSerial("Other.Org"), other);
  EXPECT_EQ(*DomainSerialsNow(), (std::vector<uint64_t>{DerivedSerial("example.com"), other}));
  ASSERT_TRUE(RenameDomainInStore(1, "renamed.org").ok());
  // A serial derived from the new name would differ, so this answer can only come from the file
  // the rename stored.
  EXPECT_EQ(DomainSerial("renamed.org"), other) << "the rename keeps it";
  EXPECT_EQ(FindDomainBySerial(other), 1);
  EXPECT_EQ(*DomainSerialsNow(), (std::vector<uint64_t>{DerivedSerial("example.com"), other}));

  const uint64_t fresh = NewRecordSerial();
  // The serial is written before the table names the domain, so nobody can see fresh.net listed
  // under a serial derived from its name.
  ASSERT_TRUE(StoreDomainSerial("fresh.net", fresh));
  Add({"fresh.net"});
  EXPECT_EQ(FindDomainBySerial(fresh), 2);
  ASSERT_TRUE(DeleteDomainFromStore(std::string_view("fresh.net")));
  ASSERT_TRUE(RemoveDomainEntry(2));
  EXPECT_EQ(FindDomainBySerial(fresh), -1) << "its folder went with its serial";
  Add({"fresh.net"});
  // The delete took "domain.id" with the folder, so the new entry falls back to the serial derived
  // from its name. Anything that remembered the old serial does not reach the new domain by
  // mistake.
  EXPECT_NE(DomainSerial("fresh.net"), fresh) << "a new domain of the name is another";
  EXPECT_EQ(FindDomainBySerial(fresh), -1);
}

}  // namespace
}  // namespace store
