// The part scan of content conditions against Python's email package:
// part_scan_oracle.py writes a corpus of raw messages (quoted-printable soft
// breaks, Base64, uuencode in text, nested multipart, message/rfc822, a
// missing closing boundary, a boundary that extends another, 10 000 parts)
// and what Python's parser makes of each: the text-part counts, whether
// each probe word occurs in the decoded text of a part that is no
// attachment, and whether it occurs in an attachment name. One record per
// message holds every probe as a condition (type 6 for text, type 8 for
// names), so one scan answers all of them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/string_unit.h"
#include "base/test_support.h"
#include "delivery/delivery_for_test.h"
#include "delivery/filters/part_scan.h"
#include "tests/run_capture.h"

namespace delivery {
namespace {

class PartScanPythonTest : public DeliveryTest {};

TEST_F(PartScanPythonTest, CountsAndDecodedTextAgree) {
  const std::string folder = root() + "/corpus";
  std::string out;
  ASSERT_EQ(RunCapturing({MAILSUITE_PYTHON, MAILSUITE_ORACLE, "write", folder}, &out), 0) << out;
  std::ifstream expect(folder + "/expect.tsv");
  std::string row;
  int messages = 0;
  while (std::getline(expect, row)) {
    std::vector<std::string> cells;
    ASSERT_TRUE(base::SplitString(row, '\t', cells, false));
    ASSERT_GE(cells.size(), 3u) << row;
    const std::string& name = cells[0];
    Connection conn;
    conn.message_file = folder + "/" + name + ".eml";
    ContentFilterConditions conditions;
    std::vector<bool> want;
    for (size_t i = 3; i < cells.size(); ++i) {
      const size_t eq = cells[i].rfind('=');
      ContentFilterCondition c;
      c.HeaderType = cells[i][0] == 'b' ? 6 : 8;
      c.ContainType = 4;
      c.Contain = cells[i].substr(2, eq - 2);
      conditions.push_back(c);
      want.push_back(cells[i].substr(eq + 1) == "1");
    }
    ContentFilterRecord rec;
    rec.ConditionList = &conditions;
    PrepareMessageScan(conn, rec);
    EXPECT_EQ(std::to_string(rec.PlainParts), cells[1]) << name << ": text/plain parts";
    EXPECT_EQ(std::to_string(rec.HtmlParts), cells[2]) << name << ": text/html parts";
    for (size_t i = 0; i < conditions.size(); ++i) {
      const ContentFilterCondition& c = conditions[i];
      EXPECT_EQ(MatchPartCondition(conn, c.HeaderType, c.ContainType, rec, c.Contain, 0), want[i])
          << name << ": probe " << cells[i + 3];
    }
    ++messages;
  }
  EXPECT_EQ(messages, 9) << "the corpus is read whole";
}

}  // namespace
}  // namespace delivery
