// The shell's own commands a page may call ("plugin:<family>|<operation>"), beyond events:
// windows and monitors, web views, the app's identity and theme, images, menus, the tray,
// paths, resources, global shortcuts and the settings store. The access check has run before
// any of these. Their argument and answer shapes are listed with the page's copy of the shell
// API (ui/src/shell/api.ts).
//
// Objects a page makes (images, menus, tray handles, the store) live in that page's resource
// table under a number (the "rid"); "plugin:resources|close" drops one, and a page that reloads
// or goes away drops them all, together with the global shortcuts it registered.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <variant>

#include "shell/menu.h"
#include "shell/shell.h"

namespace quill::shell {

class Plugins {
 public:
  explicit Plugins(App& app) : app_(app) {}
  // True when the call was one of these (and is answered).
  bool handle(CommandCall& call);
  // The page of `label` is gone or reloaded.
  void forget(const std::string& label);

  // A tray handle in a page's table.
  struct TrayRef {
    std::string id;
  };
  // The settings store as a page loaded it.
  struct StoreRef {};
  using Resource = std::variant<Image, MenuPtr, TrayRef, StoreRef>;

  // A page's call as the handlers of each family see it (plugins.cpp).
  struct Page;

 private:
  bool window_call(CommandCall& call, std::string_view op);
  bool webview_call(CommandCall& call, std::string_view op);
  bool menu_call(CommandCall& call, std::string_view op);
  bool tray_call(CommandCall& call, std::string_view op);
  bool store_call(CommandCall& call, std::string_view op);
  bool shortcut_call(CommandCall& call, std::string_view op);

  std::uint32_t add(const std::string& label, Resource resource);
  std::optional<Resource> find(const std::string& label, std::uint32_t rid) const;
  bool close(const std::string& label, std::uint32_t rid);

  App& app_;
  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::uint32_t, Resource>> resources_;
  std::uint32_t next_rid_ = 1;
  // Which page registered which global shortcut.
  std::map<std::string, std::string> shortcut_owner_;
  std::uint64_t next_listener_ = 1;
  std::once_flag menus_hooked_;
};

}  // namespace quill::shell
