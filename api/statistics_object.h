// statistics_object.h - "ZorlaCOM.StatisticsObject": a running component's
// statistics counters, read and reset, and the component started, stopped
// and asked whether it runs. Components are named by service words:
// "SMTP", "POP3", "IMAP", "IM", "GW", "CONTROL", "FTP" (any letter case);
// the empty word names SMTP.
//
//   st = CreateObject("ZorlaCOM.StatisticsObject")
//   if st.Poll("smtp") then up = st.GetProperty(26)   ' seconds since start
//   st.Reset("smtp")                                   ' counters to 0, start time kept
//
// Policies:
// - A word that names no component fails the method (false) and reaches no
//   component; it never stands for SMTP.
// - Start and Stop wait for the component and answer whether it then runs
//   (Start) or no longer runs (Stop).
// - The block holds what the last Poll or Reset read; GetProperty reads it
//   as the statistics export does. No LastErr.
// - Conventions of the automation server (api/com_server.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/com_server.h"
#include "net/component_requests.h"

namespace api {

inline constexpr std::string_view kStatisticsObjectProgId = "ZorlaCOM.StatisticsObject";
extern const platform::ClassInfo kStatisticsObjectClass;

// The component of a service word, or nullopt for a word that names none.
std::optional<uint8_t> ServiceComponent(std::string_view word);

class StatisticsObject : public ComObject {
 public:
  StatisticsObject();

  bool IsRunning(std::string service);
  bool Reset(std::string service);
  bool Poll(std::string service);
  Outcome<platform::Variant> GetProperty(platform::Variant command);
  bool Start(platform::Variant service);
  bool Stop(platform::Variant service);

  const net::StatisticsRecord& block() const { return block_; }

 private:
  // Component := the word's component; false for an unknown word.
  bool Choose(std::string_view service);
  bool PollChosen();

  net::StatisticsRecord block_;
  uint8_t component_ = 0;
};

}  // namespace api
