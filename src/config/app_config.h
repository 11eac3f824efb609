// The built-in configuration of the desktop shell: identity, the main window, the security
// policy, the component settings and the access lists per window. Nothing is read from a file.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/assets.h"
#include "shell/shell.h"

namespace quill::config {

inline constexpr std::string_view PRODUCT_NAME = "Quill";
inline constexpr std::string_view PACKAGE_NAME = "larkwell-desktop";
inline constexpr std::string_view DEEP_LINK_SCHEME = "larkwell";
inline constexpr std::string_view MAIN_WINDOW = "main";
// The background the interface paints in the main window (0xRRGGBB).
inline constexpr std::uint32_t MAIN_BACKGROUND = 0xfafafa;
// The product-analytics hosts pages may reach (the only remote hosts in the policy).
inline constexpr std::string_view ANALYTICS_INGEST_ORIGIN = "https://ingest.analytics.larkwell.app";
inline constexpr std::string_view ANALYTICS_ASSETS_ORIGIN = "https://assets.analytics.larkwell.app";

shell::WindowConfig main_window();

// The policy of every page, directives in their fixed order.
std::string content_security_policy();
// The policy with `digests` added to "script-src"; "style-src" stays exactly as written.
std::string content_security_policy(const std::vector<std::string>& digests);

// The development server (debug builds only, see dev_server_allowed).
inline constexpr std::string_view DEV_SERVER_ADDRESS = "http://127.0.0.1:5173";
// The packed image every window takes as its icon.
inline constexpr std::string_view WINDOW_ICON_PATH = "/app-icon.png";
inline constexpr int WINDOW_ICON_SIZE = 512;

// One permission of a component's catalogue: it allows (or denies) exactly these commands.
struct Permission {
  std::string identifier;  // "allow-add-todo"
  std::vector<std::string> commands;
  bool deny = false;
};
// Every component's permissions, keyed by component: "quill" (the program's own commands:
// allow- and deny- for each, in kebab case), the shell's families ("core:window", ...) and the
// components no page may use ("autostart", "deep-link", "dialog", "updater").
using PermissionCatalogue = std::map<std::string, std::vector<Permission>, std::less<>>;
const PermissionCatalogue& permission_catalogue();

// The grants of one window: "component:permission" identifiers of the catalogue.
struct Capability {
  std::string window;
  std::vector<std::string> permissions;
};
const std::vector<Capability>& capabilities();

// Which window may call which command. Grants name windows by exact label and hold only for
// the app's own packed pages.
class AccessTable {
 public:
  // The table of capabilities() over permission_catalogue().
  AccessTable();
  // Fails on a permission the catalogue lacks.
  static std::expected<AccessTable, std::string> build(const PermissionCatalogue& catalogue,
                                                       const std::vector<Capability>& grants);
  bool allowed(std::string_view command, std::string_view window, bool local) const;
  const std::set<std::string, std::less<>>& windows_of(std::string_view command) const;
  // Every command granted to `window`.
  std::vector<std::string> commands_of(std::string_view window) const;
  // Every command of the program (the dispatcher's table must be a subset).
  static const std::vector<std::string_view>& program_commands();

 private:
  struct Empty {};
  explicit AccessTable(Empty) {}
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> grants_;
};

// The values of the build that are read rather than taken as they are.
struct BuildValues {
  std::string version;
  std::string downloads_base;
  std::string dev_server = std::string(DEV_SERVER_ADDRESS);
  // Load the main window from the development server (see dev_server_allowed).
  bool use_dev_server = false;
  static BuildValues of_build();
};

// A debug build started with QUILL_DEV_SERVER=1; a release build never loads one.
bool dev_server_allowed(bool debug_build, const char* switch_value);

// "scheme://host[:port][/path]" with a scheme of letters and a host; error text otherwise.
std::expected<void, std::string> check_address(std::string_view text);
// "major.minor.patch", each a number without leading zeros, optional "-pre" and "+build".
std::expected<void, std::string> check_semver(std::string_view text);

// The application context the shell is built from; `assets` is the packed page set. Fails
// when a value of the build doesn't read or the packed window icon is missing.
std::expected<shell::Context, std::string> generate_context(const AssetTable& assets);
std::expected<shell::Context, std::string> generate_context(const AssetTable& assets,
                                                            const BuildValues& values);

}  // namespace quill::config
