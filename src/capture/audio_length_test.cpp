#include "capture/audio_length.h"

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capture/audio_store.h"
#include "capture/test_tone.h"
#include "store/notes_store.h"
#include "store/startup.h"
#include "support/temp_dir.h"
#include "util/files.h"
#include "util/log.h"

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

// Why a file can't be measured; empty when it can.
std::string why(const std::expected<std::int64_t, std::string>& length) {
  return length ? std::string() : length.error();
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

  // Headers and nothing else yet: no sound. Not Ogg Opus at all, or not there: why it can't be
  // measured, which is not 0.
  record(dir / "empty.opus", 0, false);
  EXPECT_EQ(opus_length_ms(dir / "empty.opus"), 0);
  write_bytes(dir / "zero.opus", "");
  EXPECT_EQ(opus_length_ms(dir / "zero.opus"), 0);
  write_bytes(dir / "text.opus", std::string(5000, 'x'));
  EXPECT_EQ(why(opus_length_ms(dir / "text.opus")), "it has no Ogg Opus header");
  write_bytes(dir / "torn-head.opus", whole.substr(0, 20));
  EXPECT_EQ(why(opus_length_ms(dir / "torn-head.opus")), "it has no Ogg Opus header");
  EXPECT_EQ(why(opus_length_ms(dir / "missing.opus")), "No such file or directory");
}

fs::file_time_type file_time_of_ms(std::int64_t unix_ms) {
  const auto system = std::chrono::system_clock::time_point(std::chrono::milliseconds(unix_ms));
  return fs::file_time_type::clock::from_sys(system);
}

// A meeting's audio is every file named for its id, whenever it was written (the clock of a file
// and the meeting's start may disagree by a little): summed, and unknown when one of them can't
// be measured; only files without sound are removed.
TEST(OpusLength, RecoveryTakesTheFilesNamedForTheMeeting) {
  test::TempDir dir;
  const std::int64_t started_ms = 1'700'000'000'000;
  record(dir / "7.opus", 24'000 * 3);
  record(dir / "7-2.opus", 24'000 * 2);
  record(dir / "70.opus", 24'000 * 9);
  record(dir / "8.opus", 24'000 * 4);
  fs::last_write_time(dir / "8.opus", file_time_of_ms(started_ms - 2));
  record(dir / "9.opus", 0, false);
  write_bytes(dir / "12.opus", "not audio");
  record(dir / "12-2.opus", 24'000);

  auto audio = orphan_audio(dir.path());
  util::LogCapture logs;
  EXPECT_EQ(audio.length_ms(7), 5'000);
  EXPECT_EQ(audio.length_ms(8), 4'000);
  EXPECT_EQ(audio.length_ms(9), 0);
  EXPECT_EQ(audio.length_ms(11), 0);  // no file at all
  EXPECT_EQ(audio.length_ms(12), std::nullopt);
  EXPECT_TRUE(
      logs.contains("notes: recovery: can't measure the audio 12.opus: it has no Ogg Opus "
                    "header"));

  audio.remove(9);
  EXPECT_FALSE(fs::exists(dir / "9.opus"));
  audio.remove(12);
  EXPECT_TRUE(fs::exists(dir / "12.opus"));  // can't be read: not known to be empty
  audio.remove(7);
  for (const char* kept : {"7.opus", "7-2.opus", "70.opus"}) EXPECT_TRUE(fs::exists(dir / kept));
}

// Start-up recovery against a real store and real files: a meeting whose audio can't be measured
// is kept (and says so), one that recorded nothing goes together with its audio, even when the
// file's time is a little before the meeting's start.
TEST(OpusLength, RecoveryKeepsWhatCantBeMeasuredAndLeavesNoOrphan) {
  test::TempDir dir;
  const fs::path folder = dir / "audio";
  fs::create_directories(folder);
  auto store = store::NotesStore::open(dir / "notes.db");
  ASSERT_TRUE(store) << store.error().text();
  const std::int64_t started_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count() -
                                  60'000;

  struct Case {
    const char* what;
    bool lines;
    // Writes the meeting's audio file.
    std::function<void(const fs::path&)> write;
    bool kept;
    const char* logged;
  };
  const std::string whole = [&] {
    record(dir / "sound.opus", 24'000 * 2);
    return bytes_of(dir / "sound.opus");
  }();
  std::vector<Case> cases = {
      {"killed 0.15 s after its start, headers only", false,
       [&](const fs::path& p) {
         record(p, 0, false);
         ASSERT_EQ(fs::file_size(p), 99u);
         fs::last_write_time(p, file_time_of_ms(started_ms - 2));
       },
       false, "with nothing recorded, deleted"},
      {"corrupt header, no lines", false,
       [&](const fs::path& p) {
         std::string bytes = whole;
         bytes.replace(0, 8, "NotOggS!");
         write_bytes(p, bytes);
       },
       true, "without lines, kept: its audio can't be measured"},
      {"torn in its first page, with lines", true,
       [&](const fs::path& p) { write_bytes(p, whole.substr(0, 30)); }, true,
       "closed at 4000 ms (lines to 4000 ms, its audio can't be measured)"},
  };
  if (::geteuid() != 0) {
    cases.push_back({"unreadable for its owner", false,
                     [&](const fs::path& p) {
                       write_bytes(p, whole);
                       fs::permissions(p, fs::perms::none);
                     },
                     true, "without lines, kept: its audio can't be measured"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto id = store->create_note("Meeting", started_ms);
    ASSERT_TRUE(id) << id.error().text();
    if (c.lines) {
      auto line = store->add_segment(*id, store::NewLine{"mic", "hello there", 1'000, 4'000, 1.0f});
      ASSERT_TRUE(line) << line.error().text();
    }
    const fs::path file = folder / (std::to_string(*id) + ".opus");
    c.write(file);

    util::LogCapture logs;
    auto closed = store->close_orphans({}, orphan_audio(folder));
    ASSERT_TRUE(closed) << closed.error().text();
    auto note = store->get_note(*id);
    ASSERT_TRUE(note);
    ASSERT_EQ(note->has_value(), c.kept);
    EXPECT_EQ(fs::exists(file), c.kept);
    EXPECT_TRUE(logs.contains(fmt::format("notes: recovery: note {} left recording", *id)));
    EXPECT_TRUE(logs.contains(c.logged)) << c.logged;
    if (c.kept) {
      EXPECT_EQ((*note)->summary.status, "ready");
      EXPECT_EQ(*closed, std::vector<std::int64_t>{*id});
      EXPECT_TRUE(logs.contains(fmt::format("can't measure the audio {}.opus", *id)));
      fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
      fs::remove(file);
    }
  }
}

// Gives up the rights that let root read any folder, so that this process lists a folder as its
// owner bits say (per thread: call it in a process of one thread).
bool read_as_owner() {
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &head, data) != 0) return false;
  data[0].effective &= ~(CAP_TO_MASK(CAP_DAC_OVERRIDE) | CAP_TO_MASK(CAP_DAC_READ_SEARCH));
  return ::syscall(SYS_capset, &head, data) == 0;
}

// Start-up recovery of a meeting left recording with sound in its audio and no line yet, when
// the audio folder can't be listed: the meeting stays (its audio is not known to be empty, and
// deleting it would leave the audio behind once the folder is back) and one line says which
// folder and why. Only a folder that doesn't exist means nothing was recorded. Each case runs in
// a child process that reads as the folder's owner, so a folder nobody may read fails as root.
TEST(OpusLength, RecoveryKeepsTheMeetingWhenTheAudioFolderCantBeListed) {
  test::TempDir dir;
  const fs::path recorded = dir / "recorded";
  fs::create_directories(recorded);
  auto store = store::NotesStore::open(dir / "notes.db");
  ASSERT_TRUE(store) << store.error().text();

  struct Case {
    const char* what;
    // Makes the folder recovery looks at, given the folder holding the meeting's audio.
    std::function<fs::path(const fs::path&)> fault;
    const char* why;  // empty: the folder doesn't exist, the empty meeting goes
  };
  const std::vector<Case> cases = {
      {"a file in its place",
       [&](const fs::path&) {
         write_bytes(dir / "file", "x");
         return dir / "file";
       },
       "Not a directory"},
      {"a file in place of the folder it's in",
       [&](const fs::path&) {
         write_bytes(dir / "data", "x");
         return dir / "data" / "audio";
       },
       "Not a directory"},
      {"a dangling link in its place, as with a disk not mounted",
       [&](const fs::path&) {
         fs::create_symlink(dir / "unmounted" / "audio", dir / "link");
         return dir / "link";
       },
       "No such file or directory"},
      {"a dangling link in place of the folder it's in",
       [&](const fs::path&) {
         fs::create_symlink(dir / "unmounted", dir / "mount");
         return dir / "mount" / "audio";
       },
       "No such file or directory"},
      {"no right to list it",
       [&](const fs::path& audio) {
         fs::permissions(audio, fs::perms::none);
         return audio;
       },
       "Permission denied"},
      {"doesn't exist", [&](const fs::path&) { return dir / "never-made"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int64_t started_ms = 1'700'000'000'000;
    auto id = store->create_note("Meeting", started_ms);
    ASSERT_TRUE(id) << id.error().text();
    const fs::path audio = recorded / std::to_string(*id);
    fs::create_directories(audio);
    const fs::path file = audio / (std::to_string(*id) + ".opus");
    if (*c.why) record(file, 24'000 * 22, false);  // killed before it finished
    const fs::path looked_at = c.fault(audio);

    const fs::path log = dir / "log";
    const pid_t child = ::fork();
    if (child == 0) {
      if (!read_as_owner()) ::_exit(3);
      int code = 2;
      {
        auto opened = store::NotesStore::open(dir / "notes.db");
        if (opened) {
          util::LogCapture logs;
          code = opened->close_orphans({}, orphan_audio(looked_at)) ? 0 : 1;
          std::string text;
          for (const auto& line : logs.lines()) text += line + "\n";
          write_bytes(log, text);
        }
      }
      ::_exit(code);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const std::string logged = bytes_of(log);
    fs::permissions(audio, fs::perms::owner_all);

    auto note = store->get_note(*id);
    ASSERT_TRUE(note) << note.error().text();
    if (*c.why) {
      EXPECT_TRUE(fs::exists(file));
      EXPECT_TRUE(note->has_value()) << logged;
      if (note->has_value()) {
        EXPECT_EQ((*note)->summary.status, "ready");
      }
      EXPECT_NE(logged.find(fmt::format("notes: recovery: can't list the audio folder {}: {}",
                                        looked_at.string(), c.why)),
                std::string::npos)
          << logged;
      EXPECT_NE(
          logged.find(fmt::format(
              "note {} left recording without lines, kept: its audio can't be measured", *id)),
          std::string::npos)
          << logged;
      EXPECT_EQ(logged.find("nothing recorded"), std::string::npos) << logged;
    } else {
      EXPECT_FALSE(note->has_value()) << logged;
      EXPECT_NE(
          logged.find(fmt::format("note {} left recording with nothing recorded, deleted", *id)),
          std::string::npos)
          << logged;
      EXPECT_EQ(logged.find("can't list"), std::string::npos) << logged;
    }
    // Out of the way of the next case.
    if (note->has_value()) {
      ASSERT_TRUE(store->delete_note(*id, true));
    }
  }
}

// A meeting that start-up recovery kept because its audio folder couldn't be read (a disk not
// mounted: a dangling link in its place) has no known length: it lists as unknown, never as 0,
// and one with lines as long as its lines. At a later start with the folder back both are
// measured from their audio; a start in between, the folder still missing, changes nothing.
TEST(OpusLength, AMeetingKeptForAnUnreadableFolderIsMeasuredOnceTheFolderIsBack) {
  test::TempDir dir;
  const fs::path disk = dir / "disk";
  fs::create_symlink(disk / "audio", dir / "audio");
  const fs::path staged = dir / "staged";
  fs::create_directories(staged);
  auto lock = util::FileLock::take(dir / "quill.lock");
  ASSERT_TRUE(lock);
  const std::int64_t started_ms = 1'700'000'000'000;
  std::int64_t alone = 0;
  std::int64_t talked = 0;
  {
    auto store = store::NotesStore::open(dir / "notes.db");
    ASSERT_TRUE(store) << store.error().text();
    alone = *store->create_note("Audio only", started_ms);
    talked = *store->create_note("Talked", started_ms + 100'000);
    ASSERT_TRUE(store->add_segment(talked, store::NewLine{"mic", "hello there", 1'000, 4'000, 1}));
  }
  record(staged / fmt::format("{}.opus", alone), 24'000 * 22);
  record(staged / fmt::format("{}.opus", talked), 24'000 * 9, false);  // killed before the end
  const auto talked_ms = opus_length_ms(staged / fmt::format("{}.opus", talked));
  ASSERT_TRUE(talked_ms && *talked_ms > 4'000) << why(talked_ms);

  // One start of the program: its store opened, then recovered.
  const auto start = [&] {
    auto store = store::NotesStore::open(dir / "notes.db");
    EXPECT_TRUE(store) << store.error().text();
    store::NotesToRewrite rewrite;
    store::recover_notes(*store, rewrite, orphan_audio(dir / "audio"), *lock);
    std::map<std::int64_t, util::Json> listed;
    auto notes = store->list_notes();
    EXPECT_TRUE(notes);
    for (const auto& n : *notes) listed[n.id] = n.to_json()["duration_s"];
    auto ended = store->connection().query_column<std::optional<std::int64_t>>(
        "SELECT ended_at FROM notes ORDER BY id");
    EXPECT_TRUE(ended);
    return std::tuple(listed, *ended, rewrite.ids);
  };
  {
    util::LogCapture logs;
    auto [listed, ended, rewrite] = start();
    EXPECT_TRUE(logs.contains(
        fmt::format("notes: recovery: can't list the audio folder {}", (dir / "audio").string())));
    EXPECT_EQ(listed[alone], util::Json());  // unknown, not 0
    EXPECT_EQ(listed[talked], 4);
    EXPECT_EQ(ended, (std::vector<std::optional<std::int64_t>>{std::nullopt, std::nullopt}));
    EXPECT_EQ(rewrite, (std::vector<std::int64_t>{alone, talked}));
  }
  {
    util::LogCapture logs;
    auto [listed, ended, rewrite] = start();
    EXPECT_EQ(logs.count("its audio still can't be measured, tried again next start"), 2u);
    EXPECT_EQ(listed[alone], util::Json());
    EXPECT_EQ(listed[talked], 4);
    EXPECT_TRUE(rewrite.empty());
  }
  fs::create_directories(disk);
  fs::rename(staged, disk / "audio");
  {
    util::LogCapture logs;
    auto [listed, ended, rewrite] = start();
    EXPECT_TRUE(logs.contains(fmt::format("notes: recovery: note {} measured at 22000 ms", alone)))
        << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(listed[alone], 22);
    EXPECT_EQ(listed[talked], *talked_ms / 1000);  // its last whole page
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[0], started_ms + 22'000);
    EXPECT_EQ(ended[1], started_ms + 100'000 + *talked_ms);
    EXPECT_TRUE(rewrite.empty());  // their notes were written at the first start
  }
  {
    util::LogCapture logs;
    start();
    EXPECT_FALSE(logs.contains("measured"));
  }
}

}  // namespace
}  // namespace quill::audio_store
