// The share records of the meeting store, as the share commands use them: each call takes the
// store's lock for one statement or one read.
#pragma once

#include "cloud/shares.h"
#include "store/notes_store.h"
#include "store/shared_store.h"

namespace quill::cloud {

class StoreShareRecords : public ShareRecords {
 public:
  explicit StoreShareRecords(store::StoreHandle<store::NotesStore> store)
      : store_(std::move(store)) {}

  std::expected<std::optional<Share>, std::string> share(std::int64_t note_id) override;
  std::expected<void, std::string> set_share(std::int64_t note_id, const Share& share) override;
  std::expected<void, std::string> delete_share(std::int64_t note_id) override;
  std::expected<std::vector<std::string>, std::string> pending_revokes() override;
  std::expected<void, std::string> remove_revoke(const std::string& share_id) override;

 private:
  store::StoreHandle<store::NotesStore> store_;
};

}  // namespace quill::cloud
