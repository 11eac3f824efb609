// Meetings made for the notes-pass, cleanup and export tests on top of the AI test set-up.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ai/test_fixture.h"
#include "util/json.h"

namespace quill::ai::testing {

struct LineSpec {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text;
  std::string stream = "mic";
};

// The defaults describe a ten-minute meeting without lines, ready and in cloud mode. An empty
// optional skips its store call, leaving what create_note and finish_note set.
struct MeetingShape {
  std::vector<LineSpec> lines{};
  std::optional<std::string> mode = "cloud";
  std::string status = "ready";
  std::optional<std::string> type{};
  std::int64_t duration_s = 600;
  std::optional<std::string> blocked{};
};

class PassTest : public AiTest {
 protected:
  // `n` lines of ten words each, 10 s apart.
  static std::vector<LineSpec> talk(int n) {
    std::vector<LineSpec> out;
    for (int i = 0; i < n; ++i)
      out.push_back({i * 10'000, i * 10'000 + 9'000,
                     "we talked about the launch plan and the budget today", i % 2 ? "system" : "mic"});
    return out;
  }

  std::int64_t meeting(const MeetingShape& shape) {
    return with_store([&](store::NotesStore& s) {
      // The start time is the minute named in the title, in UTC.
      auto id = s.create_note("5 Mar, 14:07", 1'709'647'620'000);
      EXPECT_TRUE(id.has_value());
      for (const auto& l : shape.lines) {
        store::NewLine nl;
        nl.stream = l.stream;
        nl.raw_text = l.text;
        nl.start_ms = l.start_ms;
        nl.end_ms = l.end_ms;
        EXPECT_TRUE(s.add_segment(*id, nl).has_value());
      }
      // The length comes from duration_s alone; lines that run longer do not stretch it.
      EXPECT_TRUE(s.finish_note(*id, 1'709'647'620'000 + shape.duration_s * 1000,
                                shape.duration_s * 1000)
                      .has_value());
      if (shape.mode) {
        EXPECT_TRUE(s.set_cleanup_mode(*id, *shape.mode).has_value());
      }
      if (shape.type) {
        EXPECT_TRUE(s.set_type(*id, *shape.type).has_value());
      }
      // Set after finish_note, so that the status asked for is the one that stays.
      EXPECT_TRUE(s.set_status(*id, shape.status).has_value());
      if (shape.blocked) {
        EXPECT_TRUE(s.set_cleanup_blocked(*id, shape.blocked).has_value());
      }
      return *id;
    });
  }

  store::Note note(std::int64_t id) {
    auto n = with_store([&](store::NotesStore& s) { return s.get_note(id); });
    // Fails both for a store error and for a missing note. The empty note returned then lets the
    // test run on to its other checks.
    EXPECT_TRUE(n && *n);
    return n && *n ? **n : store::Note{};
  }
  std::string status(std::int64_t id) { return note(id).summary.status; }
  std::vector<std::int64_t> raw_ids(std::int64_t id) {
    return with_store([&](store::NotesStore& s) { return *s.uncleaned_ids(id); });
  }
  // A body that does not parse comes back as null.
  util::Json body_of(const test::FakeCloud::Request& r) { return util::parse_or(r.body, util::Json()); }
};

}  // namespace quill::ai::testing
