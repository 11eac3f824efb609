// The strict record reader: repeated and missing fields, types and ranges, at any depth.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quill::util;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto object = parse_strict_object(text, "struct Record");
  if (!object) return 0;
  (void)object->require<std::string>("title");
  (void)object->optional<std::uint32_t>("count");
  (void)object->optional<std::int8_t>("small");
  (void)object->or_default<std::vector<std::string>>("tags", {});
  (void)object->optional<double>("ratio");
  (void)object->require<bool>("on");
  if (auto nested = object->optional<Json>("nested"); nested && *nested) {
    if (auto inner = StrictObject::from_json(**nested, "struct Nested"))
      (void)inner->require<std::vector<std::uint64_t>>("ids");
  }
  // What was accepted writes out and reads back as the same value.
  auto again = parse_strict(to_compact(object->json()));
  if (!again || *again != object->json()) std::abort();
  return 0;
}
