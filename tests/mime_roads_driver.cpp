// mime_roads_driver - what each road that reads a message's parts makes of
// a message, for mime_roads_check.py.
//
//   mime_roads_driver WORK FILE...
//
// WORK is an empty folder for an installation (its temp/ folder receives
// the copies of the header and footer insertion). For every FILE one line
// of JSON: the parts of the MIME walk ("walk"), the text ReadMessageText
// gives for "" and for every type of a part ("text"), the parts and
// decoded lines the part scan takes ("scan"), the parts of the copy
// the header and footer insertion makes ("hf"), what the roads of the
// virus scan make of it ("av"): the files the extraction of attachments
// writes (nameless parts and the whole message included), the walk of the
// copy the rewrite makes with every named part replaced by a notice (virus
// mode), and of the copy with every named part renamed "x-" + its name
// (the content filters' strip mode with a template), and what the
// anti-spam check's one reading takes ("spam": its part counts, the
// rules' and the form tests' texts, the full text). Byte texts are given
// in hexadecimal. Exits 1 when the installation cannot be made.
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "antispam/parsed_message.h"
#include "antivirus/attachments.h"
#include "antivirus/cleaning.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/test_support.h"
#include "base/text/message_text.h"
#include "base/text/mime_walker_for_test.h"
#include "delivery/connection.h"
#include "delivery/filters/filter_evaluation.h"
#include "delivery/filters/header_footer.h"
#include "delivery/filters/part_scan.h"
#include "tests/installation_for_check.h"

namespace {

std::string Hex(std::string_view s) { return "\"" + base::HexForTest(s) + "\""; }
std::string Bool(bool b) { return b ? "true" : "false"; }

std::string RawType(const base::MimePartHeaders& f) {
  return f.content_type.empty() ? "" : base::LowerAscii(f.content_type + "/" + f.sub_type);
}

std::string Listing(const base::WalkedMessage& m, const std::vector<std::string>& raw_types) {
  std::string out = "{\"guessed\":" + Bool(m.guessed) + ",\"cuts\":" + std::to_string(m.cuts) + ",\"parts\":[";
  for (size_t i = 0; i < m.parts.size(); ++i) {
    const base::WalkedPart& p = m.parts[i];
    if (i > 0) out += ",";
    out += "{\"position\":" + std::to_string(p.position) + ",\"depth\":" + std::to_string(p.depth) +
           ",\"type\":" + Hex(p.type) + ",\"ctype\":" + Hex(raw_types[i]) + ",\"name\":" + Hex(p.name) +
           ",\"encoding\":" + Hex(p.encoding) + ",\"nested\":" + Bool(p.nested) +
           ",\"embedded\":" + Bool(p.embedded) + ",\"complete\":" + Bool(p.complete) +
           ",\"ambiguous\":" + Bool(p.ambiguous) + ",\"data\":" + Hex(p.data) + ",\"lines\":" + Hex(p.lines) + "}";
  }
  return out + "]}";
}

// The walk of `text`, with the raw type of each head beside it.
std::string Walk(std::string_view text) {
  const base::WalkedMessage m = base::WalkForTest(text);
  std::vector<std::string> raw_types;
  base::MimeWalker w(text);
  for (base::MimeEvent e = w.Next(); e != base::MimeEvent::kEnd; e = w.Next()) {
    if (e == base::MimeEvent::kHead) raw_types.push_back(RawType(w.head().fields));
  }
  return Listing(m, raw_types);
}

class ScanListing : public delivery::PartScanListener {
 public:
  void Part(int32_t position, bool nested, const base::MimePartHeaders& fields) override {
    if (!parts_.empty()) parts_ += "\"},";
    parts_ += "{\"position\":" + std::to_string(position) + ",\"nested\":" + Bool(nested) +
              ",\"ctype\":" + Hex(RawType(fields)) + ",\"name\":" + Hex(fields.file_name) + ",\"lines\":\"";
  }
  void Text(std::string_view decoded, bool line_break) override {
    parts_ += base::HexForTest(decoded);
    if (line_break) parts_ += "0d0a";
  }
  std::string Json() const { return "[" + parts_ + (parts_.empty() ? "" : "\"}") + "]"; }

 private:
  std::string parts_;
};

std::string Scan(const std::string& file) {
  delivery::Connection conn;
  conn.message_file = file;
  delivery::ContentFilterConditions conditions(2);
  conditions[0].HeaderType = delivery::kHeaderAnyLine;
  conditions[0].ContainType = 4;
  conditions[0].Contain = "never-in-any-message";
  conditions[1].HeaderType = delivery::kHeaderAttachmentName;
  conditions[1].ContainType = 4;
  conditions[1].Contain = "never-in-any-name";
  delivery::ContentFilterRecord rec;
  delivery::AddPartKeys(conditions, rec);
  rec.Prepared = true;
  rec.Scanned = true;
  ScanListing listing;
  delivery::ScanMessageParts(conn, rec, {}, &listing);
  return listing.Json();
}

std::string Texts(const std::string& file, std::string_view text) {
  std::set<std::string> types = {"", "text/html"};
  base::MimeWalker w(text);
  for (base::MimeEvent e = w.Next(); e != base::MimeEvent::kEnd; e = w.Next()) {
    if (e == base::MimeEvent::kHead && !w.head().nested) types.insert(RawType(w.head().fields));
  }
  std::string out = "{";
  for (const std::string& type : types) {
    std::string got;
    int64_t lines = 0;
    const base::Result<bool> r = base::ReadMessageText(file, got, 0, lines, type);
    if (out.size() > 1) out += ",";
    out += Hex(type) + ":" + (r ? Hex(got) : std::string("null"));
  }
  return out + "}";
}

std::string HeaderFooter(const std::string& file, const std::string& header, const std::string& footer,
                         delivery::Connection& conn) {
  std::string next;
  if (!delivery::InsertHeaderFooter(file, header, footer, next, false, false, &conn)) return "{\"made\":false}";
  const std::string copy = base::ReadFileForTest(next);
  ::unlink(next.c_str());
  return "{\"made\":true,\"raw\":" + Hex(copy) + ",\"walk\":" + Walk(copy) + "}";
}

std::string CopyOf(const std::string& file, const std::string& name) {
  const std::string copy = file + "." + name;
  base::WriteFileForTest(copy, base::ReadFileForTest(file));
  return copy;
}

// The copy of `file` that RemoveInfectedParts makes of `items`.
std::string Rewritten(const std::string& file, const std::string& name, std::vector<antivirus::AttachmentObject> items,
                      bool strip, std::string_view name_template) {
  const std::string copy = CopyOf(file, name);
  for (antivirus::AttachmentObject& a : items) a.source_file = copy;
  const bool made = antivirus::RemoveInfectedParts(items, strip, strip, name_template);
  const std::string text = base::ReadFileForTest(copy);
  ::unlink(copy.c_str());
  if (!made) return "{\"made\":false}";
  return "{\"made\":true,\"raw\":" + Hex(text) + ",\"walk\":" + Walk(text) + "}";
}

std::string Attachments(const std::string& file, const std::string& work) {
  const std::string folder = work + "/parts";
  antivirus::ExtractOptions whole;
  whole.include_whole_message = true;
  const antivirus::ExtractResult r = antivirus::ExtractAttachments(file, folder, whole);
  std::string out = "{\"opened\":" + Bool(r.opened) + ",\"cut\":" + std::to_string(static_cast<int>(r.cut)) +
                    ",\"items\":[";
  for (size_t i = 0; i < r.items.size(); ++i) {
    const antivirus::AttachmentObject& a = r.items[i];
    if (i > 0) out += ",";
    out += "{\"kind\":" + std::to_string(static_cast<int>(a.kind)) + ",\"position\":" + std::to_string(a.position) +
           ",\"name\":" + Hex(a.name) + ",\"generated\":" + Bool(a.generated) +
           ",\"data\":" + Hex(base::ReadFileForTest(a.file_name)) + "}";
  }
  out += "]";
  (void)base::DeleteTreeConfined(work, folder);
  // The rewrites take the named parts the extraction lists without the
  // whole message: each one infected and removable.
  std::vector<antivirus::AttachmentObject> named;
  for (antivirus::AttachmentObject& a : antivirus::ExtractAttachments(file, folder, {}).items) {
    if (a.kind != antivirus::PartKind::kMime || a.generated) continue;
    a.status = antivirus::kInfectedRemovable;
    a.virus_name = "EICAR-Test";
    named.push_back(std::move(a));
  }
  (void)base::DeleteTreeConfined(work, folder);
  out += ",\"cleaned\":" + (named.empty() ? std::string("{\"made\":false}") : Rewritten(file, "cleaned", named, false, ""));
  antivirus::AttachmentObject every;
  every.status = antivirus::kInfectedRemovable;
  out += ",\"renamed\":" + Rewritten(file, "renamed", {every}, true, "x-*");
  return out + "}";
}

// The anti-spam check's reading, with no limit on the rules' texts.
std::string Spam(const std::string& file, size_t size) {
  antispam::ParseOptions options;
  options.full_text_bytes = size + 1;
  const antispam::ParsedMessage m = antispam::ParseMessage(file, options);
  return "{\"html_parts\":" + std::to_string(m.html_parts) + ",\"plain_parts\":" + std::to_string(m.plain_parts) +
         ",\"top\":" + Hex(base::LowerAscii(m.top.content_type)) + ",\"sub\":" + Hex(base::LowerAscii(m.top.sub_type)) +
         ",\"plain\":" + Hex(m.plain_text) + ",\"html\":" + Hex(m.html_text) +
         ",\"form_plain\":" + Hex(m.form_plain) + ",\"form_html\":" + Hex(m.form_html) +
         ",\"full\":" + Hex(m.full_text) + "}";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORK FILE...\n", argv[0]);
    return 2;
  }
  const std::string work = argv[1];
  const std::string temp = checks::InstallationForCheck(work);
  if (temp.empty()) return 1;
  base::WriteFileForTest(work + "/top.txt", "HF-TOP plain\r\n");
  base::WriteFileForTest(work + "/top.htm", "<p>HF-TOP html</p>\r\n");
  base::WriteFileForTest(work + "/end.txt", "HF-END plain\r\n");
  const std::string header = work + "/top.txt;" + work + "/top.htm";
  const std::string footer = work + "/end.txt";
  delivery::Connection conn;
  conn.sender = "<poster@example.org>";
  for (int i = 2; i < argc; ++i) {
    const std::string file = argv[i];
    const std::string text = base::ReadFileForTest(file);
    conn.message_file = file;
    std::printf("{\"file\":%s,\"walk\":%s,\"text\":%s,\"scan\":%s,\"hf\":%s,\"av\":%s,\"spam\":%s}\n",
                Hex(file).c_str(), Walk(text).c_str(), Texts(file, text).c_str(), Scan(file).c_str(),
                HeaderFooter(file, header, footer, conn).c_str(), Attachments(file, work).c_str(),
                Spam(file, text.size()).c_str());
  }
  return 0;
}
