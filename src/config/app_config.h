// The built-in configuration of the desktop shell: identity, the main window, the security
// policy, the component settings and the access lists per window. Nothing is read from a file.
#pragma once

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
// The product-analytics hosts pages may reach (the only remote hosts in the policy).
inline constexpr std::string_view ANALYTICS_INGEST_ORIGIN = "https://ingest.analytics.larkwell.app";
inline constexpr std::string_view ANALYTICS_ASSETS_ORIGIN = "https://assets.analytics.larkwell.app";

shell::WindowConfig main_window();

// The policy of every page, directives in their fixed order.
std::string content_security_policy();
// The policy with `digests` added to "script-src"; "style-src" stays exactly as written.
std::string content_security_policy(const std::vector<std::string>& digests);

// Which window may call which command. Grants name windows by exact label and hold only for
// the app's own packed pages.
class AccessTable {
 public:
  AccessTable();
  bool allowed(std::string_view command, std::string_view window, bool local) const;
  const std::set<std::string, std::less<>>& windows_of(std::string_view command) const;
  // Every command of the program (the dispatcher's table must be a subset).
  static const std::vector<std::string_view>& program_commands();

 private:
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> grants_;
};

// The application context the shell is built from; `assets` is the packed page set.
std::expected<shell::Context, std::string> generate_context(const AssetTable& assets);

}  // namespace quill::config
