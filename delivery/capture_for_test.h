// capture_for_test.h - a stand-in for local delivery that keeps every
// message handed to it: envelope and file content (the file is deleted
// when the caller handed it over).
//
//   delivery::CapturingNeighbours capture;
//   delivery::SetNeighbours(&capture);
//   ... code that sends a notice ...
//   EXPECT_EQ(capture.messages.at(0).recipients, "<bob@remote.org>;");
//
// Header-only; for tests only. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/files/system_unit.h"
#include "delivery/connection.h"
#include "delivery/neighbours.h"

namespace delivery {

class CapturingNeighbours : public Neighbours {
 public:
  struct Message {
    std::string sender, recipients, text;
    bool delete_file;
  };
  bool DeliverMessage(Connection& conn, bool delete_file) override {
    std::lock_guard lock(mu);
    messages.push_back(
        {conn.sender, conn.recipients, base::LoadFileToString(conn.message_file, delete_file), delete_file});
    ResetConnection(conn, false);
    return true;
  }
  std::mutex mu;
  std::vector<Message> messages;
};

}  // namespace delivery
