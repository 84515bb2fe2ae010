// word_list.h - the words of one message for the Bayesian classifier: the
// tokenizer that the content scan of a message feeds (a
// delivery::WordCollector) and the distinct words it found with their
// counts.
//
//   auto words = std::make_shared<antispam::WordList>(*antispam::CurrentSpamSettings());
//   words->Tokenize("Re: Buy $100 NOW!!! visit e-shop.");   // buy, $100, now, visit, e-shop
//   for (const auto& [word, count] : words->Words()) ...
//   antispam::InstallWordListFactory();   // the scan's word lists become WordLists
//
// Policies for the whole file:
// - Binary-safe byte texts. Separators are the ASCII bytes other than
//   digits, letters and "\", "-", "$", ".", "@"; bytes of 128 or more never
//   separate. Words are lowered in ASCII only, 2 to 50 bytes (a longer one
//   is cut to at most 50 bytes without splitting a UTF-8 sequence); numbers
//   (digits, "," and "." only) and words of the stop list are left out;
//   trailing dots are dropped.
// - Work is linear in the text; the list holds each distinct word once.
//   Tokenize collects at most delivery::kMaxMessageWords words (repeats
//   included) over the life of a list: past the cap, inside a text or at
//   a later one, words are no longer added, so one long line of distinct
//   words cannot grow the list without bound.
// - One thread per list (the content scan's rule).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "antispam/spam_settings.h"
#include "delivery/filters/part_scan.h"

namespace antispam {

inline constexpr size_t kMaxWordBytes = 50;

// True for the bytes that end a word.
bool IsTokenSeparator(unsigned char c);
// True when `word` holds only digits, "," and "." (also for "").
bool IsNumberToken(std::string_view word);
// When `text` ends inside a word, moves the part after its last separator
// to `rest` and cuts `text` before that separator (which is dropped); a
// text that ends on a separator or holds none stays whole and `rest` is
// emptied.
void CutTrailingWord(std::string& text, std::string& rest);

class WordList final : public delivery::WordCollector {
 public:
  WordList() = default;
  // Takes the stop list, the charsets whose text is reduced to link hosts
  // and the missing-charset switch from `settings`.
  explicit WordList(const SpamSettings& settings);

  // Adds the words of `text`; returns the number added, repeats included
  // (0 once the cap is reached). With SkipWords set, the text is first
  // reduced to the host of its first "http://" address (no words when it
  // has none).
  int Tokenize(std::string_view text) override;
  void CutTrailingWord(std::string& text, std::string& rest) override { antispam::CutTrailingWord(text, rest); }
  std::string SkipCharsets() const override { return skip_charsets_; }
  bool CheckMissingCharset() const override { return check_missing_charset_; }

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

// Makes the word lists of the content scan WordLists built from the
// settings in force when each list is made.
void InstallWordListFactory();

}  // namespace antispam
