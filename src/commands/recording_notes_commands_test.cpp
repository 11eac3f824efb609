// The recording controls, the permission probes, and the note preparation and transcript-edit
// commands, through the headless shell over the fake native layer and a real SQLite store.
#include <thread>

#include <gtest/gtest.h>

#include "capture/mic_choice.h"
#include "commands/note_commands.h"
#include "commands/recording_commands.h"
#include "commands/test_app.h"
#include "platform/native/devices.h"
#include "platform/native/fake/audio_fake.h"
#include "store/dictionary.h"
#include "util/text.h"

namespace quill::commands {
namespace {

using testing::CommandApp;
using util::Json;
namespace fake = native::fake;

// Fixture for the recording commands: a command app over the fake devices, with the shared objects
// the commands bind already registered.
class RecordingCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset_dc();
    mic_choice::reset_for_tests();
    mic_choice::headsetMic = false;
    mic_choice::dictationBuiltInMic = false;
    env.register_shared_objects();
  }
  // The two flags are globals, so a value left by one test would change which microphone the next
  // one gets.
  void TearDown() override {
    mic_choice::headsetMic = false;
    mic_choice::dictationBuiltInMic = false;
  }
  CommandApp env;
};

// Bookmark and mic-reopened answer without a controller running, while stop blocks until something
// replies to its message.
TEST_F(RecordingCommands, ControlsAnswerNullAndStopWaitsForTheController) {
  EXPECT_TRUE(env.call("bookmark_notes_recording").value().is_null());
  EXPECT_TRUE(env.call("notes_mic_reopened").value().is_null());
  // The calls above have returned, so both messages are already queued and try_recv needn't wait.
  // Their order in the queue is the order of the calls.
  auto first = env.notes_rx.try_recv();
  auto second = env.notes_rx.try_recv();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(std::holds_alternative<notes::msg::Bookmark>(*first));
  EXPECT_TRUE(std::holds_alternative<notes::msg::MicReopened>(*second));

  // env.call blocks until the stop is answered, so the controller's part must run on a second
  // thread; on one thread the test would wait for itself.
  std::thread controller([&] {
    auto m = env.notes_rx.recv();
    ASSERT_TRUE(m && std::holds_alternative<notes::msg::Stop>(*m));
    std::get<notes::msg::Stop>(*m).reply.send(notes::IdReply(42));
  });
  // The id the controller sends, 42, comes back as a plain JSON number.
  EXPECT_EQ(env.call("stop_notes_recording").value(), 42);
  controller.join();
}

// Each case plays one controller reply and checks both directions: the flags that arrive in the
// message and the JSON that leaves in the answer.
TEST_F(RecordingCommands, QuickNoteToggleHandsOverItsFlagsAndAnswersTheReplyAsJson) {
  using Kind = notes::QuickNoteReply::Kind;
  // `reply` is what the controller thread sends and `answer` what the interface must get. Started
  // with id 7 becomes {"started": 7}, Ignored becomes the bare string "ignored" without its id,
  // and an error stays an error with the same text.
  struct Case {
    bool other_live, local_only;
    notes::QuickReply reply;
    std::expected<Json, std::string> answer;
  };
  const std::vector<Case> cases = {
      {false, true, notes::QuickNoteReply{Kind::Started, 7}, Json{{"started", 7}}},
      {false, false, notes::QuickNoteReply{Kind::Stopped, 7}, Json{{"stopped", 7}}},
      {true, false, notes::QuickNoteReply{Kind::Ignored, 0}, Json("ignored")},
      {false, false, std::unexpected(std::string("Couldn't start")),
       std::unexpected(std::string("Couldn't start"))},
  };
  for (const auto& c : cases) {
    // A new thread per case, because each call sends one toggle and waits for its reply. An ASSERT
    // in the lambda ends only the lambda, not the test.
    std::thread controller([&] {
      auto m = env.notes_rx.recv();
      ASSERT_TRUE(m && std::holds_alternative<notes::msg::QuickNoteToggle>(*m));
      auto& toggle = std::get<notes::msg::QuickNoteToggle>(*m);
      EXPECT_EQ(toggle.other_live, c.other_live);
      EXPECT_EQ(toggle.local_only, c.local_only);
      toggle.reply.send(c.reply);
    });
    auto got = env.call("toggle_quick_note",
                        Json{{"otherLive", c.other_live}, {"localOnly", c.local_only}});
    // Joined before the comparison: the thread refers to `c` and `env`, and a joinable std::thread
    // that is destroyed terminates the program.
    controller.join();
    EXPECT_EQ(got, c.answer);
  }
  // The missing flag is refused while the arguments are bound, before anything is posted, so no
  // controller thread is needed here.
  auto missing = env.call("toggle_quick_note", Json{{"otherLive", false}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("localOnly"), std::string::npos);
}

// The commands that only post still answer null when nobody can receive, while stop has to report
// an error because it owes the caller an id.
TEST_F(RecordingCommands, AClosedControllerChannel) {
  // Assigning an empty receiver drops the old one, which closes the channel for the sender the app
  // still holds.
  env.notes_rx = {};
  EXPECT_TRUE(env.call("bookmark_notes_recording").value().is_null());
  EXPECT_TRUE(env.call("notes_mic_reopened").value().is_null());
  auto stop = env.call("stop_notes_recording");
  ASSERT_FALSE(stop.has_value());
  EXPECT_EQ(stop.error(), "sending on a closed channel");
}

TEST_F(RecordingCommands, DictationMicInUseRules) {
  // The first flag marks the default input: the headset has it here and the other two don't. That
  // is why a list of only `builtin` and `usb` has no default, and a missing pick then answers
  // null.
  const fake::FakeInput builtin{"Built-in", DC_TRANSPORT_BUILT_IN, false, true};
  const fake::FakeInput headset{"Headset", DC_TRANSPORT_BLUETOOTH, true, false};
  const fake::FakeInput usb{"Yeti", DC_TRANSPORT_USB, false, false};
  struct Case {
    std::vector<fake::FakeInput> inputs;
    const char* chosen;
    bool headset_flag, builtin_flag, lid;
    Json answer;
  };
  // Each row gives the inputs, the pick, the headset flag, the built-in flag, the lid and the
  // expected name. The rows with a closed lid or a vanished pick use their own "Built-in" entry
  // marked as default, since `builtin` isn't.
  const Case cases[] = {
      // A headset default gives way to the built-in microphone unless "Use headset mic" is on.
      {{builtin, headset, usb}, "default", false, false, false, "Built-in"},
      {{builtin, headset, usb}, "default", true, false, false, "Headset"},
      // The built-in rule for dictation overrides the headset flag.
      {{builtin, headset, usb}, "default", true, true, false, "Built-in"},
      {{builtin, headset, usb}, "Yeti", false, false, false, "Yeti"},
      // A pick that is gone counts as "default".
      {{builtin, usb}, "Gone Mic", false, false, false, Json(nullptr)},
      {{fake::FakeInput{"Built-in", DC_TRANSPORT_BUILT_IN, true, true}, usb},
       "Gone Mic",
       false,
       false,
       false,
       "Built-in"},
      // The lid closed: not the built-in microphone.
      {{fake::FakeInput{"Built-in", DC_TRANSPORT_BUILT_IN, true, true}, usb},
       "default",
       false,
       false,
       true,
       "Yeti"},
      {{}, "default", false, false, false, Json(nullptr)},
  };
  for (const auto& c : cases) {
    // Read, change and write back, so that only the inputs and the lid differ from the fake's
    // present state. The two flags live in mic_choice, not in the fake, and are set separately.
    auto s = fake::dc_state();
    s.inputs = c.inputs;
    s.lid_closed = c.lid;
    fake::set_dc_state(s);
    mic_choice::headsetMic = c.headset_flag;
    mic_choice::dictationBuiltInMic = c.builtin_flag;
    EXPECT_EQ(env.call("dictation_mic_in_use", {{"chosen", c.chosen}}).value(), c.answer)
        << c.chosen << " headset " << c.headset_flag << " builtin " << c.builtin_flag << " lid "
        << c.lid;
  }
}

// The microphone answer is driven through the fake both ways, which shows that the command passes
// on the user's choice and not a fixed value.
TEST_F(RecordingCommands, PermissionProbes) {
  auto s = fake::dc_state();
  s.ask_answer = false;
  fake::set_dc_state(s);
  EXPECT_EQ(env.call("ask_mic_permission").value(), false);
  s.ask_answer = true;
  fake::set_dc_state(s);
  EXPECT_EQ(env.call("ask_mic_permission").value(), true);
  // Only the type is checked, so the test passes whichever answer the desktop gives.
  EXPECT_TRUE(env.call("accessibility_status").value().is_boolean());
  auto health = env.call("health_check").value();
  // The keys are collected in iteration order, so this also pins the order in which health_report
  // writes them. Sorted by name, "systemAudioPermission" would come before "systemAudioVerified".
  std::vector<std::string> keys;
  for (auto it = health.begin(); it != health.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"systemAudioOk", "systemAudioVerified",
                                            "systemAudioPermission"}));
}

// ---- note preparation and transcript edits ----

class NoteCommands : public ::testing::Test {
 protected:
  // events() reads what "main" has received, so "main" must be listening before a test runs its
  // first command.
  void SetUp() override {
    env.register_shared_objects();
    env.app().listen_as("main", "note_updated");
    env.app().listen_as("main", "ab_metric");
  }
  // Payloads of one event in the order received, so back() is the latest and size() counts the
  // announcements since SetUp.
  std::vector<Json> events(std::string_view name) {
    std::vector<Json> out;
    for (const auto& e : env.app().received("main"))
      if (e.event == name) out.push_back(e.payload);
    return out;
  }
  // Adds a transcript line directly to the store and returns its id, which edit_transcript_line
  // takes. No command runs, so no event or edit count comes from it.
  std::int64_t line(std::int64_t note, const std::string& text) {
    return env.notes()->with([&](store::NotesStore& s) {
      return *s.add_segment(note, store::NewLine{"mic", text, 0, 1000, 1.0f});
    });
  }
  // Creates the note through the store instead of prepare_note, so it counts as recorded and
  // set_planned_at refuses it.
  std::int64_t recorded_note() {
    return env.notes()->with([](store::NotesStore& s) { return *s.create_note("Call", 1); });
  }
  // Text of the first line as a reader of the note gets it, with any correction applied. It throws
  // when the note has no lines, so add one first.
  std::string shown(std::int64_t note) {
    return env.notes()->with(
        [&](store::NotesStore& s) { return (*s.get_note(note))->segments.at(0).text; });
  }
  CommandApp env;
};

// Accepted calls are checked in the store and in the announcement, refused ones by their exact
// message.
TEST_F(NoteCommands, PrepareNoteChecksTitleAndTime) {
  const std::string hundred(100, 'x');
  // Each é takes two bytes in UTF-8, so this title is 200 bytes but 100 characters. Its acceptance
  // shows that the limit counts characters.
  const std::string accented_hundred = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "é";
    return s;
  }();
  struct Case {
    std::string title;
    Json planned;
    std::string error;  // empty: accepted
  };
  // The pairs sit on either side of each limit: 100 and 101 characters, -1 and 0, and the largest
  // accepted time and the one after it. The padded title is 104 characters long and still passes,
  // because trimming comes before the count.
  const Case cases[] = {
      {" \t ", nullptr, "A meeting needs a title."},
      {"  " + hundred + "  ", nullptr, ""},
      {accented_hundred, nullptr, ""},
      {hundred + "y", nullptr, "A meeting title can be at most 100 characters."},
      {"Plan", 8'640'000'000'000'000, ""},
      {"Plan", 8'640'000'000'000'001, "That time isn't valid."},
      {"Plan", -1, "That time isn't valid."},
      {"Plan", 0, ""},
  };
  for (const auto& c : cases) {
    auto r = env.call("prepare_note", {{"title", c.title}, {"plannedAt", c.planned}});
    if (c.error.empty()) {
      // The streamed message is evaluated only when the assertion fails, so r.error() isn't
      // touched on a success.
      ASSERT_TRUE(r.has_value()) << c.title << ": " << r.error();
      auto note = env.notes()->with([&](store::NotesStore& s) { return *s.get_note(*r); });
      EXPECT_EQ(note->summary.status, "prepared");
      EXPECT_EQ(note->summary.title, util::trim(c.title));
      // The event's payload is the bare note id, the same value the command answers.
      EXPECT_EQ(events("note_updated").back(), *r);
    } else {
      ASSERT_FALSE(r.has_value()) << c.title;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// A planned time can be set and cleared while a meeting is prepared; an invalid time, an unknown
// note and a recorded note each have their own refusal.
TEST_F(NoteCommands, SetPlannedAtOnlyOnAPreparedMeeting) {
  const auto prepared = env.call("prepare_note", {{"title", "Plan"}, {"plannedAt", 5}}).value();
  const auto recorded = recorded_note();
  struct Case {
    Json note;
    Json planned;
    std::string error;
  };
  // The rows run in order on the same prepared note: 77 is set first and the null in the last row
  // clears it. The check after the loop depends on that row staying last.
  const Case cases[] = {
      {prepared, 77, ""},
      {prepared, -1, "That time isn't valid."},
      {9999, 1, "That meeting no longer exists."},
      {recorded, 1, "This meeting has been recorded, so it has no planned time."},
      {prepared, nullptr, ""},
  };
  for (const auto& c : cases) {
    auto r = env.call("set_planned_at", {{"noteId", c.note}, {"plannedAt", c.planned}});
    if (c.error.empty())
      EXPECT_TRUE(r.has_value()) << r.error();
    else
      EXPECT_EQ(r.error(), c.error);
  }
  auto note = env.notes()->with([&](store::NotesStore& s) { return *s.get_note(prepared); });
  EXPECT_FALSE(note->summary.planned_at.has_value());
}

// A blank title isn't an error: the answer is null as for a real rename, and only the stored title
// shows the difference.
TEST_F(NoteCommands, RenameWithABlankTitleKeepsTheOldOneAndStillAnnounces) {
  const auto id = recorded_note();
  EXPECT_TRUE(env.call("rename_note", {{"noteId", id}, {"title", "  Weekly  "}}).value().is_null());
  EXPECT_TRUE(env.call("rename_note", {{"noteId", id}, {"title", "   "}}).value().is_null());
  auto note = env.notes()->with([&](store::NotesStore& s) { return *s.get_note(id); });
  EXPECT_EQ(note->summary.title, "Weekly");
  // Two renames, two events, although the second one changed nothing.
  EXPECT_EQ(events("note_updated").size(), 2u);
}

TEST_F(NoteCommands, EditingALineCountsItRecordsTheMetricAndSuggestsAWord) {
  const auto id = recorded_note();
  const auto a = line(id, "we use jira daily");
  // A second line makes the note longer than the edited line, so a count of that line alone would
  // show: 4 words here and 4 in the other give the 8 expected below.
  line(id, "and more words here");
  // The answer is the dictionary suggestion. The spaces around the new text are trimmed before it
  // is stored and don't count as changed words, so only jira to Jira is counted.
  auto r = env.call("edit_transcript_line", {{"id", a}, {"text", "  we use Jira daily "}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "Jira");
  EXPECT_EQ(shown(id), "we use Jira daily");
  auto metrics = events("ab_metric");
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0]["name"], "transcript_edit");
  EXPECT_EQ(metrics[0]["props"]["words_changed"], 1);
  EXPECT_EQ(metrics[0]["props"]["note_words"], 8);
  EXPECT_EQ(metrics[0]["props"]["engine"], "parakeet");

  // The same text again: no suggestion, still an edit with nothing changed.
  EXPECT_TRUE(env.call("edit_transcript_line", {{"id", a}, {"text", "we use Jira daily"}})
                  .value()
                  .is_null());
  // back() is the metric of the second edit; one is recorded even with 0 words changed.
  EXPECT_EQ(events("ab_metric").back()["props"]["words_changed"], 0);

  // An unknown line id is an error that carries the store's own text.
  auto missing = env.call("edit_transcript_line", {{"id", 9999}, {"text", "x"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Query returned no rows");
}

// A correction doesn't overwrite what was heard, so blank text can bring the first wording back.
TEST_F(NoteCommands, ABlankEditShowsTheTranscribedTextAgain) {
  const auto id = recorded_note();
  const auto a = line(id, "as heard");
  ASSERT_TRUE(env.call("edit_transcript_line", {{"id", a}, {"text", "corrected"}}).has_value());
  EXPECT_EQ(shown(id), "corrected");
  ASSERT_TRUE(env.call("edit_transcript_line", {{"id", a}, {"text", "  "}}).has_value());
  EXPECT_EQ(shown(id), "as heard");
  // Read straight from the column: the blank edit counts too, so correcting and then undoing makes
  // 2, not 0.
  auto edits = env.notes()->with([&](store::NotesStore& s) {
    return *s.connection().query_value<std::int64_t>("SELECT line_edits FROM notes WHERE id = ?1",
                                                     id);
  });
  EXPECT_EQ(edits, 2);
}

// Calls the function directly with the dictionary's entries, so no app or store is needed.
TEST(DictionarySuggestion, Rules) {
  struct Case {
    const char* before;
    const char* after;
    std::vector<std::string> entries;
    std::optional<std::string> suggestion;
  };
  // A change of case alone suggests the word, jira to "Jira", while different letters suggest a
  // pair, "cube flow -> Kubeflow". Punctuation is left off, so "Sarah!" gives "Sarah". Two
  // separate changes, as from "a b c" to "x b y", give nothing. An entry silences a suggestion by
  // its right side as well: "smyth -> Smith" already yields Smith.
  const Case cases[] = {
      {"we use jira daily", "we use Jira daily", {}, "Jira"},
      {"deploy with cube flow now", "deploy with Kubeflow now", {}, "cube flow -> Kubeflow"},
      {"call Sam, then", "call Sam Smith, then", {}, "Smith"},
      {"call Sam, then", "call Sam Smith, then", {"Smith"}, std::nullopt},
      {"call Sam, then", "call Sam Smith, then", {"smyth -> Smith"}, std::nullopt},
      {"a b c", "x b y", {}, std::nullopt},
      {"ask sarah", "ask Sarah!", {}, "Sarah"},
      // Already spelled that way by the dictionary.
      {"deploy with cube flow now",
       "deploy with Kubeflow now",
       {"cube flow -> Kubeflow"},
       std::nullopt},
      // Another key: the pair.
      {"use c plus plus", "use C++", {}, "c plus plus -> C++"},
      // An inserted word that isn't plain: none.
      {"we ship", "we ship v2.0", {}, std::nullopt},
      // A word removed, two words inserted: none.
      {"one two three", "one three", {}, std::nullopt},
      {"one three", "one two four three", {}, std::nullopt},
      {"", "", {}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dictionary_suggestion(c.before, c.after, c.entries), c.suggestion)
        << c.before << " => " << c.after;
}

}  // namespace
}  // namespace quill::commands
