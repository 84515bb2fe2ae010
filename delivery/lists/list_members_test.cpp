/*
 * Checks the member-line parsers against tables of inputs, and the functions that search or change
 * members files against real files in a temporary folder. Most file tests plant a file, make one
 * change and compare the bytes that remain, since callers depend on the old or the new file being
 * whole. A removal takes two calls in order: AppendDeadAddresses writes the ".rem" file, then
 * ProcessMemberRemovals applies and deletes it. The last three tests repeat those changes from
 * threads, from forked processes and from a child that is killed, and check that no line is lost
 * or cut.
 */
#include "delivery/lists/list_members.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/files/system_unit.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "store/accounts/account_record.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/locks.h"
#include "store/domains/domains.h"

namespace delivery {
namespace {

TEST(ParseMemberLineTest, Table) {
  struct Row {
    const char* line;
    bool normalise;
    const char* member;
    const char* flags;
    const char* fields;
  } rows[] = {
      {"ann@b.org", true, "ann@b.org", "", ""},
      {"  Ann Smith <Ann@B.org> ;4;name=Ann%20S&x=1", true, "Ann@B.org", "4", "name=Ann%20S&x=1"},
      {"  Ann Smith <Ann@B.org> ;4;name=Ann", false, "Ann Smith <Ann@B.org>", "4", "name=Ann"},
      {"<joe@c.org>;;f=1;ignored", true, "joe@c.org", "", "f=1"},
      {"joe@c.org # a comment", true, "joe@c.org", "", ""},
      {"# only a comment", true, "", "", ""},
      {"", true, "", "", ""},
      {";3", true, "", "3", ""},
      // A member holds one mailbox: a line a host wrote with two is read as
      // its first, as mail readers read an address list.
      {"a@r.org, victim@other.org;4", true, "a@r.org", "4", ""},
      {"Ann <a@r.org>, Victim <victim@other.org>", true, "a@r.org", "", ""},
      {"\"Doe, Ann\" <a@r.org>", true, "a@r.org", "", ""},
      {"a@r.org (Ann)", true, "a@r.org", "", ""},
  };
  for (const Row& r : rows) {
    // The string literals reach the parser with default limits, so no row is long enough to be
    // cut.
    MemberLine m = ParseMemberLine(r.line, r.normalise);
    EXPECT_EQ(m.member, r.member) << r.line;
    EXPECT_EQ(m.flags, r.flags) << r.line;
    EXPECT_EQ(m.fields, r.fields) << r.line;
  }
}

// Flags 0 and 4 receive and post; any other bit set asks for the mask's bits.
TEST(MemberFlagsMatchTest, FlagsZeroToFive) {
  // "5" is 1 + 4: bit 1 is a bit other than 4, so the mask decides, and masks 1 and 4 pass while 2
  // fails. " 4 " shows that blanks around the number are ignored, and "x" counts as 0.
  struct Row {
    const char* flags;
    bool receives, posts, digest;
  } rows[] = {
      {"", true, true, false}, {"0", true, true, false}, {"1", true, false, false}, {"2", false, true, false},
      {"3", true, true, false}, {" 4 ", true, true, true}, {"5", true, false, true}, {"x", true, true, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(MemberFlagsMatch(r.flags, 1), r.receives) << r.flags;
    EXPECT_EQ(MemberFlagsMatch(r.flags, 2), r.posts) << r.flags;
    // Mask 4 is left out of the rule that lets flags 0 pass, so "0" receives and posts without
    // being a digest member.
    EXPECT_EQ(MemberFlagsMatch(r.flags, 4), r.digest) << r.flags;
  }
}

TEST(SplitDatabaseListSourceTest, Table) {
  // Part a has two ";" even when items are missing, so "one" gives "one;;". In
  // "conn,list,x,rest,more" the first three items form a, and b keeps its own comma: "rest,more".
  struct Row {
    const char* source;
    const char* a;
    const char* b;
  } rows[] = {
      {"conn,list,x,rest,more", "conn;list;x", "rest,more"},
      {",list,,", ";list;", ""},
      {"one", "one;;", ""},
  };
  for (const Row& r : rows) {
    DatabaseListSource s = SplitDatabaseListSource(r.source);
    EXPECT_EQ(s.a, r.a) << r.source;
    EXPECT_EQ(s.b, r.b) << r.source;
  }
}

// The test framework builds a new fixture object for each test, so each has its own dir_ and sees
// no files of another test.
class MembersFileTest : public ::testing::Test {
 protected:
  // Changes of list files take lkListFiles, so the locks must exist before a test body runs.
  void SetUp() override { store::CreateLocks(true); }
  std::string File(const std::string& name) { return dir_.path() + "/" + name; }
  // Plants the content directly, without ListFilesGuard or a temporary file, and returns the full
  // path for the function under test.
  std::string Write(const std::string& name, std::string_view text) {
    base::WriteFileForTest(File(name), text);
    return File(name);
  }
  // Lists the paths below dir_, each with a leading "/". Comparing the whole list with the
  // expected names makes a forgotten temporary file fail the test.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& [rel, body] : base::FileTreeForTest(dir_.path())) out.push_back(rel);
    return out;
  }
  base::TempDirForTest dir_;
};

TEST_F(MembersFileTest, MembershipAndPosting) {
  // The second line ends in a bare LF among CR LF lines, so both line ends are read here. The two
  // wildcard lines differ in their flags alone: none for open.org, 1 for closed.org.
  std::string f = Write("m.txt",
                        "Ann <ANN@b.org>;1\r\n"
                        "joe@b.org;0\n"
                        "digest@b.org;4\r\n"
                        "*@open.org\r\n"
                        "*@closed.org;1\r\n"
                        "poster@x.org;2;n=1\r\n");
  // Membership ignores the flags, so ann is a member here although her flags 1 refuse her as a
  // poster below.
  EXPECT_TRUE(IsListMember(f, "ann@b.org"));
  EXPECT_TRUE(IsListMember(f, "<Joe@B.org>"));
  EXPECT_FALSE(IsListMember(f, "nobody@b.org"));
  EXPECT_FALSE(IsListMember(File("missing.txt"), "ann@b.org"));
  EXPECT_FALSE(IsListMember(f, ""));

  struct Row {
    const char* sender;
    bool allowed;
  } rows[] = {
      {"<ann@b.org>", false},      // flags 1: receives only
      {"JOE@b.org", true},         // flags 0
      {"digest@b.org", true},      // flags 4
      {"anyone@open.org", true},   // "*@dom"
      {"anyone@closed.org", false},
      {"poster@x.org", true},      // flags 2
      {"stranger@c.org", false},
  };
  for (const Row& r : rows) EXPECT_EQ(SenderInMemberFile(f, r.sender), r.allowed) << r.sender;
  EXPECT_FALSE(SenderInMemberFile("", "joe@b.org"));
  EXPECT_FALSE(SenderInMemberFile(File("missing.txt"), "joe@b.org"));
}

TEST_F(MembersFileTest, AppendCreatesAndKeepsLines) {
  std::string f = File("new.txt");
  ASSERT_TRUE(AppendMemberLine(f, "a@b.org").ok());
  ASSERT_TRUE(AppendMemberLine(f, "c@d.org;4\r\nevil@x.org").ok());  // line ends go
  EXPECT_EQ(base::ReadFileForTest(f), "a@b.org\r\nc@d.org;4evil@x.org\r\n");
  std::string g = Write("nolf.txt", "x@y.org");
  ASSERT_TRUE(AppendMemberLine(g, "z@y.org").ok());
  EXPECT_EQ(base::ReadFileForTest(g), "x@y.org\r\nz@y.org\r\n");
  // Nothing is left of this line after cleaning, so it is refused; the list of names below shows
  // that the refusal leaves no extra file.
  EXPECT_FALSE(AppendMemberLine(g, " \r\n").ok());
  EXPECT_EQ(Names(), (std::vector<std::string>{"/new.txt", "/nolf.txt"}));
}

// A members line names one mailbox: a line naming two, or an address with a
// blank, is refused and the file stays.
TEST_F(MembersFileTest, AppendRefusesALineOfTwoMailboxes) {
  const std::string file = File("m.txt");
  // An accepted line goes in first, so the final comparison can show that the refusals left
  // existing content alone.
  ASSERT_TRUE(AppendMemberLine(file, "Ann <a@r.org>;4").ok());
  for (const char* line :
       {"b@r.org, victim@other.org", "Bob <b@r.org>, victim@other.org;2", "b@r.org victim@other.org"}) {
    const base::Status s = AppendMemberLine(file, line);
    EXPECT_FALSE(s.ok()) << line;
    // EXPECT_FALSE does not stop the test, so the error is read only when there is one.
    if (!s.ok()) {
      EXPECT_EQ(s.error().code, base::ErrorCode::kInvalidArgument) << line;
    }
  }
  EXPECT_EQ(base::ReadFileForTest(file), "Ann <a@r.org>;4\r\n");
}

TEST(IsListItselfTest, AliasesAndDomainOfTheList) {
  base::TempDirForTest dir;
  // The domain test compares entries of the domain table, so the table is emptied and filled with
  // both domains before any call.
  store::FreshConfigForTest(dir.path());
  store::ClearDomains();
  for (const char* d : {"example.com", "example.org"}) ASSERT_TRUE(store::AddDomainEntry(d));
  store::UserRecord list;
  list.SetText(list_field::kAliases, 255, "news;nachrichten");
  EXPECT_TRUE(IsListItself(list, "example.com", "news@example.com"));
  EXPECT_TRUE(IsListItself(list, "example.com", "Team <NACHRICHTEN@Example.COM>"));
  EXPECT_FALSE(IsListItself(list, "example.com", "news@example.org")) << "another domain";
  // The local part must equal a whole alias: "newsletter" merely begins with "news".
  EXPECT_FALSE(IsListItself(list, "example.com", "newsletter@example.com"));
  EXPECT_FALSE(IsListItself(list, "example.com", "ann@example.com"));
  // Resets the shared configuration while the folder it was set up with still exists.
  store::TheConfig().Reset();
}

TEST_F(MembersFileTest, RewriteDropsAndChanges) {
  // One line for each fate: the first is dropped, the second changed, the third kept, so each
  // counter must be 1.
  std::string f = Write("m.txt", "a@b.org\r\nc@d.org;1\r\ne@f.org\r\n");
  auto r = RewriteMembersFile(f, [](std::string_view line) -> std::optional<std::string> {
    if (line == "a@b.org") return std::nullopt;
    // Turns flags 1 into 1 + 4 = 5, which adds the digest bit and leaves bit 1 set.
    if (line == "c@d.org;1") return std::string("c@d.org;5");
    return std::string(line);
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->dropped, 1u);
  EXPECT_EQ(r->changed, 1u);
  EXPECT_EQ(r->kept, 1u);
  EXPECT_EQ(base::ReadFileForTest(f), "c@d.org;5\r\ne@f.org\r\n");
  auto missing = RewriteMembersFile(File("none.txt"), [](std::string_view l) { return std::optional<std::string>(l); });
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, base::ErrorCode::kNotFound);
  EXPECT_FALSE(base::ExistsForTest(File("none.txt")));
}

TEST_F(MembersFileTest, RemovalsAnyCaseThenRemGoes) {
  std::string f = Write("m.txt", "Ann <ann@b.org>;1\r\nkeep@b.org\r\nJOE@b.org;4;x=1\r\n");
  ASSERT_TRUE(AppendDeadAddresses(f, "<Ann@B.org>; joe@b.org ;;"));
  EXPECT_EQ(base::ReadFileForTest(f + ".rem"), "Ann@B.org\r\njoe@b.org\r\n");
  ASSERT_TRUE(ProcessMemberRemovals(f).ok());
  EXPECT_EQ(base::ReadFileForTest(f), "keep@b.org\r\n");
  EXPECT_FALSE(base::ExistsForTest(f + ".rem"));
  EXPECT_TRUE(ProcessMemberRemovals(f).ok());  // nothing to do
  EXPECT_FALSE(AppendDeadAddresses("", "a@b.org"));
  // The dead-address file of a database list lies in a folder still to be made.
  ASSERT_TRUE(AppendDeadAddresses(File("mail/dom/list/deadaddresses"), "x@y.org"));
  EXPECT_EQ(base::ReadFileForTest(File("mail/dom/list/deadaddresses.rem")), "x@y.org\r\n");
}

// A rewrite that cannot be written, or a members file that cannot be read,
// keeps the old members and ".rem" files, and leaves no temporary.
TEST_F(MembersFileTest, FailedRemovalKeepsOldFiles) {
  std::string members;
  // The 200 lines come to 4890 bytes, so even without member7 the new file is far larger than the
  // 1000-byte limit set below.
  for (int i = 0; i < 200; ++i) members += "member" + std::to_string(i) + "@example.org;0\r\n";
  std::string f = Write("m.txt", members);
  std::string rem = Write("m.txt.rem", "member7@example.org\r\n");

  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Passing the file-size limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored the write fails with an error that the code under test can report.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Lowering the soft limit alone lets the process raise it again without special rights.
  small.rlim_cur = 1000;  // the new members file fails mid-write
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  base::Status s = ProcessMemberRemovals(f);
  // The limit applies to the whole process, so it is restored before anything else writes a file.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(base::ReadFileForTest(f), members);
  EXPECT_EQ(base::ReadFileForTest(rem), "member7@example.org\r\n");
  EXPECT_EQ(Names(), (std::vector<std::string>{"/m.txt", "/m.txt.rem"}));

  // A members file that cannot be read (here a folder) is not replaced either.
  std::string d = File("dir.txt");
  // Reading a folder as a file fails for every user, while permission bits would not stop a test
  // run as root.
  ASSERT_TRUE(base::ForceDirectories(d));
  Write("dir.txt.rem", "a@b.org\r\n");
  EXPECT_FALSE(ProcessMemberRemovals(d).ok());
  EXPECT_TRUE(base::ExistsForTest(d + ".rem"));

  // The next distribution applies it once writes work again.
  ASSERT_TRUE(ProcessMemberRemovals(f).ok());
  // The ".rem" file kept by the failed attempt is enough for a second call to finish the removal;
  // no address has to be recorded again.
  EXPECT_FALSE(IsListMember(f, "member7@example.org"));
  EXPECT_TRUE(IsListMember(f, "member8@example.org"));
  EXPECT_FALSE(base::ExistsForTest(rem));
}

TEST_F(MembersFileTest, DatabaseRemovalNeedsTheLibrary) {
  std::string dead = Write("deadaddresses", "");
  // The removal file needs a line in it, because an empty one counts as success and would hide the
  // library check.
  Write("deadaddresses.rem", "a@b.org\r\n");
  DatabaseListSource src = SplitDatabaseListSource(",list,,");
  base::Status s = ProcessMemberRemovals(dead, &src);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, base::ErrorCode::kUnavailable);
  EXPECT_TRUE(base::ExistsForTest(dead + ".rem"));
}

TEST_F(MembersFileTest, CopyIsTakenWhole) {
  std::string f = Write("m.txt", "a@b.org\r\n");
  ASSERT_TRUE(CopyMembersFile(f, File("copy.tmp")).ok());
  EXPECT_EQ(base::ReadFileForTest(File("copy.tmp")), "a@b.org\r\n");
  // A missing source must fail before the target is created, so that no empty copy can pass for an
  // empty list.
  EXPECT_FALSE(CopyMembersFile(File("none.txt"), File("copy2.tmp")).ok());
  EXPECT_FALSE(base::ExistsForTest(File("copy2.tmp")));
}

// Appends, dead addresses and removals from eight threads lose no line.
TEST_F(MembersFileTest, ConcurrentChangesLoseNoLine) {
  std::string f = Write("m.txt", "");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string a = "t" + std::to_string(t) + "-" + std::to_string(i) + "@example.org";
        EXPECT_TRUE(AppendMemberLine(f, a).ok());
        // Each thread removes i = 0, 5, 10, 15 and 20, leaving 20 of its 25 addresses.
        if (i % 5 == 0) {
          EXPECT_TRUE(AppendDeadAddresses(f, a));
          // Another thread may already have applied this address along with its own. Finding no
          // ".rem" file is then success, so the call must return OK in either case.
          EXPECT_TRUE(ProcessMemberRemovals(f).ok());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 25; ++i) {
      std::string a = "t" + std::to_string(t) + "-" + std::to_string(i) + "@example.org";
      EXPECT_EQ(IsListMember(f, a), i % 5 != 0) << a;
    }
  }
  // The line count, 8 * 20 = 160, also catches duplicated lines, which the membership checks above
  // cannot see.
  EXPECT_EQ(base::SplitTextLines(base::ReadFileForTest(f)).size(), 8u * 20u);
}

// Hosts that share an installation change one members file at once: every
// change a process was told had been made must be in the file at the end.
TEST_F(MembersFileTest, EightProcessesLoseNoAcknowledgedChange) {
  // The lock file shared between processes lies in the configuration folder, so this must be set
  // before the forks for the children to use the same one.
  store::FreshConfigForTest(dir_.path());
  const std::string f = Write("m.txt", "");
  int acks[2];
  ASSERT_EQ(pipe(acks), 0);
  constexpr int kProcesses = 8, kChanges = 36;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(acks[0]);
      // Reports a change after the call has returned OK, so the parent checks just what was
      // acknowledged. A failed or short write ends the child with status 2, which the parent sees
      // as a failure.
      auto tell = [&](char what, const std::string& a) {
        const std::string line = what + a + "\n";  // shorter than PIPE_BUF: one write, never mixed
        if (write(acks[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(2);
      };
      for (int i = 0; i < kChanges; ++i) {
        const std::string a = "p" + std::to_string(p) + "-" + std::to_string(i) + "@example.org";
        if (AppendMemberLine(f, a).ok()) tell('+', a);
        // At i = 3, 7, ... 35 the address before it is removed, which makes 9 of 36 per process:
        // 288 added, 72 removed, 216 left.
        if (i % 4 == 3) {
          const std::string gone = "p" + std::to_string(p) + "-" + std::to_string(i - 1) + "@example.org";
          if (AppendDeadAddresses(f, gone) && ProcessMemberRemovals(f).ok()) tell('-', gone);
        }
      }
      // _exit runs no destructors or exit handlers, so a child does not clean up the fixture and
      // its folder, which the parent and the other children still use.
      _exit(0);
    }
    children.push_back(pid);
  }
  // While the parent holds a write end, read never reports the end of the pipe, and the loop below
  // would wait forever.
  close(acks[1]);
  std::string told;
  char buffer[4096];
  // Reads until the last child has closed its end, and before waitpid, so no child can block on a
  // full pipe. A read may stop inside a line, so splitting waits until all text is joined.
  for (ssize_t n; (n = read(acks[0], buffer, sizeof buffer)) > 0;) told.append(buffer, static_cast<size_t>(n));
  close(acks[0]);
  for (pid_t pid : children) {
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> added, removed;
  for (const std::string& line : base::SplitTextLines(told)) {
    (line[0] == '+' ? added : removed).insert(line.substr(1));
  }
  EXPECT_EQ(added.size(), static_cast<size_t>(kProcesses * kChanges)) << "an append failed";
  std::set<std::string> present;
  for (const std::string& line : base::SplitTextLines(base::ReadFileForTest(f))) {
    if (!line.empty()) present.insert(line);
  }
  for (const std::string& a : added) {
    // An address must be present exactly when its addition was acknowledged and its removal was
    // not.
    EXPECT_EQ(present.count(a), removed.count(a) == 0 ? 1u : 0u) << a << (removed.count(a) ? " was removed" : " was added");
  }
  EXPECT_FALSE(base::ExistsForTest(f + ".rem")) << "every removal was processed";
}

// A child changes a members file of the configuration folder without pause
// and is killed at random moments: the file always holds whole lines of
// whole members, and after the next start no temporary is left beside it.
TEST_F(MembersFileTest, KillsLeaveWholeFilesAndTheNextStartClearsTemporaries) {
  store::FreshConfigForTest(dir_.path());
  const std::string folder = dir_.path() + "/config";
  const std::string f = folder + "/members.txt";
  std::string start;
  // The 3000 lines make about 70 kB, so each rewrite takes long enough for a kill to land in the
  // middle of it.
  for (int i = 0; i < 3000; ++i) start += "base" + std::to_string(i) + "@example.org;4\r\n";
  base::WriteFileForTest(f, start);
  // An ASSERT in here leaves only this lambda, so the loops that call it test HasFailure() to
  // stop.
  auto whole_lines = [&](const char* when) {
    const std::string text = base::ReadFileForTest(f);
    ASSERT_TRUE(text.empty() || text.ends_with("\r\n")) << when << ": the file ends in a cut line";
    for (const std::string& line : base::SplitTextLines(text)) {
      // Base lines must still end in their flags ";4", while the child's lines have none, so a
      // line cut short at its end matches neither form.
      const bool known = (line.starts_with("base") && line.ends_with("@example.org;4")) ||
                         (line.starts_with("k") && line.ends_with("@example.org"));
      ASSERT_TRUE(known) << when << ": a cut or foreign line: " << line;
    }
  };
  const int rounds = base::CrashKillsForTest(60);
  // The seed is shown with any failure, so the kill delays of a failing run can be drawn again.
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int round = 0; round < rounds; ++round) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The loop has no exit: each address is added, recorded as dead and removed until the kill.
      // One left over by a kill has its own round number and may be removed in a later round.
      for (int i = 0;; ++i) {
        const std::string a = "k" + std::to_string(round) + "-" + std::to_string(i) + "@example.org";
        (void)AppendMemberLine(f, a);
        (void)AppendDeadAddresses(f, a);
        (void)ProcessMemberRemovals(f);
      }
    }
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(rng));
    // The body runs before the time is tested, so the file is read at least once beside the
    // running child even when the delay is 0.
    do {
      whole_lines("while it runs");
    } while (std::chrono::steady_clock::now() < until && !HasFailure());
    kill(pid, SIGKILL);
    int status = 0;
    // Waiting makes certain that the child has ended, so nothing changes the file during the
    // checks that follow.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    whole_lines("after the kill");
    (void)store::RemoveLeftoverTemporaries();  // the next start
    for (const auto& [name, text] : base::FileTreeForTest(folder)) {
      // Names begin with "/", which substr(1) removes; a name that then starts with "." counts as
      // a temporary.
      EXPECT_FALSE(name.substr(1).starts_with(".")) << name << " is left after the next start";
    }
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace delivery
