// A forward that cannot be queued: the outgoing queue folder lies on a
// small file system of its own (a tmpfs that tests/small_fs.sh mounts,
// named by MAILSUITE_SMALL_FS), filled up. For an account that only
// forwards, the recipient is refused as a limit refuses one: the failed
// forward is logged, the sender gets one failure notice about the
// recipient as its NOTIFY words allow, and nothing is lost (the caller
// keeps its message file; no part of it is left in the queue). For an
// account that also stores the message, the stored copy stays, the failed
// forward is logged and the sender gets one failure notice about the
// forward target. Either way the message is dealt with: the delivery
// answers true, so a caller that delivers again on false (a download
// leaves the message on the server, a challenge release keeps it held)
// makes no second delivery, and no other recipient gets it twice. With
// room in the queue folder both forward as before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/test_support.h"
#include "delivery/connection.h"
#include "delivery/local_delivery.h"
#include "delivery/mail_for_test.h"
#include "store/config/config.h"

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
    AddUser("example.com", "erin");  // the sender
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
  void Empty(const std::string& alias) {
    for (const auto& [name, body] : Mailbox("example.com", alias)) {
      (void)::unlink((MailboxDir("example.com", alias) + name).c_str());
    }
  }
  // Files of the queue folder, of any name.
  size_t QueueEntries() const { return static_cast<size_t>(base::CountEntriesForTest(queue_)); }

  struct Notices {
    size_t about_ann = 0;   // ann refused
    size_t about_carl = 0;  // the forward to carl failed, forwarded for dave
    size_t other = 0;
  };
  // The notices the sender got.
  Notices Told() {
    Notices n;
    for (const auto& [name, text] : Mailbox("example.com", "erin")) {
      const bool failed = text.find("Action: failed") != std::string::npos &&
                          text.find("could not be forwarded") != std::string::npos &&
                          text.find("no such recipient") == std::string::npos;
      if (failed && text.find("Original-Recipient: RFC822; ann@example.com\r\n"
                              "Final-Recipient: RFC822; ann@example.com\r\n") != std::string::npos) {
        ++n.about_ann;
      } else if (failed && text.find("Original-Recipient: RFC822; dave@example.com\r\n"
                                     "Final-Recipient: RFC822; carl@remote.org\r\n") != std::string::npos) {
        ++n.about_carl;
      } else {
        ++n.other;
      }
    }
    return n;
  }

  std::string queue_, filler_;
};

TEST_F(ForwardQueueFullTest, AForwardThatCannotBeQueuedIsReportedOnce) {
  std::string text = "From: erin@example.com\r\nSubject: Plans\r\n\r\n";
  for (int i = 0; text.size() < 64 * 1024; ++i) text += "line " + std::to_string(i) + " of the plans\r\n";
  text += ".\r\n";
  struct Case {
    const char* why;
    const char* recipients;
    const char* notify;  // of the first recipient
    bool full;
    size_t queued, about_ann, about_carl, stored_at_dave, stored_at_bob;
  };
  const Case cases[] = {
      {"forward only, queue folder with room", "<ann@example.com>", "", false, 1, 0, 0, 0, 0},
      {"forward only, queue folder full: refused, told (no NOTIFY words)", "<ann@example.com>", "", true, 0, 1, 0, 0,
       0},
      {"forward only, queue folder full, NOTIFY=FAILURE", "<ann@example.com>", "FAILURE", true, 0, 1, 0, 0, 0},
      {"forward only, queue folder full, NOTIFY=NEVER: no notice", "<ann@example.com>", "NEVER", true, 0, 0, 0, 0, 0},
      {"forward only, queue folder full, NOTIFY=SUCCESS: no notice", "<ann@example.com>", "SUCCESS", true, 0, 0, 0, 0,
       0},
      {"forward only and a recipient that stores, queue folder full", "<ann@example.com>;<bob@example.com>", "", true,
       0, 1, 0, 0, 1},
      {"stores and forwards, queue folder full: stored, the forward reported", "<dave@example.com>", "", true, 0, 0, 1,
       1, 0},
      {"stores and forwards and a recipient that stores, queue folder full", "<dave@example.com>;<bob@example.com>", "",
       true, 0, 0, 1, 1, 1},
      {"stores and forwards, queue folder with room", "<dave@example.com>", "", false, 1, 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    for (const auto& [name, body] : base::FileTreeForTest(queue_)) (void)::unlink((queue_ + name).c_str());
    for (const char* alias : {"erin", "bob", "dave"}) Empty(alias);
    (void)::unlink(filler_.c_str());
    if (c.full) FillUp();
    log_.clear();
    // A caller that delivers again while delivery answers false, as the
    // download (the message stays on the server for the next run) and the
    // challenge release (the message stays held) do.
    int attempts = 0;
    for (bool dealt_with = false; !dealt_with && attempts < 3; ++attempts) {
      Connection conn = Message("<erin@example.com>", text);
      SetRecipients(conn, c.recipients);
      SetRecipientDsn(conn, 0, DsnKind::kNotify, c.notify);
      dealt_with = DeliverMessage(conn, false);
    }
    EXPECT_EQ(attempts, 1) << "the message is dealt with: no second delivery";
    EXPECT_EQ(base::ReadFileForTest(root() + "/in.eml"), text) << "the caller keeps its message";
    EXPECT_EQ(QueueEntries(), c.queued) << "no part of a queue file is left";
    const Notices told = Told();
    EXPECT_EQ(told.about_ann, c.about_ann);
    EXPECT_EQ(told.about_carl, c.about_carl);
    EXPECT_EQ(told.other, 0u);
    EXPECT_EQ(Mailbox("example.com", "dave").size(), c.stored_at_dave);
    EXPECT_EQ(Mailbox("example.com", "bob").size(), c.stored_at_bob) << "no recipient gets the message twice";
    EXPECT_EQ(LogCount("Forward to <carl@remote.org> failed"), c.full ? 1u : 0u);
  }
}

}  // namespace
}  // namespace delivery
