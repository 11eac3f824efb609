/*
 * Loads the chosen speech engine and puts Parakeet and Whisper behind one interface. load_engine
 * gets a variant from runners::load and wraps the model it holds in a ParakeetEngine or
 * WhisperStt. Parakeet gets the samples alone, whereas Whisper gets a language and a prompt made
 * from the options, skips silent clips and has its segments cleaned afterwards. Loading a Whisper
 * engine also sets a process-wide flag that exit_if_whisper_loaded reads.
 */
#include "engine/loader.h"

#include <atomic>
#include <cmath>
#include <cstdlib>

#include "engine/onnx/session.h"
#include "util/text.h"

namespace quill::engine {

namespace {
// Set to true and not cleared here, so it tells that a Whisper engine was loaded at some time, not
// that one still exists.
std::atomic<bool> g_whisper_loaded{false};
}  // namespace

void note_whisper_loaded() { g_whisper_loaded.store(true); }
bool whisper_loaded() { return g_whisper_loaded.load(); }

void exit_if_whisper_loaded(int code) {
  // _Exit runs no static destructors or atexit handlers, so whatever they would do must be done
  // before this call.
  if (g_whisper_loaded.load()) std::_Exit(code);
}

// ---------------------------------------------------------------------------------------------

std::vector<std::string_view> ParakeetEngine::languages() const {
  return {PARAKEET_LANGUAGES.begin(), PARAKEET_LANGUAGES.end()};
}

// The options are ignored: a language or word list has no effect on this engine.
TranscribeResult<std::vector<Segment>> ParakeetEngine::transcribe(std::span<const float> samples,
                                                                  const TranscribeOptions&) {
  return runners::transcribe(model_, samples);
}

std::vector<std::string_view> WhisperStt::languages() const {
  // A model that isn't multilingual offers English alone, which makes choose_language fall back to
  // "en" for any other request.
  if (engine_.multilingual()) return {WHISPER_LANGUAGES.begin(), WHISPER_LANGUAGES.end()};
  return {"en"};
}

TranscribeResult<std::vector<Segment>> WhisperStt::transcribe(std::span<const float> samples,
                                                              const TranscribeOptions& options) {
  const std::string language = whisper_adapter::choose_language(options, languages());
  // Silence is a success without segments, and the engine isn't run for it.
  if (whisper_adapter::is_silent(samples)) return std::vector<Segment>{};
  whisper_cpp::WhisperParams params;
  params.language = language;
  params.initial_prompt = whisper_adapter::prompt(language, options.words);
  params.no_speech_thold = 0.2f;
  params.n_threads = 0;
  params.translate = false;
  params.print_special = params.print_progress = params.print_realtime = params.print_timestamps =
      false;
  params.suppress_blank = true;
  params.suppress_nst = true;
  auto result = engine_.transcribe_with(samples, params);
  if (!result) return std::unexpected(result.error());
  if (!result->segments) return std::vector<Segment>{};
  return whisper_adapter::clean_segments(std::move(*result->segments), language, samples.size());
}

namespace whisper_adapter {

// Used twice: prompt sends it to the engine, and clean_segments removes it from the output. A
// change here affects both.
const std::string_view ZH_PROMPT = "以下是普通话的对话，使用简体中文和标点符号。";

std::string choose_language(const TranscribeOptions& options,
                            const std::vector<std::string_view>& languages) {
  // A code counts only if it matches an entry exactly; no language and an unlisted one both give
  // "en".
  if (options.language) {
    for (auto code : languages)
      if (code == *options.language) return std::string(code);
  }
  return "en";
}

bool is_silent(std::span<const float> samples) {
  for (float s : samples)
    if (!(std::fabs(s) < 0.001f)) return false;
  return true;
}

std::optional<std::string> prompt(std::string_view language,
                                  const std::vector<std::string>& words) {
  std::string written;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view entry = words[i];
    // An entry may be a replacement rule, of which only the part after the first arrow goes into
    // the prompt: "foo -> bar" gives "bar".
    auto arrow = entry.find("->");
    if (arrow != std::string_view::npos) entry = entry.substr(arrow + 2);
    if (i > 0) written += ", ";
    written += util::trim(entry);
  }
  std::vector<std::string> parts;
  if (language == "zh") parts.emplace_back(ZH_PROMPT);
  if (!written.empty()) parts.push_back(std::move(written));
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

namespace {

// The prompt sentence cut after each ideographic full stop or danda, each piece trimmed.
std::vector<std::string> prompt_pieces() {
  std::vector<std::string> pieces;
  std::u32string text = util::to_u32(ZH_PROMPT);
  std::u32string current;
  for (char32_t c : text) {
    current += c;
    // The mark stays with its piece. The present prompt has one such mark, at its end, so it gives
    // a single piece: the whole sentence.
    if (c == U'\u3002' || c == U'\u0964') {
      pieces.push_back(util::trim(util::to_utf8(current)));
      current.clear();
    }
  }
  if (!current.empty()) pieces.push_back(util::trim(util::to_utf8(current)));
  return pieces;
}

bool has_alphanumeric(std::string_view text) {
  for (char32_t c : util::to_u32(text))
    if (util::is_alphanumeric(c)) return true;
  return false;
}

void erase_all(std::string& text, std::string_view piece) {
  // An empty piece would be found at the same position again and again, and the loop wouldn't end.
  if (piece.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(piece, pos)) != std::string::npos) text.erase(pos, piece.size());
}

}  // namespace

std::vector<Segment> clean_segments(std::vector<Segment> segments, std::string_view language,
                                    std::size_t n_samples) {
  // The prompt sentence can come back in the transcript, so it is cut out, and segments left
  // without a letter or digit are dropped.
  if (language == "zh") {
    static const auto pieces = prompt_pieces();
    std::vector<Segment> kept;
    for (auto& s : segments) {
      for (const auto& p : pieces) erase_all(s.text, p);
      if (has_alphanumeric(s.text)) kept.push_back(std::move(s));
    }
    segments = std::move(kept);
  }
  const float d = static_cast<float>(n_samples) / 16000.0f;
  for (auto& s : segments) {
    // The end is settled first because the start is then limited to it: in a clip of 3 s, a
    // segment from 3.2 to 3.6 becomes 3 to 3. NaN needs its own test, as std::min would return it.
    s.end = std::isnan(s.end) ? d : std::min(s.end, d);
    s.start = std::isnan(s.start) ? s.end : std::min(s.start, s.end);
  }
  return segments;
}

}  // namespace whisper_adapter

// ---------------------------------------------------------------------------------------------

namespace runners {

std::filesystem::path model_path(Engine engine, const std::filesystem::path& dir) {
  switch (engine) {
    case Engine::Parakeet:
      return dir / "parakeet-tdt-0.6b-v3-int8";
    case Engine::WhisperTurbo:
      return dir / "ggml-large-v3-turbo-q5_0.bin";
    case Engine::WhisperSmall:
      return dir / "ggml-small-q5_1.bin";
  }
  // Reached only by a value outside the enumerators above.
  return dir;
}

TranscribeResult<LoadedModel> load(Engine engine, const std::filesystem::path& dir) {
  switch (engine) {
    case Engine::Parakeet: {
      accel::set_ort_accelerator(1);
      auto m = ParakeetModel::load(model_path(engine, dir), onnx::session::Quantization::Int8);
      if (!m) return std::unexpected(m.error());
      // The index picks the variant's alternative, 0 for Parakeet and 1 for Whisper, and must
      // match the order in LoadedModel.
      return LoadedModel(std::in_place_index<0>, std::move(*m));
    }
    case Engine::WhisperTurbo:
    case Engine::WhisperSmall: {
      auto e = whisper_cpp::WhisperEngine::load(model_path(engine, dir));
      if (!e) return std::unexpected(e.error());
      return LoadedModel(std::in_place_index<1>, std::move(*e));
    }
  }
  return std::unexpected(TranscribeError::other("unknown engine"));
}

TranscribeResult<std::vector<Segment>> transcribe(const ParakeetModel& model,
                                                  std::span<const float> samples) {
  auto r = model.transcribe_with(samples, {TimestampGranularity::Sentence});
  if (!r) return std::unexpected(r.error());
  if (r->segments) return std::move(*r->segments);
  // Without segments, the whole text becomes one segment spanning the clip: 32000 samples give 0
  // to 2 s.
  return std::vector<Segment>{Segment{std::move(r->text), std::nullopt, 0.0f,
                                      static_cast<float>(samples.size()) / 16000.0f}};
}

}  // namespace runners

TranscribeResult<BoxedEngine> load_engine(Engine engine, const std::filesystem::path& dir) {
  auto loaded = runners::load(engine, dir);
  if (!loaded) return std::unexpected(loaded.error());
  if (auto* p = std::get_if<ParakeetModel>(&*loaded))
    return BoxedEngine(std::make_unique<ParakeetEngine>(std::move(*p)));
  // Reached only after a successful Whisper load, so a failed one leaves the flag as it was.
  note_whisper_loaded();
  return BoxedEngine(std::make_unique<WhisperStt>(
      std::move(std::get<whisper_cpp::WhisperEngine>(*loaded)), engine));
}

}  // namespace quill::engine
