/*
 * Binds the script-visible member names to Mailer's methods and carries those methods out.
 * Property and Add calls only collect state in content_ and the object's own strings; nothing is
 * sent until SendMail builds the text and hands it with the envelope to the SMTP session. The
 * session's outcome then becomes result_ and response_, which a script reads afterwards.
 */
#include "automation/mailer.h"

#include <fcntl.h>

#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/string_unit.h"
#include "base/text/mime.h"

namespace automation {

namespace {

using platform::MethodThunk;
using platform::PropertyThunk;

template <auto Fn>
constexpr platform::MemberHandler M = MethodThunk<Mailer, Fn>;
template <auto Get, auto Put>
constexpr platform::MemberHandler P = PropertyThunk<Mailer, Get, Put>;
// Naming these fields here, outside the class, requires them to be public in Mailer.
template <std::string Mailer::*F>
constexpr platform::MemberHandler Own = PropertyThunk<Mailer, &Mailer::GetOwn<F>, &Mailer::PutOwn<F>>;
// Fits only the std::string fields of MailContent. IsHTML is a bool and BodyText must be
// dot-stuffed when stored, so both use P with their own accessors.
template <std::string MailContent::*F>
constexpr platform::MemberHandler Content =
    PropertyThunk<Mailer, &Mailer::GetContent<F>, &Mailer::PutContent<F>>;

// AddAddress and AddRecipient share one handler. Result and Response are bound as methods and have
// no setter. Assigning Recipients replaces the envelope list alone and leaves the To and Cc header
// texts as they are.
constexpr platform::Member kMembers[] = {
    {"RemoteHost", 201, Own<&Mailer::remote_host_>},
    {"FromAddress", 202, Content<&MailContent::from_address>},
    {"FromName", 203, Content<&MailContent::from_name>},
    {"BodyText", 204, P<&Mailer::GetBodyText, &Mailer::PutBodyText>},
    {"Subject", 205, Content<&MailContent::subject>},
    {"Recipients", 206, Content<&MailContent::recipients>},
    {"MailFrom", 207, Own<&Mailer::mail_from_>},
    {"ContentTransferEncoding", 208, Content<&MailContent::content_transfer_encoding>},
    {"Charset", 209, Content<&MailContent::charset>},
    {"IsHTML", 210, P<&Mailer::GetIsHTML, &Mailer::PutIsHTML>},
    {"Result", 211, M<&Mailer::GetResult>},
    {"Response", 212, M<&Mailer::GetResponse>},
    {"Reset", 213, M<&Mailer::Reset>},
    {"Helo", 214, Own<&Mailer::helo_>},
    {"AddRecipient", 215, M<&Mailer::AddRecipient>},
    {"AddCc", 216, M<&Mailer::AddCc>},
    {"AddBcc", 217, M<&Mailer::AddBcc>},
    {"SendMail", 218, M<&Mailer::SendMail>},
    {"AddCustomHeader", 219, M<&Mailer::AddCustomHeader>},
    {"AddAddress", 220, M<&Mailer::AddRecipient>},
    {"AddReplyTo", 221, M<&Mailer::AddReplyTo>},
    {"AddAttachment", 222, M<&Mailer::AddAttachment>},
    {"EncodeHeader", 223, M<&Mailer::EncodeHeaderText>},
    {"AddEmbeddedImage", 224, M<&Mailer::AddEmbeddedImage>},
    {"AppendBodyFromFile", 225, M<&Mailer::AppendBodyFromFile>},
    {"ResetRecipients", 226, M<&Mailer::ResetRecipients>},
    {"UserName", 227, Own<&Mailer::user_name_>},
    {"Password", 228, Own<&Mailer::password_>},
};

constexpr std::string_view kNoConnection = "Could not connect to host ";

}  // namespace

const platform::ClassInfo kMailerClass{kMailerProgId, *platform::Guid::Parse("{5B0E7C2A-91D4-4E63-8F1A-3C6D2B7A9E41}"),
                                       "Mailer Object", kMembers, platform::CreateInstanceOf<Mailer>};

Mailer::Mailer() : AutomationObject(kMailerClass) { Reset(); }

// Also gives a new object its defaults, as the constructor calls it. user_name_, password_ and
// limits_ are left alone, so they outlast a reset.
void Mailer::Reset() {
  content_ = MailContent();
  remote_host_ = "localhost";
  response_.clear();
  mail_from_.clear();
  helo_.clear();
  result_ = 0;
}

void Mailer::AddRecipient(std::string email, std::string name) {
  AddAddressToList(content_, std::move(email), std::move(name), AddressKind::kTo);
}
void Mailer::AddCc(std::string email, std::string name) {
  AddAddressToList(content_, std::move(email), std::move(name), AddressKind::kCc);
}
// The address reaches only the envelope, so the message text does not show it to the other
// recipients.
void Mailer::AddBcc(std::string email, std::string name) {
  AddAddressToList(content_, std::move(email), std::move(name), AddressKind::kBcc);
}
void Mailer::AddReplyTo(std::string email, std::string name) {
  AddAddressToList(content_, std::move(email), std::move(name), AddressKind::kReplyTo);
}

// Every path sets result_, so no value from an earlier call survives. response_ is emptied first
// and stays empty after a success.
bool Mailer::SendMail() {
  response_.clear();
  try {
    const std::string text = BuildMessageText(content_, NewBoundary(), base::RFC822DateNow());
    SmtpRequest request;
    request.data = text;
    request.mail_from = mail_from_;
    // Delivery follows this envelope list, not the To and Cc texts; Bcc addresses are found only
    // here.
    request.recipients = content_.recipients;
    request.helo = helo_;
    request.user_name = user_name_;
    request.password = password_;
    const SmtpOutcome outcome = RunSmtpSession(remote_host_, request, limits_);
    // Checked first, because without a connection there is no server reply to report.
    if (!outcome.connected) {
      response_ = std::string(kNoConnection) + remote_host_;
      result_ = -2;
    } else if (!outcome.sent) {
      // timed_out stands for the deadline of a whole reply. When a single wait runs out inside
      // that deadline, the last reply is reported instead, which may be empty.
      response_ = outcome.timed_out ? ReplyTimedOutText(outcome.deadline_ms) : outcome.last_reply;
      result_ = -3;
    } else {
      result_ = 1;
    }
  } catch (...) {
    // Exceptions from building or sending stop here; the script sees only -1.
    result_ = -1;
  }
  return result_ == 1;
}

void Mailer::AddCustomHeader(std::string header_value) {
  // A break inside the value continues the same field: "X-A: 1\r\nX-B: 2" is stored as "X-A: 1\r\n
  // X-B: 2".
  const std::string line = FoldHeaderText(base::Trim(header_value));
  if (line.empty()) return;
  content_.custom_headers += line;
  content_.custom_headers += "\r\n";
}

// Only the path is stored. The file is read when SendMail builds the text, so it must still exist
// then. The empty cid marks a plain attachment.
void Mailer::AddAttachment(std::string file_name) { content_.attachments.push_back({std::move(file_name), ""}); }

void Mailer::AddEmbeddedImage(std::string file_name, std::string cid) {
  content_.attachments.push_back({std::move(file_name), std::move(cid)});
}

// Uses the charset set at this moment, so a script has to set Charset before it encodes a header.
std::string Mailer::EncodeHeaderText(std::string header) { return EncodeHeader(header, content_.charset); }

platform::Outcome<platform::Variant> Mailer::AppendBodyFromFile(std::string file_name) {
  const std::string native = base::NativePath(file_name);
  base::UniqueFd in(::open(native.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return platform::Variant();
  std::string text;
  // The body is still untouched here, since the bytes are collected in a local string first.
  if (!base::ReadAll(in.get(), text)) return platform::MethodFailure{"Could not read " + file_name};
  // Must be worked out before appending. With a body ending in "a\n", a file starting ".x" adds
  // "..x"; with one ending in "a" it adds ".x", as that dot is in mid-line.
  const bool line_start = content_.body_text.empty() || content_.body_text.back() == '\n';
  content_.body_text += DotStuff(text, line_start);
  return platform::Variant();
}

// Clears the envelope together with the header lists, so the two do not drift apart. Subject, body
// and attachments stay.
void Mailer::ResetRecipients() {
  content_.recipients.clear();
  content_.to_list.clear();
  content_.cc_list.clear();
  content_.reply_to_list.clear();
}

}  // namespace automation
