// The fake audio input library: devices set by the test, streams fed by the test.
#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>

#include "platform/native/fake/audio_fake.h"

namespace quill::native::fake {
namespace {

// One built stream; the record stays in the list until its FakeStream is destroyed.
struct StreamRec {
  std::string id;
  audio_input::DataFn data;
  audio_input::ErrorFn error;
  bool playing = false;
};

struct InputState {
  std::vector<FakeDevice> devices;
  std::optional<std::string> default_id;
  bool hold = false;
  // Builds now inside build()'s waiting section.
  int held = 0;
  std::size_t peak = 0;
  std::vector<std::string> opened;
  // A list, because FakeStream keeps an iterator and feed() keeps pointers to its elements; both
  // stay valid while other streams are added or erased.
  std::list<StreamRec> streams;
};

// Guards everything in InputState. Where both mutexes are needed, g_delivery is taken first.
std::mutex g_mutex;
std::condition_variable g_cv;
std::recursive_mutex g_delivery;  // held while callbacks run; a stream's end waits for it

// Callers hold g_mutex while they use the state.
InputState& st() {
  static InputState s;
  return s;
}

class FakeStream final : public audio_input::Stream {
 public:
  explicit FakeStream(std::list<StreamRec>::iterator it) : it_(it) {}
  // Taking g_delivery first waits for a delivery running on another thread, so none of this
  // stream's callbacks runs there once the record is erased.
  ~FakeStream() override {
    std::lock_guard d(g_delivery);
    std::lock_guard lock(g_mutex);
    st().streams.erase(it_);
  }
  // The error is looked up by id on every call, so set_devices can change the outcome for a stream
  // already built. A stream whose device is no longer listed still plays.
  std::expected<void, std::string> play() override {
    std::lock_guard lock(g_mutex);
    for (const auto& d : st().devices)
      if (d.id == it_->id && !d.play_error.empty()) return std::unexpected(d.play_error);
    it_->playing = true;
    return {};
  }
  std::expected<void, std::string> pause() override {
    std::lock_guard lock(g_mutex);
    it_->playing = false;
    return {};
  }

 private:
  std::list<StreamRec>::iterator it_;
};

// The pointer leads into the devices vector, which set_devices replaces, so it is used only while
// g_mutex is held.
const FakeDevice* find(const std::string& id) {
  for (const auto& d : st().devices)
    if (d.id == id) return &d;
  return nullptr;
}

}  // namespace

// Live streams stay, and the peak restarts from their number. Held builds are released and, with
// the device list emptied, fail unless new devices are set first.
void reset_audio_input() {
  std::lock_guard lock(g_mutex);
  st().devices.clear();
  st().default_id.reset();
  st().hold = false;
  st().opened.clear();
  st().peak = st().streams.size();
  g_cv.notify_all();
}

void set_devices(std::vector<FakeDevice> devices, std::optional<std::string> default_id) {
  std::lock_guard lock(g_mutex);
  st().devices = std::move(devices);
  st().default_id = std::move(default_id);
}

void hold_builds(bool hold) {
  std::lock_guard lock(g_mutex);
  st().hold = hold;
  g_cv.notify_all();
}

bool wait_held_builds(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(g_mutex);
  return g_cv.wait_for(lock, timeout, [&] { return st().held >= n; });
}

int open_streams() {
  std::lock_guard lock(g_mutex);
  return static_cast<int>(st().streams.size());
}

int peak_open_streams() {
  std::lock_guard lock(g_mutex);
  return static_cast<int>(st().peak);
}

void reset_peak_streams() {
  std::lock_guard lock(g_mutex);
  st().peak = st().streams.size();
}

int playing_streams() {
  std::lock_guard lock(g_mutex);
  int n = 0;
  for (const auto& s : st().streams) n += s.playing ? 1 : 0;
  return n;
}

std::vector<std::string> opened_ids() {
  std::lock_guard lock(g_mutex);
  return st().opened;
}

// Targets are gathered under g_mutex but called without it, so a callback may use the functions
// here that lock it. g_delivery stays held, which keeps other threads from erasing the records
// meanwhile.
int feed(const std::vector<float>& block) {
  std::lock_guard d(g_delivery);
  std::vector<audio_input::DataFn*> targets;
  {
    std::lock_guard lock(g_mutex);
    for (auto& s : st().streams)
      if (s.playing && s.data) targets.push_back(&s.data);
  }
  for (auto* fn : targets) (*fn)(block.data(), block.size());
  return static_cast<int>(targets.size());
}

// Unlike feed(), this reaches paused streams as well.
int fail_streams(const std::string& text) {
  std::lock_guard d(g_delivery);
  std::vector<audio_input::ErrorFn*> targets;
  {
    std::lock_guard lock(g_mutex);
    for (auto& s : st().streams)
      if (s.error) targets.push_back(&s.error);
  }
  for (auto* fn : targets) (*fn)(text);
  return static_cast<int>(targets.size());
}

}  // namespace quill::native::fake

namespace quill::native::audio_input {

using fake::st;

std::vector<Device> devices() {
  std::lock_guard lock(fake::g_mutex);
  std::vector<Device> out;
  for (const auto& d : st().devices) out.push_back({d.name, d.id});
  return out;
}

std::optional<Device> default_device() {
  std::lock_guard lock(fake::g_mutex);
  if (!st().default_id) return std::nullopt;
  const auto* d = fake::find(*st().default_id);
  // A default id that names no listed device reads as no default.
  if (!d) return std::nullopt;
  return Device{d->name, d->id};
}

std::expected<Config, std::string> default_config(const Device& device) {
  std::lock_guard lock(fake::g_mutex);
  const auto* d = fake::find(device.id);
  if (!d) return std::unexpected(std::string("The device is no longer available."));
  if (!d->config) return std::unexpected(d->config_error);
  return *d->config;
}

std::expected<std::unique_ptr<Stream>, std::string> build(const Device& device, Config,
                                                          DataFn on_data, ErrorFn on_error) {
  std::unique_lock lock(fake::g_mutex);
  // Counted before the wait and announced, so wait_held_builds can see it; the wait gives up
  // g_mutex, which lets the test change the state meanwhile.
  ++st().held;
  fake::g_cv.notify_all();
  fake::g_cv.wait(lock, [] { return !st().hold; });
  --st().held;
  // Looked up only after the wait, so a device removed while the build was held makes it fail.
  const auto* d = fake::find(device.id);
  if (!d) return std::unexpected(std::string("The device is no longer available."));
  if (!d->build_error.empty()) return std::unexpected(d->build_error);
  // Only successful builds are logged and counted towards the peak.
  st().opened.push_back(device.id);
  st().streams.push_back({device.id, std::move(on_data), std::move(on_error), false});
  st().peak = std::max(st().peak, st().streams.size());
  // g_mutex is still held, so the last element is the record just added.
  return std::unique_ptr<Stream>(new fake::FakeStream(std::prev(st().streams.end())));
}

}  // namespace quill::native::audio_input
