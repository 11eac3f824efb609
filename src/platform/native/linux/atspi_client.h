// A small AT-SPI client over its own D-Bus connection to the accessibility bus.
//
// The C library of AT-SPI shares one connection with GTK's accessibility bridge inside a GTK
// process and dispatches that connection on whichever thread makes a call, so GTK's own objects
// could be served off the main thread. This client has a private GDBus connection instead:
// calls are thread-safe and each is bounded by a time-out, requests to this process's own
// widgets are answered by the bridge on the GTK main thread, and a tracker thread follows
// "object:state-changed:focused", since AT-SPI has no global focus query.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "util/thread.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;
typedef struct _GVariantType GVariantType;
typedef struct _GMainLoop GMainLoop;

namespace quill::native::atspi {

// An accessible object: its application's unique bus name and its object path.
struct Ref {
  std::string bus;
  std::string path;
  bool operator==(const Ref&) const = default;
};

// Why a call gave no answer: the object (or its application) is gone, or anything else (no such
// interface, time-out, refusal).
enum class Fail { gone, failed };
template <class T>
using Result = std::expected<T, Fail>;

// Milliseconds a single call may take before it counts as failed.
inline constexpr int CALL_TIMEOUT_MS = 1000;

class Client {
 public:
  // The process-wide client; null while no accessibility bus can be reached (tried again a few
  // seconds later). The first call starts the focus tracker.
  static std::shared_ptr<Client> get();

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<pid_t> pid_of(const std::string& bus);
  Result<std::uint32_t> role(const Ref& ref);
  // The state set as one 64-bit mask (bit n = AtspiStateType n).
  Result<std::uint64_t> states(const Ref& ref);
  Result<std::string> name(const Ref& ref);
  Result<std::vector<Ref>> children(const Ref& ref);
  Result<Ref> parent(const Ref& ref);

  // The Text interface; offsets count characters.
  Result<std::string> text(const Ref& ref);
  Result<std::string> text_between(const Ref& ref, std::int32_t start, std::int32_t end);
  Result<std::int32_t> caret(const Ref& ref);
  // The first selection as [start, end); none when nothing is selected.
  Result<std::optional<std::pair<std::int32_t, std::int32_t>>> selection(const Ref& ref);
  Result<bool> select(const Ref& ref, std::int32_t start, std::int32_t end);
  Result<bool> set_caret(const Ref& ref, std::int32_t offset);
  Result<bool> grab_focus(const Ref& ref);

  // Everything the call-window reader takes from one object, asked for in one go (the requests
  // travel together, so a hung application costs one time-out, not one per request). A failed
  // role read means the object gave nothing: every other field is then empty.
  struct Node {
    bool ok = false;
    std::uint32_t role = 0;
    std::string name;
    std::string description;
    std::uint64_t states = 0;
    bool has_states = false;
    std::string value;  // the text, else the current value
    std::string url;    // a document's "DocURL"
    std::vector<Ref> children;
  };
  Node read_node(const Ref& ref);
  // Screen position and size (Component.GetExtents).
  Result<std::array<std::int32_t, 4>> extents(const Ref& ref);

  // The application's root object for a process; none when it has no accessibility.
  std::optional<Ref> application_of(pid_t pid);
  // The focused object of the application with process `frontmost` (or of one of its child
  // processes): the tracked focus when it still holds, else a bounded search of the
  // application's active window.
  std::optional<Ref> focused(pid_t frontmost);

  // For tests: the focus the tracker last saw.
  std::optional<Ref> tracked_focus();
  // The process of the tracked focus while that object still has the focus: under Wayland the
  // X side can't see other applications' windows, and this is the only word on which one is in
  // front.
  std::optional<pid_t> focused_process();

 private:
  Client() = default;
  static std::shared_ptr<Client> connect();
  void start_tracker();
  void on_focus_event(const char* sender, const char* path, int gained);

  // One method call; `reply_type` may be null.
  Result<GVariant*> call(const Ref& ref, const char* interface, const char* method,
                         GVariant* params, const GVariantType* reply_type);
  Result<GVariant*> property(const Ref& ref, const char* interface, const char* name);
  // Several calls at once; each answer (or failure) in the order asked.
  struct Request {
    const char* interface;
    const char* method;
    GVariant* params;
    const GVariantType* reply_type;
  };
  std::vector<Result<GVariant*>> call_all(const Ref& ref, std::vector<Request> requests);
  std::optional<Ref> search_focus(const Ref& app);

  GDBusConnection* conn_ = nullptr;
  GMainLoop* tracker_loop_ = nullptr;
  util::Thread tracker_;
  unsigned subscription_ = 0;
  std::mutex mutex_;
  std::optional<Ref> focus_;

  friend struct ClientAccess;
};

bool has_state(std::uint64_t states, int state);

// The session's accessibility switch (org.a11y.Status IsEnabled on the session bus), which makes
// toolkits that build their trees on demand (Chromium, Electron) expose them. None when it can't
// be read.
std::optional<bool> accessibility_enabled();
bool set_accessibility_enabled(bool on);

}  // namespace quill::native::atspi
