// Control of the fake hn_ family that unit tests link instead of the Linux one: the status it
// answers and a record of every call, notifications in the order they were posted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quill::native::fake {

struct Notification {
  std::string title;
  std::string body;
};

struct HnState {
  std::int32_t status = 2;  // what hn_status answers
  int setup_calls = 0;
  int status_calls = 0;
  int permission_requests = 0;
  std::vector<Notification> notifications;  // every hn_notify, oldest first
};

void reset_hn();
HnState hn_state();
void set_hn_status(std::int32_t status);

}  // namespace quill::native::fake
