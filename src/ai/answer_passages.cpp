// What an answer draws on: the search text, the choice and order of at most five passages from
// the user's documents and other meetings, their time labels and request form, the recent
// transcript, the user's instructions, and the test for a fuller wording of a question.
#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "ai/answers.h"
#include "util/text.h"

namespace quill::ai {

namespace answers {
namespace {

using util::Json;

// A line whose whole text equals this marker is passed over by search_text and recent, so it never
// stands in for speech. A line that merely contains it still counts.
constexpr std::string_view RESUMED = "[Resumed]";

// A key that orders floats in their total order (-NaN < -inf < ... < -0 < +0 < ... < NaN).
std::int32_t total_order_key(float f) {
  // Negative floats have integer patterns that grow as the value falls. Flipping the lower 31 bits
  // reverses them and keeps the sign bit, so they still sort below the positives: -0 (0x80000000)
  // becomes -1, just under the 0 of +0.
  auto bits = std::bit_cast<std::int32_t>(f);
  return bits < 0 ? bits ^ 0x7fffffff : bits;
}

bool same_group(const Group& g, const Passage& p) {
  return g.source == p.source && g.section == p.section;
}

}  // namespace

// Walks from the newest line back and takes the first that passes every test, so at most one line
// joins the question. With no such line the question is searched alone.
std::string search_text(const store::Note& note, std::int64_t time_ms, std::string_view question) {
  const auto& lines = note.segments;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->stream == "mic") continue;
    if (!(it->start_ms < time_ms)) continue;
    // A line still running at time_ms gives a negative difference and passes: an end of 35,000
    // against a time of 30,000 gives -5,000.
    if (time_ms - it->end_ms > SEARCH_LINE_MS) continue;
    if (it->text == RESUMED) continue;
    return fmt::format("{} {}", it->text, question);
  }
  return std::string(question);
}

// Keeps the first passage of each text, so the incoming rank order survives. Texts are compared
// with those already in out, because accepted passages have been moved from.
std::vector<Passage> distinct_texts(std::vector<Passage> passages) {
  std::vector<Passage> out;
  out.reserve(passages.size());
  for (auto& p : passages) {
    const bool seen = std::any_of(out.begin(), out.end(),
                                  [&](const Passage& earlier) { return earlier.text == p.text; });
    if (!seen) out.push_back(std::move(p));
  }
  return out;
}

// Gives 0 to keep-1 for the leading sections and keep for everything else, so the rest sorts
// behind them.
std::size_t group_rank(const std::vector<Group>& groups, std::size_t keep, const Passage& passage) {
  for (std::size_t i = 0; i < std::min(keep, groups.size()); ++i)
    if (same_group(groups[i], passage)) return i;
  return keep;
}

// Each side is cleared of repeats separately, so a text found both in a document and in a meeting
// can appear twice.
std::vector<Passage> blend(std::vector<Passage> documents, std::vector<Passage> meetings) {
  documents = distinct_texts(std::move(documents));

  // Sections scored by the best question score among their passages.
  std::vector<Group> groups;
  for (const auto& p : documents) {
    if (!p.question_score) continue;
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const Group& group) { return same_group(group, p); });
    if (g == groups.end())
      groups.push_back({p.source, p.section, *p.question_score});
    else if (*p.question_score > g->score)
      g->score = *p.question_score;
  }
  // Comparing keys instead of floats keeps the order consistent even for NaN, which a plain >
  // would break for the sort. Equal scores stay in order of first appearance.
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    return total_order_key(a.score) > total_order_key(b.score);
  });

  // A clear winner (or two strong sections) goes first.
  std::size_t keep = 0;
  // Best scores of 0.80 and 0.70 lead with one section, 0.90 and 0.75 with two; 0.80 and 0.79 are
  // too close, so nothing moves.
  if (!groups.empty() && groups[0].score >= FOCUS_SCORE &&
      (groups.size() == 1 || groups[0].score - groups[1].score >= FOCUS_GAP))
    keep = groups.size() > 1 && groups[1].score >= FOCUS_SCORE ? 2 : 1;
  if (keep > 0) {
    std::stable_sort(documents.begin(), documents.end(), [&](const Passage& a, const Passage& b) {
      const auto ra = group_rank(groups, keep, a);
      const auto rb = group_rank(groups, keep, b);
      if (ra != rb) return ra < rb;
      // Both passages are outside the leading sections here; calling them equal lets the stable
      // sort leave them in search order.
      if (ra == keep) return false;
      return a.question_score.value_or(0) > b.question_score.value_or(0);
    });
  }

  // Meeting passages may fill every place unless a document passage is a confirmed match.
  const bool confirmed =
      std::any_of(documents.begin(), documents.end(), [](const Passage& p) { return p.confirmed; });
  // Up to three places are held for documents: ten documents with one confirmed leave 5 - 3 = 2
  // for meetings, a single confirmed document leaves 4.
  const std::size_t share =
      confirmed ? MAX_PASSAGES - std::min<std::size_t>(documents.size(), 3) : MAX_PASSAGES;
  meetings = distinct_texts(std::move(meetings));
  if (meetings.size() > share) meetings.resize(share);

  // Meetings were cut to at most MAX_PASSAGES above, so the subtraction cannot wrap. The passages
  // are copied, not moved, because documents is read again for the pick.
  std::vector<Passage> kept(
      documents.begin(),
      documents.begin() + std::min(documents.size(), MAX_PASSAGES - meetings.size()));

  // A confirmed passage of a plain document (one without stored questions) gets a place when
  // every kept document passage comes from documents with questions.
  const Passage* pick = nullptr;
  for (const auto& p : documents) {
    if (!p.confirmed || p.doc_has_questions) continue;
    if (!pick) {
      pick = &p;
      continue;
    }
    // Only a strictly higher similarity replaces the pick, so a tie keeps the earlier passage and
    // one without a similarity never displaces another.
    if (p.similarity && (!pick->similarity || *p.similarity > *pick->similarity)) pick = &p;
  }
  const bool plain_kept =
      std::any_of(kept.begin(), kept.end(), [](const Passage& p) { return !p.doc_has_questions; });
  // If the pick itself was already kept, plain_kept is true, so it is not added twice. The size
  // test also keeps room from wrapping below zero.
  if (pick && meetings.size() < MAX_PASSAGES && !plain_kept) {
    const std::size_t room = MAX_PASSAGES - 1 - meetings.size();
    if (kept.size() > room) kept.resize(room);
    kept.push_back(*pick);
  }

  for (auto& m : meetings) kept.push_back(std::move(m));
  return kept;
}

// Passages without a note id, which are document passages, are dropped along with those of note_id
// itself.
std::vector<Passage> passages_from_other_meetings(std::vector<Passage> passages,
                                                  std::int64_t note_id) {
  std::vector<Passage> out;
  for (auto& p : passages)
    if (p.note_id && *p.note_id != note_id) out.push_back(std::move(p));
  return out;
}

std::string time_label(std::string_view source, std::int64_t start_ms) {
  return fmt::format("{} {:02}:{:02}", source, start_ms / 60'000, (start_ms / 1'000) % 60);
}

// Rewrites source, so it has to run after the steps that compare source: the document filter in
// select_passages and the grouping in blend.
std::vector<Passage> label_with_time(std::vector<Passage> passages) {
  for (auto& p : passages)
    if (p.start_ms) p.source = time_label(p.source, *p.start_ms);
  return passages;
}

Json passages_json(const std::vector<Passage>& passages) {
  Json out = Json::array();
  for (const auto& p : passages) {
    std::size_t cut = std::min(p.text.size(), PASSAGE_TEXT_BYTES);
    // Never inside a character: back up over continuation bytes to the character's start.
    if (cut < p.text.size())
      while (cut > 0 && (static_cast<unsigned char>(p.text[cut]) & 0xC0) == 0x80) --cut;
    Json item = Json::object();
    item["id"] = std::to_string(p.id);
    item["source"] = p.source;
    item["text"] = p.text.substr(0, cut);
    out.push_back(std::move(item));
  }
  return out;
}

// Any cleanup mode other than "cloud", including none, is refused before a line is read. Lines are
// gathered newest first and then reversed, so the byte cap costs the oldest ones.
std::expected<Json, std::string> recent(const store::Note& note, std::optional<std::int64_t> end,
                                        std::int64_t window_ms) {
  if (note.cleanup_mode != std::optional<std::string>("cloud"))
    return std::unexpected(std::string(KEPT_AS_HEARD));
  const auto& lines = note.segments;
  const std::int64_t stop = end ? *end : (lines.empty() ? 0 : lines.back().end_ms);
  const std::int64_t start = stop - window_ms;
  std::vector<const store::Line*> taken;
  std::size_t total = 0;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    // Takes lines that overlap the window, even if they began before it or run past its end.
    if (!(it->end_ms > start && it->start_ms <= stop)) continue;
    if (it->text == RESUMED) continue;
    total += it->text.size();
    // Stops instead of trying older, shorter lines, so no gap opens in the transcript. A newest
    // line over the cap therefore gives an empty array.
    if (total > TRANSCRIPT_BYTES) break;
    taken.push_back(&*it);
  }
  Json out = Json::array();
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    Json item = Json::object();
    item["speaker"] = (*it)->who();
    item["text"] = (*it)->text;
    out.push_back(std::move(item));
  }
  return out;
}

void with_instructions(Json& body, const std::optional<std::string>& instructions) {
  if (!instructions) return;
  auto trimmed = util::trim(*instructions);
  if (trimmed.empty()) return;
  body["instructions"] = std::move(trimmed);
}

std::vector<std::string> question_words(std::string_view question) {
  return notes_finalize::title_words(question);
}

// Order matters: a must be the later question, or asked at the same moment, and have more words
// than b.
bool fuller_form(const store::StoredAnswer& a, const store::StoredAnswer& b) {
  if (a.speaker != b.speaker || a.mode != b.mode) return false;
  const std::int64_t gap = a.asked_ms - b.asked_ms;
  if (gap < 0 || gap > FULLER_MS) return false;
  const auto aw = question_words(a.question);
  const auto bw = question_words(b.question);
  // Without the empty test, a question with no words would pass the share test below as 0 >= 0.
  if (bw.empty() || aw.size() <= bw.size()) return false;
  std::size_t found = 0;
  // Each entry of bw is looked up in the whole of aw, so a repeated word counts each time, even
  // against a single match.
  for (const auto& w : bw) found += std::find(aw.begin(), aw.end(), w) != aw.end();
  // Three quarters in whole numbers: of four words, three found pass (12 >= 12) and two fail (8 <
  // 12).
  return 4 * found >= 3 * bw.size();
}

// A failure of either search fails the whole call, with no partial result. The document search
// runs even when no documents are chosen.
std::expected<std::vector<Passage>, std::string> select_passages(
    KnowledgeBase& kb, std::string_view search, std::string_view keywords, std::int64_t note_id,
    const std::vector<std::string>& documents, std::optional<bool> past_meetings) {
  auto found = kb.search(search, keywords, SEARCH_K, SearchScope::Documents);
  if (!found) return std::unexpected(std::move(found.error()));
  std::vector<Passage> docs;
  for (auto& p : *found) {
    if (p.note_id) continue;
    // Names must match exactly, case included, and an empty list lets no document through.
    if (std::find(documents.begin(), documents.end(), p.source) == documents.end()) continue;
    docs.push_back(std::move(p));
  }
  std::vector<Passage> meetings;
  // An unset choice counts as yes.
  if (past_meetings.value_or(true)) {
    auto hits = kb.search(search, keywords, SEARCH_K, SearchScope::Meetings);
    if (!hits) return std::unexpected(std::move(hits.error()));
    meetings = passages_from_other_meetings(std::move(*hits), note_id);
  }
  return label_with_time(blend(std::move(docs), std::move(meetings)));
}

}  // namespace answers
}  // namespace quill::ai
