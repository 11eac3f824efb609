// The network side of the voice setup: fetch the signed manifest on offer, adopt it or keep the
// one in use, then bring every required and optional model up to date.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/voice_model/http_client.h"
#include "engine/voice_model/manifest.h"
#include "util/clock.h"

namespace quill::engine::voice_model {

// One field of a performance line: a duration or a count (the same shape the application's
// performance lines take, so the sink can pass them straight on).
using PerfValue = std::variant<std::chrono::nanoseconds, std::uint64_t>;
using PerfField = std::pair<std::string, PerfValue>;
using PerfSink = std::function<void(std::string_view name, const std::vector<PerfField>& fields)>;

// What a pass needs besides its inputs: the clock and where performance lines go.
struct PassEnv {
  util::Clock* clock = &util::system_clock();
  PerfSink perf;  // may be empty
};

std::expected<std::string, std::string> fetch_body(const HttpClient& client,
                                                   const std::string& url);

std::expected<Manifest, std::string> fetch_manifest(const HttpClient& client, std::string_view base,
                                                    const std::filesystem::path& dir,
                                                    std::string_view pubkey);

// The required models are the engine's model id and the voice-activity model; the optional ones
// follow. A required failure ends the pass; an optional one is logged.
std::expected<void, std::string> ensure_model_counting(
    const HttpClient& client, std::string_view base, const std::filesystem::path& dir,
    std::string_view pubkey, std::string_view model_id, const PassEnv& env = {});

}  // namespace quill::engine::voice_model
