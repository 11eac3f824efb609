/*
 * Rewrites phrases of a transcript by comparing normalised keys instead of raw text. apply() turns
 * the entries into pairs of key and replacement, cuts the transcript into runs of letters and
 * digits, then walks those words left to right, joining neighbours for as long as the joined key
 * could still grow into an entry's key. Text that isn't replaced is copied as it is.
 */
#include "engine/dictionary.h"

#include <vector>

#include "engine/guard_text.h"
#include "util/text.h"

namespace quill::engine::dictionary {
namespace {

using textscan::decode;

// `written` points into the caller's entry, so a Respelling must not outlive the entries.
struct Respelling {
  std::string key;
  std::string_view written;
};

// Byte offsets into the transcript, `end` being one past the last byte.
struct Word {
  std::size_t begin;
  std::size_t end;
};

bool is_joiner(char32_t c) {
  return util::is_whitespace(c) || c == U'-' || c == U'\'' || c == U'\u2019';
}

std::string_view trim_view(std::string_view s) {
  const auto chars = decode(s);
  std::size_t b = 0, e = chars.size();
  while (b < e && util::is_whitespace(chars[b].c)) ++b;
  while (e > b && util::is_whitespace(chars[e - 1].c)) --e;
  // With nothing left, chars[b] and chars[e - 1] below would be out of range.
  if (b == e) return {};
  return s.substr(chars[b].pos, chars[e - 1].pos + chars[e - 1].len - chars[b].pos);
}

}  // namespace

std::string key(std::string_view text) {
  std::string out;
  for (const auto& ch : decode(text)) {
    // One character at a time, so that a word's key never depends on its neighbours.
    if (util::is_alphanumeric(ch.c)) out += util::to_lower(text.substr(ch.pos, ch.len));
  }
  return out;
}

std::string_view written(std::string_view entry) {
  const auto arrow = entry.find("->");
  if (arrow == std::string_view::npos) return trim_view(entry);
  return trim_view(entry.substr(arrow + 2));
}

bool plain(std::string_view text) {
  for (const auto& ch : decode(text)) {
    if (util::is_alphanumeric(ch.c) || util::is_whitespace(ch.c) || ch.c == U'-' || ch.c == U'\'' ||
        ch.c == U'\u2019')
      continue;
    return false;
  }
  return true;
}

std::string apply(std::string_view transcript, std::span<const std::string> entries) {
  std::vector<Respelling> prepared;
  for (const std::string& entry : entries) {
    const std::string_view e = entry;
    const auto arrow = e.find("->");
    // Taken without an arrow, "A&B" would get the key "ab" and respell the unrelated word "ab", so
    // such entries are skipped.
    if (arrow == std::string_view::npos && !plain(e)) continue;
    Respelling r{key(arrow == std::string_view::npos ? e : e.substr(0, arrow)), written(e)};
    if (r.key.empty() || r.written.empty()) continue;
    prepared.push_back(std::move(r));
  }

  const auto chars = decode(transcript);
  std::vector<Word> words;
  for (std::size_t i = 0; i < chars.size();) {
    if (!util::is_alphanumeric(chars[i].c)) {
      ++i;
      continue;
    }
    const std::size_t begin = i;
    while (i < chars.size() && util::is_alphanumeric(chars[i].c)) ++i;
    words.push_back(Word{chars[begin].pos, chars[i - 1].pos + chars[i - 1].len});
  }
  if (words.empty() || prepared.empty()) return std::string(transcript);

  auto joined_by_joiners = [&](std::size_t from, std::size_t to) {
    for (const auto& ch : decode(transcript.substr(from, to - from)))
      if (!is_joiner(ch.c)) return false;
    return true;
  };

  std::string out;
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < words.size()) {
    std::string candidate;
    const Respelling* best = nullptr;
    std::size_t best_j = i;
    for (std::size_t j = i; j < words.size(); ++j) {
      if (j > i && !joined_by_joiners(words[j - 1].end, words[j].begin)) break;
      candidate += key(transcript.substr(words[j].begin, words[j].end - words[j].begin));
      bool prefix_of_some = false;
      const Respelling* exact = nullptr;
      for (const auto& r : prepared) {
        if (!exact && r.key == candidate) exact = &r;
        if (r.key.starts_with(candidate)) prefix_of_some = true;
      }
      if (exact) {
        // The search goes on after a match, so a longer one replaces it: "newyork" at the second
        // word gives way to "newyorkcity" at the third. If the third word is "today", the first
        // match stands.
        best = exact;
        best_j = j;
      }
      if (!prefix_of_some) break;
    }
    if (best) {
      out.append(transcript.substr(copied, words[i].begin - copied));
      out.append(best->written);
      copied = words[best_j].end;
      i = best_j + 1;
    } else {
      // `copied` stays put, so this word goes out with the next copied stretch.
      ++i;
    }
  }
  out.append(transcript.substr(copied));
  return out;
}

}  // namespace quill::engine::dictionary
