// setting_values.h - the settings of the global record that local delivery
// reads by setting id, and the texts made from them.
//
//   if (delivery::SettingOn(194)) ...;                 // no duplicate delivery
//   std::string fallback = delivery::SettingText(106);
//   std::string from = delivery::BounceFrom();         // "Mail Delivery Subsystem <MAILER-DAEMON@example.com>"
//
// Each call reads the configuration in force under its shared lock; an id
// that names no field reads as 0 or "". Thread-safe; nothing throws.
#pragma once

#include <cstdint>
#include <string>

namespace delivery {

// The value of setting `id` as a number (texts read as 0).
int64_t SettingNumber(int32_t id);
// Whether setting `id` is not 0.
bool SettingOn(int32_t id);
// The text of setting `id` ("" for numbers).
std::string SettingText(int32_t id);
// The server's own domain: the first domain of the table (the primary
// domain), for which the notices of the whole server are written.
std::string ServerDomain();
// The bounce sender: the display name (setting 74), " <", the alias
// (setting 73), "@", ServerDomain(), ">", the name quoted when it holds
// more than atoms (base::MailboxText). Empty settings take "Mail Delivery
// Subsystem" and "MAILER-DAEMON".
std::string BounceFrom();

}  // namespace delivery
