// What the automation library's edition decides: the registry key of the
// installation, the components' service names and the item trimming of
// delimited lists; and the class table the library registers.
#include "automation/library.h"

#include <gtest/gtest.h>

#include "automation/com_classes.h"
#include "base/edition.h"
#include "base/string_unit.h"
#include "net/components.h"
#include "platform/registry.h"

namespace automation {
namespace {

TEST(AutomationLibraryTest, TheEditionDecides) {
  EXPECT_EQ(base::kEdition, base::Edition::kTarnollCom);
  EXPECT_EQ(platform::InstallationKey(), "\\Software\\Tarnoll\\Zorla Mail Server");
  EXPECT_EQ(net::GetComponentServiceName(net::kComponentIm, 0), "ZorlaIM");
  EXPECT_EQ(net::GetComponentServiceName(net::kComponentSmtp, 0), "ZorlaSMTP");
  // Items keep their own blanks here; the text as a whole is still trimmed.
  EXPECT_EQ(base::StrIndex(" a ; b ;c ", 1, ';'), " b ");
  EXPECT_EQ(base::StrIndex(" a ; b ;c ", 0, ';'), "a ");
}

TEST(AutomationLibraryTest, ThreeClassesByProgId) {
  EnsureClassesRegistered();
  for (std::string_view prog : {kMailerProgId, kIMMessageProgId, kTDPProgId}) {
    platform::Ref<platform::AutoObject> o;
    EXPECT_EQ(platform::CreateObject(prog, &o), platform::S_OK) << prog;
    EXPECT_TRUE(o) << prog;
  }
  EXPECT_NE(platform::FindClassByProgId("tarnollcom.mailer"), nullptr) << "ProgIDs match without case";
  EXPECT_EQ(platform::FindClassByProgId("ZorlaCOM.APIObject"), nullptr) << "the management classes are not here";
}

}  // namespace
}  // namespace automation
