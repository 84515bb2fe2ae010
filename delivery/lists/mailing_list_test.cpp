#include "delivery/lists/mailing_list.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/date_time.h"
#include "base/files/fd_io.h"
#include "base/files/system_unit.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "delivery/lists/list_for_test.h"
#include "store/accounts/account_file.h"
#include "store/domains/domains.h"
#include "tests/flush_count.h"

namespace delivery {
namespace {

namespace lo = list_field;

TEST(ParseApprovalReplyTest, Table) {
  struct Row {
    const char* subject;
    const char* password;
    bool found;
    bool delete_mode;
    const char* id;
  } rows[] = {
      {"Re: $$Msg-Id:a_1.tmp$$ topic", "", true, false, "a_1.tmp"},
      {"pw Re: $$msg-id: a_1.tmp $$", "pw", true, false, "a_1.tmp"},
      {"pw-DELETE $$Msg-Id:a_1.tmp$$", "pw", true, true, "a_1.tmp"},
      {"pw -delete $$Msg-Id:a_1.tmp$$", "pw", true, true, "a_1.tmp"},
      {"-DELETE pw $$Msg-Id:a_1.tmp$$", "pw", true, true, "a_1.tmp"},  // no password to remove
      {"xpw-DELETE $$Msg-Id:a_1.tmp$$", "pw", true, false, "a_1.tmp"},  // the password only at the start
      {"$$Msg-Id:a_1.tmp", "", true, false, "a_1.tmp"},                 // no closing "$$": to the end
      {"$$Msg-Id:$$", "", false, false, ""},
      {"$$Msg-Id:../x$$", "", false, false, ""},
      {"$$Msg-Id:a/b$$", "", false, false, ""},
      {"$$Msg-Id:a\\b$$", "", false, false, ""},
      {"$$Msg-Id:c:x$$", "", false, false, ""},
      {"$$Msg-Id:..$$", "", false, false, ""},
      {"no token at all", "", false, false, ""},
  };
  for (const Row& r : rows) {
    auto got = ParseApprovalReply(r.subject, r.password);
    ASSERT_EQ(got.has_value(), r.found) << r.subject;
    if (!got) continue;
    EXPECT_EQ(got->delete_mode, r.delete_mode) << r.subject;
    EXPECT_EQ(got->id, r.id) << r.subject;
  }
}

TEST(ParseExtraFieldsTest, LinesUntilTheFirstEmptyOne) {
  std::vector<ExtraField> f = ParseExtraFields("  X-A:   one   two \r\nX-B:\tthree\nX-C:\r\n\r\nX-D: never\r\n");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].name, "X-A: ");
  EXPECT_EQ(f[0].value, "one two");
  EXPECT_EQ(f[1].name, "X-B: ");
  EXPECT_EQ(f[1].value, "three");
  EXPECT_EQ(f[2].name, "X-C: ");
  EXPECT_EQ(f[2].value, "");
  EXPECT_TRUE(ParseExtraFields(" \r\n").empty());
}

class MailingListTest : public ListTest {
 protected:
  static std::string Crlf(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  }
  // The recorder delivers nothing: the notices' files it was handed stay in
  // the temporary folder; they go here.
  void DropNotices() const {
    for (auto& [name, text] : base::FileTreeForTest(temp())) {
      if (text.find("Approval refused") != std::string::npos) (void)::unlink((temp() + name).c_str());
    }
  }
  std::string ListFolderPath() const { return root() + "/mail/example.com/list/"; }
  // The names of the pending messages in the list folder.
  std::vector<std::string> Pending() const {
    std::vector<std::string> out;
    for (auto& [name, text] : base::FileTreeForTest(ListFolderPath())) {
      if (name.ends_with(".tmp") && name.find('_') != std::string::npos) out.push_back(name.substr(1));
    }
    return out;
  }
  static store::UserRecord Moderated(const std::string& password, bool by_reply) {
    return MakeList([&](store::UserRecord& l) {
      l.SetBool(lo::kModerated, true);
      l.SetText(lo::kPassword, 127, password);
      l.SetBool(lo::kOwnerApproval, by_reply);
      l.SetText(lo::kOwners, 255, "Owner <owner@remote.org>; second@remote.org");
    });
  }
};

TEST_F(MailingListTest, SizeLimitEdge) {
  Members("ann@r.net\r\n");
  store::UserRecord list = MakeList([](store::UserRecord& l) {
    l.SetBool(lo::kLimitSize, true);
    l.SetI32(lo::kMaxSize, 10);
  });
  auto sized = [](size_t total) {
    std::string t = Text("");
    std::string pad(total - t.size(), 'a');
    for (size_t i = 70; i < pad.size(); i += 72) pad[i] = '\n';
    return Text(pad);
  };
  std::string fits = sized(10 * 1024 + 1023);
  ASSERT_EQ(fits.size(), 10u * 1024 + 1023);
  Post(list, "<poster@remote.net>", fits);
  EXPECT_EQ(Counts(), (std::vector<uint16_t>{1}));
  EXPECT_TRUE(Queue().empty());

  ClearBatches();
  std::string too_long = sized(11 * 1024);
  Post(list, "<poster@remote.net>", too_long);
  std::vector<RecordedBatch> b = Batches();
  ASSERT_EQ(b.size(), 1u) << "only the notice";
  EXPECT_EQ(b[0].recipients, "<poster@remote.net>;");
  EXPECT_EQ(b[0].text.find("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n"), std::string::npos)
      << "the notice is not the message";
}

// Members-only posting: "*@dom" admits the domain, flags 1 refuse, 0 and 4
// admit; a message that was not downloaded is not tested.
TEST_F(MailingListTest, MembersOnlyPosting) {
  Members("*@friends.org\r\nrecv@r.net;1\r\nzero@r.net;0\r\ndigest@r.net;4\r\n");
  store::UserRecord list = MakeList([](store::UserRecord& l) { l.SetBool(lo::kMembersOnly, true); });
  struct Row {
    const char* sender;
    bool downloaded;
    bool distributed;
  } rows[] = {
      {"<anyone@friends.org>", true, true}, {"<recv@r.net>", true, false},  {"<ZERO@r.net>", true, true},
      {"<digest@r.net>", true, true},       {"<stranger@x.org>", true, false}, {"<stranger@x.org>", false, true},
  };
  for (const Row& r : rows) {
    ClearBatches();
    Post(list, r.sender, Text("x"), r.downloaded);
    EXPECT_EQ(!Batches().empty(), r.distributed) << r.sender << " downloaded " << r.downloaded;
  }
}

TEST_F(MailingListTest, ApprovedByPasswordFieldOrSubject) {
  Members("ann@r.net\r\n");
  store::UserRecord list = Moderated("s3cret", false);
  Post(list, "<poster@remote.net>", Text("one", "Subject: s3cret keep me\r\nX-Approved: s3cret\r\n"));
  ASSERT_EQ(Batches().size(), 1u);
  EXPECT_TRUE(EmailCheck(Batches()[0].text, {"X-Approved!", "Subject=s3cret keep me"}));

  ClearBatches();
  Post(list, "<poster@remote.net>", Text("two", "Subject: s3cret   the topic  \r\nThread-Topic: s3cret t\r\n"));
  ASSERT_EQ(Batches().size(), 1u);
  EXPECT_TRUE(EmailCheck(Batches()[0].text, {"Subject=the topic", "Thread-Topic!", "#Subject=1"}));

  // Without the password the poster gets the message back with the request.
  ClearBatches();
  Post(list, "<poster@remote.net>", Text("three", "Subject: no password\r\n"));
  EXPECT_TRUE(Batches().empty());
  std::string back = QueuedFor("<poster@remote.net>");
  ASSERT_FALSE(back.empty());
  EXPECT_TRUE(EmailCheck(back, {"Subject=no password",
                                "body~Approval request for list: <list@example.com> from user: <poster@remote.net>\n\nthree"}));
  EXPECT_EQ(base::CountEntriesForTest(temp()), 0);
}

// A moderated list without password and approval by reply distributes
// every message with a subject and returns one with an empty subject.
TEST_F(MailingListTest, EmptySubjectIsReturned) {
  Members("ann@r.net\r\n");
  store::UserRecord list = Moderated("", false);
  Post(list, "<poster@remote.net>", Text("with subject"));
  EXPECT_EQ(Batches().size(), 1u);
  ClearBatches();
  Post(list, "<poster@remote.net>", Text("empty", "Subject:   \r\n"));
  EXPECT_TRUE(Batches().empty());
  std::string back = QueuedFor("<poster@remote.net>");
  ASSERT_FALSE(back.empty());
  EXPECT_TRUE(EmailCheck(back, {"body~Approval request for list:"}));
  EXPECT_TRUE(QueuedFor("<owner@remote.org>").empty());
}

// Approval by reply: the message waits in the list folder under a name with
// a random part; the owners' reply naming it distributes it, "-DELETE"
// deletes it, and a guessed or unsafe name does nothing.
TEST_F(MailingListTest, ApprovalByReply) {
  Members("ann@r.net\r\n");
  store::UserRecord list = Moderated("pw", true);
  Post(list, "<poster@remote.net>", Text("the held text", "Subject: held one\r\n"));
  EXPECT_TRUE(Batches().empty());
  std::vector<std::string> pending = Pending();
  ASSERT_EQ(pending.size(), 1u);
  const std::string name = pending[0];
  const std::string random = name.substr(name.find('_') + 1, 16);
  EXPECT_EQ(random.size(), 16u);
  std::string request = QueuedFor("<owner@remote.org>");
  ASSERT_FALSE(request.empty());
  EXPECT_TRUE(EmailCheck(request, {"Subject=$$Msg-Id:" + name + "$$held one", "Reply-To=list@example.com",
                                   "body~Approval request for list:", "body~the held text", "Thread-Topic!"}));
  EXPECT_FALSE(QueuedFor("<second@remote.org>").empty());

  // A guessed name (another random part), an unsafe one, or a sender who is
  // not an owner: nothing is distributed and the pending file stays.
  std::string guessed = name;
  guessed.replace(guessed.find('_') + 1, 16, random == "0000000000000000" ? "1111111111111111" : "0000000000000000");
  struct Bad {
    const char* sender;
    std::string subject;
  } bad[] = {
      {"<owner@remote.org>", "Re: $$Msg-Id:" + guessed + "$$ held one"},
      {"<owner@remote.org>", "Re: $$Msg-Id:../list/" + name + "$$"},
      {"<owner@remote.org>", "pw Re: $$msg-id:$$"},
  };
  for (const Bad& b : bad) {
    Post(list, b.sender, Text("reply", "Subject: " + b.subject + "\r\n"));
    // Only the notice to the sender; nothing reaches the members.
    ASSERT_EQ(Batches().size(), 1u) << b.subject;
    EXPECT_EQ(Batches()[0].recipients, std::string(b.sender) + ";") << b.subject;
    EXPECT_EQ(Pending(), std::vector<std::string>{name}) << b.subject;
    ClearBatches();
    DropNotices();
  }
  // A stranger's reply needs approval itself: a second pending message.
  Post(list, "<stranger@x.org>", Text("reply", "Subject: Re: $$Msg-Id:" + name + "$$ held one\r\n"));
  EXPECT_TRUE(Batches().empty());
  EXPECT_EQ(Pending().size(), 2u);

  // The owner approves (the case of the token does not matter).
  Post(list, "<OWNER@remote.org>", Text("reply", "Subject: pw Re: $$MSG-ID:" + name + "$$ held one\r\n"));
  ASSERT_EQ(Batches().size(), 1u);
  EXPECT_EQ(Batches()[0].recipients, "<ann@r.net>;");
  EXPECT_TRUE(EmailCheck(Batches()[0].text, {"Subject=held one", "body~the held text"}));
  EXPECT_FALSE(base::ExistsForTest(ListFolderPath() + name));

  // "-DELETE" after the password deletes the other pending message.
  ClearBatches();
  std::vector<std::string> left = Pending();
  ASSERT_EQ(left.size(), 1u);
  Post(list, "<owner@remote.org>", Text("reply", "Subject: pw-delete Re: $$Msg-Id:" + left[0] + "$$\r\n"));
  EXPECT_TRUE(Batches().empty());
  EXPECT_TRUE(Pending().empty());
  EXPECT_EQ(base::CountEntriesForTest(temp()), 0);
}

// An approval reply names only a posting held for the list: the archive,
// the subject list and any other file of the list folder, with or without
// "-delete", in either case, are refused with a notice to the sender, and
// every file stays as it is; nothing reaches the members. The held posting
// itself is approved.
TEST_F(MailingListTest, ApprovalsNameOnlyHeldPostings) {
  Members("ann@r.net\r\n");
  store::UserRecord list = Moderated("pw", true);
  list.SetByte(lo::kArchive, 1);
  Post(list, "<poster@remote.net>", Text("archived", "Subject: pw first\r\n"));
  ASSERT_EQ(Batches().size(), 1u);
  Post(list, "<poster@remote.net>", Text("the held text", "Subject: held one\r\n"));
  ASSERT_EQ(Pending().size(), 1u);
  const std::string held = Pending()[0];
  base::WriteFileForTest(ListFolderPath() + "notes.txt", "keep me\r\n");
  std::string stamp;
  for (auto& [name, text] : base::FileTreeForTest(ListFolderPath())) {
    if (name.ends_with(".lst")) stamp = name.substr(1, 8);
  }
  ASSERT_EQ(stamp.size(), 8u);
  const auto before = base::FileTreeForTest(ListFolderPath());
  ClearBatches();

  const std::string names[] = {stamp + ".tmp", stamp + ".lst", stamp + ".TMP", "notes.txt", ".archive.pending",
                               held.substr(0, held.size() - 4) + ".TMP", base::LowerAscii(held)};
  for (const std::string& name : names) {
    for (const char* mode : {"", "-delete ", "-DELETE "}) {
      const std::string subject = "pw " + std::string(mode) + "Re: $$Msg-Id:" + name + "$$";
      Post(list, "<owner@remote.org>", Text("reply", "Subject: " + subject + "\r\n"));
      const auto batches = Batches();
      ASSERT_EQ(batches.size(), 1u) << subject << ": only the notice";
      EXPECT_EQ(batches[0].recipients, "<owner@remote.org>;") << subject;
      EXPECT_NE(batches[0].text.find("Approval refused"), std::string::npos) << subject;
      EXPECT_EQ(base::FileTreeForTest(ListFolderPath()), before) << subject << ": a file of the list folder changed";
      ClearBatches();
      DropNotices();
    }
  }
  // The control: the held posting goes to the members.
  Post(list, "<owner@remote.org>", Text("reply", "Subject: pw Re: $$Msg-Id:" + held + "$$\r\n"));
  ASSERT_EQ(Batches().size(), 1u);
  EXPECT_EQ(Batches()[0].recipients, "<ann@r.net>;");
  EXPECT_TRUE(EmailCheck(Batches()[0].text, {"body~the held text"}));
  EXPECT_EQ(base::CountEntriesForTest(temp()), 0);
}

TEST(IsPendingPostingNameTest, Table) {
  struct Row {
    const char* name;
    bool held;
  } rows[] = {
      {"202612170800000A1F_0123456789ABCDEF.tmp", true},
      {"20261217.tmp", false},
      {"20261217.lst", false},
      {"202612170800000A1F_0123456789abcdef.tmp", false},  // the random part is upper case
      {"202612170800000A1F_0123456789ABCDEF.TMP", false},
      {"202612170800000A1F_0123456789ABCDE.tmp", false},
      {"2026121708000X0A1F_0123456789ABCDEF.tmp", false},
      {"x202612170800000A1F_0123456789ABCDEF.tmp", false},
      {"202612170800000A1F_0123456789ABCDEF.tmp.tmp", false},
      {"", false},
  };
  for (const Row& r : rows) EXPECT_EQ(IsPendingPostingName(r.name), r.held) << r.name;
}

// Postings to three letter-case spellings of one list, and a held one to a
// fourth: one list folder, named as the domain table spells the domain.
TEST_F(MailingListTest, OneListFolderWhateverTheLetterCase) {
  Members("ann@r.net\r\n");
  store::UserRecord list = MakeList([](store::UserRecord& l) { l.SetByte(lo::kArchive, 1); });
  int n = 0;
  for (const char* to : {"<list@example.com>", "<list@EXAMPLE.COM>", "<LIST@Example.Com>"}) {
    Connection c = Message("<poster@remote.net>", Text("to " + std::string(to)), "case" + std::to_string(++n) + ".eml");
    SetRecipients(c, to);
    EXPECT_TRUE(DeliverToMailingList(c, list));
    WaitForListThreads();
  }
  EXPECT_EQ(Batches().size(), 3u);
  store::UserRecord moderated = Moderated("pw", true);
  Connection c = Message("<poster@remote.net>", Text("held", "Subject: held\r\n"), "held.eml");
  SetRecipients(c, "<list@EXAMPLE.com>");
  EXPECT_TRUE(DeliverToMailingList(c, moderated));
  std::set<std::string> folders;
  for (auto& [name, text] : base::FileTreeForTest(root() + "/mail")) folders.insert(name.substr(1, name.rfind('/') - 1));
  EXPECT_EQ(folders, std::set<std::string>{"example.com/list"});
  EXPECT_EQ(Pending().size(), 1u) << "held where the owner's approval finds it";
  int records = 0;
  for (auto& [name, text] : base::FileTreeForTest(ListFolderPath())) {
    if (name.ends_with(".lst")) records = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  EXPECT_EQ(records, 3) << "one archive";
}

// A list that is its own member (in two spellings) sends one copy of a
// posting to each member: it sends no copy to itself, the copies it sends
// carry its mark, and a posting that comes back with its mark is not
// distributed again. Another list's mark does not stop a posting.
TEST_F(MailingListTest, AListSendsAPostingOnlyOnce) {
  Members("ann@r.net\r\nlist@example.com\r\nLIST@EXAMPLE.COM\r\n");
  store::UserRecord list = MakeList();
  ASSERT_TRUE(store::WriteUserRecord(store::LookupDomainIndex("example.com", true), list, -1, false));
  recorder_.forward = true;
  Post(list, "<poster@remote.net>", Text("once"));
  const auto batches = Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].recipients, "<ann@r.net>;") << "the list is no recipient of its own copies";
  EXPECT_TRUE(EmailCheck(batches[0].text, {"X-BeenThere=list@example.com", "#X-BeenThere=1"}));
  int copies = 0;
  for (auto& [name, text] : Queue()) {
    if (text.find("To: <ann@r.net>\r\n") != std::string::npos || text.find("<ann@r.net>") != std::string::npos) ++copies;
  }
  EXPECT_EQ(copies, 1) << "copies queued for ann";

  ClearBatches();
  recorder_.forward = false;
  Post(list, "<poster@remote.net>", Text("marked", "Subject: x\r\nX-BeenThere: <List@Example.com>\r\n"));
  EXPECT_TRUE(Batches().empty()) << "a posting with the list's own mark";
  Post(list, "<poster@remote.net>", Text("other", "Subject: x\r\nX-BeenThere: other@example.org\r\n"));
  ASSERT_EQ(Batches().size(), 1u) << "another list's mark";
  EXPECT_TRUE(EmailCheck(Batches()[0].text, {"#X-BeenThere=2"}));
}

// A list posts no automatic mail: a bounce (empty envelope sender), a
// notice of the server and an automatic reply or notice from anywhere are
// dropped with a log line, and nobody gets anything for them (no member, no
// owner copy, no moderation request). A person's posting and another list's
// copy that a person sent are posted (the controls).
TEST_F(MailingListTest, AutomaticMailIsNotPosted) {
  Members("ann@r.net\r\n");
  const store::UserRecord list = MakeList([](store::UserRecord& l) {
    l.SetBool(lo::kCopyToOwner, true);
    l.SetText(lo::kOwners, 255, "owner@remote.org");
  });
  const store::UserRecord moderated = Moderated("pw", true);
  const struct {
    const char* why;
    const char* sender;
    const char* header;
    bool posted;
  } rows[] = {
      {"a person's posting", "<poster@remote.net>", "Subject: x\r\n", true},
      {"another list's copy a person sent", "<poster@remote.net>",
       "Subject: x\r\nList-Id: <up.example.net>\r\nPrecedence: list\r\n", true},
      {"Auto-Submitted: no", "<poster@remote.net>", "Subject: x\r\nAuto-Submitted: no\r\n", true},
      {"a bounce", "<>", "Subject: x\r\n", false},
      {"a notice of the server", "<MAILER-DAEMON@example.com>", "Subject: x\r\n", false},
      {"an automatic reply", "<poster@remote.net>", "Subject: x\r\nAuto-Submitted: auto-replied\r\n", false},
      {"a notice from elsewhere", "<robot@remote.net>", "Subject: x\r\nAuto-Submitted: auto-generated\r\n",
       false},
  };
  for (const auto& r : rows) {
    for (const store::UserRecord* l : {&list, &moderated}) {
      ClearBatches();
      const size_t queued = Queue().size();
      const size_t logged = LogCount("is automatic");
      Post(*l, r.sender, Text("text", r.header));
      if (l == &list) {
        EXPECT_EQ(!Batches().empty(), r.posted) << r.why;
      }
      EXPECT_EQ(Queue().size() > queued, r.posted) << r.why << (l == &list ? ": owner copy" : ": moderation request");
      EXPECT_EQ(LogCount("is automatic"), logged + (r.posted ? 0 : 1)) << r.why;
    }
  }
  EXPECT_EQ(Pending().size(), 3u) << "the people's postings held for approval, nothing else";
  EXPECT_EQ(base::CountEntriesForTest(temp()), 0);
}

// From, Reply-To and the swap byte, the configured addresses after them.
TEST_F(MailingListTest, RewriteModes) {
  Members("ann@r.net\r\n");
  struct Row {
    uint8_t poster, swap, set;
    const char* values;
    std::vector<std::string> checks;
  } rows[] = {
      {0, 0, 0, "", {"From=Poster <poster@remote.net>", "Reply-To!"}},
      {1, 0, 0, "", {"From=Poster <poster@remote.net>", "Reply-To=Poster <poster@remote.net>"}},
      {1, 1, 0, "", {"From=Poster <poster@remote.net>", "Reply-To!", "#From=1"}},
      {2, 0, 0, "", {"From=Poster <poster@remote.net>", "Reply-To=Poster <poster@remote.net>"}},
      {0, 0, 1, "List <list@example.com> | replies@example.com", {"From=List <list@example.com>", "Reply-To!"}},
      {0, 1, 1, "List <list@example.com> | x", {"From=Poster <poster@remote.net>", "Reply-To=List <list@example.com>"}},
      {1, 0, 2, "a@example.com|b@example.com", {"From=a@example.com", "Reply-To=b@example.com", "#Reply-To=1"}},
  };
  for (const Row& r : rows) {
    ClearBatches();
    Post(MakeList([&](store::UserRecord& l) {
           l.SetByte(lo::kPosterFrom, r.poster);
           l.SetByte(lo::kSwapField, r.swap);
           l.SetByte(lo::kSetAddresses, r.set);
           l.SetText(lo::kAddressValues, 127, r.values);
         }),
         "<poster@remote.net>", Text("x"));
    ASSERT_EQ(Batches().size(), 1u);
    EXPECT_TRUE(EmailCheck(Batches()[0].text, r.checks)) << int(r.poster) << int(r.swap) << int(r.set);
  }
}

// The subject prefix and extra header fields (in their order, variables
// expanded, "%%Exec" kept as text).
TEST_F(MailingListTest, PrefixAndExtraFields) {
  Members("ann@r.net\r\n");
  struct Row {
    const char* header;
    const char* prefix_and_fields;
    std::vector<std::string> checks;
  } rows[] = {
      {"Subject: hello\r\n", "[news]", {"Subject=[news] hello"}},
      {"Subject: Re: [NEWS] hello\r\n", "[news]", {"Subject=Re: [NEWS] hello"}},
      {"", "[news]", {"Subject=[news]"}},
      {"Subject: =?utf-8?q?caf=C3=A9?=\r\n", "[news]", {"Subject=[news] caf\xC3\xA9"}},
      {"Subject: hi\r\n",
       "|X-List:   for   %%Current_Recipient%%  \r\nX-Second: two\r\n",
       {"Subject=hi", "X-List=for list@example.com", "X-Second=two", "order=Subject,X-List,X-Second"}},
      {"Subject: hi\r\nX-Second: old\r\n", "pre\xFFX-Second: new", {"Subject=pre hi", "#X-Second=2"}},
  };
  for (const Row& r : rows) {
    ClearBatches();
    Post(MakeList([&](store::UserRecord& l) { l.SetText(lo::kPrefixAndFields, 127, r.prefix_and_fields); }),
         "<poster@remote.net>", Text("x", r.header));
    ASSERT_EQ(Batches().size(), 1u);
    EXPECT_TRUE(EmailCheck(Batches()[0].text, r.checks)) << r.prefix_and_fields;
  }
}

// A posting without an empty line: the subject prefix and the extra
// fields go into its header, before the end line, which stays last.
TEST_F(MailingListTest, PrefixOfAPostingWithoutEmptyLineStaysInTheHeader) {
  Members("ann@r.net\r\n");
  const std::string posting = "From: Poster <poster@remote.net>\r\nSubject: hi\r\n.\r\n";
  Post(MakeList([](store::UserRecord& l) { l.SetText(lo::kPrefixAndFields, 127, "[news]|X-List: yes"); }),
       "<poster@remote.net>", posting);
  ASSERT_EQ(Batches().size(), 1u);
  const std::string copy = Batches()[0].text;
  const size_t end = copy.find("\r\n.\r\n");
  ASSERT_NE(end, std::string::npos) << copy;
  EXPECT_EQ(end + 5, copy.size()) << "something follows the end line: " << copy;
  for (const char* line : {"\r\nSubject: [news] hi\r\n", "\r\nX-List: yes\r\n"}) {
    const size_t at = copy.find(line);
    EXPECT_LT(at, end) << line << " is not in the header: " << copy;
  }
  EXPECT_TRUE(EmailCheck(copy, {"Subject=[news] hi", "X-List=yes"}));
}

// A posting is expanded without includes or commands.
TEST_F(MailingListTest, ExpansionRunsNoCommand) {
  Members("ann@r.net\r\n");
  const std::string marker = root() + "/X";
  base::WriteFileForTest(root() + "/secret.txt", "top secret");
  Post(MakeList([](store::UserRecord& l) {
         l.SetBool(lo::kExpandMessage, true);
         l.SetText(lo::kPrefixAndFields, 127, "|X-Run: %%Exec touch /tmp/never%%");
       }),
       "<poster@remote.net>",
       Text("to %%Current_Recipient%%\r\n%%Exec touch " + marker + "%%\r\n%%Include " + root() + "/secret.txt%%"));
  ASSERT_EQ(Batches().size(), 1u);
  EXPECT_TRUE(EmailCheck(Batches()[0].text, {"body~to list@example.com", "body~%%Exec touch", "body!~top secret"}));
  EXPECT_FALSE(base::ExistsForTest(marker));
}

// Two messages on one day: two ".lst" lines and two whole records; eight
// at once still give whole records.
TEST_F(MailingListTest, ArchiveRecords) {
  Members("ann@r.net\r\n");
  store::UserRecord list = MakeList([](store::UserRecord& l) { l.SetByte(lo::kArchive, 1); });
  Post(list, "<poster@remote.net>", Text("first body", "Subject: =?utf-8?q?One_=C3=A9?=\r\nReply-To: r@x.org\r\n"));
  Post(list, "<poster@remote.net>", Text("..dotted\r\nsecond body", "Subject: Two\r\n"));
  base::DateParts d = base::DecodeDateTime(base::LocalNow());
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d", d.year, d.month, d.day);
  const std::string lst = ListFolderPath() + stamp + ".lst";
  const std::string tmp = ListFolderPath() + stamp + ".tmp";
  EXPECT_EQ(base::ReadFileForTest(lst), "One \xC3\xA9\r\nTwo\r\n");
  const std::string delim = "\r\n----------------------------\r\n";
  EXPECT_EQ(base::ReadFileForTest(tmp),
            "From: Poster <poster@remote.net>\r\nTo: list@example.com\r\nReply-To: r@x.org\r\nSubject: One \xC3\xA9"
            "\r\n\r\nfirst body\r\n" + delim +
            "From: Poster <poster@remote.net>\r\nTo: list@example.com\r\nSubject: Two\r\n\r\n.dotted\r\nsecond body\r\n" +
            delim);

  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::string body(3000, static_cast<char>('a' + t));
      for (size_t i = 60; i < body.size(); i += 62) body[i] = '\n';
      base::WriteFileForTest(root() + "/a" + std::to_string(t) + ".eml", Text(body, "Subject: t\r\n"));
      ArchiveListMessage(root() + "/a" + std::to_string(t) + ".eml", list, "example.com");
    });
  }
  for (auto& th : threads) th.join();
  std::string all = base::ReadFileForTest(tmp);
  for (int t = 0; t < 8; ++t) {
    std::string body(3000, static_cast<char>('a' + t));
    for (size_t i = 60; i < body.size(); i += 62) body[i] = '\n';
    std::string record = "Subject: t\r\n\r\n" + Crlf(body) + "\r\n" + delim;
    EXPECT_NE(all.find(record), std::string::npos) << "record " << t << " is not whole";
  }
}

// A posting whose text holds lines that begin with the record delimiter
// (plain, longer, and one a quoted-printable soft break splits) stays one
// record: each such line gets a space before it; other lines are as sent.
TEST_F(MailingListTest, APostingsDelimiterLinesStayInsideItsRecord) {
  Members("ann@r.net\r\n");
  store::UserRecord list = MakeList([](store::UserRecord& l) { l.SetByte(lo::kArchive, 1); });
  const std::string dashes(28, '-');
  Post(list, "<poster@remote.net>",
       Text(dashes + "\r\nsigned\r\n" + dashes + "--- more\r\n-" + dashes.substr(1, 20) + "\r\n" + dashes,
            "Subject: A\r\n"));
  Post(list, "<poster@remote.net>",
       Text("a\r\n" + dashes.substr(0, 10) + "=\r\n" + dashes.substr(10) + "\r\nb",
            "Subject: B\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n"));
  base::DateParts d = base::DecodeDateTime(base::LocalNow());
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d", d.year, d.month, d.day);
  const std::string delim = "\r\n" + dashes + "\r\n";
  const std::string head = "From: Poster <poster@remote.net>\r\nTo: list@example.com\r\n";
  EXPECT_EQ(base::ReadFileForTest(ListFolderPath() + stamp + ".tmp"),
            head + "Subject: A\r\n\r\n " + dashes + "\r\nsigned\r\n " + dashes + "--- more\r\n-" +
                dashes.substr(1, 20) + "\r\n " + dashes + "\r\n" + delim + head + "Subject: B\r\n\r\na\r\n " + dashes +
                "\r\nb\r\n" + delim);
  EXPECT_EQ(base::ReadFileForTest(ListFolderPath() + stamp + ".lst"), "A\r\nB\r\n");
}

// The day's archive files are made by its first record: their names are
// flushed in the list folder before the record counts as written, so it
// survives a crash of the machine (strace counts the flushes; the list
// folder's pending file is there from an earlier day). Later records of
// the day flush no folder.
TEST_F(MailingListTest, TheDaysNewArchiveFilesAreNamedDurably) {
  if (access("/usr/bin/strace", X_OK) != 0) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "strace is missing under CI";
    GTEST_SKIP() << "strace is missing";
  }
  const store::UserRecord list = MakeList([](store::UserRecord& l) { l.SetByte(lo::kArchive, 1); });
  const std::string posting = root() + "/posting.eml";
  base::WriteFileForTest(posting, Text("body", "Subject: s\r\n"));
  ArchiveListMessage(posting, list, "example.com");
  ASSERT_TRUE(base::ExistsForTest(ListFolderPath() + ".archive.pending"));
  // A new day: no archive file of it yet.
  for (const auto& [name, text] : base::FileTreeForTest(ListFolderPath())) {
    if (name.ends_with(".tmp") || name.ends_with(".lst")) {
      ASSERT_EQ(::unlink((ListFolderPath() + name).c_str()), 0);
    }
  }
  struct Case {
    const char* why;
    bool folder_flushed;
  };
  for (const Case& c : {Case{"the day's first record", true}, Case{"the next record of the day", false}}) {
    SCOPED_TRACE(c.why);
    const std::optional<flush_count::FlushCount> got =
        flush_count::CountFlushes({}, [&] { ArchiveListMessage(posting, list, "example.com"); });
    ASSERT_TRUE(got) << "strace did not attach";
    EXPECT_EQ(got->folders > 0, c.folder_flushed) << got->folders << " flushes of folders";
    EXPECT_GT(got->files, 0) << "the record and its subject are flushed";
  }
}

// A child archives postings without pause (some of a few hundred KB) and
// is killed at random moments. Whatever the kill cuts, the subject list
// names only whole records, in their order; the next posting archived cuts
// what the killed writer began, so every record of the day is whole and
// named by its subject. A record is compared with the one the same posting
// gives alone.
TEST_F(MailingListTest, ArchiveRecordsAreWholeOrAbsentUnderKills) {
  base::ManualClock clock;  // one day for the whole test, whenever it runs
  base::ScopedClock use_clock(clock);
  const store::UserRecord list = MakeList([](store::UserRecord& l) { l.SetByte(lo::kArchive, 1); });
  const store::UserRecord reference = MakeList([](store::UserRecord& l) {
    l.SetText(lo::kAliases, 255, "reference");
    l.SetByte(lo::kArchive, 1);
  });
  constexpr int kPostings = 6;
  const size_t sizes[kPostings] = {40, 300000, 2000, 120000, 9000, 500000};
  std::vector<std::string> files;
  for (int k = 0; k < kPostings; ++k) {
    std::string body;
    for (int line = 0; body.size() < sizes[k]; ++line) {
      body += "posting " + std::to_string(k) + " line " + std::to_string(line) + " of its text\r\n";
    }
    files.push_back(root() + "/p" + std::to_string(k) + ".eml");
    base::WriteFileForTest(files.back(), Text(body, "Subject: m" + std::to_string(k) + "\r\n"));
  }
  // The day's two files of a list folder: the subjects, and the records cut
  // at each delimiter (the rest after the last one: "" when there is none).
  base::DateParts d = base::DecodeDateTime(base::LocalNow());
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d", d.year, d.month, d.day);
  const std::string tail = "\r\n----------------------------\r\n";
  struct Archive {
    std::vector<std::string> subjects, records;
    std::string rest;
  };
  auto read = [&](const std::string& folder) {
    Archive a;
    const std::string lst = folder + stamp + ".lst", tmp = folder + stamp + ".tmp";
    const std::string subjects = base::ExistsForTest(lst) ? base::ReadFileForTest(lst) : "";
    for (size_t at = 0; at < subjects.size();) {
      const size_t end = subjects.find("\r\n", at);
      if (end == std::string::npos) break;  // a subject line cut short names nothing
      a.subjects.push_back(subjects.substr(at, end - at));
      at = end + 2;
    }
    const std::string records = base::ExistsForTest(tmp) ? base::ReadFileForTest(tmp) : "";
    size_t at = 0;
    for (size_t end; (end = records.find(tail, at)) != std::string::npos; at = end + tail.size()) {
      a.records.push_back(records.substr(at, end + tail.size() - at));
    }
    a.rest = records.substr(at);
    return a;
  };
  for (const std::string& f : files) ArchiveListMessage(f, reference, "example.com");
  const Archive alone = read(root() + "/mail/example.com/reference/");
  ASSERT_EQ(alone.records.size(), static_cast<size_t>(kPostings));
  std::map<std::string, std::string> whole;  // subject -> its record
  for (int k = 0; k < kPostings; ++k) whole[alone.subjects[static_cast<size_t>(k)]] = alone.records[static_cast<size_t>(k)];

  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  const int rounds = base::CrashKillsForTest(30);
  int cut = 0;
  for (int round = 0; round < rounds; ++round) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) ArchiveListMessage(files[static_cast<size_t>(i % kPostings)], list, "example.com");
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    Archive now = read(ListFolderPath());
    if (!now.rest.empty()) ++cut;
    ASSERT_LE(now.subjects.size(), now.records.size()) << "after kill " << round << ": a subject names no record";
    for (size_t i = 0; i < now.subjects.size(); ++i) {
      ASSERT_EQ(now.records[i], whole[now.subjects[i]]) << "after kill " << round << ": record " << i << " is not whole";
    }
    // The next writer cuts what the killed one began.
    ArchiveListMessage(files[0], list, "example.com");
    now = read(ListFolderPath());
    EXPECT_EQ(now.rest, "") << "after kill " << round;
    ASSERT_EQ(now.subjects.size(), now.records.size()) << "after kill " << round;
    for (size_t i = 0; i < now.records.size(); ++i) {
      ASSERT_EQ(now.records[i], whole[now.subjects[i]]) << "after kill " << round << ": record " << i;
    }
  }
  std::printf("%d of %d kills left a record begun\n", cut, rounds);
}

// The owner copy of an unmoderated list, and the road through local
// delivery: a list account receives through DeliverMessage.
TEST_F(MailingListTest, OwnerCopyAndLocalDeliveryRoad) {
  Members("ann@r.net\r\n");
  store::UserRecord list = MakeList([](store::UserRecord& l) {
    l.SetBool(lo::kCopyToOwner, true);
    l.SetText(lo::kOwners, 255, "owner@remote.org");
  });
  ASSERT_TRUE(store::WriteUserRecord(store::LookupDomainIndex("example.com", true), list, -1, false));
  Connection c = Message("<poster@remote.net>", Text("road"));
  SetRecipients(c, "<list@example.com>");
  EXPECT_TRUE(delivery::DeliverMessage(c, false));
  WaitForListThreads();
  ASSERT_EQ(Batches().size(), 1u);
  EXPECT_EQ(Batches()[0].recipients, "<ann@r.net>;");
  EXPECT_FALSE(QueuedFor("<owner@remote.org>").empty());
}

// The members' copies and the owner copy are list mail: the list's mark,
// its List-Id and "Precedence: bulk" in place of the posting's own fields of
// those names. A moderation request carries the mark and Auto-Submitted. No
// copy goes to the list itself, and a posting that is automatic gets no
// request back.
TEST_F(MailingListTest, CopiesAndRequestsAreMarked) {
  Members("ann@r.net\r\n");
  store::UserRecord list = MakeList([](store::UserRecord& l) {
    l.SetBool(lo::kCopyToOwner, true);
    l.SetText(lo::kOwners, 255, "LIST@example.com; owner@remote.org");
  });
  Post(list, "<poster@remote.net>",
       Text("text", "Subject: x\r\nPrecedence: first-class\r\nList-Id: Up\r\n <up.example.net>\r\n"));
  ASSERT_EQ(Batches().size(), 1u);
  const std::vector<std::string> head = {"X-BeenThere=list@example.com",
                                         "List-Id=<list.example.com>",
                                         "#List-Id=1",
                                         "Precedence=bulk",
                                         "#Precedence=1",
                                         "Subject=x",
                                         "body~text"};
  EXPECT_TRUE(EmailCheck(Batches()[0].text, head));
  const std::string owner_copy = QueuedFor("<owner@remote.org>");
  ASSERT_FALSE(owner_copy.empty());
  EXPECT_TRUE(EmailCheck(owner_copy, head));
  EXPECT_EQ(LogCount("sends no copy to itself"), 1u);

  ClearBatches();
  Post(Moderated("pw", true), "<poster@remote.net>", Text("held", "Subject: held\r\nAuto-Submitted: no\r\n"));
  const std::string request = QueuedFor("<second@remote.org>");
  ASSERT_FALSE(request.empty());
  EXPECT_TRUE(EmailCheck(
      request, {"X-BeenThere=list@example.com", "Auto-Submitted=auto-generated", "#Auto-Submitted=1", "body~held"}));

  const store::UserRecord back = Moderated("pw", false);
  Post(back, "<poster2@remote.net>", Text("no password", "Subject: a\r\n"));
  EXPECT_TRUE(
      EmailCheck(QueuedFor("<poster2@remote.net>"), {"X-BeenThere=list@example.com", "Auto-Submitted=auto-generated"}));
  Post(back, "<robot@remote.net>", Text("no password", "Subject: a\r\nAuto-Submitted: auto-replied\r\n"));
  EXPECT_TRUE(QueuedFor("<robot@remote.net>").empty()) << "a request in answer to an automatic posting";
  EXPECT_TRUE(Batches().empty());
  EXPECT_EQ(base::CountEntriesForTest(temp()), 0);
}

// A large posting goes to its members as every other message goes: read and
// written in blocks, never held whole, personal fields and the personal To
// line included. The delivery runs in a child whose peak memory (reset when
// it starts, read by getrusage) must stay small.
TEST_F(MailingListTest, A200MegabytePostingIsStreamedToItsMembers) {
  AddUser("example.com", "ann");
  AddUser("example.com", "bob");
  Members("ann@example.com;;name=Ann\r\nbob@example.com;;name=Bob\r\nrex@remote.net;;name=Rex\r\n");
  const store::UserRecord list = MakeList([](store::UserRecord& l) {
    l.SetByte(lo::kPersonalise, 1);
    l.SetBool(lo::kPersonalTo, true);
    l.SetByte(lo::kArchive, 1);
  });
  constexpr size_t kPostingBytes = 200u << 20;
  const std::string posting = root() + "/big.eml";
  {
    base::UniqueFd out(open(posting.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(out);
    ASSERT_TRUE(base::WriteAll(out.get(), "From: poster@remote.net\r\nTo: list@example.com\r\n"
                                          "Subject: for {{name}}\r\n\r\nDear {{name}},\r\n"));
    std::string block;
    for (int i = 0; block.size() < (1u << 20); ++i) block += "line " + std::to_string(i) + " of the long posting\r\n";
    for (size_t done = 0; done < kPostingBytes; done += block.size()) ASSERT_TRUE(base::WriteAll(out.get(), block));
    ASSERT_TRUE(base::WriteAll(out.get(), "Bye {{name}}\r\n.\r\n"));
  }
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(report[0]);
    InstallLocalDelivery();  // the real road, not the recorder
    // The measure starts here: what the test process held before is not
    // the delivery's.
    const int clear = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (clear < 0 || write(clear, "5", 1) != 1) _exit(2);
    close(clear);
    Connection c;
    c.sender = "<poster@remote.net>";
    c.message_file = posting;
    c.message_size = static_cast<int32_t>(kPostingBytes);
    SetRecipients(c, "<list@example.com>");
    if (!DeliverToMailingList(c, list)) _exit(3);
    WaitForListThreads();
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) _exit(4);
    const std::string kb = std::to_string(usage.ru_maxrss);
    if (write(report[1], kb.data(), kb.size()) != static_cast<ssize_t>(kb.size())) _exit(5);
    _exit(0);
  }
  close(report[1]);
  char buffer[64] = {};
  const ssize_t got = read(report[0], buffer, sizeof buffer - 1);
  close(report[0]);
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_GT(got, 0);
  const long peak_kb = std::stol(std::string(buffer, static_cast<size_t>(got)));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer keeps freed blocks and shadow memory: the bound holds for
  // the plain build only; the copies are still checked below.
  (void)peak_kb;
#else
  EXPECT_LT(peak_kb, 32 * 1024) << "got a peak of " << peak_kb / 1024 << " MB, want under 32 MB";
#endif

  // Every member got the whole posting with its own fields (the copies are
  // read only at their two ends).
  auto files_in = [](const std::string& folder) {
    std::vector<std::string> out;
    if (DIR* d = opendir(folder.c_str())) {
      while (dirent* e = readdir(d)) {
        if (std::string_view(e->d_name).ends_with(".tmp")) out.push_back(folder + "/" + e->d_name);
      }
      closedir(d);
    }
    return out;
  };
  const struct Member {
    const char* name;
    std::string folder;
  } members[] = {{"Ann", MailboxDir("example.com", "ann")},
                 {"Bob", MailboxDir("example.com", "bob")},
                 {"Rex", root() + "/queue"}};
  for (const Member& m : members) {
    SCOPED_TRACE(m.name);
    const std::vector<std::string> files = files_in(m.folder);
    ASSERT_EQ(files.size(), 1u);
    base::UniqueFd in(open(files[0].c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(in);
    struct stat st {};
    ASSERT_EQ(fstat(in.get(), &st), 0);
    EXPECT_GT(static_cast<size_t>(st.st_size), kPostingBytes);
    std::string head(4096, '\0'), tail(64, '\0');
    head.resize(static_cast<size_t>(std::max<ssize_t>(pread(in.get(), head.data(), head.size(), 0), 0)));
    tail.resize(static_cast<size_t>(std::max<ssize_t>(pread(in.get(), tail.data(), tail.size(), st.st_size - 64), 0)));
    EXPECT_NE(head.find("Subject: for " + std::string(m.name) + "\r\n"), std::string::npos) << head.substr(0, 600);
    EXPECT_NE(head.find("\r\n\r\nDear " + std::string(m.name) + ",\r\n"), std::string::npos) << head.substr(0, 600);
    EXPECT_TRUE(tail.ends_with("\r\nBye " + std::string(m.name) + "\r\n.\r\n")) << tail;
  }
  // The archive record holds the whole text too.
  const std::vector<std::string> archived = files_in(ListFolderPath());
  ASSERT_EQ(archived.size(), 1u);
  struct stat st {};
  ASSERT_EQ(stat(archived[0].c_str(), &st), 0);
  EXPECT_GT(static_cast<size_t>(st.st_size), kPostingBytes);
}

}  // namespace
}  // namespace delivery
