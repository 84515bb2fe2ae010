// header_footer.h - header and footer texts put into a message: at the top
// and the bottom of its text parts, or as parts of their own; and the
// per-domain tags of incoming mail ("tags.dat").
//
// Content filters (HEADERFOOTER), mailing lists and user delivery add
// configured texts to messages. A text comes from a file named in a
// setting of up to two names separated by ";": the one whose name
// holds ".htm" is for HTML parts, the other for plain parts. Each line of
// the file is expanded with the template variables of the message and
// encoded like the part that receives it.
//
//   std::string next;
//   if (delivery::InsertHeaderFooter(conn.message_file, "/srv/top.txt;/srv/top.html", "/srv/end.txt",
//                                    next, false, true, &conn))
//     conn.message_file = next;  // the old file is gone (delete_old)
//   delivery::ApplyDomainTags("<ann@example.com>", conn.sender, conn.message_file, next, &conn);
//
// Policies for the whole file:
// - Message files are in the stored form: dot-stuffed lines, the last line
//   a single ".". The copy is one pass of the MIME walk
//   (base/text/mime_walker.h), which every other road reads a message with; it
//   looks at the message's header and its top-level parts only. Every byte
//   of the message that receives no text is copied unchanged (part
//   headers, attachments, nested parts, the preamble and the epilogue).
// - Where the texts go: a single-part text/plain (or untyped) or text/html
//   message gets them right after its header and right before the final
//   "."; a multipart/alternative message, and a multipart/mixed one whose
//   top level has a text part, get them inside their top-level text parts
//   (mixed: the first one only); any other multipart message gets them as
//   new "text/plain" or "text/html" parts at its start and its end. A
//   single-part message of any other type (an attachment sent alone) gets
//   nothing: a text put into its data would corrupt it. Nor does a message
//   or part whose Content-Type or Content-Transfer-Encoding field occurs
//   twice (readers disagree on which one counts), a forwarded message
//   part, or a message or part whose header is past the walk's header
//   limits (the road's policy: what was not read is not guessed).
// - Encodings: a quoted-printable or unencoded part gets each text line
//   encoded on its own; a Base64 text part is decoded, gets the texts with
//   CR LF line ends at its start and end, and is encoded again as one body
//   (76-character lines). Every written line that begins with "." gets a
//   second one, also lines that an expanded value starts.
// - The boundary and the parts are the walk's: its boundary parameter
//   (base::PartParameter), boundary lines that may carry trailing blanks.
//   When a boundary line that a text must follow or precede never comes,
//   nothing is inserted and no copy is kept.
// - The copy is a new unique ".tmp" file in the temporary folder, written
//   whole and flushed before it gets its name; a copy that cannot be
//   written is removed and the message stays as it was. No limit is
//   silently passed: a part header or a Base64 text part past
//   HeaderFooterLimits is copied unchanged and gets no text.
// - Thread-safe; no state between calls; nothing throws.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/text/mime_walker.h"
#include "delivery/connection.h"
#include "delivery/text_out.h"

namespace delivery {

struct HeaderFooterLimits {
  base::MimeWalkLimits walk;                // the walk of the message (a part header's limits among them)
  size_t max_base64_part_bytes = 32 << 20;  // encoded bytes of a Base64 text part that gets texts
  size_t max_template_bytes = 1 << 20;      // a larger text file is not read
};

// The file of `spec` (";"-separated, items trimmed) for HTML parts (`html`,
// an item holding ".htm" in any case) or for plain parts (an item without
// it). Item 0 wins when both items qualify. "" when none does.
std::string SelectPartFile(bool html, std::string_view spec);
// SelectPartFile(html, spec) is not "".
bool HasPartFile(bool html, std::string_view spec);
// The file of `spec` for a message whose Content-Type value is
// `content_type`: the HTML file when it holds "text/html", else the plain
// file. True when there is one; `file_name` is always assigned.
bool PartFileForType(std::string_view content_type, std::string_view spec, std::string& file_name);

// Appends the lines of the text file `file_name` to `out`: each line
// (without its line end) expanded with the template variables of `conn`
// when a context is given, encoded with base::EncodeMimeText unless
// `encoding` is kEncodingNone (2), every resulting line that begins with
// "." given a second one, each written with CR LF. Nothing for an empty
// name or a file that cannot be read (or is larger than the limit). False
// only when `out` failed.
bool AppendTemplateFile(std::string_view file_name, TextOut& out, Connection* conn, int encoding,
                        const HeaderFooterLimits& limits = {});

// Writes a copy of `message_file` with the header text of `header_spec`
// and the footer text of `footer_spec` (file-name settings, either may be
// "") inserted, as the file's head describes. True when a copy was made:
// `new_file` names it, and with `delete_old` the message file has been
// deleted. False when nothing was done (both settings empty, no
// place for a text, the message or the temporary folder unreadable, the
// copy not written): `new_file` is then `message_file` and nothing has been
// deleted. `second_pass` is for the function itself; callers pass false.
bool InsertHeaderFooter(std::string_view message_file, std::string_view header_spec, std::string_view footer_spec,
                        std::string& new_file, bool second_pass, bool delete_old, Connection* conn,
                        const HeaderFooterLimits& limits = {});

// What "tags.dat" of a domain says (lines 1, 2 and 5; lines 3 and 4 are
// read and not used).
struct DomainTags {
  std::string header_spec;
  std::string footer_spec;
  int32_t flags = 0;  // bit 0: tag mail from local senders; bit 2: from other domains
};
inline constexpr int32_t kTagLocalSenders = 1;
inline constexpr int32_t kTagRemoteSenders = 4;

// "tags.dat" in the configuration folder's folder of `domain`, else the one
// in the configuration folder; every line without its comment
// (store::StripComment) and trimmed. A domain that is no plain file name
// uses the global file. All fields empty and 0 when neither can be read.
DomainTags ReadDomainTags(std::string_view domain);

// The tags of user delivery: with the tags of the recipient's domain (the
// first domain of the domain table when the address has none), a message
// from a sender in a local domain is tagged when flag bit 0 is set, one
// from any other domain when bit 2 is set (a sender without a domain counts
// as the first domain of the table). Tagging is InsertHeaderFooter with the
// header and footer file names, keeping the old file. True when a new
// copy was made (`new_file` names it; the caller makes it the message
// file); false with `new_file` = `message_file` otherwise.
bool ApplyDomainTags(std::string_view recipient, std::string_view sender, std::string_view message_file,
                     std::string& new_file, Connection* conn);

}  // namespace delivery
