/*
 * Works out which words the user changed by hand in a pasted text and handles the dictionary entry
 * made from them. analyse() cuts the edited stretch out of the field, lines up old and new words
 * and keeps only changes that look like a name, a term or an unknown spelling. entry() turns such
 * a pair into one line of text. may_offer() and answer() share the declined file, where one line
 * stands for one refusal.
 */
#include "dictation/corrections.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include <unicode/uchar.h>

#include "dictation/dictation_log.h"
#include "engine/dictionary.h"
#include "util/log.h"
#include "util/text.h"

namespace quill::dictation::corrections {

namespace {

// Apostrophes and hyphens are left out on purpose of the set, so phrase() does not strip them from
// a word's ends.
bool edge_char(char32_t c) {
  switch (c) {
    case '.': case ',': case '!': case '?': case ';': case ':': case '"':
    case U'\u201C': case U'\u201D': case '(': case ')': case '[': case ']': case U'\u2026':
      return true;
    default:
      return false;
  }
}

bool upper(char32_t c) {
  return (c >= 'A' && c <= 'Z') || u_isUUppercase(static_cast<UChar32>(c));
}
bool lower(char32_t c) { return u_isULowercase(static_cast<UChar32>(c)); }

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& w : util::whitespace_words(text)) out.push_back(util::to_utf8(w));
  return out;
}

// The caller must keep from + n within v.size(); nothing is checked here.
std::vector<std::string> slice(const std::vector<std::string>& v, std::size_t from, std::size_t n) {
  return {v.begin() + static_cast<std::ptrdiff_t>(from),
          v.begin() + static_cast<std::ptrdiff_t>(from + n)};
}

}  // namespace

std::string phrase(const std::vector<std::string>& words) {
  std::string joined;
  for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w;
  // Trimmed by code point, since the curly quotes and the ellipsis take several bytes in UTF-8.
  // Words made only of edge marks give an empty string, which analyse() turns down.
  auto cps = util::to_u32(joined);
  std::size_t a = 0, b = cps.size();
  while (a < b && edge_char(cps[a])) ++a;
  while (b > a && edge_char(cps[b - 1])) --b;
  return util::to_utf8(std::u32string_view(cps).substr(a, b - a));
}

std::optional<WordList> read_word_list(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  WordList list;
  for (auto& line : store::Dictionary::split(s.str())) {
    auto cps = util::to_u32(line);
    // Leaving out capitalised lines keeps names such as "Anna" unknown, so a correction to one can
    // still be offered.
    if (!cps.empty() && upper(cps.front())) continue;
    list.insert(std::move(line));
  }
  return list;
}

bool known(std::string_view word, const WordList* list) {
  if (!list || list->empty()) return false;
  const std::string w = util::to_lower(word);
  if (list->contains(w)) return true;
  // Just one ending comes off and the stem is not respelled: "boxing" finds "box", but "running"
  // gives "runn" and fails. The size test rules out an empty stem.
  for (std::string_view ending : {"s", "es", "d", "ed", "ing", "ly"})
    if (w.size() > ending.size() && w.ends_with(ending) &&
        list->contains(w.substr(0, w.size() - ending.size())))
      return true;
  return false;
}

std::string entry(std::string_view heard, std::string_view meant) {
  // Equal keys mean only the written form differs, so the new spelling alone is enough for an
  // entry.
  if (engine::dictionary::key(heard) == engine::dictionary::key(meant)) return std::string(meant);
  return util::to_lower(heard) + " -> " + std::string(meant);
}

std::optional<Correction> analyse(std::string_view pasted, std::string_view first,
                                  std::size_t start, std::size_t caret, std::string_view current,
                                  const WordList* list) {
  // Checked first because substr() throws when its start lies past the end.
  if (caret > first.size() || start > caret) return std::nullopt;
  const std::string_view suffix = first.substr(caret);
  if (current.size() < start || current.substr(0, start) != first.substr(0, start))
    return std::nullopt;
  // The size test keeps the unchanged text before and after the paste from overlapping in
  // `current`; otherwise the length of `region` would wrap below zero.
  if (suffix.size() > current.size() - start || !current.ends_with(suffix)) return std::nullopt;
  const auto region = current.substr(start, current.size() - start - suffix.size());
  const auto old_words = words_of(pasted);
  const auto new_words = words_of(region);
  std::size_t z = 0;
  while (z < old_words.size() && z < new_words.size() && old_words[z] == new_words[z]) ++z;
  const std::size_t a = std::min<std::size_t>(3, old_words.size() > z ? old_words.size() - z : 0);
  const std::size_t b = new_words.size() > z ? new_words.size() - z : 0;
  std::optional<std::pair<std::size_t, std::size_t>> match;
  // Looks for the shortest run of k old words, then the shortest m new ones, after which the rest
  // of the paste follows unchanged. For "we meet at the office" changed to "we meet Anna at the
  // office", z is 2 and the first fit is k = 1, m = 2: "at" became "Anna at". New words beyond
  // that rest are allowed.
  for (std::size_t k = 1; k <= a && !match; ++k) {
    // The run reaches the end of the paste, so no later word can anchor it and all remaining new
    // words count as the replacement. With none left, the words were just deleted.
    if (z + k == old_words.size()) {
      if (b >= 1 && b <= 3) match = {k, b};
      continue;
    }
    const std::size_t t = old_words.size() - (z + k);
    for (std::size_t m = 1; m <= 3 && !match; ++m) {
      if (new_words.size() < z + m + t) break;
      bool same = true;
      for (std::size_t i = 0; i < t && same; ++i) same = old_words[z + k + i] == new_words[z + m + i];
      if (same) match = {k, m};
    }
  }
  if (!match) return std::nullopt;
  const auto [k, m] = *match;
  const std::string heard = phrase(slice(old_words, z, k));
  const std::string meant = phrase(slice(new_words, z, m));
  if (heard.empty() || meant.empty() || heard == meant) return std::nullopt;
  if (words_of(heard).size() > 3 || words_of(meant).size() > 3) return std::nullopt;
  // entry() uses the arrow as its separator, so a meant phrase that contains one is refused.
  if (!engine::dictionary::plain(heard) || meant.find("->") != std::string::npos)
    return std::nullopt;
  bool unknown = false;
  // Without a list nothing counts as unknown, and only the character test below can lead to an
  // offer.
  for (const auto& w : words_of(meant))
    if (list && !known(w, list)) {
      unknown = true;
      break;
    }
  if (util::to_lower(heard) != util::to_lower(meant)) {
    auto cps = util::to_u32(meant);
    const auto heard_cps = util::to_u32(heard);
    // A capital at the start of the heard phrase excuses one in the new phrase: "We" to "Go" is an
    // ordinary edit at a sentence start.
    const std::size_t from = !heard_cps.empty() && upper(heard_cps.front()) ? 1 : 0;
    for (std::size_t i = from; i < cps.size(); ++i) {
      const char32_t c = cps[i];
      if (util::is_whitespace(c)) continue;
      // Letters of scripts without case are neither capitals nor symbols, so they do not make a
      // word look like a term.
      const bool caseless_letter = util::is_letter(c) && !upper(c) && !lower(c);
      if (upper(c) || !(lower(c) || caseless_letter)) return Correction{heard, meant};
    }
  }
  if (unknown) return Correction{heard, meant};
  return std::nullopt;
}

bool may_offer(std::string_view entry, const std::vector<std::string>& dictionary,
               const std::filesystem::path& declined) {
  for (const auto& e : dictionary)
    if (e == entry) return false;
  std::ifstream in(declined, std::ios::binary);
  if (!in) return true;
  std::ostringstream s;
  s << in.rdbuf();
  int times = 0;
  for (const auto& line : store::Dictionary::split(s.str())) times += line == entry;
  // A single refusal still leaves room for one more offer.
  return times < 2;
}

void answer(const util::Json& payload, const std::string& entry, store::Dictionary& dictionary,
            const EventSender& sender, const std::filesystem::path& declined) {
  // The type is tested before the value is read, so a string or null is taken as a refusal.
  if (payload.is_boolean() && payload.get<bool>()) {
    auto kept = dictionary.update([&](std::vector<std::string> words) {
      words.push_back(entry);
      return words;
    });
    send(sender, Event::DictionaryChanged{std::move(kept)});
    return;
  }
  std::ofstream out(declined, std::ios::binary | std::ios::app);
  if (out) out << entry << '\n';
  // Flushed here so that a failed write shows in the check below and not unseen in the destructor.
  if (out) out.flush();
  if (!out) {
    // The stream need not set errno, so a general I/O error stands in when it is 0.
    std::error_code why(errno ? errno : EIO, std::generic_category());
    log()->warn("dictionary: could not save a decline: {}", why.message());
  }
}

}  // namespace quill::dictation::corrections
