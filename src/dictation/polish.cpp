/*
 * Sends dictated text to the polish endpoint and turns the reply into either the polished string
 * or a failure reason. polish builds one request from the text, the speech length, the dictionary
 * words and the selection flag, blocks in transfer, and accepts a status below 400 with a JSON
 * object holding a string "text". Failures after the request is built go through failed, which
 * logs and counts them. warm_polish uses the same path and timeout with a tiny body, and its
 * caller learns nothing of the outcome.
 */
#include "dictation/polish.h"

#include <chrono>

#include <fmt/format.h>

#include "ai/notes_cleanup.h"
#include "ai/notes_finalize.h"
#include "metrics/sink.h"
#include "shell/shell.h"
#include "store/dictionary.h"
#include "util/json.h"
#include "util/log.h"

namespace quill::ai::notes_cleanup {

namespace {

auto log() { return util::logger("dictation"); }

using Steady = std::chrono::steady_clock;
constexpr std::chrono::seconds REQUEST_TIMEOUT{10};

std::int64_t ms_since(Steady::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
}

// The status is filled in for an HTTP error reply; a transport error or an unreadable body passes
// none, which keeps the two kinds apart in the metric.
void failed(const std::string& why, std::optional<std::uint16_t> status) {
  log()->warn("dictation polish: request failed: {}", why);
  metrics::record(metrics::AppError{metrics::ErrorKind::polish, status, std::nullopt});
}

}  // namespace

dictation::PolishResult polish(shell::App& app, std::string_view text, std::uint64_t audio_ms,
                               bool selection, net::StopFlag stop) {
  using dictation::PolishFailure;
  auto backend = notes_finalize::backend(app);
  if (!backend) return std::unexpected(PolishFailure::failed);
  std::vector<std::string> words;
  // Without a dictionary in the application state the request still goes out, with an empty word
  // list.
  if (auto d = app.state<store::Dictionary>()) words = d->words();
  const auto start = Steady::now();
  auto request = backend->llm(POLISH_PATH);
  if (!request) return std::unexpected(PolishFailure::cloud_disabled);
  request->timeout = REQUEST_TIMEOUT;
  request->header("Content-Type", "application/json");
  request->body = util::to_compact(polish_body(text, audio_ms, words, selection));
  request->stop = std::move(stop);
  auto reply = backend->transfer(*request);
  if (!reply) {
    failed(reply.error().message, std::nullopt);
    return std::unexpected(PolishFailure::failed);
  }
  if (reply->status >= 400) {
    failed(fmt::format("status {}", reply->status), static_cast<std::uint16_t>(reply->status));
    return std::unexpected(PolishFailure::failed);
  }
  // The last argument turns exceptions off, so a malformed body gives a discarded value that is
  // tested below instead of a throw.
  auto parsed = util::Json::parse(reply->body, nullptr, false);
  // Points into parsed, which must stay alive until the string is copied out below.
  const util::Json* polished = nullptr;
  if (!parsed.is_discarded() && parsed.is_object()) {
    auto it = parsed.find("text");
    if (it != parsed.end() && it->is_string()) polished = &*it;
  }
  if (!polished) {
    failed(fmt::format("bad reply from {}", POLISH_PATH), std::nullopt);
    return std::unexpected(PolishFailure::failed);
  }
  auto out = polished->get<std::string>();
  log()->info("dictation polish: {} chars in, {} out, {} ms", text.size(), out.size(),
              ms_since(start));
  return out;
}

void warm_polish(shell::App& app) {
  auto backend = notes_finalize::backend(app);
  if (!backend) {
    log()->info("dictation polish: warm failed, not signed in");
    return;
  }
  auto request = backend->llm(POLISH_PATH);
  if (!request) return;
  request->timeout = REQUEST_TIMEOUT;
  request->header("Content-Type", "application/json");
  request->body = util::to_compact(util::Json{{"warm", true}});
  const auto start = Steady::now();
  auto reply = backend->transfer(*request);
  if (reply && reply->status < 400) {
    log()->info("dictation polish: warmed, {} ms", ms_since(start));
    return;
  }
  // "none" means that no reply came at all, as opposed to a reply with a status of 400 or more.
  const std::string status = reply ? std::to_string(reply->status) : "none";
  const bool timeout = !reply && reply.error().kind == net::TransportKind::timeout;
  log()->info("dictation polish: warm failed, {} ms, status {}, timeout {}", ms_since(start),
              status, timeout);
}

}  // namespace quill::ai::notes_cleanup
