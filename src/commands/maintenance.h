// Work that must not overlap a recording: deleting everything and installing an update. While
// such work runs, starting a meeting recording is refused; while a start is on its way, the work
// is refused. Both sides decide under one lock, so the busy check and the work can't be split by
// a recording that begins in between.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quill::commands {

inline constexpr std::string_view MAINTENANCE_RUNNING =
    "Quill is deleting your data or installing an update. Try again in a moment.";

// Held while the work runs; dropping it ends the work's hold.
class MaintenanceHold {
 public:
  MaintenanceHold() = default;
  MaintenanceHold(MaintenanceHold&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  MaintenanceHold& operator=(MaintenanceHold&& other) noexcept;
  MaintenanceHold(const MaintenanceHold&) = delete;
  MaintenanceHold& operator=(const MaintenanceHold&) = delete;
  ~MaintenanceHold() { release(); }
  void release();

 private:
  friend std::expected<MaintenanceHold, std::string> begin_maintenance();
  bool held_ = false;
};

// Refuses with MAINTENANCE_RUNNING while other maintenance holds, and with "Stop the recording
// first" while a recording or its finishing is in progress (recording_busy()) or a recording
// start is on its way.
std::expected<MaintenanceHold, std::string> begin_maintenance();

// Held by a recording start until the controller has answered it.
class RecordingStart {
 public:
  RecordingStart() = default;
  RecordingStart(RecordingStart&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  RecordingStart& operator=(RecordingStart&&) = delete;
  RecordingStart(const RecordingStart&) = delete;
  ~RecordingStart();

 private:
  friend std::expected<RecordingStart, std::string> begin_recording_start();
  bool held_ = false;
};

// Refuses with MAINTENANCE_RUNNING while maintenance holds.
std::expected<RecordingStart, std::string> begin_recording_start();

// Whether maintenance holds now.
bool maintenance_running();

}  // namespace quill::commands
