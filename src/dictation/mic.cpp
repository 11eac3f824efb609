/*
 * Opens the microphone for dictation and keeps it working through and between presses. open_mic
 * chooses a device and builds a paused stream whose callbacks, on the sound thread, only stamp,
 * flag and send events; MicKeeper handles the rest. press_start reuses or reopens the stream,
 * on_audio notes what arrives, checks replaces a silent or failed microphone, and after_press
 * pauses or closes it. Between presses stream_failed schedules follow, which reopens a failed
 * stream. The two sides share just the delivered stamp and the errored flag, both atomic.
 */
#include "dictation/mic.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "capture/audio_capture.h"
#include "capture/controller.h"
#include "capture/notes_mic.h"
#include "dictation/dictation_log.h"
#include "metrics/sink.h"
#include "util/log.h"
#include "util/perf.h"
#include "util/perf_line.h"

namespace quill::dictation {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
namespace audio_in = native::audio_input;

// Linear interpolation between the two nearest input samples. From 44100 to 16000 the ratio is
// 2.75625, so output 1 lies at 2.75625: sample 2 plus 0.75625 of the step to sample 3. The output
// length is rounded down (480 samples at 48000 give 160 at 16000), and past the last sample its
// value is held. A zero rate or empty input gives an empty result.
std::vector<std::int16_t> resample_i16(std::span<const std::int16_t> samples, std::uint32_t from,
                                       std::uint32_t to) {
  if (from == 0 || to == 0 || samples.empty()) return {};
  const double ratio = static_cast<double>(from) / static_cast<double>(to);
  const double length = static_cast<double>(samples.size()) / ratio;
  const std::size_t n = length > 0 ? static_cast<std::size_t>(length) : 0;
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double p = static_cast<double>(i) * ratio;
    const auto at = static_cast<std::size_t>(p);
    const double a = at < samples.size() ? samples[at] : samples.back();
    const double b = at + 1 < samples.size() ? samples[at + 1] : a;
    const double v = std::clamp(a + (p - static_cast<double>(at)) * (b - a), -32768.0, 32767.0);
    out[i] = static_cast<std::int16_t>(v);
  }
  return out;
}

// Widened to int before abs, since -32768 has no positive counterpart in 16 bits. That sample
// gives slightly more than 1, and no samples give 0.
float peak_level(std::span<const std::int16_t> samples) {
  int peak = 0;
  for (auto s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
  return static_cast<float>(peak / 32767.0);
}

std::vector<std::int16_t> mono_i16(const float* samples, std::size_t count,
                                   std::uint32_t channels) {
  if (channels == 0) channels = 1;
  // Rounds up, so a trailing partial frame is kept. It is still divided by the full channel count:
  // 5 stereo samples give 3 frames, the last at half its single sample.
  const std::size_t frames = (count + channels - 1) / channels;
  std::vector<std::int16_t> out(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    double sum = 0;
    for (std::size_t c = 0; c < channels && f * channels + c < count; ++c)
      sum += samples[f * channels + c];
    double v = std::clamp(sum / channels, -1.0, 1.0) * 32767.0;
    v = std::clamp(v, -32768.0, 32767.0);
    // Converting NaN to an integer is undefined, so such a frame becomes silence.
    out[f] = static_cast<std::int16_t>(std::isnan(v) ? 0.0 : v);
  }
  return out;
}

std::string_view transport_text(mic_choice::Transport transport) {
  switch (transport) {
    case mic_choice::Transport::BuiltIn:
      return "BuiltIn";
    case mic_choice::Transport::Bluetooth:
      return "Bluetooth";
    case mic_choice::Transport::Other:
      return "Other";
  }
  return "Other";
}

namespace {

// Both settings are read at each call, so a change counts at the next open or staleness check
// without any notification.
bool headset_rule() {
  return mic_choice::headsetMic.load(std::memory_order_relaxed) &&
         !mic_choice::dictationBuiltInMic.load(std::memory_order_relaxed);
}

std::string debug_list(const std::vector<mic_choice::Device>& list) {
  std::string out = "[";
  for (const auto& d : list) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("{{name: {:?}, default: {}, internal: {}, transport: {}}}", d.name,
                       d.default_, d.internal, transport_text(d.transport));
  }
  return out + "]";
}

std::expected<DictationMic, std::string> fail_open(std::string text) {
  log()->warn("dictation: could not open mic: {}", text);
  metrics::record(metrics::AppError{metrics::ErrorKind::dictation_mic_open, std::nullopt,
                                    std::nullopt});
  return std::unexpected(std::move(text));
}

}  // namespace

std::expected<DictationMic, std::string> open_mic(const EventSender& sender,
                                                  std::string_view excluded, util::Clock& clock) {
  auto list = mic_choice::inputs();
  if (!excluded.empty()) {
    bool was_default = false;
    for (const auto& d : list) was_default = was_default || (d.name == excluded && d.default_);
    std::erase_if(list, [&](const mic_choice::Device& d) { return d.name == excluded; });
    // When the excluded device was the default, the first built-in microphone takes over the mark,
    // so the choice below still has a default to go by. Without a built-in one the list stays
    // without a default.
    if (was_default && std::none_of(list.begin(), list.end(),
                                    [](const auto& d) { return d.default_; })) {
      for (auto& d : list) {
        if (d.transport == mic_choice::Transport::BuiltIn) {
          d.default_ = true;
          break;
        }
      }
    }
  }
  auto choice = mic_choice::choose(mic_choice::pick(), list, headset_rule(),
                                   mic_choice::lid_closed());
  std::string reason = choice ? choice->reason : std::string("no input listed");
  auto transport = choice ? choice->device->transport : mic_choice::Transport::Other;

  std::optional<audio_in::Device> device;
  std::optional<audio_in::Config> config;
  if (choice) {
    // Names are matched rather than positions, and a device whose configuration can't be read is
    // passed over in favour of another with the same name.
    for (auto& d : audio_in::devices()) {
      if (d.name != choice->device->name) continue;
      if (auto c = audio_in::default_config(d)) {
        device = d;
        config = *c;
        break;
      }
    }
  }
  // Reached when nothing was chosen or the chosen device could not be used. The system default
  // must not be the excluded device, or a replacement would reopen the microphone that just went
  // away.
  if (!device) {
    device = audio_in::default_device();
    if (!device || (!excluded.empty() && device->name == excluded))
      return fail_open("no input device");
    auto c = audio_in::default_config(*device);
    if (!c) return fail_open(c.error());
    config = *c;
  }
  if (config->channels == 0) config->channels = 1;

  DictationMic mic;
  mic.name = device->name;
  // This is the list without the excluded device. After a mid-press replacement, mic_staleness
  // therefore sees a difference as long as the excluded device is still listed, and the next press
  // chooses afresh.
  mic.inputs = std::move(list);
  mic.rate = config->rate;
  mic.transport = transport;
  mic.reason = std::move(reason);
  const std::uint32_t channels = config->channels;
  auto errored = mic.errored;
  // The sound thread's side: convert, stamp and send, nothing else.
  auto on_data = [sender, channels, delivered = mic.delivered, &clock](const float* samples,
                                                                       std::size_t count) {
    // Stamped before sending, so last_heard can count audio that still waits in the event queue.
    // The clock is captured by reference and has to outlive the stream.
    delivered->store(clock.now().time_since_epoch().count(), std::memory_order_relaxed);
    send(sender, Event::Audio{mono_i16(samples, count, channels)});
  };
  auto on_error = [errored, sender](const std::string& text) {
    log()->warn("dictation: mic error: {}", text);
    // Set before the event goes out, so whoever handles MicFailed already finds the flag. It is
    // not cleared again for this stream; recovery means opening another one.
    errored->store(true);
    send(sender, Event::MicFailed{});
  };
  auto stream = audio_in::build(*device, *config, std::move(on_data), std::move(on_error));
  if (!stream) return fail_open(stream.error());
  mic.stream = std::move(*stream);
  // Built paused; a press plays it.
  log()->info("dictation: opened mic {} ({}, {} Hz, {} ch, {}), {}", mic.name,
              transport_text(mic.transport), mic.rate, channels, "f32", mic.reason);
  return mic;
}

// An empty reason means the kept stream can be used again. The stream error is looked at first
// because it needs no device listing. With unchanged inputs the choice is still made anew, since
// the pick, the headset settings or the lid may have changed.
Staleness mic_staleness(const DictationMic& mic) {
  Staleness out{mic.name, std::nullopt};
  if (mic.errored->load()) {
    out.reason = "stream error";
    return out;
  }
  auto now = mic_choice::inputs();
  std::optional<std::string> why;
  if (now != mic.inputs) {
    why = "inputs changed";
  } else {
    auto choice = mic_choice::choose(mic_choice::pick(), now, headset_rule(),
                                     mic_choice::lid_closed());
    if (!choice || choice->device->name != mic.name) why = "pick changed";
  }
  if (why)
    out.reason = fmt::format("{}: {} -> {}", *why, debug_list(mic.inputs), debug_list(now));
  return out;
}

// ---------------------------------------------------------------------------------------------

MicKeeper::MicKeeper(Os& os, util::Clock& clock, EventSender sender, AlignRate align)
    : os_(os), clock_(clock), sender_(std::move(sender)), align_(std::move(align)) {}

bool MicKeeper::chosen_is_bluetooth() {
  auto device = mic_choice::current(mic_choice::pick());
  return device && device->transport == mic_choice::Transport::Bluetooth;
}

// Repeated names are swallowed. Callers reset announced_ when the next start should be shown even
// under the same name; the empty name tells the bar that no microphone runs.
void MicKeeper::announce(const std::string& name) {
  if (announced_ && *announced_ == name) return;
  announced_ = name;
  os_.emit_bar("voice-mic", name);
}

// A missing microphone and a failed play end the same way: logged, counted and announced as no
// microphone, while the press goes on. checks can then still reopen it.
void MicKeeper::start_mic() {
  const auto t0 = clock_.now();
  bool started = false;
  if (mic_) {
    if (auto played = mic_->stream->play(); played) {
      started = true;
    } else {
      log()->warn("dictation: mic did not play: {}", played.error());
    }
  }
  if (!started) {
    log()->warn("dictation: mic did not start");
    metrics::record(metrics::AppError{metrics::ErrorKind::dictation_mic_start, std::nullopt,
                                      std::nullopt});
    announce("");
    return;
  }
  // Passed on at every successful start, because a replacement may run at another rate than the
  // microphone before it.
  if (align_) align_(mic_->rate);
  const auto took = clock_.now() - t0;
  log()->debug("dictation: mic started in {} ms", duration_cast<milliseconds>(took).count());
  std::vector<perf::Field> fields{{"play_ms", took}};
  if (auto since = perf::since_hotkey()) fields.emplace_back("hotkey_to_play_ms", *since);
  perf::emit("dictation_mic_started", fields);
  announce(mic_->name);
}

void MicKeeper::press_start() {
  // The press judges the kept microphone itself.
  follow_at_.reset();
  std::optional<std::string> stale;
  if (mic_) stale = mic_staleness(*mic_).reason;
  // Cold means a new stream is opened for this press. checks uses it later to pick the waiting
  // time and to spare Bluetooth microphones.
  cold_ = !mic_ || stale;
  if (stale) log()->info("dictation: mic {} is stale ({}), reopening", mic_->name, *stale);
  if (cold_) {
    // The old stream is closed before the new one opens; follow does it the other way round.
    mic_.reset();
    auto opened = open_mic(sender_, "", clock_);
    if (opened) mic_ = std::move(*opened);
    announced_.reset();
  } else {
    log()->info("dictation: reusing mic {}", mic_->name);
  }
  perf::emit("dictation_press", {{"cold", std::uint64_t{cold_ ? 1u : 0u}}});
  in_press_ = true;
  start_mic();
  // Taken after the start, so the time spent opening and playing doesn't count as silence. An old
  // delivered stamp of a reused stream also lies before it and is not mistaken for new audio.
  opened_at_ = clock_.now();
  audio_arrived_ = false;
  early_done_ = false;
  silence_logged_ = false;
  peak_ = 0;
  first_sound_.reset();
  last_audio_ = opened_at_;
  tries_ = 0;
  excluded_name_.clear();
  excluded_transport_ = mic_choice::Transport::Other;
  // Kept for after_press, which compares them to tell whether a system-audio probe overlapped the
  // press.
  probes_at_start_ = audio_capture::PROBES.load();
  probing_at_start_ = audio_capture::PROBING.load();
}

void MicKeeper::on_audio(std::span<const std::int16_t> samples, bool pressing) {
  auto now = clock_.now();
  audio_arrived_ = true;
  if (pressing && in_press_) {
    float level = peak_level(samples);
    if (std::isnan(peak_)) peak_ = 0;
    peak_ = std::max(peak_, level);
    if (!first_sound_ &&
        std::any_of(samples.begin(), samples.end(), [](std::int16_t s) { return s != 0; })) {
      // Measured when the chunk is handled, not when it was recorded. A single nonzero sample is
      // enough; loudness plays no part.
      first_sound_ = duration_cast<milliseconds>(now - opened_at_);
      std::vector<perf::Field> fields{{"after_play_ms", perf::Duration(*first_sound_)}};
      if (auto since = perf::since_hotkey()) fields.emplace_back("hotkey_to_sound_ms", *since);
      perf::emit("dictation_first_sound", fields);
    }
  }
  last_audio_ = now;
  // Ends the gap, so the next one is warned about again.
  silence_logged_ = false;
}

// Takes the newer of the last handled and the last delivered audio. With only the handled time, a
// busy worker would take its own backlog for a dead microphone and replace it.
util::Clock::TimePoint MicKeeper::last_heard() const {
  if (!mic_) return last_audio_;
  const util::Clock::TimePoint delivered(
      util::Clock::TimePoint::duration(mic_->delivered->load(std::memory_order_relaxed)));
  return std::max(last_audio_, delivered);
}

// Runs three steps in order, during a press only. The time last heard is read once at the top; an
// early reopen in step 1 implies that no sound was noted yet, so the silence test of step 3 can't
// fire on that old value in the same turn.
void MicKeeper::checks() {
  if (!in_press_) return;
  auto now = clock_.now();
  // Silence is judged by what the stream delivered, not by what the worker has handled yet.
  const auto heard = last_heard();
  // 1. One early reopen when the microphone sends nothing (or only exact zeros).
  if (!early_done_) {
    const auto threshold = cold_ ? COLD_REOPEN : WARM_REOPEN;
    const auto since = now - opened_at_;
    const bool cold_bluetooth = cold_ && mic_ && mic_->transport == mic_choice::Transport::Bluetooth;
    const bool arrived = audio_arrived_ || heard > opened_at_;
    const bool nothing = !arrived && since >= threshold;
    // Exact zeros get a second more than no audio at all. A Bluetooth microphone opened for this
    // press is exempt from this test, though not from the one for missing audio.
    const bool zeros = !cold_bluetooth && !first_sound_ && since >= threshold + std::chrono::seconds(1);
    if (nothing || zeros) {
      log()->info("dictation: {} {} ms after start, reopening the mic",
                  arrived ? "only exact zeros" : "no audio",
                  duration_cast<milliseconds>(since).count());
      mic_.reset();
      if (auto opened = open_mic(sender_, "", clock_)) mic_ = std::move(*opened);
      start_mic();
      opened_at_ = clock_.now();
      // Set even when the reopen failed, so this step runs at most once a press. Nothing is
      // excluded here, and the same microphone may be chosen again.
      early_done_ = true;
    }
  }
  // 2. The silence warning, once per gap.
  if (audio_arrived_ && !silence_logged_ && now - heard > GONE_AFTER) {
    silence_logged_ = true;
    if (mic_)
      log()->warn("dictation: mic {} ({}) sent no audio for {} ms mid-press", mic_->name,
                  transport_text(mic_->transport),
                  duration_cast<milliseconds>(now - heard).count());
  }
  // 3. A microphone gone mid-press is replaced, excluding it, at most twice.
  if (tries_ < MAX_TRIES) {
    const bool errored = mic_ && mic_->errored->load();
    // Silence counts as gone only after real sound was heard in this press; a stream that never
    // gave any belongs to step 1. A stream error needs no such proof.
    const bool silent = first_sound_ && now - heard > GONE_AFTER;
    if (errored || silent) {
      // After a failed replacement mic_ is empty and the name from the previous try stays, so the
      // next try still excludes the lost device.
      if (mic_) {
        excluded_name_ = mic_->name;
        excluded_transport_ = mic_->transport;
      }
      mic_.reset();
      auto opened = open_mic(sender_, excluded_name_, clock_);
      if (opened) mic_ = std::move(*opened);
      start_mic();
      ++tries_;
      std::string outcome =
          mic_ ? fmt::format("switched to {} ({})", mic_->name, transport_text(mic_->transport))
               : fmt::format("no mic opened (try {} of {})", tries_, MAX_TRIES);
      log()->info("dictation: mic {} ({}) gone mid-press ({}), {}, {} ms after its last audio",
                  excluded_name_, transport_text(excluded_transport_),
                  errored ? "stream error" : "no audio", outcome,
                  duration_cast<milliseconds>(clock_.now() - heard).count());
      // Gives the replacement a full GONE_AFTER to deliver. Otherwise the old gap would go on
      // counting and the next turn could use up another try.
      last_audio_ = clock_.now();
      // Step 1 opens without an exclusion and could bring the lost microphone back, so it is
      // switched off for the rest of the press.
      early_done_ = true;
    }
  }
}

void MicKeeper::after_press(bool no_sound) {
  // Cleared before anything else, as stream_failed at the end ignores failures during a press. The
  // exchange also makes a second call for the same press do nothing.
  const bool was = std::exchange(in_press_, false);
  if (!mic_ || !was) return;
  // A probe overlapped when the counter moved, or when one was running at the start or is running
  // now; the counter alone could miss those two.
  const bool probe = audio_capture::PROBES.load() != probes_at_start_ || probing_at_start_ ||
                     audio_capture::PROBING.load();
  log()->info("dictation: mic {} ({}) heard peak {:.3f}, {}{}, {}", mic_->name,
              transport_text(mic_->transport), peak_,
              first_sound_ ? fmt::format("first sound {} ms after start", first_sound_->count())
                           : std::string("only exact zeros"),
              early_done_ ? " after a reopen" : "",
              probe ? "a system-audio probe ran during the press" : "no probe during the press");
  if (no_sound) {
    // Moved out so that mic_ is empty at once while the name and transport remain for the message;
    // the stream goes with this local at the return. The next press then opens cold.
    DictationMic mic = std::move(*mic_);
    mic_.reset();
    log()->info("dictation: no sound from mic {}, closing it", mic.name);
    os_.emit("dictation-no-sound",
             mic.transport == mic_choice::Transport::Bluetooth
                 ? fmt::format("No sound from {}. Try again, or turn off Use headset mic.", mic.name)
                 : fmt::format("No sound from {}. Try again.", mic.name));
    return;
  }
  // Closed instead of paused, which makes the next press on such a microphone a cold one;
  // open_ahead and follow don't keep one ready either.
  if (mic_->transport == mic_choice::Transport::Bluetooth) {
    log()->info("dictation: closing the headset mic after the press");
    mic_.reset();
    return;
  }
  if (auto paused = mic_->stream->pause(); !paused)
    log()->warn("dictation: mic {} did not pause: {}", mic_->name, paused.error());
  // A stream that failed at the end of the press is made ready again like one that fails later.
  stream_failed();
}

// Opens the stream before a press needs it, so the press can start warm. True only when a
// microphone was opened now; one already kept, a Bluetooth choice and a failed open all give
// false.
bool MicKeeper::open_ahead() {
  if (mic_ || chosen_is_bluetooth()) return false;
  const auto t0 = clock_.now();
  auto opened = open_mic(sender_, "", clock_);
  if (!opened) return false;
  mic_ = std::move(*opened);
  perf::emit("mic_open", {{"ms", clock_.now() - t0}});
  perf::since_launch("launch_mic_ready");
  return true;
}

namespace {

// A minute of tries a second, as long as a recording's microphone would wait for the server.
constexpr int FOLLOW_TRIES = 60;

}  // namespace

void MicKeeper::stream_failed() {
  // A failure during a press is left to checks. A follow already under way is not restarted, since
  // repeated errors would otherwise keep resetting its count of tries.
  if (in_press_ || !mic_ || !mic_->errored->load() || follow_at_) return;
  // Due at once: the next call of follow makes the first try, and only later ones are spaced out.
  follow_at_ = clock_.now();
  follow_tries_ = 0;
}

// Makes at most one try per call and returns early until the next one is due, so it can be called
// on every turn.
void MicKeeper::follow() {
  if (in_press_ || !follow_at_ || clock_.now() < *follow_at_) return;
  // Bluetooth microphones are never kept ready.
  if (!mic_ || chosen_is_bluetooth()) {
    follow_at_.reset();
    return;
  }
  // The meeting microphone's rule: a failed stream moves, as does one whose inputs or pick
  // changed meanwhile.
  notes_mic::Choice kept{mic_->inputs, mic_->name};
  notes_mic::Choice next{mic_choice::inputs(), std::nullopt};
  if (auto choice = mic_choice::choose(mic_choice::pick(), next.devices, headset_rule(),
                                       mic_choice::lid_closed()))
    next.chosen = choice->device->name;
  const auto why = notes_mic::why_move(false, mic_->errored->load(), kept, next);
  if (!why) {
    follow_at_.reset();
    return;
  }
  // While the server is away nothing is listed: the open waits until something is. The failed
  // stream stays until its successor is open.
  bool ready = false;
  if (!next.devices.empty()) {
    if (auto opened = open_mic(sender_, "", clock_)) {
      log()->info("dictation: mic {} made ready again between presses ({})", mic_->name, *why);
      mic_ = std::move(*opened);
      // The bar is not told now, between presses; the next start_mic announces the name, even an
      // unchanged one.
      announced_.reset();
      ready = true;
    }
  }
  // Turns with an empty device list count as tries too. After the 60th the failed stream is still
  // kept, and its error flag makes the next press find it stale and open a new one.
  if (ready || ++follow_tries_ >= FOLLOW_TRIES) {
    if (!ready) log()->info("dictation: the mic isn't back, it opens at the next press");
    follow_at_.reset();
    return;
  }
  follow_at_ = clock_.now() + notes::MIC_FOLLOW;
}

void MicKeeper::close() {
  mic_.reset();
  // A follow left scheduled would make stream_failed ignore a later failure until follow had run
  // and cleared it.
  follow_at_.reset();
}

}  // namespace quill::dictation
