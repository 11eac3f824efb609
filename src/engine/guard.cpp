/*
 * Judges transcribed lines by level, wording and repetition, and repairs the text of those that
 * stutter or were cut. The level checks turn linear values into dB and compare them with the
 * knobs. Bleed, seam and repeat checks compare text in the form normalize gives, while stutters
 * use comparison_form, which keeps apostrophes. The repairs split a line into views of the
 * caller's text and join what remains with single spaces. Only HallucinationGuard::keep carries
 * state from one call to the next.
 */
#include "engine/guard.h"

#include <array>
#include <cmath>
#include <unordered_set>
#include <vector>

#include "engine/guard_text.h"
#include "engine/knobs.h"
#include "util/text.h"

namespace quill::engine {
namespace {

using textscan::decode;
using textscan::split_words;

// The factor 10 treats levels as power. NaN has to be replaced first, since std::max would hand it
// on; the lower bound of 1e-12 gives -120 dB and keeps zero out of the logarithm.
float to_db(float level) {
  if (std::isnan(level)) level = 0.0f;
  return 10.0f * std::log10(std::max(level, 1e-12f));
}

// Letters, digits and apostrophes, lower-cased: how stutters are compared.
std::string comparison_form(std::string_view word) {
  std::string kept;
  for (const auto& ch : decode(word)) {
    if (util::is_alphanumeric(ch.c) || ch.c == U'\'') kept.append(word.substr(ch.pos, ch.len));
  }
  return util::to_lower(kept);
}

// Captions that video sites put on silence; the last one is the subtitle community's name.
constexpr std::array<std::string_view, 6> CAPTION_BOILERPLATE = {
    "thanks for watching", "thank you for watching", "please subscribe",
    "like and subscribe",  "subtitles by",           "amaraorg"};

// Compared with normalized words, so entries must be lower case and without punctuation.
constexpr std::array<std::string_view, 15> FILLER_WORDS = {
    "ok",  "uh",   "so",   "yes",  "yep",   "you",   "mhm",   "hmm",
    "huh", "yeah", "okay", "sure", "right", "thank", "thanks"};

constexpr std::array<std::string_view, 7> STRAY_ENGLISH = {"yep",  "yup",  "yes",  "one",
                                                           "yeah", "more", "crush"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view word) {
  for (auto w : list)
    if (w == word) return true;
  return false;
}

bool has_letter_or_digit(std::string_view text) {
  for (const auto& ch : decode(text))
    if (util::is_alphanumeric(ch.c)) return true;
  return false;
}

}  // namespace

namespace guard {

std::string normalize(std::string_view text) {
  // Lower-casing comes first because it can change byte lengths, and the positions used below must
  // belong to the string being copied from. Punctuation goes without leaving a space, so
  // "Amara.org" becomes "amaraorg", the spelling in the caption list.
  const std::string lower = util::to_lower(text);
  std::string out;
  out.reserve(lower.size());
  for (const auto& ch : decode(lower)) {
    if (util::is_alphanumeric(ch.c) || util::is_whitespace(ch.c)) out.append(lower, ch.pos, ch.len);
  }
  return out;
}

// Below echo_quiet_db the microphone alone decides, and from echo_soft_db up the answer is no. In
// between, the system must be more than echo_margin_db louder: a microphone at -43 dB is an echo
// of a system at -32 dB, but not of one at -34 dB.
bool is_quiet_echo(float mic_level, float system_level) {
  const auto& k = knobs::get();
  const float mic_db = to_db(mic_level);
  if (mic_db < k.echo_quiet_db) return true;
  if (!(mic_db < k.echo_soft_db)) return false;
  return mic_db < to_db(system_level) - k.echo_margin_db;
}

bool is_room_noise(float level) { return to_db(level) < knobs::get().room_noise_db; }

bool is_bleed(const HeardLine& mic, std::span<const HeardLine> system) {
  std::unordered_set<std::string> heard;
  bool overlapped = false;
  for (const auto& line : system) {
    // System lines within a second of the microphone line count as overlapping, and their words
    // are pooled regardless of order.
    if (line.start_ms <= mic.end_ms + 1000 && line.end_ms >= mic.start_ms - 1000) {
      overlapped = true;
      const std::string norm = normalize(line.text);
      for (auto w : split_words(norm)) heard.emplace(w);
    }
  }
  const std::string norm = normalize(mic.text);
  const auto words = split_words(norm);
  const std::size_t n = words.size();
  // Without this return, a line of bare punctuation would pass the share test below as 0 >= 0.
  if (n == 0) return false;
  std::size_t m = 0;
  for (auto w : words)
    if (heard.contains(std::string(w))) ++m;
  // Four words need three heard (3 >= 2.8), and two words need both (1 < 1.4).
  const bool mostly_heard = static_cast<float>(m) >= 0.7f * static_cast<float>(n);
  if (n >= 3) return mostly_heard;
  if (mostly_heard) return true;
  // A line of one or two words that wasn't heard still counts as bleed if it is all fillers and
  // the system spoke around that time.
  if (!overlapped) return false;
  for (auto w : words)
    if (!contains(FILLER_WORDS, w)) return false;
  return true;
}

std::string collapse_repeats(std::string_view text) {
  const auto words = split_words(text);
  std::vector<std::string> forms;
  forms.reserve(words.size());
  // Kept parallel to `words`: runs are found on the forms, but the words as written are what is
  // output.
  for (auto w : words) forms.push_back(comparison_form(w));

  std::vector<std::string_view> kept;
  bool removed = false;
  std::size_t i = 0;
  while (i < words.size()) {
    std::size_t run = 1;
    while (i + run < words.size() && forms[i + run] == forms[i]) ++run;
    if (run <= 2) {
      for (std::size_t k = 0; k < run; ++k) kept.push_back(words[i + k]);
    } else {
      removed = true;
      // "w w w what": a stuttered first letter goes altogether.
      bool drop = false;
      if (util::char_count(forms[i]) == 1 && i + run < words.size()) {
        const std::string& next = forms[i + run];
        drop = next.size() >= 2 && next.starts_with(forms[i]);
      }
      if (!drop) kept.push_back(words[i]);
    }
    i += run;
  }
  // Returning the input itself keeps its original spacing, which join would reduce to single
  // spaces.
  if (!removed) return std::string(text);
  return textscan::join(kept);
}

std::string drop_stray_english(std::string_view text, std::optional<std::string_view> language) {
  if (!language || *language == "en") return std::string(text);
  const auto words = split_words(text);
  std::vector<std::string_view> kept;
  bool dropped = false;
  std::vector<std::string_view> sentence;
  // Ends the current sentence: it is dropped if it has one or two words and each, reduced to its
  // letters, is on the stray list. A word without letters becomes empty, matches nothing and so
  // saves the sentence.
  auto flush = [&] {
    bool stray = !sentence.empty() && sentence.size() <= 2;
    if (stray) {
      for (auto w : sentence) {
        std::string letters;
        for (const auto& ch : decode(w))
          if (textscan::is_alphabetic(ch.c)) letters.append(w.substr(ch.pos, ch.len));
        if (!contains(STRAY_ENGLISH, util::to_lower(letters))) {
          stray = false;
          break;
        }
      }
    }
    if (stray) {
      dropped = true;
    } else {
      kept.insert(kept.end(), sentence.begin(), sentence.end());
    }
    sentence.clear();
  };
  for (auto w : words) {
    sentence.push_back(w);
    const auto chars = decode(w);
    // split_words gives no empty pieces, so there is a last character to read.
    const char32_t last = chars.back().c;
    if (last == U'.' || last == U'!' || last == U'?' || last == U'\u2026') flush();
  }
  // The last sentence may lack an end mark, as in "Gut. Yeah yep".
  flush();
  if (!dropped) return std::string(text);
  return textscan::join(kept);
}

std::string before_cut(std::string_view text) {
  while (!text.empty() && (text.back() == '.' || text.back() == '!' || text.back() == '?'))
    text.remove_suffix(1);
  return std::string(text);
}

std::string after_cut(std::string_view previous, std::string_view next,
                      std::optional<std::string_view> language) {
  std::vector<std::string> prev_forms;
  for (auto w : split_words(previous)) prev_forms.push_back(normalize(w));
  auto new_words = split_words(next);

  const std::size_t max_k = std::min({std::size_t{4}, prev_forms.size(), new_words.size()});
  std::size_t overlap = 0;
  // The longest overlap is tried first, so the whole repeated stretch goes. With five previous
  // words and k = 4, comparison starts at prev_forms[1]. Words that normalize to nothing don't
  // match, so a shared dash is no overlap.
  for (std::size_t k = max_k; k >= 1; --k) {
    bool match = true;
    for (std::size_t j = 0; j < k && match; ++j) {
      const std::string& p = prev_forms[prev_forms.size() - k + j];
      match = !p.empty() && p == normalize(new_words[j]);
    }
    if (match) {
      overlap = k;
      break;
    }
  }
  new_words.erase(new_words.begin(), new_words.begin() + static_cast<std::ptrdiff_t>(overlap));
  std::string out = textscan::join(new_words);
  if (out.empty()) return out;

  const std::string_view first = new_words.front();
  bool keep_case = (language && *language == "de") || first == "I" || first.starts_with("I'") ||
                   first.starts_with("I\u2019");
  if (!keep_case) {
    const auto chars = decode(first);
    // A capital after the first character marks a word such as "NASA", whose case must stay.
    for (std::size_t i = 1; i < chars.size(); ++i) {
      if (textscan::is_uppercase(chars[i].c)) {
        keep_case = true;
        break;
      }
    }
  }
  if (!keep_case) out = textscan::lower_first(out);
  if (!has_letter_or_digit(out)) return {};
  return out;
}

}  // namespace guard

bool HallucinationGuard::keep(std::string_view text, float score) {
  const std::string t = util::trim(guard::normalize(text));
  // The count is updated before any refusal, so refused lines count as repeats too. An empty first
  // line equals the initial last_ and correctly counts as 1.
  if (t == last_) {
    ++repeats_;
  } else {
    last_ = t;
    repeats_ = 1;
  }
  // With max_no_speech_prob at 0.6, scores below about 0.4 are refused.
  const float floor = 1.0f - knobs::get().max_no_speech_prob;
  if (std::isnan(score) || score < floor) return false;
  if (repeats_ > 2) return false;
  for (auto phrase : CAPTION_BOILERPLATE)
    if (t.find(phrase) != std::string::npos) return false;
  return true;
}

}  // namespace quill::engine
