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
//   if (ids.Start("/srv/ms/config/box.uid", "john", &why) != net::DownloadIds::Opened::kOk) fail(why);
//   if (!ids.Known(stored)) { deliver(); ids.Record(stored, time, size); }
//   ids.Hold(stored);                 // the server has it
//   ids.Removed(stored);              // its removal took effect
//   ids.CoverAll();                   // every message of the server was seen
//   ids.Finish(&why);                 // rewrites the file, pruned
//
// The file keeps its line format: "id time size" CR LF per message (ids in
// their stored form, net::StoredUidl). One more line of that form names the
// owner, "~owner:" + the remote user (IdPart form) + " 0 0"; a file without
// it (written before) belongs to whoever reads it first. IMAP ids are
// IdPart(listed folder name) + "/" + UIDVALIDITY + "/" + UID; the older form
// local folder + "/" + UID is still recognised (LegacyImapMessageId) and
// rewritten in the new form once seen.
//
// Policies: each append is one write, done before Record returns (what a
// killed process wrote stays); the rewrite at the end goes through
// base::ReplaceFile (flushed; the old or the new file after a crash). The
// lock is an flock on the file's name + ".lock", taken without waiting, held
// by the object until it is destroyed: between processes and between
// threads of one process. One object per download; not thread-safe itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/fd_io.h"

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

// What an id file holds.
struct IdFileContent {
  UidlList ids;               // the id lines, owner line left out
  std::optional<std::string> owner;  // the remote user of the owner line (decoded), when there is one
};
// Reads the text of an id file: each line as LoadUidlFile reads it; an
// owner line ("~owner:" + IdPart form) names the owner and is not an id.
IdFileContent ParseIdFile(std::string_view text);
// The owner line for remote user `user` (with CR LF).
std::string OwnerLine(std::string_view user);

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

  // Locks and reads the id file at native `path` for the remote user
  // `owner` ("": the file names no owner and its owner line is not
  // checked; the migration's files). On any result but kOk nothing is kept
  // and `why` says what.
  Opened Start(const std::string& path, std::string_view owner, std::string* why);
  bool started() const { return started_; }
  const std::string& path() const { return path_; }

  // The item recorded for a stored id (read from the file or recorded in
  // this session); nullptr when none.
  const UidlItem* Find(std::string_view stored) const;
  // Appends `stored` with its file time and size to the file (one write:
  // a killed process leaves the line whole or not there; Finish's rewrite
  // flushes). False when the line could not be written whole.
  bool Record(std::string_view stored, uint32_t file_time, uint32_t size);
  // The server holds the message of `stored`; `legacy`, when not empty, is
  // the older form the file holds it under (rewritten in the new form).
  void Hold(const std::string& stored, const std::string& legacy = "");
  // The server removed the message of `stored` for good.
  void Removed(const std::string& stored);
  // Every message of the scope `scope` (IdScope form) was seen: its ids
  // that the server did not hold are dropped at Finish.
  void Cover(const std::string& scope) { covered_.insert(scope); }
  // Every message on the server was seen: only held ids stay.
  void CoverAll() { all_covered_ = true; }

  // Rewrites the file: the ids read and recorded, less those removed and
  // those of covered scopes the server did not hold; held older forms in
  // their new form. No ids left: the file is removed. False with `why` when
  // the file could not be replaced (the old one stays). Nothing is done
  // before Start.
  bool Finish(std::string* why);

  // A tag of the account for the names of its temporary files (".", then
  // 16 hexadecimal digits of the MD5 of the id file's path); "" before
  // Start.
  const std::string& temp_tag() const { return temp_tag_; }

 private:
  bool started_ = false;
  std::string path_;
  std::string owner_;
  std::string temp_tag_;
  base::UniqueFd lock_;
  base::UniqueFd append_;  // the file opened for Record, from the first record to Finish
  UidlList loaded_;
  std::vector<UidlItem> recorded_;
  std::unordered_map<std::string, size_t> recorded_at_;
  std::unordered_set<std::string> held_;
  std::unordered_map<std::string, std::string> renamed_;  // older form -> new form
  std::unordered_set<std::string> removed_;
  std::unordered_set<std::string> covered_;
  bool all_covered_ = false;
  bool had_owner_ = false;
};

// Removes the files of the native folder `folder` whose names end with
// `tag` followed by "p.tmp", ".imap" or ".tmp": what a killed download of
// the account left. Returns how many were removed.
int RemoveDownloadLeftovers(const std::string& folder, std::string_view tag);

}  // namespace net
