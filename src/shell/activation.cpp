/*
 * Checks activation tokens, finds them in the environment and keeps the latest launch's leave
 * until a window takes it or it expires. token_refusal() filters both what the environment gives
 * and what offer() receives. Callers pass the time in, and a mutex guards the single pending
 * entry.
 */
#include "shell/activation.h"

#include <cstdlib>

#include <fmt/format.h>

#include "shell/shell.h"

namespace quill::shell {

std::optional<std::string> token_refusal(std::string_view token) {
  if (token.empty()) return "is empty";
  if (token.size() > MAX_ACTIVATION_TOKEN)
    return fmt::format("is {} bytes long, more than a token is", token.size());
  for (unsigned char c : token)
    if (c <= 0x20 || c >= 0x7f) return "holds a byte that is not printable ASCII";
  return std::nullopt;
}

std::string environment_token() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* value = std::getenv(name);
    if (value && !token_refusal(value)) return value;
  }
  return {};
}

std::string launch_token() {
  static std::mutex mutex;
  static std::string kept;
  std::lock_guard lock(mutex);
  // Only a token found is kept: an environment that had none may still be read again.
  if (kept.empty()) kept = environment_token();
  return kept;
}

void Activations::offer(std::string token, std::chrono::steady_clock::time_point at) {
  // An unfit token is emptied, not refused: the launch still counts.
  if (token_refusal(token)) token.clear();
  std::lock_guard lock(mutex_);
  pending_ = Activation{std::move(token), at};
}

std::optional<Activation> Activations::peek(std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(mutex_);
  // A leave aged exactly ACTIVATION_WAIT has expired: offered at 100 s, it is gone at 110 s.
  if (!pending_ || now - pending_->at >= ACTIVATION_WAIT) return std::nullopt;
  return pending_;
}

std::optional<Activation> Activations::take(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::optional<Activation> taken;
  // Empties pending_ before the age check, so an expired leave is dropped as well.
  taken.swap(pending_);
  if (taken && now - taken->at >= ACTIVATION_WAIT) return std::nullopt;
  return taken;
}

std::shared_ptr<Activations> activations(App& app) {
  if (auto kept = app.state<Activations>()) return kept;
  app.manage(std::make_shared<Activations>());  // a racing registration wins; take what is there
  return app.state<Activations>();
}

}  // namespace quill::shell
