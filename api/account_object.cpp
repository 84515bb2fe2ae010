/*
 * Backs a scriptable mail-account object: a local copy of one account record is edited by property
 * and written to the store only on Save. New, Open, FindNext and the login calls fill that copy,
 * SetProperty and GetProperty work on it alone, and Save or Delete take it to the store. Four
 * fields tie the copy to a stored account: new_ chooses between add and update, serial_ identifies
 * the account, index_ is its last known position, and loaded_ is the baseline for finding changes.
 * Store results land in last_err_, where a negative value usually means failure, though the Find
 * calls set -1 on success.
 */
#include "api/account_object.h"

#include <array>
#include <cstring>
#include <string_view>

#include "api/account_exports.h"
#include "api/library.h"
#include "api/marshal.h"
#include "api/service_exports.h"
#include "api/user_query.h"
#include "base/ascii.h"
#include "base/string_unit.h"
#include "store/config/config.h"
#include "store/config/config_text.h"
#include "store/config/locks.h"
#include "store/domains/domains.h"
#include "store/logins/authentication.h"

namespace api {

namespace {

namespace uo = store::user_offset;
using platform::InvokeKind;

constexpr int32_t kGetBuffer = 255;  // the property read's buffer never grows

std::string FirstAlias(const store::UserRecord& rec) { return store::FirstItem(rec.Aliases()); }

template <auto Fn>
constexpr platform::MemberHandler M = MethodThunk<AccountObject, Fn>;

// The dispatch id is written in each row and does not follow from its position: 209 and 210 stand
// after 214. Rows may be reordered, but a changed number alters which method a client bound to
// that id reaches.
constexpr platform::Member kMembers[] = {
    {"LastErr", 201, M<&AccountObject::LastErr>},
    {"Domain", 202, M<&AccountObject::Domain>},
    {"New", 203, M<&AccountObject::New>},
    {"Open", 204, M<&AccountObject::Open>},
    {"Save", 205, M<&AccountObject::Save>},
    {"Delete", 206, M<&AccountObject::Delete>},
    {"SetProperty", 207, M<&AccountObject::SetProperty>},
    {"GetProperty", 208, M<&AccountObject::GetProperty>},
    {"AuthenticateUser", 211, M<&AccountObject::AuthenticateUser>},
    {"FindInit", 212, M<&AccountObject::FindInit>},
    {"FindNext", 213, M<&AccountObject::FindNext>},
    {"FindDone", 214, M<&AccountObject::FindDone>},
    {"CanCreateMailbox", 209, M<&AccountObject::CanCreateMailbox>},
    {"Data", 210, M<&AccountObject::Data>},
    {"MailboxConvertMessages", 215, M<&AccountObject::MailboxConvertMessages>},
    {"FindInitQuery", 216, M<&AccountObject::FindInitQuery>},
    {"EmailAddress", 217, M<&AccountObject::EmailAddress>},
    {"AuthenticateUserHash", 218, M<&AccountObject::AuthenticateUserHash>},
};

}  // namespace

const platform::ClassInfo kAccountObjectClass{kAccountObjectProgId,
                                              *platform::Guid::Parse("{D2D2B128-4D32-4F41-9FF7-5174998D5BD1}"),
                                              "Account Object", kMembers, platform::CreateInstanceOf<AccountObject>};

AccountObject::AccountObject() : ComObject(kAccountObjectClass) {}

AccountObject::~AccountObject() { EndEnumeration(); }

// Clearing the pointer makes repeated calls harmless, so FindDone, Reset and the destructor can
// each call this without closing a walk twice.
void AccountObject::EndEnumeration() {
  if (enumeration_ == nullptr) return;
  DoneUsersImpl(enumeration_);
  enumeration_ = nullptr;
}

// Leaves last_err_ alone, which lets Delete store its result first and reset afterwards.
void AccountObject::Reset() {
  EndEnumeration();
  record_ = store::UserRecord();
  new_ = true;
  domain_.clear();
  index_ = -1;
  serial_ = 0;
  loaded_.reset();
  defaults_applied_ = false;
}

// The flag is set before the kind is tested, so an account of another kind is also settled by the
// first call and later calls do nothing.
void AccountObject::ApplyNewAccountDefaults() {
  if (!new_ || defaults_applied_) return;
  defaults_applied_ = true;
  if (record_.Kind() == store::kUserAccount) {
    (void)ApplyUserDefaults(domain_, record_.data(), kAccountRecordLength, false);
  }
}

// Tries the remembered position first and searches by serial only if another account is there.
// With index_ 4 and serial_ 77, if an earlier account is removed and 77 moves to 3, the serial
// read at 4 no longer matches and the search returns 3. Callers must keep their hold on the store
// until they have used the index, or it can go stale.
int32_t AccountObject::CurrentIndex() const {
  // Without a remembered account (Open of a missing one) the index is
  // passed on as it is and the store answers for it.
  if (serial_ == 0) return index_;
  if (!IsInitialised()) return kResultNotInitialised;
  const int32_t d = store::LookupDomainIndex(domain_, true);
  if (d < 0) return kResultUnknown;
  store::UserRecord at;
  if (index_ >= 0 && store::ReadUserRecord(d, at, index_) > index_ && at.Serial() == serial_) return index_;
  const int32_t moved = store::FindUserBySerial(d, serial_, at);
  return moved >= 0 ? moved : kResultUnknown;
}

// Call this only after record_ holds the account from the login, since the serial and the baseline
// are copied from it.
void AccountObject::HandedOut() {
  // An existing object holds the account a login handed it: a Save writes
  // what the client changed onto that account (a new object still adds).
  if (new_) return;
  serial_ = record_.Serial();
  loaded_ = record_;
  index_ = -1;  // found by its serial
}

int32_t AccountObject::LastErr() { return LastErrValue(); }

std::string AccountObject::Domain() {
  last_err_ = 0;
  return domain_;
}

std::string AccountObject::EmailAddress() { return FirstAlias(record_) + "@" + domain_; }

// Reset has to come first because it clears the domain and record filled in below. Defaults are
// not applied yet; they wait for the first SetProperty or for Save.
bool AccountObject::New(std::string email) {
  Reset();
  last_err_ = 0;
  auto [alias, domain] = SplitAddressDefault(email, store::GetDomainEntryName(0));
  domain_ = std::move(domain);
  record_.SetText(uo::kAliases, store::kAliasesCapacity, alias);
  return true;
}

bool AccountObject::Open(std::string email) {
  Reset();
  auto [alias, domain] = SplitAddressDefault(email, store::GetDomainEntryName(0));
  domain_ = std::move(domain);
  {
    // The index and the read belong together: writers hold this lock.
    store::LockGuard general(store::lkGeneral);
    index_ = GetUserIndexImpl(domain_.c_str(), alias.c_str());
    // A negative index stays as the error code; a valid one is replaced by the result of the load.
    last_err_ = index_;
    if (index_ >= 0) {
      last_err_ = LoadUserImpl(domain_.c_str(), index_, record_.data(), kAccountRecordLength);
      if (last_err_ >= 0) {
        serial_ = record_.Serial();
        loaded_ = record_;
      }
    }
  }
  // Cleared after a failed open too, so a later Save takes the existing-account path and does not
  // add an account.
  new_ = false;
  return last_err_ >= 0;
}

bool AccountObject::Save() {
  if (domain_.empty()) domain_ = store::GetDomainEntryName(0);
  // Where the account is and what is written, decided under one hold
  // across processes.
  const store::ConfigChange change;
  if (new_) {
    ApplyNewAccountDefaults();
    uint64_t serial = 0;
    const int32_t r = AddUserImpl(domain_.c_str(), record_.data(), kAccountRecordLength, &serial);
    last_err_ = r;
    if (r >= 0) {
      index_ = GetUserIndexImpl(domain_.c_str(), FirstAlias(record_).c_str());
      serial_ = serial;
      // The serial goes into the record before the baseline is copied, so both carry the same one.
      record_.SetStoredSerial(serial);
      loaded_ = record_;
    }
    new_ = false;
    return last_err_ >= 0;
  }
  const int32_t at = CurrentIndex();
  int32_t saved_at = at;
  // Three cases: with no remembered serial the index goes to the store as it is; with a serial and
  // a found index the account is saved; otherwise the negative lookup result becomes the error and
  // nothing is written.
  last_err_ = serial_ == 0 || at >= 0
                  ? SaveUserImpl(domain_.c_str(), at, record_.data(), kAccountRecordLength, loaded_ ? &*loaded_ : nullptr,
                                 serial_ != 0 ? &serial_ : nullptr, &saved_at)
                  : at;
  // On failure the old baseline stays, so a retry still sees the same changes. On success it
  // becomes record_, even where the store differs: if another process set a field from 1 to 2,
  // both copies here still say 1, and the next Save again treats it as unchanged.
  if (last_err_ >= 0) {
    index_ = saved_at;
    loaded_ = record_;
  }
  return last_err_ >= 0;
}

// The serial is needed for the lookup and the delete, so Reset comes last. It also runs when the
// delete fails, leaving an empty new object.
bool AccountObject::Delete() {
  int32_t r;
  {
    const store::ConfigChange change;
    const int32_t at = CurrentIndex();
    r = serial_ == 0 || at >= 0 ? DeleteUserImpl(domain_.c_str(), at, serial_ != 0 ? &serial_ : nullptr) : at;
  }
  last_err_ = r;
  Reset();
  return r >= 0;
}

Outcome<bool> AccountObject::SetProperty(platform::Variant command, platform::Variant value) {
  auto resolved = ResolveCommand(command, &value);
  if (resolved.failure) return *resolved.failure;
  // Named copies: clang before 16 cannot capture structured bindings.
  const int32_t id = resolved.value.first;
  const auto type = resolved.value.second;
  const UserSettingRow* row = FindUserSetting(id);
  // An id without a row counts as not whole, so its text is cut like that of ordinary settings.
  const bool whole = row != nullptr && ValueKindOf(*row) == UserValueKind::kRecordText;
  const std::string bytes = VariantToSettingBuffer(value, type, whole ? TextLimit::kWhole : TextLimit::kCut255);
  auto write = [&](store::UserRecord& rec) {
    return SetUserSettingImpl(rec.data(), kAccountRecordLength, id, bytes.data(), static_cast<int32_t>(bytes.size()));
  };
  int32_t r;
  if (new_ && !defaults_applied_) {
    // The defaults go in before the first value, so the value wins; a first
    // value that makes the account another kind means no defaults.
    store::UserRecord trial = record_;
    // The first write goes to a scratch copy only to learn the resulting kind. For a user account
    // the scratch is dropped, defaults go into record_ and the value is written again on top;
    // otherwise the scratch becomes the record. The kind decides, not r, so a refused value can
    // still bring in the defaults.
    r = write(trial);
    if (trial.Kind() == store::kUserAccount) {
      ApplyNewAccountDefaults();
      r = write(record_);
    } else {
      defaults_applied_ = true;
      record_ = trial;
    }
  } else {
    r = write(record_);
  }
  last_err_ = r;
  return r >= 0;
}

Outcome<platform::Variant> AccountObject::GetProperty(platform::Variant command) {
  auto resolved = ResolveCommand(command, nullptr);
  if (resolved.failure) return *resolved.failure;
  const auto [id, type] = resolved.value;
  std::array<char, kGetBuffer> buffer{};
  const int32_t r = GetUserSettingImpl(record_.data(), kAccountRecordLength, id, buffer.data(), kGetBuffer);
  last_err_ = r;
  if (r < 0) return platform::Variant();
  // r is the value's length in bytes, so the text is bounded by it and not by a terminating zero.
  return SettingBufferToVariant(type, std::string_view(buffer.data(), static_cast<size_t>(r)));
}

bool AccountObject::AuthenticateUser(std::string user, std::string password, std::string ip) {
  int32_t domain_index = -1;
  const int32_t r = AuthenticateUserImpl(user.c_str(), password.c_str(), ip.c_str(), &domain_index, record_.data(),
                                         kAccountRecordLength);
  last_err_ = r;
  if (r >= 0) {
    domain_ = store::GetDomainEntryName(domain_index);
    HandedOut();
  }
  return r >= 0;
}

// The method splits at '|': "CRAM-MD5|abc" gives the name "CRAM-MD5" and the text "abc", while an
// empty name means plain. domain_text works both ways, carrying the second part in and the
// account's domain out.
bool AccountObject::AuthenticateUserHash(std::string user, std::string hash, std::string ip, std::string method) {
  if (!IsInitialised()) return false;
  const std::string name = base::StrIndex(method, 0, '|');
  const int32_t code = name.empty() ? store::kAuthPlain : store::ParseAuthMethod(name);
  std::string domain_text = CutText(base::StrIndex(method, 1, '|'));
  // The login works on a copy, so a refused one leaves the object's record and domain as they
  // were.
  store::UserRecord rec = record_;
  const bool ok = store::AuthenticateAccount(code, CutText(user), CutText(hash), rec, domain_text, CutText(ip),
                                             /*no_delay=*/false, /*use_cache=*/true, /*require_domain=*/false);
  if (ok) {
    record_ = rec;
    domain_ = domain_text;
    HandedOut();
  }
  return ok;
}

bool AccountObject::FindInitQuery(std::string domain, std::string query) {
  Reset();
  const bool ok = InitUsersQueryImpl(&enumeration_, domain.c_str(), query.empty() ? nullptr : query.c_str());
  // Makes sure a failed start leaves nothing for EndEnumeration to close.
  if (!ok) enumeration_ = nullptr;
  last_err_ = ok ? -1 : 0;
  return ok;
}

bool AccountObject::FindInit(std::string domain) { return FindInitQuery(std::move(domain), std::string()); }

bool AccountObject::FindNext() {
  // The order matters: the walk must exist, then move on, and only then is its position read into
  // index_ and domain_. Setting the serial and baseline below is what allows Save or Delete on the
  // account just reached.
  const bool ok = enumeration_ != nullptr && NextUserImpl(enumeration_, record_.data(), kAccountRecordLength) &&
                  EnumerationPosition(enumeration_, index_, domain_);
  if (ok) {
    serial_ = record_.Serial();
    loaded_ = record_;
    new_ = false;
  }
  last_err_ = ok ? -1 : 0;
  return ok;
}

// Only the walk ends; the record, index and serial stay, so the last account reached can still be
// saved.
void AccountObject::FindDone() {
  EndEnumeration();
  last_err_ = 0;
}

bool AccountObject::CanCreateMailbox(std::string alias, std::string mailbox, std::string password, std::string domain) {
  last_err_ = 0;
  const std::string d = CutText(domain.empty() ? domain_ : domain);
  const int32_t di = store::LookupDomainIndex(d, true);
  if (di < 0) return false;
  return !store::MailboxLoginConflict(CutText(mailbox), CutText(password), CutText(alias), di);
}

// Works from its arguments alone; the account held by the object plays no part.
bool AccountObject::MailboxConvertMessages(std::string mailbox_path, bool from_imap, bool recursive) {
  return MailboxConvertMessagesImpl(mailbox_path.c_str(), from_imap ? 1 : 0, recursive ? 1 : 0) != 0;
}

int32_t AccountObject::Data() { return handle_; }

}  // namespace api
