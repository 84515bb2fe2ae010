// imap_client.h - the IMAP client thread of a remote account, and the
// readers of the IMAP answers it takes apart.
//
// On the frame of net/mailbox_client.h: greeting, CAPABILITY and STARTTLS
// (when a TLS context is there), LOGIN, then either the end of a login
// check or the download of every folder of the account (NAMESPACE, LIST,
// SELECT, FETCH, UID FETCH, UID STORE, EXPUNGE or UID EXPUNGE) into
// message delivery.
//
//   net::ImapClient check("imap.example.com", nullptr, net::RunMode::kLoginCheck,
//                         net::ConnMode::kPlainOnly, account, 143, "");
//   check.Start(); check.WaitFor();
//   std::vector<net::ListedFolder> f = net::ParseListAnswer("* LIST () \"/\" \"a b\"\r\n");
//   std::optional<net::ImapNamespaces> ns = net::ParseNamespaceAnswer(answer);
//   bool own = ns && net::IsPersonalFolder("user.gina.x", *ns);   // false: another user's
//
// Commands go out tagged "a00" + n (n counts the commands from 1). A reply
// is read up to its tagged completion (bounded by kMaxReplyBytes; the
// greeting by kMaxLineBytes) and is positive when the completion's second
// word is exactly "OK". The capabilities are asked for after the login
// (and after STARTTLS) unless the server named them since. Messages are
// fetched, marked and expunged by UID (UID FETCH, UID STORE, UID EXPUNGE
// where UIDPLUS is offered); untagged EXISTS and EXPUNGE are read
// wherever they come, a FETCH answer's message is taken only for the UID
// asked for, and what is left is the count the server holds at the end.
// The inbox is one folder whatever letter case LIST gives it. LOGIN sends
// user and password as quoted strings; CR, LF or NUL in either fails the
// login unsent. Where the server offers NAMESPACE (RFC 2342), only the
// account's own folders are walked: its personal namespaces are listed
// (PersonalListCommands) and a listed folder that lies in another user's
// or a shared namespace is never selected, fetched or changed; without
// NAMESPACE (or with an answer that does not read) LIST "" "*" names the
// folders, as before. A folder is selected by its name as the server
// listed it; its local form (LocalFolderName: the inbox and what lies
// below it go below the local "inbox" whatever the letter case and the
// separator, the delimiter turned into "\") names the local folder, and a
// listed name whose local form has an empty, "." or ".." part, a leading
// separator or a drive or stream mark (":") is not downloaded. A
// downloaded message is written
// once, in the flat form that every check and delivery reads: the literal
// as sent with a "." that begins a line doubled, then CR LF "." CR LF (a
// mailbox folder that stores it gets the literal back byte for byte). The
// messages a folder holds when it is selected are listed once, in pieces
// of kListingPieceMessages by their numbers (FETCH n:m (UID FLAGS
// RFC822.SIZE)), each piece walked and expunged before the next is
// listed, so a folder of any size costs the memory of one piece: one
// marked \Deleted is never downloaded, one larger than kMaxMessageBytes
// is left unread (where a connection was lost on a listing of the sizes,
// the next one lists the folder without them). An answer in the walk that
// still passes kMaxReplyBytes ends only the folder it came in (its reason
// is the run's failure and in the log); the run goes on with the next
// folder over a new connection. The ids are the listed folder name
// (IdPart), the folder's UIDVALIDITY and the UID (as a number). What a
// walk removes is marked with UID STORE (its answer checked) and expunged
// when the piece is done. Messages of one folder that share a UID are
// fetched by their number (kept right through the EXPUNGEs read since the
// piece was listed) and never removed; where a folder takes more than one
// piece its UIDs are read first (FETCH n:m (UID)), so that a UID that
// does not rise with the numbers marks every message that has it before
// any is removed. The parsers below take any bytes and never read past
// their input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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

// A UID: a decimal number from 1 to 4294967295, leading zeros allowed;
// nullopt for anything else.
std::optional<uint32_t> ParseUid(std::string_view text);

// One message of a listing answer ("FETCH n:m (UID FLAGS RFC822.SIZE)").
struct FetchedItem {
  int32_t number = 0;
  uint32_t uid = 0;              // 0 when the answer gives none (or a bad one)
  bool deleted = false;          // FLAGS holds \Deleted
  std::optional<uint64_t> size;  // RFC822.SIZE
};
// The messages of the "* n FETCH (...)" lines of `answer`, in the order of
// their numbers, the items UID, FLAGS and RFC822.SIZE read in any order
// and letter case; other items and lines are passed over. Items whose
// values are malformed stay empty; lines for one number after the first
// add what it lacked. The folder holds `count` messages when the answer
// begins; its untagged lines keep the numbers right as they come: "* n
// EXISTS" sets the count, "* n EXPUNGE" removes message n (what was
// listed for it goes) and moves the later ones down. Numbers past the
// count are passed over. More than kMaxListingExpunges EXPUNGE lines make
// the listing unusable: it is empty then.
inline constexpr size_t kMaxListingExpunges = 256;
// The messages one FETCH of a folder's listing asks for: its answer is
// some 600 KB for plain messages, far below kMaxReplyBytes.
inline constexpr int64_t kListingPieceMessages = 10000;
std::vector<FetchedItem> ParseFetchListing(std::string_view answer, int32_t count);

// What the end of a response line (CR LF or LF removed) says of a literal
// that follows it: none (the line does not end with "{...}" of digits and
// signs), or one whose size is given when it is a number (leading zeros
// allowed) up to `max`; a literal without size is one that cannot be read
// ("{-5}", "{1000000000000}" past `max`): the stream is out of step.
struct LiteralEnd {
  bool present = false;
  std::optional<uint64_t> size;
};
LiteralEnd LiteralAtEnd(std::string_view line, uint64_t max);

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

// One namespace of a NAMESPACE answer (RFC 2342): the prefix the names of
// its folders begin with and its hierarchy delimiter ("" for NIL).
struct ImapNamespace {
  std::string prefix;
  std::string delimiter;
};
// The three groups of a NAMESPACE answer: the account's own (personal),
// other users' and shared namespaces.
struct ImapNamespaces {
  std::vector<ImapNamespace> personal, other_users, shared;
};
// The most namespaces one group may hold.
inline constexpr size_t kMaxNamespacesPerGroup = 64;
// The namespaces of the "* NAMESPACE" response of `answer` (the first line
// that begins with it): three groups, each NIL or a parenthesised list of
// (prefix delimiter [extensions]), prefixes as quoted strings or
// literals, delimiters quoted or NIL, response extensions read over.
// nullopt when there is none, it does not read whole, or a group holds
// more than kMaxNamespacesPerGroup namespaces.
std::optional<ImapNamespaces> ParseNamespaceAnswer(std::string_view answer);

// Whether the folder listed as `name` is one of the account's own: INBOX
// in any letter case, or a name whose longest namespace prefix is a
// personal one. A name lies in a namespace when it begins with its prefix
// (the letters of a leading "INBOX" in any case) or is the prefix without
// its trailing delimiter; a name that lies in no namespace is not the
// account's.
bool IsPersonalFolder(std::string_view name, const ImapNamespaces& namespaces);

// The LIST commands that list the account's own folders: LIST "" "INBOX"
// unless a personal prefix is empty, then LIST "" prefix + "*" for each
// personal namespace (each command once; a prefix that cannot be quoted
// is left out). What they answer still goes through IsPersonalFolder: an
// empty prefix lists every namespace.
std::vector<std::string> PersonalListCommands(const ImapNamespaces& namespaces);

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
  void AfterLogin() override;
  // The first LIST of the account's own folders (all of them without
  // NAMESPACE).
  std::string DownloadCommand() override;
  void NewConnection() override;
  bool ReadTlsAnswer() override;
  bool Step(std::string& command) override;
  // By UID; messages that share a UID by their number as it is now.
  std::string RetrieveCommand(const ListedMessage& m) const override;
  // The number the listed message `number` has now, after the EXPUNGEs
  // read since the listing; 0 when it is gone.
  int64_t NumberNow(int64_t number) const;
  Removal DeleteMessage(const ListedMessage& m, const std::string& stored) override;
  Reception ReceiveMessage(const ListedMessage& m, int fd) override;
  // An untagged response without literal, read wherever it comes: "* n
  // EXISTS" and "* n EXPUNGE" keep the selected folder's count right,
  // "* CAPABILITY" names the capabilities.
  void NoteUntagged(std::string_view line);

  std::string Tag() const { return "a00" + std::to_string(tag_number_); }
  // Reads an untagged line (the greeting, at most kMaxLineBytes) or a reply
  // up to its tagged completion (at most kMaxReplyBytes) into conn_.reply;
  // literals are read over whole (a tag inside one completes nothing), the
  // untagged responses go through NoteUntagged. With `use_present` the
  // present content is looked at before reading. False when it did not
  // complete.
  bool ReadReply(bool tagged, bool use_present);
  // Every folder of the LIST answer in conn_.reply, message by message.
  // Over the connections of one run each folder is walked once: a new
  // connection goes on in the folder the last one was lost in, then with
  // the folders after it.
  void Download();
  // Counts the messages of the folder listed as `listed` (`quoted` as
  // sent), which is not walked (STATUS MESSAGES); a refusal leaves it
  // uncounted. False when the connection broke.
  bool CountFolder(const std::string& listed, const std::string& quoted);
  // The selected folder, listed and walked piece by piece; false when the
  // connection broke (the walk ends, or goes on over a new connection).
  bool DownloadFolder(const ListedFolder& folder, const std::string& local);
  // Lists the next piece of the selected folder: at most
  // kListingPieceMessages of the numbers after listed_through_ up to
  // listing_end_, with the FETCH items `items`, into listing_ (what it
  // names of them, in order); listed_through_ moves to its end and
  // piece_wanted_ says how many it asked for. kRefused: the server refused
  // the listing (listing_ as it was); kBroken: the connection broke.
  enum class Piece { kListed, kRefused, kBroken };
  Piece ListPiece(std::string_view items);
  // The folder listed as `listed` was walked to its end: what it holds now
  // is counted.
  void FolderDone(const std::string& listed);
  // What the server holds: the counts of the listed folders, and whether
  // every one is counted.
  void TallyLeft(const std::vector<ListedFolder>& folders);
  std::string PassOverPlace() override;
  // Removes what the folder's walk marked, with UID EXPUNGE of only those
  // where the server offers UIDPLUS, else with EXPUNGE (which also removes
  // what other clients marked \Deleted: the limit of a server without it).
  void Expunge();

  // A message marked for removal in the selected folder.
  struct Marked {
    uint32_t uid;
    std::string stored;
  };
  uint32_t tag_number_ = 0;
  bool greeting_expected_ = true;
  // The capabilities the server named last (a CAPABILITY answer or
  // response code), whether it named them since the login went out, and
  // whether they offer UIDPLUS (read after the login).
  std::string capabilities_;
  bool capabilities_named_ = false;
  bool uidplus_ = false;
  // The server's namespaces (nullopt: it named none, or its answer could
  // not be read: every folder LIST "" "*" names is walked) and the LIST
  // commands of the account's own folders ("" : LIST "" "*").
  std::optional<ImapNamespaces> namespaces_;
  std::vector<std::string> list_commands_;
  // An answer in the walk passed kMaxReplyBytes: the folder it came in is
  // passed over (PassOverPlace), never listed again without its sizes.
  bool answer_too_large_ = false;
  bool others_said_ = false;  // the folders left out as not the account's were logged in this run
  bool list_refused_ = false; // a LIST of the account's own folders was refused on this connection
  // The selected folder's message count as the server's untagged
  // responses keep it (-1: no folder selected).
  int64_t exists_ = -1;
  // The numbers of the EXPUNGEs read since the piece was listed, in order.
  std::vector<int64_t> expunged_;
  std::vector<FetchedItem> listing_;   // the piece of the selected folder's messages being walked
  // The numbers (as they are now) of the last message listed, of the last
  // one of the piece asked for, and of the last one the folder held when
  // it was selected: each EXPUNGE read moves them.
  int64_t listed_through_ = 0;
  int64_t piece_end_ = 0;
  int64_t listing_end_ = 0;
  int64_t piece_wanted_ = 0;
  std::vector<Marked> marked_;         // marked for removal by this session
  std::vector<std::string> flagged_;   // stored ids of the messages found marked
  std::string status_word_;
  // The run (all its connections), by the folders' listed names: the
  // folders walked to their end, passed over (then only counted) and left
  // uncounted, what each holds as the server answered, and whether every
  // folder was listed and walked whole (the id file then keeps only what
  // they hold). The folder being selected, walked or counted now.
  std::unordered_set<std::string> folders_done_;
  std::unordered_set<std::string> folders_passed_;
  std::unordered_set<std::string> folders_uncounted_;
  std::unordered_set<std::string> folders_unsized_;  // listed without sizes after a loss
  bool listing_sizes_ = false;                       // a listing with sizes is being read
  std::unordered_map<std::string, int32_t> folder_left_;
  bool walk_complete_ = true;
  std::string place_folder_;
};

}  // namespace net
