// neighbours.h - what the delivery context and the template expander call of
// the parts built above them: local delivery, the anti-spam reason text, the
// attachment list, the extraction and the removal of attachments.
//
// Local delivery, the anti-spam checks and the attachment scanner use the
// context and the expander, so these reach them through one interface that
// those parts install (SetNeighbours) when the library starts; tests
// install recording fakes. Without an implementation the defaults answer as
// an installation without those parts: no local delivery (false), no spam
// reason words, no attachments, nothing removed.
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
#include <vector>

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
  // The reason words of conn.spam_reasons. Default: "".
  virtual std::string SpamReasonText(const Connection& conn) {
    (void)conn;
    return {};
  }
  // The names of the attachments of the message file, joined by ", ".
  // Default: "".
  virtual std::string AttachmentNames(std::string_view message_file) {
    (void)message_file;
    return {};
  }
  // Writes the named parts of the message file (with
  // `include_whole_message` also the nameless ones and a copy of the whole
  // message) as files into `folder` (stored form, ending with "\", made
  // when missing; part names confined to it); an existing file is replaced
  // with `overwrite`, else the part gets a unique name. Returns the full
  // paths of the files written. Default: none.
  virtual std::vector<std::string> ExtractAttachments(std::string_view message_file, std::string_view folder,
                                                      bool include_whole_message, bool overwrite) {
    (void)message_file, (void)folder, (void)include_whole_message, (void)overwrite;
    return {};
  }
  // Removes the attachment `part_name` (every attachment when empty) from
  // the message file of `conn`, leaving `notice` in its place. Default:
  // nothing.
  virtual void RemoveAttachments(Connection& conn, std::string_view part_name, std::string_view notice) {
    (void)conn, (void)part_name, (void)notice;
  }
};

// The implementation in force (the defaults when none is installed).
Neighbours& TheNeighbours();
// Installs `neighbours` (nullptr restores the defaults); returns the one
// installed before (nullptr for the defaults).
Neighbours* SetNeighbours(Neighbours* neighbours);

}  // namespace delivery
