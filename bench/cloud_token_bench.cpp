// The common case of AuthState::token (a fresh session: one shared lock, one comparison, one
// copy, and the "auth_token" line check) against a bare shared lock and copy of the same token.
#include <shared_mutex>

#include <benchmark/benchmark.h>

#include "cloud/auth.h"
#include "support/bench_ratio.h"
#include "util/crypto.h"
#include "util/log.h"

namespace {

using namespace quill;

std::string id_token() {
  // A token of realistic length: about 1 KiB.
  return "eyJhbGciOiJub25lIn0." +
         util::base64url_encode(
             std::string_view(R"({"sub":"u1","email":"ada@example.com","name":"Ada","pad":")" +
                              std::string(700, 'x') + "\"}")) +
         ".c2ln";
}

void BM_TokenFastPath(benchmark::State& state) {
  cloud::AuthConfig config;
  config.endpoint = "https://idp.invalid/";
  config.hosted_base = "https://auth.invalid";
  auto auth = std::make_unique<cloud::AuthState>(config);
  cloud::AuthTokens tokens{id_token(), "access", "refresh", auth->now_unix() + 3600 * 24};
  if (!auth->adopt(tokens)) {
    state.SkipWithError("could not adopt the session");
    return;
  }
  util::LogCapture quiet(spdlog::level::warn);  // the perf line check stays, the writing goes
  std::shared_mutex mutex;
  std::optional<cloud::AuthTokens> slot = tokens;
  test::ratio_against_baseline(
      state,
      [&] {
        std::shared_lock lock(mutex);
        std::string copy = slot->id_token;
        benchmark::DoNotOptimize(copy);
      },
      [&] {
        auto t = auth->token();
        benchmark::DoNotOptimize(t);
      });
}
BENCHMARK(BM_TokenFastPath);

}  // namespace
