/*
 * Sends whole messages through DeliverMessage in a scratch installation and checks what arrives in
 * the mailboxes, the queue folder and the log. A test writes accounts and domains through the
 * store, builds a context with Message and SetRecipients, adds NOTIFY words where needed,
 * delivers, and then reads the files back. The fixture puts a recording Hooks object in the place
 * of the other account kinds, so their calls can be seen and made to fail. Table tests keep their
 * files from case to case and therefore compare counts or file names before and after a delivery.
 * The last test delivers in a forked child, because it changes the working folder.
 */
#include "delivery/local_delivery.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "base/string_unit.h"
#include "delivery/delivery_hooks.h"
#include "delivery/mail_for_test.h"

namespace delivery {
namespace {

namespace uo = store::user_offset;

// Counts overlapping matches too, since the search goes on one character after the last hit: "aa"
// is found twice in "aaa". The one text counted here cannot overlap itself, so the result is the
// number of delivered blocks.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Stands in for the account kinds of other modules; a notification
// account edits the message's header.
class Hooks : public DeliveryHooks {
 public:
  // Edits the header in the middle of a delivery, which puts an edited copy in the place of
  // conn.message_file. Recipients served after this one get the edited text. The result of the
  // edit is dropped, so a failed edit shows up only in the tests' comparison of file contents.
  bool DeliverToNotification(Connection& conn, const store::UserRecord&) override {
    calls.push_back("notification " + ListItem(conn.recipients, conn.current_recipient));
    (void)AddMessageHeader(conn, "X-Noted: ", "yes", delete_old);
    return true;
  }
  // The address is recorded as it was handed over, so a test can see whether the angle brackets of
  // the recipient list are still on it.
  bool DeliverToMailingList(Connection&, const store::UserRecord& a, std::string_view to) override {
    calls.push_back("list " + a.PrimaryAlias() + " " + std::string(to));
    // The call is recorded before the throw. The exception stands for a module that fails in the
    // middle of a delivery, which DeliverMessage has to catch for this one recipient.
    if (a.PrimaryAlias() == "broken") throw std::runtime_error("list file unreadable");
    return true;
  }
  std::vector<std::string> calls;
  // Passed to AddMessageHeader as its last argument. The kept-file test runs with both values,
  // because the caller's file must end up under its own name either way.
  bool delete_old = false;
};

// Gives each test the same four domains: two plain local ones, an alias of example.com (type 2)
// and a backup domain (type 3) whose mail is queued for the host mx.backup.net.
class LocalDeliveryTest : public MailTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    // The hooks are global state that now points into this fixture object, so the previous pointer
    // is kept and TearDown must put it back before the object is destroyed.
    previous_hooks_ = SetDeliveryHooks(&hooks_);
    AddDomain("example.com");
    AddDomain("alias.com", 2, "example.com");
    AddDomain("backup.com", 3, "mx.backup.net");
    AddDomain("example.net");
  }
  void TearDown() override {
    SetDeliveryHooks(previous_hooks_);
    MailTest::TearDown();
  }
  Hooks hooks_;
  DeliveryHooks* previous_hooks_ = nullptr;
};

// Six recipients end as two mailbox copies and three queue files. ann and anna are one account,
// carl is reached through the alias domain, and held gets nothing. The queue holds dora's copy for
// the backup host, rex's copy, and one notice to the sender.
TEST_F(LocalDeliveryTest, OneMessageReachesEveryKindOfRecipient) {
  AddUser("example.com", "ann;anna");
  AddUser("example.com", "carl");
  AddUser("example.com", "held");
  SetSettingForTest(194, 1);  // no duplicate delivery
  Connection c = Message("<bob@remote.org>", "From: bob@remote.org\r\nSubject: Hello\r\n\r\nHi\r\n.\r\n");
  const std::string original = c.message_file;
  SetRecipients(c,
                "<held@example.com>;<ann@example.com>;<anna@example.com>;<carl@alias.com>;<dora@backup.com>;"
                "<rex@remote.org>");
  // State 1 marks recipient 0 as held, so its SUCCESS words must not bring a "delivered" notice
  // although delivery as a whole succeeds.
  SetRecipientDsn(c, 0, DsnKind::kState, uint8_t{1});
  SetRecipientDsn(c, 0, DsnKind::kNotify, "SUCCESS");
  SetRecipientDsn(c, 1, DsnKind::kNotify, "SUCCESS,FAILURE");
  // anna asks for a notice as well, but she is the second alias of an account already served. The
  // count of one "delivered" block below would be two if the duplicate were noticed again.
  SetRecipientDsn(c, 2, DsnKind::kNotify, "success");
  SetRecipientDsn(c, 5, DsnKind::kNotify, "success,delay");
  ASSERT_TRUE(DeliverMessage(c, false));
  EXPECT_EQ(c.state, ConnectionState::kIdle) << "the context is reset";
  EXPECT_TRUE(base::ExistsForTest(original)) << "the caller keeps the file";

  EXPECT_EQ(Mailbox("example.com", "ann").size(), 1u) << "two aliases, one delivery";
  EXPECT_EQ(Mailbox("example.com", "carl").size(), 1u) << "the alias domain's recipient";
  EXPECT_EQ(Mailbox("example.com", "held").size(), 0u) << "held by challenge-response";

  auto queue = Queue();
  ASSERT_EQ(queue.size(), 3u);
  int backup = 0, remote = 0, dsn = 0;
  for (auto& [name, text] : queue) {
    if (text.find("Host: mx.backup.net\r\n") != std::string::npos) {
      ++backup;
      // From and To are matched as one piece, so the envelope lines must follow each other
      // directly with no other recipient between them.
      EXPECT_NE(text.find("From: <bob@remote.org>\r\nTo: <dora@backup.com>\r\n"), std::string::npos) << text;
    } else if (text.find("To: <rex@remote.org> NOTIFY=SUCCESS,DELAY\r\n") != std::string::npos) {
      ++remote;
      EXPECT_EQ(text.find("Host:"), std::string::npos);
    } else if (text.find("From: <>\r\nTo: <bob@remote.org>\r\n") != std::string::npos) {
      ++dsn;
      // Three recipients of example.com asked for SUCCESS: held, ann and anna. One block, naming
      // ann, is right, because held was not stored and anna repeats ann's account.
      EXPECT_EQ(Count(text, "Action: delivered\r\nStatus: 2.0.0\r\n"), 1u) << text;
      EXPECT_NE(text.find("Final-Recipient: RFC822; ann@example.com\r\n"), std::string::npos) << text;
    } else {
      ADD_FAILURE() << "unexpected queue file " << name << "\n" << text;
    }
  }
  EXPECT_EQ(backup + remote + dsn, 3);
}

// The NOTIFY words a receiving component passes on reach the queue list as
// RFC 3461 words only: a ";" among them cannot add a recipient.
TEST_F(LocalDeliveryTest, NotifyWordsAddNoRecipient) {
  const struct {
    const char* notify;
    const char* to_line;  // the queue file's To line
  } cases[] = {
      {"success,delay", "To: <rex@remote.org> NOTIFY=SUCCESS,DELAY\r\n"},
      {"SUCCESS;<evil@remote.org>", "To: <rex@remote.org>\r\n"},
      {"FAILURE,DELAY>;<evil@remote.org>", "To: <rex@remote.org> NOTIFY=FAILURE\r\n"},
      {" never ", "To: <rex@remote.org> NOTIFY=NEVER\r\n"},
      {"bogus", "To: <rex@remote.org>\r\n"},
  };
  for (const auto& c : cases) {
    // Empties the queue first, so that the single file expected below belongs to this case. The
    // names from Queue() begin with a slash, which is why none is added.
    for (auto& [name, text] : Queue()) std::remove((root() + "/queue" + name).c_str());
    Connection m = Message("<bob@remote.org>", "Subject: Hello\r\n\r\nHi\r\n.\r\n");
    SetRecipients(m, "<rex@remote.org>");
    SetRecipientDsn(m, 0, DsnKind::kNotify, c.notify);
    ASSERT_TRUE(DeliverMessage(m, false)) << c.notify;
    auto queue = Queue();
    ASSERT_EQ(queue.size(), 1u) << c.notify;
    const std::string& text = queue.begin()->second;
    // Envelope and first header line are searched as one string. An extra To line between the
    // expected one and "Subject:" would break the match.
    EXPECT_NE(text.find("From: <bob@remote.org>\r\n" + std::string(c.to_line) + "Subject: Hello"), std::string::npos)
        << c.notify << "\n" << text;
    // PosNoCase counts positions from 1, so 0 means that the text was not found.
    EXPECT_EQ(base::PosNoCase("evil", text), 0) << c.notify;
  }
}

TEST_F(LocalDeliveryTest, SuccessNoticeOnlyAfterASuccessfulDelivery) {
  // A flat-form store into a mailbox that cannot be named fails.
  AddUser("example.com", "broken", [](store::UserRecord& r) {
    // The folder climbs out of the mail folder, so the store is refused and this recipient fails
    // while the account itself exists.
    r.SetText(uo::kMailboxFolder, store::kMailboxFolderCapacity, "..\\..\\x");
  });
  AddUser("example.com", "ann");
  Connection c = Message("<bob@remote.org>", "Subject: x\r\n\r\nHi\r\n.\r\n");
  SetRecipients(c, "<broken@example.com>;<ann@example.com>");
  SetRecipientDsn(c, 0, DsnKind::kNotify, "SUCCESS");
  SetRecipientDsn(c, 1, DsnKind::kNotify, "SUCCESS");
  EXPECT_FALSE(DeliverMessage(c, false));
  auto queue = Queue();
  // The failed recipient asked for SUCCESS alone, which leaves FAILURE out, so it gets neither
  // kind of notice. The one file is ann's success notice.
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_NE(queue.begin()->second.find("Final-Recipient: RFC822; ann@example.com"), std::string::npos);
  EXPECT_EQ(Mailbox("example.com", "ann").size(), 1u) << "the other recipient is still served";
}

TEST_F(LocalDeliveryTest, KeptFileTakesBackItsNameAfterAHeaderEdit) {
  AddUser("example.com", "ann");
  store::UserRecord note;
  note.SetByte(uo::kAccountType, store::kNotificationAccount);
  note.SetText(uo::kAliases, store::kAliasesCapacity, "note");
  ASSERT_TRUE(store::WriteUserRecord(store::LookupDomainIndex("example.com", true), note, -1, false));
  for (bool delete_old : {false, true}) {
    hooks_.delete_old = delete_old;
    Connection c = Message("<bob@remote.org>", "Subject: x\r\n\r\nHi\r\n.\r\n");
    const std::string original = c.message_file;
    // The notification account stands first, so the header is edited before ann is served and her
    // copy must show the edit.
    SetRecipients(c, "<note@example.com>;<ann@example.com>");
    ASSERT_TRUE(DeliverMessage(c, false));
    // The new line goes at the end of the header block, before the empty line, and the caller
    // finds the edited text under the original name.
    EXPECT_EQ(base::ReadFileForTest(original), "Subject: x\r\nX-Noted: yes\r\n\r\nHi\r\n.\r\n")
        << "delete_old " << delete_old;
    EXPECT_TRUE(base::FileTreeForTest(temp()).empty()) << "no copy left in the temporary folder";
  }
  // The edited copy is what later recipients got.
  for (auto& [name, text] : Mailbox("example.com", "ann")) EXPECT_NE(text.find("X-Noted: yes"), std::string::npos);
  // With DeleteFile the file goes.
  Connection c = Message("<bob@remote.org>", "Subject: x\r\n\r\nHi\r\n.\r\n");
  const std::string original = c.message_file;
  SetRecipients(c, "<note@example.com>");
  // The file was edited on the way, so this covers both names: the original and the temporary copy
  // must be gone afterwards.
  ASSERT_TRUE(DeliverMessage(c, true));
  EXPECT_FALSE(base::ExistsForTest(original));
  EXPECT_TRUE(base::FileTreeForTest(temp()).empty());
}

TEST_F(LocalDeliveryTest, ForwardLoopStopsAtTheDepthLimit) {
  AddUser("example.com", "ann", [](store::UserRecord& r) { r.SetText(uo::kForwardTo, 255, "carl@example.com"); });
  AddUser("example.com", "carl", [](store::UserRecord& r) { r.SetText(uo::kForwardTo, 255, "ann@example.com"); });
  Connection c = Message("<bob@remote.org>", "Subject: loop\r\n\r\nHi\r\n.\r\n");
  SetRecipients(c, "<ann@example.com>");
  // The dropped delivery at the limit counts as success, so a loop does not turn the result false.
  EXPECT_TRUE(DeliverMessage(c, false));
  EXPECT_EQ(LogCount("Delivery depth 32 reached"), 1u);
  // ann and carl forward to each other in a single chain, and each of the 32 levels stores one
  // copy before passing the message on. The next level finds the limit reached and writes the one
  // log line.
  EXPECT_EQ(Mailbox("example.com", "ann").size() + Mailbox("example.com", "carl").size(), 32u);
  EXPECT_TRUE(Queue().empty());
}

TEST_F(LocalDeliveryTest, UnknownRecipientsByDomainRules) {
  AddUser("example.com", "ann");
  AddUser("example.com", "boss");
  AddUser("example.com", "catchall");
  // The list names one local account and one remote address, so a single unknown recipient must
  // give one mailbox copy and one queue file.
  AddDomain("fwd.com", 0, "", [](store::DomainRecord& r) {
    r[640] = std::byte{1};
    base::StoreShortText(r, 641, 234, "ann@example.com;out@remote.org");
  });
  AddDomain("adm.com", 0, "", [](store::DomainRecord& r) {
    // Administrator aliases are compared without regard to case: "Abuse" in the table matches
    // "abuse" here and goes to boss, while "other" matches neither alias and falls through to the
    // fallback account.
    base::StoreShortText(r, 128, 255, "postmaster;abuse");
    base::StoreShortText(r, 384, 255, "boss@example.com");
  });
  AddDomain("first.com", 1);
  AddUser("first.com", "owner");
  // The cases expect the address before the ";" to be served and nothing to come of the rest.
  // "ignored" has no domain part, and treating it as a forward address would make the delivery
  // fail.
  SetSettingTextForTest(106, "catchall@example.com;ignored");
  struct Case {
    const char* recipient;
    const char* mailbox;  // "domain/alias" that gets it, "" none
    size_t queued;
  };
  const Case cases[] = {
      {"<x@fwd.com>", "example.com/ann", 1},       // forward list: one local, one queued
      {"<Abuse@adm.com>", "example.com/boss", 0},  // an administrator alias
      {"<other@adm.com>", "example.com/catchall", 0},
      {"<nobody@example.com>", "example.com/catchall", 0},
      {"<any@first.com>", "first.com/owner", 0},
      {"<ghost@alias.com>", "example.com/catchall", 0},  // alias domain, no account there either
  };
  for (const Case& k : cases) {
    // Mailboxes fill up over the cases; catchall alone gets three messages. Sizes are therefore
    // noted first and only the growth is judged.
    std::map<std::string, size_t> before;
    for (const char* m : {"example.com/ann", "example.com/boss", "example.com/catchall", "first.com/owner"}) {
      std::string d(m);
      before[m] = Mailbox(d.substr(0, d.find('/')), d.substr(d.find('/') + 1)).size();
    }
    const size_t queued_before = Queue().size();
    Connection c = Message("<bob@remote.org>", "Subject: x\r\n\r\nHi\r\n.\r\n");
    SetRecipients(c, k.recipient);
    EXPECT_TRUE(DeliverMessage(c, false)) << k.recipient;
    for (auto& [m, n] : before) {
      std::string d(m);
      size_t now = Mailbox(d.substr(0, d.find('/')), d.substr(d.find('/') + 1)).size();
      // All four mailboxes are compared, so a copy that lands in the wrong one fails the case as
      // surely as a missing copy.
      EXPECT_EQ(now - n, m == k.mailbox ? 1u : 0u) << k.recipient << " -> " << m;
    }
    EXPECT_EQ(Queue().size() - queued_before, k.queued) << k.recipient;
  }
}

TEST_F(LocalDeliveryTest, RouteKinds) {
  AddUser("example.com", "carl");
  AddUser("example.net", "route");
  struct Case {
    uint8_t kind;
    const char* target;
    const char* mailbox;  // "" none
    const char* queued;   // a line the one queue file holds, "" none
  };
  // Kind 0 delivers to the target address, kind 1 to the same alias in the target domain, and kind
  // 2 queues for the target host. Kind 3 delivers nothing even though its target is a real
  // account, and kind 4 queues the recipient as it stands.
  const Case cases[] = {
      {0, "carl@example.com", "example.com/carl", ""},
      {1, "example.net", "example.net/route", ""},
      {2, "relay.example.org", "", "Host: relay.example.org\r\nFrom: <bob@remote.org>\r\nTo: <route@example.com>\r\n"},
      {3, "carl@example.com", "", ""},
      {4, "", "", "To: <route@example.com>\r\n"},
  };
  int n = 0;
  for (const Case& k : cases) {
    const std::string domain = "r" + std::to_string(n++) + ".example.com";
    store::UserRecord route;
    route.SetByte(uo::kAccountType, store::kRouteAccount);
    route.SetText(uo::kAliases, store::kAliasesCapacity, "route");
    // The kind is the byte at 516 and its target the text from 517 on, whose meaning (address,
    // domain or host) depends on that kind.
    route.SetByte(516, k.kind);
    route.SetText(517, 255, k.target);
    route.SetByte(1029, 2);  // no condition
    route.SetByte(1286, 1);  // kind 4 queues the recipient too
    ASSERT_TRUE(store::WriteUserRecord(store::LookupDomainIndex("example.com", true), route, -1, false));
    const size_t carl = Mailbox("example.com", "carl").size(), net = Mailbox("example.net", "route").size();
    // Queue files of earlier cases stay in place, so new ones are recognised by a name that is not
    // in this snapshot.
    const auto queue_before = Queue();
    Connection c = Message("<bob@remote.org>", "Subject: x\r\n\r\nHi\r\n.\r\n");
    SetRecipients(c, "<route@example.com>");
    EXPECT_TRUE(DeliverMessage(c, false)) << int(k.kind);
    EXPECT_EQ(Mailbox("example.com", "carl").size() - carl, std::string(k.mailbox) == "example.com/carl" ? 1u : 0u)
        << int(k.kind);
    EXPECT_EQ(Mailbox("example.net", "route").size() - net, std::string(k.mailbox) == "example.net/route" ? 1u : 0u)
        << int(k.kind);
    auto queue = Queue();
    std::vector<std::string> added;
    for (auto& [name, text] : queue) {
      if (!queue_before.contains(name)) added.push_back(text);
    }
    if (*k.queued == '\0') {
      EXPECT_TRUE(added.empty()) << int(k.kind);
    } else {
      ASSERT_EQ(added.size(), 1u) << int(k.kind);
      EXPECT_NE(added[0].find(k.queued), std::string::npos) << int(k.kind) << "\n" << added[0];
    }
    // The next case's route takes the alias.
    ASSERT_TRUE(store::DeleteUserRecord(store::LookupDomainIndex("example.com", true),
                                        store::FindUserIndex(store::LookupDomainIndex("example.com", true), "route")));
  }
}

TEST_F(LocalDeliveryTest, RouteConditionDecides) {
  AddUser("example.com", "carl");
  store::UserRecord route;
  route.SetByte(uo::kAccountType, store::kRouteAccount);
  route.SetText(uo::kAliases, store::kAliasesCapacity, "route");
  route.SetByte(516, 0);
  route.SetText(517, 255, "carl@example.com");
  // With 0 here the filter file named at 773 decides; the value 2 in the test of route kinds
  // switches the condition off.
  route.SetByte(1029, 0);
  route.SetText(773, 255, "route.flt");
  ASSERT_TRUE(store::WriteUserRecord(store::LookupDomainIndex("example.com", true), route, -1, false));
  // The content-filter evaluation decides (its first filter's conditions).
  const std::string holds = "<CONTENTFILTER><F><CONDITION><EXPRESSION>3</EXPRESSION></CONDITION></F></CONTENTFILTER>";
  // Differs from the text above in the expression number alone, so the outcome depends on the
  // evaluation and not on how the file is built.
  const std::string fails = "<CONTENTFILTER><F><CONDITION><EXPRESSION>1</EXPRESSION></CONDITION></F></CONTENTFILTER>";
  struct Case {
    const char* file;  // content of route.flt, nullptr: missing
    bool delivered;
  };
  // A missing or empty file lets the message through, but a file with content and no filter in it
  // does not.
  const Case cases[] = {
      {nullptr, true},  // no file: the condition holds
      {"", true},       // an empty file too
      {"<OTHER/>", false},
      {fails.c_str(), false},
      {holds.c_str(), true},
  };
  for (const Case& k : cases) {
    if (k.file == nullptr) {
      ::unlink((config() + "/route.flt").c_str());
    } else {
      base::WriteFileForTest(config() + "/route.flt", k.file);
    }
    const size_t before = Mailbox("example.com", "carl").size();
    Connection c = Message("<bob@remote.org>", "Subject: x\r\n\r\nHi\r\n.\r\n");
    SetRecipients(c, "<route@example.com>");
    // DeliverToRoute answers false when the condition fails, but DeliverToAccount gives true for
    // kinds other than user accounts. The mailbox count is what tells the two outcomes apart.
    EXPECT_TRUE(DeliverMessage(c, false)) << "a failing condition still reports success";
    EXPECT_EQ(Mailbox("example.com", "carl").size() - before, k.delivered ? 1u : 0u)
        << (k.file ? k.file : "(missing)");
  }
}

TEST_F(LocalDeliveryTest, ExternalBypassQueuesLocalRecipientsNotListed) {
  AddUser("example.com", "ann");
  AddUser("example.com", "carl");
  SetSettingForTest(198, 1);
  // carl is the one address listed, so he is still served locally. ann has an account here too,
  // but without an entry she goes to the outgoing queue.
  base::WriteFileForTest(config() + "/externalbypass.dat", "carl@example.com\r\n");
  Connection c = Message("<ann@example.com>", "Subject: x\r\n\r\nHi\r\n.\r\n");
  SetRecipients(c, "<ann@example.com>;<carl@example.com>");
  EXPECT_TRUE(DeliverMessage(c, false));
  EXPECT_EQ(Mailbox("example.com", "carl").size(), 1u);
  EXPECT_EQ(Mailbox("example.com", "ann").size(), 0u) << "the sender being listed does not make ann local";
  auto queue = Queue();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_NE(queue.begin()->second.find("To: <ann@example.com>\r\n"), std::string::npos);
}

TEST_F(LocalDeliveryTest, OtherAccountKindsGoThroughTheirHooks) {
  store::UserRecord list;
  list.SetByte(uo::kAccountType, store::kMailingList);
  list.SetText(uo::kAliases, store::kAliasesCapacity, "staff");
  ASSERT_TRUE(store::WriteUserRecord(store::LookupDomainIndex("example.com", true), list, -1, false));
  Connection c = Message("<bob@remote.org>", "Subject: x\r\n\r\nHi\r\n.\r\n");
  SetRecipients(c, "<staff@example.com>");
  EXPECT_TRUE(DeliverMessage(c, false));
  ASSERT_EQ(hooks_.calls.size(), 1u);
  // The list module gets the recipient with its angle brackets, as the envelope had it, next to
  // the account record.
  EXPECT_EQ(hooks_.calls[0], "list staff <staff@example.com>");
}

TEST_F(LocalDeliveryTest, ExecutableAccountsReachTheirModule) {
  // The hooks' default hands kind 2 to the executable accounts' code, which
  // forwards to the account's list (byte 1028) whatever its program did.
  SetDeliveryHooks(nullptr);
  AddUser("example.com", "carl");
  store::UserRecord exe;
  exe.SetByte(uo::kAccountType, store::kExecutableAccount);
  exe.SetText(uo::kAliases, store::kAliasesCapacity, "robot");
  exe.SetText(1028, 127, "carl@example.com");
  ASSERT_TRUE(store::WriteUserRecord(store::LookupDomainIndex("example.com", true), exe, -1, false));
  Connection c = Message("<bob@remote.org>", "Subject: x\r\n\r\nHi\r\n.\r\n");
  SetRecipients(c, "<robot@example.com>");
  EXPECT_TRUE(DeliverMessage(c, false));
  EXPECT_EQ(Mailbox("example.com", "carl").size(), 1u);
  // Puts the recording hooks back for the rest of the fixture's life; TearDown then restores the
  // ones from before SetUp.
  SetDeliveryHooks(&hooks_);
}

TEST_F(LocalDeliveryTest, AnErrorForOneRecipientLeavesTheOthersServed) {
  AddUser("example.com", "ann");
  store::UserRecord list;
  list.SetByte(uo::kAccountType, store::kMailingList);
  list.SetText(uo::kAliases, store::kAliasesCapacity, "broken");
  ASSERT_TRUE(store::WriteUserRecord(store::LookupDomainIndex("example.com", true), list, -1, false));
  Connection c = Message("<bob@remote.org>", "Subject: x\r\n\r\nHi\r\n.\r\n");
  // The failing list stands first, so both the local and the remote recipient are served after the
  // exception was caught.
  SetRecipients(c, "<broken@example.com>;<ann@example.com>;<x@remote.org>");
  SetRecipientDsn(c, 0, DsnKind::kNotify, "SUCCESS");
  EXPECT_FALSE(DeliverMessage(c, false));
  // The log line joins the recipient as listed with the text of the exception.
  EXPECT_EQ(LogCount("Delivery to <broken@example.com> failed: list file unreadable"), 1u);
  EXPECT_EQ(Mailbox("example.com", "ann").size(), 1u);
  auto queue = Queue();
  ASSERT_EQ(queue.size(), 1u) << "the remote recipient; no notice for the failed one";
  EXPECT_NE(queue.begin()->second.find("To: <x@remote.org>"), std::string::npos);
}

TEST_F(LocalDeliveryTest, NotReadyContextIsOnlyReset) {
  Connection c = Message("<bob@remote.org>", "Subject: x\r\n\r\nHi\r\n.\r\n");
  // Fills the fields by hand instead of through SetRecipients, so the context holds a recipient
  // but never becomes ready.
  c.recipients = "<ann@example.com>;";
  c.recipient_count = 1;
  EXPECT_TRUE(DeliverMessage(c, true));
  // Deletion was asked for, yet a context that is not ready is reset before its file is touched.
  EXPECT_TRUE(base::ExistsForTest(root() + "/in.eml")) << "nothing was done, the file stays";
  EXPECT_TRUE(c.recipients.empty());
}

// The default folder settings are relative ("temp\\", "mail\\"): a host
// run from any working folder, one it cannot write included, must deliver,
// edit headers and queue in the installation exactly as from there.
TEST_F(LocalDeliveryTest, RelativeFolderSettingsLieInTheInstallationWhateverTheWorkingFolder) {
  // X-Envelope-To makes delivery edit the header, which brings the temporary folder into play
  // along with the mail and queue folders.
  AddUser("example.com", "ann", [](store::UserRecord& r) { r.SetByte(uo::kXEnvelopeTo, 1); });
  SetSettingTextForTest(22, "temp\\");
  SetSettingTextForTest(23, "mail\\");
  store::ApplySettingDefaults();
  // The queue is looked for below the relative mail folder set above, not in the folder that
  // Queue() reads.
  const std::string queue = root() + "/mail/forward";
  const std::string elsewhere = root() + "/elsewhere";
  const std::string gone = root() + "/gone";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);

  struct Run {
    const char* what;
    std::string cwd;
    bool remove_cwd;  // a working folder that no longer exists: nothing can be written there
  };
  // The run from the installation comes first because its files are the reference for the other
  // two.
  const Run runs[] = {{"from the installation", root(), false},
                      {"from another working folder", elsewhere, false},
                      {"from a working folder it cannot write", gone, true}};
  std::map<std::string, std::string> first_mailbox, first_queue;
  for (const Run& run : runs) {
    SCOPED_TRACE(run.what);
    // Removes the files of the previous run, since each run must leave exactly one message in the
    // mailbox and one in the queue.
    for (const auto& [name, text] : Mailbox("example.com", "ann")) std::remove((MailboxDir("example.com", "ann") + name).c_str());
    for (const auto& [name, text] : base::FileTreeForTest(queue)) std::remove((queue + name).c_str());
    Connection c = Message("<bob@remote.org>", "Subject: where\r\n\r\nbody\r\n.\r\n");
    SetRecipients(c, "<ann@example.com>;<rex@remote.org>");
    // The working folder belongs to the whole process, so the delivery runs in a child and the
    // test itself stays where it was.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The codes 3 and 4 tell a failed setup from a failed delivery, which gives 1. _exit ends
      // the child without running the test program's exit handlers or writing its buffered output
      // a second time.
      if (chdir(run.cwd.c_str()) != 0) _exit(3);
      if (run.remove_cwd && rmdir(run.cwd.c_str()) != 0) _exit(4);
      _exit(DeliverMessage(c, false) ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit code has a meaning only when the child ended by itself; a crash in the delivery
    // stops the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "got a failed delivery, want success";

    // File names may differ between runs, so texts are stored under running numbers ("0", "1") and
    // the maps can be compared directly.
    std::map<std::string, std::string> mailbox;
    for (const auto& [name, text] : Mailbox("example.com", "ann")) mailbox[std::to_string(mailbox.size())] = text;
    std::map<std::string, std::string> queued;
    for (const auto& [name, text] : base::FileTreeForTest(queue)) {
      if (name.ends_with(".tmp")) queued[std::to_string(queued.size())] = text;
    }
    ASSERT_EQ(mailbox.size(), 1u);
    EXPECT_NE(mailbox.begin()->second.find("X-Envelope-To: <ann@example.com>\r\n"), std::string::npos)
        << "the header edit was dropped: " << mailbox.begin()->second;
    ASSERT_EQ(queued.size(), 1u) << "got no queue file in the installation's queue folder";
    EXPECT_NE(queued.begin()->second.find("To: <rex@remote.org>\r\n"), std::string::npos);
    if (!run.remove_cwd) {
      // A run from the installation rightly writes below its working folder, so for that run the
      // unused folder is checked instead. The removed folder is left out, as there is nothing to
      // list.
      EXPECT_TRUE(base::FileTreeForTest(run.cwd == root() ? elsewhere : run.cwd).empty())
          << "something was written into the working folder";
    }
    if (first_mailbox.empty()) {
      first_mailbox = mailbox;
      first_queue = queued;
    } else {
      EXPECT_EQ(mailbox, first_mailbox) << "the mailbox differs from a run in the installation";
      EXPECT_EQ(queued, first_queue) << "the queue differs from a run in the installation";
    }
  }
}

}  // namespace
}  // namespace delivery
