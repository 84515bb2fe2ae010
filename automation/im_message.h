// im_message.h - "TarnollCOM.IMMessage": a script leaves an instant
// message for a local user and asks whether a user is online.
//
//   im = CreateObject("TarnollCOM.IMMessage")
//   im.MessageFrom = "bot@example.com"
//   im.MessageTo = "john@example.com"
//   im.MessageBody = "Build 42 passed"
//   im.AddAttribute "id", "42"
//   im.AddTag "<html xmlns='http://jabber.org/protocol/xhtml-im'><b>passed</b></html>"
//   if im.SendMessage() then ...          ' queued; the IM component woken when john is online
//   online = im.IsOnline("mary@example.com")
//
// The object finds accounts through the suite's configuration, loaded when
// the object is created from the folder that the registry value
// "InstallDir" names under the edition's installation key. Without it the
// object is unconfigured and SendMessage and IsOnline answer false.
//
// Policies:
// - Conventions of the automation server (automation/com_classes.h).
// - The queue file is written by the offline-message store
//   (delivery/instant_messages.h): whatever the script passes, the queue
//   gets one well-formed element.
// - The account-database library, shared by the process, is released when
//   the last IMMessage object goes away (never under another object that
//   is still alive).
#pragma once

#include <string>

#include "automation/com_classes.h"
#include "delivery/instant_messages.h"

namespace automation {

extern const platform::ClassInfo kIMMessageClass;

class IMMessage : public AutomationObject {
 public:
  IMMessage();
  ~IMMessage() override;

  // Reads "InstallDir" and loads the configuration; never fails the creation.
  platform::HRESULT Initialize() override;

  template <std::string IMMessage::*F>
  std::string Get() {
    return this->*F;
  }
  template <std::string IMMessage::*F>
  void Put(std::string v) {
    this->*F = std::move(v);
  }

  // The members of IIMMessage.
  void Reset();
  bool SendMessage();
  void AddAttribute(std::string attribute, std::string value);
  void AddTag(std::string tag);
  bool IsOnline(std::string email);

  bool configured() const { return configured_; }

  std::string message_body_;
  std::string message_from_;
  std::string message_subject_;
  std::string message_to_;
  std::string message_type_;
  std::string message_tag_;
  std::string tags_;

 private:
  delivery::IMMessageAttributes attributes_;
  bool configured_ = false;
};

}  // namespace automation
