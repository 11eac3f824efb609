#include <cstdlib>

#include "shell/components.h"
#include "util/files.h"

namespace quill::shell {

namespace {
// Desktop-entry Exec quoting: every argument in double quotes, with \ " ` $ escaped.
std::string quote(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
}  // namespace

Autostart::Autostart(std::filesystem::path executable, std::vector<std::string> args)
    : executable_(std::move(executable)), args_(std::move(args)) {}

Autostart::Autostart(std::filesystem::path executable, std::string identifier, std::string product)
    : executable_(std::move(executable)),
      identifier_(std::move(identifier)),
      product_(std::move(product)) {}

std::expected<void, std::string> Autostart::init(App& app, const Json&) {
  if (!app.context().identifier.empty()) identifier_ = app.context().identifier;
  if (!app.context().product_name.empty()) product_ = app.context().product_name;
  return {};
}

std::filesystem::path Autostart::entry_path() const {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  if (config && *config == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home ? home : "/") / ".config";
  }
  return base / "autostart" / (identifier_ + ".desktop");
}

std::expected<void, std::string> Autostart::enable() {
  std::string exec = quote(executable_.string());
  for (const auto& a : args_) exec += " " + quote(a);
  const std::string entry = "[Desktop Entry]\nType=Application\nName=" + product_ +
                            "\nExec=" + exec + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  std::error_code ec;
  std::filesystem::create_directories(entry_path().parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  return util::write_atomic(entry_path(), entry);
}

std::expected<void, std::string> Autostart::disable() {
  std::error_code ec;
  std::filesystem::remove(entry_path(), ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<bool, std::string> Autostart::is_enabled() const {
  std::error_code ec;
  bool exists = std::filesystem::exists(entry_path(), ec);
  if (ec) return std::unexpected(ec.message());
  if (!exists) return false;
  auto text = util::read_file(entry_path());
  if (!text) return std::unexpected(text.error());
  return text->find("Hidden=true") == std::string::npos &&
         text->find("X-GNOME-Autostart-enabled=false") == std::string::npos;
}

}  // namespace quill::shell
