/*
 * Pins the exact wording a user reads about voice setup. Each test loops over a table of inputs
 * and expected strings and streams the input into the assertion, so a failing row names itself.
 * The functions are checked apart, though their texts follow on from one another: failure_reason()
 * shapes the reason, still() rewords it after a retry, and not_ready_text() and bar_reason() show
 * it.
 */
#include "engine/voice_model/state.h"

#include <gtest/gtest.h>

namespace quill::engine::voice_model {
namespace {

TEST(VoiceState, AFailureReadsAsTheUserShouldSeeIt) {
  // The é takes bytes 160 and 161, so the kept text has to end after the 159 x's. The limit counts
  // only that kept text: with the three bytes of "…" the expected result is 162 bytes long.
  const std::string long_text = std::string(159, 'x') + "é and more";
  struct Case {
    std::string error;
    std::string reason;
  } cases[] = {
      {"can't reach the downloads host: Failed to connect to 127.0.0.1 port 9 after 0 ms: "
       "Couldn't connect to server (http://127.0.0.1:9/models/models-manifest.json)",
       "Can't reach the downloads host"},
      {"the downloads host stopped answering: Operation timed out after 30000 milliseconds "
       "(http://127.0.0.1:9/models/parakeet/a.onnx)",
       "The downloads host stopped answering"},
      {"The requested URL returned error: 503 (http://127.0.0.1:4000/models/models-manifest.json)",
       "The requested URL returned error: 503"},
      {"encoder.onnx failed its SHA-256 check", "encoder.onnx failed its SHA-256 check"},
      {"manifest signature: The signature verification failed.",
       "manifest signature: The signature verification failed"},
      {"No space left on device (disk) ", "No space left on device (disk)"},
      {"", "Something went wrong"},
      // 159 bytes, then a two-byte character that the limit would cut in half.
      {long_text, std::string(159, 'x') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_reason(c.error), c.reason) << c.error;
}

// still() is given reasons in the form failure_reason() returns, with the capital letter, not the
// lower-case leads HOST_UNREACHABLE and HOST_SILENT.
TEST(VoiceState, AReasonSaidAgainAfterARetrySaysSo) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Can't reach the downloads host", "Still can't reach the downloads host"},
      {"The downloads host stopped answering", "The downloads host still isn't answering"},
      {MODEL_DOES_NOT_LOAD, "The voice model still couldn't be loaded"},
      {"encoder.onnx failed its SHA-256 check", "encoder.onnx failed its SHA-256 check"},
  };
  for (const auto& [reason, again] : cases) EXPECT_EQ(still(reason), again) << reason;
}

// A download's wait is what its bytes left take at its pace, checks included; with nothing left
// only the checks; at no known pace no time is promised.
TEST(VoiceState, ADownloadsRefusalSaysWhatTheBytesLeftTake) {
  // Filled by position, with fetching last: a field added before it would shift these values.
  const VoiceState fetching{VoiceStatus::Preparing, "", false, 0, true};
  const std::string lead = "Voice is still being set up. Try again in ";
  const std::string unknown =
      "Voice is still being set up: its files are downloading. Try again once they're in.";
  constexpr std::uint64_t MB = 1'000'000;
  // The rows sit on both sides of each limit, with 5 s for the checks added to the download. 150
  // MB at 10 MB/s is 15 + 5 = 20 s, still a few seconds; 160 MB gives 21 s and so a minute. Above
  // 300 s the minutes are rounded up: 600 MB at 2 MB/s is 305 s, said as 6. A pace of 0 counts as
  // not known.
  struct Case {
    FetchProgress progress;
    std::string text;
  } cases[] = {
      {{}, unknown},
      {{600 * MB, std::nullopt}, unknown},
      {{std::nullopt, 10.0 * MB}, unknown},
      {{600 * MB, 0.0}, unknown},
      {{0, std::nullopt}, lead + "a few seconds."},
      {{100 * MB, 10.0 * MB}, lead + "a few seconds."},  // 10 s and the checks
      {{150 * MB, 10.0 * MB}, lead + "a few seconds."},  // 20 s
      {{160 * MB, 10.0 * MB}, lead + "a minute."},
      {{850 * MB, 10.0 * MB}, lead + "a minute."},  // 90 s
      {{860 * MB, 10.0 * MB}, lead + "a few minutes."},
      {{590 * MB, 2.0 * MB}, lead + "a few minutes."},  // 300 s
      {{600 * MB, 2.0 * MB}, lead + "about 6 minutes."},
      {{600 * MB, 1.0 * MB}, lead + "about 11 minutes."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(not_ready_text(fetching, c.progress), c.text)
        << c.progress.bytes_left.value_or(99) << " at " << c.progress.bytes_per_second.value_or(-1);
  // Files on disk are only checked, whatever a download elsewhere does.
  EXPECT_EQ(not_ready_text(VoiceState{}, {600 * MB, 1.0}), lead + "a few seconds.");
}

// The refusal makes the reason a sentence with a full stop, the bar shows it bare. Without a
// reason the refusal drops that sentence, while the bar falls back to "Setup failed".
TEST(VoiceState, EveryStateHasOneRefusalAndOneBarReason) {
  struct Case {
    VoiceState state;
    std::string refusal;
    std::string bar;
  } cases[] = {
      {{VoiceStatus::Preparing, "", false, 0, true},
       "Voice is still being set up: its files are downloading. Try again once they're in.",
       ""},
      {{VoiceStatus::Preparing, ""},
       "Voice is still being set up. Try again in a few seconds.",
       ""},
      {{VoiceStatus::Ready, ""}, "Voice is still being set up. Try again in a few seconds.", ""},
      {{VoiceStatus::Failed, "Can't reach the downloads host"},
       "Voice couldn't finish setting up. Can't reach the downloads host.",
       "Can't reach the downloads host"},
      {{VoiceStatus::Failed, std::string(MODEL_DOES_NOT_LOAD)},
       "Voice couldn't finish setting up. The voice model couldn't be loaded.",
       "The voice model couldn't be loaded"},
      {{VoiceStatus::Failed, ""}, "Voice couldn't finish setting up.", "Setup failed"},
      {{VoiceStatus::Unavailable, std::string(NO_SIGNING_KEY)},
       "Voice isn't set up. This build has no signing key for voice models.",
       "This build has no signing key for voice models"},
  };
  for (const auto& c : cases) {
    // No progress is passed, so the fetching row gets the text that promises no time.
    EXPECT_EQ(not_ready_text(c.state), c.refusal) << status_name(c.state.status);
    EXPECT_EQ(bar_reason(c.state), c.bar) << status_name(c.state.status);
  }
  // The extra brackets keep the comma inside the braces from splitting the macro's argument.
  EXPECT_TRUE((VoiceState{VoiceStatus::Failed, "x"}).retryable());
  EXPECT_FALSE((VoiceState{VoiceStatus::Unavailable, "x"}).retryable());
  EXPECT_FALSE(VoiceState{}.retryable());
}

}  // namespace
}  // namespace quill::engine::voice_model
