// A signed-in headless application on the fake cloud whose polish route answers with `answer`
// (given the text sent; it may take its time), for tests and benchmarks that polish through the
// real request.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cloud/api.h"
#include "cloud/auth.h"
#include "shell/headless.h"
#include "support/fake_cloud.h"
#include "support/fake_cloud_auth.h"
#include "support/temp_dir.h"

namespace quill::dictation {

struct PolishCloud {
  explicit PolishCloud(std::function<std::string(std::string_view text)> answer);

  test::FakeCloud fake;
  test::FakeIdentity identity{fake};
  test::TempDir dir;
  cloud::Api api;
  std::shared_ptr<cloud::AuthState> auth;
  std::unique_ptr<shell::HeadlessApp> app;
};

}  // namespace quill::dictation
