// mailer.h - "TarnollCOM.Mailer": a script composes one message and sends
// it by SMTP.
//
//   m = CreateObject("TarnollCOM.Mailer")
//   m.RemoteHost = "mail.example.com:587"
//   m.FromAddress = "me@example.com"
//   m.Subject = m.EncodeHeader("Grüße")        ' the script encodes non-ASCII headers
//   m.AddRecipient "you@example.org", "You"
//   m.BodyText = "Hello"
//   m.AddAttachment "/srv/report.pdf"
//   if not m.SendMail() then log m.Result & " " & m.Response
//
// Policies:
// - Conventions of the automation server (automation/com_classes.h). An
//   object keeps its content after sending; Reset starts a new message
//   with the same credentials.
// - Result after SendMail: 1 sent, -1 an error while building or sending,
//   -2 no connection (Response "Could not connect to host " + RemoteHost),
//   -3 the dialogue failed (Response: the server's last reply line, or
//   "Timed out: ..." when a reply did not come whole within its deadline,
//   see automation/smtp_client.h).
// - Header texts can never end the header or the message, and a caller's
//   address text never adds an SMTP command (automation/mail_message.h,
//   automation/smtp_client.h).
// - SendMail blocks the calling thread until the SMTP dialogue has ended:
//   60 s for each reply, but 10 minutes for the reply to the end of the
//   message data (automation/smtp_client.h). What it sends has CR LF line
//   ends throughout, whatever ends the body's lines had
//   (automation/mail_message.h).
#pragma once

#include <cstdint>
#include <string>

#include "automation/com_classes.h"
#include "automation/mail_message.h"
#include "automation/smtp_client.h"

namespace automation {

extern const platform::ClassInfo kMailerClass;

class Mailer : public AutomationObject {
 public:
  Mailer();

  // Properties kept in the object itself.
  template <std::string Mailer::*F>
  std::string GetOwn() {
    return this->*F;
  }
  template <std::string Mailer::*F>
  void PutOwn(std::string v) {
    this->*F = std::move(v);
  }
  // Properties of the message content.
  template <std::string MailContent::*F>
  std::string GetContent() {
    return content_.*F;
  }
  template <std::string MailContent::*F>
  void PutContent(std::string v) {
    content_.*F = std::move(v);
  }

  // The members of IMailer (called with the object's mutex held).
  std::string GetBodyText() { return content_.body_text; }
  // Stores the dot-stuffed text.
  void PutBodyText(std::string v) { content_.body_text = DotStuff(v, true); }
  bool GetIsHTML() { return content_.is_html; }
  void PutIsHTML(bool v) { content_.is_html = v; }
  int32_t GetResult() { return result_; }
  std::string GetResponse() { return response_; }
  void Reset();
  void AddRecipient(std::string email, std::string name);
  void AddCc(std::string email, std::string name);
  void AddBcc(std::string email, std::string name);
  void AddReplyTo(std::string email, std::string name);
  // True only when the server accepted the message (Result 1).
  bool SendMail();
  // CustomHeaders += the trimmed line (line breaks folded) + CR LF; an
  // empty line adds nothing (it would end the header).
  void AddCustomHeader(std::string header_value);
  void AddAttachment(std::string file_name);
  void AddEmbeddedImage(std::string file_name, std::string cid);
  std::string EncodeHeaderText(std::string header);
  // Appends the file's bytes, dot-stuffed; a file that cannot be opened
  // adds nothing; a read error after opening fails the call.
  platform::Outcome<platform::Variant> AppendBodyFromFile(std::string file_name);
  void ResetRecipients();

  // For tests: the waits and the reply deadline of the SMTP dialogue.
  void set_limits(const SmtpLimits& limits) { limits_ = limits; }
  const MailContent& content() const { return content_; }

  std::string remote_host_;
  std::string response_;
  std::string mail_from_;
  std::string helo_;
  std::string user_name_;
  std::string password_;

 private:
  MailContent content_;
  int32_t result_ = 0;
  SmtpLimits limits_;
};

}  // namespace automation
