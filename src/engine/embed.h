// The text embedder of the knowledge base: short texts to unit-length vectors with a small
// BERT-style encoder ("embed-small" in the models folder). The vector of a text is the encoder's
// output at the text's first token ("[CLS]"), normalised.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/onnx/session.h"

namespace quill::engine::embed {

// Token text to id, from "vocab.txt" (the id is the line number; a later duplicate wins).
using Vocab = std::unordered_map<std::string, std::uint32_t>;

// Reads a vocabulary file; failure is "vocab: " and the I/O error's text.
std::expected<Vocab, std::string> read_vocab(const std::filesystem::path& file);

// WordPiece ids of one text: "[CLS]", at most 510 more, "[SEP]" (2 to 512 ids). Without the
// special tokens in the vocabulary the ids 100 ("[UNK]"), 101 ("[CLS]") and 102 ("[SEP]") stand in.
std::vector<std::int64_t> tokenize(const Vocab& vocab, std::string_view text);

// One embed() call at a time; the vocabulary is read-only after loading.
class Embedder {
 public:
  static std::expected<Embedder, std::string> load(const std::filesystem::path& models);

  // One unit vector per text, in input order; an empty list gives an empty list.
  std::expected<std::vector<std::vector<float>>, std::string> embed(
      std::span<const std::string> texts) const;

  const Vocab& vocab() const { return vocab_; }

 private:
  Embedder(onnx::Session session, Vocab vocab)
      : session_(std::move(session)), vocab_(std::move(vocab)) {}

  onnx::Session session_;
  Vocab vocab_;
};

}  // namespace quill::engine::embed
