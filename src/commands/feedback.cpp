/*
 * Posts the user's written feedback to the cloud API and turns each failure into a code or a
 * sentence for the interface. The command handler collects the shared services and the text, then
 * hands the send to the blocking pool, where the reply is given. The text is checked before the
 * token is asked for, so an unusable text costs no request. The second routine makes authorised
 * calls through the sharing module and uses the same auth state to tell a known sign-out from a
 * token that merely couldn't be had.
 */
#include "commands/feedback.h"

#include <fmt/format.h>

#include "commands/account_commands.h"
#include "commands/binding.h"
#include "commands/blocking.h"
#include "commands/commands_log.h"
#include "commands/general.h"
#include "quill/build_settings.h"
#include "util/log.h"
#include "util/text.h"

namespace quill::commands {

std::string feedback_refusal(std::uint16_t status, std::string_view message) {
  // "Missing body" describes the request rather than what the user wrote, so it is treated like an
  // empty message.
  if (status == 400 || status == 429)
    return (message.empty() || message == "Missing body") ? NOT_SENT : std::string(message);
  if (status == 401 || status == 403) return SIGN_IN_AGAIN;
  return NOT_SENT;
}

util::Json feedback_body(std::string_view text) {
  util::Json body = util::Json::object();
  body["text"] = text;
  body["appVersion"] = build::APP_VERSION;
  body["os"] = system_text();
  return body;
}

std::expected<void, std::string> send_feedback(cloud::AuthState& auth, const cloud::Api& api,
                                               std::string_view text) {
  const std::string trimmed = util::trim(text);
  if (trimmed.empty()) return std::unexpected(FEEDBACK_EMPTY);
  // Counts code points, not bytes: 2,000 times "é" is 4,000 bytes and still passes.
  if (util::to_u32(trimmed).size() > FEEDBACK_MAX_CHARS) return std::unexpected(FEEDBACK_TOO_LONG);
  auto token = auth.token();
  // SIGN_IN_AGAIN only when the sign-out is certain; a token that failed for another reason
  // answers NOT_SENT.
  if (!token)
    return std::unexpected(auth.known_signed_out() ? SIGN_IN_AGAIN : NOT_SENT);

  cloud::HttpRequest request;
  request.method = "POST";
  request.url = api.base() + "/v1/feedback";
  request.timeout = std::chrono::seconds(15);
  request.body = util::to_compact(feedback_body(trimmed));
  request.header("Content-Type", "application/json");
  // Stays 0 when authorising fails or no response arrives, and the log line then shows that 0.
  std::uint16_t status = 0;
  std::string message;
  if (api.authorize(request, *token)) {
    auto response = api.send(request);
    if (response && response->status >= 200 && response->status <= 299) return {};
    if (response) {
      status = static_cast<std::uint16_t>(response->status);
      auto reply = util::parse_or(response->body, util::Json());
      // A reply that is no object, or whose "error" is no string, leaves `message` empty, so a 400
      // then answers NOT_SENT.
      if (reply.is_object()) {
        auto it = reply.find("error");
        if (it != reply.end() && it->is_string()) message = it->get<std::string>();
      }
    }
  }
  log()->warn("feedback: not sent, {}", status);
  return std::unexpected(feedback_refusal(status, message));
}

std::expected<util::Json, cloud::ShareFailure> api_call(cloud::AuthState& auth,
                                                        const cloud::Api& api,
                                                        std::string_view method,
                                                        const std::string& path,
                                                        const std::optional<util::Json>& body) {
  // Overwritten on each request for a token, so after the call it tells how the last one went.
  bool no_token = false;
  cloud::TokenSource token = [&auth, &no_token]() {
    auto t = auth.token();
    no_token = !t.has_value();
    return t;
  };
  auto r = cloud::shares::call(api, token, method, path, body);
  // A token that failed while the user may still be signed in (a refresh that didn't get
  // through) is no reply rather than a sign-out.
  if (!r && no_token && !auth.known_signed_out())
    return std::unexpected(cloud::ShareFailure{0, util::Json()});
  return r;
}

void arm_send_feedback(shell::App& app, shell::CommandCall& call) {
  auto auth = shared<cloud::AuthState>(app, call, "auth");
  if (!auth) return (void)call.reply.error(std::move(auth.error()));
  auto api = shared<cloud::Api>(app, call, "api");
  if (!api) return (void)call.reply.error(std::move(api.error()));
  auto text = arg<std::string>(call, "text");
  if (!text) return (void)call.reply.error(std::move(text.error()));
  // Captured by value, since the job can run after this function has returned.
  answer_on_blocking_pool(call, [auth = *auth, api = *api, text = *text](shell::Reply& reply) {
    auto sent = send_feedback(*auth, *api, text);
    if (!sent) return (void)reply.error(std::move(sent.error()));
    reply.ok(nullptr);
  });
}

}  // namespace quill::commands
