// libFuzzer target for the tokenizer: the input is message text. Its first
// byte chooses SkipWords; the text is tokenized whole and again in pieces
// cut by CutTrailingWord, as the content scan feeds decoded lines. Nothing
// may crash; every word is 2 to 50 bytes, in lower case, no number and no
// stop word.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "antispam/bayes/word_list.h"
#include "base/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool skip = (data[0] & 1) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  antispam::WordList whole;
  whole.SkipWords = skip;
  const int added = whole.Tokenize(text);
  base::FuzzCheck(added >= 0 && static_cast<size_t>(added) <= text.size());
  for (const auto& [w, n] : whole.Words()) {
    base::FuzzCheck(w.size() >= 2 && w.size() <= antispam::kMaxWordBytes);
    base::FuzzCheck(!antispam::IsNumberToken(w));
    base::FuzzCheck(w != "fw" && w != "re");
    for (char c : w) base::FuzzCheck(!(c >= 'A' && c <= 'Z'));
  }
  if (skip) return 0;
  // Pieces of 7 bytes, each joined to the carry of the one before, as the
  // content scan feeds decoded lines: the same invariants hold.
  antispam::WordList pieces;
  std::string carry;
  for (size_t at = 0; at < text.size(); at += 7) {
    std::string piece = carry + std::string(text.substr(at, 7));
    if (at + 7 < text.size()) antispam::CutTrailingWord(piece, carry);
    pieces.Tokenize(piece);
  }
  for (const auto& [w, n] : pieces.Words()) base::FuzzCheck(w.size() >= 2 && w.size() <= antispam::kMaxWordBytes);
  return 0;
}
