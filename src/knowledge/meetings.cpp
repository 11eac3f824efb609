/*
 * Turns finished meetings into documents of the knowledge store. A meeting that passes eligible()
 * is cut into passages, embedded if a model is at hand, and written in one transaction that
 * replaces its earlier document; one that doesn't pass has its document removed. Two paths lead to
 * index_meeting: reindex_meeting handles a single meeting on a detached thread, and warm_up goes
 * through those that have no document yet. Failures on the way are logged as warnings or passed
 * over, never returned to the caller.
 */
#include "knowledge/meetings.h"

#include <clocale>
#include <ctime>
#include <set>

#include <fmt/format.h>
#include <locale.h>

#include "knowledge/knowledge_log.h"
#include "knowledge/sql.h"
#include "shell/shell.h"
#include "util/log.h"
#include "util/thread.h"

namespace quill::knowledge {

namespace {

// Compared with a line's whole text, so a spoken line that merely contains it is kept.
constexpr std::string_view RESUMED = "[Resumed]";

void forget(const KbHandle& kb, std::int64_t note_id) {
  auto r = kb->with([&](Kb& k) { return k.forget_meeting(note_id); });
  if (!r) log()->warn("knowledge: meeting {} not indexed: {}", note_id, r.error().text());
}

}  // namespace

// Gives the date in the machine's time zone, so the same meeting can read differently after the
// zone changes.
std::string short_date(std::int64_t ms) {
  std::int64_t seconds = ms / 1000;
  // Division rounds toward zero, so times before 1970 need a step down: -1 ms gives 0 with
  // remainder -1 and becomes second -1, still in 1969.
  if (ms % 1000 < 0) --seconds;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (!::localtime_r(&t, &local)) return {};
  // %b follows the locale; a fixed "C" locale keeps the month in English whatever the process has
  // set. It is made once and kept for the life of the process. %-d drops the padding, giving "5"
  // and not "05".
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  char buf[32];
  const std::size_t n = ::strftime_l(buf, sizeof buf, "%-d %b", &local, c_locale);
  return std::string(buf, n);
}

// A cleanup_mode that isn't set equals no text and so fails. warm_up doesn't call this to choose
// meetings but takes the ids from the store's knowledge_notes(), so the two conditions have to
// change together.
bool eligible(const store::Note& note) {
  return note.cleanup_mode == "cloud" && note.cleanup_blocked != "converting" &&
         note.summary.status == "ready" && note.summary.type != "memo";
}

std::vector<MeetingPassage> meeting_passages(const store::Note& note) {
  std::vector<MeetingPassage> out;
  if (note.notes) {
    const auto& n = *note.notes;
    std::vector<std::string> lines;
    lines.push_back(note.summary.title);
    lines.push_back(short_date(note.summary.started_at));
    if (n.overview) lines.push_back(*n.overview);
    for (const auto& s : n.summary) lines.push_back(s);
    for (const auto& section : n.sections) {
      lines.push_back(section.heading);
      for (const auto& b : section.bullets) lines.push_back(b.text);
    }
    for (const auto& d : n.decisions) lines.push_back("Decision: " + d);
    for (const auto& a : n.action_items) lines.push_back("To-do: " + a.text);
    std::string text;
    // Newlines go between the lines only, so the text doesn't end in one.
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) text.push_back('\n');
      text.append(lines[i]);
    }
    out.push_back(MeetingPassage{std::move(text), std::nullopt});
  }
  // The group being filled. It is only ever created with a start time, which makes reading
  // start_ms below valid.
  std::optional<MeetingPassage> open;
  for (const auto& line : note.segments) {
    // Skipped before the time is looked at, so a marker neither opens a group nor closes one.
    if (line.text == RESUMED) continue;
    // Measured from the group's first line, not the previous one: with lines at 0, 140000 and
    // 280000 ms, the second joins and the third starts a new group.
    if (open && line.start_ms - *open->start_ms >= MEETING_GROUP_MS) {
      out.push_back(std::move(*open));
      // Moving out of an optional leaves it engaged; without the reset the next line would be
      // added to a moved-from passage.
      open.reset();
    }
    std::string said = fmt::format("{}: {}", line.who(), line.text);
    if (!open) {
      open = MeetingPassage{std::move(said), line.start_ms};
    } else {
      open->text.push_back('\n');
      open->text.append(said);
    }
  }
  // The last group has no later line to close it.
  if (open) out.push_back(std::move(*open));
  return out;
}

void index_meeting(const KbHandle& kb, const store::Note& note,
                   const std::optional<LoadedModel>& model) {
  const std::int64_t id = note.summary.id;
  if (!eligible(note)) {
    forget(kb, id);
    return;
  }
  const auto passages = meeting_passages(note);
  if (passages.empty()) {
    forget(kb, id);
    return;
  }
  std::optional<Vectors> vectors;
  if (model) {
    std::vector<std::string> texts;
    for (const auto& p : passages) texts.push_back(p.text);
    // Embedding happens before the store's lock is taken, so searches and lists aren't held up by
    // it. A failure or a wrong number of vectors drops them all, and the passages are stored
    // without.
    auto made = model->embedder->embed(texts);
    if (made && made->size() == passages.size()) vectors = std::move(*made);
  }
  const std::string name =
      fmt::format("{} \u00B7 {}", note.summary.title, short_date(note.summary.started_at));
  auto stored = kb->with([&](Kb& k) -> store::SqlResult<void> {
    auto& conn = k.connection();
    // Vectors of a model replaced meanwhile are dropped; the newer model's pass fills them in.
    const bool keep_vectors = vectors && vectors_belong_to(conn, model->identity);
    // Removing the old rows and writing the new ones stand or fall together: each early return
    // below leaves the transaction uncommitted, so the earlier document stays.
    auto tx = store::Transaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = delete_meeting_rows(conn, id); !r) return r;
    if (auto r = conn.execute(
            "INSERT INTO documents (name, status, added_at, passages, note_id) VALUES (?1, ?2, "
            "?3, ?4, ?5)",
            name, "ready", note.summary.started_at, static_cast<std::int64_t>(passages.size()), id);
        !r)
      return std::unexpected(r.error());
    // Read now, because the first passage inserted below changes the connection's last rowid.
    const std::int64_t doc_id = conn.last_insert_rowid();
    for (std::size_t i = 0; i < passages.size(); ++i) {
      Param vector = keep_vectors ? Param(Blob{encode_vector((*vectors)[i])}) : Param();
      if (auto r = exec(conn, "INSERT INTO chunks (doc_id, start_ms, vector) VALUES (?1, ?2, ?3)",
                        {doc_id, null_or(passages[i].start_ms), vector});
          !r)
        return std::unexpected(r.error());
      // The full-text row takes the passage's id as its rowid, the link by which the two tables
      // are joined. No other insert may come between the two.
      if (auto r = conn.execute("INSERT INTO chunks_fts (rowid, text) VALUES (?1, ?2)",
                                conn.last_insert_rowid(), passages[i].text);
          !r)
        return std::unexpected(r.error());
    }
    return tx->commit();
  });
  if (!stored) log()->warn("knowledge: meeting {} not indexed: {}", id, stored.error().text());
}

void reindex_meeting(KbHandle kb, std::shared_ptr<Model> model, NotesHandle notes,
                     std::int64_t note_id) {
  // The thread is detached and may outlive the caller, so it captures the shared handles by value
  // and keeps the stores and the model alive itself.
  auto thread = util::spawn_thread("kb-reindex", 0, [kb, model, notes, note_id] {
    auto note = notes->with([&](store::NotesStore& s) { return s.get_note(note_id); });
    // A failed read and a meeting that no longer exists both end here without a log line.
    if (!note || !*note) return;
    std::optional<LoadedModel> loaded;
    if (model) loaded = model->get(kb);
    index_meeting(kb, **note, loaded);
  });
  if (thread)
    thread->detach();
  else
    log()->warn("knowledge: meeting {} not indexed: {}", note_id, thread.error());
}

void reindex_meeting(shell::App& app, std::int64_t note_id) {
  auto kb = app.state<store::SharedStore<Kb>>();
  auto model = app.state<Model>();
  auto notes = app.state<store::SharedStore<store::NotesStore>>();
  // The model is not required: without one the meeting is still indexed, just without vectors.
  if (!kb || !notes) return;
  reindex_meeting(std::move(kb), std::move(model), std::move(notes), note_id);
}

void warm_up(std::shared_ptr<Model> model, KbHandle kb, NotesHandle notes) {
  const bool used = model->wait_first_use(WARM_UP_IDLE);
  const char* reason = used ? "first use" : "idle";
  const auto start = std::chrono::steady_clock::now();
  auto busy = model->busy();
  busy->fetch_add(1);
  // Lowers the count on every way out of the function. It is a counter and not a flag, so
  // overlapping holders don't clear each other's mark.
  struct Lower {
    std::shared_ptr<std::atomic<int>> busy;
    ~Lower() { busy->fetch_sub(1); }
  } lower{busy};

  auto loaded = model->get(kb);
  auto indexed = kb->with([](Kb& k) {
    return k.connection().query_column<std::int64_t>(
        "SELECT note_id FROM documents WHERE note_id IS NOT NULL");
  });
  // Only the ids of the meetings that qualify: the rest are neither read nor written, so a start
  // doesn't read every meeting of a large store again.
  auto listed = notes->with([](store::NotesStore& s) { return s.knowledge_notes(); });
  // Without both lists there is no telling which meetings lack a document, so nothing is indexed.
  // If both fail, only the knowledge store's error is logged.
  if (!indexed || !listed) {
    log()->warn("knowledge: meetings not indexed: {}",
                !indexed ? indexed.error().text() : listed.error().text());
  } else {
    const std::set<std::int64_t> have(indexed->begin(), indexed->end());
    for (const auto id : *listed) {
      // The set was read once at the start. A meeting that reindex_meeting adds meanwhile may be
      // indexed again, which replaces its document and doesn't double it.
      if (have.contains(id)) continue;
      auto note = notes->with([&](store::NotesStore& s) { return s.get_note(id); });
      // The meeting may have been deleted since its id was listed; the pass goes on with the next
      // one.
      if (!note || !*note) continue;
      index_meeting(kb, **note, loaded);
    }
  }
  log()->debug("startup: knowledge warm-up ({}) took {}", reason,
               ms_text(std::chrono::steady_clock::now() - start));
}

}  // namespace quill::knowledge
