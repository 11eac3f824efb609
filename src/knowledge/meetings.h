// Finished meetings in the knowledge base: each qualifying meeting becomes one document whose
// passages are its written notes and its transcript cut into stretches of 150 s; the warm-up
// loads the model once per run and indexes the meetings that have no document yet.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "knowledge/kb.h"
#include "knowledge/model.h"
#include "store/notes_store.h"
#include "store/shared_store.h"

namespace quill::shell {
class App;
}

namespace quill::knowledge {

using NotesHandle = store::StoreHandle<store::NotesStore>;

// Transcript lines this far after a group's first line start a new group.
inline constexpr std::int64_t MEETING_GROUP_MS = 150'000;
// The warm-up waits this long for a first use of the model before it starts by itself.
inline constexpr std::chrono::seconds WARM_UP_IDLE{30};

struct MeetingPassage {
  std::string text;
  std::optional<std::int64_t> start_ms;
  bool operator==(const MeetingPassage&) const = default;
};

// "5 Mar": the local day of the month and the abbreviated English month; empty when the time is
// out of the calendar's range.
std::string short_date(std::int64_t ms);

// Whether the meeting belongs in the knowledge base: cloud cleanup, not blocked for converting,
// ready, not a quick voice note.
bool eligible(const store::Note& note);

// The notes passage (when the meeting has notes) followed by the transcript's passages.
std::vector<MeetingPassage> meeting_passages(const store::Note& note);

// Replaces the meeting's document (or removes it when the meeting doesn't qualify).
void index_meeting(const KbHandle& kb, const store::Note& note,
                   const std::optional<LoadedModel>& model);

// Indexes one meeting again on a thread of its own (after its notes or title changed). Takes the
// Kb, the Model and the meeting store from the app's state.
void reindex_meeting(shell::App& app, std::int64_t note_id);
// The same with the shared objects given.
void reindex_meeting(KbHandle kb, std::shared_ptr<Model> model, NotesHandle notes,
                     std::int64_t note_id);

// The warm-up body: waits for a first use (or 30 s), loads the model and indexes every meeting
// that has no document yet.
void warm_up(std::shared_ptr<Model> model, KbHandle kb, NotesHandle notes);

}  // namespace quill::knowledge
