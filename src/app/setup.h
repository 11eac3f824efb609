// The setup step's helpers that tests reach on their own: the settings checks of the first stage,
// the folders, and what the setup step keeps for the after-show work.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "capture/desk.h"
#include "shell/components.h"
#include "shell/shell.h"
#include "util/files.h"

namespace quill::app {

// Whether "settings.json" in `folder` can be read: a missing file can; otherwise it must be one
// JSON object, white space allowed around it.
bool settings_readable(const std::filesystem::path& folder);

// "dark" and "light" pick that theme; anything else (or nothing) follows the system.
std::optional<std::string> appearance_theme(const shell::SettingsStore* store);

// The Cloud switch at start: off when the file was unreadable; on without a store; else
// "cloudEnabled", then "cloudCleanup", then on.
bool cloud_at_start(bool unreadable, const shell::SettingsStore* store);

// The data folder's lock for the life of the program: the single-instance component's, or taken
// now when there is none; an error when another program holds it.
std::expected<std::shared_ptr<util::FileLock>, std::string> hold_data_folder(
    shell::App& app, const std::filesystem::path& folder);

// A folder created with its parents and restricted to the user (0700, its files 0600).
void private_folder(const std::filesystem::path& folder);

// What the setup step leaves for the after-show work and the exit: the two data folders and the
// meeting controller's desk (through which recovered notes are written again).
struct Assembled {
  std::filesystem::path app_data;
  std::filesystem::path local_data;
  notes::Desk desk;
};

}  // namespace quill::app
