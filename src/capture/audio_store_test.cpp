#include "capture/audio_store.h"

#include <fstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <sys/stat.h>

#include "capture/ogg_check.h"
#include "capture/test_tone.h"
#include "store/notes_store.h"
#include "support/audio_fixtures.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "util/thread.h"

namespace quill::audio_store {
namespace {

namespace fs = std::filesystem;
using testing::check_ogg;
using testing::expect_whole_pages;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Page {
  std::uint8_t flags = 0;
  std::int64_t granule = 0;
  std::uint32_t serial = 0;
  std::vector<std::string> packets;
};

// Reads the Ogg pages of a file (packets that end on the page).
std::vector<Page> pages(const std::string& data) {
  std::vector<Page> out;
  std::size_t at = 0;
  std::string carry;
  while (at + 27 <= data.size()) {
    EXPECT_EQ(data.substr(at, 4), "OggS");
    Page p;
    p.flags = static_cast<std::uint8_t>(data[at + 5]);
    std::memcpy(&p.granule, data.data() + at + 6, 8);
    std::memcpy(&p.serial, data.data() + at + 14, 4);
    const std::size_t segs = static_cast<std::uint8_t>(data[at + 26]);
    std::size_t body = at + 27 + segs;
    for (std::size_t i = 0; i < segs; ++i) {
      const std::size_t len = static_cast<std::uint8_t>(data[at + 27 + i]);
      carry += data.substr(body, len);
      body += len;
      if (len < 255) {
        p.packets.push_back(carry);
        carry.clear();
      }
    }
    at = body;
    out.push_back(std::move(p));
  }
  return out;
}

TEST(AudioWriter, EmptyRecordingHasBothHeadersAndEndsAtTheLookAhead) {
  test::TempDir dir;
  auto w = AudioWriter::open(dir / "1.opus");
  ASSERT_TRUE(w) << w.error();
  const int la = (*w)->lookahead();
  (*w)->finish();
  auto ps = pages(read_all(dir / "1.opus"));
  ASSERT_GE(ps.size(), 3u);
  // Identification header, alone on the first page.
  ASSERT_EQ(ps[0].packets.size(), 1u);
  EXPECT_EQ(ps[0].flags & 0x02, 0x02);
  EXPECT_EQ(ps[0].granule, 0);
  EXPECT_EQ(ps[0].serial, 1u);
  const std::string& head = ps[0].packets[0];
  ASSERT_EQ(head.size(), 19u);
  EXPECT_EQ(head.substr(0, 8), "OpusHead");
  EXPECT_EQ(head[8], 1);
  EXPECT_EQ(head[9], 1);
  std::uint16_t preskip = 0;
  std::uint32_t rate = 0;
  std::memcpy(&preskip, head.data() + 10, 2);
  std::memcpy(&rate, head.data() + 12, 4);
  EXPECT_EQ(preskip, 2 * la);
  EXPECT_EQ(rate, 24000u);
  EXPECT_EQ(head.substr(16, 3), std::string(3, '\0'));
  // Comment header, alone on the second page.
  ASSERT_EQ(ps[1].packets.size(), 1u);
  EXPECT_EQ(ps[1].granule, 0);
  EXPECT_EQ(ps[1].packets[0], std::string("OpusTags\x08\0\0\0larkwell\0\0\0\0", 24));
  // Silent packets up to the look-ahead; the last one ends the stream.
  std::size_t audio_packets = 0;
  for (std::size_t i = 2; i < ps.size(); ++i) audio_packets += ps[i].packets.size();
  EXPECT_EQ(audio_packets, std::max<std::size_t>(1, (la + 479) / 480));
  EXPECT_EQ(ps.back().flags & 0x04, 0x04);
  EXPECT_EQ(ps.back().granule, 2 * la);
}

TEST(AudioWriter, MixesWithSaturation) {
  struct Case {
    std::int16_t a, b, sum;
  } cases[] = {{30000, 10000, 32767}, {-30000, -10000, -32768}, {100, -300, -200}, {0, 0, 0}};
  for (auto c : cases) EXPECT_EQ(mix(c.a, c.b), c.sum) << c.a << " + " << c.b;
}

TEST(AudioWriter, MicAloneWaitsForTwoSecondsOfLeadAndLateSystemAudioIsDropped) {
  test::TempDir dir;
  auto w = AudioWriter::open(dir / "1.opus");
  ASSERT_TRUE(w);
  auto& writer = **w;
  writer.push(0, tone(48000));
  EXPECT_EQ(writer.written(), 0u);  // 2 s of lead is allowed
  writer.push(0, tone(480));
  EXPECT_EQ(writer.written(), 480u);
  // System audio for the stretch already written is dropped, so the streams stay aligned.
  writer.push(1, tone(480));
  EXPECT_EQ(writer.pushed(1), 480u);
  writer.push(1, tone(480));
  EXPECT_EQ(writer.written(), 960u);
}

// Decoding needs opusdec (opus-tools).
TEST(AudioWriter, DecodedLengthIsTheLongerStream) {
  test::TempDir dir;
  auto path = dir / "1.opus";
  auto w = AudioWriter::open(path);
  ASSERT_TRUE(w);
  (*w)->push(0, tone(36'000));
  (*w)->push(1, tone(30'000));
  (*w)->push(0, tone(1'234));
  (*w)->finish();
  ASSERT_EQ(test::run_program({"opusinfo", path.string()}), 0);
  auto wav = dir / "out.wav";
  ASSERT_EQ(
      test::run_program({"opusdec", "--quiet", "--rate", "48000", path.string(), wav.string()}), 0);
  auto data = read_all(wav);
  auto at = data.find("data");
  ASSERT_NE(at, std::string::npos);
  std::uint32_t bytes = 0;
  std::memcpy(&bytes, data.data() + at + 4, 4);
  EXPECT_EQ(bytes / 2, 2u * 37'234u);  // 48 kHz samples
}

// Silence codes to packets of a few bytes, which would fill a page only after 5 s: a page still
// ends after a second at the latest, so players and opusinfo see no high muxing delay.
TEST(AudioWriter, ALongSilenceIsPagedEverySecond) {
  test::TempDir dir;
  auto path = dir / "1.opus";
  auto w = AudioWriter::open(path);
  ASSERT_TRUE(w);
  const std::vector<std::int16_t> silence(24'000, 0);
  for (int i = 0; i < 30; ++i) {
    (*w)->push(0, silence);
    (*w)->push(1, silence);
  }
  (*w)->finish();
  const auto all = pages(read_all(path));
  ASSERT_GT(all.size(), 30u);
  for (std::size_t i = 3; i < all.size(); ++i)
    EXPECT_LE(all[i].granule - all[i - 1].granule, 48'000) << "page " << i;
  std::string out = test::run_capture("opusinfo " + path.string() + " 2>&1").value_or("");
  EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
}

// The disk fills during a recording: the file never holds part of a page, the writer says the
// audio isn't being saved, and when room comes back the pages kept meanwhile go in, so the file
// has no hole.
TEST(AudioWriter, AFullDiskLeavesWholePagesAndTheKeptPagesGoInWhenRoomReturns) {
  struct Case {
    const char* what;
    bool room_returns;
  } cases[] = {{"room returns", true}, {"the disk stays full", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    auto disk = test::SmallDisk::make(dir / "disk", 16 * 4096);
    ASSERT_TRUE(disk) << disk.error();
    const auto path = (*disk)->folder() / "1.opus";
    auto w = AudioWriter::open(path);
    ASSERT_TRUE(w) << w.error();
    auto& writer = **w;
    std::uint64_t pushed = 0;
    auto speak = [&](std::size_t samples) {
      for (std::size_t at = 0; at < samples; at += 4800) {
        writer.push(0, tone(4800));
        writer.push(1, tone(4800));
        pushed += 4800;
      }
    };
    while (writer.saving() && pushed < 600u * RATE) speak(4800);
    ASSERT_FALSE(writer.saving()) << "the disk never filled";
    expect_whole_pages(path, false);
    speak(5 * RATE);  // more while full: kept, not written
    EXPECT_FALSE(writer.saving());
    expect_whole_pages(path, false);
    if (c.room_returns) {
      ASSERT_TRUE((*disk)->grow(1 << 20));
      speak(5 * RATE);
      EXPECT_TRUE(writer.saving());
    }
    writer.finish();
    expect_whole_pages(path, c.room_returns);
    if (c.room_returns) {
      // Every sample pushed is in the file: the decoded length is the recorded length.
      const auto check = check_ogg(read_all(path));
      EXPECT_EQ(static_cast<std::uint64_t>(check.last_granule / 2 - writer.lookahead()), pushed);
    }
  }
}

// The disk stays full past what may wait in memory: the stream ends there, cleanly, and its
// last pages go in once there is room; later audio is not encoded.
TEST(AudioWriter, ADiskFullForLongEndsTheStreamAtWhatWaited) {
  test::TempDir dir;
  auto disk = test::SmallDisk::make(dir / "disk", 8 * 4096);
  ASSERT_TRUE(disk) << disk.error();
  const auto path = (*disk)->folder() / "1.opus";
  auto w = AudioWriter::open(path, 16 * 1024);
  ASSERT_TRUE(w) << w.error();
  auto& writer = **w;
  std::uint64_t pushed = 0;
  while (writer.saving() && pushed < 600u * RATE) {
    writer.push(0, tone(4800));
    pushed += 4800;
  }
  ASSERT_FALSE(writer.saving());
  const std::uint64_t full_at = writer.written();
  for (int i = 0; i < 200; ++i) writer.push(0, tone(4800));  // 40 s more
  const std::uint64_t ended_at = writer.written();
  EXPECT_GT(ended_at, full_at);
  EXPECT_LT(ended_at, full_at + 40u * RATE);  // it ended before the 40 s were through
  ASSERT_TRUE((*disk)->grow(1 << 20));
  for (int i = 0; i < 10; ++i) writer.push(0, tone(4800));  // the last pages go in
  EXPECT_FALSE(writer.saving());
  EXPECT_EQ(writer.written(), ended_at);
  writer.finish();
  expect_whole_pages(path, true);
  EXPECT_EQ(static_cast<std::uint64_t>(check_ogg(read_all(path)).last_granule / 2), ended_at);
}

// The disk is full when the recording ends: what is left waits as the file's tail, the stream's
// end among it, and the file meanwhile holds whole pages without the end-of-stream mark. Once
// there is room the tail goes in and the file is complete: every sample pushed is in it. A tail
// dropped before that leaves the file as it was, whole pages.
TEST(AudioWriter, AnEndTheFullDiskRefusedGoesInOnceThereIsRoom) {
  for (const bool room_returns : {true, false}) {
    SCOPED_TRACE(room_returns ? "room returns" : "dropped first");
    test::TempDir dir;
    auto disk = test::SmallDisk::make(dir / "disk", 16 * 4096);
    ASSERT_TRUE(disk) << disk.error();
    const auto path = (*disk)->folder() / "1.opus";
    auto w = AudioWriter::open(path);
    ASSERT_TRUE(w) << w.error();
    std::uint64_t pushed = 0;
    while ((*w)->saving() && pushed < 600u * RATE) {
      (*w)->push(0, tone(4800));
      (*w)->push(1, tone(4800));
      pushed += 4800;
    }
    ASSERT_FALSE((*w)->saving()) << "the disk never filled";
    const auto lookahead = (*w)->lookahead();
    auto tail = (*w)->finish();
    ASSERT_NE(tail, nullptr);
    EXPECT_GT(tail->bytes(), 0u);
    EXPECT_EQ(tail->disk_full(), (*disk)->mounted());
    EXPECT_FALSE(tail->write());  // still no room
    expect_whole_pages(path, false);
    if (!room_returns) {
      tail.reset();
      expect_whole_pages(path, false);
      continue;
    }
    ASSERT_TRUE((*disk)->grow(1 << 20));
    EXPECT_TRUE(tail->write());
    EXPECT_EQ(tail->bytes(), 0u);
    expect_whole_pages(path, true);
    EXPECT_EQ(static_cast<std::uint64_t>(check_ogg(read_all(path)).last_granule / 2 - lookahead),
              pushed);
  }
}

// A disk too full for the two headers: no file is left behind.
TEST(AudioWriter, AFileWhoseHeadersDontFitIsRemoved) {
  test::TempDir dir;
  auto disk = test::SmallDisk::make(dir / "disk", 4096);
  ASSERT_TRUE(disk) << disk.error();
  if (!(*disk)->mounted())
    GTEST_SKIP() << (*disk)->why_not_mounted()
                 << ", and a file-size limit leaves room in every new file";
  {
    std::ofstream filler((*disk)->folder() / "filler", std::ios::binary);
    filler << std::string(4096 - 40, 'x');
  }
  const auto path = (*disk)->folder() / "1.opus";
  auto w = AudioWriter::open(path);
  ASSERT_FALSE(w);
  EXPECT_FALSE(fs::exists(path));
}

TEST(AudioStore, NamesFollowTheResumesAndNeverTruncate) {
  test::TempDir dir;
  AudioStore store(dir / "audio", true);
  for (const char* expected : {"12.opus", "12-2.opus", "12-3.opus"}) {
    auto w = store.start(12);
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ((*w)->path().filename(), expected);
    (*w)->finish();
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "audio").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "audio" / "12.opus").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An existing file is refused by the exclusive create, whatever is in it.
  test::write_text(dir / "audio" / "13.opus", "keep me");
  EXPECT_FALSE(AudioWriter::open(dir / "audio" / "13.opus"));
  EXPECT_EQ(test::read_text(dir / "audio" / "13.opus"), "keep me");
  // A dangling link counts as taken and is left alone.
  fs::create_symlink(dir / "nowhere", dir / "audio" / "14.opus");
  EXPECT_EQ(first_free_name(dir / "audio", 14).filename(), "14-2.opus");
}

TEST(AudioStore, DeletesTheNoteAndExactlyItsFiles) {
  test::TempDir dir;
  auto notes = store::NotesStore::open(dir / "notes.db");
  ASSERT_TRUE(notes);
  auto id = notes->create_note("t", 1);
  ASSERT_TRUE(id);
  const auto n = std::to_string(*id);
  AudioStore store(dir / "audio", true);
  fs::create_directories(store.folder());
  std::vector<std::string> gone = {n + ".opus", n + "-2.opus", n + "-a.opus"};
  std::vector<std::string> kept = {n + "3.opus", "1" + n + ".opus", n + ".opus.tmp"};
  for (const auto& f : gone) test::write_text(store.folder() / f, "x");
  for (const auto& f : kept) test::write_text(store.folder() / f, "x");
  ASSERT_TRUE(store.delete_note(*notes, *id, true));
  for (const auto& f : gone) EXPECT_FALSE(fs::exists(store.folder() / f)) << f;
  for (const auto& f : kept) EXPECT_TRUE(fs::exists(store.folder() / f)) << f;
  auto note = notes->get_note(*id);
  ASSERT_TRUE(note);
  EXPECT_FALSE(note->has_value());
}

TEST(AudioStore, PurgeRemovesOnlyFilesOlderThanSevenDays) {
  test::TempDir dir;
  auto folder = dir / "audio";
  fs::create_directories(folder);
  const auto now = std::chrono::system_clock::now();
  auto set_age = [&](const std::string& name, std::chrono::seconds age) {
    test::write_text(folder / name, "x");
    auto t = std::chrono::duration_cast<std::chrono::seconds>((now - age).time_since_epoch());
    struct timespec times[2] = {{t.count(), 0}, {t.count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / name).c_str(), times, 0), 0);
  };
  set_age("old.opus", std::chrono::seconds(604801));
  set_age("week.opus", std::chrono::seconds(604800));
  set_age("six.opus", std::chrono::seconds(6 * 86400));
  // A time a whole second past `now` so that "week" has an age of exactly 7 days.
  purge(folder, std::chrono::system_clock::time_point(
                    std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch())));
  EXPECT_FALSE(fs::exists(folder / "old.opus"));
  EXPECT_TRUE(fs::exists(folder / "week.opus"));
  EXPECT_TRUE(fs::exists(folder / "six.opus"));
  purge(dir / "missing", now);  // nothing to list: nothing happens
}

TEST(AudioStore, HourlyPurgeEndsWithTheStore) {
  test::TempDir dir;
  util::FakeClock clock;
  auto store = std::make_shared<AudioStore>(dir / "audio", false);
  auto t = util::spawn_thread("purge", 0, [&clock, weak = std::weak_ptr<AudioStore>(store)] {
    purge_hourly(weak, std::chrono::hours(1), clock);
  });
  ASSERT_TRUE(t);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::hours(1));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  store.reset();
  clock.advance(std::chrono::hours(1));
  EXPECT_TRUE(t->join());
}

}  // namespace
}  // namespace quill::audio_store
