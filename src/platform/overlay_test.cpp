/*
 * Tests the overlay windows against a headless app: building on demand, holding messages until a
 * page reports ready, closing, and log lines, plus the call banner and window helpers. The test
 * thread plays the main thread, so posted work runs only when a test calls pump(), and a build is
 * waited for on a worker meanwhile. Delivery tests call listen_ready() first, then build the
 * window, subscribe with listen_as() and emit "overlay-ready" as the page would. The stealth
 * source and the fake window server outlive a single test's app, so the tests that change them put
 * them back.
 */
#include "platform/overlay.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/call_banner.h"
#include "platform/native/fake/window_server_fake.h"
#include "platform/window_utils.h"
#include "shell/headless.h"
#include "util/clock.h"
#include "util/log.h"

namespace quill::platform {
namespace {

using util::Json;

class OverlayTest : public ::testing::Test {
 protected:
  std::unique_ptr<shell::HeadlessApp> app;

  void SetUp() override {
    shell::HeadlessBuilder builder;
    shell::Context ctx;
    shell::WindowConfig main;
    main.label = "main";
    ctx.windows.push_back(main);
    // Grants every request, so no result here depends on permission rules.
    ctx.access = [](std::string_view, std::string_view, std::string_view, bool) { return true; };
    app = std::move(*builder.build_headless(std::move(ctx)));
    ASSERT_TRUE(app->start(nullptr).has_value());
  }

  // ensure() on a worker while this thread plays the main thread.
  std::expected<std::shared_ptr<shell::Window>, std::string> ensure_pumped(std::string label) {
    // Called directly, ensure() would wait for a build that only this thread can pump. The lambda
    // may borrow label by reference, since the function returns only after the future is ready.
    auto f = std::async(std::launch::async, [&] { return overlay::ensure(*app, label); });
    while (f.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) app->pump();
    return f.get();
  }

  // Call it only for a window that is already built: the lookup's result is dereferenced as it
  // comes.
  shell::WindowConfig config_of(std::string_view label) {
    return std::dynamic_pointer_cast<shell::HeadlessWindow>(app->get_window(label))->config();
  }

  std::vector<shell::ReceivedEvent> received(std::string_view label) {
    return app->received(label);
  }
};

TEST_F(OverlayTest, BuildsEachOverlayOnceWithItsTableRow) {
  // The settings in which the overlays differ; what they share is checked with constants in the
  // loop.
  struct Row {
    const char* label;
    int width, height;
    bool focusable, click_through;
  };
  for (Row r :
       {Row{"voicebar", 460, 52, false, true}, Row{"quicktodo", 520, 96, true, false},
        Row{"callbanner", 392, 144, false, false}, Row{"polishchanges", 240, 64, false, false}}) {
    SCOPED_TRACE(r.label);
    auto w = ensure_pumped(r.label);
    ASSERT_TRUE(w.has_value()) << w.error();
    auto c = config_of(r.label);
    EXPECT_EQ(c.width, r.width);
    EXPECT_EQ(c.height, r.height);
    EXPECT_EQ(c.focusable, r.focusable);
    // Focus at creation must follow focusable, so among these rows only quicktodo asks for it.
    EXPECT_EQ(c.focus, r.focusable);
    EXPECT_EQ(c.click_through, r.click_through);
    EXPECT_EQ(c.title, "Quill");
    EXPECT_FALSE(c.visible);
    EXPECT_FALSE(c.decorations);
    EXPECT_FALSE(c.resizable);
    EXPECT_TRUE(c.always_on_top);
    EXPECT_TRUE(c.transparent);
    // The config only says what was asked for; this asks the window itself, which must stay hidden
    // until someone shows it.
    EXPECT_FALSE((*w)->is_visible());
    // A second call finds the same window.
    auto again = ensure_pumped(r.label);
    ASSERT_TRUE(again.has_value());
    // Compares addresses, because a rebuilt window with the same label and settings would look
    // equal otherwise.
    EXPECT_EQ(again->get(), w->get());
  }
}

TEST_F(OverlayTest, UnknownLabelBuildsNothingAndExistingWindowIsReturned) {
  auto notes = ensure_pumped("notes");
  ASSERT_FALSE(notes.has_value());
  EXPECT_EQ(notes.error(), "notes is not an overlay");
  EXPECT_EQ(app->get_window("notes"), nullptr);

  // Unlike "notes", "main" already has a window from the fixture's start-up, and that is enough
  // for ensure() to succeed.
  auto main = ensure_pumped("main");
  ASSERT_TRUE(main.has_value());
  EXPECT_EQ(main->get(), app->get_window("main").get());
}

TEST_F(OverlayTest, TwoConcurrentBuildsGiveOneWindow) {
  auto a = std::async(std::launch::async, [&] { return overlay::ensure(*app, "callbanner"); });
  auto b = std::async(std::launch::async, [&] { return overlay::ensure(*app, "callbanner"); });
  // Each round waits about 1 ms at most: while a is pending, || skips b, and once a is ready its
  // wait returns at once.
  while (a.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready ||
         b.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
    app->pump();
  auto wa = a.get(), wb = b.get();
  ASSERT_TRUE(wa.has_value() && wb.has_value());
  EXPECT_EQ(wa->get(), wb->get());
  // Equal pointers alone wouldn't rule out a second window left behind in the app, so the label is
  // counted too.
  auto labels = app->window_labels();
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "callbanner"), 1);
}

TEST_F(OverlayTest, TimesOutWhenTheMainThreadNeverBuilds) {
  util::FakeClock clock;
  clock.set_auto_advance(true);  // the wait runs out at once: nobody pumps the loop
  // Runs on the test thread without listen_ready(), which the next test uses to mark its thread as
  // the main one; so here ensure() waits and times out instead of refusing.
  auto w = overlay::ensure(*app, "quicktodo", clock);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), "quicktodo: not built in 10 s");
  // The build still happens later, and the next call finds the window.
  app->pump();
  // The time-out ends only the waiting: the build stayed queued and ran in the pump above.
  EXPECT_NE(app->get_window("quicktodo"), nullptr);
}

TEST_F(OverlayTest, OnTheMainThreadAnswersAtOnce) {
  overlay::listen_ready(*app);  // this thread is the main thread
  util::FakeClock clock;        // never advances: a real wait would hang the test
  auto w = overlay::ensure(*app, "voicebar", clock);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), "voicebar: can't be built from the main thread");
}

TEST_F(OverlayTest, OnlyTheLastMessageBeforeReadyIsDeliveredOnce) {
  overlay::listen_ready(*app);
  ASSERT_TRUE(ensure_pumped("callbanner").has_value());
  ASSERT_TRUE(app->listen_as("callbanner", "call-banner").has_value());
  // Each send succeeds although nothing is delivered yet. A newer message replaces the held one,
  // so of n = 1, 2 and 3 only 3 is left when the page reports ready.
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(overlay::send(*app, "callbanner", "call-banner", Json{{"n", i}}).has_value());
  EXPECT_TRUE(received("callbanner").empty());

  ASSERT_TRUE(app->emit_as("callbanner", "overlay-ready", Json("callbanner")).has_value());
  app->pump();
  auto got = received("callbanner");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event, "call-banner");
  EXPECT_EQ(got[0].payload, (Json{{"n", 3}}));

  // A reload that reports ready again delivers nothing more; later sends go straight through.
  ASSERT_TRUE(app->emit_as("callbanner", "overlay-ready", Json("callbanner")).has_value());
  app->pump();
  EXPECT_EQ(received("callbanner").size(), 1u);
  ASSERT_TRUE(overlay::send(*app, "callbanner", "call-banner", Json{{"n", 4}}).has_value());
  app->pump();
  // received() accumulates: the held n = 3 from before, then n = 4.
  ASSERT_EQ(received("callbanner").size(), 2u);
  EXPECT_EQ(received("callbanner")[1].payload, (Json{{"n", 4}}));
}

// A closed overlay is gone with its page; the next one is a new window whose page must report
// ready itself before anything reaches it, and what waited for the old page is not handed on.
TEST_F(OverlayTest, ClosedOverlayIsGoneAndTheNextPageWaitsForItsOwnReady) {
  overlay::listen_ready(*app);
  // Held to the end of the test, so the old window can still be questioned after the app has let
  // go of it.
  auto first = ensure_pumped("quicktodo");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(app->listen_as("quicktodo", "quick-todo-open").has_value());
  ASSERT_TRUE(app->emit_as("quicktodo", "overlay-ready", Json("quicktodo")).has_value());
  app->pump();
  ASSERT_TRUE(overlay::is_ready(*app, "quicktodo"));
  // Shown first, so that the visibility check after close() proves something.
  ASSERT_TRUE((*first)->show().has_value());

  overlay::close(*app, "quicktodo");
  EXPECT_EQ(app->get_window("quicktodo"), nullptr);
  EXPECT_FALSE((*first)->is_visible());
  EXPECT_FALSE(overlay::is_ready(*app, "quicktodo"));
  // Subscriptions go with the page, which is why the test must call listen_as() again for the next
  // window.
  EXPECT_FALSE(app->listens("quicktodo", "quick-todo-open"));

  // Sent while no page listens: it waits, and the new window is a window of its own.
  ASSERT_TRUE(overlay::send(*app, "quicktodo", "quick-todo-open", Json{{"n", 1}}).has_value());
  auto second = ensure_pumped("quicktodo");
  ASSERT_TRUE(second.has_value());
  // The old window is still held by first, so its address can't have been reused and different
  // pointers do mean different windows.
  EXPECT_NE(second->get(), first->get());
  ASSERT_TRUE(app->listen_as("quicktodo", "quick-todo-open").has_value());
  // Subscribing and pumping are not enough: n = 1 stays held until the new page's own ready below.
  app->pump();
  EXPECT_TRUE(received("quicktodo").empty());
  ASSERT_TRUE(app->emit_as("quicktodo", "overlay-ready", Json("quicktodo")).has_value());
  app->pump();
  auto got = received("quicktodo");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, (Json{{"n", 1}}));

  // A message that waited for a page closed before it was ready goes with it.
  overlay::close(*app, "quicktodo");
  // Sent after the close above, n = 2 waits through the next build; the close after that build is
  // what drops it.
  ASSERT_TRUE(overlay::send(*app, "quicktodo", "quick-todo-open", Json{{"n", 2}}).has_value());
  ASSERT_TRUE(ensure_pumped("quicktodo").has_value());
  overlay::close(*app, "quicktodo");
  ASSERT_TRUE(ensure_pumped("quicktodo").has_value());
  ASSERT_TRUE(app->listen_as("quicktodo", "quick-todo-open").has_value());
  ASSERT_TRUE(app->emit_as("quicktodo", "overlay-ready", Json("quicktodo")).has_value());
  app->pump();
  // Still the single n = 1 from earlier: the ready of the last window released nothing.
  EXPECT_EQ(received("quicktodo").size(), 1u);
}

TEST_F(OverlayTest, OnlyOverlaysThatAreBuiltClose) {
  overlay::close(*app, "callbanner");  // never built: nothing to do
  EXPECT_EQ(app->get_window("callbanner"), nullptr);
  // The main window and the voice bar are never closed so.
  ASSERT_TRUE(ensure_pumped("voicebar").has_value());
  for (const char* label : {"main", "voicebar"}) {
    SCOPED_TRACE(label);
    overlay::close(*app, label);
    EXPECT_NE(app->get_window(label), nullptr);
  }
}

TEST_F(OverlayTest, ReadyThatIsNotAStringIsIgnored) {
  // A number, an object that merely contains the label, and null: only a bare string names a page.
  for (const Json& bad : {Json(7), Json{{"label", "quicktodo"}}, Json(nullptr)}) {
    overlay::on_ready(*app, bad);
    EXPECT_FALSE(overlay::is_ready(*app, "quicktodo"));
  }
  ASSERT_TRUE(overlay::send(*app, "quicktodo", "quick-todo-open", Json()).has_value());
  // Called directly and with no quicktodo window built: readiness is recorded by label. The
  // message held for it has a null payload, which must not get in the way.
  overlay::on_ready(*app, Json("quicktodo"));
  EXPECT_TRUE(overlay::is_ready(*app, "quicktodo"));
}

TEST_F(OverlayTest, PanelLogLinesWithoutANativePanel) {
  // Must exist before the builds, whose log lines it has to catch.
  util::LogCapture log;
  ASSERT_TRUE(ensure_pumped("voicebar").has_value());
  ASSERT_TRUE(ensure_pumped("polishchanges").has_value());
  ASSERT_TRUE(ensure_pumped("quicktodo").has_value());
  // One warning per panel window, none for the others.
  EXPECT_EQ(log.count("voice bar: not a panel, so it won't show over full-screen apps"), 2u);
  EXPECT_TRUE(log.contains("startup: overlay quicktodo built in"));
}

bool stealth_on() { return true; }
bool stealth_off() { return false; }

TEST_F(OverlayTest, StealthIsNeverClaimedWhereTheWindowCantBeHidden) {
  // Set before the build, because hiding is attempted while the overlay is being built.
  overlay::set_stealth_source(stealth_on);
  util::LogCapture log;
  ASSERT_TRUE(ensure_pumped("callbanner").has_value());
  // Switched off before the checks, so later tests don't build their overlays with stealth on.
  overlay::set_stealth_source(stealth_off);
  auto w = std::dynamic_pointer_cast<shell::HeadlessWindow>(app->get_window("callbanner"));
  EXPECT_FALSE(w->content_protected());
  EXPECT_TRUE(log.contains("overlay callbanner: can't be hidden from screen capture"));
}

TEST_F(OverlayTest, CallBannerHideNeverBuilds) {
  // With no banner built, hiding must not create one just to hide it.
  call_banner::hide(*app);
  EXPECT_EQ(app->get_window("callbanner"), nullptr);
  auto w = ensure_pumped("callbanner");
  ASSERT_TRUE(w.has_value());
  (*w)->show();
  call_banner::hide(*app);
  EXPECT_FALSE((*w)->is_visible());
  // Hiding the banner closes it: the app no longer knows the label, and only w keeps the object
  // alive.
  EXPECT_EQ(app->get_window("callbanner"), nullptr);
}

TEST_F(OverlayTest, ShowWithoutFocusRunsOnTheMainThread) {
  auto w = ensure_pumped("callbanner");
  ASSERT_TRUE(w.has_value());
  window_utils::show_without_focus(*app, *w);
  EXPECT_FALSE((*w)->is_visible());  // posted, not done yet
  app->pump();
  EXPECT_TRUE((*w)->is_visible());
  // Becoming visible must not have brought the focus along.
  EXPECT_FALSE(std::dynamic_pointer_cast<shell::HeadlessWindow>(*w)->focused());
}

TEST(FrontmostBundleId, FitsOrNone) {
  // Starts from a reset fake each time, then registers one application under 42 and makes that
  // same key the frontmost.
  auto front = [](std::string id) {
    native::fake::reset_ws();
    native::fake::with_ws([&](native::fake::WsState& s) {
      s.apps[42] = {id, "Editor"};
      s.frontmost = 42;
    });
  };
  front("org.example.Editor");
  EXPECT_EQ(window_utils::frontmost_bundle_id(), "org.example.Editor");
  // The identifier is read into 256 bytes including the terminator. 300 characters don't fit and
  // give none rather than a cut name, while 255 + 1 fill the buffer exactly.
  front(std::string(300, 'a'));
  EXPECT_EQ(window_utils::frontmost_bundle_id(), std::nullopt);
  front(std::string(255, 'a'));
  EXPECT_EQ(window_utils::frontmost_bundle_id(), std::string(255, 'a'));
  // The byte 0xFF never occurs in valid UTF-8, so it becomes U+FFFD, which is EF BF BD in UTF-8.
  front("org.bad\xff");
  EXPECT_EQ(window_utils::frontmost_bundle_id(), "org.bad\xEF\xBF\xBD");
  native::fake::reset_ws();
  EXPECT_EQ(window_utils::frontmost_bundle_id(), std::nullopt);
}

}  // namespace
}  // namespace quill::platform
