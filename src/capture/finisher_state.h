// Process-wide state of finished notes: the keep window of a too-short note and the note during
// which live answers were started.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "util/channel.h"

namespace quill::notes {

struct KeepWait {
  std::mutex mutex;
  std::optional<std::int64_t> note_id;
  util::Sender<bool> tx;
};
KeepWait& keep_wait();

// 0: none.
std::atomic<std::int64_t>& live_answers();

}  // namespace quill::notes
