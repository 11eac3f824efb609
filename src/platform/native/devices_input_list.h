// The microphones dc_inputs reports, gathered into a list (for tests).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/native/devices.h"

namespace quill::test {

struct Input {
  std::string name;
  std::uint32_t transport;
  bool is_default;
  bool builtin;
};

inline std::vector<Input> inputs() {
  std::vector<Input> out;
  dc_inputs(
      [](void* ctx, const char* name, std::uint32_t transport, bool is_default, bool builtin) {
        static_cast<std::vector<Input>*>(ctx)->push_back({name, transport, is_default, builtin});
      },
      &out);
  return out;
}

}  // namespace quill::test
