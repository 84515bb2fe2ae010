// record_serial.h - the serial that names a stored record for its whole
// life: accounts, remote accounts and domains.
//
// A record is known by its serial, not by its name: a rename keeps it, and
// a new record of an old name gets a new one. Serials are given by the
// writers of the stores (an append takes NewRecordSerial; an overwrite
// keeps the stored one). A record written before serials existed has none
// stored (its bytes are 0); it is known by DerivedSerial of the identity it
// had then (an account's primary alias, a remote account's name and work
// file, a domain's name), and its first write stores exactly that, so the
// record is the same before and after.
//
//   uint64_t s = store::NewRecordSerial();               // a new record
//   uint64_t old = store::DerivedSerial("john");         // a record from before
//   store::PutSerial(rec.data() + at, s); uint64_t back = store::GetSerial(rec.data() + at);
//
// Policies: serials are 64-bit, never 0. New ones are random with the top
// bit clear (2^63 values: two records of one store share one with a
// chance of about n^2 / 2^64); derived ones have the top bit set, so a new
// record never takes the serial of an old one by its name. Stored as 8
// little-endian bytes. Thread-safe; nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace store {

inline constexpr size_t kSerialSize = 8;
inline constexpr uint64_t kDerivedSerialBit = uint64_t{1} << 63;

// A fresh serial for a new record: random, top bit clear, not 0.
uint64_t NewRecordSerial();

// The serial of a record that has none stored, from the identity it had
// (the caller gives it in the form it compares: lower case where names are
// compared without case): top bit set.
uint64_t DerivedSerial(std::string_view identity);

// The 8 bytes at `at`, little-endian; 0 means none stored.
uint64_t GetSerial(const std::byte* at);
void PutSerial(std::byte* at, uint64_t serial);

}  // namespace store
