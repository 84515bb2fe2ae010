// private_files_test - mail and secrets at rest are private to the
// installation's user: after local delivery has made a new mailbox tree
// and queued mail, and the remote accounts and the anti-spam connection are
// saved, no other local user can read a message, a queue file, a
// per-mailbox file, "remote.cfg" or a "spam.dat" holding a connection. Run
// as root, the read is tried as "nobody" in a child process; as any other
// user only the modes are checked.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "antispam/antispam_module.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "delivery/local_delivery.h"
#include "delivery/mail_for_test.h"
#include "store/domains/remote_accounts.h"

namespace delivery {
namespace {

namespace uo = store::user_offset;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// The paths below `folder` (native, no trailing "/"), folders included.
std::vector<std::string> Tree(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& [name, text] : base::FileTreeForTest(folder)) {
    std::string path = folder + name;
    out.push_back(path);
    // The folders on the way down.
    for (size_t cut = path.rfind('/'); cut > folder.size(); cut = path.rfind('/', cut - 1)) {
      out.push_back(path.substr(0, cut));
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The paths of `paths` that the user "nobody" can open for reading, tried
// in a child process that has dropped to that user; nullopt when the
// process cannot drop (not root, or no such user).
std::optional<std::vector<std::string>> ReadableByNobody(const std::vector<std::string>& paths) {
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr) return std::nullopt;
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    for (const std::string& p : paths) {
      const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) continue;
      ::close(fd);
      const std::string line = p + "\n";
      if (::write(out[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  std::vector<std::string> readable;
  for (std::string_view rest = text; !rest.empty();) {
    const size_t nl = rest.find('\n');
    readable.emplace_back(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  return readable;
}

class PrivateFilesTest : public MailTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    // An installation another user may look into: only what the system
    // makes itself is to be private.
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(config().c_str(), 0755), 0);
    ASSERT_EQ(::rmdir((root() + "/queue").c_str()), 0) << "the queue folder is made by the first queued message";
    AddDomain("example.com");
    SetSettingForTest(116, 1);  // statistics: per-mailbox files
  }
};

TEST_F(PrivateFilesTest, NoOtherUserReadsMailOrSecrets) {
  AddUser("example.com", "ann", [](store::UserRecord& r) { r.SetByte(uo::kXEnvelopeTo, 1); });
  AddUser("example.com", "carl", [](store::UserRecord& r) { r.SetByte(uo::kMailboxType, 1); });
  // The accounts' folders are made by delivery, as for new accounts.
  for (const char* gone : {"/mail/example.com/ann", "/mail/example.com/carl", "/mail/example.com", "/mail"}) {
    ASSERT_EQ(::rmdir((root() + gone).c_str()), 0) << gone;
  }
  Connection c = Message("<bob@remote.org>", "From: bob@remote.org\r\nSubject: salary\r\n\r\nconfidential\r\n.\r\n");
  ASSERT_EQ(::chmod(c.message_file.c_str(), 0644), 0) << "as the receiving component may leave it";
  SetRecipients(c, "<ann@example.com>;<carl@example.com>;<dan@remote.org>");
  ASSERT_TRUE(DeliverMessage(c, false));

  // Secrets in files an older installation left readable.
  base::WriteFileForTest(config() + "/remote.cfg", "");
  ASSERT_EQ(::chmod((config() + "/remote.cfg").c_str(), 0644), 0);
  store::RemoteAccountRecord box;
  box.SetText(store::remote_offset::kAccountName, 63, "backup box");
  box.SetText(store::remote_offset::kRemotePassword, 127, "Pop3-secret!");
  ASSERT_TRUE(store::WriteRemoteAccount(box, -1));
  const std::string spam_folder = root() + "/spam";
  ASSERT_EQ(::mkdir(spam_folder.c_str(), 0755), 0);
  base::WriteFileForTest(spam_folder + "/spam.dat", "SpamChallenge=1\r\n");
  ASSERT_EQ(::chmod((spam_folder + "/spam.dat").c_str(), 0644), 0);
  antispam::AntiSpamModule spam;
  spam.LoadSpamSettings("", false);
  spam.SetChallengeConnection("postgresql://spam:Db-secret!@db.example.com/spam");
  spam.LoadSpamSettings("", true);
  ASSERT_NE(base::ReadFileForTest(spam_folder + "/spam.dat").find("Db-secret!"), std::string::npos);

  std::vector<std::string> private_paths = {config() + "/remote.cfg", spam_folder + "/spam.dat"};
  for (const std::string& top : {root() + "/mail", root() + "/queue"}) {
    ASSERT_TRUE(base::FolderExists(top)) << top;
    private_paths.push_back(top);
    for (const std::string& p : Tree(top)) private_paths.push_back(p);
  }
  bool message = false, queued = false, per_mailbox = false;
  for (const std::string& p : private_paths) {
    const mode_t mode = ModeOf(p);
    EXPECT_EQ(mode & 077, 0u) << p << " has mode " << std::oct << (mode & 07777);
    message |= p.ends_with(".imap") || (p.find("/mail/") != std::string::npos && p.ends_with(".tmp"));
    queued |= p.find("/queue/") != std::string::npos && p.ends_with(".tmp");
    per_mailbox |= p.ends_with("/userstat.dat");
  }
  EXPECT_TRUE(message && queued && per_mailbox) << "the tree holds messages, queue files and per-mailbox files";

  // The control: a file the test left readable is read by the other user.
  const std::string open_file = root() + "/open.txt";
  base::WriteFileForTest(open_file, "anyone");
  ASSERT_EQ(::chmod(open_file.c_str(), 0644), 0);
  private_paths.push_back(open_file);
  std::optional<std::vector<std::string>> readable = ReadableByNobody(private_paths);
  if (!readable) {
    std::cout << "not run as root: the modes alone were checked\n";
    return;
  }
  EXPECT_EQ(readable->size(), 1u);
  for (const std::string& p : *readable) {
    if (p != open_file) ADD_FAILURE() << "readable by nobody: " << p;
  }
}

// "spam.dat" may hold the challenge table's connection (with its
// password): it is private after every save, whatever mode it had.
TEST_F(PrivateFilesTest, SpamSettingsArePrivateAfterEverySave) {
  const std::string spam_folder = root() + "/spam";
  ASSERT_EQ(::mkdir(spam_folder.c_str(), 0755), 0);
  const struct {
    const char* content;
    const char* connection;
    const char* why;
  } cases[] = {
      {"SpamChallenge=1\r\n", nullptr, "no connection yet"},
      {"SpamChallenge=1\r\n", "accounts.db", "a connection set now"},
      {"SpamChallengeConnection=host=db password=x\r\n", nullptr, "a connection already in the file"},
  };
  for (const auto& c : cases) {
    base::WriteFileForTest(spam_folder + "/spam.dat", c.content);
    ASSERT_EQ(::chmod((spam_folder + "/spam.dat").c_str(), 0644), 0);
    antispam::AntiSpamModule spam;
    spam.LoadSpamSettings("", false);
    if (c.connection != nullptr) spam.SetChallengeConnection(c.connection);
    spam.LoadSpamSettings("", true);
    EXPECT_EQ(ModeOf(spam_folder + "/spam.dat") & 07777, 0600u) << c.why;
  }
}

}  // namespace
}  // namespace delivery
