// The end-of-dictation polish wait for a long dictation (600 words, about four minutes of
// speech): with the batches sent while the user spoke, the finish waits only for the words after
// the last batch; without them it waits for one request carrying the whole text. Both go through
// the real polish request on the fake cloud, whose answer takes 50 ms plus 1 ms for every
// 10 bytes of text. The whole-text request is the baseline, measured in the same run.
#include <benchmark/benchmark.h>

#include <thread>

#include <fmt/format.h>

#include "ai/notes_finalize.h"
#include "cloud/api.h"
#include "cloud/auth.h"
#include "cloud/secrets.h"
#include "dictation/polish_batches.h"
#include "dictation/system_os.h"
#include "shell/headless.h"
#include "support/bench_ratio.h"
#include "support/fake_cloud.h"
#include "support/fake_cloud_auth.h"
#include "support/temp_dir.h"
#include "util/json.h"
#include "util/log.h"

namespace {

using namespace std::chrono_literals;
using namespace quill;

constexpr int WORDS = 600;
constexpr int SENTENCE = 10;
constexpr int PIECE_WORDS = 40;  // what one 15 s piece of speech holds

std::string sentence_text(int words) {
  std::string text;
  for (int i = 0; i < words; ++i) {
    if (!text.empty()) text += ' ';
    const bool first = i % SENTENCE == 0;
    text += first ? fmt::format("Word{}", i) : fmt::format("word{}", i);
    if (i % SENTENCE == SENTENCE - 1) text += '.';
  }
  return text;
}

// A signed-in application on the fake cloud, with a polish route as slow as its text is long.
struct Cloud {
  Cloud() : api(*cloud::Api::with({fake.base_url(), "", true})) {
    api.swap_cloud(true);
    fake.server().Post("/v1/notes/polish", [](const httplib::Request& req, httplib::Response& res) {
      auto body = util::Json::parse(req.body, nullptr, false);
      std::string text = body.is_object() ? body.value("text", "") : "";
      std::this_thread::sleep_for(50ms + std::chrono::milliseconds(text.size() / 10));
      res.set_content(util::Json{{"text", text}}.dump(), "application/json");
    });
    shell::HeadlessBuilder builder;
    app = std::move(*builder.build_headless(shell::Context{}));
    app->manage(std::make_shared<cloud::Api>(api));
    cloud::AuthConfig c;
    c.endpoint = fake.base_url() + "/";
    c.hosted_base = fake.base_url();
    c.client_id = "bench";
    c.redirect_uri = "https://app.example/signed-in";
    c.data_dir = dir.path();
    c.secrets = std::make_shared<cloud::MemorySecrets>();
    c.allow_loopback_http = true;
    auth = std::make_shared<cloud::AuthState>(c);
    app->manage(auth);
    ai::CallSettings settings;
    settings.timeout = 10s;
    app->manage(std::make_shared<ai::CallSettings>(settings));
    identity.add_user("ada@example.com", true, "Ada");
    cloud::AuthTokens t;
    t.id_token = test::FakeIdentity::make_id_token("sub-ada", "ada@example.com", "Ada");
    t.access_token = "access";
    t.refresh_token = identity.issue_refresh_token("ada@example.com");
    t.expires_at = auth->now_unix() + 3600;
    (void)auth->adopt(t);
    auto desktop = std::make_shared<dictation::Desktop>(nullptr, [] { return nullptr; });
    auto [tx, rx] = dictation::make_channel();
    os = std::make_unique<dictation::SystemOs>(app.get(), desktop, tx, dir.path(), nullptr, 1000ms);
  }

  test::FakeCloud fake;
  test::FakeIdentity identity{fake};
  test::TempDir dir;
  cloud::Api api;
  std::shared_ptr<cloud::AuthState> auth;
  std::unique_ptr<shell::HeadlessApp> app;
  std::unique_ptr<dictation::SystemOs> os;
};

void BM_FinishPolishWaitBatchesAgainstOneRequest(benchmark::State& state) {
  util::LogCapture quiet(spdlog::level::warn);
  Cloud cloud;
  const std::string text = sentence_text(WORDS);
  const auto words = dictation::batches::split_words(text);
  std::vector<dictation::batches::Batch> batches;
  std::size_t sent = 0;
  quill::test::ratio_against_baseline(
      state,
      [&] {
        auto r = dictation::batches::finish(*cloud.os, {}, text, 240000, {}, util::system_clock());
        benchmark::DoNotOptimize(r);
      },
      [&] {
        auto r = dictation::batches::finish(*cloud.os, std::move(batches), text, 240000, {},
                                            util::system_clock());
        benchmark::DoNotOptimize(r);
      },
      [&] {
        // While the user speaks: a batch step after every piece, each batch answered before
        // the next piece arrives (speech is far slower than the cloud).
        batches.clear();
        for (int heard = PIECE_WORDS; heard <= WORDS; heard += PIECE_WORDS) {
          std::string so_far;
          for (int i = 0; i < heard; ++i) so_far += (i ? " " : "") + words[i];
          dictation::batches::step(*cloud.os, batches, so_far, heard * 400);
          for (auto& b : batches)
            if (!b.result) b.result = b.receiver.wait_for(5s);
        }
        sent = batches.size();
      });
  state.counters["batches"] = static_cast<double>(sent);
}

BENCHMARK(BM_FinishPolishWaitBatchesAgainstOneRequest)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
