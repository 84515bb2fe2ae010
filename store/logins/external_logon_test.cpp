// The outside password checks without outside servers: the URL rule, the
// refusals that must happen before any connection (seen by a loopback
// listener that counts connections), dead servers, and the system logon's
// service name and arguments through a replaced logon check. The checks
// against slapd and against PAM (pam_wrapper) are in tests/.
#include "store/logins/external_logon.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/files/process.h"
#include "base/test_support.h"

namespace store {
namespace {

using namespace std::string_literals;

// A TCP listener on a free loopback port. With kCount it accepts every
// connection, counts it and resets it at once; with kSilent it never
// accepts, so a client's connect completes in the kernel's backlog and its
// request is never answered.
class LoopbackListener {
 public:
  enum Mode { kCount, kSilent };

  // Any failing step returns with port_ still 0, which the tests assert against before they use
  // the listener.
  explicit LoopbackListener(Mode mode) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    // sin_port stays 0, so the kernel picks a free port; getsockname reads back which one.
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return;
    }
    port_ = ntohs(sa.sin_port);
    // Started last, when port_ is set and the atomics that Serve reads, though declared after
    // thread_, are already initialised. In kSilent mode no thread runs and joinable() is false
    // later.
    if (mode == kCount) thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackListener() {
    // The order matters: stop, join, then close. Closing first would leave Serve polling a
    // descriptor number that the process may already have given to something else.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Waits at most 20 ms, so that Serve sees stop_ soon even when no client connects.
      if (poll(&p, 1, 20) != 1) continue;
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // Counted before the reset is sent. A client waiting for its bind answer is released by that
      // reset, so once CheckDirectoryBind has returned its connection is already in the count and
      // the tests need no sleep.
      ++accepted_;
      // Linger on with a time of 0 makes close send a reset in place of an orderly end.
      const linger reset{1, 0};
      setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      close(c);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  // Atomic, as the test's thread and the serving thread both touch it and accepted_ without a
  // lock.
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
};

// A loopback port with nothing listening on it (bound once, then freed).
uint16_t ClosedLoopbackPort() {
  // The socket is bound but not put into listening, so a connect to the port after the close is
  // refused at once. Returns 0 when no port could be had.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  uint16_t port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

// Runs DirectoryUrl through its three branches: bracketed text, text with a colon, and plain
// names. The reason of a case is shown with a failure.
TEST(DirectoryUrlTest, OnlyHostAndPortReachTheUrl) {
  struct Case {
    std::string host;
    uint16_t port;
    std::optional<std::string> want;
    const char* reason;
  };
  // The pair of 255 and 256 letters pins the length limit from both sides. The NUL case is written
  // as a std::string literal, because a plain literal would end at the NUL and test "ho" instead.
  const std::vector<Case> cases = {
      {"localhost", 389, "ldap://localhost:389", nullptr},
      {"ldap-1.Example_corp.com", 636, "ldap://ldap-1.Example_corp.com:636", nullptr},
      {"192.0.2.7", 10389, "ldap://192.0.2.7:10389", nullptr},
      {"::1", 389, "ldap://[::1]:389", "a bare IPv6 address gets its brackets"},
      {"[2001:db8::5]", 389, "ldap://[2001:db8::5]:389", nullptr},
      {"::ffff:192.0.2.1", 389, "ldap://[::ffff:192.0.2.1]:389", nullptr},
      {"localhost", 0, std::nullopt, "port 0"},
      {"", 389, std::nullopt, "no host"},
      {std::string(256, 'a'), 389, std::nullopt, "longer than a host name can be"},
      {std::string(255, 'a'), 389, "ldap://" + std::string(255, 'a') + ":389", nullptr},
      {"host:636", 389, std::nullopt, "a port of its own would override the given one"},
      {"host/", 389, std::nullopt, "a path would end the host part"},
      {"host/dc=x??sub", 389, std::nullopt, nullptr},
      {"user@host", 389, std::nullopt, "user information"},
      {"host?x", 389, std::nullopt, nullptr},
      {"host#x", 389, std::nullopt, nullptr},
      {"ho%73t", 389, std::nullopt, "a percent escape"},
      {"host name", 389, std::nullopt, "a blank"},
      {" host", 389, std::nullopt, nullptr},
      {"host\t", 389, std::nullopt, nullptr},
      {"host\r\n", 389, std::nullopt, nullptr},
      {"ho\0st"s, 389, std::nullopt, "a NUL byte"},
      {"h\xc3\xb6st", 389, std::nullopt, "a non-ASCII name is not resolved by libldap"},
      {"ldap://host", 389, std::nullopt, "a whole URL"},
      {"[::1", 389, std::nullopt, "an unclosed bracket"},
      {"[::1]:636", 389, std::nullopt, "a bracketed address with a port"},
      {"[host]", 389, std::nullopt, "brackets around a name"},
      {"[192.0.2.1]", 389, std::nullopt, "brackets around an IPv4 address"},
      {"[fe80::1%25eth0]", 389, std::nullopt, "a zone identifier"},
      {"fe80::1%eth0", 389, std::nullopt, nullptr},
      {"1:2:3", 389, std::nullopt, "colons that make no IPv6 address"},
  };
  // A null reason is printed as an empty text, since streaming a null char pointer is undefined.
  for (const Case& c : cases) {
    const std::optional<std::string> got = DirectoryUrl(c.host, c.port);
    EXPECT_EQ(got, c.want) << "host " << base::ShowForTest(c.host) << " port " << c.port << ": got "
                           << (got ? *got : "nullopt") << ", want " << (c.want ? *c.want : "nullopt")
                           << (c.reason ? " (" : "") << (c.reason ? c.reason : "") << (c.reason ? ")" : "");
  }
}

// Every refusal happens before a connection: the listener, which a faulty
// check would reach through each of these hosts or arguments, sees none.
TEST(DirectoryBindTest, RefusalsNeverConnect) {
  // kCount mode: a connection that slipped through would be counted, even though the bind itself
  // would still fail and the return value alone would look right.
  LoopbackListener listener(LoopbackListener::kCount);
  ASSERT_NE(listener.port(), 0);
  const std::string p = std::to_string(listener.port());
  // Hosts that carry the listener's port inside them are paired with this closed port. If the
  // embedded port won over the argument, the listener would count a connection.
  const uint16_t closed = ClosedLoopbackPort();
  const std::string dn = "uid=john@example.com,ou=people,dc=example,dc=com";
  struct Case {
    std::string host;
    uint16_t port;
    std::string bind_name;
    std::string password;
    const char* reason;
  };
  // The first four cases are well formed in host and port, so the name or password check alone has
  // to stop them. The other five have a valid name and password and must fail on the host text.
  const std::vector<Case> cases = {
      {"127.0.0.1", listener.port(), dn, "", "an empty password is an unauthenticated bind"},
      {"127.0.0.1", listener.port(), "", "secret", "an empty name is an anonymous bind"},
      {"127.0.0.1", listener.port(), dn, "sec\0ret"s, "the password would reach the server cut"},
      {"127.0.0.1", listener.port(), dn + "\0,dc=other"s, "secret", "the name would reach the server cut"},
      {"127.0.0.1:" + p, closed, dn, "secret", "a port inside the host"},
      {"127.0.0.1:" + p + "/", closed, dn, "secret", "a port and a path inside the host"},
      {"x@127.0.0.1:" + p, closed, dn, "secret", nullptr},
      {"127.0.0.1:" + p + " ldap://127.0.0.1", closed, dn, "secret", "a second URL"},
      {"[::ffff:127.0.0.1]:" + p, closed, dn, "secret", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(CheckDirectoryBind(c.host, c.port, c.bind_name, c.password))
        << "host " << base::ShowForTest(c.host) << " name " << base::ShowForTest(c.bind_name)
        << ": got true, want false" << (c.reason ? " (" : "") << (c.reason ? c.reason : "") << (c.reason ? ")" : "");
  }
  EXPECT_EQ(listener.accepted(), 0) << "got a connection, want none";

  // The listener does count: a well-formed bind reaches it, and a server
  // that resets the connection is a failed bind (and no SIGPIPE).
  EXPECT_FALSE(CheckDirectoryBind("127.0.0.1", listener.port(), dn, "secret"));
  // The listener is IPv4 only: if the name also resolves to ::1, that attempt is refused and adds
  // nothing to the count.
  EXPECT_FALSE(CheckDirectoryBind("localhost", listener.port(), dn, "secret"));
  EXPECT_EQ(listener.accepted(), 2) << "got " << listener.accepted() << " connections, want 2";
}

// Covers the two ways a server can be dead. The closed port fails in the connect; the silent
// listener lets the connect complete, so the limit on the wait for the bind's answer has to end
// the call.
TEST(DirectoryBindTest, DeadServersFailWithinTheTimeLimit) {
  LoopbackListener silent(LoopbackListener::kSilent);
  ASSERT_NE(silent.port(), 0);
  const uint16_t closed = ClosedLoopbackPort();
  ASSERT_NE(closed, 0);
  struct Case {
    uint16_t port;
    const char* what;
  };
  for (const Case& c : {Case{closed, "a closed port"}, Case{silent.port(), "a server that never answers"}}) {
    // A steady clock, so that setting the system time during the test cannot bend the measured
    // wait.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(CheckDirectoryBind("127.0.0.1", c.port, "cn=admin,dc=example,dc=com", "secret")) << c.what;
    // The cast cuts fractions off: 5.9 s counts as 5.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    // A bound far above the limit: only a missing time-out fails here.
    EXPECT_LE(seconds.count(), 30) << c.what << ": got " << seconds.count() << " s, want the "
                                   << kDirectoryTimeoutSeconds << " s limit to end the wait";
  }
}

// Restores the logon check in force when the test ends.
class ScopedLogonCheck {
 public:
  // SetLogonCheck hands back the check it replaces, and that one is kept for the destructor. Being
  // process-wide, the replacement also holds for code outside the test body while this object
  // lives.
  explicit ScopedLogonCheck(base::LogonCheck check) : previous_(base::SetLogonCheck(std::move(check))) {}
  ~ScopedLogonCheck() { base::SetLogonCheck(previous_); }
  ScopedLogonCheck(const ScopedLogonCheck&) = delete;
  ScopedLogonCheck& operator=(const ScopedLogonCheck&) = delete;

 private:
  base::LogonCheck previous_;
};

TEST(SystemLogonTest, AsksTheLogonCheckWithUserAndPasswordOnly) {
  int calls = 0;
  std::string seen_user, seen_password;
  // Declared after the locals it captures by reference, so it is taken out again before they are
  // destroyed.
  ScopedLogonCheck fake([&](std::string_view user, std::string_view password) {
    ++calls;
    seen_user = user;
    seen_password = password;
    // The literal is split after \xa9 because the next letter, c, is a hex digit and would be read
    // as part of the escape.
    return user == "john" && password ==
                                 "s\xc3\xa9"
                                 "cret";
  });
  EXPECT_TRUE(CheckSystemLogon("john", "WORKGROUP",
                               "s\xc3\xa9"
                               "cret"));
  EXPECT_EQ(seen_user, "john") << "the Windows domain must not become part of the user";
  EXPECT_EQ(seen_password,
            "s\xc3\xa9"
            "cret");
  // A wrong password does reach the check, whose false is passed on; hence two calls so far.
  EXPECT_FALSE(CheckSystemLogon("john", "", "secret"));
  EXPECT_EQ(calls, 2);

  struct Case {
    std::string user, password;
    const char* reason;
  };
  // The check in force would refuse these arguments as well, so the false results prove little
  // alone. The unchanged call count below shows that it was not asked.
  for (const Case& c : {Case{"john", "", "an empty password proves nothing"}, Case{"", "x", "no user"},
                        Case{"john", "s\0ecret"s, "a cut password"}, Case{"jo\0hn"s, "x", "a cut user"}}) {
    EXPECT_FALSE(CheckSystemLogon(c.user, "", c.password)) << c.reason;
  }
  EXPECT_EQ(calls, 2) << "got " << calls << " checks, want the refusals decided before asking";
}

// Rewrites one registry file for each case within a single process. A service name cached from the
// first case would make the later "mailsuite-imap" and "login" cases fail.
TEST(SystemLogonTest, ServiceNameFromTheInstallation) {
  base::TempDirForTest dir;
  const std::string registry = dir.path() + "/registry.ini";
  // Points the registry reader at the temporary file, so the machine's own installation settings
  // do not enter the result.
  base::ScopedEnv env("MAILSUITE_REGISTRY", registry.c_str());
  const std::string header = "[HKEY_LOCAL_MACHINE\\Software\\Quillmore\\Brakmont MailServer]\r\n";
  struct Case {
    std::string file;
    std::string want;
    const char* reason;
  };
  // "mailsuite" is spelled out instead of using base::kDefaultPamService, so a changed default
  // shows up here.
  const std::vector<Case> cases = {
      {"", "mailsuite", "an empty file"},
      {header + "InstallDir=/opt/x\r\n", "mailsuite", "no value"},
      {header + "PamService=\r\n", "mailsuite", "an empty value"},
      {header + "PamService=mailsuite-imap\r\n", "mailsuite-imap", nullptr},
      {header + "pamservice =  login \r\n", "login", "names without case, blanks trimmed"},
      {"[HKEY_LOCAL_MACHINE\\Software\\Other]\r\nPamService=other\r\n", "mailsuite", "another key"},
  };
  for (const Case& c : cases) {
    base::WriteFileForTest(registry, c.file);
    const std::string got = PamServiceName();
    EXPECT_EQ(got, c.want) << "got " << got << ", want " << c.want << (c.reason ? " (" : "")
                           << (c.reason ? c.reason : "") << (c.reason ? ")" : "");
  }
}

}  // namespace
}  // namespace store
