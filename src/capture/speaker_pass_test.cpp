// The speaker pass: line clusters, the voice check, name votes and names over a scripted
// separation and a real "notes.db"; the job's clean-up and reports.
#include "capture/speaker_pass.h"

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "capture/recording.h"
#include "capture/test_world.h"
#include "util/log.h"

namespace quill::notes {
namespace {

namespace fs = std::filesystem;
using call_names::Person;
using call_names::Span;

// Sets just the stream and the times; of these the cluster functions read the times.
store::Line line(std::int64_t start, std::int64_t end, std::string stream = "system") {
  store::Line l;
  l.stream = std::move(stream);
  l.start_ms = start;
  l.end_ms = end;
  return l;
}

TEST(SpeakerClusters, OverlapThenNearestTurnByTable) {
  struct Case {
    const char* what;
    std::vector<SpeakerTurn> turns;
    store::Line line;
    std::optional<std::uint32_t> cluster;
  };
  // The first row compares 800 ms with 1,200. The second adds 1,200 and 400 for cluster 0, against
  // 800. In the tie both have 1,000 ms. The gaps are 2,500 ms for the turn in reach and 3,500 for
  // the one out of it, past the limit of 3,000.
  const std::vector<Case> cases = {
      {"more overlap wins", {{0, 1'800, 0}, {1'800, 5'000, 1}}, line(1'000, 3'000), 1u},
      {"overlap sums per cluster",
       {{0, 1'200, 0}, {1'200, 2'000, 1}, {2'000, 2'400, 0}},
       line(0, 2'400),
       0u},
      {"a tie goes to the cluster listed later",
       {{0, 2'000, 1}, {2'000, 5'000, 0}},
       line(1'000, 3'000),
       0u},
      {"nearest turn in reach", {{0, 1'000, 3}, {9'000, 9'500, 2}}, line(3'500, 4'000), 3u},
      {"out of reach", {{0, 1'000, 3}}, line(4'500, 5'000), std::nullopt},
      {"the first of equally near turns",
       {{0, 1'000, 1}, {3'000, 4'000, 0}},
       line(2'000, 2'000),
       1u},
      {"touching is no overlap but gap 0", {{0, 1'000, 4}}, line(1'000, 2'000), 4u},
  };
  for (const auto& c : cases) {
    std::vector<store::Line> lines{c.line};
    EXPECT_EQ(clusters_by_turns(c.turns, lines)[0], c.cluster) << c.what;
  }
}

TEST(SpeakerClusters, NeighboursFillTheRest) {
  // The gaps to the known lines are 4,000 and 4,000 ms for the second line, and 7,000 and 1,000
  // for the third.
  std::vector<store::Line> lines = {line(0, 1'000), line(5'000, 6'000), line(8'000, 9'000),
                                    line(10'000, 11'000)};
  std::vector<std::optional<std::uint32_t>> clusters = {0u, std::nullopt, std::nullopt, 1u};
  fill_from_neighbours(clusters, lines);
  // The second line is 4,000 ms from either side: the earlier line's; the third is nearer the
  // last.
  EXPECT_EQ(clusters, (std::vector<std::optional<std::uint32_t>>{0u, 0u, 1u, 1u}));
  // Without any known cluster there is nothing to copy, and both entries stay empty.
  std::vector<std::optional<std::uint32_t>> none(2);
  fill_from_neighbours(none, std::vector<store::Line>{line(0, 1), line(2, 3)});
  EXPECT_FALSE(none[0] || none[1]);
}

// A unit voice with the given cosines to the first two axes.
std::vector<float> voice_of(float a, float b) {
  // The third component brings the length to 1, so against the axis centroids used here the
  // cosines are simply a and b. The maximum keeps rounding from putting a negative number under
  // the root.
  return {a, b, std::sqrt(std::max(0.0f, 1.0f - a * a - b * b))};
}

TEST(SpeakerClusters, VoiceCheckByTable) {
  const std::vector<std::vector<float>> centroids = {{1, 0, 0}, {0, 1, 0}};
  struct Case {
    float own, other;
    std::uint32_t expected;
  };
  for (const auto& c : std::vector<Case>{{0.60f, 0.63f, 0},  // within the margin
                                         {0.60f, 0.70f, 1},
                                         {0.40f, 0.48f, 0},  // below the minimum cosine
                                         {0.10f, 0.90f, 1},
                                         {0.70f, 0.60f, 0}})
    EXPECT_EQ(voice_check(0, voice_of(c.own, c.other), centroids), c.expected)
        << c.own << " " << c.other;
}

TEST(NameVotes, ShareOfTheCountedTime) {
  const std::vector<SpeakerTurn> ten = {{0, 10'000, 0}};
  struct Case {
    const char* what;
    std::vector<SpeakerTurn> turns;
    std::vector<Span> spans;
    std::optional<std::string> name;
  };
  // In the overlap row 6,000 ms drop out, leaving 4,000 counted; Ada's 2,000 alone miss the 2,400
  // needed. In the clamped row Ada has 4,000 of 5,000 ms, and Bob's span shrinks to nothing at the
  // turn's end.
  const std::vector<Case> cases = {
      {"6 s against 3 s of 10", ten, {{"Ada", 0, 6'000}, {"Bob", 7'000, 10'000}}, "Ada"},
      {"6 s against 3.5 s", ten, {{"Ada", 0, 6'000}, {"Bob", 6'500, 10'000}}, std::nullopt},
      {"6 s alone of 11", {{0, 11'000, 0}}, {{"Ada", 0, 6'000}}, std::nullopt},
      {"overlapping spans count for nobody",
       ten,
       {{"Ada", 0, 8'000}, {"Bob", 2'000, 8'000}},
       std::nullopt},
      {"the user's own name never wins", ten, {{"Me", 0, 9'000}}, std::nullopt},
      {"spans outside the turn are clamped",
       {{5'000, 10'000, 0}},
       {{"Ada", 0, 9'000}, {"Bob", 12'000, 20'000}},
       "Ada"},
  };
  const std::vector<Person> people = {{"Ada", false}, {"Bob", false}, {"Me", true}};
  for (const auto& c : cases) {
    auto votes = name_votes(c.turns, c.spans, people);
    // One cluster gives one vote, with or without a winning name.
    ASSERT_EQ(votes.size(), 1u) << c.what;
    EXPECT_EQ(votes[0].name, c.name) << c.what;
  }
}

// Ada first wins both clusters, with 9,000 of 10,000 ms and 4,000 of 4,000. The comparison between
// clusters then takes her from the shorter one, which gets no other name instead.
TEST(NameVotes, ANameWonTwiceStaysWithTheLonger) {
  const std::vector<SpeakerTurn> turns = {{0, 10'000, 0}, {10'000, 14'000, 1}, {14'000, 20'000, 2}};
  const std::vector<Span> spans = {
      {"Ada", 0, 9'000}, {"Ada", 10'000, 14'000}, {"Bob", 14'000, 20'000}};
  // No participants are given, so no name is taken for the user's own.
  auto votes = name_votes(turns, spans, {});
  ASSERT_EQ(votes.size(), 3u);
  EXPECT_EQ(votes[0].name, "Ada");
  EXPECT_EQ(votes[0].name_ms, 9'000);
  EXPECT_FALSE(votes[1].name);
  EXPECT_EQ(votes[2].name, "Bob");
  // Equal times: neither keeps it.
  auto tied = name_votes(std::vector<SpeakerTurn>{{0, 4'000, 0}, {4'000, 8'000, 1}},
                         std::vector<Span>{{"Ada", 0, 8'000}}, {});
  EXPECT_FALSE(tied[0].name || tied[1].name);
}

// Writes a ramp from -16,000 to 15,984 in steps of 16 that repeats every 2,000 samples, low byte
// first. Any sample's value can thus be worked out from its index: the first is -16,000, or
// 0xC180, written as 0x80 0xC1.
void write_keep(const fs::path& path, std::size_t samples) {
  std::ofstream out(path, std::ios::binary);
  for (std::size_t i = 0; i < samples; ++i) {
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>((i % 2000) * 16 - 16000));
    out.put(char(v & 0xff));
    out.put(char(v >> 8));
  }
}

TEST(KeepFile, BlocksAndAnOddLastByte) {
  test::TempDir dir;
  const auto path = dir / "1-2.pcm";
  // With the byte added below, the file has 196,619 bytes: three full blocks and 11 bytes, the
  // last of which is half a sample.
  write_keep(path, 98'304 + 5);  // three blocks of 64 KiB and a little
  {
    std::ofstream more(path, std::ios::binary | std::ios::app);
    more.put(char(0x7f));
  }
  auto samples = read_keep_file(path);
  ASSERT_TRUE(samples) << samples.error();
  ASSERT_EQ(samples->size(), 98'309u);
  // A block holds 32,768 samples, so these are the first sample, both sides of the first block
  // edge, the last of the second block and the last of the file. A slip by one sample would change
  // the value.
  for (std::size_t i : {0u, 32'767u, 32'768u, 65'535u, 98'308u})
    EXPECT_EQ((*samples)[i], float(std::int16_t((i % 2000) * 16 - 16000)) / 32768.0f) << i;
  EXPECT_FALSE(read_keep_file(dir / "missing.pcm"));
}

// A meeting in a real store with a scripted separation.
struct PassRig {
  // Must stay declared before the keep path, which is built from its folder; members are
  // initialised in order of declaration.
  testing::World world;
  std::int64_t note = 0;
  fs::path keep = world.dir / "5-1.pcm";
  // Counts each request for a voice, including those that fail or find none. Tests use it to see
  // which lines got as far as the voice check.
  std::atomic<int> voice_calls{0};
  std::vector<std::int64_t> ids;

  PassRig() {
    note = *world.store->with([](store::NotesStore& s) { return s.create_note("Call", 0); });
    // One minute at 16 kHz, 960,000 samples. The scripted separation checks that all of them
    // arrive.
    write_keep(keep, 16 * 60'000);
  }
  std::int64_t add(const std::string& stream, std::int64_t start, std::int64_t end,
                   const std::string& text = "words") {
    auto id = world.store->with([&](store::NotesStore& s) {
      return s.add_segment(note, {stream, text, start, end, 1.0f});
    });
    ids.push_back(*id);
    return *id;
  }
  // Turns and centroids as given; the voice of a clip is looked up by its first sample.
  Separate separation(std::vector<SpeakerTurn> turns,
                      std::vector<std::vector<float>> centroids = {},
                      std::function<std::optional<std::vector<float>>(std::size_t)> voice = {}) {
    return [this, turns, centroids,
            voice](std::span<const float> samples) -> std::expected<Separation, std::string> {
      EXPECT_EQ(samples.size(), 16u * 60'000u);
      Separation s{turns, centroids, {}};
      // line_voice passes a part of these same samples, so the distance between the two pointers
      // is the index of the clip's first sample. A copied clip would break this lookup.
      const float* base = samples.data();
      s.voice = [this, voice, base](std::span<const float> clip)
          -> std::expected<std::optional<std::vector<float>>, std::string> {
        voice_calls++;
        // Without a scripted voice the embedder fails, as opposed to returning none; line_voice
        // treats the two differently in the log alone.
        if (!voice) return std::unexpected(std::string("no voice model"));
        return voice(std::size_t(clip.data() - base));
      };
      return s;
    };
  }
  SpeakerPassInput input(std::int64_t resume = 0, std::vector<Person> people = {},
                         std::vector<Span> spans = {}) {
    // Filled by position, so the values must keep the field order of SpeakerPassInput.
    return {world.store, note, keep, resume, std::move(people), std::move(spans)};
  }
  // Reads the note again at each call, so a check after the pass sees what the pass stored.
  store::Note read() { return *world.note(note); }
  // Gives none both for a line without a speaker and for an unknown id. The two lookups below work
  // the same way.
  std::optional<std::int64_t> speaker(std::int64_t line_id) {
    for (const auto& l : read().segments)
      if (l.id == line_id) return l.speaker;
    return std::nullopt;
  }
  std::optional<std::string> name(std::int64_t line_id) {
    for (const auto& l : read().segments)
      if (l.id == line_id) return l.name;
    return std::nullopt;
  }
  std::optional<std::string> suggestion(std::int64_t line_id) {
    for (const auto& l : read().segments)
      if (l.id == line_id) return l.suggestion;
    return std::nullopt;
  }
};

// The first line is in cluster 1, which becomes speaker 1; cluster 0 becomes speaker 2. The far
// line starts 20,000 ms after the last turn, well out of reach, and takes the cluster of the line
// ending at 9,500.
TEST(SpeakerPass, NumbersFollowFirstAppearanceAndSkipMicLines) {
  PassRig rig;
  auto a = rig.add("system", 1'000, 2'000);
  auto mic = rig.add("mic", 2'000, 3'000);
  auto b = rig.add("system", 6'000, 7'000);
  auto c = rig.add("system", 9'000, 9'500);
  auto far = rig.add("system", 30'000, 31'000);  // no turn in reach: its nearest line's
  auto r = speaker_pass(rig.input(), rig.separation({{0, 5'000, 1}, {5'000, 10'000, 0}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(rig.speaker(a), 1);
  EXPECT_EQ(rig.speaker(b), 2);
  EXPECT_EQ(rig.speaker(c), 2);
  EXPECT_EQ(rig.speaker(far), 2);
  EXPECT_FALSE(rig.speaker(mic));
  EXPECT_EQ(rig.voice_calls, 0);  // fewer than two centroids: no voice check
}

// The lines last 1,400, 1,600 and 2,000 ms, so the minimum length has to lie above the first and
// no higher than the second for this test to hold.
TEST(SpeakerPass, VoiceCheckOnlyForLongLines) {
  PassRig rig;
  // Both lines lie in cluster 0's turn; their voices say cluster 1.
  auto short_line = rig.add("system", 1'000, 2'400);
  auto long_line = rig.add("system", 3'000, 4'600);
  auto broken = rig.add("system", 5'000, 7'000);
  const std::vector<std::vector<float>> centroids = {{1, 0, 0}, {0, 1, 0}};
  auto r = speaker_pass(rig.input(), rig.separation({{0, 8'000, 0}, {8'000, 9'000, 1}}, centroids,
                                                    [](std::size_t at) {
                                                      // The line starting at 5,000 ms begins at sample
                                                      // 80,000. It gets no voice, yet its request is
                                                      // counted, which makes two calls with the long line.
                                                      if (at == 5'000 * 16)
                                                        return std::optional<std::vector<float>>();
                                                      // Cosine 0.2 to the line's own cluster and 0.9 to
                                                      // the other one, past both limits of the voice
                                                      // check.
                                                      return std::optional(voice_of(0.2f, 0.9f));
                                                    }));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(rig.speaker(short_line), 1);
  EXPECT_EQ(rig.speaker(long_line), 2);
  EXPECT_EQ(rig.speaker(broken), 1);  // no voice: keeps its cluster
  EXPECT_EQ(rig.voice_calls, 2);
}

// Shifted by 60,000, the turns cover 60,000-61,500 and 61,500-64,000, one new line each. The
// highest earlier number is 2, so the new speakers are 3 and 4.
TEST(SpeakerPass, AResumedNoteContinuesTheNumbering) {
  PassRig rig;
  auto old1 = rig.add("system", 1'000, 2'000);
  auto old2 = rig.add("system", 3'000, 4'000);
  ASSERT_TRUE(rig.world.store->with([&](store::NotesStore& s) {
    return s.set_speakers(rig.note, {{old1, 1}, {old2, 2}});
  }));
  auto fresh1 = rig.add("system", 60'500, 61'000);
  auto fresh2 = rig.add("system", 62'000, 63'000);
  // Turn times count from the keep file, which starts at the resume offset.
  auto r = speaker_pass(rig.input(60'000), rig.separation({{0, 1'500, 0}, {1'500, 4'000, 1}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(rig.speaker(old1), 1);
  EXPECT_EQ(rig.speaker(old2), 2);
  EXPECT_EQ(rig.speaker(fresh1), 3);
  EXPECT_EQ(rig.speaker(fresh2), 4);
}

// In the second turn Bob has 300 ms of the 10,000 counted, far from the 6,000 needed. Once the
// vote has used Ada and the user is left out, Bob is the single free name and speaker 2 the single
// unnamed speaker.
TEST(SpeakerPass, NamesFromVotesAndTheLastUnclaimedName) {
  PassRig rig;
  auto a = rig.add("system", 1'000, 9'000);
  auto b = rig.add("system", 11'000, 19'000);
  const std::vector<Person> people = {{"Ada", false}, {"Bob", false}, {"Me", true}};
  // Ada spoke all through the first turn; Bob only showed up briefly during the second, which is
  // too little for a vote, but he is the one speaking name left for the one unnamed speaker.
  const std::vector<Span> spans = {
      {"Ada", 0, 10'000}, {"Bob", 18'000, 18'300}, {"Me", 12'000, 13'000}};
  auto r = speaker_pass(rig.input(0, people, spans),
                        rig.separation({{0, 10'000, 0}, {10'000, 20'000, 1}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(rig.name(a), "Ada");
  EXPECT_EQ(rig.name(b), "Bob");
}

// There are no spans, so nobody is named outright. Both questions point at speaker 1, and the
// earlier hit settles the suggestion; Cy is passed over because that speaker already has one.
TEST(SpeakerPass, AnAddressedNameIsASuggestion) {
  PassRig rig;
  rig.add("mic", 1'000, 2'000, "What do you think, Bob?");
  auto answer = rig.add("system", 2'500, 4'000, "I agree");
  rig.add("mic", 5'000, 6'000, "And you, Cy?");
  auto later = rig.add("system", 6'500, 8'000, "Fine by me");  // same speaker: Bob stays
  const std::vector<Person> people = {{"Bob", false}, {"Cy", false}, {"Me", true}};
  auto r = speaker_pass(rig.input(0, people), rig.separation({{2'000, 9'000, 0}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(rig.name(answer));
  EXPECT_EQ(rig.suggestion(answer), "Bob");
  EXPECT_EQ(rig.suggestion(later), "Bob");
}

TEST(SpeakerPass, WithoutParticipantsEarlierSpeakerNamesAreCandidates) {
  PassRig rig;
  // An earlier meeting named a speaker "Dana".
  auto other = *rig.world.store->with([](store::NotesStore& s) { return s.create_note("Old", 0); });
  auto old = *rig.world.store->with([&](store::NotesStore& s) {
    return s.add_segment(other, {"system", "hi", 0, 1'000, 1.0f});
  });
  // The rename goes by speaker number, so the old line needs its number first.
  ASSERT_TRUE(rig.world.store->with([&](store::NotesStore& s) -> store::StoreResult<void> {
    if (auto r = s.set_speakers(other, {{old, 1}}); !r) return r;
    return s.rename_speakers(other, {{1, "Dana"}});
  }));
  rig.add("mic", 1'000, 2'000, "Dana, over to you");
  auto reply = rig.add("system", 2'500, 4'000, "Thanks");
  // With no participants given, the candidates come from the store, where the other note has left
  // Dana's name.
  ASSERT_TRUE(speaker_pass(rig.input(), rig.separation({{2'000, 5'000, 0}})));
  EXPECT_EQ(rig.suggestion(reply), "Dana");
}

// The failures sit at different stages: in the separation, at reading the note after a separation
// that worked, and at opening the file before the separation is called.
TEST(SpeakerPass, Failures) {
  PassRig rig;
  rig.add("system", 1'000, 2'000);
  auto failed = speaker_pass(rig.input(), [](std::span<const float>) {
    return std::expected<Separation, std::string>(std::unexpected(std::string("model broke")));
  });
  EXPECT_EQ(failed.error(), "model broke");
  auto gone = rig.input();
  gone.note_id = 999;
  EXPECT_EQ(speaker_pass(gone, rig.separation({})).error(), "the note is gone");
  auto no_file = rig.input();
  no_file.keep_file = rig.world.dir / "nothing.pcm";
  EXPECT_FALSE(speaker_pass(no_file, rig.separation({})));
}

// The job deletes the keep file on every path, writes its perf line and tells the interface.
TEST(SpeakerPassJob, KeepFileGoesOnEveryPath) {
  struct Case {
    const char* what;
    std::function<std::expected<Separation, std::string>()> outcome;
    bool warned;
  };
  // The success row returns no turns at all. Its line then gets no cluster, which the pass accepts
  // without an error. The last row throws, to reach the job's own catch.
  const std::vector<Case> cases = {
      {"success", [] { return std::expected<Separation, std::string>(Separation{}); }, false},
      {"failure",
       [] { return std::expected<Separation, std::string>(std::unexpected(std::string("no"))); },
       true},
      {"exception",
       []() -> std::expected<Separation, std::string> { throw std::runtime_error("boom"); }, true},
  };
  for (const auto& c : cases) {
    // Each case needs its own rig, as the job deletes the keep file.
    PassRig rig;
    rig.add("system", 1'000, 2'000);
    auto ctx = std::make_shared<TranscribeCtx>();
    ctx->live.emitter = TranscriptEmitter(rig.world.app.get(), {});
    util::LogCapture logs;
    SpeakerPassJob job;
    job.input = rig.input();
    // Holds the case by reference, which works because the job is run before the loop moves on.
    job.separate = [&c](std::span<const float>) { return c.outcome(); };
    job.ctx = ctx;
    job.clock = &rig.world.clock;
    job.queued = rig.world.clock.now();
    // Time passes between queueing and running but not during the pass, hence the 250.0 and 0.0 in
    // the expected line.
    rig.world.clock.advance(std::chrono::milliseconds(250));
    speaker_pass_job(std::move(job));
    EXPECT_FALSE(fs::exists(rig.keep)) << c.what;
    EXPECT_EQ(logs.contains("notes: speaker separation failed, lines stay Them:"), c.warned)
        << c.what;
    EXPECT_TRUE(logs.contains("perf: notes_speaker_pass queue_wait_ms=250.0 pass_ms=0.0"))
        << c.what;
    // One event with the note's id is expected in every case, the failures included.
    EXPECT_EQ(rig.world.app->events("note_updated"), std::vector<util::Json>{rig.note}) << c.what;
  }
}

}  // namespace
}  // namespace quill::notes
