// apictl_spam.h - apictl's "spam-check" command: the anti-spam check and
// finish of a downloaded message, run in apictl itself on a copy of a
// message file, with the library's code started as libapi.so starts it
// (apictl_in_process.h) and the engine switched on through the host
// interface (include/mshost.h), as a hosting process does.
//
//   apictl --install /srv/mailsuite spam-check message.eml ann@example.com
//
// prints the check's log line, the verdict and what the finish decided; the
// message file itself is never changed (the copy and what the check and
// finish made of it are removed). Nothing is saved.
#pragma once

#include <string>
#include <vector>

namespace apictl {

// Runs "spam-check FILE RCPT" at args[i] against the installation folder
// `install`, moving `i` to its last argument. 0 done, 1 failed (no
// installation, unreadable file), 2 wrong command line.
int SpamCheckCommand(const std::string& install, const std::vector<std::string>& args, size_t& i);

}  // namespace apictl
