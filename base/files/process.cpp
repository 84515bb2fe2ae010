#include "base/files/process.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "base/failure_note.h"
#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/string_unit.h"

namespace base {

// ---------------------------------------------------------------------------
// Command-line splitting

namespace {

// The splitter over a list of parts; see SplitCommandLineParts.
std::optional<std::vector<std::string>> SplitParts(std::span<const CommandLinePart> parts) {
  std::vector<std::string> args;
  size_t s = 0;  // part
  size_t i = 0;  // byte of a text part
  auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  // Moves past text parts that are used up; a literal part stays.
  auto settle = [&] {
    while (s < parts.size() && !parts[s].literal && i >= parts[s].text.size()) {
      ++s;
      i = 0;
    }
  };
  auto at_end = [&] {
    settle();
    return s >= parts.size();
  };
  auto at_literal = [&] { return !at_end() && parts[s].literal; };
  auto skip_blanks = [&] {
    while (!at_end() && !parts[s].literal && is_blank(parts[s].text[i])) ++i;
  };

  skip_blanks();
  if (at_end()) return args;

  // The program name: quotes group, backslashes are plain characters.
  std::string program;
  bool in_quote = false;
  if (!at_literal() && parts[s].text[i] == '"') {
    in_quote = true;
    ++i;
  }
  while (!at_end()) {
    if (parts[s].literal) return std::nullopt;
    const char c = parts[s].text[i];
    if (in_quote) {
      if (c == '"') {
        in_quote = false;  // the closing quote
      } else {
        program += c;
      }
      ++i;
      continue;
    }
    if (is_blank(c)) break;
    if (c != '"') program += c;
    ++i;
  }
  args.push_back(std::move(program));

  for (;;) {
    skip_blanks();
    if (at_end()) break;
    std::string arg;
    bool quoted = false;
    while (!at_end()) {
      if (parts[s].literal) {
        arg += parts[s].text;
        ++s;
        i = 0;
        continue;
      }
      const std::string_view t = parts[s].text;
      const char c = t[i];
      if (!quoted && is_blank(c)) break;
      if (c == '\\') {
        size_t count = 0;
        while (i < t.size() && t[i] == '\\') {
          ++count;
          ++i;
        }
        if (i < t.size() && t[i] == '"') {
          arg.append(count / 2, '\\');
          if (count % 2 == 1) {
            arg += '"';
            ++i;
          }
          // An even count leaves the quote to be read as a quote below.
        } else {
          arg.append(count, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < t.size() && t[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view line) {
  const CommandLinePart part{line, false};
  return *SplitParts(std::span<const CommandLinePart>(&part, 1));
}

std::optional<std::vector<std::string>> SplitCommandLineParts(std::span<const CommandLinePart> parts) {
  // Adjacent text parts are read as one text.
  std::vector<CommandLinePart> merged;
  std::vector<std::unique_ptr<std::string>> owned;
  for (const CommandLinePart& p : parts) {
    if (!p.literal && !merged.empty() && !merged.back().literal) {
      owned.push_back(std::make_unique<std::string>(std::string(merged.back().text) + std::string(p.text)));
      merged.back().text = *owned.back();
      continue;
    }
    merged.push_back(p);
  }
  return SplitParts(merged);
}

std::optional<std::string> JoinCommandLine(const std::vector<std::string>& args) {
  std::string line;
  if (args.empty()) return line;
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos) return std::nullopt;
  }
  // The program: backslashes are plain characters and no quote can be
  // written in it; a blank or TAB is held between quotes.
  const std::string& program = args.front();
  if (program.find('"') != std::string::npos) return std::nullopt;
  const bool quote_program = program.empty() || program.find_first_of(" \t") != std::string::npos;
  if (quote_program) line += '"';
  line += program;
  if (quote_program) line += '"';
  for (size_t k = 1; k < args.size(); ++k) {
    const std::string& a = args[k];
    line += ' ';
    if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) {
      line += a;  // no quote anywhere: every backslash is a plain character
      continue;
    }
    // Quoted: n backslashes before a '"' (or before the closing quote)
    // are written 2n times, the '"' itself escaped.
    line += '"';
    size_t backslashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        line.append(backslashes * 2 + 1, '\\');
      } else {
        line.append(backslashes, '\\');
      }
      backslashes = 0;
      line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
  }
  return line;
}

// ---------------------------------------------------------------------------
// The logon check

namespace {

std::mutex& LogonCheckMutex() {
  static std::mutex mu;
  return mu;
}

LogonCheck& CurrentLogonCheck() {
  static LogonCheck check;
  return check;
}

struct PamCredentials {
  const char* user;
  const char* password;
};

// Answers PAM's prompts: the password for hidden prompts, the user name for
// visible ones; messages are ignored. Replies are malloc'ed because PAM frees
// them.
int PamConversation(int count, const struct pam_message** messages, struct pam_response** replies_out, void* data) {
  if (count <= 0 || messages == nullptr || replies_out == nullptr) return PAM_CONV_ERR;
  auto* creds = static_cast<PamCredentials*>(data);
  auto* replies = static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  for (int k = 0; k < count; ++k) {
    const char* answer = nullptr;
    switch (messages[k]->msg_style) {
      case PAM_PROMPT_ECHO_OFF: answer = creds->password; break;
      case PAM_PROMPT_ECHO_ON: answer = creds->user; break;
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO: continue;
      default:
        for (int j = 0; j < k; ++j) {
          if (replies[j].resp != nullptr) {
            explicit_bzero(replies[j].resp, strlen(replies[j].resp));
            free(replies[j].resp);
          }
        }
        free(replies);
        return PAM_CONV_ERR;
    }
    replies[k].resp = strdup(answer);
    replies[k].resp_retcode = 0;
  }
  *replies_out = replies;
  return PAM_SUCCESS;
}

}  // namespace

bool PamLogonAs(std::string_view service, std::string_view user, std::string_view password) {
  if (!IsPlainName(service) || user.empty() || user.find('\0') != std::string_view::npos ||
      password.find('\0') != std::string_view::npos) {
    return false;
  }
  const std::string s(service);
  std::string u(user);
  std::string p(password);
  PamCredentials creds{u.c_str(), p.c_str()};
  struct pam_conv conv {
    PamConversation, &creds
  };
  // PAM modules are not all safe to run in several threads at once; logons
  // are rare enough to take one at a time.
  static std::mutex pam_mutex;
  std::lock_guard<std::mutex> lock(pam_mutex);
  pam_handle_t* handle = nullptr;
  int rc = pam_start(s.c_str(), u.c_str(), &conv, &handle);
  if (rc == PAM_SUCCESS) rc = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (handle != nullptr) pam_end(handle, rc);
  explicit_bzero(p.data(), p.size());
  return rc == PAM_SUCCESS;
}

bool PamLogon(std::string_view user, std::string_view password) {
  return PamLogonAs(kDefaultPamService, user, password);
}

LogonCheck SetLogonCheck(LogonCheck check) {
  std::lock_guard<std::mutex> lock(LogonCheckMutex());
  LogonCheck previous = std::move(CurrentLogonCheck());
  CurrentLogonCheck() = std::move(check);
  return previous ? previous : LogonCheck(PamLogon);
}

bool CheckLogon(std::string_view user, std::string_view password) {
  return CheckLogonAs(kDefaultPamService, user, password);
}

bool CheckLogonAs(std::string_view service, std::string_view user, std::string_view password) {
  LogonCheck check;
  {
    std::lock_guard<std::mutex> lock(LogonCheckMutex());
    check = CurrentLogonCheck();
  }
  return check ? check(user, password) : PamLogonAs(service, user, password);
}

// ---------------------------------------------------------------------------
// Starting children

namespace {

// The account a child switches to before it executes its program.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

struct Launch {
  std::vector<std::string> args;
  std::optional<Account> account;
};

std::optional<Account> LookUpAccount(const std::string& user) {
  long size_hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size_hint > 0 ? static_cast<size_t>(size_hint) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc;
  while ((rc = getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0 || found == nullptr) return std::nullopt;
  Account account;
  account.uid = pw.pw_uid;
  account.gid = pw.pw_gid;
  int count = 32;
  for (int tries = 0; tries < 8; ++tries) {
    account.groups.resize(static_cast<size_t>(count));
    int got = count;
    if (getgrouplist(user.c_str(), pw.pw_gid, account.groups.data(), &got) >= 0) {
      account.groups.resize(static_cast<size_t>(got));
      return account;
    }
    count = got > count ? got : count * 2;
  }
  account.groups.assign(1, pw.pw_gid);
  return account;
}

// Turns a command line into what is to be executed, checking the
// credentials of the "command|user;domain;password" form. Nothing is
// started when this fails.
std::optional<Launch> PrepareLaunch(std::string_view cmd_line) {
  Launch launch;
  std::string command(cmd_line);
  if (cmd_line.find('|') != std::string_view::npos) {
    command = StrIndex(cmd_line, 0, '|');
    std::string credentials = StrIndex(cmd_line, 1, '|');
    std::string user = StrIndex(credentials, 0, ';');
    // Item 1, the domain, has no meaning for a local logon.
    std::string password = StrIndex(credentials, 2, ';');
    bool accepted = CheckLogon(user, password);
    explicit_bzero(password.data(), password.size());
    explicit_bzero(credentials.data(), credentials.size());
    if (!accepted || geteuid() != 0) return std::nullopt;
    launch.account = LookUpAccount(user);
    if (!launch.account) return std::nullopt;
  }
  launch.args = SplitCommandLine(command);
  if (launch.args.empty() || launch.args[0].empty()) return std::nullopt;
  launch.args[0] = NativePath(launch.args[0]);
  return launch;
}

// What the child does between fork and exec. Everything here is prepared by
// the parent: the child only makes async-signal-safe calls.
struct ChildSetup {
  char* const* argv = nullptr;
  int null_fd = -1;           // becomes standard input
  int out_fd = -1;            // becomes standard output and error; -1 keeps the host's
  bool detached_out = false;  // standard output and error on null_fd too
  const Account* account = nullptr;
  const char* directory = nullptr;  // nullptr keeps the host's folder
  int error_fd = -1;                // close-on-exec pipe: receives errno when exec fails
  int max_fd = 1024;                // fallback bound for marking descriptors close-on-exec
};

[[noreturn]] void ChildFail(int error_fd) {
  int err = errno;
  ssize_t ignored = write(error_fd, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

// Runs in the forked child; never returns.
[[noreturn]] void ExecChild(const ChildSetup& setup) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  // Lift the sources above 2 first, so that a source that happens to be
  // 0, 1 or 2 is not overwritten before it is copied.
  int in = fcntl(setup.null_fd, F_DUPFD_CLOEXEC, 3);
  int out = setup.detached_out ? in : (setup.out_fd >= 0 ? fcntl(setup.out_fd, F_DUPFD_CLOEXEC, 3) : -1);
  if (in < 0 || (out < 0 && (setup.detached_out || setup.out_fd >= 0))) ChildFail(setup.error_fd);
  if (dup2(in, 0) < 0) ChildFail(setup.error_fd);
  if (out >= 0 && (dup2(out, 1) < 0 || dup2(out, 2) < 0)) ChildFail(setup.error_fd);

  // No descriptor of the host reaches the program.
  if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < setup.max_fd; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }

  if (setup.account != nullptr) {
    const Account& a = *setup.account;
    if (setgroups(a.groups.size(), a.groups.data()) != 0 || setgid(a.gid) != 0 || setuid(a.uid) != 0) {
      ChildFail(setup.error_fd);
    }
    if (a.uid != 0 && setuid(0) == 0) {  // the switch must not be reversible
      errno = EPERM;
      ChildFail(setup.error_fd);
    }
  }
  if (setup.directory != nullptr && chdir(setup.directory) != 0) ChildFail(setup.error_fd);
  execvp(setup.argv[0], setup.argv);
  ChildFail(setup.error_fd);
}

int DescriptorBound() {
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < (1u << 20)) {
    return static_cast<int>(rl.rlim_cur);
  }
  return 1 << 16;
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

pid_t WaitPid(pid_t pid, int* status, int flags) {
  pid_t r;
  do {
    r = waitpid(pid, status, flags);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Reads the exec-error pipe until the child has executed its program (EOF)
// or reported an error. Returns 0 on success, else the child's errno.
int ReadExecError(int fd) {
  int err = 0;
  size_t got = 0;
  while (got < sizeof err) {
    ssize_t n = read(fd, reinterpret_cast<char*>(&err) + got, sizeof err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) return 0;
  return err != 0 ? err : EIO;
}

// Forks a child that runs `setup`; `mode` decides how it leaves the host's
// process group. The host's signals are blocked around the fork so that no
// handler of the host runs in the child. Returns the child's pid, or -1.
enum class Group { kOwnGroup, kDetached };

pid_t ForkChild(const ChildSetup& setup, Group group) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = fork();
  if (pid == 0) {
    if (group == Group::kOwnGroup) {
      setpgid(0, 0);
      ExecChild(setup);
    }
    // Detached: a new session, and a grandchild that init adopts; this
    // intermediate child ends at once and is reaped by the host.
    if (setsid() < 0) ChildFail(setup.error_fd);
    pid_t grandchild = fork();
    if (grandchild < 0) ChildFail(setup.error_fd);
    if (grandchild == 0) ExecChild(setup);
    _exit(0);
  }
  int saved = errno;
  if (pid > 0 && group == Group::kOwnGroup) setpgid(pid, pid);  // closes the race with the child's own call
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return pid;
}

// Reaps `pid`, which has ended. When the host ignores SIGCHLD the kernel
// has reaped it already and its exit status is lost: it counts as 0.
bool ReapEnded(pid_t pid, int& status) {
  if (WaitPid(pid, &status, 0) != pid) status = 0;
  return true;
}

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Waits at most `timeout_ms` (kWaitForever: no limit) for `pid` to end and
// reaps it. Returns true with `status` filled when it ended in time.
bool WaitForChild(pid_t pid, uint32_t timeout_ms, int& status) {
  using Clock = std::chrono::steady_clock;
  const bool forever = timeout_ms == kWaitForever;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  auto remaining_ms = [&]() -> int64_t {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : left;
  };

  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    int r;
    for (;;) {
      struct pollfd p {
        pidfd, POLLIN, 0
      };
      int wait_ms = forever ? -1 : static_cast<int>(std::min<int64_t>(remaining_ms(), 1 << 30));
      r = poll(&p, 1, wait_ms);
      if (r < 0 && errno == EINTR) continue;
      if (r != 0 || (!forever && remaining_ms() == 0)) break;
    }
    close(pidfd);
    if (r == 0) return false;
    if (r > 0) return ReapEnded(pid, status);
    // poll itself failed: carry on with the loop below.
  }

  // No pidfd (old kernel or filtered): poll waitpid with short sleeps.
  for (;;) {
    pid_t r = WaitPid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0) return ReapEnded(pid, status);
    if (!forever && remaining_ms() == 0) return false;
    int64_t nap = forever ? 20 : std::min<int64_t>(20, remaining_ms());
    std::this_thread::sleep_for(std::chrono::milliseconds(nap));
  }
}

// Ends the child's whole process group and reaps the child.
void KillAndReap(pid_t pid) {
  if (kill(-pid, SIGKILL) != 0) kill(pid, SIGKILL);
  int status = 0;
  WaitPid(pid, &status, 0);
}

std::vector<char*> ArgvOf(std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Starts `launch` in its own process group; `out_fd` (or -1) becomes its
// standard output and error. Returns the pid, or -1 when nothing runs.
pid_t Start(Launch& launch, int out_fd) {
  std::vector<char*> argv = ArgvOf(launch.args);
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  int err_pipe[2];
  if (null_fd < 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    CloseFd(null_fd);
    return -1;
  }
  ChildSetup setup;
  setup.argv = argv.data();
  setup.null_fd = null_fd;
  setup.out_fd = out_fd;
  setup.account = launch.account ? &*launch.account : nullptr;
  setup.error_fd = err_pipe[1];
  setup.max_fd = DescriptorBound();
  pid_t pid = ForkChild(setup, Group::kOwnGroup);
  close(err_pipe[1]);
  close(null_fd);
  if (pid < 0) {
    close(err_pipe[0]);
    return -1;
  }
  int err = ReadExecError(err_pipe[0]);
  close(err_pipe[0]);
  if (err != 0) {
    int status = 0;
    WaitPid(pid, &status, 0);
    return -1;
  }
  return pid;
}

// Runs `launch` and waits at most `timeout_ms` for it; at the time limit
// its process group is killed and `exit_code` is -1. False when nothing ran.
// `out_fd` (or -1: the host's own) becomes the program's standard output
// and error.
bool RunAndWait(Launch& launch, int32_t& exit_code, uint32_t timeout_ms, int out_fd = -1) {
  exit_code = -1;
  pid_t pid = Start(launch, out_fd);
  if (pid < 0) return false;
  int status = 0;
  if (WaitForChild(pid, timeout_ms, status)) {
    exit_code = ExitCodeOf(status);
  } else {
    KillAndReap(pid);
  }
  return true;
}

}  // namespace

bool RunProcess(std::string_view cmd_line, int32_t& exit_code, int16_t /*show_window*/, uint32_t timeout_ms) {
  exit_code = -1;
  std::optional<Launch> launch = PrepareLaunch(cmd_line);
  return launch && RunAndWait(*launch, exit_code, timeout_ms);
}

bool RunProcessArgs(const std::vector<std::string>& args, int32_t& exit_code, uint32_t timeout_ms) {
  exit_code = -1;
  if (args.empty() || args[0].empty()) return false;
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos) return false;
  }
  Launch launch;
  launch.args = args;
  launch.args[0] = NativePath(launch.args[0]);
  // Nothing reads what the program prints: it goes to /dev/null, never
  // into the host's own output.
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return false;
  const bool started = RunAndWait(launch, exit_code, timeout_ms, null_fd);
  close(null_fd);
  return started;
}

bool RunProcessCapture(std::string_view cmd_line, uint32_t& exit_code, int16_t /*show_window*/, std::string& output) {
  output.clear();
  exit_code = 0;
  std::optional<Launch> launch = PrepareLaunch(cmd_line);
  if (!launch) return false;
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return false;
  pid_t pid = Start(*launch, out_pipe[1]);
  close(out_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    return false;
  }
  // A read error ends the capture like the end of the output: what came
  // before it is kept.
  (void)ReadAll(out_pipe[0], output);
  close(out_pipe[0]);
  // The pipe closes as the program ends; give its exit a moment to land
  // before a program that merely closed its output is ended by force.
  int status = 0;
  if (WaitForChild(pid, 2000, status)) {
    exit_code = static_cast<uint32_t>(ExitCodeOf(status));
  } else {
    KillAndReap(pid);
    exit_code = 128 + SIGKILL;
  }
  return true;
}

Status StartDetached(std::string_view program, std::string_view params, std::string_view directory) {
  if (program.empty()) return MakeError(ErrorCode::kInvalidArgument, "no program");
  // Split the parameters as the tail of a command line: a placeholder
  // program name keeps the first parameter from the program-name rules.
  std::vector<std::string> args = SplitCommandLine(std::string("x ") + std::string(params));
  args[0] = NativePath(program);
  std::vector<char*> argv = ArgvOf(args);
  std::string folder = NativePath(directory);

  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  int err_pipe[2];
  if (null_fd < 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    CloseFd(null_fd);
    return MakeError(ErrorCode::kIo, std::string("cannot prepare the start: ") + ErrnoText(err));
  }
  ChildSetup setup;
  setup.argv = argv.data();
  setup.null_fd = null_fd;
  setup.detached_out = true;
  setup.directory = folder.empty() ? nullptr : folder.c_str();
  setup.error_fd = err_pipe[1];
  setup.max_fd = DescriptorBound();
  pid_t pid = ForkChild(setup, Group::kDetached);
  int fork_err = errno;
  close(err_pipe[1]);
  close(null_fd);
  if (pid < 0) {
    close(err_pipe[0]);
    return MakeError(ErrorCode::kIo, std::string("fork failed: ") + ErrnoText(fork_err));
  }
  // EOF arrives when the grandchild has executed the program (or failed).
  int err = ReadExecError(err_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  WaitPid(pid, &status, 0);
  if (err != 0) return MakeError(ErrorCode::kIo, "cannot start " + args[0] + ": " + ErrnoText(err));
  return {};
}

}  // namespace base
