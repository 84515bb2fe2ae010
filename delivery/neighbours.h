// neighbours.h - what the delivery context and the template expander call of
// local delivery, which is built above them (attachments and the spam
// reason words come through the content checks, content_checks.h).
//
// Local delivery uses the context and the expander, so it is reached
// through one interface that it installs (SetNeighbours) when the library
// starts; tests install recording fakes. Without an implementation the
// default answers as an installation without it: no local delivery
// (false).
//
//   class Driver : public delivery::Neighbours {
//     bool DeliverMessage(delivery::Connection& c, bool del) override { ... }
//   } driver;
//   delivery::SetNeighbours(&driver);
//   bool ok = delivery::TheNeighbours().DeliverMessage(conn, false);
//
// Installing is atomic, but an installed object must stay alive until the
// last call that may use it has returned; install before calls are served.
#pragma once

#include <string>
#include <string_view>

namespace delivery {

struct Connection;

class Neighbours {
 public:
  virtual ~Neighbours() = default;
  // Delivers the message of a ready context to its recipients and resets
  // the context; true when every delivery succeeded. Default: false.
  virtual bool DeliverMessage(Connection& conn, bool delete_file) {
    (void)conn, (void)delete_file;
    return false;
  }
};

// The implementation in force (the defaults when none is installed).
Neighbours& TheNeighbours();
// Installs `neighbours` (nullptr restores the defaults); returns the one
// installed before (nullptr for the defaults).
Neighbours* SetNeighbours(Neighbours* neighbours);

}  // namespace delivery
