// The time limits and caps of the answer features. The application may register one in the state
// registry; without one these defaults hold. Tests shorten the limits.
#pragma once

#include <chrono>
#include <cstddef>

namespace quill::ai {

struct AnswerSettings {
  // The whole exchange of one question classification (or warm-up).
  std::chrono::milliseconds classify_limit{1'500};
  // The whole exchange of the screen-analysis stream.
  std::chrono::milliseconds screen_limit{90'000};
  // Bytes of the screen stream that may wait for their newline; a longer line breaks the stream.
  std::size_t stream_pending_cap = 4u << 20;
};

}  // namespace quill::ai
