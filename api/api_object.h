// api_object.h - "ZorlaCOM.APIObject": the entry object of the automation
// interface. Its creation makes sure the configuration is loaded; its
// methods reach what is not bound to one domain or account: loading and
// saving the configuration, the global settings by property name, the
// domain table and DomainObject children, the statistics reports and the
// requests to the running components.
//
//   api = CreateObject("ZorlaCOM.APIObject")
//   d = api.OpenDomain("example.com")        ' a DomainObject, or empty
//   api.SetProperty("c_servername", "mail.example.com")
//   ok = api.Save()                          ' "settings.cfg", "domains.cfg"
//   n = api.GetDomainCount()                 ' LastErr then reads 0
//
// Policies:
// - Conventions of the automation server (api/com_server.h).
// - Save reports the real outcome: true only when "settings.cfg" and
//   "domains.cfg" were both written (LastErr -1 otherwise).
// - Thread safety: calls on one object run one at a time (its mutex); the
//   configuration is shared by all objects and serialised by the store.
#pragma once

#include <cstdint>
#include <string>

#include "api/com_server.h"

namespace api {

extern const platform::ClassInfo kApiObjectClass;

class ApiObject : public ComObject {
 public:
  ApiObject();

  // InitDefault (its result is not looked at); LastErr := 0.
  platform::HRESULT Initialize() override;

  // The members of IAPIObject, called with the object's mutex held.

  int32_t LastErr();
  // Saves pending setting changes and releases the account-database
  // library; LastErr := 0.
  void Done();
  // Loads the configuration of `path` (the registry's folder when empty).
  // True for 0; false with LastErr -4.
  bool Init(std::string path);
  void UpdateConfiguration();
  void ReloadServices();
  // True when both configuration files were written (LastErr 0); false
  // with LastErr -1.
  bool Save();
  Outcome<platform::Variant> GetProperty(platform::Variant command);
  Outcome<bool> SetProperty(platform::Variant command, platform::Variant value);
  // The schedule of setting `command` as a ScheduleObject (VT_EMPTY when
  // the setting is no 284-byte schedule), and back; LastErr unchanged.
  Outcome<platform::Variant> GetSchedule(platform::Variant command);
  Outcome<bool> SetSchedule(platform::Variant command, platform::Variant schedule);
  // The number of domains (LastErr the same; reads 0 when positive).
  int32_t GetDomainCount();
  // Every domain name followed by ";", then one NUL character; empty with
  // a negative LastErr when the list could not be read.
  std::string GetDomainList();
  // The name of domain `index`, a position this thread was told by the
  // count, listing or look-up above (as GetDomainName reads it); empty
  // outside them or when that domain is gone. LastErr := 0.
  std::string GetDomain(int32_t index);
  // The index of `domain` (-1 unknown); LastErr the same.
  int32_t GetDomainIndex(std::string domain);
  // True when removed; false with LastErr -3 (unknown) / -5.
  bool DeleteDomain(std::string domain);
  // True when renamed; false with LastErr -1 / -3 / -5.
  bool RenameDomain(std::string old_domain, std::string new_domain);
  // A DomainObject that opened `domain` (VT_EMPTY when it did not), or one
  // made new for it. LastErr := the child's.
  Outcome<platform::Variant> OpenDomain(std::string domain);
  Outcome<platform::Variant> NewDomain(std::string domain);
  // The statistics report (totals / per day) written to `output_file`.
  bool GetUserStatistics(std::string from, std::string to, std::string filter, std::string output_file);
  bool GetUserStatisticsDays(std::string from, std::string to, std::string filter, std::string output_file);
  // Requests to the running components; nothing is reported.
  void AntiVirusUpdate();
  void AntiSpamUpdate();
  void SpamCompactDB();
  void ConnectNow();
  void RemoteServerWatchdogNow();
  void TaskEventNow(int32_t index);
  void RemoteAccountNow(int32_t index);
  void FTPSyncNow(int32_t host, int32_t item);
  void ETRNNow(int32_t index);
  // The exports BackupConfig, RestoreConfig and SpamIndexNow (an empty
  // `email`: without an address); LastErr := their result; true for >= 0.
  bool BackupConfig(std::string path);
  bool RestoreConfig(std::string path);
  bool SpamIndexNow(std::string email);
  // Whether the DNS server `dns` answers a query.
  bool CheckDNSServer(std::string dns);
  // The tables of a database (`service`'s low byte: 0 accounts, 1 log
  // lines, 2 the groupware database, 3 challenge-response states; any other
  // value answers false). CreateTables first stores `connection` as that
  // database's setting (0: setting 97, 1: setting 107 cut to 125 bytes,
  // saved; 3: "SpamChallengeConnection=" of "spam.dat"; 2: the calendar
  // connection of "calendar.dat"), then makes the tables on it; DropTables
  // drops them on the stored connection. Services 0, 1 and 3 go through
  // db.so (its current connection put back afterwards, the whole sequence
  // under one hold of the database lock) and answer false when it cannot
  // be loaded. Service 2 asks the GroupWare component (true when it
  // answers 1), with db.so released meanwhile (CreateTables leaves it
  // released unless the accounts live in it). A connection for a settings
  // file (2, 3) holding a line break answers false and stores nothing.
  // LastErr unchanged.
  bool CreateTables(int32_t service, std::string connection);
  bool DropTables(int32_t service);
  // True when db.so loads and reaches the database `connection` names.
  bool CheckDBConnection(std::string connection);
  // The migration of accounts from another server (delivery/download/migration.h);
  // LastErr unchanged. MigrateMessages adds User:Pass:Domain (`single`) or
  // every line of `bulk_file` to "migrate.dat", wakes the POP3 component and
  // answers true. MigrateMessagesAccounts answers true when a login on this
  // server failed (or `bulk_file` cannot be read). Finish answers 1 while
  // accounts wait, 2 when all are migrated, else 0 (the POP3 component is
  // told to go on).
  bool Migration_MigrateMessages(bool single, std::string user, std::string pass, std::string domain,
                                 std::string bulk_file);
  bool Migration_MigrateMessagesAccounts(bool single, std::string user, std::string pass, std::string bulk_file);
  int32_t Migration_Finish();
  // Challenge-response (antispam/challenge/challenge_response.h); the texts pass as
  // they are, LastErr unchanged. Without db.so loaded the list is empty and
  // the others answer false (the path needs no db.so). List: the owner's
  // states as db.so lists them (mode 0). Delete removes the state, then the
  // folder when one is named. Path: the stored path of the folder, the
  // challenge root for "", "" for a name that cleans to "" or ".".
  std::string ChallengeResponseList(std::string recipient, std::string flags);
  bool ChallengeResponseAdd(std::string recipient, std::string email, std::string state);
  bool ChallengeResponseDelete(std::string recipient, std::string email, std::string folder);
  bool ChallengeResponseAuthorize(std::string folder);
  std::string ChallengeResponsePath(std::string folder);
};

}  // namespace api
