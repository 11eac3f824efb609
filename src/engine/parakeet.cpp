/*
 * Turns 16 kHz samples into text and timed segments by running three ONNX networks one after
 * another and decoding greedily. load opens the sessions and the vocabulary, and refuses a
 * vocabulary without a blank token because run_batch uses blank_ both as the first decoder target
 * and as the signal to move to the next frame. transcribe_with pads the clip, gives it to
 * run_batch as a batch of one, passes the tokens and frame times to timed_segments, and then takes
 * the padding off the times. Decoder state lives in locals of run_batch, so one utterance leaves
 * nothing behind for the next.
 */
#include "engine/parakeet.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>
#include <unicode/uchar.h>

#include "util/log.h"
#include "util/text.h"

namespace quill::engine {

namespace {

// The function-local static creates the logger on first use, not during static initialisation of
// the program.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = util::logger("runners::parakeet");
  return l;
}

// Real vocabularies hold a few thousand tokens; an id far beyond that is a broken file, and
// making a list that long would exhaust memory.
constexpr std::uint64_t MAX_VOCAB_ID = 1'000'000;

// Keeps the message and sets the kind to inference. load sends session errors through here too, so
// a missing or broken model file is also reported as an inference error.
TranscribeError ort_failure(const onnx::Error& e) { return TranscribeError::inference(e.message); }

// load_vocab runs this over the whole text first because next_cp decodes without checking lead or
// continuation bytes.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i + extra is the index of the last continuation byte, so it must lie inside the string. A
    // lone 0xC3 at the end has i = 0, extra = 1 and size 1, and is refused before the loop reads
    // past the end.
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Well-formed bits are not enough: overlong forms, surrogates and values above U+10FFFF are
    // refused as well. C0 80 decodes to 0 with one extra byte, below 0x80, and ED A0 80 decodes to
    // 0xD800, a surrogate.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

// Decodes one code point at `i` (valid UTF-8 assumed) and advances `i`.
char32_t next_cp(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // A lead byte that is neither a two-byte nor a three-byte one is taken as four bytes long; this
  // relies on the validity precondition.
  std::size_t extra = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : 3;
  char32_t cp = c & (extra == 1 ? 0x1F : extra == 2 ? 0x0F : 0x07);
  for (std::size_t k = 1; k <= extra && i + k < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  // The full length is added even if the loop stopped at the end of the string, so `i` can pass
  // s.size() on truncated input. Callers therefore compare with < and clamp.
  i += extra + 1;
  return cp;
}

// Without trailing Unicode white space.
std::string_view trim_end(std::string_view s) {
  // Walk forward remembering where the last non-space code point ended.
  std::size_t i = 0, keep = 0;
  while (i < s.size()) {
    char32_t cp = next_cp(s, i);
    // White space inside the text survives because a later non-space moves keep past it: "ab c  "
    // ends with keep = 4 and gives "ab c".
    if (!util::is_whitespace(cp)) keep = i;
  }
  return s.substr(0, std::min(keep, s.size()));
}

// Accepts decimal digits with one optional leading plus. Empty text, a lone "+", a minus sign,
// other characters and values beyond 64 bits all give nullopt, which makes load_vocab skip the
// line.
std::optional<std::uint64_t> parse_id(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161 a next digit of 5 still
    // fits, giving UINT64_MAX, while a 6 lowers the bound to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string replace_word_mark(std::string_view s) {
  static constexpr std::string_view MARK = "\u2581";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // substr shortens itself near the end, so the three-byte mark is never compared against bytes
    // beyond the string.
    if (s.substr(i, MARK.size()) == MARK) {
      out += ' ';
      i += MARK.size();
    } else {
      out += s[i++];
    }
  }
  return out;
}

// \w as Unicode regular expressions define it.
bool is_word_char(char32_t c) {
  // The Alphabetic property covers letters of all scripts; the categories below add marks, decimal
  // digits and connectors such as the underscore, and the two zero-width joiners are named
  // explicitly.
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  auto t = u_charType(static_cast<UChar32>(c));
  return t == U_NON_SPACING_MARK || t == U_ENCLOSING_MARK || t == U_COMBINING_SPACING_MARK ||
         t == U_DECIMAL_DIGIT_NUMBER || t == U_CONNECTOR_PUNCTUATION || c == 0x200C || c == 0x200D;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace audio {
std::vector<float> prepend_silence(std::span<const float> samples, std::uint32_t ms) {
  // 16 samples make one millisecond at 16 kHz, so 250 ms gives 4000 zeros. ms is widened before
  // the multiplication to keep the product out of 32-bit arithmetic.
  std::vector<float> out(static_cast<std::size_t>(ms) * 16 + samples.size(), 0.0f);
  std::copy(samples.begin(), samples.end(), out.begin() + static_cast<std::ptrdiff_t>(ms) * 16);
  return out;
}
}  // namespace audio

namespace decode::tokens {

TranscribeResult<Vocabulary> load_vocab(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A failed stream may leave errno at zero, so a default code stands in to give the message a
  // meaningful text.
  if (!in) return std::unexpected(TranscribeError::io(std::strerror(errno ? errno : ENOENT)));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::unexpected(TranscribeError::io(std::strerror(errno ? errno : EIO)));
  const std::string text = buf.str();
  if (!valid_utf8(text))
    return std::unexpected(TranscribeError::io("stream did not contain valid UTF-8"));

  struct Entry {
    std::string_view text;
    std::uint64_t id;
  };
  // Entries are gathered first so that the token list can be sized once from the largest id. Their
  // texts are views into `text`, which must stay alive and unchanged until replace_word_mark has
  // copied them.
  std::vector<Entry> entries;
  std::optional<std::int32_t> blank;
  std::uint64_t largest = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Trimming comes before the split, so a token followed only by spaces has no separator left
    // and is skipped as malformed.
    line = trim_end(line);
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) continue;  // fewer than two parts
    std::string_view token = line.substr(0, sp);
    std::string_view id_text = line.substr(sp + 1);
    // Only the second space-separated part counts as the id: "a 5 extra" gives 5, while "s  2"
    // gives an empty part and the line is skipped. Without a further space find returns npos and
    // the whole rest is kept.
    id_text = id_text.substr(0, id_text.find(' '));
    auto id = parse_id(id_text);
    if (!id) continue;
    if (*id > MAX_VOCAB_ID)
      return std::unexpected(TranscribeError::io(fmt::format(
          "vocabulary id {} in {} is too large (at most {})", *id, path.string(), MAX_VOCAB_ID)));
    // A later "<blk>" line replaces an earlier one. The limit check above has to come first, since
    // it also makes the id fit into 32 bits.
    if (token == "<blk>") blank = static_cast<std::int32_t>(*id);
    largest = std::max(largest, *id);
    entries.push_back({token, *id});
  }
  Vocabulary v;
  // Ids that no line mentions stay "", and a repeated id keeps the text of its last line. With no
  // usable line at all the list still holds one empty token, but there is no blank index, so
  // ParakeetModel::load refuses it.
  v.tokens.assign(static_cast<std::size_t>(largest) + 1, std::string{});
  for (const auto& e : entries)
    v.tokens[static_cast<std::size_t>(e.id)] = replace_word_mark(e.text);
  v.blank_index = blank;
  log()->info("Loaded {} vocab tokens from {}", v.tokens.size(), path.string());
  return v;
}

std::string assemble_text(const std::vector<std::string>& token_texts) {
  std::string joined;
  for (const auto& t : token_texts) joined += t;
  // The rule of the pattern "\A\s|\s\B|(\s)\b", one code point at a time.
  std::string out;
  out.reserve(joined.size());
  std::size_t i = 0;
  // True for the first code point only. A second leading space falls under the general rule, so "
  // a" becomes " a", just as the pattern would leave it.
  bool at_start = true;
  while (i < joined.size()) {
    std::size_t begin = i;
    char32_t cp = next_cp(joined, i);
    if (util::is_whitespace(cp)) {
      if (at_start) {
        at_start = false;
        continue;
      }
      // Looks ahead with a copy of the position so that the following code point is still handled
      // by the next pass.
      std::size_t peek = i;
      // White space is not a word character, so a boundary follows it exactly when a word
      // character does. At the end of the text nothing follows and the space is dropped; of the
      // two spaces in "a  b" only the second is kept.
      bool word_follows = peek < joined.size() && is_word_char(next_cp(joined, peek));
      if (word_follows) out += ' ';
    } else {
      // Copies the original bytes of the code point, so nothing has to be encoded again.
      out.append(joined, begin, i - begin);
    }
    at_start = false;
  }
  return out;
}

}  // namespace decode::tokens

// ---------------------------------------------------------------------------------------------

TranscribeResult<ParakeetModel> ParakeetModel::load(const std::filesystem::path& folder,
                                                    onnx::session::Quantization quantization) {
  // The quantization choice is resolved separately for the encoder and the decoder, so the two may
  // end up with different variants. The preprocessor has one fixed name and ignores the choice.
  auto encoder_path = onnx::session::resolve_model_path(folder, "encoder-model", quantization);
  auto decoder_path =
      onnx::session::resolve_model_path(folder, "decoder_joint-model", quantization);
  auto preprocessor_path = folder / "nemo128.onnx";

  // Filled step by step; an early return discards it together with the sessions opened so far, so
  // callers never see a half-loaded model.
  ParakeetModel m;
  auto encoder = onnx::session::create_session(encoder_path);
  if (!encoder) return std::unexpected(ort_failure(encoder.error()));
  m.encoder_ = std::move(*encoder);
  auto decoder = onnx::session::create_session(decoder_path);
  if (!decoder) return std::unexpected(ort_failure(decoder.error()));
  m.decoder_joint_ = std::move(*decoder);
  auto preprocessor = onnx::session::create_session(preprocessor_path);
  if (!preprocessor) return std::unexpected(ort_failure(preprocessor.error()));
  m.preprocessor_ = std::move(*preprocessor);

  auto vocab = decode::tokens::load_vocab(folder / "vocab.txt");
  if (!vocab) return std::unexpected(vocab.error());
  // load_vocab accepts a file without a blank, but decoding cannot work without one, so the check
  // sits here.
  if (!vocab->blank_index)
    return std::unexpected(TranscribeError::io("Missing <blk> token in vocabulary"));
  m.vocab_ = std::move(vocab->tokens);
  m.blank_ = *vocab->blank_index;
  log()->info("Loaded vocabulary with {} tokens, blank_idx={}", m.vocab_.size(), m.blank_);
  return m;
}

namespace {

std::string missing_output(std::string_view name) {
  return fmt::format("Missing output: {}", name);
}

// The first and third dimensions of a decoder state input. The middle one is left out because
// run_batch decodes one item at a time and puts 1 there.
struct StateShape {
  std::int64_t d0 = 0;
  std::int64_t d2 = 0;
};

// Takes the dimensions from the declared input of the network, because the first decoder step
// needs zero states before any output exists to copy a shape from.
TranscribeResult<StateShape> state_shape(const onnx::Session& s, std::string_view name) {
  const auto* info = s.find_input(name);
  if (!info)
    return std::unexpected(TranscribeError::inference(fmt::format("Missing input: {}", name)));
  if (!info->is_tensor)
    return std::unexpected(
        TranscribeError::inference(fmt::format("Failed to get tensor shape for {}", name)));
  // A dimension that is not positive cannot size the zero state, and the product of the two
  // becomes a vector length in run_batch, so it is refused here.
  if (info->shape.size() < 3 || info->shape[0] <= 0 || info->shape[2] <= 0)
    return std::unexpected(TranscribeError::inference(
        fmt::format("{} must be declared with fixed first and third dimensions, not {}", name,
                    info->type_text())));
  return StateShape{info->shape[0], info->shape[2]};
}

}  // namespace

TranscribeResult<std::vector<DecodedUtterance>> ParakeetModel::run_batch(
    std::span<const float> waveforms, std::span<const std::int64_t> lengths) const {
  const auto batch = static_cast<std::int64_t>(lengths.size());
  // Returns before the division below, which would otherwise divide by zero.
  if (batch == 0) return std::vector<DecodedUtterance>{};
  // The row width follows from the number of lengths, so `waveforms` must hold equally long rows,
  // with shorter clips already padded by the caller.
  const auto n = static_cast<std::int64_t>(waveforms.size()) / batch;

  // 1. Features.
  auto wave = onnx::Value::tensor_f32({waveforms.begin(), waveforms.end()}, {batch, n});
  if (!wave) return std::unexpected(ort_failure(wave.error()));
  auto wave_lens = onnx::Value::tensor_i64({lengths.begin(), lengths.end()}, {batch});
  if (!wave_lens) return std::unexpected(ort_failure(wave_lens.error()));
  // Checking the names before running gives an error that says which output the network lacks.
  for (std::string_view out : {"features", "features_lens"})
    if (!preprocessor_.find_output(out))
      return std::unexpected(TranscribeError::inference(missing_output(out)));
  // Results come back in the order of the requested names, so index 0 is the features and index 1
  // their lengths. The inputs are passed by address and have to outlive the call.
  auto pre = preprocessor_.run({{"waveforms", &*wave}, {"waveforms_lens", &*wave_lens}},
                               {"features", "features_lens"});
  if (!pre) return std::unexpected(ort_failure(pre.error()));
  // Copied, not viewed, because the data is moved into a new tensor for the encoder below.
  auto features = (*pre)[0].copy<float>();
  if (!features) return std::unexpected(ort_failure(features.error()));
  auto features_shape = (*pre)[0].shape();
  if (!features_shape) return std::unexpected(ort_failure(features_shape.error()));
  auto features_lens = (*pre)[1].copy<std::int64_t>();
  if (!features_lens) return std::unexpected(ort_failure(features_lens.error()));
  auto features_lens_shape = (*pre)[1].shape();
  if (!features_lens_shape) return std::unexpected(ort_failure(features_lens_shape.error()));

  // 2. Encoder, its (B, D, T) output turned into contiguous (B, T, D).
  auto audio_signal = onnx::Value::tensor_f32(std::move(*features), *features_shape);
  if (!audio_signal) return std::unexpected(ort_failure(audio_signal.error()));
  auto length = onnx::Value::tensor_i64(std::move(*features_lens), *features_lens_shape);
  if (!length) return std::unexpected(ort_failure(length.error()));
  for (std::string_view out : {"outputs", "encoded_lengths"})
    if (!encoder_.find_output(out))
      return std::unexpected(TranscribeError::inference(missing_output(out)));
  auto enc = encoder_.run({{"audio_signal", &*audio_signal}, {"length", &*length}},
                          {"outputs", "encoded_lengths"});
  if (!enc) return std::unexpected(ort_failure(enc.error()));
  // A view is enough here: `enc` stays alive for the rest of the function and the values are only
  // read while being rearranged.
  auto enc_view = (*enc)[0].view<float>();
  if (!enc_view) return std::unexpected(ort_failure(enc_view.error()));
  auto enc_shape = (*enc)[0].shape();
  if (!enc_shape) return std::unexpected(ort_failure(enc_shape.error()));
  auto encoded_lengths = (*enc)[1].copy<std::int64_t>();
  if (!encoded_lengths) return std::unexpected(ort_failure(encoded_lengths.error()));
  // Must come before the three dimensions are indexed.
  if (enc_shape->size() != 3)
    return std::unexpected(TranscribeError::inference(
        fmt::format("encoder output has shape [{}], expected (batch, features, frames)",
                    fmt::join(*enc_shape, ","))));
  const auto eb = static_cast<std::size_t>((*enc_shape)[0]);
  const auto dim = static_cast<std::size_t>((*enc_shape)[1]);
  const auto frames = static_cast<std::size_t>((*enc_shape)[2]);
  // Puts the features of one frame next to each other, so that the decoder loop can take a frame
  // as one contiguous range. With dim = 2 and frames = 3, feature 1 of frame 0 moves from src[3]
  // to encoded[1].
  std::vector<float> encoded(eb * frames * dim);
  {
    const float* src = enc_view->data();
    for (std::size_t b = 0; b < eb; ++b)
      for (std::size_t d = 0; d < dim; ++d)
        for (std::size_t t = 0; t < frames; ++t)
          encoded[(b * frames + t) * dim + d] = src[(b * dim + d) * frames + t];
  }

  // Checked once here because the loop below runs the decoder many times.
  for (std::string_view out : {"outputs", "output_states_1", "output_states_2"})
    if (!decoder_joint_.find_output(out))
      return std::unexpected(TranscribeError::inference(missing_output(out)));

  // 3. Greedy decoding, item by item.
  std::vector<DecodedUtterance> result;
  // The smaller count keeps both the encoder rows and the lengths within bounds if the network
  // returns different numbers of them.
  const std::size_t items = std::min(eb, encoded_lengths->size());
  // Scores at or beyond the vocabulary size are not token scores and stay out of the search for
  // the best token.
  const std::size_t k_max = vocab_.size();
  for (std::size_t b = 0; b < items; ++b) {
    auto s1 = state_shape(decoder_joint_, "input_states_1");
    if (!s1) return std::unexpected(s1.error());
    auto s2 = state_shape(decoder_joint_, "input_states_2");
    if (!s2) return std::unexpected(s2.error());
    std::vector<std::int64_t> shape1{s1->d0, 1, s1->d2};
    std::vector<std::int64_t> shape2{s2->d0, 1, s2->d2};
    // Zero states are built anew for each item, so no context leaks from one utterance into the
    // next.
    std::vector<float> state1(static_cast<std::size_t>(s1->d0 * s1->d2), 0.0f);
    std::vector<float> state2(static_cast<std::size_t>(s2->d0 * s2->d2), 0.0f);

    const std::int64_t len = (*encoded_lengths)[b];
    // A length beyond the frames the encoder returned would read past its output.
    if (len < 0 || static_cast<std::uint64_t>(len) > frames)
      return std::unexpected(TranscribeError::inference(fmt::format(
          "encoded length {} of item {} does not fit the {} encoder frames", len, b, frames)));

    // ids and at_frame grow together: at_frame[j] is the frame at which ids[j] was emitted.
    std::vector<std::int32_t> ids;
    std::vector<std::size_t> at_frame;
    std::size_t t = 0;
    int symbols = 0;
    const auto limit = static_cast<std::size_t>(len);
    // Every pass runs the decoder once and then either emits a token or moves on. The symbol cap
    // bounds this to MAX_SYMBOLS_PER_FRAME passes per frame, so the loop ends even if the network
    // never picks the blank.
    while (t < limit) {
      const float* row = encoded.data() + (b * frames + t) * dim;
      auto enc_in = onnx::Value::tensor_f32(std::vector<float>(row, row + dim),
                                            {1, static_cast<std::int64_t>(dim), 1});
      if (!enc_in) return std::unexpected(ort_failure(enc_in.error()));
      // The network is conditioned on the last emitted token; before the first one the blank takes
      // that place.
      auto targets = onnx::Value::tensor_i32({ids.empty() ? blank_ : ids.back()}, {1, 1});
      if (!targets) return std::unexpected(ort_failure(targets.error()));
      auto target_length = onnx::Value::tensor_i32({1}, {1});
      if (!target_length) return std::unexpected(ort_failure(target_length.error()));
      // The states are passed without std::move because a blank result needs the same values again
      // at the next frame.
      auto in1 = onnx::Value::tensor_f32(state1, shape1);
      if (!in1) return std::unexpected(ort_failure(in1.error()));
      auto in2 = onnx::Value::tensor_f32(state2, shape2);
      if (!in2) return std::unexpected(ort_failure(in2.error()));
      auto out = decoder_joint_.run({{"encoder_outputs", &*enc_in},
                                     {"targets", &*targets},
                                     {"target_length", &*target_length},
                                     {"input_states_1", &*in1},
                                     {"input_states_2", &*in2}},
                                    {"outputs", "output_states_1", "output_states_2"});
      if (!out) return std::unexpected(ort_failure(out.error()));

      auto next1 = (*out)[1].copy<float>();
      if (!next1) return std::unexpected(ort_failure(next1.error()));
      auto next2 = (*out)[2].copy<float>();
      if (!next2) return std::unexpected(ort_failure(next2.error()));
      for (int i = 1; i <= 2; ++i) {
        auto sh = (*out)[i].shape();
        if (!sh) return std::unexpected(ort_failure(sh.error()));
        if (sh->size() != 3)
          return std::unexpected(
              TranscribeError::inference("ShapeError/IncompatibleShape: incompatible shapes"));
      }
      auto scores = (*out)[0].view<float>();
      if (!scores) return std::unexpected(ort_failure(scores.error()));
      const std::size_t k = std::min(scores->size(), k_max);

      // With no scores at all this stays the blank, so the frame passes without a token.
      std::int64_t best_index = blank_;
      if (k > 0) {
        // A blank index past the scores could never be picked, and would be fed back to the
        // network as a target it has no row for.
        if (blank_ < 0 || static_cast<std::size_t>(blank_) >= k)
          return std::unexpected(TranscribeError::inference(
              fmt::format("blank index {} is beyond the {} token scores", blank_, k)));
        const float* sc = scores->data();
        float best = sc[0];
        best_index = 0;
        for (std::size_t i = 1; i < k; ++i) {
          // Written as "not greater" so that the later index wins a tie: equal best scores at 5
          // and 9 give 9. A plain "less than" would change which token is emitted.
          if (!(best > sc[i])) {
            best = sc[i];
            best_index = static_cast<std::int64_t>(i);
          }
        }
      }
      // New states are adopted only along with an emitted token. On a blank they are dropped, so
      // the states always match the tokens in `ids`, however many blank frames lie between.
      if (best_index != blank_) {
        state1 = std::move(*next1);
        state2 = std::move(*next2);
        ids.push_back(static_cast<std::int32_t>(best_index));
        at_frame.push_back(t);
        // The tenth token at one frame forces the step to the next frame, and the count starts
        // again there.
        if (++symbols == MAX_SYMBOLS_PER_FRAME) {
          ++t;
          symbols = 0;
        }
      } else {
        symbols = 0;
        ++t;
      }
    }

    DecodedUtterance u;
    // Each id was picked below k, which is at most the vocabulary size, so the range test drops
    // none and tokens and timestamps keep equal lengths.
    for (auto id : ids)
      if (id >= 0 && static_cast<std::size_t>(id) < vocab_.size())
        u.tokens.push_back(vocab_[static_cast<std::size_t>(id)]);
    u.text = decode::tokens::assemble_text(u.tokens);
    // Frame 10 becomes 0.8 s. These times count from the start of the waveform as given, including
    // any silence put in front.
    for (auto f : at_frame) u.timestamps.push_back(static_cast<float>(f) * FRAME_SECONDS);
    result.push_back(std::move(u));
  }
  return result;
}

// ---------------------------------------------------------------------------------------------

namespace {

// `blank` means that the text is nothing but white space; it has no connection with the blank
// index of the vocabulary.
struct TimedToken {
  std::string text;
  float start;
  float end;
  bool blank;
};

struct TimedWord {
  std::string text;
  float start;
  float end;
};

// Removes at most one leading mark or space. Vocabulary texts arrive with a space, but
// timed_segments can also be called with tokens that still carry the raw mark.
std::string_view strip_one_mark(std::string_view s) {
  static constexpr std::string_view MARK = "\u2581";
  if (s.starts_with(MARK)) return s.substr(MARK.size());
  if (s.starts_with(' ')) return s.substr(1);
  return s;
}

void close_word(std::vector<const TimedToken*>& current, std::vector<TimedWord>& words) {
  if (current.empty()) return;
  std::string joined;
  for (const auto* t : current) joined += strip_one_mark(t->text);
  std::string text = util::trim(joined);
  if (!text.empty())
    words.push_back({std::move(text), current.front()->start, current.back()->end});
  current.clear();
}

}  // namespace

std::vector<Segment> timed_segments(const std::vector<std::string>& tokens,
                                    const std::vector<float>& timestamps,
                                    TimestampGranularity granularity) {
  const std::size_t n = std::min(tokens.size(), timestamps.size());
  // A token ends where the next one starts, so a pause counts towards the token before it. The
  // last one has no successor and gets 0.05 s.
  auto end_of = [&](std::size_t j) {
    return j + 1 < timestamps.size() ? timestamps[j + 1] : timestamps[j] + 0.05f;
  };
  std::vector<Segment> out;
  // Token texts pass unchanged here, with their leading spaces and including tokens of white space
  // only.
  if (granularity == TimestampGranularity::Token) {
    for (std::size_t j = 0; j < n; ++j)
      out.push_back({tokens[j], std::nullopt, timestamps[j], end_of(j)});
    return out;
  }
  if (tokens.empty() || timestamps.empty()) return out;

  std::vector<TimedToken> timed;
  timed.reserve(n);
  for (std::size_t j = 0; j < n; ++j)
    timed.push_back({tokens[j], timestamps[j], end_of(j), util::trim(tokens[j]).empty()});

  std::vector<TimedWord> words;
  // Points into `timed`, which is complete by now; adding to it later could move its elements and
  // leave these pointers dangling.
  std::vector<const TimedToken*> current;
  for (const auto& t : timed) {
    // Skipped before the word-start test, since a lone space would otherwise close the word and
    // split " Hel", " ", "lo" in two.
    if (t.blank) continue;
    if (t.text.starts_with(' ') || t.text.starts_with("\u2581")) close_word(current, words);
    current.push_back(&t);
  }
  // The last word has no following word start to close it.
  close_word(current, words);

  if (granularity == TimestampGranularity::Word) {
    for (auto& w : words) out.push_back({w.text, std::nullopt, w.start, w.end});
    return out;
  }

  // Points into `words`, which no longer changes once grouping has begun.
  std::vector<const TimedWord*> group;
  auto close_sentence = [&] {
    if (group.empty()) return;
    std::string text;
    for (const auto* w : group) {
      if (w->text.empty()) continue;
      if (!text.empty()) text += ' ';
      text += w->text;
    }
    if (!util::trim(text).empty())
      out.push_back({std::move(text), std::nullopt, group.front()->start, group.back()->end});
    group.clear();
  };
  for (const auto& w : words) {
    group.push_back(&w);
    // A stop counts anywhere in the word, so a closing quote after it does no harm, and "3.5" ends
    // a sentence too.
    if (w.text.find_first_of(".!?") != std::string::npos) close_sentence();
  }
  // Trailing words without a stop still form a segment.
  close_sentence();
  return out;
}

TranscribeResult<TranscriptionResult> ParakeetModel::transcribe_with(
    std::span<const float> samples, const ParakeetParams& params) const {
  // The padding also means that an empty clip reaches the networks as 4000 zeros instead of an
  // empty tensor.
  auto padded = audio::prepend_silence(samples, 250);
  const auto n = static_cast<std::int64_t>(padded.size());
  std::vector<std::int64_t> lengths{n};
  auto items = run_batch(padded, lengths);
  if (!items) return std::unexpected(items.error());
  if (items->empty())
    return std::unexpected(TranscribeError::inference("No transcription result returned"));
  auto& item = (*items)[0];

  auto segments =
      timed_segments(item.tokens, item.timestamps,
                     params.timestamp_granularity.value_or(TimestampGranularity::Token));
  // Takes the 250 ms of padding off again: 0.8 s becomes 0.55 s, and anything inside the padding
  // becomes 0. std::max returns its first argument when that is NaN, so NaN needs the separate
  // test.
  auto shift = [](float v) {
    float s = std::max(v - 0.25f, 0.0f);
    return std::isnan(s) ? 0.0f : s;
  };
  for (auto& s : segments) {
    s.start = shift(s.start);
    s.end = shift(s.end);
  }
  return TranscriptionResult{std::move(item.text), std::move(segments)};
}

}  // namespace quill::engine
