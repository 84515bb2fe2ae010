// apictl_remote.h - apictl's remote-account and schedule commands, through
// the library's flat exports (bound with dlsym when first used).
//
//   remote list | remote add NAME USER PASSWORD | remote set INDEX ID VALUE
//   remote delete INDEX | remote schedule-add INDEX SECONDS
//   schedule show ID | schedule add ID SECONDS
//
// A remote account's password is never printed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace apictl {

// Runs the command at args[i] ("remote" or "schedule") and moves `i` to its
// last argument. 0 done, 1 failed, 2 wrong command line.
int RemoteCommand(void* handle, const std::vector<std::string>& args, size_t& i);
int ScheduleCommand(void* handle, const std::vector<std::string>& args, size_t& i);

}  // namespace apictl
