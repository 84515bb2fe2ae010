// DomainKeys against Mail::DKIM (tests/dkim_check.pl), both asking dnsmasq
// on a free loopback port for the key records (dns_peer.h). Keys of 1024,
// 1056 and 2048 bits are made by the openssl program; the 2048-bit record
// is served in several TXT strings. What we sign Mail::DKIM verifies as
// "pass"; what Mail::DKIM signs (with and without "h=") verifies here; key
// records with "g=" patterns give the same verdict on both sides. On the
// road of the outgoing queue, a forward relays a spoof of the local domain
// unsigned and a local sender's mail signed, which Mail::DKIM passes; what
// the system writes itself with the null sender (notices, replies,
// warnings, virus reports) leaves signed, relayed null-sender mail not; an
// automatic reply whose From or Sender names another hosted domain, or
// names a list or a second From field, leaves unsigned; what the server
// writes From its bounce address about an account of another hosted
// domain leaves signed for the primary domain.
// Under CI=true a missing dnsmasq, openssl or Mail::DKIM fails.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "antispam/antispam_module.h"
#include "antispam/rules/rule_scoring.h"
#include "antispam/rules/rule_set.h"
#include "antispam/sender/domain_keys.h"
#include "antispam/sender/outgoing_signing.h"
#include "antivirus/virus_reports.h"
#include "base/test_support.h"
#include "delivery/content_checks.h"
#include "delivery/download/download_checks.h"
#include "delivery/filters/content_filters.h"
#include "delivery/filters/filters_for_test.h"
#include "delivery/local_delivery.h"
#include "delivery/mail_for_test.h"
#include "delivery/outgoing_queue.h"
#include "delivery/user_delivery.h"
#include "net/dns_config.h"
#include "net/dns_resolver.h"
#include "net/mailbox_client.h"
#include "tests/dns_peer.h"

namespace antispam {
namespace {

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The flat stored form of a message as SMTP carries it: without the final
// "." line and with doubled leading dots undone.
std::string Unstuffed(const std::string& stored) {
  std::string out;
  size_t pos = 0;
  while (pos < stored.size()) {
    size_t end = stored.find('\n', pos);
    end = end == std::string::npos ? stored.size() : end + 1;
    std::string line = stored.substr(pos, end - pos);
    pos = end;
    if (line == ".\r\n" && pos == stored.size()) break;
    if (!line.empty() && line[0] == '.') line.erase(0, 1);
    out += line;
  }
  return out;
}

struct Key {
  std::string selector, pem_file, pem, p;
};

bool PeersMissing() {
  return dns_peer::DnsmasqPeer::Program().empty() || dns_peer::FindProgram("openssl").empty() ||
         base::CommandOutputForTest("perl -MMail::DKIM::Verifier -e 'print 1' 2>/dev/null") != "1";
}

// An RSA key of `bits` made by the openssl program in `dir`: its PKCS#1
// PEM and the Base64 of its public key's DER (a key record's "p").
Key MakeKey(const std::string& dir, const std::string& selector, unsigned bits) {
  Key k;
  k.selector = selector;
  k.pem_file = dir + "/" + k.selector + ".pem";
  base::CommandOutputForTest("openssl genrsa -traditional -out " + k.pem_file + " " + std::to_string(bits) +
                             " 2>/dev/null");
  k.pem = base::ReadFileForTest(k.pem_file);
  k.p = Trimmed(base::CommandOutputForTest("openssl rsa -in " + k.pem_file +
                                           " -pubout -outform DER 2>/dev/null | base64 -w0"));
  return k;
}

// What Mail::DKIM makes of the message file `file` (flat, as sent), asking
// the dnsmasq on `port`: "pass", "fail (...)", "none", ...
std::string MailDkimVerdictAt(uint16_t port, const std::string& file) {
  return Trimmed(base::CommandOutputForTest("perl " MAILSUITE_DKIM_CHECK " verify " + std::to_string(port) + " " +
                                            file));
}

// The key record patterns "g=" of the granularity table: the sender's
// local part is "ann".
const std::vector<std::string> kGranularities = {"*", "a*", "*n", "a*n", "an*", "ann*", "ann", "",
                                                 "b*", "*x", "an*nn", "bob", "a*n*"};

class DomainKeysPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    missing_ = PeersMissing();
    if (missing_) return;
    dir_ = new base::TempDirForTest;
    for (unsigned bits : {1024u, 1056u, 2048u}) {
      keys_.push_back(MakeKey(dir_->path(), "k" + std::to_string(bits), bits));
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    keys_.clear();
  }
  void SetUp() override {
    if (missing_) {
      if (dns_peer::InCI()) FAIL() << "dnsmasq, openssl or Mail::DKIM is missing under CI (scripts/deps.sh)";
      GTEST_SKIP() << "dnsmasq, openssl or Mail::DKIM is not installed";
    }
    std::vector<std::string> records = {"--local=/sample.test/"};
    for (const Key& k : keys_) {
      ASSERT_FALSE(k.p.empty()) << k.selector;
      // Strings of at most 200 bytes: the 2048-bit record needs two.
      std::string rec = "--txt-record=" + k.selector + "._domainkey.sample.test";
      const std::string text = "k=rsa; p=" + k.p;
      for (size_t i = 0; i < text.size(); i += 200) rec += "," + text.substr(i, 200);
      records.push_back(rec);
    }
    // The 1024-bit key again under one selector per granularity pattern.
    for (size_t i = 0; i < kGranularities.size(); ++i) {
      records.push_back("--txt-record=g" + std::to_string(i) + "._domainkey.sample.test,k=rsa; g=" +
                        kGranularities[i] + "; p=" + keys_[0].p);
    }
    std::string why;
    ASSERT_TRUE(peer_.Start(records, &why)) << why;
    net::CreateDNSCache();
    net::ResetDNSDownState();
    net::SetDNSServers(false, 1, 2, "127.0.0.1:" + std::to_string(peer_.port()));
  }
  void TearDown() override { net::SetDNSServers(false, 1, 5, ""); }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_->path() + "/" + name;
    base::WriteFileForTest(path, text);
    return path;
  }
  std::string MailDkimVerdict(const std::string& file) { return MailDkimVerdictAt(peer_.port(), file); }

  static inline bool missing_ = false;
  static inline base::TempDirForTest* dir_ = nullptr;
  static inline std::vector<Key> keys_;
  dns_peer::DnsmasqPeer peer_;
};

// A stored (dot-stuffed, flat) message: a folded header, body lines that
// begin with ".", blanks to squeeze and trailing empty lines.
const std::string kStored =
    "From: Ann Example <ann@sample.test>\r\nTo: bob@example.net\r\nSubject: a subject\r\n\tfolded once\r\n"
    "Date: Tue, 15 Dec 2026 12:00:00 +0000\r\n\r\nHello   world\r\n..starts with a dot\r\n...two\r\n\tTabbed\r\n"
    "\r\n\r\n.\r\n";

TEST_F(DomainKeysPeerTest, WhatWeSignMailDkimPasses) {
  for (const Key& k : keys_) {
    for (DkCanon canon : {DkCanon::kNofws, DkCanon::kSimple}) {
      for (const std::string h : {"", "From:Subject:To"}) {
        SCOPED_TRACE(k.selector + (canon == DkCanon::kNofws ? " nofws" : " simple") + " h=" + h);
        const std::string in = Write("stored.msg", kStored);
        auto out = DkSignMessage(in, k.selector, "sample.test", k.pem, canon, h, true, dir_->path() + "/signed.msg");
        ASSERT_TRUE(out.ok()) << out.error().message;
        const std::string sent = Write("sent.msg", Unstuffed(base::ReadFileForTest(*out)));
        EXPECT_EQ(MailDkimVerdict(sent), "pass");
      }
    }
  }
}

TEST_F(DomainKeysPeerTest, WhatMailDkimSignsVerifiesHere) {
  const std::string plain = Unstuffed(kStored);
  const std::string in = Write("plain.msg", plain);
  for (const Key& k : keys_) {
    for (const char* method : {"nofws", "simple"}) {
      for (const char* headers : {"-", "From:To:Subject"}) {
        SCOPED_TRACE(k.selector + " " + method + " h=" + headers);
        const std::string signed_text =
            base::CommandOutputForTest("perl " MAILSUITE_DKIM_CHECK " sign " + k.pem_file + " " + k.selector +
                                       " sample.test " + method + " " + headers + " " + in);
        ASSERT_EQ(signed_text.rfind("DomainKey-Signature: ", 0), 0u) << signed_text;
        const size_t end = signed_text.find("\r\nFrom:");
        ASSERT_NE(end, std::string::npos);
        const std::string value = signed_text.substr(21, end - 21);
        const std::string file = Write("theirs.msg", signed_text);
        EXPECT_EQ(DkVerifyMessage(file, value, false), kDkVerified) << "through the DNS road";
        // The same message stored dot-stuffed, as the server keeps it.
        std::string stored;
        size_t pos = 0;
        while (pos < signed_text.size()) {
          size_t e = signed_text.find('\n', pos);
          e = e == std::string::npos ? signed_text.size() : e + 1;
          const std::string line = signed_text.substr(pos, e - pos);
          stored += (line[0] == '.' ? "." : "") + line;
          pos = e;
        }
        stored += ".\r\n";
        EXPECT_EQ(DkVerifyMessage(Write("stored.msg", stored), value, true), kDkVerified) << "dot-stuffed";
        std::string tampered = signed_text;
        tampered.replace(tampered.find("Hello"), 5, "Jello");
        EXPECT_EQ(DkVerifyMessage(Write("tampered.msg", tampered), value, false), kDkNotVerified);
      }
    }
  }
  EXPECT_EQ(DkGetKeyRecord("none", "sample.test"), "") << "no record";
  EXPECT_EQ(DkGetKeyRecord("k2048", "sample.test"), "k=rsa; p=" + keys_[2].p + "\r\n") << "strings joined";
}

// A key record's "g=" is a pattern over the sender's local part: "g=*",
// the form many domains publish, and "g=a*" verify here as Mail::DKIM
// verifies them, and so does every other row of the table.
TEST_F(DomainKeysPeerTest, GranularityPatternsAsMailDkimReadsThem) {
  const std::string in = Write("stored.msg", kStored);  // From: ann@sample.test
  struct Want {
    const char* g;
    bool verifies;
  };
  const Want wants[] = {{"*", true},  {"a*", true},  {"*n", true},     {"a*n", true}, {"an*", true},
                        {"ann*", true}, {"ann", true}, {"", true},      {"b*", false}, {"*x", false},
                        {"an*nn", false}, {"bob", false}, {"a*n*", false}};
  ASSERT_EQ(std::size(wants), kGranularities.size());
  for (size_t i = 0; i < kGranularities.size(); ++i) {
    SCOPED_TRACE("g=" + kGranularities[i]);
    ASSERT_EQ(kGranularities[i], wants[i].g);
    auto out = DkSignMessage(in, "g" + std::to_string(i), "sample.test", keys_[0].pem, DkCanon::kNofws, "", true,
                             dir_->path() + "/signed.msg");
    ASSERT_TRUE(out.ok()) << out.error().message;
    const std::string stored = base::ReadFileForTest(*out);
    const std::string value = stored.substr(21, stored.find("\r\nFrom:") - 21);
    const int32_t ours = DkVerifyMessage(*out, value, true);
    const std::string theirs = MailDkimVerdict(Write("sent.msg", Unstuffed(stored)));
    EXPECT_EQ(ours, wants[i].verifies ? kDkVerified : kDkGranularity) << "ours";
    EXPECT_EQ(theirs == "pass", wants[i].verifies) << "Mail::DKIM says " << theirs;
  }
}

// The rule engine's DomainKeys eval rules, switched on by "use_domainkeys
// 1", verify through the same DNS road.
TEST_F(DomainKeysPeerTest, RuleFilesAskThroughTheEvalRules) {
  const std::string in = Write("stored.msg", kStored);
  auto out = DkSignMessage(in, keys_[0].selector, "sample.test", keys_[0].pem, DkCanon::kNofws, "", true,
                           dir_->path() + "/signed.msg");
  ASSERT_TRUE(out.ok());
  std::string tampered = base::ReadFileForTest(*out);
  tampered.replace(tampered.find("Hello"), 5, "Jello");
  const std::string bad = Write("tampered.msg", tampered);
  const std::string rules =
      "header DK_VERIFIED eval:check_domainkeys_verified()\nheader DK_SIGNED eval:check_domainkeys_signed()\n"
      "header DK_ALL eval:check_domainkeys_signall()\n";
  RuleSetBuilder on, off;
  on.AddFileText(rules + "use_domainkeys 1\n");
  off.AddFileText(rules);
  const auto with = on.Finish(), without = off.Finish();
  EXPECT_EQ(ScoreMessage(*out, {}, false, with).hit_list, "DK_VERIFIED=1.00\r\n");
  EXPECT_EQ(ScoreMessage(bad, {}, false, with).hit_list, "DK_SIGNED=1.00\r\n");
  EXPECT_EQ(ScoreMessage(*out, {}, false, without).hit_list, "") << "only with use_domainkeys";
}

// The outgoing queue signs only mail the domain sent. A remote sender's
// spoof of example.com relayed by a forward or a route leaves unsigned; a
// local sender's mail through the same forward leaves signed, and
// Mail::DKIM, asking dnsmasq for example.com's key record, passes it.
class DomainKeysRoadTest : public delivery::MailTest {
 protected:
  void SetUp() override {
    if (PeersMissing()) {
      if (dns_peer::InCI()) FAIL() << "dnsmasq, openssl or Mail::DKIM is missing under CI (scripts/deps.sh)";
      GTEST_SKIP() << "dnsmasq, openssl or Mail::DKIM is not installed";
    }
    MailTest::SetUp();
    key_ = MakeKey(root(), "mail", 1024);
    ASSERT_FALSE(key_.p.empty());
    std::string why;
    // example.com and a second hosted domain, tenant.example, each
    // publishing the key under "mail".
    ASSERT_TRUE(peer_.Start({"--local=/example.com/", "--txt-record=mail._domainkey.example.com,k=rsa; p=" + key_.p,
                             "--local=/tenant.example/",
                             "--txt-record=mail._domainkey.tenant.example,k=rsa; p=" + key_.p},
                            &why))
        << why;
    previous_checks_ = delivery::SetContentChecks(&spam_);
    delivery::SetSettingForTest(317, 1);
    AddDomain("example.com");
    AddUser("example.com", "ann");
    AddUser("example.com", "bob", [](store::UserRecord& r) {
      r.SetText(store::user_offset::kForwardTo, 255, "carol@remote.example");
      r.SetByte(store::user_offset::kForwardOnly, 1);
    });
    store::UserRecord route;
    route.SetByte(store::user_offset::kAccountType, store::kRouteAccount);
    route.SetText(store::user_offset::kAliases, store::kAliasesCapacity, "relay");
    route.SetByte(store::user_offset::kRouteKind, 2);  // to a host
    route.SetText(store::user_offset::kRouteTarget, store::kRouteTargetCapacity, "smarthost.remote.example");
    route.SetByte(1029, 2);  // no condition
    ASSERT_TRUE(store::WriteUserRecord(store::LookupDomainIndex("example.com", true), route, -1, false));
    // domainkey.dat: active, selector, the sender's domain, nofws, and the
    // key as one line of Base64 of its PKCS#1 DER.
    std::string b64;
    for (size_t pos = 0; pos < key_.pem.size();) {
      size_t end = key_.pem.find('\n', pos);
      if (end == std::string::npos) end = key_.pem.size();
      const std::string line = key_.pem.substr(pos, end - pos);
      if (line.rfind("-----", 0) != 0) b64 += line;
      pos = end + 1;
    }
    base::PutFileForTest(config() + "/example.com/domainkey.dat", "1\r\nmail\r\n\r\n0\r\n" + b64 + "\r\n");
    AddDomain("tenant.example");
    base::PutFileForTest(config() + "/tenant.example/domainkey.dat", "1\r\nmail\r\n\r\n0\r\n" + b64 + "\r\n");
  }
  void TearDown() override {
    (void)delivery::SetContentChecks(previous_checks_);
    MailTest::TearDown();
  }
  // Delivers `text` from `sender` to `recipient` (its NOTIFY words
  // `notify`); the message part of each queue file written, unstuffed as
  // it is sent.
  std::vector<std::string> Send(const std::string& sender, const std::string& recipient, const std::string& text,
                                const std::string& notify = "") {
    ClearQueue();
    delivery::Connection c = Message(sender, text);
    delivery::SetRecipients(c, recipient);
    if (!notify.empty()) delivery::SetRecipientDsn(c, 0, delivery::DsnKind::kNotify, notify);
    EXPECT_TRUE(delivery::DeliverMessage(c, false));
    return Sent();
  }
  void ClearQueue() {
    for (const auto& [name, body] : Queue()) ::unlink((root() + "/queue/" + name).c_str());
  }
  // The message part of each queue file, unstuffed as it is sent.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const auto& [name, file] : Queue()) {
      // The envelope: "From: " + sender, then the "To: " lines.
      size_t pos = file.find("\r\n") + 2;
      while (file.compare(pos, 4, "To: ") == 0) pos = file.find("\r\n", pos) + 2;
      out.push_back(Unstuffed(file.substr(pos)));
    }
    return out;
  }
  std::string Verdict(const std::string& message) {
    const std::string file = root() + "/sent.msg";
    base::WriteFileForTest(file, message);
    return MailDkimVerdictAt(peer_.port(), file);
  }

  Key key_;
  dns_peer::DnsmasqPeer peer_;
  SpamChecks spam_;
  delivery::ContentChecks* previous_checks_ = nullptr;
};

TEST_F(DomainKeysRoadTest, ARelayedSpoofLeavesUnsignedTheDomainsOwnMailSigned) {
  const std::string spoof =
      "From: ceo@example.com\r\nSubject: wire the money\r\n\r\nPay the invoice today.\r\n.\r\n";
  for (const char* through : {"<bob@example.com>", "<relay@example.com>"}) {
    SCOPED_TRACE(through);
    const std::vector<std::string> sent = Send("<mallory@evil.example>", through, spoof);
    ASSERT_EQ(sent.size(), 1u) << "relayed once";
    EXPECT_EQ(sent[0].find("DomainKey-Signature"), std::string::npos) << sent[0];
    EXPECT_EQ(Verdict(sent[0]), "none") << "Mail::DKIM finds no signature";
  }

  const std::vector<std::string> own =
      Send("<ann@example.com>", "<bob@example.com>",
           "From: ann@example.com\r\nSubject: minutes\r\n\r\nThe minutes.\r\n..and a dot line\r\n.\r\n");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].rfind("DomainKey-Signature: a=rsa-sha1; s=mail; d=example.com; c=nofws; q=dns; ", 0), 0u)
      << own[0];
  EXPECT_EQ(Verdict(own[0]), "pass");
}

// What the system writes itself with the null sender leaves signed for its
// From domain: a delivery notice, an automatic reply, a quota warning and
// a virus report, each queued for a remote address, pass Mail::DKIM. A
// relayed message with the null sender and a local From, through a forward
// or a route, leaves unsigned: the mark is the writer's, not the message's.
TEST_F(DomainKeysRoadTest, WhatTheSystemWritesLeavesSignedRelayedNullSenderMailNot) {
  AddUser("example.com", "dave", [](store::UserRecord& r) { r.SetByte(store::user_offset::kRespondWith, 1); });
  const std::string remote = "<x@remote.example>";
  const std::string message = "From: x@remote.example\r\nSubject: hello\r\n\r\nHello there.\r\n.\r\n";
  struct Kind {
    const char* what;
    std::function<void()> write;
  };
  const Kind kinds[] = {
      {"a delivery notice", [&] { (void)Send(remote, "<ann@example.com>", message, "SUCCESS"); }},
      {"an automatic reply", [&] { (void)Send(remote, "<dave@example.com>", message); }},
      {"a quota warning", [&] { delivery::SendQuotaWarning(nullptr, remote, true); }},
      {"a virus report",
       [&] {
         delivery::Connection c = Message(remote, message);
         c.recipients = "<ann@example.com>;";
         c.recipient_count = 1;
         EXPECT_TRUE(antivirus::SendVirusReport(antivirus::ReportKind::kSender, c.message_file, &c, "EICAR-Test", 0));
       }},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.what);
    ClearQueue();
    k.write();
    const std::vector<std::string> sent = Sent();
    ASSERT_EQ(sent.size(), 1u) << "one message queued for the remote address";
    EXPECT_EQ(sent[0].rfind("DomainKey-Signature: a=rsa-sha1; s=mail; d=example.com; c=nofws; q=dns; ", 0), 0u)
        << sent[0];
    EXPECT_EQ(Verdict(sent[0]), "pass");
  }

  const std::string bounce =
      "From: Mail Delivery Subsystem <MAILER-DAEMON@example.com>\r\nSubject: Undelivered Mail\r\n\r\n"
      "Your message could not be delivered.\r\n.\r\n";
  for (const char* through : {"<bob@example.com>", "<relay@example.com>"}) {
    SCOPED_TRACE(through);
    const std::vector<std::string> sent = Send("<>", through, bounce);
    ASSERT_EQ(sent.size(), 1u) << "relayed once";
    EXPECT_EQ(sent[0].find("DomainKey-Signature"), std::string::npos) << sent[0];
    EXPECT_EQ(Verdict(sent[0]), "none") << "Mail::DKIM finds no signature";
  }
}

// An automatic reply is signed only for the domain of the account that
// replies. An account of tenant.example whose "respond from" field, or
// whose reply template ($$SetActualFrom, a Sender line, $$SetSender, a
// second From line) names the chief executive of example.com, another
// hosted domain with its own key, gets its reply queued unsigned:
// Mail::DKIM finds no signature. An account of tenant.example answering
// from its own domain is signed for tenant.example and passes, also when
// the message came to its address in upper case.
TEST_F(DomainKeysRoadTest, AnAutomaticReplyIsSignedOnlyForTheDomainOfTheAccountThatReplies) {
  AddUser("example.com", "ceo");
  base::PutFileForTest(config() + "/tenant.example/autoresp/plain.txt", "Thank you for your message.\r\n");
  base::PutFileForTest(config() + "/tenant.example/autoresp/sender.txt",
                       "$$SetHeader Sender: ceo@example.com$$\r\nThank you for your message.\r\n");
  base::PutFileForTest(config() + "/tenant.example/autoresp/actual.txt",
                       "$$SetActualFrom Chief Executive <ceo@example.com>$$\r\n"
                       "$$SetSender <ceo@example.com>$$\r\nThank you for your message.\r\n");
  base::PutFileForTest(config() + "/tenant.example/autoresp/twofrom.txt",
                       "$$SetHeader From: ceo@example.com$$\r\nThank you for your message.\r\n");
  struct Row {
    const char* what;
    const char* respond_from;  // the account's "respond from" field
    const char* reply_file;    // its reply template
    const char* domain;        // the domain as the message's recipient spells it
    const char* want_domain;   // the d= of the signature; "" for none
  };
  // The From fields readers take as example.com's (Mail::DKIM: the last
  // From, the first mailbox of its list) were signed for tenant.example
  // before, and Mail::DKIM said "invalid (bad identity)".
  const Row rows[] = {
      {"a respond-from of the other domain", "Chief Executive <ceo@example.com>", "plain.txt", "tenant.example", ""},
      {"a template's Sender line of the other domain", "", "sender.txt", "tenant.example", ""},
      {"a template's From and envelope sender of the other domain", "", "actual.txt", "tenant.example", ""},
      {"a respond-from whose own domain is a comment", "ceo@example.com (<help@tenant.example>)", "plain.txt",
       "tenant.example", ""},
      {"a respond-from of two mailboxes", "ceo@example.com, help@tenant.example", "plain.txt", "tenant.example", ""},
      {"a template that adds a second From field", "", "twofrom.txt", "tenant.example", ""},
      {"a respond-from of its own domain", "Help Desk <help@tenant.example>", "plain.txt", "tenant.example",
       "tenant.example"},
      {"the account's own address", "", "plain.txt", "tenant.example", "tenant.example"},
      {"the account's own address, its domain in upper case", "", "plain.txt", "TENANT.EXAMPLE", "tenant.example"},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // One account of tenant.example per row, each with its responder on.
    const std::string alias = "erin" + std::to_string(++n);
    AddUser("tenant.example", alias, [&](store::UserRecord& u) {
      u.SetByte(store::user_offset::kRespondWith, 1);
      u.SetText(store::user_offset::kRespondWithFile, 127, r.reply_file);
      u.SetText(store::user_offset::kRespondFrom, store::kRespondFromCapacity, r.respond_from);
    });
    const std::string address = alias + "@" + r.domain;
    const std::string message =
        "From: x@remote.example\r\nTo: " + address + "\r\nSubject: invoice\r\n\r\nHello.\r\n.\r\n";
    const std::vector<std::string> sent = Send("<x@remote.example>", "<" + address + ">", message);
    ASSERT_EQ(sent.size(), 1u) << "the reply is queued for the remote address";
    if (*r.want_domain == '\0') {
      EXPECT_NE(sent[0].find("ceo@example.com"), std::string::npos) << "the reply names the other domain";
      EXPECT_EQ(sent[0].find("DomainKey-Signature"), std::string::npos) << sent[0];
      EXPECT_EQ(Verdict(sent[0]), "none") << "Mail::DKIM finds no signature";
    } else {
      if (*r.respond_from == '\0') {
        EXPECT_NE(sent[0].find("From: <" + address + ">"), std::string::npos) << sent[0];
      }
      EXPECT_EQ(sent[0].rfind("DomainKey-Signature: a=rsa-sha1; s=mail; d=" + std::string(r.want_domain) +
                                  "; c=nofws; q=dns; ",
                              0),
                0u)
          << sent[0];
      EXPECT_EQ(Verdict(sent[0]), "pass");
    }
  }
}

// What the server writes From its bounce address is the server's mail,
// signed for the primary domain (example.com, the first of the domain
// table) whatever hosted domain it is about: a quota warning and a
// mailbox-full rejection about accounts of tenant.example, and the
// rejection notice of a download that feeds one, each queued for a remote
// address, pass Mail::DKIM with d=example.com.
TEST_F(DomainKeysRoadTest, WhatTheServerWritesFromItsBounceAddressIsSignedForThePrimaryDomain) {
  delivery::SetSettingForTest(211, 90);  // warn at 90 % of a quota
  AddUser("tenant.example", "frank", [](store::UserRecord& r) {
    r.SetByte(store::user_offset::kLimitMailboxSize, 1);
    base::StoreLE<int32_t>(r.span(), store::user_offset::kLimitMailboxSizeValue, 100);
    r.SetText(store::user_offset::kQuotaWarningCopy, store::kQuotaWarningCopyCapacity, "watch@remote.example");
  });
  AddUser("tenant.example", "gina", [](store::UserRecord& r) {
    r.SetByte(store::user_offset::kLimitMailboxSize, 1);
    base::StoreLE<int32_t>(r.span(), store::user_offset::kLimitMailboxSizeValue, 1);
  });
  // A content filter that refuses every downloaded message.
  delivery::ContentFilterItem refuse = delivery::EveryMessageFilterForTest("refuse");
  refuse.Actions.Reject = 1;
  delivery::SetGlobalContentFilters({refuse});
  store::TheConfig().WriteSettings([](store::SettingsRecord& s) {
    s.SetByte(3636, 1);  // content filters on
    return 0;
  });
  const std::string remote = "<x@remote.example>";
  const std::string message = "From: x@remote.example\r\nSubject: hello\r\n\r\nHello there.\r\n";
  struct Kind {
    const char* what;
    std::function<void()> write;
  };
  const Kind kinds[] = {
      {"a quota warning about an account of tenant.example",
       [&] {
         base::WriteFileForTest(MailboxDir("tenant.example", "frank") + "/filler.tmp", std::string(95 * 1024, 'f'));
         (void)Send(remote, "<frank@tenant.example>", message + ".\r\n");
       }},
      {"a mailbox-full rejection about an account of tenant.example",
       [&] { (void)Send(remote, "<gina@tenant.example>", message + std::string(2048, 'x') + "\r\n.\r\n"); }},
      {"the rejection notice of a download that feeds tenant.example",
       [&] {
         net::ClientConnection download;
         download.account.SetText(64, 191, "frank@tenant.example");  // the local address it feeds
         download.file_name = WriteMessage("dl.tmp", message + ".\r\n");
         EXPECT_FALSE(delivery::FilterDownloadedMessage(download, "<frank@tenant.example>;"));
       }},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.what);
    ClearQueue();
    k.write();
    const std::vector<std::string> sent = Sent();
    ASSERT_EQ(sent.size(), 1u) << "one notice queued for the remote address";
    EXPECT_NE(sent[0].find("MAILER-DAEMON@example.com"), std::string::npos) << sent[0];
    EXPECT_EQ(sent[0].rfind("DomainKey-Signature: a=rsa-sha1; s=mail; d=example.com; c=nofws; q=dns; ", 0), 0u)
        << sent[0];
    EXPECT_EQ(Verdict(sent[0]), "pass");
  }
  delivery::SetGlobalContentFilters({});
}

}  // namespace
}  // namespace antispam
