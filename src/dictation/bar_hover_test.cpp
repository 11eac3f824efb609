#include "dictation/bar_hover.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "dictation/bar_events.h"
#include "dictation/bar_window.h"
#include "platform/overlay.h"
#include "shell/headless.h"
#include "support/eventually.h"

namespace quill::dictation {
namespace {

TEST(BarHover, TheBoxSitsCentredAtTheBottomEdge) {
  shell::WindowInfo w;
  w.outer_position = {100, 1000};
  w.outer_size = {460, 52};
  struct Case {
    BarState state;
    bool over;
    shell::Point pointer;
    bool in;
  };
  const Case cases[] = {
      {BarState::hands_free, false, {267, 1025}, true},  // top-left corner of 126 x 27
      {BarState::hands_free, false, {266, 1025}, false},
      {BarState::holding, false, {393, 1052}, true},  // bottom-right corner
      {BarState::holding, false, {394, 1052}, false},
      {BarState::idle, false, {330, 1040}, true},  // 48 x 12: x 306..354, y 1040..1052
      {BarState::idle, false, {330, 1039}, false},
      {BarState::idle, true, {330, 1039}, true},      // 70.5 x 27 once over
      {BarState::pasted, false, {330, 1045}, false},  // no box at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << wire_name(c.state) << " " << c.pointer.x << ","
                                      << c.pointer.y << " over " << c.over);
    auto box = hover_box(c.state, c.over);
    EXPECT_EQ(box && in_hover_box(w, c.pointer, *box), c.in);
  }
  // In physical pixels at scale 2 the box doubles.
  w.outer_size = {920, 104};
  w.scale_factor = 2;
  EXPECT_TRUE(in_hover_box(w, {100 + (920 - 252) / 2, 1000 + 104 - 54}, {126, 27}));
  EXPECT_FALSE(in_hover_box(w, {100 + (920 - 252) / 2 - 1, 1050}, {126, 27}));
}

class HoverWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::HeadlessBuilder builder;
    shell::Context ctx;
    shell::WindowConfig main;
    main.label = "main";
    ctx.windows.push_back(main);
    ctx.access = [](std::string_view, std::string_view, std::string_view, bool) { return true; };
    app = std::move(*builder.build_headless(std::move(ctx)));
    ASSERT_TRUE(app->start(nullptr).has_value());
    auto f =
        std::async(std::launch::async, [&] { return platform::overlay::ensure(*app, "voicebar"); });
    while (f.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) app->pump();
    auto built = f.get();
    ASSERT_TRUE(built) << built.error();
    window = std::dynamic_pointer_cast<shell::HeadlessWindow>(*built);
    ASSERT_TRUE(window->set_position(100, 1000));
    app->pump();
    clock.set_auto_advance(true);
  }
  void TearDown() override { show(BarState::hidden); }
  void show(BarState s) {
    voice_bar().with_bar([&](Bar& b) { b.shown = s; });
  }
  // Runs `fn` off the main thread while the main loop turns, as the watcher's calls into the
  // bar run in the program.
  template <typename F>
  void on_main(F fn) {
    auto f = std::async(std::launch::async, fn);
    while (f.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) app->pump();
    f.get();
  }
  // The middle of the bar's controls, near its bottom edge.
  shell::Point bar_centre() {
    auto info = window->info();
    return {info.outer_position.x + info.outer_size.width / 2,
            info.outer_position.y + info.outer_size.height - 5};
  }
  std::optional<bool> told() {
    auto e = channel.second.try_recv();
    if (!e) return std::nullopt;
    return std::get<event::BarHover>(*e).hovered;
  }

  std::unique_ptr<shell::HeadlessApp> app;
  std::shared_ptr<shell::HeadlessWindow> window;
  util::FakeClock clock;
  std::pair<EventSender, EventReceiver> channel = make_channel();
};

TEST_F(HoverWatcherTest, ClickableAndToldOnlyWhileThePointerIsOverTheControls) {
  BarHoverWatcher watcher(*app, channel.first, clock);
  const shell::Point centre = bar_centre();
  show(BarState::hands_free);
  app->set_cursor(centre);
  watcher.cycle();
  app->pump();
  EXPECT_EQ(told(), true);
  EXPECT_FALSE(window->config().click_through);

  app->set_cursor({0, 0});
  watcher.cycle();
  app->pump();
  EXPECT_EQ(told(), false);
  EXPECT_TRUE(window->config().click_through);

  // A notice has no box: the pointer on it changes nothing and the worker hears nothing.
  show(BarState::pasted);
  app->set_cursor(centre);
  watcher.cycle();
  EXPECT_EQ(told(), std::nullopt);
}

TEST_F(HoverWatcherTest, WakesOnPointerNewsAndListensOnlyWhileTheBarHasABox) {
  voice_bar().set_view(std::make_shared<OverlayBarView>(*app, clock));
  BarHoverWatcher watcher(*app, channel.first, clock);
  std::thread runner([&] { watcher.run(); });
  std::vector<bool> heard;
  auto hears = [&](std::vector<bool> want) {
    return test::eventually([&] {
      app->pump();
      while (auto t = told()) heard.push_back(*t);
      return heard == want;
    });
  };
  app->set_cursor({0, 0});
  on_main([] { voice_bar().show_bar(BarState::idle); });
  // The resting bar shows: the watcher now listens to the pointer.
  ASSERT_TRUE(test::eventually([&] { return app->pointer_watch_count() == 1; }));
  const shell::Point on_bar = bar_centre();

  app->set_cursor(on_bar);
  EXPECT_TRUE(hears({true}));
  EXPECT_TRUE(test::eventually([&] { return !window->config().click_through; }));
  app->set_cursor({0, 0});
  EXPECT_TRUE(hears({true, false}));
  EXPECT_TRUE(test::eventually([&] { return window->config().click_through; }));

  // Hidden, the bar has no box: the pointer is no one's business, and moving it tells nothing.
  on_main([] { voice_bar().show_bar(BarState::hidden); });
  EXPECT_TRUE(test::eventually([&] { return app->pointer_watch_count() == 0; }));
  app->set_cursor(on_bar);
  // A state shown afterwards still sees where the pointer is, without any movement.
  on_main([] { voice_bar().show_bar(BarState::hands_free); });
  EXPECT_TRUE(hears({true, false, true}));

  watcher.stop();
  runner.join();
  voice_bar().set_view(nullptr);
}

// What the bar's page knows of the pointer after `events`, by its rule: every state it is sent
// starts it over the bar's new look with no hover. Empty until it has been sent a state.
std::optional<bool> page_hover(const std::vector<shell::ReceivedEvent>& events) {
  std::optional<bool> hover;
  for (const auto& e : events) {
    if (e.event == "voice-bar") hover = false;
    if (e.event == "voice-bar-hover" && hover) hover = e.payload.get<bool>();
  }
  return hover;
}

TEST_F(HoverWatcherTest, ThePageHearsTheHoverAgainAfterEveryStateItIsSent) {
  voice_bar().set_view(std::make_shared<OverlayBarView>(*app, clock));
  auto ids = listen_bar_events(*app, voice_bar(), channel.first);
  BarHoverWatcher watcher(*app, channel.first, clock);
  std::thread runner([&] { watcher.run(); });
  auto states = [&] {
    app->pump();
    auto got = app->received("voicebar");
    return std::count_if(got.begin(), got.end(),
                         [](const auto& e) { return e.event == "voice-bar"; });
  };
  auto page_sees_hover = [&](long after_states) {
    return test::eventually(
        [&] { return states() >= after_states && page_hover(app->received("voicebar")) == true; });
  };
  app->set_cursor({0, 0});
  // The resting bar, as a user who keeps it shown sees it once the window is built.
  voice_bar().with_bar([](Bar& b) { b.show_always = true; });
  on_main([] { voice_bar().show_bar(BarState::hidden); });
  ASSERT_TRUE(test::eventually([&] { return app->pointer_watch_count() == 1; }));
  const shell::Point on_bar = bar_centre();

  // The pointer comes to rest on the resting bar while its page is still loading: the hover
  // waits for the page in place of the state, which the page asks for again once it listens.
  app->set_cursor(on_bar);
  ASSERT_TRUE(test::eventually([&] { return told() == true; }));
  ASSERT_EQ(states(), 0);
  for (const char* event : {"voice-bar", "voice-bar-hover"})
    ASSERT_TRUE(app->listen_as("voicebar", event).has_value());
  ASSERT_TRUE(app->emit_as("voicebar", "voice-bar-ready", nullptr).has_value());
  EXPECT_TRUE(page_sees_hover(1));

  // The resting bar is shown again under the resting pointer: the page's command that keeps
  // it shown, sent again.
  const auto before = states();
  on_main([] { voice_bar().set_show_bar_always(true); });
  EXPECT_TRUE(page_sees_hover(before + 1));

  watcher.stop();
  runner.join();
  for (auto id : ids) app->unlisten(id);
  voice_bar().with_bar([](Bar& b) { b.show_always = false; });
  voice_bar().set_view(nullptr);
}

}  // namespace
}  // namespace quill::dictation
