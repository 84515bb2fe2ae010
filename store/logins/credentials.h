// credentials.h - the login methods and their answer checks.
//
// What a client proves for each login method, checked against an account's
// plain password. Shared by the store's login search and the
// account-database library's (which links this module alone: it depends on
// the base library, the network library's SASL checks and the one-time
// passwords, nothing of the configuration).
//
//   if (store::CheckAuthResponse(store::kAuthCramMD5, answer, "<1.2@host>", "s3cret")) ...
//
// Thread-safe; nothing throws.
#pragma once

#include <cstdint>
#include <string_view>

namespace store {

// Login methods: the code passed to AuthenticateAccount, and what the
// caller passes as the password.
enum AuthMethod : int32_t {
  kAuthPlain = 0,       // the password
  kAuthMD5 = 1,         // lower-case hex MD5 of challenge + password
  kAuthCramMD5 = 2,     // lower-case hex HMAC-MD5 of the challenge under the password (RFC 2195)
  kAuthNTLM = 3,        // the NTLMv1 LM (+ NT) response to the 8-byte challenge
  kAuthDigestMD5 = 4,   // the SASL DIGEST-MD5 directives (RFC 2831)
  kAuthSHA1 = 5,        // lower-case hex SHA-1 of challenge + password
  kAuthOneTime = 6,     // a one-time password (RFC 2289); the challenge is "seed count"
  kAuthHttpDigest = 7,  // the HTTP-style digest directives, method "REGISTER"
};

// Where an account's password is kept (AuthMode, byte 664 of a user
// account).
enum AuthModeKind : uint8_t {
  kAuthModeRecord = 0,     // the record's Password field
  kAuthModeSystem = 1,     // a system logon (PAM); AuthModeValue "domain;user"
  kAuthModeDirectory = 2,  // an LDAP simple bind; AuthModeValue "host:port;bind name"
  kAuthModeDisabled = 3,   // no login at all
};

// The method table: true when `answer` proves `password` (an account's
// plain password) for `method` and `challenge`. Method 0 compares the
// answer with the password exactly. False for a method code outside 0..7,
// for an empty answer of methods 1-7, for a digest in upper-case hex
// (methods 1, 2, 5), and for method 6 when the challenge's first word (the
// seed) is empty or its second word (the count) is not a decimal number of
// at most 32 bits.
bool CheckAuthResponse(int32_t method, std::string_view answer, std::string_view challenge, std::string_view password);

}  // namespace store
