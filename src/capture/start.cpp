// Recording start and capture set-up: closes notes an earlier recorder left behind, checks the
// note asked for, waits for the engine, loads the detectors, opens the note, starts the workers
// and attaches the echo canceller, the system-audio sink, the audio file, the limit and the
// memory sampler.
#include <ctime>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "capture/audio_length.h"
#include "capture/audio_store.h"
#include "capture/call_state.h"
#include "capture/internal.h"
#include "capture/recording.h"
#include "engine/diarize.h"
#include "util/runtime.h"

namespace quill::notes {

namespace {
// Fixed English names, so a title does not follow the system's locale. Indexed by tm_mon, which
// runs from 0 to 11.
constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}

// Gives the local day and time as a title, such as "5 Mar, 14:07", or an empty string when the
// time can't be represented or converted.
std::string date_title(std::int64_t unix_ms) {
  std::int64_t secs = unix_ms / 1000;
  // Integer division rounds towards zero, so times before 1970 need a step down: -1 ms divides to
  // 0 with remainder -1 and becomes second -1.
  if (unix_ms % 1000 < 0) secs -= 1;
  std::time_t t = static_cast<std::time_t>(secs);
  // Catches a time_t too narrow for the value, which would otherwise give a wrong date.
  if (static_cast<std::int64_t>(t) != secs) return {};
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return {};
  return fmt::format("{} {}, {:02}:{:02}", tm.tm_mday, MONTHS[tm.tm_mon], tm.tm_hour, tm.tm_min);
}

// Only the integer 60 selects one hour. A missing setting, a string, 60.0 or another number gives
// two hours.
std::int64_t length_limit_ms(const std::optional<util::Json>& v) {
  if (v && v->is_number_integer() && v->get<std::int64_t>() == 60) return 3'600'000;
  return 7'200'000;
}

// Closes notes still marked as recording that no live recorder holds, and returns their ids. A
// store failure is logged and gives an empty list, so it never stops the new recording.
std::vector<std::int64_t> close_left_recording(
    const NotesHandle& store, const std::shared_ptr<audio_store::AudioStore>& audio) {
  // Ids that are busy in this process are passed along so that the store leaves those notes open.
  auto busy = busy_ids();
  const store::OrphanAudio files =
      audio ? audio_store::orphan_audio(audio->folder()) : store::OrphanAudio{};
  auto closed = store->with([&](store::NotesStore& s) { return s.close_orphans(busy, files); });
  if (!closed) {
    nlog().warn("notes: could not close notes left recording: {}", closed.error().text());
    return {};
  }
  return *closed;
}

// Writes the final notes of a recovered note in the background, so the new recording doesn't wait
// for it. The task holds its own copy of the function and does nothing when none is set.
void finish_recovered(const Desk& desk, std::int64_t note_id) {
  auto finalize = desk.finalize_note;
  util::runtime().spawn([finalize, note_id] {
    if (!finalize) return;
    auto r = finalize(note_id);
    if (!r) nlog().warn("notes: no final notes for recovered note {}: {}", note_id, r.error());
  });
}

// Saves the mode with the note and tells the cleanup worker. The message goes out even when saving
// failed, so this recording still runs in the mode asked for.
void apply_cleanup_mode(const NotesHandle& store, std::int64_t note_id, bool local_only,
                        const cleanup::CleanupTx& cleanup) {
  auto r = store->with([&](store::NotesStore& s) {
    return s.set_cleanup_mode(note_id, local_only ? "local_only" : "cloud");
  });
  if (!r) nlog().warn("notes: could not save the cleanup mode: {}", r.error().text());
  cleanup.send(cleanup::Start{note_id, local_only});
}

// Checks that can refuse come first, then the engine and both detectors, and only then is the note
// opened, so a failure up to there creates no note. Refusals and load errors come back as text for
// the user; a worker, poller or sampler thread that can't start is thrown as an exception instead.
std::expected<std::unique_ptr<Recording>, std::string> start_recording(ControllerState& c,
                                                                       const StartRequest& req) {
  auto& deps = c.deps;
  // A store held in memory (its file unreadable, or made by a newer version) would lose the
  // meeting at quit.
  auto refused = deps.store->with([](store::NotesStore& s) { return s.meetings_refused(); });
  if (refused) return std::unexpected(*refused);
  for (auto id : close_left_recording(deps.store, deps.audio)) {
    nlog().info("notes: closed note {}, left recording by a recorder that is gone", id);
    finish_recovered(deps.desk, id);
  }
  // With no cloud_enabled function set, the cloud counts as on.
  const bool cloud_on = deps.cloud_enabled ? deps.cloud_enabled() : true;
  bool local_only = req.local_only || !cloud_on;
  if (req.note_id) {
    auto note = deps.store->with([&](store::NotesStore& s) { return s.get_note(*req.note_id); });
    if (!note) return std::unexpected(note.error().text());
    if (!*note) return std::unexpected(std::string("That note was deleted."));
    const auto& n = **note;
    // Tested before the status, because a note can be blocked this way while its status alone
    // would let it start.
    if (n.cleanup_blocked && *n.cleanup_blocked == "converting")
      return std::unexpected(
          std::string("The summary is already being written. Try again once it's done."));
    const auto& status = n.summary.status;
    if (status == "recording" || status == "processing")
      return std::unexpected(
          std::string("This note is still being finished. Try again in a moment."));
    // A prepared note takes the mode from the request. For a resumed one the saved mode decides
    // unless the cloud is off or the request is local-only: saved "local_only" with a plain
    // request stays local, saved "cloud" with a local-only request turns local.
    if (status != "prepared") {
      // A resume keeps an explicit request for a local-only note.
      if (!cloud_on || req.local_only)
        local_only = true;
      else if (n.cleanup_mode && !n.cleanup_mode->empty())
        local_only = *n.cleanup_mode == "local_only";
    }
  }
  TranscriptEmitter emitter(deps.app, deps.cleanup);
  auto slot = std::make_shared<audio_store::WriterSlot>();

  auto& clock = *deps.clock;
  auto t0 = clock.now();
  auto eng = deps.get_engine(req.engine);
  if (!eng) {
    // The engine's own words stay in the log; the user reads what the voice state says (the
    // voice setup checks the model again after a failed load).
    nlog().warn("notes: the {} engine did not load: {}", engine::engine_name(req.engine),
                eng.error().text());
    return std::unexpected(deps.voice_not_ready().refusal);
  }
  nlog().info("notes: engine ready in {} ms",
              std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - t0).count());
  // Two detectors, since the microphone and the system audio are each followed by their own
  // worker. A memo has no system worker and uses the second one as its speech check.
  auto mic_vad = deps.load_vad();
  if (!mic_vad) return std::unexpected(mic_vad.error().text());
  auto sys_vad = deps.load_vad();
  if (!sys_vad) return std::unexpected(sys_vad.error().text());

  // Taken after the engine and detectors are ready, so loading time is not counted into the
  // meeting.
  const std::int64_t started_at = util::now_ms_since_epoch(clock);
  engine::TranscribeOptions options;
  if (deps.dictionary_words) options.words = deps.dictionary_words();
  if (deps.language) options.language = deps.language();

  bool memo = req.quick;
  // The note is read again because loading the engine can take a while and it may have been
  // deleted meanwhile. For a named note its type replaces req.quick: a finished memo resumes as a
  // memo, while a prepared one starts as a meeting.
  if (req.note_id) {
    auto note = deps.store->with([&](store::NotesStore& s) { return s.get_note(*req.note_id); });
    if (!note) return std::unexpected(note.error().text());
    if (!*note) return std::unexpected(std::string("Query returned no rows"));
    const auto& n = **note;
    memo = n.summary.type && *n.summary.type == "memo" && n.summary.status != "prepared";
  }

  // Open the note.
  auto rec = std::make_unique<Recording>();
  rec->memo = memo;
  rec->engine = req.engine;
  rec->started_at = started_at;
  rec->store = deps.store;
  // Opens the note and fills in rec as it goes. There are three ways through: a prepared note
  // starts, an earlier note resumes, or a new one is created.
  auto opened = deps.store->with([&](store::NotesStore& s) -> store::StoreResult<void> {
    if (req.note_id) {
      auto changed = s.start_prepared(*req.note_id, started_at);
      if (!changed) return std::unexpected(changed.error());
      rec->note_id = *req.note_id;
      // True means the note was still prepared and has now started; false means it has been
      // recorded before, so this is a resume.
      if (*changed) {
        rec->prepared = true;
      } else {
        rec->resumed = true;
        auto note = s.get_note(*req.note_id);
        if (!note) return std::unexpected(note.error());
        if (!*note) return std::unexpected(store::StoreError(store::SqlError::no_rows_error()));
        // The new part starts after whichever reaches further, the saved duration or the last
        // line. With 60 s saved and a line ending at 61,500 ms, the offset is 61,500.
        std::int64_t offset = (*note)->summary.duration_s * 1000;
        for (const auto& l : (*note)->segments) offset = std::max(offset, l.end_ms);
        if ((*note)->summary.length_pending) {
          // Its earlier audio couldn't be measured when it was closed: the new part goes after
          // it when it can be now, and otherwise the meeting stays for recovery to measure.
          const auto earlier =
              deps.audio ? audio_store::orphan_audio(deps.audio->folder()).length_ms(rec->note_id)
                         : std::nullopt;
          if (earlier)
            offset = std::max(offset, *earlier);
          else
            rec->length_pending = true;
        }
        rec->resume_offset = offset;
        if (auto r = s.set_status(rec->note_id, "recording"); !r) return r;
        // The marker starts and ends at the offset, so it takes no time of its own and the new
        // lines follow directly.
        auto marker =
            s.add_segment(rec->note_id, store::NewLine{"mic", "[Resumed]", offset, offset, 1.0f});
        if (!marker) return std::unexpected(marker.error());
      }
    } else {
      auto id = s.create_note(date_title(started_at), started_at);
      if (!id) return std::unexpected(id.error());
      rec->note_id = *id;
      if (memo)
        if (auto r = s.set_type(rec->note_id, "memo"); !r) return r;
    }
    // The note is busy from here on, so that no failure path can close it mid-start.
    rec->busy.emplace(rec->note_id);
    return s.set_engine(rec->note_id, engine::engine_name(req.engine));
  });
  if (!opened) {
    // A newer Quill upgraded the file since it was opened: every write is refused.
    if (auto v = deps.store->with([](store::NotesStore& s) { return s.newer_version(); }))
      return std::unexpected(store::newer_meetings_text(*v) +
                             ", so this one can't record meetings.");
    return std::unexpected(opened.error().text());
  }

  // One recording clock goes to both feeds, the live state and the name poller, so their times
  // share the same zero point.
  rec->clock = std::make_shared<RecordingClock>(clock);
  rec->counters = std::make_shared<Counters>();
  rec->stats = std::make_shared<StreamStats>();
  rec->emitter = emitter;
  rec->audio_slot = slot;
  auto ctx = std::make_shared<TranscribeCtx>();
  ctx->options = options;
  ctx->counters = rec->counters;
  ctx->engine = std::move(*eng);
  ctx->engine_id = req.engine;
  ctx->clock = &clock;
  // One queue per stream, where index 0 is the microphone and 1 the system audio. The feed keeps
  // the sending end and the worker gets the receiving end.
  std::array<util::Receiver<Samples>, 2> queues;
  for (int i = 0; i < 2; ++i) {
    auto [tx, rx] = util::make_channel<Samples>();
    rec->feeds[i].queue = std::move(tx);
    rec->feeds[i].clock = rec->clock;
    queues[i] = std::move(rx);
  }
  auto& live = ctx->live;
  live.store = deps.store;
  live.emitter = emitter;
  live.system_backlog = rec->feeds[1].backlog;
  live.clock = rec->clock;
  live.stats = rec->stats;
  live.counters = rec->counters;
  live.note_id = rec->note_id;
  live.resume_offset = rec->resume_offset;
  // No system worker runs in a memo to move the second position on, so it starts at the greatest
  // value instead of 0.
  live.position = {0, memo ? I64_MAX : 0};
  // Off only for a meeting with Parakeet; a Parakeet memo has it on, as does every recording with
  // another engine.
  live.room_noise_check = req.engine != engine::Engine::Parakeet || memo;
  live.engine_id = req.engine;
  std::unique_ptr<engine::Vad> sys_detector = std::move(*sys_vad);
  // Moving the detector out leaves sys_detector null, and the loop below then skips the system
  // worker.
  if (memo) ctx->speech_check = std::move(sys_detector);
  rec->ctx = ctx;

  for (int i = 0; i < 2; ++i) {
    std::unique_ptr<engine::Vad> det = i == 0 ? std::move(*mic_vad) : std::move(sys_detector);
    if (!det) continue;
    WorkerArgs args{std::move(queues[i]),
                    std::move(det),
                    rec->feeds[i].backlog,
                    rec->feeds[i].speech,
                    ctx,
                    BACKLOG_LIMIT,
                    i};
    auto t =
        util::spawn_thread(i == 0 ? "notes-mic" : "notes-system", 0,
                           [args = std::move(args)]() mutable { stream_worker(std::move(args)); });
    if (!t) throw std::runtime_error("could not start a transcription worker: " + t.error());
    rec->workers.push_back(std::move(*t));
  }

  // Capture is set up last, so the workers are already running when the system audio begins to
  // arrive.
  set_up_capture(c, *rec, local_only);
  return rec;
}

// Opens the file that keeps the other side's audio for the speaker pass. Without the models
// nothing is opened, and a file that can't be opened costs only the speaker separation, not the
// recording.
void open_them_keep(const ControllerDeps& deps, Recording& rec) {
  if (!engine::Diarizer::models_present(deps.models_dir)) return;
  auto writer = KeepWriter::open(deps.keep_dir, rec.note_id, rec.started_at);
  if (!writer) {
    nlog().warn("notes: no speaker separation for this recording: {}", writer.error());
    return;
  }
  auto slot = std::make_shared<KeepSlot>();
  // The path must be read before the writer is moved into the slot.
  auto path = writer->path();
  slot->writer.emplace(std::move(*writer));
  // The feed writes through the same slot that the speaker entry holds. It has to be set before
  // set_up_capture copies this feed into the sink.
  rec.feeds[1].keep = slot;
  rec.speakers = SpeakerEntry{std::move(path), std::move(slot), deps.models_dir};
}

// Starts reading participants' names from the call app's windows. It quietly does nothing when no
// call app is found, the app has no parser, or its process can't be found.
void start_name_poller(const ControllerDeps& deps, Recording& rec) {
  auto app = call_detect::call_app();
  if (!app) return;
  auto parser = call_names::parser_for(*app);
  if (!parser || !deps.call_windows.pid_of_app) return;
  auto pid = deps.call_windows.pid_of_app(*app);
  if (!pid) return;
  call_names::PollArgs args;
  args.app = *app;
  args.parser = parser;
  args.pid = *pid;
  args.stop = std::make_shared<call_names::StopFlag>();
  args.clock = rec.clock;
  args.ctx = rec.ctx;
  {
    // The workers already run and share these options, so the word count is read under the lock.
    std::lock_guard lock(rec.ctx->options_mutex);
    args.words_at_start = rec.ctx->options.words.size();
  }
  args.zoom_access = rec.zoom_access;
  args.people = rec.people;
  args.resume_offset = rec.resume_offset;
  args.zoom = *app == "Zoom";
  args.reader = deps.call_windows;
  // Keeps a handle to the stop flag before args is moved into the thread; the recording needs it
  // to end the poller.
  auto stop = args.stop;
  auto join = util::spawn_with_result("notes-names", 0, [args = std::move(args)]() mutable {
    return call_names::poll(std::move(args));
  });
  if (!join) throw std::runtime_error("could not start the name poller: " + join.error());
  rec.names = NamePoller{std::move(stop), std::move(*join)};
}

// Connects the audio sources and side jobs to an opened recording. A memo skips the keep file,
// name poller, echo canceller and system audio, but still gets an audio file, a limit and a memory
// sampler.
void set_up_capture(ControllerState& c, Recording& rec, bool local_only) {
  auto& deps = c.deps;
  if (!rec.memo) {
    open_them_keep(deps, rec);
    start_name_poller(deps, rec);
    // Both feeds share one canceller: the microphone is the near side, and the system audio is the
    // far side whose echo it picks up.
    auto echo = std::make_shared<SharedEcho>(*deps.clock);
    rec.feeds[0].echo = echo;
    rec.feeds[0].role = EchoRole::Near;
    rec.feeds[1].echo = echo;
    rec.feeds[1].role = EchoRole::Far;
    // The sink works on a copy, so keep, echo and role must all be set on the feed before this
    // line.
    StreamFeed feed = rec.feeds[1];
    // The sink holds the slot, not the writer, because it may be called before the audio file is
    // opened further down.
    auto slot = rec.audio_slot;
    system_audio::Sink sink = [feed, slot](std::vector<std::uint8_t> bytes) mutable {
      deliver_system_audio(feed, slot, std::move(bytes));
    };
    c.system_audio.send(system_audio::msg::Start{std::move(sink)});
    RECORDING.store(true);
  }
  rec.metric_sink = deps.metric_sink;
  rec.ctx->live.metric_sink = deps.metric_sink;
  apply_cleanup_mode(deps.store, rec.note_id, local_only, deps.cleanup);
  // Stays null when audio isn't kept or the file can't be started; the recording goes on without
  // it.
  std::unique_ptr<audio_store::AudioWriter> writer;
  if (deps.audio && deps.audio->keep_audio()) {
    auto w = deps.audio->start(rec.note_id);
    if (w)
      writer = std::move(*w);
    else
      nlog().warn("audio: could not start {}: {}", deps.audio->folder().string(), w.error());
  }
  {
    // The system sink may already be delivering audio through this slot, hence the lock.
    std::lock_guard lock(rec.audio_slot->mutex);
    rec.audio_slot->writer = std::move(writer);
  }
  rec.limit = length_limit_ms(deps.setting ? deps.setting("maxRecordingMinutes") : std::nullopt);
  auto [stop_tx, stop_rx] = util::make_channel<bool>();
  auto* clock = deps.clock;
  auto probe = deps.memory_probe;
  auto join = util::spawn_with_result(
      "notes-memory", 0,
      [rx = std::make_shared<util::Receiver<bool>>(std::move(stop_rx)), clock, probe]() mutable {
        return sample_memory(std::move(*rx), *clock, probe);
      });
  if (!join) throw std::runtime_error("could not start the memory sampler: " + join.error());
  rec.sampler = Sampler{std::move(stop_tx), clock->now(), deps.battery_probe(), std::move(*join)};
  // start_recording has normally marked the note busy already; this covers a recording that
  // arrives without the mark.
  if (!rec.busy) rec.busy.emplace(rec.note_id);
}

// Returns the highest memory reading, taken at the start, every 30 seconds and once more after the
// stop. A failed reading counts as 0 and can't lower the peak: 100, none, 140, 120 gives 140. If
// every reading fails the result is 0.
std::uint64_t sample_memory(util::Receiver<bool> stop, util::Clock& clock,
                            std::function<std::optional<std::uint64_t>()> probe) {
  std::uint64_t peak = 0;
  for (;;) {
    peak = std::max(peak, probe().value_or(0));
    auto got = stop.recv_for(std::chrono::seconds(30), clock);
    // Either a message or a closed channel ends the loop, so dropping the sender is enough to stop
    // it.
    if (got || stop.is_closed()) break;
  }
  return std::max(peak, probe().value_or(0));
}

}  // namespace quill::notes
