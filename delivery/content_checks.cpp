/*
 * Holds the process-wide pointer to the content checks in force and the answers given when none
 * are installed. Delivery code calls TheContentChecks() and gets either the installed object or
 * one shared default object, so it needs no null check. The default methods ignore their input and
 * leave output arguments untouched, so callers must set those flags beforehand.
 */
#include "delivery/content_checks.h"

#include <atomic>

namespace delivery {

namespace {
ContentChecks& Defaults() {
  static ContentChecks defaults;
  return defaults;
}
// Null stands for the defaults. The pointer does not own the object; whoever installs it keeps it
// alive.
std::atomic<ContentChecks*> installed{nullptr};
}  // namespace

VirusScanOutcome ContentChecks::ScanMessage(Connection* conn, std::string_view message_file) {
  (void)conn, (void)message_file;
  return VirusScanOutcome::kNotScanned;
}

void ContentChecks::AntiSpamCheck(Connection& conn, ContentFilterRecord& rec) { (void)conn, (void)rec; }

bool ContentChecks::AntiSpamFinish(Connection& conn, bool& delete_message, bool& held) {
  (void)conn, (void)delete_message, (void)held;
  return true;
}

bool ContentChecks::AntiSpamEnabledFor(Connection& conn, const store::UserRecord& account) {
  (void)conn, (void)account;
  return true;
}

SpamFolderSettings ContentChecks::SpamFolder() { return {}; }

std::string ContentChecks::SpamReasonText(const Connection& conn) {
  (void)conn;
  return {};
}

std::string ContentChecks::AttachmentNames(std::string_view message_file) {
  (void)message_file;
  return {};
}

std::vector<std::string> ContentChecks::ExtractAttachments(std::string_view message_file, std::string_view folder,
                                                           bool include_whole_message, bool overwrite) {
  (void)message_file, (void)folder, (void)include_whole_message, (void)overwrite;
  return {};
}

void ContentChecks::RemoveAttachments(Connection& conn, std::string_view part_name, std::string_view notice) {
  (void)conn, (void)part_name, (void)notice;
}

// Returns a copy, so the result does not depend on how long the caller's text lives.
std::string ContentChecks::SrsRewrite(std::string_view secret, std::string_view from, std::string_view domain) {
  (void)secret, (void)domain;
  return std::string(from);
}

std::string ContentChecks::SignOutgoingMessage(const Connection& conn) {
  (void)conn;
  return {};
}

SrsRecipient ContentChecks::ReverseSrs(std::string_view address) {
  (void)address;
  return {};
}

ContentChecks& TheContentChecks() {
  // Loaded once into a local, so a swap by another thread cannot turn it null between the test and
  // the use. Acquire pairs with the release in SetContentChecks: a thread that sees the pointer
  // also sees the finished object.
  ContentChecks* c = installed.load(std::memory_order_acquire);
  return c != nullptr ? *c : Defaults();
}

ContentChecks* SetContentChecks(ContentChecks* checks) { return installed.exchange(checks, std::memory_order_acq_rel); }

bool StripMessageParts(Connection& conn, std::string_view part_name, std::string_view notice) {
  TheContentChecks().RemoveAttachments(conn, part_name, notice);
  return true;
}

}  // namespace delivery
