// domain_object.h - "ZorlaCOM.DomainObject": one domain edited through the
// automation interface. The object holds a copy of the 913-byte domain
// record, reads and changes it by property name, stores it as a new or an
// existing domain, deletes it, lists and deletes the domain's accounts and
// makes AccountObject children for them.
//
//   DomainObject (script view)                 what happens
//   d = api.OpenDomain("example.com")       -> LoadDomain of its index
//   d.SetProperty("d_postmaster", "ann")    -> the record only
//   d.Save()                                -> SaveDomain, "bind.dat", SaveConfig
//   a = d.NewAccount("john")                -> AccountObject.New("john@example.com")
//
// Policies:
// - Conventions of the automation server (api/com_server.h): S_OK and the
//   outcome; store results in LastErr; unknown property names fail the call.
// - The object remembers the table name of the domain at its index. Save
//   and Delete check under the general lock that the index still holds
//   that domain; when the table moved, the domain is found again by name,
//   and when it is gone the call fails with -3: another thread's delete
//   never makes this object overwrite or delete a different domain.
// - Save of an existing domain writes the properties changed since it was
//   read (Open) or last saved onto the record as stored now: a property
//   another process saved meanwhile keeps its value.
// - Save reports the whole outcome: true only when the record, the binding
//   and the configuration files were all written.
// - Creation loads the configuration when it is not loaded (InitDefault).
// - Thread safety: calls on one object run one at a time (its mutex).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/com_server.h"
#include "store/domains/domains.h"

namespace api {

extern const platform::ClassInfo kDomainObjectClass;

class DomainObject : public ComObject {
 public:
  DomainObject();

  // InitDefault, LastErr := 0, then New("").
  platform::HRESULT Initialize() override;

  // The members of IDomainObject (dispatch ids 201-217), called with the
  // object's mutex held.

  int32_t LastErr();
  // Name and IPAddress read or replace the field; LastErr := 0.
  std::string GetName();
  void PutName(std::string name);
  std::string GetIPAddress();
  void PutIPAddress(std::string text);
  // Loads domain `domain` (any letter case). True when read; false with
  // LastErr -1 (unknown; the object is then an existing domain at -1).
  bool Open(std::string domain);
  // New: AddDomain(Name); existing: SaveDomain at the domain's index (found
  // again by name when it moved); then the binding and SaveConfig. True when
  // all of it was written; false with LastErr -1 (refused, a write failed),
  // -3 (no such domain any more), -5.
  bool Save();
  // Resets to a new domain record named `domain` with the administrator
  // aliases preset and the domain defaults applied. Always true; LastErr 0.
  bool New(std::string domain);
  // The number of accounts of the domain Name (LastErr the same).
  int32_t GetAccountCount();
  // Every account's first alias followed by ";", then one NUL character;
  // empty when the list could not be read (LastErr negative).
  std::string GetAccountList();
  // The first alias of account `index`; empty with a negative LastErr.
  std::string GetAccount(int32_t index);
  // Deletes the account `email` (a bare alias in Name's domain). True when
  // removed; false with LastErr -1 / -5.
  bool DeleteAccount(std::string email);
  // Deletes the domain (found as Save finds it), then resets. True when
  // removed; false with LastErr -3 / -5.
  bool Delete();
  Outcome<platform::Variant> GetProperty(platform::Variant command);
  Outcome<bool> SetProperty(platform::Variant command, platform::Variant value);
  // An AccountObject that opened / was made new for `email`; VT_EMPTY when
  // its Open answered false. LastErr := the child's.
  Outcome<platform::Variant> OpenAccount(std::string email);
  Outcome<platform::Variant> NewAccount(std::string email);
  // The index of the account `email` in its domain (LastErr the same).
  int32_t GetAccountIndexByAlias(std::string email);
  // The object's opaque record handle (not an address).
  int32_t Data();

  // For in-process callers and tests.
  const store::DomainRecord& record() const { return record_; }
  int32_t index() const { return index_; }

 private:
  void Reset();
  // The index the remembered domain holds now (under lkGeneral), -1 when
  // it is gone or none is remembered.
  int32_t CurrentIndex() const;

  std::string name_;
  store::DomainRecord record_{};
  int32_t index_ = -1;
  bool new_ = true;
  std::string ip_address_;
  uint64_t serial_ = 0;  // the stored domain's serial (store::DomainSerial); 0 for none
  // The record as read (Open) or last saved: Save writes only the fields
  // changed since onto the record as stored now. Empty for a new domain.
  std::optional<store::DomainRecord> loaded_;
};

// Writes "settings.cfg" and "domains.cfg" and tells the components; true
// only when both files were written.
bool SaveConfigReported();

}  // namespace api
