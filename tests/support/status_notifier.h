// A tray host stand-in for tests: a StatusNotifierWatcher on the session bus (so a tray icon
// registers and exports its menu), and a client that reads an item's menu over DBusMenu
// (GetLayout) and clicks its entries (Event), as a panel would.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quill::test {

struct NotifierItem {
  std::string service;  // the bus name of the program that registered
  std::string path;     // its StatusNotifierItem object
};

class StatusNotifierWatcher {
 public:
  // Owns org.kde.StatusNotifierWatcher on the session bus of DBUS_SESSION_BUS_ADDRESS, served
  // from a thread and connection of its own.
  static std::expected<std::unique_ptr<StatusNotifierWatcher>, std::string> start();
  ~StatusNotifierWatcher();
  StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
  StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

  std::vector<NotifierItem> items() const;
  // The first item registered, waiting for it up to `timeout`.
  std::optional<NotifierItem> wait_item(std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  explicit StatusNotifierWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One entry of an exported menu, with the properties a panel reads.
struct MenuEntry {
  int id = 0;
  std::string label;  // as exported: "_" marks a mnemonic, "__" is a plain underscore
  std::string type;   // "" (standard) or "separator"
  bool enabled = true;
  bool visible = true;
  std::string toggle_type;  // "", "checkmark" or "radio"
  int toggle_state = -1;    // 1 on, 0 off, -1 none
  std::vector<MenuEntry> children;

  // The first entry below this one (depth first) whose label is `label`.
  const MenuEntry* find(const std::string& label) const;
};

// A panel's view of one item, over a connection of its own.
class TrayClient {
 public:
  static std::expected<std::unique_ptr<TrayClient>, std::string> connect(NotifierItem item);
  ~TrayClient();
  TrayClient(const TrayClient&) = delete;
  TrayClient& operator=(const TrayClient&) = delete;

  // A property of org.kde.StatusNotifierItem as text ("Status", "Title", "Menu", ...).
  std::expected<std::string, std::string> property(const std::string& name) const;
  // The whole menu (GetLayout from the root, all levels).
  std::expected<MenuEntry, std::string> layout() const;
  // Sends "clicked" for the entry `id`.
  std::expected<void, std::string> click(int id) const;
  // SecondaryActivate on the item (a middle click).
  std::expected<void, std::string> secondary_activate() const;

 private:
  TrayClient() = default;
  NotifierItem item_;
  std::string menu_path_;
  void* bus_ = nullptr;  // GDBusConnection
};

}  // namespace quill::test
