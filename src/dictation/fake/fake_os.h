// Test doubles for dictation: FakeOs records every Os call and answers from a script;
// FakeClipboard and FakeKeys stand in for the clipboard and the key simulator of a Desktop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dictation/clipboard.h"
#include "dictation/keys.h"
#include "dictation/os.h"
#include "platform/native/devices.h"

namespace quill::dictation {

// The script's answers; change them before the code under test runs.
struct FakeOsScript {
  bool accessibility = true;
  bool refocus = true;
  SelectedText selected{SelectedText::Kind::unreadable, {}};
  bool select_pasted = true;
  std::optional<std::string> before_caret;
  std::optional<std::string> app_name;
  bool copy = true;
  bool undo = true;
  std::optional<std::int64_t> history_id;
  PolishResult polish = std::unexpected(PolishFailure::failed);
  PolishResult polish_selection = std::unexpected(PolishFailure::failed);
  // start_polish answers with this at once; none keeps the result pending (see polish_senders).
  std::optional<PolishResult> start_polish;
  std::vector<std::string> names;
  pid_t frontmost_pid = 4242;
  std::optional<std::string> app_id;
  std::vector<std::string> executables;
  bool secure = false;
  bool paste = true;
  // The output devices: the default one and each one's mute state and volume.
  OutputDevice output = 1;
  std::map<OutputDevice, int> muted;
  std::map<OutputDevice, float> volume;
  // Polish in place: what reading the selection gives, whether a replacement lands, and the
  // clipboard's change count.
  SelectionRead selection_read{std::nullopt, "empty", "copy fallback did not run"};
  bool replace_pasted = true;
  std::int64_t clipboard_count = 0;
  // Runs while polish or polish_selection waits (the user switching apps meanwhile, ...).
  std::function<void()> during_polish;
};

class FakeOs : public Os {
 public:
  FakeOsScript script;

  // Every call so far, one line each: "bar hands-free", "paste", "unpasted hidden: text", ...
  std::vector<std::string> calls() const;
  void clear_calls();
  std::vector<NewDictation> saved() const;
  // Senders of start_polish calls left pending, in call order.
  std::vector<util::OneShotSender<PolishResult>> take_polish_senders();

  void bar(BarState state) override;
  void unpasted(std::string text, bool displayable) override;
  void voice_unavailable(std::string reason) override;
  bool accessibility_granted() override;
  void claim_esc(bool claim) override;
  bool refocus(const FocusTarget& target) override;
  SelectedText selected_text() override;
  bool select_pasted(std::string_view text) override;
  std::optional<std::string> before_caret() override;
  std::optional<std::string> focused_app_name() override;
  void part_lost() override;
  void write_clipboard(const ClipboardContent& content) override;
  bool copy() override;
  bool undo() override;
  void paste() override;
  void set_media_muted(OutputDevice device, bool muted) override;
  void set_media_volume(OutputDevice device, float volume) override;
  std::optional<std::int64_t> save_history(const NewDictation& dictation) override;
  void warm_polish() override;
  PolishResult polish(std::string text, std::uint64_t audio_ms,
                      std::chrono::milliseconds limit) override;
  util::OneShotReceiver<PolishResult> start_polish(std::string text,
                                                   std::uint64_t audio_ms) override;
  std::vector<std::string> focused_names() override;
  PolishResult polish_selection(std::string text, std::uint64_t audio_ms,
                                std::chrono::milliseconds limit) override;
  void polish_changes(std::string heard, std::string polished,
                      std::optional<std::int64_t> history_id) override;
  void history_polished(std::int64_t history_id, std::string polished) override;
  void watch_corrections(std::string pasted) override;
  pid_t frontmost_pid() override;
  std::optional<std::string> frontmost_app_id() override;
  std::vector<std::string> frontmost_executables() override { return script.executables; }
  bool focused_is_secure() override;
  FocusTarget focus_target() override;
  void play_cue(bool start) override;
  void emit(std::string_view event, const util::Json& payload) override;
  void emit_bar(std::string_view event, const util::Json& payload) override;
  void show_main() override;
  bool paste_text(std::string_view text) override;
  std::optional<util::Clock::TimePoint> clipboard_tick(util::Clock::TimePoint now) override;
  OutputDevice output_device() override;
  int output_muted(OutputDevice device) override;
  float output_volume(OutputDevice device) override;
  SelectionRead selection_or_copy() override;
  bool replace_pasted(const std::optional<PastedPlace>& place,
                      std::string_view replacement) override;
  std::int64_t clipboard_count() override;

 private:
  void record(std::string call);

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<NewDictation> saved_;
  std::vector<util::OneShotSender<PolishResult>> senders_;
};

// Describes clipboard content the way FakeOs and test messages print it: "text:hi",
// "image:2x1", "nothing".
std::string describe(const ClipboardContent& content);

// A clipboard in memory. Its change count grows with every write, its own and other
// applications' (set()).
class FakeClipboard : public Clipboard {
 public:
  // Another application copies: the content changes and the count grows.
  void set(ClipboardContent content);
  ClipboardContent content() const;
  // Whether the last write was marked secret.
  bool secret() const;
  int writes() const;
  // The next `n` writes fail.
  void fail_writes(int n);
  // Reads give nothing (the owner does not answer in a usable form).
  void set_unreadable(bool on);
  // Reads block until released, like an owner that never answers.
  void hang_reads(bool on);

  std::optional<ClipboardSnapshot> read() override;
  // Nothing set, and no owner that fails to answer.
  bool empty() override;
  std::expected<void, std::string> write_text(std::string_view text, bool secret) override;
  std::expected<void, std::string> write_image(const ClipboardImage& image) override;
  std::expected<void, std::string> clear() override;
  std::int64_t change_count() override;

 private:
  std::expected<void, std::string> write(ClipboardContent content, bool secret);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  ClipboardContent content_;
  bool secret_ = false;
  std::int64_t count_ = 0;
  int writes_ = 0;
  int failing_ = 0;
  bool unreadable_ = false;
  bool hanging_ = false;
};

// A key simulator that records "Control_L down", "v down", ... and can report held modifiers
// (and other held keys) for a number of polls. Typing: its keyboard has the printable ASCII
// characters, Return and Tab, and `spare_keys` spare keys; it records "bind é", "click é", "restore
// keymap".
class FakeKeys : public KeySimulator {
 public:
  explicit FakeKeys(int held_polls = 0, int other_held_polls = 0)
      : held_polls_(held_polls), other_held_polls_(other_held_polls) {}
  std::vector<std::string> events() const;
  // What the focused application does with a key press (for example copy on "c").
  std::function<void(std::uint32_t keysym, bool down)> on_key;
  int polls() const;
  // The text the clicks typed, and whether a spare key is bound now.
  std::string typed() const;
  bool keymap_changed() const;
  int spare_keys = 2;

  HeldKeys held() override;
  bool key(std::uint32_t keysym, bool down) override;
  Prepared prepare(std::span<const std::uint32_t> keysyms) override;
  bool click(std::uint32_t keysym) override;
  void restore_keymap() override;

 private:
  mutable std::mutex mutex_;
  int held_polls_;
  int other_held_polls_;
  int polls_ = 0;
  std::vector<std::string> events_;
  std::vector<std::uint32_t> bound_;
  std::u32string typed_;
};

// A FakeOs whose output operations go straight to the dc_ functions, as the desktop's do: on the
// fake native layer in unit tests, on the sound server in end-to-end tests.
class DcOutputOs : public FakeOs {
 public:
  void set_media_muted(OutputDevice device, bool muted) override {
    dc_set_output_muted(device, muted);
  }
  void set_media_volume(OutputDevice device, float volume) override {
    dc_set_output_volume(device, volume);
  }
  OutputDevice output_device() override { return dc_output(); }
  int output_muted(OutputDevice device) override { return dc_output_muted(device); }
  float output_volume(OutputDevice device) override { return dc_output_volume(device); }
};

}  // namespace quill::dictation
