// base/codecs/ - byte encodings: Base64, uuencode and quoted-printable, the
// zlib wrappers and the compressed text values. Uses base/'s root and
// base/files/.
//
// base64.h - the transfer encodings of mail bodies and stored values:
// Base64 (RFC 2045/4648 alphabet), uuencode lines and "begin" lines, and
// quoted-printable in the simple forms the system needs.
//
// Stored passwords and compressed values are one-line Base64 texts made by
// EncodeBase64 and read back by DecodeBase64; message delivery decodes
// bodies and attachments line by line with DecodeMimeLine.
//
//   std::string b = EncodeBase64("AB");                 // "QUI="
//   std::string raw = DecodeBase64(b);                  // "AB"
//   std::string out;
//   DecodeMimeLine(kEncodingQuotedPrintable, "caf=E9", out);  // "caf\xE9\r\n"
//   Result<std::string> lines = EncodeFileBase64("/tmp/report.pdf");
//
// Policies for the whole file:
// - Binary-safe: inputs are byte strings (NUL is an ordinary byte), outputs
//   are std::string. Nothing is re-encoded or terminated.
// - No length limits: a "line" may be of any length; decoded output is
//   never longer than the input, encoded output is at most 4/3 of it plus a
//   few bytes.
// - Decoders never fail on malformed text: Base64 skips characters outside
//   its alphabet, uuencode decodes every character by its formula, and a
//   quoted-printable '=' that is not followed by two hexadecimal digits
//   stays as it is written (RFC 2045 6.7, note 1: "a=zz b=4" reads as it
//   stands), as mail readers decode it.
// - No shared state: every function is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// A Base64 block: at most 54 input bytes, at most 72 characters.
inline constexpr size_t kBase64BlockBytes = 54;
inline constexpr size_t kBase64LineChars = 72;
// EncodeFileBase64 reads a file 30 blocks at a time.
inline constexpr size_t kBase64FileReadBytes = 30 * kBase64BlockBytes;

// Transfer-encoding codes of DecodeMimeLine and EncodeMimeText (the MIME
// part walk uses the same numbers).
inline constexpr int kEncodingBase64 = 0;
inline constexpr int kEncodingUuencode = 1;
inline constexpr int kEncodingNone = 2;  // 7bit, 8bit, binary and any other name
inline constexpr int kEncodingQuotedPrintable = 3;

// ------------------------------------------------------------------ Base64

// The Base64 encoding of the first min(buf.size(), 54) bytes of `buf`: four
// characters per three bytes, the last group padded with '=' ("==" after
// one byte, "=" after two). "" for an empty `buf`.
std::string EncodeBase64Block(std::string_view buf);

// Base64 of all bytes of `s` as one text without line breaks ("" for "").
// Equal to the concatenated blocks of 54 bytes, and to encoding `s` in one
// piece (RFC 4648 section 4, with padding).
std::string EncodeBase64(std::string_view s);

// Decodes Base64 text as one continuous stream: alphabet characters give six
// bits each, '=' ends the data, every other byte (blanks, CR, LF, other
// punctuation, bytes of 123 and above) is skipped. The output holds the
// complete bytes of the data; bits left over at the end (fewer than eight,
// the zero fill of a padded group) are dropped. So a one-line text written
// by EncodeBase64, the same text broken into lines, and text with stray
// blanks all decode to the encoded bytes. "" for "".
std::string DecodeBase64(std::string_view s);

// Decodes one line: Base64 when `uu` is false (exactly as DecodeBase64:
// "QUJD" -> "ABC", "QQ" and "QQ==" -> "A", "QU JD" -> "ABC"), a uuencoded
// line when `uu` is true:
// - the first character must be ' '..'M' or '`', else the result is "";
// - the byte count is (first character - 32) mod 64 ('`' and ' ' give 0);
// - each following character c gives the six bits (c - 32) mod 64 ('`' is
//   0; nothing is skipped and '=' is an ordinary character);
// - output stops after the byte count or at the end of the line, where a
//   byte that has already received bits counts (its missing low bits 0).
// "#0V%T" -> "Cat". A line has no length limit.
std::string DecodeBase64Line(std::string_view line, bool uu);

// ----------------------------------------------------- per-line dispatch

// Decodes one line of a body in transfer encoding `encoding`:
// kEncodingBase64 and kEncodingUuencode through DecodeBase64Line,
// kEncodingNone copies `line`, kEncodingQuotedPrintable through
// QPDecodeLine (so the result ends with CR LF unless the line ends with a
// soft break). Returns true and assigns `out`; for any other code returns
// false and leaves `out` as it was.
bool DecodeMimeLine(int encoding, std::string_view line, std::string& out);

// kEncodingBase64: EncodeBase64(s); kEncodingQuotedPrintable:
// QPEncodeChars(s); any other code: `s` unchanged.
std::string EncodeMimeText(int encoding, std::string_view s);

// ------------------------------------------------ streaming body decoder

// Decodes the body of one MIME part, line by line, as one stream: the one
// decoder of message bodies (the MIME walker, the message text, the part
// scan and the header and footer insertion all take their bytes from it).
//
//   TransferDecoder d(kEncodingBase64);
//   std::string out;
//   d.Line("QUJ", true, true, out);   // "" so far: the group spans lines
//   d.Line("D", true, true, out);     // "ABC"
//   d.Finish(out);                    // the bytes of a group left short
//
// - Base64: alphabet characters give six bits each and a group of four
//   may span lines; '=' ends the group it stands in (its complete bytes
//   are given) and decoding starts again after it, so a body whose lines
//   were encoded one by one decodes whole; every other byte is skipped.
// - Quoted-printable: blanks and TABs at the end of a line are removed
//   (RFC 2045: transport padding), then the line is decoded as
//   QPDecodeLine does; a line ending in '=' is a soft break.
// - uuencode: each line as DecodeBase64Line(line, true).
// - kEncodingNone (and any other code): the line as it is.
// Decoded bytes are given without line breaks; Line() says where the text
// has one. A line too long to be held whole may come in pieces: Base64
// and unencoded text stream through them; a uuencoded line is decoded from
// its first piece alone (its byte count is there); a quoted-printable line
// is decoded escape by escape (an escape cut by a piece end waits for the
// next piece) and its last piece as above.
class TransferDecoder {
 public:
  explicit TransferDecoder(int encoding = kEncodingNone) { Reset(encoding); }

  // Starts a new part in `encoding` (a transfer-encoding code).
  void Reset(int encoding);
  int encoding() const { return encoding_; }

  // Decodes `text`, a body line without its line end or a piece of one
  // (`first`: the piece starts its line; `last`: it ends it), and appends
  // the bytes to `out`. Returns true when the decoded text has a line
  // break after this piece: `last` with kEncodingNone (or an unknown code),
  // or with quoted-printable when the line is not a soft break.
  bool Line(std::string_view text, bool first, bool last, std::string& out);

  // The end of the part: appends the complete bytes of a Base64 group left
  // short ("QQ" gives "A"; a single character gives nothing).
  void Finish(std::string& out);

  // False once a Base64 body held a byte other than the alphabet, '=',
  // blanks, TABs and CR: decoding dropped it.
  bool clean() const { return clean_; }

 private:
  int encoding_ = kEncodingNone;
  uint32_t group_ = 0;  // Base64 bits of the group being read
  int group_chars_ = 0;
  bool clean_ = true;
  std::string held_;  // quoted-printable: the end of a piece that waits for the next
};

// ----------------------------------------------------- quoted-printable

// Quoted-printable without line wrapping: each '=' and each byte of 128 or
// more becomes '=' and two upper-case hexadecimal digits ("a=b" ->
// "a=3Db", byte 255 -> "=FF"); every other byte stays, including blanks at
// line ends, CR, LF and other control characters.
std::string QPEncodeChars(std::string_view s);

// Decodes one quoted-printable line given without its line break. A line
// ending with '=' is a soft break: that '=' is dropped and nothing is
// appended; any other line (also the empty line) gets CR LF appended.
// From the start, each '=' followed by two hexadecimal digits (either
// case) becomes their byte; a byte produced by decoding is never read
// again ("a=3D41" -> "a=41\r\n"); any other '=' stays as it is written
// ("a=zz b=4" -> "a=zz b=4\r\n"). "caf=E9" -> "caf\xE9\r\n",
// "one =3D two=" -> "one = two".
std::string QPDecodeLine(std::string_view s);

// Decodes quoted-printable text from start to end without soft-break
// handling: each '=' followed by two hexadecimal digits becomes their byte
// ("a=3Db" -> "a=b"); every other byte is copied, a '=' without two
// hexadecimal digits after it included ("=\r\n" and "=zz" stay).
std::string QPDecode(std::string_view s);

// ------------------------------------------------------------- uuencode

// True for a uuencode start line "begin MODE NAME": the line starts with
// "begin " in any letter case, is longer than 10 bytes, its second
// blank-separated item is exactly three octal digits, and its third item,
// trimmed and cut to `max_len` bytes (never inside a UTF-8 sequence), is not
// empty; `file_name` is then set to that item. A name containing blanks is
// cut at its first blank. On false `file_name` is left as it was. The name
// is the sender's text: callers confine it before using it as a path.
bool IsUUBegin(std::string_view line, std::string& file_name, size_t max_len);

// ----------------------------------------------------------------- files

// Encodes the whole file `file_name` (a native or stored path) as Base64
// lines of 72 characters (the last line shorter), each followed by CR LF;
// an empty file gives "". The file is read 1620 bytes at a time and each
// read's text is handed on at once.
//
// This form collects the lines and returns them. Errors: kNotFound when the
// file does not exist, kIo when it cannot be opened or a read fails.
Result<std::string> EncodeFileBase64(std::string_view file_name);

// This form writes the text of each read to `out` and flushes it. Errors as
// above, and kIo when writing to `out` fails; on an error after the first
// read, `out` has received the lines written so far.
Status EncodeFileBase64(std::ostream& out, std::string_view file_name);

}  // namespace base
