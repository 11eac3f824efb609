// What answers need of the knowledge base: its document list and its search. The program's
// implementation (RegisteredKnowledge) sits over the registered Kb and embedding model; tests hand
// in passages of their choosing.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/kb.h"
#include "knowledge/search.h"

namespace quill::knowledge {
class Model;
}
namespace quill::shell {
class App;
}

namespace quill::ai {

using knowledge::Passage;
using knowledge::SearchScope;

class KnowledgeBase {
 public:
  virtual ~KnowledgeBase() = default;
  // The user's documents, newest first (the Kb's own lock taken and released inside).
  virtual std::expected<std::vector<knowledge::Document>, std::string> list() = 0;
  // At most k hits, best first: `query` embedded with the embedding model when it loads (keywords
  // alone otherwise), `keywords` as the question text, no project.
  virtual std::expected<std::vector<Passage>, std::string> search(std::string_view query,
                                                                  std::string_view keywords,
                                                                  std::size_t k,
                                                                  SearchScope scope) = 0;
};

// The registered knowledge base and embedding model.
class RegisteredKnowledge : public KnowledgeBase {
 public:
  RegisteredKnowledge(knowledge::KbHandle kb, std::shared_ptr<knowledge::Model> model)
      : kb_(std::move(kb)), model_(std::move(model)) {}

  std::expected<std::vector<knowledge::Document>, std::string> list() override;
  std::expected<std::vector<Passage>, std::string> search(std::string_view query,
                                                          std::string_view keywords, std::size_t k,
                                                          SearchScope scope) override;

 private:
  knowledge::KbHandle kb_;
  std::shared_ptr<knowledge::Model> model_;
};

// The knowledge base of the running program: a registered KnowledgeBase (tests register one),
// else one over the registered Kb and model; null when neither is there.
std::shared_ptr<KnowledgeBase> knowledge_of(shell::App& app);

}  // namespace quill::ai
