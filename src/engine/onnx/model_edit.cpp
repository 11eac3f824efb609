/*
 * Rewrites the encoded bytes of an ONNX model so that one graph input becomes an initializer with
 * a fixed value. A Reader walks a message field by field and hands out views into the caller's
 * buffer, while the put functions append newly encoded pieces to a string. fix_int64_input copies
 * the fields it does not change through Field::whole and encodes the graph anew, since its length
 * prefix depends on its content. No state outlives a call, and the views hold only as long as the
 * model's bytes do.
 */
#include "engine/onnx/model_edit.h"

#include <optional>
#include <vector>

namespace quill::engine::onnx {
namespace {

// Field numbers of the ONNX messages involved.
constexpr std::uint32_t MODEL_GRAPH = 7;
constexpr std::uint32_t GRAPH_INITIALIZER = 5;
constexpr std::uint32_t GRAPH_INPUT = 11;
constexpr std::uint32_t VALUE_INFO_NAME = 1;
constexpr std::uint32_t VALUE_INFO_TYPE = 2;
constexpr std::uint32_t TYPE_TENSOR = 1;
constexpr std::uint32_t TENSOR_TYPE_ELEM = 1;
constexpr std::uint32_t TENSOR_TYPE_SHAPE = 2;
constexpr std::uint32_t SHAPE_DIM = 1;
constexpr std::uint32_t DIM_VALUE = 1;
constexpr std::uint32_t TENSOR_DIMS = 1;
constexpr std::uint32_t TENSOR_DATA_TYPE = 2;
constexpr std::uint32_t TENSOR_INT64_DATA = 7;
constexpr std::uint32_t TENSOR_NAME = 8;
// The element type code of 64-bit integers, not a field number: it is compared with the input's
// type and written as the constant's.
constexpr std::int64_t INT64 = 7;

// Protobuf wire types, the low three bits of a field's key. Any other value, such as the old group
// markers 3 and 4, makes Reader fail.
constexpr int VARINT = 0;
constexpr int FIXED64 = 1;
constexpr int LENGTH = 2;
constexpr int FIXED32 = 5;

// One decoded field. Which of value and bytes is filled depends on wire; a fixed-size field fills
// neither and is reachable only through whole.
struct Field {
  std::uint32_t number = 0;
  int wire = 0;
  std::uint64_t value = 0;    // varint fields
  std::string_view bytes;     // length-delimited fields
  std::string_view whole;     // the field as it is encoded, key included
};

// Reads fields one by one; stops (with failed() set) at anything malformed.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool failed() const { return failed_; }

  // Gives nothing both at the end of the data and on an error, so a caller that must tell them
  // apart asks failed() after its loop.
  std::optional<Field> next() {
    if (pos_ >= data_.size() || failed_) return std::nullopt;
    const std::size_t start = pos_;
    auto key = varint();
    if (!key) return fail();
    Field f;
    // A key byte of 0x3a (58) gives number 58 >> 3 = 7 and wire type 58 & 7 = 2, which is the
    // model's graph.
    f.number = static_cast<std::uint32_t>(*key >> 3);
    f.wire = static_cast<int>(*key & 7);
    switch (f.wire) {
      case VARINT: {
        auto v = varint();
        if (!v) return fail();
        f.value = *v;
        break;
      }
      case FIXED64:
        if (data_.size() - pos_ < 8) return fail();
        pos_ += 8;
        break;
      case FIXED32:
        if (data_.size() - pos_ < 4) return fail();
        pos_ += 4;
        break;
      case LENGTH: {
        auto n = varint();
        // Compares with the bytes that remain instead of adding n to pos_, since a huge n could
        // wrap the sum around. pos_ never exceeds the size, so the subtraction cannot wrap.
        if (!n || *n > data_.size() - pos_) return fail();
        f.bytes = data_.substr(pos_, static_cast<std::size_t>(*n));
        pos_ += static_cast<std::size_t>(*n);
        break;
      }
      default:
        return fail();
    }
    f.whole = data_.substr(start, pos_ - start);
    return f;
  }

 private:
  // Reads seven bits a byte, lowest group first, until a byte without the high bit: 0xAC 0x02
  // gives 44 + (2 << 7) = 300. Data that ends early, or a tenth byte that still continues, gives
  // nothing.
  std::optional<std::uint64_t> varint() {
    std::uint64_t out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= data_.size()) return std::nullopt;
      const auto byte = static_cast<unsigned char>(data_[pos_++]);
      out |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return out;
    }
    return std::nullopt;
  }
  std::optional<Field> fail() {
    failed_ = true;
    return std::nullopt;
  }

  std::string_view data_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

// The reverse of Reader::varint: 16000 is written as 0x80 0x7D. Zero still takes one byte.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void put_key(std::string& out, std::uint32_t number, int wire) {
  put_varint(out, (static_cast<std::uint64_t>(number) << 3) | static_cast<std::uint64_t>(wire));
}

void put_bytes(std::string& out, std::uint32_t number, std::string_view bytes) {
  put_key(out, number, LENGTH);
  put_varint(out, bytes.size());
  out.append(bytes);
}

// The first length-delimited field `number` of a message, if any.
std::optional<std::string_view> sub_message(std::string_view message, std::uint32_t number) {
  // The search ends at the first match, so what follows it is not examined.
  Reader r(message);
  while (auto f = r.next())
    if (f->number == number && f->wire == LENGTH) return f->bytes;
  return std::nullopt;
}

struct InputType {
  std::int64_t elem_type = 0;
  std::vector<std::int64_t> dims;  // -1 for a dimension without a fixed size
};

// Descends from the input's description to its type and then its tensor type. A missing shape
// leaves dims empty, the same as a scalar.
std::optional<InputType> tensor_type(std::string_view value_info) {
  auto type = sub_message(value_info, VALUE_INFO_TYPE);
  if (!type) return std::nullopt;
  auto tensor = sub_message(*type, TYPE_TENSOR);
  if (!tensor) return std::nullopt;
  InputType out;
  Reader r(*tensor);
  std::optional<std::string_view> shape;
  while (auto f = r.next()) {
    if (f->number == TENSOR_TYPE_ELEM && f->wire == VARINT)
      out.elem_type = static_cast<std::int64_t>(f->value);
    if (f->number == TENSOR_TYPE_SHAPE && f->wire == LENGTH) shape = f->bytes;
  }
  if (r.failed()) return std::nullopt;
  if (shape) {
    Reader dims(*shape);
    while (auto d = dims.next()) {
      if (d->number != SHAPE_DIM || d->wire != LENGTH) continue;
      // A dimension given by name, or not at all, has no value field and keeps the -1.
      std::int64_t size = -1;
      Reader dim(d->bytes);
      while (auto v = dim.next())
        if (v->number == DIM_VALUE && v->wire == VARINT) size = static_cast<std::int64_t>(v->value);
      out.dims.push_back(size);
    }
    if (dims.failed()) return std::nullopt;
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> fix_int64_input(std::string_view model,
                                                        std::string_view name, std::int64_t value) {
  const std::string not_a_model = "not an ONNX model";
  std::string out;
  out.reserve(model.size() + 64);
  bool found = false;
  Reader top(model);
  bool had_graph = false;
  while (auto field = top.next()) {
    // Only the first graph field is edited; everything else at this level is copied byte for byte,
    // in its order.
    if (field->number != MODEL_GRAPH || field->wire != LENGTH || had_graph) {
      out.append(field->whole);
      continue;
    }
    had_graph = true;
    std::string graph;
    graph.reserve(field->bytes.size() + 64);
    Reader g(field->bytes);
    while (auto gf = g.next()) {
      if (gf->number == GRAPH_INPUT && gf->wire == LENGTH && !found) {
        auto input_name = sub_message(gf->bytes, VALUE_INFO_NAME);
        if (input_name && *input_name == name) {
          auto type = tensor_type(gf->bytes);
          if (!type || type->elem_type != INT64)
            return std::unexpected(std::string(name) + " is not a 64-bit integer input");
          // A dimension of -1 or 1 passes and becomes 1 in the constant, while [2] or [1,1] is
          // refused.
          if (type->dims.size() > 1 || (type->dims.size() == 1 && type->dims[0] > 1))
            return std::unexpected(std::string(name) + " holds more than one value");
          // The constant takes the input's shape: a scalar, or one value.
          std::string tensor;
          if (type->dims.size() == 1) {
            put_key(tensor, TENSOR_DIMS, VARINT);
            put_varint(tensor, 1);
          }
          put_key(tensor, TENSOR_DATA_TYPE, VARINT);
          put_varint(tensor, static_cast<std::uint64_t>(INT64));
          std::string data;
          // The value goes in as a packed list of one: 16000 becomes the bytes 0x80 0x7D behind a
          // length of 2. A negative value takes ten bytes, as protobuf's int64 does.
          put_varint(data, static_cast<std::uint64_t>(value));
          put_bytes(tensor, TENSOR_INT64_DATA, data);
          put_bytes(tensor, TENSOR_NAME, name);
          put_bytes(graph, GRAPH_INITIALIZER, tensor);
          found = true;
          continue;  // the input itself is dropped
        }
      }
      graph.append(gf->whole);
    }
    // The loop also ends on malformed data, so this check keeps a half-copied graph from being
    // written out.
    if (g.failed()) return std::unexpected(not_a_model);
    put_bytes(out, MODEL_GRAPH, graph);
  }
  // Empty input reads without an error, so it is had_graph that refuses it.
  if (top.failed() || !had_graph) return std::unexpected(not_a_model);
  if (!found) return std::unexpected("no input named " + std::string(name));
  return out;
}

}  // namespace quill::engine::onnx
