/*
 * Lets a script compose an instant message and queue it, or ask whether a user is online.
 * Properties, attributes and tags gather in the object until SendMessage hands them to the
 * delivery layer in one call. SendMessage and IsOnline depend on Initialize, which takes the
 * install folder from the registry and loads the process-wide configuration; unless that succeeded
 * they answer false without calling the delivery layer. A count of live objects, under its own
 * mutex, decides when the shared account-database library is released.
 */
#include "automation/im_message.h"

#include <mutex>

#include "base/ascii.h"
#include "base/files/system_unit.h"
#include "base/text/mime.h"
#include "platform/registry.h"
#include "store/config/config.h"
#include "store/config/db_library.h"
#include "store/config/locks.h"

namespace automation {

namespace {

using platform::MethodThunk;
using platform::PropertyThunk;

template <auto Fn>
constexpr platform::MemberHandler M = MethodThunk<IMMessage, Fn>;
// Builds the getter and setter from a member pointer, so another text property needs only its
// string member and a row in kMembers.
template <std::string IMMessage::*F>
constexpr platform::MemberHandler Field = PropertyThunk<IMMessage, &IMMessage::Get<F>, &IMMessage::Put<F>>;

// `tags_` has no row: a script can only extend it through AddTag or empty it through Reset.
// MessageTag is a separate text.
constexpr platform::Member kMembers[] = {
    {"MessageBody", 201, Field<&IMMessage::message_body_>},
    {"MessageFrom", 202, Field<&IMMessage::message_from_>},
    {"MessageSubject", 203, Field<&IMMessage::message_subject_>},
    {"MessageTo", 204, Field<&IMMessage::message_to_>},
    {"MessageType", 205, Field<&IMMessage::message_type_>},
    {"MessageTag", 206, Field<&IMMessage::message_tag_>},
    {"Reset", 207, M<&IMMessage::Reset>},
    {"SendMessage", 208, M<&IMMessage::SendMessage>},
    {"AddAttribute", 209, M<&IMMessage::AddAttribute>},
    {"AddTag", 210, M<&IMMessage::AddTag>},
    {"IsOnline", 211, M<&IMMessage::IsOnline>},
};

constexpr size_t kFolderCapacity = 255;
constexpr size_t kAddressCapacity = 255;

// The objects alive, so that the account-database library is released only
// when the last one goes.
std::mutex g_objects_mu;
// Guarded by g_objects_mu. Counts every constructed object, configured or not.
int64_t g_objects = 0;

}  // namespace

const platform::ClassInfo kIMMessageClass{kIMMessageProgId,
                                          *platform::Guid::Parse("{9A3C5E71-0B2D-4F86-A1E4-7D9B3C6F2A58}"),
                                          "IM Jabber Object", kMembers, platform::CreateInstanceOf<IMMessage>};

IMMessage::IMMessage() : AutomationObject(kIMMessageClass) {
  std::lock_guard lock(g_objects_mu);
  ++g_objects;
}

IMMessage::~IMMessage() {
  try {
    std::lock_guard lock(g_objects_mu);
    // The unload happens while the lock is held, so a new object's constructor waits until it is
    // over and cannot be counted halfway through.
    if (--g_objects == 0 && store::IsDBLibraryLoaded()) store::UnloadDBLibrary();
  } catch (...) {
    // The release's errors are not the caller's.
  }
}

platform::HRESULT IMMessage::Initialize() {
  Reset();
  configured_ = false;
  try {
    const std::optional<std::string> folder =
        platform::RegistryReadString(platform::InstallationKey(), "InstallDir");
    if (!folder || folder->empty()) return platform::S_OK;
    const std::string install(base::Utf8Cut(base::FormatPath(*folder, true, true), kFolderCapacity));
    // The configuration is the process's: its folder and load are one step
    // under the general lock, as every other reload.
    store::LockGuard general(store::lkGeneral);
    // The folder is set before the load so that the settings are loaded with this installation's
    // folder in place.
    store::SetInstallFolders(install);
    configured_ = store::LoadSettings(true);
  } catch (...) {
    // A throw from the registry read or the load ends here. The object is still created and its
    // properties work.
    configured_ = false;
  }
  return platform::S_OK;
}

// Leaves `configured_` alone, so one object can send several messages in turn without loading the
// configuration again.
void IMMessage::Reset() {
  message_body_.clear();
  message_subject_.clear();
  message_to_.clear();
  message_from_.clear();
  message_type_.clear();
  tags_.clear();
  message_tag_.clear();
  attributes_.clear();
}

bool IMMessage::SendMessage() {
  if (!configured_) return false;
  // Nothing is cleared here: without a Reset, the attributes and tags of this message go along
  // with the next one.
  return delivery::StoreInstantMessage(message_from_, message_to_, message_subject_, attributes_, message_tag_, tags_,
                                       message_type_, message_body_);
}

void IMMessage::AddAttribute(std::string attribute, std::string value) {
  attributes_.push_back({std::move(attribute), std::move(value)});
}

// Joined without a separator: "<a/>" and then "<b/>" give "<a/><b/>".
void IMMessage::AddTag(std::string tag) { tags_ += tag; }

bool IMMessage::IsOnline(std::string email) {
  if (!configured_) return false;
  store::UserRecord account;
  std::string last_file;
  int32_t number = 0;
  // The lookup must succeed and also leave a non-zero number. `account` and `last_file` are there
  // only because the call takes them.
  return delivery::GetIMUserInfo(base::Utf8Cut(email, kAddressCapacity), account, last_file, number) && number != 0;
}

}  // namespace automation
