/*
 * Adds files to the knowledge base in two stages. On the caller's thread, import checks each path,
 * records a document row as "indexing" for each accepted one and collects the jobs. A detached
 * thread then runs index_documents, which takes the jobs in order: extract text, build passages,
 * embed them if a model is loaded, and store everything in one transaction that turns the row
 * "ready". A failure turns the row "failed" with its text and doesn't stop the later jobs. The
 * store is reached through its mutex or kb->with, and never held by this code while a file is read
 * or passages are embedded.
 */
#include "knowledge/import.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "knowledge/extract.h"
#include "knowledge/knowledge_log.h"
#include "knowledge/passages.h"
#include "knowledge/questions.h"
#include "knowledge/sql.h"
#include "knowledge/utf8.h"
#include "shell/shell.h"
#include "util/log.h"
#include "util/text.h"
#include "util/thread.h"

namespace quill::knowledge {

namespace {

// The path's last component ("a/b/" and "a/b/." end in "b"); the whole path when it has none.
std::string name_of(const std::string& path) {
  // Endings are peeled off one at a time: "a/b/./" becomes "a/b/.", then "a/b", which gives "b".
  // The size checks keep "/" and "/." from shrinking to nothing; like "..", they have no usable
  // last component and are shown whole.
  std::string_view p = path;
  for (;;) {
    if (p.size() > 1 && p.ends_with('/')) {
      p.remove_suffix(1);
    } else if (p.size() > 2 && p.ends_with("/.")) {
      p.remove_suffix(2);
    } else {
      break;
    }
  }
  const auto file = std::filesystem::path(p).filename().string();
  if (file.empty() || file == "." || file == "..") return lossy_utf8(path);
  return lossy_utf8(file);
}

metrics::FileType metric_type(FileType type) {
  // There is no default label, so a compiler can warn when a kind is added without a case here.
  switch (type) {
    case FileType::Pdf:
      return metrics::FileType::pdf;
    case FileType::Word:
      return metrics::FileType::docx;
    case FileType::Markdown:
      return metrics::FileType::md;
    case FileType::Text:
      break;
  }
  return metrics::FileType::txt;
}

// Fails every document of `jobs` with `error` (when no thread can index them).
void fail_all(const KbHandle& kb, const std::vector<ImportJob>& jobs, const std::string& error) {
  kb->with([&](Kb& k) {
    for (const auto& job : jobs)
      (void)k.connection().execute("UPDATE documents SET status = ?2, error = ?3 WHERE id = ?1",
                                   job.doc_id, "failed", error);
  });
}

void start_indexing(IndexRun run) {
  // Both are copied before the run is moved into the thread's function, because the failure path
  // below still needs them and the moved-from run no longer holds them.
  auto kb = run.kb;
  auto jobs = run.jobs;
  auto thread = util::spawn_thread(
      "kb-import", 0, [run = std::move(run)]() mutable { index_documents(std::move(run)); });
  if (thread) {
    thread->detach();
    return;
  }
  log()->warn("knowledge: indexing thread not started: {}", thread.error());
  fail_all(kb, jobs, thread.error());
}

// Whether the document still exists; stores its passages and questions in one transaction.
std::expected<bool, std::string> store_document(const KbHandle& kb, std::int64_t doc_id,
                                                const std::vector<Chunk>& chunks,
                                                const Vectors* vectors,
                                                const std::string& identity) {
  return kb->with([&](Kb& k) -> std::expected<bool, std::string> {
    auto& conn = k.connection();
    // Vectors of a model that was replaced meanwhile are dropped: the store's vectors belong to
    // the newer one, whose pass fills these in.
    const bool keep_vectors = vectors && vectors_belong_to(conn, identity);
    // Each early return below leaves the transaction uncommitted, so a failure at the fifth
    // passage also undoes the first four and the "ready" status.
    auto tx = store::Transaction::begin(conn);
    if (!tx) return std::unexpected(tx.error().text());
    auto changed = conn.execute("UPDATE documents SET status = ?2, passages = ?3 WHERE id = ?1",
                                doc_id, "ready", static_cast<std::int64_t>(chunks.size()));
    if (!changed) return std::unexpected(changed.error().text());
    if (*changed == 0) return false;  // deleted while it was read; the rollback stores nothing
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const auto& c = chunks[i];
      Param page;
      if (c.page) page.emplace<std::int64_t>(*c.page);
      Param vector;
      // Vectors are matched to passages by position; index_one has checked that the counts are
      // equal.
      if (keep_vectors) vector.emplace<Blob>(Blob{encode_vector((*vectors)[i])});
      auto inserted =
          exec(conn, "INSERT INTO chunks (doc_id, section, page, vector) VALUES (?1, ?2, ?3, ?4)",
               {Param(doc_id), null_or(c.section), std::move(page), std::move(vector)});
      if (!inserted) return std::unexpected(inserted.error().text());
      // Must be read before the next insert, which would change it. The text row gets the same
      // number as its passage, which is what ties the two tables together.
      const std::int64_t chunk_id = conn.last_insert_rowid();
      if (auto r = conn.execute("INSERT INTO chunks_fts (rowid, text) VALUES (?1, ?2)", chunk_id,
                                c.text);
          !r)
        return std::unexpected(r.error().text());
      if (auto r = add_questions(conn, chunk_id, doc_id, c.section, c.text); !r)
        return std::unexpected(r.error().text());
    }
    if (auto r = tx->commit(); !r) return std::unexpected(r.error().text());
    return true;
  });
}

// An empty failure with stored false means the document was deleted while it was read. The metric
// may be set even when a later step fails, so failure has to be looked at first.
struct Outcome {
  std::string failure;  // empty on success
  std::optional<metrics::KnowledgeAdded> metric;
  bool stored = false;
};

Outcome index_one(const IndexRun& run, const ImportJob& job,
                  const std::optional<LoadedModel>& model) {
  Outcome out;
  auto blocks = extract(job.path);
  if (!blocks) {
    out.failure = blocks.error();
    return out;
  }
  if (auto type = FileType::of(job.path)) {
    metrics::KnowledgeAdded m;
    m.file_type = metric_type(*type);
    std::uint64_t chars = 0;
    std::optional<std::uint32_t> pages;
    // The page figure is the highest page that gave text, not the length of the file: text on
    // pages 1 and 3 of five gives 3.
    for (const auto& b : *blocks) {
      chars += util::char_count(b.text);
      if (b.page) pages = std::max(pages.value_or(0), *b.page);
    }
    if (*type == FileType::Pdf) m.pages = pages;
    m.chars = round_chars(chars);
    out.metric = m;
  }
  const auto chunks = build_passages(*blocks);
  if (chunks.empty()) {
    out.failure = "no text found";
    return out;
  }
  std::optional<Vectors> vectors;
  if (model) {
    std::vector<std::string> texts;
    texts.reserve(chunks.size());
    for (const auto& c : chunks) texts.push_back(c.text);
    auto made = model->embedder->embed(texts);
    if (!made) {
      out.failure = made.error();
      return out;
    }
    // store_document indexes the vectors by passage number, so a short answer must not get
    // through.
    if (made->size() != chunks.size()) {
      out.failure = "embedding failed";
      return out;
    }
    vectors = std::move(*made);
  }
  // A null pointer means no model was loaded; the passages are then stored without vectors and the
  // identity isn't looked at.
  auto stored = store_document(run.kb, job.doc_id, chunks, vectors ? &*vectors : nullptr,
                               model ? model->identity : std::string());
  if (!stored) {
    out.failure = stored.error();
    return out;
  }
  out.stored = *stored;
  return out;
}

}  // namespace

std::uint64_t round_chars(std::uint64_t chars) {
  // Rounds up to a power of ten: 1 stays 1, 7 becomes 10, 1,000 stays 1,000 and 1,001 becomes
  // 10,000.
  if (chars == 0) return 0;
  std::uint64_t power = 1;
  while (power < chars) {
    // Tested before multiplying, as the product would wrap around. Counts above 10^19, the largest
    // power that fits, give the maximum value.
    if (power > UINT64_MAX / 10) return UINT64_MAX;
    power *= 10;
  }
  return power;
}

void ChosenPaths::add(const std::string& path) {
  std::lock_guard lock(mutex_);
  paths_.insert(path);
}

bool ChosenPaths::contains(const std::string& path) const {
  // The path is compared as written, so it must be spelled just as it was when added. The lock
  // lets one thread add while another asks.
  std::lock_guard lock(mutex_);
  return paths_.contains(path);
}

std::string document_name(const std::string& path) { return name_of(path); }

std::string not_chosen_text(const std::string& path) {
  return fmt::format("{} wasn't chosen in Quill, so it wasn't added.", name_of(path));
}

std::expected<std::vector<std::string>, std::string> import(
    const std::vector<std::string>& paths, shell::App& app, const KbHandle& kb,
    std::shared_ptr<Model> model, metrics::Sink metrics, engine::Engine engine,
    const ChosenPaths* chosen, util::Clock& clock) {
  const std::int64_t added_at = util::now_ms_since_epoch(clock);
  std::vector<std::string> refused;
  std::vector<ImportJob> jobs;
  std::optional<std::string> error;
  {
    // The lock ends with this block, before start_indexing, whose failure path enters the store
    // again through kb->with.
    std::lock_guard lock(kb->mutex());
    auto& conn = kb->locked().connection();
    for (const auto& path : paths) {
      const std::string name = name_of(path);
      // Without a list of chosen paths this check is skipped.
      if (chosen && !chosen->contains(path)) {
        log()->info("knowledge: refused a path the interface was not given: {}", name);
        refused.push_back(not_chosen_text(path));
        continue;
      }
      struct stat st {};
      // A path that can't be examined is not refused here. It gets its row, and extract later
      // supplies the reason, such as a missing file, as the document's error.
      if (::stat(path.c_str(), &st) == 0 &&
          static_cast<std::uintmax_t>(st.st_size) > IMPORT_LIMIT) {
        refused.push_back(fmt::format(
            "{} is over 10 MB, so it wasn't added. Split it or save a smaller copy.", name));
        continue;
      }
      auto inserted =
          conn.execute("INSERT INTO documents (name, status, added_at) VALUES (?1, ?2, ?3)", name,
                       "indexing", added_at);
      if (!inserted) {
        error = inserted.error().text();
        break;
      }
      jobs.push_back(ImportJob{conn.last_insert_rowid(), path});
    }
  }
  // The documents recorded before a failure are indexed all the same, so none of them stays
  // "indexing" for the rest of the run.
  if (error && jobs.empty()) return std::unexpected(*error);
  // The thread is handed the bare address of the app and may outlast this call, so the app must
  // live until indexing ends.
  start_indexing(IndexRun{std::move(jobs), kb, std::move(model), std::move(metrics), engine, &app});
  if (error) return std::unexpected(*error);
  return refused;
}

void index_documents(IndexRun run) {
  // Loaded once for the whole batch. Without a model the documents are still indexed, only without
  // vectors.
  std::optional<LoadedModel> model;
  if (run.model) model = run.model->get(run.kb);
  for (const auto& job : run.jobs) {
    Outcome outcome = index_one(run, job, model);
    if (outcome.failure.empty()) {
      if (model && outcome.stored) {
        // Runs after the passages are committed, so a failure here is logged and the document
        // stays "ready". A model replaced meanwhile is expected and not logged.
        auto q = embed_questions(run.kb, *model);
        if (!q && q.error() != MODEL_REPLACED)
          log()->warn("knowledge: questions of document {} not embedded: {}", job.doc_id,
                      q.error());
      }
      if (outcome.metric && run.metrics) run.metrics(run.engine, metrics::Metric(*outcome.metric));
    } else {
      log()->warn("knowledge: document {} failed: {}", job.doc_id, outcome.failure);
      metrics::record(
          metrics::Metric(metrics::AppError{metrics::ErrorKind::knowledge_index, {}, {}}));
      run.kb->with([&](Kb& k) {
        auto r =
            k.connection().execute("UPDATE documents SET status = ?2, error = ?3 WHERE id = ?1",
                                   job.doc_id, "failed", outcome.failure);
        if (!r)
          log()->warn("knowledge: could not mark document {} failed: {}", job.doc_id,
                      r.error().text());
      });
    }
    // Sent after each document, whether it was stored, failed or was deleted meanwhile, and only
    // once the store has been updated.
    if (run.app) run.app->emit("knowledge-changed", util::Json(job.doc_id));
  }
}

}  // namespace quill::knowledge
