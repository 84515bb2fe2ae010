// remote_account_object.h - "ZorlaCOM.RemoteAccountObject": one remote
// account (a mailbox on another server that the POP3 component downloads)
// edited through the automation interface, addressed by its index in
// "remote.cfg".
//
//   ra = CreateObject("ZorlaCOM.RemoteAccountObject")
//   ra.New(): ra.SetProperty("ra_RemoteUser", "john"): ra.Save()  ' appended
//   s = ra.GetSchedule("ra_AccountSchedule")   ' a ScheduleObject
//   ra.SetSchedule("ra_AccountSchedule", s): ra.Save()
//
// Policies:
// - Conventions of the automation server (api/com_server.h); store results
//   go to LastErr.
// - Save of a new record appends it and takes the index of the last
//   record, both under the general lock, so a concurrent add cannot give
//   this object another account's index.
// - Open, DeleteIndex and Count address records as the flat exports do: an
//   index is a position the calling thread was told (Count tells it,
//   api/told_positions.h).
// - The object remembers the account it read (Open) or saved, by its
//   serial: Save and Delete reach that account wherever it stands now
//   (renamed or not), and fail (-1) once it is gone; Save writes only the
//   fields and schedule items changed since, onto the record as stored
//   now.
// - The object never logs; the remote password crosses only as a property.
#pragma once

#include <cstdint>
#include <optional>

#include "api/com_server.h"
#include "store/domains/remote_accounts.h"

namespace api {

inline constexpr std::string_view kRemoteAccountObjectProgId = "ZorlaCOM.RemoteAccountObject";
extern const platform::ClassInfo kRemoteAccountObjectClass;

class RemoteAccountObject : public ComObject {
 public:
  RemoteAccountObject();

  int32_t LastErr();
  int32_t Data();
  // Resets to an empty new record; true.
  bool New();
  // Loads account `index`; true when read. The object then counts as that
  // existing account, also when the load failed.
  bool Open(int32_t index);
  // New: appended (the name of the first domain filled in as the local
  // domain when empty); existing: rewritten at its index. False with
  // LastErr -2, nothing saved, when another account names the same work
  // file.
  bool Save();
  // Deletes the account at the object's index, then resets.
  bool Delete();
  // Deletes account `index`; the object stays as it is.
  bool DeleteIndex(int32_t index);
  // The number of remote accounts (-5 not initialised); LastErr unchanged.
  int32_t Count();
  Outcome<bool> SetProperty(platform::Variant command, platform::Variant value);
  Outcome<platform::Variant> GetProperty(platform::Variant command);
  Outcome<platform::Variant> GetSchedule(platform::Variant command);
  Outcome<bool> SetSchedule(platform::Variant command, platform::Variant schedule);

  const store::RemoteAccountRecord& record() const { return record_; }
  int32_t index() const { return index_; }
  bool is_new() const { return new_; }

 private:
  void Reset();

  store::RemoteAccountRecord record_;
  bool new_ = true;
  int32_t index_ = -1;
  // The record as read (Open) or last saved; empty when neither.
  std::optional<store::RemoteAccountRecord> loaded_;
};

}  // namespace api
