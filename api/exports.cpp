// The flat exports of libapi.so: thin shims over the library's C++ core.
// Each checks its pointers, calls the core and maps what it returns; no C++
// exception ever leaves an export.
#include <optional>
#include <string_view>

#include "api/account_exports.h"
#include "api/com_server.h"
#include "api/domain_exports.h"
#include "api/library.h"
#include "api/marshal.h"
#include "api/remote_exports.h"
#include "api/schedule_exports.h"
#include "api/service_exports.h"
#include "api/settings_exports.h"
#include "api/user_query.h"
#include "base/failure_note.h"
#include "include/api.h"

// Turns each C call into one pass through Guard: the thread's failure notes are emptied, a lambda
// calls the core, and the answer, or a fixed fallback if something was thrown, goes back as a
// plain integer. Nothing is kept here between calls; the state of an account enumeration travels
// in the handle the host holds. The setting exports that take a record work on the host's own
// bytes, so a changed field reaches the library's stored data only when the host hands the record
// to the matching Save or Add export.
#define API_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Runs `f`; an exception escaping the core becomes `on_error`. The
// failure notes of the thread start empty for every call
// (MsHostLastFailure tells the host what this call could not store or
// read).
template <typename F, typename R>
R Guard(F&& f, R on_error) noexcept {
  // Stands outside the try, so it must not throw: under noexcept an exception from here would end
  // the process through std::terminate.
  base::ClearFailureNotes();
  try {
    // The type of `on_error` fixes R, and the lambda's answer is converted to it. Choosing a
    // fallback therefore chooses the type too: `false` gives bool, `uint8_t{0}` a single byte, a
    // plain 0 an int.
    return f();
  } catch (...) {
    // Nothing is rolled back: bytes the core had already put in the caller's buffers stay there,
    // and so do notes made before the throw, until the thread's next guarded call clears them.
    return on_error;
  }
}

// Done and SaveConfig answer nothing of the save itself: the note says
// whether the settings were written (set exactly when they were not).
void NoteUnsaved(bool written) {
  if (written) {
    // Also drops notes that lower layers left on the way to a save that succeeded in the end;
    // otherwise the host would read a failure for settings that were written.
    base::ClearFailureNotes();
  } else {
    base::NoteFailure(base::FailureKind::kNotStored, "the settings were not saved");
  }
}

}  // namespace

API_EXPORT int32_t Init(const char* path) {
  return Guard(
      [&] {
        // A null path and an empty one are different requests: null arrives as nullopt, "" as a
        // present but empty view. The view borrows the host's zero-terminated text, which has to
        // stay valid until the call returns.
        return api::InitLibrary(path == nullptr ? std::nullopt : std::optional<std::string_view>(path));
      },
      api::kResultCannotRead);
}

API_EXPORT void Done(void) {
  Guard(
      [] {
        // Has to be asked before DoneLibrary. Whether that call saved anything shows only in the
        // change from pending to no longer pending.
        const bool changed = api::HasUnsavedChanges();
        api::DoneLibrary();
        // Pending before and still pending after means the write failed, so the note is set;
        // pending before and not after means it worked, so the notes are cleared. With nothing
        // pending at the start, the notes stay as DoneLibrary left them.
        if (changed) NoteUnsaved(!api::HasUnsavedChanges());
        return 0;
      },
      0);
}

API_EXPORT int32_t SaveConfig(void) {
  return Guard(
      [] {
        // Starts as false so that a path through SaveConfigNow that returns without touching the
        // flag counts as not saved.
        bool written = false;
        const int32_t told = api::SaveConfigNow(&written);
        // Comes after the save because it has the last word on the notes: a success wipes whatever
        // the save noted along the way. The returned number is passed on untouched, so the host
        // learns of a failed write from the note.
        NoteUnsaved(written);
        return told;
      },
      0);
}

// An exception answers 0 here and in ReloadServices, not kResultUnknown as in the setting and
// record exports below.
API_EXPORT int32_t UpdateConfiguration(void) { return Guard([] { return api::UpdateConfigurationNow(); }, 0); }

API_EXPORT int32_t ReloadServices(void) { return Guard([] { return api::ReloadServicesNow(); }, 0); }

API_EXPORT int32_t GetConfigSetting(int32_t id, void* buffer, int32_t length) {
  return Guard([&] { return api::GetConfigSettingImpl(id, buffer, length); }, api::kResultUnknown);
}

API_EXPORT int32_t SetConfigSetting(int32_t id, const void* value, int32_t length) {
  return Guard([&] { return api::SetConfigSettingImpl(id, value, length); }, api::kResultUnknown);
}

// Schedules held by the caller.
API_EXPORT int32_t GetScheduleSetting(const void* record, int32_t record_length, int32_t item, int32_t id,
                                      void* buffer, int32_t length) {
  // The fuzz target holds the record getters to one contract: the answer is a byte count no larger
  // than `length`, or an error code below 0. With a `length` of 16, an answer of 17 fails its
  // check.
  return Guard([&] { return api::GetScheduleSettingImpl(record, record_length, item, id, buffer, length); },
               api::kResultUnknown);
}

API_EXPORT int32_t SetScheduleSetting(void* record, int32_t record_length, int32_t item, int32_t id,
                                      const void* value, int32_t length) {
  // Record setters answer 0 for success; the fuzz target reads a value back only after a 0.
  return Guard([&] { return api::SetScheduleSettingImpl(record, record_length, item, id, value, length); },
               api::kResultUnknown);
}

// Domains.
API_EXPORT int32_t GetDomainCount(void) { return Guard([] { return api::GetDomainCountExport(); }, api::kResultUnknown); }

API_EXPORT int32_t GetDomainList(char* buffer, int32_t length) {
  return Guard([&] { return api::GetDomainListExport(buffer, length); }, api::kResultUnknown);
}

API_EXPORT int32_t GetDomainName(int32_t index, char* buffer, int32_t length) {
  return Guard([&] { return api::GetDomainNameExport(index, buffer, length); }, api::kResultUnknown);
}

API_EXPORT int32_t GetDomainIndex(const char* name) {
  return Guard([&] { return api::GetDomainIndexExport(name); }, api::kResultUnknown);
}

API_EXPORT int32_t LoadDomain(int32_t index, void* buffer, int32_t length) {
  return Guard([&] { return api::LoadDomainExport(index, buffer, length); }, api::kResultUnknown);
}

API_EXPORT int32_t SaveDomain(int32_t index, const void* record, int32_t length) {
  return Guard([&] { return api::SaveDomainExport(index, record, length); }, api::kResultUnknown);
}

API_EXPORT int32_t AddDomain(const char* name, const void* record, int32_t length) {
  return Guard([&] { return api::AddDomainExport(name, record, length); }, api::kResultUnknown);
}

API_EXPORT int32_t RenameDomain(const char* old_name, const char* new_name) {
  return Guard([&] { return api::RenameDomainImpl(old_name, new_name); }, api::kResultUnknown);
}

API_EXPORT int32_t DeleteDomain(int32_t index) {
  return Guard([&] { return api::DeleteDomainExport(index); }, api::kResultUnknown);
}

API_EXPORT int32_t GetDomainSetting(const void* record, int32_t record_length, int32_t id, void* buffer,
                                    int32_t length) {
  // `record_length` is the bound for every access to the record. The fuzz target passes exact
  // allocations of 913 bytes for a domain, 2848 for an account, 1828 for a remote account and 284
  // for a schedule, so a changed record size has to be changed there too.
  return Guard([&] { return api::GetDomainSettingImpl(record, record_length, id, buffer, length); },
               api::kResultUnknown);
}

API_EXPORT int32_t SetDomainSetting(void* record, int32_t record_length, int32_t id, const void* value,
                                    int32_t length) {
  return Guard([&] { return api::SetDomainSettingImpl(record, record_length, id, value, length); },
               api::kResultUnknown);
}

API_EXPORT int32_t SetDomainDefaults(void* record, int32_t record_length, uint8_t force) {
  // `force` crosses as a raw byte and is not reduced to 0 or 1 on the way.
  return Guard([&] { return api::SetDomainDefaultsImpl(record, record_length, force); }, api::kResultUnknown);
}

API_EXPORT int32_t GetDomainIP(int32_t index, char* buffer, int32_t length) {
  return Guard([&] { return api::GetDomainIPExport(index, buffer, length); }, api::kResultUnknown);
}

API_EXPORT int32_t SetDomainIP(int32_t index, const char* value, int32_t length) {
  return Guard([&] { return api::SetDomainIPExport(index, value, length); }, api::kResultUnknown);
}

// Accounts.
API_EXPORT int32_t GetUserCount(const char* domain) {
  return Guard([&] { return api::GetUserCountExport(domain); }, api::kResultUnknown);
}

API_EXPORT int32_t GetUserList(const char* domain, char* buffer, int32_t length) {
  return Guard([&] { return api::GetUserListExport(domain, buffer, length); }, api::kResultUnknown);
}

API_EXPORT int32_t GetUserIndex(const char* domain, const char* alias) {
  return Guard([&] { return api::GetUserIndexExport(domain, alias); }, api::kResultUnknown);
}

API_EXPORT int32_t LoadUser(const char* domain, int32_t index, void* buffer, int32_t length) {
  return Guard([&] { return api::LoadUserExport(domain, index, buffer, length); }, api::kResultUnknown);
}

API_EXPORT int32_t SaveUser(const char* domain, int32_t index, const void* record, int32_t length) {
  return Guard([&] { return api::SaveUserExport(domain, index, record, length); }, api::kResultUnknown);
}

API_EXPORT int32_t AddUser(const char* domain, const void* record, int32_t length) {
  return Guard([&] { return api::AddUserExport(domain, record, length); }, api::kResultUnknown);
}

API_EXPORT int32_t DeleteUser(const char* domain, int32_t index) {
  return Guard([&] { return api::DeleteUserExport(domain, index); }, api::kResultUnknown);
}

API_EXPORT int32_t GetUserSetting(const void* record, int32_t record_length, int32_t id, void* buffer,
                                  int32_t length) {
  return Guard([&] { return api::GetUserSettingImpl(record, record_length, id, buffer, length); },
               api::kResultUnknown);
}

API_EXPORT int32_t SetUserSetting(void* record, int32_t record_length, int32_t id, const void* value,
                                  int32_t length) {
  // Texts are trimmed before they are cut to their field, so a cut can leave a blank at the end.
  // In a field of five characters "abcd efg" is kept as "abcd "; reading that and writing it back
  // stores "abcd", and further writes change nothing.
  return Guard([&] { return api::SetUserSettingImpl(record, record_length, id, value, length); },
               api::kResultUnknown);
}

API_EXPORT int32_t SetUserDefaults(void* record, int32_t record_length, uint8_t force) {
  return Guard([&] { return api::SetUserDefaultsImpl(record, record_length, force); }, api::kResultUnknown);
}

API_EXPORT int32_t AuthenticateUser(const char* user, const char* password, const char* ip, int32_t* domain_index,
                                    void* buffer, int32_t length) {
  // `domain_index` and `buffer` are outputs. After an exception they may be partly filled, so the
  // host should look at the return value first.
  return Guard([&] { return api::AuthenticateUserExport(user, password, ip, domain_index, buffer, length); },
               api::kResultUnknown);
}

API_EXPORT int32_t CheckPasswordPolicy(const char* password, const char* alias, const char* alias_list) {
  // The fallback is 0, so an exception in the core reaches the host as the same number as a 0 from
  // the policy check itself.
  return Guard([&] { return api::CheckPasswordPolicyImpl(password, alias, alias_list); }, 0);
}

API_EXPORT int32_t GetUserStat(const char* from, const char* to, const char* filter, const char* out_file) {
  // The last argument is fixed to false; a host cannot choose it through this export.
  return Guard([&] { return api::GetUserStatImpl(from, to, filter, out_file, false); }, api::kResultUnknown);
}

// Remote accounts.
API_EXPORT int32_t GetRACount(void) {
  return Guard([] { return api::GetRACountExport(); }, api::kResultUnknown);
}

API_EXPORT int32_t LoadRA(int32_t index, void* buffer, int32_t length) {
  return Guard([&] { return api::LoadRAExport(index, buffer, length); }, api::kResultUnknown);
}

API_EXPORT int32_t SaveRA(int32_t index, const void* record, int32_t length) {
  return Guard([&] { return api::SaveRAExport(index, record, length); }, api::kResultUnknown);
}

API_EXPORT int32_t AddRA(const void* record, int32_t length) {
  return Guard([&] { return api::AddRAExport(record, length); }, api::kResultUnknown);
}

API_EXPORT int32_t DeleteRA(int32_t index) {
  return Guard([&] { return api::DeleteRAExport(index); }, api::kResultUnknown);
}

API_EXPORT int32_t GetRASetting(const void* record, int32_t record_length, int32_t id, void* buffer,
                                int32_t length) {
  return Guard([&] { return api::GetRASettingImpl(record, record_length, id, buffer, length); }, api::kResultUnknown);
}

API_EXPORT int32_t SetRASetting(void* record, int32_t record_length, int32_t id, const void* value, int32_t length) {
  return Guard([&] { return api::SetRASettingImpl(record, record_length, id, value, length); }, api::kResultUnknown);
}

// Backup, restore, spam index, mailbox conversion and the buffer dates.
API_EXPORT int32_t BackupConfig(const char* path) {
  return Guard([&] { return api::BackupConfigImpl(path); }, api::kResultUnknown);
}

API_EXPORT int32_t RestoreConfig(const char* path) {
  return Guard([&] { return api::RestoreConfigImpl(path); }, api::kResultUnknown);
}

API_EXPORT int32_t SpamIndexNow(const char* email) {
  return Guard([&] { return api::SpamIndexNowImpl(email); }, api::kResultUnknown);
}

API_EXPORT uint8_t MailboxConvertMessages(const char* mailbox_path, uint8_t from_imap, uint8_t recursive) {
  // The typed zero makes Guard's R one byte wide, matching the export's return type.
  return Guard([&] { return api::MailboxConvertMessagesImpl(mailbox_path, from_imap, recursive); }, uint8_t{0});
}

API_EXPORT int32_t GetBufferDate(const void* buffer, int32_t length, int32_t* year, int32_t* month, int32_t* day) {
  // The four buffer exports fall back to kResultTooSmall instead of kResultUnknown. A date takes 8
  // bytes.
  return Guard([&] { return api::GetBufferDateImpl(buffer, length, year, month, day); }, api::kResultTooSmall);
}

API_EXPORT int32_t SetBufferDate(void* buffer, int32_t length, int32_t year, int32_t month, int32_t day) {
  // A date that does not exist is still accepted with 0 and stored as day 0. For example
  // 2023-02-29 reads back as 1899-12-30, while 2024-02-29 reads back unchanged because 2024 is a
  // leap year.
  return Guard([&] { return api::SetBufferDateImpl(buffer, length, year, month, day); }, api::kResultTooSmall);
}

API_EXPORT int32_t GetBufferTime(const void* buffer, int32_t length, int32_t* hour, int32_t* minute, int32_t* second,
                                 int32_t* millisecond) {
  return Guard([&] { return api::GetBufferTimeImpl(buffer, length, hour, minute, second, millisecond); },
               api::kResultTooSmall);
}

API_EXPORT int32_t SetBufferTime(void* buffer, int32_t length, int32_t hour, int32_t minute, int32_t second,
                                 int32_t millisecond) {
  return Guard([&] { return api::SetBufferTimeImpl(buffer, length, hour, minute, second, millisecond); },
               api::kResultTooSmall);
}

// Account enumeration. Booleans cross as one byte.
API_EXPORT uint8_t APIInitUsersQuery(void** handle, const char* domain, const char* query) {
  // The handle written here goes to APINextUser for each account and finally to APIDoneUsers.
  return Guard([&] { return api::InitUsersQueryExport(handle, domain, query); }, false) ? 1 : 0;
}

API_EXPORT uint8_t APIInitUsers(void** handle, const char* domain) {
  // The same call as APIInitUsersQuery with a null query, so both have to keep treating null
  // alike.
  return Guard([&] { return api::InitUsersQueryExport(handle, domain, nullptr); }, false) ? 1 : 0;
}

API_EXPORT uint8_t APINextUser(void* handle, void* buffer, int32_t length) {
  // A 0 can come from the core's own false or from an exception; the two look the same to the
  // host.
  return Guard([&] { return api::NextUserExport(handle, buffer, length); }, false) ? 1 : 0;
}

API_EXPORT void APIDoneUsers(void* handle) {
  Guard(
      [&] {
        api::DoneUsersImpl(handle);
        // Guard needs a value to return; this one is dropped, as in Done.
        return 0;
      },
      0);
}

// The automation server: its classes are registered with the
// dispatch layer before any of these four answers.
API_EXPORT int32_t DllGetClassObject(const uint8_t clsid[16], const uint8_t iid[16], void** out) {
  return Guard(
      [&] {
        // Inside the lambda so that a failure to register is caught as well. It runs on every
        // call, so it has to tolerate being repeated.
        api::EnsureComClassesRegistered();
        return platform::GetClassObject(clsid, iid, out);
      },
      platform::E_UNEXPECTED);
}

// The fallback is the cautious answer: S_FALSE tells COM to keep the library loaded, whereas S_OK
// would allow it to be unloaded while objects may still be in use.
API_EXPORT int32_t DllCanUnloadNow(void) { return Guard([] { return platform::CanUnloadNow(); }, platform::S_FALSE); }

API_EXPORT int32_t DllRegisterServer(void) {
  return Guard(
      [] {
        api::EnsureComClassesRegistered();
        return platform::RegisterServer();
      },
      platform::SELFREG_E_CLASS);
}

API_EXPORT int32_t DllUnregisterServer(void) {
  return Guard(
      [] {
        // Needed for removal too: this fills the dispatch layer's list of classes, which is
        // separate from the registration that UnregisterServer takes back.
        api::EnsureComClassesRegistered();
        return platform::UnregisterServer();
      },
      platform::SELFREG_E_CLASS);
}
