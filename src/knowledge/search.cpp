/*
 * Ranks passages by fusing two lists, full-text keyword hits and vector similarity, then lets rare
 * words and closely matching stored questions bring in more. Kb::search embeds the texts first and
 * only then takes the store's lock, under which a Ranking runs once. Its run fills maps keyed by
 * passage id in a fixed order: question scores, the two lists, coverage bonuses, rare words, and
 * last the sorting, the cut to k and the loading of rows. Without usable vectors the vector steps
 * are skipped and keywords alone decide.
 */
#include "knowledge/search.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

#include "knowledge/knowledge_log.h"
#include "knowledge/model.h"
#include "util/log.h"
#include "util/text.h"

namespace quill::knowledge {

namespace {

constexpr std::string_view READY = "ready";

// Left out of both the full-text terms and the overlap keys. Entries must be lowercase, because
// words are lowered before the lookup.
constexpr std::array<std::string_view, 56> STOP_WORDS = {
    "a",     "about", "an",     "and",   "are",  "as",   "at",    "be",    "by",    "can",
    "could", "did",   "do",     "does",  "for",  "from", "had",   "has",   "have",  "how",
    "i",     "in",    "is",     "it",    "many", "me",   "much",  "my",    "of",    "on",
    "or",    "our",   "should", "so",    "that", "the",  "their", "there", "these", "they",
    "this",  "to",    "was",    "we",    "were", "what", "when",  "where", "which", "who",
    "why",   "will",  "with",   "would", "you",  "your"};

// Left out of the overlap keys only. These words still take part in the full-text match, where a
// passage may really be about "experience".
constexpr std::array<std::string_view, 17> FILLER_WORDS = {
    "any",   "tell",  "time",   "walk",    "give",    "just",     "sort",     "like",      "share",
    "think", "thing", "number", "through", "example", "describe", "question", "experience"};

bool listed(std::span<const std::string_view> list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Anything else ends a word, including apostrophes and hyphens, so "don't" gives "don" and "t".
bool word_char(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return util::is_alphabetic_or_number(c);
}

// The maximal runs of word characters, as UTF-8.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  std::u32string current;
  for (char32_t c : util::to_u32(text)) {
    if (word_char(c)) {
      current.push_back(c);
    } else if (!current.empty()) {
      out.push_back(util::to_utf8(current));
      current.clear();
    }
  }
  // A word that runs to the end of the text has no separator after it to flush it.
  if (!current.empty()) out.push_back(util::to_utf8(current));
  return out;
}

// ---- raw statements for the vector columns, read in place ----

class Raw {
 public:
  // The object owns its statement and finalizes it, so a copy would finalize it twice.
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  ~Raw() {
    if (stmt_) sqlite3_finalize(stmt_);
  }

  static store::SqlResult<Raw> prepare(store::Connection& conn, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(conn.handle(), sql.c_str(), -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(conn.last_error(rc));
    return Raw(conn, stmt);
  }
  // Taking the pointer out leaves null behind, which the destructor of the moved-from object
  // skips. The connection is only borrowed and must outlive the statement.
  Raw(Raw&& o) noexcept : conn_(o.conn_), stmt_(std::exchange(o.stmt_, nullptr)) {}

  store::SqlResult<void> bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string may go away before the
    // statement is stepped.
    int rc =
        sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) return std::unexpected(conn_->last_error(rc));
    return {};
  }
  store::SqlResult<void> bind(int index, std::int64_t value) {
    int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) return std::unexpected(conn_->last_error(rc));
    return {};
  }
  store::SqlResult<bool> step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(conn_->last_error(rc));
  }
  // Has to come before new values are bound to a statement that has been stepped, since SQLite
  // refuses to bind while one is running. Earlier bindings survive a reset.
  void reset() { sqlite3_reset(stmt_); }
  std::int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  int type(int col) const { return sqlite3_column_type(stmt_, col); }
  std::string text(int col) const {
    // The text is fetched before its length, because fetching may convert the value and the length
    // must describe the converted form. A NULL column gives an empty string.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }
  // The BLOB's bytes, valid until the next step; an error for any type other than BLOB.
  store::SqlResult<std::string_view> blob(int col) const {
    // SQLite would convert a number or text to bytes without complaint, and those bytes would then
    // be read as floats; the type is therefore checked before the value is touched.
    if (type(col) != SQLITE_BLOB) {
      store::SqlError e;
      e.code = store::SqlError::COLUMN_TYPE;
      e.extended_code = store::SqlError::COLUMN_TYPE;
      e.message = fmt::format("Invalid column type {} at index: {}, name: {} (expected Blob)",
                              type_name(type(col)), col, sqlite3_column_name(stmt_, col));
      return std::unexpected(e);
    }
    const void* p = sqlite3_column_blob(stmt_, col);
    const int n = sqlite3_column_bytes(stmt_, col);
    // SQLite returns a null pointer for a BLOB of zero length, which becomes an empty view here.
    if (!p || n <= 0) return std::string_view();
    return std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n));
  }

 private:
  Raw(store::Connection& conn, sqlite3_stmt* stmt) : conn_(&conn), stmt_(stmt) {}
  static const char* type_name(int t) {
    switch (t) {
      case SQLITE_INTEGER:
        return "Integer";
      case SQLITE_FLOAT:
        return "Real";
      case SQLITE_TEXT:
        return "Text";
      case SQLITE_NULL:
        return "Null";
      default:
        return "Blob";
    }
  }
  store::Connection* conn_;
  sqlite3_stmt* stmt_ = nullptr;
};

// The dot product of a stored vector (its first bytes / 4 little-endian floats) with `q`, over
// the shorter length, without copying the BLOB.
// Kept out of line: inlined into a caller that takes the result's address, the sum would live in
// memory instead of a register, at four times the cost.
[[gnu::noinline]] float blob_dot(std::string_view blob, std::span<const float> q) {
  // Bytes past the last whole float are ignored: a 10-byte BLOB against four floats gives two
  // products.
  const std::size_t n = std::min(blob.size() / 4, q.size());
  const char* p = blob.data();
  const float* b = q.data();
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    float x;
    if constexpr (std::endian::native == std::endian::little) {
      // The BLOB's address need not be aligned for a float, so the bytes are copied out instead of
      // being read through a float pointer.
      std::memcpy(&x, p + 4 * i, sizeof x);
    } else {
      std::uint32_t bits;
      std::memcpy(&bits, p + 4 * i, sizeof bits);
      x = std::bit_cast<float>(std::byteswap(bits));
    }
    sum += x * b[i];
  }
  return sum;
}

store::SqlError range_error(std::int64_t value, int col) {
  store::SqlError e;
  e.code = store::SqlError::COLUMN_TYPE;
  e.extended_code = store::SqlError::COLUMN_TYPE;
  e.message = fmt::format("Integer {} out of range at index {}", value, col);
  return e;
}

using Ids = std::vector<std::int64_t>;

// Every passage id of a one-column query with the term and "ready" bound.
store::SqlResult<Ids> term_ids(store::Connection& conn, const std::string& sql,
                               const std::string& term, std::optional<std::size_t> limit) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, term); !b) return std::unexpected(b.error());
  if (auto b = stmt->bind(2, READY); !b) return std::unexpected(b.error());
  // The third parameter is bound only when a limit is given, so the SQL must contain ?3 in exactly
  // that case.
  if (limit)
    if (auto b = stmt->bind(3, static_cast<std::int64_t>(*limit)); !b)
      return std::unexpected(b.error());
  Ids out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    // Only the first column is read, so a query may select more as long as the passage id comes
    // first.
    auto id = stmt->int64(0);
    if (!id) return std::unexpected(id.error());
    out.push_back(*id);
  }
}

// The query vector is compared with passage vectors to build the ranking. The question vector is
// compared with stored questions and gives the similarity reported for a hit.
struct QueryVectors {
  std::vector<float> query;
  std::vector<float> question;
};

// An empty result means searching by keywords only, so a missing or failing embedder weakens the
// search but does not fail it.
std::optional<QueryVectors> embed_query(Embedder* embedder, std::string_view query,
                                        std::string_view question, SearchScope scope) {
  if (!embedder) return std::nullopt;
  std::vector<std::string> texts{std::string(query)};
  // The question is embedded separately only if it differs from the query and the scope is not
  // meetings alone. Otherwise a single text is sent, and front and back below yield the same
  // vector for both uses.
  if (question != query && scope != SearchScope::Meetings) texts.emplace_back(question);
  auto vectors = embedder->embed(texts);
  if (!vectors) {
    log()->warn("knowledge: query not embedded, searching keywords only: {}", vectors.error());
    return std::nullopt;
  }
  if (vectors->size() != texts.size()) return std::nullopt;
  QueryVectors out;
  out.query = vectors->front();
  out.question = vectors->back();
  return out;
}

// The ranking of one search under the store's lock.
class Ranking {
 public:
  // The question is kept as a view and the vectors as a reference, so both must outlive the
  // object. The query is used only here, to build the terms.
  Ranking(Kb& kb, std::string_view query, std::string_view question, std::size_t k,
          std::string clause, const std::optional<QueryVectors>& vectors)
      : kb_(kb),
        conn_(kb.connection()),
        question_(question),
        k_(k),
        clause_(std::move(clause)),
        vectors_(vectors),
        terms_(match_terms(query)) {}

  store::SqlResult<std::vector<Passage>> run() {
    // Question scores come first because later steps read them: they can add candidates, rescue
    // hits from below the cut and confirm them.
    if (vectors_)
      if (auto r = question_map(); !r) return std::unexpected(r.error());
    Ids keyword;
    if (!terms_.empty()) {
      auto r = keyword_list();
      if (!r) return std::unexpected(r.error());
      keyword = std::move(*r);
    }
    std::vector<std::pair<std::int64_t, float>> vector_list;
    if (vectors_) {
      auto r = vector_ranking();
      if (!r) return std::unexpected(r.error());
      vector_list = std::move(*r);
    }
    // A keyword hit is confirmed by being in the list, a vector hit only when its dot product
    // reaches CONFIRMED_DOT. A weaker vector hit is still ranked, but stays unconfirmed unless
    // something else vouches for it.
    for (auto id : keyword) confirmed_.insert(id);
    for (const auto& [id, d] : vector_list)
      if (d >= CONFIRMED_DOT) confirmed_.insert(id);

    // Reciprocal rank fusion, constant 60, ranks counted from 1.
    for (std::size_t i = 0; i < keyword.size(); ++i)
      add(keyword[i], 1.0 / (static_cast<double>(i) + 60.0 + 1.0));
    // A passage first in both lists scores 2/61, about 0.033, while one that is first in a single
    // list scores 1/61, about 0.016. Only ranks count, so the two lists need no common scale.
    for (std::size_t i = 0; i < vector_list.size(); ++i)
      add(vector_list[i].first, 1.0 / (static_cast<double>(i) + 60.0 + 1.0));

    // Coverage works on the candidates present at this point, so passages added below with a zero
    // share receive no coverage bonus.
    if (!terms_.empty()) {
      if (auto r = coverage(); !r) return std::unexpected(r.error());
      if (auto r = rare_words(); !r) return std::unexpected(r.error());
    }
    // A rare-word passage missing from both lists enters at zero; its score hardly matters, since
    // order puts rare ones ahead of the rest.
    for (auto id : rare_)
      if (!scores_.contains(id)) add(id, 0.0);
    // Entering at zero is enough for a strong question passage, because order looks for such
    // passages beyond the cut.
    for (const auto& [id, s] : questions_)
      if (s >= STRONG_QUESTION && !scores_.contains(id)) add(id, 0.0);

    return hits(order());
  }

 private:
  // The id joins candidates_ only on its first entry, so that list stays free of duplicates while
  // later shares add up in scores_.
  void add(std::int64_t id, double share) {
    auto [it, inserted] = scores_.try_emplace(id, 0.0);
    if (inserted) candidates_.push_back(id);
    it->second += share;
  }

  // Scores the stored questions in scope against the asked one and keeps the best for each
  // passage. A passage without an embedded question gets no entry, which is different from a score
  // of zero.
  store::SqlResult<void> question_map() {
    auto stmt = Raw::prepare(
        conn_,
        "SELECT q.chunk_id, q.text, q.vector FROM questions q JOIN documents d ON d.id = "
        "q.doc_id WHERE d.status = ?1 AND q.vector IS NOT NULL" +
            clause_);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, READY); !b) return b;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return {};
      const std::int64_t chunk = stmt->int64(0);
      auto blob = stmt->blob(2);
      if (!blob) return std::unexpected(blob.error());
      const float d = blob_dot(*blob, vectors_->question);
      // Shared words lift the vector score by up to 0.2, so a question worded alike outranks one
      // that is merely close in meaning.
      const float score = overlap_boost(question_, stmt->text(1), d);
      auto [it, inserted] = questions_.try_emplace(chunk, score);
      if (!inserted && score > it->second) it->second = score;
    }
  }

  // Terms are joined with OR, so one matching word is enough to be listed. FTS5 sorts better
  // matches to lower rank values, which puts the best first.
  store::SqlResult<Ids> keyword_list() {
    std::string joined;
    for (const auto& t : terms_) {
      if (!joined.empty()) joined += " OR ";
      joined += t;
    }
    return term_ids(conn_,
                    "SELECT c.id, d.name, f.text, c.section, c.page, d.note_id, c.start_ms, EXISTS "
                    "(SELECT 1 FROM questions q WHERE q.doc_id = d.id) FROM chunks_fts f JOIN "
                    "chunks c ON c.id = f.rowid JOIN documents d ON d.id = c.doc_id WHERE "
                    "chunks_fts MATCH ?1 AND d.status = ?2" +
                        clause_ + " ORDER BY f.rank LIMIT ?3",
                    joined, RANK_LIMIT);
  }

  // Compares the query with the vector of each passage in scope, without an index, so the cost
  // grows with the number of passages.
  store::SqlResult<std::vector<std::pair<std::int64_t, float>>> vector_ranking() {
    auto stmt = Raw::prepare(conn_,
                             "SELECT c.id, c.vector FROM chunks c JOIN documents d ON d.id = "
                             "c.doc_id WHERE d.status = ?1 AND c.vector IS NOT NULL" +
                                 clause_);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, READY); !b) return std::unexpected(b.error());
    std::vector<std::pair<std::int64_t, float>> kept;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto blob = stmt->blob(1);
      if (!blob) return std::unexpected(blob.error());
      // Fewer than four bytes hold no float, so there is nothing to compare.
      if (blob->size() < 4) continue;
      const float d = blob_dot(*blob, vectors_->query);
      // Passages at or below zero are dropped here, so they earn no rank share even when the list
      // is short.
      if (d > 0.0f) kept.emplace_back(stmt->int64(0), d);
    }
    // The stable sort keeps equal scores in the order the rows were read. The cut to RANK_LIMIT
    // must follow it, or good passages read late would be lost.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (kept.size() > RANK_LIMIT) kept.resize(RANK_LIMIT);
    return kept;
  }

  store::SqlResult<void> coverage() {
    // The terms share one bonus of 1/61, as much as first place in one list. With four terms, a
    // passage containing three of them gains three quarters of it, about 0.012. Callers check that
    // there is at least one term, which keeps the division valid.
    const double bonus = (1.0 / 61.0) / static_cast<double>(terms_.size());
    const Ids collected = candidates_;
    // One statement serves the lookups of all terms and candidates, so their number is the product
    // of the two.
    auto cached = kb_.cached("SELECT 1 FROM chunks_fts WHERE rowid = ?1 AND chunks_fts MATCH ?2");
    if (!cached) return std::unexpected(cached.error());
    store::Statement& stmt = **cached;
    for (const auto& term : terms_) {
      for (auto id : collected) {
        stmt.reset();
        if (auto b = stmt.bind(1, id); !b) return b;
        if (auto b = stmt.bind(2, term); !b) return b;
        auto row = stmt.step();
        if (!row) {
          // The statement comes from the store's cache and outlives this call, so it is reset on
          // leaving, here and at the end, instead of being left in the middle of a read.
          stmt.reset();
          return std::unexpected(row.error());
        }
        if (*row) scores_[id] += bonus;
      }
    }
    stmt.reset();
    return {};
  }

  store::SqlResult<void> rare_words() {
    // The total counts passages in ready documents within the same scope as the term queries
    // below, so both sides of the rarity test measure the same set.
    auto n = conn_.query_value<std::int64_t>(
        "SELECT count(*) FROM chunks c JOIN documents d ON d.id = c.doc_id WHERE d.status = ?1" +
            clause_,
        READY);
    if (!n) return std::unexpected(n.error());
    if (*n < 0 || *n > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(range_error(*n, 0));
    const std::uint64_t total = static_cast<std::uint64_t>(*n);
    // Four ids are enough to tell a term found in at most three passages from a more common one,
    // without reading further matches.
    const std::string sql =
        "SELECT c.id FROM chunks_fts f JOIN chunks c ON c.id = f.rowid JOIN documents d ON d.id "
        "= c.doc_id WHERE chunks_fts MATCH ?1 AND d.status = ?2" +
        clause_ + " LIMIT 4";
    for (const auto& term : terms_) {
      auto ids = term_ids(conn_, sql, term, std::nullopt);
      if (!ids) return std::unexpected(ids.error());
      const std::uint64_t m = ids->size();
      // A term is rare in at most three passages that make up no more than a tenth of the scope.
      // Among 20 passages, a term in two qualifies, since 20 <= 20, but a term in three does not.
      // Below ten passages no matching term can be rare.
      if (m <= 3 && 10 * m <= total) rare_.insert(ids->begin(), ids->end());
    }
    return {};
  }

  std::optional<float> question_score(std::int64_t id) const {
    auto it = questions_.find(id);
    if (it == questions_.end()) return std::nullopt;
    return it->second;
  }
  bool strong_question(std::int64_t id) const {
    auto q = question_score(id);
    return q && *q >= STRONG_QUESTION;
  }

  // Rare-word passages come first whatever their score, then higher scores. The id breaks ties,
  // because the map's own order is arbitrary and equal scores would otherwise come out in an
  // unpredictable order.
  std::vector<std::pair<std::int64_t, double>> order() const {
    std::vector<std::pair<std::int64_t, double>> list(scores_.begin(), scores_.end());
    std::sort(list.begin(), list.end(), [this](const auto& a, const auto& b) {
      const bool ra = rare_.contains(a.first), rb = rare_.contains(b.first);
      if (ra != rb) return ra;
      if (a.second != b.second) return a.second > b.second;
      return a.first < b.first;
    });
    // A strongly matching question passage reaches the result at the cost of the weakest hits.
    std::vector<std::pair<std::int64_t, double>> rescued;
    // With k at 5 and strong questions at positions 8 and 11, the top three stay and those two
    // follow them. At most k are rescued, so the subtraction below cannot wrap around; with k at 0
    // the result is empty.
    for (std::size_t i = k_; i < list.size() && rescued.size() < k_; ++i)
      if (strong_question(list[i].first)) rescued.push_back(list[i]);
    list.resize(std::min(list.size(), k_ - rescued.size()));
    list.insert(list.end(), rescued.begin(), rescued.end());
    return list;
  }

  store::SqlResult<std::vector<Passage>> hits(
      const std::vector<std::pair<std::int64_t, double>>& entries) {
    std::vector<Passage> out;
    if (entries.empty()) return out;
    auto row = conn_.prepare(
        "SELECT c.id, d.name, f.text, c.section, c.page, d.note_id, c.start_ms, EXISTS (SELECT "
        "1 FROM questions q WHERE q.doc_id = d.id) FROM chunks c JOIN documents d ON d.id = "
        "c.doc_id JOIN chunks_fts f ON f.rowid = c.id WHERE c.id = ?1");
    if (!row) return std::unexpected(row.error());
    // Prepared only when there are vectors to compare with; without them the hits carry no
    // similarity.
    std::optional<Raw> vector;
    if (vectors_) {
      auto v = Raw::prepare(conn_, "SELECT vector FROM chunks WHERE id = ?1");
      if (!v) return std::unexpected(v.error());
      vector.emplace(std::move(*v));
    }
    for (const auto& [id, score] : entries) {
      row->reset();
      if (auto b = row->bind(1, id); !b) return std::unexpected(b.error());
      auto found = row->step();
      if (!found) return std::unexpected(found.error());
      // The ids were found under the same lock, so a missing row is reported as an error instead
      // of quietly shortening the result.
      if (!*found) return std::unexpected(store::SqlError::no_rows_error());
      auto p = Passage::from_row(*row);
      if (!p) return std::unexpected(p.error());
      if (vector) {
        // Runs after the row has been read, because the section heading takes part in the
        // similarity.
        auto r = similarity(*vector, id, p->section);
        if (!r) return std::unexpected(r.error());
        p->similarity = *r;
      }
      p->question_score = question_score(id);
      // Any one of three signs confirms a hit: a keyword or close vector match, a rare word, or a
      // strong stored question.
      p->confirmed = confirmed_.contains(id) || rare_.contains(id) || strong_question(id);
      p->score = score;
      out.push_back(std::move(*p));
    }
    return out;
  }

  store::SqlResult<std::optional<float>> similarity(Raw& stmt, std::int64_t id,
                                                    const std::optional<std::string>& section) {
    stmt.reset();
    if (auto b = stmt.bind(1, id); !b) return std::unexpected(b.error());
    auto row = stmt.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(store::SqlError::no_rows_error());
    // A passage that has not been embedded has no similarity at all, which callers can tell apart
    // from a similarity of zero.
    if (stmt.type(0) == SQLITE_NULL) return std::optional<float>();
    auto blob = stmt.blob(0);
    if (!blob) return std::unexpected(blob.error());
    const float d = blob_dot(*blob, vectors_->question);
    // Without a section the text is empty, so no overlap is added and the plain dot product is
    // returned.
    return std::optional<float>(overlap_boost(question_, section.value_or(""), d));
  }

  Kb& kb_;
  store::Connection& conn_;
  std::string_view question_;
  std::size_t k_;
  std::string clause_;
  const std::optional<QueryVectors>& vectors_;
  std::vector<std::string> terms_;

  std::unordered_map<std::int64_t, float> questions_;
  std::unordered_map<std::int64_t, double> scores_;
  Ids candidates_;  // the ids of scores_ in the order they entered
  // Ids confirmed by a keyword or by a close vector; the other two signs are consulted when the
  // hits are built.
  std::unordered_set<std::int64_t> confirmed_;
  std::unordered_set<std::int64_t> rare_;
};

}  // namespace

// ---- words ----

std::vector<std::string> match_terms(std::string_view text) {
  std::vector<std::string> out;
  for (auto& word : words_of(text)) {
    if (listed(STOP_WORDS, util::to_lower(word))) continue;
    // The quotes make FTS5 read the word as a plain string, even one such as OR or NEAR. No
    // escaping is needed, since a word cannot contain a quote. "What is the Q3 budget?" leaves
    // "Q3" and "budget".
    out.push_back("\"" + word + "\"");
  }
  return out;
}

// Repeated words are kept, and the order follows the text. The word lists are checked before
// shortening, so a longer word is not dropped for sharing its beginning with a listed one.
std::vector<std::string> word_keys(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& word : words_of(text)) {
    const std::string lower = util::to_lower(word);
    if (listed(STOP_WORDS, lower) || listed(FILLER_WORDS, lower)) continue;
    std::u32string chars = util::to_u32(lower);
    // Five characters serve as a rough stem: "planning" and "planned" both become "plann". Cutting
    // code points instead of bytes keeps multi-byte letters whole.
    if (chars.size() > 5) chars.resize(5);
    out.push_back(util::to_utf8(chars));
  }
  return out;
}

// Adds 0.2 times the share of the text's keys that also occur in the reference. "Pricing plans for
// teams" has three keys, and "How do pricing plans work?" contains two of them, so the base rises
// by about 0.13.
float overlap_boost(std::string_view reference, std::string_view text, float base) {
  const auto keys = word_keys(text);
  // A text of stop and filler words alone has no keys, and the division below would be by zero.
  if (keys.empty()) return base;
  const auto ref = word_keys(reference);
  // The set holds views into ref, which must therefore stay alive and unchanged while it is used.
  const std::set<std::string_view> known(ref.begin(), ref.end());
  std::size_t found = 0;
  for (const auto& key : keys)
    if (known.contains(key)) ++found;
  return base + 0.2f * static_cast<float>(found) / static_cast<float>(keys.size());
}

// The result is appended to a query that already has a WHERE and names the documents table d. A
// project admits its listed documents and the documents belonging to its notes, and the scope
// still applies on top: with the Documents scope, only the listed documents remain.
std::string scope_clause(SearchScope scope, const std::optional<ProjectScope>& project) {
  std::string base;
  if (scope == SearchScope::Documents)
    base = " AND d.note_id IS NULL";
  else if (scope == SearchScope::Meetings)
    base = " AND d.note_id IS NOT NULL";
  if (!project) return base;
  // An empty id list prints as "IN ()", which SQLite accepts and which matches nothing, so a
  // project without documents or notes finds no passages.
  return fmt::format("{} AND ((d.note_id IS NULL AND d.id IN ({})) OR d.note_id IN ({}))", base,
                     fmt::join(project->doc_ids, ","), fmt::join(project->note_ids, ","));
}

// Vectors of unequal length are compared over the shorter one, as in blob_dot, and an empty one
// gives zero.
float dot(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

std::size_t reference_position(const Passage& passage, std::span<const Reference> references,
                               std::size_t n) {
  // Only the first n references are searched, by source name and section together. A passage not
  // found among them gets n, which places it after those that are.
  for (std::size_t i = 0; i < n && i < references.size(); ++i)
    if (references[i].name == passage.source && references[i].section == passage.section) return i;
  return n;
}

// ---- hits ----

store::SqlResult<Passage> Passage::from_row(const store::Statement& row) {
  // Reads the columns by position, so a query used with it must select them in the order that hits
  // does. Score, similarity, question score and confirmation are not in the row and are filled in
  // by hits.
  Passage p;
  auto id = row.int64(0);
  if (!id) return std::unexpected(id.error());
  auto source = row.text(1);
  if (!source) return std::unexpected(source.error());
  auto text = row.text(2);
  if (!text) return std::unexpected(text.error());
  auto section = row.opt_text(3);
  if (!section) return std::unexpected(section.error());
  auto page = row.opt_int64(4);
  if (!page) return std::unexpected(page.error());
  auto note = row.opt_int64(5);
  if (!note) return std::unexpected(note.error());
  auto start = row.opt_int64(6);
  if (!start) return std::unexpected(start.error());
  auto questions = row.flag(7);
  if (!questions) return std::unexpected(questions.error());
  // SQLite integers have 64 bits, so the page is checked before it is narrowed; a negative or too
  // large value is an error instead of wrapping into a wrong page number.
  if (*page && (**page < 0 || **page > std::numeric_limits<std::uint32_t>::max()))
    return std::unexpected(range_error(**page, 4));
  p.id = *id;
  p.source = std::move(*source);
  p.text = std::move(*text);
  p.section = std::move(*section);
  if (*page) p.page = static_cast<std::uint32_t>(**page);
  p.note_id = *note;
  p.start_ms = *start;
  p.doc_has_questions = *questions;
  return p;
}

util::Json Passage::to_json() const {
  // Absent values are written as null, so the keys are present in every object. Similarity,
  // question score and confirmation are left out of the JSON.
  util::Json j = util::Json::object();
  j["id"] = id;
  j["source"] = source;
  j["text"] = text;
  j["section"] = section ? util::Json(*section) : util::Json(nullptr);
  j["page"] = page ? util::Json(*page) : util::Json(nullptr);
  j["score"] = score;
  j["noteId"] = note_id ? util::Json(*note_id) : util::Json(nullptr);
  j["startMs"] = start_ms ? util::Json(*start_ms) : util::Json(nullptr);
  return j;
}

util::Json Passage::to_json(const std::vector<Passage>& hits) {
  util::Json out = util::Json::array();
  for (const auto& h : hits) out.push_back(h.to_json());
  return out;
}

// ---- the search ----

std::expected<std::vector<Passage>, std::string> Kb::search(
    const store::StoreHandle<Kb>& kb, Embedder* embedder, std::string_view query,
    std::string_view question, std::size_t k, SearchScope scope,
    const std::optional<ProjectScope>& project) {
  // Embedding runs before the lock: a slow model never holds the store.
  const auto vectors = embed_query(embedder, query, question, scope);
  auto result = kb->with([&](Kb& store) {
    // The ranking borrows the question and the vectors from this call, which outlasts the locked
    // section. The scope is turned into one SQL clause that its scans and counts share.
    Ranking ranking(store, query, question, k, scope_clause(scope, project), vectors);
    return ranking.run();
  });
  if (!result) return std::unexpected(result.error().text());
  return std::move(*result);
}

}  // namespace quill::knowledge
