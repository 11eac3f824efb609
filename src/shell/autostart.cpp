#include <cstdlib>

#include "shell/components.h"
#include "util/files.h"

namespace quill::shell {

std::string desktop_exec_arg(std::string_view arg) {
  // Quoted only when the format asks for it: xdg-open's generic path (a window manager without a
  // desktop environment) runs Exec's first word as it stands, quotes and all.
  constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#`()";
  std::string quoted;
  if (arg.empty() || arg.find_first_of(RESERVED) != std::string_view::npos) {
    quoted = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  } else {
    quoted = arg;
  }
  // Then a literal "%" is doubled, and the value is a string of the entry: its backslashes, line
  // ends, tabs and carriage returns are escaped once more (it never starts with a space).
  std::string doubled;
  for (char c : quoted) doubled += c == '%' ? std::string("%%") : std::string(1, c);
  return desktop_string(doubled);
}

std::string desktop_string(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    switch (value[i]) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        out += i == 0 ? "\\s" : " ";
        break;
      default:
        out += value[i];
    }
  }
  return out;
}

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

std::string Autostart::entry_text() const {
  std::string exec = desktop_exec_arg(executable_.string());
  for (const auto& a : args_) exec += " " + desktop_exec_arg(a);
  // TryExec: a copy deleted with its install folder is not started at login.
  return "[Desktop Entry]\nType=Application\nName=" + product_ +
         "\nTryExec=" + desktop_string(executable_.string()) + "\nExec=" + exec +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

std::expected<void, std::string> Autostart::enable() {
  std::error_code ec;
  std::filesystem::create_directories(entry_path().parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  return util::write_atomic(entry_path(), entry_text());
}

std::expected<bool, std::string> Autostart::is_current() const {
  std::error_code ec;
  if (!std::filesystem::exists(entry_path(), ec)) return false;
  auto text = util::read_file(entry_path());
  if (!text) return std::unexpected(text.error());
  return *text == entry_text();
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
