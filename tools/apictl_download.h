// apictl_download.h - apictl's "download" command: one download of a
// remote account, run in apictl itself as a hosting process runs it
// through the host interface (include/mshost.h), with the library's code
// started as libapi.so starts it (apictl_in_process.h): every message goes
// through the virus scan, the anti-spam check and finish, and delivery.
//
//   apictl --install /srv/mailsuite download 0 pop.example.com
//   apictl --install /srv/mailsuite download 1 127.0.0.1:1110 pop3 --spam --block .exe
//          --scanner /usr/local/bin/scan-file 1      (one command line)
//
// prints one line: the host call's result and how many messages were
// delivered (or stored) and refused (by the checks or a limit) in this run,
// and how many the server holds after it ("left on the server"), e.g.
// "download 1 from 127.0.0.1:1110: ended well; messages: 2 delivered,
// 1 refused, 0 left on the server". Where the session could not count
// all the server holds (no login, a connection broken before every IMAP
// folder was counted, a refused LIST or STATUS) the count reads "at least
// N left on the server". Any failure says "failed"; a failed download's
// reasons, the lines the installation's error log gets (mshost.h), are
// printed on stderr too. With --json one document holds the same. Nothing
// is saved.
//
//   apictl --install /srv/mailsuite download-clear 0 pop.example.com
//
// forgets the messages the account's downloads pass over as ones whose
// answer cannot be read, so that the next download tries them again.
#pragma once

#include <string>
#include <vector>

namespace apictl {

// Runs "download INDEX SERVER [pop3|imap] [options]" at args[i] against the
// installation folder `install`, moving `i` to its last argument. 0 the
// download ended well, 1 it failed (or the installation could not be
// loaded), 2 wrong command line.
int DownloadCommand(const std::string& install, const std::vector<std::string>& args, size_t& i);

// Runs "download-clear INDEX SERVER [pop3|imap]" at args[i]: forgets the
// messages that downloads of the remote account from SERVER pass over as
// ones that cannot be taken (api::HostForgetPassedOver), so that the next
// download tries them again, and prints how many with each one's id and
// reason. Exit status as DownloadCommand.
int DownloadClearCommand(const std::string& install, const std::vector<std::string>& args, size_t& i);

}  // namespace apictl
