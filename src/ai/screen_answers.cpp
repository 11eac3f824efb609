// Screen answers: the screenshots go to the screen-analysis stream, whose answer is shown while
// it is written and saved with the meeting when it is done; the plain API path stands in when the
// stream is not available. Only the newest run may deliver.
#include <chrono>
#include <variant>

#include <fmt/format.h>

#include "ai/answers.h"
#include "ai/answers_log.h"
#include "cloud/http.h"
#include "metrics/sink.h"
#include "shell/shell.h"
#include "util/clock.h"
#include "util/crypto.h"
#include "util/log.h"
#include "util/text.h"

namespace quill::ai::answers {

// The number of the run that may deliver. Zero stands for no run, so a caller must not number a
// run 0: such a run would still count as current after a cancel.
std::atomic<std::uint64_t> SCREEN_RUN{0};

namespace {

using notes_finalize::LlmError;
using util::Json;

constexpr std::string_view SCREEN_FIELDS[] = {"problem", "formattedAnswer"};
constexpr std::string_view SCREEN_EXPECTED = "struct ScreenReply";

// Tells the caller to take the plain route. The three ends of a stream are a finished reply, this,
// or a message that ends the request with no second try.
struct UsePost {};
using StreamEnd = std::variant<ScreenReply, UsePost, std::string>;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The text can come from the server, so control characters are escaped to keep it on one log line.
// The metric carries the kind of error but not the text.
void screen_failed(std::string_view why) {
  log()->warn("answers: screen analysis failed: {}", util::escape_controls(why));
  metrics::record(metrics::AppError{metrics::ErrorKind::screen_answer, {}, {}});
}

// One streamed exchange: the lines read so far and how the stream ended, if it has.
class StreamReader {
 public:
  StreamReader(const TextCallback& text, const CurrentCheck& current, util::Clock& clock,
               util::Clock::TimePoint start, std::size_t cap)
      : text_(text), current_(current), clock_(clock), start_(start), splitter_(cap) {}

  // A chunk of the body; false ends the transfer.
  bool chunk(std::string_view data) {
    // The first end stands: data that arrives after it is refused, so it can't replace a reply or
    // an error.
    if (end_) return false;
    if (!current_()) {
      end_ = std::string(SCREEN_STOPPED);
      return false;
    }
    // The result of feed is not needed, because the reason for a stop is kept in end_ or in the
    // splitter's cap flag.
    splitter_.feed(data, [this](std::string_view line) { return handle(line); });
    return !end_ && !splitter_.over_cap();
  }

  const std::optional<StreamEnd>& end() const { return end_; }
  bool over_cap() const { return splitter_.over_cap(); }

 private:
  std::int64_t elapsed_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start_).count();
  }

  // One whole line; false once the stream has ended.
  bool handle(std::string_view line) {
    auto item = util::parse(line);
    if (!item) return true;  // not JSON: skipped without a check
    // The kinds of line are tried in a fixed order: text, reset, done, error. A line with both a
    // string "text" and "done" counts as text, and one that fits none of them is passed over.
    const Json* text = item->is_object() && item->contains("text") ? &(*item)["text"] : nullptr;
    const Json* reset = item->is_object() && item->contains("reset") ? &(*item)["reset"] : nullptr;
    if (text && text->is_string()) {
      if (!first_text_) first_text_ = elapsed_ms();
      // The callback gets the whole answer so far, not the new piece: "Hel" and then "lo" arrive
      // as "Hel" and "Hello". A listener can therefore replace what it shows.
      answer_ += text->get<std::string>();
      text_(answer_);
    } else if (reset && reset->is_boolean() && reset->get<bool>()) {
      // The answer starts over and the listener is told with an empty text. The time of the first
      // text is kept, so the log still gives the first one of the whole stream.
      answer_.clear();
      text_(answer_);
    } else if (item->is_object() && item->contains("done")) {
      // A key given twice anywhere on the line reads as the reader's duplicate-field error.
      auto strict = util::parse_strict(line);
      if (!strict) {
        end_ = strict.error();
        return false;
      }
      // The reply is taken from the "done" value alone; the text gathered so far was for display
      // and is not compared with it.
      auto reply = ScreenReply::from_json((*strict)["done"]);
      if (!reply) {
        end_ = std::move(reply.error());
        return false;
      }
      log()->info("answers: screen answer first text {} ms, done {} ms",
                  first_text_ ? fmt::format("Some({})", *first_text_) : std::string("None"),
                  elapsed_ms());
      end_ = std::move(*reply);
      return false;
    } else if (item->is_object() && item->contains("error") && (*item)["error"].is_string()) {
      screen_failed((*item)["error"].get<std::string>());
      end_ = std::string(SCREEN_FAILED);
      return false;
    }
    // Asked again after each line, since one chunk can hold many lines and the run may be replaced
    // between them. A "done" line returns before this point, so analyze_screen makes its own check
    // before saving.
    if (!current_()) {
      end_ = std::string(SCREEN_STOPPED);
      return false;
    }
    return true;
  }

  // These are references, so the callbacks and the clock must outlive the reader; stream_analysis
  // keeps it on its stack for the length of one transfer.
  const TextCallback& text_;
  const CurrentCheck& current_;
  util::Clock& clock_;
  util::Clock::TimePoint start_;
  LineSplitter splitter_;
  std::string answer_;
  std::optional<std::int64_t> first_text_;
  std::optional<StreamEnd> end_;
};

// Sends the request and decides how it ended. Trouble before a 200 mostly leads to the plain
// route. Once a 200 has arrived, a stream that breaks is a failure, with no second request.
StreamEnd stream_analysis(const Json& body, const notes_finalize::Backend& backend,
                          std::string_view stream_url, const TextCallback& text,
                          const CurrentCheck& current, const AnswerSettings& settings) {
  auto& clock = backend.settings().clock_or_system();
  const auto start = clock.now();
  // Serialized once, because the hash in the header must match the very bytes that are sent.
  const std::string bytes = util::to_compact(body);

  // llm() adds the token only for this API's own addresses over https (loopback http in tests).
  auto request = backend.llm(stream_url);
  if (!request) {
    if (!backend.cloud_enabled()) return std::string(CLOUD_DISABLED);
    // Cloud is on, but the address can't be given the token (not https): the token stays here
    // and the plain route answers instead.
    log()->warn("answers: screen stream unavailable ({}), using the POST route",
                "the stream address is not https");
    return UsePost{};
  }
  request->timeout = settings.screen_limit;
  request->header("content-type", "application/json");
  request->header("x-amz-content-sha256", util::hex(util::sha256(bytes)));
  request->body = bytes;

  // Zero means that no status has been seen yet, which separates a failed connection from a stream
  // that broke off later.
  int status = 0;
  StreamReader reader(text, current, clock, start, settings.stream_pending_cap);
  request->on_status = [&status](int s) {
    status = s;
    // Returning false for other statuses keeps an error page away from the line reader.
    return s == 200;  // any other answer is decided on its status alone
  };
  request->on_body = [&reader](std::string_view data) { return reader.chunk(data); };

  auto answer = backend.transfer(*request);
  if (status == 0) {
    if (!answer) {
      // If no connection could be made, the user is told at once. Other transport errors before a
      // status, such as a timeout, go on to the plain route.
      if (answer.error().kind == cloud::TransportKind::connect) return std::string(SCREEN_OFFLINE);
      log()->warn("answers: screen stream unavailable ({}), using the POST route",
                  answer.error().message);
      return UsePost{};
    }
    status = answer->status;
  }
  // These two mean that the request itself was refused, so it is not sent again by the other
  // route; a 503, for example, is.
  if (status == 400 || status == 401) {
    log()->warn("answers: screen stream refused: {}", cloud::status_text(status));
    return std::string(SCREEN_FAILED);
  }
  if (status != 200) {
    log()->warn("answers: screen stream unavailable ({}), using the POST route", status);
    return UsePost{};
  }
  // Looked at before the transfer result, since the reader stops the transfer itself when it has
  // its end, and that stop must not be taken for a broken stream.
  if (reader.end()) return *reader.end();
  if (reader.over_cap())
    log()->warn("answers: screen stream broke: a line longer than {} bytes",
                settings.stream_pending_cap);
  else if (!answer)
    log()->warn("answers: screen stream broke: {}", answer.error().message);
  log()->warn("answers: screen stream ended without an answer");
  return std::string(SCREEN_FAILED);
}

}  // namespace

// No run with a number other than zero matches after this. The transfer is not cut here: it stops
// when the reader next asks whether its run is current.
void cancel_screen_answer() { SCREEN_RUN.store(0, std::memory_order_seq_cst); }

std::expected<ScreenReply, std::string> ScreenReply::from_json(const Json& value) {
  // Both texts are required, and the first one missing or of the wrong type gives the error. The
  // same reader serves the "done" line and a whole body.
  auto record = util::record_object(value, SCREEN_FIELDS, SCREEN_EXPECTED);
  if (!record) return std::unexpected(std::move(record.error()));
  auto o = util::StrictObject::from_json(std::move(*record), SCREEN_EXPECTED);
  if (!o) return std::unexpected(o.error());
  auto problem = o->require<std::string>("problem");
  if (!problem) return std::unexpected(problem.error());
  auto formatted = o->require<std::string>("formattedAnswer");
  if (!formatted) return std::unexpected(formatted.error());
  return ScreenReply{std::move(*problem), std::move(*formatted)};
}

std::expected<ScreenReply, std::string> ScreenReply::read(std::string_view body) {
  auto value = util::parse_strict(body);
  if (!value) return std::unexpected(std::move(value.error()));
  return from_json(*value);
}

Json screen_body(const std::vector<std::string>& screenshots,
                 const std::optional<std::string>& facts,
                 const std::optional<std::string>& instructions) {
  Json body = Json::object();
  body["screenshots"] = screenshots;
  // Absent facts are sent as an explicit null, so the key is there in either case.
  body["facts"] = facts ? Json(*facts) : Json(nullptr);
  with_instructions(body, instructions);
  return body;
}

// Cuts a stream into lines however its bytes are split up. A line is handed on with its line
// break, as a view that holds only during the callback. A last line without a break stays pending
// and is not handed on. False means that the callback stopped or that the cap was passed, and
// after the latter every further call returns false.
bool LineSplitter::feed(std::string_view chunk, const std::function<bool(std::string_view)>& line) {
  if (over_cap_) return false;
  while (!chunk.empty()) {
    const auto nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      // With a cap of 10, six pending bytes and five new ones make 11, so the stream breaks before
      // they are stored and the buffer can't grow past the cap.
      if (pending_.size() + chunk.size() > cap_) {
        over_cap_ = true;
        pending_.clear();
        return false;
      }
      pending_.append(chunk);
      return true;
    }
    // A line longer than the cap breaks the stream however its bytes arrived.
    if (pending_.size() + nl + 1 > cap_) {
      over_cap_ = true;
      pending_.clear();
      return false;
    }
    bool go_on;
    if (pending_.empty()) {
      // A line that lies whole within the chunk is handed on without a copy.
      go_on = line(chunk.substr(0, nl + 1));
    } else {
      pending_.append(chunk.substr(0, nl + 1));
      go_on = line(pending_);
      // Cleared only after the callback, because the line it was given points into this buffer.
      pending_.clear();
    }
    chunk.remove_prefix(nl + 1);
    if (!go_on) return false;
  }
  return true;
}

// Gets a reply from the stream or else from the plain route, then saves it with the meeting. The
// note is looked up first, so screenshots for a missing note are not sent. The saved answer is
// returned only when the store has taken it.
std::expected<store::StoredAnswer, std::string> analyze_screen(
    const ScreenRequest& request, const NotesStoreHandle& store,
    const notes_finalize::Backend& backend, std::string_view stream_url, const TextCallback& text,
    const CurrentCheck& current, const AnswerSettings& settings) {
  auto note = store->with([&](store::NotesStore& s) { return s.get_note(request.note_id); });
  if (!note) return std::unexpected(note.error().text());
  if (!*note) return fail(NO_SUCH_NOTE);

  const auto body = screen_body(request.screenshots, request.facts, request.instructions);

  std::optional<ScreenReply> reply;
  if (!stream_url.empty()) {
    auto end = stream_analysis(body, backend, stream_url, text, current, settings);
    // A message is final. UsePost matches neither test, so the reply stays empty and the plain
    // request below runs, just as it does with an empty stream address.
    if (auto* failed = std::get_if<std::string>(&end)) return std::unexpected(std::move(*failed));
    if (auto* done = std::get_if<ScreenReply>(&end)) reply = std::move(*done);
  }
  if (!reply) {
    auto posted = backend.post<ScreenReply>(SCREEN_PATH, request.note_id, body);
    if (!posted) {
      const auto& e = posted.error();
      // Cloud off and offline have messages of their own and are not recorded as errors; the
      // remaining kind is logged and counted by screen_failed.
      switch (e.kind) {
        case LlmError::Kind::CloudOff:
          return fail(CLOUD_DISABLED);
        case LlmError::Kind::Offline:
          return fail(SCREEN_OFFLINE);
        case LlmError::Kind::Other:
          screen_failed(e.text);
          return fail(SCREEN_FAILED);
      }
    }
    reply = std::move(*posted);
  }

  // A run that is no longer wanted saves nothing.
  if (!current()) return fail(SCREEN_STOPPED);
  store::StoredAnswer saved;
  saved.asked_ms = request.time_ms;
  saved.speaker = "You";
  saved.question = fmt::format("Screen: {}", reply->problem);
  saved.answer = std::move(reply->formatted_answer);
  saved.mode = "screen";
  auto added =
      store->with([&](store::NotesStore& s) { return s.add_answer(request.note_id, saved); });
  if (!added) return std::unexpected(added.error().text());
  return saved;
}

std::expected<store::StoredAnswer, std::string> answer_screen(shell::App& app,
                                                              const ScreenRequest& request,
                                                              std::uint64_t run) {
  // Set before anything can fail, so an older run stops being current from here on, even if this
  // one ends early.
  SCREEN_RUN.store(run, std::memory_order_seq_cst);
  auto backend = notes_finalize::backend(app);
  if (!backend) return std::unexpected(std::move(backend.error()));
  auto store = app.state<store::SharedStore<store::NotesStore>>();
  if (!store) return fail("The meeting store is not open");
  auto api = app.state<cloud::Api>();
  const std::string stream_url = api ? api->screen_url() : std::string();
  AnswerSettings settings;
  if (auto s = app.state<AnswerSettings>()) settings = *s;
  // The run number goes out with the text, so a listener can tell a late event of an older run
  // from the current one. The app is held by reference and must outlive the call.
  TextCallback text = [&app, run](const std::string& so_far) {
    Json payload = Json::object();
    payload["run"] = run;
    payload["text"] = so_far;
    app.emit("screen-answer", payload);
  };
  CurrentCheck current = [run] { return SCREEN_RUN.load(std::memory_order_seq_cst) == run; };
  return analyze_screen(request, store, *backend, stream_url, text, current, settings);
}

}  // namespace quill::ai::answers
