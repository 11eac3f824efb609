// The tray icon and its menu: built once at start, then kept current (the meeting item follows the
// recording, the Microphone submenu follows the sound server's inputs), and the handlers of its
// items. Most items only tell the interface, which does the work.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/mic_choice.h"
#include "shell/menu.h"
#include "shell/shell.h"

namespace quill::desktop::tray {

// The id through which the tray icon is found.
inline constexpr std::string_view ICON_ID = "main";
inline constexpr std::string_view START_LABEL = "Start meeting notes";
// The item that shows or hides the main window, named as its shortcut is everywhere else.
inline constexpr std::string_view TOGGLE_WINDOW_LABEL = "Toggle Window";

// One entry of the Microphone submenu.
struct MicEntry {
  std::string id;  // "default" or a device name
  std::string label;
  bool checked = false;
  bool operator==(const MicEntry&) const = default;
};

// The tray's live items, registered with the app's state when the tray is built.
struct TrayState {
  shell::MenuPtr menu;  // the whole tray menu
  shell::MenuPtr meeting;
  shell::MenuPtr mics;
  shell::MenuPtr cloud;
  std::mutex label_mutex;
  std::string meeting_label{START_LABEL};  // the text last given to the meeting item
  std::mutex mics_mutex;
  std::vector<MicEntry> mic_entries;  // what the submenu shows now
};

// The "Click-through on" item, built at start but kept out of the menu; the click-through switch
// shows it in `menu` while the main window lets clicks through.
struct ClickThroughItem {
  shell::MenuPtr menu;
  shell::MenuPtr item;
};

// What the handlers need from parts built elsewhere; each may be left empty.
struct Hooks {
  // Turns click-through of the main window off and takes the "Click-through on" item out of the
  // tray menu.
  std::function<void(shell::App&)> click_through_off;
};

// Builds the tray: items, icon "main", TrayState and ClickThroughItem, the handlers, the
// Microphone submenu (filled now and again whenever the inputs change) and the icon hidden when
// the settings ask. Fails when the tray can't be made; a desktop without a tray host is no
// failure (the icon stays hidden). Call once, after the shared state is registered.
std::expected<void, std::string> build(shell::App& app, Hooks hooks = {});

// The meeting item's text and enabled state: 0 idle, 1 recording (with the elapsed time),
// 2 finishing.
std::pair<std::string, bool> meeting_label(int state, std::int64_t elapsed_ms);
// Keeps the meeting item current; cheap when the text is unchanged. Any thread.
void set_recording(shell::App& app, int state, std::int64_t elapsed_ms);

// The submenu's entries for the given inputs and pick.
std::vector<MicEntry> mic_entries(const std::vector<mic_choice::Device>& inputs,
                                  const std::string& pick);
// Rebuilds the Microphone submenu from the inputs now; nothing when it would stay the same.
void mic_menu(shell::App& app);

// Shows or hides the tray icon. Error: "Tray icon not found".
std::expected<void, std::string> set_icon_visible(shell::App& app, bool visible);
// Whether the settings ask for the icon to start hidden ("hideTrayIcon" is the boolean true).
bool tray_icon_hidden(shell::App& app);

// The tray menu's handler; tray::on_menu_event holds the ids the help items share.
void tray_hide_or_click_through(shell::App& app, std::string_view id, const Hooks& hooks = {});
void on_menu_event(shell::App& app, std::string_view id);
// The help items' handler (take_tour, help_feedback).
void help_menu_event(shell::App& app, std::string_view id);

// Turns the Cloud switch on or off as the command and the tray item do: saves the setting,
// tells the interface and the meeting controller, and sets the tray item's check mark.
void set_cloud_enabled(shell::App& app, bool enabled);

// The tray icon's picture: 32 × 32, one light colour on transparent.
shell::Image icon();

}  // namespace quill::desktop::tray
