// instant_messages.h - the offline instant-message store: messages left for
// a local user in the queue file that the IM component reads.
//
// A user known to the IM component has the folder "~im\" in the mailbox
// folder, with "last.dat" (written by the IM component; its first line is
// 0 while the user is offline, else a number the component wants back) and
// "pending.dat" (the queue: message elements one after the other, nothing
// between them). StoreInstantMessage appends one element and, when the
// user is online, wakes the IM component (message 1281, wParam the number).
//
//   delivery::IMMessageAttributes extra{{"id", "42"}};
//   bool ok = delivery::StoreInstantMessage("bot@example.com", "john@example.com", "Hi",
//       extra, "", "<html xmlns='x'>hi</html>", "chat", "Hello & welcome");
//   // appends <message from='bot@example.com' to='john@example.com' type='chat' id='42'>
//   //   <subject>Hi</subject><body>Hello &amp; welcome</body><html xmlns='x'>hi</html>
//   //   <x from='bot@example.com' stamp='20261214T10:00:00' xmlns='jabber:x:delay'/></message>
//
// Policies for the whole file:
// - Whatever the caller passes, the appended element is well-formed XML
//   and only one element: the raw content is parsed and written again
//   (text entities normalised, attributes re-encoded, attributes with
//   names that are no XML names or repeated left out), control bytes other
//   than TAB, CR and LF are dropped from texts and values, an element name
//   that is no XML name refuses the message, and an extra attribute whose
//   name is no XML name or repeats one before it is left out.
// - The append is one write under an exclusive flock of the queue file;
//   a write that fails part-way is cut back off, so the queue never holds
//   half an element; the file is flushed before the call answers. Files
//   are opened without following symbolic links.
// - Thread-safe; nothing throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/accounts/account_record.h"

namespace delivery {

struct IMMessageAttribute {
  std::string name;
  std::string value;
};
using IMMessageAttributes = std::vector<IMMessageAttribute>;

// True when `address` belongs to a local account whose "~im\last.dat"
// exists: `account` then holds its record, `last_file` the file's native
// path and `number` the number on its first line (0 when it cannot be
// read). False otherwise, with `account` all zero, `last_file` "" and
// `number` 0.
bool GetIMUserInfo(std::string_view address, store::UserRecord& account, std::string& last_file, int32_t& number);

// The message element as one text (see the file's head for its form), with
// `stamp` as the delay stamp ("yyyymmddThh:nn:ss"). "" when `element_name`
// is not empty and no XML name.
std::string BuildInstantMessageElement(std::string_view from, std::string_view to, std::string_view subject,
                                       const IMMessageAttributes& attributes, std::string_view element_name,
                                       std::string_view raw, std::string_view type, std::string_view body,
                                       std::string_view stamp);

// The delay stamp of the local time now.
std::string InstantMessageStampNow();

// Appends the element for `to` (cut to 255 bytes) to its queue. True when
// it was appended. False for an address without a local account or
// without "last.dat" (nothing written, nobody woken), an element that
// cannot be built, or a queue that cannot be written; in the last case the
// IM component is still woken when the user is online.
bool StoreInstantMessage(std::string_view from, std::string_view to, std::string_view subject,
                         const IMMessageAttributes& attributes, std::string_view element_name, std::string_view raw,
                         std::string_view type, std::string_view body);

}  // namespace delivery
