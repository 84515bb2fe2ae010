/*
 * Checks which recipients select a message for the virus scan, through a table of option bytes and
 * recipient lists. The fixture builds two local domains with opposite switches and two accounts in
 * each, so that the modes can be told apart. Each case stores its option byte as setting 231 and
 * asks through the overload that reads that setting, so the setting lookup is exercised as well as
 * the decision.
 */
#include "antivirus/selection.h"

#include <gtest/gtest.h>

#include "delivery/mail_for_test.h"

namespace antivirus {
namespace {

class SelectionTest : public delivery::MailTest {
 protected:
  // The four accounts cover the pairings of domain and account switch: off/off, off/on, on/off and
  // on/on. The base SetUp comes first because the domains and accounts are added to what it
  // prepares.
  void SetUp() override {
    MailTest::SetUp();
    // on.example selects its accounts, off.example does not.
    AddDomain("on.example", 0, "", [](store::DomainRecord& r) { r[61] = std::byte{1}; });
    AddDomain("off.example");
    AddUser("on.example", "plain");
    AddUser("on.example", "chosen", [](store::UserRecord& r) { r.SetByte(259, 1); });
    AddUser("off.example", "plain");
    AddUser("off.example", "chosen", [](store::UserRecord& r) { r.SetByte(259, 1); });
  }
  // The setting stays as written after the call, so a later direct call sees the last value unless
  // it sets its own.
  bool For(uint8_t options, const std::string& recipients) {
    delivery::SetSettingForTest(231, options);
    delivery::Connection conn;
    conn.recipients = recipients;
    return AntivirusEnabledFor(&conn);
  }
};

TEST_F(SelectionTest, ModesAndRecipients) {
  // The mode sits in bits 2-3, hence the shifts below: kOnly | kNoRemote | (2 << 2) is 1 + 2 + 8 =
  // 11.
  constexpr uint8_t kOnly = 1, kNoRemote = 2;
  const struct {
    uint8_t options;
    std::string recipients;
    bool want;
    const char* why;
  } cases[] = {
      {0, "<plain@off.example>;", true, "no selection: every message"},
      {kOnly | (0 << 2), "<plain@off.example>;", true, "mode 0: both switches off are equal"},
      {kOnly | (0 << 2), "<chosen@off.example>;", false, "mode 0: account on, domain off"},
      {kOnly | (0 << 2), "<chosen@on.example>;", true, "mode 0: both on"},
      {kOnly | (0 << 2), "<plain@on.example>;", false, "mode 0: domain on, account off"},
      {kOnly | (1 << 2), "<plain@on.example>;", true, "mode 1: the domain's switch"},
      {kOnly | (1 << 2), "<chosen@off.example>;", false, "mode 1: the account's switch does not count"},
      {kOnly | (2 << 2), "<chosen@off.example>;", true, "mode 2: the account's switch"},
      {kOnly | (2 << 2), "<plain@on.example>;", false, "mode 2: the domain's switch does not count"},
      {kOnly | (3 << 2), "<chosen@on.example>;", false, "mode 3: no account selects"},
      {kOnly | (3 << 2), "<nobody@on.example>;", true, "a local address without an account selects"},
      {kOnly | (2 << 2), "<plain@on.example>;<chosen@off.example>;", true, "any recipient selects"},
      {kOnly | (2 << 2), "<someone@remote.test>;", true, "outside the local domains"},
      {kOnly | kNoRemote | (2 << 2), "<someone@remote.test>;", false, "remote recipients select nothing"},
      {kOnly | kNoRemote | (2 << 2), "<someone@remote.test>;<chosen@off.example>;", true, "a local one still does"},
      {kOnly, "", false, "no recipient"},
  };
  for (const auto& c : cases) EXPECT_EQ(For(c.options, c.recipients), c.want) << c.why;
  // Mode 3 with bit 0 set lets no account select, so a true answer here can come only from the
  // null context.
  delivery::SetSettingForTest(231, kOnly | (3 << 2));
  EXPECT_TRUE(AntivirusEnabledFor(nullptr)) << "without a context";
}

}  // namespace
}  // namespace antivirus
