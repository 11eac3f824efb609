// The dc_ family's device part on the sound server, the kernel's lid state and logind.
#include "platform/native/dc.h"

#include <fstream>
#include <mutex>

#include <gio/gio.h>

#include "platform/native/linux/lid.h"
#include "platform/native/linux/pulse_backend.h"
#include "util/log.h"

namespace pulse = quill::native::pulse;

namespace quill::native::linux_lid {

// Looks for a "state" file in each subfolder and takes the first one whose first line has a known
// word: "state: open" gives false. None means the folder couldn't be opened or no entry gave an
// answer, which is different from an open lid.
std::optional<bool> lid_closed_in(const std::filesystem::path& folder) {
  std::error_code ec;
  // With the error_code overload, a missing folder is reported through ec instead of an exception.
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (const auto& entry : it) {
    std::ifstream in(entry.path() / "state");
    std::string line;
    if (!in || !std::getline(in, line)) continue;
    if (line.find("closed") != std::string::npos) return true;
    if (line.find("open") != std::string::npos) return false;
  }
  return std::nullopt;
}

}  // namespace quill::native::linux_lid

namespace {

constexpr auto kListBound = std::chrono::seconds(5);

// logind's LidClosed; none when there is no system bus or no logind.
std::optional<bool> logind_lid_closed() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return std::nullopt;
  }
  // The call consumes the floating parameter tuple, so there is nothing to free for it. It blocks
  // for at most 1000 ms, and the flag keeps the bus from starting the service just for this
  // question.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", "org.freedesktop.login1.Manager", "LidClosed"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return std::nullopt;
  }
  // Unpacking "v" hands out a new reference, so value and reply are each released below.
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<bool> closed;
  // Reading a boolean from a variant of another type is invalid, so an unexpected type leaves the
  // result at none.
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
    closed = g_variant_get_boolean(value) != 0;
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return closed;
}

}  // namespace

// Calls cb synchronously, once per source that is kept. The name pointer belongs to the local
// list, so a callback must copy the text to keep it. When a query fails, cb is never called, just
// as with no inputs.
extern "C" void dc_inputs(dc_input_fn cb, void* ctx) {
  if (!cb) return;
  auto deadline = pulse::deadline_in(kListBound);
  auto defaults = pulse::defaults(deadline);
  if (!defaults) return;
  auto sources = pulse::sources(deadline);
  if (!sources) return;
  for (const auto& s : *sources) {
    if (s.monitor || s.description.empty()) continue;
    std::uint32_t transport = 0;
    // The order decides when properties overlap: a USB source with form factor "internal" is
    // reported as built in, while a Bluetooth one stays Bluetooth whatever its form factor.
    // Without a match the transport stays 0.
    if (s.bus == "bluetooth")
      transport = DC_TRANSPORT_BLUETOOTH;
    else if (s.form_factor == "internal")
      transport = DC_TRANSPORT_BUILT_IN;
    else if (s.bus == "usb")
      transport = DC_TRANSPORT_USB;
    cb(ctx, s.description.c_str(), transport, s.id == defaults->source,
       transport == DC_TRANSPORT_BUILT_IN);
  }
}

extern "C" int32_t dc_mic_permission(void) {
  static std::once_flag said;
  // Repeated permission checks log this only once per process.
  std::call_once(said, [] {
    quill::util::logger("platform::native")
        ->info("dc: no microphone permission on Linux, access counts as granted");
  });
  return 3;
}

extern "C" bool dc_ask_mic(void) { return true; }

extern "C" bool dc_lid_closed(void) {
  // The test is whether there is an answer, not what it is: a lid known to be open returns false
  // here, and logind is asked only when the kernel gives none. If neither knows, the lid counts as
  // open.
  if (auto closed = quill::native::linux_lid::lid_closed_in("/proc/acpi/button/lid"))
    return *closed;
  return logind_lid_closed().value_or(false);
}
