// notifications.h - messages turned into instant messages for a local user
// (the "I" forwards of rule files and filter actions use it).
//
//   delivery::SendIMNotification(conn, "john@example.com", "", false);
//   // stores the message's Subject and text for john, from the domain of
//   // its From field
//
// Policies: texts are byte strings; the instant-message store keeps its
// queue well-formed whatever the message holds (instant_messages.h). A
// message file that cannot be read gives an empty subject and body.
// Nothing throws; any thread may call with a context of its own.
#pragma once

#include <string_view>

#include "delivery/connection.h"

namespace delivery {

// The most bytes of the message's text an instant message carries.
inline constexpr size_t kIMNotificationBodyBytes = 65536;

// Stores the message of `conn` as an instant message for the local user of
// the first ";" item of `to`: the decoded Subject field, the text/plain (or
// untyped) text of the message (at most kIMNotificationBodyBytes), from
// `from` (brackets removed) or, when `from` is empty, the domain of the
// message's decoded From field. True when the message was stored; false
// for an address without a local account or instant-message state, or a
// queue that cannot be written. With `delete_file` the message file is
// deleted afterwards in every case.
bool SendIMNotification(Connection& conn, std::string_view to, std::string_view from, bool delete_file);

}  // namespace delivery
