// The meeting microphone: one thread per open microphone that opens the chosen input in its own
// format (no voice processing), turns every block into 24 kHz mono 16-bit samples and sends them
// to the meeting controller as MicAudio, at least 1,200 samples a message. At most one is
// registered at a time, in MIC; a move opens the new one first and drops the old one after.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "capture/mic_choice.h"
#include "capture/notes.h"
#include "util/channel.h"
#include "util/clock.h"

namespace quill::notes_mic {

struct Choice {
  std::vector<mic_choice::Device> devices;
  std::optional<std::string> chosen;
};

// The handle of one running microphone thread. Dropping it closes the stop channel, and the
// thread then closes the device; the drop never waits for the thread.
struct NotesMic {
  util::Sender<std::monostate> stop_tx;  // nothing is sent: only its closing counts
  std::vector<mic_choice::Device> devices;
  std::optional<std::string> chosen;
  std::shared_ptr<std::atomic<bool>> failed;  // set by a stream error, never reset
  notes::NotesTx tx;  // where its audio goes; a move sends the new one's there too
};

struct MicSlot {
  std::mutex mutex;
  std::optional<NotesMic> mic;
  std::uint64_t generation = 0;  // every close adds 1
  std::uint64_t moves = 0;       // every move that put a new microphone in place adds 1
  // Held for the whole of a move, whoever asks for it (the controller's follow, the page's
  // reopen): one move at a time, so two never open a microphone each for the same reason.
  std::mutex moving;
  std::atomic<int> waiting{0};  // moves waiting for their turn
};
inline MicSlot MIC;

// How long an open waits for its thread before it gives up.
inline constexpr auto OPEN_BOUND = std::chrono::seconds(10);
inline constexpr const char* OPEN_TIMED_OUT = "The microphone didn't open within 10 seconds.";

// Opens a microphone on a thread of its own; blocks until the thread reports (at most
// OPEN_BOUND by `clock`; a thread that reports later closes its own device).
std::expected<NotesMic, std::string> spawn(Choice choice, notes::NotesTx tx,
                                           util::Clock& clock = util::system_clock());

// Why a move is due: "reopen asked", "stream error", "inputs changed", "pick changed", or none.
std::optional<std::string> why_move(bool force, bool failed, const Choice& current,
                                    const Choice& next);

// The commands. They block on devices: run them on the blocking pool. A move waits for one under
// way to end and then looks again at what is open; a forced one that waited takes that move as
// its own when it put a new microphone in place.
std::expected<void, std::string> open_notes_mic(const std::string& chosen,
                                                const notes::NotesTx& tx);
std::expected<bool, std::string> reopen_notes_mic(const std::string& chosen, bool force,
                                                  const notes::NotesTx& tx);
// The meeting controller's own follow while a recording runs: the move of reopen_notes_mic
// without force, by the stored pick, the new microphone sending where the open one sends.
std::expected<bool, std::string> follow_notes_mic();
std::expected<void, std::string> check_mic(const std::optional<std::string>& chosen);
// The microphone permission as the permission rows read it (the platform's status: 0 not asked,
// 3 allowed, anything else refused). Where the platform grants access without asking (Linux),
// access is whether the default microphone opens: it is opened and closed again, unless a
// recording's microphone is open already. Blocks on devices.
std::int32_t mic_access();
void close_notes_mic();
void notes_mic_reopened(const notes::NotesTx& tx);

// The clock of the open's wait (tests); null goes back to the system clock.
void set_clock(util::Clock* clock);

}  // namespace quill::notes_mic
