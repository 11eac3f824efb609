// Pure text rules of the meeting store: reading due phrases into dates, matching people by
// name, telling an unfinished sentence, whole-word replacement and text similarity.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill::store {

using Date = std::chrono::year_month_day;

// "YYYY-MM-DD" with a zero-padded four-digit year, month and day.
std::string format_date(Date date);
// Reads "%Y-%m-%d": a year of digits (an optional sign), then a month and a day of one or two
// digits; the date must exist. Nothing else may follow.
std::optional<Date> parse_iso_date(std::string_view text);

// The local calendar date of a time in ms since the epoch; today's local date when the time
// can't be represented.
Date local_date_of_ms(std::int64_t ms);

// Lower-cased tokens of a due phrase, cut at every character that is neither a letter, a digit
// nor "-".
std::vector<std::string> due_tokens(std::string_view phrase);
// A day of the month read from one token: 1 to 31, optionally followed by "st", "nd", "rd", "th".
std::optional<unsigned> day_number(std::string_view token);
// Month 1..12 named by the token, or nothing.
std::optional<unsigned> month_of(std::string_view token);
// Weekday 0 (Monday) .. 6 named by the token, or nothing.
std::optional<unsigned> weekday_of(std::string_view token);
// The first date after `base` that falls on `weekday` (Monday 0), 1 to 7 days later.
Date next_weekday(Date base, unsigned weekday);

// The calendar date a due phrase means, relative to the meeting's date; nothing when the phrase
// isn't understood.
std::optional<Date> parse_due(std::string_view phrase, Date base);

// A name's white-space-separated words joined by single spaces, lower-cased.
std::string name_key(std::string_view name);
// Names that denote nobody in particular ("", "me", "you", "them", the product, "speaker 2").
bool is_placeholder_name(std::string_view key);
// Whether two names denote the same person ("anna" and "anna smith"; never a placeholder).
bool same_person(std::string_view a, std::string_view b);
bool any_same_person(const std::vector<std::string>& names, std::string_view name);

// Function words a sentence doesn't end on: articles, prepositions, pronouns, auxiliaries and
// joiners.
inline constexpr std::array<std::string_view, 49> DANGLING_WORDS = {
    "a",       "an",    "the",  "to",    "of",    "and",   "or",     "but",  "with",  "for",
    "in",      "on",    "at",   "by",    "from",  "my",    "your",   "our",  "their", "his",
    "her",     "its",   "this", "that",  "these", "those", "is",     "are",  "was",   "were",
    "be",      "been",  "will", "would", "can",   "could", "should", "than", "as",    "so",
    "because", "which", "who",  "when",  "where", "while", "if",     "into", "about"};

// Words that carry a sentence on: a capital on one of them after a sentence that isn't finished
// is the recogniser's, not the speaker's, and is lowered.
inline constexpr std::array<std::string_view, 96> CONTINUATION_WORDS = {
    "the",       "a",        "an",         "and",    "but",    "or",       "so",    "to",
    "of",        "in",       "on",         "at",     "for",    "with",     "it",    "is",
    "are",       "was",      "were",       "we",     "you",    "they",     "he",    "she",
    "that",      "this",     "these",      "those",  "there",  "then",     "which", "who",
    "what",      "when",     "where",      "if",     "as",     "because",  "not",   "no",
    "my",        "your",     "our",        "their",  "his",    "her",      "its",   "get",
    "everybody", "everyone", "everything", "can",    "could",  "will",     "would", "shall",
    "should",    "may",      "might",      "must",   "do",     "does",     "did",   "have",
    "has",       "had",      "be",         "been",   "being",  "am",       "once",  "also",
    "just",      "still",    "even",       "only",   "really", "actually", "maybe", "well",
    "now",       "here",     "after",      "before", "since",  "until",    "while", "though",
    "although",  "whether",  "how",        "why",    "die",    "dieser",   "diese", "dieses"};

// True when the trimmed text ends with "." right after a function word ("to the."), or after
// "then" that follows "and", "but", "or" or "so".
bool dangling_period(std::string_view text);
// True when the text does not end a sentence.
bool looks_unfinished(std::string_view text);

// `text` with every whole-word occurrence of `from` replaced by `to` (exact comparison; the
// characters around an occurrence must not be letters or digits of any script).
std::string replace_word(std::string_view text, std::string_view from, std::string_view to);

// Levenshtein distance over code points.
std::size_t edit_distance(const std::u32string& a, const std::u32string& b);
// 1 - distance / longer length, after lower-casing and reducing punctuation to spaces.
double similarity(std::string_view a, std::string_view b);

}  // namespace quill::store
