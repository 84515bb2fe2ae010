/*
 * Runs content conditions over small messages written to disk and checks the answers, the text
 * part counts, the removals and how often the message file was opened. A typical test builds a
 * condition list, points a fresh record at it and asks for each condition; the first question runs
 * the scan and the later ones read the result bytes it left in the record. File reads are checked
 * as differences of the process-wide open counter, so a test takes its snapshot before the step it
 * measures. Other tests fill the keys by hand, set tighter limits or feed the scan from a walk of
 * their own.
 */
#include "delivery/filters/part_scan.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "delivery/delivery_for_test.h"
#include "delivery/filters/filter_evaluation.h"

namespace delivery {
namespace {

// True when a descriptor of this process has `path` open.
bool FileIsOpen(const std::string& path) {
  char want[PATH_MAX];
  // The links under /proc/self/fd hold resolved paths, so the wanted path is resolved too before
  // comparing. A path that does not exist cannot be resolved and counts as not open.
  if (realpath(path.c_str(), want) == nullptr) return false;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return false;
  bool open = false;
  while (dirent* e = readdir(d)) {
    char target[PATH_MAX];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink adds no terminating zero, so the target is built from the returned length. Entries
    // that are not links, such as "." and "..", give -1 and are passed over by the n > 0 test.
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == want) open = true;
  }
  closedir(d);
  return open;
}

// Records the removals of attachments and whether the message file was
// still open at each.
class RemovalRecorder : public RecordingNeighbours {
 public:
  // The check has to happen inside this call: by the time the test looks at the recorder the scan
  // is over and the file would be closed in either case. The flag is only ever set, so one early
  // removal is enough to show. An empty notice leaves the entry ending in "|".
  void RemoveAttachments(Connection& conn, std::string_view part_name, std::string_view notice) override {
    removed.push_back(std::string(part_name) + "|" + std::string(notice));
    if (FileIsOpen(conn.message_file)) open_during_removal = true;
  }
  std::vector<std::string> removed;
  bool open_during_removal = false;
};

struct Cond {
  uint8_t header_type;
  uint8_t op;
  std::string pattern;
  uint8_t flags = 0;
};

// A message, the conditions of one record over it and their results.
struct ScanCase {
  std::string message;
  std::vector<Cond> conditions;
  // One entry per condition, in the same order, since the whole vector is compared with what
  // Results returns.
  std::vector<bool> want;
  const char* reason;
};

// Keeps the order of the list, which Results relies on to line answers up with conditions. A
// record stores only the address of its condition list, so a caller that sets ConditionList must
// hold the returned value in a variable that lives as long as the record is asked.
ContentFilterConditions Conditions(const std::vector<Cond>& list) {
  ContentFilterConditions out;
  for (const Cond& c : list) {
    ContentFilterCondition x;
    x.HeaderType = c.header_type;
    x.ContainType = c.op;
    x.Contain = c.pattern;
    x.CaseFlags = c.flags;
    out.push_back(x);
  }
  return out;
}

// Installs one recorder both as the neighbours and as the content checks, after the base fixture
// is set up, so that a test can read the removals from recorder_.
class PartScanTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    SetNeighbours(&recorder_);
    SetContentChecks(&recorder_);
  }
  // Each condition's result over one record, after one scan.
  std::vector<bool> Results(const std::string& message, const std::vector<Cond>& list,
                            ContentFilterRecord* out = nullptr) {
    // The same file name is reused, so each call replaces the message of the call before.
    conn_.message_file = WriteMessage("m.eml", message);
    const ContentFilterConditions conditions = Conditions(list);
    ContentFilterRecord rec;
    rec.ConditionList = &conditions;
    std::vector<bool> results;
    for (const ContentFilterCondition& c : conditions) {
      // The first call collects the keys of the whole list and scans; the following ones find the
      // record scanned and only look up their key.
      results.push_back(MatchPartCondition(conn_, c.HeaderType, c.ContainType, rec, c.Contain, c.CaseFlags));
    }
    // The copy still points to the local condition list, which ends with this function. Callers
    // may read the counts, flags and removal results from it, but must not evaluate conditions
    // with it.
    if (out != nullptr) *out = rec;
    return results;
  }
  Connection conn_;
  RemovalRecorder recorder_;
};

// Three parts inside the multipart: a plain body, setup.exe in Base64 and notes.txt. The last is
// text/plain but carries a name, which makes it an attachment for the counts and for type 6.
const char kTwoAttachments[] =
    "Subject: files\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"xx\"\r\n\r\n"
    "--xx\r\nContent-Type: text/plain\r\n\r\nBody text with quarterly numbers.\r\n"
    "--xx\r\nContent-Type: application/octet-stream; name=\"setup.exe\"\r\n"
    "Content-Disposition: attachment; filename=\"setup.exe\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    "c2NzypP8ZXWwtVduFJYpc91jAMG=\r\n"  // "secret payload words"
    "--xx\r\nContent-Type: text/plain; name=\"notes.txt\"\r\n\r\nattached notes\r\n"
    "--xx--\r\n";

const char kPlain[] = "Subject: plain\r\n\r\nNo attachment here.\r\n";

TEST_F(PartScanTest, PartKeyLayout) {
  // Starts from a non-empty string to show that the key is appended and what was there is kept.
  std::string key = "x";
  BuildPartKey(6, 5, "abc", 3, key);
  EXPECT_EQ(key, std::string("x\1;\6;\5;\3;abc\xFF", 13)) << "negative operator: result byte 1";
  key.clear();
  BuildPartKey(8, 4, "", 0, key);
  // The length is given because the key holds zero bytes: here the result byte and the case flags
  // are both 0, and a plain C string would end at the first byte. The nine bytes are four values,
  // four semicolons and the terminator.
  EXPECT_EQ(key, std::string("\0;\x08;\4;\0;\xFF", 9));

  ContentFilterRecord rec;
  AddPartKeys(Conditions({{2, 4, "subject"}, {6, 4, "a"}, {13, 1, "b"}, {17, 3, ".exe"}, {21, 0, ""}}), rec);
  EXPECT_TRUE(rec.ScanBody && rec.ScanAll && rec.ScanAttachmentNames);
  std::string want;
  BuildPartKey(6, 4, "a", 0, want);
  BuildPartKey(13, 1, "b", 0, want);
  BuildPartKey(17, 3, ".exe", 0, want);
  BuildPartKey(21, 0, "", 0, want);
  EXPECT_EQ(rec.PartResults, want) << "header type 2 has no key";
}

TEST_F(PartScanTest, ConditionsOverMessages) {
  // "inv=" and "oice" stand on separate lines, so "invoice" exists only in the joined window of
  // two decoded lines. The negative operator 5 must see the same join, or it would wrongly keep
  // its starting result of true.
  const std::string qp =
      "Subject: qp\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
      "Please pay the inv=\r\noice today.=\r\n\r\n";
  // Both parts split a word with tags. With flag 2, "bonus" is found in the HTML part, while
  // "invoice" stays hidden in the plain part because its tags are ordinary text there.
  const std::string html =
      "Subject: html\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=a\r\n\r\n"
      "--a\r\nContent-Type: text/plain\r\n\r\nplain <b>in</b>voice\r\n"
      "--a\r\nContent-Type: text/html\r\n\r\n<p>html <b>bo</b>nus</p>\r\n--a--\r\n";
  // The word "cat" occurs nowhere in the raw message, so the type 13 condition on it holds only if
  // the encoded line is decoded before it is tested.
  const std::string uu =
      "Subject: uu\r\n\r\nhere it is\r\nbegin 644 tool.exe\r\n#0V%T\r\n`\r\nend\r\n\r\nafter\r\n";
  const std::string rfc822 =
      "Subject: fw\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=f\r\n\r\n"
      "--f\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner subject\r\nX-Inner: yes\r\n\r\ninner body\r\n--f--\r\n";
  const ScanCase cases[] = {
      {qp, {{6, 4, "invoice"}, {6, 4, "today."}, {6, 5, "invoice"}}, {true, true, false},
       "a word split by a soft line break is found"},
      {kTwoAttachments, {{6, 4, "quarterly"}, {6, 4, "secret payload"}, {13, 4, "secret payload"}},
       {true, false, true}, "type 6 does not see attachments, type 13 does"},
      {kTwoAttachments, {{13, 4, "content-disposition: attachment"}, {6, 4, "content-disposition"}},
       {true, false}, "type 13 sees part headers"},
      {kTwoAttachments, {{8, 3, ".exe"}, {8, 0, "notes.txt"}, {8, 4, "zip"}, {8, 5, "zip"}},
       {true, true, false, true}, "attachment names"},
      {kTwoAttachments, {{14, 0, ""}, {14, 1, ""}}, {true, false}, "type 14 with attachments"},
      {kPlain, {{14, 0, ""}, {14, 1, ""}, {14, 5, "x"}}, {false, true, true},
       "type 14 without attachments: the negative operator holds"},
      {html, {{6, 4, "invoice", 2}, {6, 4, "bonus", 2}, {6, 4, "bonus", 0}}, {false, true, false},
       "HTML tags are stripped from HTML parts only"},
      {uu, {{8, 0, "tool.exe"}, {6, 4, "after"}, {13, 4, "cat"}}, {true, true, true},
       "a uuencoded file in text: its name is an attachment name, its lines decoded"},
      {rfc822, {{13, 4, "x-inner: yes"}, {6, 4, "inner body"}, {6, 4, "x-inner"}}, {true, true, false},
       "message/rfc822: the enclosed header is a part header"},
      {kPlain, {{6, 4, "ATTACHMENT", 0}, {6, 4, "ATTACHMENT", 1}, {6, 10, "^no att"}}, {true, false, true},
       "case flags"},
      {kPlain, {{6, 4, "attachment"}, {6, 4, "attachment"}}, {true, true}, "identical conditions share a key"},
  };
  for (const ScanCase& c : cases) {
    EXPECT_EQ(Results(c.message, c.conditions), c.want) << c.reason;
  }
}

// The scan's own test of a line must answer as MatchHeaderCondition does,
// for every operator, case flag and HTML flag.
TEST_F(PartScanTest, LineTestsAgreeWithMatchHeaderCondition) {
  // Mixed case and inner tags make the flags matter: "no 12345" appears only once the tags are
  // stripped, "pay now</p>" only while they are kept.
  const std::string line = "<p>Invoice <B>No</B> 12345: Pay NOW</p>";
  conn_.message_file =
      WriteMessage("m.eml", "Subject: x\r\nContent-Type: text/html\r\n\r\n" + line + "\r\n");
  // Besides ordinary words, the list has the full line for equality, lists with empty items, an
  // invalid expression and the empty pattern. With 12 operators and 4 flag values the 12 patterns
  // give 576 comparisons.
  const std::string patterns[] = {"invoice", "INVOICE", line, "pay now</p>", "no 12345", "x;now;y", ";;",
                                  "invoice\\s+no", "^<p>inv", "(bad", "", "Pay NOW"};
  for (uint8_t op = 0; op <= 11; ++op) {
    for (const std::string& pattern : patterns) {
      for (uint8_t flags : {0, 1, 2, 3}) {
        ContentFilterConditions one = Conditions({{6, op, pattern, flags}});
        // A record is scanned once and keeps its keys, so each combination needs a new one.
        ContentFilterRecord rec;
        rec.ConditionList = &one;
        const bool scanned = MatchPartCondition(conn_, 6, op, rec, pattern, flags);
        const bool direct = MatchHeaderCondition(conn_, 6, op, pattern, line, flags);
        EXPECT_EQ(scanned, direct) << "operator " << int(op) << ", pattern " << pattern << ", flags " << int(flags);
      }
    }
  }
}

TEST_F(PartScanTest, TextPartCounts) {
  // Results assigns the whole record, so the counts of the first message do not carry over into
  // the second check.
  ContentFilterRecord rec;
  (void)Results(kTwoAttachments, {{6, 4, "x"}}, &rec);
  EXPECT_EQ(rec.PlainParts, 1) << "the named text part is an attachment";
  EXPECT_EQ(rec.HtmlParts, 0);
  (void)Results("Subject: x\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n", {{6, 4, "x"}}, &rec);
  EXPECT_EQ(rec.HtmlParts, 1);
  EXPECT_EQ(rec.PlainParts, 0);
}

TEST_F(PartScanTest, OneReadPerRecordNoneWithoutPartConditions) {
  conn_.message_file = WriteMessage("m.eml", kTwoAttachments);
  const ContentFilterConditions conditions = Conditions({{6, 4, "quarterly"}, {8, 3, ".exe"}, {2, 4, "files"}});
  ContentFilterRecord rec;
  rec.ConditionList = &conditions;
  // The counter runs for the whole process and includes scans of earlier tests, so only the
  // difference means anything.
  const uint64_t before = PartScanFileOpens();
  EXPECT_TRUE(MatchPartCondition(conn_, 6, 4, rec, "quarterly", 0));
  EXPECT_TRUE(MatchPartCondition(conn_, 8, 3, rec, ".exe", 0));
  EXPECT_FALSE(MatchPartCondition(conn_, 6, 4, rec, "not collected", 0)) << "a key that was not collected";
  EXPECT_EQ(PartScanFileOpens() - before, 1u);

  // Types 2 and 0 are not part conditions and yield no key, which leaves nothing to scan for.
  const ContentFilterConditions headers_only = Conditions({{2, 4, "files"}, {0, 4, "x"}});
  ContentFilterRecord rec2;
  rec2.ConditionList = &headers_only;
  EXPECT_TRUE(MatchPartCondition(conn_, 6, 5, rec2, "x", 0)) << "negative default without a key";
  EXPECT_EQ(PartScanFileOpens() - before, 1u) << "no part condition: the file is not opened";

  // Through the filter evaluation: one scan for all part conditions.
  ContentFilterRecord rec3;
  EXPECT_TRUE(EvaluateFilter(conn_, Conditions({{6, 4, "quarterly"}, {8, 3, ".exe"}}), rec3));
  EXPECT_EQ(PartScanFileOpens() - before, 2u);

  // A file that cannot be opened: every key keeps its starting value.
  conn_.message_file = root() + "/missing.eml";
  ContentFilterRecord rec4;
  const ContentFilterConditions both = Conditions({{6, 4, "a"}, {6, 5, "a"}});
  rec4.ConditionList = &both;
  EXPECT_FALSE(MatchPartCondition(conn_, 6, 4, rec4, "a", 0));
  EXPECT_TRUE(MatchPartCondition(conn_, 6, 5, rec4, "a", 0));
}

TEST_F(PartScanTest, RemovalAfterTheFileIsClosed) {
  ContentFilterRecord rec;
  // The type 17 pattern "." matches every name with a dot. For type 18 the text before the
  // semicolon is the notice and the rest is the pattern, here ".exe".
  const std::vector<bool> r =
      Results(kTwoAttachments, {{17, 4, "."}, {18, 3, "Removed by policy; .exe"}}, &rec);
  EXPECT_EQ(r, (std::vector<bool>{true, true}));
  EXPECT_FALSE(recorder_.open_during_removal) << "removal ran while the scan held the file";
  // Each name is queued once per removal key and tested after the scan
  // against every key: type 17 matches both names, type 18 only the .exe,
  // whose notice keeps its letter case.
  EXPECT_EQ(recorder_.removed,
            (std::vector<std::string>{"setup.exe|", "setup.exe|Removed by policy", "setup.exe|",
                                      "setup.exe|Removed by policy", "notes.txt|", "notes.txt|"}));
}

TEST_F(PartScanTest, GlobalAndPreparedKeys) {
  ContentFilters filters(2);
  filters[0].Active = 1;
  filters[0].Conditions = Conditions({{6, 4, "quarterly"}});
  filters[1].Active = 0;
  filters[1].Conditions = Conditions({{8, 3, ".exe"}});
  SetGlobalContentFilters(filters);
  conn_.message_file = WriteMessage("m.eml", kTwoAttachments);
  ContentFilterRecord rec;
  rec.UseGlobalFilters = true;
  EXPECT_TRUE(MatchPartCondition(conn_, 6, 4, rec, "quarterly", 0));
  EXPECT_FALSE(MatchPartCondition(conn_, 8, 3, rec, ".exe", 0)) << "the inactive filter adds no key";
  // The global filters outlive the record, so they are emptied again to keep them out of later
  // checks.
  SetGlobalContentFilters({});

  ContentFilterRecord prepared;
  prepared.Prepared = true;
  BuildPartKey(8, 3, ".exe", 0, prepared.PartResults);
  // BuildPartKey only writes the key bytes; the flag that AddPartKeys would have set must be set
  // by hand when keys are prepared this way.
  prepared.ScanAttachmentNames = true;
  const ContentFilterConditions ignored = Conditions({{6, 4, "quarterly"}});
  prepared.ConditionList = &ignored;
  EXPECT_TRUE(MatchPartCondition(conn_, 8, 3, prepared, ".exe", 0));
  EXPECT_FALSE(MatchPartCondition(conn_, 6, 4, prepared, "quarterly", 0)) << "prepared keys are kept as given";
}

TEST_F(PartScanTest, NestingAndPartLimits) {
  // 10 000 nested levels: those within the walk's depth limit are split
  // into parts; deeper text is body text of the deepest part split and is
  // still searched.
  std::string deep = "Subject: deep\r\nMIME-Version: 1.0\r\n";
  const int levels = 10000;
  for (int i = 0; i < levels; ++i) {
    // Each round completes the header opened by the previous boundary line and opens the next
    // part, so the first one finishes the message header itself.
    deep += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" + std::to_string(i) +
            "\r\n";
  }
  deep += "Content-Type: text/plain\r\n\r\ndeepest word\r\n";
  for (int i = levels - 1; i >= 0; --i) deep += "--b" + std::to_string(i) + "--\r\n";
  ContentFilterRecord rec;
  // The boundary "b9999" stands in a header far below the depth limit. It is still found because
  // unsplit levels are scanned line by line as text.
  EXPECT_EQ(Results(deep, {{6, 4, "deepest word"}, {13, 4, "boundary=\"b9999\""}}, &rec),
            (std::vector<bool>{true, true}));
  EXPECT_EQ(rec.PlainParts, 0) << "the text part lies below the nesting limit";

  PartScanLimits small;
  small.max_parts = 3;
  conn_.message_file = WriteMessage("m.eml", kTwoAttachments);
  const ContentFilterConditions c = Conditions({{8, 0, "notes.txt"}, {6, 4, "attached notes"}});
  ContentFilterRecord limited;
  limited.ConditionList = &c;
  // MatchPartCondition takes no limits, so the scan is run here first; the later questions find
  // the record scanned and answer under these limits. The multipart itself counts as a part: with
  // max_parts 3, the body and setup.exe use up the rest.
  PrepareMessageScan(conn_, limited, small);
  EXPECT_FALSE(MatchPartCondition(conn_, 8, 0, limited, "notes.txt", 0)) << "the fourth part is not split";
  EXPECT_FALSE(MatchPartCondition(conn_, 6, 4, limited, "attached notes", 0)) << "... its text is attachment text";
}

// Where the scan used to split or decode a message otherwise than the
// virus scan and the message text, the walk they share decides now: a name
// the virus scan finds is a name the conditions see.
TEST_F(PartScanTest, ReadingsSharedWithTheOtherRoads) {
  // Boundaries b0 to b39 make 40 nested multiparts with the named attachment in the innermost. No
  // closing boundary is written, so the name must be found in a message that simply ends.
  std::string deep = "Subject: deep\r\nContent-Type: multipart/mixed; boundary=\"b0\"\r\n\r\n";
  for (int i = 1; i < 40; ++i) {
    deep += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=\"b" + std::to_string(i) +
            "\"\r\n\r\n";
  }
  deep += "--b39\r\nContent-Type: application/octet-stream; name=\"deep.exe\"\r\n\r\nx\r\n";
  // In the Base64 case the first line has 14 characters, three full groups and two left over, so
  // the fourth group is completed by the next line. In the first case "tvqq" is the raw encoded
  // text in lower case, which would match if the lines were taken undecoded as body.
  const ScanCase cases[] = {
      {"Subject: no type\r\n\r\nsee attached\r\n--xyz\r\nContent-Type: application/octet-stream; name=\"tool.exe\"\r\n"
       "Content-Transfer-Encoding: base64\r\n\r\nTVqQ\r\n--xyz--\r\n",
       {{8, 3, ".exe"}, {6, 4, "tvqq"}},
       {true, false},
       "the boundary guess of the virus scan: the attachment is named, its Base64 is no body text"},
      {deep, {{8, 3, ".exe"}}, {true}, "levels as deep as the virus scan opens them"},
      {"Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\ncGF5IHRoZSBpbn\r\nZvaWNlIG5vdw==\r\n",
       {{6, 4, "the invoice now"}},
       {true},
       "Base64 decoded as one stream over the lines, as the other roads decode it"},
      {"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: application/pdf; name=a.pdf\r\n"
       "--b\r\nContent-Type: text/plain\r\n\r\nvisible text\r\n--b--\r\n",
       {{6, 4, "visible text"}, {8, 0, "a.pdf"}},
       {true, true},
       "a part header without its empty line does not take the parts after it"},
      {"Subject: s\r\n\r\n..stuffed\r\n.\r\nafter the end\r\n",
       {{6, 10, "^\\.stuffed$"}, {13, 4, "after the end"}},
       {true, false},
       "the flat form: a leading dot is stuffing, the end line ends the message"},
  };
  for (const ScanCase& c : cases) {
    EXPECT_EQ(Results(c.message, c.conditions), c.want) << c.reason;
  }
}

// The anti-spam word test (type 21) decides nothing: it answers its
// operator's default; its key still asks for the scan, which reads the
// file once for the record. The words themselves are the anti-spam
// check's (antispam/parsed_message_test.cpp).
TEST_F(PartScanTest, WordCollection) {
  const std::string message =
      "From: Ann <ann@example.com>\r\nSubject: words\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=w\r\n\r\n"
      "--w\r\nContent-Type: text/plain\r\n\r\none two\r\n"
      "--w\r\nContent-Type: text/html\r\n\r\n<p>three</p>\r\n--w--\r\n";
  // Taken before Results, because the scan happens inside it.
  const uint64_t opens = PartScanFileOpens();
  ContentFilterRecord rec;
  const std::vector<bool> r = Results(message, {{21, 0, ""}, {21, 1, ""}}, &rec);
  EXPECT_EQ(r, (std::vector<bool>{false, true})) << "type 21 decides nothing: the negative default";
  EXPECT_TRUE(rec.Scanned);
  EXPECT_EQ(PartScanFileOpens(), opens + 1) << "its key asks for one scan";
  EXPECT_EQ(rec.PlainParts, 1);
  EXPECT_EQ(rec.HtmlParts, 1);
}

// A scan driven by another reader's walk gives what its own walk gives.
TEST_F(PartScanTest, DrivenByAnotherWalk) {
  const std::vector<Cond> list = {{6, 4, "quarterly"}, {8, 3, ".exe"}, {13, 4, "notes.txt"}, {6, 4, "payload"}};
  const std::vector<bool> own = Results(kTwoAttachments, list);
  conn_.message_file = WriteMessage("m.eml", kTwoAttachments);
  const ContentFilterConditions conditions = Conditions(list);
  ContentFilterRecord rec;
  rec.ConditionList = &conditions;
  std::unique_ptr<PartScan> scan = PartScan::Begin(conn_, rec);
  ASSERT_TRUE(scan && scan->wanted());
  EXPECT_EQ(PartScan::Begin(conn_, rec), nullptr) << "a record is scanned once";
  {
    // The walk reads the message from memory. Its block ends before Finish is called, in keeping
    // with the rule that the walk is done with its file before attachments are removed.
    base::MimeWalker walk{std::string_view(kTwoAttachments)};
    // Take must follow each Next directly, since it reads the walk's current state for that event.
    for (base::MimeEvent e = walk.Next(); e != base::MimeEvent::kEnd; e = walk.Next()) scan->Take(walk, e);
  }
  scan->Finish();
  // Taken after the driven scan, so any open counted from here on would come from the questions
  // below.
  const uint64_t opens = PartScanFileOpens();
  std::vector<bool> driven;
  for (const ContentFilterCondition& c : conditions) {
    driven.push_back(MatchPartCondition(conn_, c.HeaderType, c.ContainType, rec, c.Contain, c.CaseFlags));
  }
  EXPECT_EQ(driven, own);
  EXPECT_EQ(PartScanFileOpens(), opens) << "the driven scan answers without reading the file";
  EXPECT_EQ(rec.PlainParts, 1);
}

}  // namespace
}  // namespace delivery
