// Control of the fake hl_ family that unit tests link instead of the Linux one: the status it
// answers, the result of a change (with its error text) and a record of the calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quill::native::fake {

struct HlState {
  std::int32_t status = 0;
  // What the next hl_login_set answers: success (and the status follows the request) or this
  // error text. `status_after_failure` sets the status a failed change leaves, when given.
  std::optional<std::string> set_error;
  std::optional<std::int32_t> status_after_failure;
  std::vector<bool> set_calls;
  int open_calls = 0;
};

void reset_hl();
HlState hl_state();
void set_hl_state(HlState state);

}  // namespace quill::native::fake
