// store/domains/ - the served domains: the domain table and records,
// bindings, remote accounts, the address and IP lists and their matcher,
// the parts of an address. Uses base/, platform/, the store's seams,
// store/log/, store/config/ and, to count and move a domain's accounts,
// store/accounts/.
//
// domains.h - the served domains: the live domain table, lookups by name,
// bindings, domain records and the store side of adding, renaming and
// deleting a domain.
//
// The table (store/domains/domain_table.h) lives in the configuration store and is
// reloaded with the settings. Each domain has a folder of its own in the
// configuration folder holding its 913-byte record "domain.cfg" (scrambled
// like every stored record) and its address list "bind.dat"; its mail lives
// in the mail folder (setting 23) + its name. In database mode (account
// storage mode 2 with the account-database library bound) the library is
// told of every change and answers record reads.
//
//   int32_t i = store::LookupDomainIndex("Example.COM", true);   // -1 unknown
//   store::DomainRecord rec{};
//   if (i >= 0 && store::ReadDomainRecord(rec, i)) ...
//   bool local = store::IsLocalDomain("john@example.com");
//   store::SetDomainBinding(i, "192.0.2.1;192.0.2.2", false);   // "bind.dat"
//
// Policies for the whole file:
// - Names are byte strings (UTF-8); the table holds them lower-cased (ASCII
//   only) and cut to 91 bytes. An index counts from 0 and is valid below
//   DomainCount().
// - A name becomes a folder only through base::ConfinedPath below the
//   configuration or mail folder; IsDomainFolderName is the stricter rule
//   that new and renamed names must pass. Deletes go through
//   base::DeleteTreeConfined and never follow symbolic links.
// - Thread safety: every function may be called from any thread at any
//   time. The table sits under the configuration's reader-writer lock
//   (lookups shared, changes exclusive); table changes also take lkGeneral
//   (re-entrant), and database calls lkDatabase inside it. The last-hit
//   cache of the lookups, the answer of PrimaryDomainHasBinding and the
//   parsed "subdomains.dat" are guarded caches that never answer for a table
//   other than the one they were filled from. The writers of "domain.cfg",
//   "bind.dat" and a domain's folder hold a ConfigChangeHold (across
//   processes too); the management interface runs each changing operation
//   under one store::ConfigChange from its first check to its return.
// - Nothing throws; failures are false, -1 or an empty text as each
//   function says.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"
#include "base/result.h"
#include "store/domains/domain_table.h"

namespace store {

// ---------------------------------------------------------------------------
// The domain record "domain.cfg"

inline constexpr size_t kDomainRecordSize = 913;
using DomainRecord = std::array<std::byte, kDomainRecordSize>;

// Every byte of the record, in offset order, with the setting ids of
// GetDomainSetting/SetDomainSetting. Kinds as those exports convert them:
// "byte" fields that read as on/off are kBool, "8-bit" numbers kByte,
// "16-bit" kUInt16, "32-bit" kInt32, the date-time kDouble.
inline constexpr base::FieldDef kDomainFields[] = {
    {0, base::FieldKind::kShortText, 56, 0, "DomainText0"},
    {57, base::FieldKind::kInt32, 4, 11, "DomainDiskQuota"},
    {61, base::FieldKind::kBool, 1, 10, "DomainAV"},
    {62, base::FieldKind::kUInt16, 2, 9, "DomainAdminLimit"},
    {64, base::FieldKind::kByte, 1, 1, "DomainType"},
    {65, base::FieldKind::kShortText, 62, 3, "RealDomain"},
    {128, base::FieldKind::kShortText, 255, 4, "AdministratorAlias"},
    {384, base::FieldKind::kShortText, 255, 5, "AdministratorEmail"},
    {640, base::FieldKind::kByte, 1, 6, "ForwardUnknown"},
    {641, base::FieldKind::kShortText, 234, 7, "ForwardUnknownTo"},
    {876, base::FieldKind::kBool, 1, 19, "DomainIM"},
    {877, base::FieldKind::kBool, 1, 18, "DomainGW"},
    {878, base::FieldKind::kBool, 1, 20, "DomainChallengeResponse"},
    {879, base::FieldKind::kBool, 1, 17, "DomainMIAS"},
    {880, base::FieldKind::kBool, 1, 16, "DomainSetting16"},
    {881, base::FieldKind::kInt32, 4, 12, "DomainMailboxSize"},
    {885, base::FieldKind::kInt32, 4, 13, "DomainMBLimit"},
    {889, base::FieldKind::kInt32, 4, 14, "DomainNumberLimit"},
    {893, base::FieldKind::kInt32, 4, 15, "DomainMaxMessageSize"},
    {897, base::FieldKind::kBool, 1, 8, "InfoToAdmin"},
    {898, base::FieldKind::kBool, 1, 21, "DomainExpires"},
    {899, base::FieldKind::kDouble, 8, 22, "DomainExpirationDate"},
    {907, base::FieldKind::kBool, 1, 23, "DomainNotifyBeforeExpiration"},
    {908, base::FieldKind::kInt32, 4, 24, "DomainNotifyBeforeExpirationValue"},
    {912, base::FieldKind::kBool, 1, 25, "DeleteDomainWhenExpired"},
};

// Setting id of the whole record as a compressed record text.
inline constexpr int32_t kDomainWholeRecordId = 32;

// The row with setting id `id`, or nullptr (ids 2, 26..31 and 32 have none).
constexpr const base::FieldDef* DomainFieldById(int32_t id) { return base::FindFieldById(kDomainFields, id); }

namespace domain_offset {
inline constexpr uint32_t kDomainType = 64;       // 8-bit; 2 = alias of RealDomain
inline constexpr uint32_t kRealDomain = 65;       // text 62
inline constexpr uint32_t kMaxMessageSize = 893;  // 32-bit, kilobytes (0 = no limit)
inline constexpr uint32_t kExpires = 898;         // on/off
inline constexpr uint32_t kExpirationDate = 899;  // day number
}  // namespace domain_offset
static_assert(DomainFieldById(15)->offset == domain_offset::kMaxMessageSize, "DomainMaxMessageSize");

// "default.ini" (the starting values of a new domain) is applied by
// ApplyDefaultsFile of store/account_defaults.h.

// ---------------------------------------------------------------------------
// The table

// True when the loaded settings select database mode (account storage mode,
// setting 117, is 2) and the account-database library is bound.
bool IsDatabaseMode();

// The number of domains. In database mode, once after each settings load
// that connected the library, the table is first replaced by the library's
// (DBGetDomainCount, DBGetDomains) when it reports at least one domain.
int32_t DomainCount();

// The names of all domains in table order: one consistent snapshot.
std::vector<std::string> DomainNames();

// Serials of domains (store/config/record_serial.h). The domain record has
// no byte to spare (its 913 bytes are all fields), so a domain's serial is
// kept beside it: the file "domain.id" in the domain's configuration folder
// (one decimal line), which a rename moves with the folder and a delete
// removes with it. AddDomain stores a new one before anything else of the
// domain; a domain without the file (made before serials, or by a program
// that writes none) is known by the serial derived from its name, which a
// rename stores.
// The serial of the domain `name` (any letter case).
uint64_t DomainSerial(std::string_view name);
// Stores `serial` as the serial of domain `name` (its folder made when
// missing; the file replaced whole, flushed). False when it cannot be
// written.
bool StoreDomainSerial(std::string_view name, uint64_t serial);
// The serial of every domain of the table, by position: a list never
// changed while held, made again when the table changed (its generation).
std::shared_ptr<const std::vector<uint64_t>> DomainSerialsNow();
// The table position of the domain whose serial is `serial` (its file read
// again); -1 when none.
int32_t FindDomainBySerial(uint64_t serial);

// Empties the table and the caches (the settings' entry count is left).
void ClearDomains();
// Appends `name` (lower-cased, cut to 91 bytes) with no binding; the
// settings' entry count follows. False for an empty name (nothing changes).
bool AddDomainEntry(std::string_view name);
// Removes entry `index`: later entries, with their names and bindings, move
// down one place; the entry count drops by one, and the binding of every
// entry that moved is applied again at its new index (SetDomainBinding:
// "bind.dat", the listed mark, DBSetDomainIP in database mode). False when
// `index` is not below the count (nothing changes).
bool RemoveDomainEntry(int32_t index);
bool DeleteDomainEntry(int32_t index);

// The name of entry `index`; '' when the index is not below the count.
std::string GetDomainEntryName(int32_t index);
// Stores `name` (lower-cased, cut to 91 bytes) into entry `index`; false
// when the index is not below the count.
bool SetDomainEntryName(int32_t index, std::string_view name);
// The entry's address as dotted text ("255.255.255.255" for a listed
// binding); '' for 0.0.0.0 or an index not below the count.
std::string GetDomainEntryIP(int32_t index);
// Sets the entry's address from a dotted IPv4 text (trimmed); an empty text
// means 0.0.0.0. False (nothing stored) when the index is not below the
// count or the text is not a dotted IPv4 address.
bool SetDomainEntryIP(int32_t index, std::string_view text);

// The index of the domain `name` (compared exactly: pass it lower-cased), or
// -1. Unless `no_refresh`, DomainCount() runs first. With setting 173 on, an
// international name is decoded first; with no entry of that name, an
// address literal (setting 179 on, the name holds "[") and then the
// "subdomains.dat" aliases are tried. An empty name gives -1.
int32_t FindDomain(std::string_view name, bool no_refresh = false);
// The index of `name` (any letter case), through the last-hit cache and
// FindDomain; an unknown name gives -1 with `unknown_as_minus_one`, else 0
// (the primary domain).
int32_t LookupDomainIndex(std::string_view name, bool unknown_as_minus_one);
// True when `name_or_address` is a domain of the table; an address with "@"
// and without ":" is reduced to its domain part first.
bool IsLocalDomain(std::string_view name_or_address);

// Replaces an international name by its decoded form: true when `name` is
// longer than 4 bytes and holds "xn--" (as written; "XN--" is not looked
// for). It is split at "." into trimmed labels up to the first empty one;
// labels starting with "xn--" are decoded from Punycode (a label that does
// not decode becomes empty); the labels are joined with ".". Otherwise false
// and `name` is unchanged.
bool DecodeIDNDomain(std::string& name);
// An address literal ("[192.0.2.1]" or a bare address): brackets around the
// whole name are removed. When the primary domain has a binding, the answer
// is the first domain whose binding lists the address (its name replaces
// `name`), else -1; when it has none and the address is one of this
// computer's own, the answer is 0 and `name` becomes the primary domain's
// name; else -1.
int32_t ResolveLiteralDomain(std::string& name);
// The first line of "subdomains.dat" ("pattern=target", wildcards, lower-
// cased, comments stripped) whose pattern matches `name` decides: a target
// equal to the name gives -1; otherwise `name` becomes the target and the
// answer is LookupDomainIndex(target, false) (0 for an unknown target). No
// match, no file, or aliases nested more than 8 deep: -1.
int32_t FindSubdomainAlias(std::string& name);
// The name under which a domain record is kept: address literals (setting
// 179), international names (setting 173) and, for a name without a
// "domain.cfg" while "subdomains.dat" existed at the last load, the
// subdomain aliases are resolved in place.
void ResolveDomainAlias(std::string& name);

// The addresses entry `index` is bound to: the entry's address (unless 0 or
// 255.255.255.255) and the trimmed first line of the domain's "bind.dat",
// joined by ";"; '' when there are none or the index is not below the count.
std::string GetDomainBinding(int32_t index);
// With a `list` that is not empty after trimming: writes it, trimmed, as
// the only line of the domain's "bind.dat" (unless `no_file`) and sets the
// entry's address to 255.255.255.255; with an empty one: deletes the file
// (unless `no_file`) and sets 0.0.0.0. In database mode DBSetDomainIP(name,
// list) is called first; when it refuses (or the library went away
// meanwhile) nothing changes and `refused`, when given, is set; when the
// file cannot be written afterwards the database gets the old addresses
// back. False when the index is not below the count, the domain's folder
// name is unsafe, the file could not be written, or the database refused.
bool SetDomainBinding(int32_t index, std::string_view list, bool no_file, bool* refused = nullptr);
// True when the primary domain has a binding; worked out once per table
// state.
bool PrimaryDomainHasBinding();
// GetDomainBinding for the checks of every login: worked out once per
// domain, table state and state of the stored configuration (the shared
// count of saves, store::SettingsChangeCount), so that a login reads no
// "bind.dat" (mostly there is none) while nothing changed. A binding set
// through this library, in any process, is a change of the table and is
// saved with it; a "bind.dat" edited by other means is taken up at the next
// save or load of the configuration, as a hand-edited "domains.cfg" is.
// Without a shared count (no lock file) the file is read every time.
std::string KnownDomainBinding(int32_t index);

// ---------------------------------------------------------------------------
// Folders

// The rule for a name that is to become a domain's folder: a plain name
// (base::IsPlainName: no separator, not "." or ".."), not starting or ending
// with ".", without "..", and the same for its decoded form when it is an
// international name.
bool IsDomainFolderName(std::string_view name);
// The native path of the domain's folder in the configuration folder; an
// error (kUnsafePath) when `name` is not a plain name.
base::Result<std::string> DomainConfigFolder(std::string_view name);
// The native path of the domain's mail folder: the mail folder setting
// (relative settings resolve against the installation folder) + `name`. An
// error when the setting is empty or `name` is not a plain name.
base::Result<std::string> DomainMailFolder(std::string_view name);
// Deletes the domain's mail folder with its content. Never removes the mail
// folder itself, anything outside it, or a folder holding the configuration
// folder. OK when the folder is gone (or never existed).
base::Status DeleteDomainMailFolder(std::string_view name);

// ---------------------------------------------------------------------------
// Records

// Reads the record of domain `name` into `record` (zeroed first): the name
// is lower-cased and resolved (ResolveDomainAlias); in database mode
// DBGetDomain answers; otherwise the domain's "domain.cfg" (at most 913
// bytes, unscrambled). True when the library answered true or the file
// opened. With `use_cache` the domain cache (store/accounts/account_cache.h) answers
// first while the file is unchanged, and a record read from the file is
// stored in it.
bool LoadDomainConfig(std::string_view name, DomainRecord& record, bool use_cache);
// LoadDomainConfig of entry `index`'s name; false (record zeroed) when the
// index is not below the count.
bool ReadDomainRecord(DomainRecord& record, int32_t index);
// Writes `record` for entry `index`: DBSetDomain in database mode, then in
// every mode the domain's folder is created and "domain.cfg" replaced with
// the 913 scrambled bytes. True when the file was written whole.
bool WriteDomainRecord(const DomainRecord& record, int32_t index);
// The same for the domain `name` (as the table holds it), listed or not: a
// new domain's record is written before the table names it. Without
// `tell_database` only the file is written (the library may not know the
// domain yet).
bool WriteDomainRecordByName(const DomainRecord& record, std::string_view name, bool tell_database = true);

// ---------------------------------------------------------------------------
// Adding, renaming, deleting (the management interface orders the steps)

// In database mode the answer of DBAddDomain(name); otherwise true.
bool AddDomainToStore(std::string_view name);
// Database mode: the domain `name` with its record, in one change of the
// library: DBSetDomain, which adds a domain it does not know (so no domain
// without its record is ever in the database). True when the library
// answered true; true without a change outside database mode.
bool AddDomainWithRecord(std::string_view name, const DomainRecord& record);
// Database mode: DBDeleteDomain(name) (the domain with its accounts) and its
// answer; true without a change outside database mode.
bool DeleteDomainFromDatabase(std::string_view name);
// Renames entry `index` to `new_name` (lower-cased): in database mode
// DBRenameDomain(old entry name, new name) must answer true; the domain's
// configuration folder is renamed (when it exists), and only then the entry
// gets the new name. The mail folder is not renamed. An error (nothing
// changed in the table) for a bad index, a new name failing
// IsDomainFolderName or over 91 bytes, a refusal of the library, or a folder
// that could not be renamed (the target exists, for one).
base::Status RenameDomainInStore(int32_t index, std::string_view new_name);
// Tells the library (database mode) and, unless `keep_folder`, deletes the
// domain's configuration folder with its content; always true. The entry
// stays: the caller removes it with DeleteDomainEntry.
bool DeleteDomainFromStore(int32_t index, bool keep_folder = false);
// The same by name, for a domain whose entry is gone already (the table
// stops naming a domain before its folder goes). An empty name does nothing.
bool DeleteDomainFromStore(std::string_view name, bool keep_folder = false);

// ---------------------------------------------------------------------------
// Test seams

// This computer's own addresses as ";"-separated IPv4 texts; by default
// net::GetLocalAddresses(). Returns the previous provider; nullptr restores
// the default.
using LocalAddressesProvider = std::string (*)();
LocalAddressesProvider SetLocalAddressesProvider(LocalAddressesProvider provider);

}  // namespace store
