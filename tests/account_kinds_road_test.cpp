// Executable and catalog accounts on the whole road: a message to both is
// handed to the real local delivery driver, which reaches them through the
// delivery hooks; the executable's forward and the catalog's reply land in
// a real mailbox.

#include <gtest/gtest.h>

#include <string>

#include "base/codecs/base64.h"
#include "base/test_support.h"
#include "delivery/catalogs.h"
#include "delivery/delivery_hooks.h"
#include "delivery/executables.h"
#include "delivery/local_delivery.h"
#include "delivery/mail_for_test.h"

namespace delivery {
namespace {

// Sets up one sender, one catalog and one executable account in the same domain, with the delivery
// hooks in place before any message is delivered.
class AccountKindsRoadTest : public MailTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    // The earlier hooks are kept so that TearDown can put them back.
    previous_hooks_ = SetDeliveryHooks(&hooks_);
    AddDomain("example.com");
    AddUser("example.com", "ann");
    base::PutFileForTest(root() + "/pub/readme.txt", "hello from the catalog\r\n");
    // The request in the test must fit this entry: "GET docs readme.txt" names the catalog by NAME
    // and a file within PATH.
    base::WriteFileForTest(config() + "/catalog.xml", "<CATALOG><NAME>docs</NAME><PATHENABLED>1</PATHENABLED><PATH>" +
                                                          root() + "/pub</PATH></CATALOG>");
    store::UserRecord catalog;
    catalog.SetByte(store::user_offset::kAccountType, store::kCatalogAccount);
    catalog.SetText(store::user_offset::kAliases, store::kAliasesCapacity, "files");
    catalog.SetText(catalog_offset::kCatalogFile, 255, "catalog.xml");
    catalog.SetByte(catalog_offset::kAllowGet, 1);
    catalog.SetByte(catalog_offset::kSenderMode, 2);
    ASSERT_TRUE(store::WriteUserRecord(store::LookupDomainIndex("example.com", true), catalog, -1, false));
    store::UserRecord exec;
    exec.SetByte(store::user_offset::kAccountType, store::kExecutableAccount);
    exec.SetText(store::user_offset::kAliases, store::kAliasesCapacity, "hook");
    // A program that does nothing and exits with 0, the number the log line in the test shows.
    exec.SetText(executable_offset::kPath, 255, "/bin/true");
    // The forward goes to ann, who is also the sender and so gets the catalog's reply: both
    // results end up in one mailbox.
    exec.SetText(executable_offset::kForwardTo, 255, "ann@example.com");
    exec.SetText(executable_offset::kSubjectPrefix, 255, "[hook]");
    ASSERT_TRUE(store::WriteUserRecord(store::LookupDomainIndex("example.com", true), exec, -1, false));
  }
  void TearDown() override {
    // The installed hooks are a member of this fixture, so they must be taken out before it is
    // destroyed.
    SetDeliveryHooks(previous_hooks_);
    MailTest::TearDown();
  }
  DeliveryHooks hooks_;  // the defaults: the real account kinds
  DeliveryHooks* previous_hooks_ = nullptr;
};

TEST_F(AccountKindsRoadTest, ForwardAndReplyReachTheMailbox) {
  Connection c = Message("<ann@example.com>",
                         "From: ann@example.com\r\nTo: files@example.com\r\nSubject: [hook] please\r\n\r\n"
                         "GET docs readme.txt\r\n.\r\n");
  // Read before delivery, to be compared with the file afterwards.
  const std::string original = base::ReadFileForTest(c.message_file);
  SetRecipients(c, "<files@example.com>;<hook@example.com>");
  EXPECT_TRUE(DeliverMessage(c, false));
  const auto box = Mailbox("example.com", "ann");
  // Ann is not a recipient of the message itself, so exactly the forward and the reply are
  // expected.
  ASSERT_EQ(box.size(), 2u);
  bool forward = false, reply = false;
  for (const auto& [name, text] : box) {
    // The search text has no "[hook]", so a forward that kept the prefix would not match.
    if (text.find("Subject: please\r\n") != std::string::npos) forward = true;
    if (text.find("Subject: Catalog server response") != std::string::npos) {
      reply = true;
      EXPECT_NE(text.find("From: <files@example.com>"), std::string::npos) << text;
      // The file's 24 bytes encode to 32 characters, short enough to stand unbroken on one line.
      EXPECT_NE(text.find(base::EncodeBase64("hello from the catalog\r\n")), std::string::npos) << text;
    }
  }
  EXPECT_TRUE(forward) << "the executable's forward carries the subject without its prefix";
  EXPECT_TRUE(reply) << "the catalog's reply";
  EXPECT_EQ(base::ReadFileForTest(root() + "/in.eml"), original) << "the message is the original afterwards";
  EXPECT_EQ(LogCount("Executable /bin/true Success [0]"), 1u);
}

}  // namespace
}  // namespace delivery
