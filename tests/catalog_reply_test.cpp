// Catalog replies read by Python's email and base64 modules
// (catalog_reply_check.py), and packed folders restored by the independent
// package reader (package_check.py): the delivery of one message to a
// catalog account, from its commands to the reply handed to local
// delivery.

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "delivery/catalogs.h"
#include "delivery/catalogs_for_test.h"
#include "tests/run_capture.h"

namespace delivery {
namespace {

// Keeps a copy of every message handed to local delivery.
class CapturingNeighbours : public Neighbours {
 public:
  // Holds copies, because the connection is reset and the file may be deleted before a test looks
  // at them.
  struct Sent {
    std::string recipients;
    std::string sender;
    std::string file;
    std::string bytes;
    bool delete_file;
  };
  bool DeliverMessage(Connection& conn, bool delete_file) override {
    // The fields and the file's bytes must be taken before the two steps below, which remove the
    // file and reset the connection.
    sent.push_back({conn.recipients, conn.sender, conn.message_file,
                    base::ReadFileForTest(base::NativePath(conn.message_file)), delete_file});
    if (delete_file) (void)::unlink(base::NativePath(conn.message_file).c_str());
    ResetConnection(conn, false);
    return true;
  }
  std::vector<Sent> sent;
};

// Puts capture_ in the place of local delivery for the length of a test. Deliver runs one message
// through DeliverToCatalog, the reply lands in capture_.sent, ReadInPython takes it apart into a
// folder, and Read fetches single parts from there. Replies add up in capture_.sent, so a test
// with several deliveries clears it in between to keep index 0 the current one.
class CatalogReplyTest : public CatalogFixture {
 protected:
  void SetUp() override {
    CatalogFixture::SetUp();
    // SetNeighbours hands back the object it replaces, which TearDown needs to put back.
    inner_ = SetNeighbours(&capture_);
  }
  void TearDown() override {
    // Restored before the base class tears down, so that nothing is left pointing at capture_,
    // which dies with the test object.
    SetNeighbours(inner_);
    CatalogFixture::TearDown();
  }

  // Delivers a message with `head` lines and `body` to the catalog account.
  void Deliver(const store::UserRecord& account, std::string_view head, std::string_view body,
               std::string_view sender = "<env@example.org>") {
    Connection conn;
    // The added CRLF is the empty line between header and body, so `head` must end its own last
    // line with CRLF.
    conn.message_file = WriteMessage("in.tmp", std::string(head) + "\r\n" + std::string(body));
    conn.sender = std::string(sender);
    SetRecipients(conn, "files@example.com");
    // Success is expected even where no reply is due; whether one was made shows only in
    // capture_.sent.
    EXPECT_TRUE(DeliverToCatalog(conn, account));
  }

  // Runs the Python reader over reply `index`; the folder it wrote.
  std::string ReadInPython(size_t index) {
    const std::string reply = root() + "/reply" + std::to_string(index) + ".eml";
    // at() throws when there is no such reply, which fails the test instead of reading past the
    // end.
    base::WriteFileForTest(reply, capture_.sent.at(index).bytes);
    const std::string out = root() + "/py" + std::to_string(index);
    std::string printed;
    EXPECT_EQ(RunCapturing({MAILSUITE_PYTHON, MAILSUITE_CATALOG_CHECK, reply, out}, &printed), 0) << printed;
    return out;
  }
  // The marker sets a missing file apart from an empty one and shows up in the failure message.
  std::string Read(const std::string& path) {
    return base::ExistsForTest(path) ? base::ReadFileForTest(path) : std::string("<missing>");
  }

  CapturingNeighbours capture_;
  Neighbours* inner_ = nullptr;
};

TEST_F(CatalogReplyTest, GetAndDirInOneBodyGiveOneReply) {
  Deliver(Account(), "From: Ann <ann@example.org>\r\nTo: files@example.com\r\nSubject: files\r\n",
          "GET docs binary.bin\r\ndir Docs\r\n\r\nGET docs readme.txt\r\n.\r\n");
  // ASSERT rather than EXPECT: the next line takes element 0, which must exist.
  ASSERT_EQ(capture_.sent.size(), 1u);
  const auto& sent = capture_.sent[0];
  EXPECT_EQ(sent.recipients, "<ann@example.org>;") << "the From address";
  EXPECT_EQ(sent.sender, "<>");
  EXPECT_TRUE(sent.delete_file);
  EXPECT_FALSE(base::ExistsForTest(base::NativePath(sent.file))) << "the reply file is handed over for deletion";
  const std::string py = ReadInPython(0);
  EXPECT_EQ(Read(py + "/subject"), "Catalog server response");
  EXPECT_EQ(Read(py + "/from"), "files@example.com");
  EXPECT_EQ(Read(py + "/att0.bin"), binary_) << "the attachment decodes to the file's exact bytes";
  EXPECT_EQ(Read(py + "/att0.name"), "binary.bin");
  EXPECT_FALSE(base::ExistsForTest(py + "/att1.bin")) << "the GET after the empty line is not carried out";
  const std::string text = Read(py + "/text");
  EXPECT_NE(text.find("Enclosed item binary.bin [binary.bin] from the catalog Docs"), std::string::npos) << text;
  EXPECT_NE(text.find("The Docs catalog contains the following files:"), std::string::npos) << text;
  // The search includes the line break before the name, so both a doubled dot ("..profile") and a
  // lost one ("profile") would fail.
  EXPECT_NE(text.find("\r\n.profile, .profile, 9 bytes, "), std::string::npos)
      << "a listed dot file keeps its dot: " << text;
}

TEST_F(CatalogReplyTest, BodyStopsAtTheDotLine) {
  // ".." is the stuffed form of a body line ".".
  Deliver(Account(), "From: ann@example.org\r\n", "GET docs readme.txt\r\n..\r\nGET docs binary.bin\r\n.\r\n");
  ASSERT_EQ(capture_.sent.size(), 1u);
  const std::string py = ReadInPython(0);
  EXPECT_EQ(Read(py + "/att0.bin"), "hello catalog\r\n");
  // The second GET stands behind the stuffed dot, so a second attachment would mean that reading
  // went on past it.
  EXPECT_FALSE(base::ExistsForTest(py + "/att1.bin"));
}

// The table fixes where the address comes from: one named by a command goes before From, Reply-To
// goes before From, and the envelope sender serves when the header names nobody. The sender mode
// of the account separately sets the envelope sender of the reply; mode 0 gives the empty "<>".
TEST_F(CatalogReplyTest, WhereTheReplyGoes) {
  struct Case {
    std::string head;
    std::string body;
    uint8_t sender_mode;
    std::string recipients;
    std::string sender;
    const char* reason;
  };
  const Case cases[] = {
      {"From: ann@example.org\r\nReply-To: Desk <desk@example.org>\r\n", "DIR docs\r\n", 0, "<desk@example.org>;",
       "<>", "Reply-To before From"},
      {"Subject: x\r\n", "DIR docs\r\n", 1, "<env@example.org>;", "<env@example.org>",
       "the envelope sender last; sender mode 1"},
      {"From: ann@example.org\r\n", "SENDTO \"Bob <bob@example.net>\"\r\nDIR docs\r\n", 2, "<bob@example.net>;",
       "<files@example.com>", "SENDTO; sender mode 2: the catalog's address"},
      {"From: ann@example.org\r\n", "MAILTO a@example.net\r\nmailto b@example.net\r\n", 0, "<b@example.net>;", "<>",
       "the last MAILTO decides; a reply with no other part is still sent"},
  };
  for (const Case& c : cases) {
    capture_.sent.clear();
    Deliver(Account("", false, c.sender_mode), c.head, c.body);
    ASSERT_EQ(capture_.sent.size(), 1u) << c.reason;
    EXPECT_EQ(capture_.sent[0].recipients, c.recipients) << c.reason;
    EXPECT_EQ(capture_.sent[0].sender, c.sender) << c.reason;
  }
  capture_.sent.clear();
  Deliver(Account(), "From: ann@example.org\r\n", "hello\r\nplease send files\r\n");
  EXPECT_TRUE(capture_.sent.empty()) << "a message without any command gets no reply";

  // The reply goes to one mailbox, the first a Reply-To names, and is an
  // automatic reply; automatic mail, and a Reply-To of this server's own
  // automatic address, get none.
  Deliver(Account(), "From: ann@example.org\r\nReply-To: a@r.net, victim@other.net\r\n", "DIR docs\r\n");
  ASSERT_EQ(capture_.sent.size(), 1u);
  EXPECT_EQ(capture_.sent[0].recipients, "<a@r.net>;");
  EXPECT_NE(capture_.sent[0].bytes.find("\r\nAuto-Submitted: auto-replied\r\n"), std::string::npos);
  capture_.sent.clear();
  // This and the next three deliveries each differ in one point from a request that would be
  // answered, so that point alone must stop the reply. They share the one check at the end.
  Deliver(Account(), "From: ann@example.org\r\nReply-To: Mailer-Daemon@example.org\r\n", "DIR docs\r\n");
  Deliver(Account(), "From: ann@example.org\r\nAuto-Submitted: auto-replied\r\n", "DIR docs\r\n");
  Deliver(Account(), "From: ann@example.org\r\nPrecedence: bulk\r\n", "DIR docs\r\n");
  // The From address is usable here; the empty envelope sender, the mark of bounces, is what
  // forbids an answer and so prevents mail loops.
  Deliver(Account(), "From: ann@example.org\r\n", "DIR docs\r\n", "<>");
  EXPECT_TRUE(capture_.sent.empty());
}

TEST_F(CatalogReplyTest, CommandsFromTheSubject) {
  // The account wants the password "pw" after the command and takes commands from the subject. The
  // blanks around the subject must be dropped, while the quotes keep the one inside the file name.
  // The GET in the body carries the right password too, so only the choice of the subject can keep
  // its file out.
  Deliver(Account("pw", true), "From: ann@example.org\r\nSubject:   GET pw docs \"two words.txt\"  \r\n",
          "GET pw docs readme.txt\r\n");
  ASSERT_EQ(capture_.sent.size(), 1u);
  const std::string py = ReadInPython(0);
  EXPECT_EQ(Read(py + "/att0.bin"), "blanks\n");
  EXPECT_EQ(Read(py + "/att0.name"), "two words.txt");
  EXPECT_FALSE(base::ExistsForTest(py + "/att1.bin")) << "the body is not read";
}

TEST_F(CatalogReplyTest, QuoteInAnAttachmentName) {
  // A named item whose file name holds a quote.
  base::WriteFileForTest(config() + "/q.xml", "<CATALOG><NAME>q</NAME><ITEMS>it|" + pub() +
                                                   "/quo\"te.txt</ITEMS></CATALOG>");
  store::UserRecord a = Account();
  // The record is a copy pointed at the catalog written above; the name is given without a folder,
  // although the file lies in config().
  a.SetText(catalog_offset::kCatalogFile, 255, "q.xml");
  Deliver(a, "From: ann@example.org\r\n", "GET q it\r\n");
  ASSERT_EQ(capture_.sent.size(), 1u);
  // The raw bytes must hold the quote behind a backslash, as a quoted string needs it. The Python
  // reader then has to give back the plain name, which shows that the escape is understood
  // elsewhere too.
  EXPECT_NE(capture_.sent[0].bytes.find("name=\"quo\\\"te.txt\""), std::string::npos) << capture_.sent[0].bytes;
  const std::string py2 = ReadInPython(0);
  EXPECT_EQ(Read(py2 + "/att0.name"), "quo\"te.txt");
  EXPECT_EQ(Read(py2 + "/att0.bin"), "quote\n");
}

TEST_F(CatalogReplyTest, PackagedFolderRestoresToTheTree) {
  struct Case {
    std::string command;
    std::string folder;
    std::string name;
  };
  const Case cases[] = {
      {"GET pack", pack(), "bundle.tdp"},
      {"GET packplain b", pack() + "/b", "package.tdp"},
  };
  // Temporary packages go to the system's temporary folder: here a folder
  // of the test's own, which must be empty afterwards.
  const std::string system_temp = root() + "/systemp";
  ASSERT_TRUE(base::ForceDirectories(system_temp));
  base::ScopedEnv tmpdir("TMPDIR", system_temp.c_str());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    capture_.sent.clear();
    Deliver(Account(), "From: ann@example.org\r\n", c.command + "\r\n");
    ASSERT_EQ(capture_.sent.size(), 1u) << c.command;
    const std::string py = ReadInPython(0);
    EXPECT_EQ(Read(py + "/att0.name"), c.name) << c.command;
    // A folder for each case, so that files restored by the first cannot show up in the second
    // comparison.
    const std::string restored = root() + "/restored" + std::to_string(i);
    std::string printed;
    ASSERT_EQ(RunCapturing({MAILSUITE_PYTHON, MAILSUITE_PACKAGE_CHECK, "restore", py + "/att0.bin", restored},
                           &printed),
              0)
        << printed;
    // The tree without the links that lead out of the published folder.
    std::map<std::string, std::string> want = base::FileTreeForTest(c.folder);
    // Erasing a key that is absent does nothing, so both lines can run for either folder.
    want.erase("/leak.txt");
    want.erase("/leakdir");
    // Comparing whole maps catches a missing file, an extra one and changed bytes alike.
    EXPECT_EQ(base::FileTreeForTest(restored), want) << c.command;
    // Two empty trees would also be equal. The sum is 1 only if the folder holds exactly one of
    // the two files at its top, so a broken fixture cannot pass.
    EXPECT_EQ(want.count("/a.txt") + want.count("/c.bin"), 1u) << "the fixture is what the case expects";
  }
  // The loop adds one failure for each file left, with its name; an empty folder passes without
  // any check being counted.
  for (const auto& [name, bytes] : base::FileTreeForTest(system_temp)) ADD_FAILURE() << "left behind: " << name;
  for (const auto& [name, bytes] : base::FileTreeForTest(temp())) ADD_FAILURE() << "left behind: " << name;
}

}  // namespace
}  // namespace delivery
