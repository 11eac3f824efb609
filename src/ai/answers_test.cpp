// The answer reply, asking across meetings and live answers, over real HTTP against the fake
// cloud, with a knowledge base that hands out chosen passages and a real meeting store.
#include "ai/answers.h"

#include <gtest/gtest.h>

#include "ai/answers_fixture.h"
#include "metrics/test_app.h"
#include "util/log.h"

namespace quill::ai::answers {
namespace {

using testing::doc_passage;
using testing::meeting_passage;
using testing::ready_doc;
using testing::TestLine;
using util::Json;

TEST(Reply, ReadsStrictly) {
  struct Case {
    const char* body;
    std::optional<Reply> want;  // none: unreadable
  };
  // The accepted bodies show that a missing "used" means no ids, that repeats are kept, and that
  // unknown fields and outer whitespace are ignored. The rejected ones show that null does not
  // stand for a missing list, that ids must be strings, that "answer" is required and must be
  // text, and that a repeated key, trailing text or an empty body makes the whole reply
  // unreadable.
  const Case cases[] = {
      {R"({"answer":"Yes","used":["1","7"]})", Reply{"Yes", {"1", "7"}}},
      {R"({"answer":"Yes"})", Reply{"Yes", {}}},
      {R"({"answer":""})", Reply{"", {}}},
      {R"({"answer":"Yes","used":["7","7"],"model":"x"})", Reply{"Yes", {"7", "7"}}},
      {" \n{\"answer\":\"Yes\"}\n ", Reply{"Yes", {}}},
      {R"({"answer":"Yes","used":null})", std::nullopt},
      {R"({"answer":"Yes","used":[7]})", std::nullopt},
      {R"({"answer":"Yes","used":"7"})", std::nullopt},
      {R"({"used":["7"]})", std::nullopt},
      {R"({"answer":5})", std::nullopt},
      {R"({"answer":"a","answer":"b"})", std::nullopt},
      {R"({"answer":"a"} x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = Reply::read(c.body);
    // Cases with a wanted value stop at the first failure, because got is dereferenced on the next
    // line.
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.body;
    } else {
      EXPECT_FALSE(got.has_value()) << c.body;
    }
  }
}

// ---- asking across meetings ----

class AskMeetingsTest : public testing::AnswersTest {
 protected:
  std::expected<Json, std::string> ask(std::string question,
                                       std::optional<std::string> facts = std::nullopt) {
    return ask_meetings_question(*app, question, facts);
  }
};

TEST_F(AskMeetingsTest, BodyAndSourcesInSearchOrder) {
  sign_in();
  // The start of 65'000 ms is 1 minute 5 seconds, so the request names this source "Standup
  // 01:05". The JSON handed back keeps the plain name and gives startMs separately.
  auto standup = meeting_passage(11, 4, "Standup", "We ship Friday", 65'000);
  standup.score = 0.5;
  kb->hits[SearchScope::All] = {doc_passage(10, "Plan.pdf", "Q3 plan"), standup,
                                doc_passage(12, "Notes", "misc")};
  routes.override_path("/v1/notes/ask", [](const Json&) {
    // Id 999 was not among the passages sent and must be dropped. 12 comes before 11 here, yet 11
    // is expected first below, so the sources follow the search order and not the reply's.
    return std::pair{200, std::string(R"({"answer":"Friday.","used":["999","12","11"]})")};
  });
  auto got = ask(" \n When do we ship?\t", "never_invent");
  ASSERT_TRUE(got.has_value()) << got.error();
  // Compared as text, so the key order counts, and so do the explicit nulls for a passage without
  // section, page, meeting or start.
  EXPECT_EQ(
      util::to_compact(*got),
      R"({"answer":"Friday.","sources":[)"
      R"({"id":11,"source":"Standup","text":"We ship Friday","section":null,"page":null,"score":0.5,"noteId":4,"startMs":65000},)"
      R"({"id":12,"source":"Notes","text":"misc","section":null,"page":null,"score":0.0,"noteId":null,"startMs":null}]})");
  EXPECT_EQ(
      last_body("/v1/notes/ask"),
      R"({"question":"When do we ship?","passages":[{"id":"10","source":"Plan.pdf","text":"Q3 plan"},)"
      R"({"id":"11","source":"Standup 01:05","text":"We ship Friday"},{"id":"12","source":"Notes","text":"misc"}],)"
      R"("facts":"never_invent"})");
  auto sent = fake.requests_to("/v1/notes/ask");
  ASSERT_EQ(sent.size(), 1u);
  // The question belongs to no single meeting, so the header carries 0 in place of a note id.
  EXPECT_EQ(sent[0].header("x-note-id"), "0");
  ASSERT_EQ(kb->calls.size(), 1u);
  // The trimmed question serves as both the query and the keywords; a live answer adds transcript
  // text to its query.
  EXPECT_EQ(kb->calls[0].query, "When do we ship?");
  EXPECT_EQ(kb->calls[0].keywords, "When do we ship?");
  EXPECT_EQ(kb->calls[0].k, 5u);
  EXPECT_EQ(kb->calls[0].scope, SearchScope::All);
}

// A reply without "used" is still a good answer. It just has no sources, even though a passage was
// sent.
TEST_F(AskMeetingsTest, NoUsedGivesNoSourcesAndNullFacts) {
  sign_in();
  kb->hits[SearchScope::All] = {doc_passage(1, "Doc", "t")};
  routes.override_path("/v1/notes/ask", [](const Json&) {
    return std::pair{200, std::string(R"({"answer":"Hm."})")};
  });
  auto got = ask("q");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["sources"], Json::array());
  // Facts that were not given are sent as null. A missing key would also read as null here; the
  // byte comparison in the live tests is what pins that the key is present.
  EXPECT_EQ(util::parse_or(last_body("/v1/notes/ask"), Json())["facts"], Json(nullptr));
}

TEST_F(AskMeetingsTest, NothingFoundIsNeverSentEvenWithCloudOff) {
  sign_in();
  // With cloud off a request would fail with CLOUD_DISABLED. Getting NOTHING_MATCHES shows that an
  // empty search ends the call before that point.
  api.swap_cloud(false);
  EXPECT_EQ(testing::failure(ask("q")), NOTHING_MATCHES);
  EXPECT_TRUE(fake.requests_to("/v1/notes/ask").empty());
}

TEST_F(AskMeetingsTest, FailureTexts) {
  // Signed out: the token's text, and no search.
  EXPECT_EQ(testing::failure(ask("q")), "Not authenticated");
  EXPECT_TRUE(kb->calls.empty());

  sign_in();
  // A knowledge base error reaches the caller word for word, unlike the cloud failures further
  // down, which become fixed texts.
  kb->search_error = "database is locked";
  EXPECT_EQ(testing::failure(ask("q")), "database is locked");
  kb->search_error.reset();
  // From here on there must be a hit, or each ask would end with NOTHING_MATCHES and not reach the
  // cloud.
  kb->hits[SearchScope::All] = {doc_passage(1, "Doc", "t")};

  routes.override_path("/v1/notes/ask", [](const Json&) {
    return std::pair{401, std::string(R"({"message":"no"})")};
  });
  {
    util::LogCapture log;
    // The caller gets the general text, while the particular cause goes only to the log.
    EXPECT_EQ(testing::failure(ask("q")), NOT_WRITTEN);
    EXPECT_TRUE(log.contains(
        "answers: no answer across meetings: Your session ended. Sign in again, then try again."));
  }
  routes.override_path("/v1/notes/ask", [](const Json&) {
    // Status 200 is not enough: a null "used" makes the reply unreadable, as in the strict reading
    // test, and the call fails as a whole.
    return std::pair{200, std::string(R"({"answer":"x","used":null})")};
  });
  {
    util::LogCapture log;
    EXPECT_EQ(testing::failure(ask("q")), NOT_WRITTEN);
    EXPECT_TRUE(log.contains("answers: no answer across meetings: bad reply from /v1/notes/ask"));
  }
  // Cloud switched off and cloud unreachable give different texts. The switch goes back on before
  // the listener stops, so that the last ask gets as far as trying to connect.
  api.swap_cloud(false);
  EXPECT_EQ(testing::failure(ask("q")), CLOUD_DISABLED);
  api.swap_cloud(true);
  fake.stop_listening();
  EXPECT_EQ(testing::failure(ask("q")), NO_CONNECTION);
}

// ---- live answers ----

class LiveTest : public testing::AnswersTest {
 protected:
  // Takes the question and options by value and passes on the fixture's app, so each test states
  // only what it varies.
  std::expected<store::StoredAnswer, std::string> ask(std::int64_t note, Question q,
                                                      AnswerMode mode, Options options = {}) {
    return answer_question(*app, note, q, mode, std::move(options));
  }
  // Leaves the end and sending times unset, so these questions write no timing lines; the timing
  // test sets them itself.
  static Question q(std::string text, std::int64_t at, std::string speaker = "Them") {
    return Question{std::move(text), std::move(speaker), at, std::nullopt, std::nullopt};
  }
  // "system" lines are sent as "Them" and "mic" lines as "You". The third line starts at 10'000
  // ms, so a question's time decides whether it is part of the transcript.
  const std::vector<TestLine> lines = {{"system", 0, 5'000, "Welcome everyone"},
                                       {"mic", 5'000, 9'000, "Thanks"},
                                       {"system", 10'000, 14'000, "So about pricing"}};
};

TEST_F(LiveTest, EachModesBodyByteForByte) {
  sign_in();
  const auto note = meeting(lines);
  kb->documents = {ready_doc(1, "Pricing.pdf"), ready_doc(2, "Old.pdf")};
  kb->hits[SearchScope::Documents] = {doc_passage(7, "Pricing.pdf", "Blue costs 10")};
  // The first hit comes from the meeting being asked about and must not appear among the passages,
  // since its lines already go out as the transcript. The hit from note + 1 stays.
  kb->hits[SearchScope::Meetings] = {meeting_passage(8, note, "Weekly", "this meeting"),
                                     meeting_passage(9, note + 1, "Standup", "Blue is 10", 65'000)};
  Options options;
  options.ai_model = "speed";
  options.answer_length = "concise";
  options.facts = "best_effort";
  options.instructions = "  Be short ";
  options.documents = std::vector<std::string>{"Pricing.pdf"};

  // Asked at 15'000 ms, after all three lines. The spaces around the question and the instructions
  // must be gone from the body.
  ASSERT_TRUE(ask(note, q("  what is the price? ", 15'000), AnswerMode::KnowledgeAi, options));
  EXPECT_EQ(
      last_body("/v1/answers"),
      R"({"question":"what is the price?","mode":"knowledge_ai","passages":[)"
      R"({"id":"7","source":"Pricing.pdf","text":"Blue costs 10"},{"id":"9","source":"Standup 01:05","text":"Blue is 10"}],)"
      R"("transcript":[{"speaker":"Them","text":"Welcome everyone"},{"speaker":"You","text":"Thanks"},{"speaker":"Them","text":"So about pricing"}],)"
      R"("answerLength":"concise","aiModel":"speed","meetingType":null,"facts":"best_effort","instructions":"Be short"})");
  // Only the first search is checked, so the test does not fix how many searches are made.
  ASSERT_GE(kb->calls.size(), 1u);
  // The last line said before the question is put in front of the query, so a short question still
  // finds the right passages. The keywords stay with the question alone.
  EXPECT_EQ(kb->calls[0].query, "So about pricing what is the price?");
  EXPECT_EQ(kb->calls[0].keywords, "what is the price?");

  // The chosen hits are still in place, so the empty passages list comes from the mode and not
  // from a lack of results. Without options most settings are sent as null, but "instructions" is
  // left out altogether.
  ASSERT_TRUE(ask(note, q("why?", 15'000), AnswerMode::AiOnly));
  EXPECT_EQ(
      last_body("/v1/answers"),
      R"({"question":"why?","mode":"ai_only","passages":[],)"
      R"("transcript":[{"speaker":"Them","text":"Welcome everyone"},{"speaker":"You","text":"Thanks"},{"speaker":"Them","text":"So about pricing"}],)"
      R"("answerLength":null,"aiModel":null,"meetingType":null,"facts":null})");

  // At 9'500 ms the line starting at 10'000 has not been said yet, so two lines are sent. The
  // given text is replaced by an empty question.
  auto last = ask(note, q("ignored text", 9'500), AnswerMode::Last60s);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(
      last_body("/v1/answers"),
      R"({"question":"","mode":"last_60s","passages":[],)"
      R"("transcript":[{"speaker":"Them","text":"Welcome everyone"},{"speaker":"You","text":"Thanks"}],)"
      R"("answerLength":null,"aiModel":null,"meetingType":null,"facts":null})");
  // The request carries an empty question, but the answer handed back shows this fixed text in its
  // place.
  EXPECT_EQ(last->question, LAST_60S_QUESTION);
  EXPECT_EQ(fake.requests_to("/v1/answers").back().header("x-note-id"), std::to_string(note));
}

TEST_F(LiveTest, SavedAnswerAndSources) {
  sign_in();
  const auto note = meeting(lines);
  kb->documents = {ready_doc(1, "Pricing.pdf")};
  // Only this passage has a page, so the expected sources show both a number and a null.
  auto paged = doc_passage(7, "Pricing.pdf", "Blue costs 10");
  paged.page = 3;
  kb->hits[SearchScope::Documents] = {paged, doc_passage(6, "Pricing.pdf", "Red costs 5")};
  kb->hits[SearchScope::Meetings] = {meeting_passage(9, note + 1, "Standup", "Blue is 10", 65'000)};
  routes.override_path("/v1/answers", [](const Json&) {
    // The reply names the meeting hit first, repeats 7 and adds 99, which was not sent. The
    // expected sources list the document before the meeting, each once, without 99 and without
    // passage 6, which was sent but not used.
    return std::pair{200, std::string(R"({"answer":"Ten.","used":["9","7","7","99"]})")};
  });
  auto got = ask(note, q("price?", 15'000, "Speaker 2"), AnswerMode::KnowledgeAi);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(
      util::to_compact(got->to_json()),
      R"({"asked_ms":15000,"speaker":"Speaker 2","question":"price?","answer":"Ten.",)"
      R"("sources":[{"source":"Pricing.pdf","page":3},{"source":"Standup 01:05","page":null}],"mode":"knowledge_ai"})");
  // What the caller gets equals what the store holds, so a later read of the meeting shows the
  // same answer and sources.
  EXPECT_EQ(saved(note), std::vector<store::StoredAnswer>{*got});
}

TEST_F(LiveTest, KeptAsHeardMeetings) {
  sign_in();
  const auto note = meeting(lines, "local_only");
  // Both modes that rest on the transcript are refused for such a meeting, and no request goes
  // out.
  EXPECT_EQ(testing::failure(ask(note, q("why?", 15'000), AnswerMode::AiOnly)), KEPT_AS_HEARD);
  EXPECT_EQ(testing::failure(ask(note, q("why?", 15'000), AnswerMode::Last60s)), KEPT_AS_HEARD);
  EXPECT_TRUE(fake.requests_to("/v1/answers").empty());
  // The knowledge mode still works, but with an empty transcript, so none of the meeting's lines
  // leave the device.
  ASSERT_TRUE(ask(note, q("why?", 15'000), AnswerMode::KnowledgeAi).has_value());
  EXPECT_EQ(util::parse_or(last_body("/v1/answers"), Json())["transcript"], Json::array());
}

TEST_F(LiveTest, FullerWordingsReplaceOrAreReturned) {
  sign_in();
  const auto note = meeting(lines);
  // This shorter wording, asked at 10'000 ms, is the one to be replaced.
  auto first = ask(note, q("what is the price", 10'000), AnswerMode::AiOnly);
  ASSERT_TRUE(first.has_value());
  // A fuller wording 2 s later replaces it and takes its place.
  auto fuller = ask(note, q("What is the price of the blue model?", 12'000), AnswerMode::AiOnly);
  ASSERT_TRUE(fuller.has_value());
  // The replacement takes over the older time, 10'000 and not 12'000, so it keeps its place among
  // the meeting's answers.
  EXPECT_EQ(fuller->asked_ms, 10'000);
  EXPECT_EQ(fuller->question, "What is the price of the blue model?");
  EXPECT_EQ(saved(note), std::vector<store::StoredAnswer>{*fuller});
  // A fragment asked after a saved fuller wording gets that answer back; nothing new is saved,
  // though the request was sent.
  const auto other = meeting(lines);
  auto full = ask(other, q("what is the price of the blue model", 12'000), AnswerMode::AiOnly);
  ASSERT_TRUE(full.has_value());
  // Counted here so that the fragment's own request can be told apart from the ones before it.
  const auto asked = fake.requests_to("/v1/answers").size();
  auto fragment = ask(other, q("what is the price", 12'000), AnswerMode::AiOnly);
  ASSERT_TRUE(fragment.has_value());
  EXPECT_EQ(*fragment, *full);
  // One more request shows that the fragment went to the cloud before the saved wording was
  // preferred.
  EXPECT_EQ(fake.requests_to("/v1/answers").size(), asked + 1);
  EXPECT_EQ(saved(other), std::vector<store::StoredAnswer>{*full});
  // Another speaker, another mode, or too far apart: both stay.
  ASSERT_TRUE(ask(note, q("what is the price of it all", 12'500, "You"), AnswerMode::AiOnly));
  ASSERT_TRUE(ask(note, q("what is the price of it all", 12'500), AnswerMode::KnowledgeAi));
  // The saved wording has the time 10'000, so this one comes 30 s later, which is too far apart to
  // count as the same question.
  ASSERT_TRUE(
      ask(note, q("what is the price of the blue model and more", 40'000), AnswerMode::AiOnly));
  // One answer was saved for this meeting before these three, and none of them replaced it.
  EXPECT_EQ(saved(note).size(), 4u);
  // Two last-minute answers never replace each other.
  ASSERT_TRUE(ask(note, q("", 50'000), AnswerMode::Last60s));
  ASSERT_TRUE(ask(note, q("", 51'000), AnswerMode::Last60s));
  EXPECT_EQ(saved(note).size(), 6u);
}

TEST_F(LiveTest, AFailedInsertAfterDeletionsLeavesTheAnswersUnchanged) {
  sign_in();
  const auto note = meeting(lines);
  ASSERT_TRUE(ask(note, q("what is the price", 10'000), AnswerMode::AiOnly));
  // Neither of these two wordings contains the other, so both are saved. The later question
  // contains both, so saving it means deleting two rows before the insert.
  ASSERT_TRUE(ask(note, q("price of blue", 11'000), AnswerMode::AiOnly));
  const auto before = saved(note);
  ASSERT_EQ(before.size(), 2u);
  // The insert fails once both older wordings were deleted.
  with_store([](store::NotesStore& s) {
    // The trigger fires on inserts only, so the deletions go through first. In SQLite, ABORT
    // undoes just the failing statement and leaves the transaction open, so the old rows come back
    // only if the deletions and the insert share one transaction that is rolled back.
    EXPECT_TRUE(s.connection()
                    .execute_batch("CREATE TRIGGER refuse BEFORE INSERT ON answers BEGIN "
                                   "SELECT RAISE(ABORT, 'answers are read-only'); END")
                    .has_value());
  });
  auto got = ask(note, q("what is the price of blue today", 12'000), AnswerMode::AiOnly);
  ASSERT_FALSE(got.has_value());
  // Looks for the trigger's message inside the error, so text added around it does not matter.
  EXPECT_NE(got.error().find("answers are read-only"), std::string::npos) << got.error();
  // Compares whole answers and their order, not just the count of two.
  EXPECT_EQ(saved(note), before);
}

TEST_F(LiveTest, FailureTextsAndMetric) {
  std::vector<metrics::Metric> recorded;
  std::mutex m;
  // The recorder is declared after the list and the mutex it captures, so it is destroyed before
  // them.
  metrics::testing::RecordTo to([&](const metrics::Metric& metric) {
    std::lock_guard lock(m);
    recorded.push_back(metric);
  });
  // Note 1 does not exist yet either, so this text shows that the sign-in is checked before the
  // note is looked up.
  EXPECT_EQ(testing::failure(ask(1, q("q", 1), AnswerMode::AiOnly)), "Not authenticated");
  sign_in();
  EXPECT_EQ(testing::failure(ask(999, q("q", 1), AnswerMode::AiOnly)), NO_SUCH_NOTE);
  const auto note = meeting(lines);
  // The document list is read even in the mode that sends no passages, so its failure ends that
  // mode as well.
  kb->list_error = "disk I/O error";
  EXPECT_EQ(testing::failure(ask(note, q("q", 1), AnswerMode::AiOnly)), "disk I/O error");
  kb->list_error.reset();
  kb->search_error = "no such table: passages";
  EXPECT_EQ(testing::failure(ask(note, q("q", 1), AnswerMode::KnowledgeAi)),
            "no such table: passages");
  kb->search_error.reset();
  // The failures so far all came before the request was sent.
  EXPECT_TRUE(fake.requests_to("/v1/answers").empty());

  routes.override_path("/v1/answers", [](const Json&) {
    return std::pair{500, std::string("{}")};
  });
  {
    util::LogCapture log;
    EXPECT_EQ(testing::failure(ask(note, q("q", 1), AnswerMode::AiOnly)), NOT_WRITTEN);
    EXPECT_TRUE(log.contains("answers: no answer: HTTP status 500"));
  }
  {
    std::lock_guard lock(m);
    // Exactly one metric, from the status 500. Being signed out, a missing note and the knowledge
    // base errors recorded none.
    ASSERT_EQ(recorded.size(), 1u);
    ASSERT_NE(recorded[0].app_error(), nullptr);
    EXPECT_EQ(recorded[0].app_error()->kind, metrics::ErrorKind::answer);
  }
  api.swap_cloud(false);
  EXPECT_EQ(testing::failure(ask(note, q("q", 1), AnswerMode::AiOnly)), CLOUD_DISABLED);
  api.swap_cloud(true);
  fake.stop_listening();
  EXPECT_EQ(testing::failure(ask(note, q("q", 1), AnswerMode::AiOnly)), NO_CONNECTION);
  // None of the failed asks left an answer behind for the meeting.
  EXPECT_TRUE(saved(note).empty());
}

TEST_F(LiveTest, PerfAndTimingLines) {
  sign_in();
  const auto note = meeting(lines);
  util::LogCapture log;
  // The sending time lies 500 ms before the question's end. The detection delay would be -500 ms,
  // and it must be logged as 0.
  Question timed = q("q?", 15'000);
  timed.end_ms = 14'000;
  timed.fired_ms = 13'500;  // before the end: no detection delay
  ASSERT_TRUE(ask(note, timed, AnswerMode::AiOnly));
  EXPECT_EQ(log.count("perf: answer_live note_read="), 1u);
  // The mode is without passages, so the count is 0.
  EXPECT_TRUE(log.contains(" passages=0 post="));
  EXPECT_TRUE(log.contains(" save="));
  // Answered at the sending time plus the command's own time, on the meeting clock.
  const std::string prefix = "answers: question ended 14000, sent 13500, answered ";
  // Takes the number after the prefix; std::stol stops at the first character that is not a digit.
  // If several lines matched, the last one would count.
  std::optional<long> answered;
  for (const auto& l : log.lines())
    if (auto at = l.find(prefix); at != std::string::npos)
      answered = std::stol(l.substr(at + prefix.size()));
  ASSERT_TRUE(answered.has_value());
  EXPECT_GE(*answered, 13'500);
  // The limit of 73'500 ms is loose so that a slow machine passes, yet tight enough to catch a
  // wall-clock time, which would be far larger.
  EXPECT_LT(*answered, 13'500 + 60'000);
  EXPECT_TRUE(log.contains("perf: answer_done detect_ms=0 command_ms="));
  EXPECT_TRUE(log.contains(" t_ms="));

  // Only one of the two times: neither line; a failed call still writes its phases.
  log.clear();
  // The log was cleared first, or the lines of the successful ask would make the checks below
  // fail.
  timed.fired_ms.reset();
  EXPECT_FALSE(ask(999, timed, AnswerMode::AiOnly).has_value());
  EXPECT_FALSE(log.contains("answers: question ended"));
  EXPECT_FALSE(log.contains("answer_done"));
  // "total=" comes straight after the name, with no phase before it, because note 999 does not
  // exist and the call ended at the note.
  EXPECT_TRUE(log.contains("perf: answer_live total="));
}

TEST(LiveArguments, QuestionOptionsAndMode) {
  // An unknown field is ignored, and a null "endMs" reads the same as a missing one.
  auto question = Question::from_json(
      Json::parse(R"({"text":"t","speaker":"Them","timeMs":5,"endMs":null,"x":1})"));
  ASSERT_TRUE(question.has_value());
  EXPECT_EQ(question->time_ms, 5);
  EXPECT_FALSE(question->end_ms.has_value());
  // "speaker" is required, and the error names the missing field.
  EXPECT_EQ(testing::failure(Question::from_json(Json::parse(R"({"text":"t","timeMs":5})"))),
            "missing field `speaker`");
  auto options = Options::from_json(
      Json::parse(R"({"aiModel":null,"documents":["A"],"pastMeetings":false,"instructions":"i"})"));
  ASSERT_TRUE(options.has_value());
  EXPECT_FALSE(options->ai_model.has_value());
  EXPECT_EQ(options->documents, std::vector<std::string>{"A"});
  // The setting is optional, so an explicit false has to stay distinct from unset.
  EXPECT_EQ(options->past_meetings, false);
  // Text is not turned into a boolean; a wrong type fails the whole read.
  EXPECT_FALSE(Options::from_json(Json::parse(R"({"pastMeetings":"no"})")).has_value());
  EXPECT_EQ(mode_from("last_60s"), AnswerMode::Last60s);
  // An unknown mode is an error that lists the accepted names, with no fallback to a default mode.
  EXPECT_EQ(testing::failure(mode_from("screen")),
            "unknown variant `screen`, expected one of `knowledge_ai`, `ai_only`, `last_60s`");
}

}  // namespace
}  // namespace quill::ai::answers
