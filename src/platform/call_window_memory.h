// The in-memory form of other applications' windows: element trees built in code or from JSON,
// and a desktop whose processes, windows, language and microphone users a test sets.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/call_window.h"
#include "util/json.h"

namespace quill::platform::call_window {

struct MemNode {
  AxNode node;
  std::vector<MemNode> children;
  bool fails = false;  // reading it fails: empty node, no children
  std::optional<Point> position;
  std::optional<Size> size;
  bool refuse_position = false;  // set_frame can't move it
};

// What happened to the elements of one tree.
struct MemCounters {
  std::atomic<int> reads{0};
  std::atomic<int> released{0};
  std::atomic<int> made{0};
};

class MemElement : public AxElement {
 public:
  // An element over `node`, which lives inside `tree`.
  MemElement(std::shared_ptr<MemNode> tree, MemNode* node, std::shared_ptr<MemCounters> counters);
  ~MemElement() override;
  Read read() override;
  std::optional<Point> position() override;
  std::optional<Size> size() override;
  bool set_frame(double x, double y, double width, double height) override;

 private:
  std::shared_ptr<MemNode> tree_;
  MemNode* node_;
  std::shared_ptr<MemCounters> counters_;
};

// The root element of a tree (the tree is shared, so set_frame's changes show in it).
Element mem_element(std::shared_ptr<MemNode> tree, std::shared_ptr<MemCounters> counters = {});
AxWindow mem_window(std::string title, MemNode tree, std::shared_ptr<MemCounters> counters = {});

// A node and its children from {"role", "title", "description", "value", "url", "enabled",
// "fails", "children": [...]} (every key optional).
MemNode mem_node_from_json(const util::Json& json);
// A window tree: a root "AXWindow" node titled `title` holding `children`.
MemNode mem_window_tree(std::string title, std::vector<MemNode> children);
MemNode mem_node(std::string role, std::string title, std::string description = {},
                 bool enabled = true);

// A desktop held in memory. Thread-safe; a test changes it between polls.
class MemDesktop : public Desktop {
 public:
  std::optional<std::string> locale() override;
  std::vector<std::string> processes() override;
  std::optional<std::int32_t> main_pid_of_path(const std::string& path) override;
  std::optional<std::vector<AxWindow>> windows(std::int32_t pid) override;
  void set_manual_accessibility(std::int32_t pid, bool on) override;
  std::vector<MicUser> mic_users() override;
  bool watch_mic_users(std::function<void()> fn) override;
  bool mic_users_watched() override;

  // Whether the desktop has news of its microphone users (off at first); with it on,
  // set_mic_users() tells the watchers.
  void set_mic_news(bool on);
  // How often processes() was read.
  int process_reads();
  void set_locale(std::optional<std::string> locale);
  void set_processes(std::vector<std::string> processes);
  // `path` runs in an application whose main process is `pid`.
  void set_main_pid(std::string path, std::int32_t pid);
  // The application `pid` with these windows (title and tree each).
  void set_windows(std::int32_t pid, std::vector<std::pair<std::string, MemNode>> windows);
  void remove_application(std::int32_t pid);
  void set_mic_users(std::vector<MicUser> users);

  // Every windows() request, by pid, and every manual-accessibility switch.
  std::vector<std::int32_t> window_requests();
  std::vector<std::pair<std::int32_t, bool>> manual_switches();
  int mic_reads();
  std::shared_ptr<MemCounters> counters() const { return counters_; }

 private:
  std::mutex mutex_;
  std::optional<std::string> locale_ = "en_US.UTF-8";
  std::vector<std::string> processes_;
  std::map<std::string, std::int32_t> main_pids_;
  std::map<std::int32_t, std::vector<std::pair<std::string, std::shared_ptr<MemNode>>>> apps_;
  std::vector<MicUser> mics_;
  int mic_reads_ = 0;
  int process_reads_ = 0;
  bool mic_news_ = false;
  std::vector<std::function<void()>> mic_watchers_;
  std::vector<std::int32_t> window_requests_;
  std::vector<std::pair<std::int32_t, bool>> manual_;
  std::shared_ptr<MemCounters> counters_ = std::make_shared<MemCounters>();
};

// Installs a desktop for the life of a test and puts the previous one back afterwards; also
// clears the manual-accessibility flags on both ends.
class ScopedDesktop {
 public:
  explicit ScopedDesktop(std::shared_ptr<Desktop> d);
  ~ScopedDesktop();
  ScopedDesktop(const ScopedDesktop&) = delete;
  ScopedDesktop& operator=(const ScopedDesktop&) = delete;

 private:
  std::shared_ptr<Desktop> previous_;
};

}  // namespace quill::platform::call_window
