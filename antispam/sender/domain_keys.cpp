/*
 * Signs and verifies mail under DomainKeys (RFC 4870) with RSA and SHA-1. A message is read line
 * by line into DkCanonicalLines, which holds back the header and streams the body, and LineJoiner
 * passes the canonical text on to a SHA-1 context or a string. Signing hashes the whole message
 * and puts the new field on top of a copy; verifying hashes only what follows the first signature
 * field, so both sides see the same text. Verify goes from cheap checks to costly ones: tags,
 * sender domain, key record, then digest. DkMessageCheck keeps the resulting code so that several
 * rule tests share one verification.
 */
#include "antispam/sender/domain_keys.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/codecs/base64.h"
#include "base/crypto/md5.h"
#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/text/mailbox_list.h"
#include "base/text/message_header.h"
#include "base/text/mime.h"
#include "net/dns_resolver.h"

namespace antispam {
namespace {

using base::ErrorCode;
using base::MakeError;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The DER prefix of a SHA-1 DigestInfo: SEQUENCE { SEQUENCE { OID
// 1.3.14.3.2.26, NULL }, OCTET STRING (20 bytes) }.
constexpr unsigned char kSha1DigestInfoPrefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                                   0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr size_t kSha1Bytes = 20;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string WithoutChars(std::string_view s, bool (*drop)(char)) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (!drop(c)) out += c;
  }
  return out;
}

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }
bool IsBlankOrBreak(char c) { return IsBlank(c) || IsLineBreak(c); }

// The DER bytes of a key text: between the PEM marker lines when there are
// any, else the whole text, as Base64 with white space ignored.
std::string KeyDer(std::string_view text) {
  const size_t begin = text.find("-----BEGIN");
  if (begin != std::string_view::npos) {
    const size_t body = text.find('\n', begin);
    const size_t end = text.find("-----END", begin);
    // An END marker on the BEGIN line would make the length below wrap round, so it counts as no
    // key, like a missing marker.
    if (body == std::string_view::npos || end == std::string_view::npos || end < body) return {};
    text = text.substr(body + 1, end - body - 1);
  }
  return base::DecodeBase64(WithoutChars(text, IsBlankOrBreak));
}

Pkey LoadPrivateKey(std::string_view text) {
  std::string der = KeyDer(text);
  // d2i_PrivateKey moves the pointer it is given forward, so it gets a copy and der.data() still
  // marks the start for the wipe below.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  Pkey key(der.empty() ? nullptr : d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
  // The DER bytes hold the private key in the clear, so they are overwritten before the string's
  // memory is given back, whether or not the key parsed.
  OPENSSL_cleanse(der.data(), der.size());
  if (key && !EVP_PKEY_is_a(key.get(), "RSA")) key.reset();
  return key;
}

Pkey LoadPublicKey(std::string_view text) {
  const std::string der = KeyDer(text);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  Pkey key(der.empty() ? nullptr : d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  // d2i_PUBKEY accepts keys of other types too, while the signature check that follows is RSA
  // only.
  if (key && !EVP_PKEY_is_a(key.get(), "RSA")) key.reset();
  return key;
}

// Joins canonical lines with CR LF, drops the empty lines at the end and
// ends the text with one CR LF, handing bytes on as they are settled.
class LineJoiner {
 public:
  explicit LineJoiner(std::function<void(std::string_view)> out) : out_(std::move(out)) {}
  // A line break is owed when the next line arrives and paid only once a line with text follows.
  // The lines "a", "", "b", "" owe two breaks before "b" and one after it; Finish drops that one
  // and writes a single CR LF, giving "a\r\n\r\nb\r\n".
  void Add(std::string_view line) {
    if (!first_) ++owed_;
    first_ = false;
    if (line.empty()) return;
    for (; owed_ > 0; --owed_) out_("\r\n");
    out_(line);
  }
  // Ignores `owed_`, which is how empty lines at the end vanish. A text without lines still comes
  // out as one CR LF.
  void Finish() { out_("\r\n"); }

 private:
  std::function<void(std::string_view)> out_;
  bool first_ = true;
  size_t owed_ = 0;
};

struct HeaderField {
  std::string name;                // before ':', trimmed
  std::vector<std::string> lines;  // first line and continuation lines, without CR and LF
};

bool NameIs(std::string_view name, std::string_view want) { return base::EqualsNoCase(name, want); }

// The canonical lines of a message handed over line by line, passed on to
// a LineJoiner: the header is held (within base::HeaderLimits) until its
// empty line, then written out in canonical form, and the body streams.
class DkCanonicalLines {
 public:
  DkCanonicalLines(DkCanon canon, std::string_view header_list, bool after_signature, bool dot_stuffed,
                   LineJoiner& joiner)
      : canon_(canon), header_list_(header_list), after_signature_(after_signature), dot_stuffed_(dot_stuffed),
        joiner_(joiner) {}

  // The next line: its text without the line end, and its length with it.
  base::Status Add(std::string_view line_text, size_t raw_bytes) {
    // A failure sticks: later lines are ignored and each call returns the first error, so callers
    // may feed the whole message and look at the result once, at the end.
    if (failed_) return failed_.value();
    if (!in_header_) {
      // Undoes the flat form, in the body only: "..x" becomes ".x". The closing "." line becomes
      // empty and is then dropped by LineJoiner with the other empty lines at the end.
      if (dot_stuffed_ && !line_text.empty() && line_text.front() == '.') line_text.remove_prefix(1);
      joiner_.Add(WithoutChars(line_text, canon_ == DkCanon::kSimple ? IsLineBreak : IsBlankOrBreak));
      return base::Status();
    }
    std::string text = WithoutChars(line_text, IsLineBreak);
    if (text.empty()) {
      in_header_ = false;
      // The held fields go out before the empty line, which LineJoiner writes only if body text
      // follows.
      WriteHeader();
      joiner_.Add("");
      return base::Status();
    }
    header_bytes_ += raw_bytes;
    // Only header lines count here. They are kept in memory until the empty line, while body lines
    // are passed on at once and need no limit.
    if (++header_lines_ > limits_.max_lines || header_bytes_ > limits_.max_bytes) {
      return Fail(MakeError(ErrorCode::kCorrupt, "message header past its limits"));
    }
    // A blank or TAB at the start continues the field before it. On the very first line there is
    // none, so that line becomes a field of its own.
    if (IsBlank(text.front()) && !fields_.empty()) {
      fields_.back().lines.push_back(std::move(text));
      return base::Status();
    }
    HeaderField f;
    const size_t colon = text.find(':');
    // The name is copied out before `text` is moved away. A line without ':' gets an empty name,
    // which no entry of a header list can match.
    f.name = std::string(TrimSpace(std::string_view(text).substr(0, colon == std::string::npos ? 0 : colon)));
    f.lines.push_back(std::move(text));
    fields_.push_back(std::move(f));
    return base::Status();
  }

  // The reader could not go on (a read error, a line past its limit).
  base::Status Fail(base::Error error) {
    if (!failed_) failed_ = std::move(error);
    return failed_.value();
  }

  // The end of the message.
  base::Status Finish() {
    if (failed_) return failed_.value();
    // A message without an empty line is all header, so its fields are still waiting here.
    if (in_header_) WriteHeader();
    joiner_.Finish();
    return base::Status();
  }

 private:
  // The header lines in canonical form; "nofws" joins continuations.
  void WriteHeader() {
    size_t first = 0;
    if (after_signature_) {
      // Without a signature field `first` stays at the end and no header field is written.
      // Otherwise the signature and all fields above it are left out, such as those added on the
      // way after signing.
      first = fields_.size();
      for (size_t i = 0; i < fields_.size(); ++i) {
        if (NameIs(fields_[i].name, "DomainKey-Signature")) {
          first = i + 1;
          break;
        }
      }
    }
    std::vector<std::string> canonical;
    auto add_field = [&](const HeaderField& f) {
      for (const std::string& l : f.lines) {
        if (canon_ == DkCanon::kSimple) {
          canonical.push_back(l);
          continue;
        }
        std::string squeezed = WithoutChars(l, IsBlank);
        // In "nofws" a continuation joins the line before it without its blanks: "Subject: a b"
        // and "\tc" become "Subject:abc". "simple" keeps both lines as they are.
        if (IsBlank(l.front()) && !canonical.empty()) {
          canonical.back() += squeezed;
        } else {
          canonical.push_back(std::move(squeezed));
        }
      }
    };
    if (header_list_.empty()) {
      for (size_t i = first; i < fields_.size(); ++i) add_field(fields_[i]);
    } else {
      const std::string_view list = header_list_;
      size_t start = 0;
      // Fields are written in the order of the list, not of the message. A name matches each field
      // that bears it, and a name listed twice writes its fields twice; empty entries are skipped.
      while (start <= list.size()) {
        size_t colon = list.find(':', start);
        if (colon == std::string_view::npos) colon = list.size();
        const std::string_view name = TrimSpace(list.substr(start, colon - start));
        if (!name.empty()) {
          for (size_t i = first; i < fields_.size(); ++i) {
            if (NameIs(fields_[i].name, name)) add_field(fields_[i]);
          }
        }
        start = colon + 1;
      }
    }
    for (const std::string& l : canonical) joiner_.Add(l);
    fields_.clear();
  }

  const DkCanon canon_;
  // A copy, because the list is used only when the header ends, when the caller's text may be
  // gone. `joiner_` is a reference and has to outlive this object.
  const std::string header_list_;
  const bool after_signature_;
  const bool dot_stuffed_;
  LineJoiner& joiner_;
  const base::HeaderLimits limits_;
  bool in_header_ = true;
  std::vector<HeaderField> fields_;
  size_t header_lines_ = 0, header_bytes_ = 0;
  std::optional<base::Error> failed_;
};

// Reads the message once, handing its canonical lines to `joiner`.
base::Status Canonicalize(std::string_view file_name, DkCanon canon, std::string_view header_list,
                          bool after_signature, bool dot_stuffed, LineJoiner& joiner) {
  auto reader = base::LineReader::Open(file_name);
  if (!reader.ok()) return reader.error();
  DkCanonicalLines lines(canon, header_list, after_signature, dot_stuffed, joiner);
  base::MessageLine line;
  while (reader->Next(line)) {
    if (base::Status st = lines.Add(line.text, line.raw.size()); !st.ok()) return st;
  }
  // Next also returns false on a read error, so without this check a message cut short would pass
  // as complete.
  if (reader->error()) return lines.Fail(*reader->error());
  return lines.Finish();
}

// SHA-1 of the canonical text of a message file, streamed.
base::Result<std::string> CanonicalDigest(std::string_view file_name, DkCanon canon, std::string_view header_list,
                                          bool after_signature, bool dot_stuffed) {
  auto reader = base::LineReader::Open(file_name);
  if (!reader.ok()) return reader.error();
  DkCanonicalDigest digest(canon, header_list, after_signature, dot_stuffed);
  base::MessageLine line;
  while (reader->Next(line)) digest.AddLine(line.text, line.raw.size());
  // The status of each line is not looked at above; a failure is kept inside the digest and comes
  // out of Finish.
  if (reader->error()) digest.Fail(*reader->error());
  return digest.Finish();
}

// Takes the raw 20-byte SHA-1, not its hex form, and returns the signature in Base64. Each
// failure, a key that does not load included, gives an empty string.
std::string SignDigest(std::string_view digest, std::string_view private_key) {
  Pkey key = LoadPrivateKey(private_key);
  if (!key || digest.size() != kSha1Bytes) return {};
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  size_t len = 0;
  // Naming SHA-1 as the signature digest makes OpenSSL put the DigestInfo around the 20 bytes. The
  // sign call with a null buffer only asks for the length needed.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(digest.data()),
                    digest.size()) != 1) {
    return {};
  }
  std::string sig(len, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                    reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) != 1) {
    return {};
  }
  sig.resize(len);
  // A damaged key file can load and still sign wrongly: a signature is
  // handed out only when it verifies under the key's own public half.
  if (EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) != 1 ||
      EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                      reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) != 1) {
    return {};
  }
  return base::EncodeBase64(sig);
}

// The strict check: the raw public-key operation on the signature must give
// exactly 00 01 FF..FF 00 DigestInfo(SHA-1, digest), as long as the modulus.
bool VerifyDigest(std::string_view digest, std::string_view public_key, std::string_view signature) {
  Pkey key = LoadPublicKey(public_key);
  if (!key || digest.size() != kSha1Bytes) return false;
  const std::string sig = base::DecodeBase64(WithoutChars(signature, IsBlankOrBreak));
  const size_t k = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
  const size_t info_len = sizeof kSha1DigestInfoPrefix + kSha1Bytes;
  // The 11 are the bytes 00 01, at least eight FF and the 00 behind them. The check also keeps the
  // padding length worked out below from wrapping round.
  if (sig.size() != k || k < info_len + 11) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  std::string block(k, '\0');
  size_t len = k;
  if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
      EVP_PKEY_verify_recover(ctx.get(), reinterpret_cast<unsigned char*>(block.data()), &len,
                              reinterpret_cast<const unsigned char*>(sig.data()), sig.size()) != 1) {
    return false;
  }
  // The raw result is the number itself: put it right-aligned in k bytes.
  if (len > k) return false;
  // `len` can be smaller than `k` when leading zero bytes were left out; filling up on the left
  // puts the block's fixed 00 01 back in place for the comparison.
  block = std::string(k - len, '\0') + block.substr(0, len);
  std::string want;
  want.reserve(k);
  want += '\x00';
  want += '\x01';
  // For a 1024-bit key k is 128 and info_len is 15 + 20 = 35, which leaves 90 bytes of FF between
  // the two markers.
  want.append(k - info_len - 3, '\xff');
  want += '\x00';
  want.append(reinterpret_cast<const char*>(kSha1DigestInfoPrefix), sizeof kSha1DigestInfoPrefix);
  want.append(digest);
  // Both strings are exactly `k` bytes long here, so the whole block is compared, padding
  // included, and nothing extra can hide in it.
  return CRYPTO_memcmp(block.data(), want.data(), k) == 0;
}

std::string AddressDomain(std::string_view address) {
  // The last '@' is the separator, since a quoted local part may hold one itself.
  const size_t at = address.rfind('@');
  return at == std::string_view::npos ? std::string() : std::string(address.substr(at + 1));
}

// Whether the key record's granularity `g` allows the local part `local`.
// RFC 4870 asks for an exact match, but records publish "g=*" and "g=a*"
// as RFC 4871 writes them, and Mail::DKIM reads them so: empty allows any;
// a "*" stands for any run of characters, the text before the first one
// beginning the local part and the text after it ending it, without
// overlapping; without a "*" the whole must be equal.
bool GranularityAllows(std::string_view g, std::string_view local) {
  if (g.empty()) return true;
  const size_t star = g.find('*');
  if (star == std::string_view::npos) return g == local;
  const std::string_view begins = g.substr(0, star), ends = g.substr(star + 1);
  // The length test prevents the overlap: "ab*ba" does not allow "aba", although it begins with
  // "ab" and ends with "ba". A second '*' is part of `ends` and is compared as plain text.
  return local.size() >= begins.size() + ends.size() && local.starts_with(begins) && local.ends_with(ends);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = base::AsciiLower(c);
  return out;
}

// The canonicalisation a signature names; a missing "c" tag reads as
// "simple".
DkCanon SignatureCanon(std::string_view signature_header) {
  // Values other than "nofws", unknown ones included, are read as "simple".
  return Lower(DkTag(signature_header, "c")) == "nofws" ? DkCanon::kNofws : DkCanon::kSimple;
}

}  // namespace

struct DkCanonicalDigest::State {
  // The members are built in the order they are declared and each uses the one before: the joiner
  // writes into `md`, and `lines` refers to the joiner. If the SHA-1 context cannot be set up, the
  // failure is recorded in `lines`, which then passes no text on to `md`.
  State(DkCanon canon, std::string_view header_list, bool after_signature, bool dot_stuffed)
      : md(EVP_MD_CTX_new()),
        joiner([this](std::string_view s) { EVP_DigestUpdate(md.get(), s.data(), s.size()); }),
        lines(canon, header_list, after_signature, dot_stuffed, joiner) {
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha1(), nullptr) != 1) {
      (void)lines.Fail(MakeError(ErrorCode::kUnavailable, "no SHA-1 digest"));
    }
  }
  MdCtx md;
  LineJoiner joiner;
  DkCanonicalLines lines;
};

DkCanonicalDigest::DkCanonicalDigest(DkCanon canon, std::string_view header_list, bool after_signature,
                                     bool dot_stuffed)
    : state_(std::make_unique<State>(canon, header_list, after_signature, dot_stuffed)) {}

DkCanonicalDigest DkCanonicalDigest::ForSignature(std::string_view signature_header, bool dot_stuffed) {
  // `after_signature` is true because the signer hashed the message before putting its field on
  // top, so the signed text begins below that field.
  return DkCanonicalDigest(SignatureCanon(signature_header), DkTag(signature_header, "h"), true, dot_stuffed);
}

// Defaulted here, where State is a complete type. The moves hand over only the pointer, so State
// keeps its address and the pointers inside it stay valid; an object that was moved from has no
// state left to work on.
DkCanonicalDigest::~DkCanonicalDigest() = default;
DkCanonicalDigest::DkCanonicalDigest(DkCanonicalDigest&&) noexcept = default;
DkCanonicalDigest& DkCanonicalDigest::operator=(DkCanonicalDigest&&) noexcept = default;

void DkCanonicalDigest::AddLine(std::string_view text, size_t raw_bytes) {
  (void)state_->lines.Add(text, raw_bytes);
}

void DkCanonicalDigest::Fail(base::Error error) { (void)state_->lines.Fail(std::move(error)); }

// Ends the hash, so it may be called once only. The result is 20 raw bytes, the form SignDigest
// and VerifyDigest ask for.
base::Result<std::string> DkCanonicalDigest::Finish() {
  if (base::Status st = state_->lines.Finish(); !st.ok()) return st.error();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->md.get(), digest, &len) != 1) {
    return MakeError(ErrorCode::kUnavailable, "SHA-1 failed");
  }
  return std::string(reinterpret_cast<char*>(digest), len);
}

std::string DkTag(std::string_view list, std::string_view name, bool line_breaks_separate) {
  size_t start = 0;
  while (start < list.size()) {
    // In a signature field only ';' separates, because a long value may be folded over several
    // lines. In a key record a line break separates as well, since DkGetKeyRecord ends each TXT
    // answer with CR LF.
    size_t end = list.find_first_of(line_breaks_separate ? std::string_view(";\r\n") : std::string_view(";"), start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view item = list.substr(start, end - start);
    const size_t eq = item.find('=');
    // The first tag of that name wins, and only its first '=' divides, so Base64 padding survives:
    // "b=QQ==" gives "QQ==". A missing tag and an empty one both give "".
    if (eq != std::string_view::npos && base::EqualsNoCase(TrimSpace(item.substr(0, eq)), name)) {
      return std::string(TrimSpace(item.substr(eq + 1)));
    }
    start = end + 1;
  }
  return {};
}

std::string DkPublicKeyOf(std::string_view private_key) {
  Pkey key = LoadPrivateKey(private_key);
  if (!key) return {};
  unsigned char* der = nullptr;
  // With a null pointer i2d_PUBKEY allocates the buffer itself, which is why it is released with
  // OPENSSL_free after encoding. The text has no PEM marker lines and can be read back by
  // LoadPublicKey.
  const int len = i2d_PUBKEY(key.get(), &der);
  if (len <= 0) return {};
  std::string out = base::EncodeBase64(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  return out;
}

size_t DkPrivateKeyBytes(std::string_view key_text) {
  Pkey key = LoadPrivateKey(key_text);
  // The size of the modulus in bytes, 128 for a 1024-bit key; 0 means that the key does not load.
  return key ? static_cast<size_t>(EVP_PKEY_get_size(key.get())) : 0;
}

size_t DkPublicKeyBytes(std::string_view key_text) {
  Pkey key = LoadPublicKey(key_text);
  return key ? static_cast<size_t>(EVP_PKEY_get_size(key.get())) : 0;
}

// Takes the same path as the digest but collects the canonical text, so the whole of it is held in
// memory.
base::Result<std::string> DkCanonicalize(std::string_view file_name, DkCanon canon, std::string_view header_list,
                                         bool after_signature, bool dot_stuffed) {
  std::string text;
  LineJoiner joiner([&](std::string_view s) { text.append(s); });
  base::Status st = Canonicalize(file_name, canon, header_list, after_signature, dot_stuffed, joiner);
  if (!st.ok()) return st.error();
  return text;
}

std::string DkSign(std::string_view text, std::string_view private_key) {
  if (private_key.empty()) return {};
  // `text` must be canonical already; nothing is changed before hashing.
  return SignDigest(base::SHA1Str(text, false), private_key);
}

bool DkVerifySignature(std::string_view text, std::string_view public_key, std::string_view signature) {
  return VerifyDigest(base::SHA1Str(text, false), public_key, signature);
}

std::string DkGetKeyRecord(std::string_view selector, std::string_view domain) {
  std::string name;
  if (!selector.empty()) name.append(selector).append(".");
  // Selector "s1" and domain "example.test" give "s1._domainkey.example.test"; without a selector
  // the name begins with "_domainkey.".
  name.append("_domainkey.").append(domain);
  net::DnsQueryCache query(nullptr);
  (void)query.UseSharedConfig();
  // A failed query and a name without records both give "", which Verify reports as
  // kDkNoKeyRecord.
  if (!query.QueryTXT(name) || query.RCode() != 0) return {};
  std::string record;
  const net::DnsReply& reply = query.reply();
  for (const net::DnsAnswer& a : reply.answers) {
    if (a.type != net::kDnsTypeTXT || a.index < 0) continue;
    record += query.GetText(static_cast<size_t>(a.index));
    record += "\r\n";
  }
  return record;
}

base::Result<std::string> DkSignMessage(std::string_view file_name, std::string_view selector,
                                        std::string_view domain, std::string_view private_key, DkCanon canon,
                                        std::string_view header_list, bool dot_stuffed, std::string_view out_name) {
  if (canon != DkCanon::kNofws && canon != DkCanon::kSimple) {
    return MakeError(ErrorCode::kInvalidArgument, "unknown canonicalisation");
  }
  // These values are written into the field as they are, and a ';' or a line break would start a
  // new tag or a new header line. An empty header list is allowed and means that all fields are
  // signed.
  auto unsafe = [](std::string_view s) { return s.empty() || s.find_first_of(";\r\n") != std::string_view::npos; };
  if (unsafe(selector) || unsafe(domain) || header_list.find_first_of(";\r\n") != std::string_view::npos) {
    return MakeError(ErrorCode::kInvalidArgument, "selector, domain or header list not usable in a signature");
  }
  // `after_signature` is false because the new field is not in the message yet. Signature fields
  // already there are hashed like the others, which suits a verifier that starts below the first
  // one.
  auto digest = CanonicalDigest(file_name, canon, header_list, false, dot_stuffed);
  if (!digest.ok()) return digest.error();
  const std::string signature = SignDigest(*digest, private_key);
  if (signature.empty()) return MakeError(ErrorCode::kInvalidArgument, "the private key does not load");
  // The copy: the field first, with the line ends of the file's first
  // line, then the message byte for byte.
  base::UniqueFd in(::open(base::NativePath(file_name).c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return MakeError(ErrorCode::kIo, "cannot read the message");
  char buf[64 * 1024];
  ssize_t n = ::read(in.get(), buf, sizeof buf);
  if (n < 0) return MakeError(ErrorCode::kIo, "cannot read the message");
  const std::string_view first(buf, static_cast<size_t>(n));
  const size_t lf = first.find('\n');
  // Only an LF without a CR before it selects "\n"; a first block with no line end at all gets CR
  // LF.
  const std::string eol = lf != std::string_view::npos && (lf == 0 || first[lf - 1] != '\r') ? "\n" : "\r\n";
  std::string field = std::string(kDkSignatureField) + "a=rsa-sha1; s=" + std::string(selector) + "; d=" +
                      std::string(domain) + "; c=" + (canon == DkCanon::kNofws ? "nofws" : "simple") + "; q=dns; ";
  // Without an "h" tag the verifier gets an empty list and takes all fields below the signature,
  // just as this signer did.
  if (!header_list.empty()) field += "h=" + std::string(header_list) + ";";
  field += eol + "   b=" + signature + eol;
  const std::string out_path = base::NativePath(out_name);
  base::UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  bool ok = out && base::WriteAll(out.get(), field);
  // The first block is already in `buf` from the look at the line end, so the loop writes before
  // it reads. It stops with `n` 0 at the end of the file and below 0 on a read error, which the
  // line after it tells apart.
  while (ok && n > 0) {
    ok = base::WriteAll(out.get(), std::string_view(buf, static_cast<size_t>(n)));
    if (ok) n = ::read(in.get(), buf, sizeof buf);
  }
  ok = ok && n == 0;
  // Close can report a write error that came late, so its result counts too. It is called even
  // after a failure, and release() keeps UniqueFd from closing the descriptor a second time.
  if (out) ok = ::close(out.release()) == 0 && ok;
  if (!ok) {
    ::unlink(out_path.c_str());
    return MakeError(ErrorCode::kIo, "cannot write the signed copy");
  }
  return std::string(out_name);
}

namespace {

// The sender's address in the Sender or From field `value`, read as mail
// readers read an address list (Mail::DKIM takes the first mailbox): an
// address in a comment or a quoted display name is none. "" when the value
// is no address list: a loose reading could find an address that readers
// do not take for the sender.
std::string SenderAddress(std::string_view value) {
  const base::Result<std::vector<base::Mailbox>> list = base::ReadMailboxList(value);
  if (!list || list->empty()) return {};
  return list->front().local_part + "@" + list->front().domain;
}

// The verification of one signature; the sender and the digest of the
// canonical text are asked only when the steps before them passed.
int32_t Verify(std::string_view signature_header, const std::function<std::string()>& sender_of,
               const std::function<base::Result<std::string>(DkCanon, std::string_view)>& digest_of,
               const DkKeyRecordSource& key_records) {
  if (TrimSpace(signature_header).empty()) return kDkNoSignature;
  const std::string s = DkTag(signature_header, "s");
  const std::string d = Lower(DkTag(signature_header, "d"));
  const std::string b = WithoutChars(DkTag(signature_header, "b"), IsBlankOrBreak);
  const std::string h = DkTag(signature_header, "h");
  const DkCanon canon = SignatureCanon(signature_header);
  if (s.empty() || d.empty()) return kDkNoSelector;
  if (b.empty()) return kDkNoSignature;

  // Lower case for the whole address, like the `d` and `g` tags, so the comparisons below do not
  // depend on case.
  const std::string address = Lower(SenderAddress(sender_of()));
  const std::string domain = AddressDomain(address);
  if (domain.empty()) return kDkNoSenderDomain;
  // The signing domain may also be a parent of the sender's. For d=example.test the sender domain
  // mail.example.test passes, its suffix matching with a '.' at index 4; badexample.test has a 'd'
  // in that place and fails.
  const bool parent = domain.size() > d.size() && domain.compare(domain.size() - d.size(), d.size(), d) == 0 &&
                      domain[domain.size() - d.size() - 1] == '.';
  if (domain != d && !parent) return kDkWrongDomain;

  // Without a source of its own the caller gets a DNS query. The record is asked for only after
  // the domains agree, so a foreign signature costs no lookup.
  const std::string record = key_records ? key_records(s, d) : DkGetKeyRecord(s, d);
  if (TrimSpace(record).empty()) return kDkNoKeyRecord;
  const std::string p = DkTag(record, "p", true);
  const std::string g = Lower(base::NormalizeAddress(DkTag(record, "g", true), true));
  const bool testing = Lower(DkTag(record, "t", true)).find('y') != std::string::npos;
  const std::string local = address.substr(0, address.rfind('@'));
  // Checked before the key itself, so a record that has an empty "p" and does not allow the sender
  // gives kDkGranularity.
  if (!GranularityAllows(g, local)) return kDkGranularity;
  if (p.empty()) return kDkNoPublicKey;

  // Hashing may mean reading the whole message, so it comes last.
  auto digest = digest_of(canon, h);
  if (digest.ok() && VerifyDigest(*digest, p, b)) return kDkVerified;
  return testing ? kDkVerified : kDkNotVerified;
}

}  // namespace

std::string DkSenderField(const base::HeaderFields& fields) {
  // With two From or Sender fields it is unclear which one a reader shows, so no sender is given,
  // and Verify ends with kDkNoSenderDomain.
  if (fields.past_limits() || fields.Count("From") > 1 || fields.Count("Sender") > 1) return {};
  std::optional<std::string_view> value = fields.First("Sender");
  // Sender goes before From, but one that is present and blank is passed over.
  if (!value || TrimSpace(*value).empty()) value = fields.First("From");
  return value ? std::string(TrimSpace(*value)) : std::string();
}

int32_t DkVerifyMessage(std::string_view file_name, std::string_view signature_header, bool dot_stuffed,
                        const DkKeyRecordSource& key_records) {
  const auto sender = [&] {
    const base::Result<base::HeaderFields> fields = base::LoadHeaderFields(file_name);
    return fields ? DkSenderField(*fields) : std::string();
  };
  const auto digest = [&](DkCanon canon, std::string_view h) {
    return CanonicalDigest(file_name, canon, h, true, dot_stuffed);
  };
  return Verify(signature_header, sender, digest, key_records);
}

int32_t DkVerifyReadMessage(const DkReadMessage& message, const DkKeyRecordSource& key_records) {
  return Verify(
      message.signature, [&] { return message.sender; },
      [&](DkCanon, std::string_view) { return message.digest; }, key_records);
}

DkMessageCheck::DkMessageCheck(std::string file_name, std::string signature_header, bool dot_stuffed,
                               DkKeyRecordSource key_records)
    : file_name_(std::move(file_name)),
      signature_header_(std::move(signature_header)),
      dot_stuffed_(dot_stuffed),
      key_records_(std::move(key_records)) {}

DkMessageCheck::DkMessageCheck(DkReadMessage message, DkKeyRecordSource key_records)
    : read_(std::move(message)), key_records_(std::move(key_records)) {}

int32_t DkMessageCheck::Code() {
  // A negative `code_` means not worked out yet, so the result codes have to be 0 or more. The key
  // lookup and the hashing then run at most once per object; there is no lock around this.
  if (code_ < 0) {
    code_ = read_ ? DkVerifyReadMessage(*read_, key_records_)
                  : DkVerifyMessage(file_name_, signature_header_, dot_stuffed_, key_records_);
  }
  return code_;
}

bool DkMessageCheck::EvalTest(std::string_view name) {
  if (name == "check_domainkeys_verified") return Code() == kDkVerified;
  // True only when the check got as far as the digest and failed there. A missing key, a wrong
  // domain or no signature makes both tests false.
  if (name == "check_domainkeys_signed") return Code() == kDkNotVerified;
  return false;
}

}  // namespace antispam
