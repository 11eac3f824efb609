// A private message bus and python3-dbusmock services on it, for tests of code that talks to
// system services over D-Bus (logind, the notification server). The bus is a dbus-daemon with
// the session configuration; a test points DBUS_SYSTEM_BUS_ADDRESS or DBUS_SESSION_BUS_ADDRESS
// at it to have it stand in for the system or the session bus.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <sys/types.h>

namespace quill::test {

class PrivateBus {
 public:
  static std::expected<std::unique_ptr<PrivateBus>, std::string> start();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  // Whether a service owns `name` on this bus right now.
  bool has_owner(const std::string& name) const;
  // Stops the daemon until resume(): calls on the bus go unanswered meanwhile.
  void pause() const;
  void resume() const;

 private:
  PrivateBus() = default;
  pid_t pid_ = -1;
  std::string address_;
};

// One dbusmock process serving `template_name` on `bus` (as the system bus when `system`),
// with template parameters given as a JSON object text. start() returns once `bus_name` is
// owned; the destructor ends the process and waits until the name is gone.
class DbusMock {
 public:
  static std::expected<std::unique_ptr<DbusMock>, std::string> start(
      const PrivateBus& bus, bool system, const std::string& template_name,
      const std::string& bus_name, const std::string& parameters = "");
  ~DbusMock();
  DbusMock(const DbusMock&) = delete;
  DbusMock& operator=(const DbusMock&) = delete;

 private:
  DbusMock() = default;
  pid_t pid_ = -1;
  const PrivateBus* bus_ = nullptr;
  std::string bus_name_;
};

}  // namespace quill::test
