/*
 * Connects the stored dictionary with the dictation worker and with saved meetings. Opening reads
 * the file and sends the list at once. Adding a word has two stages, the list and its event first,
 * then the meeting, so an error returned from the second stage does not take back the first.
 */
#include "dictation/dictionary_words.h"

#include "engine/dictionary.h"
#include "store/notes_store.h"
#include "store/shared_store.h"

namespace quill::dictation {

std::shared_ptr<store::Dictionary> open_dictionary(std::filesystem::path path,
                                                   const EventSender& sender) {
  // `path` is still needed after this call, so it is copied here and moved only on the next line.
  auto entries = store::Dictionary::read(path);
  auto dictionary = std::make_shared<store::Dictionary>(std::move(path), std::move(entries));
  send(sender, Event::DictionaryChanged{dictionary->words()});
  return dictionary;
}

std::expected<void, std::string> add_dictionary_word(store::Dictionary& dictionary,
                                                     const EventSender& sender,
                                                     store::SharedStore<store::NotesStore>& notes,
                                                     const std::string& word,
                                                     std::int64_t note_id) {
  // The worker hears of a changed list at once, so dictation never ignores a word the dictionary
  // shows, even when the meeting part below fails.
  std::vector<std::string> before;
  auto after = dictionary.update([&](std::vector<std::string> words) {
    // Captured inside the change, so the comparison below uses the very list this word was added
    // to. When the word does not survive, as with "?!", both lists are equal and no event goes
    // out.
    before = words;
    words.push_back(word);
    return words;
  });
  if (after != before) send(sender, Event::DictionaryChanged{after});
  // Only the new entry is applied, so older entries do not alter this meeting again.
  const std::vector<std::string> one{word};
  auto respelled = notes.with([&](store::NotesStore& s) -> std::expected<void, std::string> {
    auto note = s.get_note(note_id);
    if (!note) return std::unexpected(note.error().text());
    if (!*note) return std::unexpected(std::string("no such note"));
    for (const auto& line : (*note)->segments) {
      auto text = engine::dictionary::apply(line.text, one);
      // Skipping equal text leaves a line without cleaned text of its own when the word does not
      // occur in it.
      if (text == line.text) continue;
      if (auto saved = s.set_clean_text(line.id, text); !saved)
        return std::unexpected(saved.error().text());
    }
    if (const auto& output = (*note)->notes) {
      // The respelling works on a copy, which leaves the original to compare with; notes that come
      // out equal are not saved.
      auto copy = *output;
      copy.respell_with([&](const std::string& t) { return engine::dictionary::apply(t, one); });
      if (copy != *output) {
        if (auto saved = s.update_notes(note_id, copy); !saved)
          return std::unexpected(saved.error().text());
      }
    }
    return {};
  });
  return respelled;
}

}  // namespace quill::dictation
