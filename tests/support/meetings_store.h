// A "notes.db" of many meetings, written through the store's own operations so that it holds
// what the program writes (the list's change log, the line search index, the to-dos of the
// notes' action items): each meeting has 20 transcript lines (or `lines_each`: a long meeting, a
// few seconds a line), half the user's and half two other speakers', and every tenth has written
// notes. Meetings go back from `newest` a few hours apart,
// newest first by id as well. Header-only: a user links quill_store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "store/notes_store.h"

namespace quill::test {

inline constexpr int LINES_PER_MEETING = 20;
inline constexpr int NOTES_EVERY = 10;
// When the newest meeting starts, unless told.
inline constexpr std::int64_t NEWEST_MEETING_MS = 1'772'442'000'000;

// Writes `count` meetings into the store at `path` (created when missing). Returns an empty text
// or what went wrong.
inline std::string write_meetings_store(const std::filesystem::path& path, int count,
                                        std::int64_t newest = NEWEST_MEETING_MS,
                                        int lines_each = LINES_PER_MEETING) {
  auto opened = store::NotesStore::open(path);
  if (!opened) return "open: " + opened.error().text();
  store::NotesStore& s = *opened;
  static const char* const WORDS[] = {
      "budget",  "roadmap", "hiring",  "launch", "pricing", "design",   "review",  "customer",
      "release", "metrics", "partner", "travel", "support", "training", "quarter", "migration"};
  auto word = [](int i) { return WORDS[static_cast<unsigned>(i) % std::size(WORDS)]; };
  auto fail = [](const char* what, const store::StoreError& e) {
    return fmt::format("{}: {}", what, e.text());
  };
  // 2 h 40 min apart: about nine a day, a year's worth at 3,000.
  constexpr std::int64_t APART_MS = 160 * 60 * 1000;
  const std::int64_t LENGTH_MS = std::max<std::int64_t>(30 * 60 * 1000, lines_each * 3'000);
  constexpr int BATCH = 200;
  for (int first = 0; first < count; first += BATCH) {
    std::vector<std::pair<std::int64_t, int>> noted;  // id and number of meetings with notes
    std::vector<std::pair<std::int64_t, std::vector<std::pair<std::int64_t, std::int64_t>>>>
        speakers;
    if (auto b = s.connection().execute_batch("BEGIN"); !b) return "begin: " + b.error().message;
    for (int i = first; i < std::min(count, first + BATCH); ++i) {
      // The oldest first, so that ids grow with the start as the program's do.
      const int age = count - 1 - i;
      const std::int64_t started = newest - static_cast<std::int64_t>(age) * APART_MS;
      auto id = s.create_note(fmt::format("{} {} sync #{}", word(i), word(i / 3), i), started);
      if (!id) return fail("create_note", id.error());
      std::vector<std::pair<std::int64_t, std::int64_t>> theirs;
      for (int l = 0; l < lines_each; ++l) {
        const bool mine = l % 2 == 0;
        store::NewLine line;
        line.stream = mine ? "mic" : "system";
        line.raw_text = fmt::format(
            "So about the {} for {}, we said we would look at the {} again next week and {}.",
            word(i + l), word(i * 7 + l), word(l * 3), word(i + 2 * l));
        line.start_ms = l * (LENGTH_MS / lines_each);
        line.end_ms = line.start_ms + LENGTH_MS / lines_each - 500;
        line.confidence = 0.9f;
        auto added = s.add_segment(*id, line);
        if (!added) return fail("add_segment", added.error());
        if (!mine) theirs.emplace_back(*added, 1 + (l / 2) % 2);
      }
      if (auto f = s.finish_note(*id, started + LENGTH_MS, LENGTH_MS); !f)
        return fail("finish_note", f.error());
      speakers.emplace_back(*id, std::move(theirs));
      if (i % NOTES_EVERY == 0) noted.emplace_back(*id, i);
    }
    if (auto c = s.connection().execute_batch("COMMIT"); !c) return "commit: " + c.error().message;
    for (const auto& [id, lines] : speakers)
      if (auto r = s.set_speakers(id, lines); !r) return fail("set_speakers", r.error());
    for (const auto& [id, i] : noted) {
      store::NoteOutput out;
      out.title = fmt::format("{} {} sync #{}", word(i), word(i / 3), i);
      out.type = "meeting";
      out.overview = fmt::format("The team went over the {} and the {}.", word(i), word(i + 5));
      out.summary = {fmt::format("The {} is on track for the {}.", word(i), word(i + 1)),
                     fmt::format("{} needs another look before the {}.", word(i + 2), word(i + 3)),
                     fmt::format("Agreed to move the {} review.", word(i + 4))};
      out.decisions = {fmt::format("Go ahead with the {} plan.", word(i + 6))};
      out.action_items = {
          {fmt::format("Send the {} notes", word(i)), "me", "Friday", 60'000},
          {fmt::format("Draft the {} proposal", word(i + 1)), "Speaker 1", std::nullopt, 120'000}};
      out.open_questions = {fmt::format("Who owns the {}?", word(i + 7))};
      if (auto r = s.save_notes(id, out, "generated", newest); !r)
        return fail("save_notes", r.error());
    }
  }
  if (auto r = s.index_new_lines(); !r) return fail("index_new_lines", r.error());
  return {};
}

}  // namespace quill::test
