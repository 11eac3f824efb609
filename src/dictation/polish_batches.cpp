/*
 * Splits a growing dictation into batches that are polished during the speech and puts the parts
 * together at the end. The batch list is the only state: step is called repeatedly with the whole
 * text so far, collects arrived results, and appends a batch when remaining and cut find one.
 * finish then takes the list over, adds the tail as one more part and waits for what is still
 * open. Both rely on the batches being, word for word, the beginning of the current text; when
 * that no longer holds, step starts nothing and finish polishes the whole text in one request.
 */
#include "dictation/polish_batches.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "dictation/dictation_log.h"
#include "engine/dictionary.h"
#include "util/log.h"
#include "util/text.h"

namespace quill::dictation::batches {

namespace {

std::string join(std::span<const std::string> words, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += sep;
    out += words[i];
  }
  return out;
}

// Looks at the very last character, so a closing quote or bracket after the full stop hides the
// sentence end. The danda takes several bytes in UTF-8 and is therefore compared as a suffix, not
// through the last char.
bool ends_sentence(std::string_view word) {
  if (word.empty()) return false;
  const char last = word.back();
  if (last == '.' || last == '!' || last == '?') return true;
  return word.ends_with("\u0964");
}

// Decodes first because an accented letter spans several bytes. Digits and letters of scripts
// without case are not lower-case, so such a word may open a batch.
bool starts_lower(std::string_view word) {
  auto cps = util::to_u32(word);
  if (cps.empty()) return false;
  const char32_t c = cps.front();
  if (c >= 'a' && c <= 'z') return true;
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

// Letters and digits, lower-cased; empty for a word of neither.
std::string core(const std::u32string& word) { return engine::dictionary::key(util::to_utf8(word)); }

std::vector<std::string> cores(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& w : util::whitespace_words(text))
    if (auto c = core(w); !c.empty()) out.push_back(std::move(c));
  return out;
}

// Stores what arrived; a closed channel is a failure.
void poll(Batch& b) {
  // A stored result is final, and its receiver is not read again.
  if (b.result) return;
  if (auto r = b.receiver.try_recv()) {
    b.result = std::move(*r);
  } else if (b.receiver.is_closed()) {
    b.result = std::unexpected(PolishFailure::failed);
  }
}

}  // namespace

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& w : util::whitespace_words(text)) out.push_back(util::to_utf8(w));
  return out;
}

// Compares whole words, punctuation and case included: after a batch "a b." the text "a b. c"
// leaves "c", while "a b, c" gives none. An empty vector is a different answer from none: the
// batches match and cover the whole text.
std::optional<std::vector<std::string>> remaining(const std::vector<Batch>& batches,
                                                  const std::vector<std::string>& words) {
  std::size_t at = 0;
  for (const auto& b : batches) {
    for (const auto& w : split_words(b.heard)) {
      // A text that became shorter than the batches is a mismatch too.
      if (at >= words.size() || words[at] != w) return std::nullopt;
      ++at;
    }
  }
  return std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(at), words.end());
}

std::optional<std::size_t> cut(std::span<const std::string> rest) {
  // A cut at 120 needs a word 121 to look at, hence the extra one. This also keeps size() - 1
  // below from wrapping on an empty list.
  if (rest.size() < MIN_WORDS + 1) return std::nullopt;
  // Going down from the end finds the longest batch first. With 130 words and sentences ending
  // after words 121 and 128, it returns 128. The index stops short of the count, so at least one
  // word is left over.
  for (std::size_t i = rest.size() - 1; i >= MIN_WORDS; --i)
    if (ends_sentence(rest[i - 1]) && !starts_lower(rest[i])) return i;
  return std::nullopt;
}

void step(Os& os, std::vector<Batch>& batches, std::string_view tidied, std::uint64_t audio_ms) {
  std::size_t pending = 0;
  for (auto& b : batches) {
    poll(b);
    pending += !b.result;
  }
  // Tested after the loop has polled each batch, so a result that arrived just now already frees
  // its place.
  if (pending >= MAX_IN_FLIGHT) return;
  auto rest = remaining(batches, split_words(tidied));
  if (!rest) return;
  auto at = cut(*rest);
  if (!at) return;
  std::string text = join(std::span(*rest).first(*at), " ");
  // Each request carries just its own share of the audio: a batch cut at 40000 ms after one cut at
  // 25000 ms is sent with 15000 ms. The comparison below keeps the unsigned subtraction from
  // wrapping.
  const std::uint64_t previous = batches.empty() ? 0 : batches.back().end_ms;
  auto receiver = os.start_polish(text, audio_ms >= previous ? audio_ms - previous : 0);
  batches.push_back(Batch{std::move(receiver), std::move(text), std::nullopt, audio_ms});
}

// Matches the last heard words in order against the polished ones, ignoring case and punctuation.
// For "we ship on friday at noon" and "We ship Friday." it looks for ship, on, friday, at and
// noon, finds ship and friday, and reports 2 of 5.
std::string word_check(std::string_view heard, std::string_view polished) {
  const auto in = cores(heard);
  const auto out = cores(polished);
  const std::size_t look = std::min<std::size_t>(5, in.size());
  std::size_t found = 0, from = 0;
  for (std::size_t i = in.size() - look; i < in.size(); ++i) {
    for (std::size_t j = from; j < out.size(); ++j) {
      if (out[j] == in[i]) {
        ++found;
        // Moves on after a match alone, so one polished word can't count twice and a lost word
        // doesn't use up the rest of the output.
        from = j + 1;
        break;
      }
    }
  }
  const std::string note = found == look ? std::string("last 5 words kept")
                                         : fmt::format("last 5 words: {} of {} kept", found, look);
  auto line = fmt::format("dictation polish: {} words in, {} out, {}", in.size(), out.size(), note);
  log()->info("{}", line);
  return line;
}

Polished finish(Os& os, std::vector<Batch> batches, std::string text, std::uint64_t audio_ms,
                std::span<const std::string> vocabulary, util::Clock& clock) {
  // The word check sees the reply before the vocabulary is applied, so a vocabulary replacement
  // doesn't look like a lost word. Parts pasted as heard don't pass through here and get no
  // vocabulary.
  auto use = [&](const std::string& heard, const std::string& polished) {
    (void)word_check(heard, polished);
    return engine::dictionary::apply(polished, vocabulary);
  };
  std::optional<std::vector<std::string>> rest;
  if (!batches.empty()) {
    rest = remaining(batches, split_words(text));
    if (!rest) {
      log()->info(
          "dictation polish: batches {} sent, dropped: the text changed at a batch edge; "
          "polishing the whole",
          batches.size());
      // Emptying the list leads into the single request below, which returns; past that point rest
      // therefore holds a value.
      batches.clear();
    }
  }
  if (batches.empty()) {
    auto r = os.polish(text, audio_ms, FINISH_LIMIT);
    if (!r) return {std::move(text), r.error(), fmt::format("as heard, {}", polish_failure_text(r.error()))};
    return {use(text, *r), std::nullopt, "polished"};
  }
  // The tail: the words after the last batch.
  if (!rest->empty()) {
    std::string tail = join(*rest, " ");
    const auto last_end = batches.back().end_ms;
    auto receiver = os.start_polish(tail, audio_ms >= last_end ? audio_ms - last_end : 0);
    batches.push_back(Batch{std::move(receiver), std::move(tail), std::nullopt, audio_ms});
  }
  // Counts the batches without the tail, for the log line: three batches and a tail make four
  // parts, of which 3 were sent early.
  const std::size_t sent = batches.size() - (rest->empty() ? 0 : 1);
  // Taken once, before the loop, so all waits share the two seconds instead of having two seconds
  // each.
  const auto deadline = clock.deadline_after(FINISH_LIMIT);
  std::vector<std::string> parts;
  std::optional<PolishFailure> first_failure;
  std::size_t polished_batches = 0, polished_parts = 0;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    auto& b = batches[i];
    if (!b.result) {
      if (auto r = b.receiver.wait_until(deadline, clock)) {
        b.result = std::move(*r);
      } else {
        // A closed channel can't deliver any more and counts as failed; one still open at the
        // deadline counts as timed out.
        b.result = std::unexpected(b.receiver.is_closed() ? PolishFailure::failed
                                                          : PolishFailure::timed_out);
      }
    }
    if (*b.result) {
      parts.push_back(use(b.heard, **b.result));
      ++polished_parts;
      polished_batches += i < sent;
    } else {
      parts.push_back(b.heard);
      // First in the order of the text, not in the order of time.
      if (!first_failure) first_failure = b.result->error();
    }
  }
  log()->info("dictation polish: batches {} sent, {} polished, {} pasted as heard", sent,
              polished_batches, sent - polished_batches);
  std::string label;
  if (!first_failure) {
    label = "polished";
  } else if (polished_parts > 0) {
    label = fmt::format("polished, {} of {} as heard", parts.size() - polished_parts, parts.size());
  } else {
    label = fmt::format("as heard, {}", polish_failure_text(*first_failure));
  }
  // Parts are separated by a blank line, so each batch begins a new paragraph in the result.
  return {join(parts, "\n\n"), first_failure, std::move(label)};
}

}  // namespace quill::dictation::batches
