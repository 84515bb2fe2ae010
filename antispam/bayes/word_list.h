// word_list.h - the words of one message for the Bayesian classifier: the
// tokenizer that the reading of a message feeds (parsed_message.h) and the
// distinct words it found with their counts.
//
//   antispam::WordList words(antispam::CurrentSpamSettings()->settings);
//   words.Tokenize("Re: Buy $100 NOW!!! visit e-shop.");   // buy, $100, now, visit, e-shop
//   for (const auto& [word, count] : words.Words()) ...
//
// Policies for the whole file:
// - Binary-safe byte texts. Separators are the ASCII bytes other than
//   digits, letters and "\", "-", "$", ".", "@"; bytes of 128 or more never
//   separate. Words are lowered in ASCII only, 2 to 50 bytes (a longer one
//   is cut to at most 50 bytes without splitting a UTF-8 sequence); numbers
//   (digits, "," and "." only) and words of the stop list are left out;
//   trailing dots are dropped.
// - Work is linear in the text; the list holds each distinct word once.
//   Tokenize collects at most kMaxMessageWords words (repeats
//   included) over the life of a list: past the cap, inside a text or at
//   a later one, words are no longer added, so one long line of distinct
//   words cannot grow the list without bound.
// - One thread per list.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "antispam/spam_settings.h"

namespace antispam {

inline constexpr size_t kMaxWordBytes = 50;
// The reading of a message stops adding text to its word list once it
// holds more words (and Tokenize stops at this many).
inline constexpr int kMaxMessageWords = 1024;
// The header fields whose values are tokenized before the body.
inline constexpr std::string_view kHeaderWordFields[] = {"Subject:", "From:"};

// True for the bytes that end a word.
bool IsTokenSeparator(unsigned char c);
// True when `word` holds only digits, "," and "." (also for "").
bool IsNumberToken(std::string_view word);
// When `text` ends inside a word, moves the part after its last separator
// to `rest` and cuts `text` before that separator (which is dropped); a
// text that ends on a separator or holds none stays whole and `rest` is
// emptied.
void CutTrailingWord(std::string& text, std::string& rest);

// True when `charset` is one of the ";"-separated `list` (ASCII case
// ignored). An empty charset is never listed, whatever the list holds.
bool CharsetListed(std::string_view charset, std::string_view list);

class WordList {
 public:
  WordList() = default;
  // Takes the stop list, the charsets whose text is reduced to link hosts
  // and the missing-charset switch from `settings`.
  explicit WordList(const SpamSettings& settings);

  // Adds the words of `text`; returns the number added, repeats included
  // (0 once the cap is reached). With SkipWords set, the text is first
  // reduced to the host of its first "http://" address (no words when it
  // has none). Sets EightBit when the text held a byte above 127, clears
  // it otherwise.
  int Tokenize(std::string_view text);
  // The charsets whose text is reduced to link hosts (";" list, any case).
  const std::string& SkipCharsets() const { return skip_charsets_; }
  // Whether 8-bit text in a part without a declared charset is noted.
  bool CheckMissingCharset() const { return check_missing_charset_; }

  bool SkipWords = false;       // the message's charset, or a part's, is one of SkipCharsets
  bool MissingCharset = false;  // 8-bit text appeared in a part without a charset
  bool EightBit = false;        // the last Tokenize saw a byte above 127

  // Adds `word` (lowered and cut as Tokenize does) `count` times.
  void Add(std::string_view word, uint32_t count = 1);
  // Distinct words in ascending byte order with their counts.
  const std::map<std::string, uint32_t, std::less<>>& Words() const { return words_; }
  size_t Count() const { return words_.size(); }
  void Clear() {
    words_.clear();
    collected_ = 0;
  }

 private:
  std::map<std::string, uint32_t, std::less<>> words_;
  size_t collected_ = 0;  // words Tokenize added, repeats included
  std::string stop_list_ = ";fw;re;";  // wrapped in ";"
  std::string skip_charsets_ = "gb2312;big5";
  bool check_missing_charset_ = true;
};

}  // namespace antispam
