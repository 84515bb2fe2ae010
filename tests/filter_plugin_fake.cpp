// filter_plugin_fake.cpp - a filter plug-in for the tests, built as a shared
// library in three forms: exporting "ZorlaFilterProc" only
// (FAKE_EXPORT_PROC), "ZorlaFilterProc2" only (FAKE_EXPORT_PROC2), or both.
//
// The folder named by the environment variable MAILSUITE_PLUGIN_DIR holds
// its script and receives its records:
// - "calls": one line per call, "1" or "2" for the entry point called;
// - "request1.bin": the 768-byte request block of the last call of 1;
// - "request2.bin": the request item list of the last call of 2, from its
//   first byte to the end item included;
// - "entry.bin": the ReplyLength (32-bit) and the 1024-byte reply buffer
//   as entry point 2 received them;
// - "reply.bin" (read): a 32-bit result, a 32-bit ReplyLength to set (-1:
//   leave it), then the reply bytes copied into the buffer (at most 1024);
//   without the file the result is 0 and nothing is written;
// - "throw" (read): when it exists the entry throws a C++ exception.
// For tests only.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

std::string Dir() {
  const char* d = std::getenv("MAILSUITE_PLUGIN_DIR");
  return d != nullptr ? d : "";
}

void Write(const std::string& name, const void* data, size_t size, const char* mode) {
  FILE* f = std::fopen((Dir() + "/" + name).c_str(), mode);
  if (f == nullptr) return;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
}

std::string Read(const std::string& name) {
  std::string out;
  FILE* f = std::fopen((Dir() + "/" + name).c_str(), "rb");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

bool Exists(const std::string& name) {
  FILE* f = std::fopen((Dir() + "/" + name).c_str(), "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

int32_t Load32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return static_cast<int32_t>(v);
}

void Called(const char* which) {
  Write("calls", which, std::strlen(which), "ab");
  if (Exists("throw")) throw std::runtime_error("plug-in failure");
}

}  // namespace

#if !defined(FAKE_EXPORT_PROC2)
extern "C" __attribute__((visibility("default"))) int32_t ZorlaFilterProc(void* request) {
  Called("1\n");
  Write("request1.bin", request, 768, "wb");
  const std::string reply = Read("reply.bin");
  return reply.size() >= 4 ? Load32(reply, 0) : 0;
}
#endif

#if !defined(FAKE_EXPORT_PROC)
extern "C" __attribute__((visibility("default"))) int32_t ZorlaFilterProc2(void* request_list, void* reply_buffer,
                                                                           int32_t* reply_length) {
  Called("2\n");
  // What the caller handed over: its ReplyLength and the buffer as it was.
  Write("entry.bin", reply_length, 4, "wb");
  Write("entry.bin", reply_buffer, 1024, "ab");
  // The list runs to the item of id 0; bounded so that a broken list
  // cannot walk the whole memory.
  const auto* p = static_cast<const uint8_t*>(request_list);
  size_t pos = 0;
  while (pos < (1u << 20)) {
    const unsigned id = p[pos] | (p[pos + 1] << 8);
    const unsigned len = p[pos + 2] | (p[pos + 3] << 8);
    pos += 4 + len;
    if (id == 0) break;
  }
  Write("request2.bin", request_list, pos, "wb");
  const std::string reply = Read("reply.bin");
  if (reply.size() < 8) return 0;
  const int32_t length = Load32(reply, 4);
  if (length != -1) *reply_length = length;
  const size_t n = reply.size() - 8 < 1024 ? reply.size() - 8 : 1024;
  std::memcpy(reply_buffer, reply.data() + 8, n);
  return Load32(reply, 0);
}
#endif
