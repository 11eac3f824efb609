#include "dictation/app_lists.h"

#include <algorithm>
#include <array>

#include "util/ascii.h"

namespace quill::dictation {
namespace {

using enum PasteKey;

struct TextTarget {
  std::string_view id;
  PasteKey key;
  bool terminal;
};

// Each terminal's paste key is its default as its own documentation or its Debian package's
// default configuration gives it. A terminal whose key couldn't be checked is typed into.
constexpr auto TEXT_TARGETS = std::to_array<TextTarget>({
    // macOS, where every application pastes with Command-V
    {"org.alacritty", control_v, true},
    {"com.apple.Terminal", control_v, true},
    {"com.microsoft.VSCode", control_v, false},
    {"dev.warp.Warp-Stable", control_v, true},
    {"net.kovidgoyal.kitty", control_v, true},
    {"com.googlecode.iterm2", control_v, true},
    {"com.github.wez.wezterm", control_v, true},
    {"com.todesktop.230313mzl4w4u92", control_v, false},  // Cursor
    // Code editors, whose editor pastes with the ordinary Control+V
    {"Code", control_v, false},
    {"code-oss", control_v, false},
    {"Cursor", control_v, false},
    // Terminals that paste the clipboard on Control+Shift+V
    {"Alacritty", control_shift_v, true},
    {"kitty", control_shift_v, true},
    {"org.gnome.Terminal", control_shift_v, true},
    {"Gnome-terminal", control_shift_v, true},
    {"org.gnome.Console", control_shift_v, true},
    {"kgx", control_shift_v, true},
    {"konsole", control_shift_v, true},
    {"org.kde.konsole", control_shift_v, true},
    {"Xfce4-terminal", control_shift_v, true},
    {"xfce4-terminal", control_shift_v, true},
    {"Tilix", control_shift_v, true},
    {"com.gexperts.Tilix", control_shift_v, true},
    {"Terminator", control_shift_v, true},
    {"Mate-terminal", control_shift_v, true},
    {"Lxterminal", control_shift_v, true},
    {"qterminal", control_shift_v, true},
    {"Guake", control_shift_v, true},
    {"st-256color", control_shift_v, true},  // st (Debian's stterm), named after its terminal type
    // Terminals that paste the PRIMARY selection on Shift+Insert and bind nothing to
    // Control+Shift+V (which reaches the program there as Control+V)
    {"XTerm", shift_insert, true},
    {"UXTerm", shift_insert, true},
    {"URxvt", shift_insert, true},
    // Terminals that Debian doesn't carry, whose keys aren't checked here
    {"org.wezfurlong.wezterm", none, true},
    {"dev.warp.Warp", none, true},
    {"com.mitchellh.ghostty", none, true},
});

struct Named {
  std::string_view app;
  std::string_view id;
};

// By application, each with the identifiers it is seen by: macOS bundle identifiers, Windows
// executable names, and on Linux the application id, the WM_CLASS class and the executable's
// name (all compared without case, so "XTerm" matches "xterm"). Password managers and keyrings
// first, then terminals.
constexpr auto PASSWORD_KEEPERS = std::to_array<Named>({
    {"1Password", "com.1password.1password"},
    {"1Password", "1Password"},
    {"1Password 7", "com.agilebits.onepassword7"},
    {"Bitwarden", "com.bitwarden.desktop"},
    {"Bitwarden", "Bitwarden"},
    {"Keychain Access", "com.apple.keychainaccess"},
    {"KeePass", "KeePass"},
    {"KeePass", "KeePass2"},
    {"KeePassXC", "KeePassXC"},
    {"KeePassXC", "org.keepassxc.KeePassXC"},
    {"Dashlane", "Dashlane"},
    {"LastPass", "LastPass"},
    {"Enpass", "Enpass"},
    {"Proton Pass", "ProtonPass"},
    {"Proton Pass", "Proton Pass"},
    {"NordPass", "NordPass"},
    {"Passwords and Keys", "org.gnome.seahorse.Application"},
    {"Passwords and Keys", "seahorse"},
    {"Secrets", "org.gnome.World.Secrets"},
    {"Secrets", "org.gnome.PasswordSafe"},
    {"KWalletManager", "org.kde.kwalletmanager5"},
    {"KWalletManager", "kwalletmanager5"},
});

constexpr auto TERMINAL_APPS = std::to_array<Named>({
    {"Terminal", "com.apple.Terminal"},
    {"iTerm", "com.googlecode.iterm2"},
    {"GNOME Terminal", "org.gnome.Terminal"},
    {"GNOME Terminal", "gnome-terminal"},
    {"GNOME Terminal", "gnome-terminal-server"},
    {"GNOME Console", "org.gnome.Console"},
    {"GNOME Console", "kgx"},
    {"Konsole", "konsole"},
    {"Konsole", "org.kde.konsole"},
    {"XTerm", "xterm"},
    {"XTerm", "uxterm"},
    {"URxvt", "urxvt"},
    {"st", "st-256color"},
    {"st", "st"},
    {"st", "stterm"},
    {"Xfce Terminal", "xfce4-terminal"},
    {"Tilix", "tilix"},
    {"Tilix", "com.gexperts.Tilix"},
    {"Terminator", "terminator"},
    {"MATE Terminal", "mate-terminal"},
    {"LXTerminal", "lxterminal"},
    {"QTerminal", "qterminal"},
    {"Guake", "guake"},
    {"Alacritty", "alacritty"},
    {"kitty", "kitty"},
    {"WezTerm", "wezterm-gui"},
    {"WezTerm", "org.wezfurlong.wezterm"},
    {"Ghostty", "ghostty"},
    {"Ghostty", "com.mitchellh.ghostty"},
    {"Warp", "warp"},
    {"Warp", "dev.warp.Warp"},
    {"Bash", "bash"},
    {"Windows Terminal", "WindowsTerminal"},
    {"Windows Terminal", "OpenConsole"},
    {"Command Prompt", "cmd"},
    {"Command Prompt", "conhost"},
    {"PowerShell", "powershell"},
    {"PowerShell", "pwsh"},
    {"WSL", "wsl"},
    {"mintty", "mintty"},
    {"ConEmu", "conemu64"},
    {"ConEmu", "conemu"},
});

constexpr std::array<std::span<const Named>, 2> NEVER_READ = {PASSWORD_KEEPERS, TERMINAL_APPS};

// The applications above that don't run on a Linux desktop (macOS and Windows applications, and
// shells that run inside a terminal's window rather than in one of their own).
constexpr auto NOT_ON_LINUX = std::to_array<std::string_view>(
    {"1Password 7", "Keychain Access", "Dashlane", "LastPass", "Terminal", "iTerm", "Bash",
     "Windows Terminal", "Command Prompt", "PowerShell", "WSL", "mintty", "ConEmu"});

// The settings page's default list before it took the list above: a file that holds the list
// without the removed key was written then (see history_exclusions).
constexpr auto OLD_PAGE_DEFAULTS = std::to_array<std::string_view>(
    {"com.1password.1password", "com.agilebits.onepassword7", "com.bitwarden.desktop",
     "com.apple.keychainaccess", "com.apple.Terminal", "com.googlecode.iterm2"});

template <class List>
bool contains_ci(const List& list, std::string_view item) {
  return std::any_of(list.begin(), list.end(),
                     [&](const auto& entry) { return util::ascii_equal_ci(entry, item); });
}

const NeverReadApp* group_of(std::string_view id) {
  for (const auto& app : never_read_groups())
    if (contains_ci(app.ids, id)) return &app;
  return nullptr;
}

}  // namespace

std::optional<PasteWay> paste_way_of(std::string_view app_id) {
  for (const auto& target : TEXT_TARGETS)
    if (target.id == app_id) return PasteWay{target.key, true, target.terminal};
  return std::nullopt;
}

bool is_terminal_app(std::string_view app_id) {
  return std::any_of(TERMINAL_APPS.begin(), TERMINAL_APPS.end(),
                     [&](const Named& named) { return util::ascii_equal_ci(named.id, app_id); });
}

const std::vector<NeverReadApp>& never_read_groups() {
  static const std::vector<NeverReadApp> groups = [] {
    std::vector<NeverReadApp> out;
    for (std::span<const Named> list : NEVER_READ)
      for (const auto& [app, id] : list) {
        if (out.empty() || out.back().name != app)
          out.push_back(
              {app,
               {},
               std::find(NOT_ON_LINUX.begin(), NOT_ON_LINUX.end(), app) == NOT_ON_LINUX.end()});
        out.back().ids.push_back(id);
      }
    return out;
  }();
  return groups;
}

std::span<const std::string_view> never_read_apps() {
  static const std::vector<std::string_view> ids = [] {
    std::vector<std::string_view> out;
    for (std::span<const Named> list : NEVER_READ)
      for (const auto& named : list) out.push_back(named.id);
    return out;
  }();
  return ids;
}

bool is_never_read(std::string_view app) { return contains_ci(never_read_apps(), app); }

HistoryExclusions history_exclusions(const std::optional<std::vector<std::string>>& stored,
                                     const std::optional<std::vector<std::string>>& removed) {
  // The default applications taken off the list, each as a whole.
  std::vector<const NeverReadApp*> off;
  auto take_off = [&](std::string_view id) {
    const NeverReadApp* app = group_of(id);
    if (app && std::find(off.begin(), off.end(), app) == off.end()) off.push_back(app);
  };
  if (removed) {
    for (const auto& id : *removed) take_off(id);
  } else if (stored) {
    for (auto id : OLD_PAGE_DEFAULTS)
      if (!contains_ci(*stored, id)) take_off(id);
  }

  HistoryExclusions out;
  for (const auto& app : never_read_groups()) {
    const bool is_off = std::find(off.begin(), off.end(), &app) != off.end();
    for (auto id : app.ids) (is_off ? out.removed : out.excluded).emplace_back(id);
  }
  if (stored) {
    for (const auto& entry : *stored) {
      if (entry.empty() || group_of(entry) || contains_ci(out.excluded, entry)) continue;
      out.excluded.push_back(entry);
    }
  }
  return out;
}

}  // namespace quill::dictation
