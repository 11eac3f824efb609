/*
 * Gives each PolishFailure its fixed wording; the return after the switch covers a value outside
 * the enumerators.
 */
#include "dictation/os.h"

namespace quill::dictation {

std::string_view polish_failure_text(PolishFailure failure) {
  switch (failure) {
    case PolishFailure::failed:
      return "failed";
    case PolishFailure::cloud_disabled:
      return "Cloud is disabled";
    case PolishFailure::timed_out:
      return "timed out";
  }
  return "failed";
}

}  // namespace quill::dictation
