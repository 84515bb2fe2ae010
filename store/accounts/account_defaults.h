// account_defaults.h - the administrator's starting values of new accounts
// and new domains, read from "default.ini".
//
// "default.ini" is a text file of Key=Value lines in the configuration
// folder; a domain may have its own in its configuration folder, which then
// replaces the global one. The account exports, the domain exports and the
// mailbox migration apply it to a freshly made record; keys that the file
// does not name leave their fields as they are.
//
//   store::UserRecord rec;                                   // a new account
//   store::ApplyDefaultsFile("example.com", rec);            // <config>\example.com\default.ini or
//   <config>\default.ini store::DomainRecord dom{}; store::ApplyDefaultsFile("", dom);                       // the
//   global file only store::ApplyDefaultsText("LimitMailboxSize=1\r\nLimitMailboxSizeValue=10240\r\n", rec);
//
// Policies for the whole file:
// - Lines end with LF or CR LF; a leading UTF-8 byte-order mark is skipped.
//   Each line loses its comment (StripComment); the key is the text before
//   the first "=", trimmed and compared without ASCII letter case; the value
//   is the rest, trimmed. Lines with an empty value, unknown keys and keys of
//   the other record kind are ignored. Every line is applied when it is
//   read, so the last of repeated keys wins.
// - Numbers are read with base::StrToNum and stored in the field's width
//   (low bits). Texts are cut to the field's capacity between UTF-8
//   characters. "Today" is base::LocalNow() (the injectable clock) without
//   its time of day.
// - A domain name becomes a path only as a plain folder name below the
//   configuration folder (store::DomainConfigFolder, lower-cased first); any
//   other name means that the domain has no file of its own.
// - A file larger than kMaxDefaultsFileBytes, a folder, or a file that
//   cannot be read changes nothing.
// - Thread-safe: no state is kept; the record belongs to the caller. Nothing
//   throws.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "store/accounts/account_record.h"
#include "store/domains/domains.h"

namespace store {

// The largest "default.ini" read. Real files hold a few hundred bytes.
inline constexpr size_t kMaxDefaultsFileBytes = 1024 * 1024;

// The native path of the file ApplyDefaultsFile reads:
// - with `exact_path`: `path` as given (stored or native form);
// - otherwise `path`, or the configuration folder + "default.ini" when
//   `path` is empty; and, when `domain` is not empty and the configuration
//   folder + domain + "\default.ini" exists as a file, that file instead.
// "" when `exact_path` is set with an empty `path`.
std::string DefaultsFilePath(std::string_view domain, std::string_view path = "", bool exact_path = false);

// Applies the lines of `text` (a whole "default.ini") to an account record
// (the account keys) or to a domain record (the domain keys). Never fails;
// fields whose key does not occur keep their bytes, and so do all reserved
// bytes.
void ApplyDefaultsText(std::string_view text, UserRecord& record);
void ApplyDefaultsText(std::string_view text, DomainRecord& record);

// Reads the file DefaultsFilePath(domain, path, exact_path) and applies it
// with ApplyDefaultsText. When the file is missing, unreadable, not a
// regular file or larger than kMaxDefaultsFileBytes, the record is
// unchanged.
void ApplyDefaultsFile(std::string_view domain, UserRecord& record, std::string_view path = "",
                       bool exact_path = false);
void ApplyDefaultsFile(std::string_view domain, DomainRecord& record, std::string_view path = "",
                       bool exact_path = false);

}  // namespace store
