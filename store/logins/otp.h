// otp.h - one-time passwords of the S/KEY scheme (RFC 2289, MD5 only): the
// login check of challenge-response method 6 recomputes the value that a
// client derived from the account's password, a seed and a sequence count,
// and compares it with the client's answer in six-word or hexadecimal form.
//
//   // challenge "TeSt 1": seed and sequence count; the account's password is the secret
//   bool ok = store::VerifyOneTimePassword("EASE OIL FUM CURE AWRY AVIS", password, "TeSt", 1);
//   store::OtpValue v = store::ComputeOneTimePassword("This is a test.", "TeSt", 0);
//   std::string words = store::OneTimePasswordWords(v);   // "INCH SEA ANNE LONG AHEM TOUR"
//   store::OtpValue parsed{}; bool checksum_ok = false;
//   store::ParseOneTimePassword("9e876134d90499dd", parsed, checksum_ok);
//
// Policies for the whole file:
// - Texts are byte strings. The seed is lower-cased (ASCII only) before it
//   is hashed; the secret is hashed as it is. Answers are read with ASCII
//   case folding (words and hex digits alike).
// - The dictionary is the standard 2048-word dictionary of RFC 2289
//   (Appendix D), fixed at compile time; the alternative dictionaries of
//   the RFC are not read.
// - Sequence counts above kMaxOneTimePasswordCount are refused without any
//   hashing, so that no answer makes the server run billions of rounds.
// - The comparison of an answer with the expected value takes the same time
//   whatever bytes differ.
// - No state, no locks, no static buffers: every function is thread-safe.
//   Nothing throws (beyond std::bad_alloc of result strings).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace store {

// A one-time password value: the 64 bits of the folded MD5 chain, in the
// order of the RFC's hexadecimal form (byte 0 first).
using OtpValue = std::array<uint8_t, 8>;

// The highest sequence count accepted. The count of a challenge counts down
// from the length of the chain that the user set up; real chains are a few
// hundred long.
inline constexpr uint32_t kMaxOneTimePasswordCount = 10000;

// The expected value for sequence number `count`: seed lower-cased followed
// by the secret, hashed with MD5 count + 1 times, each digest folded to 8
// bytes (byte i XOR byte i + 8). Count 0 is one MD5 step.
// A count above kMaxOneTimePasswordCount gives 8 zero bytes at once (no
// hashing); that is no value of any chain, and VerifyOneTimePassword never
// compares with it.
OtpValue ComputeOneTimePassword(std::string_view secret, std::string_view seed, uint32_t count);

// Reads a client's answer. Exactly 16 hexadecimal digits (either case) are
// the value itself, with `checksum_ok` true. Any other answer is read as
// words separated by runs of blanks (bytes 0 to 32): the first six words,
// upper-cased, give their dictionary indexes (a word not in the dictionary,
// or a missing word, gives index 0; words after the sixth are ignored); the
// six 11-bit indexes, most significant bit first, hold the 64 value bits
// and a 2-bit checksum, and `checksum_ok` tells whether the checksum equals
// the sum of the value's 32 two-bit groups modulo 4.
// Returns true when an answer was read. Returns false for an empty answer
// or one of blanks only; `value` is then 8 zero bytes and `checksum_ok`
// false.
bool ParseOneTimePassword(std::string_view response, OtpValue& value, bool& checksum_ok);

// True when `response` reads (ParseOneTimePassword) with a valid checksum
// into the value ComputeOneTimePassword(secret, seed, count) gives. False
// for an unreadable or empty answer, a wrong checksum, another value, or a
// count above kMaxOneTimePasswordCount (refused before any hashing).
bool VerifyOneTimePassword(std::string_view response, std::string_view secret, std::string_view seed, uint32_t count);

// The six-word form of `value` with its checksum: six upper-case words of
// the standard dictionary separated by single blanks, as a client shows it.
std::string OneTimePasswordWords(const OtpValue& value);

}  // namespace store
