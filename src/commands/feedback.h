// The command module's own traffic with the cloud API: written feedback, and the authorised
// request routine with the refusal object that the sharing commands answer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/api.h"
#include "cloud/auth.h"
#include "cloud/shares.h"
#include "shell/shell.h"
#include "util/json.h"

namespace quill::commands {

inline constexpr std::size_t FEEDBACK_MAX_CHARS = 2000;
inline constexpr const char* FEEDBACK_EMPTY = "Write your feedback first.";
inline constexpr const char* FEEDBACK_TOO_LONG = "Feedback can be at most 2,000 characters.";
inline constexpr const char* NOT_SENT = "NOT_SENT";

// What a failed send answers, from the HTTP status (0 without a reply) and the reply's "error"
// text (empty when none): the server's sentence only from a 400 or 429.
std::string feedback_refusal(std::uint16_t status, std::string_view message);

// {"text", "appVersion", "os"}; the text is trimmed by the caller.
util::Json feedback_body(std::string_view text);

// Checks the text, then posts it to "/v1/feedback" with the user's token (15 s).
std::expected<void, std::string> send_feedback(cloud::AuthState& auth, const cloud::Api& api,
                                               std::string_view text);

// One authorised request under the API base (15 s); the routine the sharing commands use.
// Without a token it fails with status 0 and {"code": "signedOut"} when the user is known to be
// signed out, else with status 0 and null.
std::expected<util::Json, cloud::ShareFailure> api_call(cloud::AuthState& auth,
                                                        const cloud::Api& api,
                                                        std::string_view method,
                                                        const std::string& path,
                                                        const std::optional<util::Json>& body);
// The refusal object of a failed call: {"code": ...}.
using cloud::shares::refusal;

void arm_send_feedback(shell::App& app, shell::CommandCall& call);

}  // namespace quill::commands
