// domain_keys.h - DomainKeys (RFC 4870) signatures of message files: RSA
// keys, the "simple" and "nofws" canonical texts, signing a stored message
// and verifying a received one against its key record in the DNS.
//
//   auto signed_copy = antispam::DkSignMessage(file, "mail", "example.com", key_text,
//                                              antispam::DkCanon::kNofws, "", true, out_name);
//   int code = antispam::DkVerifyMessage(file, signature_value, true);   // 0: verified
//
// Policies for the whole file:
// - RSA and DER are OpenSSL's libcrypto. Verification is strict: the
//   signature must have the modulus's length and its recovered block must
//   equal, byte for byte, the whole EMSA-PKCS1-v1_5 encoding of the SHA-1
//   digest of the canonical text; anything else does not verify.
// - Key texts: a PEM block (RSA private key, or the public key of a key
//   record) or the bare Base64 body of its DER. Private key bytes decoded
//   from a text are cleansed after use.
// - Tag lists (the signature header and the key record) are read as
//   "name=value" items separated by ";" (in a key record a line break
//   between two TXT answers also separates); a tag is never found inside
//   another's value.
// - The message file is read once, line by line; the header is held in
//   memory within base::HeaderLimits, the body is streamed into the digest.
//   A reader that walks the message anyway hands its lines to a
//   DkCanonicalDigest instead, and verification reads no file
//   (DkVerifyReadMessage).
// - No shared state: every call makes its own keys and DNS query object;
//   thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/text/header_fields.h"

namespace antispam {

enum class DkCanon : uint8_t { kNofws = 0, kSimple = 1 };

// Verification results (DkVerifyMessage).
enum DkResult : int32_t {
  kDkVerified = 0,        // also a failed signature under a key record in testing mode
  kDkNotVerified = 1,     // signature present and not verified
  kDkNoCanon = 2,         // kept for the table: a missing "c" tag is read as "simple"
  kDkNoSignature = 3,     // no signature header, or no "b" tag
  kDkNoSelector = 4,      // no "s" or no "d" tag
  kDkNoSenderDomain = 5,  // the Sender (else From) address has no domain
  kDkWrongDomain = 6,     // "d" is neither the sender's domain nor a parent of it
  kDkNoKeyRecord = 7,     // no key record in the DNS
  kDkNoPublicKey = 8,     // the key record has no "p" tag
  kDkGranularity = 9,     // the record's "g" pattern does not allow the sender's local part
};

inline constexpr std::string_view kDkSignatureField = "DomainKey-Signature: ";

// The value of tag `name` in the tag list `list` ("a=rsa-sha1; s=mail;
// ..."), trimmed of white space (a folded value keeps its inner line
// breaks); names compare without regard to ASCII case. With
// `line_breaks_separate` (a key record's TXT answers, one a line) a line
// break ends an item as ";" does. "" when the tag is absent.
std::string DkTag(std::string_view list, std::string_view name, bool line_breaks_separate = false);

// The public key of the private key text `private_key` in the form a key
// record's "p" tag carries it (Base64 of its DER); "" when the key does
// not load.
std::string DkPublicKeyOf(std::string_view private_key);

// Whether `key_text` holds an RSA private (public) key that loads; the
// key's size in bytes (the modulus's length), 0 when it does not load.
size_t DkPrivateKeyBytes(std::string_view key_text);
size_t DkPublicKeyBytes(std::string_view key_text);

// The canonical text of the message file `file_name`: with `header_list`
// (names separated by ":") the fields of those names in list order, else
// every header line; with `after_signature` only the header after the
// DomainKey-Signature field; then the empty line and the body (with
// `dot_stuffed`, a body line beginning with "." loses it). Lines lose CR
// and LF; "nofws" drops blanks and TABs and joins folded header lines.
// Trailing empty lines go; the text ends with one CR LF.
// kNotFound/kIo when the file cannot be read, kCorrupt when its header is
// past base::HeaderLimits or a line is longer than the reader's limit.
base::Result<std::string> DkCanonicalize(std::string_view file_name, DkCanon canon, std::string_view header_list,
                                         bool after_signature, bool dot_stuffed);

// The Base64 RSA-SHA1 signature of `text` with the private key
// `private_key`; "" when the key does not load or is damaged (a signature
// that does not verify under the key's own public half is never given).
std::string DkSign(std::string_view text, std::string_view private_key);

// True when `signature` (Base64, white space ignored) is the strict
// RSA-SHA1 signature of `text` under `public_key`.
bool DkVerifySignature(std::string_view text, std::string_view public_key, std::string_view signature);

// The key record for `selector` and `domain`: the TXT answers of
// selector + "._domainkey." + domain (no selector: "_domainkey." +
// domain), each followed by CR LF; "" when the query fails, the response
// code is not 0 or there is no TXT answer. Asks the library's DNS servers
// without the shared answer cache.
std::string DkGetKeyRecord(std::string_view selector, std::string_view domain);

// Writes a signed copy of `file_name` to `out_name` (created 0600, or
// replaced; the original is never changed): the field
// "DomainKey-Signature: a=rsa-sha1; s=SEL; d=DOM; c=CANON; q=dns; [h=LIST;]"
// + line end + "   b=" + signature as the first header line (line ends as
// the file's first line has them), then the message byte for byte; the
// signature is taken over DkCanonicalize(file_name, canon, header_list,
// false, dot_stuffed). The copy is a working file that its caller appends
// and deletes: it is not flushed (the queue file it goes into is). Returns
// `out_name`. kInvalidArgument when the key does not load or is damaged,
// selector or domain is empty or holds a line break or ";", or `canon` is
// not a known value; the errors of DkCanonicalize; kIo when the copy cannot
// be written (then it is removed). The message must not change meanwhile:
// the caller holds what lock its file needs.
base::Result<std::string> DkSignMessage(std::string_view file_name, std::string_view selector,
                                        std::string_view domain, std::string_view private_key, DkCanon canon,
                                        std::string_view header_list, bool dot_stuffed, std::string_view out_name);

// The SHA-1 of the canonical text of a message handed over line by line,
// for a reader that walks the message anyway (the anti-spam check reads it
// once): given every line of the file in order, as base::LineReader gives
// them, Finish returns the digest of DkCanonicalize's text for the same
// arguments, and its failures (kCorrupt past the header limits, or what
// Fail was given). One object per message and thread.
class DkCanonicalDigest {
 public:
  DkCanonicalDigest(DkCanon canon, std::string_view header_list, bool after_signature, bool dot_stuffed);
  // The digest a verification of `signature_header` needs: its "c" and "h"
  // tags, the header after the signature.
  static DkCanonicalDigest ForSignature(std::string_view signature_header, bool dot_stuffed);
  ~DkCanonicalDigest();
  DkCanonicalDigest(DkCanonicalDigest&&) noexcept;
  DkCanonicalDigest& operator=(DkCanonicalDigest&&) noexcept;

  // The next line: its text without the line end, and its length with it.
  void AddLine(std::string_view text, size_t raw_bytes);
  // The reader could not hand over every line (a read error, a line past
  // its limit): Finish fails with `error`.
  void Fail(base::Error error);
  // The digest (20 bytes); call once, after the last line.
  base::Result<std::string> Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A message as its reader took it in, for a verification that reads no
// file: the DomainKey-Signature value, the sender (the Sender field's value
// as GetFileHeaderStr gives it, else the From field's) and the digest of
// DkCanonicalDigest::ForSignature(signature) over the message.
struct DkReadMessage {
  std::string signature;
  std::string sender;
  base::Result<std::string> digest = base::MakeError(base::ErrorCode::kUnavailable, "no digest");
};

// The field whose mailbox a DomainKeys signature is checked against, from
// the header whose fields are `fields`: the Sender field, else the From
// field, as stored and trimmed. "" when there is none, or when the header holds more
// than one From or more than one Sender field (readers differ on which one
// names the writer) or went past its limits.
std::string DkSenderField(const base::HeaderFields& fields);

// The source of key records: (selector, domain) -> record text as
// DkGetKeyRecord gives it.
using DkKeyRecordSource = std::function<std::string(std::string_view selector, std::string_view domain)>;

// Verifies the message file `file_name` against the DomainKey-Signature
// value `signature_header`; a DkResult code. A missing "c" tag verifies as
// "simple". The key record's "g" is a pattern over the sender's local part
// (both in lower case): empty or "*" allows any, "a*" a prefix, "*a" a
// suffix, "a*b" both; without "*" it must equal. `key_records` defaults
// to DkGetKeyRecord.
int32_t DkVerifyMessage(std::string_view file_name, std::string_view signature_header, bool dot_stuffed,
                        const DkKeyRecordSource& key_records = {});

// DkVerifyMessage of a message its reader already took in: the same code
// for the same message and signature, without reading the file.
int32_t DkVerifyReadMessage(const DkReadMessage& message, const DkKeyRecordSource& key_records = {});

// One verification per message, shared by the rule engine's DomainKeys
// tests: the first test that asks runs DkVerifyMessage, later ones read
// its code. One object per scored message; not for several threads.
class DkMessageCheck {
 public:
  DkMessageCheck(std::string file_name, std::string signature_header, bool dot_stuffed,
                 DkKeyRecordSource key_records = {});
  // The same for a message its reader already took in (DkVerifyReadMessage).
  explicit DkMessageCheck(DkReadMessage message, DkKeyRecordSource key_records = {});
  int32_t Code();
  // The eval test `name` of a rule: "check_domainkeys_verified" hits on
  // code 0 (verified, or any signature under a key in testing mode),
  // "check_domainkeys_signed" on code 1 (a signature that did not verify);
  // every other name never hits.
  bool EvalTest(std::string_view name);

 private:
  std::string file_name_, signature_header_;
  bool dot_stuffed_ = false;
  std::optional<DkReadMessage> read_;
  DkKeyRecordSource key_records_;
  int32_t code_ = -1;
};

}  // namespace antispam
