// The meeting store as the command bodies take it from the application's state.
#pragma once

#include "commands/binding.h"
#include "store/notes_store.h"
#include "store/shared_store.h"

namespace quill::commands {

inline auto notes_of(shell::App& app, const CommandCall& call) {
  return shared<store::SharedStore<store::NotesStore>>(app, call, "store");
}

}  // namespace quill::commands
