#include "store/notes_output.h"

#include <limits>

namespace quill::store {

namespace {

using Status = std::expected<void, std::string>;

// Walks the object's entries in document order, so that a mistyped value is reported before a
// missing field, the way a streaming reader would see them.
template <class Fn>
Status each_entry(const Json& object, Fn&& fn) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (auto r = fn(it.key(), it.value()); !r) return r;
  }
  return {};
}

template <class T>
Status read_into(const Json& v, T& out) {
  auto r = util::value_as<T>(v);
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return {};
}

template <class T>
Status read_list(const Json& v, std::vector<T>& out) {
  if (!v.is_array()) return std::unexpected(util::invalid_type(v, "a sequence"));
  std::vector<T> items;
  items.reserve(v.size());
  for (const auto& element : v) {
    auto item = T::from_json(element);
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
  out = std::move(items);
  return {};
}

template <class T>
std::string list_json(const std::vector<T>& items) {
  Json array = Json::array();
  for (const auto& item : items) array.push_back(item.to_json());
  return util::to_compact(array);
}

template <class T>
std::expected<std::vector<T>, std::string> parse_list(std::string_view text) {
  auto parsed = util::parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  std::vector<T> out;
  if (auto r = read_list(*parsed, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace

Json ActionItem::to_json() const {
  Json j = Json::object();
  j["text"] = text;
  j["owner"] = owner;
  if (due) j["due"] = *due;
  if (at_ms) j["at_ms"] = *at_ms;
  return j;
}

std::expected<ActionItem, std::string> ActionItem::from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected(util::invalid_type(value, "struct ActionItem"));
  ActionItem item;
  bool has_text = false, has_owner = false;
  auto r = each_entry(value, [&](const std::string& key, const Json& v) -> Status {
    if (key == "text") {
      has_text = true;
      return read_into(v, item.text);
    }
    if (key == "owner") {
      has_owner = true;
      return read_into(v, item.owner);
    }
    if (key == "due") {
      if (v.is_null()) return {};
      std::string due;
      if (auto s = read_into(v, due); !s) return s;
      item.due = std::move(due);
      return {};
    }
    if (key == "at_ms") {
      // Lenient on purpose: a time the service wrote oddly is dropped, the item is kept.
      if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          item.at_ms = static_cast<std::int64_t>(u);
      } else if (v.is_number_integer()) {
        item.at_ms = v.get<std::int64_t>();
      }
      return {};
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
  if (!has_text) return std::unexpected(util::StrictObject::missing_field("text"));
  if (!has_owner) return std::unexpected(util::StrictObject::missing_field("owner"));
  return item;
}

std::expected<std::vector<ActionItem>, std::string> ActionItem::list_from_json(
    std::string_view text) {
  return parse_list<ActionItem>(text);
}

Json Highlight::to_json() const {
  Json j = Json::object();
  j["at_ms"] = at_ms;
  j["text"] = text;
  return j;
}

std::expected<Highlight, std::string> Highlight::from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected(util::invalid_type(value, "struct Highlight"));
  Highlight h;
  bool has_at = false, has_text = false;
  auto r = each_entry(value, [&](const std::string& key, const Json& v) -> Status {
    if (key == "at_ms") {
      has_at = true;
      return read_into(v, h.at_ms);
    }
    if (key == "text") {
      has_text = true;
      return read_into(v, h.text);
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
  if (!has_at) return std::unexpected(util::StrictObject::missing_field("at_ms"));
  if (!has_text) return std::unexpected(util::StrictObject::missing_field("text"));
  return h;
}

std::vector<Highlight> Highlight::list_from_json(std::string_view text) {
  auto r = parse_list<Highlight>(text);
  return r ? std::move(*r) : std::vector<Highlight>{};
}

Json Bullet::to_json() const {
  Json j = Json::object();
  j["text"] = text;
  j["sub"] = sub;
  return j;
}

std::expected<Bullet, std::string> Bullet::from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected(util::invalid_type(value, "struct Bullet"));
  Bullet b;
  bool has_text = false;
  auto r = each_entry(value, [&](const std::string& key, const Json& v) -> Status {
    if (key == "text") {
      has_text = true;
      return read_into(v, b.text);
    }
    if (key == "sub") return read_into(v, b.sub);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  if (!has_text) return std::unexpected(util::StrictObject::missing_field("text"));
  return b;
}

Json Section::to_json() const {
  Json j = Json::object();
  j["heading"] = heading;
  Json list = Json::array();
  for (const auto& b : bullets) list.push_back(b.to_json());
  j["bullets"] = std::move(list);
  return j;
}

std::expected<Section, std::string> Section::from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected(util::invalid_type(value, "struct Section"));
  Section s;
  bool has_heading = false, has_bullets = false;
  auto r = each_entry(value, [&](const std::string& key, const Json& v) -> Status {
    if (key == "heading") {
      has_heading = true;
      return read_into(v, s.heading);
    }
    if (key == "bullets") {
      has_bullets = true;
      return read_list(v, s.bullets);
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
  if (!has_heading) return std::unexpected(util::StrictObject::missing_field("heading"));
  if (!has_bullets) return std::unexpected(util::StrictObject::missing_field("bullets"));
  return s;
}

std::vector<Section> Section::list_from_json(std::string_view text) {
  auto r = parse_list<Section>(text);
  return r ? std::move(*r) : std::vector<Section>{};
}

Json Source::to_json() const {
  Json j = Json::object();
  j["source"] = source;
  j["page"] = page ? Json(*page) : Json(nullptr);
  return j;
}

std::expected<Source, std::string> Source::from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected(util::invalid_type(value, "struct Source"));
  Source s;
  bool has_source = false;
  auto r = each_entry(value, [&](const std::string& key, const Json& v) -> Status {
    if (key == "source") {
      has_source = true;
      return read_into(v, s.source);
    }
    if (key == "page") {
      if (v.is_null()) return {};
      std::uint32_t page = 0;
      if (auto st = read_into(v, page); !st) return st;
      s.page = page;
      return {};
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
  if (!has_source) return std::unexpected(util::StrictObject::missing_field("source"));
  return s;
}

std::vector<Source> Source::list_from_json(std::string_view text) {
  auto r = parse_list<Source>(text);
  return r ? std::move(*r) : std::vector<Source>{};
}

Json NoteOutput::serialize() const {
  Json j = Json::object();
  j["title"] = title;
  j["type"] = type;
  j["summary"] = summary;
  j["decisions"] = decisions;
  Json items = Json::array();
  for (const auto& a : action_items) items.push_back(a.to_json());
  j["action_items"] = std::move(items);
  j["open_questions"] = open_questions;
  Json hl = Json::array();
  for (const auto& h : highlights) hl.push_back(h.to_json());
  j["highlights"] = std::move(hl);
  if (overview) j["overview"] = *overview;
  if (!sections.empty()) {
    Json secs = Json::array();
    for (const auto& s : sections) secs.push_back(s.to_json());
    j["sections"] = std::move(secs);
  }
  return j;
}

std::expected<NoteOutput, std::string> NoteOutput::deserialize(const Json& object) {
  if (!object.is_object()) return std::unexpected(util::invalid_type(object, "struct NoteOutput"));
  NoteOutput out;
  enum : unsigned {
    TITLE = 1,
    TYPE = 2,
    SUMMARY = 4,
    DECISIONS = 8,
    ACTIONS = 16,
    QUESTIONS = 32,
    HIGHLIGHTS = 64
  };
  unsigned seen = 0;
  auto r = each_entry(object, [&](const std::string& key, const Json& v) -> Status {
    if (key == "title") return seen |= TITLE, read_into(v, out.title);
    if (key == "type") return seen |= TYPE, read_into(v, out.type);
    if (key == "summary") return seen |= SUMMARY, read_into(v, out.summary);
    if (key == "decisions") return seen |= DECISIONS, read_into(v, out.decisions);
    if (key == "action_items") return seen |= ACTIONS, read_list(v, out.action_items);
    if (key == "open_questions") return seen |= QUESTIONS, read_into(v, out.open_questions);
    if (key == "highlights") return seen |= HIGHLIGHTS, read_list(v, out.highlights);
    if (key == "overview") {
      if (v.is_null()) return {};
      std::string overview;
      if (auto s = read_into(v, overview); !s) return s;
      out.overview = std::move(overview);
      return {};
    }
    if (key == "sections") return read_list(v, out.sections);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  static constexpr std::pair<unsigned, const char*> REQUIRED[] = {
      {TITLE, "title"},          {TYPE, "type"},
      {SUMMARY, "summary"},      {DECISIONS, "decisions"},
      {ACTIONS, "action_items"}, {QUESTIONS, "open_questions"},
      {HIGHLIGHTS, "highlights"}};
  for (auto [bit, name] : REQUIRED)
    if (!(seen & bit)) return std::unexpected(util::StrictObject::missing_field(name));
  return out;
}

std::expected<NoteOutput, std::string> NoteOutput::parse(std::string_view text) {
  auto parsed = util::parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  return deserialize(*parsed);
}

std::string texts_json(const std::vector<std::string>& texts) {
  return util::to_compact(Json(texts));
}
std::string action_items_json(const std::vector<ActionItem>& items) { return list_json(items); }
std::string highlights_json(const std::vector<Highlight>& items) { return list_json(items); }
std::string sections_json(const std::vector<Section>& items) { return list_json(items); }
std::string sources_json(const std::vector<Source>& items) { return list_json(items); }

std::expected<std::vector<std::string>, std::string> texts_from_json(std::string_view text) {
  auto parsed = util::parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  return util::value_as<std::vector<std::string>>(*parsed);
}

std::vector<std::string> json_texts(std::string_view text) {
  auto r = texts_from_json(text);
  return r ? std::move(*r) : std::vector<std::string>{};
}

std::vector<ActionItem> json_action_items(std::string_view text) {
  auto r = ActionItem::list_from_json(text);
  return r ? std::move(*r) : std::vector<ActionItem>{};
}

}  // namespace quill::store
