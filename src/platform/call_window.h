// Call windows: reading other applications' windows and element trees (accessibility), the tables
// of call applications, the in-call test from a call window's controls, and name hints from window
// titles.
//
// Outside this layer code handles plain AxNode values and AxWindow values. Where the elements come
// from is the Desktop: the running program installs the AT-SPI one (platform/linux), tests install
// an in-memory one (call_window_memory.h). Every accessibility failure is "no evidence" (empty
// texts, no children, no windows), never an error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quill::platform {

// A process that holds audio input: its executable path (empty for a user that can't be named)
// and its pid (0 for that unnamed user).
struct MicUser {
  std::string comm;
  std::uint32_t pid = 0;
  bool operator==(const MicUser&) const = default;
};

namespace call_window {

// One element as plain values. Texts are empty when the element has no such attribute.
struct AxNode {
  std::string role;   // "AXButton", "AXMenuItem", "AXPopUpButton", "AXWindow", "AXWebArea", ...
  std::string title;  // the accessible name
  std::string description;  // the accessible description
  std::string value;        // text or value
  std::string url;          // a document's address
  bool enabled = true;      // false only when the element says it is not enabled
  bool operator==(const AxNode&) const = default;
};

struct Point {
  double x = 0, y = 0;
};
struct Size {
  double width = 0, height = 0;
};

// An element that can be read: its node and its children in one go. Elements are released by
// dropping them; a walk reads each at most once.
class AxElement {
 public:
  virtual ~AxElement() = default;
  struct Read {
    AxNode node;
    std::vector<std::unique_ptr<AxElement>> children;
    bool answered = true;  // false: the element gave nothing within its time-out
  };
  virtual Read read() = 0;
  // Screen position and size of the element; none when they can't be read.
  virtual std::optional<Point> position() { return std::nullopt; }
  virtual std::optional<Size> size() { return std::nullopt; }
  // Sets the size, then the position, then the size again; false at the first step that fails.
  virtual bool set_frame(double x, double y, double width, double height);
};
using Element = std::unique_ptr<AxElement>;

// One window of an application: its title (empty when unreadable) and its element.
struct AxWindow {
  std::string title;
  std::shared_ptr<AxElement> element;
};

// Pre-order, depth-first walk (children in their given order) that stops once it holds `limit`
// nodes (the root counts); elements not reached are released unread.
std::vector<AxNode> walk(AxElement& root, std::size_t limit);

// The attributes read per node: "AXRole", "AXTitle", "AXDescription", "AXValue", "AXEnabled",
// "AXURL", "AXChildren".
const std::vector<std::string_view>& attr_names();
// Breadth-first walk (level by level, children in their given order) that keeps only the
// attributes named in `attrs` (without "AXChildren" only the root is read) and stops once it
// holds `limit` nodes. An element that gave no answer is left out, and so are its children.
std::vector<AxNode> walk(AxElement& root, const std::vector<std::string_view>& attrs,
                         std::size_t limit);

enum class ValueKind { point, size };
// The two numbers of an element's position (x, y) or size (width, height).
std::optional<std::pair<double, double>> ax_value(AxElement& element, ValueKind kind);

// Where windows, processes and the language come from. The base class reads /proc and the
// environment and has no accessibility (no windows); the AT-SPI desktop overrides the rest.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // The system's preferred locale ("en_US.UTF-8"); none when not set.
  virtual std::optional<std::string> locale();
  // One text per running process: its executable path, else its process name.
  virtual std::vector<std::string> processes();
  // The main process of the application whose process runs the executable `path`.
  virtual std::optional<std::int32_t> main_pid_of_path(const std::string& path);
  // The application's windows; none when the process has no accessible application.
  virtual std::optional<std::vector<AxWindow>> windows(std::int32_t pid);
  // Asks the application to expose its tree (on: before reading), or lets it stop (off: the
  // sweep found it untouched).
  virtual void set_manual_accessibility(std::int32_t pid, bool on);
  // The processes holding audio input.
  virtual std::vector<MicUser> mic_users();
  // News of the list mic_users() reads: `fn` runs (on a thread of the desktop's; it must only
  // hand the news on) whenever the list may have changed, and when the news stops or starts
  // again. False when this desktop has none (then callers read the list every time).
  virtual bool watch_mic_users(std::function<void()> fn);
  // Whether that news flows now; may try to make it flow again.
  virtual bool mic_users_watched();
  // The application's focused (active) window; none when it can't be had.
  virtual Element focused_window(std::int32_t pid);
};

// The installed desktop (the base class until one is installed).
Desktop& desktop();
// Installs `d` for the whole process and gives back the one it replaces.
std::shared_ptr<Desktop> set_desktop(std::shared_ptr<Desktop> d);

// ---- Call applications ----

struct AppRow {
  std::string_view fragment;
  std::string_view name;
};
// Known call applications and browsers, each table in priority order (see call_window.cpp and
// docs/desktop.md for the Linux rows).
extern const std::vector<AppRow> CALL_APPS;
extern const std::vector<AppRow> BROWSER_APPS;

// Both lower-cased; a fragment ending in ".exe" must equal the path's last component, any other
// must occur in the path.
bool name_matches(std::string_view path, std::string_view fragment);
// The first row (in table order) whose fragment matches any process.
std::optional<std::string> app_for(const std::vector<AppRow>& table,
                                   const std::vector<std::string>& processes);

// ---- In-call test ----

enum class WindowPick { Yes, Maybe, No };
// Ordered: a maximum over windows takes the highest.
enum class CallVerdict { Unknown = 0, NoCall = 1, InCall = 2 };

using Labels = std::vector<std::string_view>;
extern const Labels ZOOM_END, TEAMS_HANG_UP, TEAMS_LEAVE, TEAMS_CONTROLS, MEET_LEAVE;
extern const std::vector<std::string_view> TEAMS_TABS;
// Scheme and host of Google Meet (a build setting).
extern const std::string_view MEET_ORIGIN;

// Whether `url` is a page of the Meet origin (the origin itself, or followed by '/', '?' or '#').
bool meet_url(std::string_view url);

bool checked(std::string_view app);
bool meet_browser(std::string_view app);
WindowPick pick(std::string_view app, std::string_view title);
bool is_call_window(std::string_view app, const AxWindow& window);
// The trees (up to 4000 nodes each) of the windows is_call_window accepts, in window order.
std::vector<std::vector<AxNode>> call_windows(std::string_view app,
                                              const std::vector<AxWindow>& windows);
// The node lists of call_windows joined in window order.
std::vector<AxNode> window_nodes(std::string_view app, const std::vector<AxWindow>& windows);
bool labelled(const AxNode& node, const Labels& labels);
CallVerdict in_call(std::string_view app, const std::vector<AxNode>& nodes);
CallVerdict verdict(std::string_view app, const std::vector<AxWindow>& windows);
// The whole test for the application whose process `comm` holds the microphone.
CallVerdict app_in_call(std::string_view app, const std::string& comm);

// The application's windows through the installed desktop (none: no accessible application).
std::optional<std::vector<AxWindow>> windows_of(std::int32_t pid);

// ---- Main processes ----

std::optional<std::int32_t> main_pid_of_path(const std::string& path);
std::optional<std::int32_t> main_pid(std::string_view fragment);
std::optional<std::int32_t> pid_of_app(std::string_view app);

// ---- Manual accessibility bookkeeping ----

// Pids whose manual accessibility Quill switched on (`on`) and those touched since the last
// sweep (`touched`).
class AxFlags {
 public:
  void touch(std::int32_t pid);
  // The pids in `on` not touched since the previous sweep; `on` becomes the touched set.
  std::vector<std::int32_t> sweep();
  const std::set<std::int32_t>& on() const { return on_; }
  const std::set<std::int32_t>& touched() const { return touched_; }

 private:
  std::set<std::int32_t> on_;
  std::set<std::int32_t> touched_;
};

// The process-wide AxFlags behind its mutex.
class SharedFlags {
 public:
  void touch(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    flags_.touch(pid);
  }
  std::vector<std::int32_t> sweep() {
    std::lock_guard lock(mutex_);
    return flags_.sweep();
  }
  std::set<std::int32_t> on() {
    std::lock_guard lock(mutex_);
    return flags_.on();
  }
  // For tests: forget everything.
  void reset() {
    std::lock_guard lock(mutex_);
    flags_ = AxFlags{};
  }

 private:
  std::mutex mutex_;
  AxFlags flags_;
};
SharedFlags& shared_flags();
inline SharedFlags& FLAGS = shared_flags();

// Touches the pid and switches its manual accessibility on (the poller and the in-call test).
void switch_on_manual_accessibility(std::int32_t pid);
// The sweep of the detection poll: switches manual accessibility off for the swept pids.
void sweep_manual_accessibility();

// ---- Window-title name hints ----

extern const std::vector<std::string_view> TITLE_STOP_WORDS;
std::vector<std::string> hints_from_title(std::string_view app, std::string_view title);
// The hints of the titles of every "AXWindow" node, in node order.
std::vector<std::string> title_hints(std::string_view app, const std::vector<AxNode>& nodes);

}  // namespace call_window
}  // namespace quill::platform
