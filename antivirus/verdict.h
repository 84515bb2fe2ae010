// verdict.h - what one engine or external scanner says about one file.
//
// The virus scan of a message counts a part as examined only when some
// engine or scanner gave an answer for it; an engine that could not be
// reached, a scanner that could not start or ran past its time-out, and a
// library call that failed give no answer, which is never "clean".
//
//   antivirus::Verdict v = antivirus::ScanFile(path, name, flags, &run);
//   if (v == antivirus::Verdict::kNoAnswer) ... the part stays unexamined
//
// Header-only; a plain value type.
#pragma once

#include <cstdint>

namespace antivirus {

enum class Verdict : uint8_t {
  kNoAnswer = 0,  // nothing examined the file
  kClean,         // examined, nothing found
  kInfected,      // examined, a virus (or a file counted as one) found
};

// The answer of several engines or scanners asked in turn about one file:
// infected wins, then clean; no answer only when none answered.
constexpr Verdict Combine(Verdict a, Verdict b) { return a > b ? a : b; }

}  // namespace antivirus
