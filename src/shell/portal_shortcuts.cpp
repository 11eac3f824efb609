// The desktop's shortcut portal (org.freedesktop.portal.GlobalShortcuts). Everything here runs
// on the portal thread.
#include <utility>

#include <fmt/format.h>
#include <gio/gio.h>

#include "shell/desktop_shortcuts.h"
#include "shell/portal.h"
#include "util/log.h"

namespace quill::shell {

namespace {

constexpr const char* SHORTCUTS_IFACE = "org.freedesktop.portal.GlobalShortcuts";

auto portal_keys_log() { return util::logger("shortcuts"); }

constexpr guint BIND_SETTLE_MS = 300;

}  // namespace

struct PortalShortcuts::Impl {
  Delivery delivery;
  Ready on_ready;
  Triggers on_triggers;
  std::unique_ptr<portal::Thread> thread;
  std::string session;  // the portal session's handle, "" while none
  std::vector<Binding> wanted;
  bool available = false;
  bool binding = false;     // a create-and-bind is under way
  bool bind_again = false;  // the set changed meanwhile
  bool settling = false;    // a bind waits for the set to stand still
  std::vector<guint> subscriptions;

  GDBusConnection* bus() const { return thread->bus(); }

  void start() {
    // The thread object is on its way out when this runs: the bus comes as an argument.
    thread->at_end = [this](GDBusConnection* bus) {
      if (!bus) return;
      for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(bus, id);
      portal::close_session(bus, session);
    };
    // The interface is there only when a back end of this desktop implements it.
    if (!portal::version(bus(), SHORTCUTS_IFACE)) return on_ready(false);
    for (const char* member : {"Activated", "Deactivated", "ShortcutsChanged"}) {
      subscriptions.push_back(g_dbus_connection_signal_subscribe(
          bus(), portal::NAME, SHORTCUTS_IFACE, member, portal::PATH, nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
             GVariant* params,
             gpointer data) { static_cast<Impl*>(data)->on_signal(signal, params); },
          this, nullptr));
    }
    available = true;
    on_ready(true);
  }

  void on_signal(std::string_view signal, GVariant* params) {
    const gchar* handle = nullptr;
    if (signal == "ShortcutsChanged") {
      GVariant* shortcuts = nullptr;
      g_variant_get(params, "(&o@a(sa{sv}))", &handle, &shortcuts);
      if (session == handle) report_triggers(shortcuts);
      g_variant_unref(shortcuts);
      return;
    }
    const gchar* id = nullptr;
    guint64 timestamp = 0;
    GVariant* options = nullptr;
    g_variant_get(params, "(&o&st@a{sv})", &handle, &id, &timestamp, &options);
    g_variant_unref(options);
    if (session != handle) return;
    delivery(id, signal == "Activated" ? ShortcutState::pressed : ShortcutState::released);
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
    on_triggers(std::move(out));
  }

  // Shortcuts come one by one at start (the voice keys, then the interface's): the set is bound
  // once it has stood still for BIND_SETTLE, so the desktop asks about it once.
  void bind(std::vector<Binding> bindings) {
    wanted = std::move(bindings);
    if (!available || settling) return;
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
    // A new set is a new session, which the desktop asks the user about once.
    portal::close_session(bus(), session);
    session.clear();
    if (wanted.empty()) {
      binding = false;
      return;
    }
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    const std::string handle_token = portal::token("create");
    g_variant_builder_add(&opts, "{sv}", "handle_token",
                          g_variant_new_string(handle_token.c_str()));
    g_variant_builder_add(&opts, "{sv}", "session_handle_token",
                          g_variant_new_string(portal::token("session").c_str()));
    portal::request(bus(), SHORTCUTS_IFACE, "CreateSession", g_variant_new("(a{sv})", &opts),
                    handle_token, [this](std::uint32_t code, GVariant* results) {
                      const gchar* handle = nullptr;
                      if (code != 0 || !results ||
                          !g_variant_lookup(results, "session_handle", "&s", &handle)) {
                        portal_keys_log()->warn(
                            "shortcuts: the portal gave no session (response {})", code);
                        return finish_bind();
                      }
                      session = handle;
                      bind_shortcuts();
                    });
  }

  void bind_shortcuts() {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto& b : wanted) {
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
      const std::string description = "Quill: " + shortcut_display(b.accelerator);
      g_variant_builder_add(&props, "{sv}", "description",
                            g_variant_new_string(description.c_str()));
      g_variant_builder_add(&props, "{sv}", "preferred_trigger",
                            g_variant_new_string(portal_trigger(b.keys).c_str()));
      g_variant_builder_add(&list, "(sa{sv})", b.name.c_str(), &props);
    }
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    const std::string handle_token = portal::token("bind");
    g_variant_builder_add(&opts, "{sv}", "handle_token",
                          g_variant_new_string(handle_token.c_str()));
    portal::request(
        bus(), SHORTCUTS_IFACE, "BindShortcuts",
        g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &list, "", &opts), handle_token,
        [this](std::uint32_t code, GVariant* results) {
          if (code != 0) {
            portal_keys_log()->info(
                "shortcuts: the desktop did not bind Quill's shortcuts (response {}); they work "
                "only in X11 windows",
                code);
            return finish_bind();
          }
          GVariant* shortcuts =
              results ? g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))
                      : nullptr;
          portal_keys_log()->info("shortcuts: the desktop bound {} of Quill's shortcuts",
                                  shortcuts ? g_variant_n_children(shortcuts) : 0);
          if (shortcuts) {
            report_triggers(shortcuts);
            g_variant_unref(shortcuts);
          }
          finish_bind();
        });
  }

  void finish_bind() {
    binding = false;
    if (bind_again) bind_now();
  }
};

PortalShortcuts::PortalShortcuts(Delivery delivery, Ready on_ready, Triggers on_triggers)
    : impl_(std::make_unique<Impl>()) {
  impl_->delivery = std::move(delivery);
  impl_->on_ready = std::move(on_ready);
  impl_->on_triggers = std::move(on_triggers);
  impl_->thread = std::make_unique<portal::Thread>("quill-portal-keys");
  Impl* impl = impl_.get();
  impl_->thread->post([impl] { impl->start(); });
}

PortalShortcuts::~PortalShortcuts() {
  // The thread ends first: nothing it runs may find the rest gone.
  impl_->thread.reset();
}

void PortalShortcuts::bind(const std::vector<Binding>& bindings) {
  Impl* impl = impl_.get();
  impl->thread->post([impl, bindings] { impl->bind(bindings); });
}

}  // namespace quill::shell
