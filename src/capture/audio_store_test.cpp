#include "capture/audio_store.h"

#include <fstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "store/notes_store.h"
#include "support/audio_fixtures.h"
#include "support/temp_dir.h"
#include "util/thread.h"

namespace quill::audio_store {
namespace {

namespace fs = std::filesystem;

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

std::vector<std::int16_t> tone(std::size_t n) {
  std::vector<std::int16_t> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::int16_t>(6000 * std::sin(i * 0.05));
  return s;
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
