// A cloud client and a sign-in state on the fake cloud, and the session a completed sign-in
// leaves: the set-up every test that calls the cloud as a signed-in user starts from.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "cloud/api.h"
#include "cloud/auth.h"
#include "cloud/secrets.h"
#include "support/fake_cloud.h"
#include "support/fake_cloud_auth.h"
#include "util/clock.h"

namespace quill::test {

// The API client of the fake cloud, with Cloud switched on.
inline cloud::Api fake_cloud_api(const FakeCloud& fake) {
  auto api = *cloud::Api::with({fake.base_url(), "", true});
  api.swap_cloud(true);
  return api;
}

// A sign-in state's settings on the fake cloud: credentials in memory, an older version's token
// file looked for in `data_dir`, times from `clock` (the system clock when null).
inline cloud::AuthConfig fake_auth_config(const FakeCloud& fake,
                                          const std::filesystem::path& data_dir,
                                          util::Clock* clock = nullptr) {
  cloud::AuthConfig c;
  c.endpoint = fake.base_url() + "/";
  c.hosted_base = fake.base_url();
  c.client_id = "test-client";
  c.redirect_uri = "https://app.example/signed-in";
  c.data_dir = data_dir;
  c.secrets = std::make_shared<cloud::MemorySecrets>();
  c.clock = clock;
  c.allow_loopback_http = true;
  return c;
}

// Signs `email` in on `auth` as a completed sign-in does (the user known to `identity`, a
// refresh token it issued, an hour to run); the tokens, whose ID token the cloud's routes may
// require.
inline cloud::AuthTokens sign_in(cloud::AuthState& auth, FakeIdentity& identity,
                                 const std::string& email = "ada@example.com",
                                 const std::string& name = "Ada") {
  identity.add_user(email, true, name);
  cloud::AuthTokens t;
  t.id_token = FakeIdentity::make_id_token("sub-" + email, email, name);
  t.access_token = "access";
  t.refresh_token = identity.issue_refresh_token(email);
  t.expires_at = auth.now_unix() + 3600;
  if (!auth.adopt(t)) throw std::runtime_error("the fake sign-in was refused");
  return t;
}

}  // namespace quill::test
