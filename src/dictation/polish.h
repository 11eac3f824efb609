// The cloud polish of dictated text: one authorised POST to "/v1/notes/polish" with the text,
// the speech length and the leading dictionary entries, and the warm-up request sent when a press
// starts. Every failure comes back as a reason; callers keep the unpolished text.
#pragma once

#include <cstdint>
#include <string_view>

#include "dictation/os.h"
#include "net/http.h"

namespace quill::shell {
class App;
}

namespace quill::ai::notes_cleanup {

inline constexpr std::string_view POLISH_PATH = "/v1/notes/polish";

// Blocks on the network (run it on the runtime). `stop` abandons the request when set.
dictation::PolishResult polish(shell::App& app, std::string_view text, std::uint64_t audio_ms,
                               bool selection, net::StopFlag stop = {});

// The warm-up request: {"warm": true}, its outcome only logged.
void warm_polish(shell::App& app);

}  // namespace quill::ai::notes_cleanup
