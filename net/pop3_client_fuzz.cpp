// libFuzzer target for what a POP3 server sends: the greeting's APOP time
// stamp, the STAT count, the sizes of a LIST answer, replies read by the reply reader (single-line and
// multi-line), a RETR answer read by the message reader, and a UIDL or
// LIST answer read line by line (the lines reader with the id and size
// readers behind it). The input's
// first byte chooses the sizes of the pieces the bytes arrive in (as reads
// from a socket would cut them); the rest is the server's stream.
//
// What must hold: the time stamp is a piece of the greeting from "<" to the
// first ">"; a STAT count is the reply's second word and never negative; a
// reply is read no further than its end mark when bytes come one at a time,
// and a finished reply is exactly the bytes received less two; a message
// is written exactly as received, never more than arrived, ends with the
// end line when it is complete, and a refused or too long status line
// writes nothing; the lines reader hands on whole lines of the stream, in
// order, within its bounds, the same at any cut, and the ids and sizes it
// feeds are those the readers of the whole text give for those lines.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/fuzz_support.h"
#include "net/mailbox_client.h"
#include "net/pop3_client.h"

namespace {

// `input` cut into pieces of 1..`step` bytes (sizes taken in turn from the
// input's own bytes, so every cut position is reachable).
std::vector<std::string_view> Pieces(std::string_view input, size_t step) {
  std::vector<std::string_view> out;
  size_t i = 0, k = 0;
  while (i < input.size()) {
    const size_t n = std::min(input.size() - i, 1 + static_cast<size_t>(static_cast<uint8_t>(input[k++ % input.size()])) % step);
    out.push_back(input.substr(i, n));
    i += n;
  }
  return out;
}

void CheckReply(std::string_view stream, const std::vector<std::string_view>& pieces, bool multi_line) {
  net::Pop3ReplyReader reader(multi_line);
  size_t fed = 0;
  for (std::string_view p : pieces) {
    if (reader.status() != net::Pop3ReplyReader::kMore) break;
    reader.Append(p);
    fed += p.size();
  }
  if (reader.status() == net::Pop3ReplyReader::kDone) {
    const std::string_view got = stream.substr(0, fed);
    FUZZ_CHECK(reader.reply() == got.substr(0, fed - 2));
    if (multi_line) {
      FUZZ_CHECK(got.ends_with("\r\n.\r\n") ||
                      (base::StartsWithNoCase(got, "-ERR") && got.find("\r\n") != std::string_view::npos));
    } else {
      FUZZ_CHECK(got.ends_with("\r\n"));
    }
  }
  if (!multi_line && reader.status() == net::Pop3ReplyReader::kTooLong) {
    FUZZ_CHECK(fed >= net::kMaxLineBytes);
  }

  // One byte at a time, as a slow server sends: the reply ends at its
  // first end mark, and a single-line reply then holds no line end.
  net::Pop3ReplyReader slow(multi_line);
  size_t taken = 0;
  while (taken < stream.size() && slow.status() == net::Pop3ReplyReader::kMore) slow.Append(stream.substr(taken++, 1));
  if (slow.status() == net::Pop3ReplyReader::kDone) {
    const std::string_view got = stream.substr(0, taken);
    FUZZ_CHECK(slow.reply() == got.substr(0, taken - 2));
    if (multi_line && !base::StartsWithNoCase(got, "-ERR")) {
      FUZZ_CHECK(got.find("\r\n.\r\n") == taken - 5);
    } else {
      FUZZ_CHECK(got.find("\r\n") == taken - 2);
    }
  }
}

void CheckMessage(std::string_view stream, const std::vector<std::string_view>& pieces) {
  std::string written;
  net::Pop3MessageReader reader([&](std::string_view b) {
    written.append(b);
    return true;
  });
  size_t fed = 0;
  for (std::string_view p : pieces) {
    if (reader.status() != net::Pop3MessageReader::kMore) break;
    reader.Append(p);
    fed += p.size();
  }
  const size_t eol = stream.find("\r\n");
  switch (reader.status()) {
    case net::Pop3MessageReader::kRefused:
      FUZZ_CHECK(written.empty() && !net::Pop3Client::Positive(stream.substr(0, eol)));
      break;
    case net::Pop3MessageReader::kTooLong:
      FUZZ_CHECK(written.empty() && fed >= net::kMaxLineBytes &&
                      stream.substr(0, fed).find("\r\n") == std::string_view::npos);
      break;
    case net::Pop3MessageReader::kDone:
      FUZZ_CHECK(!reader.write_failed());
      FUZZ_CHECK(("\r\n" + written).ends_with("\r\n.\r\n"));
      [[fallthrough]];
    case net::Pop3MessageReader::kMore:
      if (eol != std::string_view::npos && net::Pop3Client::Positive(stream.substr(0, eol))) {
        // Exactly the bytes after the status line that were fed.
        FUZZ_CHECK(written == stream.substr(eol + 2, fed - eol - 2));
        FUZZ_CHECK(reader.status_line() == stream.substr(0, eol));
      } else {
        FUZZ_CHECK(written.empty());
      }
      break;
  }
}

void CheckLines(std::string_view stream, const std::vector<std::string_view>& pieces, int32_t count) {
  constexpr size_t kMaxLines = 16;
  constexpr size_t kMaxLine = 64;
  struct Read {
    net::Pop3LinesReader::Status status;
    std::string status_line;
    std::vector<std::string> lines;
  };
  const auto read = [&](const std::vector<std::string_view>& parts) {
    Read out{};
    net::Pop3LinesReader reader(kMaxLines, [&out](std::string_view l) { out.lines.emplace_back(l); }, kMaxLine);
    for (std::string_view p : parts) reader.Append(p);
    out.status = reader.status();
    out.status_line = reader.status_line();
    FUZZ_CHECK(reader.lines() >= out.lines.size());
    return out;
  };
  const Read got = read(pieces);
  FUZZ_CHECK(got.lines.size() <= kMaxLines);
  std::string text;
  for (const std::string& l : got.lines) {
    FUZZ_CHECK(l.size() < kMaxLine && l.find('\n') == std::string::npos && l != ".");
    FUZZ_CHECK(stream.find(l) != std::string_view::npos);
    text += l + "\r\n";
  }
  if (got.status == net::Pop3LinesReader::kDone && base::StartsWithNoCase(got.status_line, "-ERR")) {
    FUZZ_CHECK(got.lines.empty());
  }
  // The same whatever the cuts: the whole stream at once.
  const Read whole = read({stream});
  FUZZ_CHECK(whole.status == got.status && whole.status_line == got.status_line && whole.lines == got.lines);
  // Behind it, the readers of the whole text.
  net::UidlLines ids(count);
  net::ListSizeLines sizes(count);
  for (const std::string& l : got.lines) {
    ids.Add(l);
    sizes.Add(l);
  }
  FUZZ_CHECK(ids.Take() == net::ParseUidlAnswer(text, count));
  FUZZ_CHECK(sizes.Take() == net::ParseListSizes(text, count));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 64;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<std::string_view> pieces = Pieces(stream, step);

  const std::string stamp = net::MailboxClient::TimeStampOf(stream);
  if (!stamp.empty()) {
    FUZZ_CHECK(stamp.front() == '<' && stamp.back() == '>');
    FUZZ_CHECK(stamp.find('>') == stamp.size() - 1);
    FUZZ_CHECK(stream.find(stamp) == stream.find('<'));
  } else {
    const size_t open = stream.find('<');
    FUZZ_CHECK(open == std::string_view::npos || stream.find('>', open) == std::string_view::npos);
  }

  if (const std::optional<int32_t> count = net::Pop3StatCount(stream)) {
    FUZZ_CHECK(*count >= 0 && *count <= net::kMaxUidlCount);
    FUZZ_CHECK(net::Pop3Client::Positive(stream));
  }

  const int32_t list_count = static_cast<int32_t>(data[0] % 32);
  const std::vector<std::pair<int32_t, uint64_t>> sizes = net::ParseListSizes(stream, list_count);
  FUZZ_CHECK(sizes.size() <= static_cast<size_t>(list_count));
  for (const auto& [n, size] : sizes) FUZZ_CHECK(n >= 1 && n <= list_count);

  CheckReply(stream, pieces, false);
  CheckReply(stream, pieces, true);
  CheckMessage(stream, pieces);
  CheckLines(stream, pieces, list_count);
  return 0;
}
