#include "net/service_mode.h"

#include <mutex>
#include <string_view>

#include "base/files/system_unit.h"

namespace net {
namespace {

// The switches that keep the process out of service mode.
constexpr std::string_view kTraySwitches[] = {"systray", "nodaemon"};

// One rule for both callers; `has_switch(name)` looks a switch up.
template <typename HasSwitch>
bool Decide(HasSwitch has_switch) {
  if (!base::IsWinNT()) return false;
  for (std::string_view name : kTraySwitches) {
    if (has_switch(name)) return false;
  }
  return true;
}

std::once_flag g_decided;
bool g_runs_as_service = false;  // written once under g_decided

}  // namespace

bool DecideServiceMode(std::span<const std::string> args) {
  return Decide([args](std::string_view name) {
    std::string value;
    return base::GetCmdLineSwitch(name, value, args);
  });
}

bool RunsAsService() {
  std::call_once(g_decided, [] {
    g_runs_as_service = Decide([](std::string_view name) {
      std::string value;
      return base::GetCmdLineSwitch(name, value);
    });
  });
  return g_runs_as_service;
}

void InitServiceFramework() { (void)RunsAsService(); }

}  // namespace net
