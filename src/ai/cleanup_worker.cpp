// The live line cleanup of the meeting being recorded: one loop over the capture's channel. It
// holds the meeting's lines, sends a batch once about 90 s of fresh speech has gathered (and
// whatever is left once the recording ends), keeps and announces the cleaned texts that pass the
// checks, and hands the meeting to the notes pass once nothing is left to send. At most one
// request is in flight: the loop waits for it before it reads the next message.
#include <chrono>

#include <fmt/format.h>

#include "ai/notes_cleanup.h"
#include "ai/notes_finalize.h"
#include "ai/notes_pass.h"
#include "engine/dictionary.h"
#include "shell/shell.h"
#include "store/dictionary.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/perf.h"
#include "util/runtime.h"
#include "util/thread.h"

namespace quill::ai::notes_cleanup {
namespace {

using util::Json;

auto log() { return util::logger("notes_cleanup"); }

// One visitor made of several lambdas. A message type without a handler in on() fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Without a dictionary in the application the list is empty, and cleaning goes on without
// respelling.
std::vector<std::string> dictionary_words(shell::App& app) {
  if (auto d = app.state<store::Dictionary>()) return d->words();
  return {};
}

// The dictionary is applied first, so the store, the worker's context and the event all get the
// same spelling. A failed save is only logged: the worker still marks the line as cleaned, which
// keeps it from being sent again, and the event still goes out.
void save_accepted(shell::App& app, const NotesStoreHandle& store, Worker& worker,
                   const std::vector<std::pair<std::int64_t, std::string>>& accepted) {
  if (accepted.empty()) return;
  const auto entries = dictionary_words(app);
  for (const auto& [id, text] : accepted) {
    const std::string spelled = engine::dictionary::apply(text, entries);
    auto saved = store->with([&](store::NotesStore& s) { return s.set_clean_text(id, spelled); });
    if (!saved) log()->warn("notes cleanup: could not save a cleaned line: {}", saved.error().text());
    worker.set_clean(id, spelled);
    Json payload = Json::object();
    payload["note_id"] = worker.note_id();
    payload["id"] = id;
    payload["text"] = spelled;
    app.emit("segment_cleaned", payload);
  }
}

}  // namespace

// Start resets everything, so a second Start during a recording drops the lines held so far.
void Worker::on(const Msg& msg) {
  std::visit(Overloaded{
                 [&](const notes::cleanup::Start& m) {
                   lines_.clear();
                   note_id_ = m.note_id;
                   local_only_ = m.local_only;
                   stopping_ = false;
                   drain_pending_ = false;
                 },
                 [&](const notes::cleanup::Line& m) {
                   // Lines of another meeting are dropped, as are late ones after a Discard, which
                   // sets the id to 0.
                   if (m.note_id != note_id_) return;
                   lines_.push_back({m.stream, m.text, std::nullopt, m.id, m.start_ms, m.end_ms, 0});
                 },
                 [&](const notes::cleanup::Stop&) {
                   stopping_ = true;
                   // A local-only meeting gets no drained step and so no notes pass from here.
                   drain_pending_ = !local_only_;
                 },
                 [&](const notes::cleanup::Discard&) {
                   lines_.clear();
                   note_id_ = 0;
                   local_only_ = false;
                   stopping_ = false;
                   drain_pending_ = false;
                 },
             },
             msg);
}

// Changes nothing, so run() can ask whether a batch is due before it builds a backend, and
// send_next() then gets the same answer.
std::optional<CleanupBatch> Worker::next_batch() const {
  if (local_only_ || lines_.empty()) return std::nullopt;
  CleanupBatch batch;
  std::int64_t fresh = 0;
  for (const auto& l : lines_) {
    if (l.clean || l.tries >= MAX_TRIES) continue;
    // Tried lines ride along in the next batch but don't help to make it due. Otherwise a failed
    // batch would be due again at once.
    if (l.tries == 0) fresh += l.end_ms - l.start_ms;
    batch.segments.push_back({l.stream, l.text, l.id, l.start_ms, l.end_ms});
  }
  if (batch.segments.empty()) return std::nullopt;
  if (fresh <= BATCH_SPEECH_MS && !stopping_) return std::nullopt;
  batch.context = context_text(lines_, lines_.size());
  return batch;
}

// No value means that nothing is due; an empty list means that a try was spent and nothing was
// accepted. The loop in run() depends on the difference: it stops on the first and goes on after
// the second.
std::optional<std::vector<std::pair<std::int64_t, std::string>>> Worker::send_next(
    const notes_finalize::Backend* backend) {
  auto batch = next_batch();
  if (!batch) return std::nullopt;
  // The try is counted before anything can fail, also without a backend. Each round thus uses up
  // tries, and the loop in run() must end once every line is cleaned or has reached MAX_TRIES.
  for (const auto& s : batch->segments)
    for (auto& l : lines_)
      if (l.id == s.id) ++l.tries;
  std::vector<std::pair<std::int64_t, std::string>> none;
  if (!backend) {
    log()->warn("notes cleanup: not signed in, keeping raw lines");
    return none;
  }
  auto& clock = backend->settings().clock_or_system();
  const auto start = clock.now();
  auto reply = send_batch(*backend, note_id_, *batch);
  perf::emit("notes_cleanup_post",
             {{"lines", std::uint64_t(batch->segments.size())},
              {"post_ms", std::chrono::duration_cast<perf::Duration>(clock.now() - start)}});
  if (!reply) {
    log()->warn("notes cleanup: request failed, keeping raw lines: {}", reply.error().debug());
    return none;
  }
  log()->info("notes cleanup: {} lines sent, {} back", batch->segments.size(), reply->size());
  // Checked against all the lines held, not just the batch, because the checks also look at the
  // line that follows in the same stream.
  return accept_cleaned(lines_, *reply);
}

// From here on the line is left out of next_batch() and serves as context instead.
void Worker::set_clean(std::int64_t id, const std::string& text) {
  for (auto& l : lines_) {
    if (l.id == id) {
      l.clean = text;
      return;
    }
  }
}

// Runs until the channel yields no more messages. An exception ends the handling of one message,
// not the loop.
void run(shell::App& app, NotesStoreHandle store, notes::cleanup::CleanupRx rx) {
  Worker worker;
  while (auto msg = rx.recv()) {
    try {
      worker.on(*msg);
      // Built anew for each message that makes a batch due, so signing in during a recording takes
      // effect with the next one. If it can't be built, send_next() gets null and the lines stay
      // raw.
      std::optional<notes_finalize::Backend> backend;
      if (worker.next_batch()) {
        auto b = notes_finalize::backend(app);
        if (b) backend.emplace(std::move(*b));
      }
      while (auto accepted = worker.send_next(backend ? &*backend : nullptr))
        save_accepted(app, store, worker, *accepted);
      // Asked after the send loop, when no line is left to send, so the pass sees the cleaned
      // texts already stored.
      if (worker.take_drain()) {
        perf::note_stage("notes_cleanup_drained");
        const std::int64_t id = worker.note_id();
        util::Runtime& rt = notes_finalize::pass_runtime(app);
        // The pass runs elsewhere, so the loop can take the next meeting meanwhile. The id is
        // copied because the worker may have moved on by then; app is held by reference and must
        // outlive the job.
        rt.spawn_blocking([&app, id] { finish_drained(app, id); });
      }
    } catch (...) {
      log()->error("notes cleanup: handling a message failed, going on: {}",
                   util::current_exception_text());
    }
  }
}

// The focus is refreshed only after a successful pass. If the refresh fails, the finished notes
// stay as they are.
void finish_drained(shell::App& app, std::int64_t note_id) {
  auto done = notes_finalize::finalize_note(app, note_id, notes_finalize::PassTrigger::Plain);
  if (!done) {
    log()->warn("notes: no final notes for this recording: {}", done.error());
    return;
  }
  auto focus = notes_finalize::refresh_focus(app);
  if (!focus) log()->info("notes: focus not refreshed: {}", focus.error());
}

}  // namespace quill::ai::notes_cleanup
