#include "dictation/bar_events.h"

#include <string>

#include "dictation/dictation_log.h"
#include "platform/overlay.h"
#include "util/log.h"

namespace quill::dictation {

std::vector<shell::ListenerId> listen_bar_events(shell::App& app, VoiceBar& bar,
                                                 EventSender dictation, BarAnswers answers) {
  const std::string from(BAR_WINDOW);
  std::vector<shell::ListenerId> ids;
  ids.push_back(app.listen_from(from, "voice-bar-dictate", [dictation](const util::Json&) {
    send(dictation, Event::BarClick{});
  }));
  ids.push_back(app.listen_from(from, "voice-bar-cancel", [dictation](const util::Json&) {
    send(dictation, Event::BarCancel{});
  }));
  ids.push_back(app.listen_from(from, "voice-bar-ready", [&app, &bar](const util::Json&) {
    // The page listens now: what was held for it goes out, then the state as it is.
    platform::overlay::on_ready(app, util::Json(std::string(BAR_WINDOW)));
    const auto [shown, reason] = bar.with_bar([](Bar& b) { return std::pair{b.shown, b.reason}; });
    if (shown == BarState::voice_unavailable && reason)
      (void)platform::overlay::send(app, BAR_WINDOW, "voice-bar-reason", *reason);
    if (auto sent = platform::overlay::send(app, BAR_WINDOW, "voice-bar",
                                            std::string(wire_name(shown)));
        !sent)
      log()->warn("voice bar: state not sent again: {}", sent.error());
    // The state clears the page's hover: the hover watcher tells it again after the state.
    bar.tell_shown();
  }));
  ids.push_back(app.listen_from(from, "voice-bar-unpasted-close", [&bar](const util::Json&) {
    // Only the card that is still shown is closed; a later state stays.
    bar.clear_bar_notice(BarState::unpasted);
  }));
  ids.push_back(app.listen_from(
      from, "voice-bar-remember-answer", [remember = answers.remember](const util::Json& payload) {
        // Only the exact payload true accepts; false, a text or null decline.
        if (!remember) return;
        remember(payload.is_boolean() && payload.get<bool>());
      }));
  return ids;
}

}  // namespace quill::dictation
