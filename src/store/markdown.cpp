// One meeting as a Markdown document: the written notes, the user's thoughts, saved answers and
// a transcript regrouped into readable paragraphs.
#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "store/notes_store.h"
#include "store/text_rules.h"
#include "util/text.h"

namespace quill::store {

namespace {

constexpr std::array<std::string_view, 13> PLACE_WORDS = {
    "to", "of", "in", "on", "at", "by", "as", "for", "with", "from", "into", "than", "about"};

template <std::size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

constexpr std::string_view EM_DASH = "\u2014";

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_letter(char c) { return is_upper(c) || is_lower(c); }
bool is_word_char(char c) { return is_letter(c) || (c >= '0' && c <= '9') || c == '_'; }

bool is_cjk(char32_t c) {
  return (c >= 0x3000 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xFF00 && c <= 0xFFEF);
}

bool is_closing_mark(char32_t c) {
  return c == U'\u2019' || c == U'\u201D' || c == U'"' || c == U')';
}

std::u32string without_closing_mark(std::u32string s) {
  if (!s.empty() && is_closing_mark(s.back())) s.pop_back();
  return s;
}

bool ends_sentence(char32_t c) {
  return c == U'.' || c == U'!' || c == U'?' || c == U':' || c == U'\u2026';
}

// Starts with a capital letter followed by a lower-case one ("The", not "I" or "USA").
bool starts_capital(const std::string& s) {
  return s.size() >= 2 && is_upper(s[0]) && is_lower(s[1]);
}

void lower_first(std::string& s) {
  if (!s.empty() && is_upper(s[0])) s[0] = static_cast<char>(s[0] - 'A' + 'a');
}

void capitalize_first(std::string& s) {
  if (s.empty() || !is_lower(s[0])) return;
  if (s.size() >= 2 && is_upper(s[1])) return;  // "iPhone" stays
  s[0] = static_cast<char>(s[0] - 'a' + 'A');
}

std::vector<std::string> split_ws(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& word : util::whitespace_words(text)) out.push_back(util::to_utf8(word));
  return out;
}

// Drops all trailing bytes that are not ASCII word characters, so "Team," becomes "Team". The
// names set and its lookup in rule (d) must both use it, or a name followed by a comma would not
// match.
std::string strip_trailing_non_word(std::string s) {
  while (!s.empty() && !is_word_char(s.back())) s.pop_back();
  return s;
}

bool ends_with_sentence_mark(const std::string& text) {
  auto u = without_closing_mark(util::to_u32(text));
  return !u.empty() && ends_sentence(u.back());
}

// Rule (c): whether the period before a lower-case continuation goes.
bool period_goes(const std::string& base) {
  // `base` is the text without its final period. "etc" and "vs" keep theirs, two ASCII letters at
  // the end let it go, and anything else needs the apostrophe check below; so "Version 3" and
  // "Plan B" keep the period.
  std::string lower = util::to_lower(base);
  for (std::string_view abbrev : {"etc", "vs"}) {
    if (lower.ends_with(abbrev)) {
      std::size_t at = lower.size() - abbrev.size();
      if (at == 0 || !is_word_char(lower[at - 1])) return false;
    }
  }
  if (base.size() >= 2 && is_letter(base[base.size() - 1]) && is_letter(base[base.size() - 2]))
    return true;
  // A last word with an inner apostrophe: "don't", "Anna's".
  std::u32string u = util::to_u32(base);
  std::size_t start = u.size();
  while (start > 0 && !util::is_whitespace(u[start - 1])) --start;
  std::u32string word = u.substr(start);
  std::size_t apos = word.find_last_of(U"'\u2019");
  // In "don't" the apostrophe is at index 3 of 5 with letters on both sides, so the period goes. A
  // quote that opens or closes the word is no inner apostrophe.
  if (apos == std::u32string::npos || apos == 0 || apos + 1 >= word.size()) return false;
  auto ascii_letter = [](char32_t c) { return c < 128 && is_letter(static_cast<char>(c)); };
  if (!ascii_letter(word[apos - 1])) return false;
  for (std::size_t i = apos + 1; i < word.size(); ++i)
    if (!ascii_letter(word[i])) return false;
  return true;
}

// Mends the seam between two neighbouring lines by editing both strings in place. The order
// matters: (a) only trims dashes and goes on, whereas a rule from (b) to (d) that makes its change
// returns, so a later one can't undo it. "Get Plan B." and "and go" pass (c) with the period kept
// and reach (e), which gives "And go".
void repair_pair(std::string& prev, std::string& cur, const std::set<std::string>& names) {
  // (a) A dash that continues across the break.
  if (prev.size() > 2 && prev.ends_with(EM_DASH) && cur.size() > 2 && cur.starts_with(EM_DASH)) {
    std::u32string p = util::to_u32(prev);
    std::size_t k = p.size();
    while (k > 0 && p[k - 1] == U'\u2014') --k;
    // A dash run after a CJK character is left on both sides. Otherwise `prev` keeps its dashes
    // and `cur` drops its own with the space after them, so "wait —" and "— and then" join with
    // one dash.
    if (k == 0 || !is_cjk(p[k - 1])) {
      while (cur.starts_with(EM_DASH)) cur.erase(0, EM_DASH.size());
      std::size_t i = 0;
      std::u32string c = util::to_u32(cur);
      while (i < c.size() && util::is_whitespace(c[i])) ++i;
      cur = util::to_utf8(c.substr(i));
    }
  }
  // (b) A period after a function word, before a capital.
  if (starts_capital(cur) && dangling_period(prev)) {
    std::u32string p = util::to_u32(prev);
    p.pop_back();
    prev = util::to_utf8(p);
    lower_first(cur);
    return;
  }
  // (c) A period before a lower-case continuation.
  if (prev.ends_with('.') && !cur.empty() && is_lower(cur[0])) {
    std::string base = prev.substr(0, prev.size() - 1);
    if (period_goes(base)) {
      prev = std::move(base);
      return;
    }
  }
  // (d) A capital in the middle of a sentence.
  if (starts_capital(cur)) {
    std::u32string p = util::to_u32(prev);
    while (!p.empty() && util::is_whitespace(p.back())) p.pop_back();
    p = without_closing_mark(std::move(p));
    if (p.empty() || !ends_sentence(p.back())) {
      std::string w = strip_trailing_non_word(cur.substr(0, cur.find_first_of(" \t\n\r\f\v")));
      auto words = split_ws(prev);
      std::string lw = words.empty() ? "" : util::to_lower(words.back());
      bool lower = false;
      // After a dangling word that is no preposition, such as "the", the capitalised word is
      // lowered unless the speaker used it as a name. In other cases only the listed continuation
      // words are lowered, as "The" is after "drove to".
      if (in_list(DANGLING_WORDS, lw) && !in_list(PLACE_WORDS, lw)) {
        lower = !names.count(w);
      } else {
        lower = in_list(CONTINUATION_WORDS, util::to_lower(w));
      }
      if (lower) {
        lower_first(cur);
        return;
      }
    }
  }
  // (e) A capital after a sentence end.
  std::u32string t = without_closing_mark(util::to_u32(util::trim(prev)));
  // A plain period isn't enough to raise the next letter, since it may belong to a number:
  // "Version 3." is followed by "is out" unchanged.
  if (!t.empty() && (t.back() == U'!' || t.back() == U'?')) {
    capitalize_first(cur);
    return;
  }
  std::string trimmed = util::trim(prev);
  bool single_initial = trimmed.size() == 2 && is_upper(trimmed[0]) && trimmed[1] == '.';
  bool ends_initial = false;
  // Finds a lone capital before the period, as in "Plan B."; white space must come before it, so
  // "USA." doesn't qualify.
  if (trimmed.size() >= 3 && trimmed.back() == '.' && is_upper(trimmed[trimmed.size() - 2])) {
    std::u32string u = util::to_u32(trimmed.substr(0, trimmed.size() - 2));
    ends_initial = !u.empty() && util::is_whitespace(u.back());
  }
  if (single_initial || ends_initial) capitalize_first(cur);
}

// One output paragraph. `lines` points into the vector given to transcript_paragraphs, which must
// outlive the group, and holds at least one entry from the moment the group is made.
struct Group {
  std::string label;
  // False for a paragraph that goes on from the same speaker after a short pause or a length
  // limit; it is printed without name and time.
  bool labelled = true;
  std::vector<const Line*> lines;
};

// The marker text wins over the speaker, so a resume line gets a group apart from the speech
// around it, whatever stream it came from.
std::string label_of(const Line& line) {
  return line.text == "[Resumed]" ? std::string("[Resumed]") : line.who();
}

void push_section(std::string& doc, std::string_view heading, std::vector<std::string> items) {
  if (items.empty()) return;
  doc += fmt::format("\n## {}\n\n", heading);
  for (auto& item : items) doc += fmt::format("- {}\n", item);
}

}  // namespace

// Fractions of a second are cut off, not rounded: 3,599,999 ms gives "59:59". Hours are not
// wrapped at 24, and the leading number is not padded.
std::string format_clock(std::int64_t ms) {
  const std::int64_t seconds = (ms / 1000) % 60;
  const std::int64_t minutes = (ms / 60000) % 60;
  if (ms > 3'599'999) return fmt::format("{}:{:02}:{:02}", ms / 3'600'000, minutes, seconds);
  return fmt::format("{}:{:02}", minutes, seconds);
}

// First groups the lines into paragraphs, then repairs and joins the text of each. The gap runs
// from the end of the group's last line, so the lines must come in time order; overlapping speech
// gives a negative gap and may still join.
std::vector<std::string> transcript_paragraphs(const std::vector<Line>& lines) {
  std::vector<Group> groups;
  for (const auto& line : lines) {
    std::string label = label_of(line);
    if (groups.empty() || groups.back().label != label) {
      groups.push_back({label, true, {&line}});
      continue;
    }
    Group& last = groups.back();
    const std::int64_t gap = line.start_ms - last.lines.back()->end_ms;
    if (gap >= 2001) {
      groups.push_back({label, gap > 20000, {&line}});
      continue;
    }
    std::vector<std::string> words;
    for (const Line* l : last.lines) {
      auto w = split_ws(l->text);
      words.insert(words.end(), w.begin(), w.end());
    }
    const bool unfinished =
        looks_unfinished(last.lines.back()->text) || (!line.text.empty() && is_lower(line.text[0]));
    bool append = false;
    if (unfinished) {
      // The count is taken before the new line is added, so a paragraph can end up longer than 179
      // words. An unfinished sentence gets this limit in place of 59 so that it isn't cut early.
      append = words.size() <= 179;
    } else if (words.empty()) {
      append = true;
    } else {
      auto ends = std::count_if(words.begin(), words.end(), [](const std::string& w) {
        return w.ends_with('.') || w.ends_with('!') || w.ends_with('?');
      });
      append = words.size() <= 59 && ends < 3;
    }
    if (append) {
      last.lines.push_back(&line);
    } else {
      groups.push_back({label, false, {&line}});
    }
  }

  std::vector<std::string> out;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const Group& group = groups[g];
    if (group.label == "[Resumed]") {
      out.push_back("\u2014 Resumed \u2014");
      continue;
    }
    std::vector<std::string> texts;
    for (const Line* l : group.lines) texts.push_back(l->text);

    // Names the speaker capitalises mid-sentence stay capitalised.
    std::set<std::string> names;
    // The first word of a line is passed over, as is a word after a sentence end, because a
    // capital there doesn't show that it is a name. This has to run before the repairs change the
    // case.
    for (const auto& text : texts) {
      auto words = split_ws(text);
      for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& b = words[i];
        if (!starts_capital(b)) continue;
        if (ends_with_sentence_mark(words[i - 1])) continue;
        names.insert(strip_trailing_non_word(b));
      }
    }
    // Left to right, so each line has already been repaired as `cur` when it serves as `prev` for
    // the next.
    for (std::size_t i = 1; i < texts.size(); ++i) repair_pair(texts[i - 1], texts[i], names);

    // The check uses the stored line, not the repaired text: when the same speaker's last
    // paragraph stopped mid-sentence, this one keeps its lower-case start.
    bool continues = g > 0 && groups[g - 1].label == group.label &&
                     looks_unfinished(groups[g - 1].lines.back()->text);
    if (!continues) capitalize_first(texts[0]);

    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) {
        auto before = util::to_u32(texts[i - 1]);
        auto after = util::to_u32(texts[i]);
        // One CJK character on either side of the seam is enough to leave out the space.
        bool tight =
            (!before.empty() && is_cjk(before.back())) || (!after.empty() && is_cjk(after[0]));
        if (!tight) joined += ' ';
      }
      joined += texts[i];
    }
    if (group.labelled) {
      out.push_back(fmt::format("{} ({}): {}", group.label,
                                format_clock(group.lines.front()->start_ms), joined));
    } else {
      out.push_back(std::move(joined));
    }
  }
  return out;
}

// An unknown note and one without written notes both give an empty optional; a failed read of the
// note or its answers gives an error.
StoreResult<std::optional<std::string>> NotesStore::note_markdown(std::int64_t note_id) {
  auto note = get_note(note_id);
  if (!note) return std::unexpected(note.error());
  if (!*note || !(*note)->notes) return std::optional<std::string>();
  auto saved = answers(note_id);
  if (!saved) return std::unexpected(saved.error());
  const Note& n = **note;
  const NoteOutput& o = *n.notes;

  std::string doc = fmt::format("# {}\n", o.title);
  if (o.overview) doc += fmt::format("\n## Overview\n\n{}\n", *o.overview);
  for (const auto& section : o.sections) {
    doc += fmt::format("\n### {}\n\n", section.heading);
    for (const auto& bullet : section.bullets) {
      doc += fmt::format("- {}\n", bullet.text);
      for (const auto& sub : bullet.sub) doc += fmt::format("    - {}\n", sub);
    }
  }
  // The summary stands in for the sections and is left out when there are any.
  if (o.sections.empty()) push_section(doc, "Summary", o.summary);
  push_section(doc, "Decisions", o.decisions);
  std::vector<std::string> items;
  for (const auto& a : o.action_items)
    items.push_back(a.due ? fmt::format("[ ] {} ({}, due {})", a.text, a.owner, *a.due)
                          : fmt::format("[ ] {} ({})", a.text, a.owner));
  push_section(doc, "Action items", std::move(items));
  push_section(doc, "Open questions", o.open_questions);
  std::vector<std::string> highlights;
  for (const auto& h : o.highlights)
    highlights.push_back(fmt::format("{} {}", format_clock(h.at_ms), h.text));
  push_section(doc, "Highlights", std::move(highlights));
  // The test is for presence, not content: an empty string still prints the heading. The overview
  // above is handled the same way.
  if (n.thoughts) doc += fmt::format("\n## My thoughts\n\n{}\n", *n.thoughts);
  if (!saved->empty()) {
    doc += "\n## Answers\n";
    for (const auto& a : *saved) {
      doc += fmt::format("\n**{} {}:** {}\n\n{}\n", format_clock(a.asked_ms), a.speaker, a.question,
                         a.answer);
      if (!a.sources.empty()) {
        std::vector<std::string> parts;
        for (const auto& s : a.sources)
          parts.push_back(s.page ? fmt::format("{} p. {}", s.source, *s.page) : s.source);
        doc += fmt::format("\nSources: {}\n", fmt::join(parts, ", "));
      }
    }
  }
  if (!n.segments.empty()) {
    doc += "\n## Transcript\n";
    for (const auto& p : transcript_paragraphs(n.segments)) doc += fmt::format("\n{}\n", p);
  }
  return std::optional<std::string>(std::move(doc));
}

}  // namespace quill::store
