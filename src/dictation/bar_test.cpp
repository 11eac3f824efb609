/*
 * Checks the bar's state rules at two levels. The first tests call set() on a plain Bar record and
 * look at its base, its shown state and the time a notice may stay. The fixture tests drive a
 * VoiceBar with a fake clock and a FakeView, then compare the payloads the view received with the
 * states asked for. Time moves only through advance(), which also waits for the notice timers to
 * finish, so what is read afterwards is settled. BAR_IN_USE lives outside the fixture and is not
 * reset by it.
 */
#include "dictation/bar.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.h"

namespace quill::dictation {
namespace {

using namespace std::chrono_literals;

// The window side: records what the page would receive ("voice-bar" payloads) in order.
class FakeView : public BarView {
 public:
  bool exists() override {
    std::lock_guard lock(mutex_);
    return built_;
  }
  std::expected<void, std::string> build() override {
    std::lock_guard lock(mutex_);
    // Counted before the failure check, so a refused build is an attempt too;
    // NoWindowIsBuiltJustToHide expects 1 after a failed one.
    ++builds_;
    if (!can_build_) return std::unexpected(std::string("no display"));
    built_ = true;
    return {};
  }
  void shown(BarState, BarState now) override {
    std::lock_guard lock(mutex_);
    // Repeats are kept, so a state sent twice shows up as an extra entry in the comparisons.
    emitted_.emplace_back(wire_name(now));
  }
  void arrange(BarState, BarState) override {}

  std::vector<std::string> emitted() {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  int builds() {
    std::lock_guard lock(mutex_);
    return builds_;
  }
  void set_built(bool b) { built_ = b; }
  void set_can_build(bool b) { can_build_ = b; }

 private:
  std::mutex mutex_;
  bool built_ = true;
  bool can_build_ = true;
  int builds_ = 0;
  std::vector<std::string> emitted_;
};

TEST(Bar, SetRule) {
  struct Step {
    BarState state;
    BarState base, shown;
    std::optional<std::chrono::milliseconds> time;
  };
  // One sequence on one record: steady states become the base, "hidden" notices hide what was
  // under them, "unchanged" notices leave it.
  const std::vector<Step> steps = {
      {BarState::holding, BarState::holding, BarState::holding, std::nullopt},
      {BarState::getting_ready, BarState::holding, BarState::getting_ready, 2000ms},
      {BarState::pasted, BarState::hidden, BarState::pasted, 800ms},
      {BarState::recording, BarState::recording, BarState::recording, std::nullopt},
      {BarState::remember, BarState::recording, BarState::remember, 8000ms},
      {BarState::sign_in, BarState::recording, BarState::sign_in, 2000ms},
      {BarState::needs_accessibility, BarState::hidden, BarState::needs_accessibility, 4000ms},
      {BarState::unpasted, BarState::hidden, BarState::unpasted, std::nullopt},
      {BarState::idle, BarState::idle, BarState::idle, std::nullopt},
      {BarState::hidden, BarState::hidden, BarState::hidden, std::nullopt},
  };
  // The record is not reset between rows, so a row's base depends on the rows before it:
  // getting_ready keeps the base at holding, while pasted turns it to hidden.
  Bar bar;
  std::uint64_t generation = 0;
  for (const auto& s : steps) {
    auto r = bar.set(s.state);
    // The generation goes up by one for steady states and notices alike, starting at 1 with the
    // first set().
    EXPECT_EQ(r.generation, ++generation);
    EXPECT_EQ(bar.base, s.base) << wire_name(s.state);
    EXPECT_EQ(bar.shown, s.shown) << wire_name(s.state);
    EXPECT_EQ(r.display_time, s.time) << wire_name(s.state);
  }
}

TEST(Bar, UnpastedTextLivesOnlyUntilTheNextState) {
  Bar bar;
  // The text is stored before the state is set, so entering unpasted must leave it alone and only
  // the state after that drops it.
  bar.unpasted = "kept text";
  bar.set(BarState::unpasted);
  EXPECT_EQ(bar.unpasted, "kept text");
  bar.set(BarState::holding);
  EXPECT_FALSE(bar.unpasted.has_value());
}

TEST(Bar, HiddenShowsIdleWhenTheBarShowsAlways) {
  Bar bar;
  bar.show_always = true;
  bar.set(BarState::hidden);
  EXPECT_EQ(bar.shown, BarState::idle);
  // Only what is shown becomes idle. The base stays hidden, so the option does not change the
  // recorded state.
  EXPECT_EQ(bar.base, BarState::hidden);
}

TEST(Bar, WireNamesRoundTrip) {
  // Walks the enum by number, which needs its values to run from 0 to BAR_STATE_COUNT - 1 without
  // gaps.
  for (std::size_t i = 0; i < BAR_STATE_COUNT; ++i) {
    const auto state = static_cast<BarState>(i);
    EXPECT_EQ(bar_state_from_wire(wire_name(state)), state);
  }
  // A round trip would also pass with another spelling used both ways; these literals pin the
  // hyphens the page receives.
  EXPECT_EQ(wire_name(BarState::hands_free), "hands-free");
  EXPECT_EQ(wire_name(BarState::part_lost), "part-lost");
  EXPECT_FALSE(bar_state_from_wire("hands_free").has_value());
}

class VoiceBarTest : public ::testing::Test {
 protected:
  void SetUp() override { bar.set_view(view); }
  // Moves the clock on and waits until the timers that came due have done their work.
  void advance(std::chrono::milliseconds d) {
    clock.advance(d);
    // A failed ASSERT leaves only this function, so the calling test still runs on to its own
    // checks.
    ASSERT_TRUE(test::eventually([&] { return bar.notice_timers_idle(); }));
  }
  BarState shown() {
    return bar.with_bar([](Bar& b) { return b.shown; });
  }

  // Must stay above `bar`: members are built in order of declaration, and the bar's initializer
  // uses the clock.
  util::FakeClock clock;
  std::shared_ptr<FakeView> view = std::make_shared<FakeView>();
  VoiceBar bar{clock};
};

TEST_F(VoiceBarTest, NoticeReturnsToTheBaseAfterItsTime) {
  bar.show_bar(BarState::recording);
  bar.show_bar(BarState::remember);
  // remember lasts 8000 ms: at 7999 it still shows, and one more millisecond brings back
  // recording, the base it left in place.
  advance(7999ms);
  EXPECT_EQ(shown(), BarState::remember);
  advance(1ms);
  EXPECT_EQ(shown(), BarState::recording);
  EXPECT_EQ(view->emitted(), (std::vector<std::string>{"recording", "remember", "recording"}));
}

TEST_F(VoiceBarTest, ALaterStateOutlivesTheNoticeTimer) {
  bar.show_bar(BarState::pasted);
  advance(300ms);
  bar.show_bar(BarState::holding);
  // 300 + 600 = 900 ms is past the 800 ms of pasted. If its timer still acted, holding would be
  // replaced and a third payload would appear.
  advance(600ms);
  EXPECT_EQ(shown(), BarState::holding);
  EXPECT_EQ(view->emitted(), (std::vector<std::string>{"pasted", "holding"}));
}

TEST_F(VoiceBarTest, NoticeEndsInIdleWhenTheBarShowsAlways) {
  bar.set_show_bar_always(true);  // nothing else shows: the resting bar appears
  EXPECT_EQ(shown(), BarState::idle);
  bar.show_bar(BarState::no_sound);
  advance(2s);
  EXPECT_EQ(shown(), BarState::idle);
  // The resting bar does not count as in use, even though it is on the screen.
  EXPECT_FALSE(BAR_IN_USE);
  EXPECT_EQ(view->emitted(), (std::vector<std::string>{"idle", "no-sound", "idle"}));
}

TEST_F(VoiceBarTest, ShowAlwaysWaitsWhileADictationHoldsTheBar) {
  bar.show_bar(BarState::holding);
  // Nothing is sent here because holding is on show; the option takes effect at the next hidden,
  // which comes out as idle.
  bar.set_show_bar_always(true);
  EXPECT_EQ(shown(), BarState::holding);
  bar.show_bar(BarState::hidden);
  EXPECT_EQ(shown(), BarState::idle);
  bar.set_show_bar_always(false);
  EXPECT_EQ(shown(), BarState::hidden);
  EXPECT_EQ(view->emitted(), (std::vector<std::string>{"holding", "idle", "hidden"}));
}

TEST_F(VoiceBarTest, ClearingANoticeEarly) {
  bar.show_bar(BarState::hands_free);
  bar.keep_unpasted("the text");
  bar.show_bar(BarState::unpasted);
  // Another notice is shown: clearing "remember" changes nothing.
  bar.clear_bar_notice(BarState::remember);
  EXPECT_EQ(shown(), BarState::unpasted);
  bar.clear_bar_notice(BarState::unpasted);
  // It does not go back to hands_free, because showing unpasted had already turned the base to
  // hidden.
  EXPECT_EQ(shown(), BarState::hidden);
  EXPECT_FALSE(bar.take_unpasted().has_value());  // the next state dropped it
  bar.clear_bar_notice(BarState::unpasted);       // nothing shows it any more
  EXPECT_EQ(view->emitted(), (std::vector<std::string>{"hands-free", "unpasted", "hidden"}));
}

TEST_F(VoiceBarTest, ReturningToARunningDictationHoldsTheBar) {
  bar.show_bar(BarState::hands_free);
  bar.show_bar(BarState::getting_ready);
  // Cleared by hand so that the true read below can only come from the timer's return to
  // hands_free.
  BAR_IN_USE = false;
  advance(2s);
  EXPECT_EQ(shown(), BarState::hands_free);
  EXPECT_TRUE(BAR_IN_USE);
}

TEST_F(VoiceBarTest, NoWindowIsBuiltJustToHide) {
  view->set_built(false);
  bar.show_bar(BarState::hidden);
  EXPECT_EQ(view->builds(), 0);
  view->set_can_build(false);
  bar.show_bar(BarState::holding);  // building fails: the state is not recorded
  EXPECT_EQ(view->builds(), 1);
  EXPECT_EQ(shown(), BarState::hidden);
  // The earlier failure is not remembered: asking for the same state again succeeds once a window
  // can be built.
  view->set_can_build(true);
  bar.show_bar(BarState::holding);
  EXPECT_EQ(shown(), BarState::holding);
}

}  // namespace
}  // namespace quill::dictation
