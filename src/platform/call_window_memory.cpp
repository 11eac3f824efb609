#include "platform/call_window_memory.h"

namespace quill::platform::call_window {

MemElement::MemElement(std::shared_ptr<MemNode> tree, MemNode* node,
                       std::shared_ptr<MemCounters> counters)
    : tree_(std::move(tree)), node_(node), counters_(std::move(counters)) {
  if (counters_) ++counters_->made;
}

MemElement::~MemElement() {
  if (counters_) ++counters_->released;
}

AxElement::Read MemElement::read() {
  if (counters_) ++counters_->reads;
  Read r;
  if (node_->fails) return r;
  r.node = node_->node;
  for (MemNode& child : node_->children)
    r.children.push_back(std::make_unique<MemElement>(tree_, &child, counters_));
  return r;
}

std::optional<Point> MemElement::position() { return node_->fails ? std::nullopt : node_->position; }
std::optional<Size> MemElement::size() { return node_->fails ? std::nullopt : node_->size; }

bool MemElement::set_frame(double x, double y, double width, double height) {
  if (node_->fails) return false;
  node_->size = Size{width, height};
  if (node_->refuse_position) return false;
  node_->position = Point{x, y};
  node_->size = Size{width, height};
  return true;
}

Element mem_element(std::shared_ptr<MemNode> tree, std::shared_ptr<MemCounters> counters) {
  MemNode* root = tree.get();
  return std::make_unique<MemElement>(std::move(tree), root, std::move(counters));
}

AxWindow mem_window(std::string title, MemNode tree, std::shared_ptr<MemCounters> counters) {
  return AxWindow{std::move(title),
                  mem_element(std::make_shared<MemNode>(std::move(tree)), std::move(counters))};
}

MemNode mem_node_from_json(const util::Json& json) {
  MemNode n;
  auto text = [&](const char* key) {
    auto it = json.find(key);
    return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  n.node.role = text("role");
  n.node.title = text("title");
  n.node.description = text("description");
  n.node.value = text("value");
  n.node.url = text("url");
  if (auto it = json.find("enabled"); it != json.end() && it->is_boolean())
    n.node.enabled = it->get<bool>();
  if (auto it = json.find("fails"); it != json.end() && it->is_boolean()) n.fails = it->get<bool>();
  if (auto it = json.find("children"); it != json.end() && it->is_array())
    for (const auto& c : *it) n.children.push_back(mem_node_from_json(c));
  return n;
}

MemNode mem_window_tree(std::string title, std::vector<MemNode> children) {
  MemNode n;
  n.node.role = "AXWindow";
  n.node.title = std::move(title);
  n.children = std::move(children);
  return n;
}

MemNode mem_node(std::string role, std::string title, std::string description, bool enabled) {
  MemNode n;
  n.node.role = std::move(role);
  n.node.title = std::move(title);
  n.node.description = std::move(description);
  n.node.enabled = enabled;
  return n;
}

std::optional<std::string> MemDesktop::locale() {
  std::lock_guard lock(mutex_);
  return locale_;
}

std::vector<std::string> MemDesktop::processes() {
  std::lock_guard lock(mutex_);
  return processes_;
}

std::optional<std::int32_t> MemDesktop::main_pid_of_path(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = main_pids_.find(path);
  if (it == main_pids_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::vector<AxWindow>> MemDesktop::windows(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  window_requests_.push_back(pid);
  auto it = apps_.find(pid);
  if (it == apps_.end()) return std::nullopt;
  std::vector<AxWindow> out;
  for (auto& [title, tree] : it->second) out.push_back(AxWindow{title, mem_element(tree, counters_)});
  return out;
}

void MemDesktop::set_manual_accessibility(std::int32_t pid, bool on) {
  std::lock_guard lock(mutex_);
  manual_.emplace_back(pid, on);
}

std::vector<MicUser> MemDesktop::mic_users() {
  std::lock_guard lock(mutex_);
  ++mic_reads_;
  return mics_;
}

int MemDesktop::mic_reads() {
  std::lock_guard lock(mutex_);
  return mic_reads_;
}

void MemDesktop::set_locale(std::optional<std::string> locale) {
  std::lock_guard lock(mutex_);
  locale_ = std::move(locale);
}

void MemDesktop::set_processes(std::vector<std::string> processes) {
  std::lock_guard lock(mutex_);
  processes_ = std::move(processes);
}

void MemDesktop::set_main_pid(std::string path, std::int32_t pid) {
  std::lock_guard lock(mutex_);
  main_pids_[std::move(path)] = pid;
}

void MemDesktop::set_windows(std::int32_t pid,
                             std::vector<std::pair<std::string, MemNode>> windows) {
  std::lock_guard lock(mutex_);
  auto& list = apps_[pid];
  list.clear();
  for (auto& [title, tree] : windows)
    list.emplace_back(std::move(title), std::make_shared<MemNode>(std::move(tree)));
}

void MemDesktop::remove_application(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  apps_.erase(pid);
}

void MemDesktop::set_mic_users(std::vector<MicUser> users) {
  std::lock_guard lock(mutex_);
  mics_ = std::move(users);
}

std::vector<std::int32_t> MemDesktop::window_requests() {
  std::lock_guard lock(mutex_);
  return window_requests_;
}

std::vector<std::pair<std::int32_t, bool>> MemDesktop::manual_switches() {
  std::lock_guard lock(mutex_);
  return manual_;
}

ScopedDesktop::ScopedDesktop(std::shared_ptr<Desktop> d) : previous_(set_desktop(std::move(d))) {
  FLAGS.reset();
}

ScopedDesktop::~ScopedDesktop() {
  set_desktop(std::move(previous_));
  FLAGS.reset();
}

}  // namespace quill::platform::call_window
