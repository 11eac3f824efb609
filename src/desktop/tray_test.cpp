/*
 * Checks the tray against an in-memory shell, with fake audio inputs and a settings store in a
 * temporary directory. The fixture's start() assembles the app and begins recording events; each
 * test then calls build() itself, so it can set inputs, settings or the recording flag first.
 * Items are chosen through the app's menus by id, and the results are read from menu snapshots,
 * the fake tray's state, the window and the recorded events. Two tests need no app and call the
 * pure functions for the meeting label and the microphone entries directly.
 */
#include "desktop/tray.h"

#include <fstream>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "capture/notes.h"
#include "cloud/api.h"
#include "platform/native/fake/audio_fake.h"
#include "shell/components.h"
#include "shell/headless.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace quill::desktop::tray {
namespace {

using shell::MenuKind;
using shell::MenuSnapshot;
using util::Json;

// Holds the app and the fakes it runs on. The microphone pick, the fake audio state and the
// recording flag live outside the fixture and outlast a test, which is why SetUp resets them.
class TrayTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Shared with the app's builder, so a test can look at the icon's state from outside. The same
  // goes for the settings store below.
  std::shared_ptr<shell::Tray> fake_tray = shell::make_fake_tray();
  std::shared_ptr<shell::SettingsStore> settings =
      std::make_shared<shell::SettingsStore>(dir.path());
  std::unique_ptr<shell::HeadlessApp> app;
  // Payloads by event name, in order of arrival; a size of 1 therefore proves that an event came
  // exactly once.
  std::map<std::string, std::vector<Json>> events;

  void SetUp() override {
    native::fake::reset_dc();
    native::fake::reset_inputs_changed();
    mic_choice::reset_for_tests();
    notes::RECORDING = false;
  }
  // The flag is cleared here too, so that a test that sets it leaves nothing behind for tests
  // using other fixtures.
  void TearDown() override { notes::RECORDING = false; }

  // The app with a hidden main window; `cloud` registers an Api with that switch.
  void start(std::optional<bool> cloud = std::nullopt) {
    // Calling start() again replaces the app. The settings and tray members are handed over as
    // they are now, so a test that wants fresh ones must assign them before the call.
    shell::HeadlessBuilder builder;
    builder.plugin(settings).plugin(fake_tray);
    shell::Context ctx;
    ctx.product_name = "Quill";
    ctx.version = "1.5.5";
    ctx.identifier = "com.larkwell.quill.test";
    shell::WindowConfig main;
    main.label = "main";
    main.visible = false;
    ctx.windows.push_back(main);
    // Grants every request, so permissions play no part in these tests.
    ctx.access = [](std::string_view, std::string_view, std::string_view, bool) { return true; };
    app = std::move(*builder.build_headless(std::move(ctx)));
    ASSERT_TRUE(app->start(nullptr).has_value());
    // No value and false differ: with no value there is no Api in the app's state at all, while
    // false registers one whose switch is off. It has to be registered before build(), which takes
    // the Cloud item's first check mark from it.
    if (cloud) {
      auto api = cloud::Api::with({"https://api.example.test", "", false});
      ASSERT_TRUE(api.has_value());
      (void)api->swap_cloud(*cloud);
      app->manage(std::make_shared<cloud::Api>(*api));
    }
    // These events are heard by the app itself. The ones meant for the page are recorded through
    // on_delivered below; the two sets of names don't overlap, so nothing is counted twice.
    for (const char* e : {"tray-mic", "tray-hidden", "click-through-off", "cloud-changed"}) {
      // A string of its own, copied into the handler, because the handler outlives this loop.
      std::string name = e;
      app->listen(name, [this, name](const Json& p) {
        std::lock_guard lock(events_mutex);
        events[name].push_back(p);
      });
    }
    // The main window's page, as it listens once loaded, to what its views do for the items.
    app->on_delivered([this](const shell::ReceivedEvent& e) {
      std::lock_guard lock(events_mutex);
      // Counts only what really reached the main window, so an event still waiting for the page to
      // listen does not appear here.
      if (e.window == "main") events[e.event].push_back(e.payload);
    });
    // Registered after the recorder above, so that no delivery to the page can slip past it.
    if (page_listens) {
      for (const char* e : PAGE_EVENTS) ASSERT_TRUE(app->listen_as("main", e).has_value());
    }
  }
  static constexpr const char* PAGE_EVENTS[] = {"tray-action", "tray-check-updates", "take-tour"};
  // Read by start(); a test that wants a page that isn't listening yet must clear it before that
  // call.
  bool page_listens = true;
  std::mutex events_mutex;

  // A snapshot is a copy of the moment: take a new one after each change. It needs the TrayState
  // that build() registers, so it can't be used earlier.
  MenuSnapshot menu() { return app->menus().snapshot(app->state<TrayState>()->menu); }
  MenuSnapshot mics() { return app->menus().snapshot(app->state<TrayState>()->mics); }
  std::shared_ptr<shell::HeadlessWindow> main_window() {
    return std::dynamic_pointer_cast<shell::HeadlessWindow>(app->get_window("main"));
  }
  // Replaces only the inputs and keeps the rest of the fake audio state. It announces nothing; a
  // test that wants the submenu to follow calls fake_inputs_changed() afterwards.
  void set_inputs(std::vector<native::fake::FakeInput> inputs) {
    auto s = native::fake::dc_state();
    s.inputs = std::move(inputs);
    native::fake::set_dc_state(s);
  }
};

TEST_F(TrayTest, BuildsTheMenuInOrderWithTheIconAndItsState) {
  start(true);
  ASSERT_TRUE(build(*app).has_value());
  struct Row {
    const char* id;  // "" for a separator
    MenuKind kind;
    const char* text;
    bool enabled;
  };
  // The order matters beyond this test: others reach items by position, with separators counted,
  // so the meeting item is 0 and the Cloud item is 3.
  const Row rows[] = {
      {"meeting", MenuKind::item, "Start meeting notes", true},
      {"mics", MenuKind::submenu, "Microphone", true},
      {"", MenuKind::separator, "", true},
      {"cloud", MenuKind::check, "Cloud enabled", true},
      {"", MenuKind::separator, "", true},
      {"show_hide", MenuKind::item, "Toggle Window", true},
      {"settings", MenuKind::item, "Settings\u2026", true},
      {"feedback", MenuKind::item, "Send feedback\u2026", true},
      {"check_updates", MenuKind::item, "Check for updates\u2026", true},
      {"", MenuKind::separator, "", true},
      {"version", MenuKind::item, "Quill 1.5.5", false},
      {"hide_tray", MenuKind::item, "Hide Tray Icon", true},
      {"quit", MenuKind::item, "Quit", true},
  };
  auto m = menu();
  ASSERT_EQ(m.children.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    const auto& c = m.children[i];
    EXPECT_EQ(c.kind, rows[i].kind);
    // Only the kind is compared for a separator; its id, text and enabled state are left open.
    if (rows[i].kind == MenuKind::separator) continue;
    EXPECT_EQ(c.id, rows[i].id);
    EXPECT_EQ(c.text, rows[i].text);
    EXPECT_EQ(c.enabled, rows[i].enabled);
  }
  EXPECT_TRUE(m.children[3].checked);  // Cloud was on at start

  auto icon_state = fake_tray->state(ICON_ID);
  ASSERT_TRUE(icon_state.has_value());
  EXPECT_TRUE(icon_state->visible);
  EXPECT_TRUE(icon_state->has_icon);
  EXPECT_EQ(icon_state->tooltip, "Quill");
  EXPECT_FALSE(icon_state->menu_on_left_click);
  // The id of the item that a middle click on the icon sets off, here the same one that toggles
  // the window.
  EXPECT_EQ(icon_state->secondary_activate, "show_hide");
  EXPECT_EQ(icon_state->menu, app->state<TrayState>()->menu);

  // The click-through item exists but is not in the menu.
  auto ct = app->state<ClickThroughItem>();
  // The item must be kept in the app's state although no menu holds it, since the click-through
  // switch looks it up there to insert it later.
  ASSERT_NE(ct, nullptr);
  EXPECT_EQ(app->menus().text(ct->item), "Click-through on");
  EXPECT_EQ(app->menus().find(ct->menu, "click_through_off"), nullptr);

  // Built twice is refused; the first tray stays.
  EXPECT_FALSE(build(*app).has_value());
}

TEST_F(TrayTest, CloudOffOrMissingLeavesTheItemUnchecked) {
  start(false);
  ASSERT_TRUE(build(*app).has_value());
  EXPECT_FALSE(menu().children[3].checked);
}

TEST_F(TrayTest, TheIconStartsHiddenOnlyForTheBooleanTrue) {
  for (auto [value, hidden] : {std::pair{Json(true), true}, std::pair{Json("true"), false},
                               std::pair{Json(false), false}}) {
    SCOPED_TRACE(value.dump());
    // A new store and a new fake tray each round, so the icon's visibility comes from this round's
    // build alone.
    settings = std::make_shared<shell::SettingsStore>(dir.path());
    fake_tray = shell::make_fake_tray();
    start();
    // Has to be set before build(), which decides then whether the icon starts hidden. The string
    // "true" must not count as the boolean.
    settings->set("hideTrayIcon", value);
    ASSERT_TRUE(build(*app).has_value());
    EXPECT_EQ(tray_icon_hidden(*app), hidden);
    EXPECT_EQ(fake_tray->state(ICON_ID)->visible, !hidden);
  }
}

TEST(TrayLabel, ElapsedTimesAndStates) {
  struct Case {
    int state;
    std::int64_t ms;
    const char* text;
    bool enabled;
  };
  // Time is cut to whole seconds, never rounded: 59,999 ms shows 0:59. Hours appear from 3,600,000
  // ms on, and minutes are then padded: 3,729,000 ms is 3,729 s, or 1 h, 2 min and 9 s, shown as
  // 1:02:09. In state 2 the time is ignored.
  for (auto c :
       {Case{0, 0, "Start meeting notes", true}, Case{1, 7'000, "Stop recording \u00b7 0:07", true},
        Case{1, 59'999, "Stop recording \u00b7 0:59", true},
        Case{1, 750'000, "Stop recording \u00b7 12:30", true},
        Case{1, 3'599'999, "Stop recording \u00b7 59:59", true},
        Case{1, 3'600'000, "Stop recording \u00b7 1:00:00", true},
        Case{1, 3'729'000, "Stop recording \u00b7 1:02:09", true},
        Case{1, 36'061'000, "Stop recording \u00b7 10:01:01", true},
        Case{2, 5'000, "Finishing notes\u2026", false}}) {
    SCOPED_TRACE(c.ms);
    auto [text, enabled] = meeting_label(c.state, c.ms);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(enabled, c.enabled);
  }
}

TEST_F(TrayTest, SetRecordingChangesTheItemOnlyOnANewText) {
  start();
  set_recording(*app, 1, 1000);  // before the tray exists: nothing happens
  ASSERT_TRUE(build(*app).has_value());
  int changes = 0;
  app->menus().on_change([&] { ++changes; });
  // The ten calls run from 61,000 to 61,450 ms, all within second 61, so all give 1:01 and only
  // the first may touch the menu.
  for (int i = 0; i < 10; ++i) set_recording(*app, 1, 61'000 + i * 50);
  EXPECT_EQ(changes, 2);  // the text, then the enabled state: once
  EXPECT_EQ(menu().children[0].text, "Stop recording \u00b7 1:01");

  set_recording(*app, 2, 0);
  EXPECT_EQ(menu().children[0].text, "Finishing notes\u2026");
  EXPECT_FALSE(menu().children[0].enabled);
  set_recording(*app, 0, 0);
  EXPECT_EQ(menu().children[0].text, "Start meeting notes");
  EXPECT_TRUE(menu().children[0].enabled);
}

TEST(TrayMics, EntriesForDefaultsAndPicks) {
  using mic_choice::Device;
  // The last flag of a Device marks the system default, so it is USB Mic in this list and nothing
  // in the next one.
  const std::vector<Device> marked = {{"Built-in", mic_choice::Transport::BuiltIn, true, false},
                                      {"USB Mic", mic_choice::Transport::Other, false, true}};
  const std::vector<Device> unmarked = {{"Built-in", mic_choice::Transport::BuiltIn, true, false}};
  struct Case {
    const char* name;
    const std::vector<Device>* inputs;
    const char* pick;
    std::vector<MicEntry> want;
  };
  const std::vector<Device> none;
  const Case cases[] = {
      {"default marked, nothing picked",
       &marked,
       "default",
       {{"default", "System default (USB Mic)", true},
        {"Built-in", "Built-in", false},
        {"USB Mic", "USB Mic", false}}},
      {"a present pick",
       &marked,
       "Built-in",
       {{"default", "System default (USB Mic)", false},
        {"Built-in", "Built-in", true},
        {"USB Mic", "USB Mic", false}}},
      {"a pick not plugged in",
       &marked,
       "Headset",
       {{"default", "System default (USB Mic)", true},
        {"Built-in", "Built-in", false},
        {"USB Mic", "USB Mic", false}}},
      {"no default marked",
       &unmarked,
       "default",
       {{"default", "System default", true}, {"Built-in", "Built-in", false}}},
      {"no devices", &none, "default", {{"default", "System default", true}}},
  };
  // A pick that is absent from the inputs, such as Headset, checks the default entry instead, so
  // one entry is checked in every case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mic_entries(*c.inputs, c.pick), c.want);
  }
}

TEST_F(TrayTest, ChoosingAMicrophoneStoresTheNameAsItIs) {
  const std::string odd = "Desk_Mic & Co";
  // In a FakeInput the first flag marks the default, unlike in mic_choice::Device, where it is the
  // last.
  set_inputs({{"Built-in", 0, true, true}, {odd, 0, false, false}});
  start();
  ASSERT_TRUE(build(*app).has_value());
  auto m = mics();
  ASSERT_EQ(m.children.size(), 3u);
  EXPECT_EQ(m.children[0].id, "mic:default");
  EXPECT_EQ(m.children[0].text, "System default (Built-in)");
  EXPECT_TRUE(m.children[0].checked);
  EXPECT_EQ(m.children[2].id, "mic:" + odd);
  EXPECT_EQ(m.children[2].text, odd);  // neither "_" nor "&" is touched
  EXPECT_EQ(m.children[2].kind, MenuKind::check);

  // The "mic:" prefix belongs to the menu id alone; the stored pick and the event carry the bare
  // device name.
  app->menus().activate("mic:" + odd);
  EXPECT_EQ(mic_choice::pick(), odd);
  ASSERT_EQ(events["tray-mic"].size(), 1u);
  EXPECT_EQ(events["tray-mic"][0], Json(odd));
  // Read again, since the earlier snapshot still shows the marks from before the click.
  m = mics();
  EXPECT_FALSE(m.children[0].checked);
  EXPECT_TRUE(m.children[2].checked);

  // Choosing the checked entry again keeps it checked (the click flipped it first).
  app->menus().activate("mic:" + odd);
  EXPECT_TRUE(mics().children[2].checked);
  EXPECT_FALSE(mics().children[0].checked);
}

TEST_F(TrayTest, TheSubmenuFollowsTheInputs) {
  set_inputs({{"Built-in", 0, true, true}});
  start();
  ASSERT_TRUE(build(*app).has_value());
  ASSERT_EQ(mics().children.size(), 2u);
  int changes = 0;
  app->menus().on_change([&] { ++changes; });
  // The same list again changes nothing.
  EXPECT_EQ(native::fake::fake_inputs_changed(), 1);
  // The announcement alone is no reason to rebuild: the entries came out equal to those already
  // shown.
  EXPECT_EQ(changes, 0);

  // Both the default and the list change, so the first entry must be renamed as well as a new one
  // added.
  set_inputs({{"Built-in", 0, false, true}, {"USB Mic", 0, true, false}});
  native::fake::fake_inputs_changed();
  auto m = mics();
  ASSERT_EQ(m.children.size(), 3u);
  EXPECT_EQ(m.children[0].text, "System default (USB Mic)");
  EXPECT_EQ(m.children[2].text, "USB Mic");
}

TEST_F(TrayTest, ItemsTellTheInterface) {
  start();
  ASSERT_TRUE(build(*app).has_value());
  auto main = main_window();
  struct Case {
    const char* id;
    bool help;  // through the help items' handler
    const char* event;
    Json payload;
  };
  // The help ids are not in the tray menu, so they go straight to their handler. The meeting item
  // sends "start" here because nothing is being recorded.
  for (const auto& c : {Case{"settings", false, "tray-action", "settings"},
                        Case{"feedback", false, "tray-action", "feedback"},
                        Case{"check_updates", false, "tray-check-updates", nullptr},
                        Case{"help_feedback", true, "tray-action", "feedback"},
                        Case{"take_tour", true, "take-tour", nullptr},
                        Case{"meeting", false, "tray-action", "start"}}) {
    SCOPED_TRACE(c.id);
    // Clearing the events and hiding the window makes each case prove its own effect, not that of
    // the case before.
    events.clear();
    (void)main->hide();
    if (c.help)
      help_menu_event(*app, c.id);
    else
      app->menus().activate(c.id);
    ASSERT_EQ(events[c.event].size(), 1u);
    EXPECT_EQ(events[c.event][0], c.payload);
    EXPECT_TRUE(main->is_visible());
    EXPECT_TRUE(main->focused());
  }
  events.clear();
  help_menu_event(*app, "about");  // anything else: nothing
  EXPECT_TRUE(events.empty());
}

// An item chosen before the main window's page listens (the tray shows before the page has
// loaded) is not lost: the page gets it once, as soon as it listens.
TEST_F(TrayTest, AnItemChosenBeforeThePageListensReachesItOnceItDoes) {
  // Must come before start(), which would otherwise register the page's listeners.
  page_listens = false;
  start();
  ASSERT_TRUE(build(*app).has_value());
  app->menus().activate("check_updates");
  app->menus().activate("settings");
  EXPECT_TRUE(main_window()->is_visible());
  {
    std::lock_guard lock(events_mutex);
    EXPECT_TRUE(events.empty());
  }
  // Listening is what releases the waiting events. They may arrive a little later, hence the waits
  // below.
  for (const char* e : PAGE_EVENTS) ASSERT_TRUE(app->listen_as("main", e).has_value());
  auto got = [&](const char* name) {
    std::lock_guard lock(events_mutex);
    return events[name];
  };
  EXPECT_TRUE(test::eventually([&] { return got("tray-check-updates").size() == 1; }));
  EXPECT_TRUE(
      test::eventually([&] { return got("tray-action") == std::vector<Json>{"settings"}; }));
  // Looks at the whole list once more after both waits, so a second delivery that has arrived by
  // then fails the test.
  EXPECT_EQ(got("tray-check-updates"), std::vector<Json>{nullptr});
  EXPECT_EQ(got("tray-action"), std::vector<Json>{"settings"});
}

TEST_F(TrayTest, MeetingWhileRecordingStopsWithoutShowingTheWindow) {
  start();
  ASSERT_TRUE(build(*app).has_value());
  notes::RECORDING = true;
  app->menus().activate("meeting");
  ASSERT_EQ(events["tray-action"].size(), 1u);
  EXPECT_EQ(events["tray-action"][0], Json("stop"));
  // Unlike starting, stopping leaves a hidden window hidden.
  EXPECT_FALSE(main_window()->is_visible());
}

TEST_F(TrayTest, ShowHideTogglesAndQuitExits) {
  start();
  ASSERT_TRUE(build(*app).has_value());
  auto main = main_window();
  app->menus().activate("show_hide");
  EXPECT_TRUE(main->is_visible());
  EXPECT_TRUE(main->focused());
  app->menus().activate("show_hide");
  EXPECT_FALSE(main->is_visible());

  app->menus().activate("quit");
  // Lets the app work through what the click left pending before the exit code is read.
  app->pump();
  EXPECT_EQ(app->exit_code(), 0);
}

TEST_F(TrayTest, HideTrayHidesTheIconAndRemembersIt) {
  start();
  ASSERT_TRUE(build(*app).has_value());
  app->menus().activate("hide_tray");
  EXPECT_FALSE(fake_tray->state(ICON_ID)->visible);
  EXPECT_TRUE(main_window()->is_visible());
  EXPECT_EQ(events["tray-hidden"].size(), 1u);
  // Reads the file rather than the store, which proves that the choice was saved to disk and not
  // just kept in memory.
  std::ifstream in(settings->path());
  // With exceptions turned off, a missing or malformed file gives a value that is no object, so
  // the next check fails instead of the parse throwing.
  auto saved = Json::parse(in, nullptr, false);
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved["hideTrayIcon"], Json(true));
}

TEST_F(TrayTest, ClickThroughOffTurnsItOffAndTells) {
  start();
  int off = 0;
  Hooks hooks;
  hooks.click_through_off = [&](shell::App&) { ++off; };
  ASSERT_TRUE(build(*app, hooks).has_value());
  // The switch puts the item in the menu while click-through is on.
  auto ct = app->state<ClickThroughItem>();
  // The tests do the switch's part here, since build() keeps the item out of the menu and it could
  // not be chosen there.
  ASSERT_TRUE(app->menus().insert(ct->menu, ct->item, 0).has_value());
  app->menus().activate("click_through_off");
  EXPECT_EQ(off, 1);
  EXPECT_EQ(events["click-through-off"].size(), 1u);
}

TEST_F(TrayTest, CloudFlipsTheSwitchAndSavesIt) {
  start(false);
  ASSERT_TRUE(build(*app).has_value());
  auto api = app->state<cloud::Api>();
  app->menus().activate("cloud");
  EXPECT_TRUE(api->cloud_enabled());
  EXPECT_TRUE(menu().children[3].checked);
  ASSERT_EQ(events["cloud-changed"].size(), 1u);
  // The inner braces make an object with one key, and the outer parentheses keep their comma from
  // splitting the macro's arguments.
  EXPECT_EQ(events["cloud-changed"][0], (Json{{"enabled", true}}));
  EXPECT_EQ(settings->get("cloudEnabled"), Json(true));

  // The second click must go back to off, which shows that the item flips the current state and
  // doesn't merely turn the switch on.
  app->menus().activate("cloud");
  EXPECT_FALSE(api->cloud_enabled());
  EXPECT_FALSE(menu().children[3].checked);
}

TEST_F(TrayTest, APagesItemWithATrayIdIsNotTheTrays) {
  start();
  // A page's own menu, made before the tray, with an id the tray also uses: choosing it must not
  // hide the tray icon.
  auto page_menu = app->menus().make(MenuKind::menu, "page-menu");
  auto item = app->menus().make(MenuKind::item, "hide_tray", "Hide");
  // The owner marks the item as belonging to the main window's page; the id alone can't tell it
  // from the tray's own item.
  item->owner = "main";
  ASSERT_TRUE(app->menus().insert(page_menu, item).has_value());
  ASSERT_TRUE(build(*app).has_value());
  app->menus().activate("hide_tray");
  EXPECT_TRUE(fake_tray->state(ICON_ID)->visible);
  EXPECT_TRUE(events["tray-hidden"].empty());
}

}  // namespace
}  // namespace quill::desktop::tray
