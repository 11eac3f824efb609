// The core's side of the voice bar's events: the bar's page asks for a dictation, a cancel, the
// current state again, the end of the unpasted card, or answers a correction offer. Each is
// accepted only when the page of the window "voicebar" emitted it; the same event from any other
// window (or from the core itself) is ignored.
#pragma once

#include <functional>
#include <vector>

#include "dictation/bar.h"
#include "dictation/event.h"
#include "shell/shell.h"

namespace quill::dictation {

inline constexpr std::string_view BAR_WINDOW = "voicebar";

struct BarAnswers {
  // "voice-bar-remember-answer": true (the payload exactly true) adds the offered correction
  // to the dictionary, false (any other payload) declines it. Unset while nothing offers
  // corrections.
  std::function<void(bool)> remember;
};

// Registers the listeners; returns their ids.
std::vector<shell::ListenerId> listen_bar_events(shell::App& app, VoiceBar& bar,
                                                 EventSender dictation, BarAnswers answers = {});

}  // namespace quill::dictation
