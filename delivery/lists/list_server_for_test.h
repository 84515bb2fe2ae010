// list_server_for_test.h - a list-server installation for tests: the
// domains example.com and example.org, the users ann and bob, the list
// server lists@example.com (owner owner@example.com, every non-owner right
// on), the lists news (members file "news.txt", welcome and goodbye files),
// staff (an allowed-subscribers file) and other@example.org, and a
// capturing stand-in for local delivery that keeps each report.
//
//   class T : public delivery::ListServerFixture {};
//   TEST_F(T, X) {
//     auto reports = Send("From: carl@remote.org\r\n", "join news\r\n");
//     EXPECT_EQ(Members("news.txt"), "carl@remote.org\r\n");
//   }
//
// Header-only; for tests only. Not thread-safe to set up; Send may run on
// many threads (the capture is guarded).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/test_support.h"
#include "delivery/capture_for_test.h"
#include "delivery/lists/list_server.h"
#include "delivery/mail_for_test.h"
#include "store/accounts/account_file.h"
#include "store/domains/domains.h"

namespace delivery {

class ListServerFixture : public MailTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    AddDomain("example.com");
    AddDomain("example.org");
    ann_ = AddUser("example.com", "ann", [](store::UserRecord& r) { r.SetText(store::user_offset::kName, 254, "Ann"); });
    AddUser("example.com", "bob");
    server_ = AddList("example.com", "lists", [](store::UserRecord& r) {
      r.SetText(4, 254, "List Server");
      r.SetBool(list_offset::kListServer, true);
      r.SetText(list_offset::kOwners, 255, "owner@example.com");
      for (uint32_t b = list_offset::kAllowSubscribe; b <= list_offset::kAllowReview; ++b) r.SetBool(b, true);
    });
    AddList("example.com", "news", [](store::UserRecord& r) {
      r.SetText(4, 254, "News");
      r.SetText(list_offset::kMembers, 255, "news.txt");
      r.SetText(list_offset::kGreetings, 255, "welcome.txt;goodbye.txt");
    });
    AddList("example.com", "staff", [](store::UserRecord& r) {
      r.SetText(4, 254, "Staff");
      r.SetText(list_offset::kMembers, 255, "staff.txt;allowed.txt");
    });
    AddList("example.org", "other", [](store::UserRecord& r) {
      r.SetText(4, 254, "Other");
      r.SetText(list_offset::kMembers, 255, "other.txt");
    });
    base::WriteFileForTest(config() + "/welcome.txt", "Welcome to the news.\r\n.A dotted line\r\n");
    base::WriteFileForTest(config() + "/goodbye.txt", "Goodbye.\r\n");
    base::WriteFileForTest(config() + "/allowed.txt", "ann@example.com\r\n");
    inner_ = SetNeighbours(&capture_);
  }
  void TearDown() override {
    SetNeighbours(inner_);
    MailTest::TearDown();
  }

  store::UserRecord AddList(const std::string& domain, const std::string& aliases,
                            const std::function<void(store::UserRecord&)>& more) {
    store::UserRecord r;
    r.SetByte(store::user_offset::kAccountType, store::kMailingList);
    r.SetText(store::user_offset::kAliases, store::kAliasesCapacity, aliases);
    more(r);
    EXPECT_TRUE(store::WriteUserRecord(store::LookupDomainIndex(domain, true), r, -1, false)) << aliases;
    return r;
  }

  // The members file `name` of the configuration folder, "<none>" when
  // missing.
  std::string Members(const std::string& name) const {
    const std::string path = config() + "/" + name;
    return base::ExistsForTest(path) ? base::ReadFileForTest(path) : "<none>";
  }
  void SetMembers(const std::string& name, std::string_view text) {
    const std::string path = config() + "/" + name;
    if (text == "<none>") {
      (void)::unlink(path.c_str());
    } else {
      base::WriteFileForTest(path, text);
    }
  }

  // Delivers a message with `head` and `body` to the list server (as
  // lists@example.com); returns the reports it sent.
  std::vector<CapturingNeighbours::Message> Send(std::string_view head, std::string_view body,
                                                 const std::function<void(Connection&)>& more = nullptr,
                                                 const std::string& name = "in.tmp") {
    Connection conn;
    conn.sender = "<envelope@remote.org>";
    conn.message_file = WriteMessage(name, std::string(head) + "\r\n" + std::string(body));
    SetRecipients(conn, "<lists@example.com>");
    if (more) more(conn);
    size_t before = 0;
    {
      std::lock_guard lock(capture_.mu);
      before = capture_.messages.size();
    }
    EXPECT_TRUE(DeliverToListServer(conn, server_));
    std::lock_guard lock(capture_.mu);
    return {capture_.messages.begin() + static_cast<long>(before), capture_.messages.end()};
  }

  static std::string Subject(const CapturingNeighbours::Message& m) {
    const size_t at = m.text.find("\r\nSubject: ");
    if (at == std::string::npos) return "<no subject>";
    const size_t start = at + 11;
    return m.text.substr(start, m.text.find("\r\n", start) - start);
  }
  static std::string Body(const CapturingNeighbours::Message& m) {
    const size_t at = m.text.find("\r\n\r\n");
    return at == std::string::npos ? "<no body>" : m.text.substr(at + 4);
  }

  // One report as its sender reads it: the recipients of the message that
  // holds it, its subject, its body ending with the line ".".
  struct Piece {
    std::string to, subject, body;
  };
  // The reports of `messages` in order: a message that holds the reports of
  // several commands (its body made of each report's subject line, an empty
  // line, the report's body and an empty line) gives one piece for each.
  static std::vector<Piece> Pieces(const std::vector<CapturingNeighbours::Message>& messages) {
    const std::string mark = "List server report: ";
    std::vector<Piece> out;
    for (const CapturingNeighbours::Message& m : messages) {
      const std::string body = Body(m);
      if (Subject(m).find("; ") == std::string::npos || !body.starts_with(mark)) {
        out.push_back({m.recipients, Subject(m), body});
        continue;
      }
      size_t at = 0;
      while (at < body.size() && body.compare(at, mark.size(), mark) == 0) {
        const size_t line_end = body.find("\r\n", at);
        size_t next = body.find("\r\n" + mark, line_end);
        const size_t end = next == std::string::npos ? body.size() - 3 : next + 2;  // before ".\r\n" or the next
        const std::string section = body.substr(line_end + 4, end - line_end - 4);
        // The empty line after each report's body is the section's last.
        out.push_back({m.recipients, body.substr(at, line_end - at), section.substr(0, section.size() - 2) + ".\r\n"});
        at = end;
      }
    }
    return out;
  }

  CapturingNeighbours capture_;
  Neighbours* inner_ = nullptr;
  store::UserRecord server_;
  store::UserRecord ann_;
};

}  // namespace delivery
