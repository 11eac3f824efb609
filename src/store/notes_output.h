// The written notes of a meeting and the records inside them, with their one JSON form: used in
// the list columns of note_outputs, in the meeting sent to the interface and in the requests to
// the notes service. Writers are compact with keys in declared order; readers refuse duplicate,
// missing and mistyped fields with fixed texts ("missing field `title`", ...).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace quill::store {

using util::Json;

struct ActionItem {
  std::string text;
  std::string owner;
  std::optional<std::string> due;
  std::optional<std::int64_t> at_ms;

  Json to_json() const;
  static std::expected<ActionItem, std::string> from_json(const Json& value);
  // A whole stored column text; the reading error when any element breaks a rule.
  static std::expected<std::vector<ActionItem>, std::string> list_from_json(std::string_view text);
  bool operator==(const ActionItem&) const = default;
};

struct Highlight {
  std::int64_t at_ms = 0;
  std::string text;

  Json to_json() const;
  static std::expected<Highlight, std::string> from_json(const Json& value);
  // The empty list when the text can't be read.
  static std::vector<Highlight> list_from_json(std::string_view text);
  bool operator==(const Highlight&) const = default;
};

struct Bullet {
  std::string text;
  std::vector<std::string> sub;

  Json to_json() const;
  static std::expected<Bullet, std::string> from_json(const Json& value);
  bool operator==(const Bullet&) const = default;
};

struct Section {
  std::string heading;
  std::vector<Bullet> bullets;

  Json to_json() const;
  static std::expected<Section, std::string> from_json(const Json& value);
  // The empty list when the text can't be read.
  static std::vector<Section> list_from_json(std::string_view text);
  bool operator==(const Section&) const = default;
};

// A source cited by a saved answer.
struct Source {
  std::string source;
  std::optional<std::uint32_t> page;

  Json to_json() const;
  static std::expected<Source, std::string> from_json(const Json& value);
  // The empty list when the text can't be read.
  static std::vector<Source> list_from_json(std::string_view text);
  bool operator==(const Source&) const = default;
};

struct NoteOutput {
  std::string title;
  std::string type;
  std::vector<std::string> summary;
  std::vector<std::string> decisions;
  std::vector<ActionItem> action_items;
  std::vector<std::string> open_questions;
  std::vector<Highlight> highlights;
  std::optional<std::string> overview;
  std::vector<Section> sections;

  // The JSON object (overview left out when absent, sections when empty).
  Json serialize() const;
  // Reads the nine keys out of an object that may hold other keys too.
  static std::expected<NoteOutput, std::string> deserialize(const Json& object);
  // Parses text strictly (duplicate keys anywhere refused) and reads it.
  static std::expected<NoteOutput, std::string> parse(std::string_view text);

  // Replaces the texts through `apply` (summary, decisions, open questions, action-item texts,
  // highlight texts, overview, section headings, bullets and sub-points); titles, types, owners,
  // due phrases and times stay.
  template <class F>
  void respell_with(F&& apply) {
    for (auto& s : summary) s = apply(s);
    for (auto& s : decisions) s = apply(s);
    for (auto& s : open_questions) s = apply(s);
    for (auto& a : action_items) a.text = apply(a.text);
    for (auto& h : highlights) h.text = apply(h.text);
    if (overview) *overview = apply(*overview);
    for (auto& sec : sections) {
      sec.heading = apply(sec.heading);
      for (auto& b : sec.bullets) {
        b.text = apply(b.text);
        for (auto& s : b.sub) s = apply(s);
      }
    }
  }

  bool operator==(const NoteOutput&) const = default;
};

// Column writers: compact JSON array texts, "[]" for an empty list. They never fail.
std::string texts_json(const std::vector<std::string>& texts);
std::string action_items_json(const std::vector<ActionItem>& items);
std::string highlights_json(const std::vector<Highlight>& items);
std::string sections_json(const std::vector<Section>& items);
std::string sources_json(const std::vector<Source>& items);

// Lenient column readers: the empty list when the text is not such an array.
std::vector<std::string> json_texts(std::string_view text);
std::vector<ActionItem> json_action_items(std::string_view text);

// Strict column reader of a list of texts.
std::expected<std::vector<std::string>, std::string> texts_from_json(std::string_view text);

}  // namespace quill::store
