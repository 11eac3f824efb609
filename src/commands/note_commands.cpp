/*
 * Carries out changes to meetings and transcript lines asked for by the interface. Each command
 * first fetches its arguments and shared state, answering with an error at the first that fails,
 * then works on the store inside `with`, and replies once. Commands that change a meeting emit
 * "note_updated" after the store has accepted the change and before the reply. A transcript edit
 * emits no such event: it reports a metric and answers with a dictionary suggestion worked out
 * from the line's old and new text.
 */
#include "commands/note_commands.h"

#include <fmt/format.h>

#include "commands/binding.h"
#include "engine/dictionary.h"
#include "engine/engine.h"
#include "knowledge/meetings.h"
#include "knowledge/projects.h"
#include "metrics/metric.h"
#include "metrics/sink.h"
#include "store/dictionary.h"
#include "store/notes_store.h"
#include "store/shared_store.h"
#include "util/clock.h"
#include "util/text.h"

namespace quill::commands {

namespace {

using Notes = store::SharedStore<store::NotesStore>;

constexpr const char* TIME_NOT_VALID = "That time isn't valid.";

// No time at all is valid, as a meeting may be without a plan. Both ends of the range are allowed.
bool valid_planned(const std::optional<std::int64_t>& at) {
  return !at || (*at >= 0 && *at <= MAX_PLANNED_AT);
}

void note_updated(shell::App& app, std::int64_t id) { app.emit("note_updated", Json(id)); }

// The words of a text split at white space, each without the punctuation around it.
std::vector<std::string> bare_words(std::string_view text) {
  // Stripped from the ends only: "(don't)," becomes "don't", keeping its inner apostrophe.
  static constexpr std::u32string_view EDGE = U".,;:!?\"'()";
  std::vector<std::string> out;
  for (auto& w : util::whitespace_words(text)) {
    // A view into `w`, so it must be converted before the loop moves on. A word of nothing but
    // edge punctuation shrinks to empty and is dropped.
    std::u32string_view v(w);
    while (!v.empty() && EDGE.find(v.front()) != v.npos) v.remove_prefix(1);
    while (!v.empty() && EDGE.find(v.back()) != v.npos) v.remove_suffix(1);
    if (!v.empty()) out.push_back(util::to_utf8(v));
  }
  return out;
}

}  // namespace

std::optional<std::string> dictionary_suggestion(std::string_view old_text,
                                                 std::string_view new_text,
                                                 std::span<const std::string> entries) {
  namespace dict = engine::dictionary;
  const auto before = bare_words(old_text);
  const auto after = bare_words(new_text);
  std::size_t lead = 0;
  while (lead < before.size() && lead < after.size() && before[lead] == after[lead]) ++lead;
  std::size_t trail = 0;
  // Counting only words past `lead` keeps the two runs from overlapping. From "a" to "a a", the
  // lead takes the sole old word, the trail stays 0 and one new word remains.
  while (trail < before.size() - lead && trail < after.size() - lead &&
         before[before.size() - 1 - trail] == after[after.size() - 1 - trail])
    ++trail;
  // Exactly one new word must remain. Equal texts and pure deletions leave none, and two separate
  // corrections leave at least two.
  if (after.size() - lead - trail != 1) return std::nullopt;
  const std::string& meant = after[lead];
  std::string heard;
  for (std::size_t i = lead; i < before.size() - trail; ++i) {
    if (!heard.empty()) heard += ' ';
    heard += before[i];
  }
  // The word was inserted with nothing in its place, so there is no heard form to map from: it is
  // suggested alone or not at all.
  if (heard.empty()) {
    for (const auto& e : entries)
      if (dict::written(e) == meant) return std::nullopt;
    if (dict::plain(meant)) return meant;
    return std::nullopt;
  }
  // The existing entries already turn the heard words into the meant one, so a new entry would add
  // nothing. With equal keys the plain word is enough; otherwise the pair is needed.
  if (dict::apply(heard, entries) == meant) return std::nullopt;
  if (dict::key(heard) == dict::key(meant) && dict::plain(meant)) return meant;
  return fmt::format("{} -> {}", heard, meant);
}

// Expands to several statements and returns from the command, so it can't be the body of an
// unbraced `if`. The variable stays an expected, hence `*title`; for an optional argument,
// `*planned` is still an optional.
#define BIND(var, expr) \
  auto var = (expr);    \
  if (!var) return (void)call.reply.error(std::move(var.error()))

void arm_prepare_note(shell::App& app, shell::CommandCall& call) {
  BIND(title, arg<std::string>(call, "title"));
  BIND(planned, opt_arg<std::int64_t>(call, "plannedAt"));
  BIND(notes, shared<Notes>(app, call, "store"));
  const std::string trimmed = util::trim(*title);
  if (trimmed.empty()) return (void)call.reply.error("A meeting needs a title.");
  // Counted in characters, not bytes, and after trimming, so outer spaces don't use up the limit.
  if (util::char_count(trimmed) > MAX_TITLE_CHARS)
    return (void)call.reply.error(
        fmt::format("A meeting title can be at most {} characters.", MAX_TITLE_CHARS));
  if (!valid_planned(*planned)) return (void)call.reply.error(TIME_NOT_VALID);
  const std::int64_t now = util::now_ms_since_epoch(util::system_clock());
  auto id = (*notes)->with([&](store::NotesStore& s) { return s.prepare_note(trimmed, now, *planned); });
  if (!id) return (void)call.reply.error(knowledge::projects::user_message(id.error()));
  note_updated(app, *id);
  call.reply.ok(*id);
}

void arm_set_planned_at(shell::App& app, shell::CommandCall& call) {
  BIND(note_id, arg<std::int64_t>(call, "noteId"));
  BIND(planned, opt_arg<std::int64_t>(call, "plannedAt"));
  BIND(notes, shared<Notes>(app, call, "store"));
  if (!valid_planned(*planned)) return (void)call.reply.error(TIME_NOT_VALID);
  // The status check and the write share one `with` call, so no other user of the shared store can
  // change the meeting between them.
  auto done = (*notes)->with([&](store::NotesStore& s) -> std::expected<void, std::string> {
    auto note = s.get_note(*note_id);
    if (!note) return std::unexpected(knowledge::projects::user_message(note.error()));
    // Two levels: the expected above tells a failed read, the optional here a meeting that isn't
    // there.
    if (!*note) return std::unexpected("That meeting no longer exists.");
    if ((*note)->summary.status != "prepared")
      return std::unexpected("This meeting has been recorded, so it has no planned time.");
    auto set = s.set_planned_at(*note_id, *planned);
    if (!set) return std::unexpected(knowledge::projects::user_message(set.error()));
    return {};
  });
  if (!done) return (void)call.reply.error(std::move(done.error()));
  note_updated(app, *note_id);
  call.reply.ok(nullptr);
}

void arm_rename_note(shell::App& app, shell::CommandCall& call) {
  BIND(note_id, arg<std::int64_t>(call, "noteId"));
  BIND(title, arg<std::string>(call, "title"));
  BIND(notes, shared<Notes>(app, call, "store"));
  auto set = (*notes)->with([&](store::NotesStore& s) { return s.set_title(*note_id, *title); });
  if (!set) return (void)call.reply.error(set.error().text());
  // Reached only once the title is stored, so a failed rename touches neither the index nor the
  // listeners.
  knowledge::reindex_meeting(app, *note_id);
  note_updated(app, *note_id);
  call.reply.ok(nullptr);
}

void arm_edit_transcript_line(shell::App& app, shell::CommandCall& call) {
  BIND(line_id, arg<std::int64_t>(call, "id"));
  BIND(text, arg<std::string>(call, "text"));
  BIND(notes, shared<Notes>(app, call, "store"));
  // The sink and the dictionary are fetched before the edit, so a missing one refuses the command
  // while the line is still unchanged.
  BIND(sink, shared<metrics::MetricSink>(app, call, "metrics"));
  BIND(dictionary, shared<store::Dictionary>(app, call, "dictionary"));
  // The dictionary is read before the store's lock is taken.
  const auto entries = (*dictionary)->words();
  const std::string new_text = util::trim(*text);
  auto edit = (*notes)->with([&](store::NotesStore& s) -> std::expected<store::LineEdit, std::string> {
    auto e = s.edit_line(*line_id, new_text);
    if (!e) return std::unexpected(e.error().text());
    // A blank edit must not hide the line for good: the transcribed text shows again.
    if (new_text.empty()) {
      auto cleared =
          s.connection().execute("UPDATE segments SET clean_text = NULL WHERE id = ?1", *line_id);
      if (!cleared) return std::unexpected(store::StoreError(cleared.error()).text());
    }
    return std::move(*e);
  });
  if (!edit) return (void)call.reply.error(std::move(edit.error()));

  // Used when the line names no engine or one that engine_from_str doesn't know, so the metric
  // always has an engine.
  auto engine = engine::Engine::Parakeet;
  if (edit->engine)
    if (auto parsed = engine::engine_from_str(*edit->engine)) engine = *parsed;
  (**sink)(engine, metrics::Metric::transcript_edit(edit->previous_text, new_text, edit->word_total));

  // A blank edit has no new words, so it suggests nothing and the answer is null.
  auto suggestion = dictionary_suggestion(edit->previous_text, new_text, entries);
  call.reply.ok(suggestion ? Json(*suggestion) : Json(nullptr));
}

#undef BIND

}  // namespace quill::commands
