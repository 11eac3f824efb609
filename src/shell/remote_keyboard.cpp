/*
 * Gets the desktop's leave to press keys, then sends them over D-Bus. ask() moves the grant from
 * not_asked to asking and posts start() to a portal thread, where each good answer leads to the
 * next request: CreateSession, SelectDevices, Start. The chain ends in granted, refused or
 * unavailable, and that change wakes wait(). Once granted, key() queues presses and releases on
 * the same thread. The mutex guards the grant alone; the session handle belongs to the portal
 * thread.
 */
#include "shell/remote_keyboard.h"

#include <string>
#include <utility>

#include <gio/gio.h>

#include "shell/portal.h"
#include "util/files.h"
#include "util/log.h"

namespace quill::shell {

namespace {

constexpr const char* REMOTE_IFACE = "org.freedesktop.portal.RemoteDesktop";
constexpr std::uint32_t KEYBOARD = 1;
// Kept until the user revokes it (the portal's persist mode 2).
constexpr std::uint32_t PERSIST_UNTIL_REVOKED = 2;
// How long one key waits for the portal.
constexpr int KEY_LIMIT_MS = 2000;

auto keyboard_log() { return util::logger("dictation"); }

// Takes the first line alone, since the token is stored with a newline after it: "abc\n" reads
// back as "abc". Without a newline find() gives npos and the whole text is used. No path, a failed
// read and an empty first line all give "", which select_devices takes as no token.
std::string read_token(const std::filesystem::path& file) {
  if (file.empty()) return {};
  auto text = util::read_file(file);
  if (!text) return {};
  return text->substr(0, text->find('\n'));
}

}  // namespace

std::string_view grant_name(RemoteKeyboard::Grant grant) {
  switch (grant) {
    case RemoteKeyboard::Grant::not_asked:
      return "not asked";
    case RemoteKeyboard::Grant::asking:
      return "asking";
    case RemoteKeyboard::Grant::granted:
      return "granted";
    case RemoteKeyboard::Grant::refused:
      return "refused";
    case RemoteKeyboard::Grant::unavailable:
      break;
  }
  return "unavailable";
}

struct RemoteKeyboard::Impl {
  std::filesystem::path token_file;
  util::Clock* clock = nullptr;
  mutable std::mutex mutex;
  std::condition_variable_any changed;
  Grant grant = Grant::not_asked;
  std::unique_ptr<portal::Thread> thread;
  std::string session;  // portal thread only
  std::uint32_t version = 0;

  // The grant changes under the lock, so a waiter that has just checked it can't miss the wake-up.
  // Notifying after the unlock spares the woken thread a wait for the mutex.
  void set(Grant g) {
    {
      std::lock_guard lock(mutex);
      grant = g;
    }
    changed.notify_all();
  }

  GDBusConnection* bus() const { return thread->bus(); }

  // On the portal thread: create a session, select the keyboard, start (the consent dialog).
  void start() {
    // The thread object is on its way out when this runs: the bus comes as an argument.
    thread->at_end = [this](GDBusConnection* bus) { portal::close_session(bus, session); };
    auto v = portal::version(bus(), REMOTE_IFACE);
    if (!v) {
      keyboard_log()->info("dictation: the desktop has no remote-desktop keyboard for Quill");
      return set(Grant::unavailable);
    }
    version = *v;
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    // The same token goes into the options and to portal::request: the portal builds the request
    // object's path from it, so an answer can be matched to its call.
    const std::string handle_token = portal::token("keys");
    g_variant_builder_add(&opts, "{sv}", "handle_token",
                          g_variant_new_string(handle_token.c_str()));
    g_variant_builder_add(&opts, "{sv}", "session_handle_token",
                          g_variant_new_string(portal::token("keys_session").c_str()));
    portal::request(
        bus(), REMOTE_IFACE, "CreateSession", g_variant_new("(a{sv})", &opts), handle_token,
        [this](std::uint32_t code, GVariant* results) {
          const gchar* handle = nullptr;
          if (code != 0 || !results || !g_variant_lookup(results, "session_handle", "&s", &handle))
            return fail("no session", code);
          // The "&s" lookup gave a pointer into results, so the handle is copied here for the
          // later calls.
          session = handle;
          select_devices();
        });
  }

  void select_devices() {
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    const std::string handle_token = portal::token("keys_select");
    g_variant_builder_add(&opts, "{sv}", "handle_token",
                          g_variant_new_string(handle_token.c_str()));
    g_variant_builder_add(&opts, "{sv}", "types", g_variant_new_uint32(KEYBOARD));
    if (version >= 2) {
      g_variant_builder_add(&opts, "{sv}", "persist_mode",
                            g_variant_new_uint32(PERSIST_UNTIL_REVOKED));
      if (auto saved = read_token(token_file); !saved.empty())
        g_variant_builder_add(&opts, "{sv}", "restore_token", g_variant_new_string(saved.c_str()));
    }
    portal::request(bus(), REMOTE_IFACE, "SelectDevices",
                    g_variant_new("(oa{sv})", session.c_str(), &opts), handle_token,
                    [this](std::uint32_t code, GVariant*) {
                      if (code != 0) return fail("no keyboard", code);
                      start_session();
                    });
  }

  void start_session() {
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    const std::string handle_token = portal::token("keys_start");
    g_variant_builder_add(&opts, "{sv}", "handle_token",
                          g_variant_new_string(handle_token.c_str()));
    portal::request(
        bus(), REMOTE_IFACE, "Start", g_variant_new("(osa{sv})", session.c_str(), "", &opts),
        handle_token, [this](std::uint32_t code, GVariant* results) {
          guint32 devices = 0;
          // Response 0 is not enough: the mask must hold the keyboard's bit too. Devices 3 passes
          // (3 & 1 is 1); devices 2 gives 0, so the step fails with code 0, which fail() turns
          // into unavailable, not refused.
          if (code != 0 || !results || !g_variant_lookup(results, "devices", "u", &devices) ||
              !(devices & KEYBOARD))
            return fail(code == 1 ? "the user said no" : "no keyboard granted", code);
          const gchar* token = nullptr;
          // A restore token serves once, so the one in this reply replaces the stored one. If the
          // write fails the grant still holds for this run.
          if (!token_file.empty() && g_variant_lookup(results, "restore_token", "&s", &token)) {
            if (auto written = util::write_atomic(token_file, std::string(token) + "\n"); !written)
              keyboard_log()->warn("dictation: the keyboard grant was not kept: {}",
                                   written.error());
          }
          keyboard_log()->info("dictation: the desktop's keyboard is Quill's for this session");
          set(Grant::granted);
        });
  }

  // Response 1 is the user's no and gives refused; other codes, 0 with an unusable reply included,
  // give unavailable. The session is cleared once closed so that at_end doesn't name it again, and
  // the grant is set last, so a waiter wakes after the clean-up.
  void fail(const char* why, std::uint32_t code) {
    keyboard_log()->info("dictation: the desktop's keyboard was not granted ({}, response {})", why,
                         code);
    portal::close_session(bus(), session);
    session.clear();
    set(code == 1 ? Grant::refused : Grant::unavailable);
  }
};

RemoteKeyboard::RemoteKeyboard(std::filesystem::path token_file, util::Clock& clock)
    : impl_(std::make_shared<Impl>()) {
  impl_->token_file = std::move(token_file);
  // Only the address is kept, so the clock must outlive the last wait().
  impl_->clock = &clock;
}

RemoteKeyboard::~RemoteKeyboard() {
  // Stopped, not let go: what it runs on its way out reaches the bus through it.
  if (impl_->thread) impl_->thread->stop();
}

RemoteKeyboard::Grant RemoteKeyboard::grant() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->grant;
}

void RemoteKeyboard::ask() {
  {
    // Check and change share one lock, so of two callers only one sees not_asked and starts the
    // thread. Nothing sets the grant back to not_asked, so a refusal lasts as long as this object.
    std::lock_guard lock(impl_->mutex);
    if (impl_->grant != Grant::not_asked) return;
    impl_->grant = Grant::asking;
  }
  impl_->thread = std::make_unique<portal::Thread>("quill-portal-kbd");
  Impl* impl = impl_.get();
  impl_->thread->post([impl] { impl->start(); });
}

// Returns at once for any grant but asking, not_asked included, so ask() has to come first for the
// wait to mean anything.
RemoteKeyboard::Grant RemoteKeyboard::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  impl_->clock->wait_for(lock, impl_->changed, limit,
                         [&] { return impl_->grant != Grant::asking; });
  return impl_->grant;
}

// True means queued, not pressed: a call that fails later or gets no answer within KEY_LIMIT_MS is
// only logged. The grant check also covers the thread pointer, since granted can come only from
// work that ask() posted to that thread.
bool RemoteKeyboard::key(std::uint32_t keysym, bool down) {
  if (grant() != Grant::granted) return false;
  Impl* impl = impl_.get();
  // The worker does not wait for the bus; the portal thread sends one key at a time and waits
  // for each answer, since the portal handles calls on several threads of its own and would
  // otherwise let a release overtake its press (a key left down repeats in the window).
  impl->thread->post([impl, keysym, down] {
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        impl->bus(), portal::NAME, portal::PATH, REMOTE_IFACE, "NotifyKeyboardKeysym",
        g_variant_new("(oa{sv}iu)", impl->session.c_str(), &opts, static_cast<gint32>(keysym),
                      down ? 1u : 0u),
        nullptr, G_DBUS_CALL_FLAGS_NONE, KEY_LIMIT_MS, nullptr, &error);
    if (reply) {
      g_variant_unref(reply);
    } else {
      keyboard_log()->warn("dictation: a key to the desktop's keyboard failed: {}",
                           error ? error->message : "no answer");
      g_clear_error(&error);
    }
  });
  return true;
}

}  // namespace quill::shell
