/*
 * Turns each step of a drag into an event for one window's page and, on a drop, runs the
 * application's hooks first. The hooks live in the app's own state, made at first use, and their
 * mutex is held only while the list is changed or copied.
 */
#include "shell/file_drop.h"

#include <memory>
#include <mutex>

namespace quill::shell {
namespace {

// The hooks of one application, kept in its registry.
struct DropHooks {
  std::mutex mutex;
  std::vector<DropHook> hooks;
};

std::shared_ptr<DropHooks> hooks_of(App& app) {
  if (auto h = app.state<DropHooks>()) return h;
  app.manage(std::make_shared<DropHooks>());  // a racing registration wins; take what is there
  return app.state<DropHooks>();
}

Json position_json(Point p) { return Json{{"x", p.x}, {"y", p.y}}; }

}  // namespace

void on_file_drop(App& app, DropHook hook) {
  auto h = hooks_of(app);
  std::lock_guard lock(h->mutex);
  h->hooks.push_back(std::move(hook));
}

void drag_entered(App& app, std::string_view label, Point position) {
  (void)app.emit_to(label, DRAG_ENTER_EVENT, Json{{"position", position_json(position)}});
}

void drag_moved(App& app, std::string_view label, Point position) {
  (void)app.emit_to(label, DRAG_OVER_EVENT, Json{{"position", position_json(position)}});
}

void drag_left(App& app, std::string_view label) {
  (void)app.emit_to(label, DRAG_LEAVE_EVENT, nullptr);
}

void files_dropped(App& app, std::string_view label, const std::vector<std::string>& paths,
                   Point position) {
  // Copied so that the hooks run with the mutex free: one that calls on_file_drop would otherwise
  // lock it twice on the same thread. A hook added that way first runs at the next drop.
  std::vector<DropHook> hooks;
  {
    auto h = hooks_of(app);
    std::lock_guard lock(h->mutex);
    hooks = h->hooks;
  }
  const std::string window(label);
  // The hooks run on the caller's thread, and the page's event waits until the last one returns.
  for (const auto& hook : hooks) hook(window, paths);
  (void)app.emit_to(label, DRAG_DROP_EVENT,
                    Json{{"paths", paths}, {"position", position_json(position)}});
}

}  // namespace quill::shell
