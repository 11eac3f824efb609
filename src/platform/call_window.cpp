/*
 * Judges from window titles and accessibility trees whether an application is in a call, and picks
 * name hints out of those titles. verdict sends each window through pick and is_call_window, walks
 * the trees of the accepted ones and keeps the strongest in_call answer. The application names in
 * the tables are the very strings that pick and in_call compare, so a renamed row needs the same
 * change there. The judging functions keep no state between calls; the pids in shared_flags are
 * the one thing that changes during a run.
 */
#include "platform/call_window.h"

#include <algorithm>
#include <deque>

#include "quill/build_settings.h"
#include "util/ascii.h"
#include "util/text.h"

namespace quill::platform::call_window {

// ---- Elements ----

bool AxElement::set_frame(double, double, double, double) { return false; }

// An explicit stack replaces recursion, so a deep tree can't exhaust the call stack. Children are
// pushed last to first: for a root with A and B, A is popped first and its own children land above
// B, which gives pre-order. `answered` isn't looked at here, so a silent element still adds its
// node and counts towards the limit.
std::vector<AxNode> walk(AxElement& root, std::size_t limit) {
  std::vector<AxNode> out;
  if (limit == 0) return out;
  auto first = root.read();
  out.push_back(std::move(first.node));
  std::vector<Element> stack;
  for (auto it = first.children.rbegin(); it != first.children.rend(); ++it)
    stack.push_back(std::move(*it));
  while (!stack.empty() && out.size() < limit) {
    Element e = std::move(stack.back());
    stack.pop_back();
    auto r = e->read();
    out.push_back(std::move(r.node));
    for (auto it = r.children.rbegin(); it != r.children.rend(); ++it)
      stack.push_back(std::move(*it));
  }
  return out;  // what is left on the stack is released unread here
}

const std::vector<std::string_view>& attr_names() {
  static const std::vector<std::string_view> names{"AXRole",  "AXTitle", "AXDescription",
                                                   "AXValue", "AXEnabled", "AXURL",
                                                   "AXChildren"};
  return names;
}

// read() fetches the whole element whatever `attrs` says; the filter only decides what is copied.
// A field that wasn't asked for keeps its AxNode default, so `enabled` reads true when "AXEnabled"
// is absent from the list.
std::vector<AxNode> walk(AxElement& root, const std::vector<std::string_view>& attrs,
                         std::size_t limit) {
  auto wants = [&](std::string_view name) {
    return std::find(attrs.begin(), attrs.end(), name) != attrs.end();
  };
  const bool role = wants("AXRole"), title = wants("AXTitle"),
             description = wants("AXDescription"), value = wants("AXValue"),
             enabled = wants("AXEnabled"), url = wants("AXURL"), children = wants("AXChildren");
  std::vector<AxNode> out;
  std::deque<Element> queue;
  auto take = [&](AxElement& e) {
    auto r = e.read();
    // Leaving before the push means a silent element doesn't use up the limit, and a silent root
    // gives an empty result.
    if (!r.answered) return;
    AxNode n;
    if (role) n.role = std::move(r.node.role);
    if (title) n.title = std::move(r.node.title);
    if (description) n.description = std::move(r.node.description);
    if (value) n.value = std::move(r.node.value);
    if (enabled) n.enabled = r.node.enabled;
    if (url) n.url = std::move(r.node.url);
    out.push_back(std::move(n));
    if (children)
      for (auto& c : r.children) queue.push_back(std::move(c));
  };
  if (limit == 0) return out;
  take(root);
  while (!queue.empty() && out.size() < limit) {
    Element e = std::move(queue.front());
    queue.pop_front();
    take(*e);
  }
  return out;  // what is left in the queue is released unread here
}

// An unreadable position gives none; it doesn't fall through to the size.
std::optional<std::pair<double, double>> ax_value(AxElement& element, ValueKind kind) {
  if (kind == ValueKind::point) {
    if (auto p = element.position()) return std::make_pair(p->x, p->y);
  } else if (auto s = element.size()) {
    return std::make_pair(s->width, s->height);
  }
  return std::nullopt;
}

// ---- Tables ----

// The Linux rows follow each application's own rows, so the order between applications is kept.
const std::vector<AppRow> CALL_APPS = {
    {"zoom.us", "Zoom"},
    {"Zoom.exe", "Zoom"},
    {"/opt/zoom/", "Zoom"},
    {"Microsoft Teams", "Microsoft Teams"},
    {"ms-teams.exe", "Microsoft Teams"},
    {"MSTeams_", "Microsoft Teams"},
    {"teams-for-linux", "Microsoft Teams"},
    {"/share/teams/", "Microsoft Teams"},
    {"Webex", "Webex"},
    {"FaceTime.app/", "FaceTime"},
    {"GoTo Meeting", "GoTo Meeting"},
    {"GoToMeeting", "GoTo Meeting"},
    {"BlueJeans", "BlueJeans"},
    {"Discord", "Discord"},
    {"Jitsi Meet", "Jitsi Meet"},
    {"jitsi-meet", "Jitsi Meet"},
};

// Rows are tried from the top, and several may lead to the same name. Slack is listed here but
// isn't a meet_browser, so pick answers No for its windows.
const std::vector<AppRow> BROWSER_APPS = {
    {"Google Chrome", "Google Chrome"},
    {"chrome.exe", "Google Chrome"},
    {"/opt/google/chrome/", "Google Chrome"},
    {"Microsoft Edge", "Microsoft Edge"},
    {"msedge.exe", "Microsoft Edge"},
    {"/opt/microsoft/msedge/", "Microsoft Edge"},
    {"Safari.app/", "Safari"},
    {"Firefox.app/", "Firefox"},
    {"firefox.exe", "Firefox"},
    {"/firefox", "Firefox"},
    {"Arc.app/", "Arc"},
    {"Arc.exe", "Arc"},
    {"Brave Browser", "Brave"},
    {"brave.exe", "Brave"},
    {"/opt/brave.com/brave/", "Brave"},
    {"Slack", "Slack"},
};

// Executable names are compared whole because a substring test would let "Arc.exe" match
// "monarc.exe". Other fragments may sit anywhere in the path: "/opt/zoom/" matches
// "/opt/zoom/zoom".
bool name_matches(std::string_view path, std::string_view fragment) {
  const std::string p = util::to_lower(path);
  const std::string f = util::to_lower(fragment);
  if (f.size() >= 4 && f.ends_with(".exe")) {
    // Both separators count, so Windows paths work on any system; a path without one is its own
    // last component.
    auto cut = p.find_last_of("/\\");
    std::string_view last =
        cut == std::string::npos ? std::string_view(p) : std::string_view(p).substr(cut + 1);
    return last == f;
  }
  return p.find(f) != std::string::npos;
}

std::optional<std::string> app_for(const std::vector<AppRow>& table,
                                   const std::vector<std::string>& processes) {
  // The table is the outer loop, so its order beats the order of the processes: with Discord
  // listed before zoom.us among the processes, the answer is still "Zoom".
  for (const AppRow& row : table)
    for (const std::string& p : processes)
      if (name_matches(p, row.fragment)) return std::string(row.name);
  return std::nullopt;
}

// ---- In-call test ----

const Labels ZOOM_END = {"leave", "leave meeting", "end meeting"};
// labelled lower-cases the node's text but not the label, so an entry with a capital letter would
// never match.
const Labels TEAMS_HANG_UP = {"hang up"};
const Labels TEAMS_LEAVE = {"leave"};
const Labels TEAMS_CONTROLS = {"meeting controls", "calling controls"};
const Labels MEET_LEAVE = {"leave call"};
// pick compares these with exact case, while hints_from_title ignores ASCII case.
const std::vector<std::string_view> TEAMS_TABS = {
    "Activity",    "Chat",        "Teams",     "Calendar", "Calls",   "OneDrive", "Files",   "Apps",
    "Communities", "Assignments", "Approvals", "Shifts",   "Copilot", "Search",   "Settings"};
// Must not end in a slash: meet_url expects the separator right after it.
const std::string_view MEET_ORIGIN = build::GOOGLE_MEET_ORIGIN;

// The character after the origin is checked because a bare prefix test would also accept a longer
// host name that begins the same way. The size test has to come first, as it keeps the index below
// in range.
bool meet_url(std::string_view url) {
  if (!url.starts_with(MEET_ORIGIN)) return false;
  if (url.size() == MEET_ORIGIN.size()) return true;
  char next = url[MEET_ORIGIN.size()];
  return next == '#' || next == '/' || next == '?';
}

namespace {

constexpr std::size_t TREE_LIMIT = 4000;
// Bounds the trial walk of a Maybe window. A call control beyond the first 400 nodes in pre-order
// goes unseen, and the window is then turned down.
constexpr std::size_t MAYBE_LIMIT = 400;
constexpr std::string_view ZOOM_MEETING = "Zoom Meeting";

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Plain text reading "Leave" or a disabled button is no evidence of a call.
bool is_control(const AxNode& n) {
  return n.enabled && (n.role == "AXButton" || n.role == "AXMenuItem" || n.role == "AXPopUpButton");
}

bool zoom_meeting_title(std::string_view title) {
  return title.size() >= ZOOM_MEETING.size() && title.starts_with(ZOOM_MEETING);
}

bool is_teams_tab(std::string_view s) {
  return std::find(TEAMS_TABS.begin(), TEAMS_TABS.end(), s) != TEAMS_TABS.end();
}

// Gives at least one piece, even for an empty text, so callers may use front() and back()
// unchecked. The pieces are views into `s`, which must outlive them. `sep` must not be empty, or
// the loop would never advance.
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (true) {
    auto hit = s.find(sep, at);
    if (hit == std::string_view::npos) {
      out.push_back(s.substr(at));
      return out;
    }
    out.push_back(s.substr(at, hit - at));
    at = hit + sep.size();
  }
}

bool any_control(const std::vector<AxNode>& nodes, const Labels& labels) {
  return std::any_of(nodes.begin(), nodes.end(),
                     [&](const AxNode& n) { return is_control(n) && labelled(n, labels); });
}

}  // namespace

// Each name here has its own rule in both pick and in_call; for other names they answer No and
// Unknown.
bool checked(std::string_view app) {
  return one_of(app,
                {"Arc", "Zoom", "Brave", "Google Chrome", "Microsoft Edge", "Microsoft Teams"});
}

bool meet_browser(std::string_view app) {
  return one_of(app, {"Arc", "Brave", "Google Chrome", "Microsoft Edge"});
}

WindowPick pick(std::string_view app, std::string_view title) {
  if (meet_browser(app))
    return title.starts_with("Meet - ") || title.starts_with("Meet \u2013 ") ? WindowPick::Yes
                                                                             : WindowPick::No;
  if (app == "Zoom") return zoom_meeting_title(title) ? WindowPick::Yes : WindowPick::No;
  if (app == "Microsoft Teams") {
    // "Weekly | Microsoft Teams" is Yes, "Calendar | Microsoft Teams" is No, and "Chat | Budget |
    // Microsoft Teams" is Maybe: the title starts with a tab but has a middle part, so the
    // controls must decide.
    auto parts = split(title, " | ");
    if (parts.size() < 2) return WindowPick::No;
    if (!is_teams_tab(parts.front())) return WindowPick::Yes;
    return parts.size() > 2 && parts.back() == "Microsoft Teams" ? WindowPick::Maybe
                                                                 : WindowPick::No;
  }
  return WindowPick::No;
}

bool is_call_window(std::string_view app, const AxWindow& window) {
  switch (pick(app, window.title)) {
    case WindowPick::Yes:
      return true;
    case WindowPick::No:
      return false;
    case WindowPick::Maybe:
      break;
  }
  // Only a Maybe window needs its element; a Yes or No stands on the title alone.
  if (!window.element) return false;
  return in_call(app, walk(*window.element, MAYBE_LIMIT)) == CallVerdict::InCall;
}

std::vector<std::vector<AxNode>> call_windows(std::string_view app,
                                              const std::vector<AxWindow>& windows) {
  std::vector<std::vector<AxNode>> out;
  // An accepted Maybe window is walked a second time, now with the larger limit, since the trial
  // walk may have been cut short.
  for (const AxWindow& w : windows)
    if (w.element && is_call_window(app, w)) out.push_back(walk(*w.element, TREE_LIMIT));
  return out;
}

std::vector<AxNode> window_nodes(std::string_view app, const std::vector<AxWindow>& windows) {
  std::vector<AxNode> out;
  for (auto& list : call_windows(app, windows))
    for (auto& n : list) out.push_back(std::move(n));
  return out;
}

// The whole trimmed text must equal a label: " Leave " matches "leave", but "Leave call" doesn't.
bool labelled(const AxNode& node, const Labels& labels) {
  auto hit = [&](std::string_view text) {
    const std::string t = util::to_lower(util::trim(text));
    return std::find(labels.begin(), labels.end(), t) != labels.end();
  };
  return hit(node.title) || hit(node.description);
}

// Expects the nodes of a single window, because the evidence must come together: a Zoom title in
// one window and a leave button in another prove nothing.
CallVerdict in_call(std::string_view app, const std::vector<AxNode>& nodes) {
  if (app == "Zoom") {
    if (nodes.empty()) return CallVerdict::NoCall;
    bool window = std::any_of(nodes.begin(), nodes.end(), [](const AxNode& n) {
      return n.role == "AXWindow" && zoom_meeting_title(n.title);
    });
    if (!window) return CallVerdict::NoCall;
    return any_control(nodes, ZOOM_END) ? CallVerdict::InCall : CallVerdict::NoCall;
  }
  if (app == "Microsoft Teams") {
    if (nodes.empty()) return CallVerdict::NoCall;
    if (any_control(nodes, TEAMS_HANG_UP)) return CallVerdict::InCall;
    bool controls = std::any_of(nodes.begin(), nodes.end(),
                                [](const AxNode& n) { return labelled(n, TEAMS_CONTROLS); });
    // "Leave" alone isn't enough; the same window must also show the meeting or calling controls.
    return controls && any_control(nodes, TEAMS_LEAVE) ? CallVerdict::InCall : CallVerdict::NoCall;
  }
  if (meet_browser(app)) {
    if (nodes.empty()) return CallVerdict::Unknown;
    bool page = std::any_of(nodes.begin(), nodes.end(), [](const AxNode& n) {
      return n.role == "AXWebArea" && meet_url(n.url);
    });
    // A browser window without a Meet page says nothing about a call, so it is Unknown, not
    // NoCall.
    if (!page) return CallVerdict::Unknown;
    return any_control(nodes, MEET_LEAVE) ? CallVerdict::InCall : CallVerdict::NoCall;
  }
  return CallVerdict::Unknown;
}

CallVerdict verdict(std::string_view app, const std::vector<AxWindow>& windows) {
  // The answer when no window is accepted: a Zoom window with some other title means NoCall, while
  // no windows at all, or only unrelated browser windows, leave it Unknown.
  const CallVerdict start =
      windows.empty() || meet_browser(app) ? CallVerdict::Unknown : CallVerdict::NoCall;
  auto lists = call_windows(app, windows);
  if (lists.empty()) return start;
  CallVerdict best = CallVerdict::Unknown;
  // Relies on the numeric order of CallVerdict: one InCall window outweighs any number of NoCall
  // ones.
  for (const auto& nodes : lists) best = std::max(best, in_call(app, nodes));
  return best;
}

// ---- Manual accessibility ----

void AxFlags::touch(std::int32_t pid) {
  on_.insert(pid);
  touched_.insert(pid);
}

// A pid survives the first sweep after its last touch and is returned by the next. Touch 7 and 8,
// sweep: nothing. Touch 7, sweep: 8 is returned and 7 stays on.
std::vector<std::int32_t> AxFlags::sweep() {
  std::vector<std::int32_t> out;
  for (std::int32_t pid : on_)
    if (!touched_.contains(pid)) out.push_back(pid);
  on_ = std::move(touched_);
  // A moved-from set has no guaranteed content, so it is emptied explicitly.
  touched_.clear();
  return out;
}

SharedFlags& shared_flags() {
  // Created on first use, because FLAGS is initialised during static start-up, and never deleted,
  // so it stays usable while other statics are destroyed.
  static auto* flags = new SharedFlags;
  return *flags;
}

// ---- Title hints ----

const std::vector<std::string_view> TITLE_STOP_WORDS = [] {
  // Words must be lower case and one space apart, including the space that ends each literal;
  // otherwise neighbours would fuse into one word. The views cut from it stay valid because a
  // literal lives as long as the program.
  constexpr std::string_view text =
      "microsoft teams zoom meet google chrome edge arc brave workplace meeting meetings call "
      "calls chat channel general profile the and for with from about into our your their this "
      "that all new not you are was has have can will may day days week weekly daily monthly "
      "quarterly annual sync catch review planning plan update updates standup stand intro "
      "introduction discussion session kickoff kick off demo check team project sprint notes "
      "agenda follow one two zero first next last time meetup workshop training interview retro "
      "retrospective status quick office hours monday tuesday wednesday thursday friday saturday "
      "sunday january february march april june july august september october november december";
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}();

namespace {

// Apostrophes and hyphens keep names such as "O'Brien" or "Anne-Marie" in one piece.
bool word_char(char32_t c) {
  return util::is_alphabetic_or_number(c) || c == U'\'' || c == U'\u2019' || c == U'-';
}

// A letter that upper-casing keeps and lower-casing changes: "A" to "Z" and every other
// upper-case letter, not a title-case one ("ǅ").
bool upper_case_letter(char32_t c) {
  if (c >= U'A' && c <= U'Z') return true;
  if (!util::is_letter(c)) return false;
  const std::string s = util::to_utf8(std::u32string(1, c));
  return util::to_upper(s) == s && util::to_lower(s) != s;
}

}  // namespace

// Keeps capitalised words of three or more characters that aren't stop words, Teams tabs or part
// of the application's name. "Weekly Budget Sync | Zürich" gives "Budget" and "Zürich".
std::vector<std::string> hints_from_title(std::string_view app, std::string_view title) {
  // Working in code points makes the length test count characters, not UTF-8 bytes.
  const std::u32string t = util::to_u32(title);
  const std::string app_lower = util::to_lower(app);
  // The pieces point into app_lower, so it has to be a named string that lives through the loop.
  const auto app_pieces = split(app_lower, " ");
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < t.size()) {
    if (!word_char(t[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < t.size() && word_char(t[i])) ++i;
    // Strips quotes and hyphens from the edges: "'Budget'-" becomes "Budget". A run made only of
    // such marks shrinks to length zero and is dropped by the length test.
    std::size_t a = start, b = i;
    while (a < b && !util::is_alphabetic_or_number(t[a])) ++a;
    while (b > a && !util::is_alphabetic_or_number(t[b - 1])) --b;
    if (b - a < 3) continue;
    const char32_t first = t[a];
    if (!upper_case_letter(first)) continue;
    const std::string word = util::to_utf8(t.substr(a, b - a));
    const std::string lower = util::to_lower(word);
    if (std::find(TITLE_STOP_WORDS.begin(), TITLE_STOP_WORDS.end(), lower) !=
        TITLE_STOP_WORDS.end())
      continue;
    if (std::any_of(TEAMS_TABS.begin(), TEAMS_TABS.end(),
                    [&](std::string_view tab) { return util::ascii_equal_ci(tab, word); }))
      continue;
    if (std::find(app_pieces.begin(), app_pieces.end(), lower) != app_pieces.end()) continue;
    // Duplicates are matched by exact spelling, so "Budget" and "BUDGET" both stay.
    if (std::find(out.begin(), out.end(), word) != out.end()) continue;
    out.push_back(word);
  }
  return out;
}

// Duplicates are removed only within one title; two windows with the same word give it twice.
std::vector<std::string> title_hints(std::string_view app, const std::vector<AxNode>& nodes) {
  std::vector<std::string> out;
  for (const AxNode& n : nodes)
    if (n.role == "AXWindow")
      for (auto& h : hints_from_title(app, n.title)) out.push_back(std::move(h));
  return out;
}

}  // namespace quill::platform::call_window
