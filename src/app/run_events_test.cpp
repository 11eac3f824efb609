// The exit rules, the quit question and the exit work, on the headless shell.
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/desktop.h"
#include "capture/notes.h"
#include "commands/dispatcher.h"
#include "commands/update_commands.h"
#include "config/app_config.h"
#include "dictation/word_reporter.h"
#include "engine/loader.h"
#include "shell/components.h"
#include "shell/headless.h"
#include "support/eventually.h"
#include "support/fake_cloud.h"
#include "support/fake_cloud_usage.h"
#include "support/signed_in_cloud.h"
#include "support/temp_dir.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/log.h"

namespace quill::app {
namespace {

using namespace std::chrono_literals;

// Dialogs that keep each question open until the test answers it.
class HoldDialogs : public shell::Dialogs {
 public:
  void ask(shell::MessageBox box, std::function<void(bool)> answer) override {
    std::lock_guard lock(mutex_);
    asked_.push_back(std::move(box));
    pending_.push_back(std::move(answer));
  }
  void pick_files(shell::OpenFiles,
                  std::function<void(std::vector<std::filesystem::path>)> answer) override {
    answer({});
  }
  std::size_t asked() const {
    std::lock_guard lock(mutex_);
    return asked_.size();
  }
  shell::MessageBox last() const {
    std::lock_guard lock(mutex_);
    return asked_.back();
  }
  // Answers the oldest open question; false when none is open.
  bool answer(bool stop) {
    std::function<void(bool)> fn;
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty()) return false;
      fn = std::move(pending_.front());
      pending_.erase(pending_.begin());
    }
    fn(stop);
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<shell::MessageBox> asked_;
  std::vector<std::function<void(bool)>> pending_;
};

class Quit : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    QUIT_QUESTION_OPEN.store(false);
  }
  // The after-show thread that ready starts may still look at the app.
  void TearDown() override { (void)app_.release(); }
  void build(bool with_dialogs = true) {
    shell::HeadlessBuilder builder;
    if (with_dialogs) builder.plugin(dialogs_);
    builder.plugin(std::make_shared<shell::SettingsStore>());
    builder.invoke_handler(commands::invoke_handler)
        .on_window_event(
            window_event_handler([this] { return app_.get(); }, [this] { return tray_host_; }));
    auto ctx = config::generate_context(config::ui_assets());
    ASSERT_TRUE(ctx.has_value());
    auto app = builder.build_headless(std::move(*ctx));
    ASSERT_TRUE(app.has_value()) << app.error();
    app_ = std::move(*app);
    // The setup step's share of the dispatcher: commands go to this app.
    commands::program_dispatcher()->attach(*app_);
    auto [tx, rx] = util::make_channel<notes::Msg>();
    rx_ = std::move(rx);
    app_->manage(std::make_shared<notes::NotesTx>(std::move(tx)));
    ASSERT_TRUE(app_->start(on_run_event));
    app_->pump();
  }
  std::filesystem::path app_data() const { return dir_.path() / "com.larkwell.quill"; }
  // Asks to exit with `code` as the tray's Quit does, and runs the loop's share of it.
  void request_exit(int code = 0) {
    app_->exit(code);
    app_->pump();
  }
  bool wait_question_closed() {
    return test::eventually([] { return !QUIT_QUESTION_OPEN.load(); });
  }

  std::shared_ptr<shell::HeadlessWindow> main_window() {
    return std::dynamic_pointer_cast<shell::HeadlessWindow>(app_->get_window("main"));
  }

  test::TempDir dir_;
  bool tray_host_ = false;
  std::shared_ptr<HoldDialogs> dialogs_ = std::make_shared<HoldDialogs>();
  std::unique_ptr<shell::HeadlessApp> app_;
  util::Receiver<notes::Msg> rx_;
};

TEST_F(Quit, WithoutARecordingTheExitGoesAheadAndTheMarkerGoes) {
  build();
  std::filesystem::create_directories(app_data());
  std::ofstream(app_data() / "running") << "parakeet";
  request_exit(0);
  EXPECT_EQ(app_->exit_code(), 0);
  EXPECT_EQ(dialogs_->asked(), 0u);
  EXPECT_FALSE(std::filesystem::exists(app_data() / "running"));
}

TEST_F(Quit, TheExitSendsTheCountedWordsBeforeTheMarkerGoes) {
  build();
  std::filesystem::create_directories(app_data());
  std::ofstream(app_data() / "running") << "parakeet";
  test::FakeCloud fake;
  test::FakeUsage usage(fake);
  usage.require_token("user-token");
  auto reporter = dictation::WordReporter::create(
      test::fake_cloud_api(fake),
      {[] { return std::expected<std::string, std::string>("user-token"); }, [] { return true; }});
  auto marker_at_flush = std::make_shared<bool>(false);
  app_->manage(std::make_shared<commands::WordFlush>(
      commands::WordFlush{[reporter, marker_at_flush, marker = app_data() / "running"] {
        *marker_at_flush = std::filesystem::exists(marker);
        reporter->flush_now();
      }}));
  reporter->count("four words to report");
  request_exit(0);
  EXPECT_TRUE(*marker_at_flush);
  EXPECT_EQ(usage.reports(), std::vector<std::uint64_t>{4});
  EXPECT_FALSE(std::filesystem::exists(app_data() / "running"));
}

TEST_F(Quit, OneQuestionAtATimeAndKeepRecordingAsksAgain) {
  build();
  notes::Busy busy(42);
  request_exit(0);
  EXPECT_FALSE(app_->exit_code().has_value());
  ASSERT_TRUE(test::eventually([&] { return dialogs_->asked() == 1; }));
  const auto box = dialogs_->last();
  EXPECT_EQ(box.title, "Quit Quill?");
  EXPECT_EQ(box.message,
            "A recording is still running. Stop it and save the notes, or keep recording?");
  EXPECT_EQ(box.ok_label, "Stop and save");
  EXPECT_EQ(box.cancel_label, "Keep recording");

  // A second request while the question is open is refused without a second question.
  request_exit(0);
  EXPECT_FALSE(app_->exit_code().has_value());
  // A second question must not come: real time in which its thread would ask.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(dialogs_->asked(), 1u);

  ASSERT_TRUE(dialogs_->answer(false));
  ASSERT_TRUE(wait_question_closed());
  EXPECT_FALSE(app_->exit_code().has_value());
  EXPECT_FALSE(rx_.try_recv().has_value());  // nothing was stopped

  request_exit(0);
  ASSERT_TRUE(test::eventually([&] { return dialogs_->asked() == 2; }));
  ASSERT_TRUE(dialogs_->answer(false));
  ASSERT_TRUE(wait_question_closed());

  // A restart is never refused.
  request_exit(shell::RESTART_EXIT_CODE);
  EXPECT_EQ(app_->exit_code(), shell::RESTART_EXIT_CODE);
  EXPECT_EQ(dialogs_->asked(), 2u);
}

// SIGTERM or SIGINT during a recording: no question, the exit goes ahead (the watcher would end
// the process moments later whatever the handler did).
TEST_F(Quit, AnExitBySignalIsNotRefusedDuringARecording) {
  build();
  notes::Busy busy(42);
  shell::RunEvent request(shell::RunEventKind::exit_requested, 0, true);
  util::LogCapture log;
  on_run_event(*app_, request);
  EXPECT_FALSE(request.exit_prevented());
  EXPECT_FALSE(QUIT_QUESTION_OPEN.load());
  // No question may come: real time in which its thread would ask.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(dialogs_->asked(), 0u);
  EXPECT_TRUE(log.contains("quit: a signal ends the program during a recording"));
  // The same request from the tray is refused and asks.
  shell::RunEvent tray(shell::RunEventKind::exit_requested, 0);
  on_run_event(*app_, tray);
  EXPECT_TRUE(tray.exit_prevented());
  ASSERT_TRUE(test::eventually([&] { return dialogs_->asked() == 1; }));
  ASSERT_TRUE(dialogs_->answer(false));
  ASSERT_TRUE(wait_question_closed());
}

// The window's Quit (Ctrl+Q and the sidebar's entry call quit_app) and a later `quill --quit`
// (the desktop entry's Quit action) take the tray's path: during a recording they ask first and
// "Keep recording" keeps the program; without one the program ends with 0. Neither touches the
// window.
TEST_F(Quit, TheWindowsQuitAndALaterLaunchsQuitTakeTheTraysPath) {
  struct Way {
    const char* name;
    std::function<void(shell::HeadlessApp&)> quit;
  };
  const Way ways[] = {
      {"quit_app",
       [](shell::HeadlessApp& app) {
         auto r = app.invoke("main", "quit_app");
         ASSERT_TRUE(r.has_value()) << r.error();
         EXPECT_TRUE(r->is_null());
       }},
      {"quill --quit",
       [](shell::HeadlessApp& app) {
         second_instance(app, {"/usr/bin/quill", "--quit"}, "/");
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    build();
    const int focused = main_window()->focus_count();
    const bool visible = main_window()->is_visible();
    {
      notes::Busy busy(42);
      way.quit(*app_);
      app_->pump();
      ASSERT_TRUE(test::eventually([&] { return dialogs_->asked() == 1; }));
      EXPECT_EQ(dialogs_->last().title, "Quit Quill?");
      ASSERT_TRUE(dialogs_->answer(false));  // Keep recording
      ASSERT_TRUE(wait_question_closed());
      app_->pump();
      EXPECT_FALSE(app_->exit_code().has_value());
    }
    way.quit(*app_);
    app_->pump();
    EXPECT_EQ(app_->exit_code(), 0);
    EXPECT_EQ(dialogs_->asked(), 1u);
    EXPECT_EQ(main_window()->focus_count(), focused);
    EXPECT_EQ(main_window()->is_visible(), visible);
    (void)app_.release();
    dialogs_ = std::make_shared<HoldDialogs>();
  }
}

// Only the main window may quit: an overlay's page, or a page that isn't the app's own, is
// refused.
TEST_F(Quit, OnlyTheMainWindowsPageMayQuit) {
  build();
  shell::WindowConfig bar;
  bar.label = "voicebar";
  ASSERT_TRUE(app_->create_window(bar).has_value());
  auto refused = app_->invoke("voicebar", "quit_app");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Command quit_app not allowed by ACL");
  auto foreign = app_->invoke("main", "quit_app", shell::Json::object(), /*local=*/false);
  ASSERT_FALSE(foreign.has_value());
  app_->pump();
  EXPECT_FALSE(app_->exit_code().has_value());
}

// Without a tray host the first close of the main window says how to bring Quill back and how
// to quit, and the window goes once that is read. Never again after that, also after a restart;
// never with a tray host, and never for another window.
TEST_F(Quit, TheFirstCloseWithoutATrayHostSaysHowToComeBackAndQuit) {
  tray_host_ = true;
  build();
  EXPECT_FALSE(app_->close_window("main"));
  EXPECT_FALSE(main_window()->is_visible());
  EXPECT_EQ(dialogs_->asked(), 0u);
  (void)app_.release();

  tray_host_ = false;
  std::filesystem::create_directories(app_data());
  std::ofstream(app_data() / "settings.json")
      << R"({"shortcuts": {"toggleWindow": "CommandOrControl+Alt+W"}})";
  build();
  shell::WindowConfig bar;
  bar.label = "voicebar";
  ASSERT_TRUE(app_->create_window(bar).has_value());
  EXPECT_FALSE(app_->close_window("voicebar"));
  EXPECT_EQ(dialogs_->asked(), 0u);

  ASSERT_TRUE(main_window()->is_visible());
  EXPECT_FALSE(app_->close_window("main"));
  ASSERT_EQ(dialogs_->asked(), 1u);
  const auto box = dialogs_->last();
  EXPECT_EQ(box.title, "Quill is still running");
  EXPECT_EQ(box.message,
            "Closing the window doesn't quit Quill: it keeps running, so your shortcuts keep "
            "working. To bring the window back, press Ctrl+Alt+W (Toggle Window) or open Quill "
            "again from your applications. To quit, press Ctrl+Q in the window or choose Quit "
            "Quill at the bottom of its sidebar.");
  EXPECT_FALSE(box.cancel_label.has_value());
  // The window stays while the notice is read, and goes once it is answered.
  EXPECT_TRUE(main_window()->is_visible());
  ASSERT_TRUE(dialogs_->answer(true));
  EXPECT_FALSE(main_window()->is_visible());
  EXPECT_FALSE(app_->exit_code().has_value());

  ASSERT_TRUE(main_window()->show().has_value());
  EXPECT_FALSE(app_->close_window("main"));
  EXPECT_FALSE(main_window()->is_visible());
  EXPECT_EQ(dialogs_->asked(), 1u);
  (void)app_.release();

  // A restart remembers it.
  auto saved = util::Json::parse(std::ifstream(app_data() / "settings.json"), nullptr, false);
  EXPECT_EQ(saved["closeNoticeShown"], util::Json(true)) << saved.dump();
  dialogs_ = std::make_shared<HoldDialogs>();
  build();
  EXPECT_FALSE(app_->close_window("main"));
  EXPECT_FALSE(main_window()->is_visible());
  EXPECT_EQ(dialogs_->asked(), 0u);
}

// A window shortcut stored as one of the window's own keys (an earlier sheet recorded it) is
// never registered: the notice names the default the interface registers instead.
TEST_F(Quit, TheCloseNoticeNamesNoWindowKeyAsTheWindowShortcut) {
  tray_host_ = false;
  std::filesystem::create_directories(app_data());
  std::ofstream(app_data() / "settings.json")
      << R"({"shortcuts": {"toggleWindow": "CommandOrControl+Q"}})";
  build();
  EXPECT_FALSE(app_->close_window("main"));
  ASSERT_EQ(dialogs_->asked(), 1u);
  EXPECT_NE(dialogs_->last().message.find("To bring the window back, press Ctrl+Shift+X (Toggle "
                                          "Window) or open Quill again from your applications. "
                                          "To quit, press Ctrl+Q in the window"),
            std::string::npos)
      << dialogs_->last().message;
}

// Closing an overlay takes its window down for good (it is built again when next needed); the
// voice bar, shown all day, is only hidden, as is the main window.
TEST_F(Quit, AClosedOverlayGoesButTheVoiceBarAndTheMainWindowHide) {
  tray_host_ = true;
  build();
  const std::vector<std::string> overlays{"voicebar", "quicktodo", "callbanner", "polishchanges"};
  for (const auto& label : overlays) {
    shell::WindowConfig c;
    c.label = label;
    ASSERT_TRUE(app_->create_window(c).has_value());
  }
  for (const auto& label : overlays) {
    SCOPED_TRACE(label);
    ASSERT_TRUE(app_->get_window(label)->show().has_value());
    EXPECT_FALSE(app_->close_window(label));
    auto left = app_->get_window(label);
    if (label == "voicebar") {
      ASSERT_NE(left, nullptr);
      EXPECT_FALSE(left->is_visible());
    } else {
      EXPECT_EQ(left, nullptr);
    }
  }
  EXPECT_FALSE(app_->close_window("main"));
  ASSERT_NE(main_window(), nullptr);
  EXPECT_FALSE(main_window()->is_visible());
}

// The close notice names the window shortcut with its keys as the shortcut sheet shows them
// (the default when the settings hold none); without one it names only the applications.
TEST(CloseNotice, NamesTheWindowShortcutAsTheSheetShowsIt) {
  const struct {
    std::string_view combination;
    std::string_view shown;
  } cases[] = {
      {TOGGLE_WINDOW_DEFAULT, "Ctrl+Shift+X"},
      {"Control+Super+ArrowUp", "Ctrl+Super+\u2191"},
      {"CmdOrCtrl+Alt+F5", "Ctrl+Alt+F5"},
      {"Control++", "Ctrl++"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.combination);
    EXPECT_EQ(shell::shortcut_display(c.combination), c.shown);
    EXPECT_NE(close_notice_text(c.combination)
                  .find("To bring the window back, press " + std::string(c.shown) +
                        " (Toggle Window) or open Quill again from your applications."),
              std::string::npos);
  }
  EXPECT_NE(close_notice_text("").find("To bring the window back, open Quill again from your "
                                       "applications. To quit,"),
            std::string::npos);
  // A Wayland session whose shortcuts come only from X11 windows promises no more than that;
  // where the desktop carries them, they keep working everywhere.
  EXPECT_NE(close_notice_text("", shell::ShortcutWay::x11_apps_only)
                .find("so your shortcuts keep working in X11 apps (this Wayland session passes "
                      "them to Quill from no other app). To bring"),
            std::string::npos);
  for (auto way : {shell::ShortcutWay::portal, shell::ShortcutWay::gnome_custom})
    EXPECT_NE(close_notice_text("", way).find("so your shortcuts keep working. To bring"),
              std::string::npos);
}

// A launch that could not hand its arguments over logs what it gave up: links in their reduced
// form (never a query or a fragment, where sign-in codes travel), other arguments without text.
TEST(GivenUp, LinksAreLoggedReduced) {
  util::LogCapture logs;
  log_given_up({"/usr/bin/quill", "larkwell://auth/callback?code=SECRET&state=s#frag",
                "larkwell://user:pw@open:9/note/5", "--quit", "/home/ada/private name.txt"});
  EXPECT_EQ(logs.count("single-instance: gave up handing over larkwell://auth/callback"), 1u);
  EXPECT_EQ(logs.count("single-instance: gave up handing over larkwell://open/note/5"), 1u);
  EXPECT_EQ(logs.count("single-instance: gave up handing over --quit"), 1u);
  EXPECT_EQ(logs.count("single-instance: gave up handing over an argument that is not a link"), 1u);
  for (const char* hidden : {"SECRET", "state", "frag", "pw", "private", "/usr/bin"})
    EXPECT_FALSE(logs.contains(hidden)) << hidden;
}

// "Stop and save" while the finisher needs longer than the wait: the stop is sent, the wait for
// the controller's answer and the wait for the notes are both bounded, and the exit then goes
// ahead although the recording is still being finished.
TEST_F(Quit, StopAndSaveWithASlowFinisherQuitsAfterTheWait) {
  for (bool controller_answers : {true, false}) {
    SCOPED_TRACE(controller_answers);
    QUIT_QUESTION_OPEN.store(true);
    build();
    notes::Busy busy(7);
    util::FakeClock clock;
    util::LogCapture logs;
    auto saving = std::make_shared<std::atomic<int>>(0);
    app_->listen("quit-saving", [saving](const util::Json&) { ++*saving; });
    std::thread quit([&] { quit_with_recording(*app_, clock); });
    ASSERT_TRUE(test::eventually([&] { return dialogs_->asked() == 1; }));
    ASSERT_TRUE(dialogs_->answer(true));

    // Events to the windows pass through the main thread, which the test turns here.
    std::optional<notes::Msg> msg;
    ASSERT_TRUE(test::eventually([&] {
      app_->pump();
      msg = rx_.try_recv();
      return msg.has_value();
    }));
    ASSERT_TRUE(msg.has_value());
    auto* stop = std::get_if<notes::msg::Stop>(&*msg);
    ASSERT_NE(stop, nullptr);
    if (controller_answers) {
      stop->reply.send(notes::IdReply(7));
    } else {
      // No answer: the quit path gives the controller 30 s.
      ASSERT_TRUE(clock.wait_for_sleepers(1));
      clock.advance(30s);
    }
    // The notes are still being finished: 30 s of polling, then the quit goes on. From here
    // each of the quit path's sleeps moves the clock to its own end.
    const auto before = clock.elapsed();
    clock.set_auto_advance(true);
    quit.join();
    EXPECT_GE(clock.elapsed() - before, 30s);
    EXPECT_EQ(logs.count("quit: the recording was still catching up after 30 s, quitting anyway"),
              1u);
    EXPECT_FALSE(QUIT_QUESTION_OPEN.load());
    EXPECT_TRUE(app_->get_window("main")->is_visible());
    EXPECT_EQ(saving->load(), 1);
    app_->pump();
    EXPECT_EQ(app_->exit_code(), 0);
    (void)app_.release();  // its quit path stays marked as done for this process
    dialogs_ = std::make_shared<HoldDialogs>();
  }
}

TEST_F(Quit, AQuestionThatCantBeShownStopsAndSaves) {
  build(/*with_dialogs=*/false);
  QUIT_QUESTION_OPEN.store(true);
  util::FakeClock clock;
  std::thread quit([&] { quit_with_recording(*app_, clock); });
  auto msg = rx_.recv();
  ASSERT_TRUE(msg.has_value());
  ASSERT_NE(std::get_if<notes::msg::Stop>(&*msg), nullptr);
  std::get_if<notes::msg::Stop>(&*msg)->reply.send(notes::IdReply(1));
  quit.join();
  EXPECT_FALSE(QUIT_QUESTION_OPEN.load());
  app_->pump();
  EXPECT_EQ(app_->exit_code(), 0);
}

// With a Whisper model loaded the exit work ends the process at once, but a restart goes on to
// start the new process.
TEST_F(Quit, ARestartWithWhisperLoadedRestarts) {
  // The exit runs in a child started anew: a child forked from this process, whose other
  // threads may hold the log's lock at that moment, would wait for it for ever.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  build();
  engine::note_whisper_loaded();
  exit_work(*app_, shell::RESTART_EXIT_CODE);  // returns
  EXPECT_EXIT(exit_work(*app_, 0), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quill::app
