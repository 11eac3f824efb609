// Control of the fake audio families that unit tests link instead of the Linux ones: the dc_
// device list, permission and lid; the sat_ and sac_ captures (results to return, buffers to
// deliver, a log of calls); and the audio input library's devices and streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/native/audio_input.h"
#include "platform/native/system_audio_capture.h"
#include "platform/native/system_audio_tap.h"

namespace quill::native::fake {

// ---- dc_ -------------------------------------------------------------------------------------

struct FakeInput {
  std::string name;
  std::uint32_t transport = 0;
  bool is_default = false;
  bool builtin_mic = false;
};

struct DcState {
  std::vector<FakeInput> inputs;
  std::int32_t permission = 3;
  bool ask_answer = true;
  bool lid_closed = false;
  int ask_calls = 0;
  // The default output (0: none), its mute and volume; without a volume control the volume
  // reads -1.0 and writes do nothing.
  std::uint32_t output = 1;
  bool muted = false;
  float volume = 0.5f;
  bool has_volume = true;
  std::vector<bool> plays;  // every dc_play, oldest first
};

void reset_dc();
DcState dc_state();
void set_dc_state(DcState state);
// Calls every callback given to dc_on_wake on the calling thread, as a wake would; how many.
int fake_wake();
// Forgets the wake callbacks.
void reset_wake();
// Calls every callback given to dc_on_inputs_changed on the calling thread, as a device plugged
// in would; how many.
int fake_inputs_changed();
// Forgets them.
void reset_inputs_changed();

// ---- sat_ and sac_ ---------------------------------------------------------------------------

struct SystemAudioState {
  std::int32_t sat_result = 0;  // what the next sat_start returns
  std::int32_t sac_result = 0;
  std::int32_t probe_result = 0;
  std::int32_t probe_signal = 0;
  std::int32_t probe_others = 0;
  std::int32_t others_playing = 0;
  bool sat_running = false;
  bool sat_lost = false;  // what sat_lost answers
  bool sac_running = false;
  std::vector<std::string> calls;  // "sat_start", "sat_stop", "sat_probe", "sac_start", ...
};

void reset_system_audio();
SystemAudioState system_audio_state();
void set_system_audio_results(std::int32_t sat_result, std::int32_t sac_result);
void set_probe(std::int32_t result, std::int32_t signal, std::int32_t others);
// Hands a buffer to the running sat_ callback on the calling thread, as the sound thread would;
// false when no capture runs. sat_stop waits for a delivery under way.
// The running sat_ capture stops delivering by itself, as when the sound server goes away:
// sat_lost answers 1 and sat_deliver refuses until the next sat_start.
void lose_sat();
bool sat_deliver(const float* samples, std::uint32_t frames, std::uint32_t channels, double rate);
bool sac_deliver(const std::int16_t* samples, std::size_t count);

// ---- the audio input library ----------------------------------------------------------------

struct FakeDevice {
  std::string name;
  std::string id;
  std::optional<audio_input::Config> config = audio_input::Config{48000, 2};
  std::string config_error = "The device has no input configuration.";
  std::string build_error;  // non-empty: build fails with it
  std::string play_error;   // non-empty: play fails with it
};

void reset_audio_input();
void set_devices(std::vector<FakeDevice> devices, std::optional<std::string> default_id);
// While held, build() waits (real time) until released; lets a test act during an open.
void hold_builds(bool hold);
// Waits until `n` builds are held; false after `timeout`.
bool wait_held_builds(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Streams alive (built and not yet destroyed), and the ids of every stream built so far.
int open_streams();
// The most streams alive at once since the last reset_peak_streams (or reset_audio_input).
int peak_open_streams();
void reset_peak_streams();
// Streams alive and delivering (played and not paused since).
int playing_streams();
std::vector<std::string> opened_ids();
// Feeds one block of interleaved floats to every playing stream; how many got it.
int feed(const std::vector<float>& block);
// Calls the error callback of every live stream.
int fail_streams(const std::string& text);

}  // namespace quill::native::fake
