// store_network.h - the networking services of the configuration store
// (store/network.h): telling the components to act, the DNS configuration,
// local addresses, Punycode, the session table, the login-response checks
// and the directory mirror, as net/ does them.
//
//   net::InstallStoreNetwork();   // a library's start-up, before it loads settings
//
// Every program that links net/ has them installed before main; a shared
// library whose start-up runs as the loader calls its constructors installs
// them itself first, since the order of constructors across its objects is
// not fixed. Installing again does no harm; a test's fake installed later
// replaces them (store::SetNetworkServices).
#pragma once

namespace net {

// Installs net/'s services into the store. Thread-safe; idempotent.
void InstallStoreNetwork();

}  // namespace net
