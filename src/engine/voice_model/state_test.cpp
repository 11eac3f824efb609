#include "engine/voice_model/state.h"

#include <gtest/gtest.h>

namespace quill::engine::voice_model {
namespace {

TEST(VoiceState, AFailureReadsAsTheUserShouldSeeIt) {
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

TEST(VoiceState, AReasonSaidAgainAfterARetrySaysSo) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Can't reach the downloads host", "Still can't reach the downloads host"},
      {"The downloads host stopped answering", "The downloads host still isn't answering"},
      {MODEL_DOES_NOT_LOAD, "The voice model still couldn't be loaded"},
      {"encoder.onnx failed its SHA-256 check", "encoder.onnx failed its SHA-256 check"},
  };
  for (const auto& [reason, again] : cases) EXPECT_EQ(still(reason), again) << reason;
}

TEST(VoiceState, EveryStateHasOneRefusalAndOneBarReason) {
  struct Case {
    VoiceState state;
    std::string refusal;
    std::string bar;
  } cases[] = {
      {{VoiceStatus::Preparing, "", false, 0, true},
       "Voice is still being set up. Try again in a few minutes.",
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
    EXPECT_EQ(not_ready_text(c.state), c.refusal) << status_name(c.state.status);
    EXPECT_EQ(bar_reason(c.state), c.bar) << status_name(c.state.status);
  }
  EXPECT_TRUE((VoiceState{VoiceStatus::Failed, "x"}).retryable());
  EXPECT_FALSE((VoiceState{VoiceStatus::Unavailable, "x"}).retryable());
  EXPECT_FALSE(VoiceState{}.retryable());
}

}  // namespace
}  // namespace quill::engine::voice_model
