// components.h - the suite's server components and their names.
//
// Components are numbered 0 SMTP, 1 POP3, 2 Control, 3 IM, 4 GroupWare,
// 6 WebMail, 8 IMAP (served by the POP3 program), 10 FTP (served by the
// Control program) and 12 the host program itself; 5, 7, 9 and 11 have no
// entry. Each has a service name (also its pipe name), a window class and
// title, a display name and an executable. The automation library's edition
// uses the "Zorla..." service names.
//
//   std::string pipe = GetComponentServiceName(kComponentSmtp, 0);  // "BrakmontSMTP"
//   std::string exe = GetComponentExeName(kComponentPop3);           // "pop3.exe"
//
// Pure lookups over constant tables; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/edition.h"

namespace net {

inline constexpr uint8_t kComponentSmtp = 0;
inline constexpr uint8_t kComponentPop3 = 1;
inline constexpr uint8_t kComponentControl = 2;
inline constexpr uint8_t kComponentIm = 3;
inline constexpr uint8_t kComponentGroupWare = 4;
inline constexpr uint8_t kComponentWebMail = 6;
inline constexpr uint8_t kComponentImap = 8;
inline constexpr uint8_t kComponentFtp = 10;
inline constexpr uint8_t kComponentHost = 12;

// Window messages understood by the components.
inline constexpr uint32_t WM_SERVERCOMMAND = 1280;
inline constexpr uint32_t WM_IMNEWMESSAGE = 1281;
inline constexpr uint32_t WM_CONNECTNOW = 1290;
inline constexpr uint32_t WM_RELOADSERVICES = 1299;
inline constexpr uint32_t WM_SPAMINDEX = 1440;
inline constexpr uint32_t WM_WAKEUP = 1536;

struct ComponentInfo {
  std::string_view display;
  std::string_view service_api;         // service and pipe name in the management library
  std::string_view service_tarnollcom;  // ... and in the automation library
  std::string_view window_class;
  std::string_view title;
  std::string_view executable;  // empty: none
};

// The table row of `id` (8 and 10 share the rows of 1 and 2, but 10 has no
// executable), or nullptr for an id without an entry (and for 12).
const ComponentInfo* FindComponent(uint8_t id);

// Kind 0: the service name of `edition`; any other kind: the display name
// (for id 12 the file name of the host program). '' for ids without an entry
// and for id 12 with kind 0.
std::string GetComponentServiceName(uint8_t id, int kind, base::Edition edition = base::kEdition);

// The executable's file name; '' for 10, 12 and ids without an entry.
std::string GetComponentExeName(uint8_t id);

// The window class and title; '' for ids without an entry.
std::string GetComponentWindowClass(uint8_t id);
std::string GetComponentWindowTitle(uint8_t id);

}  // namespace net
