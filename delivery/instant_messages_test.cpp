/*
 * Checks the message element as exact text, and the store against mailbox folders in a temporary
 * directory. The store tests share a fixture with three accounts: john is online, mary is offline,
 * and nobody has an account but no "~im" folder. A channel that records requests stands in for the
 * one to the components, so a test can compare the wakes with what reached the queue files.
 */
#include "delivery/instant_messages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "base/test_support.h"
#include "base/text/xml.h"
#include "net/component_control.h"
#include "net/components.h"
#include "store/accounts/account_cache.h"
#include "store/accounts/account_file.h"
#include "store/config/config_for_test.h"
#include "store/config/settings_record.h"
#include "store/domains/domains.h"

namespace delivery {
namespace {

constexpr char kStamp[] = "20261214T10:00:00";

// Records the requests to the components.
class RecordingChannel : public net::ComponentChannel {
 public:
  // SetComponentChannel hands back the channel it replaces. The destructor puts that one back, so
  // no pointer to this object outlives the test.
  RecordingChannel() : previous_(net::SetComponentChannel(this)) {}
  ~RecordingChannel() override { net::SetComponentChannel(previous_); }
  bool NotifyService(uint8_t component, uint32_t msg, uint32_t wparam, uint32_t lparam) override {
    // One request becomes four numbers with blanks between them, the form the tests compare
    // against. The vector has no lock: the test with several threads writes to mary, whose number
    // is 0, so none of its threads gets here.
    calls.push_back(std::to_string(component) + " " + std::to_string(msg) + " " + std::to_string(wparam) + " " +
                    std::to_string(lparam));
    return true;
  }
  int32_t SendComponentMessage(uint8_t, uint32_t, uint32_t, uint32_t) override { return 0; }
  bool PostComponentMessage(uint8_t, uint32_t, uint32_t, uint32_t) override { return false; }
  std::vector<std::string> calls;

 private:
  net::ComponentChannel* previous_;
};

TEST(InstantMessageElementTest, Layout) {
  struct Case {
    const char* why;
    std::string subject, element, raw, type, body;
    IMMessageAttributes extra;
    std::string want;
  };
  // The delay stamp that ends the content of every expected element, after body and raw content.
  const std::string x = "<x from='a@b' stamp='20261214T10:00:00' xmlns='jabber:x:delay'/>";
  // The builder adds from, to and type before the extra attributes, so an extra "from" is the
  // repeated one and is dropped. It has no test for empty values itself; the cases with an empty
  // type or "e" pin that XMLObject leaves them out. Literals such as "\xDF" "e" are split because
  // 'e' is a hex digit and would otherwise be read as part of the escape.
  const Case cases[] = {
      {"no subject and no type: neither appears; body always", "", "", "", "", "", {},
       "<message from='a@b' to='c@d'><body/>" + x + "</message>"},
      {"subject with markup is encoded, raw markup stays", "1 < 2 & 3", "", "<b>x</b>", "chat", "hi", {},
       "<message from='a@b' to='c@d' type='chat'><subject>1 &lt; 2 &amp; 3</subject><body>hi</body><b>x</b>" + x +
           "</message>"},
      {"extra attributes after type, empty ones left out", "", "", "", "t", "", {{"id", "7"}, {"e", ""}, {"k", "v"}},
       "<message from='a@b' to='c@d' type='t' id='7' k='v'><body/>" + x + "</message>"},
      {"element name given", "", "note", "", "", "b", {}, "<note from='a@b' to='c@d'><body>b</body>" + x + "</note>"},
      {"repeated and bad attribute names left out", "", "", "", "", "", {{"from", "z"}, {"a b", "1"}, {"1x", "2"}},
       "<message from='a@b' to='c@d'><body/>" + x + "</message>"},
      {"raw that is no well-formed content is text, escaped once", "", "", "a & b<i>c", "", "", {},
       "<message from='a@b' to='c@d'><body/>a &amp; b&lt;i&gt;c" + x + "</message>"},
      {"raw cannot close the element early: it is text then", "", "", "<i>1</i></message><message from='forged'>",
       "", "", {},
       "<message from='a@b' to='c@d'><body/>&lt;i&gt;1&lt;/i&gt;&lt;/message&gt;&lt;message "
       "from=&apos;forged&apos;&gt;" +
           x + "</message>"},
      {"raw markup stays as given, in its order", "", "", "<p>Build <b>42</b> passed</p>", "", "", {},
       "<message from='a@b' to='c@d'><body/><p>Build <b>42</b> passed</p>" + x + "</message>"},
      {"texts that are not UTF-8 are Latin-1", "Gr\xFC\xDF" "e", "", "<i>caf\xE9</i>", "", "na\xEFve", {{"k", "\xE9"}},
       "<message from='a@b' to='c@d' k='\xC3\xA9'><subject>Gr\xC3\xBC\xC3\x9F" "e</subject><body>na\xC3\xAFve</body>"
       "<i>caf\xC3\xA9</i>" + x + "</message>"},
      {"control bytes dropped", "s\x01", "", "", "", "b\x02\tc", {},
       "<message from='a@b' to='c@d'><subject>s</subject><body>b\tc</body>" + x + "</message>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildInstantMessageElement("a@b", "c@d", c.subject, c.extra, c.element, c.raw, c.type, c.body, kStamp),
              c.want)
        << c.why;
  }
  EXPECT_EQ(BuildInstantMessageElement("a", "b", "", {}, "bad name", "", "", "", kStamp), "");
  // Written out as given, this name would close the start tag and begin a second element; the name
  // check refuses it before any text is built.
  EXPECT_EQ(BuildInstantMessageElement("a", "b", "", {}, "x'/><y", "", "", "", kStamp), "");
}

TEST(InstantMessageElementTest, StampHasItsForm) {
  const std::string s = InstantMessageStampNow();
  // 8 digits of date, the 'T' and 8 characters of time make 17, which puts the 'T' at index 8 and
  // the colons at 11 and 14. It is an ASSERT because the lines below index into the text.
  ASSERT_EQ(s.size(), 17u) << s;
  EXPECT_EQ(s[8], 'T');
  EXPECT_EQ(s[11], ':');
  EXPECT_EQ(s[14], ':');
}

class InstantMessageStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::FreshConfigForTest(dir_.path());
    // The mail folder is set beneath the temporary directory before the accounts are used, so that
    // the mailbox folder "john\" leads to mail/john on disk.
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      const base::FieldDef* mail = store::SettingsRecord::FieldById(23);
      s.SetText(mail->offset, mail->capacity, dir_.stored() + "mail\\");
      s.SetByte(store::SettingsRecord::FieldById(117)->offset, 1);
      return 0;
    });
    ASSERT_TRUE(store::AddDomainEntry("example.com"));
    Add("john", "john\\");
    Add("mary", "mary\\");
    Add("nobody", "nobody\\");
    for (const char* box : {"john", "mary"}) {
      // The second round finds the mail folder already made, so EEXIST counts as success.
      ASSERT_EQ(mkdir((dir_.path() + "/mail").c_str(), 0755) == 0 || errno == EEXIST, true);
      mkdir((dir_.path() + "/mail/" + box).c_str(), 0755);
      mkdir((dir_.path() + "/mail/" + box + "/~im").c_str(), 0755);
    }
    // Only the text before the CR is converted, which gives 57 and makes john online; the 0 below
    // makes mary offline.
    base::WriteFileForTest(dir_.path() + "/mail/john/~im/last.dat", "57\r\n");
    base::WriteFileForTest(dir_.path() + "/mail/mary/~im/last.dat", "0\r\n");
  }
  // Runs before dir_ is destroyed, so the configuration lets go of the folder while it still
  // exists.
  void TearDown() override { store::TheConfig().Reset(); }

  void Add(const char* alias, const char* folder) {
    store::UserRecord r;
    r.SetByte(store::user_offset::kAccountType, store::kUserAccount);
    r.SetText(store::user_offset::kAliases, store::kAliasesCapacity, alias);
    r.SetText(store::user_offset::kMailboxFolder, store::kMailboxFolderCapacity, folder);
    ASSERT_TRUE(store::WriteUserRecord(0, r, -1, false));
  }
  std::string Queue(const char* box) { return dir_.path() + "/mail/" + box + "/~im/pending.dat"; }

  base::TempDirForTest dir_;
  RecordingChannel channel_;
};

TEST_F(InstantMessageStoreTest, UserInfo) {
  store::UserRecord account;
  std::string last;
  int32_t number = -1;
  EXPECT_TRUE(GetIMUserInfo("john@example.com", account, last, number));
  EXPECT_EQ(number, 57);
  EXPECT_EQ(last, dir_.path() + "/mail/john/~im/last.dat");
  EXPECT_TRUE(GetIMUserInfo("<Mary@Example.com>", account, last, number));
  EXPECT_EQ(number, 0);
  // Each fails for its own reason: no "~im" folder, no such account, a domain that was not added.
  // `last` still holds mary's path before the first of them, so the check for "" shows that a
  // failed lookup clears it.
  for (const char* unknown : {"nobody@example.com", "ghost@example.com", "john@elsewhere.org"}) {
    EXPECT_FALSE(GetIMUserInfo(unknown, account, last, number)) << unknown;
    EXPECT_EQ(last, "");
    EXPECT_EQ(number, 0);
  }
}

TEST_F(InstantMessageStoreTest, StoresAppendAndWakeOnlyOnlineUsers) {
  EXPECT_TRUE(StoreInstantMessage("bot@x", "john@example.com", "", {}, "", "", "", "one"));
  EXPECT_TRUE(StoreInstantMessage("bot@x", "john@example.com", "", {}, "", "", "", "two"));
  EXPECT_TRUE(StoreInstantMessage("bot@x", "mary@example.com", "", {}, "", "", "", "three"));
  // This one ends at the lookup, before an element is built. The next two find john but bring a
  // refused element name, one with a blank and one of 256 bytes, and end before both the append
  // and the wake.
  EXPECT_FALSE(StoreInstantMessage("bot@x", "nobody@example.com", "", {}, "", "", "", "four"));
  EXPECT_FALSE(StoreInstantMessage("bot@x", "john@example.com", "", {}, "no good", "", "", "five"));
  EXPECT_FALSE(StoreInstantMessage("bot@x", "john@example.com", "", {}, std::string(256, 'm'), "", "", "six"));
  EXPECT_FALSE(base::ExistsForTest(dir_.path() + "/mail/nobody/~im/pending.dat"));
  // Online john woke the component twice (wParam 57); offline mary never.
  const std::string wake = std::to_string(net::kComponentIm) + " 1281 57 0";
  EXPECT_EQ(channel_.calls, (std::vector<std::string>{wake, wake}));
  // Two elements with nothing between them, parsed back by the XML reader.
  const std::string queue = base::ReadFileForTest(Queue("john"));
  // Equal only when a new start tag directly follows the first end tag.
  EXPECT_EQ(queue.find("</message><message "), queue.find("</message>"));
  base::XMLObject root;
  // The queue has no single outer element; the reader hangs the messages side by side beneath
  // `root`.
  ASSERT_TRUE(root.LoadFromString(queue));
  ASSERT_EQ(root.Children.size(), 2u);
  EXPECT_EQ(root.Children[0]->GetChildText("body"), "one");
  EXPECT_EQ(root.Children[1]->GetChildText("body"), "two");
  struct stat st {};
  ASSERT_EQ(stat(Queue("john").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(InstantMessageStoreTest, UnwritableQueueStillWakes) {
  // Opening a folder for writing fails, so the append returns false. The wake depends only on
  // john's number 57 and still goes out.
  mkdir(Queue("john").c_str(), 0755);  // a folder where the queue file belongs
  EXPECT_FALSE(StoreInstantMessage("bot@x", "john@example.com", "", {}, "", "", "", "x"));
  EXPECT_EQ(channel_.calls.size(), 1u);
}

// Each append opens the queue file anew, so flock also keeps threads of one process apart. 4
// threads with 50 messages each must leave 200 elements.
TEST_F(InstantMessageStoreTest, ConcurrentAppendsKeepWholeElements) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        // 3000 copies of the thread's own letter, then the round in digits: bytes from another
        // thread would break the run.
        const std::string body = std::string(3000, static_cast<char>('a' + t)) + std::to_string(i);
        (void)StoreInstantMessage("bot@x", "mary@example.com", "", {}, "", "", "", body);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  base::XMLObject root;
  ASSERT_TRUE(root.LoadFromString(base::ReadFileForTest(Queue("mary"))));
  ASSERT_EQ(root.Children.size(), 200u);
  for (const auto& c : root.Children) {
    const std::string body = c->GetChildText("body");
    // 3000 letters and at least one digit. The first character that differs from body[0] must then
    // be that digit, at index 3000.
    ASSERT_GE(body.size(), 3001u);
    EXPECT_EQ(body.find_first_not_of(body[0]), 3000u) << "elements interleaved";
  }
}

}  // namespace
}  // namespace delivery
