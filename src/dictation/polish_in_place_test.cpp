// Polish in place on the recording FakeOs: the polish-selection shortcut with each refusal and
// its bar state, the size cap at its boundary, the white space kept around the polish and the
// 8 s undo; the polish-last shortcut; the panel's undo and retry with their history updates.
#include <gtest/gtest.h>

#include <algorithm>

#include "dictation/fake/fake_os.h"
#include "dictation/fake/fixed_engine.h"
#include "dictation/worker.h"
#include "util/log.h"

namespace quill::dictation {
namespace {

using namespace std::chrono_literals;

// Samples per second. Half of it, 8,000 samples, makes the 500 ms of audio seen in the expected
// calls.
constexpr std::uint32_t POLISH_RATE = 16000;
constexpr pid_t SELECTING_EDITOR = 4242;

// A worker on fakes, driven by calling handle() directly, so each event is finished when the call
// returns. The worker is the last member and so is destroyed first, while the fake OS and clock it
// points to still exist.
struct PolishRig {
  FakeOs os;
  util::FakeClock clock;
  std::pair<EventSender, EventReceiver> channel = make_channel();
  // The worker shares these two flags with the rig, so a test can flip one and the next event sees
  // it.
  std::shared_ptr<std::atomic<bool>> cloud = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> quick_note = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<Worker> worker;

  PolishRig() {
    clock.set_auto_advance(true);
    os.script.frontmost_pid = SELECTING_EDITOR;
    os.script.app_id = "org.example.editor";
    os.script.app_name = "Editor";
    WorkerSetup setup;
    setup.os = &os;
    setup.clock = &clock;
    setup.receiver = std::move(channel.second);
    // Whatever engine is asked for, the transcript is "hello wrld". It is pasted as "Hello world"
    // once the dictionary entry below and the capital letter are applied.
    setup.load_engine = [](engine::Engine) -> engine::TranscribeResult<engine::BoxedEngine> {
      return engine::BoxedEngine(std::make_unique<FixedEngine>("hello wrld"));
    };
    setup.cloud = cloud;
    setup.quick_note = quick_note;
    worker = std::make_unique<Worker>(std::move(setup));
    worker->set_rate(POLISH_RATE);
    worker->handle(Event::EngineChanged{engine::Engine::Parakeet});
    worker->handle(Event::SignInLoaded{});
    // "wrld" is written "world" by the dictionary.
    worker->handle(Event::DictionaryChanged{{"wrld -> world", "Quill"}});
    // Automatic polish is off, so dictate() leaves the plain transcript behind, and a test that
    // wants it polished at the finish has to turn it on.
    settings(true, false, true);
    // Drops whatever the set-up events recorded, so that tests can compare the whole call list.
    os.clear_calls();
  }
  void settings(bool cloud_polish, bool automatic, bool selection) {
    worker->handle(Event::PolishSettings{cloud_polish, automatic, selection});
  }
  // Holds the key over half a second of sound: "Hello world" is pasted.
  void dictate() {
    worker->handle(Event::Press{});
    // The recording's length comes from the samples, not from the 300 ms the clock moves on while
    // the key is held.
    worker->handle(Event::Audio{std::vector<std::int16_t>(POLISH_RATE / 2, 3000)});
    clock.advance(300ms);
    worker->handle(Event::Release{});
    os.clear_calls();
  }
  // Scripts what the next read of the selection returns. The source and the note reappear in the
  // log line for an empty selection.
  void select(std::string text) {
    os.script.selection_read = SelectionRead{std::move(text), "text", "copy fallback did not run"};
  }
  std::vector<std::string> calls() const { return os.calls(); }
  // The bar states in the order they were shown, each with the four characters of "bar " cut off.
  std::vector<std::string> bars() const {
    std::vector<std::string> out;
    for (const auto& c : os.calls())
      if (c.starts_with("bar ")) out.push_back(c.substr(4));
    return out;
  }
  // Compares the beginning of each recorded call, so a name alone matches whatever text follows
  // it, and a name with its text pins down both.
  bool called(std::string_view prefix) const {
    auto c = os.calls();
    return std::any_of(c.begin(), c.end(), [&](const std::string& s) { return s.starts_with(prefix); });
  }
};

// ---------------------------------------------------------------------------------------------
// Polish selection

TEST(PolishSelection, EachRefusalLeavesTheTextAndNamesItsBarState) {
  // A null log means that no line is asked for, and requested says whether the polish request was
  // made at all.
  struct Case {
    const char* name;
    std::function<void(PolishRig&)> arrange;
    std::vector<std::string> bars;  // none: not even the bar changes
    bool requested;
    const char* log;
  };
  // One byte over the cap; the boundary itself has a test of its own below.
  const std::string over_cap(8001, 'a');
  // The cases follow the order of the worker's checks, from the silent refusals to those that come
  // after the request, where the bar shows "processing" first.
  const Case cases[] = {
      {"quick note", [](PolishRig& r) { r.quick_note->store(true); }, {}, false, nullptr},
      {"mid press",
       [](PolishRig& r) {
         r.worker->handle(Event::Press{});
         // The press records calls of its own, which would otherwise be taken for the refusal's.
         r.os.clear_calls();
       },
       {},
       false,
       nullptr},
      {"no accessibility",
       [](PolishRig& r) { r.os.script.accessibility = false; },
       {"needs-accessibility"},
       false,
       "left as is, accessibility not granted"},
      {"cloud off",
       [](PolishRig& r) { r.cloud->store(false); },
       {"cloud-off"},
       false,
       "left as is, Cloud is off"},
      {"setting off",
       [](PolishRig& r) { r.settings(true, true, false); },
       {"polish-off"},
       false,
       "left as is, Polish selected text is off"},
      {"password field",
       [](PolishRig& r) { r.os.script.secure = true; },
       {"nothing-selected"},
       false,
       "left as is, a password field"},
      {"nothing selected",
       [](PolishRig&) {},
       {"nothing-selected"},
       false,
       "nothing selected (accessibility empty, app org.example.editor, copy fallback did not run)"},
      {"only spaces",
       [](PolishRig& r) { r.select("   \t "); },
       {"nothing-selected"},
       false,
       "nothing selected (accessibility text"},
      {"over the cap",
       [&](PolishRig& r) { r.select(over_cap); },
       {"too-long"},
       false,
       "left as is, 8001 bytes is over the cap"},
      {"request failed",
       [](PolishRig& r) {
         r.select("some text");
         r.os.script.polish_selection = std::unexpected(PolishFailure::timed_out);
       },
       {"processing", "polish-failed"},
       true,
       "left as is, timed out"},
      {"cloud disabled on the way",
       [](PolishRig& r) {
         r.select("some text");
         // The Cloud flag is still on here, so the first check passes and the refusal comes back
         // with the answer, yet it ends in the same bar state.
         r.os.script.polish_selection = std::unexpected(PolishFailure::cloud_disabled);
       },
       {"processing", "cloud-off"},
       true,
       "left as is, Cloud is disabled"},
      {"switched apps",
       [](PolishRig& r) {
         r.select("some text");
         r.os.script.polish_selection = std::string("Some text.");
         // The hook changes the front application during the request, after the worker has noted
         // the first one and before it looks again.
         r.os.script.during_polish = [&r] { r.os.script.frontmost_pid = 99; };
       },
       {"processing", "switched-apps"},
       true,
       "left as is, another app is in front"},
      {"already reads well",
       [](PolishRig& r) {
         // The leading space is not part of what is sent, so the reply equals the core and counts
         // as no change.
         r.select(" Some text.");
         r.os.script.polish_selection = std::string("Some text.");
       },
       {"processing", "already-reads-well"},
       true,
       "left as is, it already reads well"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for every case, so that no flag, script or record carries over to the next.
    PolishRig rig;
    c.arrange(rig);
    util::LogCapture log;
    rig.worker->handle(Event::PolishSelection{});
    EXPECT_EQ(rig.bars(), c.bars);
    // The space after the name asks for a call with a text, which is how the fake records a
    // request.
    EXPECT_EQ(rig.called("polish_selection "), c.requested);
    EXPECT_FALSE(rig.called("paste_text"));
    EXPECT_FALSE(rig.worker->last_polish().has_value());
    EXPECT_FALSE(rig.worker->selection_undo().has_value());
    if (c.log) {
      EXPECT_TRUE(log.contains(c.log));
    }
    // The name is a char pointer, so one side is made a string to compare the characters and not
    // the addresses.
    if (c.name == std::string("password field")) {
      EXPECT_FALSE(rig.called("selection_or_copy"));
    }
  }
}

// The ten words give 10 x 400 = 4000 ms. The request carries the text without the two leading
// spaces and the line feed, the dictionary turns the reply's "wrld" into "world", and the paste
// has the outer white space back in place.
TEST(PolishSelection, ReplacesTheSelectionKeepingItsWhiteSpaceAndOffersThePanel) {
  PolishRig rig;
  const std::string selected = "  one two three four five six seven eight nine wrld\n";
  rig.select(selected);
  rig.os.script.polish_selection = std::string("One two three, four five six seven eight nine wrld.");
  rig.os.script.clipboard_count = 17;
  rig.worker->handle(Event::PolishSelection{});
  const std::string pasted = "  One two three, four five six seven eight nine world.\n";
  auto calls = rig.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "polish_selection one two three four five six seven eight nine wrld (4000 "
                      "ms audio, limit 10000 ms)"),
            calls.end());
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "paste_text " + pasted), 1);
  EXPECT_EQ(rig.bars(), (std::vector<std::string>{"processing", "polished-undo"}));
  EXPECT_TRUE(rig.called("polish_changes " + selected + " -> " + pasted + " (history none)"));
  // The record holds the texts with their white space, no history id, and true for a selection,
  // which later keeps undo and retry away from the last dictation.
  EXPECT_EQ(rig.worker->last_polish(),
            (LastPolish{SELECTING_EDITOR, std::nullopt, selected, pasted, 4000, true}));
  ASSERT_TRUE(rig.worker->selection_undo());
  EXPECT_EQ(rig.worker->selection_undo()->selected, selected);
  EXPECT_EQ(rig.worker->selection_undo()->pasted, pasted);
  // The undo record takes the count found after the paste; the fallback to the undo key depends on
  // it.
  EXPECT_EQ(rig.worker->selection_undo()->clipboard_count, 17);
}

TEST(PolishSelection, TheSizeCapAcceptsExactly8000Bytes) {
  PolishRig rig;
  // The last character takes two bytes, so this would pass a cap counted in characters with room
  // to spare and fits one counted in bytes exactly.
  rig.select(std::string(7998, 'a') + "\xc3\xa9");  // 8,000 bytes, 7,999 characters
  rig.os.script.polish_selection = std::string("Done.");
  rig.worker->handle(Event::PolishSelection{});
  EXPECT_EQ(rig.bars(), (std::vector<std::string>{"processing", "polished-undo"}));
}

// A press that doesn't undo is a normal one: after 9 s, or in another application, the same script
// makes a second request and leaves a new undo record.
TEST(PolishSelection, TheSecondPressUndoesWithinEightSecondsInTheSameApp) {
  struct Case {
    const char* name;
    std::chrono::milliseconds after;
    pid_t front;
    bool undone;
  };
  for (auto c :
       {Case{"5 s", 5s, SELECTING_EDITOR, true}, Case{"8 s exactly", 8s, SELECTING_EDITOR, true},
        Case{"9 s", 9s, SELECTING_EDITOR, false}, Case{"another app", 1s, 77, false}}) {
    SCOPED_TRACE(c.name);
    PolishRig rig;
    rig.select("teh text");
    rig.os.script.polish_selection = std::string("The text.");
    rig.worker->handle(Event::PolishSelection{});
    ASSERT_TRUE(rig.worker->selection_undo());
    rig.os.clear_calls();
    // The time is moved on after the first polish, so it counts from the moment that was pasted.
    rig.clock.advance(c.after);
    rig.os.script.frontmost_pid = c.front;
    rig.worker->handle(Event::PolishSelection{});
    EXPECT_EQ(rig.called("select_pasted The text."), c.undone);
    EXPECT_EQ(rig.called("paste_text teh text"), c.undone);
    EXPECT_EQ(rig.called("polish_selection teh text"), !c.undone);
    if (c.undone) {
      // An undo makes no request, so "processing" must not appear before "pasted".
      EXPECT_EQ(rig.bars(), std::vector<std::string>{"pasted"});
    }
    // The undo record is used up either way; a new polish makes a new one.
    EXPECT_EQ(rig.worker->selection_undo().has_value(), !c.undone);
  }
}

// The polish can't be selected in any of these cases. With the count still at 5 the undo key is
// tried, and only its own result decides the bar state; at 6 it must not be sent, as it could take
// back the user's own step.
TEST(PolishSelection, UndoFallsBackToControlZOnlyWhileTheClipboardIsUnchanged) {
  struct Case {
    const char* name;
    std::int64_t count_now;
    bool undo_sent;
    std::vector<std::string> bars;
    const char* log;
  };
  for (const auto& c :
       {Case{"unchanged", 5, true, {"undone"}, "undone, via Cmd+Z"},
        Case{"no key events", 5, false, {"needs-accessibility"}, "Cmd+Z could not be sent"},
        Case{"copied since", 6, true, {"nothing-to-polish"}, "the text before the caret is not"}}) {
    SCOPED_TRACE(c.name);
    PolishRig rig;
    rig.select("teh text");
    rig.os.script.polish_selection = std::string("The text.");
    rig.os.script.clipboard_count = 5;
    rig.worker->handle(Event::PolishSelection{});
    rig.os.clear_calls();
    rig.os.script.select_pasted = false;  // the caret moved
    rig.os.script.clipboard_count = c.count_now;
    rig.os.script.undo = c.undo_sent;
    util::LogCapture log;
    rig.worker->handle(Event::PolishSelection{});
    EXPECT_EQ(rig.bars(), c.bars);
    EXPECT_FALSE(rig.called("paste_text"));
    // Checks the attempt, not its success: it is made in the "no key events" case as well.
    EXPECT_EQ(rig.called("undo"), c.count_now == 5);
    EXPECT_TRUE(log.contains(c.log));
  }
}

// The polish must still reach the user when it can't be pasted. As nothing in the document was
// replaced, there is neither an undo record nor a card to act on.
TEST(PolishSelection, AFailedPasteShowsTheCardWithTheText) {
  PolishRig rig;
  rig.select("teh text");
  rig.os.script.polish_selection = std::string("The text.");
  rig.os.script.paste = false;
  rig.worker->handle(Event::PolishSelection{});
  EXPECT_TRUE(rig.called("unpasted shown: The text."));
  EXPECT_FALSE(rig.worker->selection_undo());
  EXPECT_FALSE(rig.worker->last_polish());
}

// ---------------------------------------------------------------------------------------------
// Polish last

TEST(PolishLast, ReplacesTheLastDictationWhereItStands) {
  PolishRig rig;
  // The id given to the dictation when it is saved, which the later history update and the card
  // have to carry.
  rig.os.script.history_id = 7;
  rig.dictate();
  ASSERT_TRUE(rig.worker->last());
  EXPECT_EQ(rig.worker->last()->text, "Hello world");
  rig.os.script.polish = std::string("Hello, wrld!");
  rig.worker->handle(Event::PolishLast{});
  auto calls = rig.calls();
  // The whole list is compared because the order matters: the old text is selected only after the
  // reply, and the history and the card follow only once the paste has worked.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "bar processing", "polish Hello world (500 ms audio, limit 10000 ms)",
                       "select_pasted Hello world", "paste_text Hello, world!",
                       "history_polished 7 Hello, world!",
                       "polish_changes Hello world -> Hello, world! (history 7)", "bar pasted"}));
  EXPECT_EQ(rig.worker->last()->text, "Hello, world!");
  EXPECT_EQ(rig.worker->last_polish(),
            (LastPolish{SELECTING_EDITOR, 7, "Hello world", "Hello, world!", 500, false}));
}

// The first three cases stop before the request and leave the bar alone; the others have shown
// "processing" and so need a closing state.
TEST(PolishLast, OutcomesThatLeaveTheTextAsItIs) {
  struct Case {
    const char* name;
    std::function<void(PolishRig&)> arrange;
    std::vector<std::string> bars;
    const char* log;
  };
  const Case cases[] = {
      {"polish off", [](PolishRig& r) { r.settings(false, false, true); }, {}, nullptr},
      {"cloud off", [](PolishRig& r) { r.cloud->store(false); }, {}, nullptr},
      {"another app",
       [](PolishRig& r) { r.os.script.frontmost_pid = 1; },
       {},
       "left as is, no dictation in this app"},
      {"failed",
       [](PolishRig& r) { r.os.script.polish = std::unexpected(PolishFailure::failed); },
       {"processing", "polish-failed"},
       "dictation polish: left as is, failed"},
      {"switched during the request",
       [](PolishRig& r) { r.os.script.during_polish = [&r] { r.os.script.frontmost_pid = 1; }; },
       {"processing", "nothing-to-polish"},
       "left as is, another app is in front"},
      {"text moved",
       [](PolishRig& r) { r.os.script.select_pasted = false; },
       {"processing", "nothing-to-polish"},
       "the text before the caret is not the dictation"},
      {"paste failed",
       [](PolishRig& r) { r.os.script.paste = false; },
       {"processing", "polish-failed"},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PolishRig rig;
    rig.os.script.history_id = 7;
    rig.dictate();
    // A good reply is scripted before the case is arranged, so that a case can replace it and the
    // others fail only for their own reason.
    rig.os.script.polish = std::string("Hello, world!");
    c.arrange(rig);
    util::LogCapture log;
    rig.worker->handle(Event::PolishLast{});
    EXPECT_EQ(rig.bars(), c.bars);
    EXPECT_FALSE(rig.called("history_polished"));
    EXPECT_FALSE(rig.called("polish_changes"));
    // The remembered text must still be the one in the document, or the next press would search
    // for words that aren't there.
    EXPECT_EQ(rig.worker->last()->text, "Hello world");
    if (c.log) {
      EXPECT_TRUE(log.contains(c.log));
    }
  }
}

// The dictionary makes "Hello world" of the reply, the very text that was dictated. It is pasted
// since the old text is already selected, but there is no change to show or save.
TEST(PolishLast, AnUnchangedPolishIsPastedAgainWithoutPanelOrHistory) {
  PolishRig rig;
  rig.os.script.history_id = 7;
  rig.dictate();
  rig.os.script.polish = std::string("Hello wrld");
  rig.worker->handle(Event::PolishLast{});
  EXPECT_TRUE(rig.called("paste_text Hello world"));
  EXPECT_FALSE(rig.called("history_polished"));
  EXPECT_FALSE(rig.called("polish_changes"));
  EXPECT_EQ(rig.bars(), (std::vector<std::string>{"processing", "pasted"}));
}

// ---------------------------------------------------------------------------------------------
// The panel's undo and retry

TEST(PanelUndo, PutsBackWhatWasSaidOnceAndUpdatesTheHistory) {
  PolishRig rig;
  rig.os.script.history_id = 7;
  // Automatic polish is turned on here, so the record under test comes from the dictation itself
  // and not from the polish-last shortcut.
  rig.settings(true, true, true);
  rig.os.script.polish = std::string("Hello, wrld.");
  rig.dictate();  // polished at the finish: only a comma and a full stop differ
  ASSERT_EQ(rig.worker->last_polish(),
            (LastPolish{SELECTING_EDITOR, 7, "Hello world", "Hello, world.", 500, false}));
  rig.worker->handle(Event::UndoPolish{});
  // An undo needs no request, so the calls begin with the replacement and the bar goes straight to
  // "pasted".
  EXPECT_EQ(rig.calls(),
            (std::vector<std::string>{"replace_pasted Hello, world. -> Hello world",
                                      "history_polished 7 Hello world", "bar pasted"}));
  EXPECT_EQ(rig.worker->last()->text, "Hello world");
  EXPECT_FALSE(rig.worker->last_polish());
  // Nothing is left to undo or retry.
  rig.os.clear_calls();
  rig.worker->handle(Event::UndoPolish{});
  rig.worker->handle(Event::RetryPolish{});
  EXPECT_TRUE(rig.calls().empty());
}

// The three spaces are pasted and remembered as they came, but a difference in white space alone
// leaves no record, so the undo has nothing to act on.
TEST(PanelUndo, APolishThatOnlyMovedWhiteSpaceOffersNoPanel) {
  PolishRig rig;
  rig.settings(true, true, true);
  rig.os.script.polish = std::string("Hello   wrld");
  rig.dictate();
  EXPECT_FALSE(rig.worker->last_polish());
  EXPECT_EQ(rig.worker->last()->text, "Hello   world");
  rig.worker->handle(Event::UndoPolish{});
  EXPECT_TRUE(rig.calls().empty());
}

// A dictation is made first so that there is a last text that could be changed by mistake. The
// expected calls hold no history update, and the selection's own undo is used up together with the
// panel's.
TEST(PanelUndo, AfterASelectionPolishTheHistoryIsLeftAlone) {
  PolishRig rig;
  rig.dictate();
  rig.select("teh text");
  rig.os.script.polish_selection = std::string("The text.");
  rig.worker->handle(Event::PolishSelection{});
  rig.os.clear_calls();
  rig.worker->handle(Event::UndoPolish{});
  EXPECT_EQ(rig.calls(), (std::vector<std::string>{"replace_pasted The text. -> teh text",
                                                   "bar pasted"}));
  EXPECT_EQ(rig.worker->last()->text, "Hello world");  // the dictation is another text
  EXPECT_FALSE(rig.worker->selection_undo());
}

// Without the kept record a second undo would do nothing, although the polish still stands in the
// document.
TEST(PanelUndo, AReplacementThatFailsKeepsTheRecord) {
  PolishRig rig;
  rig.select("teh text");
  rig.os.script.polish_selection = std::string("The text.");
  rig.worker->handle(Event::PolishSelection{});
  rig.os.script.replace_pasted = false;
  rig.os.clear_calls();
  rig.worker->handle(Event::UndoPolish{});
  EXPECT_FALSE(rig.called("bar pasted"));
  EXPECT_TRUE(rig.worker->last_polish());
}

// The two words of the core give 800 ms. The replacement looks for the earlier polish with its
// line feed and space and puts the new one back with the same, while the card still shows the
// original selection on its heard side.
TEST(PanelRetry, ASelectionKeepsItsLineFeedAndTheUndoFollowsTheNewText) {
  PolishRig rig;
  rig.select("\nteh text ");
  rig.os.script.polish_selection = std::string("The text.");
  rig.os.script.clipboard_count = 3;
  rig.worker->handle(Event::PolishSelection{});
  rig.os.script.polish_selection = std::string("This text.");
  // A different count from the first polish, so the check below can tell whether the undo record
  // took the new one.
  rig.os.script.clipboard_count = 4;
  rig.os.clear_calls();
  rig.worker->handle(Event::RetryPolish{});
  EXPECT_EQ(rig.calls(),
            (std::vector<std::string>{
                "bar processing", "polish_selection teh text (800 ms audio, limit 10000 ms)",
                "replace_pasted \nThe text.  -> \nThis text. ",
                "polish_changes \nteh text  -> \nThis text.  (history none)", "bar pasted"}));
  EXPECT_EQ(rig.worker->selection_undo()->pasted, "\nThis text. ");
  EXPECT_EQ(rig.worker->selection_undo()->clipboard_count, 4);
  EXPECT_EQ(rig.worker->last_polish()->polished, "\nThis text. ");
}

// The second request again carries "Hello world", what was said, and not the first polish. The
// replacement searches for that first polish, since it is what stands in the document.
TEST(PanelRetry, ADictationGetsItsNewTextInTheHistory) {
  PolishRig rig;
  rig.os.script.history_id = 7;
  rig.dictate();
  rig.os.script.polish = std::string("Hello, world!");
  rig.worker->handle(Event::PolishLast{});
  rig.os.script.polish = std::string("Hello there, wrld.");
  rig.os.clear_calls();
  rig.worker->handle(Event::RetryPolish{});
  EXPECT_EQ(rig.calls(),
            (std::vector<std::string>{
                "bar processing", "polish Hello world (500 ms audio, limit 10000 ms)",
                "replace_pasted Hello, world! -> Hello there, world.",
                "history_polished 7 Hello there, world.",
                "polish_changes Hello world -> Hello there, world. (history 7)", "bar pasted"}));
  EXPECT_EQ(rig.worker->last()->text, "Hello there, world.");
}

// One case fails at the request and the other at the replacement. Either way the card comes back
// with the earlier polish, and the history and the remembered text stay as they were.
TEST(PanelRetry, FailuresShowTheCardAgainAndKeepTheText) {
  struct Case {
    const char* name;
    PolishResult reply;
    bool replaced;
    std::vector<std::string> bars;
  };
  for (const auto& c :
       {Case{"request failed", std::unexpected(PolishFailure::failed), true,
             {"processing", "polish-failed"}},
        Case{"text moved", std::string("Other."), false, {"processing"}}}) {
    SCOPED_TRACE(c.name);
    PolishRig rig;
    rig.os.script.history_id = 7;
    rig.dictate();
    // This first polish succeeds and makes the record that the retry works from; the failing
    // script is set only after it.
    rig.os.script.polish = std::string("Hello, world!");
    rig.worker->handle(Event::PolishLast{});
    rig.os.script.polish = c.reply;
    rig.os.script.replace_pasted = c.replaced;
    rig.os.clear_calls();
    rig.worker->handle(Event::RetryPolish{});
    EXPECT_EQ(rig.bars(), c.bars);
    EXPECT_TRUE(rig.called("polish_changes Hello world -> Hello, world! (history 7)"));
    EXPECT_FALSE(rig.called("history_polished"));
    EXPECT_EQ(rig.worker->last()->text, "Hello, world!");
  }
}

// The first round turns polish off with the Cloud on, the second does the reverse, so each
// condition is shown to stop the retry alone. A selection is polished beforehand, so the refusal
// can't come from a missing record.
TEST(PanelRetry, NeedsPolishAndTheCloud) {
  for (bool cloud_polish : {false, true}) {
    PolishRig rig;
    rig.select("teh text");
    rig.os.script.polish_selection = std::string("The text.");
    rig.worker->handle(Event::PolishSelection{});
    rig.settings(cloud_polish, false, true);
    if (cloud_polish) rig.cloud->store(false);
    rig.os.clear_calls();
    rig.worker->handle(Event::RetryPolish{});
    EXPECT_TRUE(rig.calls().empty());
  }
}

}  // namespace
}  // namespace quill::dictation
