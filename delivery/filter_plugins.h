// filter_plugins.h - filter plug-ins: shared libraries that look at a
// message through the entry points "ZorlaFilterProc" and
// "ZorlaFilterProc2", and the process-wide list of external filters.
//
// The first entry point receives one 768-byte request block (sender,
// recipients, message file: three zero-terminated 256-byte fields). The
// second receives a request item list, a 1024-byte reply buffer and the
// address of the reply length; items are a 16-bit id, a 16-bit length and
// the value with its zero byte (little-endian), ended by id 0. Reply items
// 500, 501 and 502 (code, enhanced status, text) make an SMTP reply text.
//
//   bool accepted = false;
//   if (delivery::CallFilterDll(conn, "/opt/filters/check.so", true, accepted) && accepted) ...
//   std::string reply;
//   if (delivery::FiltersPresent() && delivery::RunFilters(file, reply, &conn) != 0) reject(reply);
//
// Policies for the whole file:
// - Libraries are loaded with dlopen by absolute path only, never from the
//   search path: a relative name lies in the configuration folder. A name
//   ending in ".dll" (any case) that does not load is tried again with
//   ".so" in its place.
// - A library loaded for one call is unloaded after it. The entries of the
//   external-filter list keep theirs loaded while the list holds them; a
//   run works on a snapshot of the list, so a list replaced meanwhile stays
//   loaded until the run is over.
// - Both conventions of the first entry point are the platform's C
//   convention. A C++ exception leaving a plug-in is caught and counts as a
//   failed call; a plug-in that crashes the process cannot be caught.
// - The reply buffer is zero-filled before the call and is read only
//   within min(ReplyLength, 1024) bytes; an item running past that bound is
//   not read. Texts are byte strings, cut without splitting UTF-8.
// - Plug-ins get the message file as a native path.
// - Thread-safe: calls may run on several threads at once (each loads the
//   library for itself). Nothing throws.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/connection.h"

namespace delivery {

inline constexpr size_t kFilterFieldSize = 256;
inline constexpr size_t kFilterRequestSize = 3 * kFilterFieldSize;
inline constexpr size_t kFilterReplySize = 1024;
// The longest value an item can carry: its length counts the zero byte.
inline constexpr size_t kMaxFilterItemValue = 65534;

// Item ids of the request and the reply lists.
enum FilterItemId : uint16_t {
  kFilterItemEnd = 0,
  kFilterItemPeerAddress = 1,
  kFilterItemSender = 2,
  kFilterItemRecipients = 3,
  kFilterItemHelo = 6,
  kFilterItemMessageFile = 7,
  kFilterItemAuthenticated = 8,
  kFilterItemHeloAgain = 9,
  kFilterItemTrustedIp = 10,
  kFilterItemSecure = 11,
  kFilterItemReplyCode = 500,
  kFilterItemEnhancedCode = 501,
  kFilterItemReplyText = 502,
};

// The 768-byte request block of "ZorlaFilterProc".
struct FilterRequest {
  std::array<uint8_t, kFilterRequestSize> bytes{};
};
static_assert(sizeof(FilterRequest) == kFilterRequestSize);

// A block with each text cut to 255 bytes (UTF-8 kept whole) and
// zero-terminated in its field; the rest of the block is zero.
FilterRequest MakeFilterRequest(std::string_view sender, std::string_view recipients, std::string_view message_file);
// Field 0, 1 or 2 of a block: the text up to its zero byte.
std::string FilterRequestField(const FilterRequest& request, int index);

// The entry points, C convention.
using FilterProc = int32_t (*)(void* request);
using FilterProc2 = int32_t (*)(void* request_list, void* reply, int32_t* reply_length);

// Appends the item: id and value length + 1 (little-endian 16-bit each),
// the value and one zero byte. A value longer than kMaxFilterItemValue is
// cut to it (UTF-8 kept whole) so that the length cannot wrap.
void AddFilterItem(uint16_t id, std::string_view value, std::string& list);

// The value of the first item `id` of a reply, read within
// min(reply_length, reply.size(), 1024) bytes: the item's bytes with bytes
// 0-32 trimmed at both ends, cut to 255. "" when reply_length is 0 or
// less, the list ends (id 0) first, the item is empty, or an item header or
// value reaches past the bound.
std::string GetFilterItem(uint16_t id, std::span<const uint8_t> reply, int32_t reply_length);

// The SMTP reply text of a reply buffer: item 500, a blank, item 501 and a
// blank when it is not empty, item 502; with no item 500 but an item 502,
// "554 5.7.1 " and item 502; otherwise "". Cut to 255.
std::string FilterReplyText(std::span<const uint8_t> reply, int32_t reply_length);

// The request item list of "ZorlaFilterProc2": with `conn`, item 1 (the
// peer's address, only when conn has a socket), 2 sender, 3 recipients, 6
// and 9 the HELO name, 8 authenticated, 10 trusted address, 11 secure
// ("0" or "1"); always item 7 (field 2 of `request`) and the end item
// (id 0, length 1, one zero byte).
std::string BuildFilterRequestList(const FilterRequest& request, const Connection* conn);

// Calls `proc` with the request list of `request` and `conn` (may be
// null), a zero-filled 1024-byte reply buffer and a length of 1024. Returns
// the entry's result (0 when `proc` is null); `reply` is set to the reply
// text (FilterReplyText) when the result is not 0, else "". An exception
// from the plug-in propagates to the caller (callers catch it).
int32_t CallFilterTLV(FilterProc2 proc, const FilterRequest& request, const Connection* conn, std::string& reply);

// Loads the library `library_path` (see the file policies), calls
// "ZorlaFilterProc2" when it exports it, else "ZorlaFilterProc", with the
// sender, recipients and message file of `conn`, and unloads it. Returns
// true when an entry point was called and returned; `accepted` is then its
// result != 0. False, with `accepted` false, when the library does not
// load (logged as a failed "LoadLibrary" with the path in the error log),
// exports neither entry point (nothing logged), or the entry threw.
// `c_convention` is accepted for the two account kinds; both call alike.
bool CallFilterDll(Connection& conn, std::string_view library_path, bool c_convention, bool& accepted);

// A loaded library; unloaded when the last owner lets go.
class PluginLibrary {
 public:
  // Loads the library named `name` (see the file policies); null when it
  // does not load. Logs nothing.
  static std::shared_ptr<PluginLibrary> Load(std::string_view name);
  ~PluginLibrary();
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;
  FilterProc proc() const { return proc_; }
  FilterProc2 proc2() const { return proc2_; }

 private:
  PluginLibrary() = default;
  void* handle_ = nullptr;
  FilterProc proc_ = nullptr;
  FilterProc2 proc2_ = nullptr;
};

// The native absolute path a plug-in or program name stands for: an
// absolute name as it is (separators turned native); a relative one below
// the configuration folder (confined: no ".." out of it). "" when the name
// is empty or cannot lie in the configuration folder.
std::string ResolveProgramPath(std::string_view name);

// One entry of the external-filter list.
struct ExternalFilter {
  std::shared_ptr<PluginLibrary> library;  // null: not loaded
  std::string reject_text;                 // at most 255
  std::string reply_text;                  // at most 255
  bool enabled = false;
};

// Installs the list (a process-wide snapshot; FiltersPresent is true from
// then on, even for an empty list).
void SetExternalFilters(std::vector<ExternalFilter> filters);
// Removes the list (FiltersPresent false again); runs under way keep their
// snapshot.
void ClearExternalFilters();
// True when a list is installed (even an empty one).
bool FiltersPresent();

// Calls the external filters in list order with the message `message_file`
// (sender and recipients from `conn` when given, else the decoded From and
// To fields of the message, read only when there is an entry). A disabled
// or unloaded entry ends the run with 0. The first entry that answers
// non-zero ends the run: its result is returned and `reply` is its reply
// text ("ZorlaFilterProc2": the reply items, else the entry's reply text;
// "ZorlaFilterProc": the entry's reply text, else "554 5.7.1 " + its reject
// text, "Message cannot be accepted, filter rejection" when that is
// empty). 0 when no entry rejected, and when a plug-in threw; `reply` is
// then untouched.
int32_t RunFilters(std::string_view message_file, std::string& reply, const Connection* conn);

}  // namespace delivery
