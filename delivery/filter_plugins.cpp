// filter_plugins.cpp - filter plug-ins and the external-filter list.
#include "delivery/filter_plugins.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>

#include "base/ascii.h"
#include "base/files/paths.h"
#include "base/string_unit.h"
#include "base/text/message_header.h"
#include "base/text/mime.h"
#include "delivery/settings.h"
#include "store/log/log.h"

namespace delivery {

namespace {

constexpr size_t kReplyTextCapacity = 255;
// One byte below the field size, so a full text still leaves a zero byte at the end of its field:
// 255 bytes of text, then the terminator.
constexpr size_t kFieldTextCapacity = kFilterFieldSize - 1;
constexpr std::string_view kDefaultRejectText = "Message cannot be accepted, filter rejection";

// Indexes the span unchecked, so the caller must first make sure that at + 1 lies inside it. Bytes
// f6 01 give 0x01F6, which is 502.
uint16_t Load16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

// Bits above the low 16 are dropped, so the caller keeps v at 65535 or less.
void Append16(std::string& out, size_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

// Bytes 0-32 removed at both ends.
std::string_view TrimLow(std::string_view s) {
  while (!s.empty() && static_cast<uint8_t>(s.front()) <= 32) s.remove_prefix(1);
  while (!s.empty() && static_cast<uint8_t>(s.back()) <= 32) s.remove_suffix(1);
  return s;
}

std::string_view Cut(std::string_view s, size_t capacity) { return base::Utf8Cut(s, capacity); }

const char* Flag(bool b) { return b ? "1" : "0"; }

// The size test comes first because substr throws when the start lies past the end; it also turns
// down a name that is nothing but ".dll".
bool EndsWithDll(std::string_view name) {
  return name.size() > 4 && base::EqualsNoCase(name.substr(name.size() - 4), ".dll");
}

}  // namespace

// Copies only the text bytes, at offsets 0, 256 and 512. The terminators come from the zero
// initializer of FilterRequest, so that initializer must stay.
FilterRequest MakeFilterRequest(std::string_view sender, std::string_view recipients, std::string_view message_file) {
  FilterRequest r;
  const std::string_view fields[] = {sender, recipients, message_file};
  for (size_t i = 0; i < 3; ++i) {
    const std::string_view text = Cut(fields[i], kFieldTextCapacity);
    // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
    if (!text.empty()) std::memcpy(r.bytes.data() + i * kFilterFieldSize, text.data(), text.size());
  }
  return r;
}

// strnlen stops at the field's end, so a field without a zero byte does not run into the next one.
std::string FilterRequestField(const FilterRequest& request, int index) {
  if (index < 0 || index > 2) return {};
  const char* start = reinterpret_cast<const char*>(request.bytes.data()) + index * kFilterFieldSize;
  return std::string(start, ::strnlen(start, kFilterFieldSize));
}

void AddFilterItem(uint16_t id, std::string_view value, std::string& list) {
  const std::string_view v = Cut(value, kMaxFilterItemValue);
  Append16(list, id);
  Append16(list, v.size() + 1);
  list.append(v);
  list += '\0';
}

// Walks the items from the front, holding pos at or below bound. Each pass moves on by at least
// the 4 header bytes, so the loop ends whatever lengths the reply states.
std::string GetFilterItem(uint16_t id, std::span<const uint8_t> reply, int32_t reply_length) {
  if (reply_length <= 0) return {};
  // The cast relies on the check above: a negative length would become a huge size_t.
  size_t bound = std::min<size_t>(static_cast<size_t>(reply_length), kFilterReplySize);
  bound = std::min(bound, reply.size());
  size_t pos = 0;
  while (pos < bound) {
    if (pos + 4 > bound) return {};
    const uint16_t item = Load16(reply, pos);
    // Tested before the id comparison, so a request for id 0 gives "" as well.
    if (item == kFilterItemEnd) return {};
    const size_t length = Load16(reply, pos + 2);
    // The sum is done in size_t and cannot wrap with a 16-bit length. With bound 8, pos 0 and
    // length 5 it is 9, so the value is refused before it is touched.
    if (pos + 4 + length > bound) return {};
    if (item == id) {
      // The stated length covers the closing zero byte, which TrimLow removes because 0 is below
      // 33. Trimming comes before the cut, so leading blanks do not use up the 255 bytes.
      std::string_view text(reinterpret_cast<const char*>(reply.data()) + pos + 4, length);
      return std::string(Cut(TrimLow(text), kReplyTextCapacity));
    }
    pos += 4 + length;
  }
  return {};
}

// Each lookup starts again at the front of the buffer, so the plug-in may write the three items in
// any order.
std::string FilterReplyText(std::span<const uint8_t> reply, int32_t reply_length) {
  const std::string code = GetFilterItem(kFilterItemReplyCode, reply, reply_length);
  const std::string text = GetFilterItem(kFilterItemReplyText, reply, reply_length);
  std::string out;
  if (!code.empty()) {
    const std::string enhanced = GetFilterItem(kFilterItemEnhancedCode, reply, reply_length);
    out = code + " ";
    if (!enhanced.empty()) out += enhanced + " ";
    out += text;
  } else if (!text.empty()) {
    out = "554 5.7.1 " + text;
  }
  // The parts are limited singly to 255 bytes but can join to 255 + 1 + 255 + 1 + 255 = 767, so
  // the whole is cut once more.
  return std::string(Cut(out, kReplyTextCapacity));
}

// Sender and recipients come from the connection rather than the block, so they are not held to
// 255 bytes here; the message file is read from the block and is.
std::string BuildFilterRequestList(const FilterRequest& request, const Connection* conn) {
  std::string list;
  if (conn != nullptr) {
    if (conn->socket != nullptr) AddFilterItem(kFilterItemPeerAddress, conn->socket->RemoteAddress(), list);
    AddFilterItem(kFilterItemSender, conn->sender, list);
    AddFilterItem(kFilterItemRecipients, conn->recipients, list);
    AddFilterItem(kFilterItemHelo, conn->helo_name, list);
    AddFilterItem(kFilterItemHeloAgain, conn->helo_name, list);
    AddFilterItem(kFilterItemAuthenticated, Flag(conn->authenticated), list);
    AddFilterItem(kFilterItemTrustedIp, Flag(conn->trusted_ip), list);
    AddFilterItem(kFilterItemSecure, Flag(conn->secure), list);
  }
  AddFilterItem(kFilterItemMessageFile, FilterRequestField(request, 2), list);
  AddFilterItem(kFilterItemEnd, "", list);
  return list;
}

int32_t CallFilterTLV(FilterProc2 proc, const FilterRequest& request, const Connection* conn, std::string& reply) {
  reply.clear();
  if (proc == nullptr) return 0;
  std::string list = BuildFilterRequestList(request, conn);
  std::array<uint8_t, kFilterReplySize> buffer{};
  // Goes in as the buffer's size and comes back as the plug-in's stated length. If the plug-in
  // leaves both length and buffer alone, the zero fill reads as the end item and the reply text is
  // "".
  int32_t length = static_cast<int32_t>(kFilterReplySize);
  const int32_t r = proc(list.data(), buffer.data(), &length);
  if (r != 0) reply = FilterReplyText(buffer, length);
  return r;
}

std::string ResolveProgramPath(std::string_view name) {
  const std::string text = base::Trim(name);
  if (text.empty()) return {};
  const std::string native = base::NativePath(text);
  if (native.front() == '/') return native;
  auto confined = base::ConfinedPath(base::NativePath(ConfigFolder()), text);
  // dlopen looks for a name without a slash in the library search path, so a result that is not
  // absolute is refused.
  if (!confined || confined->empty() || confined->front() != '/') return {};
  return *confined;
}

std::shared_ptr<PluginLibrary> PluginLibrary::Load(std::string_view name) {
  const std::string path = ResolveProgramPath(name);
  if (path.empty()) return nullptr;
  // RTLD_NOW makes unresolved functions fail the load here instead of during a later call;
  // RTLD_LOCAL keeps the plug-in's symbols from being used to resolve those of libraries loaded
  // later.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr && EndsWithDll(path)) {
    const std::string so = path.substr(0, path.size() - 4) + ".so";
    handle = ::dlopen(so.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  if (handle == nullptr) return nullptr;
  // The constructor is private, so make_shared cannot be used. From here on the destructor closes
  // the handle.
  std::shared_ptr<PluginLibrary> lib(new PluginLibrary());
  lib->handle_ = handle;
  // dlsym gives null for an entry point that is not exported. The library still counts as loaded,
  // so callers must test both pointers.
  lib->proc_ = reinterpret_cast<FilterProc>(::dlsym(handle, "ZorlaFilterProc"));
  lib->proc2_ = reinterpret_cast<FilterProc2>(::dlsym(handle, "ZorlaFilterProc2"));
  return lib;
}

PluginLibrary::~PluginLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

bool CallFilterDll(Connection& conn, std::string_view library_path, bool c_convention, bool& accepted) {
  (void)c_convention;  // one calling convention on this platform
  accepted = false;
  // Declared outside the try block, so the library stays mapped until the entry has returned or
  // its exception has been dealt with; unloading sooner would pull away code still in use.
  std::shared_ptr<PluginLibrary> lib = PluginLibrary::Load(library_path);
  if (!lib) {
    store::LogWin32Error("LoadLibrary", library_path, false, 0);
    return false;
  }
  if (lib->proc() == nullptr && lib->proc2() == nullptr) return false;
  FilterRequest request = MakeFilterRequest(conn.sender, conn.recipients, base::NativePath(conn.message_file));
  try {
    if (lib->proc2() != nullptr) {
      std::string ignored;
      accepted = CallFilterTLV(lib->proc2(), request, &conn, ignored) != 0;
    } else {
      accepted = lib->proc()(request.bytes.data()) != 0;
    }
  } catch (...) {
    accepted = false;
    return false;
  }
  return true;
}

// ------------------------------------------------------ external filters

namespace {

using FilterList = std::vector<ExternalFilter>;

std::mutex& ListMutex() {
  static std::mutex m;
  return m;
}
// The caller must hold ListMutex while using the returned reference. A null slot means no list is
// installed, which differs from an empty list.
std::shared_ptr<const FilterList>& ListSlot() {
  static std::shared_ptr<const FilterList> list;
  return list;
}

// Only the pointer is copied under the lock. The list is const and kept alive by the copy, so a
// run can walk it and call plug-ins without holding the mutex.
std::shared_ptr<const FilterList> Snapshot() {
  std::lock_guard<std::mutex> g(ListMutex());
  return ListSlot();
}

}  // namespace

void SetExternalFilters(std::vector<ExternalFilter> filters) {
  auto list = std::make_shared<const FilterList>(std::move(filters));
  std::lock_guard<std::mutex> g(ListMutex());
  ListSlot() = std::move(list);
}

void ClearExternalFilters() {
  std::shared_ptr<const FilterList> old;
  {
    std::lock_guard<std::mutex> g(ListMutex());
    old = std::move(ListSlot());
    ListSlot().reset();
  }
  // `old` unloads its libraries here, outside the lock, unless a run holds it.
}

bool FiltersPresent() { return Snapshot() != nullptr; }

int32_t RunFilters(std::string_view message_file, std::string& reply, const Connection* conn) {
  const std::shared_ptr<const FilterList> list = Snapshot();
  if (!list || list->empty()) return 0;
  FilterRequest request;
  if (conn != nullptr) {
    request = MakeFilterRequest(conn->sender, conn->recipients, base::NativePath(message_file));
  } else {
    const std::string from = base::DecodeHeader(base::GetFileHeader(message_file, "From: "));
    const std::string to = base::DecodeHeader(base::GetFileHeader(message_file, "To: "));
    request = MakeFilterRequest(from, to, base::NativePath(message_file));
  }
  int32_t r = 0;
  try {
    for (const ExternalFilter& f : *list) {
      const bool usable = f.enabled && f.library != nullptr;
      const FilterProc proc = usable ? f.library->proc() : nullptr;
      const FilterProc2 proc2 = usable ? f.library->proc2() : nullptr;
      // Also reached when a library exports neither entry point. The entries after this one are
      // not called: with A accepting, B disabled and C enabled, C never sees the message.
      if (proc == nullptr && proc2 == nullptr) return 0;
      if (proc2 != nullptr) {
        // CallFilterTLV clears its reply argument even when the plug-in accepts, so a local string
        // keeps the caller's reply untouched until there is a rejection.
        std::string r2;
        r = CallFilterTLV(proc2, request, conn, r2);
        if (r != 0) {
          reply = !r2.empty() ? r2 : std::string(Cut(f.reply_text, kReplyTextCapacity));
          return r;
        }
      } else {
        r = proc(request.bytes.data());
        if (r != 0) {
          const std::string_view reject = f.reject_text.empty() ? kDefaultRejectText : std::string_view(f.reject_text);
          reply = !f.reply_text.empty() ? f.reply_text : "554 5.7.1 " + std::string(reject);
          // The fixed prefix is 10 bytes long, so a 255-byte reject text would make 265 without
          // this cut.
          reply = std::string(Cut(reply, kReplyTextCapacity));
          return r;
        }
      }
    }
  } catch (...) {
    // An exception counts as no rejection for the whole run, and the remaining entries are
    // skipped.
    return 0;
  }
  return r;
}

}  // namespace delivery
