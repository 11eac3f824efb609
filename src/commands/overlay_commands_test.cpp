// The call banner, the quick to-do box, the tray icon and click-through on the headless shell
// with the fake native layer.
#include "commands/overlay_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "commands/desktop_commands.h"
#include "commands/test_app.h"
#include "desktop/tray.h"
#include "platform/native/fake/window_server_fake.h"
#include "platform/overlay.h"
#include "shell/menu.h"

namespace quill::commands {
namespace {

using testing::CommandApp;
using util::Json;

// Filters one page's received events by name and keeps them in arrival order, so a test can check
// both the content and how often an event went out. The list covers everything received so far,
// which is why tests that run several commands compare counts.
std::vector<Json> payloads(CommandApp& env, const char* label, const char* event) {
  std::vector<Json> out;
  for (const auto& e : env.app().received(label))
    if (e.event == event) out.push_back(e.payload);
  return out;
}

// Fills the monitor by position: origin, size, work area origin, work area size, scale. All four
// geometry values are in physical pixels, as the scaled test below relies on.
shell::Monitor display(shell::Point at, shell::Size size, shell::Point work_at,
                       shell::Size work_size, double scale = 1.0) {
  return {"display", at, size, work_at, work_size, scale};
}

// Checks the placement arithmetic alone, with no app or window: x is the work area's left edge
// plus its width minus the banner's width, y is the work area's top edge.
TEST(CallBannerPlace, FlushWithTheWorkAreasTopRightCorner) {
  struct Case {
    shell::Monitor display;
    shell::Size banner;
    shell::Point expected;
  };
  // In order: 0 + 1920 - 392 = 1528, 1920 + 2500 - 392 = 4028, and -1280 + 1280 - 392 = -392. The
  // second work area is 60 narrower than its display, so using the display's own width would give
  // 4088 and fail.
  const Case cases[] = {
      // A panel across the top: the banner's top edge on the work area's top edge.
      {display({0, 0}, {1920, 1080}, {0, 28}, {1920, 1052}), {392, 144}, {1528, 28}},
      // A primary display right of and below another: the work area's own origin counts.
      {display({1920, 200}, {2560, 1440}, {1920, 232}, {2500, 1408}), {392, 144}, {4028, 232}},
      // A display left of the origin.
      {display({-1280, 0}, {1280, 1024}, {-1280, 0}, {1280, 1024}), {392, 144}, {-392, 0}},
  };
  for (const auto& c : cases) {
    const auto at = call_banner_place(c.display, c.banner);
    EXPECT_EQ(at.x, c.expected.x);
    EXPECT_EQ(at.y, c.expected.y);
  }
}

// Base for the tests that go through the commands. The fake window server and the
// came-from-elsewhere flag are global and outlive a test, so both are put back before each one;
// the app in `env` is new for each test.
class OverlayCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    native::fake::reset_ws();
    QUICK_TODO_FROM_OTHER_APP = false;
    // The overlay pages listen.
    platform::overlay::on_ready(env.app(), "callbanner");
    ASSERT_TRUE(env.app().listen_as("callbanner", "call-banner"));
    // The command places the banner by the window's current size, so the size set here is what
    // makes the expected corner come out right.
    ASSERT_TRUE(env.window("callbanner")->set_size(392, 144));
    quick_todo_box();
  }
  // The quick to-do box with its page listening, built again when a close took it down.
  std::shared_ptr<shell::HeadlessWindow> quick_todo_box() {
    // Hiding the box removes its window, so a test that shows it again needs a new one. An
    // existing window is kept, and the ready mark, the listener and the size are applied again
    // either way.
    if (!env.window("quicktodo")) {
      shell::WindowConfig c;
      c.label = "quicktodo";
      c.visible = false;
      EXPECT_TRUE(env.app().create_window(c).has_value());
    }
    platform::overlay::on_ready(env.app(), "quicktodo");
    EXPECT_TRUE(env.app().listen_as("quicktodo", "quick-todo-open"));
    EXPECT_TRUE(env.window("quicktodo")->set_size(520, 96));
    return env.window("quicktodo");
  }
  // Runs a task command and the main-thread work it handed over.
  std::expected<Json, std::string> run(const char* command, Json args = Json::object()) {
    // The result is the command's own answer, taken before the pump. Window changes are queued for
    // the main thread, so checks on position, visibility or focus hold only after the pump has
    // run.
    auto r = env.call(command, std::move(args));
    env.app().pump();
    return r;
  }
  CommandApp env;
};

TEST_F(OverlayCommands, TheBannerGoesToThePrimaryWorkAreasCornerWithItsTextAndNoFocus) {
  // The primary display (listed first) is not at the origin; a second one is.
  env.app().set_monitors({display({1920, 200}, {2560, 1440}, {1920, 232}, {2500, 1408}),
                          display({0, 0}, {1920, 1080}, {0, 0}, {1920, 1080})});
  const Json args{{"meetingApp", "Zoom"}, {"keys", "Ctrl+Shift+N"}, {"answers", true}};
  // An empty Json is null, the answer of a command that succeeds with nothing to return.
  ASSERT_EQ(run("show_call_banner", args), Json());
  auto banner = env.window("callbanner");
  ASSERT_TRUE(banner->config().position.has_value());
  // From the first monitor's work area: 1920 + 2500 - 392 = 4028, and its top edge at 232. The
  // second monitor would have given 1528 and 0.
  EXPECT_EQ(*banner->config().position, std::make_pair(4028, 232));
  EXPECT_TRUE(banner->is_visible());
  EXPECT_FALSE(banner->focused());
  EXPECT_EQ(banner->focus_count(), 0);
  const auto sent = payloads(env, "callbanner", "call-banner");
  ASSERT_EQ(sent.size(), 1u);
  // Members in this order, values unchanged.
  EXPECT_EQ(sent[0].dump(), R"({"app":"Zoom","keys":"Ctrl+Shift+N","answers":true})");

  // Sent twice: the payload twice, one banner in the same place.
  const auto labels = env.app().window_labels();
  ASSERT_EQ(run("show_call_banner", args), Json());
  EXPECT_EQ(payloads(env, "callbanner", "call-banner").size(), 2u);
  // The same labels as before the second call show that the window was reused and no other one was
  // made.
  EXPECT_EQ(env.app().window_labels(), labels);
  EXPECT_EQ(*banner->config().position, std::make_pair(4028, 232));
  EXPECT_TRUE(banner->is_visible());
}

// The corner is worked out in physical pixels and then divided by the scale: (0 + 3840 - 784) / 2
// = 1528 and 64 / 2 = 32.
TEST_F(OverlayCommands, AScaledDisplayGetsTheCornerInItsOwnPixels) {
  // Twice the pixels: the banner is 784 × 288 physical, the position goes out in logical ones.
  env.app().set_monitors({display({0, 0}, {3840, 2160}, {0, 64}, {3840, 2096}, 2.0)});
  ASSERT_TRUE(env.window("callbanner")->set_size(784, 288));
  ASSERT_EQ(run("show_call_banner", {{"meetingApp", ""}, {"keys", ""}, {"answers", false}}),
            Json());
  EXPECT_EQ(*env.window("callbanner")->config().position, std::make_pair(1528, 32));
}

// The arguments are decoded before anything is shown or sent, so one wrong type leaves the banner
// hidden and its page without an event.
TEST_F(OverlayCommands, ABannerArgumentOfTheWrongTypeShowsNothing) {
  auto r = run("show_call_banner", {{"meetingApp", "Zoom"}, {"keys", ""}, {"answers", "yes"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("invalid args `answers` for command `show_call_banner`"))
      << r.error();
  EXPECT_FALSE(env.window("callbanner")->is_visible());
  EXPECT_TRUE(payloads(env, "callbanner", "call-banner").empty());
}

TEST_F(OverlayCommands, TheQuickTodoBoxNotesWhereItCameFromAndHandsTheFocusBack) {
  env.app().set_monitors({display({0, 0}, {1920, 1080}, {0, 40}, {1920, 1040})});
  struct Case {
    const char* name;
    pid_t frontmost;
    std::string app_id;
    bool from_other_app;
  };
  // Only the first case counts as coming from elsewhere. The second is recognised by its process
  // id, the third by its application id although the process is a different one, and the last has
  // nothing to return to.
  const Case cases[] = {
      {"another application", 4242, "org.gnome.Terminal", true},
      {"Quill's own window", ::getpid(), "quill", false},
      {"the program's identifier", 4243, "com.larkwell.quill", false},
      {"nothing in front", 0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also empties the fake's call log, so the deactivations counted below belong to this case
    // alone.
    native::fake::reset_ws();
    native::fake::with_ws([&](native::fake::WsState& s) {
      s.frontmost = c.frontmost;
      // Process id 0 stands for no application in front, so no entry is added for it.
      if (c.frontmost) s.apps[c.frontmost] = {c.app_id, "App", true};
    });
    auto box = quick_todo_box();
    // The app lives through all the cases, so focus and events are checked as a rise of one over
    // these starting values.
    const int focused_before = box->focus_count();
    const auto opened_before = payloads(env, "quicktodo", "quick-todo-open").size();

    ASSERT_EQ(run("show_quick_todo"), Json());
    EXPECT_EQ(QUICK_TODO_FROM_OTHER_APP.load(), c.from_other_app);
    EXPECT_TRUE(box->is_visible());
    // Unlike the banner, the box takes the focus, because the user is about to type in it.
    EXPECT_EQ(box->focus_count(), focused_before + 1);
    // Centred in the work area.
    EXPECT_EQ(*box->config().position, std::make_pair((1920 - 520) / 2, 40 + (1040 - 96) / 2));
    EXPECT_EQ(payloads(env, "quicktodo", "quick-todo-open").size(), opened_before + 1);

    // Closing it gives the focus back only to an application the user came from, once, and
    // takes the box down until it is next shown.
    ASSERT_EQ(run("hide_quick_todo"), Json());
    // `box` still holds the window object after the app has dropped it, so its visibility can be
    // read even though the lookup by label finds nothing.
    EXPECT_FALSE(box->is_visible());
    EXPECT_EQ(env.window("quicktodo"), nullptr);
    EXPECT_FALSE(QUICK_TODO_FROM_OTHER_APP.load());
    // Counts the requests to give up the focus in the fake's call log; the count is taken anew at
    // each use.
    auto deactivations = [] {
      return native::fake::with_ws([](native::fake::WsState& s) {
        return std::count(s.calls.begin(), s.calls.end(), "ws_deactivate_app");
      });
    };
    EXPECT_EQ(deactivations(), c.from_other_app ? 1 : 0);
    // The first hide cleared the flag, so a second one succeeds without giving the focus away
    // again, even with the box already gone.
    ASSERT_EQ(run("hide_quick_todo"), Json());
    EXPECT_EQ(deactivations(), c.from_other_app ? 1 : 0);
  }
}

// A minimised box skips only the focus step: its page still gets the event that opens it.
TEST_F(OverlayCommands, AMinimisedBoxIsShownButNotFocused) {
  auto box = env.window("quicktodo");
  box->set_minimized(true);
  ASSERT_EQ(run("show_quick_todo"), Json());
  EXPECT_EQ(box->focus_count(), 0);
  EXPECT_EQ(payloads(env, "quicktodo", "quick-todo-open").size(), 1u);
}

// This fixture registers no tray icon, so showing and hiding both fail with the same sentence.
TEST_F(OverlayCommands, TheTrayIconMustExist) {
  EXPECT_EQ(run("set_tray_visible", {{"visible", false}}).error(), "Tray icon not found");
  EXPECT_EQ(run("set_tray_visible", {{"visible", true}}).error(), "Tray icon not found");
}

// Builds its own app, because the fake tray has to be registered as a plugin before the app is
// built.
TEST(TrayVisible, ShowsAndHidesTheIconCalledMain) {
  test::TempDir dir;
  auto tray = shell::make_fake_tray();
  shell::HeadlessBuilder builder;
  builder.plugin(tray);
  Dispatcher dispatcher;
  // The handler keeps a reference to the dispatcher. Declared before the app, the dispatcher is
  // destroyed after it, so the reference stays valid for the app's whole life.
  builder.invoke_handler([&](shell::CommandCall& call) { return dispatcher(call); });
  shell::Context ctx;
  ctx.identifier = "com.larkwell.quill";
  ctx.access = [](std::string_view, std::string_view, std::string_view, bool) { return true; };
  shell::WindowConfig main;
  main.label = "main";
  ctx.windows.push_back(main);
  auto app = std::move(*builder.build_headless(std::move(ctx)));
  ASSERT_TRUE(app->start(nullptr).has_value());
  // The dispatcher needs the built app, so it is attached here, before the first command is
  // invoked.
  dispatcher.attach(*app);
  shell::TrayOptions options;
  // The command looks the icon up by this id; the checks below read the same icon as "main".
  options.id = std::string(desktop::tray::ICON_ID);
  ASSERT_TRUE(tray->create(options).has_value());

  ASSERT_EQ(app->invoke("main", "set_tray_visible", {{"visible", false}}), Json());
  EXPECT_FALSE(tray->state("main")->visible);
  ASSERT_EQ(app->invoke("main", "set_tray_visible", {{"visible", true}}), Json());
  EXPECT_TRUE(tray->state("main")->visible);
}

// Adds a tray menu to the base fixture. The click-through item is made but left out of the menu,
// as it is while click-through is off.
class ClickThrough : public OverlayCommands {
 protected:
  void SetUp() override {
    OverlayCommands::SetUp();
    auto& menus = env.app().menus();
    menu = menus.make(shell::MenuKind::menu, "tray-menu");
    for (const char* id : {"meeting", "settings", "quit"})
      ASSERT_TRUE(menus.insert(menu, menus.make(shell::MenuKind::item, id, id)));
    item = menus.make(shell::MenuKind::item, "click_through_off", "Click-through on");
    // Hands the menu and the item to the app as managed state, which is where the command can find
    // them to insert or remove the item.
    env.app().manage(std::make_shared<desktop::tray::ClickThroughItem>(
        desktop::tray::ClickThroughItem{menu, item}));
  }
  // The ids in menu order, so a comparison checks the item's place as well as its presence.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& n : env.app().menus().items(menu)) out.push_back(n->id());
    return out;
  }
  shell::MenuPtr menu, item;
};

TEST_F(ClickThrough, OnTwiceLeavesOneItemFirstAndOffTakesItOut) {
  ASSERT_EQ(run("set_click_through", {{"enabled", true}}), Json());
  EXPECT_TRUE(env.window("main")->config().click_through);
  ASSERT_EQ(run("set_click_through", {{"enabled", true}}), Json());
  // The item stands before the three fixed entries, and enabling twice has not inserted it twice.
  EXPECT_EQ(ids(), (std::vector<std::string>{"click_through_off", "meeting", "settings", "quit"}));
  EXPECT_EQ(env.app().menus().text(env.app().menus().items(menu).front()), "Click-through on");

  ASSERT_EQ(run("set_click_through", {{"enabled", false}}), Json());
  EXPECT_FALSE(env.window("main")->config().click_through);
  EXPECT_EQ(ids(), (std::vector<std::string>{"meeting", "settings", "quit"}));
  // Off when it is already off succeeds and changes nothing.
  ASSERT_EQ(run("set_click_through", {{"enabled", false}}), Json());
  EXPECT_EQ(ids(), (std::vector<std::string>{"meeting", "settings", "quit"}));
  EXPECT_FALSE(env.window("main")->config().click_through);
}

// Calls the function directly instead of the command. The item must still leave the menu, so its
// removal has to stay on the path both share.
TEST_F(ClickThrough, TheTraysWayBackTurnsItOff) {
  ASSERT_EQ(run("set_click_through", {{"enabled", true}}), Json());
  // What the tray's "Click-through on" item runs.
  ASSERT_TRUE(with_main_ns_window(env.app(), false));
  env.app().pump();
  EXPECT_FALSE(env.window("main")->config().click_through);
  EXPECT_EQ(ids(), (std::vector<std::string>{"meeting", "settings", "quit"}));
}

// A plain app manages no click-through item, and the window still changes. The main window is the
// one thing the command can't do without.
TEST(ClickThroughWithoutTray, WorksWithoutTheTrayItemAndNeedsTheMainWindow) {
  CommandApp env;
  ASSERT_EQ(env.call("set_click_through", {{"enabled", true}}), Json());
  env.app().pump();
  EXPECT_TRUE(env.window("main")->config().click_through);
  ASSERT_TRUE(env.app().close_window("main"));
  auto gone = env.direct("set_click_through", {{"enabled", false}});
  // The pair holds whether the call succeeded and its value, here the error sentence.
  EXPECT_EQ(gone.wait(), std::make_pair(false, Json("Window not found")));
}

}  // namespace
}  // namespace quill::commands
