// The cleanup request: batches of raw lines with the context of the cleaned lines before them,
// the call, and the reading of its reply.
#include <array>

#include "ai/notes_cleanup.h"
#include "ai/notes_finalize.h"

namespace quill::ai::notes_cleanup {
namespace {

using util::Json;

constexpr std::array<std::string_view, 1> RESPONSE_FIELDS = {"lines"};
constexpr std::array<std::string_view, 2> LINE_FIELDS = {"id", "text"};

CleanupSegment segment_of(const PendingLine& l) {
  return {l.stream, l.text, l.id, l.start_ms, l.end_ms};
}

}  // namespace

// Segments keep the order of the batch, and the context goes along as plain text even when it is
// empty. Each segment carries its id, since the reply is matched to lines by id and not by
// position.
std::string CleanupBatch::body() const {
  Json out = Json::object();
  Json list = Json::array();
  for (const auto& s : segments) {
    Json o = Json::object();
    o["id"] = s.id;
    o["start_ms"] = s.start_ms;
    o["end_ms"] = s.end_ms;
    o["stream"] = s.stream;
    o["text"] = s.text;
    list.push_back(std::move(o));
  }
  out["segments"] = std::move(list);
  out["context"] = context;
  return util::to_compact(out);
}

// Reads the whole reply or none of it: the first line without a valid id or text fails the call,
// so one bad element costs the batch its other lines too. An empty list is a valid reply.
std::expected<CleanupResponse, std::string> CleanupResponse::read(std::string_view body) {
  auto parsed = util::parse_strict(body);
  if (!parsed) return std::unexpected(parsed.error());
  auto top = util::StrictObject::from_record(std::move(*parsed), RESPONSE_FIELDS,
                                             "struct CleanupResponse");
  if (!top) return std::unexpected(top.error());
  auto lines = top->require<std::vector<Json>>("lines");
  if (!lines) return std::unexpected(lines.error());
  CleanupResponse out;
  for (auto& element : *lines) {
    auto line = util::StrictObject::from_record(std::move(element), LINE_FIELDS, "struct CleanedLine");
    if (!line) return std::unexpected(line.error());
    auto id = line->require<std::int64_t>("id");
    if (!id) return std::unexpected(id.error());
    auto text = line->require<std::string>("text");
    if (!text) return std::unexpected(text.error());
    out.lines.push_back({*id, std::move(*text)});
  }
  return out;
}

// Walks back from line n and then writes what it took in spoken order. The budget is checked
// before a line is added, so the line that crosses it still goes in whole, and the newest cleaned
// line is taken whatever its length. Lines without a cleaned text are stepped over and cost
// nothing.
std::string context_text(const std::vector<PendingLine>& lines, std::size_t n) {
  n = std::min(n, lines.size());
  std::vector<const PendingLine*> taken;
  std::int64_t total = 0;
  for (std::size_t i = n; i-- > 0;) {
    const auto& l = lines[i];
    if (!l.clean) continue;
    if (!taken.empty() && total > CONTEXT_MS) break;
    total += l.end_ms - l.start_ms;
    taken.push_back(&l);
  }
  std::string out;
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    if (!out.empty()) out += '\n';
    out += (*it)->stream;
    out += ": ";
    out += *(*it)->clean;
  }
  return out;
}

// A cleaned line between two raw ones doesn't close a run; it is just left out. The context is
// fixed when a run opens, so it holds cleaned lines before the run's first line and none from
// inside it.
std::vector<CleanupBatch> all_uncleaned_batches(const std::vector<PendingLine>& lines) {
  std::vector<CleanupBatch> out;
  std::optional<CleanupBatch> run;
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    if (l.clean) continue;
    if (!run) {
      run.emplace();
      run->context = context_text(lines, i);
      sum = 0;
    }
    run->segments.push_back(segment_of(l));
    sum += l.end_ms - l.start_ms;
    if (sum >= RECLEAN_BATCH_MS) {
      out.push_back(std::move(*run));
      run.reset();
    }
  }
  // The last run goes out however short it is.
  if (run) out.push_back(std::move(*run));
  return out;
}

// Doesn't check the returned lines against the batch; that is left to accept_cleaned.
std::expected<std::vector<CleanedLine>, notes_finalize::LlmError> send_batch(
    const notes_finalize::Backend& backend, std::int64_t note_id, const CleanupBatch& batch) {
  auto reply = backend.post<CleanupResponse>(CLEANUP_PATH, note_id, batch.body());
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->lines);
}

}  // namespace quill::ai::notes_cleanup
