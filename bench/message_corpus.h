// message_corpus.h - what the benchmarks over message files share: a corpus
// of copies of the message shapes in tests/messages, and a Python anchor
// process that stays up between timed passes.
//
//   const MessageCorpus& c = SharedMessageCorpus("part-scan", 2000);
//   PythonAnchor python("bench/part_scan_python.py", c.dir);
//   std::string answer = python.Pass();   // one "run" line in, one line out
//
// Each file is a shape of tests/messages (the two oversized headers left
// out) preceded by its own "X-Sequence: " field, with the shape's line
// ends. Files and folder are removed when the program ends. Header-only;
// for benchmarks only (failures end the program through base::Require).
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"

struct MessageCorpus {
  std::string dir;
  std::vector<std::string> files;
  ~MessageCorpus() {
    for (const std::string& f : files) unlink(f.c_str());
    if (!dir.empty()) rmdir(dir.c_str());
  }
};

// The corpus of `count` files named after `name`, made at the first call.
inline const MessageCorpus& SharedMessageCorpus(const std::string& name, int count) {
  static std::map<std::string, MessageCorpus> made;
  MessageCorpus& c = made[name];
  if (!c.dir.empty()) return c;
  std::string templ = bench::TempRoot() + "/" + name + "-bench-XXXXXX";
  base::Require(mkdtemp(templ.data()) != nullptr, "a temporary folder");
  c.dir = templ;
  const std::string source = std::string(MAILSUITE_SOURCE_DIR) + "/tests/messages";
  std::vector<std::string> contents;
  DIR* d = opendir(source.c_str());
  base::Require(d != nullptr, "tests/messages exists");
  std::vector<std::string> shapes;
  while (dirent* e = readdir(d)) {
    const std::string file = e->d_name;
    // The two oversized headers would dominate the mix; real mail rarely looks like them.
    if (file.ends_with(".eml") && file.find("huge_header") == std::string::npos) shapes.push_back(file);
  }
  closedir(d);
  base::Require(shapes.size() >= 8, "the message shapes");
  for (const std::string& s : shapes) {
    std::ifstream in(source + "/" + s, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    contents.push_back(ss.str());
  }
  for (int i = 0; i < count; ++i) {
    const std::string& m = contents[static_cast<size_t>(i) % contents.size()];
    const std::string eol = m.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    const std::string file = c.dir + "/" + std::to_string(100000 + i) + ".eml";
    std::ofstream(file, std::ios::binary) << "X-Sequence: " << i << eol << m;
    c.files.push_back(file);
  }
  return c;
}

// A Python script (path below the source folder) started once with the
// corpus folder as its argument; each Pass writes "run" and reads the one
// line it answers.
class PythonAnchor : public bench::KeptUpProgram {
 public:
  PythonAnchor(const std::string& script, const std::string& dir)
      : KeptUpProgram({"/usr/bin/python3", std::string(MAILSUITE_SOURCE_DIR) + "/" + script, dir}) {}
  std::string Pass() { return Ask("run"); }
};
