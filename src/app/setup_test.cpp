// The setup step on the headless shell: what it registers, the settings it reads and writes at
// start, the voice shortcuts, the data folders, and the after-show work.
#include "app/setup.h"

#include <fstream>

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/desktop.h"
#include "capture/audio_store.h"
#include "capture/notes.h"
#include "cloud/api.h"
#include "cloud/auth.h"
#include "commands/dispatcher.h"
#include "commands/voice_commands.h"
#include "config/app_config.h"
#include "desktop/tray.h"
#include "dictation/event.h"
#include "dictation/system_os.h"
#include "dictation/voice_shortcuts.h"
#include "engine/stt.h"
#include "knowledge/kb.h"
#include "knowledge/model.h"
#include "metrics/launch.h"
#include "metrics/sink.h"
#include "shell/components.h"
#include "shell/headless.h"
#include "store/dictionary.h"
#include "store/history.h"
#include "store/notes_store.h"
#include "store/shared_store.h"
#include "store/startup.h"
#include "support/eventually.h"
#include "support/private_home.h"
#include "support/temp_dir.h"
#include "util/log.h"

namespace quill::app {
namespace {

using Json = util::Json;

// The setup step starts work for the life of the process (call detection, the controller, the
// workers), as the program does; like the program, the test process ends without tearing them
// down under their feet (so its private home goes first: _Exit skips it).
class EndLikeTheProgram : public ::testing::Environment {
 public:
  void TearDown() override {
    std::fflush(nullptr);
    test::remove_private_home();
    std::_Exit(::testing::UnitTest::GetInstance()->Passed() ? 0 : 1);
  }
};
const auto* const END = ::testing::AddGlobalTestEnvironment(new EndLikeTheProgram);

// One start of the program's setup step in a fresh home. The application is kept for the rest
// of the process, as the threads the setup step starts hold it.
struct Started {
  std::filesystem::path home;
  std::shared_ptr<shell::SettingsStore> store;
  std::shared_ptr<shell::FakeGlobalShortcuts> keys;
  shell::HeadlessApp* app = nullptr;
  std::filesystem::path app_data() const { return home / "com.larkwell.quill"; }
};

Started start(const test::TempDir& dir, const std::optional<std::string>& settings,
              std::function<void(shell::FakeGlobalShortcuts&)> prepare_keys = {}) {
  static int n = 0;
  Started s;
  s.home = dir.path() / std::to_string(n++);
  ::setenv("XDG_DATA_HOME", s.home.c_str(), 1);
  if (settings) {
    std::filesystem::create_directories(s.app_data());
    std::ofstream(s.app_data() / "settings.json", std::ios::binary) << *settings;
  }
  s.store = std::make_shared<shell::SettingsStore>();
  s.keys = std::make_shared<shell::FakeGlobalShortcuts>();
  if (prepare_keys) prepare_keys(*s.keys);
  shell::HeadlessBuilder builder;
  builder.plugin(s.keys).plugin(s.store).plugin(shell::make_fake_tray());
  builder.setup(setup).invoke_handler(commands::invoke_handler);
  auto ctx = config::generate_context(config::ui_assets());
  EXPECT_TRUE(ctx.has_value());
  auto app = builder.build_headless(std::move(*ctx));
  EXPECT_TRUE(app.has_value());
  s.app = app->release();
  EXPECT_TRUE(s.app->start(nullptr));
  s.app->pump();
  return s;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Setup, RegistersEverySharedObjectTheCommandsBind) {
  test::TempDir dir;
  auto s = start(dir, std::nullopt);
  auto& app = *s.app;
  EXPECT_TRUE(app.state<cloud::AuthState>());
  EXPECT_TRUE(app.state<cloud::Api>());
  EXPECT_TRUE(app.state<commands::VoiceStatusCell>());
  EXPECT_TRUE(app.state<metrics::MetricSink>());
  EXPECT_TRUE(app.state<metrics::LaunchMetrics>());
  EXPECT_TRUE(app.state<engine::stt::Selection>());
  EXPECT_TRUE(app.state<store::Dictionary>());
  EXPECT_TRUE(app.state<dictation::EventSender>());
  EXPECT_TRUE(app.state<store::SharedStore<history::History>>());
  EXPECT_TRUE(app.state<store::SharedStore<knowledge::Kb>>());
  EXPECT_TRUE(app.state<knowledge::Model>());
  EXPECT_TRUE(app.state<dictation::voice_shortcuts::Keys>());
  EXPECT_TRUE(app.state<dictation::voice_shortcuts::AnswerKeys>());
  EXPECT_TRUE(app.state<store::NotesToRewrite>());
  EXPECT_TRUE(app.state<metrics::HeldStores>());
  EXPECT_TRUE(app.state<audio_store::AudioStore>());
  EXPECT_TRUE(app.state<notes::NotesTx>());
  EXPECT_TRUE(app.state<store::SharedStore<store::NotesStore>>());
  EXPECT_TRUE(app.state<desktop::tray::TrayState>());
  EXPECT_TRUE(app.state<desktop::tray::ClickThroughItem>());
  // The three stores were opened from their files, in the order history, knowledge, notes.
  auto held = app.state<metrics::HeldStores>();
  EXPECT_EQ(held->wait(), std::vector<store::InMemory>{});
  for (const char* f : {"history.db", "knowledge.db", "notes.db"})
    EXPECT_TRUE(std::filesystem::exists(s.app_data() / f)) << f;
}

// The settings at start: the warning, the first-start seed, the Cloud switch and what is written.
TEST(Setup, SettingsAtStart) {
  struct Case {
    std::optional<std::string> file;
    bool cloud;
    bool warned;
    // The file afterwards: none (not there), the same bytes, or these keys.
    std::optional<Json> written;
  };
  const std::string malformed = "{\"cloudEnabled\": true,, \"appearance\": \"dark\"";
  const Case cases[] = {
      {std::nullopt, true, false, Json{{"appearance", "light"}}},
      {"{}", true, false, Json{{"appearance", "light"}}},
      {" \n{\"cloudEnabled\": false}\t", false, false, Json{{"cloudEnabled", false}}},
      {"{\"cloudCleanup\": false}", false, false,
       Json{{"cloudCleanup", false}, {"cloudEnabled", false}}},
      {"{\"cloudEnabled\": \"no\", \"x\": 1}", true, false, std::nullopt},
      {malformed, false, true, std::nullopt},
      {"[1, 2]", false, true, std::nullopt},
      {"{} {}", false, true, std::nullopt},
      // Nested far past the settings store's limit: refused as soon as it is too deep.
      {"{\"a\": " + std::string(5'000, '[') + std::string(5'000, ']') + "}", false, true,
       std::nullopt},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("(no file)").substr(0, 40));
    util::LogCapture logs;
    auto s = start(dir, c.file);
    EXPECT_EQ(s.app->state<cloud::Api>()->cloud_enabled(), c.cloud);
    EXPECT_EQ(logs.contains("cloud: settings.json unreadable, Cloud starts disabled"), c.warned);
    const auto file = s.app_data() / "settings.json";
    if (c.written) {
      EXPECT_EQ(Json::parse(read_file(file)), *c.written);
    } else {
      EXPECT_EQ(read_file(file), *c.file);  // byte for byte
    }
    if (c.warned) {
      EXPECT_FALSE(s.store->get("cloudEnabled").has_value());
      EXPECT_FALSE(s.store->get("appearance").has_value());
    }
    // The tray's check mark follows the switch.
    auto tray = s.app->state<desktop::tray::TrayState>();
    EXPECT_EQ(s.app->menus().checked(tray->cloud).value_or(!c.cloud), c.cloud);
  }
}

TEST(Setup, AppearanceFollowsTheSetting) {
  struct Case {
    std::string file;
    std::optional<std::string> theme;
  };
  const Case cases[] = {{"{\"appearance\": \"dark\"}", "dark"},
                        {"{\"appearance\": \"light\"}", "light"},
                        {"{\"appearance\": \"Dark\"}", std::nullopt},
                        {"{\"appearance\": 1}", std::nullopt}};
  for (const auto& c : cases) {
    shell::SettingsStore store(std::nullopt);
    auto parsed = Json::parse(c.file);
    for (auto& [k, v] : parsed.items()) store.set(k, v);
    EXPECT_EQ(appearance_theme(&store), c.theme) << c.file;
  }
  EXPECT_EQ(appearance_theme(nullptr), std::nullopt);
}

TEST(Setup, VoiceShortcutsAreUpgradedAndAKeyThatFailsDoesntStopTheOthers) {
  test::TempDir dir;
  util::LogCapture logs;
  const std::string file =
      R"({"voiceShortcuts": {"dictate": "CommandOrControl+Shift+Space", "pasteLast": "Control+Shift+L", "polishSelection": "Control+Alt+H"}})";
  // Another program holds the paste-last key.
  auto s = start(dir, file, [](shell::FakeGlobalShortcuts& keys) {
    (void)keys.register_shortcut("CommandOrControl+Shift+L",
                                 [](std::string_view, shell::ShortcutState) {});
  });
  auto keys = s.app->state<dictation::voice_shortcuts::Keys>();
  const auto current = keys->current();
  EXPECT_EQ(current.dictate, "Control+Shift+Space");
  EXPECT_EQ(current.paste_last, "CommandOrControl+Shift+L");
  EXPECT_EQ(current.polish, "Alt+1");
  EXPECT_EQ(current.polish_selection, "CommandOrControl+Alt+H");
  EXPECT_EQ(keys->refused(), std::vector<std::string>{"CommandOrControl+Shift+L"});
  EXPECT_TRUE(logs.contains("voice: could not register CommandOrControl+Shift+L"));
  for (const char* k : {"Control+Shift+Space", "Alt+1", "CommandOrControl+Alt+H"})
    EXPECT_TRUE(s.keys->is_registered(k)) << k;
  // The upgrade is not written back.
  EXPECT_EQ(Json::parse(read_file(s.app_data() / "settings.json"))["voiceShortcuts"]["dictate"],
            "CommandOrControl+Shift+Space");
}

TEST(Setup, DataFoldersArePrivateBeforeAnyStoreOpens) {
  test::TempDir dir;
  const auto home = dir.path() / "0";
  // A folder left open by an earlier version, with a file in it.
  std::filesystem::create_directories(home / "com.larkwell.quill");
  ::chmod((home / "com.larkwell.quill").c_str(), 0755);
  std::ofstream(home / "com.larkwell.quill" / "dictionary") << "Quill\n";
  ::chmod((home / "com.larkwell.quill" / "dictionary").c_str(), 0644);
  auto s = start(dir, std::nullopt);
  ASSERT_EQ(s.home, home);
  struct stat st {};
  ASSERT_EQ(::stat(s.app_data().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((s.app_data() / "dictionary").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(s.app->state<store::Dictionary>()->words(), std::vector<std::string>{"Quill"});
}

// The clipboard restore delay reaches the system layer from LARKWELL_PASTE_RESTORE_MS.
TEST(Setup, PasteRestoreDelayComesFromTheEnvironment) {
  using std::chrono::milliseconds;
  const std::pair<const char*, milliseconds> cases[] = {
      {nullptr, milliseconds(1000)}, {"0", milliseconds(0)}, {"soon", milliseconds(1000)}};
  test::TempDir dir;
  for (const auto& [value, delay] : cases) {
    SCOPED_TRACE(value ? value : "(unset)");
    if (value)
      ::setenv("LARKWELL_PASTE_RESTORE_MS", value, 1);
    else
      ::unsetenv("LARKWELL_PASTE_RESTORE_MS");
    auto s = start(dir, std::nullopt);
    auto os = s.app->state<dictation::SystemOs>();
    ASSERT_TRUE(os);
    EXPECT_EQ(os->restore_delay(), delay);
  }
  ::unsetenv("LARKWELL_PASTE_RESTORE_MS");
}

// A meeting left recording by a program that ended before its first line: with sound in its
// audio it is kept and finished at the audio's length; with nothing recorded it goes, and its
// audio file with it.
TEST(Setup, RecoveryKeepsAMeetingThatHasAudio) {
  test::TempDir dir;
  const auto data = dir.path() / "0" / "com.larkwell.quill";
  std::filesystem::create_directories(data / "audio");
  const std::int64_t started =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          (std::chrono::system_clock::now() - std::chrono::minutes(2)).time_since_epoch())
          .count();
  std::int64_t heard = 0, silent = 0;
  {
    auto notes = store::NotesStore::open(data / "notes.db");
    ASSERT_TRUE(notes.has_value());
    heard = *notes->create_note("heard", started);
    silent = *notes->create_note("silent", started);
  }
  {
    // 43 s recorded, then the program ended without finishing the file.
    auto w = audio_store::AudioWriter::open(data / "audio" / fmt::format("{}.opus", heard));
    ASSERT_TRUE(w) << w.error();
    const std::vector<std::int16_t> second(24'000, 1000);
    for (int i = 0; i < 43; ++i) {
      (*w)->push(0, second);
      (*w)->push(1, second);
    }
    ASSERT_TRUE(audio_store::AudioWriter::open(data / "audio" / fmt::format("{}.opus", silent)));
  }
  util::LogCapture logs;
  auto s = start(dir, std::nullopt);
  ASSERT_EQ(s.home, dir.path() / "0");
  EXPECT_EQ(s.app->state<metrics::HeldStores>()->wait(), std::vector<store::InMemory>{});
  auto notes = s.app->state<store::SharedStore<store::NotesStore>>();
  auto kept = notes->with([&](store::NotesStore& n) { return n.get_note(heard); });
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->summary.status, "ready");
  EXPECT_GE((*kept)->summary.duration_s, 40);
  EXPECT_LE((*kept)->summary.duration_s, 43);
  EXPECT_FALSE(*notes->with([&](store::NotesStore& n) { return n.get_note(silent); }));
  EXPECT_TRUE(std::filesystem::exists(data / "audio" / fmt::format("{}.opus", heard)));
  EXPECT_FALSE(std::filesystem::exists(data / "audio" / fmt::format("{}.opus", silent)));
  EXPECT_TRUE(logs.contains(fmt::format(
      "notes: recovery: note {} left recording without lines, kept with its audio", heard)));
  EXPECT_TRUE(logs.contains(fmt::format(
      "notes: recovery: note {} left recording with nothing recorded, deleted", silent)));
  // Its notes are written again after the window shows.
  auto rewrite = s.app->state<store::NotesToRewrite>();
  std::lock_guard lock(rewrite->mutex);
  EXPECT_EQ(rewrite->ids, std::vector<std::int64_t>{heard});
}

// Another program holds the data folder: the setup step ends before any store is opened, so the
// meeting that program records is left as it is.
TEST(Setup, StopsBeforeTheStoresWhenAnotherProgramHoldsTheDataFolder) {
  test::TempDir dir;
  const auto home = dir.path() / "held";
  const auto data = home / "com.larkwell.quill";
  std::filesystem::create_directories(data);
  std::int64_t live = 0;
  {
    auto notes = store::NotesStore::open(data / "notes.db");
    ASSERT_TRUE(notes.has_value());
    live = *notes->create_note("live", 1'700'000'000'000);
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::string lock_path = (data / "quill.lock").string();
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "1", 1);
    for (;;) ::pause();
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  shell::HeadlessBuilder builder;
  builder.plugin(std::make_shared<shell::SettingsStore>()).plugin(shell::make_fake_tray());
  builder.setup(setup).invoke_handler(commands::invoke_handler);
  auto app = builder.build_headless(*config::generate_context(config::ui_assets()));
  ASSERT_TRUE(app.has_value());
  auto started = (*app)->start(nullptr);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "another Quill is running");
  EXPECT_FALSE((*app)->state<store::SharedStore<store::NotesStore>>());
  auto notes = store::NotesStore::open(data / "notes.db");
  ASSERT_TRUE(notes.has_value());
  EXPECT_EQ((*notes->get_note(live))->summary.status, "recording");
  (void)app->release();
}

// After the window shows: "diarize" goes, old audio goes, and the notes an earlier run left
// unfinished are written again in the list's order, once the meeting store is open.
TEST(AfterShow, PurgesAndWritesUnfinishedNotesAgain) {
  test::TempDir dir;
  const auto home = dir.path() / "0";
  const auto data = home / "com.larkwell.quill";
  std::filesystem::create_directories(data / "diarize" / "x");
  std::filesystem::create_directories(data / "audio");
  std::ofstream(data / "audio" / "old.ogg") << "o";
  std::ofstream(data / "audio" / "new.ogg") << "n";
  std::filesystem::last_write_time(
      data / "audio" / "old.ogg",
      std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 8));
  std::filesystem::last_write_time(
      data / "audio" / "new.ogg",
      std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 6));
  std::vector<std::int64_t> left;
  {
    auto notes = store::NotesStore::open(data / "notes.db");
    ASSERT_TRUE(notes.has_value());
    for (int i = 0; i < 2; ++i) {
      auto id = notes->create_note("Left", 1'700'000'000'000 + i);
      ASSERT_TRUE(id.has_value());
      ASSERT_TRUE(notes->set_status(*id, "processing").has_value());
      left.push_back(*id);
    }
  }
  util::LogCapture logs;
  auto s = start(dir, std::nullopt);
  shell::RunEvent ready(shell::RunEventKind::ready);
  on_run_event(*s.app, ready);
  for (auto id : left)
    ASSERT_TRUE(test::eventually([&] {
      return logs.contains(
          fmt::format("notes: note {} was left unfinished; writing its notes again", id));
    }));
  const auto lines = logs.lines();
  auto pos = [&](std::int64_t id) {
    auto needle = fmt::format("notes: note {} was left", id);
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(needle) != std::string::npos) return i;
    return lines.size();
  };
  EXPECT_LT(pos(left[0]), pos(left[1]));
  ASSERT_TRUE(test::eventually([&] { return !std::filesystem::exists(data / "diarize"); }));
  EXPECT_FALSE(std::filesystem::exists(data / "audio" / "old.ogg"));
  EXPECT_TRUE(std::filesystem::exists(data / "audio" / "new.ogg"));
}

}  // namespace
}  // namespace quill::app
