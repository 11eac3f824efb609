// The custom dictionary as dictation keeps it: opening the file tells the worker its list, and a
// word added from a meeting reaches the worker and respells that meeting. The file and its
// entries are store::Dictionary.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "dictation/event.h"
#include "store/dictionary.h"

namespace quill::store {
class NotesStore;
template <class S>
class SharedStore;
}  // namespace quill::store

namespace quill::dictation {

// Opens the dictionary at `path` and tells the worker its list.
std::shared_ptr<store::Dictionary> open_dictionary(std::filesystem::path path,
                                                   const EventSender& sender);

// Adds `word` to the dictionary (the worker gets the new list when it changed), then respells
// the meeting's transcript lines and written notes with that word alone.
std::expected<void, std::string> add_dictionary_word(store::Dictionary& dictionary,
                                                     const EventSender& sender,
                                                     store::SharedStore<store::NotesStore>& notes,
                                                     const std::string& word, std::int64_t note_id);

}  // namespace quill::dictation
