/*
 * Checks the tables of never-read applications and the merging of the two history settings with
 * them. The NeverRead tests hold the grouped list, the flat list and the lookup against one
 * another and against names written out by hand. The HistoryExclusions test runs a table of stored
 * and removed settings and compares both resulting lists, order included. Its expected lists are
 * cut from and added to the flat default list, so a newly added default moves the expectation
 * along with the result.
 */
#include "dictation/app_lists.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

namespace quill::dictation {
namespace {

using Texts = std::vector<std::string>;

// The lambda takes an unsigned char because std::tolower is undefined for negative values other
// than EOF, which a plain char can hold.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Copies the views into owning strings, the type the exclusion lists hold. Both calls return a
// span over the same static vector, so the two iterators form one range. The order is the one
// history_exclusions gives when nothing is removed.
Texts all_defaults() { return {never_read_apps().begin(), never_read_apps().end()}; }

// Compares exactly, unlike the code under test, so an id has to be spelled as in the table:
// "xterm" is cut, "XTerm" would be left in without any error.
Texts without(Texts list, std::initializer_list<std::string_view> ids) {
  std::erase_if(list, [&](const std::string& e) {
    return std::any_of(ids.begin(), ids.end(), [&](std::string_view id) { return e == id; });
  });
  return list;
}

// Appends at the end, where history_exclusions puts the user's own entries after the defaults.
Texts plus(Texts list, std::initializer_list<std::string> more) {
  list.insert(list.end(), more);
  return list;
}

// Some names differ in case from their table rows ("XTerm" for "xterm", "Gnome-terminal" for
// "gnome-terminal"), so the loop also covers the caseless match.
TEST(NeverRead, HoldsTheCoreNamesAndTheLinuxOnesEachUnderOneApplication) {
  // The names the history never kept from the start, and the Linux terminals and password
  // managers as this desktop reports them (WM_CLASS classes and application ids).
  for (std::string_view id : {"com.1password.1password",
                              "com.agilebits.onepassword7",
                              "com.bitwarden.desktop",
                              "com.apple.keychainaccess",
                              "com.apple.Terminal",
                              "com.googlecode.iterm2",
                              "1Password",
                              "Bitwarden",
                              "KeePass",
                              "KeePassXC",
                              "Dashlane",
                              "LastPass",
                              "Enpass",
                              "ProtonPass",
                              "NordPass",
                              "WindowsTerminal",
                              "cmd",
                              "powershell",
                              "pwsh",
                              "conhost",
                              "OpenConsole",
                              "wsl",
                              "bash",
                              "mintty",
                              "wezterm-gui",
                              "alacritty",
                              "kitty",
                              "ghostty",
                              "warp",
                              "conemu64",
                              "conemu",
                              "XTerm",
                              "Gnome-terminal",
                              "org.gnome.Terminal",
                              "gnome-terminal-server",
                              "konsole",
                              "org.keepassxc.KeePassXC",
                              "Xfce4-terminal",
                              "Tilix",
                              "URxvt"})
    EXPECT_TRUE(is_never_read(id)) << id;

  std::set<std::string> names, ids;
  std::size_t count = 0;
  for (const auto& app : never_read_groups()) {
    // A group is opened whenever the application differs from that of the row before, so rows of
    // one application that aren't adjacent would make two groups of the same name and fail here.
    EXPECT_TRUE(names.insert(std::string(app.name)).second) << app.name;
    EXPECT_FALSE(app.ids.empty()) << app.name;
    // Lower-cased because matching ignores case: two ids that differ only in case would be one id
    // to the lookup, which stops at the first group that has it.
    for (auto id : app.ids) EXPECT_TRUE(ids.insert(lower(id)).second) << id;
    count += app.ids.size();
  }
  EXPECT_EQ(count, never_read_apps().size());
}

TEST(NeverRead, TheSettingsPageListsOnlyLinuxApplicationsAndTheOthersStillExclude) {
  std::vector<std::string_view> listed, unlisted;
  for (const auto& app : never_read_groups()) (app.listed ? listed : unlisted).push_back(app.name);
  const std::vector<std::string_view> linux_apps = {
      "1Password",     "Bitwarden",      "KeePass",        "KeePassXC",
      "Enpass",        "Proton Pass",    "NordPass",       "Passwords and Keys",
      "Secrets",       "KWalletManager", "GNOME Terminal", "GNOME Console",
      "Konsole",       "XTerm",          "URxvt",          "st",
      "Xfce Terminal", "Tilix",          "Terminator",     "MATE Terminal",
      "LXTerminal",    "QTerminal",      "Guake",          "Alacritty",
      "kitty",         "WezTerm",        "Ghostty",        "Warp"};
  const std::vector<std::string_view> other_apps = {
      "1Password 7",      "Keychain Access", "Dashlane",   "LastPass", "Terminal", "iTerm", "Bash",
      "Windows Terminal", "Command Prompt",  "PowerShell", "WSL",      "mintty",   "ConEmu"};
  EXPECT_EQ(listed, linux_apps);
  EXPECT_EQ(unlisted, other_apps);

  // Unlisted, they are still never read and still kept out of the history, also for a file
  // brought from another computer (an old one with the page's six macOS defaults, and a newer one
  // that keeps the removed defaults apart).
  const Texts from_a_mac = {"com.1password.1password",
                            "com.agilebits.onepassword7",
                            "com.bitwarden.desktop",
                            "com.apple.keychainaccess",
                            "com.apple.Terminal",
                            "com.googlecode.iterm2",
                            "Slack"};
  // The three inputs take different paths: no settings at all, an old file judged by its six
  // defaults, and a newer file whose removed list is present but empty. None of them removes a
  // default, so the ids below must be excluded each time.
  for (const auto& got :
       {history_exclusions(std::nullopt, std::nullopt),
        history_exclusions(from_a_mac, std::nullopt), history_exclusions(from_a_mac, Texts{})}) {
    // The search in the excluded list is exact, so these are spelled as in the tables.
    for (std::string_view id :
         {"com.apple.keychainaccess", "com.googlecode.iterm2", "com.agilebits.onepassword7",
          "com.apple.Terminal", "WindowsTerminal", "cmd", "conemu64", "mintty"}) {
      EXPECT_TRUE(is_never_read(id)) << id;
      EXPECT_NE(std::find(got.excluded.begin(), got.excluded.end(), id), got.excluded.end()) << id;
    }
  }
}

TEST(HistoryExclusions, DefaultsOldFilesAndEdits) {
  const Texts old_six = {"com.1password.1password", "com.agilebits.onepassword7",
                         "com.bitwarden.desktop",   "com.apple.keychainaccess",
                         "com.apple.Terminal",      "com.googlecode.iterm2"};
  // For both settings nullopt means that the key is absent, which differs from an empty list: an
  // absent removed key turns on the rule for old files, an empty one says nothing was removed.
  struct Case {
    const char* what;
    std::optional<Texts> stored, removed;
    HistoryExclusions want;
  };
  // In the emptied old file all six old defaults count as removed, and they take eight ids with
  // them, since 1Password and Bitwarden have two each. In the last case "" is skipped, "Slack" is
  // added, "slack" repeats it, "KEEPASSXC" is a default already and "Signal" is added; "Slack" in
  // the removed list belongs to no default application, so it takes nothing off. Removed ids come
  // back in the table's spelling, as "XTERM" shows by giving "xterm" and "uxterm".
  const Case cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, {all_defaults(), {}}},
      {"an old file: the page's six and an addition",
       plus(old_six, {"Slack"}),
       std::nullopt,
       {plus(all_defaults(), {"Slack"}), {}}},
      {"an old file without iTerm: only iTerm is off",
       without(plus(old_six, {"Slack"}), {"com.googlecode.iterm2"}),
       std::nullopt,
       {plus(without(all_defaults(), {"com.googlecode.iterm2"}), {"Slack"}),
        {"com.googlecode.iterm2"}}},
      {"an old file without 1Password: the application is off with all its names",
       without(old_six, {"com.1password.1password"}),
       std::nullopt,
       {without(all_defaults(), {"com.1password.1password", "1Password"}),
        {"com.1password.1password", "1Password"}}},
      {"an old file emptied",
       Texts{},
       std::nullopt,
       {without(all_defaults(),
                {"com.1password.1password", "1Password", "com.agilebits.onepassword7",
                 "com.bitwarden.desktop", "Bitwarden", "com.apple.keychainaccess",
                 "com.apple.Terminal", "com.googlecode.iterm2"}),
        {"com.1password.1password", "1Password", "com.agilebits.onepassword7",
         "com.bitwarden.desktop", "Bitwarden", "com.apple.keychainaccess", "com.apple.Terminal",
         "com.googlecode.iterm2"}}},
      {"XTerm removed, named by one of its ids in another case",
       plus(without(all_defaults(), {"xterm", "uxterm"}), {"Slack"}),
       Texts{"XTERM"},
       {plus(without(all_defaults(), {"xterm", "uxterm"}), {"Slack"}), {"xterm", "uxterm"}}},
      {"a default missing from the stored list but never removed is kept (a newer default)",
       without(all_defaults(), {"guake"}),
       Texts{},
       {all_defaults(), {}}},
      {"additions: empty, repeated and default names are left out",
       Texts{"", "Slack", "slack", "KEEPASSXC", "Signal"},
       Texts{"Slack"},
       {plus(all_defaults(), {"Slack", "Signal"}), {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = history_exclusions(c.stored, c.removed);
    // The lists are compared one by one rather than as a whole struct, so that a failure shows
    // which one differs.
    EXPECT_EQ(got.excluded, c.want.excluded);
    EXPECT_EQ(got.removed, c.want.removed);
  }
}

}  // namespace
}  // namespace quill::dictation
