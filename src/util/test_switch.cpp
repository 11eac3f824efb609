/*
 * Reads the environment variables that steer a test run. automation() is the gate: cloud() and
 * version() give nothing without it, and models_key() depends on it through cloud(). The gate, the
 * address and the version are worked out once, in function-local statics, so a later change of the
 * environment doesn't reach them; the key and the console switch are read at each call.
 */
#include "util/test_switch.h"

#include <cstdlib>
#include <string_view>

#include "util/install_folder.h"
#include "util/log.h"

namespace quill::util::test_switch {

bool automation() {
  static const bool on = [] {
    const char* v = std::getenv("QUILL_TEST_AUTOMATION");
    // Only the exact text "1" counts; "true" or an empty value leaves the switch off.
    return v && std::string_view(v) == "1";
  }();
  return on;
}

bool web_console() {
  const char* v = std::getenv("QUILL_WEB_CONSOLE");
  return v && std::string_view(v) == "1";
}

std::optional<std::string> web_extensions_folder() {
#ifdef QUILL_BUILD_WEB_EXTENSION_DIR
  return std::string(QUILL_BUILD_WEB_EXTENSION_DIR);
#else
  return std::nullopt;
#endif
}

std::optional<std::string> loopback_address(const char* value) {
  if (!value) return std::nullopt;
  std::string_view v(value);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  for (std::string_view host : {"http://127.0.0.1", "http://localhost"}) {
    if (!v.starts_with(host)) continue;
    std::string_view rest = v.substr(host.size());
    if (rest.empty()) return std::string(v);
    // After the host comes nothing, or a colon and one to five digits: ":4301" has size 5 and
    // passes, a lone ":" is too short and ":123456", with size 7, too long.
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return std::nullopt;
    for (char c : rest.substr(1))
      if (c < '0' || c > '9') return std::nullopt;
    return std::string(v);
  }
  return std::nullopt;
}

std::optional<std::string> cloud() {
  static const std::optional<std::string> address = []() -> std::optional<std::string> {
    if (!automation()) return std::nullopt;
    const char* v = std::getenv("QUILL_TEST_CLOUD");
    if (!v || !*v) return std::nullopt;
    auto address = loopback_address(v);
    // A refused address counts as none, so models_key() gives nothing either.
    if (!address) {
      logger("app")->warn("test switch: QUILL_TEST_CLOUD is not a loopback http address; ignored");
      return std::nullopt;
    }
    logger("app")->info("test switch: the cloud and the downloads host are {}", *address);
    return address;
  }();
  return address;
}

std::optional<std::string> models_key() {
  if (!cloud()) return std::nullopt;
  const char* v = std::getenv("QUILL_TEST_MODELS_KEY");
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> version() {
  static const std::optional<std::string> found = []() -> std::optional<std::string> {
    if (!automation()) return std::nullopt;
    // The install info is sought in the running executable's own folder.
    auto info = read_install_info(running_executable().parent_path());
    if (!info) return std::nullopt;
    logger("app")->info("test switch: this copy reports the version of its install.json, {}",
                        info->version);
    return info->version;
  }();
  return found;
}

}  // namespace quill::util::test_switch
