#include "dictation/tidy.h"

#include <array>
#include <string_view>

#include "engine/guard.h"
#include "engine/guard_text.h"
#include "util/ascii.h"
#include "util/text.h"

namespace quill::dictation::polish {
namespace {

namespace textscan = engine::textscan;

constexpr auto FILLERS =
    std::to_array<std::string_view>({"um", "uh", "er", "umm", "uhh", "erm", "hmm"});

bool is_trailing_mark(char c) {
  return c == ',' || c == '.' || c == '!' || c == '?' || c == ';' || c == ':';
}

bool is_sentence_end(char c) { return c == '.' || c == '!' || c == '?'; }

// A word's stem and its trailing punctuation (the longest suffix of , . ! ? ; :).
std::pair<std::string_view, std::string_view> split_mark(std::string_view word) {
  std::size_t end = word.size();
  while (end > 0 && is_trailing_mark(word[end - 1])) --end;
  return {word.substr(0, end), word.substr(end)};
}

// The punctuation of a dropped word moves onto the last kept word: its sentence end replaces
// trailing commas there, and a comma meets a comma only once.
void carry(std::vector<std::string>& kept, std::string_view marks) {
  if (kept.empty() || marks.empty()) return;
  std::string ends;
  for (char c : marks)
    if (is_sentence_end(c)) ends.push_back(c);
  std::string& last = kept.back();
  if (!ends.empty()) {
    while (!last.empty() && last.back() == ',') last.pop_back();
    last += ends;
  } else if (marks.find(',') != std::string_view::npos && !last.empty() && last.back() == ',') {
    last.pop_back();
  }
}

std::string join(const std::vector<std::string>& words) { return textscan::join(words); }

// The line cleaner drops hesitation sounds together with their punctuation ("it, um." would
// lose its full stop); their punctuation is carried here first, as for the fillers below.
std::string carry_hesitations(const std::string& text, std::optional<std::string_view> language) {
  std::vector<std::string> kept;
  bool dropped = false;
  for (std::string_view word : textscan::split_words(text)) {
    if (engine::guard::is_hesitation(word, language)) {
      carry(kept, split_mark(word).second);
      dropped = true;
    } else {
      kept.emplace_back(word);
    }
  }
  return dropped ? join(kept) : text;
}

}  // namespace

std::string tidy(const std::optional<std::string>& language,
                 const std::vector<std::string>& pieces) {
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) joined.push_back(' ');
    joined += pieces[i];
  }
  std::optional<std::string_view> lang;
  if (language) lang = *language;
  const std::string cleaned = engine::guard::tidy_line(carry_hesitations(joined, lang), lang);

  const auto words = textscan::split_words(cleaned);
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = words[i];
    const auto [stem, marks] = split_mark(w);
    const std::string lower = util::to_lower(stem);
    const bool has_next = i + 1 < words.size();
    const bool last_ends_comma = !kept.empty() && kept.back().ends_with(',');

    if (lower == "you" && marks.empty() && has_next) {
      const auto [next_stem, next_marks] = split_mark(words[i + 1]);
      if (util::ascii_equal_ci(next_stem, "know") && (next_marks == "," || last_ends_comma)) {
        carry(kept, next_marks);
        ++i;
        continue;
      }
    }
    if (lower == "i" && marks.empty() && last_ends_comma && has_next && words[i + 1] == "mean") {
      // The speaker corrects the sentence: keep only what came before it.
      std::size_t keep = 0;
      for (std::size_t k = kept.size(); k > 0; --k) {
        const std::string& word = kept[k - 1];
        if (!word.empty() && is_sentence_end(word.back())) {
          keep = k;
          break;
        }
      }
      kept.resize(keep);
      ++i;
      continue;
    }
    if (std::find(FILLERS.begin(), FILLERS.end(), lower) != FILLERS.end()) {
      carry(kept, marks);
      continue;
    }
    if (!kept.empty() && util::to_lower(kept.back()) == lower) {
      kept.back() = std::string(w);
      continue;
    }
    kept.emplace_back(w);
  }
  return textscan::upper_first(join(kept));
}

}  // namespace quill::dictation::polish
