// list_for_test.h - a mailing list in a test installation: the list's
// record, postings to it, a recording stand-in for local delivery that
// keeps every batch the list thread sends, and checks of message files by
// Python's email package (tests/list_copy_check.py).
//
//   class MyTest : public delivery::ListTest {};
//   TEST_F(MyTest, X) {
//     Members("ann@example.org\r\nbob@remote.net;4\r\n");
//     Post(MakeList(), "<poster@remote.net>", Text("hi"));
//     EXPECT_EQ(Batches().size(), 1u);
//   }
//
// Header-only; for tests only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/files/paths.h"
#include "base/test_support.h"
#include "delivery/connection.h"
#include "delivery/lists/list_members.h"
#include "delivery/lists/list_thread.h"
#include "delivery/lists/mailing_list.h"
#include "delivery/local_delivery.h"
#include "delivery/mail_for_test.h"
#include "delivery/neighbours.h"
#include "store/accounts/account_record.h"
#include "tests/run_capture.h"

#ifndef MAILSUITE_PYTHON
#define MAILSUITE_PYTHON "/usr/bin/python3"
#endif

namespace delivery {

// One delivery the list thread (or anything else) asked local delivery for.
struct RecordedBatch {
  std::string recipients;
  uint16_t count = 0;
  std::string sender;
  std::string text;  // the message file as it was handed over
  std::chrono::steady_clock::time_point at;
  std::string list_file;
  bool record_dead = false;
};

// Records every DeliverMessage; with `forward` the message then goes on to
// the real local delivery, up to `forward_limit` deliveries (so that a test
// of a loop ends even when the loop is there).
class BatchRecorder : public Neighbours {
 public:
  bool DeliverMessage(Connection& conn, bool delete_file) override {
    RecordedBatch b;
    b.recipients = conn.recipients;
    b.count = conn.recipient_count;
    b.sender = conn.sender;
    b.text = base::ReadFileForTest(base::NativePath(conn.message_file));
    b.at = base::CurrentClock().MonotonicNow();
    b.list_file = conn.list_file;
    b.record_dead = conn.record_dead_addresses;
    size_t count = 0;
    {
      std::lock_guard<std::mutex> g(mu);
      batches.push_back(std::move(b));
      count = batches.size();
    }
    if (forward) {
      if (count <= forward_limit) return delivery::DeliverMessage(conn, delete_file);
      // Past the limit the message goes nowhere, as delivery would leave it.
      if (delete_file && !conn.message_file.empty()) (void)::unlink(base::NativePath(conn.message_file).c_str());
    }
    ResetConnection(conn, false);
    return true;
  }
  std::mutex mu;
  std::vector<RecordedBatch> batches;
  bool forward = false;
  size_t forward_limit = SIZE_MAX;
};

class ListTest : public MailTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    AddDomain("example.com");
    AddDomain("example.org");
    SetNeighbours(&recorder_);
  }
  void TearDown() override {
    WaitForListThreads();
    MailTest::TearDown();
  }

  // A mailing list "list@example.com" whose members file is "members.txt"
  // of the configuration folder.
  static store::UserRecord MakeList(const std::function<void(store::UserRecord&)>& more = nullptr) {
    store::UserRecord r;
    r.SetByte(store::user_offset::kAccountType, store::kMailingList);
    r.SetText(list_field::kAliases, 255, "list");
    r.SetText(list_field::kMembers, 255, "members.txt");
    if (more) more(r);
    return r;
  }
  std::string MembersFile() const { return config() + "/members.txt"; }
  void Members(std::string_view lines) { base::WriteFileForTest(MembersFile(), lines); }

  // A flat message file text: the header lines, an empty line, the body
  // lines, and the final ".".
  static std::string Text(std::string_view body, std::string_view header = "Subject: hello\r\n") {
    return "Date: Tue, 15 Dec 2026 08:00:00 +0000\r\nFrom: Poster <poster@remote.net>\r\nTo: list@example.com\r\n" +
           std::string(header) + "\r\n" + std::string(body) + "\r\n.\r\n";
  }

  // Hands `text` from `sender` to the list and waits for its thread.
  Connection Post(const store::UserRecord& list, const std::string& sender, const std::string& text,
                  bool downloaded = false) {
    Connection c = Message(sender, text, "post" + std::to_string(++posts_) + ".eml");
    SetRecipients(c, "<list@example.com>");
    c.downloaded = downloaded;
    EXPECT_TRUE(DeliverToMailingList(c, list));
    WaitForListThreads();
    EXPECT_EQ(c.message_file, root() + "/post" + std::to_string(posts_) + ".eml");
    EXPECT_EQ(base::ReadFileForTest(c.message_file), text) << "the caller's file changed";
    return c;
  }

  std::vector<RecordedBatch> Batches() {
    std::lock_guard<std::mutex> g(recorder_.mu);
    return recorder_.batches;
  }
  void ClearBatches() {
    std::lock_guard<std::mutex> g(recorder_.mu);
    recorder_.batches.clear();
  }
  std::vector<uint16_t> Counts() {
    std::vector<uint16_t> out;
    for (const RecordedBatch& b : Batches()) out.push_back(b.count);
    return out;
  }
  // Every recipient of every batch, in order.
  std::string AllRecipients() {
    std::string out;
    for (const RecordedBatch& b : Batches()) out += b.recipients;
    return out;
  }

  // The message part of the queue file for `recipient` ("" when none).
  std::string QueuedFor(const std::string& recipient) {
    for (auto& [name, text] : Queue()) {
      if (text.find("To: " + recipient + "\r\n") == std::string::npos) continue;
      size_t pos = 0;
      bool from_seen = false;
      for (;;) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) return {};
        std::string_view line(text.data() + pos, end - pos);
        bool envelope = line.starts_with("LISTFILE=") || line.starts_with("ENVID=") || line.starts_with("RET=") ||
                        line.starts_with("Host: ") || (!from_seen && line.starts_with("From: ")) ||
                        (from_seen && line.starts_with("To: "));
        if (line.starts_with("From: ")) from_seen = true;
        if (!envelope) return text.substr(pos);
        pos = end + 2;
      }
    }
    return {};
  }

  // Runs tests/list_copy_check.py on `text` (a flat message) with `checks`.
  ::testing::AssertionResult EmailCheck(const std::string& text, const std::vector<std::string>& checks) {
    const std::string file = root() + "/check" + std::to_string(++checks_) + ".eml";
    base::WriteFileForTest(file, text);
    std::vector<std::string> argv = {MAILSUITE_PYTHON, MAILSUITE_LIST_COPY_CHECK, file};
    argv.insert(argv.end(), checks.begin(), checks.end());
    std::string out;
    if (RunCapturing(argv, &out) != 0) return ::testing::AssertionFailure() << out << "in:\n" << text;
    return ::testing::AssertionSuccess();
  }

  BatchRecorder recorder_;
  int posts_ = 0;
  int checks_ = 0;
};

}  // namespace delivery
