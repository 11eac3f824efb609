// The fake sat_ and sac_ functions: starts answer what the test set, buffers come from the test.
#include <mutex>

#include "platform/native/fake/audio_fake.h"

namespace quill::native::fake {
namespace {

std::mutex g_mutex;     // the state
std::mutex g_delivery;  // held while a callback runs, so a stop waits for it

SystemAudioState& state() {
  static SystemAudioState s;
  return s;
}
sat_audio_fn g_sat_cb = nullptr;
void* g_sat_ctx = nullptr;
sac_audio_fn g_sac_cb = nullptr;
void* g_sac_ctx = nullptr;

}  // namespace

// Takes g_delivery before g_mutex, as the start and stop functions and the deliver functions do.
// The opposite order somewhere could deadlock against them.
void reset_system_audio() {
  std::lock_guard d(g_delivery);
  std::lock_guard lock(g_mutex);
  state() = {};
  g_sat_cb = nullptr;
  g_sac_cb = nullptr;
}

SystemAudioState system_audio_state() {
  std::lock_guard lock(g_mutex);
  return state();
}

void set_system_audio_results(std::int32_t sat_result, std::int32_t sac_result) {
  std::lock_guard lock(g_mutex);
  state().sat_result = sat_result;
  state().sac_result = sac_result;
}

void set_probe(std::int32_t result, std::int32_t signal, std::int32_t others) {
  std::lock_guard lock(g_mutex);
  state().probe_result = result;
  state().probe_signal = signal;
  state().probe_others = others;
  // The one value feeds both sat_probe and sat_others_playing.
  state().others_playing = others;
}

void lose_sat() {
  std::lock_guard lock(g_mutex);
  // Only a running capture can be lost. sat_running stays true; sat_deliver then refuses buffers
  // until the next sat_start.
  if (state().sat_running) state().sat_lost = true;
}

// Holds g_delivery through the callback but g_mutex only while copying the pointers. The callback
// can therefore read the state, for example with sat_lost, but must not start, stop, reset or
// deliver, because g_delivery isn't recursive.
bool sat_deliver(const float* samples, std::uint32_t frames, std::uint32_t channels, double rate) {
  std::lock_guard d(g_delivery);
  sat_audio_fn cb;
  void* ctx;
  {
    std::lock_guard lock(g_mutex);
    if (!state().sat_running || state().sat_lost || !g_sat_cb) return false;
    cb = g_sat_cb;
    ctx = g_sat_ctx;
  }
  cb(samples, frames, channels, ctx, rate);
  return true;
}

bool sac_deliver(const std::int16_t* samples, std::size_t count) {
  std::lock_guard d(g_delivery);
  sac_audio_fn cb;
  void* ctx;
  {
    std::lock_guard lock(g_mutex);
    // There is no lost state on this side: a running capture with a callback is enough.
    if (!state().sac_running || !g_sac_cb) return false;
    cb = g_sac_cb;
    ctx = g_sac_ctx;
  }
  cb(samples, count, ctx);
  return true;
}

}  // namespace quill::native::fake

using namespace quill::native::fake;

extern "C" int32_t sat_start(sat_audio_fn cb, void* ctx) {
  std::lock_guard d(g_delivery);
  std::lock_guard lock(g_mutex);
  state().calls.push_back("sat_start");
  // A start ends the earlier run first, even when the new one then fails, so a failed restart
  // leaves nothing running and no callback.
  state().sat_running = false;
  state().sat_lost = false;
  g_sat_cb = nullptr;
  if (state().sat_result != 0) return state().sat_result;
  state().sat_running = true;
  g_sat_cb = cb;
  g_sat_ctx = ctx;
  return 0;
}

extern "C" void sat_stop(void) {
  std::lock_guard d(g_delivery);
  std::lock_guard lock(g_mutex);
  // Recorded even when nothing was running.
  state().calls.push_back("sat_stop");
  state().sat_running = false;
  state().sat_lost = false;
  g_sat_cb = nullptr;
}

extern "C" int32_t sat_lost(void) {
  std::lock_guard lock(g_mutex);
  return state().sat_lost ? 1 : 0;
}

extern "C" int32_t sat_probe(int32_t* signal, int32_t* others) {
  std::lock_guard lock(g_mutex);
  state().calls.push_back("sat_probe");
  // On a failed probe the out parameters are left untouched.
  if (state().probe_result != 0) return state().probe_result;
  if (signal) *signal = state().probe_signal;
  if (others) *others = state().probe_others;
  return 0;
}

extern "C" int32_t sat_others_playing(void) {
  std::lock_guard lock(g_mutex);
  return state().others_playing;
}

extern "C" int32_t sac_start(sac_audio_fn cb, void* ctx) {
  std::lock_guard d(g_delivery);
  std::lock_guard lock(g_mutex);
  state().calls.push_back("sac_start");
  // Unlike sat_start, a second start is refused and the first callback stays in use. This check
  // comes before sac_result, so a running capture hides a result set for failure.
  if (state().sac_running) return SAC_ALREADY_RUNNING;
  if (state().sac_result != 0) return state().sac_result;
  state().sac_running = true;
  g_sac_cb = cb;
  g_sac_ctx = ctx;
  return 0;
}

extern "C" void sac_stop(void) {
  std::lock_guard d(g_delivery);
  std::lock_guard lock(g_mutex);
  state().calls.push_back("sac_stop");
  state().sac_running = false;
  g_sac_cb = nullptr;
}
