// Indexing documents into the knowledge base, each figure a ratio against a baseline measured in
// the same run: a generated 5 MB Markdown file and a 100-page PDF (reading, passages and storing)
// against only reading the file's bytes; re-embedding 1,000 stored passages with the tiny test
// model against embedding the same texts straight through the engine's embedder.
#include <filesystem>
#include <fstream>
#include <memory>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "engine/diarize_testing.h"
#include "knowledge/import.h"
#include "knowledge/kb.h"
#include "knowledge/model.h"
#include "knowledge/testing/fixtures.h"
#include "support/bench_ratio.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace {

namespace kn = quill::knowledge;

// The paths are built from dir, so dir has to stay declared ahead of them. Both files are written
// once, in the constructor, and last as long as the object.
struct Files {
  quill::test::TempDir dir;
  std::filesystem::path text = dir / "large.md";
  std::filesystem::path pdf = dir / "hundred.pdf";

  Files() {
    std::ofstream out(text);
    // 2,000 sections of 4 paragraphs of 80 words make 640,000 words of nearly 8 bytes each with
    // the space, about 5 MB. Since 7 and 500 share no factor, the 80 words of a paragraph are all
    // different; in section 3, w = 71 gives (497 + 3) % 500, so "word0".
    for (int section = 0; section < 2000; ++section) {
      out << "# Section " << section << "\n";
      for (int para = 0; para < 4; ++para) {
        for (int w = 0; w < 80; ++w) out << "word" << (w * 7 + section) % 500 << ' ';
        out << "\n\n";
      }
    }
    out.close();
    std::vector<kn::testing::PdfPage> pages;
    for (int p = 0; p < 100; ++p) {
      std::vector<std::string> lines;
      for (int l = 0; l < 45; ++l)
        lines.push_back(fmt::format("Line {} of page {} with some ordinary words in it", l, p));
      auto page = kn::testing::text_lines(lines, 60);
      // The heading goes in front of the body lines, and its number differs on each page.
      page.insert(page.begin(), kn::testing::TextAt{72, 40, 14, fmt::format("PART {}", p)});
      pages.push_back(std::move(page));
    }
    kn::testing::make_pdf(pdf, pages);
  }
};

// Throws when the store can't be opened. Callers declare the directory before the handle, so the
// handle is released before the directory goes.
kn::KbHandle store_of(const quill::test::TempDir& dir) {
  auto kb = kn::Kb::open((dir / "knowledge.db").string());
  if (!kb) throw std::runtime_error(kb.error().text());
  return quill::store::make_shared_store(std::move(*kb));
}

// Built on the first call and shared by both indexing benchmarks. They call it while forming the
// argument for index_file, so generating the files stays out of the timings.
Files& files() {
  static Files f;
  return f;
}

// The three callables are the baseline read, the indexing and the reset. doc ties the last two
// together: the reset stores the new row's id in it and the indexing job reads it, so a reset has
// to come before an indexing run.
void index_file(benchmark::State& state, const std::filesystem::path& file) {
  quill::test::TempDir dir;
  auto kb = store_of(dir);
  std::int64_t doc = 0;
  quill::test::ratio_against_baseline(
      state, [&] { benchmark::DoNotOptimize(quill::util::read_file(file)); },
      [&] {
        kn::index_documents(kn::IndexRun{{kn::ImportJob{doc, file.string()}},
                                         kb,
                                         nullptr,
                                         {},
                                         quill::engine::Engine::Parakeet,
                                         nullptr});
      },
      [&] {
        // Clears the previous run's passages and leaves one documents row, so each run fills an
        // equally empty store.
        kb->with([&](kn::Kb& k) {
          auto& c = k.connection();
          (void)c.execute_batch(
              "DELETE FROM chunks_fts; DELETE FROM chunks; DELETE FROM questions; "
              "DELETE FROM documents;");
          (void)c.execute(
              "INSERT INTO documents (name, status, added_at) VALUES ('f', "
              "'indexing', 1)");
          // Read straight after the insert on the same connection, before another insert can
          // change it.
          doc = c.last_insert_rowid();
        });
      });
  // No WHERE is needed because the reset leaves a single document. A failed query counts as 0.
  const auto passages = kb->with([&](kn::Kb& k) {
    return k.connection().query_value<std::int64_t>("SELECT passages FROM documents").value_or(0);
  });
  state.counters["passages"] = static_cast<double>(passages);
}

}  // namespace

static void BM_IndexLargeText(benchmark::State& state) { index_file(state, files().text); }
BENCHMARK(BM_IndexLargeText)->Unit(benchmark::kMillisecond)->Iterations(3);

static void BM_IndexHundredPagePdf(benchmark::State& state) { index_file(state, files().pdf); }
BENCHMARK(BM_IndexHundredPagePdf)->Unit(benchmark::kMillisecond)->Iterations(3);

static void BM_ReembedThousandPassages(benchmark::State& state) {
  const auto models = quill::engine::testing::generated_models("gen_embed_models.py");
  quill::test::TempDir dir;
  auto kb = store_of(dir);
  std::vector<std::string> texts;
  kb->with([&](kn::Kb& k) {
    auto& c = k.connection();
    (void)c.execute_batch(
        "BEGIN; INSERT INTO documents (id, name, status, added_at) VALUES "
        "(1, 'd', 'ready', 1);");
    // i is both the chunk's id and the rowid of its text, which joins the two tables. texts keeps
    // the same strings for the baseline.
    for (int i = 1; i <= 1000; ++i) {
      texts.push_back(fmt::format("passage {} about the word play and the world", i));
      (void)c.execute("INSERT INTO chunks (id, doc_id) VALUES (?1, 1)", std::int64_t{i});
      (void)c.execute("INSERT INTO chunks_fts (rowid, text) VALUES (?1, ?2)", std::int64_t{i},
                      texts.back());
    }
    (void)c.execute_batch("COMMIT;");
  });
  // Each side gets its own embedder loaded from the same model files, so the ratio compares equal
  // models.
  auto engine = quill::engine::embed::Embedder::load(models).value();
  auto local = std::make_shared<kn::Local>(quill::engine::embed::Embedder::load(models).value());
  const kn::LoadedModel model{local, "bench"};
  quill::test::ratio_against_baseline(
      state,
      [&] {
        // Groups of 16: 1,000 texts give 62 full groups, and at 992 the min cuts the last one to
        // 8, since a subspan must not run past the end.
        for (std::size_t at = 0; at < texts.size(); at += 16) {
          auto group = std::span(texts).subspan(at, std::min<std::size_t>(16, texts.size() - at));
          benchmark::DoNotOptimize(engine.embed(group));
        }
      },
      [&] { kn::embed_stored_passages(kb, model, [] { return true; }); },
      [&] {
        // Takes the vectors away again, so the next run has all 1,000 passages to embed.
        kb->with([](kn::Kb& k) {
          (void)k.connection().execute_batch("UPDATE chunks SET vector = NULL; DELETE FROM meta;");
        });
      });
}
BENCHMARK(BM_ReembedThousandPassages)->Unit(benchmark::kMillisecond)->Iterations(3);
