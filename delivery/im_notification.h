// im_notification.h - a message turned into an instant message for a local
// user: its subject and the beginning of its text go into the user's
// offline queue (instant_messages.h), which wakes the IM component.
//
// Content-filter replies, rules and notification accounts that are set to
// answer "by instant message" use this instead of sending mail.
//
//   delivery::SendIMNotification(notice, "<john@example.com>", "", /*delete_file=*/true);
//
// Policies: the text is the decoded first text/plain (or untyped) part of
// the message, at most kIMNotificationTextBytes bytes; the subject is the
// decoded Subject field. Nothing is reported: an address that is no local
// user, or a user without the instant-message state file, stores nothing
// (instant_messages.h). Thread-safe; nothing throws.
#pragma once

#include <cstddef>
#include <string_view>

#include "delivery/connection.h"

namespace delivery {

inline constexpr size_t kIMNotificationTextBytes = 65536;

// Stores the message of `conn` as an instant message for the first address
// of the ";" list `to`, from `from` (bare address), or, when `from` is
// empty, from the domain of the message's From field. With `delete_file`
// the message file is deleted afterwards, whatever the store did. True
// when the message was queued.
bool SendIMNotification(Connection& conn, std::string_view to, std::string_view from, bool delete_file);

}  // namespace delivery
