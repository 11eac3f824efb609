// The messages the meeting capture sends to the transcript-cleanup task.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "util/channel.h"

namespace quill::notes::cleanup {

// A meeting starts: drop any batch held for an earlier one.
struct Start {
  std::int64_t note_id = 0;
  bool local_only = false;
};
// A line just saved in the store.
struct Line {
  std::int64_t id = 0;
  std::int64_t note_id = 0;
  std::string stream;  // "mic" or "system"
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text;
  float confidence = 0;
};
// Clean what is held now, then write the meeting's notes.
struct Stop {
  std::int64_t note_id = 0;
};
// Forget the meeting's lines without cleaning them and without notes.
struct Discard {
  std::int64_t note_id = 0;
};
using Msg = std::variant<Start, Line, Stop, Discard>;

using CleanupTx = util::Sender<Msg>;
using CleanupRx = util::Receiver<Msg>;

}  // namespace quill::notes::cleanup
