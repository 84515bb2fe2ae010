// download_ids.h - the id file of a remote account's downloads: which
// messages were delivered and are still on the server, who may use the file,
// one download of the account at a time, and what a killed download left.
//
// A download remembers every message it delivered (or deliberately
// refused) by the id the server gives it, from the moment the delivery is
// durable until the server no longer holds the message, in leave-on-server
// and delete mode alike: a later run then neither delivers it again (after
// a cut connection, a refused DELE, STORE or EXPUNGE) nor loses it.
//
//   net::DownloadIds ids;
//   std::string why;
//   if (ids.Start("/srv/ms/config/box.uid", {"john", "pop.example.com"}, account_lock, &why) !=
//       net::DownloadIds::Opened::kOk) fail(why);
//   ids.AdoptLegacy("inbox", "INBOX", 1700000000);   // IMAP: the folder's older ids
//   if (!ids.Find(stored)) { deliver(); ids.Record(stored, time, size); }
//   ids.Hold(stored);                 // the server has it
//   ids.PassOver(other, "its answer cannot be read", now);   // remembered: left on the server
//   if (ids.FindPassedOver(other)) ...    // the next run goes past it at once
//   ids.Removed(stored);              // its removal took effect
//   ids.CoverAll();                   // every message of the server was seen
//   ids.Finish(&why);                 // rewrites the file, pruned; unlocks
//
// The file keeps its line format: "id time size" CR LF per message (ids in
// their stored form, net::StoredUidl). A message that cannot be taken (its
// answer cannot be read) is remembered on a line of four items or more:
// "~" + id, the DOS time it was first passed over, 0, and the reason (the
// rest of the line): readers of the three-item form take "~" + id for an
// id that no server message has, and never download or remove it for it.
// Its first line may name the owner:
// "~owner:" + IdPart(remote user) + "@" + IdPart(server host) + " 0 0" (a
// line "~owner:" + IdPart(user) + " 0 0", written before, names the user
// only); no other line is ever read as one, and a file that names no owner
// (written before) belongs to whoever reads it first. IMAP ids are
// IdPart(listed folder name) + "/" + UIDVALIDITY + "/" + UID; ids of the
// older form, local folder + "/" + UID (LegacyImapMessageId), are adopted
// by the first run that selects their folder, for the UIDVALIDITY it sees
// then, and written in the new form by that run's Finish: a later change
// of UIDVALIDITY voids them as it voids every id of the folder.
//
// Policies: each append is one write, done before Record returns (what a
// killed process wrote stays); the rewrite at the end goes through
// base::ReplaceFile (flushed; the old or the new file after a crash). The
// lock is an flock on the file's name + ".lock", taken without waiting,
// held from Start to Finish (or the object's end): between processes and
// between threads of one process. One object per download; not
// thread-safe itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/files/fd_io.h"

namespace net {

// One downloaded message id with the time (DOS date-time) and size of its
// file when it was downloaded.
struct UidlItem {
  std::string id;
  uint32_t file_time = 0;
  uint32_t size = 0;
};

// The list of downloaded ids, with a hash index over the ids.
class UidlList {
 public:
  void Add(UidlItem item);
  size_t size() const { return items_.size(); }
  const UidlItem& operator[](size_t i) const { return items_[i]; }
  // The first item holding `id` (exact, case-sensitive); nullptr for none.
  const UidlItem* Find(std::string_view id) const;

 private:
  std::vector<UidlItem> items_;
  std::unordered_map<std::string, size_t> first_;
};

// The decimal number `s` (digits only, no sign or blank) when it is at most
// `max`; nullopt for anything else.
std::optional<uint64_t> DecimalValue(std::string_view s, uint64_t max);

// The form in which a message id is stored in a work file and compared
// with the stored ones: the id itself when it has at most kMaxStoredIdBytes
// bytes and no byte below 33 (blank, TAB, line ends) or 127; otherwise its
// first bytes with such bytes turned into "_", then "#" and the MD5 of the
// whole id in hexadecimal, kMaxStoredIdBytes bytes in all (two ids that
// differ anywhere keep different forms). "" for "".
inline constexpr size_t kMaxStoredIdBytes = 127;
std::string StoredUidl(std::string_view id);

// The largest id file read; a larger one fails the download visibly.
inline constexpr uint64_t kMaxIdFileBytes = 256ull << 20;
inline constexpr std::string_view kOwnerLinePrefix = "~owner:";

// Who an id file belongs to: the remote user and the server's host (lower
// case, as the download names it; "" in the older user-only form, which
// any host matches).
struct IdFileOwner {
  std::string user;
  std::string host;
  bool operator==(const IdFileOwner&) const = default;
};

// `s` with every byte outside A-Z, a-z, 0-9, ".", "_" and "-" written as
// "%" and two upper-case hexadecimal digits: no blank, "/" or "\" remains,
// and two different texts never share a form.
std::string IdPart(std::string_view s);

// The id of message `uid` of the folder listed as `listed_folder` whose
// UIDVALIDITY is `uidvalidity`.
std::string ImapMessageId(std::string_view listed_folder, uint32_t uidvalidity, std::string_view uid);
// The id the same message had in files written before: its local folder
// name + "/" + UID.
std::string LegacyImapMessageId(std::string_view local_folder, std::string_view uid);

// A message that cannot be taken, remembered with the DOS time it was
// first passed over and why (a line of text without control bytes).
struct PassedOverItem {
  std::string id;  // stored form
  uint32_t since = 0;
  std::string reason;
};
// The longest reason kept (a longer one is cut, never inside a UTF-8
// sequence).
inline constexpr size_t kMaxPassedOverReasonBytes = 200;

// What an id file holds.
struct IdFileContent {
  UidlList ids;                      // the id lines, owner line left out
  std::optional<IdFileOwner> owner;  // what the owner line names (decoded), when there is one
  std::vector<PassedOverItem> passed_over;  // in file order; an id given again keeps its first line
};
// Reads the text of an id file: one item per line of an id, a file time
// and a size separated by blanks (numbers in decimal; missing or bad
// numbers read 0; a last line without a line feed counts; ids cut to 127
// bytes; empty lines skipped). A line of four items or more whose first
// begins with "~" (and has more) remembers a message passed over: the id
// after the "~", its time, and the text after the third item as the
// reason. The first line, when it is an owner line of three items that
// decodes, names the owner and is not an id; every later line is one.
IdFileContent ParseIdFile(std::string_view text);
// The line that remembers `item` (with CR LF): control bytes of the reason
// become "?", and it is cut to kMaxPassedOverReasonBytes.
std::string PassedOverLine(const PassedOverItem& item);
// The owner line for `owner` (with CR LF).
std::string OwnerLine(const IdFileOwner& owner);

// The scope a stored id belongs to for pruning: for a new-form IMAP id the
// IdPart of its folder ("f:" + it); for an older IMAP id its local folder
// ("l:" + it); "" when it cannot be told (POP3 ids, hashed ids).
std::string IdScope(std::string_view stored);

class DownloadIds {
 public:
  enum class Opened {
    kOk,          // the file is read (or there is none yet) and locked
    kBusy,        // another download of the account holds the lock
    kClaimed,     // the file's owner line names another remote user
    kUnreadable,  // the file (or its lock) cannot be read, made or is too large
  };

  DownloadIds() = default;
  DownloadIds(const DownloadIds&) = delete;
  DownloadIds& operator=(const DownloadIds&) = delete;

  // Locks and reads the id file at native `path` for `owner` (an empty
  // user: the owner line is not checked, and kept as it is; the
  // migration's files, and a clearing of what is remembered). `account_lock`,
  // when not empty, is the native path
  // of a lock file of the remote account itself, locked first (kBusy when
  // another download holds it): two downloads of one account that name
  // its server differently, or use another protocol, keep different id
  // files without a work file. On any result but kOk nothing is kept and
  // `why` says what.
  Opened Start(const std::string& path, const IdFileOwner& owner, const std::string& account_lock, std::string* why);
  // True from a Start that answered kOk to Finish.
  bool started() const { return started_; }
  const std::string& path() const { return path_; }

  // The item recorded for a stored id (read from the file or recorded in
  // this session); nullptr when none.
  const UidlItem* Find(std::string_view stored) const;
  // Appends `stored` with its file time and size to the file (one write:
  // a killed process leaves the line whole or not there; Finish's rewrite
  // flushes). False when the line could not be written whole.
  bool Record(std::string_view stored, uint32_t file_time, uint32_t size);
  // The message remembered as one that cannot be taken (read from the
  // file or passed over in this session); nullptr when none. A message
  // recorded as delivered is never one.
  const PassedOverItem* FindPassedOver(std::string_view stored) const;
  // Remembers `stored` as a message that cannot be taken, passed over
  // first at DOS time `since`, for `reason`: appended to the file at once
  // (one write), kept until the server no longer holds it or the list is
  // forgotten; the server holds it (Hold). False when the line could not
  // be written (the message is then passed over for this session only).
  bool PassOver(std::string_view stored, std::string_view reason, uint32_t since);
  // The messages remembered as ones that cannot be taken, in file order.
  std::vector<PassedOverItem> PassedOver() const;
  // Forgets every message remembered as one that cannot be taken: Finish
  // writes the file without them. Returns how many were forgotten.
  size_t ForgetPassedOver();

  // The folder listed as `listed_folder`, whose local form is
  // `local_folder`, was selected with UIDVALIDITY `uidvalidity`: the ids of
  // the older form that the file holds for `local_folder` become the ids
  // of the same UIDs in that folder (found by Find, held or pruned like
  // them, written in the new form; the older lines are not written again).
  void AdoptLegacy(const std::string& local_folder, std::string_view listed_folder, uint32_t uidvalidity);
  // The server holds the message of `stored`.
  void Hold(const std::string& stored);
  // The server removed the message of `stored` for good.
  void Removed(const std::string& stored);
  // Every message of the scope `scope` (IdScope form) was seen: its ids
  // that the server did not hold are dropped at Finish.
  void Cover(const std::string& scope) { covered_.insert(scope); }
  // Every message on the server was seen: only held ids stay.
  void CoverAll() { all_covered_ = true; }

  // Rewrites the file: the ids read, adopted and recorded, less those
  // removed and those of covered scopes the server did not hold. No ids
  // left: the file is removed. Then releases the locks. False with `why`
  // when the file could not be replaced (the old one stays). Nothing is
  // done before Start, nor after Finish.
  bool Finish(std::string* why);

  // A tag of the account for the names of its temporary files (".", then
  // 16 hexadecimal digits of the MD5 of the id file's path); "" before
  // Start.
  const std::string& temp_tag() const { return temp_tag_; }

 private:
  // `ids` (lines) with what goes before them: the owner line, or for a
  // file without owner an empty line where the first id would read as one.
  std::string FirstLines(const std::string& ids) const;
  // Appends `line` (one write; the first lines before it in an empty file).
  bool AppendLine(const std::string& line);

  bool started_ = false;
  std::string path_;
  IdFileOwner owner_;
  std::optional<IdFileOwner> file_owner_;  // the owner line read, kept when owner_ names none
  std::string temp_tag_;
  base::UniqueFd account_lock_;
  base::UniqueFd lock_;
  base::UniqueFd append_;  // the file opened for Record, from the first record to Finish
  UidlList loaded_;
  std::vector<UidlItem> recorded_;
  std::unordered_map<std::string, size_t> recorded_at_;
  std::unordered_set<std::string> held_;
  // The older IMAP ids read, by local folder (places in loaded_).
  std::unordered_map<std::string, std::vector<size_t>> legacy_at_;
  std::vector<bool> adopted_;  // per item of loaded_: adopted, not written in the older form
  std::vector<UidlItem> adopted_ids_;
  std::unordered_map<std::string, size_t> adopted_at_;
  std::vector<PassedOverItem> passed_over_;
  std::unordered_map<std::string, size_t> passed_over_at_;
  std::unordered_set<std::string> removed_;
  std::unordered_set<std::string> covered_;
  bool all_covered_ = false;
};

// Removes the plain files and folders (with what they hold; links are not
// followed) of the native folder `folder` whose names hold `tag` (the
// account's temp_tag): what a killed download of the account left,
// whatever step made it. Returns how many were removed.
int RemoveDownloadLeftovers(const std::string& folder, std::string_view tag);

}  // namespace net
