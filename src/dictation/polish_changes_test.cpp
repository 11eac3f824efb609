// The polish-changes panel on a headless shell: the card and where the window goes, each action
// (an invalid one ignored), the rating and the polished text in a real history file.
#include "dictation/polish_changes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dictation/history_writer.h"
#include "platform/overlay.h"
#include "shell/headless.h"
#include "store/history.h"
#include "store/shared_store.h"
#include "support/temp_dir.h"
#include "util/log.h"

namespace quill::dictation {
namespace {

using util::Json;
namespace pc = polish_changes;

TEST(PanelActions, ParsesEachKindAndRefusesAnythingElse) {
  // Each refused payload differs from an accepted one in a single way: the case of the kind, a
  // missing field, a field of the wrong type or a number out of range. Empty text is still text,
  // so a copy of "" is accepted while a copy without the field is not.
  struct Case {
    const char* payload;
    std::optional<std::size_t> kind;  // the variant index, none when refused
  };
  const Case cases[] = {
      {R"({"kind":"close"})", 0},
      {R"({"kind":"configure"})", 1},
      {R"({"kind":"copy","text":""})", 2},
      {R"({"kind":"undo"})", 3},
      {R"({"kind":"retry"})", 4},
      {R"({"kind":"rate","id":3,"rating":-1})", 5},
      {R"({"kind":"rate","id":3,"rating":null})", 5},
      {R"({"kind":"size","panel":true})", 6},
      {R"({"kind":"Close"})", std::nullopt},
      {R"({"kind":"copy"})", std::nullopt},
      {R"({"kind":"rate","id":3,"rating":2})", std::nullopt},
      {R"({"kind":"rate","id":"3","rating":1})", std::nullopt},
      {R"({"kind":"rate","rating":1})", std::nullopt},
      {R"({"kind":"size","panel":"yes"})", std::nullopt},
      {R"("close")", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto a = pc::parse_action(Json::parse(c.payload));
    // Both sides must agree on whether there is an action before the index is compared, because
    // c.kind is dereferenced below. ASSERT leaves the test here if they differ.
    ASSERT_EQ(a.has_value(), c.kind.has_value());
    if (a) {
      EXPECT_EQ(a->index(), *c.kind);
    }
  }
  // The table checks only which variant came out, so the null rating gets its own check: it has to
  // arrive as an empty optional, the form that takes a rating back.
  auto rate = pc::parse_action(Json::parse(R"({"kind":"rate","id":3,"rating":null})"));
  EXPECT_EQ(std::get<pc::action::Rate>(*rate).rating, std::nullopt);
}

// The work area ends at 30 + 1000 = 1030. The pill is 240 by 64, so x is (1920 - 240) / 2 = 840
// and y is 1030 - 16 - 64 = 950. At scale 2 the panel is 816 wide and the gap doubles too: x is
// (1920 - 816) / 2 = 552, and y is 1030 - 32 - 840 = 158.
TEST(PanelPlace, CentredSixteenPointsAboveTheWorkArea) {
  struct Case {
    shell::Size points;
    double scale;
    shell::Point at;
  };
  shell::Monitor m;
  m.position = {0, 0};
  m.size = {1920, 1080};
  m.work_position = {0, 30};
  m.work_size = {1920, 1000};
  for (auto c : {Case{pc::PANEL, 1.0, {756, 594}}, Case{pc::PILL, 1.0, {840, 950}},
                 Case{pc::PANEL, 2.0, {552, 158}}}) {
    auto at = pc::place_on(m, c.points, c.scale);
    EXPECT_EQ(at.x, c.at.x);
    EXPECT_EQ(at.y, c.at.y);
  }
}

// Builds a fresh headless app for each test, with a hidden main window, one monitor and the
// panel's window, then registers the action handlers. Tests send an action with act() and read the
// outcome from the window, the channel or the recorded clipboard writes.
class Panel : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::HeadlessBuilder builder;
    shell::Context ctx;
    shell::WindowConfig main;
    main.label = "main";
    main.visible = false;
    ctx.windows.push_back(main);
    ctx.access = [](std::string_view, std::string_view, std::string_view, bool) { return true; };
    app = std::move(*builder.build_headless(std::move(ctx)));
    ASSERT_TRUE(app->start(nullptr).has_value());
    shell::Monitor m;
    m.size = {1920, 1080};
    m.work_position = {0, 30};
    m.work_size = {1920, 1000};
    app->set_monitors({m});
    open_panel();
    // The main window has to listen before an action runs, since the configure test reads the
    // event back from what this window received.
    ASSERT_TRUE(app->listen_as("main", "tray-action"));
    auto [tx, rx] = make_channel();
    receiver = std::move(rx);
    deps.sender = tx;
    clock.set_auto_advance(true);
    deps.clock = &clock;
    // Each attempt is recorded before its result is decided, so failed writes show up in writes as
    // well. With failing = 1 the first call sees 1 and fails, the second sees 0 and succeeds; the
    // counter then goes below zero and later calls keep succeeding.
    deps.write_clipboard_text = [this](std::string_view text) {
      writes.emplace_back(text);
      return failing-- <= 0;
    };
    pc::listen(*app, deps);
  }
  // Takes one event off the channel and gives its variant index, or none when the channel is
  // empty. Since the event is consumed, successive calls check the order of events too.
  std::optional<std::size_t> next_event() {
    auto e = receiver.try_recv();
    if (!e) return std::nullopt;
    return e->index();
  }
  // The panel's window with its page listening, as the overlay layer builds it again after a
  // close took it down; shown.
  void open_panel(bool shown = false) {
    shell::WindowConfig panel;
    panel.label = "polishchanges";
    panel.width = 240;
    panel.height = 64;
    panel.visible = shown;
    // The handle is kept as the headless type because the tests read its config and focus. Opening
    // the panel again replaces it, so visible() then speaks of the new window.
    window = std::dynamic_pointer_cast<shell::HeadlessWindow>(*app->create_window(panel));
    ASSERT_TRUE(app->listen_as("polishchanges", "polish-changes"));
  }
  // Asks the app whether it still knows the window, while visible() reads the handle the fixture
  // holds. That shared handle outlives the app's own entry, so both can be checked after a close.
  bool gone() const { return app->get_window("polishchanges") == nullptr; }
  // Sends the payload as the panel's own page and pumps the app, so the handler has run by the
  // time the test looks at the result.
  void act(std::string_view payload) {
    ASSERT_TRUE(app->emit_as("polishchanges", pc::ACTION_EVENT, Json::parse(payload)));
    app->pump();
  }
  bool visible() const { return window->config().visible; }

  std::unique_ptr<shell::HeadlessApp> app;
  std::shared_ptr<shell::HeadlessWindow> window;
  util::FakeClock clock;
  EventReceiver receiver;
  pc::ActionDeps deps;
  std::vector<std::string> writes;
  // How many of the next clipboard writes are to fail; zero or less lets them succeed.
  int failing = 0;
};

TEST_F(Panel, ACardIsSentAndAHiddenWindowShowsAsThePillWhileAnOpenPanelKeepsItsSize) {
  platform::overlay::on_ready(*app, Json("polishchanges"));
  pc::show_card(*app, ChangesCard{"teh text", "The text.", 12}, clock);
  app->pump();
  auto got = app->received("polishchanges");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().event, "polish-changes");
  EXPECT_EQ(got.back().payload.dump(), R"({"heard":"teh text","polished":"The text.","id":12})");
  EXPECT_TRUE(visible());
  EXPECT_EQ(window->config().width, 240);
  EXPECT_EQ(window->config().height, 64);
  // The same numbers as the pill in the placement test: centred on the monitor, 16 points above
  // the end of the work area.
  EXPECT_EQ(window->config().position, (std::pair<int, int>{840, 950}));
  // Showing the card must not move the focus to it.
  EXPECT_FALSE(window->focused());

  act(R"({"kind":"size","panel":true})");
  EXPECT_EQ(window->config().width, 408);
  EXPECT_EQ(window->config().position, (std::pair<int, int>{756, 594}));
  // The second card arrives while the window has its panel size. The content is replaced and a
  // missing history id is sent as null, but the width has to stay 408 and not fall back to the
  // pill's 240.
  pc::show_card(*app, ChangesCard{"a", "b", std::nullopt}, clock);
  app->pump();
  EXPECT_EQ(app->received("polishchanges").back().payload.dump(),
            R"({"heard":"a","polished":"b","id":null})");
  EXPECT_EQ(window->config().width, 408);
}

// Retry leaves the window up, while undo, close and configure each take it down, which is why the
// panel is opened again between the steps.
TEST_F(Panel, CloseUndoRetryAndConfigure) {
  (void)window->show();
  act(R"({"kind":"retry"})");
  EXPECT_TRUE(visible());
  EXPECT_EQ(next_event(), Event(Event::RetryPolish{}).index());
  act(R"({"kind":"undo"})");
  EXPECT_FALSE(visible());
  EXPECT_TRUE(gone());
  EXPECT_EQ(next_event(), Event(Event::UndoPolish{}).index());
  open_panel(true);
  act(R"({"kind":"close"})");
  EXPECT_FALSE(visible());
  EXPECT_TRUE(gone());
  open_panel(true);
  act(R"({"kind":"configure"})");
  EXPECT_FALSE(visible());
  EXPECT_TRUE(gone());
  EXPECT_TRUE(app->get_window("main")->is_visible());
  auto main_events = app->received("main");
  ASSERT_FALSE(main_events.empty());
  EXPECT_EQ(main_events.back().event, "tray-action");
  // Configure shows the hidden main window and tells it which settings page to open through the
  // tray's event.
  EXPECT_EQ(main_events.back().payload, "settings-polish");
  // Invalid actions, and actions from another window, do nothing.
  open_panel(true);
  act(R"({"kind":"Close"})");
  ASSERT_TRUE(app->emit_as("main", pc::ACTION_EVENT, Json::parse(R"({"kind":"undo"})")));
  app->pump();
  EXPECT_TRUE(visible());
  // The undo event was already taken above, so an empty channel shows that close and configure
  // sent the worker nothing either, besides the two ignored actions.
  EXPECT_EQ(next_event(), std::nullopt);
}

// One success means one write, even for empty text. One failure is followed by a second write of
// the same text, and after two failures the copy ends with a log line.
TEST_F(Panel, CopyTriesTwiceThenWarns) {
  act(R"({"kind":"copy","text":""})");
  EXPECT_EQ(writes, std::vector<std::string>{""});
  failing = 1;
  writes.clear();
  act(R"({"kind":"copy","text":"The text."})");
  EXPECT_EQ(writes, (std::vector<std::string>{"The text.", "The text."}));
  failing = 2;
  util::LogCapture log;
  act(R"({"kind":"copy","text":"x"})");
  EXPECT_TRUE(log.contains("polish changes: copy failed"));
}

class PanelHistory : public Panel {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because the store is then handed to the app it creates.
    // The action handlers are registered before the store is there, so they have to find it when
    // an action arrives.
    Panel::SetUp();
    auto opened = history::History::open(dir.path() / "history.db");
    ASSERT_TRUE(opened);
    store = store::make_shared_store(std::move(*opened));
    app->manage(store);
    HistoryWriter writer(store, dir.path() / "noticed", [] {});
    id = *writer.save(NewDictation{"hello wrld", "Editor", std::nullopt, std::nullopt, 2, 900, 10});
  }
  // Reads the saved row as an array: the text at 0, the heard text at 1, the word count at 2 and
  // the rating at 3. A failed query gives a null value in place of the array.
  Json row() {
    auto text = store->with([&](history::History& h) {
      return h.connection().query_value<std::string>(
          "SELECT json_array(text, heard, words, polish_rating) FROM dictations WHERE id = ?1", id);
    });
    return text ? Json::parse(*text) : Json();
  }

  test::TempDir dir;
  history::HistoryHandle store;
  std::int64_t id = 0;
};

TEST_F(PanelHistory, RatingIsSavedAndTakenBack) {
  // The doubled braces are fmt's way to write a single one; only the empty pair is replaced by the
  // row's id.
  act(fmt::format(R"({{"kind":"rate","id":{},"rating":-1}})", id));
  EXPECT_EQ(row()[3], -1);
  act(fmt::format(R"({{"kind":"rate","id":{},"rating":null}})", id));
  EXPECT_TRUE(row()[3].is_null());
  act(R"({"kind":"rate","id":999,"rating":1})");  // no such row: nothing happens
  EXPECT_TRUE(row()[3].is_null());
}

TEST_F(PanelHistory, PolishedTextKeepsTheFirstHeardText) {
  HistoryWriter writer(store, dir.path() / "noticed", [] {});
  writer.polished(id, "Hello, world and more.");
  // The text and its word count follow the polish, from 2 words to 4, while the heard column holds
  // what was first saved. Writing the original back returns the count to 2.
  EXPECT_EQ(row(), Json::parse(R"(["Hello, world and more.", "hello wrld", 4, null])"));
  writer.polished(id, "hello wrld");  // an undo
  EXPECT_EQ(row(), Json::parse(R"(["hello wrld", "hello wrld", 2, null])"));
}

}  // namespace
}  // namespace quill::dictation
