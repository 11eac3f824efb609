// The hybrid search on a knowledge base of realistic size, each figure a ratio against a baseline
// measured in the same run. The store is a generated file: 8,000 passages of 100 imported
// documents (one in ten with a question passage) and 2,500 passages of 100 meetings, 120 words
// each drawn from a 5,000-word list with Zipf frequencies, every passage and question with a
// 384-float unit vector.
//   keyword-only  Kb::search without an embedder   vs  a bare FTS5 MATCH ranked query, same limit
//   vector-only   a query of stop words only       vs  a plain dot-product loop over the same
//                                                      vectors held in memory
//   hybrid        keywords and vectors together    vs  both baselines one after the other
// Memory: the peak resident growth during one search (the peak is reset through
// /proc/self/clear_refs first) against the bytes the in-memory baseline holds, and the bytes of
// vectors one search scans.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "knowledge/kb.h"
#include "knowledge/model.h"
#include "knowledge/search.h"
#include "knowledge/sql.h"
#include "support/bench_ratio.h"
#include "support/temp_dir.h"

namespace {

namespace kn = quill::knowledge;

constexpr std::size_t DIM = 384;
constexpr int DOCUMENTS = 100, DOC_PASSAGES = 80, MEETINGS = 100, MEETING_PASSAGES = 25;
constexpr int WORDS_PER_PASSAGE = 120, VOCABULARY = 5000;
constexpr std::size_t K = 10;

std::vector<float> unit_vector(std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(DIM);
  float norm = 0;
  for (auto& x : v) {
    x = normal(rng);
    norm += x * x;
  }
  norm = std::sqrt(norm);
  for (auto& x : v) x /= norm;
  return v;
}

// Pronounceable words, distinct, none of them a stop word.
std::vector<std::string> word_list() {
  static const char* const onsets[] = {"b", "d", "f", "g", "k",  "l",  "m",  "n",  "p",  "r",
                                       "s", "t", "v", "z", "br", "tr", "st", "pl", "gr", "sk"};
  static const char* const vowels[] = {"a", "e", "i", "o", "u", "ai", "ou", "ea"};
  std::vector<std::string> out;
  for (int i = 0; static_cast<int>(out.size()) < VOCABULARY; ++i) {
    int n = i;
    std::string w;
    for (int s = 0; s < 3; ++s) {
      w += onsets[n % 20];
      n /= 20;
      w += vowels[n % 8];
      n /= 8;
    }
    out.push_back(w);
  }
  return out;
}

// An embedder that answers every query with one fixed vector, so the figures hold the search
// alone.
class FixedEmbedder : public kn::Embedder {
 public:
  explicit FixedEmbedder(std::vector<float> v) : v_(std::move(v)) {}
  std::expected<kn::Vectors, std::string> embed(std::span<const std::string> texts) override {
    return kn::Vectors(texts.size(), v_);
  }

 private:
  std::vector<float> v_;
};

struct Corpus {
  quill::test::TempDir dir;
  kn::KbHandle kb;
  std::vector<std::string> words = word_list();
  std::vector<std::vector<float>> vectors;  // every passage's vector, for the in-memory baseline
  std::vector<float> query_vector;
  std::vector<std::string> queries;
  std::int64_t passages = 0;

  Corpus() {
    auto opened = kn::Kb::open((dir / "knowledge.db").string());
    if (!opened) throw std::runtime_error(opened.error().text());
    kb = quill::store::make_shared_store(std::move(*opened));
    std::mt19937 rng(20261216);
    // Zipf over the word list: word r is drawn with weight 1 / (r + 1).
    std::vector<double> weights(VOCABULARY);
    for (int r = 0; r < VOCABULARY; ++r) weights[r] = 1.0 / (r + 1);
    std::discrete_distribution<int> zipf(weights.begin(), weights.end());
    auto text = [&] {
      std::string t;
      for (int w = 0; w < WORDS_PER_PASSAGE; ++w) {
        if (w) t += ' ';
        t += words[zipf(rng)];
      }
      return t;
    };
    kb->with([&](kn::Kb& k) {
      auto& c = k.connection();
      (void)c.execute_batch("BEGIN;");
      auto add_passage = [&](std::int64_t doc, std::optional<std::int64_t> start) {
        vectors.push_back(unit_vector(rng));
        (void)kn::exec(c, "INSERT INTO chunks (doc_id, start_ms, vector) VALUES (?1, ?2, ?3)",
                       {doc, kn::null_or(start), kn::Blob{kn::encode_vector(vectors.back())}});
        const auto id = c.last_insert_rowid();
        (void)c.execute("INSERT INTO chunks_fts (rowid, text) VALUES (?1, ?2)", id, text());
        ++passages;
        return id;
      };
      for (int d = 0; d < DOCUMENTS; ++d) {
        (void)c.execute("INSERT INTO documents (name, status, added_at) VALUES (?1, 'ready', 1)",
                        fmt::format("document {}.pdf", d));
        const auto doc = c.last_insert_rowid();
        for (int p = 0; p < DOC_PASSAGES; ++p) {
          const auto id = add_passage(doc, std::nullopt);
          if (p % 10 == 0)
            (void)kn::exec(c,
                           "INSERT INTO questions (chunk_id, doc_id, text, vector) VALUES "
                           "(?1, ?2, ?3, ?4)",
                           {id, doc, "What about " + words[p * 37 % VOCABULARY] + "?",
                            kn::Blob{kn::encode_vector(unit_vector(rng))}});
        }
      }
      for (int m = 0; m < MEETINGS; ++m) {
        (void)c.execute(
            "INSERT INTO documents (name, status, added_at, note_id) VALUES (?1, 'ready', 1, ?2)",
            fmt::format("Meeting {}", m), std::int64_t{m + 1});
        const auto doc = c.last_insert_rowid();
        for (int p = 0; p < MEETING_PASSAGES; ++p) add_passage(doc, std::int64_t{p} * 150'000);
      }
      (void)c.execute_batch("COMMIT;");
    });
    query_vector = unit_vector(rng);
    // Common, middling and rare words together, as people type them.
    for (int i = 0; i < 8; ++i)
      queries.push_back(fmt::format("How does the {} affect {} and {}?", words[3 + i],
                                    words[150 + 40 * i], words[2500 + 300 * i]));
  }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

std::int64_t bare_fts(const std::string& query) {
  // The search's own terms, so both sides match the same rows.
  std::string joined;
  for (const auto& t : kn::match_terms(query)) joined += (joined.empty() ? "" : " OR ") + t;
  auto ids = corpus().kb->with([&](kn::Kb& k) {
    return k.connection()
        .query_column<std::int64_t>(
            "SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH ?1 ORDER BY rank LIMIT ?2", joined,
            static_cast<std::int64_t>(K))
        .value();
  });
  return static_cast<std::int64_t>(ids.size());
}

float dot_loop() {
  const auto& c = corpus();
  float best = -2;
  for (const auto& v : c.vectors) best = std::max(best, kn::dot(v, c.query_vector));
  return best;
}

void check(const std::expected<std::vector<kn::Passage>, std::string>& hits) {
  if (!hits) throw std::runtime_error(hits.error());
  benchmark::DoNotOptimize(hits->data());
}

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

// The peak resident growth of `f` in KiB (the peak is reset first), or -1 where the kernel
// can't reset it.
template <class F>
long peak_growth(F&& f) {
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    if (!clear) return -1;
  }
  const long before = status_kb("VmRSS:");
  f();
  return status_kb("VmHWM:") - before;
}

}  // namespace

static void BM_KeywordOnly(benchmark::State& state) {
  auto& c = corpus();
  std::size_t q = 0;
  quill::test::ratio_against_baseline(
      state, [&] { benchmark::DoNotOptimize(bare_fts(c.queries[q % c.queries.size()])); },
      [&] {
        const auto& text = c.queries[q++ % c.queries.size()];
        check(kn::Kb::search(c.kb, nullptr, text, text, K, kn::SearchScope::All, std::nullopt));
      });
  state.counters["passages"] = static_cast<double>(c.passages);
}
BENCHMARK(BM_KeywordOnly)->Unit(benchmark::kMillisecond);

static void BM_VectorOnly(benchmark::State& state) {
  auto& c = corpus();
  FixedEmbedder embedder(c.query_vector);
  const std::string text = "what is it about";
  quill::test::ratio_against_baseline(
      state, [&] { benchmark::DoNotOptimize(dot_loop()); },
      [&] {
        check(kn::Kb::search(c.kb, &embedder, text, text, K, kn::SearchScope::All, std::nullopt));
      });
  state.counters["passages"] = static_cast<double>(c.passages);
}
BENCHMARK(BM_VectorOnly)->Unit(benchmark::kMillisecond);

static void BM_Hybrid(benchmark::State& state) {
  auto& c = corpus();
  FixedEmbedder embedder(c.query_vector);
  std::size_t q = 0;
  quill::test::ratio_against_baseline(
      state,
      [&] {
        benchmark::DoNotOptimize(bare_fts(c.queries[q % c.queries.size()]));
        benchmark::DoNotOptimize(dot_loop());
      },
      [&] {
        const auto& text = c.queries[q++ % c.queries.size()];
        check(kn::Kb::search(c.kb, &embedder, text, text, K, kn::SearchScope::All, std::nullopt));
      });
}
BENCHMARK(BM_Hybrid)->Unit(benchmark::kMillisecond);

static void BM_HybridMemory(benchmark::State& state) {
  auto& c = corpus();
  FixedEmbedder embedder(c.query_vector);
  const auto& text = c.queries[0];
  long growth = 0;
  for (auto _ : state)
    growth = std::max(
        growth, peak_growth([&] {
          check(kn::Kb::search(c.kb, &embedder, text, text, K, kn::SearchScope::All, std::nullopt));
        }));
  const auto scanned = c.kb->with([](kn::Kb& k) {
    return k.connection()
        .query_value<std::int64_t>(
            "SELECT (SELECT coalesce(sum(length(vector)), 0) FROM chunks) + "
            "(SELECT coalesce(sum(length(vector)), 0) FROM questions)")
        .value_or(0);
  });
  state.counters["peak_growth_kib"] = static_cast<double>(growth);
  state.counters["baseline_held_kib"] =
      static_cast<double>(c.vectors.size() * DIM * sizeof(float)) / 1024.0;
  state.counters["vector_bytes_scanned"] = static_cast<double>(scanned);
}
BENCHMARK(BM_HybridMemory)->Unit(benchmark::kMillisecond)->Iterations(5);
