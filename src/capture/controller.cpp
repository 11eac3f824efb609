// The meeting controller thread: messages in arrival order, the 100 ms tick while a recording
// runs, the Escape claim.
#include "capture/controller.h"

#include <spdlog/spdlog.h>

#include "capture/internal.h"
#include "capture/notes_mic.h"
#include "capture/system_audio_thread.h"
#include "engine/stt.h"
#include "shell/components.h"
#include "shell/shell.h"
#include "util/runtime.h"
#include "util/thread.h"

namespace quill::notes {

namespace {

constexpr auto TICK = std::chrono::milliseconds(100);

// Fills only what the caller left empty, so replacements given by a test survive. The lambdas
// capture copies, never `d` itself, because the caller moves the struct into the controller state
// right afterwards.
void fill_defaults(ControllerDeps& d) {
  if (!d.clock) d.clock = &util::system_clock();
  if (!d.start_system_audio) d.start_system_audio = system_audio::starter(d.app);
  if (!d.get_engine) {
    auto models = d.models_dir;
    d.get_engine = [models](engine::Engine e) {
      return engine::stt::engine(e, models, "engine_wait_notes");
    };
  }
  if (!d.load_vad) {
    auto folder = d.models_dir / "silero-vad-v4";
    d.load_vad = [folder]() -> engine::TranscribeResult<std::unique_ptr<engine::Vad>> {
      auto v = engine::vad::silero(folder);
      if (!v) return std::unexpected(v.error());
      return std::unique_ptr<engine::Vad>(std::move(*v));
    };
  }
  if (!d.memory_probe) d.memory_probe = [] { return metrics::process_memory(); };
  if (!d.battery_probe) d.battery_probe = [] { return metrics::battery_state(); };
  // The settings store is looked up at each read, so it may be registered after the controller
  // starts. Without an app `setting` stays empty.
  if (!d.setting && d.app) {
    auto* app = d.app;
    d.setting = [app](std::string_view key) -> std::optional<util::Json> {
      auto settings = app->component<shell::SettingsStore>();
      if (!settings) return std::nullopt;
      return settings->get(key);
    };
  }
  // With no readiness check given, no engine ever counts as ready and each new start is refused.
  if (!d.engine_ready) d.engine_ready = [] { return std::optional<engine::Engine>(); };
  if (!d.voice_not_ready)
    d.voice_not_ready = [] { return VoiceNotReady{std::string(STILL_SETTING_UP), ""}; };
  if (!d.call_windows.pid_of_app) d.call_windows = call_names::desktop_reader();
  if (!d.esc_claimed) d.esc_claimed = std::make_shared<std::atomic<bool>>(false);
  if (!d.follow_mic) d.follow_mic = mic_follower();
}

std::shared_ptr<shell::GlobalShortcuts> shortcuts(shell::App* app) {
  return app ? app->component<shell::GlobalShortcuts>() : nullptr;
}

// Runs on every round of the loop, but the exchange lets it act only when the wanted state
// changes. A failed registration is therefore logged once and not tried again on each tick.
void esc_claim(ControllerState& c) {
  const bool wanted = c.rec && c.rec->quick();
  const bool before = c.deps.esc_claimed->exchange(wanted);
  if (before == wanted) return;
  auto keys = shortcuts(c.deps.app);
  // Starts as a failure, so a missing app or shortcut service ends in the same warning as a
  // refused registration.
  std::expected<void, std::string> r = std::unexpected(std::string("no global shortcuts"));
  if (keys) {
    if (wanted) {
      // The handler only queues a message: the discard itself must run on the controller thread,
      // which owns the recording. Releasing the key sends nothing.
      NotesTx tx = c.esc_tx;
      r = keys->register_shortcut("Escape", [tx](std::string_view, shell::ShortcutState state) {
        if (state == shell::ShortcutState::pressed) tx.send(msg::DiscardQuickNote{});
      });
    } else {
      r = keys->unregister("Escape");
    }
  }
  if (!r) nlog().warn("notes: Esc claim={} failed: {}", wanted, r.error());
  // Only giving the key back goes further: with the main window hidden, the app steps back. The
  // desk is copied because the main thread may run the callback after this function has returned.
  if (wanted || !c.deps.app) return;
  auto main = c.deps.app->get_window("main");
  if (main && !main->is_visible()) {
    auto desk = c.deps.desk;
    c.deps.app->run_on_main_thread([desk] { desk.deactivate(); });
  }
}

void reply_refusal(util::OneShotSender<IdReply>& reply, const std::string& text) {
  nlog().warn("notes: could not start recording: {}", text);
  reply.send(std::unexpected(text));
}

// A window that can't take the event must not stop the handling of the audio that caused it, so
// exceptions end here.
void emit_to(shell::App* app, std::string_view label, std::string_view event,
             const util::Json& payload) {
  if (!app) return;
  try {
    app->emit_to(label, event, payload);
  } catch (...) {
  }
}

// The slot is read before the recording is moved. The state keeps its own share of it, so the file
// can still be reached once `c.rec` has been moved away, as the discard does.
void install(ControllerState& c, std::unique_ptr<Recording> rec) {
  c.slot = rec->audio_slot;
  c.rec = std::move(rec);
}

// Handles one message to its end on the calling thread. An exception leaves through here to the
// loop; a reply not yet sent is then destroyed with its message, which the waiting command sees as
// a dropped reply.
void handle(ControllerState& c, Msg& m) {
  auto& deps = c.deps;
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, msg::Start>) {
          auto ready = deps.engine_ready();
          // A running recording is checked before readiness. If note 5 is being recorded, a plain
          // start answers 5 again, while a start for note 7, or any start during a voice memo, is
          // refused.
          if (c.rec) {
            if (!v.note_id && !c.rec->memo) {
              v.reply.send(c.rec->note_id);
              return;
            }
            reply_refusal(v.reply, "Already recording");
            return;
          }
          if (!ready) {
            reply_refusal(v.reply, deps.voice_not_ready().refusal);
            return;
          }
          auto r = start_recording(c, StartRequest{false, v.local_only, *ready, v.note_id});
          if (!r) {
            record_metric(deps.metric_sink, *ready,
                          metrics::AppError{metrics::ErrorKind::notes_start, {}, {}});
            reply_refusal(v.reply, r.error());
            return;
          }
          // The id is read first, because install takes the recording away.
          const auto id = (*r)->note_id;
          install(c, std::move(*r));
          v.reply.send(id);
        } else if constexpr (std::is_same_v<T, msg::MicAudio>) {
          if (!c.rec) return;
          auto& rec = *c.rec;
          // Only a memo that isn't paused reports a level. Samples are widened to int before abs,
          // since 32768 doesn't fit in 16 bits; a peak of -32768 therefore gives 32768 / 32767,
          // slightly above 1.
          if (rec.memo && !rec.clock->paused()) {
            std::uint32_t peak = 0;
            for (auto s : v.samples)
              peak = std::max<std::uint32_t>(peak, static_cast<std::uint32_t>(std::abs(int(s))));
            float level = v.samples.empty() ? 0.0f : static_cast<float>(peak) / 32767.0f;
            emit_to(deps.app, "voicebar", "voice-level", util::Json(level));
          }
          // The feed takes the samples first, and its result goes along to the file writer, which
          // keeps muted or paused audio out of the file.
          mirror_to_file(c.slot, 0, rec.feeds[0].push(v.samples), v.samples);
        } else if constexpr (std::is_same_v<T, msg::Pause>) {
          if (!c.rec) return;
          auto& rec = *c.rec;
          // The lock spans the pause and the padding, so no other holder of it sees one without
          // the other. A second pause returns early and leaves the first pause instant in force.
          std::lock_guard lock(rec.clock->mutex);
          if (rec.clock->paused_locked()) return;
          rec.clock->pause_locked();
          // Each feed is filled with silence up to the recorded time, which lines both up at the
          // pause. A pause at 10,000 ms gives 10,000 * 24 = 240,000 samples. Whatever had to be
          // added is also counted in `padded`.
          const auto target =
              static_cast<std::uint64_t>(rec.clock->recorded_ms_locked()) * SAMPLES_PER_MS;
          for (auto& feed : rec.feeds) {
            feed.padded->fetch_add(feed.fill_silence(target));
            feed.send({});
          }
        } else if constexpr (std::is_same_v<T, msg::Resume>) {
          if (!c.rec) return;
          std::lock_guard lock(c.rec->clock->mutex);
          c.rec->clock->resume_locked();
        } else if constexpr (std::is_same_v<T, msg::MuteToggle>) {
          // A memo can't be muted, as the microphone is its whole content.
          if (!c.rec || c.rec->memo) return;
          auto& feed = c.rec->feeds[0];
          std::lock_guard lock(c.rec->clock->mutex);
          // Load and exchange are two steps, so the flip relies on the clock's lock being held. On
          // muting, the level is cleared so that the last loudness doesn't linger.
          const bool was = feed.muted->exchange(!feed.muted->load());
          if (!was) {
            {
              std::lock_guard l(feed.level->mutex);
              feed.level->fresh = false;
              feed.level->last = 0.0f;
            }
            feed.send({});
          }
        } else if constexpr (std::is_same_v<T, msg::MicReopened>) {
          if (!c.rec) return;
          c.rec->mic_baseline = c.rec->clock->recorded_ms();
          c.rec->mic_reopened = true;
        } else if constexpr (std::is_same_v<T, msg::Bookmark>) {
          if (!c.rec) return;
          auto& rec = *c.rec;
          // Recorded time leaves out the pauses; the offset moves it from this recording's start
          // to the note's own time line.
          const auto at = rec.clock->recorded_ms() + rec.resume_offset;
          auto r = rec.store->with(
              [&](store::NotesStore& s) { return s.add_bookmark(rec.note_id, at, std::nullopt); });
          if (!r) nlog().warn("notes: could not save a bookmark: {}", r.error().text());
        } else if constexpr (std::is_same_v<T, msg::Keep>) {
          if (!c.rec) return;
          auto& rec = *c.rec;
          const auto t = rec.clock->recorded_ms();
          // Needs a limit to be set. Adds half an hour, so 3,600,000 ms becomes 5,400,000, and
          // restarts the silence measure and the countdown from now.
          auto extend = [&] {
            rec.limit_reached = false;
            rec.extended = true;
            rec.limit = *rec.limit + 1'800'000;
            rec.last_speech = t;
            rec.countdown_start.reset();
          };
          // The limit can be extended once, either after it was reached or in its last five
          // minutes. With a limit of 3,600,000 ms, a keep at 3,300,000 extends it, while one at
          // 3,299,999 only cancels the countdown and counts as speech. Once extended, a keep at
          // the reached limit changes nothing.
          if (rec.limit_reached) {
            if (!rec.extended) extend();
          } else if (rec.limit && t < *rec.limit && *rec.limit - t <= 300'000 && !rec.extended) {
            extend();
          } else {
            rec.countdown_start.reset();
            rec.last_speech = t;
          }
        } else if constexpr (std::is_same_v<T, msg::CallEnded>) {
          if (!c.rec) return;
          // Only the first report starts the countdown; repeats don't push it back.
          if (!c.rec->countdown_start) c.rec->countdown_start = c.rec->clock->recorded_ms();
        } else if constexpr (std::is_same_v<T, msg::Stop>) {
          if (!c.rec) {
            v.reply.send(std::unexpected(std::string("Not recording")));
            return;
          }
          v.reply.send(stop_recording(c, std::move(c.rec)));
        } else if constexpr (std::is_same_v<T, msg::QuickNoteToggle>) {
          auto ready = deps.engine_ready();
          // A running quick note is stopped first of all, whether or not an engine is ready or
          // something else is live.
          if (c.rec && c.rec->quick()) {
            auto id = stop_recording(c, std::move(c.rec));
            deps.desk.bar("hidden");
            v.reply.send(QuickNoteReply{QuickNoteReply::Kind::Stopped, id});
            return;
          }
          // Anything else that records blocks a quick note, including a meeting of this
          // controller.
          const bool busy = v.other_live || c.rec;
          if (!busy && ready) {
            auto r = start_recording(c, StartRequest{true, v.local_only, *ready, std::nullopt});
            if (r) {
              const auto id = (*r)->note_id;
              install(c, std::move(*r));
              deps.desk.bar("memo");
              v.reply.send(QuickNoteReply{QuickNoteReply::Kind::Started, id});
            } else {
              nlog().warn("notes: quick note failed: {}", r.error());
              deps.desk.bar("hidden");
              v.reply.send(std::unexpected(r.error()));
            }
            return;
          }
          // Being busy wins over voice not being ready. After that a non-empty reason is shown on
          // the bar, and an empty one means the setup is still going on.
          if (busy) {
            deps.desk.bar("already-recording");
          } else if (auto why = deps.voice_not_ready().bar_reason; !why.empty()) {
            deps.desk.voice_unavailable(why);
          } else {
            deps.desk.bar("getting-ready");
          }
          v.reply.send(QuickNoteReply{QuickNoteReply::Kind::Ignored, 0});
        } else if constexpr (std::is_same_v<T, msg::DiscardQuickNote>) {
          // The key press waits in the queue, so the quick note may have been stopped, or a
          // meeting started, before it is handled.
          if (!c.rec || !c.rec->quick()) return;
          auto rec = std::move(c.rec);
          notes_mic::close_notes_mic();  // as at a stop
          {
            std::lock_guard lock(c.slot->mutex);
            // The writer is closed under the slot's lock, before the thread below deletes the
            // note's audio.
            c.slot->writer.reset();
          }
          const auto note_id = rec->note_id;
          // The busy guard goes with the discard thread and is dropped only after the note is
          // deleted, so a start in between can't close the note as left behind.
          auto store = deps.store;
          auto audio = deps.audio;
          // The lambda's captures are const, but the pointer behind the shared one can still be
          // moved out. The body may run only once for that reason.
          auto parts = std::make_shared<std::unique_ptr<Recording>>(std::move(rec));
          auto t = util::spawn_thread("notes-discard", 0, [parts, store, audio, note_id]() {
            discard_memo(std::move(*parts), store, audio, note_id);
          });
          if (!t) throw std::runtime_error("could not start the discard: " + t.error());
          t->detach();
          deps.cleanup.send(cleanup::Discard{note_id});
          deps.desk.bar("hidden");
          emit_all(deps.app, "quick-note-discarded", nullptr);
        } else if constexpr (std::is_same_v<T, msg::CloudChanged>) {
          if (!c.rec) return;
          apply_cleanup_mode(deps.store, c.rec->note_id, true, deps.cleanup);
        }
      },
      m);
}

}  // namespace

// Runs one message without the loop around it: no tick follows and the Escape claim isn't updated.
void handle_message(ControllerState& c, Msg& m) { handle(c, m); }

std::function<void()> mic_follower(
    std::function<void(const std::expected<bool, std::string>&)> seen) {
  // The follows never overlap, and each runs after the last has ended.
  auto last_error = std::make_shared<std::string>();
  return [last_error, seen = std::move(seen)] {
    auto moved = notes_mic::follow_notes_mic();
    if (moved) {
      last_error->clear();
    } else if (moved.error() != *last_error) {
      nlog().warn("notes: mic follow failed: {}", moved.error());
      *last_error = moved.error();
    }
    if (seen) seen(moved);
  };
}

// The next time is set before the check for a running follow, so a slow one costs a full interval
// rather than a retry on the next tick.
void follow_mic(ControllerState& c) {
  if (!c.rec || !c.deps.follow_mic) return;
  const auto now = c.deps.clock->now();
  if (now < c.next_follow) return;
  c.next_follow = now + MIC_FOLLOW;
  if (c.following->exchange(true)) return;  // the last one is still opening a device
  // Captured by shared pointer, as the job can outlive the controller state.
  auto done = c.following;
  auto follow = c.deps.follow_mic;
  const bool started = util::runtime().spawn_blocking([follow, done] {
    // Exceptions are caught so that the flag is cleared below. Left set, it would stop the
    // following for good; a pool that refuses the job needs the same reset.
    util::catch_and_log("notes: the microphone follow failed", follow, spdlog::level::err,
                        util::logger("notes"));
    done->store(false);
  });
  if (!started) done->store(false);
}
void claim_escape(ControllerState& c) { esc_claim(c); }

// The order matters. Dropping the queues ends the workers' input, and joining them before the
// delete keeps a late line from being saved to a note already gone.
void discard_memo(std::unique_ptr<Recording> rec, NotesHandle store,
                  std::shared_ptr<audio_store::AudioStore> audio, std::int64_t note_id) {
  for (auto& f : rec->feeds) f.queue = {};
  for (auto& w : rec->workers) w.join();
  auto r = store->with([&](store::NotesStore& s) { return s.delete_note(note_id, true); });
  if (!r) nlog().warn("notes: could not delete the discarded memo: {}", r.error().text());
  if (rec->sampler) {
    rec->sampler->stop.send(true);
    rec->sampler->join.join();
  }
  // The guard is taken out so that destroying the recording doesn't release it; the note stays
  // marked busy until its audio is deleted too.
  auto busy = std::move(rec->busy);
  rec.reset();
  if (audio) {
    // The audio store works on the locked notes store here, so the mutex is held for the whole
    // delete.
    std::lock_guard lock(store->mutex());
    (void)audio->delete_note(store->locked(), note_id, true);
  }
  busy.reset();
}

void run_controller(NotesRx rx, NotesTx tx, ControllerDeps deps) {
  fill_defaults(deps);
  ControllerState c;
  c.deps = std::move(deps);
  c.esc_tx = std::move(tx);
  auto [sa_tx, sa_rx] = util::make_channel<system_audio::Msg>();
  c.system_audio = std::move(sa_tx);
  if (c.deps.start_system_audio) c.deps.start_system_audio(std::move(sa_rx));
  auto& clock = *c.deps.clock;
  c.next_tick = clock.now() + TICK;
  for (;;) {
    // Placed before the wait, so a message that starts or ends a quick note has its effect on the
    // key before the thread sleeps again.
    esc_claim(c);
    // Without a recording the tick has nothing to do, so the thread sleeps until a message
    // comes; the first tick of a recording is due 100 ms after the message that started it.
    auto got = c.rec ? rx.recv_until(c.next_tick, clock) : rx.recv();
    // A timeout also returns no message; only the closed channel tells the end from an ordinary
    // tick.
    const bool closed = !got && rx.is_closed();
    const auto now = clock.now();
    if (now >= c.next_tick) {
      // Ticks keep to their grid and missed ones are skipped. One due at 1000 ms and run at 1030
      // puts the next at 1100; run at 1250, the next is at 1350 instead of two following at once.
      c.next_tick += TICK;
      if (c.next_tick <= now) c.next_tick = now + TICK;
      if (c.rec) tick(c);
      follow_mic(c);
    }
    if (got) {
      // One failing message is logged and counted, and the loop goes on with the state as the
      // handler left it.
      const bool ok = util::catch_and_log(
          "notes: handling a message panicked, going on", [&] { handle(c, *got); },
          spdlog::level::err, util::logger("notes"));
      if (!ok) metrics::record(metrics::AppError{metrics::ErrorKind::worker_panic, {}, {}});
    }
    if (closed) break;
  }
  c.system_audio = {};
  c.rec.reset();
  c.slot.reset();
  c.esc_tx = {};
}

NotesTx spawn_controller(ControllerDeps deps) {
  auto [tx, rx] = util::make_channel<Msg>();
  // A second sender on the same channel, so an Escape press queues behind the messages already
  // sent.
  NotesTx esc = tx;
  auto t = util::spawn_thread(
      "notes", 0, [rx = std::move(rx), esc = std::move(esc), deps = std::move(deps)]() mutable {
        run_controller(std::move(rx), std::move(esc), std::move(deps));
      });
  if (t) t->detach();
  return tx;
}

// Sends an event to every window; a failure to send is nobody's concern here.
void emit_all(shell::App* app, std::string_view event, const util::Json& payload) {
  if (!app) return;
  try {
    app->emit(event, payload);
  } catch (...) {
  }
}

}  // namespace quill::notes
