#pragma once

#include "support/fake_cloud.h"

namespace quill::test {

// The cloud API's app-error reports on the fake cloud: POST "/v1/app/errors" is accepted with
// 204. The fake cloud records each request with its headers and body.
class FakeAppErrors {
 public:
  explicit FakeAppErrors(FakeCloud& cloud);
};

}  // namespace quill::test
