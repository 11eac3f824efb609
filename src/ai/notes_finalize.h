// The cloud side of meeting notes: the one authorised request path of every AI call with its
// failure classes, the notes reply, the notes request (cut into chunks of at most an hour and
// merged), the meeting title check, asking a meeting (and catching up) and today's to-do focus.
//
// Calls block on the network, so callers run them on the runtime's blocking pool; no store lock
// is ever held across a call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/api.h"
#include "store/notes_store.h"
#include "store/shared_store.h"
#include "util/json.h"

namespace quill::util {
class Clock;
class Runtime;
}  // namespace quill::util

namespace quill::shell {
class App;
}

namespace quill::ai {

// How AI calls are made. The application may register one in the state registry; without one
// the defaults hold. Tests shorten the time-out and give a fake clock.
struct CallSettings {
  std::chrono::milliseconds timeout{30'000};
  util::Clock* clock = nullptr;      // the system clock when null
  util::Runtime* runtime = nullptr;  // the process runtime when null

  util::Clock& clock_or_system() const;
  util::Runtime& runtime_or_process() const;
};

using NotesStoreHandle = std::shared_ptr<store::SharedStore<store::NotesStore>>;

namespace notes_finalize {

inline constexpr std::string_view SESSION_ENDED =
    "Your session ended. Sign in again, then try again.";

// A failed authorised call.
struct LlmError {
  enum class Kind { Offline, CloudOff, Other };
  Kind kind = Kind::Other;
  std::string text;  // Other only

  static LlmError offline() { return {Kind::Offline, {}}; }
  static LlmError cloud_off() { return {Kind::CloudOff, {}}; }
  static LlmError other(std::string text) { return {Kind::Other, std::move(text)}; }

  // What log lines carry: `Offline`, `CloudOff` or `Other("text")`.
  std::string debug() const;
  bool operator==(const LlmError&) const = default;
};

// A failure of the HTTP client sorted into the classes above: a connection that could not be
// made is Offline, anything else (time-out included) Other with the client's description.
LlmError call_error(const cloud::TransportError& failure);

// A copy of the API client plus the signed-in user's token, made for one operation and dropped
// with it. The copy shares the pool and the Cloud switch with the registered client, so turning
// Cloud off stops calls of a Backend that already exists.
class Backend {
 public:
  Backend(cloud::Api api, std::string token, CallSettings settings = {});

  // An authorised POST to the API base + path (path beginning with "/") or to the exact
  // screen-stream address; none while Cloud is off or for any other path. Nothing is sent.
  std::optional<cloud::HttpRequest> llm(std::string_view path) const;

  // One attempt: the request with "X-Note-Id", the time-out and the body as JSON.
  std::expected<cloud::HttpResponse, LlmError> send(std::string_view path, std::int64_t note_id,
                                                    std::string body) const;

  // The whole call: one resend after a 429 and the wait, the status ladder, the reply read by
  // `read` (false: "bad reply from {path}"), and the log lines.
  std::expected<void, LlmError> post_with(std::string_view path, std::int64_t note_id,
                                          std::string body,
                                          const std::function<bool(std::string_view)>& read) const;

  // The whole call with a reply type that has `static std::expected<Reply, std::string>
  // read(std::string_view body)`.
  template <class Reply>
  std::expected<Reply, LlmError> post(std::string_view path, std::int64_t note_id,
                                      std::string body) const {
    std::optional<Reply> out;
    auto done = post_with(path, note_id, std::move(body), [&out](std::string_view text) {
      auto reply = Reply::read(text);
      if (!reply) return false;
      out.emplace(std::move(*reply));
      return true;
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return std::move(*out);
  }
  template <class Reply>
  std::expected<Reply, LlmError> post(std::string_view path, std::int64_t note_id,
                                      const util::Json& body) const {
    return post<Reply>(path, note_id, util::to_compact(body));
  }

  const CallSettings& settings() const { return settings_; }

  // Sends a request built with llm() as it is, through the shared client: for the calls that
  // make their own request (their own time-out, a streamed body) instead of the whole call.
  cloud::HttpResult transfer(const cloud::HttpRequest& request) const { return api_.send(request); }
  bool cloud_enabled() const { return api_.cloud_enabled(); }

 private:
  cloud::Api api_;
  std::string token_;
  CallSettings settings_;
};

// A Backend from the registered Api and AuthState and the token the latter gives now; the
// token's error text when there is none. Does not look at the Cloud switch.
std::expected<Backend, std::string> backend(shell::App& app);

// ---- the notes reply ----

struct Due {
  std::int64_t id = 0;
  std::string due;
  std::string reason;
  std::optional<std::int64_t> at_ms;
  bool operator==(const Due&) const = default;
};

struct Done {
  std::int64_t id = 0;
  std::string reason;
  std::optional<std::int64_t> at_ms;
  bool operator==(const Done&) const = default;
};

// The reply of "/v1/notes/finalize" and "/v1/notes/merge".
struct Generated {
  store::NoteOutput notes;
  std::string model;
  std::vector<Due> due;
  std::vector<Done> done;

  // The whole body, strictly: repeated keys at any depth, a missing required key, a wrong type,
  // an integer with a fraction or out of the signed 64-bit range and trailing text all fail.
  static std::expected<Generated, std::string> read(std::string_view body);
  bool operator==(const Generated&) const = default;
};

// ---- the notes request ----

// A transcript line as the notes request, asking a meeting and today's focus send it.
struct Said {
  std::string speaker;
  std::string stream;
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;

  static Said of(const store::Line& line);
  // {"stream", "start_ms", "end_ms", "text", "speaker"}
  util::Json to_json() const;
};

struct NotesChunk {
  std::vector<Said> segments;
  std::vector<store::Bookmark> bookmarks;
};

inline constexpr std::int64_t CHUNK_MS = 3'600'000;
inline constexpr std::size_t TODOS_SENT = 200;

// Cuts the lines (in start order) into n equal windows of at most `chunk_ms` over 0..max end;
// windows in which no line starts give no chunk.
std::vector<NotesChunk> chunk_segments(const std::vector<store::Line>& lines,
                                       const std::vector<store::Bookmark>& bookmarks,
                                       std::int64_t chunk_ms = CHUNK_MS);

// The to-do entries sent to the cloud: latest meetings first (those without a meeting last,
// stable), at most 200, each {"id", "text", "owner", "due", "note", "date"}.
util::Json to_send(std::vector<store::TodoItem> todos);

// The local calendar date ("%Y-%m-%d") of a time in milliseconds since the epoch; none when it
// can't be turned into one.
std::optional<std::string> local_date(std::int64_t ms);

struct NotesInput {
  std::int64_t note_id = 0;
  const std::vector<store::Line>& lines;
  const std::vector<store::Bookmark>& bookmarks;
  const std::optional<std::string>& thoughts;
  const util::Json& todos;  // to_send's entries
  std::string language;
};

// The chunk body of "/v1/notes/finalize" and the merge body of "/v1/notes/merge".
std::string chunk_body(const NotesChunk& chunk, const NotesInput& input);
std::string merge_body(const std::vector<Generated>& parts, std::string_view language);

// The meeting's notes: every chunk at once, the first failed chunk (in chunk order, once all
// ended) decides; several chunks are merged and their suggestions joined.
std::expected<Generated, LlmError> request_notes(const NotesInput& input, const Backend& backend);

// ---- the title check ----

// The title to save: the proposed one when it says something about the meeting, else one from
// the first line with real words (spoken fillers dropped), else the date title unchanged.
std::string title(std::string_view proposed, const std::vector<store::Line>& lines,
                  std::string_view date_title);
// At most 60 characters, else cut at a space and ended with "…".
std::string cut_title(std::string_view text);
// Maximal runs of letters and digits, lower-cased.
std::vector<std::string> title_words(std::string_view text);

// ---- asking a meeting ----

inline constexpr std::string_view CATCH_UP_QUESTION =
    "What did I miss? Give me a short catch-up of what was said in these last few minutes.";
inline constexpr std::int64_t CATCH_UP_WINDOW_MS = 300'000;
inline constexpr std::size_t ASK_BODY_LIMIT = 262'144;

struct Answer {
  std::string answer;
  std::vector<std::int64_t> todos;

  static std::expected<Answer, std::string> read(std::string_view body);
  // {"answer", "todos"}
  util::Json to_json() const;
};

// The body of "/v1/notes/ask" for a question (no window) or a catch-up.
std::string ask_body(const store::Note& note, std::string_view question,
                     std::optional<std::int64_t> window_ms, const util::Json& todos,
                     const std::optional<std::string>& facts);

std::expected<Answer, std::string> ask(std::optional<std::int64_t> window_ms,
                                       const NotesStoreHandle& store, const Backend& backend,
                                       std::string_view question, std::int64_t note_id,
                                       const std::optional<std::string>& facts);

std::expected<Answer, std::string> ask_or_catch_up(shell::App& app, std::int64_t note_id,
                                                   std::optional<std::string> question,
                                                   std::optional<std::string> facts);

// ---- today's focus ----

inline constexpr std::size_t FOCUS_PICKS = 3;

// Picks today's focus among the user's own open to-dos and stores it; emits
// "todo_suggestions_changed" after every refresh that got a Backend.
std::expected<void, std::string> refresh_focus(shell::App& app);

// ---- command bodies (the command table registers them) ----

// ask_note {"noteId", "question", "facts"?}: the answer's JSON or the error text.
std::expected<util::Json, std::string> ask_note(shell::App& app, std::int64_t note_id,
                                                std::string question,
                                                std::optional<std::string> facts);
// catch_up_note {"noteId", "facts"?}
std::expected<util::Json, std::string> catch_up_note(shell::App& app, std::int64_t note_id,
                                                     std::optional<std::string> facts);
// refresh_todo_focus {}: null or the error text.
std::expected<util::Json, std::string> refresh_todo_focus(shell::App& app);

}  // namespace notes_finalize
}  // namespace quill::ai
