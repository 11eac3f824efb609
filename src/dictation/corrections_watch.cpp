#include "dictation/corrections_watch.h"

#include <mutex>

#include "dictation/desktop.h"
#include "dictation/dictation_log.h"
#include "platform/overlay.h"
#include "shell/components.h"
#include "shell/shell.h"
#include "util/log.h"
#include "util/thread.h"

namespace quill::dictation::corrections {

namespace {

bool on_boundary(std::string_view text, std::size_t at) {
  return at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// Process ids below 1 are unknown: unknown matches unknown and nothing else.
bool same_process(pid_t a, pid_t b) { return (a < 1 && b < 1) || a == b; }

}  // namespace

const WordList* system_word_list() {
  static std::once_flag once;
  static std::optional<WordList> list;
  std::call_once(once, [] { list = read_word_list(WORD_LIST_PATH); });
  return list ? &*list : nullptr;
}

void watch(const Field& field, util::Clock& clock, const std::string& pasted,
           const std::function<const WordList*()>& word_list,
           const std::function<void(const Correction&)>& offer) {
  clock.sleep_for(FIRST_WAIT);
  const pid_t watched = field.frontmost_pid();
  const auto first = field.focused_text();
  if (!first || !first->caret) return;
  const std::string& f = first->value;
  const std::size_t caret = *first->caret;
  if (pasted.size() > caret || caret > f.size()) return;
  const std::size_t start = caret - pasted.size();
  if (!on_boundary(f, start) || !on_boundary(f, caret)) return;
  if (f.compare(start, pasted.size(), pasted) != 0) return;

  std::string snapshot = f;
  int stable = 0;
  for (int reads = 0; reads < MOST_READS;) {
    clock.sleep_for(READ_EVERY);
    if (!same_process(field.frontmost_pid(), watched)) return;
    if (field.focused_is_secure()) return;
    auto text = field.focused_text();
    ++reads;
    if (!text) continue;
    if (text->value != snapshot) {
      snapshot = std::move(text->value);
      stable = 0;
      continue;
    }
    if (++stable != 2) continue;
    if (auto found = analyse(pasted, f, start, caret, snapshot, word_list ? word_list() : nullptr)) {
      offer(*found);
      return;
    }
  }
}

std::shared_ptr<Corrections> Corrections::create(Setup setup) {
  return std::shared_ptr<Corrections>(new Corrections(std::move(setup)));
}

Corrections::Corrections(Setup setup)
    : setup_(std::move(setup)),
      bar_(setup_.bar ? *setup_.bar : voice_bar()),
      clock_(setup_.clock ? *setup_.clock : util::system_clock()) {}

void Corrections::watch(std::string pasted) {
  if (setup_.learn_setting) {
    auto learn = setup_.learn_setting();
    if (learn && learn->is_boolean() && !learn->get<bool>()) return;
  }
  auto watcher = util::spawn_detached_thread(
      "corrections", [self = shared_from_this(), pasted = std::move(pasted)] {
        corrections::watch(self->setup_.field, self->clock_, pasted, self->setup_.word_list,
                           [&](const Correction& c) { self->offer(c); });
      });
  if (!watcher) log()->warn("no corrections watched for this paste: {}", watcher.error());
}

std::filesystem::path Corrections::declined_path() const {
  if (!setup_.dictionary) return {};
  return setup_.dictionary->path().parent_path() / "dictionary-declined";
}

bool Corrections::offer(const Correction& correction) {
  if (!setup_.dictionary) return false;
  const std::string e = entry(correction.heard, correction.meant);
  if (!may_offer(e, setup_.dictionary->words(), declined_path())) return false;
  const BarState shown = bar_.with_bar([](Bar& b) { return b.shown; });
  if (shown != BarState::idle && shown != BarState::hidden) {
    log()->info("dictation: correction not offered: the voice bar shows {}", wire_name(shown));
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    pending_ = e;
  }
  if (setup_.emit_offer) setup_.emit_offer(util::Json::array({correction.heard, correction.meant}));
  bar_.show_bar(BarState::remember);
  return true;
}

void Corrections::on_remember_answer(const util::Json& payload) {
  std::optional<std::string> e;
  {
    std::lock_guard lock(mutex_);
    e.swap(pending_);
  }
  if (!e) return;
  if (setup_.dictionary)
    answer(payload, *e, *setup_.dictionary, setup_.sender, declined_path());
  bar_.clear_bar_notice(BarState::remember);
}

std::optional<std::string> Corrections::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

std::function<void(bool)> remember_listener(std::shared_ptr<Corrections> corrections) {
  return [corrections = std::move(corrections)](bool accepted) {
    corrections->on_remember_answer(util::Json(accepted));
  };
}

Field desktop_field(std::shared_ptr<Desktop> desktop) {
  Field f;
  f.frontmost_pid = [desktop] { return desktop->frontmost_pid(); };
  f.focused_is_secure = [desktop] { return desktop->focused_is_secure(); };
  f.focused_text = [desktop] { return desktop->focused_text(); };
  return f;
}

Corrections::Setup system_setup(shell::App& app, std::shared_ptr<store::Dictionary> dictionary,
                                EventSender sender, std::shared_ptr<Desktop> desktop) {
  Corrections::Setup s;
  s.dictionary = std::move(dictionary);
  s.sender = std::move(sender);
  s.emit_offer = [&app](const util::Json& payload) {
    (void)platform::overlay::send(app, "voicebar", "voice-bar-remember", payload);
  };
  s.learn_setting = [&app]() -> std::optional<util::Json> {
    auto store = app.component<shell::SettingsStore>();
    if (!store) return std::nullopt;
    return store->get("learnCorrections");
  };
  s.field = desktop_field(std::move(desktop));
  return s;
}

}  // namespace quill::dictation::corrections
