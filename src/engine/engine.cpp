/*
 * Converts engines and errors to text, parses engine names back and checks language codes.
 * engine_from_str compares against the results of engine_name, so parsing and printing share one
 * spelling, while the list in its error message is written out separately. The language checks are
 * exact, case-sensitive searches through the fixed arrays.
 */
#include "engine/engine.h"

#include <algorithm>

#include <fmt/format.h>

namespace quill::engine {

// The size is part of the type, here and in the header. An initialiser one code short would still
// compile and leave an empty view at the end, and is_parakeet_language("") would then be true.
const std::array<std::string_view, 25> PARAKEET_LANGUAGES = {
    "bg", "hr", "cs", "da", "nl", "en", "et", "fi", "fr", "de", "el", "hu", "it",
    "lv", "lt", "mt", "pl", "pt", "ro", "sk", "sl", "es", "sv", "ru", "uk"};

const std::array<std::string_view, 100> WHISPER_LANGUAGES = {
    "en", "zh", "de", "es",  "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv",
    "it", "id", "hi", "fi",  "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no",
    "th", "ur", "hr", "bg",  "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr",
    "az", "sl", "kn", "et",  "mk", "br", "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",
    "gl", "mr", "pa", "si",  "km", "sn", "yo", "so", "af", "oc", "ka", "be", "tg", "sd", "gu",
    "am", "yi", "lo", "uz",  "fo", "ht", "ps", "tk", "nn", "mt", "sa", "lb", "my", "bo", "tl",
    "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};

bool is_parakeet_language(std::string_view code) {
  return std::find(PARAKEET_LANGUAGES.begin(), PARAKEET_LANGUAGES.end(), code) !=
         PARAKEET_LANGUAGES.end();
}

bool is_whisper_language(std::string_view code) {
  return std::find(WHISPER_LANGUAGES.begin(), WHISPER_LANGUAGES.end(), code) !=
         WHISPER_LANGUAGES.end();
}

std::string_view engine_name(Engine e) {
  switch (e) {
    case Engine::Parakeet:
      return "parakeet";
    case Engine::WhisperTurbo:
      return "whisper-turbo";
    case Engine::WhisperSmall:
      return "whisper-small";
  }
  // Reached only by a value outside the enum, such as a cast integer.
  return "parakeet";
}

namespace {
// The text as a quoted literal: double quotes around it, quotes and backslashes escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // The backslash must be escaped along with the quote, or the two could not be told apart in
    // the result. Other characters, control characters included, pass unchanged.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}
}  // namespace

std::expected<Engine, std::string> engine_from_str(std::string_view text) {
  // A new engine has to be added to this list as well as to engine_name, or its name would not
  // parse.
  for (Engine e : {Engine::Parakeet, Engine::WhisperTurbo, Engine::WhisperSmall})
    if (text == engine_name(e)) return e;
  return std::unexpected(fmt::format(
      "unknown engine {}; use parakeet, whisper-turbo or whisper-small", debug_quoted(text)));
}

std::string TranscribeError::text() const {
  switch (kind_) {
    case Kind::ModelNotFound:
      return fmt::format("model not found: {}", detail_);
    case Kind::Inference:
      return fmt::format("inference error: {}", detail_);
    case Kind::Audio:
      return fmt::format("audio error: {}", detail_);
    case Kind::Config:
      return fmt::format("config error: {}", detail_);
    case Kind::Io:
    case Kind::Other:
      return detail_;
  }
  return detail_;
}

}  // namespace quill::engine
