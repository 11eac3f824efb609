/*
 * Runs the log set-up against temporary home folders and temporary streams, so neither the real
 * log nor the terminal is touched. Most tests fill a LogEnv with env_for, prepare files under
 * folder_of, call open_log and then look at the files, their modes or the captured text. One test
 * installs the log for the whole process and puts the earlier sinks back afterwards. The last two
 * check the folder choice and the level filter without opening a log.
 */
#include "app/log_setup.h"

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include "support/temp_dir.h"
#include "util/log.h"

namespace quill::app {
namespace {
namespace fs = std::filesystem;

// Stands in for standard output and error. The console sink keeps the raw FILE pointer, so a
// Streams is declared before the OpenedLog that uses it and is closed after it.
struct Streams {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  ~Streams() {
    std::fclose(out);
    std::fclose(err);
  }
  static std::string read(std::FILE* f) {
    // C requires a flush or a reposition between writing and reading one stream; the rewind also
    // makes each call return the whole text from the start.
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, f)) text.append(buf, n);
    return text;
  }
  std::string out_text() const { return read(out); }
  std::string err_text() const { return read(err); }
};

// Leaves XDG_STATE_HOME and NO_COLOR unset, so the log goes below the temporary HOME.
LogEnv env_for(const test::TempDir& home, Streams& s) {
  LogEnv env;
  env.home = home.path().string();
  env.bundle_id = "com.larkwell.quill";
  env.out = s.out;
  env.err = s.err;
  return env;
}

// Spelled out by hand instead of calling log_folder, so a changed location makes the tests fail.
fs::path folder_of(const test::TempDir& home) {
  return home.path() / ".local" / "state" / "com.larkwell.quill";
}

void write_bytes(const fs::path& file, std::size_t n) {
  fs::create_directories(file.parent_path());
  // The temporary stream closes at the end of the statement, so the size on disk is final when
  // this returns.
  std::ofstream(file, std::ios::binary) << std::string(n, 'x');
}

// Uses a logger of its own around the opened sinks, so neither the process-wide sinks nor
// log_filter take part.
void log_one_line(OpenedLog& log, const std::string& text) {
  spdlog::logger logger("larkwell_desktop::test", log.sinks.begin(), log.sinks.end());
  logger.warn(text);
  logger.flush();
}

TEST(LogSetup, RotatesOnlyAboveTheThreshold) {
  struct Case {
    std::size_t size;
    bool rotated;
  };
  for (const Case c : {Case{LOG_ROTATE_BYTES, false}, Case{LOG_ROTATE_BYTES + 1, true}}) {
    test::TempDir home;
    Streams s;
    const auto dir = folder_of(home);
    write_bytes(dir / "larkwell.log", c.size);
    auto log = open_log(env_for(home, s));
    ASSERT_TRUE(log.file) << s.err_text();
    EXPECT_EQ(fs::exists(dir / "larkwell.log.1"), c.rotated) << c.size;
    // Nothing has been logged yet: after a rotation the file is the empty one open_log created,
    // and without one it keeps its bytes because it is opened for appending.
    EXPECT_EQ(fs::file_size(dir / "larkwell.log"), c.rotated ? 0u : c.size) << c.size;
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(dir / "larkwell.log.1"), c.size);
    }
  }
}

TEST(LogSetup, RotationReplacesTheOlderFile) {
  test::TempDir home;
  Streams s;
  const auto dir = folder_of(home);
  write_bytes(dir / "larkwell.log.1", 10);
  write_bytes(dir / "larkwell.log", LOG_ROTATE_BYTES + 5);
  auto log = open_log(env_for(home, s));
  ASSERT_TRUE(log.file);
  // The size tells the two files apart: the 10 bytes of the older one are gone.
  EXPECT_EQ(fs::file_size(dir / "larkwell.log.1"), LOG_ROTATE_BYTES + 5);
}

TEST(LogSetup, FailedRenameFallsBackToStandardOutput) {
  test::TempDir home;
  Streams s;
  const auto dir = folder_of(home);
  write_bytes(dir / "larkwell.log", LOG_ROTATE_BYTES + 1);
  fs::create_directories(dir / "larkwell.log.1" / "inside");  // a folder can't be replaced
  auto log = open_log(env_for(home, s));
  EXPECT_FALSE(log.file);
  EXPECT_TRUE(s.err_text().starts_with("log file not opened: ")) << s.err_text();
  // The fallback must be a working sink, not just an empty `file`.
  log_one_line(log, "notes: hello");
  EXPECT_NE(s.out_text().find("notes: hello"), std::string::npos);
  // The old file was left as it was.
  EXPECT_EQ(fs::file_size(dir / "larkwell.log"), LOG_ROTATE_BYTES + 1);
}

TEST(LogSetup, ColourOnStandardOutputFollowsNoColor) {
  struct Case {
    std::optional<std::string> no_color;
    bool colour;
  };
  // An empty NO_COLOR counts as unset. The stream is a temporary file and not a terminal, so
  // colour in it shows that the mode is forced and not detected.
  for (const Case& c : {Case{std::nullopt, true}, Case{"", true}, Case{"1", false},
                        Case{"yes", false}}) {
    Streams s;
    LogEnv env;  // no HOME: the log goes to standard output without any message
    env.no_color = c.no_color;
    env.out = s.out;
    env.err = s.err;
    auto log = open_log(env);
    EXPECT_FALSE(log.file);
    log_one_line(log, "cloud: a line");
    const auto out = s.out_text();
    EXPECT_NE(out.find("cloud: a line"), std::string::npos);
    // These two characters begin an ANSI colour sequence.
    EXPECT_EQ(out.find("\x1b[") != std::string::npos, c.colour) << c.no_color.value_or("<unset>");
    EXPECT_EQ(s.err_text(), "");
  }
}

TEST(LogSetup, FileLinesCarryTimeLevelTargetAndMessageWithoutColour) {
  test::TempDir home;
  Streams s;
  auto env = env_for(home, s);
  env.no_color = "";  // colour would be on for standard output
  auto log = open_log(env);
  ASSERT_TRUE(log.file);
  log_one_line(log, "notes: could not save a segment: x");
  const auto text = test::read_text(*log.file);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  // The match starts at the space after the time, so it doesn't depend on the clock.
  EXPECT_NE(text.find(" warning larkwell_desktop::test: notes: could not save a segment: x\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("log_setup_test"), std::string::npos);  // no source file in a line
}

TEST(LogSetup, EachLineReachesTheFileAtOnce) {
  test::TempDir home;
  Streams s;
  auto log = open_log(env_for(home, s));
  ASSERT_TRUE(log.file);
  spdlog::logger logger("larkwell_desktop::test", log.sinks.begin(), log.sinks.end());
  // A logger made this way doesn't flush by itself at any level, so only the sink's own flush can
  // bring the line to the file.
  logger.info("startup: first");
  // No flush: the line must already be in the file.
  EXPECT_NE(test::read_text(*log.file).find("startup: first"), std::string::npos);
}

// Every line of the process goes to the file once the log is installed: a module's logger and a
// stray bare spdlog call alike.
TEST(LogSetup, InstalledLogTakesModuleAndStrayLines) {
  test::TempDir home;
  Streams s;
  // Must be created before install_log, which replaces the sinks it put in place; its empty list
  // below shows that they were replaced.
  util::LogCapture keep;  // puts the suite's sinks back at the end
  install_log(env_for(home, s));
  util::logger("dictation")->info("dictation: a module line");
  spdlog::warn("a stray line");
  const auto text = test::read_text(folder_of(home) / LOG_FILE_NAME);
  EXPECT_NE(text.find(" info larkwell_desktop::dictation: dictation: a module line\n"),
            std::string::npos)
      << text;
  // A bare spdlog call has no module, so its target is the plain program name.
  EXPECT_NE(text.find(" warning larkwell_desktop: a stray line\n"), std::string::npos) << text;
  EXPECT_TRUE(keep.lines().empty());
  EXPECT_EQ(s.out_text(), "");
}

TEST(LogSetup, MakesTheFolderAndFilesPrivate) {
  test::TempDir home;
  Streams s;
  // Everything starts with wider modes than wanted, so the checks below can't pass by accident.
  const auto dir = folder_of(home);
  write_bytes(dir / "larkwell.log.1", 3);
  fs::create_directories(dir / "sub");
  ::chmod(dir.c_str(), 0755);
  ::chmod((dir / "larkwell.log.1").c_str(), 0644);
  ::chmod((dir / "sub").c_str(), 0755);
  auto log = open_log(env_for(home, s));
  ASSERT_TRUE(log.file);
  auto mode = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Drops the file type bits and keeps the permissions.
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_EQ(mode(dir / "larkwell.log.1"), 0600u);
  EXPECT_EQ(mode(dir / "larkwell.log"), 0600u);
  // Only the folder and the regular files directly in it are changed, so a subfolder keeps its
  // mode.
  EXPECT_EQ(mode(dir / "sub"), 0755u);
}

TEST(LogSetup, StateHomeIsHonoured) {
  test::TempDir home;
  Streams s;
  auto env = env_for(home, s);
  env.xdg_state_home = (home.path() / "state").string();
  // HOME is set as well, so this also shows that an absolute XDG_STATE_HOME goes first and gets no
  // ".local" part.
  EXPECT_EQ(log_folder(env), home.path() / "state" / "com.larkwell.quill");
}

TEST(LogSetup, FilterKeepsOnnxRuntimeToWarnings) {
  EXPECT_EQ(log_filter("larkwell_desktop::notes"), spdlog::level::info);
  EXPECT_EQ(log_filter("ort"), spdlog::level::warn);
  EXPECT_EQ(log_filter("ort::session"), spdlog::level::warn);
  EXPECT_EQ(log_filter("larkwell_desktop::ort::session"), spdlog::level::warn);
  // Shares the first letters but has no "::" after them.
  EXPECT_EQ(log_filter("ortho"), spdlog::level::info);
}

}  // namespace
}  // namespace quill::app
