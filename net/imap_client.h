// imap_client.h - the IMAP client thread of a remote account, and the
// readers of the IMAP answers it takes apart.
//
// On the frame of net/mailbox_client.h: greeting, CAPABILITY and STARTTLS
// (when a TLS context is there), LOGIN, then either the end of a login
// check or the download of every folder of the mailbox (LIST, SELECT,
// FETCH, STORE, EXPUNGE) into message delivery.
//
//   net::ImapClient check("imap.example.com", nullptr, net::RunMode::kLoginCheck,
//                         net::ConnMode::kPlainOnly, account, 143, "");
//   check.Start(); check.WaitFor();
//   std::vector<net::ListedFolder> f = net::ParseListAnswer("* LIST () \"/\" \"a b\"\r\n");
//
// Commands go out tagged "a00" + n (n counts the commands from 1). A reply
// is read up to its tagged completion (bounded by kMaxReplyBytes) and is
// positive when the completion's second word is exactly "OK". LOGIN sends
// user and password as quoted strings; CR, LF or NUL in either fails the
// login unsent. A folder is selected by its name as the server listed it;
// its local form (NormalizeFolderName, the delimiter turned into "\") names
// the local folder and prefixes the message ids, and a listed name whose
// local form has an empty, "." or ".." part, a leading separator or a drive
// or stream mark (":") is not downloaded. Downloaded messages are ".imap"
// files: a first line of 24 "0" and CR LF, then the literal as sent. The
// messages of a folder are listed once (UID, FLAGS, RFC822.SIZE): one
// marked \Deleted is never downloaded, one larger than kMaxMessageBytes
// is left unread. The ids are the listed folder name (IdPart), the
// folder's UIDVALIDITY and the UID. What a walk removes is marked with
// STORE (its answer checked) and expunged when the folder is done. The
// parsers below take any bytes and never read past their input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/mailbox_client.h"

namespace net {

// One folder of a LIST answer: its name as listed (quoted strings and
// literals decoded) and its hierarchy delimiter ("" for NIL).
struct ListedFolder {
  std::string name;
  std::string delimiter;
  bool selectable = true;  // false for a folder listed \Noselect or \NonExistent
};

// The folders of the "* LIST" lines of `answer`, in order (other lines are
// skipped). Names may be atoms, quoted strings (with "\" escapes) or
// literals. A malformed line is skipped; a literal running past the end of
// the answer ends the list.
std::vector<ListedFolder> ParseListAnswer(std::string_view answer);

// "inbox" in any letter case becomes "inbox"; a name starting with "inbox"
// in any case followed by "*" or "\" gets a lower-case "inbox" in front of
// the rest; other names stay as they are.
std::string NormalizeFolderName(std::string_view name);

// The local form of a listed folder: NormalizeFolderName, then every
// occurrence of the delimiter turned into "\". nullopt when it could leave
// its folder: empty, a leading "\", an empty, "." or ".." part, a ":" or a
// control byte.
std::optional<std::string> LocalFolderName(std::string_view name, std::string_view delimiter);

// The message count of a SELECT answer: the number of its "* n EXISTS"
// line; nullopt when there is none or it is not a number below 2^31.
std::optional<int32_t> ExistsCount(std::string_view answer);

// The UIDVALIDITY of a SELECT answer ("* OK [UIDVALIDITY n]"); nullopt
// when there is none or it is not a number below 2^32.
std::optional<uint32_t> UidValidity(std::string_view answer);

// One message of a "FETCH 1:* (UID FLAGS RFC822.SIZE)" answer.
struct FetchedItem {
  int32_t number = 0;
  std::string uid;               // "" when the answer gives none
  bool deleted = false;          // FLAGS holds \Deleted
  std::optional<uint64_t> size;  // RFC822.SIZE
};
// The "* n FETCH (...)" lines of `answer` with 1 <= n <= `count`, the
// items UID, FLAGS and RFC822.SIZE read in any order and letter case;
// other items and lines are passed over. Items whose values are malformed
// stay empty. Lines for one number after the first add what it lacked.
std::vector<FetchedItem> ParseFetchListing(std::string_view answer, int32_t count);

// The MESSAGES count of the "* STATUS" response of `answer` (its
// attribute list, the last parenthesised group of the response, read in
// pairs of a name and a number, any letter case); nullopt when there is
// none or it is not a number below 2^31.
std::optional<int32_t> StatusMessages(std::string_view answer);

// The number of "* n EXPUNGE" lines of `answer`.
int32_t ExpungedCount(std::string_view answer);

// Whether a CAPABILITY answer or response code in `text` names the
// capability `name` (any letter case).
bool HasCapability(std::string_view text, std::string_view name);

// `s` as an IMAP quoted string ("\" and double quotes escaped); nullopt
// when it holds CR, LF or NUL.
std::optional<std::string> ImapQuoted(std::string_view s);

// The size of the literal that the line `line` ends with ("{n}"); nullopt
// when it ends with none or n is not a number up to `max`.
std::optional<uint64_t> LiteralSize(std::string_view line, uint64_t max);

class ImapClient final : public ProtocolClient<MailProtocol::kImap> {
 public:
  using ProtocolClient::ProtocolClient;
  ~ImapClient() override { WaitFor(); }

 private:
  const ProtocolWords& Words() const override;
  std::string LineFor(std::string_view command) override;
  bool ReadPassReply() override;
  void ReadCapabilities() override { (void)ReadReply(true, false); }
  bool ReadTlsAnswer() override;
  bool Step(std::string& command) override;
  std::string RetrieveCommand(int32_t n) const override { return "FETCH " + std::to_string(n) + " RFC822"; }
  Removal DeleteMessage(int32_t n, bool flagged, const std::string& stored) override;
  Reception ReceiveMessage(int fd) override;

  std::string Tag() const { return "a00" + std::to_string(tag_number_); }
  // Reads an untagged line or a reply up to its tagged completion into
  // conn_.reply; with `use_present` the present content is looked at
  // before reading. False when it did not complete.
  bool ReadReply(bool tagged, bool use_present);
  // Every folder of the LIST answer in conn_.reply, message by message.
  void Download();
  // Adds the messages of the folder `quoted` (as sent), which is not
  // walked, to what is left on the server (STATUS MESSAGES); a refusal
  // leaves the count short. False when the connection broke.
  bool CountFolder(const std::string& quoted);
  // One selected folder of `count` messages; false when the walk must end.
  bool DownloadFolder(const ListedFolder& folder, const std::string& local, int32_t count, bool& complete);
  // Removes what the folder's walk marked, with EXPUNGE (UID EXPUNGE of
  // only those where the server offers UIDPLUS); returns how many messages
  // the server removed.
  int32_t Expunge();

  // A message marked for removal in the selected folder.
  struct Marked {
    int32_t number;
    std::string uid;
    std::string stored;
  };
  uint32_t tag_number_ = 0;
  bool greeting_expected_ = true;
  bool uidplus_ = false;
  std::vector<FetchedItem> listing_;   // the selected folder's messages
  std::vector<Marked> marked_;         // marked for removal by this session
  std::vector<std::string> flagged_;   // stored ids of the messages found marked
  std::string status_word_;
};

}  // namespace net
