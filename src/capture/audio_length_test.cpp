#include "capture/audio_length.h"

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "capture/audio_store.h"
#include "capture/test_tone.h"
#include "support/temp_dir.h"

namespace quill::audio_store {
namespace {

namespace fs = std::filesystem;

// A file as the recorder writes it: `samples` of both streams at 24 kHz; finished or not.
void record(const fs::path& path, std::size_t samples, bool finish = true) {
  auto w = AudioWriter::open(path);
  ASSERT_TRUE(w) << w.error();
  for (std::size_t done = 0; done < samples; done += 4800) {
    const auto n = std::min<std::size_t>(4800, samples - done);
    (*w)->push(0, tone(n));
    (*w)->push(1, tone(n));
  }
  if (finish) (*w)->finish();
}

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The length comes from the file's last whole page: exact for a finished file, the last page
// that made it to disk for one cut short (a torn page or junk after it is skipped).
TEST(OpusLength, ReadsTheLastWholePage) {
  test::TempDir dir;
  record(dir / "done.opus", 24'000 * 47);
  EXPECT_EQ(opus_length_ms(dir / "done.opus"), 47'000);

  record(dir / "short.opus", 1'234);
  EXPECT_EQ(opus_length_ms(dir / "short.opus"), 51);  // 1234 samples at 24 kHz

  const std::string whole = bytes_of(dir / "done.opus");
  const auto last_page = whole.rfind("OggS");
  ASSERT_NE(last_page, std::string::npos);
  write_bytes(dir / "torn.opus", whole.substr(0, last_page + 40));
  const auto torn = opus_length_ms(dir / "torn.opus");
  ASSERT_TRUE(torn);
  EXPECT_LT(*torn, 47'000);
  EXPECT_GT(*torn, 45'000);
  write_bytes(dir / "junk.opus", whole.substr(0, last_page + 40) + std::string(300'000, 'x'));
  EXPECT_EQ(opus_length_ms(dir / "junk.opus"), torn);

  // Headers and nothing else yet: no sound. Not Ogg Opus at all: nothing.
  record(dir / "empty.opus", 0, false);
  EXPECT_EQ(opus_length_ms(dir / "empty.opus"), 0);
  write_bytes(dir / "zero.opus", "");
  EXPECT_EQ(opus_length_ms(dir / "zero.opus"), 0);
  write_bytes(dir / "text.opus", std::string(5000, 'x'));
  EXPECT_EQ(opus_length_ms(dir / "text.opus"), std::nullopt);
  EXPECT_EQ(opus_length_ms(dir / "missing.opus"), std::nullopt);
}

// A meeting's audio is its own files, written since it started: another meeting's files, or an
// older file under its name, are neither counted nor removed; only files without sound go.
TEST(OpusLength, RecoveryCountsAndRemovesOnlyTheMeetingsOwnFiles) {
  test::TempDir dir;
  const auto started = std::chrono::system_clock::now() - std::chrono::minutes(5);
  const std::int64_t started_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(started.time_since_epoch()).count();
  record(dir / "7.opus", 24'000 * 3);
  record(dir / "7-2.opus", 24'000 * 2);
  record(dir / "70.opus", 24'000 * 9);
  record(dir / "8.opus", 24'000 * 4);
  // Left by an earlier meeting of the same id.
  const auto before = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(dir / "8.opus", before);
  record(dir / "8-2.opus", 0, false);
  write_bytes(dir / "8-3.opus", "not audio");

  auto audio = orphan_audio(dir.path());
  EXPECT_EQ(audio.length_ms(7, started_ms), 5'000);
  EXPECT_EQ(audio.length_ms(8, started_ms), 0);
  EXPECT_EQ(audio.length_ms(9, started_ms), 0);

  audio.remove(8, started_ms);
  EXPECT_TRUE(fs::exists(dir / "8.opus"));     // older than the meeting
  EXPECT_FALSE(fs::exists(dir / "8-2.opus"));  // no sound
  EXPECT_TRUE(fs::exists(dir / "8-3.opus"));   // unreadable: left for the purge
  audio.remove(7, started_ms);
  for (const char* kept : {"7.opus", "7-2.opus", "70.opus"}) EXPECT_TRUE(fs::exists(dir / kept));
}

}  // namespace
}  // namespace quill::audio_store
