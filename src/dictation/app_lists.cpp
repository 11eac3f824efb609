#include "dictation/app_lists.h"

#include <algorithm>
#include <array>

namespace quill::dictation {
namespace {

constexpr auto TERMINALS = std::to_array<std::string_view>(
    {// macOS
     "org.alacritty", "com.apple.Terminal", "com.microsoft.VSCode", "dev.warp.Warp-Stable",
     "net.kovidgoyal.kitty", "com.googlecode.iterm2", "com.mitchellh.ghostty",
     "com.github.wez.wezterm", "com.todesktop.230313mzl4w4u92",
     // Linux: the same terminals and editors, and the desktops' own terminals
     "Alacritty", "kitty", "org.wezfurlong.wezterm", "dev.warp.Warp", "Code", "code-oss", "Cursor",
     "org.gnome.Terminal", "Gnome-terminal", "org.gnome.Console", "kgx", "konsole",
     "org.kde.konsole", "XTerm", "UXTerm", "URxvt", "Xfce4-terminal", "xfce4-terminal", "Tilix",
     "com.gexperts.Tilix", "Terminator"});

constexpr auto NEVER_READ = std::to_array<std::string_view>(
    {// macOS and Windows names
     "com.1password.1password", "com.agilebits.onepassword7", "com.bitwarden.desktop",
     "com.apple.keychainaccess", "com.apple.Terminal", "com.googlecode.iterm2", "1Password",
     "Bitwarden", "KeePass", "KeePassXC", "Dashlane", "LastPass", "Enpass", "ProtonPass",
     "NordPass", "WindowsTerminal", "cmd", "powershell", "pwsh", "conhost", "OpenConsole", "wsl",
     "bash", "mintty", "wezterm-gui", "alacritty", "kitty", "ghostty", "warp", "conemu64", "conemu",
     // Linux: password managers and keyrings, terminals by identifier and name
     "org.keepassxc.KeePassXC", "org.gnome.seahorse.Application", "seahorse", "org.gnome.Terminal",
     "gnome-terminal", "gnome-terminal-server", "org.gnome.Console", "kgx", "konsole",
     "org.kde.konsole", "xterm", "uxterm", "urxvt", "xfce4-terminal", "tilix", "com.gexperts.Tilix",
     "terminator", "org.wezfurlong.wezterm", "dev.warp.Warp"});

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

bool is_terminal(std::string_view app_id) {
  return std::find(TERMINALS.begin(), TERMINALS.end(), app_id) != TERMINALS.end();
}

std::span<const std::string_view> never_read_apps() { return NEVER_READ; }

bool is_never_read(std::string_view app) {
  return std::any_of(NEVER_READ.begin(), NEVER_READ.end(),
                     [&](std::string_view entry) { return equals_ascii_ci(entry, app); });
}

}  // namespace quill::dictation
