// What a recording and the system-audio thread exchange: the recording's sink for the computer's
// sound output and the control messages of the thread that captures it.
#pragma once

#include <cstdint>
#include <functional>
#include <variant>
#include <vector>

#include "util/channel.h"

namespace quill::system_audio {

// Takes ownership of one buffer of little-endian signed 16-bit samples, mono, 24 kHz. Owned by
// the recording's relay; called from one thread at a time.
using Sink = std::move_only_function<void(std::vector<std::uint8_t> bytes)>;

namespace msg {
struct Start {
  Sink sink;
};
struct Stop {};
}  // namespace msg
using Msg = std::variant<msg::Start, msg::Stop>;

using Tx = util::Sender<Msg>;
using Rx = util::Receiver<Msg>;

// Starts the system-audio thread with the receiving end of its control channel. The meeting
// controller calls it once, at its own start.
using Starter = std::function<void(Rx control)>;

// A starter whose thread only drains the channel: the controller's default where no
// system-audio capture runs (and in tests that feed the sink by hand).
void drain_only(Rx control);

}  // namespace quill::system_audio
