// parsed_message.h - one message as the anti-spam check reads it: a single
// walk over the file (base/text/mime_walker.h) makes the header with its field
// index, the decoded text and HTML of its text parts, the part counts, the
// links, the words of the Bayesian classifier, the raw text that "full"
// rules read and the canonical digest of a DomainKeys signature; the form
// tests, the word list, rule scoring, the eval tests and DomainKeys
// verification read this record instead of the file. The same walk can
// drive the content filters' part scan of the message (delivery::PartScan).
//
//   antispam::ParseOptions opt;
//   opt.settings = &snapshot->settings;                 // the words' stop list and charsets
//   opt.text_limit = 4096;                              // the rules' texts
//   antispam::ParsedMessage m = antispam::ParseMessage(conn.message_file, opt);
//   if (m.html_parts > 0) ... m.form_html ...; m.words.Words(); m.Field("Subject")
//
// What each reading gives is what the reader that read the file for itself
// gave before; the header fields, part kinds and texts come from the walk
// that the other roads of a message share:
// - The header is the message's own header block as the walk reads it
//   (base::HeaderFields under base::HeaderLimits; a header block ends at
//   its empty line or before the end line "." of the flat form).
// - The texts are base::ReadMessageText's for their limits (a text whose
//   reading fails, past the walk's structure limits, is ""): the rules'
//   plain text (unless the message is text/html) and HTML (for a
//   multipart or text/html message) up to text_limit, the form tests' up
//   to kHtmlTextBytes.
// - The words are taken as the content scan took them: the Subject and
//   From values first, then each decoded line of every text part that is
//   no attachment (a word cut by a line end of an encoded part is carried
//   to the next line; HTML lines lose their tags), up to kMaxMessageWords.
// - The links are those of the rules' raw body (plain + CR LF + HTML),
//   bounded by max(kUriListMinBytes, raw body size).
//
// Policies for the whole file:
// - The message is outside input: binary-safe bytes; work is linear in the
//   file; memory is bounded by the limits above, one line of the walk, the
//   header and the full text asked for (full_text_bytes).
// - A file that cannot be opened gives a record with `read` false and
//   empty texts, no words and no parts; a read error part way ends every
//   reading where it stood.
// - No shared state: a record belongs to its check; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "antispam/bayes/word_list.h"
#include "antispam/sender/domain_keys.h"
#include "antispam/spam_settings.h"
#include "base/text/header_fields.h"
#include "base/text/mime_walker.h"

namespace delivery {
class PartScan;
}

namespace antispam {

// How much of the HTML and of the text alternative the form tests read.
inline constexpr size_t kHtmlTextBytes = 65536;

// The link list holds at most this many bytes, or as many as the raw body
// when that is more.
inline constexpr size_t kUriListMinBytes = 64 * 1024;

// The fields of a header block as the rules read them: a block
// "\r\n" + lines each with CR LF + "\r\n" is indexed once by the lower-case
// name of each line (the text up to its first ':'), so a field is found by
// a hash probe.
class HeaderBlockIndex {
 public:
  HeaderBlockIndex() = default;
  explicit HeaderBlockIndex(std::string_view block);
  // The first field `name` (ending in its ':') of `block` (the block the
  // index was made of): the rest of its line and of each continuation line
  // (beginning with a blank or TAB), each trimmed, joined by one blank;
  // encoded words decoded unless `raw`. "" and `found` false when absent.
  std::string Value(std::string_view block, std::string_view name, bool raw, bool& found) const;

 private:
  std::unordered_map<std::string, size_t> first_;  // lower-case "name:" -> where its line starts
};

// What a reading takes.
struct ParseOptions {
  // The words' stop list, skipped charsets and missing-charset switch
  // (WordList(settings)); null: the WordList defaults.
  const SpamSettings* settings = nullptr;
  // The rules' texts: ReadMessageText's max_size (0: the whole text).
  size_t text_limit = 0;
  bool rule_texts = true;   // the rules' texts and links
  bool form_texts = true;   // the form tests' texts
  bool words = true;        // the words, body_words and the charset marks
  // The first bytes of the file kept as full_text (0: none).
  size_t full_text_bytes = 0;
  // The digest of the DomainKey-Signature field's canonical text, for
  // DkVerifyReadMessage (dot-stuffed).
  bool domain_keys = false;
  base::MimeWalkLimits limits;
};

struct ParsedMessage {
  std::string file_name;  // the file that was read
  bool read = false;      // the file could be opened

  // The message's own header block (the top one, also of a forwarded
  // message), its fields looked up through their index.
  base::HeaderFields header;
  base::MimePartHeaders top;   // what that block says of the message's type
  std::string header_block;    // "\r\n" + its lines each with CR LF + "\r\n"
  HeaderBlockIndex header_index;
  // base::GetMessageCharset's reading: the Content-Type's charset, else the
  // Subject's first encoded word's.
  std::string charset;
  // An "X-Spam-" field (any case) in the header as it stands in the file
  // (up to its first line that is empty, of blanks only, or "."), which the
  // rule engine removes from the file before scoring.
  bool forged_spam_fields = false;

  int32_t html_parts = 0;   // text/html parts that are no attachment
  int32_t plain_parts = 0;  // text/plain or untyped parts that are no attachment

  // The words; SkipWords and MissingCharset as the reading left them.
  WordList words;
  bool charset_listed = false;  // the message charset is one of the skipped ones (set before any word)
  bool body_words = false;      // the body added words to the list

  // The rules' texts (ParseOptions::text_limit) and the links of their
  // raw body, each followed by CR LF.
  std::string plain_text, html_text;
  std::string links;
  // The form tests' texts (kHtmlTextBytes).
  std::string form_plain, form_html;
  // The first full_text_bytes bytes of the file as stored; whole when the
  // file ended before them.
  std::string full_text;
  bool full_text_whole = false;
  // For DomainKeys verification: present when asked, the header holds a
  // DomainKey-Signature field and the walk kept the whole header.
  std::optional<DkReadMessage> domain_keys;

  // The first field `name` (without the colon) of the header, trimmed of
  // blanks, TABs, CRs and LFs, as base::GetFileHeaderStr gives it (a field
  // written with blanks before its colon, "Subject : x", is not `name`
  // there); "" when absent.
  std::string Field(std::string_view name) const;
};

// Reads `file_name` once (see the file comment). `scan`, when given, takes
// every event of the same walk and is finished once the file is closed
// (a scan of a file that cannot be opened only finishes).
ParsedMessage ParseMessage(std::string_view file_name, const ParseOptions& options,
                           delivery::PartScan* scan = nullptr);

// The links of `raw_body` as the URI rules read them, for each prefix in
// turn in the order of the text: each occurrence of "https://", "http://",
// "ftp://" or "mailto:" starts a link that runs to the first line feed,
// blank, double quote or "<", URL-decoded and trimmed, each followed by
// CR LF; a link nested in the link before it (of its prefix) ends where
// that one ends. The list stops before the link that would take it past
// max(kUriListMinBytes, raw body size). Without any, the host of the first
// "www" line when it looks like one.
std::string LinksOf(std::string_view raw_body);

}  // namespace antispam
