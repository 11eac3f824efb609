// Participant names: the parsers over node fixtures, the timeline, the vocabulary cap and the
// poller on a fake clock.
#include "capture/call_names.h"

#include <gtest/gtest.h>

#include "capture/call_state.h"
#include "capture/recording.h"
#include "capture/test_world.h"
#include "support/eventually.h"

namespace quill::call_names {
namespace {

using util::Json;

// Nodes from a JSON fixture: an array of objects with any of role, title, description, value,
// url and enabled.
std::vector<Node> nodes(std::string_view fixture) {
  // Each object becomes one node and the array order is kept, which matters to a parser that reads
  // nodes in sequence, as the Meet one does. A missing key gives an empty text, the way an absent
  // text looks in a real node.
  std::vector<Node> out;
  for (const auto& j : Json::parse(fixture)) {
    Node n;
    n.role = j.value("role", "");
    n.title = j.value("title", "");
    n.description = j.value("description", "");
    n.value = j.value("value", "");
    n.url = j.value("url", "");
    // A fixture has to say so when a node is disabled; without the key it counts as enabled.
    n.enabled = j.value("enabled", true);
    out.push_back(std::move(n));
  }
  return out;
}

// Drops the `me` flag and keeps the order, so a test can compare plain name lists and check the
// flag on its own.
std::vector<std::string> names_of(const std::vector<Person>& people) {
  std::vector<std::string> out;
  for (const auto& p : people) out.push_back(p.name);
  return out;
}

TEST(CollectNames, SplitsAtCommaSpaceAndTrims) {
  using V = std::vector<std::string>;
  // Only a comma followed by a space separates, so "Smith,John" below stays one piece. Empty
  // pieces are kept too: a trailing ", " yields a last empty piece, and an empty text yields one
  // empty piece rather than none.
  EXPECT_EQ(collect_names("Ada Lovelace, muted"), (V{"Ada Lovelace", "muted"}));
  EXPECT_EQ(collect_names(" Ada ,  host , "), (V{"Ada", "host", ""}));
  EXPECT_EQ(collect_names("Smith,John, video off"), (V{"Smith,John", "video off"}));
  EXPECT_EQ(collect_names(""), (V{""}));
  EXPECT_EQ(collect_names("a, , b"), (V{"a", "", "b"}));
}

// The fixture mixes title and description, upper and lower case, and a near miss: "video renderer
// Bob" is no tile because the prefix must end at the word "render". Status words are taken off the
// end only, so "Lovelace, Ada, host, speaking" leaves "Lovelace, Ada". The second Ada Lovelace
// tile adds no second participant.
TEST(ReadZoom, TilesWithStatusWords) {
  auto obs = read_zoom(nodes(R"([
    {"role": "AXWindow", "title": "Zoom Meeting"},
    {"description": "Video Render Ada Lovelace, computer audio muted, video off"},
    {"title": "video render Lovelace, Ada, host, speaking"},
    {"description": "VIDEO RENDER Grace Hopper (me), active speaker"},
    {"description": "video render , video on"},
    {"description": "video renderer Bob"},
    {"description": "video render Ada Lovelace, audio unmuted"}
  ])"));
  EXPECT_TRUE(obs.seen);
  // The user's own tile and a tile without a name are skipped; names keep inner commas.
  EXPECT_EQ(names_of(obs.participants),
            (std::vector<std::string>{"Ada Lovelace", "Lovelace, Ada"}));
  // The user's tile is left out instead of marked, so a Zoom observation has nobody flagged as the
  // user.
  for (const auto& p : obs.participants) EXPECT_FALSE(p.me);
  // Grace Hopper's tile is an active speaker too. If the user's own tile counted, there would be
  // two speakers and, as the next test shows, the list would come back empty.
  EXPECT_EQ(obs.speaking, (std::vector<std::string>{"Lovelace, Ada"}));
}

TEST(ReadZoom, SeveralSpeakersAreNotTrusted) {
  auto obs = read_zoom(nodes(R"([
    {"description": "video render Ada, active speaker"},
    {"description": "video render Bob, speaking"}
  ])"));
  // Two simultaneous speakers cost only the speaking list; both people remain participants.
  EXPECT_EQ(obs.participants.size(), 2u);
  EXPECT_TRUE(obs.speaking.empty());
  // No tile at all: nothing seen.
  EXPECT_FALSE(read_zoom(nodes(R"([{"title": "Zoom Meeting"}])")).seen);
}

// A node names a person only when a status word follows the name: "Bob Stone" alone could be any
// label, and "muted" alone has no name before it. Cy Young's title and description both match but
// give one participant and one speaker.
TEST(ReadTeams, NamesNeedAStatusWord) {
  auto obs = read_teams(nodes(R"([
    {"description": "Ada Lovelace, muted, organizer"},
    {"title": "Bob Stone"},
    {"description": "Grace Hopper (You), unmuted"},
    {"title": "Cy Young, Speaking", "description": "Cy Young, speaking, external"},
    {"description": "muted"},
    {"title": "Ada Lovelace, camera off, speaking"}
  ])"));
  ASSERT_EQ(obs.participants.size(), 3u);
  EXPECT_EQ(obs.participants[0], (Person{"Ada Lovelace", false}));
  // The "(You)" mark is cut from the name and turned into the flag, so unlike in Zoom the user
  // stays in the list.
  EXPECT_EQ(obs.participants[1], (Person{"Grace Hopper", true}));
  EXPECT_EQ(obs.participants[2], (Person{"Cy Young", false}));
  // Several speakers are kept, each once.
  EXPECT_EQ(obs.speaking, (std::vector<std::string>{"Cy Young", "Ada Lovelace"}));
  EXPECT_FALSE(obs.seen);
}

TEST(ReadMeet, OnlyInsideTheMeetPage) {
  const std::string origin(platform::call_window::MEET_ORIGIN);
  // The literal needs the J delimiter because texts such as "(You)" put a closing bracket right
  // before a quote, which would end a plain raw string early. Each web area decides about the
  // nodes after it: Eve comes before any page, Mallory follows a foreign one, and the second Meet
  // address lets nodes count again.
  auto obs = read_meet(nodes(R"J([
    {"role": "AXWindow", "title": "Meet - Weekly"},
    {"description": "More options for Eve (outside any page)"},
    {"role": "AXWebArea", "url": ")J" +
                             origin + R"J(/abc-defg-hij"},
    {"description": "More options for Ada Lovelace"},
    {"title": "More options for Grace Hopper (You)"},
    {"value": "Bob Stone is speaking"},
    {"description": "Grace Hopper (You) is speaking"},
    {"description": "Short text"},
    {"description": "More options for Ada Lovelace"},
    {"role": "AXWebArea", "url": "https://example.com/meet"},
    {"description": "More options for Mallory"},
    {"role": "AXWebArea", "url": ")J" +
                             origin + R"J(?authuser=0"},
    {"title": "Bob Stone is speaking"}
  ])J"));
  // Participants come from the "More options for" texts and speakers from "is speaking",
  // independently of each other. Bob Stone therefore speaks without being a participant, while the
  // user's own entries are dropped from both lists.
  EXPECT_EQ(names_of(obs.participants), (std::vector<std::string>{"Ada Lovelace"}));
  // Speaking names are not de-duplicated.
  EXPECT_EQ(obs.speaking, (std::vector<std::string>{"Bob Stone", "Bob Stone"}));
  EXPECT_FALSE(obs.seen);
}

TEST(ReadMeet, PageCheck) {
  const std::string o(platform::call_window::MEET_ORIGIN);
  struct Case {
    std::string url;
    bool meet;
  };
  // After the origin only the end of the address, "/", "?" or "#" may follow. A plain prefix test
  // would also accept "x/abc" or ".evil.example/abc", which belong to other hosts.
  for (const auto& c : std::vector<Case>{{o, true},
                                         {o + "/", true},
                                         {o + "/xyz-abcd-efg", true},
                                         {o + "?hs=1", true},
                                         {o + "#x", true},
                                         {o + "x/abc", false},
                                         {o + ".evil.example/abc", false},
                                         {"http" + o.substr(5), false},
                                         {"", false}})
    EXPECT_EQ(platform::call_window::meet_url(c.url), c.meet) << c.url;
}

TEST(Timeline, SpansAcrossGaps) {
  Timeline t;
  // Builds an observation without setting its `seen` flag, so the timeline's own flag checked
  // below must come from the participants and speakers it was given.
  auto said = [](std::vector<std::string> speaking, std::vector<Person> people = {}) {
    Observation o;
    o.participants = std::move(people);
    o.speaking = std::move(speaking);
    return o;
  };
  // Nobody speaks yet, but this first observation already fixes `first_ms`.
  t.observe(said({}, {{"Ada", false}, {"Me", true}}), 9'700);
  t.observe(said({"Ada"}), 10'000);
  // Ada's running span is extended to 10,300 and Bob's opens with equal start and end. "Me"
  // arrives without the flag here, to show that a later sighting does not overwrite the first.
  t.observe(said({"Ada", "Bob"}, {{"Me", false}, {"Bob", false}}), 10'300);
  t.observe(said({"Ada"}), 10'600);
  // A span ends at the last poll that saw the person speak, not at the one that missed them: Ada's
  // stays at 10,600 although the silence is noticed at 10,900. Speaking again at 20,000 opens a
  // new span.
  t.observe(said({}), 10'900);
  t.observe(said({"Ada"}), 20'000);
  EXPECT_TRUE(t.started);
  EXPECT_EQ(t.first_ms, 9'700);
  EXPECT_TRUE(t.seen);
  // The first appearance's flag stays.
  EXPECT_EQ(t.participants, (std::vector<Person>{{"Ada", false}, {"Me", true}, {"Bob", false}}));
  EXPECT_EQ(t.spans,
            (std::vector<Span>{
                {"Ada", 10'000, 10'600}, {"Bob", 10'300, 10'300}, {"Ada", 20'000, 20'000}}));
  // The index points at Ada's second span, the only one still running.
  EXPECT_EQ(t.open, (std::vector<std::size_t>{2}));
  auto rec = t.to_store();
  ASSERT_EQ(rec.people.size(), 3u);
  EXPECT_TRUE(rec.people[1].is_user);
  // The span still open is stored along with the closed ones.
  ASSERT_EQ(rec.spans.size(), 3u);
  EXPECT_EQ(rec.spans[0].end_ms, 10'600);
}

TEST(Vocabulary, CapOfFiftyAddedNames) {
  std::vector<std::string> words = {"Acme", "Quill", "foo -> bar"};
  std::vector<std::string> names = {"Acme", "a -> b", "", "Ada"};
  for (int i = 0; i < 60; ++i) names.push_back("Name" + std::to_string(i));
  // The three words present at the start do not count against the cap. "Acme", the rule-shaped
  // name and the empty one use up no place, so Ada and Name0 to Name48 make the 50 additions: 3 +
  // 50 = 53.
  add_to_vocabulary(words, 3, names);
  ASSERT_EQ(words.size(), 53u);
  // Known names are not added twice; a name shaped like a respelling rule is data only.
  EXPECT_EQ(words[3], "Ada");
  EXPECT_EQ(words.back(), "Name48");
  EXPECT_EQ(std::count(words.begin(), words.end(), "a -> b"), 0);
  // The cap holds across calls because it is measured from the same start count: 53 - 3 is already
  // 50, so Zed is refused.
  add_to_vocabulary(words, 3, std::vector<std::string>{"Zed"});
  EXPECT_EQ(words.size(), 53u);
}

// The poller on a fake clock with a scripted window.
struct PollRig {
  util::FakeClock clock;
  // Built from `clock`, which must therefore stay declared above it.
  std::shared_ptr<notes::RecordingClock> rclock = std::make_shared<notes::RecordingClock>(clock);
  std::shared_ptr<notes::TranscribeCtx> ctx = std::make_shared<notes::TranscribeCtx>();
  std::shared_ptr<notes::People> people = std::make_shared<notes::People>();
  std::shared_ptr<std::atomic<bool>> zoom_access = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<StopFlag> stop = std::make_shared<StopFlag>();
  // Guards `window` and `switched`, which the reader functions touch on the poller's thread.
  std::mutex mutex;
  std::vector<Node> window;
  std::atomic<int> reads{0};
  std::vector<int> switched;
  util::JoinHandle<Timeline> join;

  void set_window(std::vector<Node> n) {
    std::lock_guard lock(mutex);
    window = std::move(n);
  }
  // The first poll runs without any clock step, so a test sets its window and its word list before
  // calling this. The word count taken here is the base for the vocabulary cap.
  void start(const std::string& app, std::int64_t resume_offset = 0) {
    PollArgs args;
    args.app = app;
    args.parser = parser_for(app);
    args.pid = 4242;
    args.stop = stop;
    args.clock = rclock;
    args.ctx = ctx;
    args.words_at_start = ctx->options.words.size();
    args.zoom_access = zoom_access;
    args.people = people;
    args.resume_offset = resume_offset;
    args.zoom = app == "Zoom";
    args.reader.switch_on_access = [this](const std::string&, int pid) {
      std::lock_guard lock(mutex);
      switched.push_back(pid);
    };
    args.reader.nodes = [this](const std::string&, int) {
      std::lock_guard lock(mutex);
      reads++;
      return window;
    };
    args.reader.title_hints = [](const std::string&, const std::vector<Node>& ns) {
      std::vector<std::string> out;
      for (const auto& n : ns)
        if (n.role == "AXWindow" && n.title.starts_with("Hint ")) out.push_back(n.title.substr(5));
      return out;
    };
    // The reader functions hold a pointer to this rig, so a test has to call finish(), which joins
    // the thread, before the rig goes away.
    join = *util::spawn_with_result("test-names", 0, [args] { return poll(args); });
    ASSERT_TRUE(test::eventually([&] { return reads >= 1; }));
    // A read happens in the middle of a poll; only once the poller sleeps again are the names,
    // words and flags of that poll in place.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
  }
  // Moves the clock on and waits for the poll that follows.
  void step(std::chrono::milliseconds d = POLL_EVERY) {
    // Taken before the clock moves, or the read that follows could already be counted in it. The
    // read is awaited before the sleeper, since the poller still counts as asleep until it notices
    // the advance.
    const int before = reads;
    clock.advance(d);
    ASSERT_TRUE(test::eventually([&] { return reads > before; }));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
  }
  Timeline finish() {
    // The flag wakes the poller from its sleep, so no clock step is needed to end it.
    stop->set();
    auto t = join.join();
    EXPECT_TRUE(t);
    return t.value_or(Timeline{});
  }
  std::vector<std::string> people_now() {
    std::lock_guard lock(people->mutex);
    return people->names;
  }
};

TEST(Poll, ZoomAccessAfterTenSecondsWithoutTiles) {
  PollRig rig;
  rig.start("Zoom");
  EXPECT_FALSE(rig.zoom_access->load());
  rig.step(std::chrono::milliseconds(9'600));
  EXPECT_FALSE(rig.zoom_access->load());  // 9,600 ms after the first poll
  // 9,600 + 400 = 10,000 ms, which is ZOOM_ACCESS_AFTER_MS: reaching the limit is enough, it need
  // not be passed.
  rig.step(std::chrono::milliseconds(400));
  EXPECT_TRUE(rig.zoom_access->load());
  // Tiles turn it off again; Zoom's accessibility is never switched.
  rig.set_window(nodes(R"([{"description": "video render Ada, video off"}])"));
  rig.step();
  EXPECT_FALSE(rig.zoom_access->load());
  EXPECT_TRUE(rig.switched.empty());
  rig.finish();
}

TEST(Poll, TeamsPeopleVocabularyAndPause) {
  PollRig rig;
  rig.ctx->options.words = {"Acme"};
  rig.set_window(nodes(R"([
    {"role": "AXWindow", "title": "Hint Quarterly"},
    {"description": "Ada Lovelace, speaking"},
    {"description": "Grace Hopper (You), muted"}
  ])"));
  rig.start("Microsoft Teams", 60'000);
  // The published people leave out the user, yet the user's name does enter the vocabulary below,
  // after the title hint and in participant order.
  EXPECT_EQ(rig.people_now(), (std::vector<std::string>{"Ada Lovelace"}));
  EXPECT_EQ(rig.switched, (std::vector<int>{4242}));
  {
    std::lock_guard lock(rig.ctx->options_mutex);
    EXPECT_EQ(rig.ctx->options.words,
              (std::vector<std::string>{"Acme", "Quarterly", "Ada Lovelace", "Grace Hopper"}));
  }
  // A second poll sees Ada still speaking and extends her span by 300 ms.
  rig.step();
  {
    std::lock_guard lock(rig.rclock->mutex);
    rig.rclock->pause_locked();
  }
  // Paused for 5 s: the window is not read and the timeline does not move.
  const int reads = rig.reads;
  rig.clock.advance(std::chrono::seconds(5));
  ASSERT_TRUE(rig.clock.wait_for_sleepers(1));
  // The poller counts as asleep until it has seen the advance, so a read it must not make is
  // given real time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(rig.reads, reads);
  {
    std::lock_guard lock(rig.rclock->mutex);
    rig.rclock->resume_locked();
  }
  // Ada is gone from this window, so her span stays closed at its last sighting and Bob's begins.
  rig.set_window(nodes(R"([{"description": "Bob Stone, unmuted, speaking"}])"));
  rig.step();
  auto t = rig.finish();
  ASSERT_EQ(t.spans.size(), 2u);
  // Recorded time plus the resume offset; the pause is not in it.
  EXPECT_EQ(t.spans[0], (Span{"Ada Lovelace", 60'000, 60'300}));
  EXPECT_EQ(t.spans[1].name, "Bob Stone");
  EXPECT_GT(t.spans[1].start_ms, 60'300);
  // Counting the pause would put the start beyond 65,000, so this bound is what proves the 5 s
  // were left out.
  EXPECT_LT(t.spans[1].start_ms, 61'500);
  // Ada, Grace and Bob: people who leave the window remain participants.
  EXPECT_EQ(t.participants.size(), 3u);
}

TEST(Poll, FiftyFirstNameReachesPeopleButNotTheVocabulary) {
  PollRig rig;
  rig.ctx->options.words = {"Acme"};
  std::string fixture = "[";
  for (int i = 0; i < 51; ++i)
    fixture += (i ? "," : "") + std::string(R"({"description": "Person )") + std::to_string(i) +
               R"(, muted"})";
  rig.set_window(nodes(fixture + "]"));
  // One poll is enough here, as start() returns only after its results are in place.
  rig.start("Microsoft Teams");
  auto t = rig.finish();
  EXPECT_EQ(t.participants.size(), 51u);
  EXPECT_EQ(rig.people_now().size(), 51u);
  EXPECT_EQ(rig.people_now().back(), "Person 50");
  std::lock_guard lock(rig.ctx->options_mutex);
  // "Acme" plus 50 additions, Person 0 to Person 49. The cap limits the vocabulary alone, so
  // Person 50 is still in the timeline and the people list.
  EXPECT_EQ(rig.ctx->options.words.size(), 51u);
  EXPECT_EQ(rig.ctx->options.words.back(), "Person 49");
}

// Through the recording: the poller starts for the detected call application, the status
// shows its people, and the finished note keeps the participants with their spans.
TEST(Poll, ParticipantsReachTheStatusAndTheNote) {
  notes::testing::Rig rig;
  std::atomic<int> reads{0};
  rig.c.deps.call_windows.pid_of_app = [](const std::string& app) -> std::optional<int> {
    if (app == "Microsoft Teams") return 77;
    return std::nullopt;
  };
  rig.c.deps.call_windows.nodes = [&](const std::string&, int pid) {
    EXPECT_EQ(pid, 77);
    reads++;
    return nodes(R"([
      {"description": "Ada Lovelace, muted"},
      {"description": "Bob Stone, speaking"},
      {"description": "Grace Hopper (You), unmuted"}
    ])");
  };
  // The application's name is global and only matters while the recording starts. It is cleared
  // before the assertion, because a failed assertion leaves the test at once and would hand the
  // name to later tests.
  call_detect::set_call_app("Microsoft Teams");
  auto id = rig.start();
  call_detect::set_call_app(std::nullopt);
  ASSERT_TRUE(id);
  // The poller publishes the names a moment after its read: tick until the status has them.
  ASSERT_TRUE(test::eventually([&] {
    if (reads < 1) return false;
    rig.tick_at(1'000);
    const Json s = rig.status();
    return s.is_object() && s.contains("people") && !s["people"].empty();
  }));
  // The status leaves out the user, while the note below keeps all three with the user flagged.
  EXPECT_EQ(rig.status()["people"], Json::array({"Ada Lovelace", "Bob Stone"}));
  EXPECT_EQ(rig.status()["zoom_access"], false);
  rig.tick_at(25'000);  // long enough to be kept
  ASSERT_TRUE(rig.stop());
  ASSERT_TRUE(rig.finished(*id));
  auto note = rig.note(*id);
  ASSERT_TRUE(note);
  ASSERT_EQ(note->participants.size(), 3u);
  EXPECT_EQ(note->participants[1].name, "Bob Stone");
  EXPECT_TRUE(note->participants[1].spoke);
  EXPECT_TRUE(note->participants[2].me);
  EXPECT_FALSE(note->participants[0].spoke);
}

TEST(Poll, NoPollerWithoutAProcess) {
  notes::testing::Rig rig;
  rig.c.deps.call_windows.pid_of_app = [](const std::string&) { return std::optional<int>(); };
  call_detect::set_call_app("Microsoft Teams");
  auto id = rig.start();
  call_detect::set_call_app(std::nullopt);
  ASSERT_TRUE(id);
  // Without a process id the recording still starts, just with no poller. An unsupported
  // application likewise has no parser.
  EXPECT_FALSE(rig.c.rec->names);
  EXPECT_EQ(parser_for("Webex"), nullptr);
}

}  // namespace
}  // namespace quill::call_names
