// The dc_ family on the sound server (devices, output mute and volume, cues), the kernel's lid
// state and logind (lid, wake from sleep).
#include "platform/native/devices.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <numbers>
#include <thread>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include "platform/native/linux/lid.h"
#include "platform/native/linux/pulse_backend.h"
#include "platform/native/linux/serial_worker.h"
#include "util/log.h"
#include "util/thread.h"

namespace pulse = quill::native::pulse;

namespace quill::native::linux_lid {

std::optional<bool> lid_closed_in(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (const auto& entry : it) {
    std::ifstream in(entry.path() / "state");
    std::string line;
    if (!in || !std::getline(in, line)) continue;
    if (line.find("closed") != std::string::npos) return true;
    if (line.find("open") != std::string::npos) return false;
  }
  return std::nullopt;
}

}  // namespace quill::native::linux_lid

namespace {

constexpr auto kListBound = std::chrono::seconds(5);

auto log() { return quill::util::logger("platform::native"); }

// A connection of our own to the system bus (so that the bus going away never ends the
// process, as it would on GIO's shared one); null when there is none.
GDBusConnection* system_bus() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!address) {
    g_clear_error(&error);
    return nullptr;
  }
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!bus) g_clear_error(&error);
  return bus;
}

// logind's LidClosed; none when there is no system bus or no logind.
std::optional<bool> logind_lid_closed() {
  GError* error = nullptr;
  GDBusConnection* bus = system_bus();
  if (!bus) return std::nullopt;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", "org.freedesktop.login1.Manager", "LidClosed"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<bool> closed;
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
    closed = g_variant_get_boolean(value) != 0;
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return closed;
}

// ---- cues ------------------------------------------------------------------------------------

constexpr std::uint32_t kCueRate = 48000;

// Two short notes with soft edges: rising for the start cue, falling for the stop cue.
std::shared_ptr<const std::vector<float>> make_cue(double first_hz, double second_hz) {
  constexpr double kNote = 0.07, kFade = 0.006, kLevel = 0.3;
  const auto per_note = static_cast<std::size_t>(kNote * kCueRate);
  const auto fade = static_cast<std::size_t>(kFade * kCueRate);
  auto out = std::make_shared<std::vector<float>>();
  out->reserve(2 * per_note);
  for (double hz : {first_hz, second_hz}) {
    for (std::size_t i = 0; i < per_note; ++i) {
      double edge = 1.0;
      if (i < fade) edge = static_cast<double>(i) / fade;
      if (per_note - i < fade) edge = static_cast<double>(per_note - i) / fade;
      double t = static_cast<double>(i) / kCueRate;
      out->push_back(static_cast<float>(kLevel * edge * std::sin(2 * std::numbers::pi * hz * t)));
    }
  }
  return out;
}

quill::native::SerialWorker& cue_worker() {
  static auto* w = new quill::native::SerialWorker("quill-cues");
  return *w;
}

// ---- wake from sleep -------------------------------------------------------------------------

struct WakeWatch;
WakeWatch& wake_watch();

struct WakeWatch {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<dc_wake_fn, void*>> callbacks;
  bool started = false;
  bool settled = false;  // the watch is listening, or there is nothing to listen to
};

constexpr auto kWatchBound = std::chrono::seconds(5);

void watch_settled() {
  auto& w = wake_watch();
  {
    std::lock_guard lock(w.mutex);
    w.settled = true;
  }
  w.cv.notify_all();
}

WakeWatch& wake_watch() {
  static auto* w = new WakeWatch;
  return *w;
}

gboolean run_wake_callback(gpointer data) {
  auto* entry = static_cast<std::pair<dc_wake_fn, void*>*>(data);
  entry->first(entry->second);
  delete entry;
  return G_SOURCE_REMOVE;
}

void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer) {
  gboolean sleeping = TRUE;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  g_variant_get(parameters, "(b)", &sleeping);
  if (sleeping) return;
  auto& w = wake_watch();
  std::lock_guard lock(w.mutex);
  // The callbacks run on the main thread: the default main context that GTK's loop runs.
  for (const auto& cb : w.callbacks)
    g_idle_add(run_wake_callback, new std::pair<dc_wake_fn, void*>(cb));
}

// The watcher thread: its own main context receives logind's signal for the life of the
// process.
void watch_sleep() {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GDBusConnection* bus = system_bus();
  if (!bus) {
    log()->info("dc: no system bus, so no wake from sleep is reported");
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    watch_settled();
    return;
  }
  g_dbus_connection_signal_subscribe(bus, "org.freedesktop.login1",
                                     "org.freedesktop.login1.Manager", "PrepareForSleep",
                                     "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                     on_prepare_for_sleep, nullptr, nullptr);
  // The bus handles one connection's messages in order: once this answers, the match rule sent
  // before it is in force.
  GVariant* id = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                             G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (id) g_variant_unref(id);
  watch_settled();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  g_main_loop_run(loop);
}

}  // namespace

extern "C" void dc_play(bool start) {
  static const auto start_cue = make_cue(660, 990);
  static const auto stop_cue = make_cue(990, 660);
  auto samples = start ? start_cue : stop_cue;
  cue_worker().post(
      [samples] { (void)pulse::play_cue(samples, kCueRate, pulse::deadline_in(kListBound)); });
}

extern "C" uint32_t dc_output(void) {
  auto deadline = pulse::deadline_in(kListBound);
  auto defaults = pulse::defaults(deadline);
  if (!defaults || defaults->sink.empty()) return 0;
  auto sink = pulse::sink(defaults->sink, deadline);
  if (!sink || sink->index == UINT32_MAX) return 0;
  return sink->index + 1;
}

extern "C" int32_t dc_output_muted(uint32_t device) {
  if (device == 0) return -1;
  auto sink = pulse::sink_at(device - 1, pulse::deadline_in(kListBound));
  if (!sink) return -1;
  return sink->mute ? 1 : 0;
}

extern "C" void dc_set_output_muted(uint32_t device, bool muted) {
  if (device == 0) return;
  (void)pulse::set_sink_mute(device - 1, muted, pulse::deadline_in(kListBound));
}

extern "C" float dc_output_volume(uint32_t device) {
  if (device == 0) return -1.0f;
  auto sink = pulse::sink_at(device - 1, pulse::deadline_in(kListBound));
  if (!sink) return -1.0f;
  return sink->volume;
}

extern "C" void dc_set_output_volume(uint32_t device, float volume) {
  if (device == 0 || std::isnan(volume)) return;
  volume = std::clamp(volume, 0.0f, 1.0f);
  (void)pulse::set_sink_volume(device - 1, volume, pulse::deadline_in(kListBound));
}

extern "C" void dc_on_wake(dc_wake_fn cb, void* ctx) {
  if (!cb) return;
  auto& w = wake_watch();
  std::unique_lock lock(w.mutex);
  w.callbacks.emplace_back(cb, ctx);
  if (!w.started) {
    // Not started: the next registration tries again.
    if (!quill::util::spawn_detached_thread("quill-wake", [] { watch_sleep(); })) return;
    w.started = true;
  }
  // Listening before returning, so a wake right after registering is not missed.
  w.cv.wait_for(lock, kWatchBound, [&] { return w.settled; });
}

extern "C" void dc_inputs(dc_input_fn cb, void* ctx) {
  if (!cb) return;
  auto deadline = pulse::deadline_in(kListBound);
  auto defaults = pulse::defaults(deadline);
  if (!defaults) return;
  auto sources = pulse::sources(deadline);
  if (!sources) return;
  for (const auto& s : *sources) {
    if (s.monitor || s.description.empty()) continue;
    std::uint32_t transport = 0;
    if (s.bus == "bluetooth")
      transport = DC_TRANSPORT_BLUETOOTH;
    else if (s.form_factor == "internal")
      transport = DC_TRANSPORT_BUILT_IN;
    else if (s.bus == "usb")
      transport = DC_TRANSPORT_USB;
    cb(ctx, s.description.c_str(), transport, s.id == defaults->source,
       transport == DC_TRANSPORT_BUILT_IN);
  }
}

extern "C" int32_t dc_mic_permission(void) {
  static std::once_flag said;
  std::call_once(said, [] {
    quill::util::logger("platform::native")
        ->info("dc: no microphone permission on Linux, access counts as granted");
  });
  return 3;
}

extern "C" bool dc_ask_mic(void) { return true; }

extern "C" bool dc_lid_closed(void) {
  if (auto closed = quill::native::linux_lid::lid_closed_in("/proc/acpi/button/lid"))
    return *closed;
  return logind_lid_closed().value_or(false);
}

namespace {

struct InputsWatch {
  std::mutex mutex;
  std::vector<std::pair<dc_inputs_changed_fn, void*>> callbacks;
  bool listening = false;
  std::atomic<bool> queued{false};
};

InputsWatch& inputs_watch() {
  static auto* w = new InputsWatch;
  return *w;
}

quill::native::SerialWorker& inputs_worker() {
  static auto* w = new quill::native::SerialWorker("quill-inputs");
  return *w;
}

// On the sound server's loop thread: the callbacks run on the worker, one run for a burst.
void inputs_changed() {
  auto& w = inputs_watch();
  if (w.queued.exchange(true)) return;
  inputs_worker().post([] {
    auto& w = inputs_watch();
    w.queued = false;
    std::vector<std::pair<dc_inputs_changed_fn, void*>> callbacks;
    {
      std::lock_guard lock(w.mutex);
      callbacks = w.callbacks;
    }
    for (auto& [cb, ctx] : callbacks) cb(ctx);
  });
}

}  // namespace

extern "C" void dc_on_inputs_changed(dc_inputs_changed_fn cb, void* ctx) {
  if (!cb) return;
  auto& w = inputs_watch();
  bool first;
  {
    std::lock_guard lock(w.mutex);
    w.callbacks.emplace_back(cb, ctx);
    first = !std::exchange(w.listening, true);
  }
  if (first) pulse::on_sources_changed(inputs_changed);
  // Subscribed once connected; a server that can't be reached now is subscribed to whenever a
  // later call connects.
  (void)pulse::connect(pulse::deadline_in(kListBound));
}
