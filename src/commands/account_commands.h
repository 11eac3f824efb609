// The sign-in and account commands: e-mail codes, Google in the browser, who is signed in,
// signing out and deleting the account. The sign-in itself is AuthState's; these shape what the
// sign-in screens read. Every body blocks (network, credential store), so the arms run them on
// the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "cloud/api.h"
#include "cloud/auth.h"
#include "shell/shell.h"
#include "util/clock.h"

namespace quill::commands {

// A sign-in no older than this may delete the account.
inline constexpr std::int64_t FRESH_SIGN_IN_SECONDS = 540;
inline constexpr std::chrono::seconds ACCOUNT_DELETE_TIMEOUT{15};
inline constexpr std::chrono::milliseconds CLIPBOARD_READ_LIMIT{300};
inline constexpr const char* SIGN_IN_AGAIN = "SIGN_IN_AGAIN";
inline constexpr const char* DELETE_FAILED = "Couldn't delete your account. Try again.";

// {"authenticated":false}, or {"authenticated":true,"user":{...},"emailAccount":bool}, as
// compact JSON text.
std::string auth_state_text(cloud::AuthState& auth);

// Starts a read of the clipboard's text and calls `done` once with it (none when the clipboard
// holds no text or can't be read). `done` may be called from any thread, and late.
using ClipboardRead = std::function<void(std::function<void(std::optional<std::string>)> done)>;

// The awaited code found on the clipboard, or none. Nothing is read while no code is awaited;
// a read that takes longer than `limit` (by `clock`) gives none.
std::optional<std::string> clipboard_sign_in_code(cloud::AuthState& auth, const ClipboardRead& read,
                                                  util::Clock& clock,
                                                  std::chrono::milliseconds limit =
                                                      CLIPBOARD_READ_LIMIT);

// The clipboard of the running program, read on the main thread.
ClipboardRead gtk_clipboard_read(shell::App& app);

// Deletes the account at the cloud after a fresh sign-in, then signs out (the revoke waited
// for). "SIGN_IN_AGAIN" without sending anything when the sign-in is older than 540 s.
std::expected<void, std::string> delete_account(cloud::AuthState& auth, const cloud::Api& api);

void arm_send_sign_in_code(shell::App& app, shell::CommandCall& call);
void arm_resend_sign_in_code(shell::App& app, shell::CommandCall& call);
void arm_verify_sign_in_code(shell::App& app, shell::CommandCall& call);
void arm_sign_in_code_length(shell::App& app, shell::CommandCall& call);
void arm_clipboard_sign_in_code(shell::App& app, shell::CommandCall& call);
void arm_start_login(shell::App& app, shell::CommandCall& call);
void arm_sign_out(shell::App& app, shell::CommandCall& call);
void arm_get_auth_state(shell::App& app, shell::CommandCall& call);
void arm_delete_account(shell::App& app, shell::CommandCall& call);

}  // namespace quill::commands
