/*
 * Sends note requests to the cloud and turns whatever goes wrong into an LlmError. A call passes
 * through three layers: post_with handles resending, the status and the reply, send fills in
 * headers and body, and llm builds the request and attaches the token. Each attempt goes through
 * all of send again, so the cloud switch is looked at anew. backend() puts a Backend together from
 * what the app has registered.
 */
#include <chrono>

#include <fmt/format.h>

#include "ai/finalize_log.h"
#include "ai/notes_finalize.h"
#include "cloud/auth.h"
#include "shell/shell.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/runtime.h"

namespace quill::ai {

// Hands out a reference, so an injected clock has to outlive its use here.
util::Clock& CallSettings::clock_or_system() const { return clock ? *clock : util::system_clock(); }

util::Runtime& CallSettings::runtime_or_process() const {
  return runtime ? *runtime : util::runtime();
}

namespace notes_finalize {
std::string LlmError::debug() const {
  switch (kind) {
    case Kind::Offline:
      return "Offline";
    case Kind::CloudOff:
      return "CloudOff";
    case Kind::Other:
      break;
  }
  // Going through JSON adds the quotes and escapes inner ones, so the text say "hi" prints as
  // Other("say \"hi\"").
  return fmt::format("Other({})", util::to_compact(util::Json(text)));
}

// Only a failed connect counts as offline. A time-out or a broken reply means the service was
// reached, so it keeps the transport's own message.
LlmError call_error(const cloud::TransportError& failure) {
  if (failure.kind == cloud::TransportKind::connect) return LlmError::offline();
  return LlmError::other(failure.message);
}

Backend::Backend(cloud::Api api, std::string token, CallSettings settings)
    : api_(std::move(api)), token_(std::move(token)), settings_(settings) {}

// Gives nullopt both for a refused path and for a switched-off cloud; send reports the two alike
// as cloud_off.
std::optional<cloud::HttpRequest> Backend::llm(std::string_view path) const {
  auto request = api_.post_llm(path);
  if (!request) return std::nullopt;
  // authorize() refuses any address that is not the API's own over https (or a loopback address
  // a test injected), so the token can't leave for anywhere else.
  if (!api_.authorize(*request, token_)) return std::nullopt;
  return request;
}

std::expected<cloud::HttpResponse, LlmError> Backend::send(std::string_view path,
                                                           std::int64_t note_id,
                                                           std::string body) const {
  auto request = llm(path);
  if (!request) return std::unexpected(LlmError::cloud_off());
  request->header("X-Note-Id", std::to_string(note_id));
  // Set on each request, so a resend gets the full time-out again.
  request->timeout = settings_.timeout;
  request->header("Content-Type", "application/json");
  request->body = std::move(body);
  auto answer = api_.send(*request);
  if (!answer) {
    // The switch may have gone off between building and sending: nothing was sent then.
    if (!api_.cloud_enabled()) return std::unexpected(LlmError::cloud_off());
    return std::unexpected(call_error(answer.error()));
  }
  return std::move(*answer);
}

std::expected<void, LlmError> Backend::post_with(
    std::string_view path, std::int64_t note_id, std::string body,
    const std::function<bool(std::string_view)>& read) const {
  auto& clock = settings_.clock_or_system();
  const auto start = clock.now();
  // The body is copied into each attempt because send moves its parameter into the request; moving
  // it here would leave a resend with nothing to send.
  auto answer = cloud::send_with_resend([&] { return send(path, note_id, body); }, clock);
  if (!answer) return std::unexpected(std::move(answer.error()));

  const int status = answer->status;
  // A default-made value means success, so the success branch below only has to act when read
  // fails.
  std::expected<void, LlmError> outcome;
  switch (cloud::status_rung(status)) {
    // Returns at once, so an ended session logs this warning and no "took" line.
    case cloud::StatusRung::session_ended:
      log()->warn("notes: {} from {}", cloud::status_text(status), path);
      return std::unexpected(LlmError::other(std::string(SESSION_ENDED)));
    case cloud::StatusRung::error_status:
      outcome = std::unexpected(
          LlmError::other(fmt::format("HTTP status {}", cloud::status_text(status))));
      break;
    case cloud::StatusRung::success:
      // A redirect such as 302 lands on this rung too; its empty body then fails in read and
      // becomes "bad reply".
      if (!read(answer->body))
        outcome = std::unexpected(LlmError::other(fmt::format("bad reply from {}", path)));
      break;
  }
  // Counted from before the first attempt, so a wait ahead of a resend is included: 10 s of
  // waiting logs at least 10000 ms.
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
  log()->info("notes: {} took {} ms", path, took);
  return outcome;
}

// Leaves the cloud switch alone: a Backend is made even while the cloud is off, and its calls are
// what fail.
std::expected<Backend, std::string> backend(shell::App& app) {
  auto api = app.state<cloud::Api>();
  auto auth = app.state<cloud::AuthState>();
  if (!api || !auth) return std::unexpected(std::string("Not authenticated"));
  auto token = auth->token();
  if (!token) return std::unexpected(std::move(token.error()));
  CallSettings settings;
  if (auto registered = app.state<CallSettings>()) settings = *registered;
  return Backend(*api, std::move(*token), settings);
}

}  // namespace notes_finalize
}  // namespace quill::ai
