/*
 * Runs the storing, copying, converting, welcome and report functions against real folders on disk
 * and reads the resulting files back, names and bytes alike. FormCases supplies pairs of a flat
 * message and its folder body to the single-file round trip and to the whole-mailbox conversion,
 * so a new pair is tried by both. The fixture fixes the settings; the tests then lay out folders,
 * rule files and lists, run a store and inspect the tree. Two tests make system calls fail inside
 * forked children, and the link tests follow each refused write with a control into a real folder.
 */
#include "delivery/mailbox_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>

#include "base/date_time.h"
#include "base/files/file_unit.h"
#include "base/string_unit.h"
#include "delivery/filters/part_scan.h"
#include "delivery/instant_messages.h"
#include "delivery/mailbox_for_test.h"
#include "delivery/store_services.h"
#include "store/accounts/account_file.h"
#include "store/accounts/user_stats.h"
#include "store/log/log.h"
#include "store/neighbours_fake.h"

namespace delivery {
namespace {

// A flat message and the body its folder form holds.
struct FormCase {
  const char* why;
  std::string flat;
  std::string body;
};

// Each pair must hold in both directions: unstuffing `flat` gives `body`, and stuffing `body`
// gives `flat` back, so only properly stuffed messages with the end line belong here. The end mark
// is all five bytes of "\r\n.\r\n": "line\r\n.\r\n" gives "line" without a line end, and a message
// of just those five bytes gives an empty body. A "." begins a line only after a line feed or at
// the first byte, which is why the ".w" after a bare CR stays single.
std::vector<FormCase> FormCases() {
  // The line feed ends the first 64 KB block; the "." doubled by stuffing
  // is the first byte of the second.
  std::string edge(65535, 'a');
  // The two dots sit at offsets 65536 and 65537, so the fact that a line has just begun must be
  // carried over from one block to the next; otherwise both dots would stay in the folder form.
  edge += "\n..edge\r\n";
  // At 200000 bytes the line is longer than three blocks of 65536 (196608 bytes), so whole blocks
  // go by without a single line feed.
  std::string long_line(200000, 'z');
  return {
      {"plain", "A: b\r\n\r\nline\r\n.\r\n", "A: b\r\n\r\nline"},
      {"'.' and '..' lines", "A: b\r\n\r\n..\r\n...\r\nx\r\n.\r\n", "A: b\r\n\r\n.\r\n..\r\nx"},
      {"the empty message, 5 bytes", "\r\n.\r\n", ""},
      {"bare CR keeps its dots", "A: b\r\n\r\nx\ry\r\n..z\r.w\r\n.\r\n", "A: b\r\n\r\nx\ry\r\n.z\r.w"},
      {"a '.' after a line feed at the 64 KB block edge", edge + ".\r\n", edge.substr(0, 65536) + ".edge"},
      {"a first line that begins with '.'", "..x: y\r\n\r\nbody\r\n.\r\n", ".x: y\r\n\r\nbody"},
      {"a message that is one '.' line", "..\r\n.\r\n", "."},
      {"a first line of dots", "....\r\n..\r\n.\r\n", "...\r\n."},
      {"a line longer than a block", "S: x\r\n\r\n" + long_line + "\r\n..\r\n.\r\n", "S: x\r\n\r\n" + long_line + "\r\n."},
  };
}

class MailboxStoreTest : public MailboxTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, so that the settings below are applied on top of what it
    // prepares.
    MailboxTest::SetUp();
    SetSetting(76, 0);
    SetSetting(117, 1);  // accounts in files
  }
  // A failed ASSERT in a helper leaves the helper only: the failure is recorded, but the calling
  // test runs on without the account.
  void AddAccount(store::UserRecord rec) { ASSERT_TRUE(store::WriteUserRecord(0, rec, -1, false)); }
  // Every path below native `folder`, one a line.
  static std::string Tree(const std::string& folder) {
    // The error code form of the iterator makes a folder that cannot be opened give an empty
    // string instead of an exception. Links to folders are listed but not entered, which is the
    // iterator's default.
    std::string out;
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(folder, ec)) out += e.path().string() + "\n";
    return out;
  }
  // The files of `folder` (native) that are messages of the folder form.
  std::vector<std::string> Stored(const std::string& folder) { return Files(folder, ".imap"); }
};

// Goes from flat to folder to flat through the two single-file functions. The second half starts
// from the file the first half made, so a byte lost on the way there shows again on the way back.
TEST_F(MailboxStoreTest, FlatToFolderToFlatIsByteIdentical) {
  for (const FormCase& c : FormCases()) {
    SCOPED_TRACE(c.why);
    std::string flat = WriteMessage("m.tmp", c.flat);
    // AppendMessageBody needs an existing destination and writes behind what it holds, so the
    // flags line has to be in the file before the call.
    std::string folder = WriteMessage("m.imap", FlagsText(0x5A8F1234) + "\r\n");
    ASSERT_TRUE(AppendMessageBody(folder, flat));
    const std::string stored = base::ReadFileForTest(folder);
    // Two zero fields of eight digits and the stamp 5A8F1234 make 24 characters; CR and LF bring
    // the line to the 26 bytes of kFlagsLineSize.
    EXPECT_EQ(stored.substr(0, kFlagsLineSize), "00000000000000005A8F1234\r\n");
    // Comparing inside EXPECT_TRUE keeps a failure from printing bodies of up to 200000 bytes.
    EXPECT_TRUE(stored.substr(kFlagsLineSize) == c.body) << "folder body differs";
    std::string back = root() + "/back.tmp";
    ASSERT_TRUE(ImapToTmpFile(folder, back));
    EXPECT_TRUE(base::ReadFileForTest(back) == c.flat) << "round trip differs";
  }
}

// The end mark may be cut off only when it is really there. "abcde" is as long as the mark itself,
// so cutting by length would leave nothing of it, and "Welcome!\r\n" ends like the mark but lacks
// its first three bytes.
TEST_F(MailboxStoreTest, AFileWithoutTheFlatEndLosesNoByte) {
  for (std::string text : {std::string("Welcome!\r\n"), std::string("abcde"), std::string("Hi\r\n\r\nno final line\r\n")}) {
    std::string src = WriteMessage("w.tmp", text);
    std::string dst = WriteMessage("w.imap", "");
    ASSERT_TRUE(AppendMessageBody(dst, src));
    EXPECT_EQ(base::ReadFileForTest(dst), text);
  }
  EXPECT_FALSE(AppendMessageBody(root() + "/none.imap", WriteMessage("a.tmp", "a"))) << "no destination";
  EXPECT_FALSE(AppendMessageBody(WriteMessage("b.imap", ""), root() + "/none.tmp")) << "no source";
  // Four bytes cannot hold the 26-byte flags line, so the conversion fails, and the next check
  // makes sure that no destination file remains.
  EXPECT_FALSE(ImapToTmpFile(WriteMessage("short.imap", "0000"), root() + "/short.tmp")) << "no flags line";
  EXPECT_FALSE(base::FileExists(root() + "/short.tmp"));
}

// Walks through the order in which a target folder is chosen: `to_spam` first, then the rules
// unless "!" switches them off, then the new-mail folder, then the inbox. Each case differs from
// its neighbours in one input, so a wrong folder points at the step that went wrong.
TEST_F(MailboxStoreTest, StoreChoice) {
  store::FakeDelivery engine;
  engine.message = "Subject: invoice";
  AddAccount(Account("team", true));
  AddAccount(Account("joe", true));
  base::WriteFileForTest(config() + "/sharedimap.dat", "team@example.com\\Shared;Team\r\n");
  ASSERT_TRUE(base::ForceDirectories(MailboxOf("team") + "/Shared"));
  base::WriteFileForTest(MailboxOf("team") + "/acl.dat", "boss@example.com;Team=lrp\r\nanyone;Team=lr\r\n");
  // These folders must exist beforehand: a store creates the inbox or "~spam" when missing, while
  // any other missing folder sends the message to the inbox.
  ASSERT_TRUE(base::ForceDirectories(MailboxOf("joe") + "/Invoices"));
  ASSERT_TRUE(base::ForceDirectories(MailboxOf("joe") + "/News"));
  // The last case names "..\team\Shared", a folder that does exist beside joe's mailbox. A result
  // in the inbox therefore shows that the name was refused, not that the folder was missing.
  struct Case {
    const char* why;
    std::string default_folder, rules, sender;
    bool to_spam;
    std::string want;  // folder of the stored file
  } cases[] = {
      {"a rule folder", "", "Invoices;1 invoice\r\n", "ann@x.net", false, MailboxOf("joe") + "/Invoices"},
      {"no rule matches: the new-mail folder", "News", "Invoices;1 nothing\r\n", "ann@x.net", false,
       MailboxOf("joe") + "/News"},
      {"'!' skips the rules", "News;!", "Invoices;1 invoice\r\n", "ann@x.net", false, MailboxOf("joe") + "/News"},
      {"a shared folder the sender may post to", "Team", "", "boss@example.com", false, MailboxOf("team") + "/Shared"},
      {"a shared folder without 'p' for the sender", "Team", "", "ann@x.net", false, MailboxOf("joe") + "/inbox"},
      {"ToSpam wins over rules", "News", "Invoices;1 invoice\r\n", "ann@x.net", true, MailboxOf("joe") + "/~spam"},
      {"a missing folder gives the inbox", "Nowhere", "", "ann@x.net", false, MailboxOf("joe") + "/inbox"},
      {"a folder name leaving the mailbox gives the inbox", "..\\team\\Shared", "", "ann@x.net", false,
       MailboxOf("joe") + "/inbox"},
  };
  // The body line "..x" and the end line show in the stored file whether the form really changed:
  // what is left of them is ".x".
  const std::string flat = "Subject: invoice\r\n\r\n..x\r\n.\r\n";
  Connection conn;
  conn.message_file = WriteMessage("in.tmp", flat);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The file is rewritten for every case, with an empty text where no rules are wanted, so no
    // rule of an earlier case can decide a later one.
    base::WriteFileForTest(MailboxOf("joe") + "/rules.dat", c.rules);
    // All possible targets are emptied, because several cases share a folder and the check below
    // expects exactly one stored file.
    for (const std::string& d : {MailboxOf("joe") + "/Invoices", MailboxOf("joe") + "/News", MailboxOf("joe") + "/inbox",
                                 MailboxOf("joe") + "/~spam", MailboxOf("team") + "/Shared"}) {
      for (const std::string& n : Files(d)) std::remove((d + "/" + n).c_str());
    }
    // DOS date-times carry the year in their highest bits and the seconds in the lowest, so a
    // later time is the larger number and a plain comparison works. Both values are rounded to two
    // seconds in the same way.
    const uint32_t before = base::DateTimeToDos(base::LocalNow());
    ASSERT_TRUE(StoreInImapFolder(conn, c.sender, Account("joe", true, c.default_folder), c.to_spam));
    std::vector<std::string> got = Stored(c.want);
    ASSERT_EQ(got.size(), 1u);
    const std::string text = base::ReadFileForTest(c.want + "/" + got[0]);
    EXPECT_EQ(text.substr(kFlagsLineSize), "Subject: invoice\r\n\r\n.x");
    // The stamp is the third field of the flags line: eight hexadecimal digits from offset 16.
    const uint32_t stamp = static_cast<uint32_t>(std::stoul(text.substr(16, 8), nullptr, 16));
    EXPECT_GE(stamp, before);
    // The last 30 characters of the name are "-" (1), the flags text (24) and ".imap" (5), and the
    // flags must be the same as those in the file's first line.
    EXPECT_EQ(got[0].substr(got[0].size() - 30), "-" + text.substr(0, 24) + ".imap") << "the flags travel in the name";
    EXPECT_TRUE(base::FileExists(c.want + "/flagsext.dat"));
  }
}

// Every store leaves the folder's "flagsext.dat" there and empty, with a
// new modification time (what tells the IMAP component the folder
// changed), whatever was in its place; a link there is not followed.
TEST_F(MailboxStoreTest, TheFlagsMarkerIsLeftEmptyAndNewlyChanged) {
  AddAccount(Account("joe", true));
  const std::string inbox = MailboxOf("joe") + "/inbox";
  const std::string marker = inbox + "/flagsext.dat";
  const std::string outside = root() + "/outside.dat";
  Connection conn;
  conn.message_file = WriteMessage("in.tmp", "S: a\r\n\r\nb\r\n.\r\n");
  struct Case {
    const char* why;
    std::function<void()> before;
  } cases[] = {
      {"no marker yet", [&] { std::remove(marker.c_str()); }},
      {"an empty marker of long ago", [&] { base::WriteFileForTest(marker, ""); }},
      {"a marker holding bytes", [&] { base::WriteFileForTest(marker, "\\Seen 1 2 3\r\n"); }},
  };
  ASSERT_TRUE(base::ForceDirectories(inbox));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The preparation has to run before the time is set back, since writing the marker would give
    // it the present time again. In the first case there is no marker left whose time could be
    // set.
    c.before();
    if (base::FileExists(marker)) {
      const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};  // 2001
      ASSERT_EQ(utimensat(AT_FDCWD, marker.c_str(), old, 0), 0);
    }
    // The marker's time lies far in the past by now, so a modification time not before this moment
    // can only come from the store.
    const time_t before = time(nullptr);
    ASSERT_TRUE(StoreInImapFolder(conn, "ann@x.net", Account("joe", true), false));
    struct stat st {};
    // lstat looks at the entry itself, so a link in the marker's place would fail the check for a
    // regular file instead of being judged by its target.
    ASSERT_EQ(lstat(marker.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_GE(st.st_mtime, before);
  }

  std::remove(marker.c_str());
  base::WriteFileForTest(outside, "not the marker's");
  ASSERT_EQ(symlink(outside.c_str(), marker.c_str()), 0);
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, outside.c_str(), old, 0), 0);
  // The store still succeeds: a marker that cannot be written does not cost the message. The
  // target must keep both its bytes and its old time, because emptying a file through the link
  // would change the two together.
  ASSERT_TRUE(StoreInImapFolder(conn, "ann@x.net", Account("joe", true), false));
  struct stat st {};
  ASSERT_EQ(stat(outside.c_str(), &st), 0);
  EXPECT_EQ(base::ReadFileForTest(outside), "not the marker's");
  EXPECT_EQ(st.st_mtime, 1000000000) << "the link's target was touched";
}

TEST_F(MailboxStoreTest, ArchivePaths) {
  SetSetting(153, 1);
  // The setting reads arch\"yyyy"\"mm" below the test's root. Only the first quoted part is
  // expanded, so in 2026 the copy lies below arch/2026/"mm", with the quotes of the second part
  // kept as ordinary characters of the folder name.
  SetSettingText(154, base::StoredPath(root()) + "\\arch\\\"yyyy\"\\\"mm\"");
  Connection conn;
  conn.message_file = WriteMessage("in.tmp", "S: a\r\n\r\nb\r\n.\r\n");
  ASSERT_TRUE(StoreInImapFolder(conn, "ann@x.net", Account("joe", true), false));
  const std::string month = base::FormatDateTime("yyyy", base::LocalNow()) + "/\"mm\"";
  std::vector<std::string> stored = Stored(MailboxOf("joe") + "/inbox");
  ASSERT_EQ(stored.size(), 1u);
  // Cutting the five characters of ".imap" and adding ".tmp" gives the archive's name for the same
  // message.
  const std::string name = stored[0].substr(0, stored[0].size() - 5) + ".tmp";
  EXPECT_EQ(Files(root() + "/arch/" + month + "/example.com/joe/inbox"), std::vector<std::string>{name})
      << "only the first quoted part is a date format; the archive holds:\n" << Tree(root() + "/arch");
  // Only the extension changes. The archived ".tmp" holds the bytes of the stored file, flags line
  // included, and is thus not in the flat form.
  EXPECT_EQ(base::ReadFileForTest(root() + "/arch/" + month + "/example.com/joe/inbox/" + name),
            base::ReadFileForTest(MailboxOf("joe") + "/inbox/" + stored[0]));

  SetSettingText(154, base::StoredPath(root()) + "\\arch\\\"yyyy-mm\"");
  // This path lies outside the mail folder, so no shorter path below it can be formed, and the
  // whole absolute path is repeated under "special".
  const std::string outside = root() + "/elsewhere/box";
  ASSERT_TRUE(ArchiveCopy(conn.message_file, outside + "/"));
  const std::string ym = base::FormatDateTime("yyyy-mm", base::LocalNow());
  EXPECT_TRUE(base::FileExists(root() + "/arch/" + ym + "/special" + outside + "/in.tmp"))
      << "a folder outside the mail folder lies below special";
  // The second copy carries the same name as the first; the call has to succeed although a file is
  // already there.
  ASSERT_TRUE(ArchiveCopy(conn.message_file, outside + "/"))
      << "an older copy is replaced";
  SetSettingText(154, "");
  EXPECT_FALSE(ArchiveCopy(conn.message_file, outside)) << "no archive folder";
}

// Covers which line of the list is used and what reaches the mailbox. Files are copied byte for
// byte, so ".starts with a dot" keeps its single dot even in the flat form; only text put in by an
// expansion is dot-stuffed there.
TEST_F(MailboxStoreTest, Welcome) {
  const std::string star = "From: postmaster\r\nSubject: hi\r\n\r\n.starts with a dot\r\nno variables\r\n";
  base::WriteFileForTest(config() + "/star.txt", star);
  base::WriteFileForTest(config() + "/dom.txt", "Subject: domain\r\n\r\nx\r\n");
  base::WriteFileForTest(config() + "/var.txt", "To: %%Recipient_Email%%\r\n\r\nhello\r\n");
  // An included line that begins with ".": the flat form is dot-stuffed,
  // the folder form holds the message as it reads.
  base::WriteFileForTest(config() + "/dots.txt", ".signed\r\nby us\r\n");
  // The included file ends with CR LF and another CR LF follows the closing "%%", which is why
  // both expected texts end with an empty line. Its first line becomes "..signed" in the flat form
  // and stays ".signed" in the folder form.
  base::WriteFileForTest(config() + "/inc.txt", "Subject: inc\r\n\r\n%%Include " + config() + "/dots.txt%%\r\n");
  struct Case {
    const char* why;
    std::string list, domain;
    bool folders, want;
    std::string content;
  } cases[] = {
      {"a '*' line before the domain's wins", "# welcome\r\n*=star.txt\r\nexample.com=dom.txt\r\n", "Example.COM ",
       false, true, star},
      {"the domain's line, folder form", "\r\nexample.com = dom.txt // ours\r\n*=star.txt\r\n", "example.com", true,
       true, "Subject: domain\r\n\r\nx\r\n"},
      {"a blank instead of '='", "example.com   star.txt\r\n", "example.com", true, true, star},
      {"variables are expanded", "*=var.txt", "example.com", false, true, "To: joe@example.com\r\n\r\nhello\r\n"},
      {"an included '.' line, flat form", "*=inc.txt", "example.com", false, true,
       "Subject: inc\r\n\r\n..signed\r\nby us\r\n\r\n"},
      {"an included '.' line, folder form", "*=inc.txt", "example.com", true, true,
       "Subject: inc\r\n\r\n.signed\r\nby us\r\n\r\n"},
      {"no line for the domain", "example.org=dom.txt\r\n", "example.com", false, false, ""},
  };
  for (const Case& c : cases) {
    // Every case starts without joe's mailbox, so a welcome file of an earlier case cannot pass
    // for a new one.
    SCOPED_TRACE(c.why);
    (void)base::DeleteDirectory(MailboxOf("joe"));
    base::WriteFileForTest(config() + "/messages.dat", c.list);
    EXPECT_EQ(CreateMailboxWithWelcome(config() + "/messages.dat", c.domain, Account("joe", c.folders)), c.want);
    const std::string path = MailboxOf("joe") + (c.folders ? "/inbox/welcome.imap" : "/welcome.tmp");
    if (!c.want) {
      // Without a matching line not even the mailbox folder may appear.
      EXPECT_FALSE(base::FolderExists(MailboxOf("joe")));
      continue;
    }
    std::string text = base::ReadFileForTest(path);
    if (c.folders) {
      // Only the two zero fields can be compared, as the last eight digits hold the time of
      // writing.
      EXPECT_EQ(text.substr(0, 16), "0000000000000000");
      text.erase(0, kFlagsLineSize);
    }
    EXPECT_EQ(text, c.content);
  }
  EXPECT_FALSE(CreateMailboxWithWelcome(config() + "/none.dat", "example.com", Account("joe", false)));
}

// Takes one mailbox through four steps that build on each other: a look without changes, to the
// folder form, back to the flat form, and to the folder form again with all subfolders. The order
// matters, since each step starts from the files the one before it left.
TEST_F(MailboxStoreTest, ConvertBothWays) {
  const std::vector<FormCase> forms = FormCases();
  const std::string box = MailboxOf("joe");
  ASSERT_TRUE(base::ForceDirectories(box + "/Sub"));
  ASSERT_TRUE(base::ForceDirectories(box + "/~spam"));
  ASSERT_TRUE(base::ForceDirectories(box + "/.hidden"));
  // Keyed by file name, so that after the way back both the name and the bytes of each message can
  // be checked.
  std::map<std::string, std::string> originals;
  for (size_t i = 0; i < forms.size(); ++i) {
    std::string name = "2026121504000" + std::to_string(i) + "0001.tmp";
    base::WriteFileForTest(box + "/" + name, forms[i].flat);
    // Each file gets its own day, from 4 March 2025 on, so flags taken from the present time or
    // from another file would not match below.
    ASSERT_TRUE(base::SetFileDate(box + "/" + name, base::DateTimeToDos(*base::EncodeDate(2025, 3, 4 + i))));
    originals[name] = forms[i].flat;
  }
  base::WriteFileForTest(box + "/Sub/sub.tmp", forms[1].flat);
  base::WriteFileForTest(box + "/~spam/spam.tmp", forms[0].flat);
  base::WriteFileForTest(box + "/.hidden/h.tmp", forms[0].flat);

  EXPECT_TRUE(ConvertMailbox("example.com\\joe\\", false, true, false)) << "check only";
  EXPECT_EQ(Files(box, ".tmp").size(), forms.size()) << "check only changes nothing";

  EXPECT_TRUE(ConvertMailbox("example.com\\joe\\", false, false, false));
  EXPECT_EQ(Files(box, ".tmp"), std::vector<std::string>{});
  // The loop pairs the names with the cases by index. This needs the names in sorted order and a
  // single digit for i, because a tenth digit step would sort "10" before "2".
  std::vector<std::string> imap = Files(box + "/inbox", ".imap");
  ASSERT_EQ(imap.size(), forms.size());
  for (size_t i = 0; i < forms.size(); ++i) {
    const std::string text = base::ReadFileForTest(box + "/inbox/" + imap[i]);
    const std::string flags = FlagsText(base::DateTimeToDos(*base::EncodeDate(2025, 3, 4 + i)));
    EXPECT_EQ(imap[i], "2026121504000" + std::to_string(i) + "0001-" + flags + ".imap");
    EXPECT_EQ(text.substr(0, kFlagsLineSize), flags + "\r\n") << "the flags carry the file's own time";
    EXPECT_TRUE(text.substr(kFlagsLineSize) == forms[i].body) << forms[i].why;
  }
  EXPECT_EQ(Files(box + "/Sub", ".tmp").size(), 1u) << "subfolders only with all folders";

  // Without all folders "Sub" is not looked at, so its flat file does not count as an old one.
  EXPECT_FALSE(ConvertMailbox("example.com\\joe\\", false, true, false)) << "nothing of the old form is left";
  EXPECT_TRUE(ConvertMailbox("example.com\\joe\\", true, false, false));
  // Converted files do not stay where they were made: they move from the inbox to the mailbox
  // root, and the "-" with the flags text is cut from their names again.
  EXPECT_EQ(Files(box + "/inbox"), std::vector<std::string>{});
  for (const auto& [name, text] : originals) EXPECT_TRUE(base::ReadFileForTest(box + "/" + name) == text) << name;

  // With all folders the files in "Sub" and "~spam" change their form in place; only those of the
  // root move into the inbox.
  EXPECT_TRUE(ConvertMailbox("example.com\\joe\\", false, false, true));
  EXPECT_EQ(Stored(box + "/Sub").size(), 1u);
  EXPECT_EQ(Stored(box + "/~spam").size(), 1u) << "~spam is walked";
  EXPECT_EQ(Files(box + "/.hidden", ".tmp").size(), 1u) << "other '.' and '~' folders are not";
  EXPECT_FALSE(ConvertMailbox("..\\joe\\", true, false, true)) << "a mailbox outside the mail folder";
}

// "mx-1a-" plus the flags text is cut at its last "-", giving "mx-1a"; a cut at the first would
// reduce both names to "mx". As "mx-1a.tmp" is taken in the root, that message becomes
// "mx-1a_1.tmp", while "mx-1b.tmp" is free and used as it is.
TEST_F(MailboxStoreTest, ConvertedNamesNeverReplaceAFile) {
  const std::string box = MailboxOf("joe");
  ASSERT_TRUE(base::ForceDirectories(box + "/inbox"));
  base::WriteFileForTest(box + "/inbox/mx-1a-00000000000000005A8F1234.imap",
                         "00000000000000005A8F1234\r\nA: 1\r\n\r\none");
  base::WriteFileForTest(box + "/inbox/mx-1b-00000000000000005A8F1234.imap",
                         "00000000000000005A8F1234\r\nA: 2\r\n\r\ntwo");
  base::WriteFileForTest(box + "/mx-1a.tmp", "already here\r\n.\r\n");
  EXPECT_TRUE(ConvertMailbox("example.com\\joe\\", true, false, false));
  std::vector<std::string> flat = Files(box, ".tmp");
  EXPECT_EQ(flat, (std::vector<std::string>{"mx-1a.tmp", "mx-1a_1.tmp", "mx-1b.tmp"}));
  EXPECT_EQ(base::ReadFileForTest(box + "/mx-1a.tmp"), "already here\r\n.\r\n");
}

// A conversion whose writes fail keeps every source file as it was.
TEST_F(MailboxStoreTest, AnUnwritableDestinationKeepsEverySource) {
  const std::string box = MailboxOf("joe");
  ASSERT_TRUE(base::ForceDirectories(box));
  // Each message is far longer than the 4096 bytes the child may write, so every conversion must
  // fail partway through a file.
  std::string big(100000, 'b');
  std::map<std::string, std::string> originals;
  for (int i = 0; i < 4; ++i) {
    std::string name = "m" + std::to_string(i) + ".tmp";
    originals[name] = "S: " + std::to_string(i) + "\r\n\r\n" + big + "\r\n.\r\n";
    base::WriteFileForTest(box + "/" + name, originals[name]);
  }
  // The limit is set in a child because a lowered hard limit cannot simply be raised again, and
  // the test process still has files to write.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Writes past 4 KB fail with EFBIG, as on a full or read-only disk.
    signal(SIGXFSZ, SIG_IGN);
    // Going past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, write returns an error instead, and the code's own cleanup gets to run.
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    // _exit skips the exit handlers and the fixture's teardown, which belong to the parent. The
    // result travels in the exit code, since a failed expectation in the child would not be
    // counted; 0 means that old files were found, although none could be converted.
    _exit(ConvertMailbox("example.com\\joe\\", false, false, false) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the old files were found";
  for (const auto& [name, text] : originals) EXPECT_TRUE(base::ReadFileForTest(box + "/" + name) == text) << name;
  EXPECT_EQ(Files(box + "/inbox", ".imap"), std::vector<std::string>{}) << "no partial new file";
}

TEST_F(MailboxStoreTest, CopiesToFoldersAndAddresses) {
  std::string msg = WriteMessage("in.tmp", "S: a\r\n\r\nb\r\n.\r\n");
  // The list mixes a folder with blanks around it, an address, empty items and a folder that would
  // leave the mail folder. The folder gets one copy, the address gives one delivery call, and the
  // rest must give nothing without stopping the items around them.
  CopyToAddresses(msg, " example.com\\joe\\copies\\ ; boss@example.com;;..\\..\\etc\\;");
  std::vector<std::string> copies = Files(MailboxOf("joe") + "/copies", ".tmp");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(base::ReadFileForTest(MailboxOf("joe") + "/copies/" + copies[0]), "S: a\r\n\r\nb\r\n.\r\n");
  ASSERT_EQ(neighbours_.calls.size(), 1u);
  EXPECT_EQ(neighbours_.calls[0].recipients, "<boss@example.com>;");
  EXPECT_FALSE(base::FolderExists(root() + "/etc")) << "a folder outside the mail folder is refused";
  CopyToAddresses(msg, "");
  EXPECT_EQ(neighbours_.calls.size(), 1u);
  EXPECT_TRUE(CopyIntoFolder(msg, MailboxOf("joe") + "/copies"));
  EXPECT_EQ(Files(MailboxOf("joe") + "/copies", ".tmp").size(), 2u) << "each copy has its own name";
}

// A new file is linked in by its descriptor where the kernel allows it,
// and through /proc where it refuses that as ENOENT (kernels before 6.10,
// to a process that may not read every folder; played here by a seccomp
// filter): such a host stores all the same, the first time and after.
TEST_F(MailboxStoreTest, FilesAreLinkedInWhereTheKernelRefusesTheDescriptor) {
  const std::string msg = WriteMessage("in.tmp", "S: a\r\n\r\nb\r\n.\r\n");
  const std::string folder = MailboxOf("joe") + "/copies";
  // This copy runs under the kernel's own rules. The child forked next inherits the process as the
  // copy left it, so the refusal there also meets code that has already linked a file
  // successfully.
  ASSERT_TRUE(CopyIntoFolder(msg, folder));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The filter looks at the call number first: anything but linkat jumps three steps ahead to
    // "allow". For linkat it loads the fifth argument, the flags; with AT_EMPTY_PATH set the call
    // fails with ENOENT, and without it the call is allowed, which leaves the way through /proc
    // open. The jump distances count instructions, so a line added here shifts them.
    sock_filter refuse[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, AT_EMPTY_PATH, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOENT),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(refuse)), refuse};
    // An unprivileged process may install a filter only after giving up new privileges. The filter
    // cannot be removed again, hence the child. Exit code 2 tells a failed setup from a failed
    // copy, which gives 1.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      _exit(2);
    }
    _exit(CopyIntoFolder(msg, folder) && CopyIntoFolder(msg, folder) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::vector<std::string> copies = Files(folder, ".tmp");
  // One copy from the parent and two from the child.
  ASSERT_EQ(copies.size(), 3u);
  for (const std::string& c : copies) EXPECT_EQ(base::ReadFileForTest(folder + "/" + c), "S: a\r\n\r\nb\r\n.\r\n");
}

TEST_F(MailboxStoreTest, OriginalInAReport) {
  std::string lines;
  // Every line is 99 characters and CR LF, which makes the points where copying stops easy to work
  // out.
  for (int i = 0; i < 100; ++i) lines += std::string(99, 'a' + i % 26) + "\r\n";
  // The text behind the lone "." must never reach a report; one copied "after" line would put the
  // line count off.
  std::string queued = WriteMessage("q.tmp", "ENVID=x\r\nFrom: <a@b>\r\nTo: <c@d>\r\nTo: e@f\r\nSubject: s\r\n\r\n" +
                                                 lines + ".\r\nafter\r\n");
  struct Case {
    const char* why;
    bool setting265, whole, skip;
    std::string head;
    size_t lines_copied;
  } cases[] = {
      {"whole message, envelope skipped", true, true, true, "Subject: s\r\n", 102},
      {"whole asked but not allowed: 4096 bytes", false, true, true, "Subject: s\r\n", 44},
      {"cut at 4096, envelope kept", true, false, false, "ENVID=x\r\n", 47},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    SetSetting(265, c.setting265 ? 1 : 0);
    std::string report = WriteMessage("r.txt", "head\r\n");
    ASSERT_TRUE(AppendOriginalToReport(report, queued, "--XYZ", c.whole, c.skip));
    std::string text = base::ReadFileForTest(report);
    // The six bytes passed over are "head\r\n", which the report held before the call.
    EXPECT_EQ(text.substr(6, c.head.size()), c.head);
    // Setting 265 overrules the caller: when it is off, a request for the whole message is cut as
    // well.
    const bool cut = !(c.whole && c.setting265);
    const std::string tail = std::string(cut ? "\r\n\r\n" : "") + "--XYZ--\r\n.\r\n";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    size_t n = 0;
    for (size_t p = 0; (p = text.find("\r\n", p)) != std::string::npos; p += 2) ++n;
    // All line ends of the report are counted, then those not copied are taken off: one for "head"
    // and those of the tail, four when cut and two otherwise. For the whole message 105 - 2 - 1
    // gives 102.
    EXPECT_EQ(n - (cut ? 4 : 2) - 1, c.lines_copied);
  }
  std::string report = WriteMessage("r2.txt", "");
  ASSERT_TRUE(AppendOriginalToReport(report, root() + "/missing", "--B", false, false));
  EXPECT_EQ(base::ReadFileForTest(report), "\r\n\r\n--B--\r\n.\r\n") << "the end is written all the same";
  EXPECT_FALSE(AppendOriginalToReport(root() + "/no/such/report", queued, "--B", false, false));
}

// "rules.dat" through the real rules engine: the conditions see the
// message being stored (body, header field, attachment name), and the
// message is scanned once however many conditions look inside it.
// A mailbox handed to a local user, who puts a link where a folder of the
// mailbox goes (the inbox, the spam folder, the new-mail folder, a rule's
// folder, a folder on the way to one): two stores write nothing where the
// link leads and fail with a log line. Beside each, the control with a
// real folder in that place stores into it.
TEST_F(MailboxStoreTest, ALinkInTheMailboxLeadsNoStoreElsewhere) {
  store::FakeDelivery engine;
  engine.message = "Subject: invoice";
  AddAccount(Account("joe", true));
  AddAccount(Account("flat", false));
  const std::string outside = root() + "/outside";  // another user's folder, 0700
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  // The folder "2026" exists behind the link, so the path "Projects\2026" would resolve if links
  // were followed. The store can fail there only because it refuses the link.
  ASSERT_EQ(::mkdir((outside + "/2026").c_str(), 0700), 0);
  const std::string outside_before = Tree(outside);
  std::vector<std::string> log;
  // The sink writes into the local `log`, so the previous one has to be put back before this test
  // returns.
  const store::LogSink previous = store::SetLogSink([&](const store::LogLine& l) { log.push_back(l.text); });
  struct Case {
    const char* why;
    std::string account;  // "joe" (folder form) or "flat"
    std::string link;     // the folder of the mailbox a link stands in for
    std::string default_folder, rules;
    bool to_spam;
    std::string stored_in;  // where the control stores, below the mailbox
  } cases[] = {
      {"the inbox", "joe", "inbox", "", "", false, "inbox"},
      {"the spam folder", "joe", "~spam", "", "", true, "~spam"},
      {"the new-mail folder", "joe", "News", "News", "", false, "News"},
      {"a rule's folder", "joe", "Work", "", "Work;1 invoice\r\n", false, "Work"},
      {"a folder on the way to a rule's", "joe", "Projects", "", "Projects\\2026;1 invoice\r\n", false,
       "Projects/2026"},
      {"the spam folder of a flat mailbox", "flat", "~spam", "", "", true, "~spam"},
  };
  Connection conn;
  conn.message_file = WriteMessage("in.tmp", "Subject: invoice\r\n\r\nbody\r\n.\r\n");
  // Picks the road by the account's form: the folder form goes through the rules and the new-mail
  // folder, the flat one straight into the named folder. The variable does not hide the namespace
  // of the same name, as a name before "::" is looked up among namespaces and types only.
  auto store = [&](const Case& c) {
    const store::UserRecord account = Account(c.account, c.account == "joe", c.default_folder);
    if (c.account == "joe") return StoreInImapFolder(conn, "ann@x.net", account, c.to_spam);
    return CopyIntoMailbox(conn.message_file, MailboxOf("flat"), c.to_spam ? "~spam" : "");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string box = MailboxOf(c.account);
    ASSERT_TRUE(base::ForceDirectories(box));
    base::WriteFileForTest(box + "/rules.dat", c.rules);
    // symlink fails when the name exists. remove_all deletes a link itself and does not go into
    // its target.
    std::filesystem::remove_all(box + "/" + c.link);
    ASSERT_EQ(::symlink(outside.c_str(), (box + "/" + c.link).c_str()), 0);
    log.clear();
    // The second delivery shows that a first failure leaves nothing behind that lets a later one
    // through.
    for (int delivery = 0; delivery < 2; ++delivery) EXPECT_FALSE(store(c)) << "delivery " << delivery;
    EXPECT_EQ(Tree(outside), outside_before) << "nothing written where the link leads";
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) { return l.find("not stored") != std::string::npos; }),
              2)
        << "a log line each";

    // The control: a real folder in the link's place.
    ASSERT_EQ(::unlink((box + "/" + c.link).c_str()), 0);
    ASSERT_TRUE(base::ForceDirectories(box + "/" + c.stored_in));
    // Without this store into a real folder, the refusals above could just as well come from a
    // wrong account, rule or message.
    EXPECT_TRUE(store(c));
    EXPECT_EQ(Files(box + "/" + c.stored_in, c.account == "joe" ? ".imap" : ".tmp").size(), 1u);
    std::filesystem::remove_all(box + "/" + c.link);
  }
  store::SetLogSink(previous);
}

// Every other writer below a mailbox root, each with the folder it writes
// in replaced by the mailbox's user with a link to a folder that is not
// theirs: nothing is written where the link leads (the control, with a
// real folder in that place, writes there).
TEST_F(MailboxStoreTest, EveryWriterBelowAMailboxLeavesALinkAlone) {
  AddAccount(Account("joe", true));
  const std::string box = MailboxOf("joe");
  const std::string outside = root() + "/outside";  // a folder of another user, 0700
  ASSERT_TRUE(base::ForceDirectories(outside));
  // Bait for the conversion to the flat form: if the walk went through the linked inbox, it would
  // convert this file and delete it, and the tree comparison would show both.
  base::WriteFileForTest(outside + "/other.imap", FlagsText(0) + "\r\nSubject: theirs\r\n\r\nx");
  base::WriteFileForTest(outside + "/last.dat", "0\r\n");
  const std::string welcome_list = root() + "/messages.dat";
  base::WriteFileForTest(root() + "/welcome.txt", "Subject: welcome\r\n\r\nhi\r\n");
  base::WriteFileForTest(welcome_list, "*=" + root() + "/welcome.txt\r\n");
  const std::string message = WriteMessage("in.tmp", "Subject: s\r\n\r\nbody\r\n.\r\n");
  // A statistics file whose last record is of 2001: the next addition moves
  // it to "~stat".
  std::string old_year(32, '\0');
  // A day count from 30 December 1899, in which 36892 is 1 January 2001. Its eight bytes open the
  // 32-byte record, and the year decides the name "2001.dat" in the control.
  const double day_2001 = 36892;
  std::memcpy(old_year.data(), &day_2001, sizeof day_2001);
  // Each road runs twice: with a link in place of `link`, where the outside tree must not change,
  // and with a real folder, where `wrote_control` must hold. `prepare` runs in both passes on a
  // fresh mailbox.
  struct Road {
    const char* why;
    std::string link;               // the folder below the mailbox the link stands in for
    std::function<void()> prepare;  // what the mailbox holds besides
    std::function<void()> run;
    std::function<bool()> wrote_control;  // the control's write is there
  } roads[] = {
      {"a copy into a folder", "copies", [] {}, [&] { CopyToAddresses(message, "example.com\\joe\\copies\\"); },
       [&] { return Files(box + "/copies", ".tmp").size() == 1; }},
      {"a copy into a folder below one", "copies", [] {},
       [&] { CopyToAddresses(message, "example.com\\joe\\copies\\2026\\"); },
       [&] { return Files(box + "/copies/2026", ".tmp").size() == 1; }},
      {"the welcome message", "inbox", [] {},
       [&] { (void)CreateMailboxWithWelcome(welcome_list, "example.com", Account("joe", true)); },
       [&] { return base::FileExists(box + "/inbox/welcome.imap"); }},
      {"a conversion to the flat form", "inbox",
       [&] {
         // In the first pass this runs before the link is made, so there is no inbox yet and
         // nothing is written; the message to convert then lies outside. Only the control gets a
         // message of its own.
         if (base::FolderExists(box + "/inbox")) {
           base::WriteFileForTest(box + "/inbox/m-" + FlagsText(0) + ".imap", FlagsText(0) + "\r\nSubject: s\r\n\r\nb");
         }
       },
       [&] { (void)ConvertMailbox("example.com\\joe", true, false, false); },
       [&] { return Files(box, ".tmp").size() == 1; }},
      {"a conversion to the folder form", "inbox",
       [&] { base::WriteFileForTest(box + "/m.tmp", "Subject: s\r\n\r\nb\r\n.\r\n"); },
       [&] { (void)ConvertMailbox("example.com\\joe", false, false, false); },
       [&] { return Files(box + "/inbox", ".imap").size() == 1; }},
      {"the statistics of a past year", "~stat", [&] { base::WriteFileForTest(box + "/userstat.dat", old_year); },
       [&] { (void)store::UpdateUserStatistics(Account("joe", true), store::UserStatIncrements{.received = 1}); },
       [&] { return base::FileExists(box + "/~stat/2001.dat"); }},
      {"an instant message", "~im", [] {},
       [&] { (void)StoreInstantMessage("bot@example.com", "joe@example.com", "Hi", {}, "", "", "chat", "hello"); },
       [&] { return base::FileExists(box + "/~im/pending.dat"); }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.why);
    std::filesystem::remove_all(box);
    ASSERT_TRUE(base::ForceDirectories(box));
    road.prepare();
    // Taken after the preparation and before the link, so the comparison covers the run alone.
    const auto before = base::FileTreeForTest(outside);
    ASSERT_EQ(::symlink(outside.c_str(), (box + "/" + road.link).c_str()), 0);
    road.run();
    EXPECT_EQ(base::FileTreeForTest(outside), before) << "nothing written where the link leads";

    // The control: a real folder in the link's place.
    std::filesystem::remove_all(box);
    ASSERT_TRUE(base::ForceDirectories(box + "/" + road.link));
    road.prepare();
    base::WriteFileForTest(box + "/~im/last.dat", "0\r\n");
    road.run();
    // A road that wrote nothing anywhere would pass the check with the link; this one catches it.
    EXPECT_TRUE(road.wrote_control());
  }
}

TEST_F(MailboxStoreTest, FolderRulesSeeTheMessage) {
  // The services are global to the process, so the previous ones are put back at the end for the
  // tests that follow.
  store::DeliveryServices* previous = store::SetDeliveryServices(&TheStoreServices());
  AddAccount(Account("joe", true));
  for (const char* f : {"Invoices", "Sales", "Papers", "inbox"}) {
    ASSERT_TRUE(base::ForceDirectories(MailboxOf("joe") + "/" + f));
  }
  // The first line that holds wins, so order matters: the message with the attachment also meets
  // the last rule, but "Papers" stands before it. "BILL" matches the second word of the first
  // rule, and "Report.PDF" matches ".pdf", both without regard to case.
  base::WriteFileForTest(MailboxOf("joe") + "/rules.dat",
                         "# folder ; condition\r\n"
                         "Invoices;B~invoice;bill\r\n"
                         "Papers;A}.pdf\r\n"
                         "Sales;H=X-Department: sales\r\n"
                         "Sales;!B~never seen\r\n");
  const std::string attached =
      "Subject: files\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nsee the file\r\n"
      "--b\r\nContent-Type: application/pdf; name=\"Report.PDF\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n--b--\r\n.\r\n";
  // The header field case carries "never seen" in its body on purpose. That makes the negated last
  // rule fail, so only the rule on X-Department can lead to "Sales". The same words keep the last
  // case in the inbox.
  struct Case {
    const char* why;
    std::string message;
    std::string folder;
  } cases[] = {
      {"a body word", "Subject: hello\r\n\r\nthe BILL is due\r\n.\r\n", "Invoices"},
      {"an attachment name", attached, "Papers"},
      {"a header field", "Subject: q3\r\nX-Department: Sales\r\n\r\nnever seen\r\n.\r\n", "Sales"},
      {"a negated body test holds", "Subject: q3\r\n\r\nplain words\r\n.\r\n", "Sales"},
      {"nothing holds: the inbox", "Subject: q3\r\n\r\nnever seen\r\n.\r\n", "inbox"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    for (const char* f : {"Invoices", "Sales", "Papers", "inbox"}) {
      const std::string d = MailboxOf("joe") + "/" + f;
      for (const std::string& n : Files(d)) std::remove((d + "/" + n).c_str());
    }
    Connection conn;
    conn.message_file = WriteMessage("in.tmp", c.message);
    conn.sender = "<ann@x.net>";
    // The counter keeps running over the whole process, so only the difference belongs to this
    // store. It must be one even when several rules look into the body and the attachments.
    const uint64_t opens = PartScanFileOpens();
    ASSERT_TRUE(StoreInImapFolder(conn, "ann@x.net", Account("joe", true), false));
    EXPECT_EQ(PartScanFileOpens() - opens, 1u) << "one scan per message";
    EXPECT_EQ(Stored(MailboxOf("joe") + "/" + c.folder).size(), 1u);
  }
  store::SetDeliveryServices(previous);
}

// The management interface reaches the store through store::Delivery(),
// which the library points at TheStoreServices().
TEST_F(MailboxStoreTest, TheStoreReachesConversionAndWelcome) {
  store::DeliveryServices* previous = store::SetDeliveryServices(&TheStoreServices());
  const std::string box = MailboxOf("joe");
  ASSERT_TRUE(base::ForceDirectories(box + "/inbox"));
  base::WriteFileForTest(box + "/inbox/a-00000000000000005A8F1234.imap", "00000000000000005A8F1234\r\nS: 1\r\n\r\n.x");
  (void)store::Delivery().ConvertMailbox("example.com\\joe\\", true, false, false);
  // The way through the services does the whole conversion: the flags line goes, ".x" is stuffed
  // to "..x", the end line is added, the name is cut at "-" and the file moves to the root.
  EXPECT_EQ(base::ReadFileForTest(box + "/a.tmp"), "S: 1\r\n\r\n..x\r\n.\r\n");
  base::WriteFileForTest(config() + "/welcome.txt", "Subject: welcome\r\n\r\nhi\r\n");
  base::WriteFileForTest(config() + "/messages.dat", "*=welcome.txt\r\n");
  // The mailbox of "ann" was not made beforehand, so the call has to create it. The welcome file
  // arrives as written, without an end line.
  EXPECT_TRUE(store::Delivery().CreateMailboxWithWelcome(config() + "/messages.dat", "example.com", Account("ann", false)));
  EXPECT_EQ(base::ReadFileForTest(MailboxOf("ann") + "/welcome.tmp"), "Subject: welcome\r\n\r\nhi\r\n");
  store::SetDeliveryServices(previous);
}

}  // namespace
}  // namespace delivery
