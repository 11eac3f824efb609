// The re-clean before a pass that the user asked for (still-raw lines cleaned once more, then the
// notes request), and the conversion of a meeting kept as heard into a cloud meeting, undone when
// its pass fails. The conversion and its undo are each one store transaction, so a meeting is
// never left half converted.
#include <algorithm>
#include <set>

#include "ai/finalize_log.h"
#include "ai/notes_cleanup.h"
#include "ai/notes_pass.h"
#include "capture/notes.h"
#include "cloud/api.h"
#include "engine/dictionary.h"
#include "metrics/sink.h"
#include "shell/shell.h"
#include "util/log.h"

namespace quill::ai::notes_finalize {
namespace {

// An app without a registered Api counts as cloud off, so callers need no null check of their own.
bool cloud_on(shell::App& app) {
  auto api = app.state<cloud::Api>();
  return api && api->cloud_enabled();
}

// The meeting's lines for the re-clean: markers left out, raw lines without a clean text.
std::vector<notes_cleanup::PendingLine> pending_of(const store::Note& note,
                                                  const std::vector<std::int64_t>& raw_ids) {
  const std::set<std::int64_t> raw(raw_ids.begin(), raw_ids.end());
  std::vector<notes_cleanup::PendingLine> out;
  for (const auto& l : note.segments) {
    // A marker has no speech to clean, so it goes into no batch and stays raw in the store.
    if (l.text == RESUMED) continue;
    notes_cleanup::PendingLine p{l.stream, l.text, std::nullopt, l.id, l.start_ms, l.end_ms, 0};
    // A line with a clean text is passed along as well as the raw ones, so the batching sees the
    // whole conversation and can tell by this field which lines still need work.
    if (!raw.contains(l.id)) p.clean = l.text;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

// Marks the meeting as processing, sends its raw lines in batches, saves what comes back and then
// asks for the notes. The result is that of the notes request alone: a failed batch or a failed
// save costs only clean text. The store is entered in short separate calls, and none of them spans
// a cleanup request.
std::expected<void, std::string> reclean(const PassContext& c) {
  if (!cloud_on(c.app)) return std::unexpected(std::string(CLOUD_DISABLED));
  const auto& store = c.store;

  struct Start {
    std::string previous;
    std::optional<std::string> engine;
    bool processing = false;
  };
  auto start = store->with([&](store::NotesStore& s) -> std::expected<Start, std::string> {
    auto note = s.get_note(c.note_id);
    if (!note) return std::unexpected(note.error().text());
    if (!*note) return std::unexpected(std::string("No such note"));
    const auto& n = **note;
    Start out{n.summary.status, n.engine, n.summary.status == "processing"};
    // A meeting already in processing belongs to another pass, so it leaves here before its status
    // is written.
    if (out.processing) return out;
    // Other meetings keep their status and go on to finalize, which decides about them; a cloud
    // meeting without lines thus doesn't show as processing.
    if (n.cleanup_mode == "cloud" && !n.segments.empty()) {
      if (auto r = s.set_status(c.note_id, "processing"); !r) return std::unexpected(r.error().text());
    }
    return out;
  });
  if (!start) return std::unexpected(std::move(start.error()));
  if (start->processing) return {};

  emit_note_updated(c.app, c.note_id);
  if (auto sink = c.app.state<metrics::MetricSink>())
    (*sink)(note_engine(start->engine), metrics::Regenerate{});

  // If the note or its raw ids can't be read, the list stays empty, no batch is sent and the notes
  // request still follows.
  auto pending = store->with([&](store::NotesStore& s) {
    std::vector<notes_cleanup::PendingLine> out;
    auto note = s.get_note(c.note_id);
    auto raw = s.uncleaned_ids(c.note_id);
    if (note && *note && raw && (*note)->cleanup_mode == "cloud") out = pending_of(**note, *raw);
    return out;
  });
  // The batches are all built from this one snapshot before the first reply, so lines cleaned by
  // the first batch do not turn up as clean context in the second.
  for (const auto& batch : notes_cleanup::all_uncleaned_batches(pending)) {
    auto reply = notes_cleanup::send_batch(c.backend, c.note_id, batch);
    if (!reply) {
      log()->warn("notes: regenerate cleanup failed, keeping raw lines");
      continue;
    }
    store->with([&](store::NotesStore& s) {
      // The reply is checked against the lines of its own batch, looked up by id in the snapshot,
      // so it can't change a line that was not sent with it.
      std::vector<notes_cleanup::PendingLine> in_batch;
      for (const auto& seg : batch.segments) {
        auto it = std::find_if(pending.begin(), pending.end(),
                               [&](const notes_cleanup::PendingLine& p) { return p.id == seg.id; });
        if (it != pending.end()) in_batch.push_back(*it);
      }
      for (const auto& [id, text] : notes_cleanup::accept_cleaned(in_batch, *reply)) {
        auto saved = s.set_clean_text(id, engine::dictionary::apply(text, c.dictionary));
        if (!saved) log()->warn("notes: could not save a cleaned line: {}", saved.error().text());
      }
    });
  }

  auto result = finalize(store, c.backend, c.note_id, c.dictionary, c.language, false);
  if (result) return {};
  store->with([&](store::NotesStore& s) {
    // If the cloud was switched off on the way, the earlier status goes back first. The check
    // below then no longer finds "processing" and doesn't turn, say, a "ready" meeting into a
    // failed one.
    if (result.error() == CLOUD_DISABLED) (void)s.set_status(c.note_id, start->previous);
    auto note = s.get_note(c.note_id);
    // Only a status still left at "processing" becomes "failed"; one that was set to something
    // else in the meantime is kept.
    if (note && *note && (*note)->summary.status == "processing")
      (void)s.set_status(c.note_id, "failed");
  });
  return result;
}

std::expected<void, std::string> write_notes_with_cloud(shell::App& app, std::int64_t note_id) {
  const bool busy = notes::BUSY.contains(note_id);
  // The work sits in a lambda called on the spot, so each early return inside it still reaches the
  // one update event below.
  auto outcome = [&]() -> std::expected<void, std::string> {
    if (!cloud_on(app)) return std::unexpected(std::string(CLOUD_DISABLED));
    auto store = app.state<store::SharedStore<store::NotesStore>>();
    if (!store) return std::unexpected(std::string("The meeting store is not open"));

    // The default value means that the meeting is in cloud mode already, which ends the call as a
    // success without a pass. Otherwise it carries what the undo needs.
    struct Converted {
      bool convert = false;
      std::string previous;
      std::vector<std::int64_t> raw_ids;
    };
    auto converted = store->with([&](store::NotesStore& s) -> std::expected<Converted, std::string> {
      auto note = s.get_note(note_id);
      if (!note) return std::unexpected(note.error().text());
      if (!*note) return std::unexpected(std::string("That note was deleted."));
      const auto& n = **note;
      if (n.cleanup_mode == "cloud") return Converted{};
      if (n.cleanup_mode != "local_only")
        return std::unexpected(std::string("Only a note kept as heard can be written with Cloud."));
      const auto& status = n.summary.status;
      if (busy || status == "recording")
        return std::unexpected(
            std::string("This note is still recording. Try again once it has stopped."));
      if (status == "processing")
        return std::unexpected(std::string("The summary is already being written."));
      if (n.segments.empty()) return std::unexpected(std::string("No speech was captured."));
      // The raw ids must be read before the pass, because the re-clean fills in clean texts and
      // afterwards nothing tells its lines from those cleaned earlier.
      auto raw = s.uncleaned_ids(note_id);
      if (!raw) return std::unexpected(raw.error().text());
      // A "queued" meeting is remembered as "ready", so a failed pass leaves it "ready" and not
      // "queued"; a "failed" one comes back as "failed".
      Converted out{true, status == "queued" ? std::string("ready") : status, std::move(*raw)};

      auto tx = store::Transaction::begin(s.connection());
      if (!tx) return std::unexpected(tx.error().message);
      // Each step runs only if the one before it worked. An error returns before the commit, and
      // the steps already done are dropped with the transaction.
      auto r = s.set_status(note_id, out.previous);
      if (r) r = s.set_cleanup_blocked(note_id, std::string("converting"));
      if (r) r = s.set_cleanup_mode(note_id, "cloud");
      if (!r) return std::unexpected(r.error().text());
      if (auto done = tx->commit(); !done) return std::unexpected(done.error().message);
      return out;
    });
    if (!converted) return std::unexpected(std::move(converted.error()));
    if (!converted->convert) return {};

    // The conversion must be committed by now, since reclean reads the mode from the store and
    // sends batches only for a cloud meeting.
    auto pass = finalize_note(app, note_id, PassTrigger::Command);
    if (pass) return {};

    auto undone = store->with([&](store::NotesStore& s) -> std::expected<void, std::string> {
      auto tx = store::Transaction::begin(s.connection());
      if (!tx) return std::unexpected(tx.error().message);
      auto r = s.set_cleanup_mode(note_id, "local_only");
      if (r) r = s.set_status(note_id, converted->previous);
      // Only lines that were raw before the conversion lose their clean text. With four lines of
      // which one was clean, three ids are cleared and the fourth keeps its text.
      for (const auto id : converted->raw_ids) {
        if (!r) break;
        auto cleared = s.connection().execute("UPDATE segments SET clean_text = NULL WHERE id = ?1", id);
        if (!cleared) r = std::unexpected(store::StoreError(std::move(cleared.error())));
      }
      // The mark goes away in the same transaction that restores the mode, so a meeting still
      // marked "converting" is one whose undo did not go through.
      if (r) r = s.set_cleanup_blocked(note_id, std::nullopt);
      if (!r) return std::unexpected(r.error().text());
      if (auto done = tx->commit(); !done) return std::unexpected(done.error().message);
      return {};
    });
    // The error of the undo replaces that of the pass, because the meeting is then still in cloud
    // mode.
    if (!undone) {
      log()->warn("notes: could not undo the conversion of note {}: {}", note_id, undone.error());
      return std::unexpected(std::move(undone.error()));
    }
    return std::unexpected(std::move(pass.error()));
  }();
  // Sent after refusals too, so a view that showed the request as under way can read the meeting
  // again.
  emit_note_updated(app, note_id);
  return outcome;
}

std::expected<util::Json, std::string> write_notes_with_cloud_command(shell::App& app,
                                                                      std::int64_t note_id) {
  auto r = write_notes_with_cloud(app, note_id);
  if (!r) return std::unexpected(std::move(r.error()));
  return util::Json();
}

}  // namespace quill::ai::notes_finalize
