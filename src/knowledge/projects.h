// Projects as the knowledge search and the project commands see them: a check that a project
// still exists, and the sentence a meeting-store failure shows the user.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "store/notes_store.h"
#include "store/store_error.h"

namespace quill::knowledge::projects {

inline constexpr std::string_view GONE = "That project no longer exists.";
inline constexpr std::string_view SOMETHING_WRONG = "Something went wrong. Try again.";

// Succeeds when a project with this id exists, live or archived. Called with the store's lock
// held.
std::expected<void, std::string> require(store::NotesStore& store, std::int64_t project_id);

// A refusal's own words; any other failure is logged ("projects: {}") and shown as
// SOMETHING_WRONG.
std::string user_message(const store::StoreError& error);

}  // namespace quill::knowledge::projects
