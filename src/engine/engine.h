// The speech-engine interface and the records that cross it.
//
// Everything that turns speech into text goes through SttEngine: the Parakeet engine, the
// Whisper engine and the shared, locked handle that meetings and dictation hold.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quill::engine {

enum class Engine : std::uint8_t { Parakeet = 0, WhisperTurbo = 1, WhisperSmall = 2 };

// "parakeet", "whisper-turbo" or "whisper-small": the stored and reported form, and the id of the
// engine's model folder.
std::string_view engine_name(Engine e);
// Exact, case-sensitive; anything else fails with
// "unknown engine \"...\"; use parakeet, whisper-turbo or whisper-small".
std::expected<Engine, std::string> engine_from_str(std::string_view text);

// One transcribed span. Times are seconds from the start of the samples passed in.
struct Segment {
  std::string text;                     // as the engine produced it, not trimmed
  std::optional<float> no_speech_prob;  // Whisper fills it, Parakeet does not
  float start = 0.0f;
  float end = 0.0f;

  bool operator==(const Segment&) const = default;
};

// What a model runner returns for one clip: the whole text and, when the runner has them, the
// timed segments.
struct TranscriptionResult {
  std::string text;
  std::optional<std::vector<Segment>> segments;
};

struct TranscribeOptions {
  // Custom-vocabulary entries ("word" or "spoken -> written"); only Whisper uses them.
  std::vector<std::string> words;
  std::optional<std::string> language;
};

// The error of every engine and model-runner operation; text() is what callers log and show.
class TranscribeError {
 public:
  enum class Kind { ModelNotFound, Inference, Audio, Config, Io, Other };

  static TranscribeError model_not_found(std::string path) {
    return {Kind::ModelNotFound, std::move(path)};
  }
  static TranscribeError inference(std::string msg) { return {Kind::Inference, std::move(msg)}; }
  static TranscribeError audio(std::string msg) { return {Kind::Audio, std::move(msg)}; }
  static TranscribeError config(std::string msg) { return {Kind::Config, std::move(msg)}; }
  // An operating-system I/O failure; `msg` is the error's own text.
  static TranscribeError io(std::string msg) { return {Kind::Io, std::move(msg)}; }
  static TranscribeError other(std::string msg) { return {Kind::Other, std::move(msg)}; }

  Kind kind() const { return kind_; }
  // The payload: the path, the message or the I/O error's text.
  const std::string& detail() const { return detail_; }
  // "model not found: {}", "inference error: {}", "audio error: {}", "config error: {}", or the
  // I/O or other error's own text.
  std::string text() const;

 private:
  TranscribeError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

template <class T>
using TranscribeResult = std::expected<T, TranscribeError>;

// Engines keep decoding state: one caller at a time (stt::Shared provides the lock).
class SttEngine {
 public:
  virtual ~SttEngine() = default;
  virtual Engine id() const = 0;
  virtual std::vector<std::string_view> languages() const = 0;
  // `samples`: 16 kHz mono in [-1, 1].
  virtual TranscribeResult<std::vector<Segment>> transcribe(std::span<const float> samples,
                                                            const TranscribeOptions& options) = 0;
};

// The owning form callers pass around; it is an SttEngine through the pointer.
using BoxedEngine = std::unique_ptr<SttEngine>;

// Parakeet's 25 codes and Whisper's 100 codes, in their fixed orders.
extern const std::array<std::string_view, 25> PARAKEET_LANGUAGES;
extern const std::array<std::string_view, 100> WHISPER_LANGUAGES;
bool is_parakeet_language(std::string_view code);
bool is_whisper_language(std::string_view code);

}  // namespace quill::engine
