#include "base/expressions/edit_distance.h"

#include <algorithm>
#include <vector>

namespace base {

size_t LDObject::LD(std::string_view s, std::string_view t) const {
  // The distance is symmetric, so the row runs along the shorter text.
  if (s.size() < t.size()) std::swap(s, t);
  if (t.empty()) return s.size();
  // row[j] holds the distance of the first i bytes of s and the first j of
  // t; it is overwritten in place, with `diagonal` keeping the value of the
  // previous row that the substitution step needs.
  std::vector<size_t> row(t.size() + 1);
  for (size_t j = 0; j <= t.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= s.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= t.size(); ++j) {
      const size_t above = row[j];
      const size_t substitute = diagonal + (s[i - 1] == t[j - 1] ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, substitute});
      diagonal = above;
    }
  }
  return row[t.size()];
}

size_t LevenshteinDistance(std::string_view s, std::string_view t) { return LDObject().LD(s, t); }

}  // namespace base
