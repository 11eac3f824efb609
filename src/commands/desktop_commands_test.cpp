// The overlay, login-item and screen-recording commands through the dispatcher, on the headless
// shell with the fake native layer.
#include "commands/desktop_commands.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "commands/test_app.h"
#include "platform/native/fake/login_autostart_fake.h"
#include "platform/native/fake/window_server_fake.h"
#include "platform/native/login_autostart.h"

namespace quill::commands {
namespace {

using testing::CommandApp;
using util::Json;

// Counts the entries the fake window server recorded under this name, so a test sees how often
// focus was really handed back and not merely requested.
int deactivations() {
  return native::fake::with_ws([](native::fake::WsState& s) {
    return static_cast<int>(std::count(s.calls.begin(), s.calls.end(), "ws_deactivate_app"));
  });
}

TEST(HideCallBanner, BeforeAnyCallRepliesNullAndBuildsNothing) {
  CommandApp env;
  // With the window closed beforehand, the command meets no banner at all; the last check shows
  // that hiding did not build one along the way.
  ASSERT_TRUE(env.app().close_window("callbanner"));
  EXPECT_EQ(env.call("hide_call_banner"), Json(nullptr));
  EXPECT_EQ(env.app().get_window("callbanner"), nullptr);
}

TEST(HideCallBanner, HidesAShownBanner) {
  CommandApp env;
  // The test keeps its own pointer, so it can still ask for the visibility after the app has let
  // go of the window.
  auto banner = env.app().get_window("callbanner");
  ASSERT_TRUE(banner->show().has_value());
  EXPECT_EQ(env.call("hide_call_banner"), Json(nullptr));
  EXPECT_FALSE(banner->is_visible());
  // Closed for good: the next show builds it again.
  EXPECT_EQ(env.app().get_window("callbanner"), nullptr);
}

TEST(HideQuickTodo, HandsTheFocusBackOnlyOnce) {
  CommandApp env;
  // The fake's call list outlives a single test, so it is emptied here; the count of 1 below would
  // otherwise include earlier calls.
  native::fake::reset_ws();
  auto box = env.app().get_window("quicktodo");
  ASSERT_TRUE(box->show().has_value());
  QUICK_TODO_FROM_OTHER_APP = true;  // as the show command leaves it over another application
  // Both hides run before the pump. The first clears the flag and queues the deactivation; the
  // second finds the flag false and the window closed, and still replies null.
  EXPECT_EQ(env.call("hide_quick_todo", {}, "quicktodo"), Json(nullptr));
  EXPECT_EQ(env.call("hide_quick_todo", {}, "quicktodo"), Json(nullptr));
  // The deactivation is queued for the main thread, so it has to be pumped before it can be
  // counted.
  env.app().pump();
  EXPECT_FALSE(box->is_visible());
  EXPECT_EQ(env.app().get_window("quicktodo"), nullptr);
  EXPECT_EQ(deactivations(), 1);
  EXPECT_FALSE(QUICK_TODO_FROM_OTHER_APP.load());
}

TEST(HideQuickTodo, NeverBuiltStillRepliesNull) {
  CommandApp env;
  native::fake::reset_ws();
  ASSERT_TRUE(env.app().close_window("quicktodo"));
  // The flag is shared by the whole process, so it is set here instead of relying on what another
  // test left behind.
  QUICK_TODO_FROM_OTHER_APP = false;
  EXPECT_EQ(env.call("hide_quick_todo"), Json(nullptr));
  env.app().pump();
  EXPECT_EQ(deactivations(), 0);
}

TEST(LaunchAtLogin, StatusWords) {
  CommandApp env;
  // HL_NOT_FOUND and the unlisted value -1 match neither comparison in login_status_word and so
  // fall through to "off".
  for (auto [status, word] :
       std::vector<std::pair<std::int32_t, const char*>>{{HL_NOT_REGISTERED, "off"},
                                                         {HL_ENABLED, "on"},
                                                         {HL_REQUIRES_APPROVAL, "needsApproval"},
                                                         {HL_NOT_FOUND, "off"},
                                                         {-1, "off"}}) {
    native::fake::HlState s;
    s.status = status;
    native::fake::set_hl_state(s);
    EXPECT_EQ(env.call("launch_at_login"), Json(word)) << status;
  }
}

TEST(SetLaunchAtLogin, OutcomesTable) {
  // `error` is what the fake's set call fails with, none meaning success. `after_failure` is the
  // status read back after such a failure; none leaves `before` in place.
  struct Case {
    const char* what;
    bool on;
    std::int32_t before;
    std::optional<std::string> error;
    std::optional<std::int32_t> after_failure;
    std::expected<Json, std::string> want;
  };
  // The failing rows differ by the status read afterwards. In "approval despite a failure" it is
  // HL_REQUIRES_APPROVAL, which matches on = true, so the word is answered. With the read-only
  // folder it stays HL_NOT_REGISTERED, which does not match, so the error text comes through, or
  // "unknown error" when that text is empty.
  for (const auto& c : std::vector<Case>{
           {"on works", true, HL_NOT_REGISTERED, std::nullopt, std::nullopt, Json("on")},
           {"off works", false, HL_ENABLED, std::nullopt, std::nullopt, Json("off")},
           {"approval despite a failure", true, HL_NOT_REGISTERED, "needs approval",
            HL_REQUIRES_APPROVAL, Json("needsApproval")},
           {"off when never registered, despite a failure", false, HL_NOT_FOUND, "not found",
            std::nullopt, Json("off")},
           {"a failure that leaves it off", true, HL_NOT_REGISTERED, "the folder is read-only",
            std::nullopt, std::unexpected(std::string("the folder is read-only"))},
           {"a failure without a text", true, HL_NOT_REGISTERED, "", std::nullopt,
            std::unexpected(std::string("unknown error"))},
       }) {
    SCOPED_TRACE(c.what);
    CommandApp env;
    native::fake::HlState s;
    s.status = c.before;
    s.set_error = c.error;
    s.status_after_failure = c.after_failure;
    native::fake::set_hl_state(s);
    EXPECT_EQ(env.call("set_launch_at_login", {{"on", c.on}}), c.want);
    // The native switch is called exactly once with the requested value, also when the status
    // already matched the request.
    EXPECT_EQ(native::fake::hl_state().set_calls, std::vector<bool>{c.on});
  }
}

TEST(SetLaunchAtLogin, ArgumentErrorsAreTheDispatchers) {
  CommandApp env;
  native::fake::reset_hl();
  EXPECT_EQ(env.call("set_launch_at_login").error(),
            "command set_launch_at_login missing required key on");
  // A string is not converted to a bool. Both refusals come before the command body runs, which
  // the empty list of set calls below confirms.
  EXPECT_TRUE(env.call("set_launch_at_login", {{"on", "yes"}})
                  .error()
                  .starts_with("invalid args `on` for command `set_launch_at_login`"));
  EXPECT_TRUE(native::fake::hl_state().set_calls.empty());
}

TEST(LoginItemsAndScreen, OpenAndStatus) {
  CommandApp env;
  native::fake::reset_hl();
  EXPECT_EQ(env.call("open_login_items"), Json(nullptr));
  EXPECT_EQ(native::fake::hl_state().open_calls, 1);
  EXPECT_EQ(env.call("screen_recording_status"), Json(true));
}

TEST(PlaceNotepad, SplitFalseIsNullAndBadArgumentsFail) {
  CommandApp env;
  // Without a split there is nothing to place and the reply is null; with one, a missing width is
  // an error.
  EXPECT_EQ(env.call("place_notepad", {{"split", false}, {"width", 360}}), Json(nullptr));
  EXPECT_EQ(env.call("place_notepad", {{"split", true}}).error(),
            "command place_notepad missing required key width");
}

}  // namespace
}  // namespace quill::commands
