// component_control.h - telling the running server components to act.
//
// Every request to a component goes through the channel in force: window
// messages (sent or posted) and fire-and-forget commands. Tests install a
// recording channel with SetComponentChannel(); the default channel finds no
// running component, so every request reports "not running".
//
//   bool reached = net::NotifyService(net::kComponentControl, net::WM_RELOADSERVICES, 0, 0);
//   int32_t r = net::SendComponentMessage(net::kComponentSmtp, net::WM_SERVERCOMMAND, 0, 0);
//
// Thread-safe: the channel pointer is swapped atomically; a channel must
// outlive every call that may still use it.
#pragma once

#include <cstdint>

namespace net {

class ComponentChannel {
 public:
  virtual ~ComponentChannel() = default;
  // A fire-and-forget command: true when it reached the component.
  virtual bool NotifyService(uint8_t component, uint32_t msg, uint32_t wparam, uint32_t lparam) = 0;
  // A message sent to the component's window: its reply, 0 without a window.
  virtual int32_t SendComponentMessage(uint8_t component, uint32_t msg, uint32_t wparam, uint32_t lparam) = 0;
  // A message posted to the component's window: true when a window took it.
  virtual bool PostComponentMessage(uint8_t component, uint32_t msg, uint32_t wparam, uint32_t lparam) = 0;
};

// Installs `channel` (nullptr restores the default) and returns the previous one.
ComponentChannel* SetComponentChannel(ComponentChannel* channel);

bool NotifyService(uint8_t component, uint32_t msg, uint32_t wparam, uint32_t lparam);
int32_t SendComponentMessage(uint8_t component, uint32_t msg, uint32_t wparam, uint32_t lparam);
bool PostComponentMessage(uint8_t component, uint32_t msg, uint32_t wparam, uint32_t lparam);

}  // namespace net
