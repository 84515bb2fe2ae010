/*
 * Builds one instant message from a mail file: addresses and subject come first, then the text,
 * then storing and optional deletion.
 */
#include "delivery/notifications.h"

#include <unistd.h>

#include <string>

#include "base/message_header.h"
#include "base/message_text.h"
#include "base/mime.h"
#include "base/paths.h"
#include "delivery/instant_messages.h"
#include "store/addresses.h"
#include "store/config_text.h"

namespace delivery {

bool SendIMNotification(Connection& conn, std::string_view to, std::string_view from, bool delete_file) {
  const std::string im_to = base::NormalizeAddress(store::FirstItem(to), true);
  const std::string im_from =
      !from.empty() ? base::NormalizeAddress(from, true)
                    : store::AddressDomainPart(base::DecodeHeader(base::GetFileHeaderStr(conn.message_file, "From: ")));
  const std::string subject = base::DecodeHeader(base::GetFileHeaderStr(conn.message_file, "Subject: "));
  std::string body;
  // Filled by the read below but not used afterwards; the read's result is dropped too, so storing
  // is tried regardless.
  int64_t lines = 0;
  (void)base::ReadMessageText(conn.message_file, body, kIMNotificationBodyBytes, lines);
  const bool stored = StoreInstantMessage(im_from, im_to, subject, {}, "", "", "", body);
  // Must stay last, because the headers and text are read from this file; after a false return the
  // caller cannot retry from it.
  if (delete_file) ::unlink(base::NativePath(conn.message_file).c_str());
  return stored;
}

}  // namespace delivery
