/*
 * Captures the computer's sound and passes it to the recording's sink. run() takes control
 * messages on one thread and opens or stops the native capture; the native callbacks turn their
 * buffers into bytes for push(), which queues them in the relay slot; a relay thread made by each
 * start empties that queue into the sink. The relay goes in before the capture opens and comes out
 * before it stops. Where locks nest, the converter's is taken first and the path's or relay's
 * inside it; the reverse order could deadlock.
 */
#include "capture/system_audio_thread.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#include "capture/notes.h"
#include "capture/tap_converter.h"
#include "platform/native/system_audio_capture.h"
#include "platform/native/system_audio_tap.h"
#include "shell/shell.h"
#include "util/log.h"
#include "util/thread.h"

namespace quill::system_audio {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::mutex g_relay_mutex;
// While this holds a sender, push() queues audio and capturing() is true. It stays filled while a
// lost capture is being reopened.
std::optional<util::Sender<Bytes>> g_relay;

std::mutex g_converter_mutex;
std::optional<TapConverter> g_converter;

std::atomic<bool> g_heard{false};

std::mutex g_path_mutex;
std::optional<std::filesystem::path> g_heard_path;

std::mutex g_press_mutex;
std::function<bool()> g_in_press;

// Opening the file is enough, as the marker is empty. It has a thread of its own because push()
// calls this from a native callback, which shouldn't wait on the disk.
void write_marker(std::filesystem::path path) {
  auto t = util::spawn_thread("system-audio-heard", 0, [path = std::move(path)] {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);  // a failed write is ignored
  });
  if (t) t->detach();
}

void stop_all() {
  std::fputs("[system-audio] stopping capture\n", stderr);
  // With the slot emptied first, a buffer that still arrives while the native side stops is
  // dropped in push(). Both native stops are called whichever capture ran, even if none did.
  disconnect();
  sac_stop();
  sat_stop();
}

// Starts the native capture into the relay that is in place: the first start and every reopen.
int open_capture(Backend backend) {
  if (backend == Backend::ProcessTap) {
    {
      std::lock_guard lock(g_converter_mutex);
      // A fresh converter, so the read position and last frame of an earlier capture don't carry
      // over. The block ends before sat_start, which leaves the lock free for the first callback.
      g_converter = TapConverter{};
    }
    return sat_start(on_tap_audio, nullptr);
  }
  return sac_start(on_sck_audio, nullptr);
}

// Whether the running capture stopped delivering by itself. The screen-capture path has no
// failure report and is never taken on Linux.
bool capture_lost(Backend backend) { return backend == Backend::ProcessTap && sat_lost() != 0; }

// Returns whether the capture runs.
bool start(Sink sink, const Emit& emit) {
  Backend backend = choose_backend();
  std::fprintf(stderr, "[system-audio] starting capture (%s)...\n", backend_name(backend));
  // Must come before the new relay is put in the slot, since it empties that slot.
  stop_all();
  auto [tx, rx] = util::make_channel<Bytes>();
  auto relay = util::spawn_thread("system-audio-relay", 0,
                                  [rx = std::move(rx), sink = std::move(sink)]() mutable {
                                    while (auto bytes = rx.recv()) sink(std::move(*bytes));
                                  });
  if (relay) relay->detach();
  {
    std::lock_guard lock(g_relay_mutex);
    g_relay = std::move(tx);
  }
  int code = open_capture(backend);
  if (code == 0) {
    std::fputs("[system-audio] capture started successfully\n", stderr);
    return true;
  }
  disconnect();
  const char* why = reason(code);
  std::fprintf(stderr, "[system-audio] start failed: code=%d (%s)\n", code, why);
  util::logger("notes")->warn("notes: no system audio, recording the mic only: {}",
                              fmt::format("system audio start failed: code={} ({})", code, why));
  if (emit) emit("notes-notice", NOT_AVAILABLE);
  return false;
}

// The capture of a recording: whether one runs, and whether it was lost and is being reopened.
struct Kept {
  // Stays true through a loss; it makes run() wait with a deadline instead of until the next
  // message.
  bool on = false;
  bool lost = false;
  bool retry_logged = false;
};

// Checks a running capture; a lost one is reported once and opened again, into the same relay,
// until it runs, and its return is reported.
void keep_up(Kept& kept, const Emit& emit) {
  const Backend backend = choose_backend();
  if (!kept.lost) {
    if (!capture_lost(backend)) return;
    kept.lost = true;
    kept.retry_logged = false;
    std::fputs("[system-audio] capture lost, reopening\n", stderr);
    util::logger("notes")->warn(
        "notes: system audio lost, recording the mic only until it is back");
    if (emit) emit("notes-notice", LOST);
  }
  // No stop_all() here: it would empty the relay slot and cut the recording's sink off. The check
  // that finds the loss already makes the first attempt.
  const int code = open_capture(backend);
  if (code != 0) {
    if (!kept.retry_logged)
      util::logger("notes")->info("notes: system audio doesn't reopen yet: code={} ({})", code,
                                  reason(code));
    kept.retry_logged = true;
    return;
  }
  kept.lost = false;
  std::fputs("[system-audio] capture reopened\n", stderr);
  util::logger("notes")->info("notes: system audio reopened");
  if (emit) emit("notes-notice", BACK);
}

}  // namespace

const char* backend_name(Backend backend) {
  return backend == Backend::ProcessTap ? "ProcessTap" : "ScreenCaptureKit";
}

Backend choose_backend() { return Backend::ProcessTap; }

const char* reason(int code) {
  switch (code) {
    case -1:
      return "already running";
    case -2:
      return "getShareableContent failed (Screen Recording permission denied?)";
    case -3:
      return "no display found";
    case -4:
      return "addStreamOutput failed";
    case -5:
      return "startCapture failed";
    case -10:
      return "process tap creation failed";
    case -11:
      return "tap aggregate device creation failed";
    case -12:
      return "tap IOProc creation failed";
    case -13:
      return "tap device start failed";
    default:
      return "unknown error";
  }
}

void set_heard_path(std::filesystem::path path) {
  std::lock_guard lock(g_path_mutex);
  // The first path wins; later calls change nothing until reset_for_tests().
  if (!g_heard_path) g_heard_path = std::move(path);
}

std::optional<std::filesystem::path> heard_path() {
  std::lock_guard lock(g_path_mutex);
  return g_heard_path;
}

bool heard() { return g_heard.load(); }

void set_dictation_press(std::function<bool()> in_press) {
  std::lock_guard lock(g_press_mutex);
  g_in_press = std::move(in_press);
}

bool capturing() {
  {
    std::lock_guard lock(g_press_mutex);
    // Called under the lock, so the old function is no longer running once set_dictation_press()
    // returns. It must not call either of these two functions itself, as the mutex isn't
    // recursive.
    if (g_in_press && g_in_press()) return true;
  }
  if (notes::BUSY.any()) return true;
  std::lock_guard lock(g_relay_mutex);
  return g_relay.has_value();
}

void push(std::span<const std::uint8_t> bytes) {
  if (!g_heard.load(std::memory_order_relaxed)) {
    for (std::uint8_t b : bytes) {
      if (b == 0) continue;
      // exchange() gives false to one caller only, so two callbacks at once start one writer. The
      // path has to be set by then: a first sound without one uses up the chance for this run.
      if (!g_heard.exchange(true))
        if (auto path = heard_path()) write_marker(*path);
      break;
    }
  }
  std::lock_guard lock(g_relay_mutex);
  if (!g_relay) return;
  g_relay->send(Bytes(bytes.begin(), bytes.end()));  // a relay that ended drops it
}

void disconnect() {
  std::lock_guard lock(g_relay_mutex);
  g_relay.reset();
}

void on_tap_audio(const float* samples, std::uint32_t frames, std::uint32_t channels, void*,
                  double rate) {
  if (!samples || frames == 0) return;
  std::lock_guard lock(g_converter_mutex);
  if (!g_converter) return;
  std::uint32_t c = channels == 0 ? 1 : channels;
  auto out = g_converter->convert(samples, static_cast<std::size_t>(frames) * c, c, rate);
  static_assert(std::endian::native == std::endian::little);
  // Sent with the converter lock still held, so blocks are queued in the order they were
  // converted. A sample is two bytes: 480 samples become 960.
  push({reinterpret_cast<const std::uint8_t*>(out.data()), out.size() * 2});
}

void on_sck_audio(const std::int16_t* samples, std::size_t count, void*) {
  if (!samples || count == 0) return;
  push({reinterpret_cast<const std::uint8_t*>(samples), count * 2});
}

void run(Rx control, Emit emit, util::Clock& clock) {
  Kept kept;
  for (;;) {
    std::optional<Msg> m;
    if (kept.on) {
      m = control.recv_until(clock.deadline_after(REOPEN_EVERY), clock);
      // No message means either that a check is due or that the senders are gone; only the latter
      // ends the thread.
      if (!m && control.is_closed()) break;
    } else {
      m = control.recv();
      if (!m) break;
    }
    util::catch_and_log("notes: handling a system-audio message panicked, going on", [&] {
      if (!m) {
        keep_up(kept, emit);
      } else if (auto* s = std::get_if<msg::Start>(&*m)) {
        kept = {};
        kept.on = start(std::move(s->sink), emit);
      } else {
        kept = {};
        stop_all();
      }
    });
  }
}

Starter starter(shell::App* app) {
  Emit emit;
  if (app)
    emit = [app](const char* event, const std::string& text) {
      app->emit(event, shell::Json(text));
    };
  return [emit](Rx control) {
    auto t = util::spawn_thread("system-audio", 0, [emit, control = std::move(control)]() mutable {
      run(std::move(control), emit);
    });
    if (t) t->detach();
  };
}

void reset_for_tests() {
  disconnect();
  g_heard = false;
  {
    std::lock_guard lock(g_path_mutex);
    g_heard_path.reset();
  }
  // Until the next open_capture() the tap callback finds no converter and returns. The press
  // function plugged in by dictation is left as it is.
  std::lock_guard lock(g_converter_mutex);
  g_converter.reset();
}

}  // namespace quill::system_audio
