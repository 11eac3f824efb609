// The delete-all arm binds the app handle and the five stores in their order before anything
// else.
#include <gtest/gtest.h>

#include "commands/test_app.h"
#include "store/history.h"

namespace quill::commands {
namespace {

using util::Json;

TEST(DeleteAllArm, BindsTheFiveStoresInOrder) {
  testing::CommandApp bare;
  EXPECT_EQ(bare.call("delete_all").error(),
            "state `store` of command `delete_all` is not registered");

  testing::CommandApp without_kb;
  without_kb.register_notes();
  EXPECT_EQ(without_kb.call("delete_all").error(),
            "state `audio` of command `delete_all` is not registered");
  without_kb.register_capture_and_voice();  // the audio folder and the dictionary
  EXPECT_EQ(without_kb.call("delete_all").error(),
            "state `history` of command `delete_all` is not registered");
  without_kb.app().manage(store::make_shared_store(*history::History::open(":memory:")));
  EXPECT_EQ(without_kb.call("delete_all").error(),
            "state `knowledge` of command `delete_all` is not registered");

  testing::CommandApp all;
  all.register_shared_objects();
  EXPECT_EQ(all.call("delete_all").value(), Json());
}

}  // namespace
}  // namespace quill::commands
