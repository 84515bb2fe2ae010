// mail_for_test.h - an installation for tests of local delivery with the
// real store: local domains of every type, accounts in "users.cfg", a mail
// folder and an outgoing queue folder, and the real driver installed.
//
//   class MyTest : public delivery::MailTest {};
//   TEST_F(MyTest, X) {
//     AddUser("example.com", "ann;anna");
//     Connection c = Message("<bob@remote.org>", "Subject: x\r\n\r\nhi\r\n");
//     SetRecipients(c, "<ann@example.com>");
//     EXPECT_TRUE(DeliverMessage(c, false));
//     EXPECT_EQ(Mailbox("example.com", "ann").size(), 1u);
//   }
//
// Header-only; for tests only. Not thread-safe: set up before threads start.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "delivery/connection.h"
#include "delivery/local_delivery.h"
#include "delivery/neighbours.h"
#include "store/accounts/account_file.h"
#include "store/accounts/account_record.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/settings_record.h"
#include "store/domains/domains.h"
#include "store/log/log.h"

namespace delivery {

inline void SetSettingForTest(int32_t id, int64_t value) {
  const base::FieldDef* f = store::SettingsRecord::FieldById(id);
  ASSERT_NE(f, nullptr) << id;
  store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
    s.Set(*f, value);
    return 0;
  });
}

inline void SetSettingTextForTest(int32_t id, std::string_view value) {
  const base::FieldDef* f = store::SettingsRecord::FieldById(id);
  ASSERT_NE(f, nullptr) << id;
  store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
    s.Set(*f, std::string(value));
    return 0;
  });
}

class MailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::FreshConfigForTest(dir_.path());
    ASSERT_TRUE(base::ForceDirectories(temp()));
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      s.SetText(store::settings_offset::kServerName, 127, "mail.example.com");
      s.SetText(store::settings_offset::kTempFolder, 255, base::StoredPath(temp()) + "\\");
      s.SetByte(store::settings_offset::kSingleProcessor, 0);
      return 0;
    });
    SetSettingForTest(117, 1);  // accounts in "users.cfg"
    store::SetMailFolderForTest(root() + "/mail");
    store::TheConfig().UpdateFolders([&](store::Folders& f) {
      f.queue = base::StoredPath(root() + "/queue") + "\\";
      f.queue_retry = base::StoredPath(root() + "/retry") + "\\";
    });
    ASSERT_TRUE(base::ForceDirectories(root() + "/queue"));
    store::ClearDomains();
    previous_ = SetNeighbours(nullptr);
    InstallLocalDelivery();
    previous_sink_ = store::SetLogSink([this](const store::LogLine& l) { log_.push_back(l.text); });
  }
  void TearDown() override {
    store::SetLogSink(previous_sink_);
    SetNeighbours(previous_);
    store::TheConfig().Reset();
  }

  std::string root() const { return dir_.path(); }
  std::string config() const { return dir_.path() + "/config"; }
  std::string temp() const { return dir_.path() + "/temp"; }

  // A local domain of `type` (0 standard, 1 first account, 2 alias of
  // `target`, 3/4 served by host `target`).
  void AddDomain(const std::string& name, uint8_t type = 0, const std::string& target = "",
                 const std::function<void(store::DomainRecord&)>& more = nullptr) {
    ASSERT_TRUE(store::AddDomainEntry(name)) << name;
    store::DomainRecord r{};
    base::StoreShortText(r, 0, 56, name);
    r[64] = std::byte{type};
    base::StoreShortText(r, 65, 62, target);
    if (more) more(r);
    ASSERT_TRUE(store::WriteDomainRecord(r, store::LookupDomainIndex(name, true))) << name;
  }

  // A user account of `domain` with mailbox "domain\first alias".
  store::UserRecord AddUser(const std::string& domain, const std::string& aliases,
                            const std::function<void(store::UserRecord&)>& more = nullptr) {
    store::UserRecord r;
    r.SetByte(store::user_offset::kAccountType, store::kUserAccount);
    r.SetText(store::user_offset::kAliases, store::kAliasesCapacity, aliases);
    r.SetText(store::user_offset::kMailboxFolder, store::kMailboxFolderCapacity,
              domain + "\\" + base::StrIndex(aliases, 0, ';'));
    if (more) more(r);
    EXPECT_TRUE(store::WriteUserRecord(store::LookupDomainIndex(domain, true), r, -1, false)) << aliases;
    base::ForceDirectories(MailboxDir(domain, base::StrIndex(aliases, 0, ';')));
    return r;
  }

  std::string MailboxDir(const std::string& domain, const std::string& alias) const {
    return root() + "/mail/" + domain + "/" + alias;
  }
  // The message files of a mailbox (".tmp" and ".imap", every folder), by
  // path below it.
  std::map<std::string, std::string> Mailbox(const std::string& domain, const std::string& alias) const {
    std::map<std::string, std::string> out;
    for (auto& [name, text] : base::FileTreeForTest(MailboxDir(domain, alias))) {
      if (name.ends_with(".tmp") || name.ends_with(".imap")) out[name] = text;
    }
    return out;
  }
  // The published queue files, by name.
  std::map<std::string, std::string> Queue() const {
    std::map<std::string, std::string> out;
    for (auto& [name, text] : base::FileTreeForTest(root() + "/queue")) {
      if (name.ends_with(".tmp")) out[name] = text;
    }
    return out;
  }
  std::string WriteMessage(const std::string& name, std::string_view text) {
    std::string path = dir_.path() + "/" + name;
    base::WriteFileForTest(path, text);
    return path;
  }
  Connection Message(const std::string& sender, std::string_view text, const std::string& name = "in.eml") {
    Connection c;
    c.sender = sender;
    c.message_file = WriteMessage(name, text);
    c.message_size = static_cast<int32_t>(text.size());
    return c;
  }
  size_t LogCount(std::string_view part) const {
    size_t n = 0;
    for (const std::string& l : log_) n += l.find(part) != std::string::npos;
    return n;
  }

  base::TempDirForTest dir_;
  Neighbours* previous_ = nullptr;
  store::LogSink previous_sink_;
  std::vector<std::string> log_;
};

}  // namespace delivery
