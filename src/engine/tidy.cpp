// Line tidying: the main cleaner of a freshly transcribed line.
#include <array>
#include <string>
#include <vector>

#include "engine/guard.h"
#include "engine/guard_text.h"
#include "util/ascii.h"
#include "util/text.h"

namespace quill::engine::guard {
namespace {

using textscan::decode;

// Caption credits that speech models produce on silence, longest first where one phrase is the
// start of another.
constexpr std::array<std::string_view, 15> CREDITS = {
    "字幕志愿者 李宗盛",
    "字幕志願者 李宗盛",
    "字幕由Amara.org社区提供",
    "ترجمة نانسي قنقر",
    "Untertitel im Auftrag des ZDF für funk, 2017",
    "Untertitel im Auftrag des ZDF",
    "Untertitel der Amara.org-Community",
    "Sous-titrage Société Radio-Canada",
    "Sous-titres réalisés par la communauté d'Amara.org",
    "Sottotitoli creati dalla comunità Amara.org",
    "Sottotitoli e revisione a cura di QTSS",
    "Subtítulos realizados por la comunidad de Amara.org",
    "Legendas pela comunidade Amara.org",
    "Субтитры сделал DimaTorzok",
    "Субтитры создавал DimaTorzok",
};

// Stored in lowercase without the period, because stray_period compares them with a lowercased
// stem: "etc. and" keeps its period.
constexpr std::array<std::string_view, 13> ABBREVIATIONS = {
    "vs", "eg", "ie", "mr", "ms", "dr", "st", "co", "etc", "mrs", "inc", "ltd", "approx"};

// Byte offset of the first occurrence of `needle`, ASCII letters compared without case.
std::size_t find_ci(std::string_view hay, std::string_view needle) {
  // An empty needle counts as not found; a match of zero bytes would keep the erase loop in
  // remove_credits running forever.
  if (needle.empty() || needle.size() > hay.size()) return std::string::npos;
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    std::size_t j = 0;
    while (j < needle.size() && util::ascii_lower(hay[i + j]) == util::ascii_lower(needle[j])) ++j;
    if (j == needle.size()) return i;
  }
  return std::string::npos;
}

// Erases the credits wherever they stand, also when written without their spaces, and tells
// whether anything went. With the shorter ZDF credit tried first, " für funk, 2017" would stay
// behind in the line.
bool remove_credits(std::string& text) {
  bool removed = false;
  for (auto phrase : CREDITS) {
    std::string spaceless;
    for (char c : phrase)
      if (c != ' ') spaceless += c;
    for (std::string_view form : {phrase, std::string_view(spaceless)}) {
      for (;;) {
        const std::size_t at = find_ci(text, form);
        if (at == std::string::npos) break;
        text.erase(at, form.size());
        removed = true;
      }
    }
  }
  return removed;
}

// Compares only letters and digits, lowercased, so "Um," and "uh..." count. A word of punctuation
// alone leaves an empty key and is kept.
bool hesitation(std::string_view word, bool english) {
  std::string key;
  for (const auto& ch : decode(word))
    if (util::is_alphanumeric(ch.c)) key.append(word.substr(ch.pos, ch.len));
  key = util::to_lower(key);
  // "er" counts only in English: in German it is an ordinary word ("he").
  return key == "uh" || key == "um" || key == "uhm" || key == "erm" || (english && key == "er");
}

bool is_trailing_punct(char32_t c) {
  return c == U'.' || c == U',' || c == U'?' || c == U'!' || c == U';' || c == U':';
}

// The minimum of two characters keeps a single digit on a capitalised word: split_word divides
// "Room12" but not "Room5".
bool number_like(std::string_view core) {
  if (core.size() < 2) return false;
  for (char c : core)
    if (!((c >= '0' && c <= '9') || c == ',' || c == '.')) return false;
  return true;
}

// Splits a word glued to a number or a dollar amount; returns false when the word stays whole.
bool split_word(std::string_view word, std::vector<std::string>& pieces) {
  const auto chars = decode(word);
  std::size_t i = 0;
  // The word part is an optional ASCII capital, then lowercase letters and apostrophes. "20th" has
  // none (n = 0), so no rule below splits it.
  const bool capitalised = !chars.empty() && chars[0].c >= U'A' && chars[0].c <= U'Z';
  if (capitalised) ++i;
  while (i < chars.size() && (textscan::is_lowercase(chars[i].c) || chars[i].c == U'\'')) ++i;
  const std::size_t n = i;  // characters of the word part
  const std::size_t split_at = i < chars.size() ? chars[i].pos : word.size();
  const std::string_view part = word.substr(0, split_at);
  const std::string_view rest = word.substr(split_at);
  if (rest.empty()) return false;

  const auto rest_chars = decode(rest);
  const bool second_is_digit = rest_chars.size() >= 2 && textscan::is_digit(rest_chars[1].c);

  // "costs$5" becomes "costs" and "$5"; "$5" alone has an empty part and stays whole.
  if (rest_chars[0].c == U'$' && second_is_digit && !part.empty()) {
    pieces.emplace_back(part);
    pieces.emplace_back(rest);
    return true;
  }
  const char32_t first = rest_chars[0].c;
  // "done.5" becomes "done." and "5". The mark is a single byte, so split_at + 1 leaves it with
  // the word.
  if (n >= 2 && (first == U'.' || first == U'!' || first == U'?') && second_is_digit) {
    pieces.emplace_back(word.substr(0, split_at + 1));
    pieces.emplace_back(rest.substr(1));
    return true;
  }
  std::string_view after = rest;
  if (after.starts_with(',')) after.remove_prefix(1);
  // The core only decides whether to split; the piece is taken from `after`, so a closing mark
  // survives: "March2024." gives "March" and "2024.".
  std::string_view core = after;
  while (!core.empty() && is_trailing_punct(static_cast<unsigned char>(core.back())))
    core.remove_suffix(1);
  const auto after_chars = decode(after);
  const bool after_digit = !after_chars.empty() && textscan::is_digit(after_chars[0].c);
  // A capitalised word needs a plain number behind it, a lowercase one just a digit: "about20th"
  // is split, "About20th" isn't. A comma stays with the word: "in,2024" gives "in," and "2024".
  if ((capitalised && n >= 3 && number_like(core)) || (!capitalised && n >= 2 && after_digit)) {
    pieces.emplace_back(word.substr(0, word.size() - after.size()));
    pieces.emplace_back(after);
    return true;
  }
  return false;
}

// A sentence-ending period in mid-flow: "the plan. and then".
bool stray_period(std::string& piece, std::string_view next) {
  if (!piece.ends_with('.') || next.empty()) return false;
  const auto next_chars = decode(next);
  if (!textscan::is_lowercase(next_chars[0].c)) return false;
  const std::string_view stem = std::string_view(piece).substr(0, piece.size() - 1);
  const auto stem_chars = decode(stem);
  // Only stems of two or more letters or apostrophes lose the period, so "A.", "3." and "e.g."
  // keep theirs.
  if (stem_chars.size() < 2) return false;
  for (const auto& ch : stem_chars) {
    const bool ascii_letter = (ch.c >= U'a' && ch.c <= U'z') || (ch.c >= U'A' && ch.c <= U'Z');
    if (!(ascii_letter || textscan::is_alphabetic(ch.c) || ch.c == U'\'')) return false;
  }
  const std::string lower = util::to_lower(stem);
  for (auto abbr : ABBREVIATIONS)
    if (lower == abbr) return false;
  piece.pop_back();
  return true;
}

}  // namespace

// A missing language is treated as English, as in tidy_line, so "er" counts then too.
bool is_hesitation(std::string_view word, std::optional<std::string_view> language) {
  return hesitation(word, !language || *language == "en");
}

std::string tidy_line(std::string_view input, std::optional<std::string_view> language) {
  const bool english = !language || *language == "en";

  std::string text(input);
  if (remove_credits(text)) {
    text = textscan::join(textscan::split_words(text));
    // A credit's closing period can be all that remains: "Untertitel im Auftrag des ZDF." shrinks
    // to ".", which becomes an empty line.
    bool any = false;
    for (const auto& ch : decode(text)) any = any || util::is_alphanumeric(ch.c);
    if (!any) text.clear();
  }

  const std::string base = collapse_repeats(text);

  bool changed = false;
  std::vector<std::string> pieces;
  for (auto word : textscan::split_words(base)) {
    if (hesitation(word, english)) {
      changed = true;
      continue;
    }
    if (split_word(word, pieces)) {
      changed = true;
    } else {
      pieces.emplace_back(word);
    }
  }
  // Runs after hesitations are gone and glued words are split, so each piece meets its final
  // neighbour: in "the plan. um and then", "plan." is followed by "and" and loses its period. The
  // last piece is never changed.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i)
    if (stray_period(pieces[i], pieces[i + 1])) changed = true;

  // An unchanged line is returned as base rather than rejoined from its words, so its spacing
  // stays.
  if (!changed) return base;
  std::string out = textscan::join(pieces);
  // Dropping an opening hesitation can expose a lowercase word: "Um, so we go" becomes "So we go".
  // A line that began in lowercase gets no capital.
  if (!base.empty()) {
    const char32_t first = decode(base).front().c;
    if (textscan::is_uppercase(first)) out = textscan::upper_first(out);
  }
  return out;
}

}  // namespace quill::engine::guard
