// edit_distance.h - the Levenshtein edit distance of two texts.
//
// The anti-spam checks compare subjects and names by how many single-byte
// edits turn one into the other.
//
//   size_t d = LevenshteinDistance("kitten", "sitting");  // 3
//   LDObject ld;
//   size_t e = ld.LD("ABC", "abc");                       // 3: bytes compare exactly
//
// Policies for the whole file:
// - Binary-safe: texts are byte strings, compared byte by byte with ASCII
//   and every other byte case-sensitive; NUL is an ordinary byte.
// - Insert, delete and substitute each cost 1.
// - Time grows with the product of the lengths; memory with the shorter
//   length only (two rows of counters).
// - No shared state: every function is thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

// The distance computation as an object (callers that keep one around use
// it; it holds no state between calls).
class LDObject {
 public:
  // The Levenshtein distance of `s` and `t`: the length of the other text
  // when one is empty, 0 for equal texts. Throws only std::bad_alloc (the
  // row of min(|s|, |t|) + 1 counters cannot be allocated).
  size_t LD(std::string_view s, std::string_view t) const;
};

// LDObject().LD(s, t).
size_t LevenshteinDistance(std::string_view s, std::string_view t);

}  // namespace base
