// The dictation microphone: one input the worker owns, opened at the device's own rate and
// channel count and kept open (paused) between presses. Its data callback turns each buffer
// into mono 16-bit samples and sends them to the worker as Event::Audio; its error callback only
// sets a flag. MicKeeper holds the open microphone and its per-press bookkeeping: the start of a
// press, the checks on every turn (early reopen, silence warning, a microphone gone mid-press),
// the steps after the press and the opening ahead of the first press.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/mic_choice.h"
#include "dictation/event.h"
#include "dictation/os.h"
#include "platform/native/audio_input.h"
#include "util/clock.h"

namespace quill::dictation {

// Linear resampling of 16-bit samples (the press audio when the microphone's rate changes).
std::vector<std::int16_t> resample_i16(std::span<const std::int16_t> samples, std::uint32_t from,
                                       std::uint32_t to);
// The largest absolute sample over 32767 (0 for none).
float peak_level(std::span<const std::int16_t> samples);
// `count` interleaved floats of `channels` channels to mono 16-bit samples: each frame's mean,
// clamped to -1..1, times 32767, truncated; a trailing partial frame is still divided by the
// full channel count.
std::vector<std::int16_t> mono_i16(const float* samples, std::size_t count,
                                   std::uint32_t channels);

// "BuiltIn", "Bluetooth" or "Other".
std::string_view transport_text(mic_choice::Transport transport);

struct DictationMic {
  std::string name;
  std::vector<mic_choice::Device> inputs;  // as listed when it was opened
  std::unique_ptr<native::audio_input::Stream> stream;
  std::shared_ptr<std::atomic<bool>> errored = std::make_shared<std::atomic<bool>>(false);
  // When the stream last delivered a buffer (the clock's ticks), stamped on the sound thread: the
  // worker may be busy with a piece while buffers wait for it in the channel.
  std::shared_ptr<std::atomic<std::int64_t>> delivered =
      std::make_shared<std::atomic<std::int64_t>>(0);
  std::uint32_t rate = 0;
  mic_choice::Transport transport = mic_choice::Transport::Other;
  std::string reason;
};

// Opens the chosen input (leaving out every device named `excluded`), paused; its buffers are
// stamped by `clock`. Failures are logged and counted; the text is "no input device" or the
// audio library's.
std::expected<DictationMic, std::string> open_mic(const EventSender& sender,
                                                  std::string_view excluded,
                                                  util::Clock& clock = util::system_clock());

struct Staleness {
  std::string name;
  std::optional<std::string> reason;  // none: the open microphone may be reused
};
Staleness mic_staleness(const DictationMic& mic);

// What the worker's press audio has to follow when the microphone's rate changes.
using AlignRate = std::function<void(std::uint32_t rate)>;

class MicKeeper {
 public:
  static constexpr auto WARM_REOPEN = std::chrono::milliseconds(300);
  static constexpr auto COLD_REOPEN = std::chrono::milliseconds(1000);
  static constexpr auto GONE_AFTER = std::chrono::milliseconds(1000);
  static constexpr int MAX_TRIES = 2;

  MicKeeper(Os& os, util::Clock& clock, EventSender sender, AlignRate align);

  bool open() const { return mic_.has_value(); }
  const std::optional<DictationMic>& mic() const { return mic_; }
  // When the press's first sound came after the microphone started; none before it.
  const std::optional<std::chrono::milliseconds>& first_sound() const { return first_sound_; }

  // The microphone part of a press start: reuse the open microphone unless it went stale, else
  // open one; then play it.
  void press_start();
  // An audio message arrived (before the intake); `pressing` while a press runs.
  void on_audio(std::span<const std::int16_t> samples, bool pressing);
  // The per-turn checks while a press runs.
  void checks();
  // After the press: the summary line; closes the microphone after a press without sound (with
  // the "dictation-no-sound" event) and a Bluetooth one, pauses any other.
  void after_press(bool no_sound);
  // Before the first press: opens the microphone paused when none is open and the one that
  // would be chosen now is not Bluetooth. True when one was opened.
  bool open_ahead();
  // The kept microphone's stream failed between presses (the sound server went away): it is
  // made again once the server is back, so that the next press starts on a ready stream, as a
  // recording's microphone follows the server back. The worker calls follow() between presses
  // and wakes for it at follow_due().
  void stream_failed();
  std::optional<util::Clock::TimePoint> follow_due() const { return follow_at_; }
  void follow();
  // The idle release.
  void close();
  // Whether the microphone that would be chosen now is a Bluetooth one.
  static bool chosen_is_bluetooth();

 private:
  // Plays the open microphone (none: the open failed) and aligns the press audio to its rate.
  void start_mic();
  // The later of the last audio the worker handled and the open stream's last delivery.
  util::Clock::TimePoint last_heard() const;
  void announce(const std::string& name);

  Os& os_;
  util::Clock& clock_;
  EventSender sender_;
  AlignRate align_;
  std::optional<DictationMic> mic_;
  std::optional<std::string> announced_;
  bool in_press_ = false;  // from press_start() to after_press()

  util::Clock::TimePoint opened_at_{};
  bool cold_ = false;
  bool audio_arrived_ = false;
  std::optional<std::chrono::milliseconds> first_sound_;
  float peak_ = 0;
  util::Clock::TimePoint last_audio_{};
  bool silence_logged_ = false;
  bool early_done_ = false;
  int tries_ = 0;
  std::string excluded_name_;
  mic_choice::Transport excluded_transport_ = mic_choice::Transport::Other;
  std::uint64_t probes_at_start_ = 0;
  bool probing_at_start_ = false;

  // Following the server back between presses: the next try, and the tries so far.
  std::optional<util::Clock::TimePoint> follow_at_;
  int follow_tries_ = 0;
};

}  // namespace quill::dictation
