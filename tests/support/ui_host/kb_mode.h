// The knowledge mode of the interface host (QUILL_UI_KB=1): the real knowledge base in the
// temporary home, indexed with the generated test embedding model.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace httplib {
class Server;
}
namespace quill::shell {
class App;
}

namespace quill::test {

class FakeCloud;
struct KbMode;

bool kb_wanted();

// Registers what the knowledge and search commands bind: the knowledge base and the meeting
// store (those another mode registered already are used as they are), the dictation history,
// the embedding model over the generated test model, the metric sink and the engine selection.
// `data` is the host's data folder; `cloud` gives the signed-out sign-in state the metric sink
// needs when no signed-in one is registered.
std::expected<std::shared_ptr<KbMode>, std::string> start_kb(shell::App& app,
                                                            const std::filesystem::path& data,
                                                            FakeCloud& cloud);

// POST /__test/kb/hold {"hold": bool}: while held, every embedding waits, so imported documents
// stay "indexing" until the test lets them go.
// POST /__test/dictation {"text", "at"}: a dictation in the history, as one the user made.
void add_kb_routes(httplib::Server& server, KbMode& kb);

}  // namespace quill::test
