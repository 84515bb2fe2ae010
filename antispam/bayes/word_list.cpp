/*
 * Cuts message text into lower-case words and counts how often each came. Text enters through
 * Tokenize, which splits it at the separator bytes, leaves out short words, numbers and stop
 * words, and hands the rest to Add, where the map sums the counts. The running total in collected_
 * lasts from call to call until Clear, so the cap covers a whole message and not just one text.
 */
#include "antispam/bayes/word_list.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/text/mime.h"

namespace antispam {

bool IsTokenSeparator(unsigned char c) {
  if (c >= 128) return false;
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return false;
  switch (c) {
    case '\\': case '-': case '$': case '.': case '@': return false;
    default: return true;
  }
}

bool IsNumberToken(std::string_view word) {
  for (char c : word) {
    if (!((c >= '0' && c <= '9') || c == ',' || c == '.')) return false;
  }
  return true;
}

void CutTrailingWord(std::string& text, std::string& rest) {
  rest.clear();
  if (text.empty() || IsTokenSeparator(static_cast<unsigned char>(text.back()))) return;
  size_t i = text.size();
  while (i > 0 && !IsTokenSeparator(static_cast<unsigned char>(text[i - 1]))) --i;
  if (i == 0) return;  // no separator: the piece stays whole
  rest = text.substr(i);
  text.resize(i - 1);
}

bool CharsetListed(std::string_view charset, std::string_view list) {
  if (charset.empty()) return false;
  // The ";" put around both sides lets only whole entries match: "big" is not found in
  // "gb2312;big5".
  const std::string wrapped = ";" + base::LowerAscii(list) + ";";
  return wrapped.find(";" + base::LowerAscii(charset) + ";") != std::string::npos;
}

WordList::WordList(const SpamSettings& settings)
    : stop_list_(settings.word_stop_list),
      skip_charsets_(settings.skip_indexing_for_charsets),
      check_missing_charset_(settings.missing_charset) {}

void WordList::Add(std::string_view word, uint32_t count) {
  std::string w = base::LowerAscii(base::Utf8Cut(word, kMaxWordBytes));
  auto it = words_.find(w);
  if (it == words_.end()) {
    words_.emplace(std::move(w), count);
  } else {
    it->second += count;
  }
}

int WordList::Tokenize(std::string_view text) {
  // The 8-bit mark speaks of the text as it came, before a skipped
  // charset cuts it to its link host: a part without a charset is still
  // noticed when the message's charset is on the skip list.
  EightBit = std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) > 127; });
  if (collected_ >= static_cast<size_t>(kMaxMessageWords)) return 0;
  // Declared outside the block because text becomes a view of it, which the loop below still
  // reads.
  std::string host;
  if (SkipWords) {
    if (base::LowerAscii(text).find("http://") == std::string::npos) return 0;
    host = base::ExtractURL(text, "http://");
    host.erase(0, std::min<size_t>(host.size(), 7));  // the host without its prefix
    text = host;
  }
  int added = 0;
  size_t start = 0;
  // The extra step at text.size() ends a word that runs to the last byte.
  for (size_t i = 0; i <= text.size(); ++i) {
    const unsigned char c = i < text.size() ? static_cast<unsigned char>(text[i]) : ' ';
    if (i < text.size() && !IsTokenSeparator(c)) continue;
    std::string_view word = text.substr(start, i - start);
    start = i + 1;
    if (word.size() < 2) continue;
    word = base::Utf8Cut(word, kMaxWordBytes);
    // Tested after the cut: fifty digits followed by "ab" are cut to the digits and left out as a
    // number. An empty word is skipped here too, so back() below has a byte to read.
    if (IsNumberToken(word)) continue;
    if (word.back() == '.') {
      while (word.size() > 1 && word.back() == '.') word.remove_suffix(1);
      if (word.size() < 2) continue;
    }
    const std::string lower = base::LowerAscii(word);
    // Only the word is lowered here, so the entries of the list must be in lower case and have a
    // ";" on both sides.
    if (!stop_list_.empty() && stop_list_.find(";" + lower + ";") != std::string::npos) continue;
    Add(lower);
    ++added;
    if (++collected_ >= static_cast<size_t>(kMaxMessageWords)) break;  // the cap holds inside a text too
  }
  return added;
}

}  // namespace antispam
