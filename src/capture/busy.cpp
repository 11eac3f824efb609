/*
 * Keeps small pieces of process-wide state that several threads can read and change: a list of
 * busy note ids, a call-active flag and the name of the call's app. A Busy object puts its id on
 * the list when built and takes it off when released, and the queries read the list under the same
 * mutex. The app name has a mutex of its own, while the flag is atomic.
 */
#include <algorithm>
#include <mutex>

#include "capture/call_state.h"
#include "capture/notes.h"
#include "capture/system_audio.h"
#include "util/thread.h"

namespace quill::notes {
namespace {
std::mutex& busy_mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::int64_t>& busy_list() {
  static std::vector<std::int64_t> list;
  return list;
}
}  // namespace

// Returns a copy made under the lock, so the caller can walk it freely, though it may be out of
// date by then.
std::vector<std::int64_t> busy_ids() {
  std::lock_guard lock(busy_mutex());
  return busy_list();
}

bool busy_any() {
  std::lock_guard lock(busy_mutex());
  return !busy_list().empty();
}

bool BusyList::contains(std::int64_t id) const {
  std::lock_guard lock(busy_mutex());
  auto& list = busy_list();
  return std::find(list.begin(), list.end(), id) != list.end();
}

Busy::Busy(std::int64_t note_id) : id_(note_id), held_(true) {
  std::lock_guard lock(busy_mutex());
  busy_list().push_back(note_id);
}

Busy::Busy(Busy&& other) noexcept : id_(other.id_), held_(other.held_) { other.held_ = false; }

Busy& Busy::operator=(Busy&& other) noexcept {
  if (this != &other) {
    release();
    id_ = other.id_;
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

Busy::~Busy() { release(); }

// Removes one entry, so with two holders of note 5 the id stays listed until both let go. Clearing
// held_ first makes a second call do nothing. The last entry fills the gap, so order isn't kept:
// releasing 5 from 5, 7, 9 leaves 9, 7.
void Busy::release() {
  if (!held_) return;
  held_ = false;
  std::lock_guard lock(busy_mutex());
  auto& list = busy_list();
  auto it = std::find(list.begin(), list.end(), id_);
  if (it == list.end()) return;
  *it = list.back();
  list.pop_back();
}

}  // namespace quill::notes

namespace quill::call_detect {
namespace {
std::atomic<bool> g_call_active{false};
std::mutex g_app_mutex;
std::optional<std::string> g_call_app;
}  // namespace

bool call_active() { return g_call_active.load(); }
void set_call_active(bool active) { g_call_active.store(active); }

std::optional<std::string> call_app() {
  std::lock_guard lock(g_app_mutex);
  return g_call_app;
}
void set_call_app(std::optional<std::string> name) {
  std::lock_guard lock(g_app_mutex);
  g_call_app = std::move(name);
}
}  // namespace quill::call_detect

namespace quill::system_audio {
void drain_only(Rx control) {
  // Dropping a Start drops its sink; the thread ends when the controller's sender goes.
  auto thread = util::spawn_thread("system-audio", 0, [control = std::move(control)]() mutable {
    while (control.recv()) {
    }
  });
  if (thread) thread->detach();
}
}  // namespace quill::system_audio

#include "capture/finisher_state.h"

namespace quill::notes {
KeepWait& keep_wait() {
  static KeepWait wait;
  return wait;
}
std::atomic<std::int64_t>& live_answers() {
  static std::atomic<std::int64_t> id{0};
  return id;
}
}  // namespace quill::notes
