/*
 * Runs the core's side of the panel that shows a finished polish. Outward, show_card gets the
 * window, sends it the card as JSON, places it if it was hidden and shows it. Inward, listen hands
 * each payload from the panel's page to on_action, which lets parse_action turn it into a typed
 * action or reject it, and then carries it out. Undo and retry are passed on as events to the
 * dictation channel; the other actions are done here, on the window, the clipboard, the history or
 * the main window.
 */
#include "dictation/polish_changes.h"

#include <cmath>

#include "dictation/dictation_log.h"
#include "platform/main_window.h"
#include "platform/overlay.h"
#include "platform/window_utils.h"
#include "store/history.h"
#include "store/shared_store.h"
#include "util/log.h"

namespace quill::dictation {

using namespace std::chrono_literals;

util::Json card_json(const ChangesCard& card) {
  util::Json j = util::Json::object();
  j["heard"] = card.heard;
  j["polished"] = card.polished;
  // The key is present even without a row, as null, so the page can tell a selection from a
  // dictation.
  j["id"] = card.id ? util::Json(*card.id) : util::Json(nullptr);
  return j;
}

namespace polish_changes {
namespace {

// Accepts numbers stored as integers and nothing else: 1.0 and "1" both give none, where a plain
// conversion would accept the first.
std::optional<std::int64_t> integer(const util::Json& j) {
  if (j.is_number_integer()) return j.get<std::int64_t>();
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

// The right and bottom edges are outside, so on monitors side by side a point on the seam belongs
// to one of them: a monitor at 0 with width 1920 holds x from 0 to 1919.
bool contains(const shell::Monitor& m, shell::Point p) {
  return p.x >= m.position.x && p.y >= m.position.y && p.x < m.position.x + m.size.width &&
         p.y < m.position.y + m.size.height;
}

}  // namespace

// Checks all the fields an action needs before building it, so on_action can use them without
// further tests. Kinds are compared exactly, and additional fields are ignored.
std::optional<Action> parse_action(const util::Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto kind_it = payload.find("kind");
  if (kind_it == payload.end() || !kind_it->is_string()) return std::nullopt;
  const auto kind = kind_it->get<std::string>();
  if (kind == "close") return action::Close{};
  if (kind == "configure") return action::Configure{};
  if (kind == "undo") return action::Undo{};
  if (kind == "retry") return action::Retry{};
  if (kind == "copy") {
    auto t = payload.find("text");
    if (t == payload.end() || !t->is_string()) return std::nullopt;
    return action::Copy{t->get<std::string>()};
  }
  if (kind == "size") {
    auto p = payload.find("panel");
    if (p == payload.end() || !p->is_boolean()) return std::nullopt;
    return action::Size{p->get<bool>()};
  }
  if (kind == "rate") {
    auto id_it = payload.find("id");
    auto r_it = payload.find("rating");
    if (id_it == payload.end() || r_it == payload.end()) return std::nullopt;
    auto id = integer(*id_it);
    if (!id) return std::nullopt;
    // Null takes a rating back; a missing "rating" was already refused above, so an incomplete
    // payload can't clear one.
    if (r_it->is_null()) return action::Rate{*id, std::nullopt};
    auto rating = integer(*r_it);
    if (!rating || (*rating != 1 && *rating != -1)) return std::nullopt;
    return action::Rate{*id, rating};
  }
  return std::nullopt;
}

// The size and the gap are in points and are scaled, while the work area is already in pixels. The
// 240 by 64 pill at scale 2 on a 2880 by 1800 work area at the origin becomes 480 by 128 and lands
// at x = (2880 - 480) / 2 = 1200 and y = 1800 - 128 - 32 = 1640.
shell::Point place_on(const shell::Monitor& m, shell::Size points, double scale) {
  const double w = points.width * scale;
  const double h = points.height * scale;
  const double x = m.work_position.x + (m.work_size.width - w) / 2.0;
  const double y = m.work_position.y + m.work_size.height - h - BOTTOM_GAP * scale;
  return {static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))};
}

void place(shell::App& app, shell::Window& window, shell::Size points) {
  (void)window.set_size(points.width, points.height);
  const auto info = window.info();
  double scale = info.scale_factor;
  // A zero, negative or non-finite scale would give a useless position, so it counts as 1.
  if (!std::isfinite(scale) || scale <= 0) scale = 1.0;
  // The monitor the window is on: the one holding its centre, else its top-left corner.
  const shell::Point centre{info.outer_position.x + info.outer_size.width / 2,
                            info.outer_position.y + info.outer_size.height / 2};
  // The centre decides for a window that straddles two monitors: 240 pixels wide at x = 1800, its
  // centre is at 1920, which is past a first monitor of width 1920. The corner is tried when no
  // monitor holds the centre.
  std::optional<shell::Monitor> on;
  for (const auto& m : app.monitors())
    if (contains(m, centre)) {
      on = m;
      break;
    }
  if (!on)
    for (const auto& m : app.monitors())
      if (contains(m, info.outer_position)) {
        on = m;
        break;
      }
  if (!on) return;
  const auto at = place_on(*on, points, scale);
  (void)window.set_position(at.x, at.y);
}

void show_card(shell::App& app, const ChangesCard& card, util::Clock& clock) {
  auto window = platform::overlay::ensure(app, LABEL, clock);
  if (!window) {
    log()->warn("polish changes: no panel, card dropped: {}", window.error());
    return;
  }
  (void)platform::overlay::send(app, LABEL, CARD_EVENT, card_json(card));
  // A panel already open keeps its size.
  if (!(*window)->is_visible()) place(app, **window, PILL);
  // Comes last, so a window that was hidden already has its card, size and place when it appears.
  platform::window_utils::show_without_focus(app, *window);
}

void on_action(shell::App& app, const util::Json& payload, const ActionDeps& deps) {
  auto parsed = parse_action(payload);
  if (!parsed) return;
  // May be empty; the size action, which is the one that uses it, tests it first.
  auto window = app.get_window(LABEL);
  auto hide = [&] { platform::overlay::close(app, LABEL); };
  std::visit(
      [&](auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, action::Size>) {
          // Places the window again after the change of size, so the bottom gap stays the same
          // when the pill grows into the panel.
          if (window) place(app, *window, a.panel ? PANEL : PILL);
        } else if constexpr (std::is_same_v<T, action::Close>) {
          hide();
        } else if constexpr (std::is_same_v<T, action::Copy>) {
          if (!deps.write_clipboard_text) return;
          if (deps.write_clipboard_text(a.text)) return;
          // A failed write is tried once more after a short pause, which blocks the caller; the
          // warning appears when both attempts failed. The clock must not be null here.
          deps.clock->sleep_for(50ms);
          if (!deps.write_clipboard_text(a.text)) log()->warn("polish changes: copy failed");
        } else if constexpr (std::is_same_v<T, action::Undo>) {
          hide();
          send(deps.sender, Event::UndoPolish{});
        } else if constexpr (std::is_same_v<T, action::Retry>) {
          // The panel stays open, unlike with undo.
          send(deps.sender, Event::RetryPolish{});
        } else if constexpr (std::is_same_v<T, action::Rate>) {
          // Without a history in the application state the rating is dropped silently. The write
          // runs inside with, on the shared store.
          auto store = app.state<store::SharedStore<history::History>>();
          if (!store) return;
          auto r =
              store->with([&](history::History& h) { return h.set_polish_rating(a.id, a.rating); });
          if (!r) log()->warn("polish changes: rating not saved: {}", r.error().text());
        } else if constexpr (std::is_same_v<T, action::Configure>) {
          hide();
          platform::main_window::show_main(app);
          app.emit("tray-action", "settings-polish");
        }
      },
      *parsed);
}

// The listener keeps a reference to app, so app must outlive it; the dependencies are moved into
// the listener and live as long as it does.
shell::ListenerId listen(shell::App& app, ActionDeps deps) {
  // Only the panel's own page may act on the user's clipboard, history and dictation.
  return app.listen_from(
      std::string(LABEL), std::string(ACTION_EVENT),
      [&app, deps = std::move(deps)](const util::Json& payload) { on_action(app, payload, deps); });
}

}  // namespace polish_changes
}  // namespace quill::dictation
