// Loading an engine from its model folder, and the two engine adapters over the model runners.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/engine.h"
#include "engine/parakeet.h"
#include "engine/whisper_runner.h"

namespace quill::engine {

class ParakeetEngine : public SttEngine {
 public:
  explicit ParakeetEngine(ParakeetModel model) : model_(std::move(model)) {}
  Engine id() const override { return Engine::Parakeet; }
  std::vector<std::string_view> languages() const override;
  TranscribeResult<std::vector<Segment>> transcribe(std::span<const float> samples,
                                                    const TranscribeOptions& options) override;

 private:
  ParakeetModel model_;
};

class WhisperStt : public SttEngine {
 public:
  WhisperStt(whisper_cpp::WhisperEngine engine, Engine id) : engine_(std::move(engine)), id_(id) {}
  Engine id() const override { return id_; }
  // Whisper's 100 codes for a multilingual model, else only "en".
  std::vector<std::string_view> languages() const override;
  TranscribeResult<std::vector<Segment>> transcribe(std::span<const float> samples,
                                                    const TranscribeOptions& options) override;

 private:
  whisper_cpp::WhisperEngine engine_;
  Engine id_;
};

// The pieces of WhisperStt::transcribe around the model run.
namespace whisper_adapter {
// The fixed Chinese prompt sentence given with "zh".
extern const std::string_view ZH_PROMPT;
// The options' language when the engine lists it (byte for byte), else "en".
std::string choose_language(const TranscribeOptions& options,
                            const std::vector<std::string_view>& languages);
// True when every sample's magnitude is below 0.001 (also for no samples).
bool is_silent(std::span<const float> samples);
// The written forms of the vocabulary entries joined with ", ", after the Chinese sentence for
// "zh"; nothing when that is empty.
std::optional<std::string> prompt(std::string_view language, const std::vector<std::string>& words);
// The "zh" prompt removal and the time clamping to the clip's `n_samples`.
std::vector<Segment> clean_segments(std::vector<Segment> segments, std::string_view language,
                                    std::size_t n_samples);
}  // namespace whisper_adapter

// The model runners behind the engines: loading a model from its folder and the Parakeet
// runner's transcription. Their log lines carry the target "runners::<runner>".
namespace runners {

using LoadedModel = std::variant<ParakeetModel, whisper_cpp::WhisperEngine>;

// What an engine loads in its folder `dir`: the Parakeet model's folder, a Whisper model's file.
std::filesystem::path model_path(Engine engine, const std::filesystem::path& dir);

// `dir` is the engine's folder inside "models" ("models/parakeet", ...).
TranscribeResult<LoadedModel> load(Engine engine, const std::filesystem::path& dir);

// The Parakeet adapter's transcription: sentence segments, or one segment with the whole text.
TranscribeResult<std::vector<Segment>> transcribe(const ParakeetModel& model,
                                                  std::span<const float> samples);

}  // namespace runners

TranscribeResult<BoxedEngine> load_engine(Engine engine, const std::filesystem::path& dir);

// Ends the process at once with `code` (no exit handlers, no destructors) when a Whisper engine
// was built at any time in this run: a loaded whisper.cpp model does not survive the normal
// teardown. Returns otherwise.
void exit_if_whisper_loaded(int code);
// Set by load_engine when it builds a Whisper engine; never cleared.
void note_whisper_loaded();
bool whisper_loaded();

}  // namespace quill::engine
