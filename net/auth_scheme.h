// auth_scheme.h - verification of challenge-response logins against an
// account's plain password: NTLM version 1 (LM and NT responses, MS-NLMP
// LMOWFv1/NTOWFv1), DIGEST-MD5 in the SASL form of RFC 2831 and the HTTP
// form of RFC 2069 (used for REGISTER requests), and CRAM-MD5 (RFC 2195).
//
//   bool ok = net::CheckNTLMResponse(lm_and_nt_48_bytes, challenge8, password);
//   bool ok2 = net::CheckDigestResponse(client_text, server_challenge_text,
//                                       password, false, "AUTHENTICATE");
//   bool ok3 = net::CheckCramMD5(client_hex_digest, challenge, password);
//   std::string nonce = net::GetDigestParam("nonce", client_text).value_or("");
//
// Policies for the whole file:
// - Binary-safe: responses, challenges and passwords are byte strings.
//   Passwords are taken as UTF-8; the NT hash widens them to UTF-16LE with
//   base::UTF8ToWide (lossless: a byte that is not UTF-8 becomes U+DC80+byte).
// - Limits: NTLM texts (response, challenge, password) longer than
//   kNTLMMaxText bytes are refused (false). A digest directive list is
//   parsed within DigestLimits; a list past a limit parses as nothing, so the
//   check fails.
// - Comparisons with what the client sent are made in constant time (for a
//   given length).
// - No state, no locks, nothing thrown across the interface: every function
//   is thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/crypto/md5.h"

namespace net {

// Longest NTLM response, challenge or password accepted, in bytes.
inline constexpr size_t kNTLMMaxText = 255;
// Sizes of the NTLM values.
inline constexpr size_t kNTLMChallengeSize = 8;
inline constexpr size_t kNTLMResponseSize = 24;
inline constexpr size_t kNTLMHashSize = 16;

// MakeDESKey: the 8-byte DES key spread from 7 bytes (seven bits per byte,
// the low parity bit left 0). Returns "" when `key7` does not hold exactly 7
// bytes.
std::string MakeDESKey(std::string_view key7);

// LMOWFv1: the password upper-cased (ASCII), cut or zero-padded to 14 bytes,
// each 7-byte half as a DES key enciphering "KGS!@#$%". 16 bytes. An empty
// password gives the hash of 14 zero bytes.
std::string LMHash(std::string_view password);

// NTOWFv1: MD4 of the password in UTF-16LE (whole length). 16 bytes.
std::string NTHash(std::string_view password);

// The 24-byte response of a 21-byte key value (a 16-byte hash followed by 5
// zero bytes) and the first 8 bytes of `challenge`: the challenge
// DES-enciphered under MakeDESKey of bytes 0-6, 7-13 and 14-20. Returns ""
// when `hash21` is not 21 bytes or `challenge` is shorter than 8 bytes.
std::string NTLMResponse(std::string_view hash21, std::string_view challenge);

// True when `response` is exactly the LM response (24 bytes) or the LM
// response followed by the NT response (48 bytes) of `password` for the
// first 8 bytes of `challenge`. False for any other length, for a challenge
// shorter than 8 bytes and for texts longer than kNTLMMaxText. Passwords
// longer than 14 bytes count in the LM part with their first 14 bytes only.
bool CheckNTLMResponse(std::string_view response, std::string_view challenge, std::string_view password);

// Bounds of a digest directive list.
struct DigestLimits {
  size_t max_text = 4096;      // bytes of the whole list
  size_t max_directives = 64;  // name=value pairs
};

// Parses a digest directive list: name=value pairs separated by commas, a
// value quoted ("..." with backslash escapes) or bare (up to the next comma,
// blanks trimmed). Words without "=" (such as a leading "Digest" scheme
// name) are skipped. Returns the pairs in order, or nullopt when the text
// is past a limit or a quoted value has no closing quote.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseDigestDirectives(
    std::string_view text, const DigestLimits& limits = {});

// The value of the first directive called `name` (whole name, ASCII case
// ignored) in the directive list `text`; nullopt when there is none or the
// list does not parse.
std::optional<std::string> GetDigestParam(std::string_view name, std::string_view text,
                                          const DigestLimits& limits = {});

// The response value the client should have sent (32 lower-case hex
// characters), from the client's directives ("nonce", "cnonce", "nc",
// "username", "realm", and "uri" when `http_style`, else "digest-uri"),
// `password` and `method` ("AUTHENTICATE" for SASL, "REGISTER" for the
// HTTP form), qop "auth". Returns "" when either list does not parse, the
// client's nonce is missing or empty, or it differs from the nonce of
// `challenge`.
std::string DigestResponse(std::string_view client_text, std::string_view challenge, std::string_view password,
                           bool http_style, std::string_view method, const DigestLimits& limits = {});

// True when DigestResponse is not "" and equals the client's "response"
// value exactly (case-sensitive).
bool CheckDigestResponse(std::string_view client_text, std::string_view challenge, std::string_view password,
                         bool http_style, std::string_view method, const DigestLimits& limits = {});

// True when `response_hex` equals the lower-case hex HMAC-MD5 of `challenge`
// under `password` (CRAM-MD5; the client's user name and blank are removed
// by the caller). Hex letters of either case are accepted.
bool CheckCramMD5(std::string_view response_hex, std::string_view challenge, std::string_view password);

// Constant-time equality of two byte strings (base/crypto/md5.h).
using base::ConstantTimeEquals;

}  // namespace net
