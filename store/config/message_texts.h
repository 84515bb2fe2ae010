// message_texts.h - the texts the suite puts into the messages it makes
// itself, and their replacement by name from "strings.dat".
//
// Every text has a name ("stDeliveryTo", "cLSJoin", ...) and a built-in
// English value. An administrator replaces any of them in "strings.dat" in
// the configuration folder with lines `name = value`, the value written as
// a quoted literal ('text' parts, #13#10 character codes). The file is
// applied at every settings load, over the current values.
//
//   store::LoadStringsFile();                              // after the settings
//   std::string t = store::MessageText(store::MessageTextId::kDeliveryTo);
//   std::string line = store::FormatMessageText(t, {"(id 7) "});
//   std::string v = store::ParseQuotedText("'Line one'#13#10'Line two'");
//
// Policies:
// - Texts are byte strings, taken as the file gives them ("#0" adds
//   nothing).
// - FormatMessageText substitutes only "%s" (in order) and "%%"; every other
//   "%" sequence stays as it is, so an administrator's text can never make
//   the formatter read past its arguments.
// - Names are compared without regard to ASCII case; a look-up is one hash
//   probe.
// - "strings.dat" is read whole up to StringsLimits::max_file_bytes; a
//   longer file is not applied.
// - Thread-safe: values are guarded by a reader-writer lock; readers get
//   copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace store {

struct MessageTextDef {
  const char* name;
  const char* value;  // built-in
};

// In the order of registration.
inline constexpr MessageTextDef kMessageTexts[] = {
    {"stApprovalRequest", "Approval request for list: %s from user: %s"},
    {"stDeliveryID", "(id %s) "},
    {"stDeliveryNotification", "Delivery notification (success)"},
    {"stDeliveryTo", "Your message %swas successfully delivered to:"},
    {"stRelayed", "Delivery notification (mail relayed)"},
    {"stRelayedTo", "Your message %swas successfully relayed to %s. The message was addressed to:"},
    {"stRelayedText",
     "Unfortunately, the remote mail system does not support confirmation of actual delivery. Unless the delivery "
     "fails, this will be the only delivery status notification sent."},
    {"stSystemWarning", "Warning: system report"},
    {"stDiskSpace", "System Monitor has detected low free disk space on drive %s: %s MB"},
    {"stCPUUsage", "System Monitor has detected a %s%% CPU utilization for the last %s minutes"},
    {"stMemoryUsage", "System Monitor has detected low physical available memory on your system %s kB"},
    {"stRemoteServerMonitorSubject", "Remote Server Watchdog: server %s unreachable"},
    {"stRemoteServerMonitorSubjectBack", "Remote Server Watchdog: server %s back online"},
    {"stRemoteServerDown", "Remote Server Watchdog finds the server %s:%s unreachable"},
    {"stRemoteServerDownBack", "Remote Server Watchdog finds the server %s:%s back online"},
    {"stRemoteServerDownSince", "The server seems to be down since %s"},
    {"stRemoteServerDownSinceBack", "The server seems to be back online since %s and the down time was %s"},
    {"stReportURL", "URL Change Notification: %s changed"},
    {"stReportURLLastUpdate", "Last-Modified: "},
    {"stReportURLSize", "Size: "},
    {"stCatalogMessage", "Catalog server response"},
    {"stCatalogFile", "Enclosed item %s [%s] from the catalog %s"},
    {"stCatalogDir", "The %s catalog contains the following files:"},
    {"stCatalogDirItem", "%s, %s, %s bytes, %s"},
    {"stCatalogNoPass", "Incorrect password"},
    {"stCatalogNoItem", "Catalog or item %s not found"},
    {"stCatalogNoFile", "File %s not found"},
    {"stCatalogNoRights", "Insufficient rights"},
    {"stDeliveryProblems", "Delivery unsuccessful: "},
    {"stUnknownUser", "Unknown recipient "},
    {"stMaxList", "The message is too long"},
    {"stWarningSpace", "Warning: mailbox close to quota"},
    {"stWarningSpaceText",
     "Your mailbox is close to its quota. Please, empty your mailbox or you will not be able to receive new "
     "messages."},
    {"stWarningDomainSpace", "Warning: domain close to quota"},
    {"stWarningDomainSpaceText",
     "Your domain is close to its quota. Please, empty some mailboxes or this domain will not be able to receive "
     "new messages."},
    {"stReturnedMail", "Returned mail: "},
    {"stResponseError", "response error"},
    {"stServerDisconnected", "permanent problems with the remote server"},
    {"stCouldNotSend", "Warning: could not send message for past %s hours"},
    {"stInfoMess", "Unknown recipient: %s from: %s"},
    {"stMailRejected", "Mail has been rejected or forwarded"},
    {"stFollowingAddress", "  ----- The following addresses had permanent fatal errors -----"},
    {"stFollowingAddressTransient", "  ----- The following addresses had transient non-fatal errors -----"},
    {"stOriginalMessage", "The original message was received at "},
    {"stTranscript", "  ----- Transcript of session follows -----"},
    {"stWhileTalking", ".... while talking to "},
    {"stConnectionError", ".... connection error: connection reset by peer/timeout"},
    {"stWhileMX", ".... while issuing MX query to "},
    {"stCouldNotConnect", "could not connect and send the mail to "},
    {"stCouldNotConnectToDNS", "could not connect to DNS "},
    {"stTooManyHops", "too many hops"},
    {"stWarningOnlyA", "Warning: message still undelivered after %s hours"},
    {"stWarningOnlyB", "Will keep trying until message is %s days old"},
    {"stWarnLine", "    **********************************************"},
    {"stWarnLineA", "    **      THIS IS A WARNING MESSAGE ONLY      **"},
    {"stWarnLineB", "    **  YOU DO NOT NEED TO RESEND YOUR MESSAGE  **"},
    {"stVirusAlert", "===================================================================="},
    {"stVirusError", "Warning: antivirus system report"},
    {"stVirusSystem", "The following message has been detected by the antivirus system"},
    {"stVirusResponse", "The antivirus module has responded with the following error code: "},
    {"stVirusName", "The virus found was: "},
    {"stSenderVirus", "The message was sent from: "},
    {"stRecipientVirus", "The message was sent to: "},
    {"stVirusRemoved",
     "There was a file infected with a virus in this message.\r\nThe file %s was removed by the antivirus "
     "system.\r\n"},
    {"stVirusUpdateProblem", "Warning: antivirus update problem"},
    {"stVirusUpdateProblemBody",
     "The antivirus engine was unable to complete the update process.\r\nPlease, check the following URL for more "
     "information.\r\n\r\n%s"},
    {"stMailBoxSize", "The size of this mailbox has exceeded the mailbox limit"},
    {"stMailListSize", "The size of the message exceeded the message size limit"},
    {"stRRA", "A message which requested delivery confirmation recently arrived at this server."},
    {"stRRB",
     "Note: This Return Receipt only acknowledges that the message was received by the server. There is no "
     "guarantee that the content has been read or understood."},
    {"stRRC", "Message Recipient: %s"},
    {"cLSError", "Unknown list server command: "},
    {"cLSListError", "List server command error: "},
    {"cLSChangedMode", "User %s has been successfully changed in the the mailing list: "},
    {"cLSNoSuchMailingList", "No such mailing list: "},
    {"cLSJoin", "User %s has been successfully subscribed to the mailing list: "},
    {"cLSConfirm", "User %s [%s] has been added for the confirmation to the mailing list: "},
    {"cLSConfirmA", "Please, reply to this message so the user can be subscribed to the mailing list."},
    {"cLSLeave", "User %s has been successfully unsubscribed from the mailing list: "},
    {"cLSNoLeave", "User %s was not found in the mailing list: "},
    {"cLSAlready", "User %s is already subscribed to the mailing list: "},
    {"cLSRights", "You do not have the sufficient rights to perform the command: "},
    {"cLSPassword", "Incorrect password"},
    {"cLSNotAllowed", "User %s is not an allowed subscriber for the mailing list: "},
    {"cLSListServer", "List server report: "},
    {"lsAddress", "Recipient: "},
    {"lsAllRecipients", "All members of the mailing list: "},
    {"lsAllRecipientsTotal", "Members total: "},
    {"lsAllLists", "All public mailing lists served by this list server: "},
    {"lsAllWhich", "List of all subscribed mailing lists for: "},
    {"clsMessageList", "Message list: "},
    {"clsMessages", "Messages: "},
    {"clsMessageDelimiter", "----------------------------"},
    {"stDigestList", "Digest list: "},
};

inline constexpr size_t kMessageTextCount = std::size(kMessageTexts);

// The index of a text in kMessageTexts, by its name.
constexpr size_t MessageTextIndex(std::string_view name) {
  for (size_t i = 0; i < kMessageTextCount; ++i) {
    if (std::string_view(kMessageTexts[i].name) == name) return i;
  }
  return kMessageTextCount;  // not a name: a compile error where constant
}

struct StringsLimits {
  size_t max_file_bytes = size_t{4} << 20;
};

// The current value of text `index` (an index below kMessageTextCount; a
// bug otherwise, asserted, "" in release builds).
std::string MessageText(size_t index);
// The current value of the text named `name` (any case); nullopt for an
// unknown name.
std::optional<std::string> FindMessageText(std::string_view name);
// Gives the text named `name` (any case) the value `value`; false for an
// unknown name, which changes nothing.
bool SetLocalizedText(std::string_view name, std::string_view value);
// Every text back to its built-in value.
void ResetMessageTexts();

// The text a "strings.dat" value stands for: 'quoted' parts as they are
// (two quotes in a row close one part and open the next, adding no quote;
// an unclosed part adds nothing); outside quotes "#" and decimal digits add
// the character of that code modulo 256 (0 adds nothing); everything else
// outside quotes is ignored.
std::string ParseQuotedText(std::string_view value);

// Applies the lines of a "strings.dat" text: `name = value`, the name before
// the first "=", the value between the first and the second "=" (both
// trimmed); lines with an empty name or value and unknown names change
// nothing. Returns the number of texts set.
size_t ApplyStringsText(std::string_view text);

// Applies "strings.dat" of the configuration folder. A missing file changes
// nothing and succeeds; kInvalidArgument for a file over the limit, kIo when
// it cannot be read (nothing applied then).
base::Status LoadStringsFile(const StringsLimits& limits = {});

// `text` with each "%s" replaced by the next of `args` ("" once they run
// out) and "%%" by "%"; any other "%" stays as it is.
std::string FormatMessageText(std::string_view text, std::initializer_list<std::string_view> args);

}  // namespace store
