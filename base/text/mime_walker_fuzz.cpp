// libFuzzer target for the MIME walker: the input (after one byte of
// options) is walked whole, fed in pieces cut at random points (a
// generator seeded by the input), read from a file, and fed byte by byte
// when it is small. Every
// feeding must give the same walk: the same events, heads, decoded bytes
// and part data; the line events must give the input back byte for byte.
// A message whose lines all end in CR LF has the same heads (types, names,
// levels) with every CR LF a lone CR, as mail readers read both.
// Nothing may crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/fuzz_support.h"
#include "base/text/mime_walker_for_test.h"

namespace {

// Every line ends in CR LF and none is the end line of the flat form or
// dot-stuffed: a line that follows a lone CR is neither.
bool LinesEndInCrLf(std::string_view m) {
  if (m.empty() || m.back() != '\n') return false;
  for (size_t i = 0; i < m.size(); ++i) {
    if (m[i] == '\n' && (i == 0 || m[i - 1] != '\r')) return false;
    if (m[i] == '\r' && (i + 1 == m.size() || m[i + 1] != '\n')) return false;
    if ((i == 0 || m[i - 1] == '\n') && m[i] == '.') return false;
  }
  return true;
}

// The heads of a walk without their bytes.
std::string Heads(const base::WalkedMessage& m) {
  std::string out;
  for (const base::WalkedPart& p : m.parts) {
    out += std::to_string(p.depth) + " " + p.type + " " + p.name + (p.nested ? " nested" : "") + "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned options = data[0];
  const std::string_view message(reinterpret_cast<const char*>(data) + 1, size - 1);
  base::MimeWalkLimits limits;
  // Small limits now and then, so that pieces and cuts are reached.
  if (options & 1) limits.max_line_bytes = 1 + (options >> 1) % 80;
  if (options & 2) limits.max_depth = (options >> 2) % 6;
  if (options & 4) limits.max_parts = 1 + (options >> 3) % 12;
  if (options & 8) limits.max_header_bytes = (options >> 4) * 16;
  if (options & 16) limits.header.max_lines = 1 + (options >> 5);

  const base::WalkedMessage whole = base::WalkForTest(message, {}, limits);
  base::FuzzCheck(whole.raw == message);
  size_t data_bytes = 0;
  for (const base::WalkedPart& p : whole.parts) data_bytes += p.data.size();
  // Decoding never grows the text beyond a CR LF per line end.
  base::FuzzCheck(data_bytes <= 2 * message.size() + 2);

  std::minstd_rand rng(static_cast<uint32_t>(std::hash<std::string_view>{}(message)));
  std::vector<size_t> pieces;
  std::uniform_int_distribution<size_t> piece(1, 1 + message.size() / 3);
  for (int i = 0; i < 16; ++i) pieces.push_back(piece(rng));
  const base::WalkedMessage fed = base::WalkForTest(message, pieces, limits);
  base::FuzzCheck(fed.trace == whole.trace);
  base::FuzzCheck(fed.raw == message);
  base::FuzzCheck(fed.cuts == whole.cuts);
  // Read from a file, in the blocks the walker reads.
  const std::string path = base::FuzzScratchDir() + "/message.eml";
  base::WriteFileForFuzz(path, message);
  const std::optional<base::WalkedMessage> file = base::WalkFileForTest(path, limits);
  base::FuzzCheck(file && file->trace == whole.trace && file->raw == message);
  if (message.size() <= 4096) {
    const base::WalkedMessage bytes = base::WalkForTest(message, {1}, limits);
    base::FuzzCheck(bytes.trace == whole.trace);
  }
  if ((options & (1 | 8 | 16)) == 0 && !whole.guessed && LinesEndInCrLf(message)) {
    std::string cr;
    for (size_t i = 0; i < message.size(); ++i) {
      if (message[i] != '\n') cr.push_back(message[i]);
    }
    const base::WalkedMessage lone = base::WalkForTest(cr, {}, limits);
    base::FuzzCheck(Heads(lone) == Heads(whole));
    base::FuzzCheck(base::WalkForTest(cr, pieces, limits).trace == lone.trace);
  }
  return 0;
}
