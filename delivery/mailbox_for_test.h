// mailbox_for_test.h - a delivery test installation with a mail folder,
// queue and retry folders, a run folder with fake SMTP and Control
// component windows that record what is posted to them, and helpers to set
// settings by id and to make accounts.
//
//   class QueueTest : public delivery::MailboxTest {};
//   TEST_F(QueueTest, X) {
//     SetSetting(41, 1);
//     EXPECT_TRUE(delivery::QueueOutgoing(conn, "<a@example.net>;"));
//     EXPECT_EQ(Posted(net::kComponentSmtp), std::vector<uint32_t>{net::WM_WAKEUP});
//   }
//
// Header-only; for tests only. Not thread-safe: set up before threads start.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/test_support.h"
#include "delivery/delivery_for_test.h"
#include "net/components.h"
#include "net/fake_pipe_server_for_test.h"
#include "platform/run_dir.h"
#include "platform/run_folder_for_test.h"
#include "store/accounts/account_record.h"
#include "store/config/config_for_test.h"
#include "store/config/settings_record.h"

namespace delivery {

class MailboxTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    store::SetMailFolderForTest(mail());
    ASSERT_TRUE(base::ForceDirectories(mail()));
    store::TheConfig().UpdateFolders([&](store::Folders& f) {
      f.queue = base::StoredPath(queue()) + "\\";
      f.queue_retry = base::StoredPath(retry()) + "\\";
    });
    ASSERT_TRUE(platform::UseRunFolderForTest(root()));
    for (uint8_t id : {net::kComponentSmtp, net::kComponentControl}) {
      auto path = platform::WindowSocketPath(net::GetComponentWindowClass(id));
      ASSERT_TRUE(path);
      windows_.push_back(std::make_unique<net::ScriptedPipe>(*path, 20, ""));
      ASSERT_TRUE(windows_.back()->listening());
    }
  }
  void TearDown() override {
    windows_.clear();
    platform::ForgetRunFolderForTest();
    DeliveryTest::TearDown();
  }

  std::string mail() const { return root() + "/mail"; }
  std::string queue() const { return mail() + "/forward"; }
  std::string retry() const { return mail() + "/forward/retry"; }

  // Sets the settings field of `id` (a number or on/off field).
  static void SetSetting(int32_t id, int64_t value) {
    const base::FieldDef* f = store::SettingsRecord::FieldById(id);
    ASSERT_NE(f, nullptr) << id;
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      switch (f->capacity) {
        case 1: s.SetByte(f->offset, static_cast<uint8_t>(value)); break;
        case 2: s.SetU16(f->offset, static_cast<uint16_t>(value)); break;
        default: s.SetU32(f->offset, static_cast<uint32_t>(value)); break;
      }
      return 0;
    });
  }
  static void SetSettingText(int32_t id, const std::string& value) {
    const base::FieldDef* f = store::SettingsRecord::FieldById(id);
    ASSERT_NE(f, nullptr) << id;
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      s.SetText(f->offset, f->capacity, value);
      return 0;
    });
  }

  // A user account with the mailbox "example.com\<alias>\" (folder form
  // when `folders`).
  static store::UserRecord Account(const std::string& alias, bool folders, const std::string& default_folder = "") {
    store::UserRecord rec;
    rec.SetByte(store::user_offset::kAccountType, 0);
    rec.SetText(store::user_offset::kAliases, store::kAliasesCapacity, alias);
    rec.SetText(store::user_offset::kMailbox, store::kMailboxCapacity, alias);
    rec.SetText(store::user_offset::kMailboxFolder, store::kMailboxFolderCapacity, "example.com\\" + alias + "\\");
    rec.SetByte(store::user_offset::kMailboxType, folders ? 1 : 0);
    rec.SetText(store::user_offset::kDefaultFolder, store::kDefaultFolderCapacity, default_folder);
    return rec;
  }
  std::string MailboxOf(const std::string& alias) const { return mail() + "/example.com/" + alias; }

  // The messages posted to the window of `id` so far, waiting up to a
  // second for `at_least` of them.
  std::vector<uint32_t> Posted(uint8_t id, size_t at_least = 0) {
    net::ScriptedPipe& w = *windows_[id == net::kComponentSmtp ? 0 : 1];
    std::vector<uint32_t> out;
    for (int i = 0; i < 100; ++i) {
      out.clear();
      for (const std::string& r : w.requests()) {
        if (r.size() != 20) continue;  // the probe that finds the window sends nothing
        uint32_t msg;
        std::memcpy(&msg, r.data() + 4, 4);
        out.push_back(msg);
      }
      if (out.size() >= at_least) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }

  // The names of the regular files in native `folder` ending with
  // `extension`, sorted.
  static std::vector<std::string> Files(const std::string& folder, const std::string& extension = "") {
    std::vector<std::string> out;
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      struct stat st {};
      if (stat((folder + "/" + n).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (n.size() >= extension.size() && n.compare(n.size() - extension.size(), extension.size(), extension) == 0) {
        out.push_back(n);
      }
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<std::unique_ptr<net::ScriptedPipe>> windows_;
};

}  // namespace delivery
