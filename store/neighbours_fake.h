// neighbours_fake.h - recording stand-ins for message delivery, anti-spam,
// the anti-virus engines and the LDAP directory mirror.
//
//   store::FakeAntiSpam spam;            // installed for the object's life
//   spam.summary.challenge = true;
//   ... LoadSettings(true) ...
//   EXPECT_EQ(spam.calls, (std::vector<std::string>{"LoadSpamSettings(,0)"}));
//   store::FakeDirectory ldap;           // ldap.calls: "add john@example.com"
//   store::FakeAntivirus av;             // av.calls: "InitAntivirus", ...
//
// For tests only; not synchronised.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "store/accounts/account_record.h"
#include "store/neighbours.h"

namespace store {

// The setter's return value is kept in previous_ and handed back on destruction, so nested fakes
// must end in reverse order of creation, as scoped objects do.
class FakeAntiSpam final : public AntiSpamServices {
 public:
  // previous_ is declared last, so the other members are already built when the setter receives
  // this object; moving it up would expose unbuilt members.
  FakeAntiSpam() : previous_(SetAntiSpamServices(this)) {}
  ~FakeAntiSpam() override { SetAntiSpamServices(previous_); }

  void LoadSpamSettings(std::string_view file_name, bool save) override {
    calls.push_back("LoadSpamSettings(" + std::string(file_name) + "," + (save ? "1" : "0") + ")");
  }
  // Not recorded, so reading the settings leaves the expected call list undisturbed.
  SpamSettingsSummary SpamSettings() override { return summary; }
  bool GetSpamDBInfo(std::string& date, std::string& other) override {
    calls.emplace_back("GetSpamDBInfo");
    // Both outputs are overwritten even when the test left the strings empty, and the answer is
    // still true.
    date = spam_db_date;
    other = spam_db_other;
    return true;
  }
  // Recorded as "SpamIndexFolder(folder,0|1)"; `throw_in_index` makes it throw.
  void SpamIndexFolder(SmtpConnection& connection, std::string_view folder, bool as_spam) override {
    (void)connection;
    calls.push_back("SpamIndexFolder(" + std::string(folder) + "," + (as_spam ? "1" : "0") + ")");
    // The call is recorded before the throw, so a test of the failure path still finds it in
    // `calls`.
    if (throw_in_index) throw std::runtime_error("indexing failed");
  }

  std::vector<std::string> calls;
  SpamSettingsSummary summary;
  std::string spam_db_date, spam_db_other;
  bool throw_in_index = false;

 private:
  AntiSpamServices* previous_;
};

// av_running is both a test input and state that InitAntivirus and DoneAntivirus change, so a test
// can start with a running engine by setting it.
class FakeAntivirus final : public AntivirusServices {
 public:
  FakeAntivirus() : previous_(SetAntivirusServices(this)) {}
  ~FakeAntivirus() override { SetAntivirusServices(previous_); }

  bool AntivirusRunning() override { return av_running; }
  bool InitAntivirus() override {
    calls.emplace_back("InitAntivirus");
    // Running follows availability: with av_available false, a start fails and also clears an
    // av_running that the test had set.
    av_running = av_available;
    return av_available;
  }
  bool GetAntivirusInfo(AntivirusInfo& info) override {
    calls.emplace_back("GetAntivirusInfo");
    // The info is copied even when the engine is stopped; only the return value tells the two
    // cases apart.
    info = av_info;
    return av_running;
  }
  bool DoneAntivirus() override {
    calls.emplace_back("DoneAntivirus");
    av_running = false;
    return true;
  }
  std::vector<std::string> calls;
  bool av_available = false, av_running = false;
  AntivirusInfo av_info;

 private:
  AntivirusServices* previous_;
};

// Calls are split over separate logs for welcome mail, connections and rules, so order can be
// checked within one log but not between them.
class FakeDelivery final : public DeliveryServices {
 public:
  FakeDelivery() : previous_(SetDeliveryServices(this)) {}
  ~FakeDelivery() override { SetDeliveryServices(previous_); }

  bool GetPOP3ServiceStatus(Pop3Status& out) override {
    ++status_calls;
    // The status is handed out even when `answers` is false, so a caller that ignores the result
    // still sees these bytes.
    out = status;
    return answers;
  }

  // Recorded as "messages file|domain|primary alias".
  bool CreateMailboxWithWelcome(std::string_view messages_file, std::string_view domain,
                                const UserRecord& record) override {
    welcome_calls.push_back(std::string(messages_file) + "|" + std::string(domain) + "|" + record.PrimaryAlias());
    return welcome_answer;
  }

  // Recorded as "ResetConnection(0|1)".
  void ResetConnection(SmtpConnection& connection, bool stop_after_lists) override {
    (void)connection;
    connection_calls.push_back(std::string("ResetConnection(") + (stop_after_lists ? "1" : "0") + ")");
  }
  // Recorded as "ConvertMailbox(path,from_imap,keep_place,no_inbox)".
  bool ConvertMailbox(std::string_view mailbox_path, bool from_imap, bool keep_place, bool no_inbox) override {
    connection_calls.push_back("ConvertMailbox(" + std::string(mailbox_path) + "," + (from_imap ? "1" : "0") + "," +
                               (keep_place ? "1" : "0") + "," + (no_inbox ? "1" : "0") + ")");
    // Reports failure for each conversion, so callers take their not-converted path; the recorded
    // call is the only effect.
    return false;
  }

  // A small rules engine: a condition "<digit> <text>" has the field of the
  // digit and holds when `message` contains the text. Recorded as
  // "Load(rules file)" and "Eval(field,text)".
  void ParseRuleCondition(std::string& text, RuleConditionCode& code) override {
    // "3 offer" gives field 3 and text "offer"; a lone "3" gives field 3 and empty text; "offer"
    // keeps its text and the default code.
    code = RuleConditionCode{};
    if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
      code.field = static_cast<uint8_t>(text[0] - '0');
      // Drops the digit and the one character after it without checking that it is a space.
      text.erase(0, text.size() > 1 ? 2 : 1);
    }
  }
  void LoadRuleConditions(RuleMessage& message, std::string_view rules_file, ContentFilterRecord& record,
                          bool skip_first_item) override {
    (void)message, (void)skip_first_item;
    // Marks the record as evaluated without opening the rules file; only the file's name reaches
    // the log.
    record.evaluated = true;
    rule_calls.push_back("Load(" + std::string(rules_file) + ")");
  }
  bool EvaluateCondition(RuleMessage& rule_message, const FilterCondition& condition,
                         ContentFilterRecord& record) override {
    (void)rule_message, (void)record;
    // Reads the packed condition: byte 7 is the field number, byte 9 the text length, and the text
    // starts at byte 10. A length of 5 takes bytes 10 to 14, so the condition must hold that many.
    const std::string value(reinterpret_cast<const char*>(condition.data()) + 10,
                            std::to_integer<size_t>(condition[9]));
    rule_calls.push_back("Eval(" + std::to_string(std::to_integer<int>(condition[7])) + "," + value + ")");
    // Empty text is refused explicitly, because find would match it in each message. The search is
    // case-sensitive and ignores the field, which is only recorded.
    return !value.empty() && message.find(value) != std::string::npos;
  }

  std::vector<std::string> connection_calls;
  std::vector<std::string> rule_calls;
  std::string message;
  Pop3Status status{};
  bool answers = true;
  int status_calls = 0;
  std::vector<std::string> welcome_calls;
  bool welcome_answer = true;

 private:
  DeliveryServices* previous_;
};

class FakeDirectory final : public DirectoryMirror {
 public:
  FakeDirectory() : previous_(SetDirectoryMirror(this)) {}
  ~FakeDirectory() override { SetDirectoryMirror(previous_); }

  // Recorded as "add|modify|delete primary-alias@domain".
  void SyncAccountToLDAP(const UserRecord& record, std::string_view domain, LdapSyncMode mode) override {
    // Modes other than kAdd and kModify are written as "delete".
    const char* m = mode == LdapSyncMode::kAdd ? "add" : mode == LdapSyncMode::kModify ? "modify" : "delete";
    calls.push_back(std::string(m) + " " + record.PrimaryAlias() + "@" + std::string(domain));
  }

  std::vector<std::string> calls;

 private:
  DirectoryMirror* previous_;
};

}  // namespace store
