/*
 * Checks call detection from the bottom up: walks over element trees, the matching of process
 * names and window titles, the verdict on a list of nodes, the verdict over several windows, and
 * at last app_in_call() as a whole. The lower tests pass in-memory trees straight to the
 * functions. The last group installs a MemDesktop through a fixture and also looks at the requests
 * and switches it recorded. FLAGS is global, so those tests rely on the fixture to clear it.
 */
#include "platform/call_window.h"

#include <gtest/gtest.h>

#include "platform/call_window_memory.h"

namespace quill::platform::call_window {
namespace {

std::vector<std::string> titles(const std::vector<AxNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.title);
  return out;
}

// A with children B and C; B has child D.
MemNode abcd() {
  // Built from the leaf up because each push copies the node: a child given to B after B was
  // copied into A would be missing from the tree.
  MemNode d = mem_node("AXButton", "D");
  MemNode b = mem_node("panel", "B");
  b.children.push_back(d);
  MemNode a = mem_node("AXWindow", "A");
  a.children = {b, mem_node("AXButton", "C")};
  return a;
}

TEST(WalkTest, PreOrderDepthFirst) {
  auto counters = std::make_shared<MemCounters>();
  auto root = mem_element(std::make_shared<MemNode>(abcd()), counters);
  // D comes before C, since B's subtree is finished before A's next child. Each of the four nodes
  // is read once.
  EXPECT_EQ(titles(walk(*root, 4000)), (std::vector<std::string>{"A", "B", "D", "C"}));
  EXPECT_EQ(counters->reads, 4);
}

TEST(WalkTest, LimitStopsAndReleasesTheRestUnread) {
  auto counters = std::make_shared<MemCounters>();
  {
    auto root = mem_element(std::make_shared<MemNode>(abcd()), counters);
    EXPECT_EQ(titles(walk(*root, 3)), (std::vector<std::string>{"A", "B", "D"}));
    EXPECT_EQ(counters->reads, 3);  // C never read
  }
  EXPECT_EQ(counters->released.load(), counters->made.load());
  EXPECT_EQ(titles(walk(*mem_element(std::make_shared<MemNode>(abcd())), 1)),
            (std::vector<std::string>{"A"}));
}

TEST(WalkTest, AFailedReadIsAnEmptyEnabledNodeAndTheWalkGoesOn) {
  MemNode tree = abcd();
  tree.children[0].fails = true;  // B and so D are out of reach
  // B is children[0], so the walk gives A, an empty node in B's place, and C; D is never reached.
  auto nodes = walk(*mem_element(std::make_shared<MemNode>(tree)), 4000);
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[1], AxNode{});
  EXPECT_TRUE(nodes[1].enabled);
  EXPECT_EQ(nodes[2].title, "C");
}

TEST(WalkTest, BreadthFirstWithTheAttributesAsked) {
  auto counters = std::make_shared<MemCounters>();
  {
    // Passing attribute names selects the breadth-first walk: both children of A come before D,
    // which is one level deeper.
    auto root = mem_element(std::make_shared<MemNode>(abcd()), counters);
    EXPECT_EQ(titles(walk(*root, attr_names(), 4000)),
              (std::vector<std::string>{"A", "B", "C", "D"}));
    // With a limit of 3 the walk ends at C. D's element already exists by then, made when B was
    // read, so it must be released without a read of its own.
    auto again = mem_element(std::make_shared<MemNode>(abcd()), counters);
    EXPECT_EQ(titles(walk(*again, attr_names(), 3)), (std::vector<std::string>{"A", "B", "C"}));
  }
  EXPECT_EQ(counters->reads, 4 + 3);  // D is released unread
  EXPECT_EQ(counters->released.load(), counters->made.load());

  // Only the attributes named are kept; without "AXChildren" the root is all.
  MemNode tree = abcd();
  // Neither attribute is in `roles`, so the description must come back empty and `enabled` at its
  // default of true, although the tree says otherwise.
  tree.node.description = "d";
  tree.node.enabled = false;
  const std::vector<std::string_view> roles{"AXRole", "AXChildren"};
  auto nodes = walk(*mem_element(std::make_shared<MemNode>(tree)), roles, 10);
  ASSERT_EQ(nodes.size(), 4u);
  EXPECT_EQ(nodes[0],
            (AxNode{.role = "AXWindow", .title = {}, .description = {}, .value = {}, .url = {}}));
  const std::vector<std::string_view> title_only{"AXTitle"};
  EXPECT_EQ(titles(walk(*mem_element(std::make_shared<MemNode>(tree)), title_only, 10)),
            std::vector<std::string>{"A"});
}

TEST(WalkTest, BreadthFirstLeavesOutAnElementThatGaveNoAnswer) {
  MemNode tree = abcd();
  tree.children[0].fails = true;  // B, and D with it
  // Unlike the depth-first walk, which puts an empty node in B's place, this one drops B
  // altogether.
  EXPECT_EQ(titles(walk(*mem_element(std::make_shared<MemNode>(tree)), attr_names(), 4000)),
            (std::vector<std::string>{"A", "C"}));
}

TEST(ElementTest, SetFrameThatRefusesThePositionFailsAfterTheSize) {
  auto tree = std::make_shared<MemNode>(mem_window_tree("w", {}));
  tree->refuse_position = true;
  auto e = mem_element(tree);
  // The first call stores 300 by 200 and then fails on the position, which was never set and so
  // has no value. The element shares `tree`, so clearing the flag there makes the same element
  // accept the second call.
  EXPECT_FALSE(e->set_frame(10, 20, 300, 200));
  EXPECT_EQ(ax_value(*e, ValueKind::size), std::make_pair(300.0, 200.0));
  EXPECT_FALSE(ax_value(*e, ValueKind::point));
  tree->refuse_position = false;
  EXPECT_TRUE(e->set_frame(10, 20, 300, 200));
  EXPECT_EQ(ax_value(*e, ValueKind::point), std::make_pair(10.0, 20.0));
}

TEST(ElementTest, TreeFromJson) {
  auto json = util::Json::parse(R"({"role":"AXWindow","title":"Zoom Meeting","children":[
      {"role":"AXButton","title":"Leave","enabled":false},{"role":"AXWebArea","url":"u"}]})");
  // The depth-first walk gives the window, then its children in JSON order, so index 1 is the
  // disabled button and index 2 the web area.
  auto nodes = walk(*mem_element(std::make_shared<MemNode>(mem_node_from_json(json))), 10);
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_FALSE(nodes[1].enabled);
  EXPECT_EQ(nodes[2].url, "u");
}

TEST(TablesTest, NameMatching) {
  // A fragment may match anywhere in the path and in any letter case, so "/firefox" also finds
  // "/firefox-esr". One ending in .exe must be the whole last part, after a slash or a backslash.
  struct Case {
    std::string path, fragment;
    bool match;
  } cases[] = {
      {"/opt/zoom/zoom", "/opt/zoom/", true},
      {"/Applications/zoom.us.app/Contents/MacOS/zoom.us", "zoom.us", true},
      {"C:\\Program Files\\Zoom\\bin\\Zoom.exe", "zoom.exe", true},
      {"/home/u/zoom.exe.bak", "Zoom.exe", false},  // an .exe fragment must be the last part
      {"/usr/lib/slack/slack", "Slack", true},
      {"/usr/lib/firefox-esr/firefox-esr", "/firefox", true},
      {"/usr/bin/pulseaudio", "Discord", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(name_matches(c.path, c.fragment), c.match) << c.path << " / " << c.fragment;
}

TEST(TablesTest, FirstRowWinsOverTheWholeList) {
  // Teams' row comes before Discord's, whatever the order of the processes.
  EXPECT_EQ(app_for(CALL_APPS, {"/usr/share/discord/Discord", "/usr/bin/teams-for-linux"}),
            "Microsoft Teams");
  // No row matches, so there is no application, not an empty name.
  EXPECT_EQ(app_for(BROWSER_APPS, {"/usr/bin/bash"}), std::nullopt);
  // The order of rows decides which application wins, so the first call row and the last browser
  // row are pinned here.
  EXPECT_EQ(CALL_APPS.front().name, "Zoom");
  EXPECT_EQ(BROWSER_APPS.back().name, "Slack");
}

TEST(PickTest, WindowTitles) {
  // Meet needs a dash and more text after its name, so "Meet" alone is no call window. For Teams
  // the last part must be exactly "Microsoft Teams"; a chat with a person gives Maybe, because the
  // title alone can't tell a chat from a call. A title counts only for its own application: "Zoom
  // Meeting" under Webex is No.
  struct Case {
    std::string app, title;
    WindowPick pick;
  } cases[] = {
      {"Google Chrome", "Meet - abc-defg-hij", WindowPick::Yes},
      {"Google Chrome", "Meet \u2013 Standup", WindowPick::Yes},
      {"Brave", "Meet", WindowPick::No},
      {"Google Chrome", "Inbox - Gmail", WindowPick::No},
      {"Zoom", "Zoom Meeting", WindowPick::Yes},
      {"Zoom", "Zoom Meeting 40 min", WindowPick::Yes},
      {"Zoom", "Zoom", WindowPick::No},
      {"Microsoft Teams", "Chat | Microsoft Teams", WindowPick::No},
      {"Microsoft Teams", "Chat | Anna Berg | Microsoft Teams", WindowPick::Maybe},
      {"Microsoft Teams", "Chat | Anna Berg | Teams", WindowPick::No},
      {"Microsoft Teams", "Budget review | Microsoft Teams", WindowPick::Yes},
      {"Microsoft Teams", "Microsoft Teams", WindowPick::No},
      {"Microsoft Teams", "chat | x | Microsoft Teams", WindowPick::Yes},  // tabs are exact
      {"Webex", "Zoom Meeting", WindowPick::No},
  };
  for (const auto& c : cases) EXPECT_EQ(pick(c.app, c.title), c.pick) << c.app << ": " << c.title;
}

MemNode button(std::string title, bool enabled = true, std::string description = {}) {
  return mem_node("AXButton", std::move(title), std::move(description), enabled);
}

// mem_node() takes no URL, so it is set afterwards.
MemNode web_area(std::string url) {
  MemNode n = mem_node("AXWebArea", "");
  n.node.url = std::move(url);
  return n;
}

// Flattens a tree depth-first, giving in_call() a plain list in which the window node comes first.
std::vector<AxNode> nodes_of(MemNode tree) {
  return walk(*mem_element(std::make_shared<MemNode>(std::move(tree))), 4000);
}

TEST(InCallTest, TreeVerdictsPerApplication) {
  // The URL cases are built from the same constant, so they follow it if it changes. The origin
  // may stand alone or go on with "/" or "?", but "x" right after it makes a different host, and
  // the answer is then Unknown.
  const std::string meet = std::string(MEET_ORIGIN);
  // Labels are compared without outer spaces and letter case, in the title or the description, and
  // only on enabled controls. Zoom also needs the meeting window's node. In Teams "Hang up" is
  // enough by itself, while "Leave" needs a "Calling Controls" node beside it, which may be
  // disabled.
  struct Case {
    const char* what;
    std::string app;
    MemNode tree;
    CallVerdict verdict;
  } cases[] = {
      {"zoom leave any case, spaced", "Zoom",
       mem_window_tree("Zoom Meeting", {button("  LeAvE \n")}), CallVerdict::InCall},
      {"zoom leave disabled", "Zoom", mem_window_tree("Zoom Meeting", {button("leave", false)}),
       CallVerdict::NoCall},
      {"zoom description", "Zoom",
       mem_window_tree("Zoom Meeting", {button("", true, "End Meeting")}), CallVerdict::InCall},
      {"zoom without meeting window", "Zoom", mem_window_tree("Zoom", {button("Leave")}),
       CallVerdict::NoCall},
      {"zoom label on a non-control", "Zoom",
       mem_window_tree("Zoom Meeting", {mem_node("label", "Leave")}), CallVerdict::NoCall},
      {"teams hang up", "Microsoft Teams", mem_window_tree("x", {button("Hang up")}),
       CallVerdict::InCall},
      {"teams menu item hang up", "Microsoft Teams",
       mem_window_tree("x", {mem_node("AXMenuItem", "hang up")}), CallVerdict::InCall},
      {"teams leave with controls", "Microsoft Teams",
       mem_window_tree("x", {mem_node("panel", "", "Calling Controls", false), button("LEAVE")}),
       CallVerdict::InCall},
      {"teams leave alone", "Microsoft Teams", mem_window_tree("x", {button("leave")}),
       CallVerdict::NoCall},
      {"meet leave call", "Google Chrome",
       mem_window_tree("Meet", {web_area(meet + "/abc-defg-hij"), button("Leave Call")}),
       CallVerdict::InCall},
      {"meet origin alone", "Microsoft Edge",
       mem_window_tree("Meet", {web_area(meet), button("leave call")}), CallVerdict::InCall},
      {"meet page without leave", "Google Chrome",
       mem_window_tree("Meet", {web_area(meet + "?hl=en"), button("Join now")}),
       CallVerdict::NoCall},
      {"meet origin continued by a letter", "Google Chrome",
       mem_window_tree("Meet", {web_area(meet + "x/abc"), button("leave call")}),
       CallVerdict::Unknown},
      {"another app", "Discord", mem_window_tree("Zoom Meeting", {button("Leave")}),
       CallVerdict::Unknown},
  };
  for (auto& c : cases) EXPECT_EQ(in_call(c.app, nodes_of(c.tree)), c.verdict) << c.what;
  // With no nodes at all, Zoom and Teams say NoCall, but a browser says Unknown, since nothing
  // shows that a Meet page is open.
  EXPECT_EQ(in_call("Zoom", {}), CallVerdict::NoCall);
  EXPECT_EQ(in_call("Microsoft Teams", {}), CallVerdict::NoCall);
  EXPECT_EQ(in_call("Brave", {}), CallVerdict::Unknown);
}

TEST(VerdictTest, OverWindows) {
  const std::string meet = std::string(MEET_ORIGIN);
  // Zoom's home window alone: no call window, the start value of an application with windows.
  EXPECT_EQ(verdict("Zoom", {mem_window("Zoom Workplace", mem_window_tree("Zoom Workplace", {}))}),
            CallVerdict::NoCall);
  // No windows gives Unknown, while the home window above gives NoCall: seeing some window of Zoom
  // is already evidence.
  EXPECT_EQ(verdict("Zoom", {}), CallVerdict::Unknown);
  // Chrome with two windows, neither titled like Meet.
  EXPECT_EQ(verdict("Google Chrome", {mem_window("Inbox", mem_window_tree("Inbox", {})),
                                      mem_window("News", mem_window_tree("News", {}))}),
            CallVerdict::Unknown);
  // The maximum over call windows.
  auto ended = mem_window_tree("Meet - a", {web_area(meet + "/a"), button("Rejoin")});
  // Both windows show the Meet origin, so the buttons decide. "Rejoin" alone gives NoCall; adding
  // the window with "Leave call" raises the result to InCall, though it comes second.
  auto live = mem_window_tree("Meet - b", {web_area(meet + "/b"), button("Leave call")});
  EXPECT_EQ(verdict("Google Chrome", {mem_window("Meet - a", ended)}), CallVerdict::NoCall);
  EXPECT_EQ(verdict("Google Chrome", {mem_window("Meet - a", ended), mem_window("Meet - b", live)}),
            CallVerdict::InCall);
  // A call window whose tree can't be read: NoCall for Zoom, Unknown for a browser.
  MemNode dead = mem_window_tree("Zoom Meeting", {});
  // With a failing root only the title in AxWindow still marks this as a call window; the tree's
  // own title can't be read. That is also why the copy below can keep "Zoom Meeting" in its tree.
  dead.fails = true;
  EXPECT_EQ(verdict("Zoom", {mem_window("Zoom Meeting", dead)}), CallVerdict::NoCall);
  MemNode dead_meet = dead;
  EXPECT_EQ(verdict("Brave", {mem_window("Meet - x", dead_meet)}), CallVerdict::Unknown);
}

TEST(VerdictTest, TeamsMaybeWindowReadsFourHundredNodesFirst) {
  // 450 labels are more than the 400 nodes read first. With the root, the late button is node 452
  // and lies beyond that limit, while the early one is node 2.
  std::vector<MemNode> filler(450, mem_node("label", "x"));
  auto late = filler;
  late.push_back(button("Hang up"));
  auto early = filler;
  early.insert(early.begin(), button("Hang up"));
  const std::string title = "Chat | Anna Berg | Microsoft Teams";
  // The hang-up button past the 400th node is never seen; a call window's full read goes on.
  EXPECT_EQ(verdict("Microsoft Teams", {mem_window(title, mem_window_tree(title, late))}),
            CallVerdict::NoCall);
  EXPECT_EQ(verdict("Microsoft Teams", {mem_window(title, mem_window_tree(title, early))}),
            CallVerdict::InCall);
  auto nodes = window_nodes("Microsoft Teams", {mem_window(title, mem_window_tree(title, early))});
  // The root, the button and 450 labels make 452, so this window was read past the first 400
  // nodes.
  EXPECT_EQ(nodes.size(), 452u);
  EXPECT_EQ(nodes.front().title, title);
}

TEST(AxFlagsTest, ATouchedPidIsSweptAfterAWholePeriodWithoutTouch) {
  AxFlags flags;
  flags.touch(42);
  // The touch came after the last sweep, so this one only starts the period. The second finds no
  // new touch, returns 42 and forgets it.
  EXPECT_TRUE(flags.sweep().empty());
  EXPECT_EQ(flags.sweep(), std::vector<std::int32_t>{42});
  EXPECT_TRUE(flags.on().empty());
  // Touched between every two sweeps: never swept.
  flags.touch(7);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(flags.sweep().empty());
    flags.touch(7);
  }
  EXPECT_EQ(flags.on(), std::set<std::int32_t>{7});
}

// Installs a desktop with two applications: Zoom as pid 100 with a live meeting window, and Chrome
// as pid 200 with only an inbox. Each test changes `desk` from that state.
class AppInCallTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemDesktop> desk = std::make_shared<MemDesktop>();
  // Declared after `desk` because it is built from it. Members are destroyed in reverse order, so
  // the previous desktop is back before `desk` is let go.
  ScopedDesktop scoped{desk};
  const std::string zoom = "/opt/zoom/zoom";
  const std::string chrome = "/opt/google/chrome/chrome";
  void SetUp() override {
    desk->set_processes({zoom, chrome});
    // Maps the same path that tests pass to app_in_call(), which looks it up exactly; another path
    // in the same folder has no main process.
    desk->set_main_pid(zoom, 100);
    desk->set_main_pid(chrome, 200);
    desk->set_windows(100, {{"Zoom Meeting", mem_window_tree("Zoom Meeting", {button("Leave")})}});
    desk->set_windows(200, {{"Inbox", mem_window_tree("Inbox", {})}});
  }
};

TEST_F(AppInCallTest, ReadsTheMainProcessWindows) {
  EXPECT_EQ(app_in_call("Zoom", zoom), CallVerdict::InCall);
  EXPECT_EQ(desk->window_requests(), std::vector<std::int32_t>{100});
  EXPECT_TRUE(desk->manual_switches().empty());  // Zoom is not switched
  // No window is titled like Meet, hence Unknown, yet the switch is still made: it comes before
  // the windows are read and doesn't depend on the verdict.
  EXPECT_EQ(app_in_call("Google Chrome", chrome), CallVerdict::Unknown);
  EXPECT_EQ(desk->manual_switches(), (std::vector<std::pair<std::int32_t, bool>>{{200, true}}));
  EXPECT_EQ(FLAGS.on(), std::set<std::int32_t>{200});
}

TEST_F(AppInCallTest, NoEvidenceWithoutEnglishAMainProcessOrAnApplication) {
  // A French and a missing locale both end the check before windows() is called, so the live Zoom
  // window must not matter.
  desk->set_locale("fr_FR.UTF-8");
  EXPECT_EQ(app_in_call("Zoom", zoom), CallVerdict::Unknown);
  desk->set_locale(std::nullopt);
  EXPECT_EQ(app_in_call("Zoom", zoom), CallVerdict::Unknown);
  EXPECT_TRUE(desk->window_requests().empty());  // no accessibility request at all
  desk->set_locale("en_GB.UTF-8");
  EXPECT_EQ(app_in_call("Discord", "/usr/share/discord/Discord"), CallVerdict::Unknown);
  EXPECT_EQ(app_in_call("Zoom", "/opt/zoom/other"), CallVerdict::Unknown);  // no main process
  // The path still leads to pid 100, but windows() now gives nullopt, which is judged like an
  // empty list and gives Unknown.
  desk->remove_application(100);
  EXPECT_EQ(app_in_call("Zoom", zoom), CallVerdict::Unknown);
}

TEST_F(AppInCallTest, SweepSwitchesOffUntouchedPids) {
  EXPECT_EQ(app_in_call("Google Chrome", chrome), CallVerdict::Unknown);
  // The first sweep spares pid 200, touched just before by app_in_call(); the second finds it
  // untouched and records the switch to false.
  sweep_manual_accessibility();
  sweep_manual_accessibility();
  EXPECT_EQ(desk->manual_switches(),
            (std::vector<std::pair<std::int32_t, bool>>{{200, true}, {200, false}}));
}

TEST_F(AppInCallTest, PidOfAppTakesTheFirstRowWithAMainProcess) {
  desk->set_processes({"/usr/bin/bash", zoom});
  EXPECT_EQ(pid_of_app("Zoom"), 100);
  // Chrome's path still has main pid 200, but the search starts from the running processes, and
  // none of them is Chrome now.
  EXPECT_EQ(pid_of_app("Google Chrome"), std::nullopt);
  // The first process holding the fragment decides, even without a main process.
  desk->set_processes({"/opt/zoom/ZoomLauncher", zoom});
  // "/opt/zoom/ZoomLauncher" comes first and holds the fragment but has no main pid, so the search
  // ends there and never reaches the path that leads to 100.
  EXPECT_EQ(main_pid("/opt/zoom/"), std::nullopt);
}

}  // namespace
}  // namespace quill::platform::call_window
