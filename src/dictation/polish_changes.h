// The polish-changes panel: after a polish replaced text in another application, the small
// "polishchanges" overlay shows what was heard and what it became, and sends back what the user
// wants done about it (copy, put back, polish again, rate, configure, pill or panel size). The
// core sends the card, places the window and carries the actions out; undo and retry go to the
// dictation worker, which alone writes its state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <sys/types.h>

#include "dictation/event.h"
#include "shell/shell.h"
#include "util/clock.h"
#include "util/json.h"

namespace quill::dictation {

// The payload of "polish-changes".
struct ChangesCard {
  std::string heard;
  std::string polished;
  std::optional<std::int64_t> id;  // the dictation's history row; none for a selection
  bool operator==(const ChangesCard&) const = default;
};
// {"heard", "polished", "id"} in that order; "id" null when there is none.
util::Json card_json(const ChangesCard& card);

// What the panel shows and acts on: the latest polish that replaced text.
struct LastPolish {
  std::optional<pid_t> pid;  // the application the text went into
  std::optional<std::int64_t> history_id;
  std::string heard;
  std::string polished;
  std::uint64_t audio_ms = 0;
  bool selection = false;
  bool operator==(const LastPolish&) const = default;
};

namespace polish_changes {

inline constexpr std::string_view LABEL = "polishchanges";
inline constexpr std::string_view CARD_EVENT = "polish-changes";
inline constexpr std::string_view ACTION_EVENT = "polish-changes-action";
inline constexpr shell::Size PILL{240, 64};
inline constexpr shell::Size PANEL{408, 420};
// Points between the window's bottom and the bottom of the work area.
inline constexpr int BOTTOM_GAP = 16;

namespace action {
struct Close {};
struct Configure {};
struct Copy {
  std::string text;
};
struct Undo {};
struct Retry {};
struct Rate {
  std::int64_t id = 0;
  std::optional<std::int64_t> rating;  // 1, -1, or none to take it back
};
struct Size {
  bool panel = false;
};
}  // namespace action
using Action = std::variant<action::Close, action::Configure, action::Copy, action::Undo,
                            action::Retry, action::Rate, action::Size>;

// The action of a "polish-changes-action" payload; none for anything that isn't one (an
// unknown or mis-cased kind, a missing or mistyped field, a rating other than 1, -1 or null).
std::optional<Action> parse_action(const util::Json& payload);

// The outer top-left corner (physical pixels) of a w × h point window on `monitor` at `scale`:
// centred in the work area, its bottom 16 points above the work area's bottom.
shell::Point place_on(const shell::Monitor& monitor, shell::Size points, double scale);
// Sizes the window to `points` and places it on the monitor it is on; only sized when that
// monitor can't be told.
void place(shell::App& app, shell::Window& window, shell::Size points);

// Shows a card: builds the window when needed (waiting up to 10 s on `clock`), sends the card,
// gives a hidden window the pill size and place, and shows it without taking the focus. A window
// that can't be had drops the card.
void show_card(shell::App& app, const ChangesCard& card, util::Clock& clock);

// What the actions need besides the application.
struct ActionDeps {
  EventSender sender;  // the dictation channel, for undo and retry
  // Writes plain text to the clipboard; false when it failed.
  std::function<bool(std::string_view)> write_clipboard_text;
  util::Clock* clock = &util::system_clock();
};

// The listener of "polish-changes-action": carries out one action; anything else is ignored.
void on_action(shell::App& app, const util::Json& payload, const ActionDeps& deps);
// Registers on_action for "polish-changes-action" sent by the panel's own page.
shell::ListenerId listen(shell::App& app, ActionDeps deps);

}  // namespace polish_changes
}  // namespace quill::dictation
