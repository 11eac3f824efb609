/*
 * Answers the interface's commands on meetings: it reads the arguments, runs the work on the notes
 * store inside with(), and replies with JSON or the store's error text. Replies are sent after
 * with() has returned, so the store's result has to be complete by then. Most handlers pass their
 * result straight on; the list, the renaming and the participants add their own steps around the
 * store call.
 */
#include "commands/meeting_commands.h"

#include <algorithm>

#include "capture/notes.h"
#include "commands/arm_support.h"
#include "commands/notes_of.h"
#include "store/notes_store.h"
#include "store/shared_store.h"
#include "util/text.h"

namespace quill::commands {

namespace {
using store::NotesStore;
using Notes = store::SharedStore<NotesStore>;
using I64 = std::int64_t;

}  // namespace

namespace {
// The rows of the list as the interface reads them. A meeting still "recording" that no recorder
// holds (its end couldn't be saved) is not catching up: the list says so.
Json list_rows(const std::vector<store::NoteSummary>& list) {
  // A row without an id is looked up as 0, and one without a status counts as not recording. The
  // "unfinished" key is added only where it applies, so readers must treat its absence as false.
  Json rows = support::json_list(list);
  for (auto& row : rows)
    if (row.value("status", "") == "recording" && !notes::BUSY.contains(row.value("id", I64{0})))
      row["unfinished"] = true;
  return rows;
}
}  // namespace

// The answer has two shapes: a bare array without a limit, and an object with "notes" and "next"
// when one is given. The cursor and filters are read only in the second case.
void arm_list_notes(shell::App& app, shell::CommandCall& call) {
  // Without "limit" the whole list, as the callers that don't page have it.
  QUILL_BIND(limit, opt_arg<std::uint64_t>(call, "limit"));
  QUILL_BIND(notes, notes_of(app, call));
  // This tests whether a limit was given, not its value, so a limit of 0 still takes the paged
  // path and is left to page_size.
  if (!*limit) {
    auto list = (*notes)->with([](NotesStore& s) { return s.list_notes(); });
    if (!list) return (void)call.reply.error(list.error().text());
    return (void)call.reply.ok(list_rows(*list));
  }
  QUILL_BIND(cursor, support::cursor_arg<std::int64_t>(call));
  QUILL_BIND(search, opt_arg<std::string>(call, "search"));
  QUILL_BIND(project, opt_arg<I64>(call, "projectId"));
  QUILL_BIND(leave_out, opt_arg<I64>(call, "leaveOut"));
  QUILL_BIND(size, support::page_size(call, **limit));
  store::NotesFilter filter;
  // A missing search and an empty one become the same filter, while the two ids stay optional and
  // keep "not given" distinct from a number.
  filter.search = search->value_or("");
  filter.project = *project;
  filter.leave_out = *leave_out;
  auto page =
      (*notes)->with([&](NotesStore& s) { return s.list_notes_page(*size, *cursor, filter); });
  if (!page) return (void)call.reply.error(page.error().text());
  Json out = Json::object();
  out["notes"] = list_rows(page->rows);
  // A null "next" tells the caller there is no further page; otherwise the text is the cursor for
  // the next call.
  out["next"] = page->next ? Json(page->next->to_text()) : Json(nullptr);
  call.reply.ok(std::move(out));
}

void arm_get_note(shell::App& app, shell::CommandCall& call) {
  QUILL_BIND(id, arg<I64>(call, "id"));
  QUILL_BIND(notes, notes_of(app, call));
  auto note = (*notes)->with([&](NotesStore& s) { return s.get_note(*id); });
  if (!note) return (void)call.reply.error(note.error().text());
  // Two different outcomes: a failed read was answered as an error above, while a meeting the
  // store doesn't have is a successful null.
  call.reply.ok(*note ? (*note)->to_json() : Json(nullptr));
}

void arm_save_note_thoughts(shell::App& app, shell::CommandCall& call) {
  QUILL_BIND(note_id, arg<I64>(call, "noteId"));
  QUILL_BIND(text, arg<std::string>(call, "text"));
  QUILL_BIND(notes, notes_of(app, call));
  support::reply_store(
      call, (*notes)->with([&](NotesStore& s) { return s.set_thoughts(*note_id, *text); }));
}

void arm_rename_speakers(shell::App& app, shell::CommandCall& call) {
  QUILL_BIND(notes, notes_of(app, call));
  QUILL_BIND(note_id, arg<I64>(call, "noteId"));
  QUILL_BIND(names, (support::pairs_arg<I64, std::string>(call, "names")));
  // Names are cleaned before the store is entered. For example, the pairs 1 " Ann " and 2 "  "
  // leave only 1 "Ann"; the blank one is not passed on.
  std::vector<std::pair<I64, std::string>> kept;
  kept.reserve(names->size());
  for (auto& [number, name] : *names) {
    std::string trimmed = util::trim(name);
    if (!trimmed.empty()) kept.emplace_back(number, std::move(trimmed));
  }
  auto renamed = (*notes)->with([&](NotesStore& s) { return s.rename_speakers(*note_id, kept); });
  if (!renamed) return (void)call.reply.error(renamed.error().text());
  // The rename has already succeeded here, so a failing event must not turn the answer into an
  // error. It is sent only after success, so listeners aren't told of a change that didn't happen.
  try {
    app.emit("note_updated", Json(*note_id));
  } catch (...) {
  }
  call.reply.ok(nullptr);
}

void arm_add_note_people(shell::App& app, shell::CommandCall& call) {
  QUILL_BIND(note_id, arg<I64>(call, "noteId"));
  QUILL_BIND(names, arg<std::vector<std::string>>(call, "names"));
  QUILL_BIND(notes, notes_of(app, call));
  support::reply_store(
      call, (*notes)->with([&](NotesStore& s) { return s.add_people(*note_id, *names); }));
}

void arm_known_people(shell::App& app, shell::CommandCall& call) {
  QUILL_BIND(notes, notes_of(app, call));
  support::reply_store(call, (*notes)->with([](NotesStore& s) { return s.known_people(); }));
}

void arm_get_participants(shell::App& app, shell::CommandCall& call) {
  QUILL_BIND(note_id, arg<I64>(call, "noteId"));
  QUILL_BIND(notes, notes_of(app, call));
  // Both reads happen in one with() call, and either failure ends it with that error instead of a
  // partial list.
  auto names = (*notes)->with([&](NotesStore& s) -> store::StoreResult<std::vector<std::string>> {
    auto people = s.participants(*note_id);
    if (!people) return people;
    auto speakers = s.speaker_names();
    if (!speakers) return std::unexpected(std::move(speakers.error()));
    // Participants come first in their own order; a speaker name is added once, compared byte
    // for byte.
    for (auto& name : *speakers)
      if (std::find(people->begin(), people->end(), name) == people->end())
        people->push_back(std::move(name));
    return people;
  });
  support::reply_store(call, std::move(names));
}

}  // namespace quill::commands
