// The tray's bookkeeping by id, shared by the AppIndicator tray and the headless one.
#include <cstdlib>

#include <fmt/format.h>

#include "shell/components.h"
#include "util/log.h"

namespace quill::shell {

// Takes XDG_CACHE_HOME only when it holds an absolute path; a relative value is passed over for
// .cache under HOME, and without a HOME there is no folder. The path is only composed, not
// created.
std::optional<std::filesystem::path> app_cache_folder(std::string_view identifier) {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache && *cache == '/') return std::filesystem::path(cache) / std::string(identifier);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return std::filesystem::path(home) / ".cache" / std::string(identifier);
}

std::filesystem::path lexical_normal(const std::filesystem::path& path) {
  return path.lexically_normal();
}

// Decides by the paths' text alone, so neither has to exist. For the folder /c/app, /c/app/tray
// gives the relative path "tray" and passes; /c/app/../b normalizes to /c/b, gives "../b" and
// fails; /c/app itself gives "." and fails, since only what lies below it counts.
bool lexically_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  if (!path.is_absolute() || !folder.is_absolute()) return false;
  const auto p = lexical_normal(path);
  const auto f = lexical_normal(folder);
  auto rel = p.lexically_relative(f);
  if (rel.empty() || rel == ".") return false;
  for (const auto& part : rel)
    if (part == "..") return false;
  return true;
}

std::expected<void, std::string> Tray::init(App& app, const Json&) {
  app_ = &app;
  // A menu that changes redraws every tray that shows it.
  app.menus().on_change([this] {
    // The entries are copied under mutex_ and applied after its release, so an apply that calls
    // state() or ids() doesn't meet a lock its own thread holds.
    std::vector<std::pair<std::string, Entry>> all;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, entry] : trays_)
        if (entry.state.menu) all.emplace_back(id, entry);
    }
    for (const auto& [id, entry] : all) apply(id, entry.state, entry.icon);
  });
  return {};
}

// Registers the tray first and draws it second: the entry is in trays_ before apply runs. A
// duplicate id fails with nothing stored or drawn.
std::expected<std::string, std::string> Tray::create(TrayOptions options) {
  TrayState state;
  std::optional<Image> icon;
  {
    std::lock_guard lock(mutex_);
    // The id is chosen, checked and stored under one lock, so two threads creating trays at once
    // can't end up with the same one.
    if (options.id.empty()) options.id = fmt::format("tray-{}", next_++);
    if (trays_.contains(options.id))
      return std::unexpected(fmt::format("a tray icon with id {} already exists", options.id));
    state.id = options.id;
    state.tooltip = std::move(options.tooltip);
    state.title = std::move(options.title);
    state.menu = std::move(options.menu);
    state.secondary_activate = std::move(options.secondary_activate);
    state.has_icon = options.icon.has_value();
    if (app_)
      if (auto cache = app_cache_folder(app_->context().identifier))
        state.temp_dir = *cache / "tray";
    icon = std::move(options.icon);
    trays_.emplace(state.id, Entry{state, icon});
  }
  apply(state.id, state, icon);
  return state.id;
}

// An empty state passed to apply stands for a tray that is gone; the entry has left trays_ by
// then.
std::expected<void, std::string> Tray::remove(std::string_view id) {
  {
    std::lock_guard lock(mutex_);
    auto it = trays_.find(id);
    if (it == trays_.end()) return std::unexpected(fmt::format("no tray icon with id {}", id));
    trays_.erase(it);
  }
  apply(std::string(id), std::nullopt, std::nullopt);
  return {};
}

bool Tray::exists(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return trays_.contains(id);
}

std::optional<TrayState> Tray::state(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return it->second.state;
}

std::vector<std::string> Tray::ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, entry] : trays_) out.push_back(id);
  return out;
}

// The setters below all end here. fn edits the stored state under mutex_, so it must not call back
// into the tray; the copies taken under the same lock are what apply gets. With an unknown id, fn
// doesn't run.
std::expected<void, std::string> Tray::change(std::string_view id,
                                              const std::function<void(TrayState&)>& fn) {
  TrayState state;
  std::optional<Image> icon;
  {
    std::lock_guard lock(mutex_);
    auto it = trays_.find(id);
    if (it == trays_.end()) return std::unexpected(fmt::format("no tray icon with id {}", id));
    fn(it->second.state);
    state = it->second.state;
    icon = it->second.icon;
  }
  apply(state.id, state, icon);
  return {};
}

// The icon lies in the entry beside the state, out of fn's reach in change(), so it is stored
// first in a step of its own and change() then redraws with it. A tray removed between the two
// locks ends in change()'s error.
std::expected<void, std::string> Tray::set_icon(std::string_view id, std::optional<Image> icon) {
  {
    std::lock_guard lock(mutex_);
    auto it = trays_.find(id);
    if (it == trays_.end()) return std::unexpected(fmt::format("no tray icon with id {}", id));
    it->second.icon = std::move(icon);
  }
  return change(id, [](TrayState& s) { s.has_icon = true; });
}

std::expected<void, std::string> Tray::set_menu(std::string_view id,
                                                std::shared_ptr<MenuNode> menu) {
  return change(id, [&](TrayState& s) { s.menu = std::move(menu); });
}

std::expected<void, std::string> Tray::set_title(std::string_view id, std::string title) {
  return change(id, [&](TrayState& s) { s.title = std::move(title); });
}

std::expected<void, std::string> Tray::set_tooltip(std::string_view id, std::string tooltip) {
  return change(id, [&](TrayState& s) { s.tooltip = std::move(tooltip); });
}

std::expected<void, std::string> Tray::set_visible(std::string_view id, bool visible) {
  return change(id, [&](TrayState& s) { s.visible = visible; });
}

std::expected<void, std::string> Tray::set_menu_on_left_click(std::string_view id, bool on) {
  return change(id, [&](TrayState& s) { s.menu_on_left_click = on; });
}

std::expected<void, std::string> Tray::set_secondary_activate(std::string_view id,
                                                             std::string item) {
  return change(id, [&](TrayState& s) { s.secondary_activate = std::move(item); });
}

std::expected<void, std::string> Tray::set_temp_dir(std::string_view id,
                                                    const std::filesystem::path& folder) {
  // Until init has set app_ there is no cache folder to compare with, and the call is refused.
  auto cache = app_ ? app_cache_folder(app_->context().identifier) : std::nullopt;
  if (!cache) return std::unexpected("the app has no cache folder");
  if (!lexically_inside(folder, *cache))
    return std::unexpected(
        fmt::format("the tray's folder must be inside the app's cache folder {}", cache->string()));
  return change(id, [&](TrayState& s) { s.temp_dir = lexical_normal(folder); });
}

namespace {
// Keeps the whole bookkeeping by id but draws nothing, so state() and ids() answer without a
// desktop.
class FakeTray : public Tray {
 protected:
  void apply(const std::string&, const std::optional<TrayState>&,
             const std::optional<Image>&) override {}
};
}  // namespace

std::shared_ptr<Tray> make_fake_tray() { return std::make_shared<FakeTray>(); }

}  // namespace quill::shell
