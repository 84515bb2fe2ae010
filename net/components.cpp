/*
 * Turns a component's numeric id into its names through one constant table of row pointers. The
 * getters go through FindComponent and make an empty string of its nullptr, so an unknown id is
 * not an error. GetComponentServiceName handles the host program before the lookup, because that
 * id lies outside the table and its name comes from the running process.
 */
#include "net/components.h"

#include <unistd.h>

#include <array>

namespace net {

namespace {

constexpr ComponentInfo kSmtp{"SMTP", "BrakmontSMTP", "ZorlaSMTP", "TSMTPForm", "SMTP", "smtp.exe"};
constexpr ComponentInfo kPop3{"POP3", "BrakmontPOP3", "ZorlaPOP3", "TPOP3Form", "POP3", "pop3.exe"};
constexpr ComponentInfo kControl{"Control", "BrakmontControl", "ZorlaControl", "TControlForm", "Control",
                                 "control.exe"};
// Repeats the names of kControl; it is a row of its own only because its executable is empty.
constexpr ComponentInfo kFtp{"Control", "BrakmontControl", "ZorlaControl", "TControlForm", "Control", ""};
constexpr ComponentInfo kIm{"IM", "BrakmontIM", "ZorlaIM", "TIMForm", "Instant Messaging Server", "im.exe"};
constexpr ComponentInfo kGroupWare{"GroupWare", "BrakmontCalendar", "ZorlaCalendar", "TGroupWareForm",
                                   "GroupWare", "cal.exe"};
constexpr ComponentInfo kWebMail{"WebMail", "XWebMail", "XWebMail", "TWebMailForm", "Tarnoll Web Mail",
                                 "webmail.exe"};

// The position is the id, so kPop3 stands at 1 and again at 8. A gap needs its nullptr, or the ids
// after it would shift.
constexpr std::array<const ComponentInfo*, 11> kTable = {
    &kSmtp, &kPop3, &kControl, &kIm, &kGroupWare, nullptr, &kWebMail, nullptr, &kPop3, nullptr, &kFtp,
};

std::string HostProgramName() {
  char buf[4096];
  // readlink adds no terminator, so the name is cut from exactly the n bytes it returned.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string_view path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

const ComponentInfo* FindComponent(uint8_t id) { return id < kTable.size() ? kTable[id] : nullptr; }

std::string GetComponentServiceName(uint8_t id, int kind, base::Edition edition) {
  if (id == kComponentHost) return kind == 0 ? std::string() : HostProgramName();
  const ComponentInfo* c = FindComponent(id);
  if (c == nullptr) return {};
  if (kind != 0) return std::string(c->display);
  return std::string(edition == base::Edition::kApi ? c->service_api : c->service_tarnollcom);
}

std::string GetComponentExeName(uint8_t id) {
  const ComponentInfo* c = FindComponent(id);
  return c == nullptr ? std::string() : std::string(c->executable);
}

std::string GetComponentWindowClass(uint8_t id) {
  const ComponentInfo* c = FindComponent(id);
  return c == nullptr ? std::string() : std::string(c->window_class);
}

std::string GetComponentWindowTitle(uint8_t id) {
  const ComponentInfo* c = FindComponent(id);
  return c == nullptr ? std::string() : std::string(c->title);
}

}  // namespace net
