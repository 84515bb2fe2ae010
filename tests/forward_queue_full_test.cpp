// A forward that cannot be queued: the outgoing queue folder lies on a
// small file system of its own (a tmpfs that tests/small_fs.sh mounts,
// named by MAILSUITE_SMALL_FS), filled up. For an account that only
// forwards, the delivery fails as a refused recipient does: the result is
// false, the sender gets the failure notice, the failed forward is logged,
// and nothing is lost (the caller keeps its message file; no part of it is
// left in the queue). For an account that also stores the message, the
// failed forward fails the delivery and is logged as every other failure;
// the stored copy stays and no notice claims the recipient failed. With
// room in the queue folder both forward as before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/fd_io.h"
#include "base/paths.h"
#include "base/test_support.h"
#include "delivery/connection.h"
#include "delivery/local_delivery.h"
#include "delivery/mail_for_test.h"
#include "store/config.h"

namespace delivery {
namespace {

namespace uo = store::user_offset;

class ForwardQueueFullTest : public MailTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    const char* small = std::getenv("MAILSUITE_SMALL_FS");
    if (small == nullptr || *small == '\0') GTEST_SKIP() << "run through tests/small_fs.sh";
    queue_ = std::string(small) + "/queue";
    ASSERT_TRUE(base::ForceDirectories(queue_));
    store::TheConfig().UpdateFolders([&](store::Folders& f) { f.queue = base::StoredPath(queue_) + "\\"; });
    AddDomain("example.com");
    AddUser("example.com", "bob");
    AddUser("example.com", "ann", [](store::UserRecord& r) {
      r.SetByte(uo::kForwardOnly, 1);
      r.SetText(uo::kForwardTo, 255, "carl@remote.org");
    });
    AddUser("example.com", "dave", [](store::UserRecord& r) { r.SetText(uo::kForwardTo, 255, "carl@remote.org"); });
    filler_ = std::string(small) + "/filler";
  }
  void TearDown() override {
    if (!filler_.empty()) (void)::unlink(filler_.c_str());
    MailTest::TearDown();
  }

  // Fills the small file system: what is left holds no queue file of the
  // message.
  void FillUp() {
    base::UniqueFd out(::open(filler_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(out);
    const std::string block(4096, 'f');
    while (::write(out.get(), block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
  }
  // Files of the queue folder, of any name.
  size_t QueueEntries() const { return static_cast<size_t>(base::CountEntriesForTest(queue_)); }
  size_t Notices() {
    size_t n = 0;
    for (const auto& [name, text] : Mailbox("example.com", "bob")) {
      n += text.find("Action: failed") != std::string::npos && text.find("ann@example.com") != std::string::npos;
    }
    return n;
  }

  std::string queue_, filler_;
};

TEST_F(ForwardQueueFullTest, AForwardThatCannotBeQueuedIsReported) {
  std::string text = "From: bob@example.com\r\nSubject: Plans\r\n\r\n";
  for (int i = 0; text.size() < 64 * 1024; ++i) text += "line " + std::to_string(i) + " of the plans\r\n";
  text += ".\r\n";
  struct Case {
    const char* why;
    const char* recipient;
    bool full;
    bool result;
    size_t queued, notices, stored_at_dave;
  };
  const Case cases[] = {
      {"forward only, queue folder with room", "<ann@example.com>", false, true, 1, 0, 0},
      {"forward only, queue folder full: refused with a notice", "<ann@example.com>", true, false, 0, 1, 0},
      {"stores and forwards, queue folder full: stored, the failure reported", "<dave@example.com>", true, false, 0,
       0, 1},
      {"stores and forwards, queue folder with room", "<dave@example.com>", false, true, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    for (const auto& [name, body] : base::FileTreeForTest(queue_)) (void)::unlink((queue_ + name).c_str());
    for (const auto& [name, body] : Mailbox("example.com", "bob")) (void)::unlink((MailboxDir("example.com", "bob") + name).c_str());
    for (const auto& [name, body] : Mailbox("example.com", "dave")) (void)::unlink((MailboxDir("example.com", "dave") + name).c_str());
    (void)::unlink(filler_.c_str());
    if (c.full) FillUp();
    log_.clear();
    Connection conn = Message("<bob@example.com>", text);
    SetRecipients(conn, c.recipient);
    EXPECT_EQ(DeliverMessage(conn, false), c.result);
    EXPECT_EQ(base::ReadFileForTest(root() + "/in.eml"), text) << "the caller keeps its message";
    EXPECT_EQ(QueueEntries(), c.queued) << "no part of a queue file is left";
    EXPECT_EQ(Notices(), c.notices);
    EXPECT_EQ(Mailbox("example.com", "dave").size(), c.stored_at_dave);
    EXPECT_EQ(LogCount("Forward to <carl@remote.org> failed"), c.result ? 0u : 1u);
  }
}

}  // namespace
}  // namespace delivery
