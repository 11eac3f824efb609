// The notes reply: the meeting's notes at the top level of one object, plus "model" and the
// to-do suggestions "due" and "done". Every nested record may also come as an array of its values
// in declared order.
#include <array>
#include <string_view>

#include "ai/notes_finalize.h"

namespace quill::ai::notes_finalize {
namespace {

using util::Json;
using Status = std::expected<void, std::string>;

constexpr std::array<std::string_view, 4> ACTION_FIELDS = {"text", "owner", "due", "at_ms"};
constexpr std::array<std::string_view, 2> HIGHLIGHT_FIELDS = {"at_ms", "text"};
constexpr std::array<std::string_view, 2> SECTION_FIELDS = {"heading", "bullets"};
constexpr std::array<std::string_view, 2> BULLET_FIELDS = {"text", "sub"};
constexpr std::array<std::string_view, 4> DUE_FIELDS = {"id", "due", "reason", "at_ms"};
constexpr std::array<std::string_view, 3> DONE_FIELDS = {"id", "reason", "at_ms"};

// Turns the records of a list into their object form in place; a value that is not a list is
// left for the record reader to refuse.
Status objects_in(Json& list, std::span<const std::string_view> fields, std::string_view name,
                  const std::function<Status(Json&)>& inner = {}) {
  if (!list.is_array()) return {};
  for (auto& element : list) {
    auto object = util::record_object(std::move(element), fields, name);
    if (!object) return std::unexpected(object.error());
    element = std::move(*object);
    if (inner) {
      if (auto s = inner(element); !s) return s;
    }
  }
  return {};
}

// An optional time: absent, null or a signed 64-bit integer (the store's reader would drop a
// mistyped one silently; a reply that writes one is not trusted).
Status strict_time(const Json& record) {
  auto it = record.find("at_ms");
  if (it == record.end() || it->is_null()) return {};
  auto v = util::value_as<std::int64_t>(*it);
  if (!v) return std::unexpected(v.error());
  return {};
}

// The notes keys with every nested record in object form.
Status normalise_notes(Json& notes) {
  if (auto it = notes.find("action_items"); it != notes.end()) {
    if (auto s = objects_in(*it, ACTION_FIELDS, "struct ActionItem", strict_time); !s) return s;
  }
  if (auto it = notes.find("highlights"); it != notes.end()) {
    if (auto s = objects_in(*it, HIGHLIGHT_FIELDS, "struct Highlight"); !s) return s;
  }
  if (auto it = notes.find("sections"); it != notes.end()) {
    auto bullets = [](Json& section) -> Status {
      auto b = section.find("bullets");
      if (b == section.end()) return {};
      return objects_in(*b, BULLET_FIELDS, "struct Bullet");
    };
    if (auto s = objects_in(*it, SECTION_FIELDS, "struct Section", bullets); !s) return s;
  }
  return {};
}

std::expected<Due, std::string> read_due(const Json& value) {
  auto o = util::StrictObject::from_record(value, DUE_FIELDS, "struct Due");
  if (!o) return std::unexpected(o.error());
  Due d;
  auto id = o->require<std::int64_t>("id");
  if (!id) return std::unexpected(id.error());
  auto due = o->require<std::string>("due");
  if (!due) return std::unexpected(due.error());
  auto reason = o->require<std::string>("reason");
  if (!reason) return std::unexpected(reason.error());
  auto at = o->optional<std::int64_t>("at_ms");
  if (!at) return std::unexpected(at.error());
  return Due{*id, std::move(*due), std::move(*reason), *at};
}

std::expected<Done, std::string> read_done(const Json& value) {
  auto o = util::StrictObject::from_record(value, DONE_FIELDS, "struct Done");
  if (!o) return std::unexpected(o.error());
  auto id = o->require<std::int64_t>("id");
  if (!id) return std::unexpected(id.error());
  auto reason = o->require<std::string>("reason");
  if (!reason) return std::unexpected(reason.error());
  auto at = o->optional<std::int64_t>("at_ms");
  if (!at) return std::unexpected(at.error());
  return Done{*id, std::move(*reason), *at};
}

template <class T>
Status read_suggestions(const Json* value, std::vector<T>& out,
                        std::expected<T, std::string> (*read_one)(const Json&)) {
  // Missing means none; null is refused like any other non-list.
  if (!value) return {};
  if (!value->is_array()) return std::unexpected(util::invalid_type(*value, "a sequence"));
  for (const auto& element : *value) {
    auto item = read_one(element);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return {};
}

}  // namespace

std::expected<Generated, std::string> Generated::read(std::string_view body) {
  // Refuses repeated keys at any depth and anything after the object.
  auto parsed = util::parse_strict(body);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected(util::invalid_type(*parsed, "struct Generated"));

  Generated out;
  Json notes = Json::object();
  const Json* due = nullptr;
  const Json* done = nullptr;
  bool has_model = false;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    const auto& key = it.key();
    if (key == "model") {
      auto model = util::value_as<std::string>(it.value());
      if (!model) return std::unexpected(model.error());
      out.model = std::move(*model);
      has_model = true;
    } else if (key == "due") {
      due = &it.value();
    } else if (key == "done") {
      done = &it.value();
    } else {
      notes[key] = it.value();
    }
  }
  if (auto s = read_suggestions(due, out.due, &read_due); !s) return std::unexpected(s.error());
  if (auto s = read_suggestions(done, out.done, &read_done); !s) return std::unexpected(s.error());
  if (auto s = normalise_notes(notes); !s) return std::unexpected(s.error());
  auto output = store::NoteOutput::deserialize(notes);
  if (!output) return std::unexpected(output.error());
  out.notes = std::move(*output);
  if (!has_model) return std::unexpected(util::StrictObject::missing_field("model"));
  return out;
}

}  // namespace quill::ai::notes_finalize
