// Polish in place: the polish-selection shortcut rewrites the selected text (and undoes that
// within 8 s), the polish-last shortcut rewrites the last dictation where it was pasted, and the
// polish-changes panel's undo and retry act on the latest polish. All of it runs on the worker
// thread, which the request blocks for at most 10 s; every refusal leaves the user's text as it
// was and says why in one log line.
#include "dictation/dictation_log.h"
#include "dictation/polish_batches.h"
#include "dictation/worker.h"
#include "engine/dictionary.h"
#include "util/log.h"
#include "util/text.h"

namespace quill::dictation {
namespace {

// Turns a zero or negative pid, which names no single application, into none.
std::optional<pid_t> as_pid(pid_t pid) { return pid > 0 ? std::optional<pid_t>(pid) : std::nullopt; }

// The text's leading white space, its core and its trailing white space.
struct Around {
  std::string lead;
  std::string core;
  std::string trail;
};

// Splits on whole characters, not bytes, so white space beyond ASCII is found and no character is
// cut. For "  teh text\n" the parts are two spaces, "teh text" and the line feed, and joined they
// give the input again.
Around split_around(std::string_view text) {
  const std::u32string all = util::to_u32(text);
  std::size_t begin = 0;
  while (begin < all.size() && util::is_whitespace(all[begin])) ++begin;
  // When the text is nothing but white space, begin has already reached the end, so all of it
  // lands in lead and the core stays empty. Callers use the empty core to tell that there is
  // nothing to polish.
  std::size_t end = all.size();
  while (end > begin && util::is_whitespace(all[end - 1])) --end;
  return {util::to_utf8(all.substr(0, begin)), util::to_utf8(all.substr(begin, end - begin)),
          util::to_utf8(all.substr(end))};
}

}  // namespace

// The gate for every in-place action: no dictation may be under way and no quick note active. A
// refusal here is silent.
bool Worker::in_place_allowed() {
  return phase_.kind == PhaseKind::Idle && !setup_.quick_note->load();
}

// Shows the card and keeps the record that the panel's undo and retry work from. The card is sent
// first because the record is moved away afterwards.
void Worker::show_polish_changes(LastPolish record) {
  os_.polish_changes(record.heard, record.polished, record.history_id);
  last_polish_ = std::move(record);
}

// Runs the cheap checks first and reads the selection only once they have passed. The undo check
// stands before the Cloud and settings checks, so a fresh polish can be taken back even after
// either was switched off.
void Worker::on_polish_selection() {
  if (!in_place_allowed()) return;
  if (!os_.accessibility_granted()) {
    log()->info("polish selection: left as is, accessibility not granted");
    os_.bar(BarState::needs_accessibility);
    return;
  }
  // Remembered before the request so that the same application can be required again before the
  // paste.
  const auto front = as_pid(os_.frontmost_pid());
  // A second press soon after, in the same application, undoes the polish.
  if (auto pending = std::exchange(selection_undo_, std::nullopt);
      pending && pending->pid == front && clock_.now() - pending->at <= SELECTION_UNDO) {
    undo_selection(*pending);
    return;
  }
  if (!setup_.cloud->load()) {
    log()->info("polish selection: left as is, Cloud is off");
    os_.bar(BarState::cloud_off);
    return;
  }
  if (!polish_.selection) {
    log()->info("polish selection: left as is, Polish selected text is off");
    os_.bar(BarState::polish_off);
    return;
  }
  // This has to come before the selection is read, because that read may fall back to a copy, and
  // neither may happen in a password field.
  if (os_.focused_is_secure()) {
    log()->info("polish selection: left as is, a password field");
    os_.bar(BarState::nothing_selected);
    return;
  }
  const SelectionRead read = os_.selection_or_copy();
  const Around parts = split_around(read.text.value_or(""));
  if (parts.core.empty()) {
    log()->info("polish selection: left as is, nothing selected (accessibility {}, app {}, {})",
                read.source, os_.frontmost_app_id().value_or("none"), read.note);
    os_.bar(BarState::nothing_selected);
    return;
  }
  // A core that isn't empty means the text is present, so it can be dereferenced. The cap counts
  // bytes of the whole selection, outer white space included.
  const std::string& selected = *read.text;
  if (selected.size() > SELECTION_CAP) {
    log()->info("polish selection: left as is, {} bytes is over the cap", selected.size());
    os_.bar(BarState::too_long);
    return;
  }
  os_.bar(BarState::processing);
  // A selection has no recording, so a length is made up from its words at 400 ms each: ten words
  // count as 4000 ms.
  const std::uint64_t audio_ms = 400 * util::whitespace_words(parts.core).size();
  auto result = os_.polish_selection(parts.core, audio_ms, IN_PLACE_LIMIT);
  if (!result) {
    log()->info("polish selection: left as is, {}", polish_failure_text(result.error()));
    os_.bar(result.error() == PolishFailure::cloud_disabled ? BarState::cloud_off
                                                            : BarState::polish_failed);
    return;
  }
  // The user's dictionary has the last word on spelling, and it is applied before the comparison
  // below, so that what is compared is what would be pasted.
  const std::string polished = engine::dictionary::apply(*result, vocabulary_);
  (void)batches::word_check(parts.core, polished);
  // The request may have taken seconds. Without this second look the paste could land in an
  // application the user has switched to meanwhile.
  if (as_pid(os_.frontmost_pid()) != front) {
    log()->info("polish selection: left as is, another app is in front");
    os_.bar(BarState::switched_apps);
    return;
  }
  // Compared with the core alone, since that is what was sent; the white space around it is put
  // back unchanged and can't make a difference.
  if (polished == parts.core) {
    log()->info("polish selection: left as is, it already reads well");
    os_.bar(BarState::already_reads_well);
    return;
  }
  const std::string pasted = parts.lead + polished + parts.trail;
  // The selection is still selected, so the paste replaces it.
  if (!os_.paste_text(pasted)) {
    // The polish isn't lost when the paste fails: it is handed over together with a flag that is
    // false in a password field.
    os_.unpasted(pasted, !os_.focused_is_secure());
    return;
  }
  // The clipboard count is read after the paste, so that only later changes tell undo_selection
  // that the user has copied something.
  selection_undo_ = SelectionUndo{front, selected, pasted, clock_.now(), os_.clipboard_count()};
  show_polish_changes(LastPolish{front, std::nullopt, selected, pasted, audio_ms, true});
  os_.bar(BarState::polished_undo);
}

// Puts the original back by selecting the polish and pasting over it, and turns to the undo key
// only if the polish can't be selected. Once it is selected, a failed paste hands the original
// over and the key is not tried.
void Worker::undo_selection(const SelectionUndo& undo) {
  // A text holding a NUL can't be looked for; Control+Z is the only way back then.
  if (undo.pasted.find('\0') == std::string::npos && os_.select_pasted(undo.pasted)) {
    if (os_.paste_text(undo.selected)) {
      log()->info("polish selection: undone, via accessibility");
      os_.bar(BarState::pasted);
    } else {
      os_.unpasted(undo.selected, !os_.focused_is_secure());
    }
    return;
  }
  // Control+Z only while nothing was copied or pasted since: it would undo the user's own step.
  if (os_.clipboard_count() != undo.clipboard_count) {
    log()->info("polish selection: undo left as is, the text before the caret is not the polish");
    os_.bar(BarState::nothing_to_polish);
    return;
  }
  if (os_.undo()) {
    log()->info("polish selection: undone, via Cmd+Z");
    os_.bar(BarState::undone);
  } else {
    log()->info("polish selection: undo left as is, Cmd+Z could not be sent");
    os_.bar(BarState::needs_accessibility);
  }
}

void Worker::on_polish_last() {
  if (!polish_.cloud || !setup_.cloud->load() || !in_place_allowed()) return;
  if (!last_ || last_->pid != as_pid(os_.frontmost_pid())) {
    log()->info("dictation polish: left as is, no dictation in this app");
    return;
  }
  os_.bar(BarState::processing);
  // A copy, because last_->text is overwritten further down while the history check and the card
  // still need the earlier text.
  const std::string old = last_->text;
  auto result = os_.polish(old, last_->audio_ms, IN_PLACE_LIMIT);
  if (!result) {
    log()->info("dictation polish: left as is, {}", polish_failure_text(result.error()));
    os_.bar(BarState::polish_failed);
    return;
  }
  const std::string polished = engine::dictionary::apply(*result, vocabulary_);
  (void)batches::word_check(old, polished);
  // Checked again after the request, for the user may have changed applications while it ran.
  if (!last_ || last_->pid != as_pid(os_.frontmost_pid())) {
    log()->info("dictation polish: left as is, another app is in front");
    os_.bar(BarState::nothing_to_polish);
    return;
  }
  // Selecting comes after the request so that anything typed during the wait is noticed: the
  // dictation then no longer stands before the caret, and nothing is replaced.
  if (!os_.select_pasted(old)) {
    log()->info(
        "dictation polish: left as is, the text before the caret is not the dictation (typed, "
        "moved or unreadable)");
    os_.bar(BarState::nothing_to_polish);
    return;
  }
  if (!os_.paste_text(polished)) {
    os_.bar(BarState::polish_failed);
    return;
  }
  log()->info("dictation polish: replaced");
  // An unchanged polish is still pasted, since the old text is selected by now, but it makes no
  // history entry and no card.
  const bool changed = polished != old;
  if (changed && last_->history_id) os_.history_polished(*last_->history_id, polished);
  // The next polish-last press searches for this text, so it has to be what now stands in the
  // document.
  last_->text = polished;
  if (changed)
    show_polish_changes(
        LastPolish{last_->pid, last_->history_id, old, polished, last_->audio_ms, false});
  os_.bar(BarState::pasted);
}

void Worker::on_undo_polish() {
  if (!in_place_allowed() || !last_polish_) return;
  const LastPolish record = *last_polish_;
  // On failure both the text and the record stay, so the undo can be asked for again.
  if (!os_.replace_pasted(PastedPlace{record.pid, record.polished}, record.heard)) return;
  log()->info("polish changes: undone");
  if (record.history_id) os_.history_polished(*record.history_id, record.heard);
  // After a selection polish the last dictation is some other text and must keep its own wording.
  if (!record.selection && last_) last_->text = record.heard;
  selection_undo_.reset();
  last_polish_.reset();
  os_.bar(BarState::pasted);
}

void Worker::on_retry_polish() {
  if (!polish_.cloud || !setup_.cloud->load() || !in_place_allowed() || !last_polish_) return;
  // The request is made from the heard text, not from the previous polish, so repeated retries
  // don't build on each other.
  const LastPolish record = *last_polish_;
  os_.bar(BarState::processing);
  const Around parts = split_around(record.heard);
  auto result = record.selection
                    ? os_.polish_selection(parts.core, record.audio_ms, IN_PLACE_LIMIT)
                    : os_.polish(record.heard, record.audio_ms, IN_PLACE_LIMIT);
  if (!result) {
    log()->info("polish changes: retry left as is, {}", polish_failure_text(result.error()));
    // The card again, so that the panel leaves its busy state.
    os_.polish_changes(record.heard, record.polished, record.history_id);
    os_.bar(BarState::polish_failed);
    return;
  }
  std::string polished = engine::dictionary::apply(*result, vocabulary_);
  // Only the core of a selection was sent, so its outer white space has to be added again; a
  // dictation was sent whole.
  if (record.selection) polished = parts.lead + polished + parts.trail;
  if (!os_.replace_pasted(PastedPlace{record.pid, record.polished}, polished)) {
    os_.polish_changes(record.heard, record.polished, record.history_id);
    return;
  }
  log()->info("polish changes: retried");
  if (record.history_id) os_.history_polished(*record.history_id, polished);
  if (!record.selection && last_) last_->text = polished;
  if (selection_undo_) {
    selection_undo_->pasted = polished;
    selection_undo_->clipboard_count = os_.clipboard_count();
  }
  // Only the polished side changes. The heard text stays the original, so an undo after several
  // retries still goes back to the start.
  LastPolish next = record;
  next.polished = polished;
  show_polish_changes(std::move(next));
  os_.bar(BarState::pasted);
}

}  // namespace quill::dictation
