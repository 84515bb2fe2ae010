#include "base/codecs/base64.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/ascii.h"
#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/numbers.h"
#include "base/string_unit.h"

namespace base {
namespace {

bool IsHexDigit(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F') || (ch >= 'a' && ch <= 'f');
}

// Appends `s` decoded: each '=' followed by two hexadecimal digits (either
// case) becomes their byte; any other '=' stays as it is written, and
// what follows it is read on as text (RFC 2045 6.7, note 1).
void AppendQPDecoded(std::string_view s, std::string& out) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t eq = s.find('=', i);
    if (eq == std::string_view::npos) {
      out.append(s.substr(i));
      return;
    }
    out.append(s.substr(i, eq - i));
    if (eq + 2 < s.size() && IsHexDigit(s[eq + 1]) && IsHexDigit(s[eq + 2])) {
      out.push_back(static_cast<char>(HexDigitValue(s[eq + 1]) * 16 + HexDigitValue(s[eq + 2])));
      i = eq + 3;
    } else {
      out.push_back('=');
      i = eq + 1;
    }
  }
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Six-bit value of each byte, -1 for bytes outside the alphabet.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (int8_t& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

// The one Base64 reader of the project: a group of four characters gives
// three bytes. Adds `ch` to the group; false when it is not in the
// alphabet (the caller decides what such a byte means).
inline bool AddBase64Char(char ch, uint32_t& group, int& chars, std::string& out) {
  const int v = kDecode[static_cast<uint8_t>(ch)];
  if (v < 0) return false;
  group = (group << 6) | static_cast<uint32_t>(v);
  if (++chars == 4) {
    out.push_back(static_cast<char>(group >> 16));
    out.push_back(static_cast<char>(group >> 8));
    out.push_back(static_cast<char>(group));
    group = 0;
    chars = 0;
  }
  return true;
}

// The complete bytes of a group cut short ("QQ" gives "A"; one character
// gives nothing), and a new group.
inline void FlushBase64Group(uint32_t& group, int& chars, std::string& out) {
  if (chars == 2) out.push_back(static_cast<char>(group >> 4));
  if (chars == 3) {
    out.push_back(static_cast<char>(group >> 10));
    out.push_back(static_cast<char>(group >> 2));
  }
  group = 0;
  chars = 0;
}

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Appends the Base64 of `in` (any length) to `out`.
void AppendBase64(std::string_view in, std::string& out) {
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  size_t n = in.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (n - i == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
}

size_t EncodedSize(size_t n) { return (n / 3 + (n % 3 != 0 ? 1 : 0)) * 4; }

// The Base64 lines of one read: blocks of 54 bytes, each line ending CR LF.
void AppendBase64Lines(std::string_view chunk, std::string& out) {
  while (!chunk.empty()) {
    size_t take = std::min(chunk.size(), kBase64BlockBytes);
    AppendBase64(chunk.substr(0, take), out);
    out.append("\r\n");
    chunk.remove_prefix(take);
  }
}

std::string DecodeUuLine(std::string_view line) {
  std::string out;
  if (line.empty()) return out;
  const auto first = static_cast<uint8_t>(line[0]);
  if (!((first >= ' ' && first <= 'M') || first == '`')) return out;
  const size_t count = (first - 32u) & 63u;
  out.reserve(count);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 1; i < line.size() && out.size() < count; ++i) {
    acc = ((acc << 6) | ((static_cast<uint8_t>(line[i]) - 32u) & 63u)) & 0xFFFFu;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFFu));
    }
  }
  // A byte that has received some bits counts; its missing bits are 0.
  if (bits > 0 && out.size() < count) out.push_back(static_cast<char>((acc << (8 - bits)) & 0xFFu));
  return out;
}

// Fills `buf` from `fd` as far as the file goes; false on a read error.
bool ReadFull(int fd, char* buf, size_t want, size_t& got) {
  got = 0;
  while (got < want) {
    ssize_t r = ::read(fd, buf + got, want - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Reads `file_name` 1620 bytes at a time and hands each read's lines to
// `sink` (which returns false when it cannot take them).
template <typename Sink>
Status EncodeFileLines(std::string_view file_name, Sink&& sink) {
  const std::string path = NativePath(file_name);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    return MakeError(err == ENOENT || err == ENOTDIR ? ErrorCode::kNotFound : ErrorCode::kIo,
                     "cannot open " + path + ": " + std::strerror(err));
  }
  char buf[kBase64FileReadBytes];
  std::string lines;
  lines.reserve(EncodedSize(sizeof buf) + 2 * (sizeof buf / kBase64BlockBytes));
  for (;;) {
    size_t got = 0;
    if (!ReadFull(fd.get(), buf, sizeof buf, got)) {
      return MakeError(ErrorCode::kIo, "cannot read " + path + ": " + std::strerror(errno));
    }
    if (got == 0) break;
    lines.clear();
    AppendBase64Lines(std::string_view(buf, got), lines);
    if (!sink(lines)) return MakeError(ErrorCode::kIo, "cannot write the Base64 text of " + path);
    if (got < sizeof buf) break;
  }
  return {};
}

}  // namespace

std::string EncodeBase64Block(std::string_view buf) {
  std::string out;
  AppendBase64(buf.substr(0, std::min(buf.size(), kBase64BlockBytes)), out);
  return out;
}

std::string EncodeBase64(std::string_view s) {
  // 54 is a multiple of 3, so the blocks join into the encoding of the
  // whole text: one pass gives the same result.
  std::string out;
  out.reserve(EncodedSize(s.size()));
  AppendBase64(s, out);
  return out;
}

std::string DecodeBase64(std::string_view s) {
  std::string out;
  out.reserve(s.size() / 4 * 3 + 3);
  uint32_t group = 0;
  int chars = 0;
  for (char ch : s) {
    if (ch == '=') break;
    (void)AddBase64Char(ch, group, chars, out);
  }
  FlushBase64Group(group, chars, out);
  return out;
}

std::string DecodeBase64Line(std::string_view line, bool uu) { return uu ? DecodeUuLine(line) : DecodeBase64(line); }

bool DecodeMimeLine(int encoding, std::string_view line, std::string& out) {
  switch (encoding) {
    case kEncodingBase64: out = DecodeBase64Line(line, false); return true;
    case kEncodingUuencode: out = DecodeBase64Line(line, true); return true;
    case kEncodingNone: out.assign(line); return true;
    case kEncodingQuotedPrintable: out = QPDecodeLine(line); return true;
    default: return false;
  }
}

void TransferDecoder::Reset(int encoding) {
  encoding_ = encoding;
  group_ = 0;
  group_chars_ = 0;
  clean_ = true;
  held_.clear();
}

bool TransferDecoder::Line(std::string_view text, bool first, bool last, std::string& out) {
  switch (encoding_) {
    case kEncodingBase64:
      for (char ch : text) {
        if (AddBase64Char(ch, group_, group_chars_, out)) continue;
        if (ch == '=') {
          FlushBase64Group(group_, group_chars_, out);
        } else if (ch != ' ' && ch != '\t' && ch != '\r') {
          clean_ = false;
        }
      }
      return false;
    case kEncodingUuencode:
      if (first) out += DecodeUuLine(text);
      return false;
    case kEncodingQuotedPrintable: {
      std::string joined;
      if (!held_.empty()) {
        joined = std::move(held_);
        held_.clear();
        joined.append(text);
        text = joined;
      }
      if (!last) {
        // An escape or blanks at the end of a piece depend on what follows.
        size_t keep = text.size();
        while (keep > 0 && (text[keep - 1] == ' ' || text[keep - 1] == '\t')) --keep;
        if (keep >= 1 && text[keep - 1] == '=') {
          --keep;
        } else if (keep >= 2 && text[keep - 2] == '=') {
          keep -= 2;
        }
        out += QPDecode(text.substr(0, keep));
        held_.assign(text.substr(keep));
        return false;
      }
      const size_t end = text.find_last_not_of(" \t");
      const std::string_view line = text.substr(0, end == std::string_view::npos ? 0 : end + 1);
      const bool hard = line.empty() || line.back() != '=';
      AppendQPDecoded(hard ? line : line.substr(0, line.size() - 1), out);
      return hard;
    }
    default: out.append(text); return last;
  }
}

void TransferDecoder::Finish(std::string& out) {
  if (encoding_ == kEncodingBase64) FlushBase64Group(group_, group_chars_, out);
  if (encoding_ == kEncodingQuotedPrintable && !held_.empty()) {
    out += QPDecode(held_);
    held_.clear();
  }
}

std::string EncodeMimeText(int encoding, std::string_view s) {
  switch (encoding) {
    case kEncodingBase64: return EncodeBase64(s);
    case kEncodingQuotedPrintable: return QPEncodeChars(s);
    default: return std::string(s);
  }
}

std::string QPEncodeChars(std::string_view s) {
  size_t escaped = 0;
  for (char ch : s) escaped += (ch == '=' || static_cast<uint8_t>(ch) >= 128) ? 1 : 0;
  std::string out;
  out.reserve(s.size() + 2 * escaped);
  for (char ch : s) {
    auto b = static_cast<uint8_t>(ch);
    if (ch == '=' || b >= 128) {
      out.push_back('=');
      out.push_back(kUpperHex[b >> 4]);
      out.push_back(kUpperHex[b & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string QPDecodeLine(std::string_view s) {
  const bool soft = !s.empty() && s.back() == '=';  // the text continues on the next line
  if (soft) s.remove_suffix(1);
  std::string out;
  out.reserve(s.size() + 2);
  AppendQPDecoded(s, out);
  if (!soft) out.append("\r\n");
  return out;
}

std::string QPDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendQPDecoded(s, out);
  return out;
}

bool IsUUBegin(std::string_view line, std::string& file_name, size_t max_len) {
  if (line.size() <= 10 || !StartsWithNoCase(line, "begin ")) return false;
  std::string mode = StrIndex(line, 1, ' ');
  if (mode.size() != 3) return false;
  for (char c : mode) {
    if (c < '0' || c > '7') return false;
  }
  std::string name = Trim(StrIndex(line, 2, ' '));
  name.resize(Utf8Cut(name, max_len).size());
  if (name.empty()) return false;
  file_name = std::move(name);
  return true;
}

Result<std::string> EncodeFileBase64(std::string_view file_name) {
  std::string text;
  Status st = EncodeFileLines(file_name, [&text](const std::string& lines) {
    text += lines;
    return true;
  });
  if (!st) return st.error();
  return text;
}

Status EncodeFileBase64(std::ostream& out, std::string_view file_name) {
  return EncodeFileLines(file_name, [&out](const std::string& lines) {
    out.write(lines.data(), static_cast<std::streamsize>(lines.size()));
    out.flush();
    return static_cast<bool>(out);
  });
}

}  // namespace base
