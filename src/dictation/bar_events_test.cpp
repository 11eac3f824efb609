// The core's listeners for the voice bar's events take them from the bar's page only.
#include "dictation/bar_events.h"

#include <gtest/gtest.h>

#include "shell/headless.h"

namespace quill::dictation {
namespace {

using util::Json;

// A headless app with three windows, so each test can emit the same event from the bar's page and
// from others. The listeners run for real: what they send lands in `rx`, correction answers in
// `answers`, and what the page is sent is read back from the app.
struct BarEvents : ::testing::Test {
  BarEvents() {
    shell::HeadlessBuilder builder;
    shell::Context ctx;
    for (const char* label : {"main", "voicebar", "callbanner"}) {
      shell::WindowConfig w;
      w.label = label;
      ctx.windows.push_back(w);
    }
    // Grants access to every window, so a dropped event in these tests was not turned down by this
    // hook.
    ctx.access = [](std::string_view, std::string_view, std::string_view, bool) { return true; };
    app = std::move(*builder.build_headless(std::move(ctx)));
    EXPECT_TRUE(app->start(nullptr).has_value());
    auto [tx, r] = make_channel();
    rx = std::move(r);
    listen_bar_events(*app, bar, tx, {[this](bool yes) { answers.push_back(yes); }});
    // The page side has to listen too, or states() would have no "voice-bar" events to read.
    EXPECT_TRUE(app->listen_as("voicebar", "voice-bar").has_value());
  }
  void emit(std::string_view from, std::string_view event, Json payload = nullptr) {
    // The listeners are given their turn by pump(), so a test can check the outcome as soon as
    // emit() returns.
    ASSERT_TRUE(app->emit_as(from, event, payload).has_value());
    app->pump();
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    // Draining the channel means a second call returns only what arrived since the first.
    while (auto e = rx.try_recv())
      out.push_back(std::holds_alternative<Event::BarClick>(*e)    ? "click"
                    : std::holds_alternative<Event::BarCancel>(*e) ? "cancel"
                                                                   : "other");
    return out;
  }
  std::vector<Json> states() {
    std::vector<Json> out;
    for (const auto& e : app->received("voicebar"))
      if (e.event == "voice-bar") out.push_back(e.payload);
    return out;
  }

  std::unique_ptr<shell::HeadlessApp> app;
  VoiceBar bar;
  EventReceiver rx;
  std::vector<bool> answers;
};

TEST_F(BarEvents, OnlyTheBarsPageIsHeard) {
  for (const char* other : {"main", "callbanner"}) {
    emit(other, "voice-bar-dictate");
    emit(other, "voice-bar-cancel");
    emit(other, "voice-bar-remember-answer", true);
    emit(other, "voice-bar-ready");
  }
  app->emit("voice-bar-dictate", nullptr);  // the core's own emit
  app->pump();
  // These checks also leave the channel empty, so the later kinds() sees just the bar page's two
  // events.
  EXPECT_TRUE(kinds().empty());
  EXPECT_TRUE(answers.empty());
  EXPECT_TRUE(states().empty());

  emit("voicebar", "voice-bar-dictate");
  emit("voicebar", "voice-bar-cancel");
  emit("voicebar", "voice-bar-remember-answer", false);
  emit("voicebar", "voice-bar-remember-answer", "yes");  // not exactly true: a decline
  emit("voicebar", "voice-bar-remember-answer", true);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"click", "cancel"}));
  EXPECT_EQ(answers, (std::vector<bool>{false, false, true}));
}

TEST_F(BarEvents, ReadySendsTheStateAgainAndCloseEndsOnlyTheCard) {
  // Setting the record directly skips show_bar(), so no view or notice timer takes part and the
  // one "voice-bar" event below can only come from the ready listener.
  bar.with_bar([](Bar& b) { return b.set(BarState::unpasted); });
  emit("voicebar", "voice-bar-ready");
  EXPECT_EQ(states(), std::vector<Json>{Json("unpasted")});

  // The card is no longer shown: closing it changes nothing.
  bar.with_bar([](Bar& b) { return b.set(BarState::holding); });
  emit("voicebar", "voice-bar-unpasted-close");
  EXPECT_EQ(bar.with_bar([](Bar& b) { return b.shown; }), BarState::holding);
  emit("main", "voice-bar-unpasted-close");
  bar.with_bar([](Bar& b) { return b.set(BarState::unpasted); });
  // The card is showing this time, so only the sender's window can explain why it stays; the same
  // event from "voicebar" then ends it.
  emit("main", "voice-bar-unpasted-close");
  EXPECT_EQ(bar.with_bar([](Bar& b) { return b.shown; }), BarState::unpasted);
  emit("voicebar", "voice-bar-unpasted-close");
  EXPECT_EQ(bar.with_bar([](Bar& b) { return b.shown; }), BarState::hidden);
}

TEST_F(BarEvents, ReadySendsWhyVoiceIsntSetUpBeforeTheState) {
  // The fixture listens for "voice-bar" alone; without this the reason would not be among the
  // received events.
  ASSERT_TRUE(app->listen_as("voicebar", "voice-bar-reason").has_value());
  // The reason is kept before the state is set, the order the bar expects, since setting another
  // state drops it.
  bar.keep_reason("Can't reach the downloads host");
  bar.with_bar([](Bar& b) { return b.set(BarState::voice_unavailable); });
  emit("voicebar", "voice-bar-ready");
  std::vector<std::pair<std::string, Json>> got;
  for (const auto& e : app->received("voicebar")) got.emplace_back(e.event, e.payload);
  // Comparing the whole list checks the order as well as the content: the reason must reach the
  // page before the state that displays it.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, Json>>{
                     {"voice-bar-reason", Json("Can't reach the downloads host")},
                     {"voice-bar", Json("voice-unavailable")}}));
  // Any later state forgets it.
  bar.with_bar([](Bar& b) { return b.set(BarState::hidden); });
  EXPECT_FALSE(bar.with_bar([](Bar& b) { return b.reason; }).has_value());
}

}  // namespace
}  // namespace quill::dictation
