// delete_all: erases every meeting with its audio and shared pages (revoked in the background),
// the dictation history, the knowledge base and the declined dictionary corrections. The
// sign-in, the settings and the custom dictionary itself stay.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "shell/shell.h"

namespace quill::audio_store {
class AudioStore;
}
namespace quill::history {
class History;
}
namespace quill::knowledge {
class Kb;
}
namespace quill::store {
class Dictionary;
class NotesStore;
template <class S>
class SharedStore;
}  // namespace quill::store

namespace quill::commands {

struct DeleteAllStores {
  std::shared_ptr<store::SharedStore<store::NotesStore>> notes;
  std::shared_ptr<audio_store::AudioStore> audio;
  std::shared_ptr<store::SharedStore<history::History>> history;
  std::shared_ptr<store::SharedStore<knowledge::Kb>> kb;
  std::shared_ptr<store::Dictionary> dictionary;
};

// Refused while a recording (or its finishing) is in progress; otherwise, holding one store's
// lock at a time: the declined corrections (best effort), the history, the knowledge base, then
// the meetings with the audio folder. A history or knowledge-base failure stops there; the
// revocations start whether the meetings' step succeeded or not.
std::expected<void, std::string> delete_all(shell::App& app, const DeleteAllStores& stores);

void arm_delete_all(shell::App& app, shell::CommandCall& call);

}  // namespace quill::commands
