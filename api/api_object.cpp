/*
 * Carries out the members of the server-wide object: configuration, domains, requests to the
 * running components, database tables, challenge lists and migration. A call by name goes through
 * the member table to a method, which turns its arguments into what an export or store function
 * takes and turns the answer back into a value or a bool. Many methods also keep the numeric
 * result in last_err_ for a later LastErr, where a negative number means failure; others leave it
 * as it was. Steps that read, change and write shared settings run under one hold, so that neither
 * another thread nor another process gets in between.
 */
#include "api/api_object.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "antispam/challenge/challenge_response.h"
#include "antispam/spam_settings.h"
#include "api/account_exports.h"
#include "api/domain_exports.h"
#include "api/domain_object.h"
#include "api/library.h"
#include "api/marshal.h"
#include "api/schedule_object.h"
#include "api/service_exports.h"
#include "api/settings_exports.h"
#include "base/ascii.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/string_unit.h"
#include "delivery/download/migration.h"
#include "net/component_control.h"
#include "net/component_requests.h"
#include "net/components.h"
#include "store/accounts/mailbox_names.h"
#include "store/config/calendar_settings.h"
#include "store/config/config.h"
#include "store/config/db_library.h"
#include "store/config/locks.h"
#include "store/domains/domains.h"
#include "store/neighbours.h"

namespace api {

namespace {

// GetDomainList multiplies this by the number of domains and adds 2 bytes, so 3 domains get a
// buffer of 290.
constexpr int32_t kDomainListRoom = 96;  // bytes per domain in GetDomainList's buffer

// The component requests: component, message and wParam.
constexpr uint32_t kAntiVirusUpdate = 3, kAntiSpamUpdate = 6, kSpamCompact = 3, kRemoteServerWatchdog = 4,
                   kTaskEvent = 5, kFtpSync = 7, kEtrn = 1, kRemoteAccount = 1;

// The outcome is dropped, so a client cannot learn from the methods below whether the component
// received the request.
void Notify(uint8_t component, uint32_t message, uint32_t wparam, uint32_t lparam) {
  (void)net::NotifyService(component, message, wparam, lparam);
}

// Turns a member function into the handler type that the table holds, so each method can keep an
// ordinary C++ signature and needs no more than a row below.
template <auto Fn>
constexpr platform::MemberHandler M = MethodThunk<ApiObject, Fn>;

// The number belongs to the member and the row order does not matter: LastErr is 217 but stands
// before 213. COM clients may keep such numbers, so existing ones should stay as they are. They
// run from 201 to 244 without a gap, which makes 245 the next one free.
constexpr platform::Member kMembers[] = {
    {"Done", 201, M<&ApiObject::Done>},
    {"Init", 202, M<&ApiObject::Init>},
    {"UpdateConfiguration", 203, M<&ApiObject::UpdateConfiguration>},
    {"ReloadServices", 204, M<&ApiObject::ReloadServices>},
    {"BackupConfig", 205, M<&ApiObject::BackupConfig>},
    {"RestoreConfig", 206, M<&ApiObject::RestoreConfig>},
    {"SpamIndexNow", 207, M<&ApiObject::SpamIndexNow>},
    {"GetDomainCount", 208, M<&ApiObject::GetDomainCount>},
    {"Save", 209, M<&ApiObject::Save>},
    {"DeleteDomain", 210, M<&ApiObject::DeleteDomain>},
    {"RenameDomain", 211, M<&ApiObject::RenameDomain>},
    {"SetProperty", 212, M<&ApiObject::SetProperty>},
    {"LastErr", 217, M<&ApiObject::LastErr>},
    {"GetDomainList", 213, M<&ApiObject::GetDomainList>},
    {"GetDomain", 214, M<&ApiObject::GetDomain>},
    {"OpenDomain", 215, M<&ApiObject::OpenDomain>},
    {"NewDomain", 216, M<&ApiObject::NewDomain>},
    {"GetProperty", 218, M<&ApiObject::GetProperty>},
    {"GetDomainIndex", 219, M<&ApiObject::GetDomainIndex>},
    {"GetSchedule", 220, M<&ApiObject::GetSchedule>},
    {"SetSchedule", 221, M<&ApiObject::SetSchedule>},
    {"GetUserStatistics", 222, M<&ApiObject::GetUserStatistics>},
    {"GetUserStatisticsDays", 223, M<&ApiObject::GetUserStatisticsDays>},
    {"AntiVirusUpdate", 231, M<&ApiObject::AntiVirusUpdate>},
    {"AntiSpamUpdate", 232, M<&ApiObject::AntiSpamUpdate>},
    {"SpamCompactDB", 233, M<&ApiObject::SpamCompactDB>},
    {"ConnectNow", 234, M<&ApiObject::ConnectNow>},
    {"RemoteServerWatchdogNow", 235, M<&ApiObject::RemoteServerWatchdogNow>},
    {"TaskEventNow", 236, M<&ApiObject::TaskEventNow>},
    {"RemoteAccountNow", 237, M<&ApiObject::RemoteAccountNow>},
    {"FTPSyncNow", 238, M<&ApiObject::FTPSyncNow>},
    {"ETRNNow", 239, M<&ApiObject::ETRNNow>},
    {"CreateTables", 224, M<&ApiObject::CreateTables>},
    {"DropTables", 225, M<&ApiObject::DropTables>},
    {"ChallengeResponseList", 226, M<&ApiObject::ChallengeResponseList>},
    {"ChallengeResponseAdd", 227, M<&ApiObject::ChallengeResponseAdd>},
    {"ChallengeResponseDelete", 228, M<&ApiObject::ChallengeResponseDelete>},
    {"ChallengeResponseAuthorize", 229, M<&ApiObject::ChallengeResponseAuthorize>},
    {"ChallengeResponsePath", 230, M<&ApiObject::ChallengeResponsePath>},
    {"CheckDBConnection", 240, M<&ApiObject::CheckDBConnection>},
    {"CheckDNSServer", 241, M<&ApiObject::CheckDNSServer>},
    {"Migration_MigrateMessages", 242, M<&ApiObject::Migration_MigrateMessages>},
    {"Migration_MigrateMessagesAccounts", 243, M<&ApiObject::Migration_MigrateMessagesAccounts>},
    {"Migration_Finish", 244, M<&ApiObject::Migration_Finish>},
};

}  // namespace

// COM clients find the class by this GUID or by the program id, so changing either cuts off those
// that already use it.
const platform::ClassInfo kApiObjectClass{kApiObjectProgId,
                                          *platform::Guid::Parse("{E7DD2424-3D8D-4E78-9C3F-BC8581459056}"),
                                          "API Object ", kMembers, platform::CreateInstanceOf<ApiObject>};

ApiObject::ApiObject() : ComObject(kApiObjectClass) {}

// The outcome of the default start is ignored and the object is created in either case. A client
// that needs to know calls Init, which reports its result.
platform::HRESULT ApiObject::Initialize() {
  (void)InitDefault();
  last_err_ = 0;
  return platform::S_OK;
}

int32_t ApiObject::LastErr() { return LastErrValue(); }

void ApiObject::Done() {
  DoneLibrary();
  last_err_ = 0;
}

bool ApiObject::Init(std::string path) {
  // An empty path is passed on as no path at all. The view refers to the parameter, which lives
  // until the call is over.
  const int32_t r = InitLibrary(path.empty() ? std::nullopt : std::optional<std::string_view>(path));
  last_err_ = r;
  return r >= 0;
}

void ApiObject::UpdateConfiguration() {
  (void)UpdateConfigurationNow();
  // LastErr reads 0 after this call whatever the update returned; ReloadServices does the same.
  last_err_ = 0;
}

void ApiObject::ReloadServices() {
  (void)ReloadServicesNow();
  last_err_ = 0;
}

bool ApiObject::Save() {
  const bool saved = SaveConfigReported();
  // The save answers just yes or no, so a failure gets the general code and no detail.
  last_err_ = saved ? 0 : kResultUnknown;
  return saved;
}

Outcome<platform::Variant> ApiObject::GetProperty(platform::Variant command) {
  // The command is resolved to a setting id and the type of its value. If that does not work the
  // call itself fails; a setting that is found but cannot be read gives an empty value, with the
  // negative result in LastErr.
  auto resolved = ResolveCommand(command, nullptr);
  if (resolved.failure) return *resolved.failure;
  const auto [id, type] = resolved.value;
  auto [r, text] = GetConfigSettingText(id);
  last_err_ = r;
  if (r < 0) return platform::Variant();
  return SettingBufferToVariant(type, text);
}

Outcome<bool> ApiObject::SetProperty(platform::Variant command, platform::Variant value) {
  auto resolved = ResolveCommand(command, &value);
  if (resolved.failure) return *resolved.failure;
  const auto [id, type] = resolved.value;
  // Text is cut to 255 bytes, except for the whole settings record, whose text is long and useless
  // when part of it is missing.
  const std::string bytes =
      VariantToSettingBuffer(value, type, id == kWholeSettingsRecordId ? TextLimit::kWhole : TextLimit::kCut255);
  const int32_t r = SetConfigSettingImpl(id, bytes.data(), static_cast<int32_t>(bytes.size()));
  last_err_ = r;
  return r >= 0;
}

// Counts, listings and look-ups tell this thread the domains' positions,
// which GetDomain reads, as the flat exports do (api/domain_exports.h).
int32_t ApiObject::GetDomainCount() {
  // The count itself goes into LastErr: with 3 domains both read 3, so a value other than 0 is no
  // error here.
  last_err_ = GetDomainCountExport();
  return last_err_;
}

std::string ApiObject::GetDomainList() {
  int32_t r;
  std::vector<char> buffer;
  {
    // Sized and filled under one hold: a domain added in between would not
    // fit the buffer.
    store::LockGuard general(store::lkGeneral);
    const int32_t size = store::DomainCount() * kDomainListRoom + 2;
    // The buffer starts out as zeros, so whatever the export does not fill reads as the end of the
    // list.
    buffer.assign(static_cast<size_t>(size), '\0');
    r = GetDomainListExport(buffer.data(), size);
  }
  last_err_ = r;
  // The lock is released by now; the conversion works on this call's own buffer and needs no
  // protection.
  return ZeroListToText(std::string_view(buffer.data(), buffer.size()), r);
}

std::string ApiObject::GetDomain(int32_t index) {
  // LastErr is 0 even for an index that has no domain; the empty text returned is the sign of
  // that.
  last_err_ = 0;
  std::array<char, store::kDomainNameCapacity> name{};
  const int32_t r = GetDomainNameExport(index, name.data(), static_cast<int32_t>(name.size()));
  return r <= 0 ? std::string() : std::string(name.data(), static_cast<size_t>(r));
}

int32_t ApiObject::GetDomainIndex(std::string domain) {
  // The shortened text is a temporary, which lives until the export has returned, so its pointer
  // stays valid for the call.
  last_err_ = GetDomainIndexExport(CutText(domain).c_str());
  return last_err_;
}

bool ApiObject::DeleteDomain(std::string domain) {
  int32_t r;
  {
    // The index is taken and used under one hold across processes.
    const store::ConfigChange change;
    // An index is just a position. If another process removed a domain between the look-up and the
    // deletion, the same number could stand for a different domain.
    r = DeleteDomainImpl(store::LookupDomainIndex(CutText(domain), true));
  }
  last_err_ = r;
  return r >= 0;
}

bool ApiObject::RenameDomain(std::string old_domain, std::string new_domain) {
  last_err_ = RenameDomainImpl(old_domain.c_str(), new_domain.c_str());
  return last_err_ >= 0;
}

// Gives the client a domain object of its own. OpenDomain and NewDomain differ just in the method
// named for the new object, "Open" or "New".
Outcome<platform::Variant> ApiObject::OpenDomain(std::string domain) {
  return CreateChild(kDomainObjectProgId, "Open", domain, last_err_);
}

Outcome<platform::Variant> ApiObject::NewDomain(std::string domain) {
  return CreateChild(kDomainObjectProgId, "New", domain, last_err_);
}

// LastErr is not touched, so it still tells about an earlier call. The variant by days below runs
// the same export and differs in the last argument.
bool ApiObject::GetUserStatistics(std::string from, std::string to, std::string filter, std::string output_file) {
  return GetUserStatImpl(from.c_str(), to.c_str(), filter.c_str(), output_file.c_str(), false) >= 0;
}

bool ApiObject::GetUserStatisticsDays(std::string from, std::string to, std::string filter, std::string output_file) {
  return GetUserStatImpl(from.c_str(), to.c_str(), filter.c_str(), output_file.c_str(), true) >= 0;
}

// What a request means depends on component, message and number together: 3 is the virus update as
// a server command, but the compacting of the spam database as a spam index message.
void ApiObject::AntiVirusUpdate() { Notify(net::kComponentControl, net::WM_SERVERCOMMAND, kAntiVirusUpdate, 0); }
void ApiObject::AntiSpamUpdate() { Notify(net::kComponentControl, net::WM_SERVERCOMMAND, kAntiSpamUpdate, 0); }
void ApiObject::SpamCompactDB() { Notify(net::kComponentSmtp, net::WM_SPAMINDEX, kSpamCompact, 0); }
void ApiObject::ConnectNow() { Notify(net::kComponentControl, net::WM_CONNECTNOW, 0, 0); }
void ApiObject::RemoteServerWatchdogNow() {
  Notify(net::kComponentControl, net::WM_SERVERCOMMAND, kRemoteServerWatchdog, 0);
}
void ApiObject::TaskEventNow(int32_t index) {
  Notify(net::kComponentControl, net::WM_SERVERCOMMAND, kTaskEvent, static_cast<uint32_t>(index));
}
void ApiObject::RemoteAccountNow(int32_t index) {
  // The number sent here is 1, the same as for ETRNNow. The receiving component, POP3 here and
  // SMTP there, makes the difference.
  Notify(net::kComponentPop3, net::WM_SERVERCOMMAND, kRemoteAccount, static_cast<uint32_t>(index));
}
// Both numbers travel in one 32-bit value, the host in the upper and the item in the lower 16
// bits: host 2 and item 5 give 0x20005. The item must lie between 0 and 65535, since higher bits
// would mix with those of the host.
void ApiObject::FTPSyncNow(int32_t host, int32_t item) {
  Notify(net::kComponentControl, net::WM_SERVERCOMMAND, kFtpSync,
         (static_cast<uint32_t>(host) << 16) | static_cast<uint32_t>(item));
}
void ApiObject::ETRNNow(int32_t index) {
  Notify(net::kComponentSmtp, net::WM_SERVERCOMMAND, kEtrn, static_cast<uint32_t>(index));
}

bool ApiObject::BackupConfig(std::string path) {
  last_err_ = BackupConfigImpl(path.c_str());
  return last_err_ >= 0;
}

bool ApiObject::RestoreConfig(std::string path) {
  last_err_ = RestoreConfigImpl(path.c_str());
  return last_err_ >= 0;
}

bool ApiObject::SpamIndexNow(std::string email) {
  // An empty address is passed as a null pointer, so the export can tell "no address" from a text.
  last_err_ = SpamIndexNowImpl(email.empty() ? nullptr : email.c_str());
  return last_err_ >= 0;
}

// The answer of the probe is the whole result; LastErr keeps its earlier value.
bool ApiObject::CheckDNSServer(std::string dns) { return store::ProbeDNSServer(dns); }

bool ApiObject::Migration_MigrateMessages(bool single, std::string user, std::string pass, std::string domain,
                                          std::string bulk_file) {
  return delivery::MigrateMessages(single, user, pass, domain, bulk_file);
}

bool ApiObject::Migration_MigrateMessagesAccounts(bool single, std::string user, std::string pass,
                                                  std::string bulk_file) {
  return delivery::MigrateMessagesAccounts(single, user, pass, bulk_file);
}

// Just the low seven bits reach the client, so the result lies between 0 and 127: a -1 arrives as
// 127 and a 128 as 0.
int32_t ApiObject::Migration_Finish() { return delivery::MigrationFinish() & 0x7f; }

namespace {

constexpr int32_t kIdAccountConnection = 97;
constexpr int32_t kIdAccountStorage = 117;
constexpr int32_t kIdLogConnection = 107;
// The log connection has less room than the others: it is cut to 125, while the account, calendar
// and challenge connections may take up to kDbTextMax.
constexpr size_t kLogConnectionMax = 125;
constexpr size_t kDbTextMax = 255;

// The library is looked for in the install folder. The table methods call this before they use a
// database entry point and give up when it returns false.
bool LoadDatabaseLibrary() { return store::LoadDBLibrary(store::TheConfig().GetFolders().install); }

// The stored text of setting `id` (the connection settings).
std::string SettingText(int32_t id) {
  char buf[256];
  const int32_t n = GetConfigSettingImpl(id, buf, sizeof buf);
  // Zero or a negative result gives an empty text. The upper bound keeps the copy inside the
  // buffer should the reported length be larger than it.
  return n > 0 ? std::string(buf, static_cast<size_t>(std::min<int32_t>(n, sizeof buf))) : std::string();
}

// Runs `make` (DBCreateTables and the like) with `connection` as the
// library's connection, then puts the current one back: one hold of the
// database lock for the whole exchange.
bool OnConnection(std::string_view connection, DBTablesFn store::DbEntryPoints::*make) {
  const DbShortString target = store::MakeDbShortString(base::Utf8Cut(connection, kDbTextMax));
  // Stays false when the library does not run the function below, so that case counts as a failure
  // too.
  bool done = false;
  (void)store::WithDBLibrary([&](const store::DbEntryPoints& db) {
    // The library has one current connection, which other account operations use as well. It is
    // saved first and put back whether or not the tables were made, since the result is just noted
    // in between.
    DbShortString saved{};
    db.get_connection(&saved);
    db.set_connection(&target);
    done = (db.*make)() != 0;
    db.set_connection(&saved);
  });
  return done;
}

// True when "spam.dat" of the spam folder has the line `line` (its key in
// any letter case, as the settings reader takes it).
bool SpamFileHolds(std::string_view line) {
  // A file that cannot be read counts as not holding the line.
  base::Result<std::string> text = base::ReadWholeFile(base::NativePath(antispam::ResolveSpamFolder() + "spam.dat"));
  if (!text) return false;
  // The line must contain a "=". The first one ends the key; later ones, as in
  // "SpamChallengeConnection=DSN=x", belong to the value.
  const size_t eq = line.find('=');
  for (const std::string& l : base::SplitTextLines(*text)) {
    // Comparing the lengths first makes sure that cutting at the "=" stays inside the other line.
    // The key matches in any letter case, while everything from the "=" on must be identical, so
    // "DSN=x" does not match "dsn=x".
    if (l.size() == line.size() && base::EqualsNoCase(l.substr(0, eq), line.substr(0, eq)) &&
        std::string_view(l).substr(eq) == line.substr(eq)) {
      return true;
    }
  }
  return false;
}

// A connection text kept as a "Key=value" line of a settings file: a line
// break would start another setting.
bool FitsOneLine(std::string_view text) { return text.find_first_of("\r\n") == std::string_view::npos; }

// This is the message; the values below it are sent as its first parameter and choose the step.
constexpr uint32_t kGroupWareRequest = 1280;
constexpr uint32_t kGroupWareReload = 0;
constexpr uint32_t kGroupWareCreateTables = 3841;
constexpr uint32_t kGroupWareDropTables = 3842;
constexpr uint32_t kGroupWareTablesMade = 3843;
constexpr uint32_t kGroupWareDropping = 3844;

// The groupware steps of CreateTables(2): the calendar connection stored,
// the component told to reload and to make its tables (its answer 1: made).
// The account-database library is released first so that the component has
// the database to itself; it stays released unless the accounts live in it
// (storage mode 2), where it is bound again at the end (otherwise every
// account operation would fail until the next configuration load).
bool GroupWareCreateTables(std::string_view connection) {
  // Checked before anything is released or stored, so a refused text leaves the library and the
  // settings as they were.
  if (!FitsOneLine(connection)) return false;
  store::UnloadDBLibrary();
  {
    // Read, changed and written under one hold across processes.
    const store::ConfigChangeHold hold;
    (void)store::LoadCalendarSettings("");
    // The settings have just been read again, so changing the connection in this copy keeps the
    // other values as they are on disk.
    store::CalendarSettings c = store::GetCalendarSettings();
    c.connection_string = std::string(base::Utf8Cut(connection, kDbTextMax));
    store::SetCalendarSettings(c);
    (void)store::SaveCalendarSettings("");
  }
  (void)net::SendServiceMessage(net::kComponentGroupWare, kGroupWareRequest, kGroupWareReload, 0);
  // Comes after the reload, so that the component makes the tables with the connection just
  // stored. Any answer other than 1 counts as not made; the step after it is sent either way.
  const bool made =
      net::SendServiceMessage(net::kComponentGroupWare, kGroupWareRequest, kGroupWareCreateTables, 0) == 1;
  (void)net::SendServiceMessage(net::kComponentGroupWare, kGroupWareRequest, kGroupWareTablesMade, 0);
  if (store::SettingByte(kIdAccountStorage) == 2) (void)LoadDatabaseLibrary();
  return made;
}

bool GroupWareDropTables() {
  // Shows that the library can be loaded at all before the component is disturbed. It is released
  // again right away, so that the component has the database to itself while it drops its tables.
  if (!LoadDatabaseLibrary()) return false;
  (void)store::LoadCalendarSettings("");
  store::UnloadDBLibrary();
  (void)net::SendServiceMessage(net::kComponentGroupWare, kGroupWareRequest, kGroupWareDropping, 0);
  const bool dropped =
      net::SendServiceMessage(net::kComponentGroupWare, kGroupWareRequest, kGroupWareDropTables, 0) == 1;
  (void)LoadDatabaseLibrary();
  // The library has been loaded again by now, in any storage mode, unlike after the creation.
  // Whether that worked does not change the answer.
  return dropped;
}

}  // namespace

bool ApiObject::CreateTables(int32_t service, std::string connection) {
  // Just the low byte counts: 258 (0x102) is taken as 2, and -1 becomes 255 and is refused below.
  const int32_t which = service & 0xFF;
  // Groupware goes first because its steps release and load the library themselves. Of the rest, 0
  // stands for the account tables, 1 for the log tables and 3 for the challenge tables.
  if (which == 2) return GroupWareCreateTables(connection);
  if (which != 0 && which != 1 && which != 3) return false;
  if (!LoadDatabaseLibrary()) return false;
  if (which == 3) {
    // Cut once, here, so that the text stored, the text looked for in the file and the one used
    // for the tables are the same.
    const std::string stored(base::Utf8Cut(connection, kDbTextMax));
    if (!FitsOneLine(stored)) return false;
    // Stored in "spam.dat" before the tables are made, whatever that gives.
    // The spam folder is made when missing; a connection that could not be
    // stored makes no tables, since nothing would find them again.
    {
      // Read, changed and written under one hold across processes.
      const store::ConfigChangeHold hold;
      // With false the settings are read, with true, further down, they are written. The
      // connection has to be set between the two: before the reading it would be overwritten,
      // after the writing it would not reach the file.
      store::AntiSpam().LoadSpamSettings("", false);
      store::AntiSpam().SetChallengeConnection(stored);
      (void)base::ForceDirectories(base::NativePath(antispam::ResolveSpamFolder()));
      store::AntiSpam().LoadSpamSettings("", true);
    }
    // The file is read back to learn whether the connection really got there, since the writing
    // above gives no answer that is used.
    if (!SpamFileHolds("SpamChallengeConnection=" + stored)) return false;
    // The challenge functions take the connection as an argument, so the library's current one
    // need not be exchanged as OnConnection does.
    const DbShortString c = store::MakeDbShortString(stored);
    bool done = false;
    (void)store::WithDBLibrary([&](const store::DbEntryPoints& db) { done = db.challenge_create_tables(&c) != 0; });
    return done;
  }
  // The connection is stored first, whatever the creation gives.
  const std::string stored(base::Utf8Cut(connection, which == 0 ? kDbTextMax : kLogConnectionMax));
  (void)SetConfigSettingImpl(which == 0 ? kIdAccountConnection : kIdLogConnection, stored.data(),
                             static_cast<int32_t>(stored.size()));
  (void)SaveConfigNow();
  // Uses the shortened text, the same that was just put into the settings. DropTables takes its
  // connection from there and so reaches the database in which the tables were made.
  return OnConnection(stored,
                      which == 0 ? &store::DbEntryPoints::create_tables : &store::DbEntryPoints::create_log_tables);
}

bool ApiObject::DropTables(int32_t service) {
  const int32_t which = service & 0xFF;
  if (which == 2) return GroupWareDropTables();
  if (which != 0 && which != 1 && which != 3) return false;
  if (!LoadDatabaseLibrary()) return false;
  if (which == 3) {
    // Read again from the file, so that the tables are dropped through the connection that
    // CreateTables stored there, even if another process stored it.
    store::AntiSpam().LoadSpamSettings("", false);
    const DbShortString c = store::MakeDbShortString(store::AntiSpam().SpamSettings().challenge_connection);
    bool done = false;
    (void)store::WithDBLibrary([&](const store::DbEntryPoints& db) { done = db.challenge_drop_tables(&c) != 0; });
    return done;
  }
  // The client gives no connection for dropping; it comes from the setting that CreateTables wrote
  // for the same service.
  return OnConnection(SettingText(which == 0 ? kIdAccountConnection : kIdLogConnection),
                      which == 0 ? &store::DbEntryPoints::drop_tables : &store::DbEntryPoints::drop_log_tables);
}

// Tries the connection without storing it, so a client can test a text before handing it to
// CreateTables. It is cut to the same length as there.
bool ApiObject::CheckDBConnection(std::string connection) {
  if (!LoadDatabaseLibrary()) return false;
  return store::DBCheckConnectionText(base::Utf8Cut(connection, kDbTextMax));
}

Outcome<platform::Variant> ApiObject::GetSchedule(platform::Variant command) {
  // The conversion of schedules is shared; this object adds just the function that reads a
  // setting, and SetSchedule the one that writes it.
  return GetScheduleTransfer(command, &GetConfigSettingImpl);
}

Outcome<bool> ApiObject::SetSchedule(platform::Variant command, platform::Variant schedule) {
  return SetScheduleTransfer(command, schedule, &SetConfigSettingImpl);
}

// The five ChallengeResponse methods hand over the answer of the antispam code as it is. None of
// them sets LastErr, so the returned value is all a client has to go by.
std::string ApiObject::ChallengeResponseList(std::string recipient, std::string flags) {
  return antispam::GetChallengeList(recipient, flags, 0);
}

bool ApiObject::ChallengeResponseAdd(std::string recipient, std::string email, std::string state) {
  return antispam::AddChallengeSender(recipient, email, state);
}

bool ApiObject::ChallengeResponseDelete(std::string recipient, std::string email, std::string folder) {
  return antispam::DeleteChallengeSender(recipient, email, folder);
}

bool ApiObject::ChallengeResponseAuthorize(std::string folder) { return antispam::AuthorizeChallengeFolder(folder); }

std::string ApiObject::ChallengeResponsePath(std::string folder) { return antispam::GetChallengeFolderPath(folder); }

}  // namespace api
