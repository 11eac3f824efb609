// The meeting controller's channel and the process-wide markers of a recording.
//
// Every request about meetings (start, stop, microphone audio, pause, mute, bookmarks, the quick
// voice note) reaches the one controller thread as a notes::Msg over NotesTx; only the markers
// below are readable from other threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/channel.h"

namespace quill::notes {

// What a start or a stop answers: the note id, or a sentence for the user.
using IdReply = std::expected<std::int64_t, std::string>;

// The answer of the quick-note toggle.
struct QuickNoteReply {
  enum class Kind { Started, Stopped, Ignored };
  Kind kind = Kind::Ignored;
  std::int64_t note_id = 0;  // for Started and Stopped
  bool operator==(const QuickNoteReply&) const = default;
};
using QuickReply = std::expected<QuickNoteReply, std::string>;

namespace msg {
struct Start {
  std::optional<std::int64_t> note_id;
  util::OneShotSender<IdReply> reply;
  bool local_only = false;
};
// Microphone audio: mono, signed 16-bit, 24,000 samples a second.
struct MicAudio {
  std::vector<std::int16_t> samples;
};
struct Pause {};
struct Resume {};
struct MuteToggle {};
struct MicReopened {};
struct Bookmark {};
struct Keep {};
struct CallEnded {};
struct Stop {
  util::OneShotSender<IdReply> reply;
};
struct QuickNoteToggle {
  util::OneShotSender<QuickReply> reply;
  bool other_live = false;
  bool local_only = false;
};
struct DiscardQuickNote {};
// Cloud was switched off: the running meeting stays on the machine from now on.
struct CloudChanged {};
}  // namespace msg

using Msg = std::variant<msg::Start, msg::MicAudio, msg::Pause, msg::Resume, msg::MuteToggle,
                         msg::MicReopened, msg::Bookmark, msg::Keep, msg::CallEnded, msg::Stop,
                         msg::QuickNoteToggle, msg::DiscardQuickNote, msg::CloudChanged>;

// The sending end of the controller's channel; registered in the shell's state registry.
using NotesTx = util::Sender<Msg>;
using NotesRx = util::Receiver<Msg>;

// Shorthand for the microphone's message.
inline Msg MicAudio(std::vector<std::int16_t> samples) { return msg::MicAudio{std::move(samples)}; }

// ---------------------------------------------------------------------------------------------
// The notes whose recording or finishing is in progress.

// A copy of the list (in list order).
std::vector<std::int64_t> busy_ids();
bool busy_any();

// Holds one note id in the list while it lives; dropping it removes the first equal entry (the
// last entry takes its place).
class Busy {
 public:
  explicit Busy(std::int64_t note_id);
  Busy(Busy&& other) noexcept;
  Busy& operator=(Busy&& other) noexcept;
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
  ~Busy();
  std::int64_t note_id() const { return id_; }
  // Drops the entry now.
  void release();

 private:
  std::int64_t id_ = 0;
  bool held_ = false;
};

// The process-wide view of the list, named as the other subsystems know it.
struct BusyList {
  std::vector<std::int64_t> ids() const { return busy_ids(); }
  bool any() const { return busy_any(); }
  bool contains(std::int64_t id) const;
};
inline constexpr BusyList BUSY{};

// The note finishers still running. A finisher lets its note's busy entry go before its last
// steps (the notice, the tray, the retries of what a full disk left undone), so a note that is no
// longer busy may still have its finisher at work.
inline std::atomic<int> FINISHERS{0};

// Set while a meeting (not a quick voice note) records; read by the tray, call detection and
// dictation.
inline std::atomic<bool> RECORDING{false};
// Set while a meeting microphone is open or being opened.
inline std::atomic<bool> NOTES_MIC{false};

}  // namespace quill::notes
