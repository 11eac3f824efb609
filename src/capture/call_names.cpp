// Participant names: the three window parsers, the timeline and the poller thread.
#include "capture/call_names.h"

#include <algorithm>
#include <array>

#include "capture/recording.h"
#include "util/ascii.h"
#include "util/clock.h"
#include "util/text.h"

namespace quill::call_names {

namespace {

bool has_person(const std::vector<Person>& people, std::string_view name) {
  return std::any_of(people.begin(), people.end(), [&](const Person& p) { return p.name == name; });
}

std::string join(std::span<const std::string> pieces) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += ", ";
    out += pieces[i];
  }
  return out;
}

// Strips status pieces from the end (compared in lower case) and returns them in the order
// stripped.
template <std::size_t N>
std::vector<std::string> strip_status(std::vector<std::string>& pieces,
                                      const std::array<std::string_view, N>& words) {
  // Stops at the first piece that isn't a status word, so a name with a comma in it survives: with
  // the Zoom words, "Doe, Jane, host, video on" leaves "Doe" and "Jane" and returns "video on",
  // "host". Callers put the name back together with join.
  std::vector<std::string> stripped;
  while (!pieces.empty()) {
    auto lower = util::to_lower(pieces.back());
    if (std::find(words.begin(), words.end(), lower) == words.end()) break;
    stripped.push_back(std::move(lower));
    pieces.pop_back();
  }
  return stripped;
}

bool has(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

constexpr std::array<std::string_view, 10> ZOOM_STATUS = {"host",
                                                          "co-host",
                                                          "video on",
                                                          "video off",
                                                          "speaking",
                                                          "audio muted",
                                                          "audio unmuted",
                                                          "active speaker",
                                                          "computer audio muted",
                                                          "computer audio unmuted"};

constexpr std::array<std::string_view, 14> TEAMS_STATUS = {
    "muted",      "unmuted",     "guest",        "speaking",   "attendee",
    "external",   "camera on",   "camera off",   "organizer",  "presenter",
    "unverified", "video is on", "video is off", "hand raised"};

constexpr std::string_view ZOOM_TILE = "video render ";

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         util::ascii_equal_ci(text.substr(0, prefix.size()), prefix);
}
constexpr std::string_view MEET_MORE = "More options for ";
constexpr std::string_view MEET_SPEAKING = " is speaking";
constexpr std::string_view MEET_YOU = " (You)";

}  // namespace

// Always returns at least one piece, since text without a separator is taken whole. Empty text
// gives one piece too, so callers have to check for an empty name themselves.
std::vector<std::string> collect_names(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    auto at = text.find(", ");
    out.push_back(util::trim(text.substr(0, at)));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 2);
  }
  return out;
}

Observation read_meet(std::span<const Node> nodes) {
  Observation obs;
  // Node order matters here: each web area switches this on or off for the nodes after it, up to
  // the next web area. Nodes ahead of the first one are ignored.
  bool inside = false;
  for (const auto& node : nodes) {
    if (node.role == "AXWebArea") inside = platform::call_window::meet_url(node.url);
    if (!inside) continue;
    for (const std::string* text : {&node.description, &node.title, &node.value}) {
      std::string_view t = *text;
      // The shorter of the two markers, " is speaking", is 12 bytes long, so nothing below that
      // can match. A text that is only the marker still passes and is caught by the empty-name
      // check.
      if (t.size() <= 11) continue;
      if (t.size() > 16 && t.starts_with(MEET_MORE)) {
        auto name = t.substr(MEET_MORE.size());
        // The user's own tile, or a tile without a name.
        if (name.ends_with(MEET_YOU) || name.empty()) continue;
        if (!has_person(obs.participants, name)) obs.participants.push_back({std::string(name)});
      } else if (t.ends_with(MEET_SPEAKING)) {
        auto name = t.substr(0, t.size() - MEET_SPEAKING.size());
        if (name.ends_with(MEET_YOU) || name.empty()) continue;
        // The same name can be added twice when both the description and the title carry it.
        // Timeline::observe copes, as the second one finds the span already open.
        obs.speaking.emplace_back(name);
      }
    }
  }
  return obs;
}

Observation read_zoom(std::span<const Node> nodes) {
  Observation obs;
  for (const auto& node : nodes) {
    // The title is looked at only when the description lacks the tile prefix, so one node counts
    // as one tile at most.
    const std::string* text = nullptr;
    if (starts_with_ascii_ci(node.description, ZOOM_TILE))
      text = &node.description;
    else if (starts_with_ascii_ci(node.title, ZOOM_TILE))
      text = &node.title;
    if (!text) continue;
    // Set before the name is checked, so even the user's own tile or a nameless one proves that
    // tiles can be read. The poller's Zoom access flag depends on this.
    obs.seen = true;
    auto pieces = collect_names(std::string_view(*text).substr(ZOOM_TILE.size()));
    auto stripped = strip_status(pieces, ZOOM_STATUS);
    auto name = join(pieces);
    if (name.empty()) continue;
    if (util::to_lower(name).ends_with(" (me)")) continue;
    // Speakers are not checked for duplicates, unlike participants: two speaking tiles with the
    // same name count as two, and the list is then cleared below.
    if (has(stripped, "speaking") || has(stripped, "active speaker")) obs.speaking.push_back(name);
    if (!has_person(obs.participants, name)) obs.participants.push_back({name});
  }
  // Zoom marks several tiles at times; then none of them is trusted.
  if (obs.speaking.size() > 1) obs.speaking.clear();
  return obs;
}

Observation read_teams(std::span<const Node> nodes) {
  Observation obs;
  for (const auto& node : nodes) {
    for (const std::string* text : {&node.description, &node.title}) {
      auto pieces = collect_names(*text);
      auto stripped = strip_status(pieces, TEAMS_STATUS);
      // No prefix marks a tile here, so a text counts only if it ends in a status word and has
      // something in front of it. "Chat" alone is skipped, and so is "muted" alone.
      if (stripped.empty() || pieces.empty()) continue;
      auto name = join(pieces);
      bool me = false;
      if (util::to_lower(name).ends_with(" (you)")) {
        // Cuts the six bytes of " (You)": "Ana Lee (You), muted" becomes "Ana Lee" with me set.
        // Unlike the other two parsers, this one keeps the user as a participant and possible
        // speaker.
        name.resize(name.size() - 6);
        me = true;
      }
      if (name.empty()) continue;
      if (!has_person(obs.participants, name)) obs.participants.push_back({name, me});
      if (has(stripped, "speaking") && !has(obs.speaking, name)) obs.speaking.push_back(name);
    }
  }
  return obs;
}

// App names must match exactly. For any other app the result is null, and poll then goes on with
// an empty observation plus the title hints.
Parser parser_for(std::string_view app) {
  if (app == "Arc" || app == "Brave" || app == "Google Chrome" || app == "Microsoft Edge")
    return &read_meet;
  if (app == "Zoom") return &read_zoom;
  if (app == "Microsoft Teams") return &read_teams;
  return nullptr;
}

bool needs_access_switch(std::string_view app) {
  return app == "Arc" || app == "Brave" || app == "Google Chrome" || app == "Microsoft Edge" ||
         app == "Microsoft Teams";
}

// Turns single looks into spans of speech. Someone heard at 1000 and 2000, silent at 3000 and
// heard again at 4000 gets the spans 1000-2000 and 4000-4000, so a speaker heard in one look only
// has a span of zero length. Participants are only ever added, and the first sighting of a name
// fixes its me flag.
void Timeline::observe(const Observation& obs, std::int64_t now_ms) {
  if (!started) {
    started = true;
    first_ms = now_ms;
  }
  if (obs.seen || !obs.participants.empty()) seen = true;
  for (const auto& p : obs.participants)
    if (!has_person(participants, p.name)) participants.push_back(p);
  std::vector<std::size_t> still;
  for (const auto& name : obs.speaking) {
    // The open list holds indices rather than pointers, because adding to spans can move its
    // elements.
    auto it = std::find_if(open.begin(), open.end(),
                           [&](std::size_t i) { return spans[i].name == name; });
    if (it != open.end()) {
      spans[*it].end_ms = now_ms;
      if (std::find(still.begin(), still.end(), *it) == still.end()) still.push_back(*it);
    } else {
      spans.push_back({name, now_ms, now_ms});
      open.push_back(spans.size() - 1);
      still.push_back(spans.size() - 1);
    }
  }
  // Whoever wasn't heard in this look drops out here. Their span keeps the end time of the last
  // look that heard them, and speaking again starts a new one.
  open = std::move(still);
}

store::CallPeople Timeline::to_store() const {
  store::CallPeople out;
  for (const auto& p : participants) out.people.push_back({p.name, p.me});
  for (const auto& s : spans) out.spans.push_back({s.name, s.start_ms, s.end_ms});
  return out;
}

WindowReader desktop_reader() {
  namespace cw = platform::call_window;
  WindowReader r;
  r.pid_of_app = [](const std::string& app) -> std::optional<int> { return cw::pid_of_app(app); };
  r.switch_on_access = [](const std::string&, int pid) { cw::switch_on_manual_accessibility(pid); };
  r.nodes = [](const std::string& app, int pid) {
    auto windows = cw::windows_of(pid);
    // A failed window listing is passed on as no nodes, so the poller sees an empty look and tries
    // again next round.
    if (!windows) return std::vector<Node>{};
    return cw::window_nodes(app, *windows);
  };
  r.title_hints = [](const std::string& app, const std::vector<Node>& nodes) {
    return cw::title_hints(app, nodes);
  };
  return r;
}

void StopFlag::set() {
  {
    // The flag changes under the mutex so that a sleeper can't test it, find it unset and then
    // miss the notify just before it blocks.
    std::lock_guard lock(mutex_);
    set_.store(true);
  }
  cv_.notify_all();
}

void StopFlag::sleep(util::Clock& clock, std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  clock.wait_for(lock, cv_, d, [this] { return set_.load(); });
}

// The limit is measured from the list's size at the start, so names added in earlier polls use up
// the same allowance. Names that are skipped, such as duplicates, cost nothing. The caller must
// hold the lock that guards the words.
void add_to_vocabulary(std::vector<std::string>& words, std::size_t words_at_start,
                       std::span<const std::string> names) {
  for (const auto& name : names) {
    if (words.size() >= words_at_start + MAX_ADDED_WORDS) return;
    if (name.empty() || name.find("->") != std::string::npos) continue;
    if (std::find(words.begin(), words.end(), name) != words.end()) continue;
    words.push_back(name);
  }
}

Timeline poll(PollArgs args) {
  Timeline timeline;
  util::Clock& clock = args.clock->clock();
  while (!args.stop->is_set()) {
    bool paused = false;
    std::int64_t recorded = 0;
    {
      // Both values are read under one lock so that they belong to the same moment. The lock is
      // released before the window is read or the thread sleeps, so the recording isn't held up by
      // either.
      std::lock_guard lock(args.clock->mutex);
      paused = args.clock->paused_locked();
      recorded = args.clock->recorded_ms_locked();
    }
    // A paused round leaves the timeline untouched. A span open before the pause is therefore
    // extended if the same person is speaking at the next look.
    if (paused) {
      args.stop->sleep(clock, POLL_EVERY);
      continue;
    }
    if (needs_access_switch(args.app) && args.reader.switch_on_access)
      args.reader.switch_on_access(args.app, args.pid);
    std::vector<Node> nodes;
    if (args.reader.nodes) nodes = args.reader.nodes(args.app, args.pid);
    Observation obs = args.parser ? args.parser(nodes) : Observation{};
    obs.hints.clear();
    if (args.reader.title_hints) obs.hints = args.reader.title_hints(args.app, nodes);

    // Hints go first, so they get the remaining vocabulary room ahead of the participants' names.
    std::vector<std::string> names = obs.hints;
    for (const auto& p : obs.participants) names.push_back(p.name);
    if (args.ctx) {
      std::lock_guard lock(args.ctx->options_mutex);
      add_to_vocabulary(args.ctx->options.words, args.words_at_start, names);
    }

    // Times follow recorded audio, not the wall clock, shifted by the resume offset: 5000 ms
    // recorded with an offset of 60000 is stored as 65000.
    const std::int64_t now_ms = recorded + args.resume_offset;
    timeline.observe(obs, now_ms);
    // Worked out afresh in each unpaused round, so the flag goes back to false as soon as a Zoom
    // tile is seen. The wait is counted from the first observation.
    if (args.zoom_access)
      args.zoom_access->store(args.zoom && !timeline.seen && timeline.started &&
                              now_ms - timeline.first_ms >= ZOOM_ACCESS_AFTER_MS);
    if (args.people) {
      // Built from the whole timeline, so people who have left stay listed, and the user is left
      // out. The list is prepared before locking, which keeps the lock short.
      std::vector<std::string> others;
      for (const auto& p : timeline.participants)
        if (!p.me) others.push_back(p.name);
      std::lock_guard lock(args.people->mutex);
      args.people->names = std::move(others);
    }
    args.stop->sleep(clock, POLL_EVERY);
  }
  return timeline;
}

}  // namespace quill::call_names
