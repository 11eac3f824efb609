// The meeting title check: a proposed title is kept only when it says something about this
// meeting; otherwise the first line with real words gives one, after the spoken fillers at its
// start are dropped.
#include <algorithm>
#include <array>
#include <string_view>

#include "ai/notes_finalize.h"
#include "util/text.h"

namespace quill::ai::notes_finalize {
namespace {

// A proposed title is split into lower-case words and judged against these lists, which is why
// their entries are lower case. If it is rejected, the transcript lines are tried in order and the
// first that yields a title wins; the date title, returned uncut, is the last resort. Proposed
// titles and titles from lines both pass through cut_title, so they share one length limit.
constexpr std::array<std::string_view, 31> TITLE_STOP_WORDS = {
    "a",       "and",   "brief",  "call",     "calls",     "chat",  "conversation", "discussion",
    "for",     "heard", "me",     "meeting",  "memo",      "much",  "note",         "notes",
    "nothing", "other", "q",      "question", "questions", "quick", "recording",    "said",
    "session", "short", "system", "the",      "voice",     "was",   "with"};
constexpr std::array<std::string_view, 4> SPEAKER_WORDS = {"you", "them", "speaker", "speakers"};
// The size must match the number of entries. A larger one would add empty views, and a word of
// punctuation alone, whose core is empty, would then count as a filler.
constexpr std::array<std::string_view, 9> ALWAYS_FILLERS = {"erm", "hmm", "uhm", "umm", "ah",
                                                            "er",  "mm",  "uh",  "um"};
// These count as fillers only with a mark after them: "So, the budget" loses its first word, "So
// the budget" keeps it.
constexpr std::array<std::string_view, 7> MARKED_FILLERS = {"oh",   "ok",   "so",  "right",
                                                            "okay", "well", "yeah"};
constexpr std::u32string_view TRAILING_MARKS = U",.:;\u0964\u3002\uFF0C";
constexpr std::size_t TITLE_CHARS = 60;

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool word_char(char32_t c) { return util::is_alphabetic_or_number(c); }

bool ascii_digits(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One speaker word is enough to reject a title. Otherwise every word must be a stop word or a
// number: "Meeting notes 12" is generic, "Budget meeting" isn't.
bool generic(const std::vector<std::string>& words) {
  for (const auto& w : words)
    if (in(SPEAKER_WORDS, w)) return true;
  return std::all_of(words.begin(), words.end(), [](const std::string& w) {
    return in(TITLE_STOP_WORDS, w) || ascii_digits(w);
  });
}

// Drops the spoken fillers at the start of `t` (already trimmed).
std::u32string drop_fillers(std::u32string t) {
  for (;;) {
    std::size_t end = 0;
    while (end < t.size() && !util::is_whitespace(t[end])) ++end;
    // The text never starts with whitespace here, so an empty word means nothing is left.
    if (end == 0) return t;
    const std::u32string_view word(t.data(), end);
    std::size_t a = 0, b = word.size();
    while (a < b && !word_char(word[a])) ++a;
    while (b > a && !word_char(word[b - 1])) --b;
    const std::string core = util::to_lower(util::to_utf8(word.substr(a, b - a)));
    // This looks at the raw word, since the core has already lost its marks.
    const bool marked = !word_char(word.back());
    if (!(in(ALWAYS_FILLERS, core) || (marked && in(MARKED_FILLERS, core)))) return t;
    std::size_t rest = end;
    while (rest < t.size() && util::is_whitespace(t[rest])) ++rest;
    // The view into t is invalid after this. "Um, so, well the plan" ends as "well the plan".
    t.erase(0, rest);
  }
}

std::optional<std::string> title_from_line(std::string_view text) {
  if (!text.empty() && text.front() == '[' && text.back() == ']') return std::nullopt;
  std::u32string t = drop_fillers(util::to_u32(util::trim(text)));
  if (std::none_of(t.begin(), t.end(), word_char)) return std::nullopt;
  // The check above also rejects an empty t, for which substr(1) would throw.
  std::string title = util::to_upper(util::to_utf8(t.substr(0, 1))) + util::to_utf8(t.substr(1));
  std::u32string u = util::to_u32(title);
  while (!u.empty() && TRAILING_MARKS.find(u.back()) != std::u32string_view::npos) u.pop_back();
  return cut_title(util::to_utf8(u));
}

}  // namespace

std::vector<std::string> title_words(std::string_view text) {
  std::vector<std::string> out;
  std::u32string current;
  auto flush = [&] {
    if (!current.empty()) out.push_back(util::to_lower(util::to_utf8(current)));
    current.clear();
  };
  for (char32_t c : util::to_u32(text)) {
    if (word_char(c))
      current.push_back(c);
    else
      flush();
  }
  // The last word may have no separator after it.
  flush();
  return out;
}

std::string cut_title(std::string_view text) {
  std::u32string u = util::to_u32(text);
  if (u.size() <= TITLE_CHARS) return std::string(text);
  // One character beyond the limit is examined, so a word ending exactly at the 60th is kept when
  // a space follows.
  std::u32string head = u.substr(0, TITLE_CHARS + 1);
  std::size_t space = std::u32string::npos;
  for (std::size_t i = 0; i < head.size(); ++i)
    if (util::is_whitespace(head[i])) space = i;
  // Without any space the text is cut in mid-word at 60 characters.
  std::u32string kept =
      space != std::u32string::npos ? head.substr(0, space) : head.substr(0, TITLE_CHARS);
  while (!kept.empty() && !word_char(kept.back())) kept.pop_back();
  return util::to_utf8(kept) + "\u2026";
}

std::string title(std::string_view proposed, const std::vector<store::Line>& lines,
                  std::string_view date_title) {
  const auto words = title_words(proposed);
  // An empty word list would count as generic anyway, since all_of holds for an empty range.
  if (!words.empty() && !generic(words)) return cut_title(util::trim(proposed));
  for (const auto& line : lines)
    if (auto t = title_from_line(line.text)) return *t;
  return std::string(date_title);
}

}  // namespace quill::ai::notes_finalize
