/*
 * Runs content-filter actions against real message files and checks what reaches the fakes, the
 * context and the disk. The fixture installs one recording object as both the delivery neighbour
 * and the content checks; a typical test sets the global filter list, builds a context over a
 * fresh message file, applies the filters once and reads the results back. The filter list is
 * global, so the teardown empties it before the base teardown runs. Two derived fixtures build on
 * this: one adds a mailbox and a recording IM channel, the other makes packages to extract.
 */
#include "delivery/filters/filter_actions.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "base/text/message_header.h"
#include "delivery/delivery_for_test.h"
#include "delivery/filters/content_filters.h"
#include "delivery/filters/rule_mail.h"
#include "delivery/neighbours.h"
#include "net/component_control.h"
#include "net/components.h"
#include "store/accounts/account_file.h"
#include "store/config/config.h"
#include "store/config/settings_record.h"
#include "store/domains/domains.h"

#ifndef MAILSUITE_PYTHON
#define MAILSUITE_PYTHON "/usr/bin/python3"
#endif

namespace delivery {
namespace {

// Local delivery, the attachment extraction and removal as the actions
// see them: every delivery is recorded with the message as it was then.
class FakeDelivery : public Neighbours, public ContentChecks {
 public:
  // A snapshot taken at the moment of delivery. `message` holds the bytes and not just the path,
  // because the file may be deleted or replaced before the test looks at it.
  struct Delivered {
    std::string recipients;
    std::string sender;
    std::string message;
    std::string file;
    uint16_t depth;
    bool delete_file;
  };
  bool DeliverMessage(Connection& conn, bool delete_file) override {
    // The record has to come first: the unlink below removes the file it reads, and the reset
    // works on the fields it copies.
    delivered.push_back({conn.recipients, conn.sender, base::ReadFileForTest(base::NativePath(conn.message_file)),
                         conn.message_file, conn.depth, delete_file});
    if (delete_file) ::unlink(base::NativePath(conn.message_file).c_str());
    // `conn` is a reference, so the reset acts on the caller's object. An action that passed the
    // filtered message's own context here would put its envelope at risk, which the forward test
    // checks for.
    ResetConnection(conn, false);
    return true;
  }
  // Stands in for the extraction by writing each entry of `attachments` into the folder. The
  // overwrite switch is only recorded; the files are written whatever its value.
  std::vector<std::string> ExtractAttachments(std::string_view, std::string_view folder, bool,
                                              bool overwrite) override {
    extract_folders.push_back(std::string(folder));
    overwrites.push_back(overwrite);
    std::vector<std::string> out;
    const std::string dir = base::NativePath(folder);
    base::ForceDirectories(dir);
    for (const auto& [name, bytes] : attachments) {
      // There is no separator between the two parts, so the folder must still end in one after
      // NativePath. The paths come back in the map's order, sorted by name.
      base::WriteFileForTest(dir + name, bytes);
      out.push_back(dir + name);
    }
    return out;
  }
  // Removes nothing from the message; the call is kept as "part|notice", so a lone "|" means that
  // both arguments were empty.
  void RemoveAttachments(Connection&, std::string_view part_name, std::string_view notice) override {
    removals.push_back(std::string(part_name) + "|" + std::string(notice));
  }
  std::vector<Delivered> delivered;
  std::map<std::string, std::string> attachments;
  std::vector<std::string> extract_folders;
  std::vector<bool> overwrites;
  std::vector<std::string> removals;
};

// The IM component's side: the wake-ups it is sent.
class FakeIMComponent : public net::ComponentChannel {
 public:
  // Installs itself on construction and keeps the channel it displaced, which the destructor puts
  // back. Nested instances would have to be destroyed in reverse order.
  FakeIMComponent() : previous_(net::SetComponentChannel(this)) {}
  ~FakeIMComponent() override { net::SetComponentChannel(previous_); }
  bool NotifyService(uint8_t component, uint32_t msg, uint32_t wparam, uint32_t) override {
    // Kept as "component msg wparam", for example "3 1281 57"; the last argument is left out of
    // the record.
    wakeups.push_back(std::to_string(component) + " " + std::to_string(msg) + " " + std::to_string(wparam));
    return true;
  }
  int32_t SendComponentMessage(uint8_t, uint32_t, uint32_t, uint32_t) override { return 0; }
  bool PostComponentMessage(uint8_t, uint32_t, uint32_t, uint32_t) override { return false; }
  std::vector<std::string> wakeups;

 private:
  net::ComponentChannel* previous_;
};

// Two different fixed addresses, so that a test can tell which end was written down. The tarpit
// test looks for the remote one.
class FakePeer : public PeerSocket {
 public:
  std::string RemoteAddress() override { return "203.0.113.9"; }
  std::string LocalAddress() override { return "192.0.2.1"; }
};

ContentFilterCondition Always() {
  ContentFilterCondition c;
  c.Expression = kConditionAlways;
  return c;
}

ContentFilterCondition Never() {
  ContentFilterCondition c;
  c.Expression = kConditionNever;
  return c;
}

ContentFilterItem Filter(const std::string& title, bool matches = true) {
  ContentFilterItem f;
  f.Active = 1;
  f.Title = title;
  f.Conditions.push_back(matches ? Always() : Never());
  // Lets the filters after this one run as well. A test of stopping has to set it back to 0
  // itself.
  f.Actions.ContinueAfterMatch = 1;
  return f;
}

// `name` is given with its colon and space, as in "Subject: ".
std::string Field(const std::string& message, const std::string& name) {
  base::LineReader in(message);
  return base::ReadHeaderField(in, name).value;
}

// Base of all the tests here. The fakes are installed after the base SetUp, so nothing the base
// does there can replace them.
class FilterActionsTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    SetNeighbours(&fake_);
    SetContentChecks(&fake_);
  }
  void TearDown() override {
    SetGlobalContentFilters({});
    DeliveryTest::TearDown();
  }
  // A fresh context for a message with `header` and a short body.
  Connection Message(const std::string& header, const std::string& sender = "<ann@example.org>") {
    Connection c;
    // The counter gives every message of a test its own file name, so a second message does not
    // overwrite the first. `header` must end in CR LF: the CR LF added after it is then the blank
    // line before the body.
    c.message_file = WriteMessage("msg" + std::to_string(++n_) + ".tmp", header + "\r\nbody\r\n.\r\n");
    c.sender = sender;
    SetRecipients(c, "bob@example.com; carl@example.com");
    // Recipient positions count from 1 here: with this value %%Recipient_Alias%% gives "bob", the
    // first of the two.
    c.current_recipient = 1;
    return c;
  }
  struct Run {
    bool reject;
    std::string response;
    bool deleted;
    bool custom;
  };
  Run Apply(Connection& c) {
    // The out-values start as the opposite of what a run without matches leaves ("", false,
    // false), so a function that forgot to set one of them would be noticed.
    Run r{false, "sentinel", true, true};
    r.reject = ApplyFilterActions(c, r.response, r.deleted, nullptr, r.custom);
    return r;
  }

  FakeDelivery fake_;
  // Has no effect by itself; a test that depends on time puts it in force with a ScopedClock.
  base::ManualClock manual_clock_;
  int n_ = 0;
};

TEST_F(FilterActionsTest, VerdictsAcrossFilters) {
  struct Row {
    const char* why;
    std::vector<ContentFilterItem> filters;
    bool reject;
    std::string response;
    bool deleted;
    bool custom;
  };
  // Takes the filter by value and returns the changed copy, so that a whole filter list fits into
  // one table row.
  auto with = [](ContentFilterItem f, auto change) {
    change(f.Actions);
    return f;
  };
  auto inactive = [](ContentFilterItem f) {
    f.Active = 0;
    return f;
  };
  // The response is the title of the last filter that matched, whatever its actions. The later of
  // Reject and Accept decides the verdict, while a filter with neither leaves it alone: Reject in
  // "A" followed by a plain "B" gives true with the response "B". Deletion, once set, stays set
  // even through a later Accept.
  const Row rows[] = {
      {"no filters", {}, false, "", false, false},
      {"REJECT then ACCEPT: not rejected, the second title",
       {with(Filter(" First "), [](auto& a) { a.Reject = 1; }), with(Filter("Second"), [](auto& a) { a.Accept = 1; })},
       false, "Second", false, false},
      {"ACCEPT then REJECT: rejected",
       {with(Filter("A"), [](auto& a) { a.Accept = 1; }), with(Filter("B"), [](auto& a) { a.Reject = 1; })}, true, "B",
       false, false},
      {"REJECT sticks through a later filter without ACCEPT",
       {with(Filter("A"), [](auto& a) { a.Reject = 1; }), Filter("B")}, true, "B", false, false},
      {"STOP: the later filter is not considered",
       {with(Filter("A"),
             [](auto& a) {
               a.Reject = 1;
               // Ends the run after "A", so the Accept in "B" cannot undo the rejection and the
               // response stays "A".
               a.ContinueAfterMatch = 0;
             }),
        with(Filter("B"), [](auto& a) { a.Accept = 1; })},
       true, "A", false, false},
      {"DELETE is never cleared",
       {with(Filter("A"), [](auto& a) { a.Delete = 1; }), with(Filter("B"), [](auto& a) { a.Accept = 1; })}, false, "B",
       true, false},
      {"a filter that does not match or is not active does nothing",
       {with(Filter("A", false), [](auto& a) { a.Reject = 1; }),
        inactive(with(Filter("B"), [](auto& a) { a.Delete = 1; }))},
       false, "", false, false},
      {"SMTPRESPONSE gives the custom text",
       {with(Filter("A"),
             [](auto& a) {
               a.Reject = 1;
               a.SMTPResponse = 1;
               // The blanks around the text are there to be trimmed. The result replaces the title
               // "A" as the response, and the custom flag tells the caller so.
               a.SMTPMessage = "  550 go away  ";
             })},
       true, "550 go away", false, true},
  };
  for (const Row& r : rows) {
    SetGlobalContentFilters(r.filters);
    Connection c = Message("Subject: s\r\n");
    const Run got = Apply(c);
    EXPECT_EQ(got.reject, r.reject) << r.why;
    EXPECT_EQ(got.response, r.response) << r.why;
    EXPECT_EQ(got.deleted, r.deleted) << r.why;
    EXPECT_EQ(got.custom, r.custom) << r.why;
  }
}

TEST_F(FilterActionsTest, SpamMarksAndTarpit) {
  ContentFilterItem spam = Filter("spam");
  spam.Actions.MarkSpam = 1;
  spam.Actions.TarpitSender = 1;
  SetGlobalContentFilters({spam});
  Connection c = Message("Subject: s\r\n");
  // A reason that is already there shows that the mark is added and does not overwrite: 0x01 |
  // 0x20 = 0x21.
  c.spam.reasons = 0x01;
  FakePeer peer;
  c.socket = &peer;
  (void)Apply(c);
  EXPECT_TRUE(c.spam.is_spam);
  EXPECT_EQ(c.spam.reasons, 0x21) << "bit 0x20 added";
  const std::string tarpit = base::ReadFileForTest(config() + "/tarpit.dat");
  EXPECT_NE(tarpit.find("203.0.113.9"), std::string::npos) << "the peer is in the tarpit";

  ContentFilterItem genuine = Filter("genuine");
  genuine.Actions.MarkGenuine = 1;
  // The spam filter runs first and the genuine one after it. The second clears the verdict but
  // leaves the reason bit, so `d` ends with is_spam false and reasons 0x20. `d` is given no socket
  // although the tarpit action is still on.
  SetGlobalContentFilters({spam, genuine});
  Connection d = Message("Subject: s\r\n");
  (void)Apply(d);
  EXPECT_FALSE(d.spam.is_spam);
  EXPECT_EQ(d.spam.reasons, 0x20);
}

TEST_F(FilterActionsTest, ExecuteRunsTheProgramWithTheMessage) {
  const std::string out = root() + "/ran.txt";
  const std::string script = root() + "/filter.sh";
  // The script writes its first argument without a line end, so the file can be compared with the
  // path as it is. The exit code of 3 gives the program an answer that could influence the verdict
  // if it were used.
  base::WriteFileForTest(script, "#!/bin/sh\nprintf '%s' \"$1\" > '" + out + "'\nexit 3\n");
  ::chmod(script.c_str(), 0755);
  ContentFilterItem f = Filter("x");
  f.Actions.Execute = 1;
  f.Actions.ExternalFilterType = 2;
  f.Actions.ExecuteFilter = script;
  SetGlobalContentFilters({f});
  Connection c = Message("Subject: s\r\n");
  const Run r = Apply(c);
  EXPECT_FALSE(r.reject) << "the program's answer is not used";
  EXPECT_EQ(base::ReadFileForTest(out), c.message_file);
}

TEST_F(FilterActionsTest, ForwardAndCopyGoThroughLocalDeliveryWithVariables) {
  ContentFilterItem f = Filter("fw");
  // %%Sender_Email%% expands to the address without its angle brackets; the envelope then shows
  // both addresses in brackets, each closed by a semicolon.
  f.Actions.Forward = "%%Sender_Email%%; boss@example.com";
  f.Actions.HasCopyMessage = 1;
  f.Actions.CopyMessageTo = "archive-%%Recipient_Alias%%@example.com";
  SetGlobalContentFilters({f});
  Connection c = Message("Subject: s\r\n");
  // An arbitrary non-zero depth, so that a delivery starting again from zero would show. Both
  // copies have to carry the same 3.
  c.depth = 3;
  const std::string file = c.message_file;
  (void)Apply(c);
  // The forward comes first and the copy second, as two separate deliveries. Both use the
  // message's own file, so neither may ask for it to be deleted.
  ASSERT_EQ(fake_.delivered.size(), 2u);
  EXPECT_EQ(fake_.delivered[0].recipients, "<ann@example.org>;<boss@example.com>;");
  EXPECT_EQ(fake_.delivered[1].recipients, "<archive-bob@example.com>;");
  for (const auto& d : fake_.delivered) {
    EXPECT_EQ(d.sender, "<ann@example.org>");
    EXPECT_EQ(d.file, file);
    EXPECT_EQ(d.depth, 3);
    EXPECT_FALSE(d.delete_file);
  }
  EXPECT_TRUE(base::FileExists(file)) << "the message stays for its own delivery";
  EXPECT_EQ(c.message_file, file);
  EXPECT_EQ(c.recipients, "<bob@example.com>;<carl@example.com>;") << "the context's own envelope is untouched";
}

// RESPOND answers the sender: a subject of its own, from the envelope
// sender "<>", marked as an automatic reply (RFC 3834 section 3.3). It
// answers no automatic message (an empty envelope sender included: no
// Reply-To or recipient stands in for it) and one sender once a week.
TEST_F(FilterActionsTest, RespondSubjectsAndAddresses) {
  // Holds time still through the table, so that the weekly limit depends only on the explicit
  // advance further down.
  base::ScopedClock clock(manual_clock_);
  ContentFilterItem f = Filter("re");
  f.Actions.HasRespond = 1;
  f.Actions.RespondFrom = "robot@example.com";
  // The second line starts with a dot to check the dot-stuffing: it has to arrive as "..dot", with
  // the bare LF before it turned into CR LF.
  f.Actions.RespondMessage = "You wrote about %%Subject%%.\n.dot";
  SetGlobalContentFilters({f});
  struct Row {
    const char* why;
    std::string header;
    std::string sender;
    std::string want_to;  // "": no answer
    std::string want_subject;
  } rows[] = {
      {"a subject starting with RE: is kept", "Subject: RE: hello\r\n", "<ann@example.org>", "<ann@example.org>",
       "RE: hello"},
      {"any other gets Re: ", "Subject: hello\r\n", "<bea@example.org>", "<bea@example.org>", "Re: hello"},
      {"a second message gets its own", "Subject: other\r\n", "<cid@example.org>", "<cid@example.org>", "Re: other"},
      {"the same sender again within the week", "Subject: again\r\n", "<ann@example.org>", "", ""},
      {"a null sender is not answered, not at Reply-To either", "Subject: x\r\nReply-To: <rt@example.net>\r\n",
       "<>", "", ""},
      {"nor at the current recipient", "Subject: x\r\n", "<>", "", ""},
      {"an automatic reply is not answered", "Subject: x\r\nAuto-Submitted: auto-replied\r\n",
       "<dee@example.org>", "", ""},
      {"nor list mail", "Subject: x\r\nList-Id: <news.example.net>\r\n", "<eve@example.org>", "", ""},
      {"Auto-Submitted: no is a person's", "Subject: x\r\nAuto-Submitted: no\r\n", "<fay@example.org>",
       "<fay@example.org>", "Re: x"},
  };
  // The order of the rows matters, since the record of answered senders carries over from row to
  // row. Ann is answered in the first row and therefore refused in the fourth; the other rows with
  // a sender address each use a new one, so a refusal there comes from the header being tested.
  for (const Row& r : rows) {
    fake_.delivered.clear();
    Connection c = Message(r.header, r.sender);
    (void)Apply(c);
    if (r.want_to.empty()) {
      EXPECT_TRUE(fake_.delivered.empty()) << r.why;
      continue;
    }
    ASSERT_EQ(fake_.delivered.size(), 1u) << r.why;
    const auto& d = fake_.delivered[0];
    EXPECT_EQ(d.recipients, r.want_to + ";") << r.why;
    EXPECT_EQ(Field(d.message, "Subject: "), r.want_subject) << r.why;
    EXPECT_EQ(d.sender, "<>") << r.why << ": never the sender's or the template's address";
    EXPECT_EQ(Field(d.message, "Auto-Submitted: "), "auto-replied") << r.why;
    EXPECT_EQ(Field(d.message, "From: "), "robot@example.com") << r.why;
    // The answer is a file made for this one delivery, so here the delivery must delete it, unlike
    // with a forward.
    EXPECT_TRUE(d.delete_file) << r.why;
    // For the first row this looks for "You wrote about RE: hello." and "..dot" as body lines,
    // then an empty line and the final dot. The subject is read from the original message, so each
    // row compares with its own.
    EXPECT_NE(d.message.find("\r\n\r\nYou wrote about " + Field(base::ReadFileForTest(c.message_file), "Subject: ") +
                             ".\r\n..dot\r\n\r\n.\r\n"),
              std::string::npos)
        << r.why << ": " << d.message;
  }
  // A week later the sender is answered again.
  manual_clock_.Advance(std::chrono::hours(24 * kRuleAnswerDays));
  // A subject set in the filter is used as it stands, without "Re: ".
  f.Actions.RespondSubject = "Thanks";
  SetGlobalContentFilters({f});
  fake_.delivered.clear();
  // Message() uses ann as its default sender, the one who was refused before the clock moved.
  Connection c = Message("Subject: RE: y\r\n");
  (void)Apply(c);
  ASSERT_EQ(fake_.delivered.size(), 1u);
  EXPECT_EQ(Field(fake_.delivered[0].message, "Subject: "), "Thanks");
  EXPECT_EQ(base::CountEntriesForTest(temp()), 0) << "no message left in the temporary folder";
}

// SENDMESSAGE writes a notice: marked "auto-generated", from "<>" whatever
// the template's $$SetSender says, for no automatic message and never into
// a list; a notice to the sender counts as an answer.
TEST_F(FilterActionsTest, SentMessagesAreTheServersOwnMail) {
  base::ScopedClock clock(manual_clock_);
  ContentFilterItem f = Filter("notice");
  f.Actions.HasSendMessage = 1;
  f.Actions.SendFrom = "watch@example.com";
  f.Actions.SendTo = "admin@example.com;%%Sender_Email%%";
  f.Actions.SendSubject = "Seen";
  // Expands to a directive that names ann as the sender, which the notice's envelope must not
  // follow.
  f.Actions.SendMessageText = "$$SetSender %%Sender%%$ seen";
  SetGlobalContentFilters({f});
  Connection c = Message("Subject: s\r\n", "<ann@example.org>");
  (void)Apply(c);
  ASSERT_EQ(fake_.delivered.size(), 1u);
  EXPECT_EQ(fake_.delivered[0].sender, "<>") << "the template's $$SetSender named the message's sender";
  // One message serves both recipients. As ann is among them, the whole message is marked as a
  // reply.
  EXPECT_EQ(fake_.delivered[0].recipients, "<admin@example.com>;<ann@example.org>;");
  EXPECT_EQ(Field(fake_.delivered[0].message, "Auto-Submitted: "), "auto-replied") << "it answers ann";
  fake_.delivered.clear();
  Connection again = Message("Subject: s\r\n", "<ann@example.org>");
  (void)Apply(again);
  ASSERT_EQ(fake_.delivered.size(), 1u);
  EXPECT_EQ(fake_.delivered[0].recipients, "<admin@example.com>;") << "ann was answered this week";
  EXPECT_EQ(Field(fake_.delivered[0].message, "Auto-Submitted: "), "auto-generated");
  fake_.delivered.clear();
  // Bob has not been answered before, so the weekly limit cannot explain the silence. The bulk
  // header stops the notice to admin as well.
  Connection bulk = Message("Subject: s\r\nPrecedence: bulk\r\n", "<bob@example.org>");
  (void)Apply(bulk);
  EXPECT_TRUE(fake_.delivered.empty()) << "no notice made by bulk mail";
  EXPECT_EQ(base::CountEntriesForTest(temp()), 0);
}

class FilterMessagesIMTest : public FilterActionsTest {
 protected:
  void SetUp() override {
    FilterActionsTest::SetUp();
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      const base::FieldDef* mail = store::SettingsRecord::FieldById(23);
      // The setting takes the stored form of the path, with backslashes; it names the same folder
      // that the lines below create as root() + "/mail".
      s.SetText(mail->offset, mail->capacity, dir_.stored() + "mail\\");
      s.SetByte(store::SettingsRecord::FieldById(117)->offset, 1);
      return 0;
    });
    store::UserRecord r;
    r.SetByte(store::user_offset::kAccountType, store::kUserAccount);
    r.SetText(store::user_offset::kAliases, store::kAliasesCapacity, "john");
    r.SetText(store::user_offset::kMailboxFolder, store::kMailboxFolderCapacity, "john\\");
    ASSERT_TRUE(store::WriteUserRecord(0, r, -1, false));
    // The folder has to match the account's mailbox folder under the mail root, and it is also
    // where Queue() looks.
    ASSERT_TRUE(base::ForceDirectories(root() + "/mail/john/~im"));
    // This number comes back as the third part of the wake-up, "3 1281 57".
    base::WriteFileForTest(root() + "/mail/john/~im/last.dat", "57\r\n");
  }
  // The tests count on an absent queue file reading as "": the mail-only row expects exactly that
  // after the file was unlinked.
  std::string Queue() { return base::ReadFileForTest(root() + "/mail/john/~im/pending.dat"); }
  // As a member it is constructed before SetUp runs, so the channel is in place for the whole
  // test.
  FakeIMComponent im_;
};

TEST_F(FilterMessagesIMTest, SendByMailInstantMessageOrBoth) {
  struct Row {
    uint8_t type;
    size_t mails;
    size_t ims;
  } rows[] = {{kSendByMail, 1, 0}, {kSendByInstantMessage, 0, 1}, {kSendByBoth, 1, 1}, {3, 0, 0}};
  for (const Row& r : rows) {
    fake_.delivered.clear();
    im_.wakeups.clear();
    ::unlink((root() + "/mail/john/~im/pending.dat").c_str());
    Connection c = Message("Subject: alarm\r\nFrom: ann@example.org\r\n");
    SendFilterMessage(&c, "watch@example.com", "john@example.com", "Seen: %%Subject%%", "Line one\nfrom %%Sender%%",
                      false, r.type, AutoSubmitted::kAutoGenerated);
    EXPECT_EQ(fake_.delivered.size(), r.mails) << int(r.type);
    EXPECT_EQ(im_.wakeups.size(), r.ims) << int(r.type);
    const std::string q = Queue();
    if (r.ims) {
      EXPECT_EQ(im_.wakeups[0], "3 1281 57");
      EXPECT_NE(q.find("<subject>Seen: alarm</subject>"), std::string::npos) << q;
      // The text is escaped for XML: "<" and ">" become entities, and each line ends in CR LF with
      // the CR written as "&#13;", so that an XML reader does not fold it into the LF.
      EXPECT_NE(q.find("<body>Line one&#13;\nfrom &lt;ann@example.org&gt;&#13;\n"), std::string::npos) << q;
      // The notice is from example.com while the filtered message is from example.org, so a mix-up
      // of the two senders would show.
      EXPECT_NE(q.find("from='example.com'"), std::string::npos) << "the domain of the notice's From: " << q;
    } else {
      EXPECT_EQ(q, "");
    }
    if (r.mails) {
      EXPECT_EQ(fake_.delivered[0].recipients, "<john@example.com>;");
      EXPECT_EQ(Field(fake_.delivered[0].message, "Subject: "), "Seen: alarm");
    }
    EXPECT_EQ(base::CountEntriesForTest(temp()), 0);
  }
}

TEST_F(FilterMessagesIMTest, RespondAsInstantMessage) {
  ContentFilterItem f = Filter("re");
  f.Actions.HasRespond = 1;
  f.Actions.RespondFrom = "robot@example.com";
  f.Actions.RespondMessage = "noted";
  f.Actions.RespondSendType = kSendByBoth;
  SetGlobalContentFilters({f});
  // The sender is the local account set up above, so the answer can reach an IM queue as well as a
  // mailbox.
  Connection c = Message("Subject: hi\r\n", "<john@example.com>");
  (void)Apply(c);
  ASSERT_EQ(fake_.delivered.size(), 1u);
  EXPECT_EQ(im_.wakeups.size(), 1u);
  EXPECT_NE(Queue().find("<subject>Re: hi</subject><body>noted&#13;\n"), std::string::npos) << Queue();
}

TEST_F(FilterActionsTest, HeaderEdits) {
  ContentFilterItem f = Filter("h");
  f.Actions.HasHeader = 1;
  // The first character chooses the edit: 0 sets a field, 1 removes it, and another digit such as
  // 5 does nothing. Blanks around a line are ignored, so " 1X-Old " still removes X-Old. "#" is
  // dropped and the rest is set like a 0 line. A set without a colon gives an empty value, and a
  // removal ignores what follows the colon, so "1Keep:gone" removes Keep.
  f.Actions.HeaderEdits = "0X-Flag: yes %%Sender_Email%%\n 1X-Old \n#X-Other: v\n0X-Empty\n5X-Ignored: z\n1Keep:gone";
  SetGlobalContentFilters({f});
  Connection c = Message("Subject: s\r\nX-Old: 1\r\nX-Flag: no\r\nKeep: k\r\n");
  const std::string first = c.message_file;
  (void)Apply(c);
  const std::string m = base::ReadFileForTest(c.message_file);
  EXPECT_EQ(m,
            "Subject: s\r\nX-Flag: yes ann@example.org\r\nX-Other: v\r\nX-Empty: \r\n\r\nbody\r\n.\r\n")
      << "X-Flag set in place of the old one, X-Old and Keep removed, a non-digit first character is dropped";
  EXPECT_FALSE(base::FileExists(first));
  EXPECT_EQ(base::CountEntriesForTest(temp()), 1) << "only the newest copy stays";
}

TEST_F(FilterActionsTest, FixRfc822) {
  struct Row {
    const char* why;
    std::string in;
    std::string want;
  } rows[] = {
      {"LF lines, an inner lone dot and no final dot", "Subject: a\n\nx\n.\ny\n", "Subject: a\r\n\r\nx\r\n..\r\ny\r\n.\r\n"},
      {"a final dot stays the terminator", "a\r\n.\r\n", "a\r\n.\r\n"},
      {"stray CRs go", "a\r\rb\r\n\r.\n", "ab\r\n.\r\n"},
      {"empty file", "", ".\r\n"},
  };
  // Every CR is dropped and each line is ended anew with CR LF. In "a\r\rb\r\n\r.\n" that leaves
  // the lines "ab" and ".", and the lone dot, being last, serves as the terminator. A lone dot
  // with text after it is doubled to "..", since it would otherwise end the message early. An
  // empty file still gets its terminator.
  for (const Row& r : rows) {
    Connection c;
    c.message_file = WriteMessage("fix.tmp", r.in);
    const std::string old = c.message_file;
    ASSERT_TRUE(NormalizeMessageFile(c)) << r.why;
    EXPECT_EQ(base::ReadFileForTest(c.message_file), r.want) << r.why;
    // The repaired text goes to a new file. The context is pointed at it and the old file is
    // removed, so a path saved before the call is stale afterwards.
    EXPECT_FALSE(base::FileExists(old)) << r.why;
    ::unlink(c.message_file.c_str());
  }
  Connection gone;
  gone.message_file = root() + "/missing.tmp";
  EXPECT_FALSE(NormalizeMessageFile(gone));
  EXPECT_EQ(gone.message_file, root() + "/missing.tmp") << "an unreadable file keeps the message";
  // Holds because the loop unlinks each repaired copy, and because the failed call leaves no
  // half-written file behind.
  EXPECT_EQ(base::CountEntriesForTest(temp()), 0);

  ContentFilterItem f = Filter("fix");
  f.Actions.FixRFC822 = 1;
  SetGlobalContentFilters({f});
  Connection c;
  c.message_file = WriteMessage("fix2.tmp", "a\n.\n");
  (void)Apply(c);
  EXPECT_EQ(base::ReadFileForTest(c.message_file), "a\r\n.\r\n");
}

TEST_F(FilterActionsTest, HeaderFooterReplacesTheMessage) {
  // %%Sender%% keeps the angle brackets, unlike %%Sender_Email%%. The text goes after the blank
  // line, in front of the body. No footer file is set, which must be accepted.
  const std::string h = WriteMessage("top.txt", "TOP for %%Sender%%\r\n");
  ContentFilterItem f = Filter("hf");
  f.Actions.HasHeaderFooter = 1;
  f.Actions.HeaderFile = h;
  SetGlobalContentFilters({f});
  Connection c = Message("Subject: s\r\n");
  const std::string old = c.message_file;
  (void)Apply(c);
  EXPECT_EQ(base::ReadFileForTest(c.message_file), "Subject: s\r\n\r\nTOP for <ann@example.org>\r\nbody\r\n.\r\n");
  EXPECT_FALSE(base::FileExists(old));
}

TEST_F(FilterActionsTest, StripAllRemovesEveryAttachment) {
  ContentFilterItem f = Filter("strip");
  f.Actions.StripAll = 1;
  SetGlobalContentFilters({f});
  Connection c = Message("Subject: s\r\n");
  (void)Apply(c);
  // A single call with an empty part name and an empty notice stands for all the attachments.
  EXPECT_EQ(fake_.removals, std::vector<std::string>{"|"});
}

TEST_F(FilterActionsTest, AppendWritesDatedFilesAndStaysInside) {
  base::ForceDirectories(root() + "/logs");
  ContentFilterItem f = Filter("append");
  f.Actions.HasAppend = 1;
  // The quoted part is a date pattern: for the subject "day" the file is named "day-", then
  // today's date in eight digits, then ".txt".
  f.Actions.AppendFileName = root() + "/logs/%%Subject%%-\"yyyymmdd\".txt";
  f.Actions.AppendText = "%%Sender%% wrote %%Subject%%";
  SetGlobalContentFilters({f});
  Connection a = Message("Subject: day\r\n");
  (void)Apply(a);
  Connection b = Message("Subject: day\r\n", "<bob@example.org>");
  (void)Apply(b);
  const std::string name = root() + "/logs/day-" + base::FormatDateTime("yyyymmdd", base::LocalNow()) + ".txt";
  // Both messages give the same name, so the second line is added after the first, each with its
  // own CR LF.
  EXPECT_EQ(base::ReadFileForTest(name), "<ann@example.org> wrote day\r\n<bob@example.org> wrote day\r\n");

  // With the rewrite switch on, the file is replaced, so only the last line written remains.
  f.Actions.AppendRewrite = 1;
  SetGlobalContentFilters({f});
  Connection r = Message("Subject: day\r\n");
  (void)Apply(r);
  EXPECT_EQ(base::ReadFileForTest(name), "<ann@example.org> wrote day\r\n");

  // A subject that would climb out of the folder becomes empty.
  for (const char* subject : {"../x", "..\\x", "/etc/x", "c:x"}) {
    Connection h = Message(std::string("Subject: ") + subject + "\r\n");
    (void)Apply(h);
  }
  // Here "../x", put into the name as it is, would lead from logs up to root().
  EXPECT_FALSE(base::FileExists(root() + "/x-" + base::FormatDateTime("yyyymmdd", base::LocalNow()) + ".txt"));
  // All four subjects become empty and share this one name, so the folder holds two files in
  // total: this one and the "day" file.
  EXPECT_TRUE(base::FileExists(root() + "/logs/-" + base::FormatDateTime("yyyymmdd", base::LocalNow()) + ".txt"));
  EXPECT_EQ(base::CountEntriesForTest(root() + "/logs"), 2);

  // A value with encoded line breaks and control bytes stays on its line.
  f.Actions.AppendFileName = root() + "/logs/fixed.txt";
  // The subject decodes to "a", CR, LF, "0:*@x.org", 0x0B, "b", 0x7F. Each of the four control
  // bytes becomes one space, while ":" and "*" stay, since this is text and not a file name.
  f.Actions.AppendText = "%%Subject%%";
  SetGlobalContentFilters({f});
  Connection e = Message("Subject: =?utf-8?Q?a=0D=0A0:*@x.org=0Bb=7F?=\r\n");
  (void)Apply(e);
  EXPECT_EQ(base::ReadFileForTest(root() + "/logs/fixed.txt"), "a  0:*@x.org b \r\n");
}

class ExtractTest : public FilterActionsTest {
 protected:
  // A package made by the independent writer: entries NAME=TEXT.
  std::string Package(const std::vector<std::string>& entries) {
    // A new name for each call keeps one package from being read as another.
    const std::string pkg = root() + "/made" + std::to_string(++made_) + ".tdp";
    std::string cmd = std::string(MAILSUITE_PYTHON) + " " + std::string(MAILSUITE_PACKAGE_CHECK) + " entries '" +
                      pkg + "' 1";
    // The single quotes keep the shell from touching the backslashes in entry names, so an entry
    // must not contain a single quote itself.
    for (const std::string& e : entries) cmd += " '" + e + "'";
    cmd += " > /dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return base::ReadFileForTest(pkg);
  }
  int made_ = 0;
};

TEST_F(ExtractTest, PackagesRestoreInsideTheFolderOnly) {
  const std::string box = root() + "/box/";
  base::ForceDirectories(root() + "/box");
  base::ForceDirectories(root() + "/elsewhere");
  // A link inside the target folder that leads out of it: the path "link\in.txt" has no ".." and
  // is not absolute, so checking the name alone would let it through.
  ASSERT_EQ(::symlink((root() + "/elsewhere").c_str(), (root() + "/box/link").c_str()), 0);
  struct Row {
    const char* why;
    std::vector<std::string> entries;
    bool restored;
  } rows[] = {
      {"plain entries", {"a.txt=alpha", "sub\\b.txt=beta"}, true},
      {"an entry climbing out", {"ok.txt=1", "..\\x.txt=bad"}, false},
      {"an absolute entry", {"\\tmp\\abs.txt=bad"}, false},
      {"an entry through a link", {"link\\in.txt=bad"}, false},
  };
  for (const Row& r : rows) {
    // The plain note beside the package shows that ordinary attachments are extracted in the same
    // run.
    fake_.attachments = {{"pack.tdp", Package(r.entries)}, {"note.txt", "n"}};
    ContentFilterItem f = Filter("x");
    f.Actions.HasExtract = 1;
    f.Actions.ExtractTo = root() + "/box";
    // Sets bits 0 and 1. Bit 1 arrives at the extraction as its overwrite argument; the next test
    // leaves this field alone and expects false there.
    f.Actions.ExtractPackage = 3;
    SetGlobalContentFilters({f});
    Connection c = Message("Subject: s\r\n");
    (void)Apply(c);
    // The filter names the folder without a final separator, and the extraction must receive it
    // with one.
    EXPECT_EQ(fake_.extract_folders.back(), base::FormatPath(box, true, true)) << r.why;
    EXPECT_TRUE(fake_.overwrites.back()) << "bit 1 is the overwrite switch";
    // After a full restore the package itself is removed; if an entry is refused, it stays in the
    // folder.
    EXPECT_EQ(base::FileExists(box + "pack.tdp"), !r.restored) << r.why << ": a failed restore keeps the package";
    EXPECT_EQ(base::CountEntriesForTest(root() + "/elsewhere"), 0) << r.why;
    EXPECT_FALSE(base::FileExists(root() + "/x.txt")) << r.why;
    EXPECT_FALSE(base::FileExists("/tmp/abs.txt")) << r.why;
    ::unlink((box + "pack.tdp").c_str());
  }
  // The first row's files are still there, as the loop unlinks only the package. The backslash in
  // the entry name became a subfolder.
  EXPECT_EQ(base::ReadFileForTest(box + "sub/b.txt"), "beta");
  EXPECT_EQ(base::ReadFileForTest(box + "note.txt"), "n");
}

TEST_F(ExtractTest, ExtractFolderFromTheMessageStaysInside) {
  fake_.attachments = {{"a.txt", "a"}};
  ContentFilterItem f = Filter("x");
  f.Actions.HasExtract = 1;
  f.Actions.ExtractTo = root() + "/box/%%Subject%%";
  SetGlobalContentFilters({f});
  // Put in as it is, this would give box/../../x, a folder outside root(). The value becomes empty
  // instead, which leaves the box folder itself as the target.
  Connection c = Message("Subject: ../../x\r\n");
  (void)Apply(c);
  ASSERT_EQ(fake_.extract_folders.size(), 1u);
  EXPECT_EQ(fake_.extract_folders[0], base::FormatPath(root() + "/box/", true, true));
  EXPECT_FALSE(fake_.overwrites[0]);
}

}  // namespace
}  // namespace delivery
