/*
 * Checks the parts of startup that need no running worker: the detector's loader on a temporary
 * models folder, and the events made from full, missing and ill-typed settings. The events are
 * taken by position with std::get, which throws on another type, so the tests fix their order as
 * well as their values.
 */
#include "dictation/start.h"

#include <gtest/gtest.h>

#include "dictation/app_lists.h"
#include "engine/vad.h"
#include "support/audio_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace quill::dictation {
namespace {

TEST(Start, TheDetectorIsTheSileroModelOfTheModelsFolder) {
  test::TempDir models;
  // One loader serves both calls below, which shows that it looks at the folder each time and
  // keeps no earlier failure.
  const auto load = silero_detector(models.path());
  EXPECT_EQ(load(), nullptr);  // not there yet
  std::filesystem::create_directories(models.path() / "silero-vad-v4");
  std::filesystem::copy(test::silero_vad_model(),
                        models.path() / "silero-vad-v4" / "silero_vad_v4.onnx");
  auto detector = load();
  ASSERT_NE(detector, nullptr);
  // Silence and speech are both tried, since a detector with one fixed answer would pass either
  // check alone.
  EXPECT_FALSE(engine::vad::has_speech(*detector, std::vector<float>(16000, 0.0f)));
  EXPECT_TRUE(
      engine::vad::has_speech(*detector, test::to_float(test::make_speech("hello there").samples)));
}

TEST(Start, SavedSettingsBecomeTheWorkersFirstEvents) {
  auto settings = util::Json::parse(R"({
    "snippets": [{"trigger": "my address", "text": "1 Main St"}, {"trigger": 3}],
    "cloudPolish": true, "cloudPolishSelection": false,
    "dictationSounds": true, "muteMediaWhileDictating": true,
    "historyDays": 0, "historyExcludedApps": ["Vault", "kitty"],
    "historyExcludedAppsRemoved": ["kitty"],
    "dictationStyle": {"email": "formal"}
  })");
  auto events = settings_events(settings, {"Quill"});
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(std::get<event::DictionaryChanged>(events[0]).words, std::vector<std::string>{"Quill"});
  // The second snippet has a number as its trigger and no text, so only the first is left.
  EXPECT_EQ(std::get<event::Snippets>(events[1]).snippets,
            (std::vector<Snippet>{{"my address", "1 Main St"}}));
  auto polish = std::get<event::PolishSettings>(events[2]);
  EXPECT_TRUE(polish.cloud);
  // "autoPolish" is not stored, so this is its default.
  EXPECT_FALSE(polish.automatic);
  EXPECT_FALSE(polish.selection);
  auto cues = std::get<event::Cues>(events[3]);
  EXPECT_TRUE(cues.sounds);
  EXPECT_TRUE(cues.mute);
  auto history = std::get<event::History>(events[4]);
  EXPECT_FALSE(history.save);  // 0 days keeps nothing
  // Every default but the one removed, then the user's own.
  std::vector<std::string> want(never_read_apps().begin(), never_read_apps().end());
  // "kitty" is in both stored lists, and the removal wins over the user's own entry.
  std::erase(want, "kitty");
  want.push_back("Vault");
  EXPECT_EQ(history.excluded, want);
  // Only e-mail, at index 2, has a stored style: formal is 0, and the other three stay at 3.
  EXPECT_EQ(std::get<event::Style>(events[5]).codes, (style::Codes{3, 3, 0, 3}));
}

TEST(Start, DefaultsWhenNothingIsStored) {
  // An empty object, a value that is no object, and four settings of the wrong type must all give
  // the same defaults.
  for (const char* stored : {"{}", "null", R"({"historyExcludedApps": [1], "dictationStyle": "loud",
                                               "dictationHistory": "yes", "historyDays": "7"})"}) {
    SCOPED_TRACE(stored);
    auto events = settings_events(util::Json::parse(stored), {});
    ASSERT_EQ(events.size(), 5u);  // no style event without a valid stored style
    auto polish = std::get<event::PolishSettings>(events[2]);
    EXPECT_FALSE(polish.cloud);
    EXPECT_FALSE(polish.automatic);
    EXPECT_TRUE(polish.selection);
    auto history = std::get<event::History>(events[4]);
    // "yes" is no boolean and "7" no integer, so saving stays on with the default days.
    EXPECT_TRUE(history.save);
    EXPECT_EQ(history.excluded.size(), never_read_apps().size());
  }
}

}  // namespace
}  // namespace quill::dictation
