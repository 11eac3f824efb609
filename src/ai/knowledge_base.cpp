/*
 * Serves document listing and passage search from the shared Kb with an optional embedding model,
 * and chooses which knowledge base an app uses.
 */
#include "ai/knowledge_base.h"

#include "knowledge/model.h"
#include "shell/shell.h"

namespace quill::ai {

std::expected<std::vector<knowledge::Document>, std::string> RegisteredKnowledge::list() {
  auto listed = kb_->with([](knowledge::Kb& kb) { return kb.list(); });
  if (!listed) return std::unexpected(listed.error().message);
  return std::move(*listed);
}

std::expected<std::vector<Passage>, std::string> RegisteredKnowledge::search(
    std::string_view query, std::string_view keywords, std::size_t k, SearchScope scope) {
  // The model is fetched (and loaded on first use) before the search takes the Kb's lock.
  auto loaded = model_ ? model_->get(kb_) : std::nullopt;
  // This pointer is borrowed from `loaded`, which therefore has to stay in scope until the search
  // returns.
  knowledge::Embedder* embedder = loaded ? loaded->embedder.get() : nullptr;
  return knowledge::Kb::search(kb_, embedder, query, keywords, k, scope, std::nullopt);
}

std::shared_ptr<KnowledgeBase> knowledge_of(shell::App& app) {
  if (auto registered = app.state<KnowledgeBase>()) return registered;
  auto kb = app.state<store::SharedStore<knowledge::Kb>>();
  if (!kb) return nullptr;
  // The model may be null here; search() checks for that and passes on a null embedder.
  return std::make_shared<RegisteredKnowledge>(kb, app.state<knowledge::Model>());
}

}  // namespace quill::ai
