/*
 * Checks how environment variables become session facts, ways, JSON and the log line. Each test
 * feeds read_session() a made-up environment, so the machine's real one has no say, and builds a
 * DesktopSession from the result. The first two tests look at what is derived at the start; the
 * others call setters in order on one session, so each expectation rests on the calls before it.
 */
#include "shell/session.h"

#include <functional>
#include <map>

#include <gtest/gtest.h>

namespace quill::shell {
namespace {

// The returned reader owns the map, so it can outlive the call. A name missing from the map reads
// as unset, while one mapped to "" would read as set but empty.
EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(SessionTest, TheSessionAndTheWindowsBackEnd) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    SessionType type;
    std::optional<std::string> backend;
    WindowWay windows;
  };
  const Case cases[] = {
      {"GNOME on Wayland",
       {{"XDG_SESSION_TYPE", "wayland"},
        {"WAYLAND_DISPLAY", "wayland-0"},
        {"DISPLAY", ":0"},
        {"XDG_CURRENT_DESKTOP", "GNOME"}},
       SessionType::wayland,
       "x11",
       WindowWay::xwayland},
      {"X11",
       {{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":0"}},
       SessionType::x11,
       std::nullopt,
       WindowWay::x11},
      // A session started by hand says nothing: its displays do.
      {"unset, a Wayland display",
       {{"WAYLAND_DISPLAY", "wayland-1"}, {"DISPLAY", ":1"}},
       SessionType::wayland,
       "x11",
       WindowWay::xwayland},
      {"unset, only X", {{"DISPLAY", ":1"}}, SessionType::x11, std::nullopt, WindowWay::x11},
      // The user's own choice stands.
      {"the user asked for Wayland",
       {{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":0"}, {"GDK_BACKEND", "wayland"}},
       SessionType::wayland,
       std::nullopt,
       WindowWay::wayland},
      {"the user asked for X11 first",
       {{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":0"}, {"GDK_BACKEND", "x11,wayland"}},
       SessionType::wayland,
       std::nullopt,
       WindowWay::xwayland},
      // Without Xwayland there is no X11 back end to take.
      {"no Xwayland",
       {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-0"}},
       SessionType::wayland,
       std::nullopt,
       WindowWay::wayland},
      {"a tty", {{"XDG_SESSION_TYPE", "tty"}}, SessionType::other, std::nullopt, WindowWay::x11},
  };
  // Each row goes through the whole chain: the type is read, the back end is derived from it, and
  // the windows follow from both. A nullopt back end means GDK_BACKEND would be left alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SessionFacts facts = read_session(env_of(c.env));
    EXPECT_EQ(facts.type, c.type);
    EXPECT_EQ(preferred_gdk_backend(facts), c.backend);
    EXPECT_EQ(DesktopSession(facts).windows(), c.windows);
  }
}

TEST(SessionTest, DesktopNamesAreMatchedInTheList) {
  auto facts = read_session(env_of({{"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}}));
  EXPECT_TRUE(facts.desktop_is("gnome"));
  EXPECT_TRUE(facts.desktop_is("ubuntu"));
  EXPECT_FALSE(facts.desktop_is("KDE"));
  // One item without a colon, so it has to match whole: a search for "GNOME" as a substring would
  // wrongly find it.
  EXPECT_FALSE(
      read_session(env_of({{"XDG_CURRENT_DESKTOP", "GNOME-Flashback"}})).desktop_is("GNOME"));
}

TEST(SessionTest, WhatTheInterfaceIsToldAndWhenItChanges) {
  DesktopSession session(read_session(env_of(
      {{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":0"}, {"XDG_CURRENT_DESKTOP", "GNOME"}})));
  std::vector<util::Json> seen;
  session.on_change([&](const util::Json& j) { seen.push_back(j); });
  // A copy from before any setter ran; the keyboardToAllow check further down still reads this
  // first state.
  auto now = session.to_json();
  EXPECT_EQ(now["type"], "wayland");
  EXPECT_EQ(now["shortcuts"], "x11-apps-only");
  EXPECT_EQ(now["shortcutsEverywhere"], false);
  EXPECT_EQ(now["typesEverywhere"], true);

  session.set_shortcuts(ShortcutWay::gnome_custom);
  session.set_shortcuts(ShortcutWay::gnome_custom);  // no change, no news
  session.set_insertion(InsertionWay::clipboard_only);
  // Three calls, two events: the repeated way left the JSON as it was. ASSERT stops the test here,
  // since the indexing below needs both entries.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["shortcutsEverywhere"], true);
  // GNOME's commands tell a hold by the keyboard's repeat.
  EXPECT_EQ(seen[0]["holdToDictate"], true);
  EXPECT_EQ(seen[1]["typesEverywhere"], false);
  EXPECT_EQ(session.log_line(),
            "session: wayland (XDG_SESSION_TYPE=wayland, WAYLAND_DISPLAY=unset, "
            "XDG_CURRENT_DESKTOP=GNOME), shortcuts gnome-custom, insertion clipboard-only, "
            "windows xwayland");
  // With key repeat off a press starts and the next stops.
  session.set_key_repeat(false);
  // The way is still gnome_custom, so turning the repeat off flips holdToDictate and makes a third
  // event. Under another way it would make none.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2]["holdToDictate"], false);
  EXPECT_NE(session.log_line().find("shortcuts gnome-custom (key repeat off: press to start, press "
                                    "to stop)"),
            std::string::npos);
  // Pastes into Wayland windows wait for the desktop's keyboard until a paste had it.
  EXPECT_EQ(now["keyboardToAllow"], true);
  // False here because the insertion way is clipboard_only, not because the keyboard was allowed.
  EXPECT_EQ(seen[2]["keyboardToAllow"], false);
  session.set_insertion(InsertionWay::portal_keyboard);
  // The way is the one the session started with, but now it came through set_insertion(), which
  // marks the keyboard as allowed; at the start this was true.
  EXPECT_EQ(session.to_json()["keyboardToAllow"], false);
  EXPECT_EQ(session.to_json()["typesEverywhere"], true);
}

// The portal serves every application once the user added Quill's shortcuts in the desktop's
// dialog, and Escape too once its own id was let through.
TEST(SessionTest, ThePortalPromisesWhatTheUserAdded) {
  DesktopSession session(read_session(env_of(
      {{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":0"}, {"XDG_CURRENT_DESKTOP", "GNOME"}})));
  session.set_shortcuts(ShortcutWay::portal);
  struct Step {
    const char* name;
    std::function<void()> change;
    bool everywhere, to_add, escape;
    const char* way;
  };
  // The steps build on each other. In the last one portal_escape_ is still true from the step
  // before, yet escapeEverywhere must be false and the log must say "not bound", because losing
  // the binding outweighs it.
  const Step steps[] = {
      {"asked, not answered", [] {}, false, true, false, "portal (not bound)"},
      {"bound", [&] { session.set_portal_bound(true); }, true, false, false, "portal (bound)"},
      {"Escape let through", [&] { session.set_portal_escape(true); }, true, false, true,
       "portal (bound, Escape too)"},
      {"refused on a later bind", [&] { session.set_portal_bound(false); }, false, true, false,
       "portal (not bound)"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    auto j = session.to_json();
    EXPECT_EQ(j["shortcutsEverywhere"], s.everywhere);
    EXPECT_EQ(j["shortcutsToAdd"], s.to_add);
    EXPECT_EQ(j["escapeEverywhere"], s.escape);
    // Holds in each step, bound or not: only gnome_custom makes a hold depend on key repeat.
    EXPECT_EQ(j["holdToDictate"], true);
    // The comma is the one that log_line() puts before "insertion", so the match covers the way's
    // whole text and not just its beginning.
    EXPECT_NE(session.log_line().find(std::string("shortcuts ") + s.way + ","), std::string::npos)
        << session.log_line();
  }
  // With x11_grabs Escape works everywhere though neither portal flag was set, and there is
  // nothing to add in a dialog.
  DesktopSession x11(read_session(env_of({{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":0"}})));
  EXPECT_EQ(x11.to_json()["escapeEverywhere"], true);
  EXPECT_EQ(x11.to_json()["shortcutsToAdd"], false);
}

}  // namespace
}  // namespace quill::shell
