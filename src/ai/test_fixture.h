// The shared set-up of the AI tests: the fake cloud with its AI and sign-in routes, an API client
// pointed at it, a signed-in user, a meeting store in memory and a headless application whose
// state registry holds them all, with a fake clock for the rate-limit wait.
#pragma once

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ai/notes_finalize.h"
#include "cloud/api.h"
#include "cloud/auth.h"
#include "shell/headless.h"
#include "store/notes_store.h"
#include "store/shared_store.h"
#include "support/fake_cloud.h"
#include "support/fake_cloud_ai.h"
#include "support/fake_cloud_auth.h"
#include "support/signed_in_cloud.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/log.h"

namespace quill::ai::testing {

// The routes the AI requests go to.
inline constexpr const char* ASK = "/v1/notes/ask";
inline constexpr const char* FINALIZE = "/v1/notes/finalize";

// Dates in these tests are local dates of a pinned zone.
inline void pin_zone(const char* tz = "UTC") {
  setenv("TZ", tz, 1);
  tzset();
}

class AiTest : public ::testing::Test {
 protected:
  AiTest() : api(test::fake_cloud_api(fake)) {
    pin_zone();
    settings.timeout = std::chrono::seconds(10);
    settings.clock = &clock;
    // The rate-limit wait moves the fake clock at once.
    clock.set_auto_advance(true);

    shell::HeadlessBuilder builder;
    auto built = builder.build_headless(shell::Context{});
    EXPECT_TRUE(built.has_value());
    app = std::move(*built);
    app->manage(std::make_shared<cloud::Api>(api));
    auth = std::make_shared<cloud::AuthState>(auth_config());
    app->manage(auth);
    app->manage(std::make_shared<CallSettings>(settings));
    auto opened = store::NotesStore::open(":memory:");
    EXPECT_TRUE(opened.has_value());
    notes = store::make_shared_store(std::move(*opened));
    app->manage(notes);
  }

  cloud::AuthConfig auth_config() { return test::fake_auth_config(fake, dir.path(), &clock); }

  // Signs a user in and has the AI routes require that user's token, which it returns.
  std::string sign_in() {
    const auto t = test::sign_in(*auth, identity);
    routes.require_token(t.id_token);
    return t.id_token;
  }

  // A Backend with a fixed token that the AI routes require.
  notes_finalize::Backend make_backend(std::string token = "tok-abc123") {
    routes.require_token(token);
    return notes_finalize::Backend(api, std::move(token), settings);
  }

  // Keeps every later event of that name.
  void capture(const std::string& name) {
    app->listen(name, [this, name](const util::Json& payload) {
      std::lock_guard lock(events_mutex);
      events.emplace_back(name, payload);
    });
  }
  std::size_t event_count(const std::string& name) {
    std::lock_guard lock(events_mutex);
    std::size_t n = 0;
    for (const auto& e : events) n += e.first == name;
    return n;
  }

  template <class F>
  auto with_store(F&& f) {
    return notes->with(std::forward<F>(f));
  }

  test::FakeCloud fake;
  test::FakeIdentity identity{fake};
  test::FakeAi routes{fake};
  test::TempDir dir;
  util::FakeClock clock;
  cloud::Api api;
  CallSettings settings;
  std::shared_ptr<cloud::AuthState> auth;
  std::unique_ptr<shell::HeadlessApp> app;
  NotesStoreHandle notes;
  std::mutex events_mutex;
  std::vector<std::pair<std::string, util::Json>> events;
};

}  // namespace quill::ai::testing
