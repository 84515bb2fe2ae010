// mailbox_list.h - the mailboxes an address-list header field names
// (From, Sender, To, Cc, Reply-To), read by the grammar of RFC 5322 3.4
// with the obsolete forms of its section 4.4, as mainstream mail readers
// read them.
//
// A header that names an address is read whole, never by searching it for
// "<" or "@": in "ceo@example.com (<erin@example.org>)" the second address
// is a comment, and "ceo@example.com, erin@example.org" names two mailboxes.
//
//   base::Result<std::vector<base::Mailbox>> list =
//       base::ReadMailboxList("Team: Ann <ann@example.com>, bob@example.org;");
//   // list->size() == 2; (*list)[0].local_part == "ann", .domain == "example.com"
//   base::ReadMailboxList("Ann <ann@example.com");  // error: an unclosed "<"
//
// Policies for the whole file:
// - The input is a field's value as stored: unfolded or still folded (CR
//   and LF count as folding blanks), encoded words not decoded (an encoded
//   word is an atom of a display name, never an address). Bytes from 0x80
//   up are text of atoms, quoted strings, comments and literals (RFC 6532);
//   other control bytes, a "\" outside quotes and anything the grammar has
//   no place for make the text no address list.
// - Comments, nested or not, and folding blanks count for nothing; the
//   obsolete forms are read: blanks and comments around the "." and "@" of
//   an address ("ceo @ example . com"), a display name with "."
//   ("John Q. Public"), empty items of a list (", , ann@example.com"), and a
//   source route before the address ("<@relay.example:ann@example.com>").
// - Limits (MailboxListLimits): a longer text, deeper comments or more
//   mailboxes are an error, never cut; the work is linear in the text.
// - No state: every function is thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/text/header_fields.h"

namespace base {

struct MailboxListLimits {
  size_t max_bytes = kMaxHeaderBytes;  // of the text read
  size_t max_comment_depth = 64;       // comments inside comments
  size_t max_mailboxes = 4096;         // named by one list, groups included
};

struct Mailbox {
  // The local part as written, without comments and folding blanks: atoms
  // and quoted strings (quotes and quoted pairs kept) joined by ".".
  std::string local_part;
  // The domain the same way: atoms joined by "." ("example.com"), or a
  // domain literal with its brackets ("[192.0.2.1]").
  std::string domain;
  bool domain_literal = false;
  // The address was written behind an obsolete source route
  // ("<@relay.example:ann@example.com>"); readers differ on such an
  // address (some take the route's first domain for it).
  bool routed = false;
};

// The mailboxes that the address list `value` names, in order, those of
// groups included (an empty group, "undisclosed-recipients:;", names
// none). An error (kCorrupt, the message says what) when `value` is no
// address list: empty or blank, an unclosed quote, comment, literal or
// "<", a bare word, a group inside a group, ";" outside a group, text
// after an address, an empty local part or domain. kInvalidArgument when
// the text is past one of `limits`.
Result<std::vector<Mailbox>> ReadMailboxList(std::string_view value, const MailboxListLimits& limits = {});

// The text of one mailbox for a From, Sender or To field: the display name
// `name`, " <", `address` (local part "@" domain, written as it is), ">";
// "<address>" when `name` is empty or blank. The name stays as it is when
// it is atoms and blanks only (encoded words included); one with any other
// byte ("postmaster@corp", "Doe, John", "J. Doe") is written as a quoted
// string (RFC 5322 3.2.4), '"' and '\' escaped, so that readers take the
// text as the one mailbox `address`. Control bytes in the name (CR and LF
// among them) are written as blanks.
std::string MailboxText(std::string_view name, std::string_view address);

}  // namespace base
