/*
 * Turns command calls into operations on the AuthState and Api that the app shares. An arm first
 * binds these and its arguments; if that fails it replies with the error and stops. Otherwise it
 * hands the blocking pool a lambda with its own copies of the shared pointers and arguments, and
 * the reply is given there; only the code length is answered directly. The longer bodies are plain
 * functions that take their state by reference, so they can run without the dispatcher.
 */
#include "commands/account_commands.h"

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "commands/binding.h"
#include "commands/blocking.h"
#include "commands/commands_log.h"
#include "util/log.h"
#include "util/runtime.h"

namespace quill::commands {

namespace {

// A code step: the operation's error text is logged and answered unchanged.
template <class T>
void answer_step(shell::Reply& reply, std::expected<T, std::string> r) {
  if (!r) {
    // Logged first, because the next line moves the text out.
    log()->warn("sign-in: {}", r.error());
    return (void)reply.error(std::move(r.error()));
  }
  if constexpr (std::is_void_v<T>)
    reply.ok(nullptr);
  else
    reply.ok(Json(std::move(*r)));
}

// None means the error reply has already been given, so the caller must return without answering
// again.
std::optional<std::shared_ptr<cloud::AuthState>> bind_auth(shell::App& app, CommandCall& call) {
  auto auth = shared<cloud::AuthState>(app, call, "auth");
  if (!auth) {
    call.reply.error(std::move(auth.error()));
    return std::nullopt;
  }
  return *auth;
}

// "auth_time" of the session's ID token when it is a whole number that fits 64 bits.
std::optional<std::int64_t> auth_time(const std::optional<cloud::AuthTokens>& session) {
  // A session restored from saved credentials can lack an ID token; its age is then unknown, and
  // delete_account treats it as too old.
  if (!session || session->id_token.empty()) return std::nullopt;
  auto claims = cloud::auth::claims(session->id_token);
  if (!claims || !claims->is_object()) return std::nullopt;
  auto it = claims->find("auth_time");
  if (it == claims->end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

}  // namespace

std::string auth_state_text(cloud::AuthState& auth) {
  const std::string signed_out = R"({"authenticated":false})";
  // load() comes before session() so that a sign-in kept in the credential store counts too.
  auth.load();
  auto session = auth.session();
  if (!session) return signed_out;
  cloud::AuthUser user;
  if (!session->id_token.empty()) {
    auto decoded = cloud::auth::decode_user_from_id_token(session->id_token);
    // An ID token that can't be decoded reads as signed out, although a session exists.
    if (!decoded) return signed_out;
    user = std::move(*decoded);
  } else if (auto saved = auth.saved_user()) {
    user = std::move(*saved);
  }
  // The session is read again: it may have been refreshed (or ended) meanwhile.
  auth.load();
  // Stays false unless a readable ID token lacks "identities"; a missing or unreadable token also
  // gives false.
  bool email_account = false;
  if (auto again = auth.session(); again && !again->id_token.empty()) {
    auto claims = cloud::auth::claims(again->id_token);
    email_account = claims && claims->is_object() && !claims->contains("identities");
  }
  Json out = Json::object();
  out["authenticated"] = true;
  out["user"] = user.to_json();
  out["emailAccount"] = email_account;
  return util::to_compact(out);
}

std::optional<std::string> clipboard_sign_in_code(cloud::AuthState& auth, const ClipboardRead& read,
                                                  util::Clock& clock,
                                                  std::chrono::milliseconds limit) {
  auto length = auth.code_length();
  if (!length) return std::nullopt;
  struct Slot {
    std::mutex mutex;
    std::condition_variable_any cv;
    // Tells a finished read that found no text from one that is still running.
    bool done = false;
    std::optional<std::string> text;
  };
  // Shared by the waiter and the callback, so it lives until the later of the two is finished with
  // it.
  auto slot = std::make_shared<Slot>();
  // The read may answer after the wait has given up; it then fills a slot nobody reads.
  read([slot](std::optional<std::string> text) {
    {
      std::lock_guard lock(slot->mutex);
      slot->text = std::move(text);
      slot->done = true;
    }
    slot->cv.notify_all();
  });
  // Taken only after read() has returned: a reader may call back at once on this thread, and the
  // callback locks the same mutex.
  std::unique_lock lock(slot->mutex);
  if (!clock.wait_for(lock, slot->cv, limit, [&] { return slot->done; })) return std::nullopt;
  if (!slot->text) return std::nullopt;
  return cloud::auth::code_in(*slot->text, static_cast<std::size_t>(*length));
}

// The returned function keeps a reference to `app`, so the app must outlive it.
ClipboardRead gtk_clipboard_read(shell::App& app) {
  return [&app](std::function<void(std::optional<std::string>)> done) {
    auto shared_done = std::make_shared<std::function<void(std::optional<std::string>)>>(done);
    const bool queued = app.run_on_main_thread([shared_done] {
      GdkDisplay* display = gdk_display_get_default();
      GtkClipboard* board =
          display ? gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD) : nullptr;
      // Without a display there is no clipboard, and the reader answers none at once instead of
      // leaving the waiter to its time limit.
      if (!board) return (*shared_done)(std::nullopt);
      // Asked without blocking the main thread; the owner of the selection answers later.
      auto* keep = new std::shared_ptr<std::function<void(std::optional<std::string>)>>(shared_done);
      gtk_clipboard_request_text(
          board,
          [](GtkClipboard*, const gchar* text, gpointer data) {
            // Takes back the heap-held pointer that went through GTK as plain data and frees it
            // after the call. GTK owns `text`, so it is copied into a string here.
            auto* cb =
                static_cast<std::shared_ptr<std::function<void(std::optional<std::string>)>>*>(data);
            (**cb)(text ? std::optional<std::string>(text) : std::nullopt);
            delete cb;
          },
          keep);
    });
    // The job will never run, so nobody else would answer. `done` is still usable because
    // shared_done holds a copy.
    if (!queued) done(std::nullopt);
  };
}

std::expected<void, std::string> delete_account(cloud::AuthState& auth, const cloud::Api& api) {
  const std::int64_t now = auth.now_unix();
  auth.load();
  // The token's "auth_time" is not verified here: it only spares a request the server would
  // refuse anyway, and the server checks the age of the sign-in itself.
  auto signed_in_at = auth_time(auth.session());
  // An unknown sign-in time counts as too old. For a sign-in at 1000, a `now` of 1540 passes,
  // since 540 is not over the limit, and 1541 is refused.
  if (!signed_in_at || now - *signed_in_at > FRESH_SIGN_IN_SECONDS)
    return std::unexpected(SIGN_IN_AGAIN);
  auto token = auth.token();
  if (!token) return std::unexpected(std::move(token.error()));

  cloud::HttpRequest request;
  request.method = "POST";
  request.url = api.base() + "/v1/account/delete";
  request.timeout = ACCOUNT_DELETE_TIMEOUT;
  if (!api.authorize(request, *token)) return std::unexpected(DELETE_FAILED);
  auto response = api.send(request);
  if (!response) return std::unexpected(DELETE_FAILED);
  if (response->status >= 200 && response->status <= 299) {
    log()->info("account: deleted at the cloud, signing out");
    // sign_out() is evaluated first, so the session has ended here before the revoke starts. The
    // revoke runs on this thread, which holds the reply back until it returns.
    cloud::auth::revoke(auth.sign_out());
    return {};
  }
  // A body that isn't JSON becomes null and falls through to the general text. Only a string under
  // "error" is passed on, and every failure path leaves the session signed in.
  auto reply = util::parse_or(response->body, Json());
  if (reply.is_object()) {
    auto it = reply.find("error");
    if (it != reply.end() && it->is_string()) return std::unexpected(it->get<std::string>());
  }
  return std::unexpected(DELETE_FAILED);
}

// Declares `var` as the expected itself, so later code reads `*var`. On an error it replies and
// returns from the enclosing function, which must return void and have `call` in scope.
#define BIND(var, expr) \
  auto var = (expr);    \
  if (!var) return (void)call.reply.error(std::move(var.error()))

void arm_send_sign_in_code(shell::App& app, shell::CommandCall& call) {
  auto auth = bind_auth(app, call);
  if (!auth) return;
  BIND(email, arg<std::string>(call, "email"));
  answer_on_blocking_pool(call, [auth = *auth, email = *email](shell::Reply& reply) {
    answer_step(reply, auth->send_code(email));
  });
}

void arm_resend_sign_in_code(shell::App& app, shell::CommandCall& call) {
  auto auth = bind_auth(app, call);
  if (!auth) return;
  answer_on_blocking_pool(call, [auth = *auth](shell::Reply& reply) {
    answer_step(reply, auth->resend_code());
  });
}

void arm_verify_sign_in_code(shell::App& app, shell::CommandCall& call) {
  auto auth = bind_auth(app, call);
  if (!auth) return;
  BIND(code, arg<std::string>(call, "code"));
  answer_on_blocking_pool(call, [auth = *auth, code = *code](shell::Reply& reply) {
    // The body logs its own failure.
    auto user = cloud::auth::verify_sign_in_code(*auth, code);
    if (!user) return (void)reply.error(std::move(user.error()));
    reply.ok(std::move(*user));
  });
}

void arm_sign_in_code_length(shell::App& app, shell::CommandCall& call) {
  auto auth = bind_auth(app, call);
  if (!auth) return;
  auto length = (*auth)->code_length();
  // Null tells the caller that no code is awaited.
  call.reply.ok(length ? Json(*length) : Json(nullptr));
}

void arm_clipboard_sign_in_code(shell::App& app, shell::CommandCall& call) {
  auto auth = bind_auth(app, call);
  if (!auth) return;
  // Has to run off the main thread: the wait would otherwise block the very loop that delivers the
  // clipboard's answer.
  answer_on_blocking_pool(call, [&app, auth = *auth](shell::Reply& reply) {
    auto code = clipboard_sign_in_code(*auth, gtk_clipboard_read(app), util::system_clock());
    reply.ok(code ? Json(*code) : Json(nullptr));
  });
}

void arm_start_login(shell::App& app, shell::CommandCall& call) {
  auto auth = bind_auth(app, call);
  if (!auth) return;
  answer_on_blocking_pool(call, [auth = *auth](shell::Reply& reply) {
    // open_google logs the launcher's failure as a sign-in warning.
    auto opened = cloud::auth::open_google(*auth, true, {});
    if (!opened) return (void)reply.error(std::move(opened.error()));
    reply.ok(nullptr);
  });
}

void arm_sign_out(shell::App& app, shell::CommandCall& call) {
  auto auth = bind_auth(app, call);
  if (!auth) return;
  answer_on_blocking_pool(call, [auth = *auth](shell::Reply& reply) {
    // The session ends here, before the reply; only the revoke is left for later. The lambda
    // copies `job`, so if the pool refuses it the revoke can still run on this thread.
    auto job = auth->sign_out();
    // Answered before the revoke has an answer.
    if (!util::runtime().spawn_blocking([job] { cloud::auth::revoke(job); }))
      cloud::auth::revoke(job);
    reply.ok(nullptr);
  });
}

void arm_get_auth_state(shell::App& app, shell::CommandCall& call) {
  auto auth = bind_auth(app, call);
  if (!auth) return;
  answer_on_blocking_pool(call, [auth = *auth](shell::Reply& reply) {
    reply.ok(auth_state_text(*auth));
  });
}

void arm_delete_account(shell::App& app, shell::CommandCall& call) {
  auto auth = bind_auth(app, call);
  if (!auth) return;
  BIND(api, shared<cloud::Api>(app, call, "api"));
  answer_on_blocking_pool(call, [auth = *auth, api = *api](shell::Reply& reply) {
    auto done = delete_account(*auth, *api);
    if (!done) return (void)reply.error(std::move(done.error()));
    reply.ok(nullptr);
  });
}

#undef BIND

}  // namespace quill::commands
