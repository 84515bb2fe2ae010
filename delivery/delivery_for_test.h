// delivery_for_test.h - a fresh installation for a delivery test: new
// locks, the configuration folder, a temporary folder in the settings, the
// server name "mail.example.com" and local domains, and a recording
// stand-in for local delivery.
//
//   class MyTest : public delivery::DeliveryTest {};
//   TEST_F(MyTest, X) { std::string f = WriteMessage("m.tmp", "Subject: a\r\n\r\nbody\r\n"); }
//
// Header-only; for tests only. Not thread-safe: set up before threads start.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/files/system_unit.h"
#include "base/test_support.h"
#include "delivery/connection.h"
#include "delivery/content_checks.h"
#include "delivery/delivery_work.h"
#include "delivery/neighbours.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/settings_record.h"
#include "store/domains/domains.h"

namespace delivery {

// Records each local delivery it is asked for.
class RecordingNeighbours : public Neighbours, public ContentChecks {
 public:
  struct Call {
    std::string recipients;
    uint16_t count;
    bool delete_file;
  };
  // A recorded delivery counts as stored (delivery_work.h), as one the
  // real driver makes for an account.
  bool DeliverMessage(Connection& conn, bool delete_file) override {
    calls.push_back({conn.recipients, conn.recipient_count, delete_file});
    if (answer && !delete_file) OutcomeScope::NoteStored();
    return answer;
  }
  std::string SpamReasonText(const Connection&) override { return spam_reason; }
  std::string AttachmentNames(std::string_view) override { return attachments; }
  std::vector<Call> calls;
  bool answer = true;
  std::string spam_reason;
  std::string attachments;
};

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::FreshConfigForTest(dir_.path());
    ASSERT_TRUE(base::ForceDirectories(temp()));
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      s.SetText(store::settings_offset::kServerName, 127, "mail.example.com");
      s.SetText(store::settings_offset::kTempFolder, 255, temp() + "/");
      s.SetByte(store::settings_offset::kSingleProcessor, 0);
      return 0;
    });
    store::ClearDomains();
    for (const char* d : {"example.com", "example.org"}) store::AddDomainEntry(d);
    previous_ = SetNeighbours(&neighbours_);
    previous_checks_ = SetContentChecks(&neighbours_);
  }
  void TearDown() override {
    SetNeighbours(previous_);
    SetContentChecks(previous_checks_);
    store::TheConfig().Reset();
  }

  std::string root() const { return dir_.path(); }
  std::string config() const { return dir_.path() + "/config"; }
  std::string temp() const { return dir_.path() + "/temp"; }
  std::string WriteMessage(const std::string& name, std::string_view text) {
    std::string path = dir_.path() + "/" + name;
    base::WriteFileForTest(path, text);
    return path;
  }

  base::TempDirForTest dir_;
  RecordingNeighbours neighbours_;
  Neighbours* previous_ = nullptr;
  ContentChecks* previous_checks_ = nullptr;
};

}  // namespace delivery
