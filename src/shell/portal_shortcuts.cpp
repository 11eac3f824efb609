// The desktop's shortcut portal (org.freedesktop.portal.GlobalShortcuts): Quill's set under its
// own application id, and Escape under a second one while a dictation runs. Each id is a side
// with a portal thread and connection of its own; everything a side does runs on its thread.
#include <algorithm>
#include <atomic>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <gio/gio.h>

#include "shell/desktop_shortcuts.h"
#include "shell/key_rhythm.h"
#include "shell/portal.h"
#include "util/log.h"

namespace quill::shell {

namespace {

constexpr const char* SHORTCUTS_IFACE = "org.freedesktop.portal.GlobalShortcuts";

auto portal_keys_log() { return util::logger("shortcuts"); }

constexpr guint BIND_SETTLE_MS = 300;

using SteadyClock = std::chrono::steady_clock;

// What a bind gave.
struct BindResult {
  bool bound = false;
  GVariant* shortcuts = nullptr;  // borrowed for the call; may be null
};

}  // namespace

// One application id's session with the portal: its bind, its signals, and each held key's
// rhythm.
struct PortalSide {
  using BindDone = std::function<void(BindResult)>;

  std::string what;  // for the log: "Quill's shortcuts", "Escape"
  DesktopBinder::Delivery delivery;
  std::function<void(GVariant* shortcuts)> on_changed;  // ShortcutsChanged of this side's session
  std::shared_ptr<std::atomic<bool>> desktop_repeats;   // shared by the sides
  std::unique_ptr<portal::Thread> thread;
  std::string session;  // the portal session's handle, "" while none
  std::vector<guint> subscriptions;
  bool available = false;

  struct Key {
    bool down = false;  // a press was delivered and its release not yet
    KeyRhythm rhythm;
    SteadyClock::time_point last_event{}, last_arrival{};
    GSource* timer = nullptr;
  };
  std::map<std::string, Key, std::less<>> keys;

  GDBusConnection* bus() const { return thread->bus(); }

  // On the thread, first: whether the desktop has the portal, and the signals.
  bool start() {
    // The thread object is on its way out when this runs: the bus comes as an argument.
    thread->at_end = [this](GDBusConnection* bus) {
      for (auto& [name, key] : keys) stop_timer(key);
      if (!bus) return;
      for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(bus, id);
      portal::close_session(bus, session);
    };
    // The interface is there only when a back end of this desktop implements it.
    if (!portal::version(bus(), SHORTCUTS_IFACE)) return false;
    for (const char* member : {"Activated", "Deactivated", "ShortcutsChanged"}) {
      subscriptions.push_back(g_dbus_connection_signal_subscribe(
          bus(), portal::NAME, SHORTCUTS_IFACE, member, portal::PATH, nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
             GVariant* params,
             gpointer data) { static_cast<PortalSide*>(data)->on_signal(signal, params); },
          this, nullptr));
    }
    available = true;
    return true;
  }

  void on_signal(std::string_view signal, GVariant* params) {
    const gchar* handle = nullptr;
    if (signal == "ShortcutsChanged") {
      GVariant* shortcuts = nullptr;
      g_variant_get(params, "(&o@a(sa{sv}))", &handle, &shortcuts);
      if (session == handle && on_changed) on_changed(shortcuts);
      g_variant_unref(shortcuts);
      return;
    }
    const gchar* id = nullptr;
    guint64 timestamp = 0;
    GVariant* options = nullptr;
    g_variant_get(params, "(&o&st@a{sv})", &handle, &id, &timestamp, &options);
    g_variant_unref(options);
    if (session.empty() || session != handle) return;
    if (signal == "Activated")
      activated(id, timestamp);
    else
      deactivated(id);
  }

  // A press, or the desktop repeating it while the key is held.
  void activated(const std::string& id, guint64 timestamp) {
    Key& k = keys[id];
    const auto now = SteadyClock::now();
    // The key event's own time where the desktop gives it: a repeat late on its way still keeps
    // the rhythm there.
    const auto event =
        timestamp ? SteadyClock::time_point(std::chrono::milliseconds(timestamp)) : now;
    // A press of its own (not a late repeat of a hold ended meanwhile) goes by the keyboard's
    // rhythm as it is now.
    if (!k.down && k.rhythm.read(event) != KeyRhythm::Reading::held)
      k.rhythm.set_rhythm(RepeatRhythm::from_gnome_settings());
    const bool fresh = k.rhythm.press(event);
    k.last_event = event;
    k.last_arrival = now;
    if (k.down) {
      if (!k.rhythm.rhythm().repeat) {
        // The keyboard doesn't repeat, so this is a new press while the last one's release never
        // came: it ends that hold, as the user pressing again to stop.
        end_hold(id, k, "a second press came while it was held");
        return;
      }
      desktop_repeats->store(true);
      arm(id, k);
      return;
    }
    if (!fresh) {
      // A repeat of a hold that already ended by its rhythm: nothing to tell, but its rhythm goes
      // on.
      arm(id, k);
      return;
    }
    k.down = true;
    arm(id, k);
    delivery(id, ShortcutState::pressed);
  }

  void deactivated(const std::string& id) {
    auto it = keys.find(id);
    if (it == keys.end()) return;
    Key& k = it->second;
    stop_timer(k);
    k.rhythm.release();
    if (!k.down) return;
    k.down = false;
    delivery(id, ShortcutState::released);
  }

  // Looks again when the rhythm would stop saying held.
  void arm(const std::string& id, Key& k) {
    stop_timer(k);
    auto until = k.rhythm.held_until();
    if (!until) return;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*until - event_now(k));
    struct Look {
      PortalSide* side;
      std::string id;
    };
    k.timer = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(wait.count(), 1)));
    g_source_set_callback(
        k.timer,
        [](gpointer data) -> gboolean {
          auto* look = static_cast<Look*>(data);
          look->side->look(look->id);
          return G_SOURCE_REMOVE;
        },
        new Look{this, id}, [](gpointer data) { delete static_cast<Look*>(data); });
    g_source_attach(k.timer, g_main_context_get_thread_default());
  }

  // Now on the events' clock, as far as this side can tell: the last press's time and what
  // passed since it arrived.
  static SteadyClock::time_point event_now(const Key& k) {
    return k.last_event + (SteadyClock::now() - k.last_arrival);
  }

  static void stop_timer(Key& k) {
    if (!k.timer) return;
    g_source_destroy(k.timer);
    g_source_unref(k.timer);
    k.timer = nullptr;
  }

  // The time of the rhythm's look has come: no repeat (and no release) came meanwhile.
  void look(const std::string& id) {
    auto it = keys.find(id);
    if (it == keys.end()) return;
    Key& k = it->second;
    if (k.timer) {
      g_source_unref(k.timer);
      k.timer = nullptr;
    }
    const auto reading = k.rhythm.read(event_now(k));
    if (reading == KeyRhythm::Reading::held) return arm(id, k);
    if (!k.down) return;
    // A single press without a repeat tells an end only where the desktop repeats presses.
    if (reading == KeyRhythm::Reading::tap && !desktop_repeats->load()) return;
    end_hold(id, k,
             k.rhythm.repeats() > 0 ? "its repeats stopped" : "no repeat followed its press");
  }

  void end_hold(const std::string& id, Key& k, std::string_view why) {
    stop_timer(k);
    k.down = false;
    portal_keys_log()->info(
        "shortcuts: {} is no longer held but the desktop sent no release ({}); ended as a release",
        id, why);
    delivery(id, ShortcutState::released);
  }

  // A session closing ends the holds it had.
  void close() {
    portal::close_session(bus(), session);
    session.clear();
    for (auto& [id, k] : keys) {
      stop_timer(k);
      k.rhythm.release();
      if (!k.down) continue;
      k.down = false;
      delivery(id, ShortcutState::released);
    }
  }

  // A new session with `bindings` bound: the desktop may ask the user first. `done` runs once.
  void create_and_bind(std::vector<DesktopBinder::Binding> bindings,
                       std::function<std::string(const DesktopBinder::Binding&)> describe,
                       BindDone done) {
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    const std::string handle_token = portal::token("create");
    g_variant_builder_add(&opts, "{sv}", "handle_token",
                          g_variant_new_string(handle_token.c_str()));
    g_variant_builder_add(&opts, "{sv}", "session_handle_token",
                          g_variant_new_string(portal::token("session").c_str()));
    portal::request(
        bus(), SHORTCUTS_IFACE, "CreateSession", g_variant_new("(a{sv})", &opts), handle_token,
        [this, bindings = std::move(bindings), describe = std::move(describe),
         done = std::move(done)](std::uint32_t code, GVariant* results) mutable {
          const gchar* handle = nullptr;
          if (code != 0 || !results ||
              !g_variant_lookup(results, "session_handle", "&s", &handle)) {
            portal_keys_log()->warn("shortcuts: the portal gave no session for {} (response {})",
                                    what, code);
            return done({});
          }
          session = handle;
          bind_shortcuts(bindings, describe, std::move(done));
        });
  }

  void bind_shortcuts(const std::vector<DesktopBinder::Binding>& bindings,
                      const std::function<std::string(const DesktopBinder::Binding&)>& describe,
                      BindDone done) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto& b : bindings) {
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&props, "{sv}", "description",
                            g_variant_new_string(describe(b).c_str()));
      g_variant_builder_add(&props, "{sv}", "preferred_trigger",
                            g_variant_new_string(portal_trigger(b.keys).c_str()));
      g_variant_builder_add(&list, "(sa{sv})", b.name.c_str(), &props);
    }
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    const std::string handle_token = portal::token("bind");
    g_variant_builder_add(&opts, "{sv}", "handle_token",
                          g_variant_new_string(handle_token.c_str()));
    const std::string handle = session;
    portal::request(
        bus(), SHORTCUTS_IFACE, "BindShortcuts",
        g_variant_new("(oa(sa{sv})sa{sv})", handle.c_str(), &list, "", &opts), handle_token,
        [this, handle, done = std::move(done)](std::uint32_t code, GVariant* results) {
          GVariant* shortcuts =
              results ? g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))
                      : nullptr;
          // What the desktop gave counts, not the response: GNOME 48 answers 2 ("other") after
          // the user approved as after a refusal, which gives no shortcuts.
          BindResult r{code == 0 || (shortcuts && g_variant_n_children(shortcuts) > 0), shortcuts};
          if (r.bound) {
            portal_keys_log()->info("shortcuts: the desktop bound {} ({} shortcuts, response {})",
                                    what, shortcuts ? g_variant_n_children(shortcuts) : 0, code);
          } else {
            portal_keys_log()->info(
                "shortcuts: the desktop did not bind {} (response {}, no shortcuts given); they "
                "reach Quill only from X11 windows",
                what, code);
            // The session holds nothing: it goes.
            if (session == handle) close();
          }
          done(r);
          if (shortcuts) g_variant_unref(shortcuts);
        });
  }
};

struct PortalShortcuts::Impl {
  Reports reports;
  Options options;
  std::shared_ptr<std::atomic<bool>> desktop_repeats = std::make_shared<std::atomic<bool>>(false);

  // ---- the set, on its side's thread ----
  PortalSide keys;
  std::vector<Binding> wanted;
  bool binding = false;     // a create-and-bind is under way
  bool bind_again = false;  // the set changed meanwhile
  bool settling = false;    // a bind waits for the set to stand still
  bool escape_asked = false;

  // ---- Escape, on its side's thread ----
  PortalSide escape;
  enum class Approval { unknown, asking, approved, refused } approval = Approval::unknown;
  bool escape_asked_for = false;  // the set was bound: ask about Escape once
  bool escape_wanted = false;
  bool escape_binding = false;

  void start_keys() {
    const bool there = keys.start();
    reports.ready(there);
  }

  void report_triggers(GVariant* shortcuts) {
    std::vector<std::pair<std::string, std::string>> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, shortcuts);
    const gchar* id = nullptr;
    GVariant* props = nullptr;
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props)) {
      const gchar* trigger = nullptr;
      for (const auto& b : wanted)
        if (b.name == id && g_variant_lookup(props, "trigger_description", "&s", &trigger))
          out.emplace_back(b.accelerator, trigger);
      g_variant_unref(props);
    }
    reports.triggers(std::move(out));
  }

  // Shortcuts come one by one at start (the voice keys, then the interface's): the set is bound
  // once it has stood still for BIND_SETTLE, so the desktop asks about it once.
  void bind(std::vector<Binding> bindings) {
    wanted = std::move(bindings);
    if (!keys.available || settling) return;
    settling = true;
    GSource* timer = g_timeout_source_new(BIND_SETTLE_MS);
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Impl*>(data);
          self->settling = false;
          self->bind_now();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(timer, g_main_context_get_thread_default());
    g_source_unref(timer);
  }

  void bind_now() {
    if (binding) {
      bind_again = true;
      return;
    }
    binding = true;
    bind_again = false;
    // A new set is a new session. The desktop asks the user about the shortcuts it does not
    // keep for Quill yet; GNOME keeps the last set approved, so one dropped and added again is
    // asked about again.
    keys.close();
    if (wanted.empty()) {
      binding = false;
      return;
    }
    keys.create_and_bind(
        wanted, [](const Binding& b) { return "Quill: " + shortcut_display(b.accelerator); },
        [this](BindResult r) {
          if (r.shortcuts) report_triggers(r.shortcuts);
          reports.bound(r.bound);
          // Escape's id is asked about right after the set, once: so its question never comes in
          // the middle of a dictation.
          if (r.bound && !escape_asked) {
            escape_asked = true;
            escape.thread->post([this] {
              escape_asked_for = true;
              settle_escape();
            });
          }
          binding = false;
          if (bind_again) bind_now();
        });
  }

  // ---- Escape ----

  static Binding escape_binding_of() {
    Binding b;
    b.accelerator = "Escape";
    b.keys.key = "Escape";
    b.name = shortcut_name(b.keys);
    return b;
  }

  // Brings Escape's session where it should be once no bind of it is under way: asked about
  // once, bound while a dictation wants it, closed otherwise.
  void settle_escape() {
    if (escape_binding || !escape.available) return;
    if (escape_asked_for && approval == Approval::unknown) {
      approval = Approval::asking;
      return open_escape();
    }
    if (escape_wanted && approval == Approval::approved && escape.session.empty())
      return open_escape();
    if (!escape_wanted && !escape.session.empty()) escape.close();
  }

  void open_escape() {
    escape_binding = true;
    escape.create_and_bind(
        {escape_binding_of()},
        [](const Binding&) { return std::string("Quill: cancel dictation"); },
        [this](BindResult r) {
          escape_binding = false;
          if (approval == Approval::asking || (approval == Approval::approved && !r.bound)) {
            approval = r.bound ? Approval::approved : Approval::refused;
            reports.escape(r.bound);
          }
          // Escape stays bound only while a dictation wants it.
          settle_escape();
        });
  }

  void claim_escape(bool on) {
    escape_wanted = on;
    settle_escape();
  }
};

PortalShortcuts::PortalShortcuts(Delivery delivery, Reports reports, Options options)
    : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl->reports = std::move(reports);
  impl->options = std::move(options);
  impl->desktop_repeats->store(impl->options.desktop_repeats);
  for (PortalSide* side : {&impl->keys, &impl->escape}) {
    side->delivery = delivery;
    side->desktop_repeats = impl->desktop_repeats;
  }
  impl->keys.what = "Quill's shortcuts";
  impl->escape.what = "Escape";
  impl->keys.on_changed = [impl](GVariant* shortcuts) { impl->report_triggers(shortcuts); };
  impl->escape.thread =
      std::make_unique<portal::Thread>("quill-portal-esc", impl->options.escape_app_id);
  impl->escape.thread->post([impl] { impl->escape.start(); });
  impl->keys.thread = std::make_unique<portal::Thread>("quill-portal-keys", impl->options.app_id);
  impl->keys.thread->post([impl] { impl->start_keys(); });
}

PortalShortcuts::~PortalShortcuts() {
  // The threads end first, the set's before Escape's (it posts there): nothing they run may
  // find the rest gone, their own sides' threads included.
  impl_->keys.thread->stop();
  impl_->escape.thread->stop();
}

void PortalShortcuts::bind(const std::vector<Binding>& bindings) {
  Impl* impl = impl_.get();
  impl->keys.thread->post([impl, bindings] { impl->bind(bindings); });
}

void PortalShortcuts::claim_escape(bool on) {
  Impl* impl = impl_.get();
  impl->escape.thread->post([impl, on] { impl->claim_escape(on); });
}

}  // namespace quill::shell
