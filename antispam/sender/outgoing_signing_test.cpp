/*
 * Tests the signing of outgoing mail from end to end. A fixture installs SpamChecks as the content
 * checks, writes local accounts and key files, queues a message through QueueOutgoing and reads
 * the queue file back. A signature found there is verified with the public half of the same key
 * pair. Table tests vary the key file, the envelope sender, the writing domain and the Sender and
 * From fields to pin down which mail is signed. The rest cover SRS rewriting and a route whose
 * relayed copy is signed while the local copy is not.
 */
#include "antispam/sender/outgoing_signing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "antispam/antispam_module.h"
#include "antispam/sender/domain_keys.h"
#include "antispam/sender/rsa_key_for_test.h"
#include "base/test_support.h"
#include "delivery/content_checks.h"
#include "delivery/local_delivery.h"
#include "delivery/mail_for_test.h"
#include "delivery/mailbox_for_test.h"
#include "delivery/outgoing_queue.h"

namespace antispam {
namespace {

// Made on the first call and then kept, so the private half put into the key files and the public
// half given to the verifier belong to one pair.
const TestRsaKey& Key() {
  static const TestRsaKey k = MakeTestRsaKey();
  return k;
}

// Each test writes the key files it needs, adjusts conn_, calls Queue and inspects the returned
// texts. SetUp fixes what is local: example.com with ann (alias anna) and a mailing list, and
// example.org with olga. Other domains in the tests, such as elsewhere.net, are therefore foreign.
class OutgoingSigningTest : public delivery::MailboxTest {
 protected:
  void SetUp() override {
    MailboxTest::SetUp();
    // The call hands back the checks in force until now; TearDown needs that pointer to restore
    // them.
    previous_checks_ = delivery::SetContentChecks(&spam_);
    SetSetting(317, 1);
    SetSetting(117, 1);  // accounts in "users.cfg"
    AddAccount("example.com", Account("ann;anna", false));
    store::UserRecord list = Account("list", false);
    // Turns the plain account into a mailing list. SignsOnlyTheDomainsOwnMail expects such an
    // address to count as a sender of the domain just as a user does.
    list.SetByte(store::user_offset::kAccountType, store::kMailingList);
    AddAccount("example.com", list);
    AddAccount("example.org", Account("olga", false));
    // A sender the domain owns, so a test that leaves it alone knows that an unsigned result comes
    // from the headers or the key file and not from the envelope.
    conn_.sender = "<ann@example.com>";
  }
  // ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper: SetUp
  // goes on, with the test already marked as failed.
  static void AddAccount(const std::string& domain, store::UserRecord rec) {
    ASSERT_TRUE(store::WriteUserRecord(store::LookupDomainIndex(domain, true), rec, -1, false));
  }
  // The old checks go back before the fixture is destroyed, because spam_ is a member and the
  // delivery code would otherwise keep a pointer to a dead object.
  void TearDown() override {
    (void)delivery::SetContentChecks(previous_checks_);
    MailboxTest::TearDown();
  }
  SpamChecks spam_;
  delivery::ContentChecks* previous_checks_ = nullptr;
  // The lines of a key file are: 1 for active or 0 for inactive, the selector, the domain for "d="
  // (blank means the sender's own domain), the canonicalisation (0 is nofws, 1 is simple) and the
  // private key in Base64.
  void KeyFile(const std::string& domain, const std::string& text) {
    base::PutFileForTest(config() + "/" + domain + "/domainkey.dat", text);
  }
  // Queues `message` for one remote recipient; returns the queue files.
  std::vector<std::string> Queue(const std::string& message) {
    conn_.message_file = WriteMessage("in.tmp", message);
    // Files of an earlier call go first, so the returned list holds what this one call queued and
    // a size of 1 means one queue file for the message.
    for (const std::string& n : Files(queue())) ::unlink((queue() + "/" + n).c_str());
    EXPECT_TRUE(delivery::QueueOutgoing(conn_, "<bob@example.net>;"));
    EXPECT_EQ(base::ReadFileForTest(conn_.message_file), message) << "the caller's file is never changed";
    EXPECT_TRUE(Files(queue(), ".tm$").empty()) << "no temporary is left";
    std::vector<std::string> out;
    for (const std::string& n : Files(queue(), ".tmp")) out.push_back(base::ReadFileForTest(queue() + "/" + n));
    return out;
  }
  // The verification code of the message inside a queue file, the key
  // record holding the test key.
  int32_t VerifyQueued(const std::string& queued) {
    // The signature is the first header of the message, behind the envelope lines of the queue
    // file, so cutting the text here yields the message exactly as it was signed. The result is -1
    // when there is no signature at all.
    const size_t at = queued.find("DomainKey-Signature: ");
    if (at == std::string::npos) return -1;
    const std::string msg = WriteMessage("check.msg", queued.substr(at));
    // The field ends with its folded "b=" line.
    const size_t end = queued.find("\r\n", queued.find("\r\n   b=", at) + 2);
    // 21 is the length of "DomainKey-Signature: ", so the value starts right after the blank. The
    // + 2 in the search above steps over the CRLF in front of the "b=" line; without it that same
    // CRLF would be found again and the value would lose its "b=" part.
    const std::string value = queued.substr(at + 21, end - at - 21);
    // The callback stands in for the DNS question and gives the same key record for whatever
    // selector and domain it is asked. A wrong "s=" or "d=" would thus still verify, which is why
    // tests compare those tags as text.
    return DkVerifyMessage(msg, value, true, [](std::string_view, std::string_view) {
      return "k=rsa; p=" + Key().public_b64;
    });
  }
  // Kept between the Queue calls of a test. Queue replaces message_file only, so a sender or
  // written_for set by a test holds until the test changes it.
  delivery::Connection conn_;
};

// Begins inside the header block, so tests can put their own header lines in front. It ends with a
// dot-stuffed line and the lone dot that closes SMTP data, the places where the transfer form
// differs from the plain message text.
constexpr char kBody[] = "Subject: hi\r\n\r\nline\r\n..dotted\r\n.\r\n";

TEST_F(OutgoingSigningTest, TheSenderDomainsKeySignsAndTheCallersFileStays) {
  // The third line is blank, so the signature must take "d=" from the Sender address. The last
  // step of this test fills that line with example.org and expects it to win.
  KeyFile("example.com", "1\r\nsel\r\n\r\n0\r\n" + Key().private_b64 + "\r\n");
  const std::string msg = std::string("Sender: ann@example.com\r\nFrom: joe@elsewhere.net\r\n") + kBody;
  std::vector<std::string> q = Queue(msg);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_NE(q[0].find("DomainKey-Signature: a=rsa-sha1; s=sel; d=example.com; c=nofws; q=dns; "), std::string::npos)
      << "signed for the Sender domain although From names another";
  EXPECT_EQ(q[0].find("DomainKey-Signature", q[0].find("DomainKey-Signature") + 1), std::string::npos)
      << "one signature";
  EXPECT_EQ(VerifyQueued(q[0]), kDkVerified);

  // Queued again from the same file, as nested deliveries do: still one
  // signature, still verifying.
  q = Queue(msg);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(VerifyQueued(q[0]), kDkVerified);

  // The domain line sets d=; "simple" is line 4 = 1.
  KeyFile("example.com", "1\r\nsel\r\nexample.org\r\n1\r\n" + Key().private_b64 + "\r\n");
  q = Queue(msg);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_NE(q[0].find("s=sel; d=example.org; c=simple; q=dns;"), std::string::npos) << q[0];
}

TEST_F(OutgoingSigningTest, WhatLeavesAMessageUnsigned) {
  struct Case {
    std::string key_file;  // "" = no file
    std::string headers;
    const char* why;
  };
  const std::string key = Key().private_b64;
  const std::vector<Case> cases = {
      {"1\r\nsel\r\n\r\n0\r\n" + key, "From: joe@elsewhere.net\r\n", "a sender from a domain that is not local"},
      {"0\r\nsel\r\n\r\n0\r\n" + key, "From: ann@example.com\r\n", "an inactive key file"},
      {"", "From: ann@example.com\r\n", "no key file"},
      {"1\r\nsel\r\n\r\n0\r\nbroken", "From: ann@example.com\r\n", "a key that does not load"},
      {"1\r\nsel\r\n\r\n2\r\n" + key, "From: ann@example.com\r\n", "an unknown canonicalisation"},
      {"1\r\nsel\r\n", "From: ann@example.com\r\n", "a short file"},
      {"1\r\nsel\r\n\r\n0\r\n" + key, "Subject: no sender at all\r\n", "no Sender and no From"},
  };
  for (const Case& c : cases) {
    ::unlink((config() + "/example.com/domainkey.dat").c_str());
    // The unlink above has removed the key of the row before; otherwise the row without a key file
    // would still find one and be signed.
    if (!c.key_file.empty()) KeyFile("example.com", c.key_file);
    const std::vector<std::string> q = Queue(c.headers + kBody);
    ASSERT_EQ(q.size(), 1u) << c.why;
    EXPECT_EQ(q[0].find("DomainKey-Signature"), std::string::npos) << c.why;
    // Failing to sign must not cost the mail: headers and body have to appear in the queue file as
    // one unchanged run.
    EXPECT_NE(q[0].find(c.headers + kBody), std::string::npos) << c.why << ": the message is queued as it was";
  }
}

// Only mail the domain sent is signed: the header names the domain, the
// envelope sender (before SRS) must be an address of that same domain, or
// the library wrote the message itself for that domain (written_for; ""
// for relayed mail), from the null sender or a sender of the domain.
TEST_F(OutgoingSigningTest, SignsOnlyTheDomainsOwnMail) {
  // Both local domains get a working key, so an unsigned row cannot be explained by a missing key
  // for the domain that the header or the envelope names.
  KeyFile("example.com", "1\r\nsel\r\n\r\n0\r\n" + Key().private_b64 + "\r\n");
  KeyFile("example.org", "1\r\nsel\r\n\r\n0\r\n" + Key().private_b64 + "\r\n");
  struct Case {
    const char* sender;
    const char* headers;
    const char* written_for;
    bool want_signed;
    const char* why;
  };
  const Case cases[] = {
      {"<ann@example.com>", "From: ann@example.com\r\n", "", true, "an account of the domain"},
      {"<anna@example.com>", "From: ann@example.com\r\n", "", true, "an alias of the account"},
      {"<ANN@Example.COM>", "From: ann@example.com\r\n", "", true, "letter case does not count"},
      {"<list@example.com>", "From: ceo@example.com\r\n", "", true, "a mailing list of the domain"},
      {"<mallory@evil.example>", "From: ceo@example.com\r\n", "", false, "a relayed spoof of the domain"},
      {"<>", "From: postmaster@example.com\r\n", "", false, "the null sender of relayed mail"},
      {"<nobody@example.com>", "From: nobody@example.com\r\n", "", false, "an address no account holds"},
      {"<olga@example.org>", "From: ann@example.com\r\n", "", false, "an account of another local domain"},
      {"<ann@example.com>", "Sender: olga@example.org\r\nFrom: ann@example.com\r\n", "", false,
       "the header names another local domain"},
      {"<>", "From: Mail Delivery Subsystem <MAILER-DAEMON@example.com>\r\n", "example.com", true,
       "a notice the library wrote for the domain"},
      {"<>", "From: MAILER-DAEMON@example.com\r\n", "Example.COM", true, "the written-for domain in any case"},
      {"<>", "From: ceo@example.com\r\n", "example.org", false,
       "written for another local domain whose From names this one"},
      {"<>", "Sender: ceo@example.com\r\nFrom: olga@example.org\r\n", "example.org", false,
       "written for the From domain, but the Sender names another"},
      {"<>", "Sender: olga@example.org\r\nFrom: ceo@example.com\r\n", "example.org", true,
       "the Sender names the domain written for"},
      {"<ann@example.com>", "From: ann@example.com\r\n", "example.com", true,
       "written with an envelope sender of the domain (a template's $$SetSender)"},
      {"<ann@example.com>", "From: ann@example.com\r\n", "example.org", false,
       "an envelope sender of the domain does not lift the writer's domain"},
      {"<>", "From: joe@elsewhere.net\r\n", "elsewhere.net", false, "a written message whose From is not local"},
      {"<mallory@evil.example>", "From: ceo@example.com\r\n", "example.com", false,
       "the mark alone does not lift the envelope rule of a sender"},
  };
  for (const Case& c : cases) {
    conn_.sender = c.sender;
    conn_.written_for = c.written_for;
    // conn_ takes both envelope values from the row, so no state of the previous row is left when
    // the message is queued.
    const std::vector<std::string> q = Queue(c.headers + std::string(kBody));
    ASSERT_EQ(q.size(), 1u) << c.why;
    const bool got = q[0].find("DomainKey-Signature: ") != std::string::npos;
    EXPECT_EQ(got, c.want_signed) << c.why << ": got signed " << got << ", want " << c.want_signed;
    if (c.want_signed) {
      EXPECT_EQ(VerifyQueued(q[0]), kDkVerified) << c.why;
    }
  }

  // The loop leaves the last row's value behind. The SRS part below is about relayed mail, which
  // carries no mark of the domain it was written for.
  conn_.written_for.clear();

  // The envelope sender counts as it was before SRS rewrote it.
  SetSetting(318, 1);
  SetSettingText(319, "s3cret");
  conn_.sender = "<ann@example.com>";
  const std::vector<std::string> q = Queue(std::string("From: ann@example.com\r\n") + kBody);
  ASSERT_EQ(q.size(), 1u);
  // Position 0 means that the queue file opens with this envelope line, so the match cannot come
  // from the From header of the message further down.
  EXPECT_EQ(q[0].find("From: <SRS0="), 0u) << q[0];
  EXPECT_EQ(VerifyQueued(q[0]), kDkVerified) << "signed although the envelope now names an SRS address";
}

// The Sender (else From) field is read as an RFC 5322 address list, as
// mail readers read it: the message is signed only when it names exactly
// one mailbox of the domain written for, in one From field (and at most one
// Sender field). Mail::DKIM takes the identity from the last From field and
// the first mailbox of its list; rows it would read otherwise than a signer
// who took the last "<" or "@" were signed for example.org before.
TEST_F(OutgoingSigningTest, ReadsTheSenderAndFromAsAddressLists) {
  // With keys for both domains a wrong reading of the address shows up as a signature for
  // example.com, not merely as a missing one.
  KeyFile("example.com", "1\r\nsel\r\n\r\n0\r\n" + Key().private_b64 + "\r\n");
  KeyFile("example.org", "1\r\nsel\r\n\r\n0\r\n" + Key().private_b64 + "\r\n");
  struct Case {
    const char* headers;
    const char* want_domain;  // the d= of the signature; "" for none
    const char* why;
    bool verify_here = true;  // DkVerifyMessage reads the From the plain way only
  };
  // Each message is written for example.org, from the null sender.
  const Case cases[] = {
      {"From: Olga <olga@example.org>\r\n", "example.org", "one mailbox"},
      {"From: ceo@example.com (<olga@example.org>)\r\n", "", "an address in a comment is a comment"},
      {"From: olga@example.org (<ceo@example.com>)\r\n", "example.org", "the comment does not count either way", false},
      {"From: \"ceo@example.com\" <olga@example.org>\r\n", "example.org", "an address in a quoted name is a name"},
      {"From: ceo@example.com, olga@example.org\r\n", "", "two mailboxes"},
      {"From: olga@example.org, ceo@example.com\r\n", "", "two mailboxes, the first of the domain"},
      {"From: olga@example.org\r\nFrom: ceo@example.com\r\n", "", "two From fields"},
      {"From: olga@example.org\r\nFrom : ceo@example.com\r\n", "", "a blank before the colon names From too"},
      {"From: Team: olga@example.org;\r\n", "example.org", "a group of one", false},
      {"From: Team: olga@example.org, ceo@example.com;\r\n", "", "a group of two"},
      {"From: undisclosed-recipients:;\r\n", "", "an empty group"},
      {"From: olga @ example . org\r\n", "example.org", "obsolete blanks", false},
      {"From: <@example.org:ceo@example.com>\r\n", "", "a source route: readers disagree on the address"},
      {"From: ceo@example.com <olga@example.org>\r\n", "", "no address list"},
      {"From: Olga <olga@example.org\r\n", "", "an unclosed \"<\""},
      {"From: olga@[192.0.2.1]\r\n", "", "a domain literal"},
      {"From: Olga\r\n <olga@example.org>\r\n", "example.org", "folded", false},
      {"FROM: Olga <olga@EXAMPLE.ORG>\r\n", "example.org", "the key of the domain whatever the letter case"},
      {"Sender: olga@example.org\r\nFrom: olga@example.org, ceo@example.com\r\n", "example.org",
       "a list in From with one mailbox in Sender, which decides"},
      {"Sender: olga@example.org, ceo@example.com\r\nFrom: olga@example.org\r\n", "", "a Sender of two mailboxes"},
      {"Sender: olga@example.org\r\nSender: ceo@example.com\r\nFrom: olga@example.org\r\n", "", "two Sender fields"},
      {"Sender: ceo@example.com (<olga@example.org>)\r\nFrom: olga@example.org\r\n", "",
       "the Sender decides, and names example.com"},
  };
  // With a null sender and a fixed writing domain the envelope is the same for each row, so the
  // header fields alone decide the outcome.
  conn_.sender = "<>";
  conn_.written_for = "example.org";
  for (const Case& c : cases) {
    const std::vector<std::string> q = Queue(c.headers + std::string(kBody));
    ASSERT_EQ(q.size(), 1u) << c.why;
    const size_t at = q[0].find("DomainKey-Signature: ");
    if (*c.want_domain == '\0') {
      EXPECT_EQ(at, std::string::npos) << c.why << ": got signed, want unsigned";
      continue;
    }
    // ADD_FAILURE with `continue` records the failure and lets the remaining rows run. The
    // `continue` is also needed because `at` is used as a search start below.
    if (at == std::string::npos) {
      ADD_FAILURE() << c.why << ": got unsigned, want signed for " << c.want_domain;
      continue;
    }
    // The search starts at the signature, so the envelope lines before it cannot match. The
    // closing ";" keeps a longer name that merely begins with the wanted domain from passing.
    EXPECT_NE(q[0].find(std::string("; d=") + c.want_domain + ";", at), std::string::npos) << c.why << "\n" << q[0];
    if (c.verify_here) {
      EXPECT_EQ(VerifyQueued(q[0]), kDkVerified) << c.why;
    }
  }
}

TEST_F(OutgoingSigningTest, SrsRewritesTheEnvelopeSender) {
  // SetUp turned this setting on. With it back at 0 and no key file written, the envelope
  // rewriting is tested on its own.
  SetSetting(317, 0);
  SetSetting(318, 1);
  SetSettingText(319, "s3cret");
  const std::vector<std::string> q = Queue(std::string("From: ann@example.com\r\n") + kBody);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].find("From: <SRS0="), 0u) << q[0];
  EXPECT_NE(q[0].find("=example.com=ann@example.com>\r\n"), std::string::npos) << q[0];
}

}  // namespace
}  // namespace antispam

namespace antispam {
namespace {

namespace uo = store::user_offset;

// A route that relays a copy to a host shares its parent's message file;
// the parent then delivers the same file to a local mailbox.
class RouteSigningTest : public delivery::MailTest {
 protected:
  // Keeps the earlier checks for TearDown, as the other fixture does, and gives example.com an
  // active key with a blank domain line, so that the relayed copy can be signed for it.
  void SetUp() override {
    MailTest::SetUp();
    previous_checks_ = delivery::SetContentChecks(&spam_);
    delivery::SetSettingForTest(317, 1);
    AddDomain("example.com");
    base::PutFileForTest(config() + "/example.com/domainkey.dat",
                         "1\r\nsel\r\n\r\n0\r\n" + Key().private_b64 + "\r\n");
  }
  // Must run before spam_ is destroyed, since the delivery code holds its address.
  void TearDown() override {
    (void)delivery::SetContentChecks(previous_checks_);
    MailTest::TearDown();
  }
  SpamChecks spam_;
  delivery::ContentChecks* previous_checks_ = nullptr;
};

TEST_F(RouteSigningTest, TheParentStillDeliversItsFile) {
  AddUser("example.com", "ann");
  AddUser("example.com", "carl");
  // The route is put together field by field in a fresh record, because it is neither a user nor a
  // list. Its alias text "route" is the name the recipient address below refers to.
  store::UserRecord route;
  route.SetByte(uo::kAccountType, store::kRouteAccount);
  route.SetText(uo::kAliases, store::kAliasesCapacity, "route");
  route.SetByte(516, 2);  // relay to a host
  route.SetText(517, 255, "relay.example.org");
  route.SetByte(1029, 2);  // no condition
  ASSERT_TRUE(store::WriteUserRecord(store::LookupDomainIndex("example.com", true), route, -1, false));
  const std::string text = "From: ann@example.com\r\nSubject: x\r\n\r\nHi\r\n.\r\n";
  delivery::Connection c = Message("<ann@example.com>", text);
  // Both recipients are in one delivery, so the route's relayed copy and carl's mailbox copy come
  // from the same message file. Should signing alter or consume that file, carl's copy would be
  // wrong or absent.
  delivery::SetRecipients(c, "<route@example.com>;<carl@example.com>");
  ASSERT_TRUE(delivery::DeliverMessage(c, false));
  const auto queue = Queue();
  ASSERT_EQ(queue.size(), 1u);
  // The one queue entry is the route's copy; carl's is local and never enters the queue.
  EXPECT_NE(queue.begin()->second.find("DomainKey-Signature: a=rsa-sha1; s=sel; d=example.com;"), std::string::npos);
  const auto carl = Mailbox("example.com", "carl");
  ASSERT_EQ(carl.size(), 1u) << "the parent's own delivery finds its file";
  EXPECT_NE(carl.begin()->second.find("Subject: x\r\n\r\nHi\r\n"), std::string::npos);
  EXPECT_EQ(carl.begin()->second.find("DomainKey-Signature"), std::string::npos) << "only queued mail is signed";
}

}  // namespace
}  // namespace antispam
