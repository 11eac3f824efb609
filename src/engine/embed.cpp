/*
 * Turns short texts into unit-length vectors. Embedder::load reads the vocabulary and then opens
 * the model; embed runs tokenize on each text, pads the id lists into one rectangular batch, runs
 * the model once and normalises the row at each text's first token. Both stop at the first failing
 * step, so a caller gets a vector for every text or one error for the whole batch.
 */
#include "engine/embed.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "engine/guard_text.h"
#include "util/text.h"

namespace quill::engine::embed {
namespace {

// The cap includes [CLS] and [SEP]. tokenize therefore compares with MAX_IDS - 1, which keeps one
// slot free for the closing token.
constexpr std::size_t MAX_IDS = 512;

std::int64_t special(const Vocab& vocab, const char* token, std::int64_t fallback) {
  auto it = vocab.find(token);
  return it == vocab.end() ? fallback : it->second;
}

// Alphanumeric runs are pieces, and so is every other character on its own.
std::vector<std::u32string> pieces_of(std::u32string_view word) {
  std::vector<std::u32string> pieces;
  std::u32string run;
  for (char32_t c : word) {
    if (util::is_alphanumeric(c)) {
      run += c;
      continue;
    }
    if (!run.empty()) pieces.push_back(std::move(run));
    // A moved-from string has an unspecified value, so the run is cleared explicitly before the
    // next one starts.
    run.clear();
    // "don't" comes out as "don", "'" and "t".
    pieces.emplace_back(1, c);
  }
  if (!run.empty()) pieces.push_back(std::move(run));
  return pieces;
}

// The longest-prefix-first spelling of a piece, or nothing when some part can't be spelled.
std::optional<std::vector<std::int64_t>> word_piece(const Vocab& vocab, std::u32string_view piece) {
  std::vector<std::int64_t> ids;
  std::size_t p = 0;
  while (p < piece.size()) {
    bool found = false;
    // Tries the whole rest first and drops one character at a time. With "play" and "##ing"
    // listed, "playing" matches "play" at p = 0, then "##ing" at p = 4.
    for (std::size_t end = piece.size(); end > p; --end) {
      std::string candidate = p > 0 ? "##" : "";
      candidate += util::to_utf8(piece.substr(p, end - p));
      if (auto it = vocab.find(candidate); it != vocab.end()) {
        ids.push_back(it->second);
        p = end;
        found = true;
        break;
      }
    }
    // Ids found so far are dropped with the piece: "player" fails as a whole if "##er" and its
    // parts are not listed, even though "play" is.
    if (!found) return std::nullopt;
  }
  return ids;
}

}  // namespace

std::expected<Vocab, std::string> read_vocab(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("vocab: {}", std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(fmt::format("vocab: {}", std::strerror(errno)));
  const std::string all = text.str();
  Vocab vocab;
  std::uint32_t id = 0;
  std::size_t at = 0;
  while (at < all.size()) {
    std::size_t end = all.find('\n', at);
    // The last line may lack a newline; at then ends up past the size and stops the loop. A final
    // newline adds no empty entry, but a blank line in between takes an id under "".
    if (end == std::string::npos) end = all.size();
    std::string_view line(all.data() + at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The id advances for a duplicate too, so the lines after it keep their own numbers.
    vocab.insert_or_assign(std::string(line), id++);
    at = end + 1;
  }
  return vocab;
}

std::vector<std::int64_t> tokenize(const Vocab& vocab, std::string_view text) {
  const std::int64_t unk = special(vocab, "[UNK]", 100);
  std::vector<std::int64_t> ids{special(vocab, "[CLS]", 101)};
  const std::string lower = util::to_lower(text);
  bool full = false;
  for (auto word : textscan::split_words(lower)) {
    for (const auto& piece : pieces_of(util::to_u32(word))) {
      // Checked before each piece, not each id, so a piece of several ids can still overshoot the
      // limit.
      if (ids.size() >= MAX_IDS - 1) {
        full = true;
        break;
      }
      if (auto spelled = word_piece(vocab, piece)) {
        ids.insert(ids.end(), spelled->begin(), spelled->end());
      } else {
        ids.push_back(unk);
      }
    }
    if (full) break;
  }
  // Cuts the overshoot, possibly inside a word. With 510 ids, a piece of three makes 513; the cut
  // leaves 511 and [SEP] makes 512.
  if (ids.size() > MAX_IDS - 1) ids.resize(MAX_IDS - 1);
  ids.push_back(special(vocab, "[SEP]", 102));
  return ids;
}

std::expected<Embedder, std::string> Embedder::load(const std::filesystem::path& models) {
  const auto folder = models / "embed-small";
  // Read before the model, so when both files are missing the vocabulary is the one reported.
  auto vocab = read_vocab(folder / "vocab.txt");
  if (!vocab) return std::unexpected(vocab.error());
  accel::set_ort_accelerator(1);
  auto session = onnx::session::create_session(folder / "model.onnx");
  if (!session) return std::unexpected(session.error().message);
  return Embedder(std::move(*session), std::move(*vocab));
}

std::expected<std::vector<std::vector<float>>, std::string> Embedder::embed(
    std::span<const std::string> texts) const {
  // Without texts L would stay 0 and the tensors would have no elements, so the model is not run.
  if (texts.empty()) return std::vector<std::vector<float>>{};
  std::vector<std::vector<std::int64_t>> tokens;
  std::size_t L = 0;
  for (const auto& t : texts) {
    tokens.push_back(tokenize(vocab_, t));
    L = std::max(L, tokens.back().size());
  }
  const std::size_t B = texts.size();
  // Row-major, B rows of L. The zeros left over are padding, and mask 0 marks them as such. Texts
  // of 3 and 5 ids give L = 5: row 1 starts at index 5 and row 0 has the mask 1 1 1 0 0. The types
  // stay 0 because each text is a single segment.
  std::vector<std::int64_t> ids(B * L, 0), mask(B * L, 0), types(B * L, 0);
  for (std::size_t i = 0; i < B; ++i) {
    for (std::size_t j = 0; j < tokens[i].size(); ++j) {
      ids[i * L + j] = tokens[i][j];
      mask[i * L + j] = 1;
    }
  }
  const std::vector<std::int64_t> shape{static_cast<std::int64_t>(B), static_cast<std::int64_t>(L)};
  auto ids_t = onnx::Value::tensor_i64(std::move(ids), shape);
  if (!ids_t) return std::unexpected(ids_t.error().message);
  auto mask_t = onnx::Value::tensor_i64(std::move(mask), shape);
  if (!mask_t) return std::unexpected(mask_t.error().message);
  auto types_t = onnx::Value::tensor_i64(std::move(types), shape);
  if (!types_t) return std::unexpected(types_t.error().message);
  if (session_.outputs().empty()) return std::unexpected("embedding model has no output");

  auto out = session_.run(
      {{"input_ids", &*ids_t}, {"attention_mask", &*mask_t}, {"token_type_ids", &*types_t}},
      {std::string_view(session_.outputs()[0].name)});
  if (!out) return std::unexpected(out.error().message);
  auto out_shape = (*out)[0].shape();
  if (!out_shape) return std::unexpected(out_shape.error().message);
  auto values = (*out)[0].view<float>();
  if (!values) return std::unexpected(values.error().message);
  const auto& s = *out_shape;
  // The pointer arithmetic below relies on these sizes, so they are checked first. The token count
  // is taken from the output and need not equal L.
  if (s.size() != 3 || s[0] != static_cast<std::int64_t>(B) || s[1] < 1 || s[2] < 1) {
    return std::unexpected(
        fmt::format("embedding output has shape [{}]; expected [{}, tokens, dimensions]",
                    fmt::join(s, ", "), B));
  }
  const auto tokens_out = static_cast<std::size_t>(s[1]);
  const auto dims = static_cast<std::size_t>(s[2]);

  std::vector<std::vector<float>> result;
  result.reserve(B);
  for (std::size_t i = 0; i < B; ++i) {
    // Skips i whole texts and lands on token 0 of text i. With 9 tokens and 384 dimensions, text 2
    // starts at 2 * 9 * 384 = 6912.
    const float* first = values->data() + i * tokens_out * dims;
    std::vector<float> v(first, first + dims);
    float sum = 0.0f;
    for (float x : v) sum += x * x;
    float norm = std::sqrt(sum);
    // The floor avoids a division by zero, so an all-zero vector stays zero. The negated
    // comparison is also true for NaN.
    if (!(norm > 1e-9f)) norm = 1e-9f;
    for (float& x : v) x /= norm;
    result.push_back(std::move(v));
  }
  return result;
}

}  // namespace quill::engine::embed
