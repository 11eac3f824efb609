// answer_docs: the documents chosen for a meeting's answers, read back under the store's lock.
#include "commands/answer_docs.h"

#include <gtest/gtest.h>

#include "commands/test_app.h"
#include "util/log.h"

namespace quill::commands {
namespace {

using testing::CommandApp;
using util::Json;

TEST(AnswerDocs, TheChoiceOfAMeetingOrAnEmptyList) {
  CommandApp env;
  // The note id binds first and passes, so the refusal is about the store, which is registered
  // only on the next line.
  EXPECT_EQ(env.call("answer_docs", {{"noteId", 1}}).error(),
            "state `store` of command `answer_docs` is not registered");
  env.register_notes();
  const auto chosen =
      *env.notes()->with([](store::NotesStore& s) { return s.create_note("Review", 1); });
  const auto plain =
      *env.notes()->with([](store::NotesStore& s) { return s.create_note("Standup", 2); });
  // The ids are out of numeric order, so the comparison below also shows that they come back in
  // the order given and not sorted.
  ASSERT_TRUE(env.notes()->with([&](store::NotesStore& s) {
    return s.set_answer_docs(chosen, {7, 3, 12});
  }));

  EXPECT_EQ(env.call("answer_docs", {{"noteId", chosen}}).value(), Json({7, 3, 12}));
  EXPECT_EQ(env.call("answer_docs", {{"noteId", plain}}).value(), Json::array());
  // The sum of two positive ids is larger than either, as 1 + 2 = 3, so it names neither of the
  // two meetings.
  EXPECT_EQ(env.call("answer_docs", {{"noteId", chosen + plain}}).error(),
            "That meeting no longer exists.");
}

TEST(AnswerDocs, AStoreFailureIsTheGenericSentenceAndLogged) {
  CommandApp env;
  env.register_notes();
  const auto id = *env.notes()->with([](store::NotesStore& s) { return s.create_note("Sync", 1); });
  // With its table renamed the store is still registered and binds, but the query for the note
  // fails. The lambda returns nothing because ASSERT_TRUE leaves it with a plain return.
  env.notes()->with([](store::NotesStore& s) {
    ASSERT_TRUE(s.connection().execute_batch("ALTER TABLE notes RENAME TO notes_elsewhere;"));
  });
  util::LogCapture logs;
  EXPECT_EQ(env.call("answer_docs", {{"noteId", id}}).error(), "Something went wrong. Try again.");
  EXPECT_TRUE(logs.contains("projects: "));
}

}  // namespace
}  // namespace quill::commands
