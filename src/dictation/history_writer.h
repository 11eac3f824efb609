// Saving a finished dictation in the dictation history: the row and its day's totals in one
// transaction, and the one-time "dictation-history-first" notice once the history holds
// something.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "dictation/os.h"
#include "store/history.h"
#include "util/clock.h"

namespace quill::dictation {

// True when the file did not exist, after trying to create it empty (a failed write is logged
// and still answers true); false when it exists.
bool mark_once(const std::filesystem::path& path);

class HistoryWriter {
 public:
  // `store`: the shared history, none when the program runs without one. `marker`: the
  // "dictation-history-noticed" file; `notice` sends "dictation-history-first".
  HistoryWriter(history::HistoryHandle store, std::filesystem::path marker,
                std::function<void()> notice, const util::Clock& clock = util::system_clock());

  // The new row's id; none when nothing was saved (no store, or the save failed and left both
  // tables as they were).
  std::optional<std::int64_t> save(const NewDictation& dictation);
  // A polish (or its undo) changed the row's text: the text and its word count are replaced,
  // and the first recognised text stays as what was heard. Nothing without a store.
  void polished(std::int64_t id, std::string_view text);

 private:
  history::HistoryHandle store_;
  std::filesystem::path marker_;
  std::function<void()> notice_;
  const util::Clock& clock_;
};

}  // namespace quill::dictation
