// neighbours_fake.h - recording stand-ins for message delivery and anti-spam.
//
//   store::FakeAntiSpam spam;            // installed for the object's life
//   spam.summary.challenge = true;
//   ... LoadSettings(true) ...
//   EXPECT_EQ(spam.calls, (std::vector<std::string>{"LoadSpamSettings(,0)"}));
//
// For tests only; not synchronised.
#pragma once

#include <string>
#include <vector>

#include "store/neighbours.h"

namespace store {

class FakeAntiSpam final : public AntiSpamServices {
 public:
  FakeAntiSpam() : previous_(SetAntiSpamServices(this)) {}
  ~FakeAntiSpam() override { SetAntiSpamServices(previous_); }

  void LoadSpamSettings(std::string_view file_name, bool save) override {
    calls.push_back("LoadSpamSettings(" + std::string(file_name) + "," + (save ? "1" : "0") + ")");
  }
  SpamSettingsSummary SpamSettings() override { return summary; }
  bool GetSpamDBInfo(std::string& date, std::string& other) override {
    calls.emplace_back("GetSpamDBInfo");
    date = spam_db_date;
    other = spam_db_other;
    return true;
  }
  bool AntivirusRunning() override { return av_running; }
  bool InitAntivirus() override {
    calls.emplace_back("InitAntivirus");
    av_running = av_available;
    return av_available;
  }
  bool GetAntivirusInfo(AntivirusInfo& info) override {
    calls.emplace_back("GetAntivirusInfo");
    info = av_info;
    return av_running;
  }
  bool DoneAntivirus() override {
    calls.emplace_back("DoneAntivirus");
    av_running = false;
    return true;
  }

  std::vector<std::string> calls;
  SpamSettingsSummary summary;
  std::string spam_db_date, spam_db_other;
  bool av_available = false, av_running = false;
  AntivirusInfo av_info;

 private:
  AntiSpamServices* previous_;
};

class FakeDelivery final : public DeliveryServices {
 public:
  FakeDelivery() : previous_(SetDeliveryServices(this)) {}
  ~FakeDelivery() override { SetDeliveryServices(previous_); }

  bool GetPOP3ServiceStatus(Pop3Status& out) override {
    ++status_calls;
    out = status;
    return answers;
  }

  Pop3Status status{};
  bool answers = true;
  int status_calls = 0;

 private:
  DeliveryServices* previous_;
};

}  // namespace store
