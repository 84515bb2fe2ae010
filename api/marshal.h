// marshal.h - how setting values cross the flat interface.
//
// Values travel as bytes in caller buffers with explicit lengths, never
// zero-terminated. Put* copy a value out and return the number of bytes
// written, or -3 when the buffer is too small (then nothing is written);
// Take* read a value a caller gave. Every setting export of the library
// (settings, accounts, domains, remote accounts, schedules) uses these.
//
//   int32_t n = PutText(name, buffer, length);          // -3 or name.size()
//   uint32_t v = TakeInteger(value, length);             // low min(length, 4) bytes
//
// A null buffer counts as a length of 0; a null value as no bytes given.
// Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/record.h"

namespace api {

inline constexpr int32_t kResultOk = 0;
inline constexpr int32_t kResultUnknown = -1;
inline constexpr int32_t kResultInUse = -2;  // SaveRA, AddRA: the work file is another account's
inline constexpr int32_t kResultTooSmall = -3;
inline constexpr int32_t kResultCannotRead = -4;
inline constexpr int32_t kResultNotInitialised = -5;

int32_t PutText(std::string_view text, void* buffer, int32_t length);
int32_t PutByte(uint8_t value, void* buffer, int32_t length);
// The min(length, 4) low-order bytes of `value`, little-endian.
int32_t PutInteger(uint32_t value, void* buffer, int32_t length);
int32_t PutDate(double value, void* buffer, int32_t length);
int32_t PutBlock(std::span<const std::byte> block, void* buffer, int32_t length);

// The `length` bytes at `value` without leading and trailing codes 0 to 32.
std::string TakeText(const void* value, int32_t length);
// Length 2: the 16-bit value is not 0; length 4: the 32-bit value is not 0;
// any other length of 1 or more: the first byte as it is; below 1: 0.
uint8_t TakeBoolean(const void* value, int32_t length);
// The first min(length, 4) bytes as an unsigned little-endian number.
uint32_t TakeInteger(const void* value, int32_t length);
// The first 8 bytes as a double; a length below 8 gives -3.0.
double TakeDate(const void* value, int32_t length);
// Copies min(length, block size) bytes to the start of `block`.
void TakeBlock(const void* value, int32_t length, std::span<std::byte> block);

// Field `f` of `record` put out in the form its kind travels in: short
// texts as text, truth values as one byte, other numbers as integers,
// doubles as dates, raw fields as their bytes. kResultUnknown for a kind
// that has no such form.
int32_t PutField(std::span<const std::byte> record, const base::FieldDef& f, void* buffer, int32_t length);
// Stores a value a caller gave into field `f` of `record`. False, with the
// record unchanged, for a kind that has no such form.
bool TakeField(std::span<std::byte> record, const base::FieldDef& f, const void* value, int32_t length);

}  // namespace api
