// Learned corrections at work: after each paste a watcher thread reads the focused field until the
// user has edited it and left it alone, hands a correction worth learning to the offer, which
// puts it on the voice bar, and the bar's answer adds it to the dictionary or declines it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <sys/types.h>

#include "dictation/bar.h"
#include "dictation/corrections.h"
#include "dictation/event.h"
#include "dictation/focus.h"
#include "store/dictionary.h"
#include "util/clock.h"
#include "util/json.h"

namespace quill::shell {
class App;
}

namespace quill::dictation {
class Desktop;
}

namespace quill::dictation::corrections {

inline constexpr std::chrono::milliseconds FIRST_WAIT{300};
inline constexpr std::chrono::milliseconds READ_EVERY{1000};
inline constexpr int MOST_READS = 44;

// The system word list, read once on first use; null when the file can't be read.
const WordList* system_word_list();

// What the watcher reads of the desktop.
struct Field {
  std::function<pid_t()> frontmost_pid;
  std::function<bool()> focused_is_secure;
  std::function<std::optional<FocusedText>()> focused_text;
};

// Watches the field into which `pasted` was just pasted, on the calling thread, for at most 44
// reads a second apart. Gives up when the paste is not found before the caret, the application
// changes or the field becomes a password field. A correction found in a text that has stayed
// the same for three reads goes to `offer`, which ends the watch.
void watch(const Field& field, util::Clock& clock, const std::string& pasted,
           const std::function<const WordList*()>& word_list,
           const std::function<void(const Correction&)>& offer);

// The offers and answers of the whole run, with the one pending correction.
class Corrections : public std::enable_shared_from_this<Corrections> {
 public:
  struct Setup {
    std::shared_ptr<store::Dictionary> dictionary;
    EventSender sender;
    VoiceBar* bar = nullptr;  // the process's voice bar when null
    // Emits "voice-bar-remember" to the bar's window.
    std::function<void(const util::Json&)> emit_offer;
    // The stored "learnCorrections"; none when absent or unreadable.
    std::function<std::optional<util::Json>()> learn_setting;
    Field field;
    util::Clock* clock = nullptr;  // the system clock when null
    std::function<const WordList*()> word_list = system_word_list;
  };

  static std::shared_ptr<Corrections> create(Setup setup);

  // Starts a watcher thread for this paste, unless "learnCorrections" is false.
  void watch(std::string pasted);
  // Offers the correction when it is neither in the dictionary nor declined twice and the bar is
  // free; true when it was offered.
  bool offer(const Correction& correction);
  // The bar's answer: exactly true adds the pending entry, anything else declines it; with
  // nothing pending it is ignored.
  void on_remember_answer(const util::Json& payload);

  std::optional<std::string> pending() const;
  // "dictionary-declined" beside the dictionary's file.
  std::filesystem::path declined_path() const;

 private:
  explicit Corrections(Setup setup);

  Setup setup_;
  VoiceBar& bar_;
  util::Clock& clock_;
  mutable std::mutex mutex_;  // only around putting or taking the pending entry
  std::optional<std::string> pending_;
};

// The listener of the bar's "voice-bar-remember-answer" (BarAnswers::remember) for these offers.
std::function<void(bool)> remember_listener(std::shared_ptr<Corrections> corrections);

// The watcher's field on the desktop: the frontmost process, password fields and the focused
// field's text through the ws_ functions.
Field desktop_field(std::shared_ptr<Desktop> desktop);

// The setup of the running program: the bar's window for the offer and "learnCorrections" from
// the settings store.
Corrections::Setup system_setup(shell::App& app, std::shared_ptr<store::Dictionary> dictionary,
                                EventSender sender, std::shared_ptr<Desktop> desktop);

}  // namespace quill::dictation::corrections
