// The notes request: the transcript cut into windows of at most an hour, every window sent at
// once to "/v1/notes/finalize", and the chunk notes joined by "/v1/notes/merge".
#include <algorithm>
#include <ctime>
#include <future>
#include <set>

#include "ai/notes_finalize.h"
#include "util/runtime.h"

namespace quill::ai::notes_finalize {
namespace {

using util::Json;

constexpr std::string_view FINALIZE_PATH = "/v1/notes/finalize";
constexpr std::string_view MERGE_PATH = "/v1/notes/merge";

// min(n - 1, max(t, 0) * n / d) without overflow for any 64-bit time.
std::size_t window_of(std::int64_t t, std::int64_t n, std::int64_t d) {
  // The product of a large time and n can exceed 64 bits, so it is computed in 128. With n = 2 and
  // d = 5,400,000, a time of 3,600,000 gives 1.33 and so window 1; a time equal to d gives 2 and
  // is held at 1. The divisor d must be at least 1.
  const auto clamped = static_cast<__int128>(std::max<std::int64_t>(t, 0));
  const auto w = clamped * n / d;
  return static_cast<std::size_t>(std::min<__int128>(n - 1, w));
}

}  // namespace

// The values are given by position, so their order must follow the declaration of Said.
Said Said::of(const store::Line& line) {
  return Said{line.who(), line.stream, line.text, line.start_ms, line.end_ms};
}

Json Said::to_json() const {
  Json j = Json::object();
  j["stream"] = stream;
  j["start_ms"] = start_ms;
  j["end_ms"] = end_ms;
  j["text"] = text;
  j["speaker"] = speaker;
  return j;
}

// Splits the meeting into equal windows rather than full hours plus a rest: 90 minutes with a
// one-hour limit become two windows of 45. A line belongs whole to the window in which it starts,
// even if it ends in the next. Lines must come in start order and chunk_ms must be above zero.
std::vector<NotesChunk> chunk_segments(const std::vector<store::Line>& lines,
                                       const std::vector<store::Bookmark>& bookmarks,
                                       std::int64_t chunk_ms) {
  std::int64_t end = 0;
  for (const auto& l : lines) end = std::max(end, l.end_ms);
  // At least 1, so an empty or zero-length transcript neither divides by zero nor yields zero
  // windows.
  const std::int64_t d = std::max<std::int64_t>(end, 1);
  const std::int64_t n = d / chunk_ms + (d % chunk_ms != 0 ? 1 : 0);

  std::vector<NotesChunk> chunks;
  std::size_t next = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    NotesChunk chunk;
    // The cursor only moves forward, which is why the start order matters: a line belonging to an
    // earlier window would hold it there for the rest of the loop.
    while (next < lines.size() &&
           window_of(lines[next].start_ms, n, d) == static_cast<std::size_t>(i)) {
      chunk.segments.push_back(Said::of(lines[next]));
      ++next;
    }
    // A window without speech is not sent, and bookmarks that fall in it are left out with it.
    if (chunk.segments.empty()) continue;
    for (const auto& b : bookmarks)
      if (window_of(b.at_ms, n, d) == static_cast<std::size_t>(i)) chunk.bookmarks.push_back(b);
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

std::optional<std::string> local_date(std::int64_t ms) {
  // Floor towards negative infinity.
  std::int64_t secs = ms / 1000;
  // Division truncates towards zero: -1 ms gives 0, which this corrects to -1, the second that
  // contains it.
  if (ms % 1000 != 0 && ms < 0) --secs;
  const auto t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return std::nullopt;
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm) == 0) return std::nullopt;
  return std::string(buf);
}

Json to_send(std::vector<store::TodoItem> todos) {
  std::stable_sort(todos.begin(), todos.end(), [](const auto& a, const auto& b) {
    if (a.note_started_at && b.note_started_at) return *a.note_started_at > *b.note_started_at;
    return a.note_started_at.has_value() && !b.note_started_at.has_value();
  });
  if (todos.size() > TODOS_SENT) todos.resize(TODOS_SENT);
  Json out = Json::array();
  for (auto& t : todos) {
    Json j = Json::object();
    j["id"] = t.id;
    j["text"] = std::move(t.text);
    j["owner"] = std::move(t.owner);
    if (t.due_date)
      j["due"] = *t.due_date;
    else if (t.due_text)
      j["due"] = *t.due_text;
    else
      j["due"] = nullptr;
    j["note"] = t.note_title ? Json(*t.note_title) : Json(nullptr);
    std::optional<std::string> date;
    if (t.note_started_at) date = local_date(*t.note_started_at);
    j["date"] = date ? Json(*date) : Json(nullptr);
    out.push_back(std::move(j));
  }
  return out;
}

std::string chunk_body(const NotesChunk& chunk, const NotesInput& input) {
  Json body = Json::object();
  Json segments = Json::array();
  for (const auto& s : chunk.segments) segments.push_back(s.to_json());
  body["segments"] = std::move(segments);
  Json marks = Json::array();
  for (const auto& b : chunk.bookmarks) {
    Json m = Json::object();
    m["at_ms"] = b.at_ms;
    m["label"] = b.label ? Json(*b.label) : Json(nullptr);
    marks.push_back(std::move(m));
  }
  body["bookmarks"] = std::move(marks);
  // Thoughts and to-dos go out with every chunk, not just the first, so two chunks may suggest
  // something for the same to-do. Both keys are left out when there is nothing to send.
  if (input.thoughts) body["thoughts"] = *input.thoughts;
  if (input.todos.is_array() && !input.todos.empty()) body["todos"] = input.todos;
  body["language"] = input.language;
  return util::to_compact(body);
}

std::string merge_body(const std::vector<Generated>& parts, std::string_view language) {
  Json notes = Json::array();
  for (const auto& p : parts) notes.push_back(p.notes.serialize());
  Json body = Json::object();
  body["notes"] = std::move(notes);
  body["language"] = std::string(language);
  return util::to_compact(body);
}

// One failed chunk fails the whole request, so notes never cover just part of a meeting. A single
// chunk's reply is returned as it is; only two or more need the merge call.
std::expected<Generated, LlmError> request_notes(const NotesInput& input, const Backend& backend) {
  const auto chunks = chunk_segments(input.lines, input.bookmarks, CHUNK_MS);
  // The notes pass refuses a meeting without lines before it gets here.
  if (chunks.empty()) return std::unexpected(LlmError::other("no transcript lines to send"));
  auto& runtime = backend.settings().runtime_or_process();

  // Every chunk at once on the blocking pool; the futures are waited in order, so all calls
  // have ended before anything is decided.
  std::vector<std::future<std::expected<Generated, LlmError>>> calls;
  calls.reserve(chunks.size());
  for (const auto& chunk : chunks) {
    std::string body = chunk_body(chunk, input);
    // The task borrows backend by reference and owns its body, so backend must stay alive until
    // the loop below has waited for every call.
    calls.push_back(
        runtime.run_blocking([&backend, note_id = input.note_id, body = std::move(body)]() mutable {
          return backend.post<Generated>(FINALIZE_PATH, note_id, std::move(body));
        }));
  }
  std::vector<std::expected<Generated, LlmError>> replies;
  replies.reserve(calls.size());
  for (auto& call : calls) {
    try {
      // get() rethrows what the call threw. Turning it into an error reply keeps the loop waiting
      // for the remaining calls, which still use backend.
      replies.push_back(call.get());
    } catch (const std::exception& e) {
      replies.push_back(std::unexpected(LlmError::other(e.what())));
    }
  }
  // With several failures the earliest window's error is returned, whichever call ended first.
  for (auto& r : replies)
    if (!r) return std::unexpected(std::move(r.error()));
  if (replies.size() == 1) return std::move(*replies.front());

  std::vector<Generated> parts;
  parts.reserve(replies.size());
  for (auto& r : replies) parts.push_back(std::move(*r));
  auto merged =
      backend.post<Generated>(MERGE_PATH, input.note_id, merge_body(parts, input.language));
  if (!merged) return std::unexpected(std::move(merged.error()));

  // The merge reply's own suggestions stay first; chunk suggestions join once per to-do.
  std::set<std::int64_t> done_ids, due_ids;
  // Separate sets, so one to-do can get both a "done" and a "due". If chunks 1 and 2 both suggest
  // "done" for to-do 7, the one from chunk 1 is kept with its reason.
  for (auto& p : parts) {
    for (auto& d : p.done)
      if (done_ids.insert(d.id).second) merged->done.push_back(std::move(d));
    for (auto& d : p.due)
      if (due_ids.insert(d.id).second) merged->due.push_back(std::move(d));
  }
  return merged;
}

}  // namespace quill::ai::notes_finalize
