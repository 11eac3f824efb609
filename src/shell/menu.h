// Menus as the shell keeps them: a tree of id-keyed items that the tray, window menu bars and
// pop-ups show. The model knows nothing of GTK; whoever shows a menu rebuilds its widgets from
// a snapshot whenever the set reports a change, so later changes (text, checks, items added or
// removed) reach what is on screen.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace quill::shell {

enum class MenuKind { menu, item, check, submenu, separator, quit };

// The kind's name as pages write it: "Menu", "MenuItem", "Check", "Submenu", "Predefined".
std::string_view menu_kind_name(MenuKind kind);

class MenuSet;

// One menu, submenu or item. Nodes are shared: the same item may sit in several menus.
class MenuNode {
 public:
  MenuNode(MenuSet& set, MenuKind kind, std::string id);
  MenuKind kind() const { return kind_; }
  const std::string& id() const { return id_; }
  bool is_container() const { return kind_ == MenuKind::menu || kind_ == MenuKind::submenu; }
  // The page that made the node ("" for the core); its activations go to that page.
  std::string owner;

 private:
  friend class MenuSet;
  MenuSet* set_;
  MenuKind kind_;
  std::string id_;
  std::string text_;
  bool enabled_ = true;
  bool checked_ = false;
  std::string accelerator_;
  std::optional<Image> icon_;
  std::vector<std::shared_ptr<MenuNode>> children_;
};

using MenuPtr = std::shared_ptr<MenuNode>;

// A plain copy of a menu tree, for drawing.
struct MenuSnapshot {
  std::string id;
  MenuKind kind = MenuKind::item;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;
  std::optional<Image> icon;
  std::vector<MenuSnapshot> children;
};

// Every menu of one application, behind one lock.
class MenuSet {
 public:
  using Listener = std::function<void()>;
  using Activation = std::function<void(const MenuNode& node)>;

  // A new node; an empty id gets a generated one ("menu-7").
  MenuPtr make(MenuKind kind, std::string id, std::string text = {});

  std::expected<void, std::string> insert(const MenuPtr& parent, const MenuPtr& child,
                                          std::optional<std::size_t> position = std::nullopt);
  std::expected<void, std::string> remove(const MenuPtr& parent, const MenuPtr& child);
  // The removed child, or none when `position` is past the end.
  std::expected<MenuPtr, std::string> remove_at(const MenuPtr& parent, std::size_t position);
  std::vector<MenuPtr> items(const MenuPtr& parent) const;
  // The first node with `id` in the tree below `parent` (depth first), or null.
  MenuPtr find(const MenuPtr& parent, std::string_view id) const;

  std::string text(const MenuPtr& node) const;
  void set_text(const MenuPtr& node, std::string text);
  bool enabled(const MenuPtr& node) const;
  void set_enabled(const MenuPtr& node, bool on);
  std::expected<bool, std::string> checked(const MenuPtr& node) const;
  std::expected<void, std::string> set_checked(const MenuPtr& node, bool on);
  void set_accelerator(const MenuPtr& node, std::string accelerator);
  void set_icon(const MenuPtr& node, std::optional<Image> icon);

  MenuSnapshot snapshot(const MenuPtr& node) const;

  // Called (on the changing thread) after every change of any menu.
  void on_change(Listener listener);
  // The user chose `id` in a menu on screen: a check item flips first, then the handlers run.
  void activate(std::string_view id);
  void on_activate(Activation handler);

 private:
  void changed();
  MenuPtr find_locked(const MenuPtr& parent, std::string_view id) const;
  MenuSnapshot snapshot_locked(const MenuNode& node) const;

  mutable std::recursive_mutex mutex_;
  std::vector<std::weak_ptr<MenuNode>> all_;
  std::vector<Listener> listeners_;
  std::vector<Activation> handlers_;
  std::uint64_t next_id_ = 1;
};

}  // namespace quill::shell
