// mime_walker_for_test.h - a MIME walk summed up for tests, fuzz targets
// and the differential check of the roads: the parts it gives with their
// bytes, a trace of every event, and the input again from the line events.
//
//   base::WalkedMessage m = base::WalkForTest(text);            // whole
//   base::WalkedMessage f = base::WalkForTest(text, {3, 1, 9});  // fed in pieces of 3, 1, 9, ... bytes
//   std::optional<base::WalkedMessage> r = base::WalkFileForTest(path);  // read from a file
//   EXPECT_EQ(m.trace, f.trace);
//   EXPECT_EQ(m.raw, text);
//
// Header-only; for tests and fuzz targets.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/text/mime_walker.h"

namespace base {

struct WalkedPart {
  int32_t position = 0;
  size_t depth = 0;
  std::string type;  // lower-case type/subtype, "text/plain" for a part without a type
  std::string name;  // the file name
  std::string encoding;
  bool nested = false;
  bool embedded = false;
  bool complete = false;
  bool ambiguous = false;
  std::string data;   // a leaf's data (MimeWalker::data())
  std::string lines;  // a leaf's text line by line: decoded() + CR LF at each hard_break(), and the last bytes
};

struct WalkedMessage {
  std::vector<WalkedPart> parts;  // every head, in file order
  std::string trace;              // one line per event
  std::string raw;                // raw() of every line event, in order
  uint8_t cuts = 0;
  bool guessed = false;           // the boundary guess opened a level
};

// The type a reader takes a part for.
inline std::string WalkedTypeForTest(const MimePartHeaders& f) {
  return f.content_type.empty() ? std::string("text/plain") : LowerAscii(f.content_type + "/" + f.sub_type);
}

// The walk of `w`; a walker that needs more is fed `text` in pieces of
// the sizes of `pieces` in turn (repeated; a size of 0 counts as 1).
inline WalkedMessage WalkedForTest(MimeWalker& w, std::string_view text = {}, const std::vector<size_t>& pieces = {1}) {
  WalkedMessage m;
  size_t at = 0, turn = 0;
  bool guess_before = false;
  for (;;) {
    guess_before = w.guessing();
    const MimeEvent e = w.Next();
    switch (e) {
      case MimeEvent::kNeedMore: {
        if (at >= text.size()) {
          w.Finish();
          break;
        }
        const size_t n = std::max<size_t>(1, pieces[turn++ % pieces.size()]);
        w.Feed(text.substr(at, n));
        at += n;
        break;
      }
      case MimeEvent::kHeaderLine:
        m.raw += w.raw();
        break;
      case MimeEvent::kHead: {
        const MimePartHead& h = w.head();
        WalkedPart p;
        p.position = h.position;
        p.depth = h.depth;
        p.type = WalkedTypeForTest(h.fields);
        p.name = h.fields.file_name;
        p.encoding = h.fields.encoding;
        p.nested = h.nested;
        p.embedded = h.embedded;
        p.complete = h.complete;
        p.ambiguous = h.ambiguous;
        m.parts.push_back(p);
        m.trace += "head " + std::to_string(p.position) + " depth " + std::to_string(p.depth) + " " + p.type +
                   (p.name.empty() ? "" : " name=" + p.name) + (p.nested ? " nested" : "") +
                   (p.embedded ? " embedded" : "") + (p.complete ? "" : " incomplete") + "\n";
        break;
      }
      case MimeEvent::kContent:
        m.raw += w.raw();
        if (w.in_leaf()) {
          m.parts.back().data += w.data();
          m.parts.back().lines += w.decoded();
          if (w.hard_break()) m.parts.back().lines += "\r\n";
          m.trace += "content [" + std::string(w.decoded()) + "]" + (w.hard_break() ? " break" : "") +
                     (w.whole() ? "" : " piece") + "\n";
        } else {
          m.trace += "outside [" + std::string(w.text()) + "]\n";
        }
        break;
      case MimeEvent::kPartEnd:
        m.parts.back().data += w.data();
        m.parts.back().lines += w.decoded();
        m.trace += "end [" + std::string(w.data()) + "]\n";
        break;
      case MimeEvent::kMarker:
        m.raw += w.raw();
        if (guess_before && !w.guessing()) m.guessed = true;
        m.trace += "marker " + std::to_string(w.level()) + (w.closing() ? " closing" : "") + "\n";
        break;
      case MimeEvent::kTrailer:
        m.raw += w.raw();
        m.trace += "trailer [" + std::string(w.text()) + "]\n";
        break;
      case MimeEvent::kEnd:
        m.cuts = w.cuts();
        return m;
    }
  }
}

// Walks `text`, whole when `pieces` is empty, else fed in pieces of the
// given sizes in turn.
inline WalkedMessage WalkForTest(std::string_view text, const std::vector<size_t>& pieces = {},
                                 const MimeWalkLimits& limits = {}) {
  if (pieces.empty()) {
    MimeWalker whole(text, limits);
    return WalkedForTest(whole);
  }
  MimeWalker fed(limits);
  return WalkedForTest(fed, text, pieces);
}

// Walks the file `path` as MimeWalker::Open reads it; nullopt when it
// cannot be opened.
inline std::optional<WalkedMessage> WalkFileForTest(const std::string& path, const MimeWalkLimits& limits = {}) {
  Result<MimeWalker> w = MimeWalker::Open(path, limits);
  if (!w) return std::nullopt;
  return WalkedForTest(*w);
}

}  // namespace base
