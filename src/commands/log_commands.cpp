/*
 * Turns start-up steps, fired questions and render errors sent by the interface into lines of the
 * core's log. Each handler reads its arguments first and answers with an error at the first one
 * that doesn't read, so nothing is logged for a refused call. Start-up steps and fired questions
 * also produce a performance line, timed against the launch instant the caller passes in. Page
 * text goes through page_text for ordinary log lines and through perf_step for performance names,
 * while read_fired checks a question's fields before they are written.
 */
#include "commands/log_commands.h"

#include <fmt/format.h>

#include "ai/questions.h"
#include "commands/binding.h"
#include "commands/commands_log.h"
#include "commands/general.h"
#include "util/json.h"
#include "util/log.h"
#include "util/perf_line.h"

namespace quill::commands {

namespace {

// Both instants come from the steady clock, so a change of the system time can't shift the result.
perf::Duration since(LaunchInstant launch) {
  return std::chrono::duration_cast<perf::Duration>(std::chrono::steady_clock::now() - launch);
}

// The order is the array form's contract: read_fired gives position i the name at index i, so
// moving an entry changes what arrays mean. The count must stay equal to the 7 checked and looped
// over there.
const char* const FIRED_FIELDS[] = {"end_ms",  "fired_ms", "wait_ms", "held_by",
                                    "held_ms", "jev",      "again"};

}  // namespace

// Walks bytes, not characters, and looks ahead only for the multi-byte separators. Other bytes
// from 0x80 up are copied as they are, so ordinary UTF-8 text stays readable.
std::string page_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Doubling the backslash keeps escapes unambiguous: a page that sends a backslash and an n
    // gives \\n, while a real line feed gives \n.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{{{:04x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else if (c == 0xe2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u{2028}" : "\\u{2029}";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The underscore keeps the step a single word in the space-separated performance line. One refused
// character discards the whole step, so "First paint" gives "other" because of its capital.
std::string perf_step(std::string_view step) {
  if (step.size() > 32) return "other";
  std::string out;
  for (char c : step) {
    if (c == ' ') {
      out += '_';
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      out += c;
    } else {
      return "other";
    }
  }
  return out;
}

// Brings the array form into the object form first, so both pass through the same field checks.
// Fields are read in a fixed order and the first failure is returned, which decides the error a
// caller sees when several are wrong.
std::expected<Fired, std::string> read_fired(const shell::Json& value) {
  shell::Json object = value;
  if (value.is_array()) {
    // The same fields in order.
    if (value.size() != 7)
      return std::unexpected(
          fmt::format("invalid length {}, expected struct Fired with 7 elements", value.size()));
    object = shell::Json::object();
    for (std::size_t i = 0; i < 7; ++i) object[FIRED_FIELDS[i]] = value[i];
  }
  auto o = util::StrictObject::from_json(std::move(object), "struct Fired");
  if (!o) return std::unexpected(o.error());
  Fired f;
  auto field = [&](const char* name, auto& out) -> std::expected<void, std::string> {
    using T = std::decay_t<decltype(out)>;
    auto v = o->require<T>(name);
    if (!v) return std::unexpected(v.error());
    out = *v;
    return {};
  };
  if (auto r = field("end_ms", f.end_ms); !r) return std::unexpected(r.error());
  if (auto r = field("fired_ms", f.fired_ms); !r) return std::unexpected(r.error());
  if (auto r = field("wait_ms", f.wait_ms); !r) return std::unexpected(r.error());
  auto held_by = o->optional<std::string>("held_by");
  if (!held_by) return std::unexpected(held_by.error());
  if (*held_by) {
    // The parsed reason is used only as a check; the text itself is what Fired keeps.
    if (auto reason = ai::questions::held_by_from(**held_by); !reason)
      return std::unexpected(std::move(reason.error()));
  }
  f.held_by = *held_by;
  if (auto r = field("held_ms", f.held_ms); !r) return std::unexpected(r.error());
  if (auto r = field("jev", f.jev); !r) return std::unexpected(r.error());
  if (auto r = field("again", f.again); !r) return std::unexpected(r.error());
  return f;
}

void log_startup(shell::CommandCall& call, LaunchInstant launch) {
  auto step = arg<std::string>(call, "step");
  if (!step) return (void)call.reply.error(step.error());
  auto ms = arg<std::uint64_t>(call, "ms");
  if (!ms) return (void)call.reply.error(ms.error());
  // The page's text reaches the log only escaped (the debug line) or reduced (the name).
  log()->debug("startup: {} at {} ms", page_text(*step), *ms);
  perf::emit("launch_ui " + perf_step(*step), {{"ui_ms", *ms}, {"t_ms", since(launch)}});
  call.reply.ok(nullptr);
}

// The log line keeps the signed times as sent, while the performance line takes unsigned ones. A
// wait of -20 is therefore logged as -20 but measured as 0; cast without the clamp, it would wrap
// to a huge number.
void log_question_fired(shell::CommandCall& call, LaunchInstant launch) {
  if (!call.args.is_object() || !call.args.contains("fired"))
    return (void)call.reply.error(missing_key_text(call.name, "fired"));
  auto fired = read_fired(call.args["fired"]);
  if (!fired) return (void)call.reply.error(invalid_args_text("fired", call.name, fired.error()));
  const Fired& f = *fired;
  log()->info(
      "questions: fired, question ended {}, went {}, wait {} ms, held {} ms by {}, jev {}, "
      "again {}",
      f.end_ms, f.fired_ms, f.wait_ms, f.held_ms, f.held_by.value_or("nothing"), f.jev, f.again);
  perf::emit("question_fired",
             {{"wait_ms", static_cast<std::uint64_t>(std::max<std::int64_t>(f.wait_ms, 0))},
              {"held_ms", static_cast<std::uint64_t>(std::max<std::int64_t>(f.held_ms, 0))},
              {"t_ms", since(launch)}});
  call.reply.ok(nullptr);
}

void log_render_error(shell::CommandCall& call) {
  auto message = arg<std::string>(call, "message");
  if (!message) return (void)call.reply.error(message.error());
  auto stack = arg<std::string>(call, "stack");
  if (!stack) return (void)call.reply.error(stack.error());
  // Cutting comes before escaping, so a cut can't split an escape. The limits therefore count the
  // page's own characters: 300 line feeds are written as 600 characters.
  log()->error("interface: render error in {}: {} (components: {})", call.window,
               page_text(first_chars(*message, RENDER_ERROR_MESSAGE_CHARS)),
               page_text(first_chars(*stack, RENDER_ERROR_STACK_CHARS)));
  call.reply.ok(nullptr);
}

}  // namespace quill::commands
