// catalogs.h - catalog accounts (account kind 5): a file server by mail.
//
// A correspondent sends commands in the subject or in the body lines:
//   GET <catalog> <item> [<catalog password>]   a named file, or a file (or
//                                               the packed folder) of the
//                                               catalog's published folder
//   DIR <catalog> [<subfolder>]                 a listing
//   SENDTO <address> / MAILTO <address>         where the reply goes
// With an account password every command carries it first. All commands of
// one message give one reply: a text part reporting on each command and
// the files as Base64 attachments (a folder as one package file).
//
//   delivery::DeliverToCatalog(conn, account);       // always true
//   delivery::CatalogSession s(account_settings, catalog_xml_text);
//   s.ProcessCommand("GET docs readme.txt");         // what the delivery does per line
//
// The catalog file is XML: one "CATALOG" element per catalog holding
// "NAME", "PASS", "PATHENABLED", "PATH", "RECURSIVE", "PACKAGE", "ITEMS"
// (lines "name|file path") and "PACKAGENAME", their inner text taken as it
// stands.
//
// Policies for the whole file:
// - GET and DIR stay inside the published folder PATH: a name with "..", a
//   name whose real path (symbolic links followed) lies outside PATH, and a
//   subfolder with RECURSIVE off answer "File ... not found", naming the
//   item as the command gave it (never a path of the server). A packed
//   folder holds only regular files whose real path lies inside PATH;
//   links to folders are not entered.
// - A published file whose name holds a control byte is neither listed nor
//   attached; a '"' or '\' in an attachment name is escaped in its header.
// - Reply text lines are dot-stuffed in the flat message form.
// - Catalogs are looked up by name through a hash map (the first catalog
//   of a name wins). The catalog file and the published files are only
//   read. Texts are byte strings. One session per thread; nothing throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "delivery/connection.h"
#include "store/accounts/account_record.h"

namespace delivery {

// Byte offsets of a catalog account's fields.
namespace catalog_offset {
inline constexpr uint32_t kCatalogFile = 516;   // text 255
inline constexpr uint32_t kSenderMode = 772;    // 1 envelope sender, 2 the account, else "<>"
inline constexpr uint32_t kAllowGet = 773;
inline constexpr uint32_t kAllowDir = 774;
inline constexpr uint32_t kFromSubject = 775;
inline constexpr uint32_t kPassword = 776;      // text 127
inline constexpr uint32_t kAllowSend = 904;
}  // namespace catalog_offset

// Outcome of one command.
enum class CatalogStatus : uint8_t {
  kSent = 0,                 // SENDTO/MAILTO done
  kFound = 1,                // the file is attached
  kListing = 2,
  kBadAccountPassword = 3,
  kBadCatalogPassword = 4,
  kNoCatalog = 5,
  kNoItem = 6,               // no such item and the folder is not published
  kNotAllowed = 7,
  kNoFile = 8,               // file not found or not allowed
};

// The account's settings a session needs.
struct CatalogAccount {
  std::string catalog_file;  // as stored
  uint8_t sender_mode = 0;
  bool allow_get = false;
  bool allow_dir = false;
  bool from_subject = false;
  bool allow_send = false;
  std::string password;

  static CatalogAccount FromRecord(const store::UserRecord& account);
};

// One "CATALOG" element.
struct CatalogItem {
  std::string name;
  std::string pass;
  bool path_enabled = false;
  bool recursive = false;
  bool package = false;
  std::string path;
  std::string package_name;
  std::string items;
};

// The catalogs of a catalog file's text, in file order; none for a text
// without "CATALOG" elements.
std::vector<CatalogItem> ReadCatalogItems(std::string_view xml);

// The words of a command line: runs of two blanks reduced to one, blanks
// outside double quotes separate words, the quotes are dropped and each
// word is trimmed. Empty words (from "") are kept.
std::vector<std::string> SplitCatalogCommand(std::string_view line);

// A file to attach.
struct CatalogAttachment {
  std::string path;       // stored or native form; a folder when `folder`
  bool folder = false;    // packed into one package file
};

// The reply state of one catalog delivery.
class CatalogSession {
 public:
  CatalogSession(CatalogAccount account, std::vector<CatalogItem> catalogs);

  // Parses and carries out one command line (see the file comment);
  // unknown commands are ignored.
  void ProcessCommand(std::string_view line);

  bool pending() const { return pending_; }
  const std::string& reply_text() const { return reply_text_; }
  const std::vector<CatalogAttachment>& attachments() const { return attachments_; }
  // The SENDTO/MAILTO address (angle brackets), "" when none was given.
  const std::string& reply_address() const { return reply_address_; }
  // The package file name for packed folders, "" when none was set.
  const std::string& package_name() const { return package_name_; }
  // Statuses of the commands carried out, in order (for tests).
  const std::vector<CatalogStatus>& statuses() const { return statuses_; }

 private:
  void Reply(CatalogStatus status, const std::string& item, const std::string& path, const CatalogItem* catalog,
             const std::string& asked);
  CatalogStatus Get(const CatalogItem& c, const std::string& item, const std::string& pass, std::string& path,
                    bool& folder);
  void AppendListing(const CatalogItem& c, const std::string& sub);
  void AppendEntry(const std::string& name, const std::string& file);

  CatalogAccount account_;
  std::vector<CatalogItem> catalogs_;
  std::unordered_map<std::string, size_t> by_name_;  // lower-cased name -> first catalog
  std::string reply_text_;
  std::vector<CatalogAttachment> attachments_;
  bool pending_ = false;
  std::string reply_address_;
  std::string package_name_;
  std::vector<CatalogStatus> statuses_;
};

// Writes the reply message of `session` to `out` in the flat form: the
// head (from `from`, to `to`, subject stCatalogMessage, the Received line
// for `socket`), a multipart/mixed body with boundary `boundary`, the text
// part, one Base64 part per attachment (a folder packed into a temporary
// package in the system's temporary folder, removed afterwards; a file that
// cannot be read gives an empty part), and the final ".". False when `out`
// failed.
bool WriteCatalogReply(const CatalogSession& session, std::string_view from, std::string_view to,
                       std::string_view boundary, PeerSocket* socket, TextOut& out);

// Delivery to a catalog account: automatic mail (automatic_mail.h) is
// passed over with a log line; otherwise the commands of the subject (byte
// 775) or of the body lines (up to the first empty line or "."), then, when
// any command answered, one reply ("Auto-Submitted: auto-replied") to the
// SENDTO address, else the first mailbox of the Reply-To or From (read as
// address lists), else the envelope sender, delivered from "<>" (or the
// sender byte 772 chooses) through a new context; no reply goes to an
// address MayAnswer refuses (a list of this server, its own automatic
// address). The catalog's own address (the reply's From) is `address` in
// angle brackets, or the current recipient of `conn` when `address` is
// empty. Always true.
bool DeliverToCatalog(Connection& conn, const store::UserRecord& account, std::string_view address = {});

}  // namespace delivery
