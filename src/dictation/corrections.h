// Learned corrections: after a paste, a hand correction of one to three pasted words that looks
// like a name, a term or an unusual spelling is offered for the dictionary. This file holds the
// decisions: which edit is a correction, which entry it makes, and what an answer does.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "dictation/event.h"
#include "store/dictionary.h"
#include "util/json.h"

namespace quill::dictation::corrections {

using WordList = std::unordered_set<std::string>;

inline constexpr const char* WORD_LIST_PATH = "/usr/share/dict/words";

// The words joined with one space, with . , ! ? ; : " “ ” ( ) [ ] … taken off both ends.
std::string phrase(const std::vector<std::string>& words);
// Every line of the file that does not begin with an upper-case letter; none when unreadable.
std::optional<WordList> read_word_list(const std::filesystem::path& path);
// In the list in lower case, bare or without one of the endings s, es, d, ed, ing, ly.
bool known(std::string_view word, const WordList* list);
// "meant" when only case, spacing or punctuation changed, else "heard (lower-cased) -> meant".
std::string entry(std::string_view heard, std::string_view meant);

struct Correction {
  std::string heard;
  std::string meant;
  bool operator==(const Correction&) const = default;
};

// The correction in `current` of the text `pasted`, which sat in `first` between `start` and
// `caret` (byte offsets); none when the edit is not one worth offering.
std::optional<Correction> analyse(std::string_view pasted, std::string_view first,
                                  std::size_t start, std::size_t caret, std::string_view current,
                                  const WordList* list);

// Whether an entry may be offered: not in the dictionary and declined fewer than twice.
bool may_offer(std::string_view entry, const std::vector<std::string>& dictionary,
               const std::filesystem::path& declined);

// The user's answer to an offered entry: exactly true adds it to the dictionary (and tells the
// worker), anything else appends it to the declined file.
void answer(const util::Json& payload, const std::string& entry, store::Dictionary& dictionary,
            const EventSender& sender, const std::filesystem::path& declined);

}  // namespace quill::dictation::corrections
