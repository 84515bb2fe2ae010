// settings.h - the few settings and folders that delivery reads, read once
// per call from the configuration in force.
//
//   std::string temp = delivery::TempFolder();   // "" when not set
//   std::string name = delivery::ServerName();
//
// Texts are in the stored form as the configuration holds them. Thread-safe
// (each read takes the configuration's shared lock); nothing throws.
#pragma once

#include <string>

namespace delivery {

// The server's host name (setting 11).
std::string ServerName();
// The temporary folder (setting 22), "" when it is not set; a relative
// setting lies in the installation folder (store::InstallRelative).
std::string TempFolder();
// The configuration folder with its trailing separator.
std::string ConfigFolder();
// Setting 120: the Received line names the peer by its HELO name only.
bool ReceivedNamesHeloOnly();

}  // namespace delivery
