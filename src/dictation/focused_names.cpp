/*
 * Picks out words that look like people's names from the text of a window's accessibility nodes
 * and ranks them by how often they occur. Each text is split at whitespace, neighbouring
 * capitalised words form a run, and each run is turned into counted names. One set of counts is
 * shared by all nodes, so a name seen in several places moves up. The result depends on capital
 * letters and sentence position alone, with no dictionary of names.
 */
#include "dictation/focused_names.h"

#include <algorithm>
#include <array>
#include <map>
#include <string_view>

#include <unicode/uchar.h>
#include <unistd.h>

#include "util/text.h"

namespace quill::dictation::focused_names {

namespace {

using platform::call_window::AxNode;

constexpr std::array<std::string_view, 32> STOP_WORDS{
    "I",      "I'm",    "I'll",    "I've",     "I'd",   "Hi",       "Hello",   "Hey",
    "Dear",   "Thanks", "Cheers",  "Regards",  "From",  "To",       "Cc",      "Bcc",
    "Subject", "Date",  "Inbox",   "Sent",     "Drafts", "Archive", "Junk",    "Trash",
    "Today",  "Yesterday", "Home", "Activity", "Channels", "Channel", "Threads", "Search"};

// Matched exactly against a node's own role. The node list is flat, so skipping a window or button
// doesn't skip the nodes inside it.
constexpr std::array<std::string_view, 9> SKIPPED_ROLES{
    "AXButton",      "AXWindow",      "AXMenuItem",    "AXCheckBox",       "AXMenuButton",
    "AXMenuBarItem", "AXPopUpButton", "AXRadioButton", "AXSecureTextField"};

bool upper(char32_t c) { return u_isUUppercase(static_cast<UChar32>(c)); }
bool lower(char32_t c) { return u_isULowercase(static_cast<UChar32>(c)); }

// The word without the characters at either end that are not letters.
std::u32string core(const std::u32string& word) {
  // A word without letters, such as "42", leaves both ends at its size and gives an empty core,
  // which name_like turns down.
  std::size_t a = 0, b = word.size();
  while (a < b && !util::is_letter(word[a])) ++a;
  while (b > a && !util::is_letter(word[b - 1])) --b;
  return word.substr(a, b - a);
}

// Needs a lower-case letter unless the word is one letter long: "J" passes, "NASA" doesn't, and
// the digits in "R2D2" rule it out.
bool name_like(const std::u32string& c) {
  if (c.empty() || !upper(c.front()) || !util::is_letter(c.front())) return false;
  bool has_lower = false;
  for (char32_t ch : c) {
    if (!util::is_letter(ch) && ch != U'\'' && ch != U'\u2019' && ch != U'-') return false;
    has_lower = has_lower || lower(ch);
  }
  return c.size() == 1 || has_lower;
}

bool ends_sentence(const std::u32string& word) {
  return !word.empty() && (word.back() == U'.' || word.back() == U'!' || word.back() == U'?');
}

struct Counts {
  std::map<std::string, std::size_t> index;  // name -> position in `names`
  std::vector<std::pair<std::string, std::size_t>> names;  // first-appearance order
  // The size is taken before the append, so a new name's index is the position it is about to get.
  // Entries must never be reordered or removed here, or the stored positions would point at other
  // names.
  void add(const std::string& name) {
    auto [it, fresh] = index.emplace(name, names.size());
    if (fresh) names.emplace_back(name, 0);
    ++names[it->second].second;
  }
};

// The first word of a sentence is capitalised whether or not it is a name, so it is dropped: "Anna
// Lee" after a full stop leaves only "Lee".
void count_run(std::vector<std::u32string> run, bool sentence_start, Counts& counts) {
  if (sentence_start && !run.empty()) run.erase(run.begin());
  std::vector<std::string> kept;
  for (const auto& w : run) {
    std::string s = util::to_utf8(w);
    if (std::find(STOP_WORDS.begin(), STOP_WORDS.end(), s) == STOP_WORDS.end())
      kept.push_back(std::move(s));
  }
  // Checked after the stop words are gone, so "Hey Ann Bo Cy" still counts as three; a longer run
  // is dropped whole.
  if (kept.empty() || kept.size() > 3) return;
  std::string joined;
  for (const auto& k : kept) joined += (joined.empty() ? "" : " ") + k;
  counts.add(joined);
  // A single name was already counted as the joined text and must not count twice.
  if (kept.size() >= 2)
    for (const auto& k : kept) counts.add(k);
}

void read_text(std::string_view text, Counts& counts) {
  const auto words = util::whitespace_words(text);
  if (words.empty()) return;
  std::vector<std::u32string> cores;
  bool all_names = true;
  for (const auto& w : words) {
    cores.push_back(core(w));
    all_names = all_names && name_like(cores.back());
  }
  std::vector<std::u32string> run;
  bool run_starts_sentence = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!name_like(cores[i])) {
      if (!run.empty()) count_run(std::move(run), run_starts_sentence, counts);
      run.clear();
      continue;
    }
    // Fixed when the run begins, from the word before it. A text made only of names is taken as a
    // title, so its first word is kept.
    if (run.empty())
      run_starts_sentence = i == 0 ? !all_names : ends_sentence(words[i - 1]);
    run.push_back(cores[i]);
    // A comma or full stop after a name ends its run.
    if (!util::is_letter(words[i].back())) {
      // Tests the raw word, since its core has lost the punctuation: "Anna, Tom" gives two runs.
      count_run(std::move(run), run_starts_sentence, counts);
      run.clear();
    }
  }
  if (!run.empty()) count_run(std::move(run), run_starts_sentence, counts);
}

}  // namespace

std::vector<std::string> from_nodes(const std::vector<AxNode>& nodes) {
  Counts counts;
  for (const AxNode& n : nodes) {
    if (std::find(SKIPPED_ROLES.begin(), SKIPPED_ROLES.end(), n.role) != SKIPPED_ROLES.end())
      continue;
    for (const std::string* text : {&n.title, &n.description, &n.value}) read_text(*text, counts);
  }
  auto ranked = counts.names;
  // Stable, so names with equal counts stay in order of first appearance, which also decides who
  // makes the cut at MOST.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  for (auto& [name, n] : ranked) {
    if (out.size() == MOST) break;
    out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::string> read(pid_t pid) {
  namespace cw = platform::call_window;
  if (pid <= 0 || pid == ::getpid()) return {};
  auto window = cw::desktop().focused_window(pid);
  if (!window) return {};
  return from_nodes(cw::walk(*window, cw::attr_names(), NODE_LIMIT));
}

}  // namespace quill::dictation::focused_names
