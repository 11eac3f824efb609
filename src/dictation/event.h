// The dictation channel: everything that wants something of dictation sends one Event to the
// dictation worker, which takes them one at a time. Senders never wait; a send after the worker
// has ended is dropped without notice.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/engine.h"
#include "util/channel.h"

namespace quill::dictation {

// Set while a dictation is in progress (by the dictation worker); call detection reads it once
// per poll.
inline std::atomic<bool> LISTENING{false};

// A snippet: saying the trigger (alone) pastes the text.
struct Snippet {
  std::string trigger;
  std::string text;
  bool operator==(const Snippet&) const = default;
};

namespace event {
struct Press {};
// The dictate key came up. Where the desktop tells a held key only by its repeats (GNOME's own
// custom shortcuts) the release may say more than that.
struct Release {
  enum class How {
    up,       // let go, as a keyboard tells it
    tap,      // it came up before its key repeat could show a hold: a tap, however long ago it
              // went down (the end is known only once the repeat didn't come)
    unheard,  // it went where Quill can't hear it (an X11 window's hold whose keyboard went to a
              // Wayland window): held on, it ends as the user ends it, not here
  };
  How how = How::up;
};
struct BarClick {};
struct BarHover {
  bool hovered = false;
};
struct BarCancel {};
// Signed 16-bit mono samples at the microphone's own rate; may be empty (audio arrived, nothing
// to add).
struct Audio {
  std::vector<std::int16_t> samples;
};
// The engine dictation is to use; none while no engine is available.
struct EngineChanged {
  std::optional<engine::Engine> engine;
};
struct SignInLoaded {};
struct Woke {};
struct Esc {};
struct PasteLast {};
struct PasteText {
  std::string text;
};
struct PolishLast {};
struct PolishSelection {};
struct UndoPolish {};
struct RetryPolish {};
struct PolishSettings {
  bool cloud = false;
  bool automatic = false;
  bool selection = true;
};
struct Language {
  std::string code;
};
struct Snippets {
  std::vector<Snippet> snippets;
};
// One style code per category: messages, workChat, email, other (see style.h).
struct Style {
  std::array<std::uint8_t, 4> codes{3, 3, 3, 3};
};
struct Cues {
  bool sounds = false;
  bool mute = false;
};
struct DictionaryChanged {
  std::vector<std::string> words;
};
struct History {
  std::vector<std::string> excluded;
  bool save = true;
};

// The microphone's stream failed (its error callback; the sound server went away, say): the
// worker learns of it even while it sleeps between presses.
struct MicFailed {};

// The dictate shortcut pressed where its release can't be known (a desktop shortcut that runs a
// command): starts dictation hands-free, as a double tap does, or ends the one running.
struct Toggle {};

using Variant = std::variant<Press, Release, BarClick, BarHover, BarCancel, Audio, EngineChanged,
                             SignInLoaded, Woke, Esc, PasteLast, PasteText, PolishLast,
                             PolishSelection, UndoPolish, RetryPolish, PolishSettings, Language,
                             Snippets, Style, Cues, DictionaryChanged, History, MicFailed, Toggle>;
}  // namespace event

// One message of the dictation channel: a std::variant of the 25 kinds above, which are also
// reachable as Event::Press, Event::Audio, ...
struct Event : event::Variant {
  using event::Variant::Variant;

  using Press = event::Press;
  using Release = event::Release;
  using BarClick = event::BarClick;
  using BarHover = event::BarHover;
  using BarCancel = event::BarCancel;
  using Audio = event::Audio;
  using EngineChanged = event::EngineChanged;
  using SignInLoaded = event::SignInLoaded;
  using Woke = event::Woke;
  using Esc = event::Esc;
  using PasteLast = event::PasteLast;
  using PasteText = event::PasteText;
  using PolishLast = event::PolishLast;
  using PolishSelection = event::PolishSelection;
  using UndoPolish = event::UndoPolish;
  using RetryPolish = event::RetryPolish;
  using PolishSettings = event::PolishSettings;
  using Language = event::Language;
  using Snippets = event::Snippets;
  using Style = event::Style;
  using Cues = event::Cues;
  using DictionaryChanged = event::DictionaryChanged;
  using History = event::History;
  using MicFailed = event::MicFailed;
  using Toggle = event::Toggle;
};

using EventSender = util::Sender<Event>;
using EventReceiver = util::Receiver<Event>;

// The dictation channel: unbounded, many senders, one receiver (the worker).
inline std::pair<EventSender, EventReceiver> make_channel() { return util::make_channel<Event>(); }

// Sends and forgets: a channel whose worker has ended drops the event silently.
inline void send(const EventSender& sender, Event event) { (void)sender.send(std::move(event)); }

}  // namespace quill::dictation
