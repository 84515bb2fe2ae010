#include "antispam/sender/domain_keys.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "antispam/parsed_message.h"
#include "base/codecs/base64.h"
#include "base/test_support.h"

namespace antispam {
namespace {

// One RSA key pair in the texts the system reads: the private key as PEM
// and as bare Base64 of its DER, the public key as a key record's "p".
struct KeyPair {
  std::string private_pem, private_b64, public_b64;
  EVP_PKEY* pkey = nullptr;
};

KeyPair MakeKey(unsigned bits) {
  KeyPair k;
  k.pkey = EVP_RSA_gen(bits);
  if (k.pkey == nullptr) return k;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(bio, k.pkey, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  k.private_pem.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(k.pkey, &der);
  k.private_b64 = base::EncodeBase64(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  der = nullptr;
  len = i2d_PUBKEY(k.pkey, &der);
  k.public_b64 = base::EncodeBase64(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  return k;
}

// Keys are slow to make: one of each size for the whole program.
const KeyPair& Key1024() {
  static const KeyPair k = MakeKey(1024);
  return k;
}

// The raw private-key operation on a block of the modulus's length, so the
// tests can forge signatures whose padding or digest block is wrong.
std::string RawSign(const KeyPair& k, const std::string& block) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(k.pkey, nullptr),
                                                                    EVP_PKEY_CTX_free);
  size_t len = 0;
  EVP_PKEY_sign_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING);
  const auto* in = reinterpret_cast<const unsigned char*>(block.data());
  EVP_PKEY_sign(ctx.get(), nullptr, &len, in, block.size());
  std::string sig(len, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, block.size()) != 1) return {};
  sig.resize(len);
  return base::EncodeBase64(sig);
}

std::string Sha1(const std::string& s) {
  unsigned char d[20];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(d), n);
}

const std::string kSha1Info = std::string("\x30\x21\x30\x09\x06\x05\x2b\x0e\x03\x02\x1a\x05\x00\x04\x14", 15);

class DomainKeysTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_.path() + "/" + name;
    base::WriteFileForTest(path, text);
    return path;
  }
  // Signs `text` (written to a file) and returns the signed file's content.
  std::string Signed(const std::string& text, DkCanon canon, const std::string& h = "",
                     const std::string& domain = "sample.test") {
    const std::string in = Write("in.msg", text);
    auto out = DkSignMessage(in, "sel", domain, Key1024().private_b64, canon, h, true, dir_.path() + "/out.msg");
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().message);
    EXPECT_EQ(base::ReadFileForTest(in), text) << "the original is never changed";
    return out.ok() ? base::ReadFileForTest(*out) : std::string();
  }
  // The verification code of a message file's own first signature against
  // the records in `records_` (selector "._domainkey." domain -> text).
  int32_t Verify(const std::string& text) {
    const std::string file = Write("verify.msg", text);
    std::string sig;
    const size_t at = text.find("DomainKey-Signature:");
    if (at != std::string::npos) {
      size_t end = at;
      do {
        end = text.find('\n', end + 1);
      } while (end != std::string::npos && end + 1 < text.size() && (text[end + 1] == ' ' || text[end + 1] == '\t'));
      sig = text.substr(at + 20, end == std::string::npos ? std::string::npos : end - at - 20);
    }
    const DkKeyRecordSource records = [this](std::string_view s, std::string_view d) {
      auto it = records_.find(std::string(s) + "._domainkey." + std::string(d));
      return it == records_.end() ? std::string() : it->second;
    };
    const int32_t code = DkVerifyMessage(file, sig, true, records);
    // The anti-spam check verifies the message as its one reading took it
    // in (the signature as the rules read the field): the same code.
    ParseOptions options;
    options.domain_keys = true;
    const ParsedMessage m = ParseMessage(file, options);
    EXPECT_TRUE(m.domain_keys.has_value());
    if (m.domain_keys) {
      EXPECT_EQ(DkVerifyReadMessage(*m.domain_keys, records), code) << "read once: " << text;
    }
    return code;
  }
  void SetUp() override {
    ASSERT_NE(Key1024().pkey, nullptr);
    records_["sel._domainkey.sample.test"] = "k=rsa; p=" + Key1024().public_b64;
  }
  base::TempDirForTest dir_;
  std::map<std::string, std::string> records_;
};

const std::string kMessage =
    "From: Ann <ann@sample.test>\r\nTo: bob@example.net\r\nSubject: a folded\r\n\tsubject line\r\n\r\n"
    "Hello  there\r\n..dotted line\r\n\r\n\r\n.\r\n";

TEST_F(DomainKeysTest, SignedMessagesVerifyInBothCanonicalisations) {
  for (DkCanon canon : {DkCanon::kNofws, DkCanon::kSimple}) {
    const std::string s = Signed(kMessage, canon);
    SCOPED_TRACE(s);
    ASSERT_EQ(s.rfind("DomainKey-Signature: a=rsa-sha1; s=sel; d=sample.test; c=", 0), 0u);
    EXPECT_NE(s.find(canon == DkCanon::kNofws ? "c=nofws; q=dns; \r\n   b=" : "c=simple; q=dns; \r\n   b="),
              std::string::npos);
    EXPECT_EQ(s.substr(s.find("\r\nFrom:") + 2), kMessage) << "the message follows the signature unchanged";
    EXPECT_EQ(Verify(s), kDkVerified);
  }
  const std::string h = Signed(kMessage, DkCanon::kNofws, "From:Subject");
  EXPECT_NE(h.find("q=dns; h=From:Subject;\r\n   b="), std::string::npos) << h;
  EXPECT_EQ(Verify(h), kDkVerified);
  EXPECT_EQ(Verify(Signed(kMessage, DkCanon::kNofws, "", "mail.sample.test")), kDkWrongDomain)
      << "a child domain may not sign for its parent's sender";
}

TEST_F(DomainKeysTest, CodeTable) {
  const std::string good = Signed(kMessage, DkCanon::kSimple);
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    const size_t at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  auto with_record = [this](const std::string& rec, const std::string& msg) {
    records_["sel._domainkey.sample.test"] = rec;
    return Verify(msg);
  };
  const std::string p = "p=" + Key1024().public_b64;
  struct Case {
    std::string record;
    std::string message;
    int32_t want;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"k=rsa; " + p, replace(good, "Hello", "Jello"), kDkNotVerified, "a tampered body"},
      {"t=y; " + p, replace(good, "Hello", "Jello"), kDkVerified, "testing mode"},
      {p, replace(good, "ann@sample.test", "ann@mail.sample.test"), kDkNotVerified,
       "a parent d= passes the domain check (the From change breaks the signature)"},
      {p, replace(good, "ann@sample.test", "ann@sample.test.other"), kDkWrongDomain, "not a parent"},
      {p, replace(good, "ann@sample.test", "ann"), kDkNoSenderDomain, "no sender domain"},
      {"", good, kDkNoKeyRecord, "no key record"},
      {"k=rsa; t=y", good, kDkNoPublicKey, "no p"},
      {"g=bob; " + p, good, kDkGranularity, "a g mismatch"},
      {"g=ann; " + p, good, kDkVerified, "a g match"},
      // "g" is a pattern: "*" stands for any run of characters, as many
      // domains publish it and as Mail::DKIM reads it.
      {"g=*; " + p, good, kDkVerified, "g=* matches any local part"},
      {"g=a*; " + p, good, kDkVerified, "a prefix"},
      {"g=*n; " + p, good, kDkVerified, "a suffix"},
      {"g=a*n; " + p, good, kDkVerified, "prefix and suffix"},
      {"g=an*; " + p, good, kDkVerified, "a longer prefix"},
      {"g=ann*; " + p, good, kDkVerified, "the star may match nothing"},
      {"g=b*; " + p, good, kDkGranularity, "another prefix"},
      {"g=*x; " + p, good, kDkGranularity, "another suffix"},
      {"g=an*nn; " + p, good, kDkGranularity, "prefix and suffix may not overlap"},
      {"g=a*n*; " + p, good, kDkGranularity, "only the first star is a pattern"},
      {"g=; " + p, good, kDkVerified, "an empty g allows any local part"},
      {"g=*; " + p, replace(good, "Hello", "Jello"), kDkNotVerified, "g=* still checks the signature"},
      {p, replace(good, "From: Ann", "Sender: x@elsewhere.test\r\nFrom: Ann"), kDkWrongDomain,
       "Sender comes before From"},
      {p, replace(good, "c=simple; ", ""), kDkVerified, "no c= is verified as simple"},
      {p, replace(good, "s=sel; ", ""), kDkNoSelector, "no s"},
      {p, replace(good, "d=sample.test; ", ""), kDkNoSelector, "no d"},
      {p, good.substr(0, good.find("b=") + 2) + good.substr(good.find("\r\n", good.find("b="))), kDkNoSignature,
       "an empty b"},
      // A record whose p value holds "g=" and "t=y" inside its Base64 text
      // must not be read as having those tags.
      {"k=rsa; p=" + Key1024().public_b64.substr(0, 20) + "g=t=y", replace(good, "Hello", "Jello"), kDkNotVerified,
       "tags are never found inside another tag's value"},
  };
  for (const Case& c : cases) EXPECT_EQ(with_record(c.record, c.message), c.want) << c.why;
  EXPECT_EQ(DkVerifyMessage(Write("x", good), "", true), kDkNoSignature);
}

// The sender's domain is read from the Sender (else From) field as mail
// readers read an address list: an address in a comment or a display name
// is no address, and of several mailboxes the first counts, as Mail::DKIM
// takes it. A field that is no address list, or a second From field (the
// readers differ on which one names the writer), names no sender.
TEST_F(DomainKeysTest, TheSenderIsReadAsAnAddressList) {
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const struct {
    const char* from;
    int32_t want;
  } cases[] = {
      {"ann@sample.test (<x@elsewhere.test>)", kDkVerified},
      {"\"x@elsewhere.test\" <ann@sample.test>", kDkVerified},
      {"ann@sample.test, x@elsewhere.test", kDkVerified},
      {"x@elsewhere.test, ann@sample.test", kDkWrongDomain},
      {"Team: ann@sample.test;", kDkVerified},
      {"x@elsewhere.test (<ann@sample.test>)", kDkWrongDomain},
      {"x@elsewhere.test (<ann@sample.test>", kDkNoSenderDomain},
      {"ann@sample.test\r\nFrom: x@elsewhere.test", kDkNoSenderDomain},
      {"x@elsewhere.test\r\nFrom: ann@sample.test", kDkNoSenderDomain},
  };
  for (const auto& c : cases) {
    const std::string text = replace(kMessage, "Ann <ann@sample.test>", c.from);
    EXPECT_EQ(Verify(Signed(text, DkCanon::kSimple)), c.want) << c.from;
  }
}

TEST_F(DomainKeysTest, ForgedBlocksDoNotVerify) {
  const KeyPair& k = Key1024();
  const size_t n = 128;
  const std::string file = Write("m.msg", kMessage);
  auto text = DkCanonicalize(file, DkCanon::kSimple, "", false, true);
  ASSERT_TRUE(text.ok());
  const std::string digest = Sha1(*text);
  auto block = [&](const std::string& info, size_t pad, const std::string& tail) {
    std::string b = std::string("\x00\x01", 2) + std::string(pad, '\xff') + std::string(1, '\0') + info + tail;
    return b.size() == n ? b : std::string();
  };
  const std::string info = kSha1Info + digest;
  const std::string right = block(info, n - 3 - info.size(), "");
  ASSERT_FALSE(right.empty());
  EXPECT_TRUE(DkVerifySignature(*text, k.public_b64, RawSign(k, right))) << "the well-formed block verifies";
  std::string wrong_oid = kSha1Info;
  wrong_oid[10] = '\x1b';
  struct Forged {
    std::string block;
    const char* why;
  };
  const std::vector<Forged> forged = {
      {block(wrong_oid + digest, n - 3 - info.size(), ""), "a wrong digest identifier"},
      {block(info, n - 3 - info.size() - 4, std::string(4, 'x')), "short padding with trailing bytes"},
      {std::string("\x00\x01\xff\xff\x00", 5) + info + std::string(n - 5 - info.size(), '\0'), "trailing zero bytes"},
      {std::string("\x00\x02", 2) + right.substr(2), "block type 2"},
      {std::string(1, '\0') + std::string(n - 1 - info.size(), '\xff') + info, "no zero separator"},
  };
  for (const Forged& f : forged) {
    ASSERT_EQ(f.block.size(), n) << f.why;
    EXPECT_FALSE(DkVerifySignature(*text, k.public_b64, RawSign(k, f.block))) << f.why;
  }
  EXPECT_FALSE(DkVerifySignature(*text, k.public_b64, "AAAA")) << "a short signature";
  EXPECT_FALSE(DkVerifySignature(*text, "garbage", RawSign(k, right)));
}

TEST_F(DomainKeysTest, CanonicalTexts) {
  const std::string a = Write("a", "Subject: one\r\n two\r\nX:  y\r\n\r\n a b\r\n.x\r\n\r\n\r\n");
  EXPECT_EQ(*DkCanonicalize(a, DkCanon::kNofws, "", false, true), "Subject:onetwo\r\nX:y\r\n\r\nab\r\nx\r\n");
  EXPECT_EQ(*DkCanonicalize(a, DkCanon::kSimple, "", false, false),
            "Subject: one\r\n two\r\nX:  y\r\n\r\n a b\r\n.x\r\n");
  EXPECT_EQ(*DkCanonicalize(a, DkCanon::kSimple, "x:nothing:Subject", false, true),
            "X:  y\r\nSubject: one\r\n two\r\n\r\n a b\r\nx\r\n")
      << "a header list picks fields in its own order";
  // Re-folding a header keeps "nofws" and changes "simple".
  const std::string b = Write("b", "Subject: one two\r\nX:  y\r\n\r\n a b\r\n.x\r\n");
  EXPECT_EQ(*DkCanonicalize(a, DkCanon::kNofws, "", false, true), *DkCanonicalize(b, DkCanon::kNofws, "", false, true));
  EXPECT_NE(*DkCanonicalize(a, DkCanon::kSimple, "", false, true),
            *DkCanonicalize(b, DkCanon::kSimple, "", false, true));
  // After the signature: only what follows it (and its folded lines).
  const std::string c = Write("c", "Received: x\r\nDomainKey-Signature: a=1;\r\n   b=zz\r\nFrom: f\r\n\r\nbody\r\n");
  EXPECT_EQ(*DkCanonicalize(c, DkCanon::kSimple, "", true, false), "From: f\r\n\r\nbody\r\n");
  const std::string lf = Write("lf", "From: f\n\nbody\n\n");
  EXPECT_EQ(*DkCanonicalize(lf, DkCanon::kSimple, "", false, false), "From: f\r\n\r\nbody\r\n") << "LF-only files";
  EXPECT_FALSE(DkCanonicalize(dir_.path() + "/missing", DkCanon::kSimple, "", false, false).ok());
}

TEST_F(DomainKeysTest, KeyTexts) {
  const KeyPair& k = Key1024();
  EXPECT_EQ(DkPrivateKeyBytes(k.private_pem), 128u);
  EXPECT_EQ(DkPrivateKeyBytes(k.private_b64), 128u);
  std::string wrapped;  // Base64 broken into lines, as key files often hold it
  for (size_t i = 0; i < k.private_b64.size(); i += 64) wrapped += k.private_b64.substr(i, 64) + "\r\n";
  EXPECT_EQ(DkPrivateKeyBytes(wrapped), 128u);
  EXPECT_EQ(DkPublicKeyBytes("-----BEGIN PUBLIC KEY-----\n" + k.public_b64 + "\n-----END PUBLIC KEY-----\n"), 128u);
  EXPECT_EQ(DkPublicKeyBytes(k.public_b64), 128u);
  for (const std::string& bad : {std::string(), std::string("garbage"), k.private_b64.substr(0, 100),
                                 std::string("-----BEGIN RSA PRIVATE KEY-----\n-----END RSA PRIVATE KEY-----")}) {
    EXPECT_EQ(DkPrivateKeyBytes(bad), 0u) << bad;
    EXPECT_EQ(DkSign("text", bad), "") << bad;
  }
  EXPECT_EQ(DkPublicKeyBytes(k.private_b64), 0u) << "a private key is no public key";
  EXPECT_EQ(DkPublicKeyOf(k.private_pem), k.public_b64) << "the record's p of a private key";
  EXPECT_EQ(DkPublicKeyOf("garbage"), "");
  const KeyPair odd = MakeKey(1056);
  ASSERT_NE(odd.pkey, nullptr);
  EXPECT_EQ(DkPrivateKeyBytes(odd.private_b64), 132u) << "the key size is the modulus's length";
  EXPECT_TRUE(DkVerifySignature("text", odd.public_b64, DkSign("text", odd.private_b64)));
  EVP_PKEY_free(odd.pkey);
}

TEST_F(DomainKeysTest, SigningRefusesWhatCannotMakeAValidField) {
  const std::string in = Write("in", kMessage);
  const std::string out = dir_.path() + "/out";
  struct Case {
    std::string selector, domain, key;
    int canon;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"sel", "sample.test", "garbage", 0, "a key that does not load"},
      {"sel", "sample.test", Key1024().private_b64, 2, "an unknown canonicalisation"},
      {"", "sample.test", Key1024().private_b64, 0, "no selector"},
      {"sel;x=1", "sample.test", Key1024().private_b64, 0, "a tag inside the selector"},
      {"sel", "a.test\r\nBcc: x", Key1024().private_b64, 0, "a line break in the domain"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(DkSignMessage(in, c.selector, c.domain, c.key, static_cast<DkCanon>(c.canon), "", true, out).ok())
        << c.why;
    EXPECT_FALSE(base::ExistsForTest(out)) << c.why;
  }
  EXPECT_EQ(base::ReadFileForTest(in), kMessage);
}

TEST_F(DomainKeysTest, OneVerificationServesEveryTest) {
  const std::string good = Signed(kMessage, DkCanon::kNofws);
  std::string tampered = good;
  tampered.replace(tampered.find("Hello"), 5, "Jello");
  const std::string value = good.substr(21, good.find("\r\nFrom:") - 21);
  int lookups = 0;
  auto records = [&](std::string_view, std::string_view) {
    ++lookups;
    return "p=" + Key1024().public_b64;
  };
  struct Case {
    std::string message, signature;
    bool verified, signed_only;
  };
  for (const Case& c : {Case{good, value, true, false}, Case{tampered, value, false, true},
                        Case{kMessage, "", false, false}}) {
    lookups = 0;
    DkMessageCheck check(Write("check.msg", c.message), c.signature, true, records);
    EXPECT_EQ(check.EvalTest("check_domainkeys_verified"), c.verified);
    EXPECT_EQ(check.EvalTest("check_domainkeys_signed"), c.signed_only);
    EXPECT_FALSE(check.EvalTest("check_domainkeys_signall")) << "never hits";
    EXPECT_FALSE(check.EvalTest("check_domainkeys_testing")) << "never hits";
    EXPECT_LE(lookups, 1) << "one key record look-up per message";
  }
}

TEST(DkTagTest, Table) {
  const std::string list = "a=rsa-sha1; s = sel ;d=Sample.Test;\r\n   b=ab cd\r\n ef;h=From:To;c=";
  EXPECT_EQ(DkTag(list, "s"), "sel");
  EXPECT_EQ(DkTag(list, "D"), "Sample.Test");
  EXPECT_EQ(DkTag(list, "h"), "From:To");
  EXPECT_EQ(DkTag(list, "c"), "");
  EXPECT_EQ(DkTag(list, "q"), "");
  EXPECT_EQ(DkTag("p=abcg=x", "g"), "") << "not inside another value";
  EXPECT_EQ(DkTag("k=rsa\r\np=AB", "p", true), "AB") << "TXT answers joined by line breaks";
  EXPECT_EQ(DkTag(list, "b"), "ab cd\r\n ef") << "a folded value keeps its folding";
}

}  // namespace
}  // namespace antispam
