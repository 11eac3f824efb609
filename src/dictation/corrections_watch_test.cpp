// The corrections watcher on a scripted field and the fake clock, and the offer and answer with a
// real dictionary file, a voice bar and the dictation channel.
#include "dictation/corrections_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "support/eventually.h"
#include "support/temp_dir.h"

namespace quill::dictation::corrections {
namespace {

using namespace std::chrono_literals;

// One read of the field: the frontmost process, whether it is a password field, its text.
struct Step {
  pid_t pid = 7;
  bool secure = false;
  std::optional<FocusedText> text;
};

Step at_end(std::string text) {
  const std::size_t caret = text.size();
  return {7, false, FocusedText{std::move(text), caret}};
}

// Plays the steps in order, one per read of the text (the last one repeats).
struct ScriptedField {
  std::vector<Step> steps;
  std::size_t reads = 0;
  const Step& now() const { return steps[std::min(reads, steps.size() - 1)]; }
  Field field() {
    Field f;
    f.frontmost_pid = [this] { return now().pid; };
    f.focused_is_secure = [this] { return now().secure; };
    f.focused_text = [this] {
      auto t = now().text;
      ++reads;
      return t;
    };
    return f;
  }
};

const WordList LIST{"we", "meet", "at", "the", "office", "hello", "world"};

struct Watched {
  std::vector<Correction> offers;
  std::size_t reads = 0;
  std::chrono::nanoseconds when{};
};

Watched run(std::vector<Step> steps, const std::string& pasted) {
  ScriptedField script{std::move(steps)};
  util::FakeClock clock;
  clock.set_auto_advance(true);
  Watched out;
  watch(script.field(), clock, pasted, [] { return &LIST; },
        [&](const Correction& c) {
          out.offers.push_back(c);
          out.when = clock.elapsed();
        });
  out.reads = script.reads;
  return out;
}

TEST(CorrectionsWatch, AnEditLeftAloneForThreeReadsIsOfferedOnce) {
  const std::string before = "Note: we meet at the office";
  const std::string after = "Note: we meet at Kubrik office";
  auto w = run({at_end(before), at_end(before), at_end(after), at_end(after), at_end(after)},
               "we meet at the office");
  ASSERT_EQ(w.offers, (std::vector<Correction>{{"the", "Kubrik"}}));
  // First read after 300 ms, then one a second: the edit is seen on the third read and stays
  // for the fourth and fifth, so the offer comes with the fifth.
  EXPECT_EQ(w.reads, 5u);
  EXPECT_EQ(w.when, 300ms + 4s);
}

TEST(CorrectionsWatch, GivesUpOrRunsOut) {
  const std::string pasted = "we meet at the office";
  const std::string edited = "we meet at Kubrik office";
  Step other_app = at_end(edited);
  other_app.pid = 8;
  Step password = at_end(edited);
  password.secure = true;
  Step unknown_pid = at_end(pasted);
  unknown_pid.pid = 0;
  Step caret_moved{7, false, FocusedText{pasted, 3}};
  Step selection{7, false, FocusedText{pasted, std::nullopt}};
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::size_t reads;
  };
  std::vector<Case> cases{
      {"no field at the first read", {Step{}}, 1},
      {"a selection instead of a caret", {selection}, 1},
      {"the paste is not before the caret", {caret_moved}, 1},
      {"another application in front", {at_end(pasted), other_app}, 1},
      {"a password field", {at_end(pasted), password}, 1},
      // An unknown process stays the same unknown process; a known one then differs.
      {"unknown process, then a known one", {unknown_pid, unknown_pid, at_end(edited)}, 2},
      {"an untouched paste is read 44 times", {at_end(pasted)}, 45},
      {"reads without text count", {at_end(pasted), Step{}}, 45},
  };
  for (auto& c : cases) {
    auto w = run(c.steps, pasted);
    EXPECT_TRUE(w.offers.empty()) << c.name;
    EXPECT_EQ(w.reads, c.reads) << c.name;
  }
}

TEST(CorrectionsWatch, NothingToOfferKeepsWatchingUntilTheTextChanges) {
  const std::string pasted = "we meet at the office";
  // Words added (nothing to offer), then a name put in: offered from the later text.
  auto w = run({at_end(pasted), at_end(pasted + " today"), at_end(pasted + " today"),
                at_end(pasted + " today"), at_end(pasted + " today"),
                at_end("we meet at Zoltan office today")},
               pasted);
  EXPECT_EQ(w.offers, (std::vector<Correction>{{"the", "Zoltan"}}));
  EXPECT_EQ(w.reads, 8u);
}

TEST(CorrectionsWatch, ThePasteMustStartOnACharacterBoundary) {
  // "é" is two bytes: a caret offset that puts the start inside it is not the paste.
  const std::string text = "caf\u00e9 meet";
  Step inside{7, false, FocusedText{text, text.size()}};
  auto w = run({inside}, std::string("\xa9 meet"));
  EXPECT_EQ(w.reads, 1u);
  EXPECT_TRUE(w.offers.empty());
}

// The bar's window: records what it was asked to show.
class RecordingView : public BarView {
 public:
  bool exists() override { return true; }
  std::expected<void, std::string> build() override { return {}; }
  void shown(BarState, BarState now) override { states.emplace_back(wire_name(now)); }
  void arrange(BarState, BarState) override {}
  std::vector<std::string> states;
};

struct Offers : ::testing::Test {
  Offers() : bar(clock) {
    bar.set_view(view);
    dictionary = std::make_shared<store::Dictionary>(dir.path() / "dictionary",
                                                     std::vector<std::string>{"Quill"});
    auto [tx, r] = make_channel();
    rx = std::move(r);
    Corrections::Setup s;
    s.dictionary = dictionary;
    s.sender = tx;
    s.bar = &bar;
    s.emit_offer = [this](const util::Json& p) { emitted.push_back(p); };
    s.clock = &clock;
    corrections = Corrections::create(std::move(s));
  }
  BarState shown() {
    return bar.with_bar([](Bar& b) { return b.shown; });
  }
  std::string declined() {
    std::ifstream in(corrections->declined_path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::vector<std::string>> sent() {
    std::vector<std::vector<std::string>> out;
    while (auto e = rx.try_recv())
      if (auto* d = std::get_if<Event::DictionaryChanged>(&*e)) out.push_back(d->words);
    return out;
  }

  test::TempDir dir;
  util::FakeClock clock;
  std::shared_ptr<RecordingView> view = std::make_shared<RecordingView>();
  VoiceBar bar;
  std::shared_ptr<store::Dictionary> dictionary;
  EventReceiver rx;
  std::vector<util::Json> emitted;
  std::shared_ptr<Corrections> corrections;
};

TEST_F(Offers, AnAcceptedOfferIsAddedAndTheWorkerTold) {
  ASSERT_TRUE(corrections->offer({"The", "Kubrik"}));
  // The heard phrase goes out as it stands; the entry lower-cases it.
  EXPECT_EQ(emitted, std::vector<util::Json>{util::Json::array({"The", "Kubrik"})});
  EXPECT_EQ(corrections->pending(), "the -> Kubrik");
  EXPECT_EQ(shown(), BarState::remember);

  corrections->on_remember_answer(util::Json(true));
  const std::vector<std::string> now{"Quill", "the -> Kubrik"};
  EXPECT_EQ(dictionary->words(), now);
  EXPECT_EQ(store::Dictionary::read(dir.path() / "dictionary"), now);
  EXPECT_EQ(sent(), std::vector<std::vector<std::string>>{now});
  EXPECT_FALSE(corrections->pending());
  EXPECT_EQ(shown(), BarState::hidden);
  // Already in the dictionary: not offered again.
  EXPECT_FALSE(corrections->offer({"the", "Kubrik"}));
}

TEST_F(Offers, AnAnswerWithNothingPendingChangesNothing) {
  bar.show_bar(BarState::idle);
  corrections->on_remember_answer(util::Json(true));
  corrections->on_remember_answer(util::Json(false));
  EXPECT_EQ(dictionary->words(), std::vector<std::string>{"Quill"});
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(std::filesystem::exists(corrections->declined_path()));
  EXPECT_EQ(view->states, std::vector<std::string>{"idle"});
}

TEST_F(Offers, DeclinedTwiceIsNeverOfferedAgain) {
  for (const util::Json& no : {util::Json(false), util::Json("true")}) {
    ASSERT_TRUE(corrections->offer({"four", "4pm"}));
    corrections->on_remember_answer(no);
    EXPECT_EQ(shown(), BarState::hidden);
  }
  EXPECT_EQ(declined(), "four -> 4pm\nfour -> 4pm\n");
  EXPECT_FALSE(corrections->offer({"four", "4pm"}));
  EXPECT_EQ(emitted.size(), 2u);
  EXPECT_EQ(dictionary->words(), std::vector<std::string>{"Quill"});
  EXPECT_TRUE(sent().empty());
}

TEST_F(Offers, ABusyBarDropsTheOfferAndANewOfferReplacesTheOld) {
  bar.show_bar(BarState::holding);
  EXPECT_FALSE(corrections->offer({"the", "Kubrik"}));
  EXPECT_FALSE(corrections->pending());
  EXPECT_TRUE(emitted.empty());

  bar.show_bar(BarState::idle);
  ASSERT_TRUE(corrections->offer({"the", "Kubrik"}));
  // The notice ends unanswered: the entry stays pending until the next offer replaces it.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(9s);
  ASSERT_TRUE(test::eventually([&] { return shown() == BarState::idle; }));
  EXPECT_EQ(corrections->pending(), "the -> Kubrik");
  ASSERT_TRUE(corrections->offer({"cube", "kubeCtl"}));
  EXPECT_EQ(corrections->pending(), "cube -> kubeCtl");
}

TEST_F(Offers, ADeclineThatCanNotBeSavedStillEndsTheOffer) {
  std::filesystem::create_directory(corrections->declined_path());
  ASSERT_TRUE(corrections->offer({"four", "4pm"}));
  corrections->on_remember_answer(util::Json(nullptr));
  EXPECT_FALSE(corrections->pending());
  EXPECT_EQ(shown(), BarState::hidden);
  // Unsaved, so it may come again.
  EXPECT_TRUE(corrections->offer({"four", "4pm"}));
}

TEST(CorrectionsWatch, LearnCorrectionsFalseStartsNoWatcher) {
  util::FakeClock clock;
  clock.set_auto_advance(true);
  struct Case {
    std::optional<util::Json> setting;
    bool watches;
  };
  const std::vector<Case> cases{{util::Json(false), false},
                                {std::nullopt, true},
                                {util::Json(true), true},
                                {util::Json("false"), true}};
  std::vector<std::shared_ptr<std::atomic<int>>> counters;
  for (const Case& c : cases) {
    auto reads = std::make_shared<std::atomic<int>>(0);
    counters.push_back(reads);
    Corrections::Setup s;
    s.clock = &clock;
    s.learn_setting = [&c] { return c.setting; };
    s.field.frontmost_pid = [] { return pid_t{7}; };
    s.field.focused_is_secure = [] { return false; };
    s.field.focused_text = [reads]() -> std::optional<FocusedText> {
      ++*reads;
      return std::nullopt;  // no field: the watcher ends at once
    };
    Corrections::create(std::move(s))->watch("hello");
  }
  for (std::size_t i = 0; i < cases.size(); ++i)
    if (cases[i].watches) {
      EXPECT_TRUE(test::eventually([&] { return *counters[i] == 1; })) << i;
    }
  // By now a watcher wrongly started for "false" would have read too.
  EXPECT_EQ(*counters[0], 0);
}

}  // namespace
}  // namespace quill::dictation::corrections
