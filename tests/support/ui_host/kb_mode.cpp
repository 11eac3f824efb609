/*
 * Sets up the stores, embedding model, metric sink and engine selection that the knowledge
 * commands look up in the application, and adds two test routes. start_kb() registers everything
 * and returns the KbMode whose gate and history add_kb_routes() then uses. The gate is shared
 * between the hold route and each embedder the model loads, so a request on a server thread can
 * stall embedding work running elsewhere.
 */
#include "support/ui_host/kb_mode.h"

#include <condition_variable>
#include <mutex>

#include <httplib.h>

#include "cloud/auth.h"
#include "engine/diarize_testing.h"
#include "engine/stt.h"
#include "knowledge/kb.h"
#include "knowledge/model.h"
#include "metrics/sink.h"
#include "shell/shell.h"
#include "store/history.h"
#include "store/notes_store.h"
#include "store/shared_store.h"
#include "support/fake_cloud.h"
#include "support/signed_in_cloud.h"
#include "support/ui_host/http_json.h"
#include "util/json.h"
#include "util/text.h"

namespace quill::test {

using util::Json;

// Holds embeddings back while the test says so. (Named, not file-local: the mode's state below
// holds one, and that state is declared in the header.)
class Gate {
 public:
  // The flag changes under the mutex so that a waiter between its check and its sleep can't miss
  // the wake-up. All waiters are woken, since several embeddings may be blocked at once.
  void set(bool held) {
    {
      std::lock_guard lock(mutex_);
      held_ = held;
    }
    cv_.notify_all();
  }
  // Blocks the calling thread while held and returns at once otherwise. A hold set after this
  // returns doesn't stop an embedding that has already passed.
  void pass() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return !held_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
};

// The real embedder, behind the gate.
class GatedEmbedder : public knowledge::Embedder {
 public:
  GatedEmbedder(std::shared_ptr<knowledge::Embedder> inner, std::shared_ptr<Gate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  std::expected<knowledge::Vectors, std::string> embed(
      std::span<const std::string> texts) override {
    gate_->pass();
    return inner_->embed(texts);
  }

 private:
  std::shared_ptr<knowledge::Embedder> inner_;
  std::shared_ptr<Gate> gate_;
};

// The history handle is the one registered with the application, so a dictation posted by a test
// lands in the store the commands read.
struct KbMode {
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  history::HistoryHandle history;
};

bool kb_wanted() {
  const char* v = std::getenv("QUILL_UI_KB");
  return v && std::string_view(v) == "1";
}

// Stops at the first part that can't start and returns its error text; whatever was registered
// before that stays registered.
std::expected<std::shared_ptr<KbMode>, std::string> start_kb(shell::App& app,
                                                            const std::filesystem::path& data,
                                                            FakeCloud& cloud) {
  auto mode = std::make_shared<KbMode>();
  // The cloud mode opens the knowledge base and the capture mode the meeting store; a host
  // without them gets its own, in the same files.
  if (!app.state<store::SharedStore<knowledge::Kb>>()) {
    auto kb = knowledge::Kb::open((data / "knowledge.db").string());
    if (!kb) return std::unexpected("no knowledge base: " + kb.error().message);
    app.manage(store::make_shared_store(std::move(*kb)));
  }
  if (!app.state<store::SharedStore<store::NotesStore>>()) {
    auto notes = store::NotesStore::open(data / "notes.db");
    if (!notes) return std::unexpected("no meeting store: " + notes.error().text());
    app.manage(store::make_shared_store(std::move(*notes)));
  }
  // Unlike the two stores above, the history is opened without looking for one already registered.
  auto history = history::History::open(data / "history.db");
  if (!history) return std::unexpected("no history: " + history.error().text());
  mode->history = store::make_shared_store(std::move(*history));
  app.manage(mode->history);

  // The generated test model (shared by the build's tests, only read), never a download; every
  // embedding passes the gate.
  std::filesystem::path models;
  // The model generator reports failure by throwing, which becomes an error text here like the
  // other failures.
  try {
    models = engine::testing::generated_models("gen_embed_models.py");
  } catch (const std::exception& e) {
    return std::unexpected(std::string("no embedding model: ") + e.what());
  }
  auto local = knowledge::Model::local_loader();
  // The model gets a loader that wraps the local one: a load error passes through unchanged, and a
  // loaded embedder is put behind the gate. The lambda holds its own share of the gate, so the
  // gate lives as long as the loader does.
  app.manage(std::make_shared<knowledge::Model>(
      models,
      [local, gate = mode->gate](const std::filesystem::path& folder)
          -> std::expected<std::shared_ptr<knowledge::Embedder>, std::string> {
        auto loaded = local(folder);
        if (!loaded) return loaded;
        return std::make_shared<GatedEmbedder>(*loaded, gate);
      }));

  auto auth = app.state<cloud::AuthState>();
  // This fallback goes to the metric sink only and is not registered, so looking up AuthState in
  // the application still finds none.
  if (!auth) auth = std::make_shared<cloud::AuthState>(fake_auth_config(cloud, data));
  app.manage(std::make_shared<metrics::MetricSink>(app, auth, metrics::HardwareClass{},
                                                   metrics::StartReport{}));
  app.manage(std::make_shared<engine::stt::Selection>(
      data, engine::select::HardwareClass::CpuOnly, "en"));
  return mode;
}

// The handlers keep a reference to kb, so it must outlive the server's last request.
void add_kb_routes(httplib::Server& server, KbMode& kb) {
  server.Post("/__test/kb/hold", [&kb](const httplib::Request& req, httplib::Response& res) {
    // A missing "hold", or a body that isn't JSON, reads as false and opens the gate.
    kb.gate->set(body_json(req).value("hold", false));
    reply_json(res, Json{{"ok", true}});
  });
  server.Post("/__test/dictation", [&kb](const httplib::Request& req, httplib::Response& res) {
    const Json b = body_json(req);
    history::NewDictation d;
    d.text = b.value("text", "");
    d.at = b.value("at", std::int64_t{0});
    // The word count is worked out from the text; a caller can't set it.
    d.words = static_cast<std::int64_t>(util::count_words(d.text));
    auto saved = kb.history->with([&](history::History& h) { return h.save(d); });
    Json out = saved ? Json{{"ok", true}, {"id", *saved}}
                     : Json{{"ok", false}, {"error", saved.error().text()}};
    reply_json(res, out, saved ? 200 : 500);
  });
}

}  // namespace quill::test
