// scramble.h - the scrambling of stored records.
//
// Every stored record file ("settings.cfg", "domain.cfg", "users.cfg",
// "remote.cfg" and the legacy domain table) is written through one fixed
// 16-byte table: byte i of a buffer is XORed with table[(i + start) % 16].
// The same call scrambles and unscrambles.
//
//   std::array<std::byte, kSettingsSize> rec = ...;
//   store::ScrambleBuffer(rec, 0);   // now as stored on disk
//   store::ScrambleBuffer(rec, 0);   // back to plain bytes
//
// The table is a constant of the project: every program that reads or writes
// these records must use the same 16 bytes, so they never change. A start
// index lets a buffer continue the phase of an earlier one: the legacy domain
// table that follows byte 20344 of an old "settings.cfg" uses start index 8
// (20344 mod 16). Pure functions, thread-safe, binary-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace store {

inline constexpr std::array<std::byte, 16> kScrambleTable = {
    std::byte{0xDA}, std::byte{0x60}, std::byte{0x45}, std::byte{0x48}, std::byte{0x4F}, std::byte{0x6E},
    std::byte{0x53}, std::byte{0xC8}, std::byte{0x9E}, std::byte{0xC9}, std::byte{0xAD}, std::byte{0x3E},
    std::byte{0x0E}, std::byte{0x83}, std::byte{0xF0}, std::byte{0x50},
};

// Scrambles (or unscrambles) `buffer` in place: byte i ^= table[(i +
// start_index) % 16]. Never fails; an empty buffer is left alone.
void ScrambleBuffer(std::span<std::byte> buffer, uint32_t start_index);

}  // namespace store
