// libFuzzer target for the anti-spam check's one reading of a message: the
// input (after one byte of options) is a message file, read once with
// every reading asked for, and the content filters' part scan driven by
// the same walk. Each reading must give what the reader it replaces gives
// from the file: the form tests' and the rules' texts those of
// ReadMessageText, the charset GetMessageCharset's, the header fields
// GetFileHeaderStr's, the full text the file's bytes, the DomainKeys digest
// DkCanonicalize's; the part scan's results those of its own reading. The
// words stay within their cap. Nothing may crash, hang or read out of
// bounds.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "antispam/parsed_message.h"
#include "antispam/sender/domain_keys.h"
#include "base/ascii.h"
#include "base/crypto/md5.h"
#include "base/fuzz_support.h"
#include "base/text/message_header.h"
#include "base/text/message_text.h"
#include "delivery/connection.h"
#include "delivery/filters/part_scan.h"

namespace {

std::string TextOf(const std::string& file, size_t max, std::string_view type) {
  std::string text;
  int64_t lines = 0;
  return base::ReadMessageText(file, text, max, lines, type) ? text : std::string();
}

delivery::ContentFilterConditions Conditions() {
  delivery::ContentFilterConditions out(3);
  out[0].HeaderType = delivery::kHeaderBody;
  out[0].ContainType = 4;
  out[0].Contain = "offer";
  out[1].HeaderType = delivery::kHeaderAnyLine;
  out[1].ContainType = 5;
  out[1].Contain = "x-spam";
  out[2].HeaderType = delivery::kHeaderAttachmentName;
  out[2].ContainType = 3;
  out[2].Contain = ".exe";
  return out;
}

std::vector<bool> Results(delivery::Connection& conn, delivery::ContentFilterRecord& rec,
                          const delivery::ContentFilterConditions& conditions) {
  std::vector<bool> out;
  for (const delivery::ContentFilterCondition& c : conditions) {
    out.push_back(delivery::MatchPartCondition(conn, c.HeaderType, c.ContainType, rec, c.Contain, c.CaseFlags));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const delivery::ContentFilterConditions conditions = Conditions();
  const unsigned options = data[0];
  const std::string_view message(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string file = base::FuzzScratchDir() + "/message.tmp";
  base::WriteFileForFuzz(file, message);

  antispam::SpamSettings settings;
  if (options & 1) settings.skip_indexing_for_charsets.clear();
  antispam::ParseOptions opt;
  opt.settings = &settings;
  opt.text_limit = (options & 2) ? 0 : 1 + (options >> 2) * 64;
  opt.full_text_bytes = (options & 4) ? message.size() + 1 : (options >> 3) * 8;
  opt.domain_keys = true;

  delivery::Connection conn;
  conn.message_file = file;
  delivery::ContentFilterRecord rec;
  rec.ConditionList = &conditions;
  std::unique_ptr<delivery::PartScan> scan = delivery::PartScan::Begin(conn, rec);
  const antispam::ParsedMessage m = antispam::ParseMessage(file, opt, scan.get());
  scan.reset();
  base::FuzzCheck(m.read);

  base::FuzzCheck(m.form_plain == TextOf(file, antispam::kHtmlTextBytes, ""));
  base::FuzzCheck(m.form_html == TextOf(file, antispam::kHtmlTextBytes, "text/html"));
  const std::string type = base::LowerAscii(m.top.content_type), sub = base::LowerAscii(m.top.sub_type);
  const bool html = type == "multipart" || sub == "html";
  base::FuzzCheck(m.html_text == (html ? TextOf(file, opt.text_limit, "text/html") : ""));
  base::FuzzCheck(m.plain_text == (sub != "html" ? TextOf(file, opt.text_limit, "") : ""));
  base::FuzzCheck(m.charset == base::GetMessageCharset(file));
  base::FuzzCheck(m.Field("Subject") == base::GetFileHeaderStr(file, "Subject: "));
  base::FuzzCheck(m.full_text == message.substr(0, opt.full_text_bytes));
  base::FuzzCheck(m.words.Count() <= static_cast<size_t>(antispam::kMaxMessageWords));
  base::FuzzCheck(m.links.size() <= std::max(antispam::kUriListMinBytes, m.plain_text.size() + m.html_text.size() + 2));
  if (m.domain_keys && !m.domain_keys->signature.empty()) {
    const std::string& sig = m.domain_keys->signature;
    const antispam::DkCanon canon =
        base::LowerAscii(antispam::DkTag(sig, "c")) == "nofws" ? antispam::DkCanon::kNofws : antispam::DkCanon::kSimple;
    const base::Result<std::string> text = antispam::DkCanonicalize(file, canon, antispam::DkTag(sig, "h"), true, true);
    base::FuzzCheck(text.ok() == m.domain_keys->digest.ok());
    if (text.ok()) base::FuzzCheck(base::SHA1Str(*text, false) == *m.domain_keys->digest);
  }

  // The part scan the reading drove answers as its own reading does.
  const std::vector<bool> driven = Results(conn, rec, conditions);
  delivery::ContentFilterRecord own;
  own.ConditionList = &conditions;
  base::FuzzCheck(Results(conn, own, conditions) == driven);
  base::FuzzCheck(own.HtmlParts == rec.HtmlParts && own.PlainParts == rec.PlainParts);
  return 0;
}
