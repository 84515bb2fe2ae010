/*
 * Lets a script hold one domain record in memory, edit it by property name and write it back to
 * the domain table. Open or New fills the record, SetProperty changes that copy alone, and Save
 * passes it to AddDomainImpl or SaveDomainImpl depending on new_. The serial taken at Open or at
 * the first successful Save ties the object to its domain, so CurrentIndex can find it again after
 * the table shifts. The account methods go by name_ instead, or by the domain in a full address,
 * and do not touch the record. Results are left in last_err_ until a later call replaces them.
 */
#include "api/domain_object.h"

#include <array>
#include <vector>

#include "api/account_exports.h"
#include "api/domain_exports.h"
#include "api/library.h"
#include "api/marshal.h"
#include "base/ascii.h"
#include "base/record.h"
#include "base/string_unit.h"
#include "store/accounts/account_record.h"
#include "store/config/config.h"
#include "store/config/config_text.h"
#include "store/config/locks.h"
#include "store/domains/domains.h"

namespace api {

namespace {

constexpr int32_t kDomainRecordLength = static_cast<int32_t>(store::kDomainRecordSize);
constexpr int32_t kAdminAliasesId = 4;
constexpr std::string_view kAdminAliases = "postmaster;admin;administrator;supervisor;hostmaster;webmaster;abuse";
constexpr int32_t kGetBuffer = 255;
constexpr int32_t kAccountListRoom = 256;  // bytes per account in GetAccountList's buffer

template <auto Fn>
constexpr platform::MemberHandler M = MethodThunk<DomainObject, Fn>;
template <auto Get, auto Put>
constexpr platform::MemberHandler P = PropertyThunk<DomainObject, Get, Put>;

constexpr platform::Member kMembers[] = {
    {"LastErr", 201, M<&DomainObject::LastErr>},
    {"Name", 202, P<&DomainObject::GetName, &DomainObject::PutName>},
    {"IPAddress", 203, P<&DomainObject::GetIPAddress, &DomainObject::PutIPAddress>},
    {"Open", 204, M<&DomainObject::Open>},
    {"Save", 205, M<&DomainObject::Save>},
    {"New", 206, M<&DomainObject::New>},
    {"GetAccountCount", 207, M<&DomainObject::GetAccountCount>},
    {"GetAccountList", 208, M<&DomainObject::GetAccountList>},
    {"GetAccount", 209, M<&DomainObject::GetAccount>},
    {"DeleteAccount", 210, M<&DomainObject::DeleteAccount>},
    {"Delete", 211, M<&DomainObject::Delete>},
    {"GetProperty", 212, M<&DomainObject::GetProperty>},
    {"SetProperty", 213, M<&DomainObject::SetProperty>},
    {"OpenAccount", 214, M<&DomainObject::OpenAccount>},
    {"NewAccount", 215, M<&DomainObject::NewAccount>},
    {"GetAccountIndexByAlias", 216, M<&DomainObject::GetAccountIndexByAlias>},
    {"Data", 217, M<&DomainObject::Data>},
};

}  // namespace

// The parsed result is dereferenced at once, so the text has to stay a well-formed GUID.
const platform::ClassInfo kDomainObjectClass{kDomainObjectProgId,
                                             *platform::Guid::Parse("{F687AE8F-2A02-4C6F-96E9-0CDE4D80EB60}"),
                                             "Domain Object", kMembers, platform::CreateInstanceOf<DomainObject>};

bool SaveConfigReported() {
  // Starts false, so the answer is true only if SaveConfigNow sets it; the call's own return value
  // is dropped.
  bool written = false;
  (void)SaveConfigNow(&written);
  return written;
}

DomainObject::DomainObject() : ComObject(kDomainObjectClass) {}

// The result of InitDefault is dropped: creation answers S_OK whatever it reports.
platform::HRESULT DomainObject::Initialize() {
  (void)InitDefault();
  last_err_ = 0;
  (void)New(std::string());
  return platform::S_OK;
}

// Leaves last_err_ alone, which lets Delete record its result before resetting. new_ goes back to
// true, so a later Save adds a domain.
void DomainObject::Reset() {
  name_.clear();
  record_.fill(std::byte{0});
  index_ = -1;
  new_ = true;
  ip_address_.clear();
  serial_ = 0;
  loaded_.reset();
}

int32_t DomainObject::CurrentIndex() const {
  // The domain the object holds, by its serial: where it stands now, also
  // after a rename; -3 (a bad index) once it is gone.
  if (serial_ == 0) return index_;
  // The range test comes first so that only an index inside the table reaches GetDomainEntryName.
  // If the object holds index 1 and domain 0 is deleted, entry 1 is missing or has another serial,
  // and the search by serial gives 0.
  if (index_ >= 0 && index_ < store::DomainCount() && store::DomainSerial(store::GetDomainEntryName(index_)) == serial_)
    return index_;
  const int32_t at = store::FindDomainBySerial(serial_);
  return at >= 0 ? at : kResultTooSmall;
}

int32_t DomainObject::LastErr() { return LastErrValue(); }

// Reading the name clears last_err_ too; a caller who wants an earlier error must read LastErr
// first.
std::string DomainObject::GetName() {
  last_err_ = 0;
  return name_;
}

// Changes the field only. Save on an existing domain finds it by CurrentIndex and does not pass
// name_ on, while the account methods use the new name at once.
void DomainObject::PutName(std::string name) {
  last_err_ = 0;
  name_ = std::move(name);
}

std::string DomainObject::GetIPAddress() {
  last_err_ = 0;
  return ip_address_;
}

void DomainObject::PutIPAddress(std::string text) {
  last_err_ = 0;
  ip_address_ = std::move(text);
}

bool DomainObject::New(std::string domain) {
  Reset();
  // The pointer is used directly, so the field table must keep an entry with this id.
  const base::FieldDef* admins = store::DomainFieldById(kAdminAliasesId);
  base::StoreShortText(record_, admins->offset, admins->capacity, kAdminAliases);
  (void)SetDomainDefaultsImpl(record_.data(), kDomainRecordLength, 0);
  last_err_ = 0;
  name_ = std::move(domain);
  return true;
}

bool DomainObject::Open(std::string domain) {
  Reset();
  name_ = std::move(domain);
  // Cleared before the look-up, so a failed Open followed by Save does not add a domain of that
  // name.
  new_ = false;
  // Held over the look-up, the load, the binding and the serial, so that index_ means the same
  // domain in all of them.
  store::LockGuard general(store::lkGeneral);
  index_ = store::LookupDomainIndex(CutText(name_), true);
  last_err_ = index_;
  if (index_ >= 0) {
    last_err_ = LoadDomainImpl(index_, record_.data(), kDomainRecordLength);
    ip_address_ = store::GetDomainBinding(index_);
    // A full read returns 913, the record length, so success is tested as zero or more.
    if (last_err_ >= 0) {
      serial_ = store::DomainSerial(store::GetDomainEntryName(index_));
      loaded_ = record_;
    }
  }
  return last_err_ >= 0;
}

bool DomainObject::Save() {
  // The record, the table and the binding change under one hold across
  // processes: the index stays the domain's.
  const store::ConfigChange change;
  if (new_) {
    uint64_t serial = 0;
    const int32_t r = AddDomainImpl(name_.c_str(), record_.data(), kDomainRecordLength, &serial);
    last_err_ = r;
    if (r >= 0) {
      // The index is looked up by name while the change is still held, before another process can
      // move the entry.
      index_ = store::LookupDomainIndex(name_, false);
      serial_ = serial;
      loaded_ = record_;
    }
    // Cleared even when the add failed: the next Save takes the other branch and, with serial_ 0
    // and index_ -1, ends with -3.
    new_ = false;
  } else {
    const int32_t at = CurrentIndex();
    last_err_ = SaveDomainImpl(at, record_.data(), kDomainRecordLength, loaded_ ? &*loaded_ : nullptr);
    // The baseline moves forward only on success, so after a refused save the edited fields still
    // count as changed.
    if (last_err_ >= 0) {
      index_ = at;
      loaded_ = record_;
    }
  }
  if (last_err_ < 0) return false;
  // Both steps run before either result is judged, so a failed binding does not keep the
  // configuration from being written. The record is already stored by now: false from here on does
  // not mean that nothing changed.
  const bool bound = store::SetDomainBinding(index_, CutText(ip_address_), false);
  const bool saved = SaveConfigReported();
  if (!bound || !saved) last_err_ = kResultUnknown;
  return last_err_ >= 0;
}

bool DomainObject::Delete() {
  int32_t r;
  {
    const store::ConfigChange change;
    r = DeleteDomainImpl(CurrentIndex());
  }
  last_err_ = r;
  // Runs after a failed delete as well, so the object ends up as an unnamed new domain either way.
  Reset();
  return r >= 0;
}

Outcome<platform::Variant> DomainObject::GetProperty(platform::Variant command) {
  auto resolved = ResolveCommand(command, nullptr);
  if (resolved.failure) return *resolved.failure;
  const auto [id, type] = resolved.value;
  std::array<char, kGetBuffer> buffer{};
  const int32_t r = GetDomainSettingImpl(record_.data(), kDomainRecordLength, id, buffer.data(), kGetBuffer);
  last_err_ = r;
  // A value too long for the 255-byte buffer ends here: the call itself succeeds with an empty
  // variant, and only LastErr tells it from a missing value.
  if (r < 0) return platform::Variant();
  return SettingBufferToVariant(type, std::string_view(buffer.data(), static_cast<size_t>(r)));
}

Outcome<bool> DomainObject::SetProperty(platform::Variant command, platform::Variant value) {
  auto resolved = ResolveCommand(command, &value);
  if (resolved.failure) return *resolved.failure;
  const auto [id, type] = resolved.value;
  // The whole record travels as one encoded text that would not decode once cut, so it alone is
  // exempt from the 255-byte limit.
  const std::string bytes = VariantToSettingBuffer(
      value, type, id == store::kDomainWholeRecordId ? TextLimit::kWhole : TextLimit::kCut255);
  const int32_t r =
      SetDomainSettingImpl(record_.data(), kDomainRecordLength, id, bytes.data(), static_cast<int32_t>(bytes.size()));
  last_err_ = r;
  return r >= 0;
}

int32_t DomainObject::GetAccountCount() {
  // Counts, listings and look-ups tell this thread the positions that
  // GetAccount reads, as the flat exports do (api/account_exports.h).
  last_err_ = GetUserCountExport(name_.c_str());
  return last_err_;
}

std::string DomainObject::GetAccountList() {
  const int32_t count = GetUserCountImpl(name_.c_str());
  // Two accounts give 2 * 256 + 2 = 514 bytes; none, or a negative count, gives 2. The export is
  // called even then, so its error reaches last_err_.
  const int32_t size = count > 0 ? count * kAccountListRoom + 2 : 2;
  std::vector<char> buffer(static_cast<size_t>(size), '\0');
  const int32_t r = GetUserListExport(name_.c_str(), buffer.data(), size);
  last_err_ = r;
  return ZeroListToText(std::string_view(buffer.data(), buffer.size()), r);
}

std::string DomainObject::GetAccount(int32_t index) {
  store::UserRecord rec;
  const int32_t r = LoadUserExport(name_.c_str(), index, rec.data(), kAccountRecordLength);
  last_err_ = r;
  if (r < 0) return {};
  return store::FirstItem(rec.Aliases());
}

bool DomainObject::DeleteAccount(std::string email) {
  auto [alias, domain] = SplitAddressDefault(email, name_);
  int32_t r;
  {
    // The index is taken and used under one hold across processes.
    const store::ConfigChange change;
    // An unknown alias gives a negative index, which DeleteUserImpl turns into a negative result.
    r = DeleteUserImpl(domain.c_str(), GetUserIndexImpl(domain.c_str(), alias.c_str()));
  }
  last_err_ = r;
  return r >= 0;
}

int32_t DomainObject::GetAccountIndexByAlias(std::string email) {
  const std::string alias = base::StrIndex(email, 0, '@');
  std::string domain = base::StrIndex(email, 1, '@');
  if (domain.empty()) domain = name_;
  last_err_ = GetUserIndexExport(domain.c_str(), alias.c_str());
  return last_err_;
}

Outcome<platform::Variant> DomainObject::OpenAccount(std::string email) {
  auto [alias, domain] = SplitAddressDefault(email, name_);
  return CreateChild(kAccountObjectProgId, "Open", alias + "@" + domain, last_err_);
}

Outcome<platform::Variant> DomainObject::NewAccount(std::string email) {
  auto [alias, domain] = SplitAddressDefault(email, name_);
  return CreateChild(kAccountObjectProgId, "New", alias + "@" + domain, last_err_);
}

int32_t DomainObject::Data() { return handle_; }

}  // namespace api
