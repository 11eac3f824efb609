// The notes pass: one finished meeting turned into written notes, or left in a status that says
// why not ("queued" without a sign-in or a connection, "failed" when the service failed, unchanged
// for a meeting kept as heard or with nothing captured).
#include "ai/notes_pass.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "ai/finalize_log.h"
#include "capture/controller.h"
#include "engine/dictionary.h"
#include "engine/stt.h"
#include "knowledge/meetings.h"
#include "metrics/sink.h"
#include "shell/shell.h"
#include "store/dictionary.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/perf.h"
#include "util/runtime.h"
#include "util/text.h"

namespace quill::ai::notes_finalize {
namespace {

using util::Json;

constexpr std::string_view CONVERTING = "converting";
constexpr std::string_view OFFLINE_QUEUED =
    "No internet connection. The note will be processed when you're connected.";
constexpr std::string_view OFFLINE_CONVERTING =
    "No internet connection. Try again when you're connected.";
constexpr std::string_view SERVER_PROBLEM = "Our servers had a problem. Try again in a minute.";

// While this mark is set, an offline or cloud-off failure puts the status to "ready" instead of
// "queued", and a plain pass leaves the note alone.
bool converting(const store::Note& n) { return n.cleanup_blocked == CONVERTING; }

// Covers CJK punctuation and kana, ideographs of Extension A and the main block, and the
// full-width and half-width forms. Hangul syllables, from U+AC00 on, lie outside, so a piece made
// up of them counts as one word in `nothing_said`.
bool cjk(char32_t c) {
  return (c >= 0x3000 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xFF00 && c <= 0xFFEF);
}

// Without a registered dictionary the list is empty and the pass goes on without respellings.
std::vector<std::string> dictionary_of(shell::App& app) {
  if (auto d = app.state<store::Dictionary>()) return d->words();
  return {};
}

std::string language_of(shell::App& app) {
  if (auto s = app.state<engine::stt::Selection>()) return s->notes_language();
  return "en";
}

std::expected<void, std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The status after a failed notes request, with the text the pass returns.
std::string request_failed(const NotesStoreHandle& store, std::int64_t note_id, bool conv,
                           const LlmError& error) {
  // Stores the status and gives back the text for the user; if the status can't be stored, the
  // store's error takes the place of that text.
  auto settle = [&](std::string_view status, std::string_view text) -> std::string {
    auto set = set_status(store, note_id, status);
    if (!set) return set.error();
    return std::string(text);
  };
  switch (error.kind) {
    case LlmError::Kind::Offline:
      return conv ? settle("ready", OFFLINE_CONVERTING) : settle("queued", OFFLINE_QUEUED);
    case LlmError::Kind::CloudOff:
      return settle(conv ? "ready" : "queued", CLOUD_DISABLED);
    case LlmError::Kind::Other:
      break;
  }
  (void)set_status(store, note_id, "failed");
  // The ended session is recognised by its exact text, so `SESSION_ENDED` must be the very string
  // the request path puts in the error. The note is already "failed" at this point. Other errors
  // go to the log in their own words, while the user sees the general sentence.
  if (error.text == SESSION_ENDED) {
    log()->warn("notes: session ended on the server");
    return std::string(SESSION_ENDED);
  }
  log()->warn("notes: could not generate notes: {}", error.text);
  return std::string(SERVER_PROBLEM);
}

}  // namespace

util::Runtime& pass_runtime(shell::App& app) {
  if (auto s = app.state<CallSettings>()) return s->runtime_or_process();
  return util::runtime();
}

// Handles a pass that could get no token and returns the text to show. A converting note keeps its
// status and gets a sentence of its own; otherwise the token's error comes back unchanged, also
// when the note can't be read.
std::string queue_until_signed_in(const NotesStoreHandle& store, std::int64_t note_id,
                                  std::string token_error) {
  auto note = store->with([&](store::NotesStore& s) { return s.get_note(note_id); });
  if (note && *note) {
    const auto& n = **note;
    if (converting(n)) {
      // A failed refresh is told as a missing connection, any other token error as an ended
      // session.
      if (token_error.size() >= 14 && token_error.starts_with("Refresh failed"))
        return std::string(OFFLINE_CONVERTING);
      return std::string(SESSION_ENDED);
    }
    // The same two conditions `finalize` demands before it asks for notes: a note kept as heard or
    // without lines isn't queued, as a later pass would refuse it.
    if (n.cleanup_mode == "cloud" && !n.segments.empty())
      (void)set_status(store, note_id, "queued");
  }
  return token_error;
}

// Reads what it needs in short store calls, makes the request with no store call open, then saves
// in another. Refusals come before the status turns to "processing", so they leave it as it was.
// With `skip_converting` a converting note counts as success without being touched.
std::expected<void, std::string> finalize(const NotesStoreHandle& store, const Backend& backend,
                                          std::int64_t note_id,
                                          const std::vector<std::string>& dictionary,
                                          const std::string& language, bool skip_converting) {
  // Holds its own values, so the note can be used after the store call has ended.
  struct Read {
    store::Note note;
    std::vector<store::Bookmark> bookmarks;
    std::int64_t dropped = 0;
  };
  // One store call for the three reads, so lines, bookmarks and dropped count belong to the same
  // state.
  auto read = store->with([&](store::NotesStore& s) -> std::expected<Read, std::string> {
    auto note = s.get_note(note_id);
    if (!note) return std::unexpected(note.error().text());
    if (!*note) return std::unexpected(std::string("No such note"));
    auto marks = s.bookmarks(note_id);
    if (!marks) return std::unexpected(marks.error().text());
    auto dropped = s.guard_dropped(note_id);
    if (!dropped) return std::unexpected(dropped.error().text());
    return Read{std::move(**note), std::move(*marks), *dropped};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  const store::Note& note = read->note;

  if (skip_converting && converting(note)) return {};
  if (note.cleanup_mode != "cloud")
    return fail("This note is kept as heard, so Quill doesn't write a summary or to-dos for it.");
  if (note.segments.empty()) return fail("No speech was captured, so there's nothing to summarize.");

  const std::string date_title = notes::date_title(note.summary.started_at);
  auto& clock = backend.settings().clock_or_system();

  // A memo goes to the cloud however short it is. The dropped count is raised to zero before the
  // cast, because a negative number would turn into a huge unsigned one.
  if (note.summary.type != "memo" &&
      nothing_said(note.segments, std::uint64_t(std::max<std::int64_t>(0, read->dropped)),
                   note.summary.duration_s)) {
    // No title is proposed, so it comes from the first line with real words or else is the date
    // title. The notes are saved with "none" as the model and no request is made.
    const std::string t = title("", note.segments, date_title);
    auto saved = store->with([&](store::NotesStore& s) {
      return s.save_notes(note_id, nothing_said_notes(t), "none", util::now_ms_since_epoch(clock));
    });
    if (!saved) return std::unexpected(saved.error().text());
    return {};
  }

  auto candidates = store->with([&](store::NotesStore& s) { return s.done_candidates(note_id); });
  if (!candidates) return std::unexpected(candidates.error().text());
  const Json todos = to_send(std::move(*candidates));

  if (auto set = set_status(store, note_id, "processing"); !set) return set;

  const auto lines = drop_resumed_markers(note.segments);
  // `NotesInput` keeps references to the lines, bookmarks, thoughts and to-dos, so these must
  // outlive the request; don't pass temporaries.
  NotesInput input{note_id, lines, read->bookmarks, note.thoughts, todos, language};
  auto reply = request_notes(input, backend);
  if (!reply) return std::unexpected(request_failed(store, note_id, converting(note), reply.error()));

  Generated g = std::move(*reply);
  g.notes.title = title(g.notes.title, lines, date_title);
  g.notes.respell_with(
      [&](const std::string& text) { return engine::dictionary::apply(text, dictionary); });

  // Taken from the entries actually sent, not from the candidates, since `to_send` stops at 200.
  // The reply may name other ids: with 3 and 7 sent, a suggestion for 9 is dropped.
  std::set<std::int64_t> sent;
  for (const auto& t : todos)
    if (auto id = t.find("id"); id != t.end() && id->is_number_integer())
      sent.insert(id->get<std::int64_t>());
  std::vector<store::DoneReply> done;
  for (auto& d : g.done)
    if (sent.contains(d.id)) done.push_back({d.id, std::move(d.reason), d.at_ms});
  std::vector<store::DueReply> due;
  for (auto& d : g.due)
    if (sent.contains(d.id)) due.push_back({d.id, std::move(d.due), std::move(d.reason), d.at_ms});

  auto saved = store->with([&](store::NotesStore& s) -> store::StoreResult<void> {
    auto r = s.save_notes(note_id, g.notes, g.model, util::now_ms_since_epoch(clock));
    if (!r) return r;
    // Due dates are tried only if the done suggestions were stored. A failure of either is just
    // logged and the lambda still reports success, so the notes saved above aren't marked as
    // failed.
    auto d = s.suggest_done(note_id, done);
    if (d) d = s.suggest_due(note_id, due);
    if (!d) log()->warn("notes: could not save to-do suggestions: {}", d.error().text());
    return {};
  });
  if (!saved) {
    log()->warn("notes: could not save notes: {}", saved.error().text());
    (void)set_status(store, note_id, "failed");
    return std::unexpected(saved.error().text());
  }
  return {};
}

// Returns whether the note ended as "failed" and whether to announce it. A queued note gives false
// for both, and a command is never announced, since its caller gets the error text directly.
std::pair<bool, bool> after_pass(const NotesStoreHandle& store, std::int64_t note_id,
                                 PassTrigger trigger) {
  auto note = store->with([&](store::NotesStore& s) { return s.get_note(note_id); });
  const bool failed = note && *note && (*note)->summary.status == "failed";
  return {failed, failed && trigger != PassTrigger::Command};
}

// Decides whether there is too little speech to be worth a request. It holds with no lines besides
// resume markers, with fewer than 25 words, or when at least 70% of the lines were dropped and
// there is less than one word per ten seconds.
bool nothing_said(const std::vector<store::Line>& lines, std::uint64_t dropped,
                  std::int64_t duration_s) {
  std::uint64_t kept = 0;
  std::uint64_t words = 0;
  for (const auto& l : lines) {
    if (l.text == RESUMED) continue;
    ++kept;
    for (const auto& piece : util::whitespace_words(l.text)) {
      // A piece counts once for each element `cjk` accepts, and at least once: five accepted give
      // five words, none gives one. Text written without spaces would otherwise look almost empty.
      const auto n = std::uint64_t(std::count_if(piece.begin(), piece.end(), cjk));
      words += n > 0 ? n : 1;
    }
  }
  if (kept == 0) return true;
  if (words < 25) return true;
  // Multiplied out to stay in whole numbers. With 3 kept, 7 dropped and 30 words, 70 >= 70 holds,
  // so a meeting of 400 s counts as silent (300 < 400) but one of 300 s doesn't.
  return dropped * 10 >= (kept + dropped) * 7 &&
         static_cast<std::int64_t>(words * 10) < duration_s;
}

store::NoteOutput nothing_said_notes(std::string title) {
  store::NoteOutput out;
  out.title = std::move(title);
  out.type = "other";
  return out;
}

// A missing or unknown name falls back to Parakeet, so callers need no error path.
engine::Engine note_engine(const std::optional<std::string>& name) {
  if (name) {
    if (auto e = engine::engine_from_str(*name)) return *e;
  }
  return engine::Engine::Parakeet;
}

// Exceptions from the emit are swallowed, so a failed announcement can't replace the result of the
// pass.
void emit_note_updated(shell::App& app, std::int64_t note_id) {
  try {
    app.emit("note_updated", Json(note_id));
  } catch (...) {
  }
}

std::expected<void, std::string> set_status(const NotesStoreHandle& store, std::int64_t note_id,
                                            std::string_view status) {
  auto r = store->with([&](store::NotesStore& s) { return s.set_status(note_id, status); });
  if (!r) return std::unexpected(r.error().text());
  return {};
}

// Works on its own copy, so `finalize` still has the note's full list. A line goes only when its
// whole text is the marker.
std::vector<store::Line> drop_resumed_markers(std::vector<store::Line> lines) {
  std::erase_if(lines, [](const store::Line& l) { return l.text == RESUMED; });
  return lines;
}

// Runs one pass from token to events. Without a token it ends early, after `queue_until_signed_in`
// has settled the status. A plain trigger calls `finalize` directly and the others go through
// `reclean`; both then share the events, the failure count and the reindexing.
std::expected<void, std::string> finalize_note(shell::App& app, std::int64_t note_id,
                                               PassTrigger trigger) {
  perf::Phases timer("notes_finalize");
  perf::note_stage("finalize_start");
  auto store = app.state<store::SharedStore<store::NotesStore>>();
  if (!store) return fail("The meeting store is not open");

  auto b = backend(app);
  timer.mark("token");
  if (!b) return std::unexpected(queue_until_signed_in(store, note_id, std::move(b.error())));

  const PassContext context{app,          note_id, trigger, *b, store, dictionary_of(app),
                            language_of(app)};
  std::expected<void, std::string> result;
  if (trigger == PassTrigger::Plain) {
    emit_note_updated(app, note_id);
    result = finalize(store, *b, note_id, context.dictionary, context.language, true);
  } else {
    result = reclean(context);
  }

  timer.mark("passes");
  perf::note_updated(note_id);
  emit_note_updated(app, note_id);

  if (!result) {
    const auto [failed, announce] = after_pass(store, note_id, trigger);
    // A failure is counted for every trigger, but the event is sent only where `after_pass` allows
    // it.
    if (failed) metrics::record(metrics::AppError{metrics::ErrorKind::notes_finalize, {}, {}});
    if (announce) app.emit("notes-failed", Json(note_id));
  }

  auto note = store->with([&](store::NotesStore& s) { return s.get_note(note_id); });
  // Success alone doesn't prove that notes were written, as `finalize` also returns it for a
  // skipped converting note. The status is therefore read again, and a meeting still in
  // "processing" isn't indexed.
  const bool processing = note && *note && (*note)->summary.status == "processing";
  if (result && !processing) knowledge::reindex_meeting(app, note_id);
  return result;
}

// Both callbacks hold the app by reference, so it must outlive the desk's use of them.
void plug_into(notes::Desk& desk, shell::App& app) {
  desk.finalize_note = [&app](std::int64_t id) { return finalize_note(app, id, PassTrigger::Plain); };
  desk.finalize_kept = [&app](std::int64_t id) {
    return finalize_note(app, id, PassTrigger::KeptNote);
  };
}

std::expected<util::Json, std::string> finalize_note_command(shell::App& app,
                                                             std::int64_t note_id) {
  auto r = finalize_note(app, note_id, PassTrigger::Command);
  if (!r) return std::unexpected(std::move(r.error()));
  // An empty `Json` is null: the command has no result beyond its success.
  return Json();
}

}  // namespace quill::ai::notes_finalize
