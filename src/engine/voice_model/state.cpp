#include "engine/voice_model/state.h"

#include <cmath>

#include <fmt/format.h>

#include "util/text.h"

namespace quill::engine::voice_model {

std::string_view status_name(VoiceStatus status) {
  switch (status) {
    case VoiceStatus::Preparing:
      return "preparing";
    case VoiceStatus::Ready:
      return "ready";
    case VoiceStatus::Failed:
      return "failed";
    case VoiceStatus::Unavailable:
      return "unavailable";
  }
  return "preparing";
}

namespace {

constexpr std::size_t MAX_REASON = 160;

// The downloads client's two connection failures as the user reads them.
constexpr std::string_view UNREACHABLE_REASON = "Can't reach the downloads host";
constexpr std::string_view SILENT_REASON = "The downloads host stopped answering";

// The text without the " (http...)" the downloads client puts after its own message.
std::string_view without_address(std::string_view text) {
  if (!text.ends_with(')')) return text;
  const auto open = text.rfind(" (http");
  return open == std::string_view::npos ? text : text.substr(0, open);
}

}  // namespace

std::string failure_reason(std::string_view error) {
  // The downloads client's own leads stand alone, as a sentence.
  if (error.starts_with(HOST_UNREACHABLE)) return std::string(UNREACHABLE_REASON);
  if (error.starts_with(HOST_SILENT)) return std::string(SILENT_REASON);
  std::string_view text = without_address(error);
  std::string out = util::trim(text);
  while (!out.empty() && out.back() == '.') out.pop_back();
  if (out.empty()) return "Something went wrong";
  if (out.size() > MAX_REASON) {
    std::size_t cut = MAX_REASON;
    // Back to the start of a character: continuation bytes are 10xxxxxx.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out = util::trim(out.substr(0, cut)) + "…";
  }
  return out;
}

std::string still(std::string_view reason) {
  if (reason == UNREACHABLE_REASON) return "Still can't reach the downloads host";
  if (reason == SILENT_REASON) return "The downloads host still isn't answering";
  if (reason == MODEL_DOES_NOT_LOAD) return "The voice model still couldn't be loaded";
  return std::string(reason);
}

namespace {

constexpr std::string_view SETTING_UP = "Voice is still being set up.";

// While files come from the downloads host: the wait their bytes take at the pace they come, or,
// at no known pace, no wait at all (a guess would be as likely minutes too many as too few).
std::string fetching_text(const FetchProgress& progress) {
  if (progress.bytes_left && *progress.bytes_left == 0)
    return fmt::format("{} Try again in a few seconds.", SETTING_UP);
  if (progress.bytes_left && progress.bytes_per_second && *progress.bytes_per_second > 0) {
    // The files are checked and loaded once they are in: a few seconds more.
    const double seconds =
        static_cast<double>(*progress.bytes_left) / *progress.bytes_per_second + 5;
    if (seconds <= 20) return fmt::format("{} Try again in a few seconds.", SETTING_UP);
    if (seconds <= 90) return fmt::format("{} Try again in a minute.", SETTING_UP);
    if (seconds <= 300) return fmt::format("{} Try again in a few minutes.", SETTING_UP);
    return fmt::format("{} Try again in about {} minutes.", SETTING_UP,
                       static_cast<long long>(std::ceil(seconds / 60)));
  }
  return "Voice is still being set up: its files are downloading. Try again once they're in.";
}

}  // namespace

std::string not_ready_text(const VoiceState& state, const FetchProgress& progress) {
  switch (state.status) {
    case VoiceStatus::Failed:
      if (state.reason.empty()) return "Voice couldn't finish setting up.";
      return fmt::format("Voice couldn't finish setting up. {}.", state.reason);
    case VoiceStatus::Unavailable:
      return fmt::format("Voice isn't set up. {}.",
                         state.reason.empty() ? NO_SIGNING_KEY : state.reason);
    case VoiceStatus::Preparing:
      if (state.fetching) return fetching_text(progress);
      break;
    case VoiceStatus::Ready:
      break;
  }
  return fmt::format("{} Try again in a few seconds.", SETTING_UP);
}

std::string bar_reason(const VoiceState& state) {
  switch (state.status) {
    case VoiceStatus::Failed:
      return state.reason.empty() ? std::string("Setup failed") : state.reason;
    case VoiceStatus::Unavailable:
      return state.reason.empty() ? std::string(NO_SIGNING_KEY) : state.reason;
    case VoiceStatus::Preparing:
    case VoiceStatus::Ready:
      break;
  }
  return {};
}

}  // namespace quill::engine::voice_model
