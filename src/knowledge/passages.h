// Cutting a document's text blocks into passages of at most 250 words: headings become the
// section of every passage after them, a passage ends at a heading, at a page change or when it
// grows too long, and one ended for length or a page change hands its last 25 words on to the
// next.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/extract.h"

namespace quill::knowledge {

inline constexpr std::size_t PASSAGE_MAX_WORDS = 250;
inline constexpr std::size_t PASSAGE_SOFT_WORDS = 150;
inline constexpr std::size_t PASSAGE_CARRY_WORDS = 25;

struct Chunk {
  std::string text;
  std::optional<std::string> section;
  std::optional<std::uint32_t> page;
  bool operator==(const Chunk&) const = default;
};

class PassageBuilder {
 public:
  void add(const TextBlock& block);
  // Ends the passage being built, keeping its last `keep` words for the next one.
  void close(std::size_t keep);
  // Closes the last passage and hands over all of them.
  std::vector<Chunk> finish();

 private:
  void append_chunk();

  std::vector<Chunk> chunks_;
  std::vector<std::string> words_;
  std::optional<std::string> section_;
  std::optional<std::uint32_t> page_;
  std::size_t new_words_ = 0;
  std::size_t body_words_ = 0;
};

std::vector<Chunk> build_passages(const std::vector<TextBlock>& blocks);

}  // namespace quill::knowledge
