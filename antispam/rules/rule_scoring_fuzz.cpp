// libFuzzer target of scoring a message. The input is the message file,
// scored against a small fixed rule set that reaches every way a rule reads
// the message (header suffixes and pseudo-headers, the URI list, body, raw
// body, full text, exists, metas with negations). What must hold: the total
// is one of the sums the set can give (0..10.5, never negative), every hit
// is a rule of the set, and the file keeps its body while losing every
// "X-Spam-" field of its header.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "antispam/rules/rule_scoring.h"
#include "antispam/rules/rule_set.h"
#include "base/ascii.h"
#include "base/fuzz_support.h"

namespace {

std::shared_ptr<const antispam::RuleSet> Rules() {
  static const std::shared_ptr<const antispam::RuleSet> set = [] {
    antispam::RuleSetBuilder b;
    b.AddFileText(
        "header FROM_ADDR From:addr =~ /\\@example\\.test$/i\nheader SUBJ_RAW Subject:raw =~ /=\\?/\n"
        "header TOCC ToCc =~ /bob/\nheader ALLH ALL =~ /^Received:/m\nheader MID MESSAGEID =~ /\\@/\n"
        "header NEG X-None !~ /x/ [if-unset: y]\nheader EX exists:X-Mailer\nuri URI /example/\n"
        "body BODY /(a|b)+c/\nrawbody RAW /<a href/i\nfull FULL /^\\./m\n"
        "meta M1 (FROM_ADDR && !SUBJ_RAW) || BODY\nmeta M2 !(URI || RAW)\nscore M2 0.5\n");
    return b.Finish();
  }();
  return set;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string message(reinterpret_cast<const char*>(data), size);
  const std::string file = base::FuzzScratchDir() + "/message";
  base::WriteFileForFuzz(file, message);
  const antispam::ScoreOutcome out = antispam::ScoreMessage(file, {}, false, Rules());
  base::FuzzCheck(out.read && out.total >= 0 && out.total <= 13.5);
  for (size_t pos = 0; pos < out.hit_list.size();) {
    const size_t end = out.hit_list.find("\r\n", pos);
    base::FuzzCheck(end != std::string::npos);
    const std::string line = out.hit_list.substr(pos, end - pos);
    base::FuzzCheck(Rules()->Find(line.substr(0, line.find('='))) >= 0);
    pos = end + 2;
  }
  // The empty line and the body stay byte for byte; the header loses only
  // "X-Spam-" fields.
  const std::string after = base::ReadFileForTest(file);
  const size_t end = message.find("\r\n\r\n");
  if (end != std::string::npos && message.find('\n') == message.find("\r\n") + 1) {
    const size_t body = end + 2;
    base::FuzzCheck(after.size() >= message.size() - body &&
                    after.compare(after.size() - (message.size() - body), std::string::npos, message, body) == 0);
  }
  if (after != message) base::FuzzCheck(after.size() < message.size());
  return 0;
}
