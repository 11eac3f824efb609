// Applications that dictation treats specially, matched against the frontmost application's
// identifier (on Linux: _GTK_APPLICATION_ID, else the WM_CLASS class) and name. The macOS bundle
// identifiers stay in the lists beside the same applications' Linux identities.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quill::dictation {

// How an application takes pasted text.
enum class PasteKey {
  control_v,        // the ordinary Control+V (and Control+C to copy)
  control_shift_v,  // Control+Shift+V, the clipboard (and Control+Shift+C to copy)
  shift_insert,     // Shift+Insert, the PRIMARY selection (no copy key)
  none,             // no paste key is known: the text is typed
};

struct PasteWay {
  PasteKey key = PasteKey::control_v;
  // The text goes in one-line form: a line feed would run a command.
  bool one_line = false;
  // A terminal: Control+Z would suspend the program running there.
  bool terminal = false;
  bool operator==(const PasteWay&) const = default;
};

// The terminals and code editors by window class or application id (exact, case-sensitive
// match), each with its paste key; none for other applications.
std::optional<PasteWay> paste_way_of(std::string_view app_id);

// Whether an identifier is one of the never-read terminals below (ASCII letters compared without
// case): a terminal-like window even when its paste key isn't known.
bool is_terminal_app(std::string_view app_id);

// One application whose fields are never read (a password manager, a keyring, a terminal): the
// name people know it by and every identifier and name it is matched by.
struct NeverReadApp {
  std::string_view name;
  std::vector<std::string_view> ids;
  // Whether it runs on a Linux desktop, so the settings page lists it here. The others (macOS
  // and Windows applications) stay in force unlisted: a settings file brought from such a
  // computer keeps excluding them.
  bool listed = true;
};

// The never-read applications, password managers first, then terminals. They are also the
// default of the history's excluded applications, which the settings page shows by these names.
const std::vector<NeverReadApp>& never_read_groups();
// Every identifier of every never-read application, in the order above.
std::span<const std::string_view> never_read_apps();
// ASCII letters compared without case.
bool is_never_read(std::string_view app_id_or_name);

// The history's excluded applications as two settings keep them: "historyExcludedApps", the
// whole list as the settings page last wrote it, and "historyExcludedAppsRemoved", the
// identifiers of the default applications the user took off it. The excluded list is every
// default application that wasn't removed (so a default added in a later version protects at
// once) followed by the stored entries that are not defaults (the user's own additions).
// Removing one identifier of an application removes all of its identifiers.
//
// A file without the removed key was written when the page's default was a short list of six
// macOS identifiers: of those, the ones missing from the stored list are the ones the user
// removed; every other default stays.
struct HistoryExclusions {
  std::vector<std::string> excluded;
  std::vector<std::string> removed;
  bool operator==(const HistoryExclusions&) const = default;
};
HistoryExclusions history_exclusions(const std::optional<std::vector<std::string>>& stored,
                                     const std::optional<std::vector<std::string>>& removed);

}  // namespace quill::dictation
