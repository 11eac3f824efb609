/*
 * Turns a raw word list into its stored form, saves it to the dictionary file and swaps it into
 * memory, and keeps dictation and meetings in step with it. A replacement is cleaned, joined into
 * one text, written out and only then published to readers. Opening sends the list as it was read;
 * adding a word changes the list, sends it if it differs, and then respells one meeting under the
 * notes store.
 */
#include "dictation/dictionary.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include <spdlog/spdlog.h>

#include "util/log.h"

#include "dictation/dictation_log.h"
#include "engine/dictionary.h"
#include "store/notes_store.h"
#include "store/shared_store.h"
#include "util/text.h"

namespace quill::dictation {

// Splits first, so an entry holding a line feed becomes several. Duplicates are compared after
// trimming and by exact text: the first keeps its place, and "Quill" and "quill" both stay.
std::vector<std::string> Dictionary::clean(const std::vector<std::string>& given) {
  std::vector<std::string> out;
  for (const auto& entry : given) {
    for (const auto& line : split(entry)) {
      std::string text = util::trim(line);
      const auto arrow = text.find("->");
      // For "kuber netties -> Kubernetes" the arrow is at 14, so the key is taken from "kuber
      // netties " alone. The view points into `text`, which must not be moved before the checks
      // are done.
      const std::string_view spoken =
          arrow == std::string::npos ? std::string_view(text) : std::string_view(text).substr(0, arrow);
      if (engine::dictionary::key(spoken).empty()) continue;
      if (engine::dictionary::written(text).empty()) continue;
      if (std::find(out.begin(), out.end(), text) != out.end()) continue;
      out.push_back(std::move(text));
    }
  }
  return out;
}

std::vector<std::string> Dictionary::set(const std::vector<std::string>& given) {
  // Held across both the file write and the swap in memory, so two calls cannot leave the file
  // with one list and `entries_` with the other.
  std::lock_guard serial(change_mutex_);
  return replace(given);
}

std::vector<std::string> Dictionary::replace(const std::vector<std::string>& given) {
  auto cleaned = clean(given);
  std::string text;
  // Line feeds go between entries only: split() would read a trailing one as an extra empty entry.
  for (std::size_t i = 0; i < cleaned.size(); ++i) {
    if (i) text += '\n';
    text += cleaned[i];
  }
  {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Forces buffered bytes out now, so that a late write error shows in the check below.
    if (out) out.flush();
    if (!out) {
      std::error_code why(errno ? errno : EIO, std::generic_category());
      log()->warn("dictionary: could not save: {}", why.message());
    }
  }
  // Taken only after the disk work, so words() never waits for the file. A failed save is logged,
  // yet the new list still takes effect in memory.
  std::lock_guard lock(mutex_);
  entries_ = cleaned;
  return cleaned;
}

std::shared_ptr<Dictionary> open_dictionary(std::filesystem::path path, const EventSender& sender) {
  auto entries = Dictionary::read(path);
  auto dictionary = std::make_shared<Dictionary>(std::move(path), std::move(entries));
  send(sender, Event::DictionaryChanged{dictionary->words()});
  return dictionary;
}

std::expected<void, std::string> add_dictionary_word(Dictionary& dictionary,
                                                     const EventSender& sender,
                                                     store::SharedStore<store::NotesStore>& notes,
                                                     const std::string& word,
                                                     std::int64_t note_id) {
  // The worker hears of a changed list at once, so dictation never ignores a word the dictionary
  // shows, even when the meeting part below fails.
  std::vector<std::string> before;
  auto after = dictionary.update([&](std::vector<std::string> words) {
    before = words;
    words.push_back(word);
    return words;
  });
  if (after != before) send(sender, Event::DictionaryChanged{after});
  const std::vector<std::string> one{word};
  auto respelled = notes.with([&](store::NotesStore& s) -> std::expected<void, std::string> {
    auto note = s.get_note(note_id);
    if (!note) return std::unexpected(note.error().text());
    // The outer result reports a failed read; an empty value inside it means the meeting does not
    // exist.
    if (!*note) return std::unexpected(std::string("no such note"));
    for (const auto& line : (*note)->segments) {
      auto text = engine::dictionary::apply(line.text, one);
      if (text == line.text) continue;
      if (auto saved = s.set_clean_text(line.id, text); !saved)
        return std::unexpected(saved.error().text());
    }
    if (const auto& output = (*note)->notes) {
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
