/*
 * Builds element trees in memory and lets them be read like the windows of a real application.
 * Each element pairs a shared tree with a pointer to one node in it, and read() makes new elements
 * for the node's children on demand. Writes go into the shared tree, so a later element over the
 * same node sees them. Optional counters record how many elements were made, read and released.
 */
#include "platform/call_window_memory.h"

namespace quill::platform::call_window {

// `node` must lie inside `tree`: the shared pointer keeps the nodes alive, but changing a
// `children` vector can move them and leave `node_` dangling.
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
  // A failing node answers with an empty read, so its children get no elements and stay out of
  // reach.
  if (node_->fails) {
    r.answered = false;
    return r;
  }
  r.node = node_->node;
  // Children count as made here, read or not. Reading A with children B and C adds one read but
  // two made.
  for (MemNode& child : node_->children)
    r.children.push_back(std::make_unique<MemElement>(tree_, &child, counters_));
  return r;
}

std::optional<Point> MemElement::position() {
  return node_->fails ? std::nullopt : node_->position;
}
std::optional<Size> MemElement::size() { return node_->fails ? std::nullopt : node_->size; }

bool MemElement::set_frame(double x, double y, double width, double height) {
  if (node_->fails) return false;
  // The size is stored before the position is tried, so a refused move returns false yet keeps the
  // new size.
  node_->size = Size{width, height};
  if (node_->refuse_position) return false;
  node_->position = Point{x, y};
  node_->size = Size{width, height};
  return true;
}

Element mem_element(std::shared_ptr<MemNode> tree, std::shared_ptr<MemCounters> counters) {
  // Moving the shared pointer doesn't move the nodes, so this address stays valid inside the
  // element.
  MemNode* root = tree.get();
  return std::make_unique<MemElement>(std::move(tree), root, std::move(counters));
}

AxWindow mem_window(std::string title, MemNode tree, std::shared_ptr<MemCounters> counters) {
  return AxWindow{std::move(title),
                  mem_element(std::make_shared<MemNode>(std::move(tree)), std::move(counters))};
}

MemNode mem_node_from_json(const util::Json& json) {
  MemNode n;
  // A missing key or a value that isn't a string gives an empty string, not an error.
  auto text = [&](const char* key) {
    auto it = json.find(key);
    return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  n.node.role = text("role");
  n.node.title = text("title");
  n.node.description = text("description");
  n.node.value = text("value");
  n.node.url = text("url");
  // Only a real boolean counts; anything else leaves the default. Position, size and
  // refuse_position aren't read from JSON.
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

}  // namespace quill::platform::call_window
