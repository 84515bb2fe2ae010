// templates.h - the template expander: "%%" variables and forms filled from
// one message, and "$$" template commands that shape the header of a
// system message.
//
// Every text the system composes from a configured template (replies,
// notices, welcome messages, reports, list headers and footers, forwarding
// addresses, command lines and URLs) goes through ExpandSystemVariables or
// ExpandVariables. A variable is a name between "%%" and "%%" ("%%From%%",
// "%%Subject%%", ...); a form takes a parameter ("%%Header X-Spam%%",
// "%%Body 500%%", "%%Include file%%", "%%Exec program args%%"); "%%\" writes
// a literal "%%". WriteTemplateMessage reads "$$" commands ("$$SetSubject
// text$$", "$$SetHeader X-A: b$$", ...) out of a whole template while it
// writes the header of a new system message.
//
//   bool write = true;
//   std::string line = delivery::ExpandSystemVariables(conn, "Re: %%Subject%%", write, &out, false, false);
//   std::string url = delivery::ExpandVariables(conn, "http://x/?f=%%From_Email%%", true, true);
//   std::string subject = "Notice", to = "<ann@example.com>", from = "<>";
//   delivery::WriteTemplateMessage(reply, template_file, &conn, false, nullptr, subject, to, from, out);
//   bool ok = delivery::ExpandMessageFile(welcome_conn, /*no_includes=*/false);
//
// Policies for the whole file:
// - Inserted text is never read again: a value taken from the message, its
//   envelope, an included file or a command's output is not taken for a
//   variable, a form or a command, whatever it holds.
// - Text from outside (a posting, a name a user set) is expanded with
//   `no_includes`: "%%Include ", "%%Include_Base64 " and "%%Exec" stay as
//   they are written. Administrators' files keep them.
// - "%%Exec" and "$$Exec" run a program without a shell (base::RunProcess
//   rules). A value from the message or envelope inside the command line
//   stays inside one argument, byte for byte, whatever quotes, backslashes
//   or blanks it holds or the command's text puts around it (see
//   ExpandCommandLine); a command whose program name or logon part would
//   come from such a value, or in which such a value holds "|" or NUL,
//   runs nothing and is logged.
//   "%%Include " takes a file name built with such a value only when the
//   value holds no "\", "/", ":" and no "..".
// - "%%Include " nests at most TemplateLimits::max_include_depth deep; a
//   file already being included gives an empty value.
// - Values written into header lines have CR, LF and NUL replaced by blanks.
//   Written to a message file (`out` given), a line that an inserted value
//   starts with "." gets a second "." (flat message form).
// - No state between calls; any thread may call. Nothing throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "delivery/connection.h"
#include "delivery/text_out.h"

namespace delivery {

struct TemplateLimits {
  int max_include_depth = 8;               // "%%Include " files open at once
  size_t max_template_bytes = 1024 * 1024;  // a larger template file counts as unreadable
  size_t max_body_bytes = 65536;            // "%%Body%%" and "%%Body_HTML%%"
};

// Expands `text` with the facts of the message of `conn` and returns it.
// `write_line` is set to true, and to false when the caller must not write
// the result (a "$$Set" command was removed, or "%%Include_Base64 " wrote
// the line to `out` already). `out` may be null; then "%%Include_Base64 "
// stays unexpanded. `no_includes` turns the includes and "%%Exec" off;
// `url_encode` URL-encodes every inserted value. A text holding neither
// "%%" nor "$$" comes back unchanged.
std::string ExpandSystemVariables(Connection& conn, std::string_view text, bool& write_line, TextOut* out,
                                  bool no_includes, bool url_encode, const TemplateLimits& limits = {});

// ExpandSystemVariables without an output and without the write flag.
std::string ExpandVariables(Connection& conn, std::string_view text, bool no_includes, bool url_encode,
                            const TemplateLimits& limits = {});

// Expands `text` as a file or folder name: ExpandVariables without
// includes and "%%Exec", except that every inserted value holding "\",
// "/", ":", ".." or NUL is replaced by "" (so a subject of "../x" cannot
// lead the name out of its folder). A text without "%%" comes back
// unchanged.
std::string ExpandFileNameVariables(Connection& conn, std::string_view text, const TemplateLimits& limits = {});

// A command line for base::RunProcess: `program` as it stands (never
// expanded; put between double quotes when it holds a blank or TAB and no
// quote), a blank, then `arguments` expanded for the message of `conn`
// (without URL encoding; "%%Include " and "%%Exec" only without
// `no_includes`). Every value taken from the message or its envelope
// stays inside one argument, byte for byte, whatever quotes, blanks or
// backslashes it holds and whatever the parameter text puts around it (a
// backslash or quote right before or after it, other values): the
// parameter text is read by the rules of base::SplitCommandLine with each
// value an opaque word in it (base::SplitCommandLineParts), so the count
// of arguments depends on the parameter text alone, and the line given
// back is written anew from those arguments (base::JoinCommandLine; a line
// without values comes back as expanded). "%%MessageFile%%" is the native
// path. An empty `program` makes the first word of the expanded arguments
// the program. nullopt, with a log line, and nothing may be run, when such
// a value would be (part of) the program name or stand after the logon
// separator "|", or holds "|" or NUL.
std::optional<std::string> ExpandCommandLine(Connection& conn, std::string_view program, std::string_view arguments,
                                             bool no_includes, const TemplateLimits& limits = {});

// Reads the "$$" command `name` ("$$SetSubject") from `template_text`
// (name compared without ASCII case): the value runs from the character
// after the name and one separator up to the first "$" after the name, cut
// to 255 bytes. Without `collect` the first command gives the value; with
// it every one does, each followed by CR LF. With `source` each value is
// expanded (ExpandVariables; includes only without `no_includes`). True when
// at least one command was found; `value` is then set, otherwise "".
bool ReadTemplateCommand(std::string_view template_text, std::string_view name, std::string& value, bool collect,
                         Connection* source, bool no_includes);

// Where WriteTemplateMessage takes its template from.
enum class TemplateSource {
  kFileOrText,  // a file name; when no such file can be read, the text itself
  kFileOnly,    // a file name; an unreadable one gives an empty template
};

struct TemplateOptions {
  TemplateSource source = TemplateSource::kFileOrText;
  // A template a user chose (the responder's): "$$Exec" runs nothing and
  // command values are expanded without includes.
  bool user_template = false;
  TemplateLimits limits;
  // The "Auto-Submitted: " field of the message (WriteMessageHeader); a
  // "$$SetHeader" line of that name is left out, so that no template can
  // make the server's own message look like one a person wrote.
  AutoSubmitted auto_submitted = AutoSubmitted::kAutoGenerated;
};

// Writes the header of a new system message to `out` from the template
// `template_name` (see TemplateSource): the commands found in it are
// applied ("$$Exec" first), then the Received line for `socket`, "Date: ",
// "From: " + `from`, "To: " + the header's To text, "Message-Id: " (unless
// the template gave one), "Subject: " + `subject` (unless `no_subject`),
// "Auto-Submitted: " (options.auto_submitted), then the extra lines the
// commands made (with "MIME-Version: 1.0" when a
// content type was set and none was given). "$$SetSender" then sets
// conn.sender and "$$SetRecipient" the caller's `to`. `subject`, `to` and
// `from` may be changed by commands. The caller writes the empty line that
// ends the header and the body. False when `out` failed.
bool WriteTemplateMessage(Connection& conn, std::string_view template_name, Connection* source, bool no_subject,
                          PeerSocket* socket, std::string& subject, std::string& to, std::string& from, TextOut& out,
                          const TemplateOptions& options = {});

// The form of the message file being expanded: the flat form is
// dot-stuffed, so a "." that an inserted value or an included line puts at
// the start of a line is doubled; the folder form holds the message
// unstuffed, and such lines are written as they are.
enum class MessageForm { kFlat, kFolder };

// Expands every line of conn.message_file (ExpandSystemVariables with the
// file as output, no URL encoding) and puts the expanded copy in place of
// the message (crash-safe: the old message stays whole until the rename).
// `form` says whether the file is dot-stuffed (see MessageForm).
// True when the copy replaced the message; false, with the message
// untouched, when it cannot be read or the copy cannot be written.
bool ExpandMessageFile(Connection& conn, bool no_includes, const TemplateLimits& limits = {},
                       MessageForm form = MessageForm::kFlat);

}  // namespace delivery
