/*
 * Turns a note's structured output into JSON and back. Each object reader walks the entries into a
 * local value, passes over unknown keys and returns the value once the required fields were seen;
 * otherwise it returns an error text. On top of these sit the list functions for JSON text, some
 * handing the error on and others giving an empty list. The two readers at the end take texts and
 * action items from parser events instead, and have to be changed together with the tree readers
 * they mirror.
 */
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
  // `out` is written only after the conversion succeeded, so a failure leaves the caller's value
  // as it was.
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
  // Elements gather in a local list first, so one bad element refuses the whole list and leaves
  // `out` untouched.
  out = std::move(items);
  return {};
}

template <class T>
std::string list_json(const std::vector<T>& items) {
  // Starts as an explicit array, because a default Json is null and an empty list would then be
  // written as "null" in place of "[]".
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
  // An unset value leaves its key out, which from_json reads back as unset.
  if (due) j["due"] = *due;
  if (at_ms) j["at_ms"] = *at_ms;
  return j;
}

std::expected<ActionItem, std::string> ActionItem::from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected(util::invalid_type(value, "struct ActionItem"));
  ActionItem item;
  // The flags record that a key was present, not that its value was fit; a bad value has already
  // ended the walk with its own error by the time they are looked at.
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
        // Unsigned numbers have to be caught before the general integer branch, which is true of
        // them as well. 9223372036854775808, one above the int64 maximum, is dropped here instead
        // of turning into a negative time.
        auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          item.at_ms = static_cast<std::int64_t>(u);
      } else if (v.is_number_integer()) {
        item.at_ms = v.get<std::int64_t>();
      }
      // Fractions, strings, null and nested values come straight here, with `at_ms` unset and no
      // error.
      return {};
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
  if (!has_text) return std::unexpected(util::StrictObject::missing_field("text"));
  if (!has_owner) return std::unexpected(util::StrictObject::missing_field("owner"));
  return item;
}

// Hands the error to the caller, where json_action_items() below gives an empty list for the same
// text.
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
    // Here the time is required and has no lenient path, unlike the `at_ms` of an action item: a
    // value that doesn't convert fails the highlight and with it the list it is in.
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

// Broken JSON or a single bad entry empties the whole list; a caller can't tell that from a list
// stored empty.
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
  // An empty array passes, since the flag stands for the key and not for its content.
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
  // The key stays, with null, when there is no page, whereas ActionItem leaves unset keys out;
  // from_json takes both forms as unset.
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
  // Only the overview and the sections can be left out; the seven keys above are written even when
  // empty, because deserialize() refuses an object that lacks one.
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
  // One bit for each required key, so a single integer holds which were seen; all seven together
  // make 127.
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
    // The comma operator first sets the bit, then returns the status of the read, so the key
    // counts as seen even when its value is refused.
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
    // Optional like the overview, but a null is refused here, as read_list() accepts arrays only.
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

namespace {

// The lenient column readers run once per meeting whenever the list is shown, so they read the
// list straight from the parser's events instead of building the document first. They accept and
// refuse exactly what parse_strict() followed by the element readers does: the same parser with
// the same depth limit and NUL check, a key repeated in any object at any depth, a wrong type or
// a missing field. Any refusal makes the whole list empty, so no error text is kept.
class ListSaxBase {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool binary(binary_t&) { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }
};

// Accepts one flat array of strings: the handlers for other values, and for a second level of
// array, return false, which stops the parser.
class TextsSax : public ListSaxBase {
 public:
  std::vector<std::string> out;

  bool null() { return false; }
  bool boolean(bool) { return false; }
  bool number_integer(number_integer_t) { return false; }
  bool number_unsigned(number_unsigned_t) { return false; }
  bool number_float(number_float_t, const string_t&) { return false; }
  bool string(string_t& v) {
    if (!in_array_) return false;
    out.push_back(std::move(v));
    return true;
  }
  bool key(string_t&) { return false; }
  bool start_object(std::size_t) { return false; }
  bool end_object() { return false; }
  bool start_array(std::size_t) {
    if (in_array_) return false;
    in_array_ = true;
    return true;
  }
  bool end_array() { return true; }

 private:
  bool in_array_ = false;
};

// Builds the items as the parser reports them, steered by `depth_`: 0 before the outer array, 1
// inside it, 2 inside an item, and more within a value that is being ignored. In
// [{"text":"a","x":{"y":1}}] the 1 arrives at depth 3 and is passed over; the item is then refused
// at its closing brace for want of an owner.
class ActionItemsSax : public ListSaxBase {
 public:
  std::vector<ActionItem> out;

  bool null() {
    // Outside an item a null is refused, deeper than the item it is ignored. Within the item it is
    // allowed for a due date too, which scalar() would refuse.
    if (depth_ != 2) return depth_ > 2;
    return field_ == Field::at_ms || field_ == Field::due || field_ == Field::other;
  }
  bool boolean(bool) { return scalar(); }
  bool number_float(number_float_t, const string_t&) { return scalar(); }
  bool number_integer(number_integer_t v) {
    if (depth_ == 2 && field_ == Field::at_ms) item_.at_ms = v;
    return scalar();
  }
  bool number_unsigned(number_unsigned_t v) {
    // A number too large for int64 leaves the time unset but does not refuse the item, as in
    // ActionItem::from_json().
    if (depth_ == 2 && field_ == Field::at_ms &&
        v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      item_.at_ms = static_cast<std::int64_t>(v);
    return scalar();
  }
  bool string(string_t& v) {
    if (depth_ != 2) return depth_ > 2;
    switch (field_) {
      case Field::text:
        item_.text = std::move(v);
        return true;
      case Field::owner:
        item_.owner = std::move(v);
        return true;
      case Field::due:
        item_.due = std::move(v);
        return true;
      default:
        return true;
    }
  }
  bool key(string_t& k) {
    if (depth_ > 2) return nested_key(k);
    Field f = Field::other;
    unsigned bit = 0;
    if (k == "text") f = Field::text, bit = 1;
    else if (k == "owner") f = Field::owner, bit = 2;
    else if (k == "due") f = Field::due, bit = 4;
    else if (k == "at_ms") f = Field::at_ms, bit = 8;
    if (bit) {
      // Repeats have to be caught by hand, as the parser reports keys without comparing them:
      // known keys by their bit, others by a search through the list.
      if (seen_ & bit) return false;
      seen_ |= bit;
    } else {
      for (const auto& other : other_keys_)
        if (other == k) return false;
      other_keys_.push_back(k);
    }
    // Tells the next value event which field it belongs to.
    field_ = f;
    return true;
  }
  bool start_object(std::size_t) {
    switch (depth_) {
      case 0:
        return false;
      case 1:
        // Item, seen bits and unknown keys start afresh, or a field missing from this item would
        // be taken as present from the last one.
        item_ = ActionItem{};
        seen_ = 0;
        other_keys_.clear();
        break;
      case 2:
        // An object can stand only where the value is ignored; "text", "owner" and "due" refuse
        // it. It then falls through to be tracked for its own keys.
        if (!ignored_value()) return false;
        [[fallthrough]];
      default:
        nested_.push_back({true, {}});
    }
    ++depth_;
    return true;
  }
  bool end_object() {
    // The old depth is compared: 3 or more closes an ignored object, 2 closes the item itself,
    // which must have had both text and owner (bits 1 and 2).
    if (depth_-- > 2) {
      nested_.pop_back();
      return true;
    }
    if (!(seen_ & 1) || !(seen_ & 2)) return false;
    out.push_back(std::move(item_));
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 1) return false;
    if (depth_ == 2 && !ignored_value()) return false;
    // Arrays are tracked too, though they have no keys, so that each closing bracket beyond the
    // item takes off its own entry; the outer array, opened at depth 0, is not tracked.
    if (depth_ >= 2) nested_.push_back({false, {}});
    ++depth_;
    return true;
  }
  bool end_array() {
    if (depth_-- > 2) nested_.pop_back();
    return true;
  }

 private:
  enum class Field { text, owner, due, at_ms, other };
  struct Nested {
    bool object;
    std::vector<std::string> keys;
  };

  // A value that is neither a string nor allowed as one of the item's fields: only where the
  // field is ignored.
  bool scalar() const {
    if (depth_ != 2) return depth_ > 2;
    return field_ == Field::at_ms || field_ == Field::other;
  }
  bool ignored_value() const { return field_ == Field::at_ms || field_ == Field::other; }
  bool nested_key(const std::string& k) {
    // When a key arrives the innermost open container is its object, so the last entry is the
    // right one. The same key in two separate objects is no repeat.
    auto& keys = nested_.back().keys;
    for (const auto& other : keys)
      if (other == k) return false;
    keys.push_back(k);
    return true;
  }

  int depth_ = 0;
  Field field_ = Field::other;
  unsigned seen_ = 0;
  ActionItem item_;
  std::vector<std::string> other_keys_;
  std::vector<Nested> nested_;
};

}  // namespace

std::vector<std::string> json_texts(std::string_view text) {
  TextsSax sax;
  // The list counts only when the parser reached the end; texts gathered before a refusal are
  // thrown away with the handler.
  if (util::sax_parse_limited<Json>(text, sax) != util::SaxEnd::done) return {};
  return std::move(sax.out);
}

std::vector<ActionItem> json_action_items(std::string_view text) {
  ActionItemsSax sax;
  if (util::sax_parse_limited<Json>(text, sax) != util::SaxEnd::done) return {};
  return std::move(sax.out);
}

}  // namespace quill::store
