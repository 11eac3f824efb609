/*
 * Words from the blocks collect in one buffer, words_, which is copied out as a passage when add
 * decides to end it. new_words_ counts the words no passage holds yet, so a buffer of carried
 * words alone is not emitted again. body_words_ counts the new words from outside headings, so a
 * page change cannot part a heading from its body.
 */
#include "knowledge/passages.h"

#include "knowledge/utf8.h"

namespace quill::knowledge {

void PassageBuilder::append_chunk() {
  std::string text;
  for (const auto& w : words_) {
    if (!text.empty()) text.push_back(' ');
    text.append(w);
  }
  chunks_.push_back(Chunk{std::move(text), section_, page_});
}

void PassageBuilder::close(std::size_t keep) {
  if (new_words_ > 0) append_chunk();
  if (words_.size() > keep)
    words_.erase(words_.begin(), words_.end() - static_cast<std::ptrdiff_t>(keep));
  new_words_ = 0;
  body_words_ = 0;
}

void PassageBuilder::add(const TextBlock& block) {
  const auto words = split_words(block.text);
  if (block.heading) {
    close(0);
    section_ = join_words(block.text);
  } else if (body_words_ > 0 && block.page != page_) {
    close(PASSAGE_CARRY_WORDS);
  } else if (words_.size() >= PASSAGE_SOFT_WORDS &&
             words_.size() + words.size() > PASSAGE_MAX_WORDS) {
    close(PASSAGE_CARRY_WORDS);
  }
  for (auto word : words) {
    // A long block is cut midway: of 600 words the first 250 are emitted, 25 stay, and the next
    // passage runs from word 226 to 475.
    if (words_.size() == PASSAGE_MAX_WORDS) {
      if (new_words_ > 0) append_chunk();
      words_.erase(words_.begin(), words_.end() - static_cast<std::ptrdiff_t>(PASSAGE_CARRY_WORDS));
      new_words_ = 0;
      body_words_ = 0;
      page_ = block.page;
    } else if (new_words_ == 0 || (body_words_ == 0 && !block.heading)) {
      // The page is that of the first new word, except that a heading's page gives way to that of
      // the first body word.
      page_ = block.page;
    }
    words_.emplace_back(word);
    ++new_words_;
    if (!block.heading) ++body_words_;
  }
}

std::vector<Chunk> PassageBuilder::finish() {
  close(0);
  return std::move(chunks_);
}

std::vector<Chunk> build_passages(const std::vector<TextBlock>& blocks) {
  PassageBuilder builder;
  for (const auto& b : blocks) builder.add(b);
  return builder.finish();
}

}  // namespace quill::knowledge
