// Drives the message-file, XML, regular-expression and edit-distance
// modules for the Python checkers (message_text_check.py, xml_check.py,
// regex_check.py, edit_distance_check.py). Texts cross as hexadecimal so
// that every byte survives; "-" is the empty text.
//
//   text_tools_driver message-text FILE TYPE      -> HEX of ReadMessageText
//   text_tools_driver header OP FILE OUT          -> writes OUT (OP: add-top,
//                                                    add-end, replace, remove)
//   text_tools_driver distance < "HEX HEX" lines  -> one distance per line
//   text_tools_driver regex < "FLAGS HEX HEX" lines -> one RegExecute result per line
//   text_tools_driver xml-resave IN OUT           -> OUT: IN read with LoadFromString
//                                                    and written with SaveToString
//                                                    inside "<r>" ... "</r>"; prints
//                                                    1 when IsWellFormedXML holds
//                                                    for OUT, 0 otherwise
//   text_tools_driver xml-wellformed IN           -> 1 when IsWellFormedXML(IN, as a
//                                                    document) holds, else 0
//   text_tools_driver xml-random SEED COUNT DIR   -> DIR/N.xml (SaveToString,
//                                                    with line breaks when N is
//                                                    odd) and DIR/N.json (the tree)
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>

#include "base/expressions/edit_distance.h"
#include "base/expressions/regex.h"
#include "base/text/message_header.h"
#include "base/text/message_text.h"
#include "base/text/xml.h"

namespace {

std::string Hex(std::string_view s) {
  if (s.empty()) return "-";
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Unhex(const std::string& h) {
  if (h == "-") return "";
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

int MessageText(const std::string& file, const std::string& type) {
  std::string text;
  int64_t lines = 0;
  base::Result<bool> r = base::ReadMessageText(file, text, 0, lines, type == "-" ? "" : type);
  if (!r) {
    std::cerr << r.error().message << "\n";
    return 1;
  }
  std::cout << Hex(text) << "\n";
  return 0;
}

int Header(const std::string& op, const std::string& file, const std::string& out) {
  base::Result<std::string> r = base::MakeError(base::ErrorCode::kInvalidArgument, "unknown operation " + op);
  if (op == "add-top") r = base::AddHeaderField(file, "X-Checked: ", "yes", out, true);
  if (op == "add-end") r = base::AddHeaderField(file, "X-Checked: ", "yes", out, false);
  if (op == "replace") r = base::ReplaceHeaderField(file, "Subject: ", "replaced", true, out, false);
  if (op == "remove") r = base::RemoveHeaderField(file, "Received:", out);
  if (!r) {
    std::cerr << r.error().message << "\n";
    return 1;
  }
  return 0;
}

int Distance() {
  std::string a, b;
  while (std::cin >> a >> b) std::cout << base::LevenshteinDistance(Unhex(a), Unhex(b)) << "\n";
  return 0;
}

int Regex() {
  int flags;
  std::string p, t;
  while (std::cin >> flags >> p >> t) {
    base::RegexPattern* compiled = base::RegComp(Unhex(p), flags);
    std::cout << (compiled == nullptr ? -1000 : base::RegExecute(compiled, Unhex(t))) << "\n";
    base::RegFreePattern(compiled);
  }
  return 0;
}

std::string Json(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The tree with decoded texts and values, as a checker sees it.
std::string TreeJson(const base::XMLObject& o) {
  std::string out = "{\"name\":" + Json(o.Name) + ",\"text\":" + Json(base::XMLDecode(o.Text)) + ",\"attrs\":[";
  for (size_t i = 0; i < o.Attributes.size(); ++i) {
    out += (i ? "," : "") + std::string("[") + Json(o.Attributes[i].Name) + "," +
           Json(base::XMLDecode(o.Attributes[i].Value)) + "]";
  }
  out += "],\"children\":[";
  for (size_t i = 0; i < o.Children.size(); ++i) out += (i ? "," : "") + TreeJson(*o.Children[i]);
  return out + "]}";
}

int XmlRandom(unsigned seed, int count, const std::string& dir) {
  std::mt19937 rng(seed);
  auto pick = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  static const char* const kWords[] = {"plain", "a&b",      "<tag>",       "\"quoted\"", "it's",       "caf\xC3\xA9",
                                       "1 < 2", "x > y",    "&amp;",       "\xE2\x82\xAC 5", "\xF0\x9F\x93\xA7", "]]>",
                                       "--",    "&#65;", "tab\there", "two\r\nlines\n"};
  auto text = [&] {
    std::string s;
    for (int i = pick(4); i > 0; --i) s += (s.empty() ? "" : " ") + std::string(kWords[pick(16)]);
    return s;
  };
  for (int n = 0; n < count; ++n) {
    base::XMLObject root;
    base::XMLObject* top = root.AddChild("catalog", text(), true);
    std::vector<base::XMLObject*> nodes{top};
    for (int i = pick(40); i > 0; --i) {
      base::XMLObject* parent = nodes[static_cast<size_t>(pick(static_cast<int>(nodes.size())))];
      static const char* const kNames[] = {"item", "filter", "rule", "a.b", "x-y", "_z", "Entry1"};
      base::XMLObject* child = parent->AddChild(kNames[pick(7)], pick(3) ? text() : "", true);
      for (int k = pick(4); k > 0; --k) child->AddAttribute("attr" + std::to_string(k), text(), true);
      nodes.push_back(child);
    }
    // Texts are trimmed when read back; the checker compares trimmed texts.
    const std::string base_name = dir + "/" + std::to_string(n);
    std::ofstream(base_name + ".xml", std::ios::binary) << root.SaveToString(n % 2 == 1);
    std::ofstream(base_name + ".json", std::ios::binary) << TreeJson(*top);
  }
  return 0;
}

std::string ReadAllOf(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int XmlResave(const std::string& in, const std::string& out) {
  base::XMLObject root;
  const std::string text = ReadAllOf(in);
  const std::string written = "<r>" + (root.LoadFromString(text) ? root.SaveToString(false) : "") + "</r>";
  std::ofstream(out, std::ios::binary) << written;
  std::cout << (base::IsWellFormedXML(written, true) ? 1 : 0) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "message-text" && argc == 4) return MessageText(argv[2], argv[3]);
  if (cmd == "header" && argc == 5) return Header(argv[2], argv[3], argv[4]);
  if (cmd == "distance") return Distance();
  if (cmd == "regex") return Regex();
  if (cmd == "xml-resave" && argc == 4) return XmlResave(argv[2], argv[3]);
  if (cmd == "xml-wellformed" && argc == 3) {
    std::cout << (base::IsWellFormedXML(ReadAllOf(argv[2]), true) ? 1 : 0) << "\n";
    return 0;
  }
  if (cmd == "xml-random" && argc == 5) return XmlRandom(static_cast<unsigned>(std::stoul(argv[2])), std::stoi(argv[3]), argv[4]);
  std::cerr << "usage: see the comment at the top of text_tools_driver.cpp\n";
  return 2;
}
