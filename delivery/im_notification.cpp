/*
 * Takes sender, subject and text out of a stored mail and passes them to StoreInstantMessage,
 * whose result is the answer. The message file is read for each of them, so deleting it has to
 * come last.
 */
#include "delivery/im_notification.h"

#include <unistd.h>

#include "base/ascii.h"
#include "base/files/paths.h"
#include "base/text/message_header.h"
#include "base/text/message_text.h"
#include "base/text/mime.h"
#include "delivery/instant_messages.h"
#include "store/domains/addresses.h"

namespace delivery {

bool SendIMNotification(Connection& conn, std::string_view to, std::string_view from, bool delete_file) {
  // Only the first entry counts: "<a@x>;<b@x>" is cut to "<a@x>". Without a ';' find gives npos,
  // and substr then takes the whole list.
  const std::string im_to = base::NormalizeAddress(to.substr(0, to.find(';')), true);
  std::string im_from;
  if (!from.empty()) {
    im_from = base::NormalizeAddress(from, true);
  } else {
    im_from = store::AddressDomainPart(base::DecodeHeader(base::GetFileHeader(conn.message_file, "From: ")));
  }
  const std::string subject = base::DecodeHeader(base::GetFileHeader(conn.message_file, "Subject: "));
  std::string body;
  int64_t lines = 0;
  if (!conn.message_file.empty()) {
    (void)base::ReadMessageText(conn.message_file, body, kIMNotificationTextBytes, lines);
  }
  body = std::string(base::Utf8Cut(body, kIMNotificationTextBytes));
  const bool stored = StoreInstantMessage(im_from, im_to, subject, {}, "", "", "", body);
  if (delete_file && !conn.message_file.empty()) ::unlink(base::NativePath(conn.message_file).c_str());
  return stored;
}

}  // namespace delivery
