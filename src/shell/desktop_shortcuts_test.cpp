#include "shell/desktop_shortcuts.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quill::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using From = ShortcutFrom;
using S = ShortcutState;

TEST(DesktopShortcutsTest, NamesAndTriggersSpellTheKeysOneWay) {
  auto keys = parse_accelerator("CommandOrControl+Shift+Space");
  ASSERT_TRUE(keys);
  EXPECT_EQ(shortcut_name(*keys), "ctrl+shift+space");
  EXPECT_EQ(shortcut_name(*parse_accelerator("Shift+Control+space")), "ctrl+shift+space");
  EXPECT_EQ(portal_trigger(*keys), "CTRL+SHIFT+space");
  EXPECT_EQ(gnome_binding(*keys), "<Control><Shift>space");
  EXPECT_EQ(gnome_binding(*parse_accelerator("Alt+1")), "<Alt>1");
  EXPECT_TRUE(desktop_wide(*parse_accelerator("F9")));
  EXPECT_FALSE(desktop_wide(*parse_accelerator("Escape")));
  EXPECT_FALSE(desktop_wide(*parse_accelerator("F")));
}

TEST(DesktopShortcutsTest, EachPressGoesThroughOnce) {
  struct Step {
    int at_ms;
    S state;
    From from;
    bool let;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a hold in an X11 window",
       {{0, S::pressed, From::x11, true}, {500, S::released, From::x11, true}}},
      {"auto-repeat", {{0, S::pressed, From::x11, true}, {30, S::pressed, From::x11, false}}},
      // The portal hears the same key an X11 window had: one press, one release.
      {"two ways at once",
       {{0, S::pressed, From::x11, true},
        {5, S::pressed, From::portal, false},
        {600, S::released, From::portal, false},
        {601, S::released, From::x11, true}}},
      {"GNOME runs the command for a key the grab heard",
       {{0, S::pressed, From::x11, true}, {20, S::tapped, From::command, false}}},
      {"the grab hears a key GNOME ran the command for",
       {{0, S::tapped, From::command, true}, {20, S::pressed, From::x11, false}}},
      // A double tap through one way is two presses.
      {"a double tap",
       {{0, S::pressed, From::x11, true},
        {100, S::released, From::x11, true},
        {250, S::pressed, From::x11, true}}},
      {"two commands, press to start and press to stop",
       {{0, S::tapped, From::command, true}, {3000, S::tapped, From::command, true}}},
      {"a later press through another way",
       {{0, S::tapped, From::command, true}, {1000, S::pressed, From::portal, true}}},
      // Held keys say when they are the same press: one let go is not.
      {"an X11 window, then at once a Wayland one",
       {{0, S::pressed, From::x11, true},
        {50, S::released, From::x11, true},
        {100, S::pressed, From::portal, true},
        {150, S::released, From::portal, true}}},
      {"a release never pressed", {{0, S::released, From::x11, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PressGate gate;
    const auto start = Clock::now();
    for (const auto& s : c.steps) {
      auto let = gate.take("ctrl+shift+space", s.state, s.from,
                           start + std::chrono::milliseconds(s.at_ms));
      EXPECT_EQ(let.has_value(), s.let) << "at " << s.at_ms << " ms";
    }
  }
}

// The portal as the component sees it: what it was asked to bind, and its callbacks.
struct Portal {
  std::vector<std::vector<std::string>> binds;
  std::vector<bool> escape_claims;
  DesktopBinder::Delivery delivery;
  PortalShortcuts::Reports reports;
};

class StandInPortal : public DesktopBinder {
 public:
  explicit StandInPortal(Portal& p) : p_(p) {}
  void bind(const std::vector<Binding>& bindings) override {
    std::vector<std::string> names;
    for (const auto& b : bindings) names.push_back(b.name);
    p_.binds.push_back(names);
  }
  void claim_escape(bool on) override { p_.escape_claims.push_back(on); }

 private:
  Portal& p_;
};

std::shared_ptr<DesktopSession> session_of(const char* type, const char* desktop = "GNOME") {
  return std::make_shared<DesktopSession>(
      read_session([=](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "XDG_SESSION_TYPE") return type;
        if (std::string_view(name) == "XDG_CURRENT_DESKTOP") return desktop;
        if (std::string_view(name) == "DISPLAY") return ":9";
        return std::nullopt;
      }));
}

struct Rig {
  explicit Rig(std::shared_ptr<DesktopSession> s, RepeatRhythm keyboard = {false, 500ms, 30ms})
      : session(std::move(s)) {
    SessionShortcuts::Ways ways;
    ways.rhythm = [keyboard] { return keyboard; };
    ways.launches = [this](const std::string&) {
      std::lock_guard lock(launches_mutex);
      return launches;
    };
    ways.x11 = x11;
    ways.session = session;
    ways.use_portal = session->facts().wayland();
    // Quoted for the shell GNOME runs it through.
    ways.program = "/opt/quill/quill";
    ways.make_portal = [this](DesktopBinder::Delivery d, PortalShortcuts::Reports r) {
      portal.delivery = std::move(d);
      portal.reports = std::move(r);
      return std::make_unique<StandInPortal>(portal);
    };
    keys = std::make_shared<SessionShortcuts>(std::move(ways));
  }
  void hear(const std::string& accelerator, bool follow = false) {
    ASSERT_TRUE(keys->register_shortcut(accelerator, [this](std::string_view a, ShortcutState s) {
      std::lock_guard lock(heard_mutex);
      heard.push_back(std::string(a) + (s == S::pressed    ? " down"
                                        : s == S::released ? " up"
                                                           : " tap"));
    }));
    if (follow)
      keys->follow_hold(accelerator, [this, accelerator](HoldNews n) {
        std::lock_guard lock(heard_mutex);
        heard.push_back(accelerator + (n == HoldNews::tap ? " tap ended" : " unheard"));
      });
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(heard_mutex);
    return heard;
  }
  std::mutex launches_mutex, heard_mutex;
  std::vector<LaunchedPress> launches;
  std::shared_ptr<DesktopSession> session;
  std::shared_ptr<FakeGlobalShortcuts> x11 = std::make_shared<FakeGlobalShortcuts>();
  Portal portal;
  std::shared_ptr<SessionShortcuts> keys;
  std::vector<std::string> heard;
};

TEST(DesktopShortcutsTest, AnX11SessionKeepsToTheGrabs) {
  Rig rig(session_of("x11"));
  rig.hear("Control+Shift+Space");
  EXPECT_FALSE(rig.portal.reports.ready) << "no portal is asked under X11";
  EXPECT_TRUE(rig.x11->press("Control+Shift+Space"));
  EXPECT_TRUE(rig.x11->release("Control+Shift+Space"));
  EXPECT_EQ(rig.heard,
            (std::vector<std::string>{"Control+Shift+Space down", "Control+Shift+Space up"}));
  EXPECT_EQ(rig.session->shortcuts(), ShortcutWay::x11_grabs);
}

TEST(DesktopShortcutsTest, UnderWaylandThePortalBindsTheKeysAndItsPressesCountOnce) {
  Rig rig(session_of("wayland", "KDE"));
  rig.hear("Control+Shift+Space");
  rig.hear("Escape");  // never in the set
  ASSERT_TRUE(rig.portal.reports.ready);
  EXPECT_TRUE(rig.portal.binds.empty()) << "nothing is bound before the portal answered";
  rig.portal.reports.ready(true);
  ASSERT_FALSE(rig.portal.binds.empty());
  EXPECT_EQ(rig.portal.binds.back(), (std::vector<std::string>{"ctrl+shift+space"}));
  EXPECT_EQ(rig.session->shortcuts(), ShortcutWay::portal);

  rig.portal.delivery("ctrl+shift+space", S::pressed);
  rig.x11->press("Control+Shift+Space");  // an X11 window had the keyboard too
  rig.portal.delivery("ctrl+shift+space", S::released);
  rig.x11->release("Control+Shift+Space");
  EXPECT_EQ(rig.heard,
            (std::vector<std::string>{"Control+Shift+Space down", "Control+Shift+Space up"}));

  rig.portal.reports.triggers({{"Control+Shift+Space", "Ctrl+Shift+Space"}});
  EXPECT_EQ(rig.session->to_json()["triggers"]["Control+Shift+Space"], "Ctrl+Shift+Space");

  ASSERT_TRUE(rig.keys->unregister("Control+Shift+Space"));
  EXPECT_TRUE(rig.portal.binds.back().empty());
  rig.portal.delivery("ctrl+shift+space", S::pressed);
  EXPECT_EQ(rig.heard.size(), 2u) << "an unbound shortcut is not delivered";
}

// Escape goes to the desktop only while it is registered (a dictation runs), apart from the set,
// and its presses come back like any shortcut's; the desktop's answers are the session's facts.
TEST(DesktopShortcutsTest, EscapeIsClaimedFromTheDesktopOnlyWhileRegistered) {
  Rig rig(session_of("wayland"));
  rig.hear("Control+Shift+Space");
  rig.portal.reports.ready(true);
  rig.portal.reports.bound(true);
  rig.portal.reports.escape(true);
  EXPECT_EQ(rig.session->to_json()["escapeEverywhere"], true);
  EXPECT_TRUE(rig.portal.escape_claims.empty());
  const auto binds = rig.portal.binds.size();

  rig.hear("Escape");
  EXPECT_EQ(rig.portal.escape_claims, (std::vector<bool>{true}));
  rig.portal.delivery("escape", S::pressed);
  rig.portal.delivery("escape", S::released);
  ASSERT_TRUE(rig.keys->unregister("Escape"));
  EXPECT_EQ(rig.portal.escape_claims, (std::vector<bool>{true, false}));
  EXPECT_EQ(rig.portal.binds.size(), binds) << "the set is not bound again for Escape";
  rig.portal.delivery("escape", S::pressed);
  EXPECT_EQ(rig.heard, (std::vector<std::string>{"Escape down", "Escape up"}));

  rig.portal.reports.bound(false);
  EXPECT_EQ(rig.session->to_json()["shortcutsToAdd"], true);
  EXPECT_EQ(rig.session->to_json()["escapeEverywhere"], false);
  // Other bare keys stay out of the desktop.
  rig.hear("Return");
  EXPECT_EQ(rig.portal.escape_claims.size(), 2u);
  EXPECT_EQ(rig.portal.binds.size(), binds);
}

TEST(DesktopShortcutsTest, ALaunchPressesAShortcutByItsName) {
  Rig rig(session_of("wayland"));
  rig.hear("CommandOrControl+Shift+L");
  EXPECT_TRUE(rig.keys->command_press("ctrl+shift+l"));
  EXPECT_FALSE(rig.keys->command_press("ctrl+shift+nothing"));
  EXPECT_EQ(rig.heard, (std::vector<std::string>{"CommandOrControl+Shift+L tap"}));
}

bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = 3s) {
  const auto end = Clock::now() + limit;
  while (!ok()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// GNOME's commands for a repeating keyboard (here 100 ms, then every 20 ms): one press down for a
// key held however many launches GNOME started, and its end once they stop; a tap ends as a tap
// for a handler that follows the hold, as a release for the others. Launches still on their way
// carry their presses from when they started, so a hold whose launches are slow to hand over
// ends by their times, and their hand-overs later press nothing.
TEST(DesktopShortcutsTest, LaunchesAtTheKeyboardsRhythmAreAHeldKey) {
  Rig rig(session_of("wayland"), {true, 100ms, 20ms});
  rig.hear("Control+Shift+Space", /*follow=*/true);
  rig.hear("CommandOrControl+Shift+L");
  const auto start = Clock::now();
  auto launch = [&](pid_t pid, int at_ms) {
    std::lock_guard lock(rig.launches_mutex);
    rig.launches.push_back({pid, start + std::chrono::milliseconds(at_ms)});
  };
  // A hold of about half a second: GNOME starts a launch at the press and at each repeat, none of
  // which has handed over yet but the first.
  launch(100, 0);
  ASSERT_TRUE(rig.keys->command_press("ctrl+shift+space"));
  EXPECT_EQ(rig.seen(), (std::vector<std::string>{"Control+Shift+Space down"}));
  for (int t = 100; t <= 500; t += 20) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(t));
    launch(100 + t, t);
  }
  ASSERT_TRUE(eventually([&] { return rig.seen().size() == 2; }));
  EXPECT_EQ(rig.seen()[1], "Control+Shift+Space up");
  // Held until about 500 + 20 + slack, not cut short while the launches were on their way.
  EXPECT_GE(Clock::now() - start, 800ms);
  // Their hand-overs come now, long after: nothing more.
  {
    std::lock_guard lock(rig.launches_mutex);
    rig.launches.clear();
  }
  for (int i = 0; i < 21; ++i) ASSERT_TRUE(rig.keys->command_press("ctrl+shift+space"));
  EXPECT_EQ(rig.seen().size(), 2u) << ::testing::PrintToString(rig.seen());

  // A tap, after a pause: down at once, its end a tap for the dictate key, a release for others.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(rig.keys->command_press("ctrl+shift+space"));
  ASSERT_TRUE(rig.keys->command_press("ctrl+shift+l"));
  ASSERT_TRUE(eventually([&] { return rig.seen().size() == 6; }));
  auto seen = rig.seen();
  std::sort(seen.begin() + 2, seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"Control+Shift+Space down", "Control+Shift+Space up",
                                            "CommandOrControl+Shift+L down",
                                            "CommandOrControl+Shift+L up",
                                            "Control+Shift+Space down",
                                            "Control+Shift+Space tap ended"}));
  EXPECT_TRUE(rig.session->key_repeat());
  EXPECT_EQ(rig.session->to_json()["holdToDictate"], true);
}

// Held in an X11 window, the key went where the grab can't see it: the hold goes on (its
// follower hears it went out of hearing), and the next press through any way is let through.
TEST(DesktopShortcutsTest, AHoldOutOfTheGrabsSightLetsTheNextPressThrough) {
  PressGate gate;
  const auto now = Clock::now();
  const std::string key = "ctrl+shift+space";
  ASSERT_TRUE(gate.take(key, S::pressed, From::x11, now));
  EXPECT_FALSE(gate.take(key, S::pressed, From::portal, now + 1s)) << "still held";
  EXPECT_FALSE(gate.lose_sight("other"));
  ASSERT_TRUE(gate.lose_sight(key));
  EXPECT_FALSE(gate.lose_sight(key)) << "told once";
  EXPECT_TRUE(gate.take(key, S::pressed, From::portal, now + 2s));
  // The grab's late release is no release of that press.
  EXPECT_FALSE(gate.take(key, S::released, From::x11, now + 3s));
  EXPECT_TRUE(gate.take(key, S::released, From::portal, now + 3s));
  // Out of sight, then the grab hears the key pressed anew.
  ASSERT_TRUE(gate.take(key, S::pressed, From::x11, now + 5s));
  ASSERT_TRUE(gate.lose_sight(key));
  EXPECT_TRUE(gate.take(key, S::pressed, From::x11, now + 6s));
  EXPECT_TRUE(gate.take(key, S::released, From::x11, now + 7s));
}

TEST(DesktopShortcutsTest, WithoutThePortalGnomeCanBeOffered) {
  Rig gnome(session_of("wayland", "GNOME"));
  gnome.portal.reports.ready(false);
  EXPECT_EQ(gnome.session->shortcuts(), ShortcutWay::x11_apps_only);
  EXPECT_EQ(gnome.session->gnome_custom_possible(), GnomeCustomShortcuts::available());
  Rig kde(session_of("wayland", "KDE"));
  kde.portal.reports.ready(false);
  EXPECT_FALSE(kde.session->gnome_custom_possible());
}

// GNOME's settings in a keyfile of a private configuration folder.
class GnomeShortcutsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static test::TempDir config;
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  }
  void SetUp() override {
    if (!GnomeCustomShortcuts::available())
      GTEST_SKIP() << "GNOME's media-keys schema is not installed";
    GnomeCustomShortcuts::remove_all();
    media = g_settings_new("org.gnome.settings-daemon.plugins.media-keys");
    // One of the user's own, which Quill leaves alone.
    user_path = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/";
    GSettings* mine = g_settings_new_with_path(
        "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding", user_path.c_str());
    g_settings_set_string(mine, "binding", "<Super>t");
    g_settings_set_string(mine, "command", "gnome-terminal");
    g_object_unref(mine);
    const gchar* paths[] = {user_path.c_str(), nullptr};
    g_settings_set_strv(media, "custom-keybindings", paths);
  }
  void TearDown() override {
    if (media) g_object_unref(media);
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    gchar** all = g_settings_get_strv(media, "custom-keybindings");
    for (gchar** p = all; p && *p; ++p) out.emplace_back(*p);
    g_strfreev(all);
    return out;
  }
  GSettings* media = nullptr;
  std::string user_path;
};

TEST_F(GnomeShortcutsTest, TurnedOnTheKeysRunQuillAndTurnedOffTheyGo) {
  Rig rig(session_of("wayland", "GNOME"));
  rig.portal.reports.ready(false);
  rig.hear("Control+Shift+Space");
  rig.hear("Escape");
  ASSERT_TRUE(rig.keys->use_gnome_shortcuts(true));
  EXPECT_EQ(rig.session->shortcuts(), ShortcutWay::gnome_custom);
  // The keyboard doesn't repeat (the rig's): no hold can be told.
  EXPECT_EQ(rig.session->to_json()["holdToDictate"], false);
  auto entries = GnomeCustomShortcuts::entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.begin()->second.first, "<Control><Shift>space");
  EXPECT_EQ(entries.begin()->second.second, "'/opt/quill/quill' --shortcut ctrl+shift+space");
  EXPECT_EQ(paths().size(), 2u);
  EXPECT_EQ(paths().front(), user_path);

  // A key changed: its entry follows, none is left behind.
  rig.hear("Alt+1");
  ASSERT_TRUE(rig.keys->unregister("Control+Shift+Space"));
  entries = GnomeCustomShortcuts::entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.begin()->second.first, "<Alt>1");

  ASSERT_TRUE(rig.keys->use_gnome_shortcuts(false));
  EXPECT_TRUE(GnomeCustomShortcuts::entries().empty());
  EXPECT_EQ(paths(), (std::vector<std::string>{user_path}));
  EXPECT_EQ(rig.session->shortcuts(), ShortcutWay::x11_apps_only);
}

}  // namespace
}  // namespace quill::shell
