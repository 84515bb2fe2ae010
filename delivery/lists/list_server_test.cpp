/*
 * Runs the list server end to end: a test hands Send a message head and body, lets a callback
 * adjust the connection, and checks the captured reports together with the members, filter and
 * confirmation files on disk. The parsing helpers are also tested on their own, with no message.
 * Within one test the server record and the files carry over from one Send to the next, so most
 * steps build on the state the step before left, and a test that changes the record for one step
 * puts it back. Subject and Body look at a whole report, while Pieces takes a joined report apart
 * into one entry per command. Confirmation tests run on a clock they move by hand, and the tests
 * of limits derive their counts from the server's own constants.
 */
#include "delivery/lists/list_members.h"
#include "delivery/lists/list_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "delivery/delivery_hooks.h"
#include "delivery/lists/list_confirmations.h"
#include "delivery/lists/list_server_for_test.h"
#include "store/accounts/account_lookup.h"
#include "tests/run_capture.h"

#ifndef MAILSUITE_PYTHON
// Used unless the build defines another interpreter; it runs the script that parses the reports
// with Python's email package.
#define MAILSUITE_PYTHON "/usr/bin/python3"
#endif

namespace delivery {
namespace {

namespace lo = list_offset;

// Stands once at the front of a subject. When several reports are joined, only their texts are
// repeated, as in prefix + "HELP; LISTS".
constexpr const char* kReport = "List server report: ";
// One complete header line and no empty line behind it, so a test can append Reply-To or Subject
// lines. The hooks test, which writes its message file itself, has to add the empty line.
constexpr const char* kCarl = "From: Carl <carl@remote.org>\r\n";

TEST(ListServerParserTest, CommandLines) {
  struct Case {
    const char* line;
    // True when the server asks for a password, in which case the first argument is taken as the
    // password. With a single argument there is nothing to split off, so it is returned as
    // password and as arguments.
    bool password;
    const char* word;
    const char* pass;
    const char* args;
  };
  // The empty line must parse to three empty strings, not to an error, and "help" with a password
  // expected but not given leaves the password empty.
  const Case cases[] = {
      {"join news", false, "JOIN", "", "news"},
      {"  Subscribe-Digest   news,  a@b.org ,  Ann  ", false, "SUBSCRIBE-DIGEST", "", "news, a@b.org , Ann"},
      {"join secret news, a@b.org", true, "JOIN", "secret", "news, a@b.org"},
      {"join news", true, "JOIN", "news", "news"},  // the one argument serves as both
      {"help", true, "HELP", "", ""},
      {"", false, "", "", ""},
  };
  for (const Case& c : cases) {
    const ParsedListCommand p = ParseListServerCommand(c.line, c.password);
    EXPECT_EQ(p.word, c.word) << c.line;
    EXPECT_EQ(p.password, c.pass) << c.line;
    EXPECT_EQ(p.arguments, c.args) << c.line;
  }
  // Items are counted from 0 and trimmed, and only commas separate them, so "Ann Smith" stays
  // whole. An index past the last item gives an empty string.
  EXPECT_EQ(ListCommandItem("news, a@b.org , Ann Smith,4", 2), "Ann Smith");
  EXPECT_EQ(ListCommandItem("news", 1), "");
  // Lookup ignores case and accepts a second word for a command. The whole word must match: JOINX
  // does not pass as JOIN. The refusal bit is the mask tested against the kRefusals byte.
  EXPECT_EQ(FindListCommand("review").command, ListCommand::kRecipients);
  EXPECT_EQ(FindListCommand("Wl").refusal_bit, 4);
  EXPECT_EQ(FindListCommand("JOINX").command, ListCommand::kUnknown);
}

// An envelope sender counts as an owner's only when it is one address.
TEST(ListServerParserTest, EnvelopeSenderIsOneAddress) {
  struct Case {
    const char* sender;
    const char* want;  // nullptr: not one address
  };
  // The angle brackets are optional, blanks around them are dropped and letter case is kept. The
  // refused rows cover a second address on either side, a separator with nothing behind it,
  // doubled brackets, two "@", an empty local part or domain, the null sender and a line break.
  const Case cases[] = {
      {"<owner@x.org>", "owner@x.org"},
      {" <Owner@X.org> ", "Owner@X.org"},
      {"owner@x.org", "owner@x.org"},
      {"<owner@x.org;evil@y.org>", nullptr},
      {"<evil@y.org;owner@x.org>", nullptr},
      {"<owner@x.org>evil@y.org", nullptr},
      {"<owner@x.org;>", nullptr},
      {"<owner@x.org,evil@y.org>", nullptr},
      {"<owner@x.org evil@y.org>", nullptr},
      {"<<owner@x.org>>", nullptr},
      {"<owner@x@y.org>", nullptr},
      {"<@x.org>", nullptr},
      {"<owner@>", nullptr},
      {"<>", nullptr},
      {"", nullptr},
      {"<owner\r\n@x.org>", nullptr},
  };
  for (const Case& c : cases) {
    // The result has to be empty for anything but one address; returning the first of several
    // would let text that merely contains an owner's address count as the owner.
    const std::optional<std::string> got = SingleEnvelopeAddress(c.sender);
    // Both kinds of "no address" are mapped to the same marker so that plain strings are compared
    // and printed. No wanted address in the table equals the marker.
    EXPECT_EQ(got.value_or("<none>"), c.want ? c.want : "<none>") << "sender \"" << c.sender << "\"";
  }
}

// Adds nothing to the fixture; it gives these tests a suite name of their own, apart from the
// filter and confirmation suites.
class ListServerTest : public ListServerFixture {};

// Command scripts: the members file of "news" before and after, and the
// reports (recipients and subject) in order.
TEST_F(ListServerTest, CommandScripts) {
  // An empty `to` or `subject` means that this part is not compared. The number of reports is
  // checked regardless.
  struct Report {
    std::string to;
    std::string subject;
  };
  struct Case {
    const char* why;
    // Applied to a fresh copy of the fixture's record before the message is sent, so a case states
    // only how it differs from the default server.
    std::function<void(store::UserRecord&)> server;
    std::string before;
    std::string head;
    std::string body;
    std::string after;
    std::vector<Report> reports;
    // The fixture's default sender is no owner's address. A case that acts as an owner must
    // therefore set this as well as the From field, since From alone gives no owner rights.
    std::string envelope = "";  // the envelope sender, when not the fixture's
  };
  auto none = [](store::UserRecord&) {};
  const std::string carl = "<carl@remote.org>;";
  // The subject of a plain successful JOIN by Carl. Cases with further commands append "; " and
  // the next text to it.
  const std::string joined = std::string(kReport) + "User Carl <carl@remote.org> has been successfully subscribed to "
                                                    "the mailing list: news@example.com";
  // A member line is address, flags and further fields, parted by ";". Digest sets 4, so flags 1
  // become 5 and 2 become 6, and the fields behind the flags survive a change. A JOIN with flags 0
  // writes no ";" part, while a change down to 0 writes ";0". The password is compared with its
  // case: of "secret", none and "Secret" only the first joins, and the missing one is reported
  // like the wrong one.
  const Case cases[] = {
      {"help, an empty line, lists: only HELP", none, "<none>", kCarl, "help\r\n\r\nlists\r\n", "<none>",
       {{carl, std::string(kReport) + "HELP"}}},
      {"a line '.' ends the commands", none, "<none>", kCarl, "help\r\n.\r\nlists\r\n", "<none>",
       {{carl, std::string(kReport) + "HELP"}}},
      {"JOIN subscribes the Reply-To address as it stands, in the first domain's list", none, "<none>",
       std::string(kCarl) + "Reply-To: Dora <dora@remote.org>\r\n", "join news\r\n", "Dora <dora@remote.org>\r\n",
       {{"<dora@remote.org>;", std::string(kReport) + "User Dora <dora@remote.org> has been successfully "
                                                       "subscribed to the mailing list: news@example.com"}}},
      {"SUBSCRIBE-DIGEST with an address and a name tells both", none, "x@r.org\r\n", kCarl,
       "subscribe-digest news, a@remote.org, Ann Smith\r\n", "x@r.org\r\nAnn Smith <a@remote.org>;4\r\n",
       {{carl + "<a@remote.org>;", std::string(kReport) + "User Ann Smith <a@remote.org> has been successfully "
                                                          "subscribed to the mailing list: news@example.com"}}},
      {"flags 2, and 2 with digest gives 6; the sender gets one report, each address its own", none, "<none>", kCarl,
       "join news@example.com, e@r.org, , 2\r\njoin-digest news, f@r.org, , 2\r\n", "<e@r.org>;2\r\n<f@r.org>;6\r\n",
       {{carl, std::string(kReport) + "User <e@r.org> has been successfully subscribed to the mailing list: "
                                      "news@example.com; User <f@r.org> has been successfully subscribed to the "
                                      "mailing list: news@example.com"},
        {"<e@r.org>;", std::string(kReport) + "User <e@r.org> has been successfully subscribed to the mailing list: "
                                              "news@example.com"},
        {"<f@r.org>;", ""}}},
      {"a second JOIN in another case changes nothing", none, "CARL@Remote.org;4\r\n", kCarl, "JOIN news\r\n",
       "CARL@Remote.org;4\r\n",
       {{carl, std::string(kReport) +
                   "User Carl <carl@remote.org> is already subscribed to the mailing list: news@example.com"}}},
      {"DIGEST keeps the fields; NOVACATION clears bit 1", none, "x@r.org;1;n=A%20B\r\n", kCarl,
       "digest news, x@r.org\r\n", "x@r.org;5;n=A%20B\r\n",
       {{carl + "<x@r.org>;", std::string(kReport) + "User <x@r.org> has been successfully changed in the the "
                                                     "mailing list: news@example.com"}}},
      {"NOVACATION on flags 1 gives 0", none, "x@r.org;1;n=A%20B\r\n", kCarl, "novacation news, x@r.org\r\n",
       "x@r.org;0;n=A%20B\r\n", {{carl + "<x@r.org>;", ""}}},
      {"LEAVE drops every line of the member, whatever its form", none,
       "a@r.org\r\nCarl <CARL@remote.org>;4\r\nb@r.org # friend\r\n<carl@remote.org>\r\n", kCarl, "leave news\r\n",
       "a@r.org\r\nb@r.org # friend\r\n",
       {{carl, std::string(kReport) +
                   "User Carl <carl@remote.org> has been successfully unsubscribed from the mailing list: "
                   "news@example.com"}}},
      {"LEAVE for an address not listed", none, "a@r.org\r\n", kCarl, "leave news\r\n", "a@r.org\r\n",
       {{carl, std::string(kReport) + "User Carl <carl@remote.org> was not found in the mailing list: "
                                      "news@example.com"}}},
      {"an unknown word names its arguments", none, "<none>", kCarl, "frobnicate one, two\r\n", "<none>",
       {{carl, std::string(kReport) + "Unknown list server command: one, two"}}},
      {"a list that does not exist", none, "<none>", kCarl, "join nolist\r\n", "<none>",
       {{carl, std::string(kReport) + "No such mailing list: nolist@example.com"}}},
      {"a list of another domain is not served", none, "<none>", kCarl, "join other@example.org\r\n", "<none>",
       {{carl, std::string(kReport) + "No such mailing list: other@example.org"}}},
      {"a non-owner without the right", [](store::UserRecord& r) { r.SetBool(lo::kAllowSubscribe, false); },
       "<none>", kCarl, "join news\r\nleave news\r\n", "<none>",
       {{carl, std::string(kReport) + "You do not have the sufficient rights to perform the command: JOIN; User Carl "
                                      "<carl@remote.org> was not found in the mailing list: news@example.com"}}},
      {"an owner needs no right", [](store::UserRecord& r) { r.SetBool(lo::kAllowSubscribe, false); }, "<none>",
       "From: owner@example.com\r\n", "join news\r\n", "owner@example.com\r\n", {{"<owner@example.com>;", ""}},
       "<owner@example.com>"},
      {"a forged owner From with another envelope sender is no owner",
       [](store::UserRecord& r) { r.SetBool(lo::kAllowSubscribe, false); }, "<none>", "From: owner@example.com\r\n",
       "join news\r\n", "<none>",
       {{"<owner@example.com>;", std::string(kReport) + "You do not have the sufficient rights to perform the "
                                                         "command: JOIN"}}},
      {"VACATION refused by bit 8", [](store::UserRecord& r) { r.SetByte(lo::kRefusals, 8); }, "x@r.org\r\n", kCarl,
       "vacation news, x@r.org\r\n", "x@r.org\r\n",
       {{carl, std::string(kReport) + "You do not have the sufficient rights to perform the command: VACATION"}}},
      {"the password first", [](store::UserRecord& r) { r.SetBool(lo::kNeedsPassword, true), r.SetText(lo::kPassword, 127, "secret"); },
       "<none>", kCarl, "join secret news\r\njoin news\r\njoin Secret news\r\n", "Carl <carl@remote.org>\r\n",
       {{carl, joined + "; Incorrect password; Incorrect password"}}},
      {"a list name equal to the password serves as both",
       [](store::UserRecord& r) { r.SetBool(lo::kNeedsPassword, true), r.SetText(lo::kPassword, 127, "news"); },
       "<none>", kCarl, "join news\r\n", "Carl <carl@remote.org>\r\n", {{carl, joined}}},
      {"a Reply-To holding ';' adds no line", none, "<none>", std::string(kCarl) + "Reply-To: a@r.org;2\r\n",
       "join news\r\n", "<none>", {{"", std::string(kReport) + "List server command error: news"}}},
      {"an encoded CR LF in the Reply-To makes no member line", none, "<none>",
       std::string(kCarl) + "Reply-To: =?utf-8?Q?a@r.org=0D=0Ab@evil.org?=\r\n", "join news\r\n", "<none>",
       {{"", std::string(kReport) + "List server command error: news"}}},
      {"an encoded LF alone neither", none, "<none>",
       std::string(kCarl) + "Reply-To: =?utf-8?B?YUByLm9yZwpiQGV2aWwub3Jn?=\r\n", "join news\r\n", "<none>",
       {{"", std::string(kReport) + "List server command error: news"}}},
      {"a name holding ';' adds no line", none, "<none>", kCarl, "join news, a@r.org, x;7\r\n", "<none>",
       {{carl, std::string(kReport) + "List server command error: news, a@r.org, x;7"}}},
      {"the allowed-subscribers file", none, "<none>", kCarl, "join staff\r\n", "<none>",
       {{carl, std::string(kReport) + "User Carl <carl@remote.org> is not an allowed subscriber for the mailing "
                                      "list: staff@example.com"}}},
      {"commands in the subject", [](store::UserRecord& r) { r.SetBool(lo::kFromSubject, true); }, "<none>",
       std::string(kCarl) + "Subject: =?utf-8?Q?JOIN_news?=\r\n", "help\r\n", "Carl <carl@remote.org>\r\n",
       {{carl, joined}}},
      {"a quiet server answers HELP, LISTS, WHICH and RECIPIENTS only",
       [](store::UserRecord& r) { r.SetBool(lo::kQuiet, true); }, "<none>", kCarl,
       "join news\r\nhelp\r\nlists\r\nwhich\r\nrecipients news\r\nleave nolist\r\nbogus\r\n",
       "Carl <carl@remote.org>\r\n",
       {{carl, std::string(kReport) + "HELP; LISTS; Carl <carl@remote.org>; news@example.com"}}},
  };
  // Cases edit the fixture's record in place, so it is restored from this copy on every pass.
  // Otherwise a quiet server or a withdrawn right would leak into the next case.
  const store::UserRecord original = server_;
  for (const Case& c : cases) {
    server_ = original;
    c.server(server_);
    SetMembers("news.txt", c.before);
    // The callback changes the connection before the list server reads it, which is how a case
    // gets its own envelope sender.
    const auto reports = Send(c.head, c.body, [&](Connection& conn) {
      if (!c.envelope.empty()) conn.sender = c.envelope;
    });
    EXPECT_EQ(Members("news.txt"), c.after) << c.why;
    // An ASSERT, because the loop below indexes c.reports with the position in `reports`; with
    // more reports than expected it would read past the end.
    ASSERT_EQ(reports.size(), c.reports.size()) << c.why;
    for (size_t i = 0; i < reports.size(); ++i) {
      if (!c.reports[i].to.empty()) {
        EXPECT_EQ(reports[i].recipients, c.reports[i].to) << c.why << " #" << i;
      }
      if (!c.reports[i].subject.empty()) {
        EXPECT_EQ(Subject(reports[i]), c.reports[i].subject) << c.why << " #" << i;
      }
      // Reports go out with the null envelope sender, so a report that can't be delivered causes
      // no bounce back to the list server.
      EXPECT_EQ(reports[i].sender, "<>") << c.why;
    }
  }
}

TEST_F(ListServerTest, BuiltInHelpIsTheGolden) {
  // The span holds the lines without their line ends, so the count is checked apart from the text
  // of the composed report.
  EXPECT_EQ(BuiltInListHelp().size(), 76u);
  const auto reports = Send(kCarl, "HELP\r\n");
  ASSERT_EQ(reports.size(), 1u);
  // Body returns all that follows the header, including the closing "." line, so the golden file
  // has to hold that line too.
  EXPECT_EQ(Body(reports[0]), base::ReadFileForTest(MAILSUITE_LIST_HELP_GOLDEN));
  // A help file replaces it, dot-stuffed.
  server_.SetText(lo::kHelpFiles, 255, "help.txt;confirm.txt");
  base::WriteFileForTest(config() + "/help.txt", "Ask the owner.\n.\n");
  const auto own = Send(kCarl, "HELP\r\n");
  ASSERT_EQ(own.size(), 1u);
  // The file's bare LF ends become CR LF and its "." line becomes "..". The last "." is the
  // message's own end and must remain the only line of a single dot.
  EXPECT_EQ(Body(own[0]), "Ask the owner.\r\n..\r\n.\r\n");
}

TEST_F(ListServerTest, ReportBodies) {
  SetMembers("news.txt", "Carl <carl@remote.org>;4\r\nx@r.org;2\r\n<y@r.org>;3\r\nann@example.com\r\n");
  SetMembers("staff.txt", "carl@remote.org\r\n");
  // Commands take effect in the order of their lines. RECIPIENTS stands before the JOIN and the
  // LEAVE, so its answer shows neither of their changes.
  auto m = Send(kCarl, "lists\r\nwhich\r\nrecipients news\r\njoin news, z@r.org\r\nleave news, x@r.org\r\n");
  // One message to the sender with the five reports; the addresses the
  // JOIN and the LEAVE named get theirs on their own.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].recipients, "<carl@remote.org>;");
  EXPECT_EQ(m[1].recipients, "<z@r.org>;");
  EXPECT_EQ(m[2].recipients, "<x@r.org>;");
  auto r = Pieces(m);
  ASSERT_EQ(r.size(), 7u);
  EXPECT_EQ(r[0].body,
            "All public mailing lists served by this list server: List Server <lists@example.com>\r\n\r\n"
            "News <news@example.com>\r\nStaff <staff@example.com>\r\n.\r\n");
  EXPECT_EQ(r[1].body,
            "List of all subscribed mailing lists for: Carl <carl@remote.org>\r\n\r\n"
            "News <news@example.com>\r\nStaff <staff@example.com>\r\n.\r\n");
  EXPECT_EQ(r[2].body,
            "All members of the mailing list: news@example.com\r\n\r\n"
            "carl@remote.org\r\ny@r.org\r\nann@example.com\r\n\r\nMembers total: 3\r\n.\r\n");
  // The welcome file's line with a leading dot goes out with that dot doubled, so that a receiver
  // can't take it for the end of the message.
  EXPECT_EQ(r[3].body,
            "User <z@r.org> has been successfully subscribed to the mailing list: news@example.com\r\n\r\n"
            "Welcome to the news.\r\n..A dotted line\r\n.\r\n");
  EXPECT_EQ(r[4].body,
            "User <x@r.org> has been successfully unsubscribed from the mailing list: news@example.com\r\n\r\n"
            "Goodbye.\r\n.\r\n");
  // The reports to the named addresses carry the same body as the matching piece of the sender's
  // report, welcome and goodbye text included.
  EXPECT_EQ(r[5].body, r[3].body);
  EXPECT_EQ(r[6].body, r[4].body);
  EXPECT_EQ(r[2].subject, std::string(kReport) + "news@example.com");
  // Built from the list server's display name, its primary alias and the domain the message was
  // sent to.
  EXPECT_NE(m[0].text.find("\r\nFrom: List Server <lists@example.com>\r\n"), std::string::npos) << m[0].text;

  // A served-lists file: LISTS gives its lines, WHICH tests the flags.
  server_.SetText(lo::kMembers, 255, "served.txt");
  base::WriteFileForTest(config() + "/served.txt", "news@example.com\r\nother@example.org\r\n");
  // Flags 2 again: Carl is in this file, yet the WHICH answer below leaves the list out, just as
  // RECIPIENTS leaves out such a member.
  SetMembers("other.txt", "carl@remote.org;2\r\n");
  r = Pieces(Send(kCarl, "lists\r\nwhich carl@remote.org\r\njoin other@example.org, q@r.org\r\n"));
  ASSERT_EQ(r.size(), 4u);
  // Compares from the empty line behind the heading, so only the lines taken from the served file
  // count.
  EXPECT_EQ(r[0].body.substr(r[0].body.find("\r\n\r\n")), "\r\n\r\nnews@example.com\r\nother@example.org\r\n.\r\n");
  EXPECT_EQ(r[1].body, "List of all subscribed mailing lists for: carl@remote.org\r\n\r\nnews@example.com\r\n.\r\n");
  // Without a served file this JOIN would be answered with "No such mailing list", as
  // CommandScripts shows for the same list. Being named in the file is what makes a list of
  // another domain reachable.
  EXPECT_EQ(Members("other.txt"), "carl@remote.org;2\r\n<q@r.org>\r\n");

  // Owners told of subscriptions (bit 1) and changes (bit 2), not named in To.
  AddList("example.com", "team", [](store::UserRecord& rec) {
    rec.SetText(lo::kMembers, 255, "team.txt");
    rec.SetByte(lo::kOwnerReports, 3);
    rec.SetText(lo::kOwners, 255, "boss@example.com");
  });
  // The served file does not name "team", so it is switched off again before the commands for that
  // list.
  server_.SetText(lo::kMembers, 255, "");
  m = Send(kCarl, "join team\r\n");
  ASSERT_EQ(m.size(), 1u);
  // With a single command the owner shares the sender's report. The owner appears in the envelope
  // recipients only, which the To check on the next line confirms.
  EXPECT_EQ(m[0].recipients, "<carl@remote.org>;<boss@example.com>;");
  EXPECT_NE(m[0].text.find("\r\nTo: <carl@remote.org>\r\n"), std::string::npos) << "the mailbox the report goes to";
  // NORMAL changes Carl's existing line and LEAVE names an address that is not listed. As there
  // are two commands, the owner's notice can no longer ride on the sender's report and becomes a
  // message of its own.
  m = Send(kCarl, "normal team\r\nleave team, x@r.org\r\n");
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].recipients, "<carl@remote.org>;") << "the sender's one report";
  EXPECT_EQ(m[1].recipients, "<boss@example.com>;") << "the owners' report of the change";
  EXPECT_EQ(m[2].recipients, "<x@r.org>;") << "a refusal goes to no owner";
}

// Member kind 1 takes the members from the accounts of the list's own domain, so zed in
// example.org must not appear. This form of the answer has no "Members total" line.
TEST_F(ListServerTest, RecipientsOfAccountLists) {
  AddList("example.com", "all", [](store::UserRecord& r) { r.SetByte(lo::kMemberKind, 1); });
  AddUser("example.org", "zed");
  const auto r = Send(kCarl, "recipients all\r\n");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(Body(r[0]), "All members of the mailing list: all@example.com\r\n\r\nann@example.com\r\nbob@example.com\r\n.\r\n");
}

// Checks the reports with a parser that shares no code with the server, so a header this code both
// writes and reads wrongly would still be noticed.
TEST_F(ListServerTest, ReportsAreReadByPythonsEmail) {
  SetMembers("news.txt", "x@r.org;1\r\n");
  // One report per command, and the seven reports of one message as one.
  std::vector<CapturingNeighbours::Message> r;
  // The order matters twice. DIGEST needs the member line the JOIN before it wrote, and the checks
  // below rely on the JOIN being at index 4.
  for (const char* command : {"help", "lists", "which", "recipients news", "join news", "digest news", "bogus x"}) {
    auto one = Send(std::string(kCarl) + "Reply-To: Akos Kovacs <akos@remote.org>\r\n", std::string(command) + "\r\n");
    ASSERT_EQ(one.size(), 1u) << command;
    r.push_back(one[0]);
  }
  // Puts the members file back to its first state. Without this the joined message's JOIN would
  // find Akos already subscribed and its subject would differ from the single report's.
  SetMembers("news.txt", "x@r.org;1\r\n");
  auto all = Send(std::string(kCarl) + "Reply-To: Akos Kovacs <akos@remote.org>\r\n",
                  "help\r\nlists\r\nwhich\r\nrecipients news\r\njoin news\r\ndigest news\r\nbogus x\r\n");
  ASSERT_EQ(all.size(), 1u);
  r.push_back(all[0]);
  for (size_t i = 0; i < r.size(); ++i) {
    // Each report gets its own file, so all eight can be looked at after a failure while the
    // test's folder still exists.
    const std::string file = root() + "/report" + std::to_string(i) + ".eml";
    base::WriteFileForTest(file, r[i].text);
    std::string out;
    ASSERT_EQ(RunCapturing({MAILSUITE_PYTHON, MAILSUITE_LIST_REPORTS_CHECK, file}, &out), 0) << out;
    // The script prints the decoded subject on its first line. Comparing up to the first line end
    // also shows that the subject decodes to a single line.
    EXPECT_EQ(out.substr(0, out.find('\n')), "subject=" + Subject(r[i])) << out;
    EXPECT_NE(out.find("\nfrom=List Server <lists@example.com>\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nto=akos@remote.org\n"), std::string::npos) << out;
    // Index 4 is the JOIN on its own and index 7 the joined report; these two contain the welcome
    // text.
    if (i == 4 || i == 7) {
      // Drops the CRs so that the pattern can be written with LF only. The dotted line is expected
      // with one dot here, because the script undoes the doubling.
      std::erase(out, '\r');
      EXPECT_NE(out.find("\n\nWelcome to the news.\n.A dotted line\n"), std::string::npos) << out;
    }
  }
  const std::vector<Piece> pieces = Pieces(all);
  ASSERT_EQ(pieces.size(), 7u);
  // Compares the seven pieces with the seven single reports, entries 0 to 6 of r. Entry 7 is the
  // joined report itself and is left out.
  for (size_t i = 0; i < pieces.size(); ++i) EXPECT_EQ(pieces[i].subject, Subject(r[i])) << i;
}

class ListServerFilterTest : public ListServerFixture {
 protected:
  // Reads ann's filter file as it is on disk. The marker keeps a missing file apart from an empty
  // one.
  std::string Filter() const {
    const std::string f = MailboxDir("example.com", "ann") + "/filter.dat";
    return base::ExistsForTest(f) ? base::ReadFileForTest(f) : "<none>";
  }
  // Signed in as ann.
  std::function<void(Connection&)> AsAnn() {
    // Sets both login flags and the account record. The flags alone do not give rights over ann's
    // list: the test below sets them with bob's account and is refused.
    return [this](Connection& c) {
      c.authenticated = true;
      c.local_sender = true;
      ASSERT_TRUE(store::FindUserByAddress("ann@example.com", c.sender_account, true));
    };
  }
};

TEST_F(ListServerFilterTest, BlackAndWhiteListEntries) {
  const std::string ann = "From: Ann <ann@example.com>\r\n";
  // Holds what an edit must preserve: a comment line, an entry with text behind it and lines of
  // other forms. The last line has no line end, so adding an entry must first end it; otherwise
  // the new entry would be glued to "*@bad.org".
  base::WriteFileForTest(MailboxDir("example.com", "ann") + "/filter.dat",
                         "# mine\r\n1:friend@x.org\r\n0:Spam@X.com ; old\r\n3\r\n*@bad.org");
  auto r = Send(ann, "wl spam@x.com\r\nbl Spam@X.com\r\n", AsAnn());
  ASSERT_EQ(r.size(), 1u) << "one report for the message";
  ASSERT_EQ(Pieces(r).size(), 2u);
  EXPECT_EQ(Pieces(r)[1].subject, std::string(kReport) + "Spam@X.com");
  EXPECT_EQ(Filter(), "# mine\r\n1:friend@x.org\r\n0:Spam@X.com ; old\r\n3\r\n*@bad.org\r\n0:spam@x.com\r\n");
  // The empty second item means the sender's own mailbox, and the third, "remove", deletes the
  // entry instead of adding it. Only the line the commands above added goes; the one with text
  // behind it stays.
  r = Send(ann, "bl spam@x.com, , remove\r\n", AsAnn());
  EXPECT_EQ(Filter(), "# mine\r\n1:friend@x.org\r\n0:Spam@X.com ; old\r\n3\r\n*@bad.org\r\n");

  // A forged WL (the From field only) changes nothing.
  r = Send(ann, "wl evil@x.com\r\n");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(Subject(r[0]), std::string(kReport) + "You do not have the sufficient rights to perform the command: WL");
  // Nor does one signed in as another account.
  r = Send(ann, "wl evil@x.com\r\n", [](Connection& c) {
    c.authenticated = c.local_sender = true;
    ASSERT_TRUE(store::FindUserByAddress("bob@example.com", c.sender_account, true));
  });
  // at() throws when no report came, which fails this test; operator[] on an empty vector would be
  // undefined.
  EXPECT_EQ(Subject(r.at(0)), std::string(kReport) + "You do not have the sufficient rights to perform the command: WL");
  // A non-owner naming another account.
  r = Send(ann, "bl evil@x.com, bob@example.com\r\n", AsAnn());
  // Refused as a command error and not as a missing right: ann may use BL, but only for her own
  // mailbox.
  EXPECT_EQ(Subject(r.at(0)), std::string(kReport) + "List server command error: evil@x.com, bob@example.com");
  // An entry with an encoded line break is no address pattern: refused,
  // nothing written.
  const std::string kept = Filter();
  // Decoded, the subject is "wl a", a line break, and "0:*@x.org". Written as it stands, it would
  // put a second entry into the file that blacks out a whole domain.
  r = Send("From: ann@example.com\r\nSubject: =?utf-8?Q?wl_a=0D=0A0:*@x.org?=\r\n", "",
           [&](Connection& c) {
             // Set inside the callback, so the server record changes just for this Send; the line
             // after it switches the setting off. Left on, the commands in the message bodies
             // below would be ignored.
             server_.SetBool(lo::kFromSubject, true);
             AsAnn()(c);
           });
  server_.SetBool(lo::kFromSubject, false);
  EXPECT_EQ(Filter(), kept);
  // The owner may edit any mailbox's list without signing in, when the
  // envelope sender is the owner's too.
  const std::string before = Filter();
  // Sets the envelope sender and nothing else: no login and no account. Owner rights come from
  // From and envelope agreeing.
  auto as_owner = [](Connection& c) { c.sender = "<owner@example.com>"; };
  r = Send("From: owner@example.com\r\n", "whitelist news@y.org, ann@example.com\r\n", as_owner);
  // The long word WHITELIST does the same as WL, and the second item chooses the mailbox. The
  // entry is added behind everything that was there.
  EXPECT_EQ(Filter(), before + "1:news@y.org\r\n");
  // A forged owner From with another envelope sender changes no file.
  const std::string owned = Filter();
  r = Send("From: owner@example.com\r\n", "whitelist forged@y.org, ann@example.com\r\nbl x@y.org, ann@example.com\r\n");
  EXPECT_EQ(Filter(), owned);
  // Each of the two refused commands still gets an answer of its own in the report.
  ASSERT_EQ(Pieces(r).size(), 2u);
  // Nor does an envelope sender that names the owner among other text.
  for (const char* forged : {"<owner@example.com;evil@y.org>", "<evil@y.org;owner@example.com>",
                             "<owner@example.com>evil@y.org", "<owner@example.com;>", "<owner@example.com,evil@y.org>",
                             "<owner@example.com evil@y.org>"}) {
    r = Send("From: owner@example.com\r\n", "whitelist forged@y.org, ann@example.com\r\n",
             [&](Connection& c) { c.sender = forged; });
    EXPECT_EQ(Filter(), owned) << "sender " << forged << " changed the file";
    ASSERT_EQ(r.size(), 1u) << forged;
    EXPECT_NE(Subject(r[0]).find("error"), std::string::npos) << "sender " << forged << ": got " << Subject(r[0]);
  }
  // Entries that are not address patterns are refused whoever asks, and
  // nothing is written.
  const std::string marker = root() + "/marker";
  const std::vector<std::string> hostile = {
      "H=x: %%Exec /usr/bin/touch " + marker + "%%",
      "~cheap",
      "!B~x",
      "$H=x",
      "3:*@x.org",
      "1(F:evil@x.org) *",
      "a b@x.org",
      "%%Include /etc/passwd%%",
      "x\x01y@y.org",
  };
  for (const std::string& entry : hostile) {
    r = Send("From: owner@example.com\r\n", "bl " + entry + ", ann@example.com\r\n", as_owner);
    EXPECT_EQ(Filter(), owned) << entry;
    ASSERT_EQ(r.size(), 1u) << entry;
    // rfind with start 0 can match only at the beginning, so this tests a prefix. The rest of the
    // subject repeats the refused entry.
    EXPECT_EQ(Subject(r[0]).rfind(std::string(kReport) + "List server command error: ", 0), 0u) << Subject(r[0]);
  }
  EXPECT_FALSE(base::ExistsForTest(marker));
  // Wildcard address patterns are entries.
  r = Send("From: owner@example.com\r\n", "bl *@spam?.org, ann@example.com\r\n", as_owner);
  // "*" and "?" are allowed in the address part. The comparison still builds on `owned`, which
  // also shows that no refused entry was added in between.
  EXPECT_EQ(Filter(), owned + "0:*@spam?.org\r\n");
  // Refused by bit 4 for non-owners.
  server_.SetByte(lo::kRefusals, 4);
  r = Send(ann, "wl z@y.org\r\n", AsAnn());
  EXPECT_EQ(Subject(r.at(0)), std::string(kReport) + "You do not have the sufficient rights to perform the command: WL");
}

class ListServerConfirmTest : public ListServerFixture {
 protected:
  // Requests are stamped with local time. A fixed zone without daylight saving keeps the hours the
  // tests advance free of jumps.
  base::ScopedTz tz_{"UTC0"};
  base::ManualClock clock_;
  // Must be declared after clock_: it refers to that clock, and members are built in order and
  // destroyed in reverse, so the override is gone before the clock is.
  base::ScopedClock use_clock_{clock_};
};

TEST_F(ListServerConfirmTest, ModeOneTheSubscriberConfirms) {
  server_.SetByte(lo::kConfirmMode, 1);
  // The digest request is remembered with the pending subscription. No member line is written
  // until the code comes back.
  auto r = Send(kCarl, "join-digest news, a@r.org\r\n");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].recipients, "<a@r.org>;") << "the code goes to the subscriber only";
  const std::string subject = Subject(r[0]);
  // The code stands in square brackets in the report's subject, so a plain reply, which quotes the
  // subject, returns it without the subscriber copying anything.
  const size_t open = subject.find('['), close = subject.find(']');
  ASSERT_NE(close, std::string::npos) << subject;
  const std::string code = subject.substr(open + 1, close - open - 1);
  EXPECT_NE(Body(r[0]).find("Please, reply to this message"), std::string::npos);
  EXPECT_EQ(Members("news.txt"), "<none>");

  // Carl has the code but is not the member; a guessed code does nothing.
  EXPECT_EQ(Send(kCarl, "", nullptr).size(), 0u);
  // A code that was never issued gets no answer at all, not even a refusal; the same holds for the
  // real code from the wrong sender.
  EXPECT_EQ(Send("From: a@r.org\r\nSubject: Re: in.tmp-0000000000000000\r\n", "").size(), 0u);
  EXPECT_EQ(Send(std::string(kCarl) + "Subject: Re: " + subject + "\r\n", "").size(), 0u);
  EXPECT_EQ(Members("news.txt"), "<none>");
  // Still inside the period of validity; the owners' test below finds a request expired after 24
  // hours.
  clock_.Advance(std::chrono::hours(23));
  // The confirming address is compared without regard to case. The "join news" in the body would
  // make a second report if the reply were also read for commands.
  r = Send("From: A <A@R.ORG>\r\nSubject: Re: " + subject + "\r\n", "join news\r\n");
  ASSERT_EQ(r.size(), 1u) << "the reply runs no command";
  // Flags 4 come from the JOIN-DIGEST made 23 hours earlier, and the address is the stored one,
  // not the spelling used in the reply.
  EXPECT_EQ(Members("news.txt"), "<a@r.org>;4\r\n");
  EXPECT_EQ(r[0].recipients, "<a@r.org>;");
  EXPECT_EQ(Subject(r[0]), std::string(kReport) + "User a@r.org has been successfully subscribed to the mailing list: "
                                                  "news@example.com");
  // The made-up code above has a "-" as well, so it was at least close to a real one in form.
  EXPECT_NE(code.find('-'), std::string::npos);
}

// Two requests for one address made before either is confirmed: the
// first confirmation adds the member line, the second adds none and says so.
TEST_F(ListServerConfirmTest, TwoConfirmationsOfOneAddressAddOneLine) {
  server_.SetByte(lo::kConfirmMode, 1);
  std::vector<std::string> subjects;
  for (int i = 0; i < 2; ++i) {
    // The second request is accepted while the first is pending, because the address is not a
    // member yet.
    auto r = Send(kCarl, "join news, a@r.org\r\n");
    ASSERT_EQ(r.size(), 1u);
    subjects.push_back(Subject(r[0]));
  }
  ASSERT_NE(subjects[0], subjects[1]) << "each request has its own code";
  auto first = Send("From: a@r.org\r\nSubject: Re: " + subjects[0] + "\r\n", "");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(Members("news.txt"), "<a@r.org>\r\n");
  auto second = Send("From: a@r.org\r\nSubject: Re: " + subjects[1] + "\r\n", "");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(Members("news.txt"), "<a@r.org>\r\n") << "got a second line for one address";
  EXPECT_NE(Subject(second[0]).find("a@r.org"), std::string::npos) << Subject(second[0]);
  // The second code is answered, but the report must not claim a new subscription.
  EXPECT_EQ(Subject(second[0]).find("successfully subscribed"), std::string::npos) << Subject(second[0]);
}

TEST_F(ListServerConfirmTest, ModeTwoTheOwnersConfirm) {
  server_.SetByte(lo::kConfirmMode, 2);
  // The empty item before ";" sets no help file; only the confirmation template is named.
  server_.SetText(lo::kHelpFiles, 255, ";confirm.txt");
  base::WriteFileForTest(config() + "/confirm.txt", "Somebody wants in.\r\n");
  auto r = Send(kCarl, "join news\r\n");
  ASSERT_EQ(r.size(), 1u);
  // In this mode the code goes to the owners alone. Carl gets nothing until an owner has
  // confirmed.
  EXPECT_EQ(r[0].recipients, "<owner@example.com>;");
  EXPECT_EQ(Body(r[0]), "Somebody wants in.\r\n.\r\n") << "the template's lines only";
  const std::string subject = Subject(r[0]);
  EXPECT_EQ(Send(std::string(kCarl) + "Subject: " + subject + "\r\n", "").size(), 0u) << "no owner";
  // Exactly 24 hours already counts as expired, whereas 23 hours in the test for mode 1 do not.
  clock_.Advance(std::chrono::hours(24));
  EXPECT_EQ(Send("From: owner@example.com\r\nSubject: " + subject + "\r\n", "").size(), 0u) << "expired";
  r = Send(kCarl, "join news\r\n");
  const std::string again = "From: owner@example.com\r\nSubject: Re: " + Subject(r.at(0)) + "\r\n";
  // The refused try must not use up the code: the same message is sent again below with the right
  // envelope sender and succeeds.
  EXPECT_EQ(Send(again, "").size(), 0u) << "the owner's From with another envelope sender confirms nothing";
  EXPECT_EQ(Members("news.txt"), "<none>");
  r = Send(again, "", [](Connection& c) { c.sender = "<owner@example.com>"; });
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(Members("news.txt"), "Carl <carl@remote.org>\r\n");
  // The final report goes to the new member, not to the owner who confirmed.
  EXPECT_EQ(r[0].recipients, "<carl@remote.org>;");
  EXPECT_EQ(ReadConfirmationRecords(base::ReadFileForTest(config() + "/lists.cfl")).size(), 0u)
      << "the used record and the expired one are dropped";
}

// A members line names exactly the address that confirmed: a join whose
// address part names several addresses, or whose name holds what the
// members file's reader cuts (a comment marker) or a control character, is
// refused with a notice to the sender; nothing is stored and no code goes
// out. The control subscribes the address that got the code, and only it.
TEST_F(ListServerConfirmTest, AMembersLineHoldsTheAddressThatConfirmed) {
  server_.SetByte(lo::kConfirmMode, 1);
  const char* refused[] = {
      "join news, carl@remote.org, victim@other.org #",
      "join news, carl@remote.org, victim@other.org // x",
      "join news, carl@remote.org, victim@other.org /* x */",
      "join news, carl@remote.org victim@other.org",
      "join news, <carl@remote.org> <victim@other.org>",
      "join news, carl@remote.org (x) victim@other.org",
      "join news, carl@remote.org, x@y <victim@other.org>",
      "join news, carl",
  };
  for (const char* body : refused) {
    auto r = Send(kCarl, std::string(body) + "\r\n");
    ASSERT_EQ(r.size(), 1u) << body;
    EXPECT_EQ(r[0].recipients, "<carl@remote.org>;") << body << ": the notice goes to the sender";
    EXPECT_EQ(Subject(r[0]).find("Please"), std::string::npos) << body;
    // strchr finds the blank behind the command word, so this is the argument text as sent. The
    // notice must quote it whole, so that the sender can tell which line was refused.
    EXPECT_NE(Subject(r[0]).find(std::strchr(body, ' ') + 1), std::string::npos) << body << ": " << Subject(r[0]);
    // A missing file and a file without records are both fine. The existence test comes first so
    // that a missing file is not read.
    EXPECT_FALSE(base::ExistsForTest(config() + "/lists.cfl") &&
                 !ReadConfirmationRecords(base::ReadFileForTest(config() + "/lists.cfl")).empty())
        << body << ": a confirmation was stored";
  }
  // A requester whose Reply-To decodes to two lines, or names two addresses.
  for (const char* head : {"From: carl@remote.org\r\nReply-To: =?utf-8?q?carl@remote.org=0D=0Avictim@other.org?=\r\n",
                           "From: carl@remote.org\r\nReply-To: carl@remote.org, victim@other.org\r\n"}) {
    auto r = Send(head, "join news\r\n");
    ASSERT_EQ(r.size(), 1u) << head;
    EXPECT_EQ(Subject(r[0]).find("Please"), std::string::npos) << head;
  }
  EXPECT_EQ(Members("news.txt"), "<none>");

  // The control: the code goes to the address of the line, which confirms.
  auto r = Send(kCarl, "join news, carl@remote.org, Carl C\r\n");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].recipients, "<carl@remote.org>;");
  r = Send("From: carl@remote.org\r\nSubject: Re: " + Subject(r[0]) + "\r\n", "");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(Members("news.txt"), "Carl C <carl@remote.org>\r\n");
  // Reads the written line back with the members file's own parser, in order to show that mail
  // will go to the address that confirmed and not to a part of the name.
  EXPECT_EQ(ParseMemberLine("Carl C <carl@remote.org>", true).member, "carl@remote.org");
}

// A leave or change names one address too.
TEST_F(ListServerTest, ALeaveNamingSeveralAddressesIsRefused) {
  SetMembers("news.txt", "a@r.org\r\nb@r.org\r\n");
  // Two addresses parted by a blank, two parted by a comment, and one followed by a comment mark.
  // DIGEST stands for the commands that change a member.
  for (const char* body : {"leave news, a@r.org b@r.org", "leave news, a@r.org (c) b@r.org", "digest news, <a@r.org> #"}) {
    auto r = Send(kCarl, std::string(body) + "\r\n");
    ASSERT_EQ(r.size(), 1u) << body;
    EXPECT_NE(Subject(r[0]).find(std::strchr(body, ' ') + 1), std::string::npos) << body << ": " << Subject(r[0]);
    EXPECT_EQ(Members("news.txt"), "a@r.org\r\nb@r.org\r\n") << body;
  }
  (void)Send(kCarl, "leave news, a@r.org\r\n");
  EXPECT_EQ(Members("news.txt"), "b@r.org\r\n") << "the control";
}

// No list is a member of a list: the list's own address in any spelling,
// another list or the list server are refused; nothing is written.
TEST_F(ListServerTest, ListsOfThisServerCannotJoin) {
  // A name without a domain is completed before the check, so "news" is the list itself. Lists of
  // another domain of this server are refused as well, and a display name in front makes no
  // difference.
  const char* refused[] = {"join news, news@example.com", "join news, NEWS@Example.COM", "join news, news",
                           "join news, lists@example.com", "join news, other@example.org",
                           "join news, Staff <STAFF@example.com>"};
  for (const char* body : refused) {
    auto r = Send(kCarl, std::string(body) + "\r\n");
    ASSERT_EQ(r.size(), 1u) << body;
    EXPECT_EQ(r[0].recipients, "<carl@remote.org>;") << body;
    EXPECT_EQ(Subject(r[0]).find("successfully"), std::string::npos) << body << ": " << Subject(r[0]);
    EXPECT_EQ(Members("news.txt"), "<none>") << body;
  }
  // Nor does a list join by sending the command itself.
  (void)Send("From: news@example.com\r\n", "join news\r\n");
  EXPECT_EQ(Members("news.txt"), "<none>");
  (void)Send(kCarl, "join news, z@r.org\r\n");
  EXPECT_EQ(Members("news.txt"), "<z@r.org>\r\n") << "the control";
}

// Automatic mail carries no commands and gets no answer: an automatic
// reply or report, bulk or list mail, a bounce, mail from a list of this
// server or from its own automatic address.
TEST_F(ListServerTest, AutomaticMailIsNotAnswered) {
  // The first three rows are told apart by a header, the last three only by their envelope sender.
  const struct {
    const char* head;
    const char* sender;
  } cases[] = {
      {"From: carl@remote.org\r\nAuto-Submitted: auto-replied\r\n", "<carl@remote.org>"},
      {"From: carl@remote.org\r\nPrecedence: bulk\r\n", "<carl@remote.org>"},
      {"From: carl@remote.org\r\nList-Id: <x.remote.org>\r\n", "<carl@remote.org>"},
      {"From: carl@remote.org\r\n", "<>"},
      {"From: carl@remote.org\r\n", "<news@example.com>"},
      {"From: carl@remote.org\r\n", "<Mailer-Daemon@example.com>"},
  };
  for (const auto& c : cases) {
    // HELP is included because it is answered even by a quiet server, so no report at all means
    // the message was dropped before its commands were read.
    const auto r = Send(c.head, "join news\r\nhelp\r\n", [&](Connection& conn) { conn.sender = c.sender; });
    EXPECT_TRUE(r.empty()) << c.head << c.sender;
    EXPECT_EQ(Members("news.txt"), "<none>") << c.head << c.sender;
  }
  EXPECT_EQ(Send(kCarl, "join news\r\n").size(), 1u) << "the control";
  EXPECT_EQ(Members("news.txt"), "Carl <carl@remote.org>\r\n");
}

// The requests of one message are written in one rewrite of the
// confirmation file; past the limit per address the sender (never the
// named address) gets a notice and nothing is stored. The codes go out
// one to each address named, the notices in the sender's one report.
TEST_F(ListServerConfirmTest, TheRequestsOfOneMessageAreOneBoundedWrite) {
  server_.SetByte(lo::kConfirmMode, 1);
  std::string body;
  for (int i = 0; i < 4; ++i) body += "join news, m" + std::to_string(i) + "@r.org\r\n";
  // Two requests more than one address may have pending; exactly these two must be refused.
  for (int i = 0; i < kMaxPendingPerAddress + 2; ++i) body += "join news, victim@other.org\r\n";
  // Keeps this test meaningful when a limit is changed: with more lines than one message may
  // carry, the command limit would cut some off and the counts below would be wrong.
  static_assert(4 + kMaxPendingPerAddress + 2 <= kMaxCommandsPerMessage);
  // Non-blocking, so that collecting the events ends when none are left instead of waiting for
  // more.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Watches for a file renamed into the folder and for a file closed after writing, so a rewrite
  // is seen whichever of the two ways puts lists.cfl in place.
  ASSERT_GE(::inotify_add_watch(watch, config().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
  auto r = Send(kCarl, body);
  const std::vector<std::string> events = base::InotifyNamesForTest(watch);
  EXPECT_EQ(std::count(events.begin(), events.end(), "lists.cfl"), 1) << "one rewrite for the message";
  // Four codes to m0 to m3, kMaxPendingPerAddress codes to the one repeated address, and one
  // report to Carl that holds both notices.
  ASSERT_EQ(r.size(), 4u + kMaxPendingPerAddress + 1);
  int to_victim = 0, refusals = 0, to_carl = 0;
  for (const auto& m : r) {
    if (m.recipients == "<victim@other.org>;") ++to_victim;
    if (m.recipients == "<carl@remote.org>;") ++to_carl;
  }
  for (const Piece& p : Pieces(r)) {
    // The refusals are looked for in the pieces, since the joined report has both of them in one
    // message.
    if (p.subject.find("Too many") == std::string::npos) continue;
    ++refusals;
    EXPECT_EQ(p.to, "<carl@remote.org>;") << "the notice goes to the sender";
  }
  EXPECT_EQ(to_victim, kMaxPendingPerAddress);
  EXPECT_EQ(to_carl, 1);
  EXPECT_EQ(refusals, 2);
  EXPECT_EQ(ReadConfirmationRecords(base::ReadFileForTest(config() + "/lists.cfl")).size(), 4u + kMaxPendingPerAddress);
}

// A confirmation confirms exactly the address that was checked and got the
// code: an address too long for the record whole is refused at the JOIN
// (nothing stored, no code sent), so the first 127 bytes of it, another
// domain's mailbox, can confirm nothing. One that fits confirms from itself.
TEST_F(ListServerConfirmTest, AnAddressTooLongForItsRecordIsRefusedNeverCut) {
  server_.SetByte(lo::kConfirmMode, 1);
  // 108 letters and the 19 bytes of "@victim.example.org" make 127. The sizes are asserted because
  // the test proves nothing if they drift.
  const std::string prefix = std::string(108, 'a') + "@victim.example.org";  // 127 bytes, another mailbox
  ASSERT_EQ(prefix.size(), 127u) << "what a record's member line holds";
  // 14 more bytes give 141. The first 127 of them are a complete address of another mailbox, which
  // is what a cut would have stored.
  const std::string long_address = prefix + ".attackers.net";
  ASSERT_EQ(long_address.size(), 141u);
  auto r = Send("From: " + long_address + "\r\n", "join news\r\n");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].recipients, "<" + long_address + ">;") << "a notice to the sender";
  EXPECT_NE(Subject(r[0]).find("too long"), std::string::npos) << Subject(r[0]);
  EXPECT_TRUE(!base::ExistsForTest(config() + "/lists.cfl") ||
              ReadConfirmationRecords(base::ReadFileForTest(config() + "/lists.cfl")).empty());
  // Whatever code the cut address quotes, nothing joins.
  (void)Send("From: " + prefix + "\r\nSubject: Re: " + Subject(r[0]) + "\r\n", "");
  EXPECT_EQ(Members("news.txt"), "<none>");

  // The control: 103 bytes are stored whole and confirm from themselves.
  const std::string fits = std::string(84, 'b') + "@victim.example.org";
  ASSERT_EQ(fits.size(), 103u);
  r = Send("From: " + fits + "\r\n", "join news\r\n");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].recipients, "<" + fits + ">;");
  r = Send("From: " + fits + "\r\nSubject: Re: " + Subject(r[0]) + "\r\n", "");
  ASSERT_EQ(r.size(), 1u);
  const std::vector<std::string> lines = base::SplitTextLines(Members("news.txt"));
  // From carried no name, so the member line is the bare address. Looking for a whole line also
  // rules out a shortened one.
  EXPECT_NE(std::find(lines.begin(), lines.end(), fits), lines.end()) << Members("news.txt");
}

// 20 forged messages of 50 JOINs each (Reply-To a third party, 50 other
// addresses): each makes at most one report to its Reply-To and at most
// kMaxCommandsPerMessage code mails, and a real subscriber's JOIN after
// them gets its code, also with the list's pending requests at the limit.
TEST_F(ListServerConfirmTest, AFloodOfForgedJoinsNeitherFloodsNorLocksOut) {
  server_.SetByte(lo::kConfirmMode, 1);
  // The control: a JOIN before the flood gets its code.
  auto early = Send("From: early@remote.org\r\n", "join news\r\n");
  ASSERT_EQ(early.size(), 1u);
  EXPECT_NE(Subject(early[0]).find("added for the confirmation"), std::string::npos) << Subject(early[0]);
  for (int m = 0; m < 20; ++m) {
    std::string body;
    // The 1000 addresses are all different, so the limit per address does not come into play; what
    // holds the number of mails down is the limit on commands per message.
    for (int i = 0; i < 50; ++i)
      body += "join news, t" + std::to_string(m) + "_" + std::to_string(i) + "@third.example\r\n";
    const auto r = Send("From: forger@remote.org\r\nReply-To: victim@other.org\r\n", body, nullptr,
                        "flood" + std::to_string(m) + ".tmp");
    size_t to_reply = 0, codes = 0;
    for (const auto& msg : r) {
      if (msg.recipients == "<victim@other.org>;") {
        ++to_reply;
      } else if (Subject(msg).find("added for the confirmation") != std::string::npos) {
        ++codes;
      } else {
        // A report that is neither the one to the Reply-To address nor a code fails the test, so
        // mail of another kind can't slip past the two counters.
        ADD_FAILURE() << "unexpected " << msg.recipients << " " << Subject(msg);
      }
    }
    EXPECT_LE(to_reply, 1u) << "message " << m;
    EXPECT_LE(codes, static_cast<size_t>(kMaxCommandsPerMessage)) << "message " << m;
  }
  auto r = Send(kCarl, "join news\r\n");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].recipients, "<carl@remote.org>;");
  EXPECT_NE(Subject(r[0]).find("added for the confirmation"), std::string::npos) << Subject(r[0]);

  // With the list's requests at their limit a new one pushes the oldest out.
  {
    // Fills the store directly, because messages would run into the command limit. All entries are
    // gathered first and written by one Commit.
    ConfirmationBatch fill(server_);
    for (int i = 0; i < kMaxPendingPerList; ++i) {
      // Each entry has its own address and code, so neither the limit per address nor a repeated
      // code can refuse it. The time is taken from the manual clock's "now", so none of them is
      // expired.
      ASSERT_EQ(fill.Add("<w" + std::to_string(i) + "@wait.example>", "news@example.com", "w" + std::to_string(i),
                         base::LocalNow()),
                ConfirmationAdd::kStored);
    }
    // Add only collects; until Commit has succeeded the file does not hold the new requests.
    ASSERT_TRUE(fill.Commit());
  }
  r = Send("From: dora@remote.org\r\n", "join news\r\n");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NE(Subject(r[0]).find("added for the confirmation"), std::string::npos) << Subject(r[0]);
  const auto records = ReadConfirmationRecords(base::ReadFileForTest(config() + "/lists.cfl"));
  // One came in and one went out, so the count stays at the limit.
  EXPECT_EQ(records.size(), static_cast<size_t>(kMaxPendingPerList));
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const ConfirmationRecord& c) {
    // The stored line may have flags behind ";", so only its first item is compared with the
    // address.
    return base::StrIndex(c.MemberLine(), 0, ';') == "dora@remote.org";
  }));
  // Confirming shows that the new request is complete and usable, not merely present in the file.
  r = Send("From: dora@remote.org\r\nSubject: Re: " + Subject(r[0]) + "\r\n", "");
  EXPECT_EQ(Members("news.txt"), "dora@remote.org\r\n");
}

// One message answers a bounded number of commands: 2000 "help" lines get
// the first kMaxCommandsPerMessage answered and one line about the rest,
// all in one report.
TEST_F(ListServerTest, CommandsPerMessageAreBounded) {
  std::string body;
  for (int i = 0; i < 2000; ++i) body += "help\r\n";
  const auto reports = Send(kCarl, body);
  ASSERT_EQ(reports.size(), 1u);
  const std::vector<Piece> pieces = Pieces(reports);
  // One piece for each answered command and one more for the notice about the rest.
  ASSERT_EQ(pieces.size(), static_cast<size_t>(kMaxCommandsPerMessage) + 1);
  EXPECT_EQ(pieces[0].subject, std::string(kReport) + "HELP");
  EXPECT_EQ(pieces[0].body, base::ReadFileForTest(MAILSUITE_LIST_HELP_GOLDEN));
  EXPECT_NE(pieces.back().subject.find("the rest were not processed"), std::string::npos) << pieces.back().subject;
  // Exactly the bound: no line about the rest.
  body.clear();
  for (int i = 0; i < kMaxCommandsPerMessage; ++i) body += "help\r\n";
  EXPECT_EQ(Pieces(Send(kCarl, body)).size(), static_cast<size_t>(kMaxCommandsPerMessage));
}

TEST_F(ListServerTest, ConcurrentCommandsLoseNoLine) {
  std::string before;
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 5; ++i) before += "old" + std::to_string(t) + "_" + std::to_string(i) + "@r.org\r\n";
  }
  // Each thread later removes only its own five old lines and adds ten new ones, so the final
  // content does not depend on how the threads interleave.
  SetMembers("news.txt", before);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value, because the loop changes it while the threads run. Each thread also
    // uses its own message file name, so that no thread overwrites another's message.
    threads.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i) {
        std::string body = "join news, new" + std::to_string(t) + "_" + std::to_string(i) + "@r.org\r\n";
        // The first five messages of a thread hold a JOIN and a LEAVE, the other five a JOIN
        // alone; the report count at the end rests on this split.
        if (i < 5) body += "leave news, old" + std::to_string(t) + "_" + std::to_string(i) + "@r.org\r\n";
        (void)Send(kCarl, body, nullptr, "in" + std::to_string(t) + ".tmp");
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // Sets, because the order of the lines depends on the threads. All 40 old lines must be gone and
  // 8 * 10 = 80 new ones present; a rewrite based on a stale read would lose some.
  std::set<std::string> got;
  for (const std::string& l : base::SplitTextLines(Members("news.txt"))) got.insert(l);
  std::set<std::string> want;
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 10; ++i) want.insert("<new" + std::to_string(t) + "_" + std::to_string(i) + "@r.org>");
  }
  EXPECT_EQ(got, want);
  // A message of a JOIN and a LEAVE: the sender's report and one to each
  // address named; of a JOIN alone: one report to both.
  EXPECT_EQ(capture_.messages.size(), 8u * (5u * 3u + 5u * 1u));
}

TEST_F(ListServerTest, AWriteFailingMidLeaveKeepsTheOldFile) {
  std::string before;
  // A line has at least 22 bytes, so 2000 of them exceed 44,000 bytes. The rewritten file is thus
  // far above the 4096 byte limit and must fail partway.
  for (int i = 0; i < 2000; ++i) before += "member" + std::to_string(i) + "@remote.org;4\r\n";
  SetMembers("news.txt", before);
  // The lock file that holds list files between processes stays; it is no
  // temporary.
  auto entries_now = [&] {
    // The lock file may first appear with the command under test, so it is taken out of the count
    // both before and after.
    return base::CountEntriesForTest(config()) - (base::ExistsForTest(config() + "/" + std::string(kListFilesLockName)) ? 1 : 0);
  };
  const int entries = entries_now();
  // The limit is set in a child process because a lowered hard limit can't be raised again without
  // privileges and would spoil the rest of the run.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Writes past 4 KB fail with EFBIG, as on a full disk.
    signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit alike. SIGXFSZ has to be ignored first, since its default action would
    // end the process before write could return the error.
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    const auto r = Send(kCarl, "leave news, member7@remote.org\r\n");
    // _exit skips destructors and exit handlers, so the child does not tear down the folder the
    // parent still uses. The exit status carries the number of reports to the parent.
    _exit(static_cast<int>(r.size()));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit status is valid only for a normal exit; a child ended by a signal stops the test
  // here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "no report of a success that did not happen";
  // EXPECT_TRUE on a comparison, so that a failure does not print both files in full.
  EXPECT_TRUE(Members("news.txt") == before);
  EXPECT_EQ(entries_now(), entries) << "no temporary left";
  // Without the limit the same command works.
  (void)Send(kCarl, "leave news, member7@remote.org\r\n");
  // Exactly the one member's line is missing, which also shows that the failed try left no lock
  // behind.
  EXPECT_EQ(Members("news.txt").size(), before.size() - std::string("member7@remote.org;4\r\n").size());
}

// Goes through the hook that local delivery calls instead of the fixture's Send, so the
// connection, the message file and the recipients are set up by hand.
TEST_F(ListServerTest, TheDeliveryHooksReachTheListServer) {
  Connection conn;
  conn.sender = "<carl@remote.org>";
  conn.message_file = WriteMessage("hook.tmp", std::string(kCarl) + "\r\nhelp\r\n");
  SetRecipients(conn, "<lists@example.com>");
  EXPECT_TRUE(TheDeliveryHooks().DeliverToListServer(conn, server_, "<lists@example.com>"));
  ASSERT_EQ(capture_.messages.size(), 1u);
  EXPECT_TRUE(base::ExistsForTest(conn.message_file)) << "the message stays the caller's";
}

}  // namespace
}  // namespace delivery
