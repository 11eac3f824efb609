/*
 * Answers the two sharing commands by collecting what they share into one bundle, running the
 * matching cloud call on it and sending back the result. Errors in state or arguments are answered
 * as text before the cloud call starts, while a refusal from that call goes out as a JSON value.
 */
#include "commands/sharing.h"

#include <cstdint>
#include <memory>

#include "cloud/api.h"
#include "cloud/auth.h"
#include "cloud/shares.h"
#include "cloud/store_shares.h"
#include "commands/arm_support.h"
#include "store/notes_store.h"
#include "store/shared_store.h"

namespace quill::commands {

namespace {

struct Bound {
  std::shared_ptr<cloud::Api> api;
  cloud::TokenSource token;
  std::shared_ptr<cloud::StoreShareRecords> records;
  std::int64_t note_id = 0;
};

// The shared objects and the meeting id, in the order the commands declare them.
std::expected<Bound, std::string> bind(shell::App& app, const shell::CommandCall& call) {
  auto auth = shared<cloud::AuthState>(app, call, "auth");
  if (!auth) return std::unexpected(std::move(auth.error()));
  auto api = shared<cloud::Api>(app, call, "api");
  if (!api) return std::unexpected(std::move(api.error()));
  auto notes = shared<store::SharedStore<store::NotesStore>>(app, call, "store");
  if (!notes) return std::unexpected(std::move(notes.error()));
  auto note_id = arg<std::int64_t>(call, "noteId");
  if (!note_id) return std::unexpected(std::move(note_id.error()));
  // The token source holds its own reference to the sign-in state and asks it for the token on
  // each use, so a long task doesn't keep working with one read here.
  return Bound{*api, [auth = *auth] { return auth->token(); },
               std::make_shared<cloud::StoreShareRecords>(*notes), *note_id};
}

void answer(shell::CommandCall& call, std::expected<Json, Json>&& r) {
  if (!r) return (void)call.reply.error_value(std::move(r.error()));
  call.reply.ok(std::move(*r));
}

}  // namespace

void arm_share_status(shell::App& app, shell::CommandCall& call) {
  QUILL_BIND(b, bind(app, call));
  // The captures are copies, the client itself included, so the background work doesn't depend on
  // b, which ends with this arm.
  auto drain = [api = *b->api, token = b->token, records = b->records] {
    cloud::shares::drain_in_background(api, token, records);
  };
  answer(call, cloud::shares::status(*b->api, b->token, *b->records, b->note_id, drain));
}

void arm_share_publish(shell::App& app, shell::CommandCall& call) {
  QUILL_BIND(b, bind(app, call));
  // Bound after the shared objects and the meeting id, so an error in those is answered before one
  // in the draft.
  QUILL_BIND(object, arg<Object>(call, "draft"));
  auto draft = cloud::Draft::from_json(object->value);
  if (!draft) return (void)call.reply.error(invalid_args_text("draft", call.name, draft.error()));
  answer(call, cloud::shares::publish(*b->api, b->token, *b->records, b->note_id, *draft));
}

}  // namespace quill::commands
