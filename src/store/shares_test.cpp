/*
 * Follows a note's share through in-memory stores: saving another one replaces it, deleting the
 * note queues its id for revoking, and revoke_done takes the id off again. A share that was
 * forgotten first leaves nothing to queue.
 */
#include <gtest/gtest.h>

#include "store/notes_store.h"

namespace quill::store {
namespace {

TEST(Shares, KeptReplacedAndQueuedForRevoking) {
  auto store = NotesStore::open(":memory:");
  ASSERT_TRUE(store);
  auto a = *store->create_note("a", 1);
  auto b = *store->create_note("b", 2);
  EXPECT_EQ(*store->share(a), std::nullopt);
  EXPECT_TRUE(store->pending_revokes()->empty());

  ASSERT_TRUE(store->set_share(a, {"s1", "https://share/1"}));
  ASSERT_TRUE(store->set_share(a, {"s2", "https://share/2"}));
  EXPECT_EQ(*store->share(a), (Share{"s2", "https://share/2"}));
  ASSERT_TRUE(store->set_share(b, {"s3", "https://share/3"}));

  // A replaced share is not queued; a deleted meeting's share is, once.
  ASSERT_TRUE(store->delete_note(a, true));
  EXPECT_EQ(*store->pending_revokes(), std::vector<std::string>{"s2"});
  // Note b now carries the id that is already queued, so deleting everything comes upon s2 a
  // second time and the list must still hold it once. The s3 it had before was replaced, so it
  // never shows up.
  ASSERT_TRUE(store->set_share(b, {"s2", "https://share/again"}));
  ASSERT_TRUE(store->delete_all());
  EXPECT_EQ(*store->pending_revokes(), std::vector<std::string>{"s2"});
  EXPECT_EQ(*store->share(b), std::nullopt);

  ASSERT_TRUE(store->revoke_done("s2"));
  EXPECT_TRUE(store->pending_revokes()->empty());
}

TEST(Shares, ForgettingAShareQueuesNothing) {
  auto store = NotesStore::open(":memory:");
  ASSERT_TRUE(store);
  auto a = *store->create_note("a", 1);
  ASSERT_TRUE(store->set_share(a, {"s1", "u"}));
  ASSERT_TRUE(store->forget_share(a));
  ASSERT_TRUE(store->delete_note(a, true));
  EXPECT_EQ(*store->share(a), std::nullopt);
  EXPECT_TRUE(store->pending_revokes()->empty());
}

}  // namespace
}  // namespace quill::store
