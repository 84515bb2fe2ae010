// attachment_hooks.h - what delivery calls of the attachment handling built
// above it: the names of a message's attachments, their extraction into a
// folder and their removal from the message.
//
// The template variable "%%AttachmentNames%%", the content filters' save
// action and their strip action and remove/replace-attachment conditions
// reach the attachment code (antivirus/) only through this interface, which
// that library installs when the management library starts
// (antivirus::InstallAttachments); tests install recording fakes. Without an
// implementation the defaults answer as an installation without it: no
// names, nothing extracted, nothing removed.
//
//   class Parts : public delivery::AttachmentHooks {
//     std::string AttachmentNames(std::string_view file) override { ... }
//   } parts;
//   delivery::SetAttachmentHooks(&parts);
//   std::string names = delivery::TheAttachmentHooks().AttachmentNames(conn.message_file);
//
// Installing is atomic, but an installed object must stay alive until the
// last call that may use it has returned; install before calls are served.
// Implementations are called from any delivering thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace delivery {

struct Connection;

class AttachmentHooks {
 public:
  virtual ~AttachmentHooks() = default;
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
AttachmentHooks& TheAttachmentHooks();
// Installs `hooks` (nullptr restores the defaults); returns the one
// installed before (nullptr for the defaults).
AttachmentHooks* SetAttachmentHooks(AttachmentHooks* hooks);

}  // namespace delivery
