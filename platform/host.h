// host.h - facts about the program the library runs in.
//
// The folder of the host program's executable stands in where the system
// has no better folder to offer (a temporary or system folder that cannot
// be found). It is given in the stored form, with "\" separators, as the
// callers join file names to it.
//
//   std::string folder = platform::HostExecutableFolder();  // "\opt\suite\bin\"
//   if (folder.empty()) ...                                  // /proc not readable
//
// Thread-safe; reads /proc/self/exe on every call.
#pragma once

#include <string>

namespace platform {

// The folder of the running executable (/proc/self/exe) in the stored form
// with a trailing "\" ("\usr\bin\" for /usr/bin/prog); "" when the link
// cannot be read.
std::string HostExecutableFolder();

}  // namespace platform
