/*
 * Stands in for the operating system under dictation. Many FakeOs methods add a line of text to
 * one list and then answer from the script, so a test can compare the whole sequence of calls.
 * FakeClipboard and FakeKeys keep state of their own, which later reads and clicks depend on: a
 * character that isn't on the fake keyboard needs prepare before click, and restore_keymap unbinds
 * it again. Each class guards its records with its own mutex, so a test may look on from another
 * thread; the script and the hooks are outside that lock.
 */
#include "dictation/fake/fake_os.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/text.h"

namespace quill::dictation {

std::string describe(const ClipboardContent& content) {
  if (!content) return "nothing";
  if (auto* text = std::get_if<std::string>(&*content)) return "text:" + *text;
  // What is neither absent nor text has to be an image here; std::get would throw on any other
  // kind.
  const auto& image = std::get<ClipboardImage>(*content);
  return fmt::format("image:{}x{}", image.width, image.height);
}

// ---------------------------------------------------------------------------------------------
// FakeOs

void FakeOs::record(std::string call) {
  // Takes the lock itself, and std::mutex can't be locked twice by one thread: a method that also
  // needs mutex_ has to call record before locking.
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> FakeOs::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeOs::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

std::vector<NewDictation> FakeOs::saved() const {
  std::lock_guard lock(mutex_);
  return saved_;
}

std::vector<util::OneShotSender<PolishResult>> FakeOs::take_polish_senders() {
  std::lock_guard lock(mutex_);
  // Leaves an empty list behind, so each pending sender is handed out once and a later call gives
  // only those added since.
  return std::exchange(senders_, {});
}

void FakeOs::bar(BarState state) { record(fmt::format("bar {}", wire_name(state))); }

void FakeOs::unpasted(std::string text, bool displayable) {
  record(fmt::format("unpasted {}: {}", displayable ? "shown" : "hidden", text));
}

void FakeOs::voice_unavailable(std::string reason) {
  record(fmt::format("bar voice-unavailable: {}", reason));
}

bool FakeOs::accessibility_granted() {
  record("accessibility_granted");
  return script.accessibility;
}

void FakeOs::claim_esc(bool claim) { record(fmt::format("claim_esc {}", claim)); }

bool FakeOs::refocus(const FocusTarget& target) {
  record(fmt::format("refocus {}", target.pid));
  return script.refocus;
}

SelectedText FakeOs::selected_text() {
  record("selected_text");
  return script.selected;
}

bool FakeOs::select_pasted(std::string_view text) {
  record(fmt::format("select_pasted {}", text));
  return script.select_pasted;
}

std::optional<std::string> FakeOs::before_caret() {
  record("before_caret");
  return script.before_caret;
}

std::optional<std::string> FakeOs::focused_app_name() {
  record("focused_app_name");
  return script.app_name;
}

void FakeOs::part_lost() { record("part_lost"); }

void FakeOs::write_clipboard(const ClipboardContent& content) {
  record("write_clipboard " + describe(content));
}

bool FakeOs::copy() {
  record("copy");
  return script.copy;
}

bool FakeOs::undo() {
  record("undo");
  return script.undo;
}

void FakeOs::paste() { record("paste"); }

void FakeOs::set_media_muted(OutputDevice device, bool muted) {
  // Written back to the script so that output_muted reports the change afterwards, as a real
  // device would.
  script.muted[device] = muted ? 1 : 0;
  record(fmt::format("set_media_muted {} {}", device, muted));
}

void FakeOs::set_media_volume(OutputDevice device, float volume) {
  script.volume[device] = volume;
  // The line rounds to two decimals while the script keeps the exact value: 0.333 is recorded as
  // 0.33, yet output_volume returns 0.333.
  record(fmt::format("set_media_volume {} {:.2f}", device, volume));
}

std::optional<std::int64_t> FakeOs::save_history(const NewDictation& dictation) {
  record("save_history " + dictation.text);
  std::lock_guard lock(mutex_);
  saved_.push_back(dictation);
  return script.history_id;
}

void FakeOs::warm_polish() { record("warm_polish"); }

PolishResult FakeOs::polish(std::string text, std::uint64_t audio_ms,
                            std::chrono::milliseconds limit) {
  record(fmt::format("polish {} ({} ms audio, limit {} ms)", text, audio_ms, limit.count()));
  // Runs after the call is recorded and before the answer is read, so the hook may still change
  // script.polish. No lock is held, so it may also call calls() or other methods of this object.
  if (script.during_polish) script.during_polish();
  return script.polish;
}

util::OneShotReceiver<PolishResult> FakeOs::start_polish(std::string text, std::uint64_t audio_ms) {
  record(fmt::format("start_polish {} ({} ms audio)", text, audio_ms));
  auto [tx, rx] = util::make_oneshot<PolishResult>();
  if (script.start_polish) {
    // The answer is sent before the receiver is returned, so the caller finds it already there.
    tx.send(*script.start_polish);
  } else {
    std::lock_guard lock(mutex_);
    // Keeps the sending end alive and the result open until a test fetches it with
    // take_polish_senders and answers.
    senders_.push_back(std::move(tx));
  }
  // A structured binding isn't moved implicitly on return, hence the explicit move.
  return std::move(rx);
}

std::vector<std::string> FakeOs::focused_names() {
  record("focused_names");
  return script.names;
}

PolishResult FakeOs::polish_selection(std::string text, std::uint64_t audio_ms,
                                      std::chrono::milliseconds limit) {
  record(
      fmt::format("polish_selection {} ({} ms audio, limit {} ms)", text, audio_ms, limit.count()));
  if (script.during_polish) script.during_polish();
  return script.polish_selection;
}

void FakeOs::polish_changes(std::string heard, std::string polished,
                            std::optional<std::int64_t> history_id) {
  record(fmt::format("polish_changes {} -> {} (history {})", heard, polished,
                     history_id ? std::to_string(*history_id) : "none"));
}

void FakeOs::history_polished(std::int64_t history_id, std::string polished) {
  record(fmt::format("history_polished {} {}", history_id, polished));
}

void FakeOs::watch_corrections(std::string pasted) { record("watch_corrections " + pasted); }

// These queries leave no line in calls(), so a test's expected sequence doesn't depend on how
// often they are asked.
pid_t FakeOs::frontmost_pid() { return script.frontmost_pid; }
std::optional<std::string> FakeOs::frontmost_app_id() { return script.app_id; }
bool FakeOs::focused_is_secure() { return script.secure; }

FocusTarget FakeOs::focus_target() {
  FocusTarget target;
  // Only the pid is filled in; with the script's default, passing this target to refocus records
  // "refocus 4242".
  target.pid = script.frontmost_pid;
  return target;
}

void FakeOs::play_cue(bool start) { record(start ? "cue start" : "cue end"); }

void FakeOs::emit(std::string_view event, const util::Json& payload) {
  // A null payload is left out, giving "emit name" alone; emit_bar prints its payload even when it
  // is null.
  record(payload.is_null() ? fmt::format("emit {}", event)
                           : fmt::format("emit {} {}", event, payload.dump()));
}

void FakeOs::emit_bar(std::string_view event, const util::Json& payload) {
  record(fmt::format("bar-event {} {}", event, payload.dump()));
}

void FakeOs::show_main() { record("show_main"); }

bool FakeOs::paste_text(std::string_view text) {
  record(fmt::format("paste_text {}", text));
  return script.paste;
}

std::optional<util::Clock::TimePoint> FakeOs::clipboard_tick(util::Clock::TimePoint) {
  return std::nullopt;
}

OutputDevice FakeOs::output_device() { return script.output; }

int FakeOs::output_muted(OutputDevice device) {
  auto it = script.muted.find(device);
  // A device the script doesn't list gives -1, apart from the 0 and 1 that set_media_muted stores;
  // output_volume does likewise with -1.0.
  return it == script.muted.end() ? -1 : it->second;
}

float FakeOs::output_volume(OutputDevice device) {
  auto it = script.volume.find(device);
  return it == script.volume.end() ? -1.0f : it->second;
}

SelectionRead FakeOs::selection_or_copy() {
  record("selection_or_copy");
  return script.selection_read;
}

bool FakeOs::replace_pasted(const std::optional<PastedPlace>& place, std::string_view replacement) {
  record(fmt::format("replace_pasted {} -> {}", place ? place->text : "(none)", replacement));
  return script.replace_pasted;
}

std::int64_t FakeOs::clipboard_count() { return script.clipboard_count; }

// ---------------------------------------------------------------------------------------------
// FakeClipboard

void FakeClipboard::set(ClipboardContent content) {
  std::lock_guard lock(mutex_);
  content_ = std::move(content);
  // Content from another application replaces whatever was marked secret. The change count grows,
  // but writes_ doesn't, as it counts only attempts made through write().
  secret_ = false;
  ++count_;
}

ClipboardContent FakeClipboard::content() const {
  std::lock_guard lock(mutex_);
  return content_;
}

bool FakeClipboard::secret() const {
  std::lock_guard lock(mutex_);
  return secret_;
}

int FakeClipboard::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

void FakeClipboard::fail_writes(int n) {
  std::lock_guard lock(mutex_);
  failing_ = n;
}

void FakeClipboard::set_unreadable(bool on) {
  std::lock_guard lock(mutex_);
  unreadable_ = on;
}

void FakeClipboard::hang_reads(bool on) {
  {
    std::lock_guard lock(mutex_);
    hanging_ = on;
  }
  // The waiting read() checks hanging_ again when woken, so notifying is harmless when hanging was
  // just turned on.
  cv_.notify_all();
}

std::optional<ClipboardSnapshot> FakeClipboard::read() {
  std::unique_lock lock(mutex_);
  // Waiting releases the mutex, so hang_reads(false) can get in to end it. unreadable_ is looked
  // at only afterwards, so a change made during the hang counts.
  cv_.wait(lock, [&] { return !hanging_; });
  if (unreadable_) return std::nullopt;
  return content_;
}

bool FakeClipboard::empty() {
  std::lock_guard lock(mutex_);
  // Answers at once, even while a read() hangs, and says false then: content that can't be read
  // isn't known to be absent.
  return !content_ && !unreadable_ && !hanging_;
}

std::expected<void, std::string> FakeClipboard::write(ClipboardContent content, bool secret) {
  std::lock_guard lock(mutex_);
  // Counted before the failure check, so refused attempts count too. A refused write leaves
  // content, secret mark and change count alone: after fail_writes(2), three writes add 3 to
  // writes() but 1 to change_count().
  ++writes_;
  if (failing_ > 0) {
    --failing_;
    return std::unexpected("the clipboard refused the write");
  }
  content_ = std::move(content);
  secret_ = secret;
  ++count_;
  return {};
}

std::expected<void, std::string> FakeClipboard::write_text(std::string_view text, bool secret) {
  return write(std::string(text), secret);
}

std::expected<void, std::string> FakeClipboard::write_image(const ClipboardImage& image) {
  return write(image, false);
}

// Clearing is a write of nothing: it adds to both counts and can be made to fail like any other.
std::expected<void, std::string> FakeClipboard::clear() { return write(std::nullopt, false); }

std::int64_t FakeClipboard::change_count() {
  std::lock_guard lock(mutex_);
  return count_;
}

// ---------------------------------------------------------------------------------------------
// FakeKeys

std::vector<std::string> FakeKeys::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

int FakeKeys::polls() const {
  std::lock_guard lock(mutex_);
  return polls_;
}

HeldKeys FakeKeys::held() {
  std::lock_guard lock(mutex_);
  ++polls_;
  // polls_ has already grown, so held_polls_ = 2 reports held on the first and second call and
  // released from the third; 0 never reports held.
  return {polls_ <= held_polls_, polls_ <= other_held_polls_};
}

namespace {

char32_t char_of(std::uint32_t keysym) {
  if (keysym == 0xff0d) return U'\n';
  if (keysym == 0xff09) return U'\t';
  // Keysyms from 0x01000000 up carry the Unicode code point in the rest: 0x010020ac gives U+20AC.
  // Latin-1 ones equal their character, so 0xe9 is é.
  return keysym >= 0x01000000 ? keysym - 0x01000000 : keysym;
}

std::string key_name(std::uint32_t keysym) {
  switch (keysym) {
    case 0xffe1:
      return "Shift_L";
    case 0xffe3:
      return "Control_L";
    case 0xff63:
      return "Insert";
    case 0xff0d:
      return "Return";
    case 0xff09:
      return "Tab";
    default:
      if (keysym < 0x80) return std::string(1, static_cast<char>(keysym));
      if (keysym < 0x100 || keysym >= 0x01000000)
        return util::to_utf8(std::u32string(1, char_of(keysym)));
      // Keysyms with no character of their own and no name above appear in hex.
      return fmt::format("{:#x}", keysym);
  }
}

bool on_fake_keyboard(std::uint32_t keysym) {
  return (keysym >= 0x20 && keysym < 0x7f) || keysym == 0xff0d || keysym == 0xff09;
}

}  // namespace

bool FakeKeys::key(std::uint32_t keysym, bool down) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(key_name(keysym) + (down ? " down" : " up"));
  }
  // Called without the lock, so the handler may use this object, and after the event is recorded.
  // It runs for releases too, so a handler that should act once per press has to check down.
  if (on_key) on_key(keysym, down);
  return true;
}

std::string FakeKeys::typed() const {
  std::lock_guard lock(mutex_);
  return util::to_utf8(typed_);
}

bool FakeKeys::keymap_changed() const {
  std::lock_guard lock(mutex_);
  return !bound_.empty();
}

// Readies as many leading keysyms as the spare keys allow and reports that number, leaving the
// rest for another round. With two spare keys, é a ü ö gives ready = 3: é and ü are bound, a is on
// the keyboard, and ö finds no key left. A repeated character uses its binding again.
KeySimulator::Prepared FakeKeys::prepare(std::span<const std::uint32_t> keysyms) {
  std::lock_guard lock(mutex_);
  // Each round binds the spare keys anew.
  std::vector<std::uint32_t> bound;
  Prepared out;
  for (std::uint32_t keysym : keysyms) {
    const bool known =
        on_fake_keyboard(keysym) || std::find(bound.begin(), bound.end(), keysym) != bound.end();
    if (!known) {
      if (static_cast<int>(bound.size()) == spare_keys) break;
      bound.push_back(keysym);
      events_.push_back("bind " + key_name(keysym));
    }
    ++out.ready;
  }
  out.bound = !bound.empty();
  // A round that binds nothing keeps the earlier bindings, so they stay clickable and
  // restore_keymap still has them to undo.
  if (out.bound) bound_ = std::move(bound);
  return out;
}

bool FakeKeys::click(std::uint32_t keysym) {
  std::lock_guard lock(mutex_);
  // A character neither on the keyboard nor bound by prepare is refused, with nothing recorded or
  // typed.
  if (!on_fake_keyboard(keysym) && std::find(bound_.begin(), bound_.end(), keysym) == bound_.end())
    return false;
  events_.push_back("click " + key_name(keysym));
  typed_.push_back(char_of(keysym));
  return true;
}

void FakeKeys::restore_keymap() {
  std::lock_guard lock(mutex_);
  // Recorded only when something was bound, so a second call in a row leaves no trace.
  if (!bound_.empty()) events_.push_back("restore keymap");
  bound_.clear();
}

}  // namespace quill::dictation
