/*
 * Keeps trees of menu nodes behind one recursive mutex and tells listeners when a node or its
 * place in a tree changes. Nodes come from make, which records them weakly in all_; parents and
 * callers own them through shared pointers. The methods that alter a tree do so in an inner scope
 * that holds the lock, and call changed() once that scope has ended. A viewer draws from a
 * snapshot, and the user's choices come back as ids through activate.
 */
#include "shell/menu.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/log.h"
#include "util/thread.h"

namespace quill::shell {

// Separator and quit share the name "Predefined", so the name alone doesn't tell them apart; code
// that must know reads kind().
std::string_view menu_kind_name(MenuKind kind) {
  switch (kind) {
    case MenuKind::menu:
      return "Menu";
    case MenuKind::item:
      return "MenuItem";
    case MenuKind::check:
      return "Check";
    case MenuKind::submenu:
      return "Submenu";
    case MenuKind::separator:
    case MenuKind::quit:
      return "Predefined";
  }
  return "MenuItem";
}

MenuNode::MenuNode(MenuSet& set, MenuKind kind, std::string id)
    : set_(&set), kind_(kind), id_(std::move(id)) {}

MenuPtr MenuSet::make(MenuKind kind, std::string id, std::string text) {
  std::lock_guard lock(mutex_);
  // The counter moves only when an id is made up: the first two nodes without one become "menu-1"
  // and "menu-2", however many named nodes come between.
  if (id.empty()) id = fmt::format("menu-{}", next_id_++);
  auto node = std::make_shared<MenuNode>(*this, kind, std::move(id));
  node->text_ = std::move(text);
  // Entries of nodes that nobody holds any more are dropped here, or all_ would grow with each
  // node ever made.
  std::erase_if(all_, [](const auto& w) { return w.expired(); });
  all_.push_back(node);
  return node;
}

std::expected<void, std::string> MenuSet::insert(const MenuPtr& parent, const MenuPtr& child,
                                                 std::optional<std::size_t> position) {
  {
    std::lock_guard lock(mutex_);
    if (!parent->is_container()) return std::unexpected("only a menu or submenu holds items");
    if (child->kind() == MenuKind::menu) return std::unexpected("a menu can't go inside a menu");
    if (child == parent || (child->is_container() && find_locked(child, parent->id()) == parent))
      return std::unexpected("a menu can't hold itself");
    auto& kids = parent->children_;
    // With three children, position 1 puts the child second, while 9 or no position puts it last.
    const std::size_t at = std::min(position.value_or(kids.size()), kids.size());
    kids.insert(kids.begin() + static_cast<std::ptrdiff_t>(at), child);
  }
  changed();
  return {};
}

std::expected<void, std::string> MenuSet::remove(const MenuPtr& parent, const MenuPtr& child) {
  {
    std::lock_guard lock(mutex_);
    auto& kids = parent->children_;
    auto it = std::find(kids.begin(), kids.end(), child);
    if (it == kids.end()) return std::unexpected("the item is not in that menu");
    kids.erase(it);
  }
  changed();
  return {};
}

std::expected<MenuPtr, std::string> MenuSet::remove_at(const MenuPtr& parent,
                                                       std::size_t position) {
  MenuPtr removed;
  {
    std::lock_guard lock(mutex_);
    auto& kids = parent->children_;
    // A position past the end is a success that holds a null pointer; nothing moved, so no change
    // is told.
    if (position >= kids.size()) return MenuPtr{};
    removed = kids[position];
    kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(position));
  }
  changed();
  return removed;
}

std::vector<MenuPtr> MenuSet::items(const MenuPtr& parent) const {
  std::lock_guard lock(mutex_);
  return parent->children_;
}

MenuPtr MenuSet::find_locked(const MenuPtr& parent, std::string_view id) const {
  // The parent itself is not compared, and a child is tested before the search goes below it. The
  // caller holds the lock.
  for (const auto& child : parent->children_) {
    if (child->id() == id) return child;
    if (child->is_container())
      if (auto found = find_locked(child, id)) return found;
  }
  return nullptr;
}

MenuPtr MenuSet::find(const MenuPtr& parent, std::string_view id) const {
  std::lock_guard lock(mutex_);
  return find_locked(parent, id);
}

std::string MenuSet::text(const MenuPtr& node) const {
  std::lock_guard lock(mutex_);
  return node->text_;
}

void MenuSet::set_text(const MenuPtr& node, std::string text) {
  {
    std::lock_guard lock(mutex_);
    node->text_ = std::move(text);
  }
  changed();
}

bool MenuSet::enabled(const MenuPtr& node) const {
  std::lock_guard lock(mutex_);
  return node->enabled_;
}

void MenuSet::set_enabled(const MenuPtr& node, bool on) {
  {
    std::lock_guard lock(mutex_);
    node->enabled_ = on;
  }
  changed();
}

std::expected<bool, std::string> MenuSet::checked(const MenuPtr& node) const {
  std::lock_guard lock(mutex_);
  if (node->kind() != MenuKind::check) return std::unexpected("only a check item has a check");
  return node->checked_;
}

std::expected<void, std::string> MenuSet::set_checked(const MenuPtr& node, bool on) {
  {
    std::lock_guard lock(mutex_);
    if (node->kind() != MenuKind::check) return std::unexpected("only a check item has a check");
    node->checked_ = on;
  }
  changed();
  return {};
}

void MenuSet::set_accelerator(const MenuPtr& node, std::string accelerator) {
  {
    std::lock_guard lock(mutex_);
    node->accelerator_ = std::move(accelerator);
  }
  changed();
}

void MenuSet::set_icon(const MenuPtr& node, std::optional<Image> icon) {
  {
    std::lock_guard lock(mutex_);
    node->icon_ = std::move(icon);
  }
  changed();
}

MenuSnapshot MenuSet::snapshot_locked(const MenuNode& node) const {
  MenuSnapshot s{node.id_,      node.kind_,        node.text_, node.enabled_,
                 node.checked_, node.accelerator_, node.icon_, {}};
  for (const auto& child : node.children_) s.children.push_back(snapshot_locked(*child));
  return s;
}

MenuSnapshot MenuSet::snapshot(const MenuPtr& node) const {
  std::lock_guard lock(mutex_);
  return snapshot_locked(*node);
}

void MenuSet::on_change(Listener listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

void MenuSet::on_activate(Activation handler) {
  std::lock_guard lock(mutex_);
  handlers_.push_back(std::move(handler));
}

void MenuSet::changed() {
  std::vector<Listener> listeners;
  {
    // The list is copied so that the callbacks run without the lock: other threads can use the set
    // meanwhile, and a listener that adds a listener doesn't disturb the loop below.
    std::lock_guard lock(mutex_);
    listeners = listeners_;
  }
  for (auto& l : listeners) util::catch_and_log("menu: a change listener failed", l);
}

void MenuSet::activate(std::string_view id) {
  MenuPtr node;
  std::vector<Activation> handlers;
  {
    std::lock_guard lock(mutex_);
    // This looks through the set's nodes in the order they were made, not through a tree, and the
    // first live one with the id wins. An id with no live node is ignored.
    for (const auto& weak : all_) {
      auto n = weak.lock();
      if (n && n->id() == id) {
        node = n;
        break;
      }
    }
    if (!node) return;
    // The check flips before the handlers are called, so a handler that asks checked() gets the
    // new state.
    if (node->kind() == MenuKind::check) node->checked_ = !node->checked_;
    handlers = handlers_;
  }
  if (node->kind() == MenuKind::check) changed();
  for (auto& h : handlers) util::catch_and_log("menu: an item handler failed", [&] { h(*node); });
}

}  // namespace quill::shell
