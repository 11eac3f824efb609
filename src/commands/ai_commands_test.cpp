// The AI notes and answers commands with their bodies here, through the dispatcher over a real
// "notes.db".
#include "commands/ai_commands.h"

#include <gtest/gtest.h>

#include "capture/finisher_state.h"
#include "commands/project_commands.h"
#include "commands/store_fixture.h"
#include "platform/native/fake/notifications_fake.h"

namespace quill::commands {
namespace {

using store::NotesStore;
using util::Json;

class AiCommands : public testing::StoreCommands {
 protected:
  // Makes a note with the given status and type and returns its id, so a test can start from a
  // state without going through a recording.
  std::int64_t meeting(const std::string& status, const std::string& type = "meeting",
                       int lines = 0) {
    return with([&](NotesStore& s) {
      auto id = *s.create_note("m", 1'741'132'800'000);
      EXPECT_TRUE(s.set_status(id, status).has_value());
      EXPECT_TRUE(s.set_type(id, type).has_value());
      // Line i lasts half a second from second i: the second one runs from 1000 to 1500 ms.
      for (int i = 0; i < lines; ++i)
        EXPECT_TRUE(s.add_segment(id, {"mic", "hello", i * 1000, i * 1000 + 500, 1.0f}));
      return id;
    });
  }
  std::string status(std::int64_t id) {
    return with([&](NotesStore& s) {
      // Reads the column itself, so the tests see what was stored and not only what the command
      // answered.
      return *s.connection().query_value<std::string>("SELECT status FROM notes WHERE id = ?1", id);
    });
  }
};

TEST_F(AiCommands, BackToPreparedOnlyForAnEmptyFinishedMeeting) {
  // Starts collecting the event, so it must come before the first call.
  record("note_updated");
  struct Case {
    const char* status;
    const char* type;
    int lines;
    bool changed;
  };
  // Only a failed or ready meeting without lines may change. The other rows each break one
  // condition: lines present, another type, or another status.
  const Case cases[] = {
      {"failed", "meeting", 0, true},   {"ready", "meeting", 0, true},
      {"failed", "meeting", 2, false},  {"failed", "memo", 0, false},
      {"recording", "meeting", 0, false}, {"processing", "meeting", 0, false},
      {"prepared", "meeting", 0, false},
  };
  for (const auto& c : cases) {
    const auto id = meeting(c.status, c.type, c.lines);
    // Events add up over the rows, so each row checks the growth: one more after a change, none
    // otherwise.
    const auto before = events("note_updated").size();
    auto r = call("back_to_prepared", {{"noteId", id}});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, c.changed) << c.status << " " << c.type << " " << c.lines;
    EXPECT_EQ(status(id), c.changed ? "prepared" : c.status);
    const auto sent = events("note_updated");
    ASSERT_EQ(sent.size(), before + (c.changed ? 1 : 0)) << c.status;
    if (c.changed) {
      EXPECT_EQ(sent.back(), Json(id));
    }
  }
  // An id without a note is an error, unlike a meeting that is merely left alone.
  auto gone = call("back_to_prepared", {{"noteId", 4242}});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), MEETING_GONE);
}

TEST_F(AiCommands, LiveAnswersKeepTheLastMeeting) {
  ASSERT_TRUE(call("live_answers_started", {{"noteId", 11}}));
  ASSERT_TRUE(call("live_answers_started", {{"noteId", 12}}));
  // One value is kept for the whole process, and the later start replaces the earlier.
  EXPECT_EQ(notes::live_answers().load(), 12);
  // The finisher of the first meeting finds another id and leaves it.
  std::int64_t expected = 11;
  EXPECT_FALSE(notes::live_answers().compare_exchange_strong(expected, 0));
  EXPECT_EQ(notes::live_answers().load(), 12);
  // Put back to 0, so that a later test in this process doesn't find meeting 12.
  notes::live_answers().store(0);
}

TEST_F(AiCommands, StoredAnswersInTheirJsonForm) {
  const auto id = meeting("ready");
  // No answers give an empty array, not null or an error.
  EXPECT_EQ(*call("list_answers", {{"noteId", id}}), Json::array());
  store::StoredAnswer a;
  a.asked_ms = 5000;
  a.speaker = "Them";
  a.question = "When?";
  a.answer = "Friday.";
  a.mode = "live";
  with([&](NotesStore& s) { ASSERT_TRUE(s.add_answer(id, a).has_value()); });
  auto r = call("list_answers", {{"noteId", id}});
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->size(), 1u);
  std::vector<std::string> keys;
  for (auto it = (*r)[0].begin(); it != (*r)[0].end(); ++it) keys.push_back(it.key());
  // The order is checked too, and "sources" is present although the test never set it.
  EXPECT_EQ(keys, (std::vector<std::string>{"asked_ms", "speaker", "question", "answer", "sources",
                                            "mode"}));
  EXPECT_EQ((*r)[0]["answer"], "Friday.");
}

TEST_F(AiCommands, AllowingTheDigestAsksForNotificationsOnce) {
  // The fake's counter is shared by the whole process, so it is cleared before counting.
  native::fake::reset_hn();
  EXPECT_EQ(*call("allow_todo_digest"), nullptr);
  EXPECT_EQ(native::fake::hn_state().permission_requests, 1);
}

}  // namespace
}  // namespace quill::commands
