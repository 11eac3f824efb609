/*
 * Keeps maintenance and recording starts apart with one flag and one counter, both guarded by the
 * same mutex. Each begin function checks the other side and registers itself under a single lock,
 * and the returned object undoes that when it is released or destroyed. Several starts may be
 * pending together, but only one maintenance hold.
 */
#include "commands/maintenance.h"

#include <mutex>

#include "commands/general.h"

namespace quill::commands {

namespace {
std::mutex mutex;
bool running = false;
int starts = 0;
}  // namespace

MaintenanceHold& MaintenanceHold::operator=(MaintenanceHold&& other) noexcept {
  // Moving onto itself must not release the hold.
  if (this != &other) {
    release();
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

void MaintenanceHold::release() {
  // Clearing held_ first makes a second release harmless: it can't end a hold that someone else
  // has taken since.
  if (!std::exchange(held_, false)) return;
  std::lock_guard lock(mutex);
  running = false;
}

std::expected<MaintenanceHold, std::string> begin_maintenance() {
  std::lock_guard lock(mutex);
  if (running) return std::unexpected(std::string(MAINTENANCE_RUNNING));
  // recording_busy() runs with the mutex held, so it must not call back into these functions; the
  // mutex isn't recursive.
  if (starts > 0 || recording_busy()) return std::unexpected(std::string(STOP_RECORDING_FIRST));
  running = true;
  MaintenanceHold hold;
  hold.held_ = true;
  return hold;
}

RecordingStart::~RecordingStart() {
  if (!held_) return;
  std::lock_guard lock(mutex);
  --starts;
}

std::expected<RecordingStart, std::string> begin_recording_start() {
  std::lock_guard lock(mutex);
  if (running) return std::unexpected(std::string(MAINTENANCE_RUNNING));
  ++starts;
  RecordingStart start;
  start.held_ = true;
  return start;
}

bool maintenance_running() {
  std::lock_guard lock(mutex);
  return running;
}

}  // namespace quill::commands
