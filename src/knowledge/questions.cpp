/*
 * Finds the questions tied to a passage, stores them as rows without vectors, and later fills the
 * vectors in. find_questions works on text alone: it tests the section heading first and then
 * scans the body for markers. add_questions writes its results, and embed_questions afterwards
 * picks up rows whose vector is still null. That null is the only record of pending work, so an
 * interrupted run can be started again and continues with what is left.
 */
#include "knowledge/questions.h"

#include <array>
#include <string_view>

#include "knowledge/model.h"
#include "knowledge/sql.h"
#include "knowledge/utf8.h"
#include "util/ascii.h"
#include "util/text.h"

namespace quill::knowledge {

namespace {

// Compared with the lowercased heading, so entries must be lowercase. A heading that starts with
// one of them can count as a question without a question mark.
constexpr std::array<std::string_view, 20> QUESTION_STARTS = {
    "what",      "how",       "why",     "who",     "when",     "where",   "which",
    "tell me",   "describe",  "walk me", "talk me", "give me",  "explain", "can you",
    "could you", "would you", "do you",  "did you", "have you", "are you"};

constexpr std::array<std::string_view, 2> FOLLOW_UP_MARKERS = {"follow-up:", "follow up:"};
// Counted in bytes from the end of the marker; a question mark at byte 299 is accepted, one at 300
// is not.
constexpr std::size_t FOLLOW_UP_REACH = 300;
constexpr std::size_t MIN_HEADING_WORDS = 4;

bool in_trim_set(char32_t c) {
  switch (c) {
    case U'"':
    case U'\'':
    case U'\u201C':
    case U'\u201D':
    case U'\u2018':
    case U'\u2019':
    case U'*':
      return true;
    default:
      return util::is_whitespace(c);
  }
}

// The byte offset of the first alphabetic character at or after `from`, or npos.
std::size_t next_letter(std::string_view s, std::size_t from) {
  for (std::size_t i = from; i < s.size();) {
    auto [c, len] = decode_utf8(s, i);
    if (is_alphabetic(c)) return i;
    i += len;
  }
  return std::string_view::npos;
}

// Drops what precedes the first letter, then one numbering prefix such as "Q3", then trailing
// asterisks and white space. "** Q3. What does it cover? **" becomes "What does it cover?".
std::optional<std::string> heading_question(std::string_view section) {
  std::size_t start = next_letter(section, 0);
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view rest = section.substr(start);
  if (rest.size() >= 2 && (rest[0] == 'Q' || rest[0] == 'q') && rest[1] >= '0' && rest[1] <= '9') {
    // The search starts at the digit, so it passes over the number and its punctuation to the next
    // letter. A heading of nothing but "q12" has none and yields no question.
    std::size_t next = next_letter(rest, 1);
    if (next == std::string_view::npos) return std::nullopt;
    rest = rest.substr(next);
  }
  // Trailing white space and asterisks.
  std::size_t end = rest.size();
  while (end > 0) {
    std::size_t at = previous_utf8(rest, end);
    auto [c, len] = decode_utf8(rest, at);
    (void)len;
    if (c != U'*' && !util::is_whitespace(c)) break;
    end = at;
  }
  std::string result(rest.substr(0, end));
  if (result.empty()) return std::nullopt;
  // A question mark settles it, however short the heading is; the word minimum applies only to
  // headings without one.
  if (result.back() == '?') return result;
  const std::string lower = util::to_lower(result);
  for (std::string_view entry : QUESTION_STARTS) {
    if (!lower.starts_with(entry)) continue;
    if (lower.size() > entry.size()) {
      auto [c, len] = decode_utf8(lower, entry.size());
      (void)len;
      // The entry must end at a word boundary, so "However" does not count as "how", while
      // "What’s" does count as "what".
      if (util::is_letter(c) || util::is_number(c)) continue;
    }
    // The first entry that matches decides the result: "How we work" has three words and is
    // refused, "How we work together" has four and is taken.
    if (util::whitespace_words(result).size() >= MIN_HEADING_WORDS) return result;
    return std::nullopt;
  }
  return std::nullopt;
}

std::string trim_question(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto [c, len] = decode_utf8(s, begin);
    if (!in_trim_set(c)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t at = previous_utf8(s, end);
    auto [c, len] = decode_utf8(s, at);
    (void)len;
    if (!in_trim_set(c)) break;
    end = at;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace

std::vector<std::string> find_questions(const std::optional<std::string>& section,
                                        std::string_view text) {
  std::vector<std::string> out;
  if (section)
    if (auto q = heading_question(*section)) out.push_back(std::move(*q));
  // Offsets found in the lowered copy are used on the original text, so the lowering has to keep
  // byte positions. Lowering only ASCII letters does; full Unicode lowering can change a
  // character's length.
  const std::string lower = util::ascii_lower(text);
  for (std::string_view marker : FOLLOW_UP_MARKERS) {
    std::size_t from = 0;
    for (;;) {
      std::size_t at = lower.find(marker, from);
      if (at == std::string::npos) break;
      // Moving on before the checks below keeps a marker without a usable question from being
      // found again without end.
      from = at + marker.size();
      std::string_view after = text.substr(from);
      std::size_t mark = after.find('?');
      if (mark == std::string_view::npos || mark >= FOLLOW_UP_REACH) continue;
      // The cut ends at the question mark, so a closing quote after it is already gone and
      // trimming mostly clears the opening quotes, asterisks and spaces.
      out.push_back(trim_question(after.substr(0, mark + 1)));
    }
  }
  return out;
}

store::SqlResult<void> add_questions(store::Connection& conn, std::int64_t chunk_id,
                                     std::int64_t doc_id, const std::optional<std::string>& section,
                                     std::string_view text) {
  // Stops at the first failed insert and leaves the rows before it to the caller's transaction.
  for (const auto& q : find_questions(section, text))
    if (auto r = conn.execute("INSERT INTO questions (chunk_id, doc_id, text) VALUES (?1, ?2, ?3)",
                              chunk_id, doc_id, q);
        !r)
      return std::unexpected(r.error());
  return {};
}

// Loops until no row lacks a vector. Each round that succeeds fills the rows it read, so they drop
// out of the next query and the loop comes to an end.
std::expected<void, std::string> embed_questions(const KbHandle& kb, const LoadedModel& model) {
  for (;;) {
    struct Pending {
      std::int64_t id = 0;
      std::string text;
    };
    auto batch = kb->with([](Kb& k) {
      return k.connection().query_rows<Pending>(
          "SELECT rowid, text FROM questions WHERE vector IS NULL LIMIT ?1",
          [](const store::Statement& s) -> store::SqlResult<Pending> {
            auto id = s.int64(0);
            if (!id) return std::unexpected(id.error());
            auto text = s.text(1);
            if (!text) return std::unexpected(text.error());
            return Pending{*id, std::move(*text)};
          },
          static_cast<std::int64_t>(QUESTION_BATCH));
    });
    if (!batch) return std::unexpected(batch.error().text());
    if (batch->empty()) return {};
    std::vector<std::string> texts;
    texts.reserve(batch->size());
    for (auto& p : *batch) texts.push_back(p.text);
    // Runs between the two locked sections, so a slow model does not keep others from the store.
    auto vectors = model.embedder->embed(texts);
    if (!vectors) return std::unexpected(vectors.error());
    // Vectors are matched to rows by position, so a differing count would leave the pairing
    // unknown; nothing of the batch is written then.
    if (vectors->size() != texts.size()) return std::unexpected(std::string("embedding failed"));
    auto written = kb->with([&](Kb& k) -> std::expected<void, std::string> {
      auto& conn = k.connection();
      // The model may have been replaced while the texts were being embedded. Checking under the
      // same lock as the updates leaves no gap in which that could happen before they are written.
      if (!vectors_belong_to(conn, model.identity))
        return std::unexpected(std::string(MODEL_REPLACED));
      for (std::size_t i = 0; i < batch->size(); ++i)
        if (auto r = exec(conn, "UPDATE questions SET vector = ?2 WHERE rowid = ?1",
                          {(*batch)[i].id, Blob{encode_vector((*vectors)[i])}});
            !r)
          return std::unexpected(r.error().text());
      return {};
    });
    if (!written) return written;
  }
}

}  // namespace quill::knowledge
