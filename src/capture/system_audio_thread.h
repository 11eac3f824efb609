// The system-audio thread: turns the capture of the computer's sound on and off on request,
// converts what the native layer delivers into 24 kHz mono 16-bit samples and hands them to the
// recording through a relay thread, so the sound thread never waits on the recording. When the
// capture can't start the meeting goes on with the microphone alone and the interface is told;
// a capture lost while it runs (the sound server restarted) is opened again, and the interface
// is told when it stops and when it is back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "capture/system_audio.h"
#include "util/clock.h"

namespace quill::shell {
class App;
}

namespace quill::system_audio {

enum class Backend { ScreenCaptureKit, ProcessTap };
const char* backend_name(Backend backend);
// On Linux both capture paths record the default output's monitor; the process-tap path is the
// one taken, since it carries the rate with every buffer.
Backend choose_backend();

// The reason of a failed start's code.
const char* reason(int code);

// The marker file "system-audio-heard": set once at start-up; none until then.
void set_heard_path(std::filesystem::path path);
std::optional<std::filesystem::path> heard_path();
// Whether a non-silent buffer arrived during this run.
bool heard();

// Whether a dictation press is being recorded (dictation plugs its flag in).
void set_dictation_press(std::function<bool()> in_press);

// True while a dictation press records, a meeting is recorded or finished, or a capture
// delivers.
bool capturing();

// The common entry of both native callbacks: little-endian 16-bit samples.
void push(std::span<const std::uint8_t> bytes);
// Empties the relay slot; the relay then drains what is queued and ends.
void disconnect();

// Native callbacks (registered with a null context).
void on_tap_audio(const float* samples, std::uint32_t frames, std::uint32_t channels, void* context,
                  double rate);
void on_sck_audio(const std::int16_t* samples, std::size_t count, void* context);

// Emits an event with a text payload to every window.
using Emit = std::function<void(const char* event, const std::string& text)>;

// The texts of "notes-notice": a capture that doesn't start, a running one that stopped, and
// its return.
inline constexpr const char* NOT_AVAILABLE =
    "System audio isn't available, so only your side of the call is being recorded.";
inline constexpr const char* LOST =
    "System audio stopped, so only your side of the call is being recorded.";
inline constexpr const char* BACK =
    "System audio is back, so both sides of the call are being recorded.";

// How often a running capture is checked, and a lost one opened again (as often as the window
// has the meeting microphone follow its device).
inline constexpr auto REOPEN_EVERY = std::chrono::seconds(2);

// Handles control messages until every sender is gone; a failed start emits "notes-notice".
// While a capture runs it is checked every REOPEN_EVERY by `clock`: a lost one emits
// "notes-notice" with LOST, is opened again into the same sink until it runs, then emits BACK.
void run(Rx control, Emit emit, util::Clock& clock = util::system_clock());

// The starter the meeting controller is given: runs run() on a thread of its own.
Starter starter(shell::App* app);

// Test hook: clears the heard flag, the marker path and the relay.
void reset_for_tests();

}  // namespace quill::system_audio
