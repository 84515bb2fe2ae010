// download_peer_fixture.h - an installation whose remote-account downloads
// run against the Dovecot of the test program (tests/dovecot_peer.h) into
// the real download delivery and local delivery (delivery/mail_for_test.h).
//
//   class MyTest : public DownloadPeerTest {
//    protected:
//     static void SetUpTestSuite() { StartPeer({{"john", "pw"}}); }
//     static void TearDownTestSuite() { StopPeer(); }
//     void SetUp() override { SetUpDownloads(10, {"ann", "post"}); }
//   };
//
// Without Dovecot a test is skipped, or fails when CI=true. Header-only;
// for tests only; one Dovecot per test program.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/record.h"
#include "delivery/download/download_delivery.h"
#include "delivery/mail_for_test.h"
#include "net/mailbox_client.h"
#include "store/config/settings_record.h"
#include "store/domains/remote_accounts.h"
#include "tests/dovecot_peer.h"

class DownloadPeerTest : public delivery::MailTest {
 protected:
  // Starts the program's Dovecot with `users` (name, password), set up
  // first by `configure` when given (its namespaces, DovecotPeer's
  // setters). A test program may start one after another (each suite its
  // own), never two at once.
  static void StartPeer(const std::vector<std::pair<std::string, std::string>>& users,
                        const std::function<void(dovecot_peer::DovecotPeer&)>& configure = nullptr) {
    if (!dovecot_peer::DovecotPeer::Installed()) return;
    peer_ = std::make_unique<dovecot_peer::DovecotPeer>();
    if (configure) configure(*peer_);
    if (!peer_->Start(users, &start_failure_)) peer_.reset();
  }
  static void StopPeer() { peer_.reset(); }

  // The installation of one test: the network time-out, the local domain
  // example.com with a user per alias, the work-file folder "work" and the
  // real download delivery. Skips (or, under CI, fails) without Dovecot.
  void SetUpDownloads(uint16_t timeout_seconds, std::initializer_list<const char*> aliases) {
    if (!dovecot_peer::DovecotPeer::Installed()) {
      if (dns_peer::InCI()) FAIL() << "dovecot is missing under CI (install dovecot-pop3d and dovecot-imapd)";
      GTEST_SKIP() << "dovecot is not installed (Debian packages dovecot-pop3d, dovecot-imapd)";
    }
    ASSERT_TRUE(peer_) << start_failure_;
    delivery::MailTest::SetUp();
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      base::StoreLE<uint16_t>(s.span(), store::settings_offset::kNetworkTimeout, timeout_seconds);
      return 0;
    });
    AddDomain("example.com");
    for (const char* alias : aliases) AddUser("example.com", alias);
    base::ForceDirectories(config() + "/work");
    previous_ = net::SetDownloadDelivery(nullptr);
    delivery::InstallDownloadDelivery();
    set_up_ = true;
  }
  void TearDown() override {
    if (!set_up_) return;
    net::SetDownloadDelivery(previous_);
    delivery::MailTest::TearDown();
  }

  // A remote account of Dovecot's `user`: recipients from the message's
  // To and Cc, the rest to post@example.com.
  static store::RemoteAccountRecord DovecotAccount(const std::string& user, const std::string& password) {
    store::RemoteAccountRecord ra;
    ra.SetText(store::remote_offset::kAccountName, 63, "box of " + user);
    ra.SetText(store::remote_offset::kRemoteUser, 127, user);
    ra.SetText(store::remote_offset::kRemotePassword, 127, password);
    ra.SetText(64, 191, "post@example.com");
    ra.SetByte(924, 1);   // recipients from the message
    ra.SetByte(1051, 1);  // To and Cc, not Received
    return ra;
  }

  static inline std::unique_ptr<dovecot_peer::DovecotPeer> peer_;
  static inline std::string start_failure_;
  net::DownloadDelivery* previous_ = nullptr;
  bool set_up_ = false;
};
