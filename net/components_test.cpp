/*
 * Checks the component table row by row through the public getters, with the service names of both
 * editions, and then the host program's special case.
 */
#include "net/components.h"

#include <gtest/gtest.h>

namespace net {
namespace {

// Id 11 is the first one past the end of the table and 200 lies far beyond it; 5, 7 and 9 are gaps
// inside.
TEST(ComponentsTest, TableRows) {
  struct Case {
    uint8_t id;
    const char *service, *zorla, *display, *window, *exe;
  } cases[] = {
      {0, "BrakmontSMTP", "ZorlaSMTP", "SMTP", "TSMTPForm", "smtp.exe"},
      {1, "BrakmontPOP3", "ZorlaPOP3", "POP3", "TPOP3Form", "pop3.exe"},
      {8, "BrakmontPOP3", "ZorlaPOP3", "POP3", "TPOP3Form", "pop3.exe"},  // IMAP is served by POP3
      {2, "BrakmontControl", "ZorlaControl", "Control", "TControlForm", "control.exe"},
      {10, "BrakmontControl", "ZorlaControl", "Control", "TControlForm", ""},  // FTP: no executable
      {3, "BrakmontIM", "ZorlaIM", "IM", "TIMForm", "im.exe"},
      {4, "BrakmontCalendar", "ZorlaCalendar", "GroupWare", "TGroupWareForm", "cal.exe"},
      {6, "XWebMail", "XWebMail", "WebMail", "TWebMailForm", "webmail.exe"},
      {5, "", "", "", "", ""},
      {7, "", "", "", "", ""},
      {9, "", "", "", "", ""},
      {11, "", "", "", "", ""},
      {200, "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    // Cast to int because a uint8_t would print as a character.
    SCOPED_TRACE(static_cast<int>(c.id));
    EXPECT_EQ(GetComponentServiceName(c.id, 0, base::Edition::kApi), c.service);
    EXPECT_EQ(GetComponentServiceName(c.id, 0, base::Edition::kTarnollCom), c.zorla);
    EXPECT_EQ(GetComponentServiceName(c.id, 1), c.display);
    EXPECT_EQ(GetComponentWindowClass(c.id), c.window);
    EXPECT_EQ(GetComponentExeName(c.id), c.exe);
  }
  // The title is tested on id 3, where it differs from the display name "IM".
  EXPECT_EQ(GetComponentWindowTitle(3), "Instant Messaging Server");
}

TEST(ComponentsTest, HostProgramHasOnlyADisplayName) {
  EXPECT_EQ(GetComponentServiceName(kComponentHost, 0), "");
  // The name is read from the running process, so this holds only while the test binary is called
  // net_tests.
  EXPECT_EQ(GetComponentServiceName(kComponentHost, 1), "net_tests");
  EXPECT_EQ(GetComponentExeName(kComponentHost), "");
}

}  // namespace
}  // namespace net
