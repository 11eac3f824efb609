/*
 * Each method runs one lambda on the NotesStore through the handle's with() and hands the store's
 * typed error on as plain text, the error form of ShareRecords. Where the value passes through
 * unchanged, text_error does this; share() does it by hand because it also rebuilds the store's
 * record as a cloud Share.
 */
#include "cloud/store_shares.h"

namespace quill::cloud {
namespace {

template <class T>
std::expected<T, std::string> text_error(store::StoreResult<T>&& r) {
  if (!r) return std::unexpected(r.error().text());
  // A void result has no value to move out, so success is an empty expected.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace

std::expected<std::optional<Share>, std::string> StoreShareRecords::share(std::int64_t note_id) {
  auto r = store_->with([&](store::NotesStore& s) { return s.share(note_id); });
  if (!r) return std::unexpected(r.error().text());
  // No record is a success with an empty optional.
  if (!*r) return std::optional<Share>();
  return std::optional<Share>(Share{(*r)->share_id, (*r)->url});
}

std::expected<void, std::string> StoreShareRecords::set_share(std::int64_t note_id,
                                                              const Share& share) {
  return text_error(store_->with([&](store::NotesStore& s) {
    return s.set_share(note_id, store::Share{share.id, share.url});
  }));
}

std::expected<void, std::string> StoreShareRecords::delete_share(std::int64_t note_id) {
  return text_error(store_->with([&](store::NotesStore& s) { return s.forget_share(note_id); }));
}

std::expected<std::vector<std::string>, std::string> StoreShareRecords::pending_revokes() {
  return text_error(store_->with([&](store::NotesStore& s) { return s.pending_revokes(); }));
}

std::expected<void, std::string> StoreShareRecords::remove_revoke(const std::string& share_id) {
  return text_error(store_->with([&](store::NotesStore& s) { return s.revoke_done(share_id); }));
}

}  // namespace quill::cloud
