// The authorised AI call against the same request sent bare through the same pooled client, and
// the notes reply reader on a long meeting's reply against a plain JSON parse of the same text.
#include <benchmark/benchmark.h>

#include "ai/notes_finalize.h"
#include "cloud/api.h"
#include "cloud/http.h"
#include "support/bench_ratio.h"
#include "support/fake_cloud.h"
#include "support/fake_cloud_ai.h"
#include "util/json.h"
#include "util/log.h"

namespace {

using namespace quill;
using util::Json;

void BM_BackendPostRoundTrip(benchmark::State& state) {
  test::FakeCloud fake;
  test::FakeAi routes(fake);
  auto api = cloud::Api::with({fake.base_url(), "", true});
  if (!api) {
    state.SkipWithError("no API client");
    return;
  }
  api->swap_cloud(true);
  ai::notes_finalize::Backend backend(*api, "tok");
  util::LogCapture quiet(spdlog::level::warn);  // the "took" lines are checked, not written

  Json body = Json::object();
  Json segments = Json::array();
  for (int i = 0; i < 20; ++i)
    segments.push_back(Json{{"stream", "mic"},
                            {"start_ms", i * 1000},
                            {"end_ms", i * 1000 + 900},
                            {"text", "a line of the meeting"},
                            {"speaker", "You"}});
  body["segments"] = std::move(segments);
  body["bookmarks"] = Json::array();
  body["language"] = "en";
  const std::string text = util::to_compact(body);

  // The baseline: the same request, built once, sent bare through the API's own pooled client.
  cloud::HttpRequest plain = *api->post_llm("/v1/notes/finalize");
  (void)api->authorize(plain, "tok");
  plain.header("X-Note-Id", "1").header("Content-Type", "application/json");
  plain.timeout = std::chrono::seconds(30);
  plain.body = text;
  // Both on the same connection each time (a warm pool), so neither pays a connect.
  (void)api->send(plain);
  (void)backend.post<ai::notes_finalize::Generated>("/v1/notes/finalize", 1, text);
  test::ratio_against_baseline(
      state,
      [&] {
        auto r = api->send(plain);
        benchmark::DoNotOptimize(r);
      },
      [&] {
        auto r = backend.post<ai::notes_finalize::Generated>("/v1/notes/finalize", 1, text);
        if (!r) state.SkipWithError("the call failed");
        benchmark::DoNotOptimize(r);
      });
}
BENCHMARK(BM_BackendPostRoundTrip)->UseRealTime();

// A reply for a three-hour meeting: long summary, many action items, highlights and sections.
std::string long_reply() {
  Json r = Json::object();
  r["title"] = "Quarterly planning";
  r["type"] = "meeting";
  Json summary = Json::array(), items = Json::array(), highlights = Json::array(),
       sections = Json::array(), done = Json::array();
  for (int i = 0; i < 200; ++i) {
    summary.push_back("Point " + std::to_string(i) + " about the budget and the hiring plan.");
    items.push_back(Json{{"text", "Follow up on item " + std::to_string(i)},
                         {"owner", i % 2 ? "me" : "Bo"},
                         {"due", "Friday"},
                         {"at_ms", i * 54'000}});
    highlights.push_back(Json{{"at_ms", i * 54'000}, {"text", "A highlight worth keeping"}});
    done.push_back(Json{{"id", i}, {"reason", "said it was finished"}, {"at_ms", nullptr}});
  }
  for (int s = 0; s < 30; ++s) {
    Json bullets = Json::array();
    for (int b = 0; b < 8; ++b)
      bullets.push_back(Json{{"text", "A bullet of the section"}, {"sub", {"one", "two"}}});
    sections.push_back(Json{{"heading", "Section " + std::to_string(s)}, {"bullets", bullets}});
  }
  r["summary"] = summary;
  r["decisions"] = summary;
  r["action_items"] = items;
  r["open_questions"] = summary;
  r["highlights"] = highlights;
  r["overview"] = "An overview of the whole meeting.";
  r["sections"] = sections;
  r["model"] = "notes-1";
  r["done"] = done;
  return util::to_compact(r);
}

void BM_GeneratedReader(benchmark::State& state) {
  const std::string text = long_reply();
  test::ratio_against_baseline(
      state,
      [&] {
        auto j = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(j);
      },
      [&] {
        auto g = ai::notes_finalize::Generated::read(text);
        if (!g) state.SkipWithError("the reply did not read");
        benchmark::DoNotOptimize(g);
      });
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_GeneratedReader);

}  // namespace
