// DomainKeys against Mail::DKIM (tests/dkim_check.pl), both asking dnsmasq
// on a free loopback port for the key records (dns_peer.h). Keys of 1024,
// 1056 and 2048 bits are made by the openssl program; the 2048-bit record
// is served in several TXT strings. What we sign Mail::DKIM verifies as
// "pass"; what Mail::DKIM signs (with and without "h=") verifies here.
// Under CI=true a missing dnsmasq, openssl or Mail::DKIM fails.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "antispam/domain_keys.h"
#include "antispam/rule_scoring.h"
#include "antispam/rule_set.h"
#include "base/test_support.h"
#include "net/dns_config.h"
#include "net/dns_resolver.h"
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

class DomainKeysPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const bool have = !dns_peer::DnsmasqPeer::Program().empty() && !dns_peer::FindProgram("openssl").empty() &&
                      base::CommandOutputForTest("perl -MMail::DKIM::Verifier -e 'print 1' 2>/dev/null") == "1";
    missing_ = !have;
    if (missing_) return;
    dir_ = new base::TempDirForTest;
    for (unsigned bits : {1024u, 1056u, 2048u}) {
      Key k;
      k.selector = "k" + std::to_string(bits);
      k.pem_file = dir_->path() + "/" + k.selector + ".pem";
      base::CommandOutputForTest("openssl genrsa -traditional -out " + k.pem_file + " " + std::to_string(bits) +
                                 " 2>/dev/null");
      k.pem = base::ReadFileForTest(k.pem_file);
      k.p = Trimmed(base::CommandOutputForTest("openssl rsa -in " + k.pem_file +
                                               " -pubout -outform DER 2>/dev/null | base64 -w0"));
      keys_.push_back(k);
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
  std::string MailDkimVerdict(const std::string& file) {
    return Trimmed(base::CommandOutputForTest("perl " MAILSUITE_DKIM_CHECK " verify " + std::to_string(peer_.port()) +
                                              " " + file));
  }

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

}  // namespace
}  // namespace antispam
