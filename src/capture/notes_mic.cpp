/*
 * Opens, moves and closes the one meeting microphone, whose handle sits in MIC under MIC.mutex.
 * spawn starts a thread that opens the device, reports back once, and then keeps the stream until
 * the handle is dropped; meanwhile the input callback converts audio and sends it to the
 * controller. Opening is slow and runs without MIC.mutex, so each open notes MIC.generation first
 * and compares it afterwards to learn whether a close came in between. Moves also queue on
 * MIC.moving, which is taken before MIC.mutex. The access check opens a device briefly and leaves
 * MIC alone.
 */
#include "capture/notes_mic.h"

#include "capture/tap_converter.h"
#include "platform/native/audio_input.h"
#include "platform/native/devices.h"
#include "util/log.h"
#include "util/thread.h"

namespace quill::notes_mic {
namespace {

namespace ai = native::audio_input;
using Ready = std::expected<void, std::string>;

constexpr std::size_t kMinMessage = 1200;  // 50 ms at 24 kHz
// Twice kMinMessage: with at most 1199 samples waiting, a block may add 1201 more before the
// vector has to grow inside the audio callback.
constexpr std::size_t kFirstBuffer = 2400;

// When set, replaces the clock handed to spawn. It is not owned here and must outlive the opens
// that use it.
std::atomic<util::Clock*> g_clock{nullptr};

util::Clock& open_clock(util::Clock& given) {
  util::Clock* c = g_clock.load();
  return c ? *c : given;
}

std::string access_off() { return "Microphone access is off for Quill."; }

// Microphone access: granted now, or asked for and granted.
bool have_access() {
  std::int32_t status = dc_mic_permission();
  if (status == 3) return true;
  // Only status 0 leads to a question. Any other status but 3 is a refusal without asking.
  if (status == 0) return dc_ask_mic();
  return false;
}

// The capture state the input callback owns.
struct Capture {
  notes::NotesTx tx;
  TapConverter converter;
  std::vector<std::int16_t> pending;
  // Rate and channels are filled in by the data callback before each block() call, so the zeros
  // never reach the converter.
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;

  // Gathers converted samples until a message is worth sending, then sends all of them. With 256
  // samples a block, the fifth block reaches 1280 and one message of 1280 goes out, not one cut to
  // 1200.
  void block(const float* values, std::size_t n) {
    converter.convert_into(values, n, channels, rate, pending);
    if (pending.size() >= kMinMessage) {
      tx.send(notes::MicAudio(std::move(pending)));  // a controller that is gone drops them
      // The buffer left with the message, and a moved-from vector has no promised content, so a
      // fresh one is set up.
      pending = {};
      pending.reserve(kFirstBuffer);
    }
  }
};

// Only marks the microphone as failed; the stream stays open. The next move reads the flag through
// why_move and replaces the microphone.
void on_stream_error(const std::shared_ptr<std::atomic<bool>>& failed, const std::string& text) {
  util::logger("notes_mic")->warn("notes: mic error: {}", text);
  failed->store(true, std::memory_order_relaxed);
}

// Takes the first device of that name that also has a usable configuration, so a namesake without
// one is passed over.
std::optional<ai::Device> find_named(const std::string& name) {
  for (auto& d : ai::devices())
    if (d.name == name && ai::default_config(d)) return d;
  return std::nullopt;
}

// Opens `device` as the microphone thread does (configuration, stream, start).
std::expected<std::pair<std::unique_ptr<ai::Stream>, ai::Config>, std::string> open_device(
    const ai::Device& device, std::function<void(const float*, std::size_t, ai::Config)> on_data,
    ai::ErrorFn on_error) {
  auto config = ai::default_config(device);
  if (!config) return std::unexpected(config.error());
  auto cfg = *config;
  auto stream = ai::build(
      device, cfg, [on_data, cfg](const float* s, std::size_t n) { on_data(s, n, cfg); },
      std::move(on_error));
  if (!stream) return std::unexpected(stream.error());
  // When starting fails, the stream is still owned by the local result and closes on return.
  if (auto played = (*stream)->play(); !played) return std::unexpected(played.error());
  return std::pair{std::move(*stream), cfg};
}

// Holds the stream for its whole life. ready is answered once: with an error, or with success only
// after the stream has started.
void mic_thread(notes::NotesTx tx, util::OneShotSender<Ready> ready,
                util::Receiver<std::monostate> stop, std::optional<std::string> chosen,
                std::shared_ptr<std::atomic<bool>> failed) {
  std::optional<ai::Device> device;
  if (chosen) device = find_named(*chosen);
  // A chosen device that is gone does not fail the open; the system default stands in.
  if (!device) device = ai::default_device();
  if (!device) {
    ready.send(std::unexpected(std::string("No microphone found.")));
    return;
  }
  // Shared because the callback is stored in a copyable std::function: each copy must add to the
  // same pending buffer.
  auto capture = std::make_shared<Capture>();
  capture->tx = std::move(tx);
  capture->pending.reserve(kFirstBuffer);
  auto opened = open_device(
      *device,
      [capture](const float* s, std::size_t n, ai::Config cfg) {
        capture->rate = cfg.rate;
        capture->channels = cfg.channels;
        capture->block(s, n);
      },
      [failed](const std::string& text) { on_stream_error(failed, text); });
  if (!opened) {
    ready.send(std::unexpected(opened.error()));
    return;
  }
  auto& [stream, cfg] = *opened;
  util::logger("notes_mic")
      ->info("notes: mic {} {} Hz, {} ch, native (no voice processing)", device->name, cfg.rate,
             cfg.channels);
  // An opener that gave up no longer takes the microphone: close it again.
  if (!ready.send({})) return;
  // The wait ends when the sender kept in the NotesMic handle is gone, so dropping the handle is
  // what closes the stream.
  while (stop.recv()) {
  }
  stream.reset();
}

}  // namespace

void set_clock(util::Clock* clock) { g_clock = clock; }

// Blocks the caller until the device runs, fails, or OPEN_BOUND has passed, so it must not be
// called with MIC.mutex held.
std::expected<NotesMic, std::string> spawn(Choice choice, notes::NotesTx tx, util::Clock& clock) {
  if (!have_access()) return std::unexpected(access_off());
  auto failed = std::make_shared<std::atomic<bool>>(false);
  auto [ready_tx, ready_rx] = util::make_oneshot<Ready>();
  auto [stop_tx, stop_rx] = util::make_channel<std::monostate>();
  notes::NotesTx kept = tx;  // the handle's, for a later move
  auto thread =
      util::spawn_thread("notes-mic", 0,
                         [tx = std::move(tx), ready_tx = std::move(ready_tx),
                          stop_rx = std::move(stop_rx), chosen = choice.chosen, failed]() mutable {
                           mic_thread(std::move(tx), std::move(ready_tx), std::move(stop_rx),
                                      std::move(chosen), std::move(failed));
                         });
  if (!thread) return std::unexpected(thread.error());
  // Never joined, since a device may hang while opening. The thread ends by itself, when its stop
  // sender is dropped or its answer finds no receiver.
  thread->detach();
  auto& c = open_clock(clock);
  auto result = ready_rx.wait_until(c.deadline_after(OPEN_BOUND), c);
  if (!result) {
    // No result has two causes: the thread ended without an answer, which closes the channel, or
    // time ran out. In the second case returning drops ready_rx, and the late thread closes its
    // stream again.
    if (ready_rx.is_closed()) return std::unexpected(std::string("receiving on a closed channel"));
    util::logger("notes_mic")->warn("notes: mic open gave up after 10 s");
    return std::unexpected(std::string(OPEN_TIMED_OUT));
  }
  if (!*result) return std::unexpected(result->error());
  return NotesMic{std::move(stop_tx), std::move(choice.devices), std::move(choice.chosen),
                  std::move(failed), std::move(kept)};
}

// The order is the precedence. Force and failure come before the look at next.chosen, so they lead
// to a new open even when nothing could be chosen.
std::optional<std::string> why_move(bool force, bool failed, const Choice& current,
                                    const Choice& next) {
  if (force) return "reopen asked";
  if (failed) return "stream error";
  if (!next.chosen) return std::nullopt;
  // A changed list is enough, even with the same choice: "USB Mic" stays chosen, another input is
  // unplugged, and the microphone still reopens.
  if (current.devices != next.devices) return "inputs changed";
  if (!current.chosen || *current.chosen != *next.chosen) return "pick changed";
  return std::nullopt;
}

namespace {

// The list and the choice made from it are kept as a pair, so a later move can compare both with
// what it finds then.
Choice choose_now(const std::string& chosen) {
  Choice c;
  c.devices = mic_choice::inputs();
  c.chosen = mic_choice::choose_logged(chosen, c.devices,
                                       mic_choice::headsetMic.load(std::memory_order_relaxed),
                                       mic_choice::lid_closed());
  return c;
}

}  // namespace

std::expected<void, std::string> open_notes_mic(const std::string& chosen,
                                                const notes::NotesTx& tx) {
  std::uint64_t generation;
  {
    std::lock_guard lock(MIC.mutex);
    // Read before the slow open. If it is 4 here and a close makes it 5 meanwhile, the new
    // microphone is not kept.
    generation = MIC.generation;
  }
  // Set ahead of the open, so mic_access already leaves the device alone.
  notes::NOTES_MIC = true;
  auto opened = spawn(choose_now(chosen), tx);
  std::optional<NotesMic> dropped;  // closed after the lock is let go
  std::lock_guard lock(MIC.mutex);
  if (!opened) {
    // An earlier microphone may still be open, and then the marker has to stay set.
    notes::NOTES_MIC = MIC.mic.has_value();
    return std::unexpected(opened.error());
  }
  if (MIC.generation == generation) {
    dropped = std::move(MIC.mic);
    MIC.mic = std::move(*opened);
  } else {
    dropped = std::move(*opened);  // closed meanwhile: this one closes at once
  }
  return {};
}

namespace {

// A move: when why_move finds a reason, a new microphone by `chosen` sends to `tx` (none: where
// the open one sends) and takes the open one's place, unless a close came in meanwhile. Moves
// take turns (MIC.moving), each judging what the one before left open.
std::expected<bool, std::string> move_mic(const std::string& chosen, bool force,
                                          const notes::NotesTx* tx) {
  std::uint64_t moves_before;
  {
    std::lock_guard lock(MIC.mutex);
    // Noted before queueing for the turn, so that a move finishing during the wait can be told
    // apart from older ones.
    moves_before = MIC.moves;
  }
  MIC.waiting.fetch_add(1);
  std::lock_guard turn(MIC.moving);
  MIC.waiting.fetch_sub(1);
  if (force) {
    // The microphone was opened anew after this was asked for: that is the reopen asked for.
    std::lock_guard lock(MIC.mutex);
    // With 3 moves noted above and 4 now, someone else has reopened it and a second open is
    // spared. If the microphone was closed since, the code goes on and returns false below.
    if (MIC.moves != moves_before && MIC.mic) return true;
  }
  // Chosen only once the turn has come, so it reflects the inputs after the previous move.
  Choice next = choose_now(chosen);
  std::uint64_t generation;
  notes::NotesTx to;
  {
    std::lock_guard lock(MIC.mutex);
    // A move never opens a microphone where none is open.
    if (!MIC.mic) return false;
    Choice current{MIC.mic->devices, MIC.mic->chosen};
    auto why = why_move(force, MIC.mic->failed->load(std::memory_order_relaxed), current, next);
    if (!why) return false;
    util::logger("notes_mic")->info("notes: mic reopens, {}", *why);
    generation = MIC.generation;
    to = tx ? *tx : MIC.mic->tx;
  }
  // MIC.mutex is free during the open, so a close can get in; MIC.moving stays held, so another
  // move can't.
  auto opened = spawn(std::move(next), std::move(to));
  // The old microphone stays in place. If it had failed, its flag is still set and the next follow
  // tries again.
  if (!opened) return std::unexpected(opened.error());
  // Declared before the lock, so it is destroyed after the unlock.
  std::optional<NotesMic> dropped;
  std::lock_guard lock(MIC.mutex);
  if (MIC.generation != generation || !MIC.mic) {
    dropped = std::move(*opened);
    return false;
  }
  // The new stream already runs when the old one is let go, so two are open for a moment.
  dropped = std::move(MIC.mic);
  MIC.mic = std::move(*opened);
  // Counts completed replacements only; a failed or discarded open must not satisfy a waiting
  // forced reopen.
  ++MIC.moves;
  return true;
}

}  // namespace

std::expected<bool, std::string> reopen_notes_mic(const std::string& chosen, bool force,
                                                  const notes::NotesTx& tx) {
  return move_mic(chosen, force, &tx);
}

std::expected<bool, std::string> follow_notes_mic() {
  // Reads the saved pick afresh on each call, and with no sender given the new microphone sends
  // where the old one did.
  return move_mic(mic_choice::pick(), false, nullptr);
}

// Opens the device for real, start included, and closes it at once. The errors "denied" and
// "not_found" are fixed words, others are the device's own text.
std::expected<void, std::string> check_mic(const std::optional<std::string>& chosen) {
  if (!have_access()) return std::unexpected(std::string("denied"));
  std::optional<ai::Device> device;
  if (!chosen || *chosen == "default")
    device = ai::default_device();
  else
    device = find_named(*chosen);
  // Unlike mic_thread, a named device that is missing is an error here, with no fallback to the
  // default.
  if (!device) return std::unexpected(std::string("not_found"));
  auto failed = std::make_shared<std::atomic<bool>>(false);
  auto converter = std::make_shared<TapConverter>();
  auto opened = open_device(
      *device,
      [converter](const float* s, std::size_t n, ai::Config cfg) {
        converter->convert(s, n, cfg.channels, cfg.rate);  // thrown away
      },
      [failed](const std::string& text) { on_stream_error(failed, text); });
  if (!opened) return std::unexpected(opened.error());
  opened->first.reset();
  return {};
}

std::int32_t mic_access() {
  const std::int32_t status = dc_mic_permission();
  if (status != 3) return status;
  // A meeting microphone is open or opening, so no second stream is opened just to check.
  if (notes::NOTES_MIC.load()) return 3;
  // Permission alone is not enough: if the default device doesn't open, the answer is 2 instead of
  // 3.
  if (auto opened = check_mic(std::nullopt); !opened) {
    util::logger("notes_mic")->info("mic: the default microphone doesn't open: {}", opened.error());
    return 2;
  }
  return 3;
}

void close_notes_mic() {
  std::optional<NotesMic> dropped;
  std::lock_guard lock(MIC.mutex);
  // Raised even when no microphone is open, because one may be opening right now and must find out
  // that it is no longer wanted.
  ++MIC.generation;
  dropped = std::move(MIC.mic);
  // A moved-from optional still counts as holding a value, so it has to be emptied explicitly.
  MIC.mic.reset();
  notes::NOTES_MIC = false;
}

void notes_mic_reopened(const notes::NotesTx& tx) { tx.send(notes::msg::MicReopened{}); }

}  // namespace quill::notes_mic
