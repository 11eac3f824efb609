// The shared set-up of the cloud tests: one fake cloud with the sign-in and API routes, an API
// client and a sign-in state pointed at it, an in-memory credential store and a fake clock.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "cloud/api.h"
#include "cloud/auth.h"
#include "support/fake_cloud.h"
#include "support/fake_cloud_api.h"
#include "support/fake_cloud_auth.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace quill::cloud::testing {

// A scripted reply of the fake cloud.
inline test::FakeCloud::Scripted reply(
    int status, std::string body, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  test::FakeCloud::Scripted r;
  r.status = status;
  r.body = std::move(body);
  r.delay = delay;
  return r;
}

class CloudTest : public ::testing::Test {
 protected:
  CloudTest() : api(*Api::with({cloud.base_url(), "", true})) {
    api.swap_cloud(true);
    auth = std::make_unique<AuthState>(config());
  }

  AuthConfig config() {
    AuthConfig c;
    c.endpoint = cloud.base_url() + "/";
    c.hosted_base = cloud.base_url();
    c.client_id = "test-client";
    c.redirect_uri = "https://app.example/signed-in";
    c.data_dir = dir.path();
    c.secrets = secrets;
    c.clock = &clock;
    c.allow_loopback_http = true;
    return c;
  }

  // A signed-in session as a completed sign-in leaves it.
  AuthTokens signed_in(const std::string& email, std::int64_t expires_in = 3600) {
    identity.add_user(email, true, "Ada");
    AuthTokens t;
    t.id_token = test::FakeIdentity::make_id_token("sub-" + email, email, "Ada");
    t.access_token = "access";
    t.refresh_token = identity.issue_refresh_token(email);
    t.expires_at = auth->now_unix() + expires_in;
    EXPECT_TRUE(auth->adopt(t).has_value());
    return t;
  }

  test::FakeCloud cloud;
  test::FakeIdentity identity{cloud};
  test::FakeApi routes{cloud};
  test::TempDir dir;
  std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();
  util::FakeClock clock;
  Api api;
  std::unique_ptr<AuthState> auth;
};

}  // namespace quill::cloud::testing
