// The stop path and the note finisher: the audio file is closed at once; the slow part (the
// workers' queued audio, the store, the too-short offer) runs on a thread of its own.
#include <algorithm>

#include <spdlog/spdlog.h>

#include "capture/finisher_state.h"
#include "capture/internal.h"
#include "capture/notes_mic.h"
#include "capture/speaker_pass.h"
#include "shell/shell.h"
#include "util/perf.h"
#include "util/runtime.h"

namespace quill::notes {

namespace {

using Job = std::move_only_function<void()>;

struct SpeakerQueue {
  util::Sender<Job> tx;
};

SpeakerQueue& speaker_queue() {
  static SpeakerQueue q = [] {
    auto [tx, rx] = util::make_channel<Job>();
    auto t = util::spawn_thread("notes-speakers", 0, [rx = std::move(rx)]() mutable {
      while (auto job = rx.recv())
        util::catch_and_log(
            "notes: a speaker pass failed, going on", [&] { (*job)(); }, spdlog::level::warn,
            util::logger("notes"));
    });
    if (t) t->detach();
    return SpeakerQueue{std::move(tx)};
  }();
  return q;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

struct Finisher {
  std::unique_ptr<Recording> rec;
  std::int64_t ended_at = 0;
  shell::App* app = nullptr;
  bool tray = false;
  Desk desk;
  metrics::Sink sink;
  cleanup::CleanupTx cleanup;
  NotesHandle store;
  std::shared_ptr<audio_store::AudioStore> audio;
  util::Clock* clock = nullptr;
  std::function<std::optional<metrics::BatteryState>()> desk_battery;
  std::function<Separate(const std::filesystem::path&)> separation;
};

// Queues the speaker pass when this recording has lines of the other side; otherwise the keep
// file goes at once.
void check_speakers(Finisher& f, const call_names::Timeline& timeline, perf::Phases& phases) {
  auto& rec = *f.rec;
  auto entry = std::move(*rec.speakers);
  rec.speakers.reset();
  {
    std::lock_guard lock(entry.writer->mutex);
    if (entry.writer->writer) {
      if (auto r = entry.writer->writer->close(); !r)
        nlog().warn("notes: could not close the keep file: {}", r.error());
      entry.writer->writer.reset();
    }
  }
  bool needed = true;
  auto note = rec.store->with([&](store::NotesStore& s) { return s.get_note(rec.note_id); });
  if (!note) {
    nlog().warn("notes: could not read the note for its speaker pass: {}", note.error().text());
  } else if (!*note) {
    needed = false;
  } else {
    needed =
        std::any_of((*note)->segments.begin(), (*note)->segments.end(), [&](const store::Line& l) {
          return l.stream == "system" && l.start_ms >= rec.resume_offset;
        });
  }
  if (!needed) {
    std::error_code ec;
    std::filesystem::remove(entry.keep_file, ec);
    return;
  }
  phases.mark("speaker_check");
  SpeakerPassJob job;
  job.input = SpeakerPassInput{rec.store,         rec.note_id,           entry.keep_file,
                               rec.resume_offset, timeline.participants, timeline.spans};
  job.separate = f.separation ? f.separation(entry.models) : diarizer_separation(entry.models);
  job.ctx = rec.ctx;
  job.clock = f.clock;
  job.queued = f.clock->now();
  queue_speaker_pass(std::move(job));
}

store::StoreResult<std::int64_t> finish_recording(Finisher& f) {
  auto& rec = *f.rec;
  perf::Phases phases("notes_stop");
  std::chrono::nanoseconds paused;
  {
    std::lock_guard lock(rec.clock->mutex);
    paused = rec.clock->paused_time_locked();
  }
  call_names::Timeline timeline;
  if (rec.names) {
    rec.names->stop->set();
    if (auto t = rec.names->join.join()) timeline = std::move(*t);
    rec.names.reset();
  }
  phases.mark("names_poller");
  for (auto& feed : rec.feeds) feed.queue = {};
  // The system-audio relay may still hold a copy of the system feed until it drains; the
  // workers end once every copy is gone.
  for (auto& w : rec.workers) w.join();
  phases.mark("workers_joined");
  std::uint32_t guard_total = 0;
  for (int s = 0; s < 2; ++s) {
    std::lock_guard lock(rec.stats->mutex);
    const auto& b = rec.stats->block[s];
    guard_total += b.guard_dropped;
    const bool any = b.audio_ms > 0;
    if (any) {
      record_metric(f.sink, rec.engine,
                    metrics::NotesStream{s == 0 ? metrics::Stream::mic : metrics::Stream::system,
                                         b.audio_ms, double(b.asr_ms) / double(b.audio_ms),
                                         b.lag_sum_ms / std::max<std::uint64_t>(1, b.lines_saved),
                                         b.lag_max_ms, b.guard_dropped});
      double r = double(b.asr_ms) / double(b.audio_ms) * 1000.0;
      std::uint64_t rtf_milli = r <= 0 ? 0 : (r >= 1.8e19 ? UINT64_MAX : std::uint64_t(r));
      perf::emit("notes_stream", {{"them", std::uint64_t(s)},
                                  {"audio_ms", b.audio_ms},
                                  {"engine_ms", b.asr_ms},
                                  {"rtf_milli", rtf_milli}});
      nlog().info("notes: {} line lag p50 {} ms p90 {} ms ({})", stream_name(s),
                  lag_percentile(b.lags_ms, 50), lag_percentile(b.lags_ms, 90), b.lags_ms.size());
    }
    if (any || (s == 0 && rec.memo)) {
      std::string suffix;
      if (!b.kept_levels_db.empty()) {
        auto levels = b.kept_levels_db;
        std::sort(levels.begin(), levels.end());
        suffix = fmt::format(", kept p50 {:.1f} dBFS", levels[(levels.size() - 1) / 2]);
      }
      if (rec.memo)
        nlog().info(
            "memo: lines kept {}, speech-dropped {}, level-dropped {}, guard-dropped {}, "
            "re-decoded {}{}",
            b.lines_saved, b.speech_dropped, b.level_dropped, b.guard_dropped, b.redecoded, suffix);
      else
        nlog().info("notes: {} lines kept {}, guard-dropped {}, level-dropped {}, re-decoded {}{}",
                    stream_name(s), b.lines_saved, b.guard_dropped, b.level_dropped, b.redecoded,
                    suffix);
    }
  }
  auto g = rec.store->with(
      [&](store::NotesStore& s) { return s.add_guard_dropped(rec.note_id, guard_total); });
  if (!g) return std::unexpected(g.error());
  const std::int64_t duration_ms =
      f.ended_at - rec.started_at -
      std::chrono::duration_cast<std::chrono::milliseconds>(paused).count() + rec.resume_offset;
  const std::optional<std::int64_t> ended_at =
      rec.length_pending ? std::nullopt : std::optional<std::int64_t>(f.ended_at);
  auto fin = rec.store->with(
      [&](store::NotesStore& s) { return s.finish_note(rec.note_id, ended_at, duration_ms); });
  if (!fin) return std::unexpected(fin.error());
  phases.mark("finish_note");
  if (!timeline.participants.empty()) {
    auto saved = rec.store->with([&](store::NotesStore& s) {
      return s.save_participants(rec.note_id, timeline.to_store());
    });
    if (!saved) return std::unexpected(saved.error());
  }
  if (rec.speakers) check_speakers(f, timeline, phases);
  return rec.note_id;
}

void record_note_metric(Finisher& f, std::int64_t recorded, bool live) {
  auto& rec = *f.rec;
  std::uint32_t words = 0;
  auto note = rec.store->with([&](store::NotesStore& s) { return s.get_note(rec.note_id); });
  if (note && *note) words = count_words_since((*note)->segments, rec.resume_offset);
  record_metric(
      f.sink, rec.engine,
      metrics::NoteRecorded{
          double(recorded) / 1000.0, words,
          rec.memo ? metrics::NoteSource::quick_note : metrics::NoteSource::meeting, live});
}

// The lines of this recording that the store has lost: the saves that failed, less the lines the
// store holds beyond those saved (a save can fail after its line went in). None when the store
// can't be read.
std::optional<std::uint64_t> lines_lost(const Recording& rec) {
  const std::uint64_t failed = rec.counters ? rec.counters->save_failures.load() : 0;
  if (failed == 0) return 0;
  std::uint64_t saved = 0;
  {
    std::lock_guard lock(rec.stats->mutex);
    for (const auto& b : rec.stats->block) saved += b.lines_saved;
  }
  auto note = rec.store->with([&](store::NotesStore& s) { return s.get_note(rec.note_id); });
  if (!note) return std::nullopt;
  std::uint64_t held = 0;
  if (*note)
    for (const auto& l : (*note)->segments)
      if (l.start_ms >= rec.resume_offset && l.text != "[Resumed]") ++held;
  const std::uint64_t extra = held > saved ? held - saved : 0;
  return failed > extra ? failed - extra : 0;
}

std::string kilobytes(std::size_t bytes) { return fmt::format("{} KB", (bytes + 1023) / 1024); }

}  // namespace

std::string finish_failed_text(const FinishFacts& facts) {
  if (facts.newer_version) return saving_refused_text(*facts.newer_version);
  std::string text = facts.disk_full ? "The recording couldn't be finished: the disk is full."
                                     : "The recording couldn't be finished cleanly.";
  if (!facts.lines_lost)
    text += " Some transcribed lines may not have been saved.";
  else if (*facts.lines_lost == 0)
    text += " Every transcribed line has been kept.";
  else if (*facts.lines_lost == 1)
    text += " One transcribed line couldn't be saved; the rest has been kept.";
  else
    text += fmt::format(" {} transcribed lines couldn't be saved; the rest has been kept.",
                        *facts.lines_lost);
  if (facts.audio_waiting > 0)
    text += fmt::format(" The last {} of its audio couldn't be saved yet.",
                        kilobytes(facts.audio_waiting));
  if (facts.trying_again)
    text += facts.disk_full ? " Quill finishes it once there is room."
                            : " Quill keeps trying to finish it.";
  return text;
}

std::string audio_end_waits_text(std::size_t bytes, bool disk_full) {
  return fmt::format(
      "The last {} of this recording's audio couldn't be saved{}. Quill saves it once there is "
      "room.",
      kilobytes(bytes), disk_full ? ": the disk is full" : "");
}

namespace {

// What the user reads when the note couldn't be finished: why (a full disk, a newer Quill that
// upgraded the saved meetings meanwhile), which lines the store holds (never that everything was
// kept when some line wasn't, nor the other way round) and what became of the audio's end.
std::string unfinished_text(const Recording& rec, const store::StoreError& error, bool left) {
  FinishFacts facts;
  facts.newer_version = rec.store->with([](store::NotesStore& s) { return s.newer_version(); });
  facts.disk_full = error.disk_full() || (rec.audio_tail && rec.audio_tail->disk_full());
  facts.lines_lost = lines_lost(rec);
  facts.audio_waiting = rec.audio_tail ? rec.audio_tail->bytes() : 0;
  facts.trying_again = left || rec.audio_tail;
  return finish_failed_text(facts);
}

// Whether the note is still left "recording" by this stop, and whether a later try could change
// that: none while the store can't be read now.
std::optional<bool> still_left(Finisher& f, std::int64_t note_id) {
  auto note = f.store->with([&](store::NotesStore& s) { return s.get_note(note_id); });
  if (!note) return std::nullopt;
  return *note && (*note)->summary.status == "recording" && !BUSY.contains(note_id);
}

// One try of what finish_later does; whether the note is still to be closed.
bool try_finishing(Finisher& f, std::int64_t note_id, bool close_note) {
  auto& tail = f.rec->audio_tail;
  if (tail && tail->write()) tail.reset();
  if (!close_note) return false;
  for (auto id : close_left_recording(f.store, f.audio)) {
    nlog().info("notes: closed note {} after a failed Stop", id);
    finish_recovered(f.desk, id);
    emit_all(f.app, "note_updated", id);
  }
  return still_left(f, note_id) != false &&
         !f.store->with([](store::NotesStore& s) { return s.newer_version(); });
}

// What a stop left undone, tried again at growing intervals until it is done: the audio file's
// end the disk had no room for (so the file gets its end-of-stream page), then, after a failed
// stop, closing the note as left recording, so that the meeting doesn't stay "recording" once
// there is room again. The audio goes first: the meeting is closed on its whole audio. A store a
// newer Quill upgraded refuses every write for good: the newer Quill closes the note when it
// opens the file. Should Quill end before there is room, the file keeps its whole pages without
// the end-of-stream page (it plays to where it stops).
// `close_note`: the note is still to be closed, after a first try.
void finish_later(Finisher& f, std::int64_t note_id, bool close_note) {
  auto& tail = f.rec->audio_tail;
  std::chrono::seconds wait = CLOSE_RETRY_FIRST;
  for (;;) {
    if (!close_note && !tail) return;
    if (close_note)
      nlog().info("notes: note {} is still open after a failed Stop, trying again in {} s", note_id,
                  std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    else
      nlog().info("notes: the end of note {}'s audio still waits for room, trying again in {} s",
                  note_id, std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    f.clock->sleep_for(wait);
    wait = std::min<std::chrono::seconds>(wait * 2, CLOSE_RETRY_MOST);
    close_note = try_finishing(f, note_id, close_note);
  }
}

void run_finisher(Finisher f) {
  auto& rec = *f.rec;
  const std::int64_t recorded = rec.clock->recorded_ms();
  auto outcome = finish_recording(f);
  std::optional<std::uint64_t> peak;
  std::optional<metrics::BatteryState> battery_start;
  if (rec.sampler) {
    rec.sampler->stop.send(true);
    peak = rec.sampler->join.join();
    battery_start = rec.sampler->battery;
  }
  auto battery_now = f.desk_battery ? f.desk_battery() : std::nullopt;
  metrics::NotesRecording nr{double(recorded) / 1000.0, peak ? double(*peak) / 1048576.0 : 0.0,
                             std::nullopt};
  const double hours = double(recorded) / 3'600'000.0;
  if (battery_start && battery_now && !battery_start->not_discharging &&
      !battery_now->not_discharging && hours > 0)
    nr.battery_pct_per_hour = (battery_start->percent - battery_now->percent) / hours;
  record_metric(f.sink, rec.engine, nr);

  const auto note_id = rec.note_id;
  if (!outcome) {
    f.cleanup.send(cleanup::Stop{note_id});
    nlog().warn("notes: could not finish the note: {}", outcome.error().text());
    record_metric(f.sink, rec.engine, metrics::AppError{metrics::ErrorKind::notes_finish, {}, {}});
    auto busy = std::move(rec.busy);
    busy.reset();
    const bool left = try_finishing(f, note_id, true);
    emit_all(f.app, "notes-notice", unfinished_text(rec, outcome.error(), left));
    // No recorder holds the note any more: the list the page read at the stop said it was
    // catching up; read again, it says it couldn't be finished until a retry closes it.
    if (left) emit_all(f.app, "note_updated", note_id);
    if (f.tray) f.desk.tray(TrayState::Idle, 0);
    finish_later(f, note_id, left);
    return;
  }
  std::int64_t expected_id = note_id;
  const bool live = live_answers().compare_exchange_strong(expected_id, 0);
  bool few_words = true;
  {
    auto note = f.store->with([&](store::NotesStore& s) { return s.get_note(note_id); });
    if (note && *note) {
      if ((*note)->thoughts && !(*note)->thoughts->empty())
        few_words = false;
      else {
        std::uint32_t words = 0;
        for (const auto& l : (*note)->segments) words += count_words(l.text);
        few_words = words < 10;
      }
    }
  }
  auto normal = [&] {
    f.cleanup.send(cleanup::Stop{note_id});
    record_note_metric(f, recorded, live);
    emit_all(f.app, "note-finished", note_id);
  };
  if (rec.prepared) {
    auto back = f.store->with([&](store::NotesStore& s) { return s.back_to_prepared(note_id); });
    if (!back) {
      nlog().warn("notes: could not put the prepared meeting back: {}", back.error().text());
      normal();
    } else if (!*back) {
      normal();
    } else {
      f.cleanup.send(cleanup::Discard{note_id});
      emit_all(f.app, "note-finished", note_id);
    }
  } else if (!rec.memo && !rec.resumed && recorded < 20'000 && few_words) {
    f.cleanup.send(cleanup::Discard{note_id});
    auto [keep_tx, keep_rx] = util::make_channel<bool>();
    {
      auto& wait = keep_wait();
      std::lock_guard lock(wait.mutex);
      wait.note_id = note_id;
      wait.tx = std::move(keep_tx);
    }
    emit_all(f.app, "note-too-short", note_id);
    auto got = keep_rx.recv_for(std::chrono::seconds(5), *f.clock);
    const bool kept = got.has_value();
    {
      auto& wait = keep_wait();
      std::lock_guard lock(wait.mutex);
      if (wait.note_id && *wait.note_id == note_id) {
        wait.note_id.reset();
        wait.tx = {};
      }
    }
    enum { Discarded, Kept, Prepared, Other } fate = Discarded;
    {
      std::lock_guard lock(f.store->mutex());
      auto& s = f.store->locked();
      auto note = s.get_note(note_id);
      if (!note || !*note) {
        fate = Discarded;
      } else if ((*note)->summary.status == "ready") {
        if (kept) {
          fate = Kept;
        } else {
          rec.audio_tail.reset();  // its file goes with the note
          if (f.audio) {
            auto r = f.audio->delete_note(s, note_id, true);
            if (!r) nlog().warn("notes: could not delete the too-short note: {}", r.error());
          } else if (auto r = s.delete_note(note_id, true); !r) {
            nlog().warn("notes: could not delete the too-short note: {}", r.error().text());
          }
          fate = Discarded;
        }
      } else if ((*note)->summary.status == "prepared") {
        fate = Prepared;
      } else {
        fate = Other;
      }
    }
    switch (fate) {
      case Discarded:
        emit_all(f.app, "note-discarded", note_id);
        break;
      case Kept:
        record_note_metric(f, recorded, live);
        emit_all(f.app, "note-finished", note_id);
        finish_kept(f.desk, note_id);
        break;
      case Prepared:
        emit_all(f.app, "note-finished", note_id);
        break;
      case Other:
        record_note_metric(f, recorded, live);
        emit_all(f.app, "note-finished", note_id);
        break;
    }
  } else {
    normal();
  }
  if (f.tray) f.desk.tray(TrayState::Idle, 0);
  rec.busy.reset();
  try_finishing(f, note_id, false);
  if (rec.audio_tail) {
    emit_all(f.app, "notes-notice",
             audio_end_waits_text(rec.audio_tail->bytes(), rec.audio_tail->disk_full()));
    finish_later(f, note_id, false);
  }
}

}  // namespace

void queue_speaker_pass(SpeakerPassJob job) {
  speaker_queue().tx.send([job = std::move(job)]() mutable { speaker_pass_job(std::move(job)); });
}

util::OneShotReceiver<bool> after_speaker_passes() {
  auto [tx, rx] = util::make_oneshot<bool>();
  auto holder = std::make_shared<util::OneShotSender<bool>>(std::move(tx));
  speaker_queue().tx.send([holder] { holder->send(true); });
  return std::move(rx);
}

void finish_kept(const Desk& desk, std::int64_t note_id) {
  util::runtime().spawn_blocking([desk, note_id] {
    auto done = after_speaker_passes();
    (void)done.wait();
    if (!desk.finalize_kept && !desk.finalize_note) return;
    auto r = desk.finalize_kept_note(note_id);
    if (!r) nlog().info("notes: no final notes for kept note {}: {}", note_id, r.error());
  });
}

std::uint64_t lag_percentile(std::vector<std::uint64_t> lags, std::size_t p) {
  if (lags.empty()) return 0;
  std::sort(lags.begin(), lags.end());
  const std::int64_t idx = std::int64_t((lags.size() * p + 99) / 100) - 1;
  return lags[std::size_t(std::max<std::int64_t>(0, idx))];
}

std::uint32_t count_words(std::string_view text) {
  std::uint32_t n = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    char32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xf0 && i + 3 < text.size()) {
      cp = ((c & 0x07) << 18) | ((text[i + 1] & 0x3f) << 12) | ((text[i + 2] & 0x3f) << 6) |
           (text[i + 3] & 0x3f);
      len = 4;
    } else if (c >= 0xe0 && i + 2 < text.size()) {
      cp = ((c & 0x0f) << 12) | ((text[i + 1] & 0x3f) << 6) | (text[i + 2] & 0x3f);
      len = 3;
    } else if (c >= 0xc0 && i + 1 < text.size()) {
      cp = ((c & 0x1f) << 6) | (text[i + 1] & 0x3f);
      len = 2;
    }
    const bool space = is_space(cp);
    if (!space && !in_word) ++n;
    in_word = !space;
    i += len;
  }
  return n;
}

std::uint32_t count_words_since(const std::vector<store::Line>& lines, std::int64_t since_ms) {
  std::uint32_t n = 0;
  for (const auto& l : lines) {
    if (l.start_ms < since_ms || l.text == "[Resumed]") continue;
    n += count_words(l.text);
  }
  return n;
}

std::int64_t stop_recording(ControllerState& c, std::unique_ptr<Recording> rec) {
  auto& deps = c.deps;
  {
    auto slot = rec->audio_slot ? rec->audio_slot : c.slot;
    std::lock_guard lock(slot->mutex);
    if (auto w = std::move(slot->writer)) rec->audio_tail = w->finish();
  }
  if (!rec->memo) c.system_audio.send(system_audio::msg::Stop{});
  // The recording's microphone closes with it, whoever ended it. The page closes it too, but a
  // page that is gone, reloading or stalled would leave the device open after the meeting.
  notes_mic::close_notes_mic();
  RECORDING.store(false);
  const bool tray = !rec->memo;
  if (tray) deps.desk.tray(TrayState::Finishing, rec->clock->recorded_ms() + rec->resume_offset);
  if (rec->bar_shown) deps.desk.bar("hidden");
  const std::int64_t ended_at = util::now_ms_since_epoch(*deps.clock);
  perf::mark_stop(rec->note_id);
  const auto id = rec->note_id;
  Finisher f{std::move(rec), ended_at,         deps.app,           tray,
             deps.desk,      deps.metric_sink, deps.cleanup,       deps.store,
             deps.audio,     deps.clock,       deps.battery_probe, deps.separation};
  auto holder = std::make_shared<Finisher>(std::move(f));
  FINISHERS.fetch_add(1);
  auto t = util::spawn_thread("notes-finish", 0, [holder] {
    struct Ended {
      ~Ended() { FINISHERS.fetch_sub(1); }
    } ended;
    run_finisher(std::move(*holder));
  });
  if (!t) {
    FINISHERS.fetch_sub(1);
    throw std::runtime_error("could not start the note finisher: " + t.error());
  }
  t->detach();
  return id;
}

}  // namespace quill::notes
