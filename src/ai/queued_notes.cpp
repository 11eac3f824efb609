// Queued notes: meetings that waited for a sign-in or a connection get their pass, oldest first,
// one drain at a time.
#include <fmt/format.h>

#include "ai/finalize_log.h"
#include "ai/notes_pass.h"
#include "cloud/api.h"
#include "shell/shell.h"
#include "util/log.h"
#include "util/runtime.h"

namespace quill::ai::notes_finalize {
std::expected<void, std::string> run_drains(
    const std::function<std::expected<void, std::string>()>& drain_once,
    const std::function<void()>& between) {
  if (DRAINING.exchange(true)) {
    AGAIN.store(true);
    return {};
  }
  std::expected<void, std::string> result;
  for (;;) {
    do {
      result = drain_once();
    } while (AGAIN.exchange(false));
    if (between) between();
    DRAINING.store(false);
    // A request that came after the last look at AGAIN saw DRAINING still set and went back at
    // once: take the drain back for it, unless another request already did.
    if (!AGAIN.load() || DRAINING.exchange(true)) return result;
    AGAIN.store(false);
  }
}

std::expected<void, std::string> process_queued_notes(shell::App& app) {
  return run_drains([&app] { return drain(app); });
}

bool still_queued(const NotesStoreHandle& store, std::int64_t note_id) {
  auto ids = store->with([](store::NotesStore& s) { return s.queued_notes(); });
  return ids && std::find(ids->begin(), ids->end(), note_id) != ids->end();
}

std::expected<void, std::string> drain(shell::App& app) {
  auto api = app.state<cloud::Api>();
  if (!api || !api->cloud_enabled()) return {};
  auto store = app.state<store::SharedStore<store::NotesStore>>();
  if (!store) return std::unexpected(std::string("The meeting store is not open"));
  auto ids = store->with([](store::NotesStore& s) { return s.queued_notes(); });
  if (!ids) return std::unexpected(ids.error().text());
  for (const auto id : *ids) {
    if (!still_queued(store, id)) continue;
    auto pass = finalize_note(app, id, PassTrigger::Plain);
    if (!pass) {
      log()->info("notes: queued note {} not processed: {}", id, pass.error());
      if (still_queued(store, id)) return {};
    }
  }
  return {};
}

std::function<void()> queued_notes_effect(shell::App& app) {
  return [&app] { pass_runtime(app).spawn_blocking([&app] { (void)process_queued_notes(app); }); };
}

std::expected<util::Json, std::string> process_queued_notes_command(shell::App& app) {
  auto r = process_queued_notes(app);
  if (!r) return std::unexpected(std::move(r.error()));
  return util::Json();
}

}  // namespace quill::ai::notes_finalize
