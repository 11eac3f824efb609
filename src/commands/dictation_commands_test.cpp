// The dictation commands: rescuing unpasted text (the bar lock left free while writing), deleting
// a dictation without touching the daily totals, the snippets handed on as they came, the engine
// flag's wake rules and the two appearance settings.
#include "commands/dictation_commands.h"

#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "commands/test_app.h"
#include "dictation/desktop.h"
#include "dictation/fake/fake_os.h"
#include "shell/headless.h"
#include "store/history.h"
#include "support/temp_dir.h"

namespace quill::commands {
namespace {

using dictation::BarState;
using testing::CommandApp;
using util::Json;

// A bar, clock and clipboard of the test's own, so nothing here touches the process-wide voice
// bar. The clock moves on by itself, which lets the pause before the retry pass without real
// waiting. It is declared before the bar because the bar is built on it.
struct Copying : ::testing::Test {
  Copying() { clock.set_auto_advance(true); }
  util::FakeClock clock;
  dictation::VoiceBar bar{clock};
  dictation::FakeClipboard clipboard;
  ClipboardWriter writer = [this](std::string_view text) {
    return clipboard.write_text(text, false).has_value();
  };
};

TEST_F(Copying, TakesTheTextOnceAndRetriesOneFailedWrite) {
  bar.keep_unpasted("meet at noon");
  EXPECT_TRUE(copy_unpasted(bar, writer, clock));
  EXPECT_EQ(dictation::describe(clipboard.content()), "text:meet at noon");
  // The first call took the text out, so this one answers false before reaching the writer; the
  // write count stays at 1.
  EXPECT_FALSE(copy_unpasted(bar, writer, clock));
  EXPECT_EQ(clipboard.writes(), 1);

  bar.keep_unpasted("second");
  // The first write fails and the retry succeeds. The fake clock must have moved at least 50 ms in
  // between, which shows the pause was taken.
  clipboard.fail_writes(1);
  const auto before = clock.now();
  EXPECT_TRUE(copy_unpasted(bar, writer, clock));
  EXPECT_GE(clock.now() - before, std::chrono::milliseconds(50));
  EXPECT_EQ(dictation::describe(clipboard.content()), "text:second");

  // Both writes fail: false, and the text is gone all the same.
  bar.keep_unpasted("third");
  // The first call uses up both failures, one for the write and one for the retry. The second call
  // finds no text, so it does not write although the clipboard would work again, and "second"
  // stays there.
  clipboard.fail_writes(2);
  EXPECT_FALSE(copy_unpasted(bar, writer, clock));
  EXPECT_FALSE(copy_unpasted(bar, writer, clock));
  EXPECT_EQ(dictation::describe(clipboard.content()), "text:second");
}

TEST_F(Copying, NothingAfterTheBarMovedOn) {
  bar.keep_unpasted("lost");
  // Entering the unpasted state and leaving it again discards the kept text, so there is nothing
  // left to rescue and no write is attempted.
  bar.with_bar([](dictation::Bar& b) { return b.set(BarState::unpasted); });
  bar.with_bar([](dictation::Bar& b) { return b.set(BarState::idle); });
  EXPECT_FALSE(copy_unpasted(bar, writer, clock));
  EXPECT_EQ(clipboard.writes(), 0);
}

TEST_F(Copying, TheBarLockIsFreeWhileWriting) {
  bar.keep_unpasted("text");
  bool lock_was_free = false;
  // This writer runs in the middle of copy_unpasted. If the bar lock were still held at that
  // point, the other thread could not finish with_bar while this one waits for it.
  ClipboardWriter probing = [&](std::string_view) {
    // Another thread (the main thread serving the clipboard) takes the bar lock meanwhile.
    auto other = std::async(std::launch::async, [&] { return bar.with_bar([](auto&) { return 1; }); });
    lock_was_free = other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // A future from std::async waits for its task when it is destroyed, so a failed expectation
    // alone could not end the test while the lock is held.
    if (!lock_was_free) std::abort();  // would hang forever otherwise
    return false;                      // and the retry after the pause too
  };
  // The probing writer refuses both attempts, hence false; the result that matters is the flag
  // below.
  EXPECT_FALSE(copy_unpasted(bar, probing, clock));
  EXPECT_TRUE(lock_was_free);
}

TEST(DictationCommands, CopyUnpastedFromTheBarWindowWritesTheRegisteredDesktop) {
  CommandApp app;
  auto clipboard = std::make_shared<dictation::FakeClipboard>();
  util::FakeClock clock;
  clock.set_auto_advance(true);
  // Registering this desktop makes desktop_of pick it over building one, so the text lands in the
  // fake clipboard. The factory yields no key simulator, since copying presses no keys.
  app.app().manage(std::make_shared<dictation::Desktop>(
      clipboard, [] { return std::unique_ptr<dictation::KeySimulator>(); }, clock));
  // The command works on the process-wide bar, so the text is put there and not into a bar of the
  // test's own.
  dictation::voice_bar().keep_unpasted("from the card");
  EXPECT_EQ(app.call("copy_unpasted", Json::object(), "voicebar"), Json(true));
  EXPECT_EQ(dictation::describe(clipboard->content()), "text:from the card");
  EXPECT_EQ(app.call("copy_unpasted", Json::object(), "voicebar"), Json(false));
}

TEST(DictationCommands, DeleteDictationLeavesTheDailyTotals) {
  CommandApp app;
  auto history = store::make_shared_store(*history::History::open(":memory:"));
  app.app().manage(history);
  std::int64_t id = 0;
  history->with([&](history::History& h) {
    history::NewDictation d;
    d.at = 1'773'140'400'000;
    d.text = "one two three";
    d.words = 3;
    d.speaking_ms = 1500;
    // The id of the first row is kept for the deletion. The same record is then reused for the
    // second row with a new text and word count, while its 1500 ms of speaking time stay as they
    // were.
    id = *h.save(d);
    d.text = "four";
    d.words = 1;
    (void)h.save(d);
  });
  EXPECT_EQ(app.call("delete_dictation", {{"id", id}}), Json(nullptr));
  // A row that is gone already: null, nothing changes.
  EXPECT_EQ(app.call("delete_dictation", {{"id", id}}), Json(nullptr));
  // One row is left, yet the totals still cover both: 3 + 1 = 4 words and 1500 + 1500 = 3000 ms.
  history->with([&](history::History& h) {
    auto left = *h.list("", 0, 10);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].text, "four");
    auto totals = *h.totals();
    EXPECT_EQ(totals.words, 4);
    EXPECT_EQ(totals.speaking_ms, 3000);
  });
  // A fractional id is refused and not cut down to 1, which could delete the wrong row.
  EXPECT_EQ(app.call("delete_dictation", {{"id", 1.5}}).error(),
            "invalid args `id` for command `delete_dictation`: invalid type: floating point "
            "`1.5`, expected i64");
}

TEST(DictationCommands, SnippetsGoToTheWorkerAsTheyCame) {
  CommandApp app;
  app.register_capture_and_voice();
  // Mixes the object and the array form. Case, punctuation, near-equal triggers and empty texts
  // must all arrive unchanged and in the same order.
  Json list = Json::array({Json{{"trigger", "Addr!"}, {"text", "1 Main St"}},
                           Json::array({"addr", "2 Side Rd"}),
                           Json{{"trigger", ""}, {"text", ""}}});
  EXPECT_EQ(app.call("set_snippets", {{"snippets", list}}), Json(nullptr));
  auto sent = app.dictation_rx.try_recv();
  ASSERT_TRUE(sent);
  auto* snippets = std::get_if<dictation::Event::Snippets>(&*sent);
  ASSERT_NE(snippets, nullptr);
  EXPECT_EQ(snippets->snippets, (std::vector<dictation::Snippet>{
                                    {"Addr!", "1 Main St"}, {"addr", "2 Side Rd"}, {"", ""}}));

  // An empty list is sent like any other, so the worker learns that there are no snippets now.
  EXPECT_EQ(app.call("set_snippets", {{"snippets", Json::array()}}), Json(nullptr));
  sent = app.dictation_rx.try_recv();
  ASSERT_TRUE(sent);
  EXPECT_TRUE(std::get<dictation::Event::Snippets>(*sent).snippets.empty());

  // One bad element refuses the whole call; nothing is sent.
  for (const Json& bad : {Json{{"trigger", "x"}}, Json::array({"only one"}), Json(3),
                          Json{{"trigger", 1}, {"text", "t"}}}) {
    // The bad element follows a good one, so an arm that sent items as it went would be caught by
    // the empty channel below. The four cases are a missing text, an array of one, a plain number
    // and a trigger that is not a string.
    auto r = app.call("set_snippets", {{"snippets", Json::array({Json::array({"a", "b"}), bad})}});
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_TRUE(r.error().starts_with("invalid args `snippets` for command `set_snippets`: "))
        << r.error();
    EXPECT_FALSE(app.dictation_rx.try_recv());
  }
}

// Registers a selection with a fixed hardware class, so the expected answers do not depend on the
// machine running the test. The data folder is created first because the flag file is written into
// it.
struct EngineFlag : ::testing::Test {
  EngineFlag() {
    std::filesystem::create_directories(app.local_data());
    selection = std::make_shared<engine::stt::Selection>(
        app.local_data(), engine::select::HardwareClass::Gpu, "en");
    app.app().manage(selection);
  }
  std::filesystem::path flag_file() const { return app.local_data() / "stt-flag"; }
  CommandApp app;
  std::shared_ptr<engine::stt::Selection> selection;
};

TEST_F(EngineFlag, WakesOnTheFirstWriteAndOnAChangeOnly) {
  // Taken before the first command, so the wake caused by that command is seen.
  auto follower = selection->follow_engine();
  const Json parakeet = Json::parse(R"({"engine":"parakeet","hardware_class":"gpu"})");
  auto r = app.call("set_stt_flag", {{"flag", nullptr}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), parakeet.dump());  // keys in this order
  EXPECT_TRUE(std::filesystem::exists(flag_file()));
  // A null flag is stored as an empty file, not as a missing one.
  EXPECT_EQ(std::filesystem::file_size(flag_file()), 0u);
  EXPECT_TRUE(follower.has_changed());
  // Marks the value as seen; without this the next has_changed would still report the first write.
  follower.borrow_and_update();

  // Leaving the key out means the same as null. The choice does not change, so the follower must
  // stay asleep.
  EXPECT_EQ(app.call("set_stt_flag", Json::object())->dump(), parakeet.dump());
  EXPECT_FALSE(follower.has_changed());

  EXPECT_EQ(app.call("set_stt_flag", {{"flag", "whisper"}})->dump(),
            R"({"engine":"whisper-turbo","hardware_class":"gpu"})");
  EXPECT_TRUE(follower.has_changed());
  // The follower carries the new engine itself, so whoever waits on it needs no second lookup.
  EXPECT_EQ(follower.borrow_and_update(), engine::Engine::WhisperTurbo);
}

TEST_F(EngineFlag, AnUnwritableFileStillAnswersAndPublishes) {
  std::filesystem::create_directories(flag_file());  // a folder where the file should be
  auto follower = selection->follow_engine();
  auto r = app.call("set_stt_flag", {{"flag", "whisper"}});
  // The failed write does not reach the caller: the reply, the follower and the current engine all
  // show the new choice, though it could not be stored.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["engine"], "whisper-turbo");
  EXPECT_TRUE(follower.has_changed());
  EXPECT_EQ(selection->current_engine(), engine::Engine::WhisperTurbo);
}

TEST(DictationCommands, AppearanceSettingsLeaveTheSettingsFileAlone) {
  CommandApp app;
  // The cast gives access to the window's configuration, where the setting can be read back.
  // skip_taskbar is the opposite of `on`.
  auto main = std::dynamic_pointer_cast<shell::HeadlessWindow>(app.app().get_window("main"));
  ASSERT_TRUE(main);
  EXPECT_EQ(app.call("set_show_in_dock", {{"on", false}}), Json(nullptr));
  EXPECT_TRUE(main->config().skip_taskbar);
  EXPECT_EQ(app.call("set_show_in_dock", {{"on", true}}), Json(nullptr));
  EXPECT_FALSE(main->config().skip_taskbar);

  EXPECT_EQ(app.call("set_show_bar_always", {{"on", true}}), Json(nullptr));
  EXPECT_TRUE(dictation::voice_bar().with_bar([](dictation::Bar& b) { return b.show_always; }));
  EXPECT_EQ(app.call("set_show_bar_always", {{"on", false}}), Json(nullptr));
  EXPECT_FALSE(dictation::voice_bar().with_bar([](dictation::Bar& b) { return b.show_always; }));

  // Neither command may have stored its value; writing the settings is left to the interface.
  EXPECT_FALSE(app.settings->get("showInDock").has_value());
  EXPECT_FALSE(app.settings->get("showBarAlways").has_value());
  // Only the main window may change them.
  EXPECT_FALSE(app.call("set_show_in_dock", {{"on", true}}, "voicebar"));
}

}  // namespace
}  // namespace quill::commands
