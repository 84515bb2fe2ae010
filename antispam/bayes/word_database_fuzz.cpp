// libFuzzer target for the word database reader: parts "=== spam.db" and
// "=== spam.db.usr" of the input become the two files (the whole input is
// "spam.db" when it has no parts). The database is loaded with its custom
// list, a message of the loaded words and a few others is scored, and the
// message is learned. Nothing may crash or hang, the probability stays in
// [0, 1], and no word is longer than a file word may be.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "antispam/bayes/word_database.h"
#include "base/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string& dir = base::FuzzScratchDir();
  const std::string db_file = dir + "/spam.db";
  std::vector<base::FuzzPart> parts = base::SplitFuzzParts(input);
  base::WriteFileForFuzz(db_file, parts.empty() ? input : std::string_view());
  base::WriteFileForFuzz(db_file + ".usr", "");
  for (const base::FuzzPart& p : parts) {
    if (p.name == "spam.db" || p.name == "spam.db.usr") base::WriteFileForFuzz(dir + "/" + p.name, p.bytes);
  }
  antispam::WordDatabase db;
  (void)db.Load(db_file, false, true);
  antispam::WordList words;
  words.Tokenize(input.substr(0, 4096));
  words.Add("neverseenword");
  for (bool ignore : {true, false}) {
    const double p = antispam::ComputeSpamScore(words, db, ignore);
    base::FuzzCheck(p >= 0 && p <= 1);
  }
  db.Learn(words, 1, true, true, 46000);
  db.Learn(words, 1, true, false, 46000);
  base::FuzzCheck(db.Custom() != nullptr);
  for (const auto& [w, n] : words.Words()) {
    base::FuzzCheck(w.size() <= antispam::kMaxWordBytes);
    base::FuzzCheck(db.Custom()->Find(w).has_value());
  }
  return 0;
}
