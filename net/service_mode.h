// service_mode.h - whether the process runs as a service or as a tray program.
//
// A program of the suite runs either as a service (started by the service
// manager) or as an ordinary program in the user's session. The decision is
// made once, when the library starts up, from the host's command line: on
// the NT family (Linux counts as one) the process is a service unless a
// "systray" or "nodaemon" switch is given; elsewhere it never is.
//
//   net::InitServiceFramework();                  // at library start-up
//   if (net::RunsAsService()) { ... }             // the decision, fixed
//   std::vector<std::string> args{"/systray"};
//   bool service = net::DecideServiceMode(args);  // false
//
// Only the decision lives here. This library runs no service: there is no
// installation, uninstallation, control dispatcher, service thread or
// event-log code, and nothing in the library acts on the decision beyond
// making it available.
//
// Policies:
// - A switch is a parameter that starts with "-" or "/" (a second "-" or
//   "/" is allowed), compared without regard to ASCII letter case; a value
//   after "=" does not matter, the switch's presence decides
//   (base::GetCmdLineSwitch).
// - Thread-safe: the decision is taken once (std::call_once) and never
//   changes afterwards. Nothing throws.
#pragma once

#include <span>
#include <string>

namespace net {

// The decision over `args`, the host's parameters without the program name:
// true (run as a service) on the NT family unless `args` holds the switch
// "systray" or "nodaemon"; false when one of them is there, and always false
// on other platforms. Pure: reads nothing but `args`.
bool DecideServiceMode(std::span<const std::string> args);

// The decision for this process, taken over the real command line
// (/proc/self/cmdline) at the first call and returned unchanged by every
// later call, from any thread. When the command line cannot be read it is
// taken as empty (the process runs as a service).
bool RunsAsService();

// Start-up of the service framework: takes the decision (see RunsAsService).
// Called once when the library starts; further calls do nothing.
void InitServiceFramework();

}  // namespace net
