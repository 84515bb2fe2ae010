// dovecot_peer.h - a Dovecot of its own for the remote-mailbox client tests.
//
// Writes a dovecot.conf into a temporary folder (its own base and state
// folders, log file, a passwd-file of the given users with PLAIN passwords,
// Maildir mailboxes in the folder with "/" as the hierarchy separator, or
// the namespaces a test sets (an "INBOX." prefix, a public namespace),
// PLAIN and APOP logins, TLS when a certificate is given, required on
// request)
// and starts Debian's dovecot in the foreground with POP3 and IMAP on two
// free loopback ports. The system's Dovecot and its configuration are
// never touched. Mailboxes are filled by writing
// Maildir files before the first login of their user (MakeMessage), and
// read back the same way (Messages). Dovecot ends (SIGTERM, then SIGKILL)
// when the object is stopped or destroyed; the folder goes with it.
//
//   DovecotPeer peer;
//   std::string why;
//   if (!peer.Start({{"john", "secret"}}, &why)) FAIL() << why;
//   peer.MakeMessage("john", "INBOX", "Subject: x\r\n\r\nbody\r\n");
//   ... connect to 127.0.0.1:peer.pop3_port() or peer.imap_port() ...
//
// Running as root, the mail processes run as "nobody" (Dovecot refuses
// mail access as root) and the mail folders are handed to that user. For
// tests only; one thread at a time.
#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/test_support.h"
#include "tests/dns_peer.h"
#include "tests/peer_process.h"
#include "tests/slapd_peer.h"

namespace dovecot_peer {

class DovecotPeer {
 public:
  DovecotPeer() = default;
  DovecotPeer(const DovecotPeer&) = delete;
  DovecotPeer& operator=(const DovecotPeer&) = delete;
  ~DovecotPeer() { process_.Stop(std::chrono::milliseconds(5000)); }

  static std::string Program() { return dns_peer::FindProgram("dovecot"); }
  // Both protocol programs come with their own Debian packages.
  static bool Installed() {
    return !Program().empty() && access("/usr/lib/dovecot/pop3", X_OK) == 0 &&
           access("/usr/lib/dovecot/imap", X_OK) == 0;
  }

  // Starts Dovecot with `users` (name, password; passwords without ":" and
  // line ends). With `cert` and `key` (PEM files) it also offers STLS and
  // STARTTLS, and listens for POP3S and IMAPS (pop3s_port, imaps_port).
  // False with `why` set when it is not installed or did not come up.
  bool Start(const std::vector<std::pair<std::string, std::string>>& users, std::string* why,
             const std::string& cert = "", const std::string& key = "") {
    if (!Installed()) {
      *why = "dovecot is not installed (Debian packages dovecot-pop3d, dovecot-imapd)";
      return false;
    }
    dir_ = dir_holder_.path();
    if (dir_.empty()) {
      *why = "no temporary folder";
      return false;
    }
    chmod(dir_.c_str(), 0755);
    mail_uid_ = getuid();
    mail_gid_ = getgid();
    std::string internal_user, login_user;
    if (getuid() == 0) {
      mail_uid_ = 65534;
      mail_gid_ = 65534;
      internal_user = "dovecot";
      login_user = "dovenull";
    } else {
      const passwd* pw = getpwuid(getuid());
      internal_user = login_user = pw != nullptr ? pw->pw_name : "nobody";
    }
    std::string passwd;
    for (const auto& [name, password] : users) {
      const std::string home = dir_ + "/home/" + name;
      std::filesystem::create_directories(home);
      Own(home);
      passwd += name + ":{PLAIN}" + password + ":" + std::to_string(mail_uid_) + ":" + std::to_string(mail_gid_) +
                "::" + home + "::\n";
    }
    Own(dir_ + "/home");
    base::WriteFileForTest(dir_ + "/passwd", passwd);
    chmod((dir_ + "/passwd").c_str(), 0644);
    const std::string conf_path = dir_ + "/dovecot.conf";
    const std::string log = dir_ + "/dovecot.log";
    for (int tries = 0; tries < 5; ++tries) {
      pop3_port_ = dns_peer::FreeLoopbackPort();
      imap_port_ = dns_peer::FreeLoopbackPort();
      const bool tls = !cert.empty();
      pop3s_port_ = tls ? dns_peer::FreeLoopbackPort() : 0;
      imaps_port_ = tls ? dns_peer::FreeLoopbackPort() : 0;
      if (pop3_port_ == 0 || imap_port_ == 0 || pop3_port_ == imap_port_) continue;
      if (tls && (pop3s_port_ == 0 || imaps_port_ == 0 || pop3s_port_ == imaps_port_ || pop3s_port_ == pop3_port_ ||
                  imaps_port_ == imap_port_ || pop3s_port_ == imap_port_ || imaps_port_ == pop3_port_)) {
        continue;
      }
      std::string conf;
      conf += "base_dir = " + dir_ + "/run\n";
      conf += "state_dir = " + dir_ + "/state\n";
      conf += "log_path = " + log + "\n";
      conf += "protocols = pop3 imap\n";
      conf += tls_required_ ? std::string("listen = 127.0.0.1, ") + tls_address() + "\n" : "listen = 127.0.0.1\n";
      conf += tls ? std::string(tls_required_ ? "ssl = required" : "ssl = yes") + "\nssl_cert = <" + cert +
                        "\nssl_key = <" + key + "\n"
                  : "ssl = no\n";
      conf += tls_required_ ? "disable_plaintext_auth = yes\n" : "disable_plaintext_auth = no\n";
      conf += "auth_mechanisms = plain login apop\n";
      conf += "auth_cache_size = 0\n";
      conf += "auth_failure_delay = 0\n";
      conf += "default_internal_user = " + internal_user + "\n";
      conf += "default_login_user = " + login_user + "\n";
      conf += "first_valid_uid = " + std::to_string(mail_uid_) + "\n";
      conf += "mail_location = maildir:~/Maildir:LAYOUT=fs\n";
      if (!separator_.empty()) {
        conf += "namespace inbox {\n  inbox = yes\n  separator = " + separator_ + "\n  prefix = " + inbox_prefix_ +
                "\n}\n";
      }
      if (public_namespace_) {
        conf += "namespace public {\n  type = public\n  separator = " + separator_ + "\n  prefix = Public" +
                separator_ + "\n  location = maildir:" + dir_ + "/public:LAYOUT=fs\n  list = yes\n" +
                "  subscriptions = no\n}\n";
      }
      conf += "pop3_uidl_format = " + uidl_format_ + "\n";
      conf += "login_greeting = test server ready\n";
      conf += "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " + dir_ + "/passwd\n}\n";
      conf += "userdb {\n  driver = passwd-file\n  args = " + dir_ + "/passwd\n}\n";
      const std::string address = tls_required_ ? std::string("127.0.0.1, ") + tls_address() : "127.0.0.1";
      conf += "service pop3-login {\n  chroot =\n  inet_listener pop3 {\n    address = " + address +
              "\n    port = " + std::to_string(pop3_port_) +
              "\n  }\n  inet_listener pop3s {\n    address = " + address +
              "\n    port = " + std::to_string(pop3s_port_) + "\n  }\n}\n";
      conf += "service imap-login {\n  chroot =\n  inet_listener imap {\n    address = " + address +
              "\n    port = " + std::to_string(imap_port_) +
              "\n  }\n  inet_listener imaps {\n    address = " + address +
              "\n    port = " + std::to_string(imaps_port_) + "\n  }\n}\n";
      // No growing delay for the failed logins the tests make on purpose.
      conf += "service anvil {\n  chroot =\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}\n";
      base::WriteFileForTest(conf_path, conf);
      if (process_.Spawn({Program(), "-F", "-c", conf_path}, log) && WaitReady()) return true;
      process_.Stop(std::chrono::milliseconds(3000));
    }
    *why = "dovecot did not start: " + base::ReadFileForTest(log);
    return false;
  }

  // With a certificate: no login without TLS (ssl = required, no plain
  // text authentication before STLS or STARTTLS); set before Start.
  // Dovecot takes a connection whose two ends have one address for secure
  // and lets it log in without TLS all the same, so the listeners also take
  // tls_address(): a client there connects from 127.0.0.1.
  void RequireTls() { tls_required_ = true; }
  static constexpr const char* tls_address() { return "127.0.0.2"; }

  // The account's namespace (RFC 2342) with the prefix `inbox_prefix`
  // ("" or, as Cyrus has it, "INBOX.") and the hierarchy separator
  // `separator`, and with `public_namespace` a public namespace
  // "Public" + separator that every user may read and change (its folders
  // are made with PublicFolderPath). Set before Start; without it Dovecot
  // keeps its own default (prefix "", separator "/").
  void SetNamespaces(const std::string& inbox_prefix, const std::string& separator, bool public_namespace) {
    inbox_prefix_ = inbox_prefix;
    separator_ = separator;
    public_namespace_ = public_namespace;
  }

  // The form of POP3 message ids (Dovecot's pop3_uidl_format; text around
  // the variables is kept as it is); set before Start.
  void SetPop3UidlFormat(const std::string& format) { uidl_format_ = format; }

  uint16_t pop3_port() const { return pop3_port_; }
  uint16_t imap_port() const { return imap_port_; }
  uint16_t pop3s_port() const { return pop3s_port_; }
  uint16_t imaps_port() const { return imaps_port_; }
  // Dovecot's log so far (its login lines say "TLS" for encrypted sessions).
  std::string Log() const { return base::ReadFileForTest(dir_ + "/dovecot.log"); }
  const std::string& folder() const { return dir_; }

  // The Maildir folder of `folder` ("INBOX" or a "/"-separated name) of `user`.
  std::string FolderPath(const std::string& user, const std::string& folder) const {
    const std::string root = dir_ + "/home/" + user + "/Maildir";
    return folder == "INBOX" ? root : root + "/" + folder;
  }

  // The Maildir folder of `folder` ("/"-separated) of the public namespace.
  std::string PublicFolderPath(const std::string& folder) const { return dir_ + "/public/" + folder; }

  // Puts one message into `folder` of `user` (made with its parents when
  // missing) as a new Maildir file.
  // Every file of the user's home goes to Dovecot's user with it (also
  // ones a test wrote there itself).
  void MakeMessage(const std::string& user, const std::string& folder, const std::string& message) {
    MakeMessageAt(FolderPath(user, folder), message);
    OwnTree(dir_ + "/home/" + user);
  }
  // The same into the Maildir folder `path` (PublicFolderPath).
  void MakeMessageAt(const std::string& path, const std::string& message) {
    for (const char* sub : {"cur", "new", "tmp"}) std::filesystem::create_directories(path + "/" + sub);
    static std::atomic<int> counter{0};
    const std::string name = path + "/new/" + std::to_string(1700000000 + counter.fetch_add(1)) + ".M" +
                             std::to_string(counter.load()) + "P1.test";
    base::WriteFileForTest(name, message);
    OwnTree(path);
    OwnParents(path);
  }

  // Puts `count` tiny messages marked \Deleted into `folder` of `user`,
  // quickly: names of a few files (hard links), each telling Dovecot the
  // message's size, so a folder of 330 000 takes about a second to make
  // and to remove, and Dovecot reads no message to list it (make the
  // user's other messages first: MakeMessage then walks them all). False
  // when a name could not be made.
  bool MakeDeletedMessages(const std::string& user, const std::string& folder, size_t count) {
    const std::string path = FolderPath(user, folder);
    for (const char* sub : {"cur", "new", "tmp"}) std::filesystem::create_directories(path + "/" + sub);
    const std::string body = "Subject: gone\r\n\r\nx\r\n";
    const std::string one = path + "/tmp/one";
    const std::string size = std::to_string(body.size());
    bool ok = true;
    for (size_t i = 0; i < count && ok; ++i) {
      // A file system allows some 65 000 names of a file: a new one then.
      if (i % 60000 == 0) {
        unlink(one.c_str());
        base::WriteFileForTest(one, body);
        Own(one);
      }
      const std::string name = path + "/cur/" + std::to_string(1600000000 + i) + ".M" + std::to_string(i) +
                               "P1.deleted,S=" + size + ",W=" + size + ":2,T";
      ok = link(one.c_str(), name.c_str()) == 0;
    }
    unlink(one.c_str());
    for (const char* sub : {"", "/cur", "/new", "/tmp"}) Own(path + sub);
    OwnParents(path);
    return ok;
  }

  // The messages of `folder` of `user` as Dovecot keeps them (files of new
  // and cur).
  size_t Messages(const std::string& user, const std::string& folder) const {
    size_t n = 0;
    for (const char* sub : {"cur", "new"}) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(FolderPath(user, folder) + "/" + sub, ec)) {
        (void)e;
        ++n;
      }
    }
    return n;
  }

 private:
  void Own(const std::string& path) const {
    if (getuid() == 0) (void)chown(path.c_str(), mail_uid_, mail_gid_);
  }
  // The folders above `path` up to the peer's folder.
  void OwnParents(const std::string& path) const {
    for (std::filesystem::path p = std::filesystem::path(path).parent_path(); p.string().size() > dir_.size();
         p = p.parent_path()) {
      Own(p.string());
    }
  }
  void OwnTree(const std::string& root) const {
    if (getuid() != 0) return;
    Own(root);
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec)) Own(e.path().string());
  }
  bool WaitReady() {
    for (int i = 0; i < 200; ++i) {
      if (process_.Ended()) return false;
      if (slapd_peer::Connects(pop3_port_) && slapd_peer::Connects(imap_port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string uidl_format_ = "%08Xu%08Xv";
  std::string inbox_prefix_;
  std::string separator_;  // "" : Dovecot's default namespace
  bool public_namespace_ = false;
  bool tls_required_ = false;
  base::TempDirForTest dir_holder_;
  std::string dir_;
  PeerProcess process_;
  uint16_t pop3_port_ = 0;
  uint16_t imap_port_ = 0;
  uint16_t pop3s_port_ = 0;
  uint16_t imaps_port_ = 0;
  uid_t mail_uid_ = 0;
  gid_t mail_gid_ = 0;
};

}  // namespace dovecot_peer
