// The sat_ family on the default output's monitor.
#include "platform/native/system_audio_tap.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>

#include <unistd.h>

#include "platform/native/linux/pulse_backend.h"

namespace pulse = quill::native::pulse;

namespace {

constexpr auto kSatStartBound = std::chrono::seconds(5);
constexpr auto kOthersBound = std::chrono::seconds(2);

std::mutex g_sat_mutex;      // start, stop, and both ends of a probe
std::uint64_t g_starts = 0;  // under g_sat_mutex
std::atomic<std::int32_t> g_signal{0};

pulse::MonitorCapture& sat_capture() {
  static auto* c = new pulse::MonitorCapture("Quill system audio", "system-audio-tap");
  return *c;
}

void scan(const float* data, std::size_t n) {
  if (g_signal.load(std::memory_order_relaxed)) return;
  for (std::size_t i = 0; i < n; ++i) {
    if (data[i] != 0.0f || std::isnan(data[i])) {
      g_signal.store(1);
      return;
    }
  }
}

std::int32_t start_locked(sat_audio_fn cb, void* ctx) {
  g_signal = 0;
  ++g_starts;
  auto deliver = [cb, ctx](const float* data, std::uint32_t frames, std::uint32_t channels,
                           double rate) {
    scan(data, static_cast<std::size_t>(frames) * channels);
    if (cb) cb(data, frames, channels, ctx, rate);
  };
  auto started = sat_capture().start(deliver, pulse::deadline_in(kSatStartBound));
  if (started) {
    auto [rate, channels] = sat_capture().format();
    std::fprintf(stderr, "[system-audio-tap] tap started (%.0f Hz, %u ch)\n", rate, channels);
    return SAT_OK;
  }
  using Kind = pulse::MonitorCapture::Failure::Kind;
  const char* text = started.error().text.c_str();
  std::int32_t code = SAT_NOT_READY;
  switch (started.error().kind) {
    case Kind::no_server:
      code = SAT_NO_SERVER;
      std::fprintf(stderr, "[system-audio-tap] no sound server: %s\n", text);
      break;
    case Kind::no_monitor:
      code = SAT_NO_MONITOR;
      std::fprintf(stderr, "[system-audio-tap] no default output to record: %s\n", text);
      break;
    case Kind::no_stream:
      code = SAT_NO_STREAM;
      std::fprintf(stderr, "[system-audio-tap] recording stream not created: %s\n", text);
      break;
    case Kind::not_ready:
      std::fprintf(stderr, "[system-audio-tap] recording stream not ready: %s\n", text);
      break;
  }
  return code;
}

}  // namespace

extern "C" int32_t sat_start(sat_audio_fn cb, void* ctx) {
  std::lock_guard lock(g_sat_mutex);
  sat_capture().stop();
  return start_locked(cb, ctx);
}

extern "C" void sat_stop(void) {
  std::lock_guard lock(g_sat_mutex);
  sat_capture().stop();
}

extern "C" int32_t sat_lost(void) { return sat_capture().lost() ? 1 : 0; }

extern "C" int32_t sat_probe(int32_t* signal, int32_t* others) {
  std::unique_lock lock(g_sat_mutex);
  if (sat_capture().running()) {
    std::int32_t s = g_signal.load();
    lock.unlock();
    std::int32_t o = sat_others_playing();
    if (signal) *signal = s;
    if (others) *others = o;
    return 0;
  }
  std::int32_t r = start_locked(nullptr, nullptr);
  std::uint64_t mine = g_starts;
  lock.unlock();
  if (r != 0) return r;
  for (int i = 0; i < 20 && !g_signal.load(); ++i)
    pulse::clock().sleep_for(std::chrono::milliseconds(50));
  std::int32_t s = g_signal.load();
  std::int32_t o = sat_others_playing();
  if (signal) *signal = s;
  if (others) *others = o;
  lock.lock();
  if (g_starts == mine) sat_capture().stop();  // a capture started meanwhile stays
  return 0;
}

extern "C" int32_t sat_others_playing(void) {
  auto inputs = pulse::sink_inputs(pulse::deadline_in(kOthersBound));
  if (!inputs) return 0;
  const pid_t me = getpid();
  for (const auto& in : *inputs)
    if (in.pid && *in.pid != me && !in.corked) return 1;
  return 0;
}
