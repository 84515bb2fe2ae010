// account_object.h - "ZorlaCOM.AccountObject": one account edited through
// the automation interface. The object holds a copy of a 2848-byte account
// record, reads and changes it by property name, stores it as a new or an
// existing account, deletes it, checks logins, and walks a domain's
// accounts.
//
//   AccountObject (script view)             what happens
//   o.New("john@example.com")            -> empty record, alias "john"
//   o.SetProperty("u_password", "s3cret") -> defaults, then the value
//   o.Save()                             -> AddUser("example.com", record)
//   o.FindInit("example.com"); while (o.FindNext()) { ...; o.Save(); }
//
// Policies:
// - Methods answer S_OK and their outcome; store results go to LastErr
//   (read back with every positive value as 0). A misspelled property name
//   fails the call with "Property <name> not found" and the ProgID as source.
// - The object remembers the serial of its account (the record's own,
//   store/config/record_serial.h). Save and Delete check under the hold
//   across processes that the index still holds that account; when another
//   caller moved it, the account is found by its serial (also after a
//   rename), and when it is gone the call fails (-1): another caller's
//   delete, or a new account of the same name, never makes this object
//   overwrite or delete a different account.
// - Save of an existing account writes the properties changed since the
//   account was read (Open, FindNext) or last saved onto the record as it
//   is stored now: a property another process saved meanwhile keeps its
//   value.
// - A new user account gets the "default.ini" defaults once (when the
//   account-defaults setting is on): before the first property value is
//   written, or in Save when no property was set, so every value the client
//   set wins over a default. A first property that makes the account
//   another kind than a user account means no defaults.
// - Thread safety: calls on one object run one at a time (its mutex). An
//   enumeration belongs to its object and ends with FindDone, a reset or
//   the object's destruction; FindInitQuery filters it with the account
//   query language (api/user_query.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/com_server.h"
#include "store/accounts/account_file.h"
#include "store/accounts/account_record.h"

namespace api {

extern const platform::ClassInfo kAccountObjectClass;

class AccountObject : public ComObject {
 public:
  AccountObject();
  ~AccountObject() override;

  // The members of IAccountObject (dispatch ids 201-218). Each is called
  // with the object's mutex held (see the member thunks).

  // LastErr with every positive value read as 0.
  int32_t LastErr();
  // The account's domain; LastErr := 0.
  std::string Domain();
  // First alias + "@" + domain; LastErr unchanged.
  std::string EmailAddress();
  // Resets to a new account of `email` (a bare alias takes the first domain
  // of the table). Always true; LastErr := 0.
  bool New(std::string email);
  // Loads the account `email`. True when found and read; false with LastErr
  // -1 (unknown account or domain) or -5 (library not initialised); the
  // object then counts as an existing account at index -1.
  bool Open(std::string email);
  // New: defaults once, AddUser; existing: SaveUser at the account's index
  // (found again by its alias when it moved). True when stored; false with
  // the store's code in LastErr (-1 refused, unknown domain, gone; -3; -5).
  bool Save();
  // Deletes the account (found as Save finds it) with its mailbox, then
  // resets. True when removed; false with LastErr -1 / -5.
  bool Delete();
  // The property write: true when the record took the value (LastErr 0);
  // false with LastErr -1 (unknown setting) / -3 / -5. Fails the call for a
  // name the property-name table does not hold.
  Outcome<bool> SetProperty(platform::Variant command, platform::Variant value);
  // The property read: VT_I4, VT_R8 (dates) or VT_BSTR; VT_EMPTY with a
  // negative LastErr when the record has no such value or it is longer
  // than 255 bytes. Fails the call for an unknown name.
  Outcome<platform::Variant> GetProperty(platform::Variant command);
  // A plain-password login: true with the account's record and domain
  // loaded (New unchanged; an existing object holds the logged-in account
  // from then on, so Save writes the client's changes onto it); false with
  // LastErr -1 / -3 / -5.
  bool AuthenticateUser(std::string user, std::string password, std::string ip);
  // A login by method ("CRAM-MD5|challenge", "MD5|challenge", "SHA1|...",
  // "PLAIN"): true with the record and domain loaded. LastErr unchanged.
  bool AuthenticateUserHash(std::string user, std::string hash, std::string ip, std::string method);
  // Resets and opens a walk over `domain`'s accounts (with a query text
  // when not empty). True when open (LastErr -1), false (LastErr 0).
  bool FindInitQuery(std::string domain, std::string query);
  bool FindInit(std::string domain);
  // The next account of the walk into the record: true (LastErr -1) and the
  // object is that existing account; false at the end or without a walk
  // (LastErr 0).
  bool FindNext();
  // Ends the walk; LastErr := 0.
  void FindDone();
  // False when `domain` (or the object's domain when empty) is unknown
  // (LastErr 0) or another account could log in with that mailbox name and
  // password; true otherwise.
  bool CanCreateMailbox(std::string alias, std::string mailbox, std::string password, std::string domain);
  // Converts the mailbox's message files between the two forms as the flat
  // export MailboxConvertMessages does with the same arguments, and answers
  // as it does (always false). LastErr does not change.
  bool MailboxConvertMessages(std::string mailbox_path, bool from_imap, bool recursive);
  // The object's opaque record handle (not an address).
  int32_t Data();

  // For in-process callers and tests: the record as it stands, and the
  // account's index (-1 for none).
  const store::UserRecord& record() const { return record_; }
  int32_t index() const { return index_; }

 private:
  void Reset();
  void EndEnumeration();
  void ApplyNewAccountDefaults();
  // The record a login loaded is the account the object holds.
  void HandedOut();
  // The index the remembered account holds now (under lkGeneral): the
  // object's index when it still holds the account, else the account's
  // new index; a negative result when it is gone.
  int32_t CurrentIndex() const;

  store::UserRecord record_;
  bool new_ = true;
  std::string domain_;
  int32_t index_ = -1;
  uint64_t serial_ = 0;  // the stored account's serial; 0 for none
  // The record as read from the store (Open, FindNext) or last saved: Save
  // writes only the fields changed since onto the stored record. Empty for
  // a new account.
  std::optional<store::UserRecord> loaded_;
  void* enumeration_ = nullptr;  // an open enumeration (api/user_query.h)
  bool defaults_applied_ = false;
};

}  // namespace api
