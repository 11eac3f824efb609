// Files dragged onto a window: the core's hooks hear of a drop before the page does, and the
// page gets each step of the drag with the native paths.
#include "shell/file_drop.h"

#include <gtest/gtest.h>

#include "shell/headless.h"

namespace quill::shell {
namespace {

// Starts an app with two windows of which only main listens to the four drag events. That
// quicktodo listens to none is what the second test relies on.
std::unique_ptr<HeadlessApp> start() {
  Context ctx;
  ctx.identifier = "com.larkwell.quill.droptest";
  // Grants whatever is asked, so access rules play no part in these results.
  ctx.access = [](std::string_view, std::string_view, std::string_view, bool) { return true; };
  for (const char* label : {"main", "quicktodo"}) {
    WindowConfig w;
    w.label = label;
    ctx.windows.push_back(w);
  }
  auto app = std::move(*HeadlessBuilder().build_headless(std::move(ctx)));
  EXPECT_TRUE(app->start(nullptr).has_value());
  for (auto event : {DRAG_ENTER_EVENT, DRAG_OVER_EVENT, DRAG_DROP_EVENT, DRAG_LEAVE_EVENT})
    EXPECT_TRUE(app->listen_as("main", event));
  return app;
}

TEST(FileDrop, TheHooksHearOfADropBeforeThePage) {
  auto app = start();
  std::vector<std::string> order;
  on_file_drop(*app, [&](const std::string& window, const std::vector<std::string>& paths) {
    // Records how many events main's page has at the moment the hook runs. The "page saw 0"
    // expected below holds only if the hooks run before the event is sent.
    order.push_back("first " + window + " " + paths.at(0) + " page saw " +
                    std::to_string(app->received("main").size()));
  });
  on_file_drop(*app, [&](const std::string&, const std::vector<std::string>&) {
    order.push_back("second");
  });
  // The space in the first path must reach both the hook and the page unescaped.
  files_dropped(*app, "main", {"/home/me/Plan Q3.pdf", "/tmp/notes.md"}, {10, 20});
  EXPECT_EQ(order,
            (std::vector<std::string>{"first main /home/me/Plan Q3.pdf page saw 0", "second"}));
  const auto got = app->received("main");
  // Stops the test here on a wrong count, before got[0] is read from a list that may be empty.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event, "drag://drop");
  EXPECT_EQ(got[0].payload, (Json{{"paths", {"/home/me/Plan Q3.pdf", "/tmp/notes.md"}},
                                  {"position", {{"x", 10}, {"y", 20}}}}));
}

TEST(FileDrop, EachStepOfTheDragReachesOnlyThatWindow) {
  auto app = start();
  drag_entered(*app, "main", {1, 2});
  drag_moved(*app, "main", {3, 4});
  drag_left(*app, "main");
  // Has no entry in the expected list, since start() registered no listener for quicktodo.
  drag_entered(*app, "quicktodo", {5, 6});
  std::vector<std::pair<std::string, Json>> got;
  // Taken over all windows, not just main, so an event that reached the wrong page would show up
  // as an extra entry. One comparison then checks window, event, payload and order.
  for (const auto& e : app->received()) got.emplace_back(e.window + " " + e.event, e.payload);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, Json>>{
                     {"main drag://enter", Json{{"position", {{"x", 1}, {"y", 2}}}}},
                     {"main drag://over", Json{{"position", {{"x", 3}, {"y", 4}}}}},
                     {"main drag://leave", Json(nullptr)}}));
}

}  // namespace
}  // namespace quill::shell
