// The transcript guard: small level and text checks run on every transcribed line before it is
// kept. Engines hallucinate on silence (repeated lines, video-caption boilerplate, stray English
// fillers), the microphone hears the loudspeakers, and a cut utterance shows its seam; these
// functions catch those cases. All are pure except HallucinationGuard::keep.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quill::engine {

// A transcript line with its time span on the meeting's clock.
struct HeardLine {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text;
};

// One per stream, used by that stream's worker only.
class HallucinationGuard {
 public:
  // `score` is 1 minus the engine's no-speech probability (1 when the engine gives none).
  bool keep(std::string_view text, float score);

 private:
  std::string last_;
  std::uint32_t repeats_ = 0;
};

namespace guard {

// Levels are linear and non-negative, turned into dB floored at -120 dB.
bool is_quiet_echo(float mic_level, float system_level);
bool is_room_noise(float level);
bool is_bleed(const HeardLine& mic, std::span<const HeardLine> system);

std::string collapse_repeats(std::string_view text);
std::string drop_stray_english(std::string_view text, std::optional<std::string_view> language);
std::string before_cut(std::string_view text);
std::string after_cut(std::string_view previous, std::string_view next,
                      std::optional<std::string_view> language);
// Lower-cased, then only letters, digits and white space kept.
std::string normalize(std::string_view text);

// The main cleaner of a freshly transcribed line (tidy.cpp).
std::string tidy_line(std::string_view text, std::optional<std::string_view> language);
// Whether tidy_line drops `word` (with its punctuation) as a hesitation sound.
bool is_hesitation(std::string_view word, std::optional<std::string_view> language);

}  // namespace guard
}  // namespace quill::engine
