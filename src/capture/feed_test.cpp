#include <cstring>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "capture/test_world.h"
#include "support/audio_fixtures.h"

namespace quill::notes {
namespace {

using testing::tone;

struct FeedRig {
  util::FakeClock clock;
  std::shared_ptr<RecordingClock> rclock = std::make_shared<RecordingClock>(clock);
  StreamFeed feed;
  util::Receiver<Samples> worker;
  FeedRig() {
    auto [tx, rx] = util::make_channel<Samples>();
    feed.queue = std::move(tx);
    feed.clock = rclock;
    worker = std::move(rx);
  }
  std::vector<std::size_t> queued_sizes() {
    std::vector<std::size_t> out;
    while (auto b = worker.try_recv()) out.push_back(b->size());
    return out;
  }
};

TEST(StreamFeed, RefusesEmptyPausedAndMutedBuffers) {
  FeedRig rig;
  EXPECT_FALSE(rig.feed.push({}).taken);
  {
    std::lock_guard lock(rig.rclock->mutex);
    rig.rclock->pause_locked();
  }
  EXPECT_FALSE(rig.feed.push(tone(480)).taken);
  {
    std::lock_guard lock(rig.rclock->mutex);
    rig.rclock->resume_locked();
  }
  rig.feed.muted->store(true);
  EXPECT_FALSE(rig.feed.push(tone(480)).taken);
  EXPECT_EQ(rig.feed.pushed->load(), 0u);
  EXPECT_TRUE(rig.queued_sizes().empty());
  rig.feed.muted->store(false);
  EXPECT_TRUE(rig.feed.push(tone(480)).taken);
  EXPECT_EQ(rig.feed.pushed->load(), 480u);
}

TEST(StreamFeed, FillsTheLagOfAStreamMoreThanASecondBehind) {
  FeedRig rig;
  rig.feed.pushed->store(168'000);
  rig.clock.advance(std::chrono::seconds(10));
  auto r = rig.feed.push(tone(480));
  ASSERT_TRUE(r.taken);
  EXPECT_EQ(r.silence, 71'520u);
  EXPECT_EQ(rig.queued_sizes(), (std::vector<std::size_t>{24'000, 24'000, 23'520, 480}));
  EXPECT_EQ(rig.feed.pushed->load(), 240'000u);
  EXPECT_EQ(rig.feed.backlog->load(), 72'000u);

  // Within a second of the clock nothing is added.
  FeedRig near;
  near.feed.pushed->store(240'000 - 24'000 - 480);
  near.clock.advance(std::chrono::seconds(10));
  EXPECT_EQ(near.feed.push(tone(480)).silence, 0u);
}

TEST(StreamFeed, PausePaddingIsHandedOutOnce) {
  FeedRig rig;
  rig.feed.padded->store(1'000);
  EXPECT_EQ(rig.feed.push(tone(480)).silence, 1'000u);
  EXPECT_EQ(rig.feed.push(tone(480)).silence, 0u);
}

TEST(StreamFeed, SilentBuffersCountButDoNotSetTheSoundFlag) {
  FeedRig rig;
  ASSERT_TRUE(rig.feed.push(Samples(480, 0)).taken);
  EXPECT_FALSE(rig.feed.sound->load());
  EXPECT_EQ(rig.feed.pushed->load(), 480u);
  Samples one(480, 0);
  one[100] = 1;
  rig.feed.push(one);
  EXPECT_TRUE(rig.feed.sound->load());
}

TEST(StreamFeed, LevelKeepsThePeakUntilTaken) {
  FeedRig rig;
  rig.feed.push(tone(2400, 16000));
  rig.feed.push(tone(2400, 1000));
  const float peak = stream_level(rig.feed);
  EXPECT_NEAR(peak, 16000 / 32768.0 / std::sqrt(2.0), 0.01);
  EXPECT_EQ(stream_level(rig.feed), peak);  // nothing new: the last value
}

TEST(StreamFeed, KeepFileCarriesRemaindersOfThree) {
  test::TempDir dir;
  FeedRig rig;
  rig.feed.keep = std::make_shared<KeepSlot>();
  auto w = KeepWriter::open(dir / "diarize", 5, 1700);
  ASSERT_TRUE(w) << w.error();
  rig.feed.keep->writer.emplace(std::move(*w));
  const auto path = dir / "diarize" / "5-1700.pcm";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "diarize").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::size_t expected_pending[] = {1, 2, 0};
  for (int i = 0; i < 3; ++i) {
    rig.feed.push(tone(1000));
    EXPECT_EQ(rig.feed.keep->writer->pending(), expected_pending[i]);
  }
  ASSERT_TRUE(rig.feed.keep->writer->close());
  EXPECT_EQ(std::filesystem::file_size(path), 2000u * 2);  // 3,000 samples at 16 kHz
}

TEST(StreamFeed, SystemBytesBecomeSamplesAndReachTheFileAfterTheirSilence) {
  test::TempDir dir;
  FeedRig rig;
  auto slot = std::make_shared<audio_store::WriterSlot>();
  auto w = audio_store::AudioWriter::open(dir / "1.opus");
  ASSERT_TRUE(w);
  slot->writer = std::move(*w);
  // 7 bytes: three samples, the odd byte ignored.
  deliver_system_audio(rig.feed, slot, {1, 0, 2, 0, 3, 0, 9});
  EXPECT_EQ(rig.feed.pushed->load(), 3u);
  EXPECT_EQ(slot->writer->pushed(1), 3u);
  rig.clock.advance(std::chrono::seconds(10));
  deliver_system_audio(rig.feed, slot, testing::bytes_of(tone(480)));
  EXPECT_EQ(slot->writer->pushed(1), 240'000u);
  EXPECT_EQ(slot->writer->pushed(0), 0u);
}

TEST(StreamFeed, AudioForTimeAlreadyPaddedIsDroppedOldestFirst) {
  FeedRig rig;
  rig.clock.advance(std::chrono::seconds(10));
  // 2 s behind: padded up to the clock.
  auto first = rig.feed.push(tone(480));
  EXPECT_EQ(first.silence, 239'520u);
  EXPECT_EQ(first.dropped, 0u);
  rig.queued_sizes();
  // The rest of the backlog arrives at the same instant: older than the padding, dropped.
  Samples backlog = tone(4800);
  backlog.back() = 1234;
  auto late = rig.feed.push(backlog);
  EXPECT_TRUE(late.taken);
  EXPECT_EQ(late.dropped, 4800u);
  EXPECT_TRUE(rig.queued_sizes().empty());
  // Time moves on 100 ms and 150 ms arrive: the 50 ms ahead of the clock are the oldest.
  rig.clock.advance(std::chrono::milliseconds(100));
  auto next = rig.feed.push(Samples(backlog.end() - 3600, backlog.end()));
  EXPECT_EQ(next.dropped, 1200u);
  auto queued = rig.worker.try_recv();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->size(), 2400u);
  EXPECT_EQ(queued->back(), 1234);
  EXPECT_EQ(rig.feed.pushed->load(), 242'400u);
  // Never more than the padding: a stream that was never padded may run ahead.
  FeedRig fresh;
  EXPECT_EQ(fresh.feed.push(tone(4800)).dropped, 0u);
  EXPECT_EQ(fresh.feed.pushed->load(), 4800u);
}

// The other side's server stalls for 20 s and then hands over the 10 s it kept. The padding
// already stands for that time, so the backlog is dropped: the other side's later lines and the
// audio file stay on the recorded clock.
TEST(StreamFeed, AStalledStreamsBacklogKeepsLinesAndFileOnTheRecordedClock) {
  testing::Rig rig;
  auto id = rig.start();
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(testing::eventually([&] { return rig.has_sink(); }));
  const auto path = rig.c.rec->audio_slot->writer->path();
  constexpr std::size_t STEP = 2400;  // 100 ms
  const Samples quiet(STEP, 0);
  auto live = [&](int steps, const std::function<const Samples*(int)>& system) {
    for (int i = 0; i < steps; ++i) {
      rig.clock.advance(std::chrono::milliseconds(100));
      rig.send(MicAudio(quiet));
      if (const Samples* s = system(i)) {
        ASSERT_TRUE(rig.play_system(*s));
      }
    }
  };
  live(100, [&](int) { return &quiet; });  // 0-10 s
  live(200, [](int) { return nullptr; });  // 10-30 s: the other side stalls
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(rig.play_system(quiet));  // its backlog at once
  const Samples voice = tone(STEP, 8000);
  live(100, [&](int i) { return i >= 50 && i < 60 ? &voice : &quiet; });  // speech at 35-36 s
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& e : rig.app->events("transcript_segment"))
      if (e["stream"] == "system") return true;
    return false;
  }));
  const auto recorded = rig.c.rec->clock->recorded_ms();
  ASSERT_EQ(recorded, 40'000);
  for (const auto& f : rig.c.rec->feeds)
    EXPECT_EQ(f.pushed->load(), static_cast<std::uint64_t>(recorded) * SAMPLES_PER_MS);
  ASSERT_EQ(rig.stop(), *id);
  EXPECT_TRUE(rig.finished(*id));

  std::int64_t them = -1;
  for (const auto& e : rig.app->events("transcript_segment"))
    if (e["stream"] == "system") them = e["start_ms"].get<std::int64_t>();
  EXPECT_NEAR(double(them), 35'000.0, 200.0);
  // The decoded file is as long as the recorded time, within a frame.
  ASSERT_EQ(test::run_program({"opusinfo", path.string()}), 0);
  const auto wav = rig.dir / "out.wav";
  ASSERT_EQ(
      test::run_program({"opusdec", "--quiet", "--rate", "24000", path.string(), wav.string()}), 0);
  std::ifstream in(wav, std::ios::binary);
  const std::string data(std::istreambuf_iterator<char>(in), {});
  const auto at = data.find("data");
  ASSERT_NE(at, std::string::npos);
  std::uint32_t bytes = 0;
  std::memcpy(&bytes, data.data() + at + 4, 4);
  EXPECT_NEAR(double(bytes / 2), double(recorded) * SAMPLES_PER_MS, double(audio_store::FRAME));
}

TEST(StreamFeed, MicWorkerHearsTheEchoCancelledSignal) {
  FeedRig mic, sys;
  auto echo = std::make_shared<SharedEcho>(mic.clock);
  mic.feed.echo = sys.feed.echo = echo;
  mic.feed.role = EchoRole::Near;
  sys.feed.role = EchoRole::Far;
  auto raw = tone(2400);
  sys.feed.push(raw);
  EXPECT_GT(echo->canceller.far_pending(), 0u);
  mic.feed.push(raw);
  auto got = mic.worker.try_recv();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), raw.size());
  EXPECT_NE(*got, raw);  // processed (and 10 ms late), not the raw microphone samples
}

}  // namespace
}  // namespace quill::notes
