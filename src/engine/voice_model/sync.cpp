/*
 * Runs one pass that brings the models folder in line with a signed manifest.
 * ensure_model_counting() first has fetch_manifest() settle which manifest rules the pass, the one
 * on offer or the kept one, then hands it to ensure_model() for each model. These calls share one
 * Verified cache and one hash counter, which are saved and reported once at the end, even when a
 * required model failed.
 */
#include "engine/voice_model/sync.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "engine/voice_model/download.h"
#include "engine/voice_model/minisign.h"
#include "engine/voice_model/verified.h"
#include "util/files.h"
#include "util/log.h"

namespace quill::engine::voice_model {

namespace fs = std::filesystem;

std::expected<std::string, std::string> fetch_body(const HttpClient& client,
                                                   const std::string& url) {
  return client.get(url);
}

// Falls back to the kept pair when the offer can't be fetched or is older. An offer that arrives
// but fails verification is an error at once, even with a good kept pair on disk.
std::expected<Manifest, std::string> fetch_manifest(const HttpClient& client, std::string_view base,
                                                    const fs::path& dir, std::string_view pubkey) {
  const fs::path kept_sig_path = dir / signature_file_name();
  std::string fetch_error;
  bool refused = false;

  auto offer = fetch_body(client, fmt::format("{}/models/{}", base, MANIFEST_FILE));
  // Starts as a failure, so the test of both below also covers a manifest that never came; its
  // signature is then not asked for.
  std::expected<std::string, std::string> offer_sig = std::unexpected(std::string());
  if (!offer) {
    fetch_error = offer.error();
  } else {
    offer_sig = fetch_body(client, fmt::format("{}/models/{}.sig", base, MANIFEST_FILE));
    if (!offer_sig) fetch_error = offer_sig.error();
  }

  if (offer && offer_sig) {
    const std::string sig_text = utf8_lossy(*offer_sig);
    auto manifest = verify_manifest(*offer, sig_text, pubkey);
    if (!manifest) return std::unexpected(manifest.error());
    std::optional<std::string> kept_sig;
    if (auto k = util::read_file(kept_sig_path)) kept_sig = utf8_lossy(*k);
    if (offer_accepted(kept_sig, sig_text)) {
      // The bytes are written as received, not the lossy text, since the signature covers the
      // exact bytes. If they can't be written the pass fails, although the offer verified.
      if (auto written = write_kept_pair(dir, *offer, *offer_sig); !written)
        return std::unexpected(written.error());
      return manifest;
    }
    util::logger("voice_model")
        ->warn("voice: the manifest on offer is older than the one in use, ignored");
    // On this path fetch_error is still empty, so the flag picks the message if the kept pair is
    // missing too.
    refused = true;
  }

  // The kept pair: read as bytes; when either is missing the failure that brought us here is
  // the answer.
  auto kept_manifest_bytes = util::read_file(dir / MANIFEST_FILE);
  auto kept_sig_bytes = util::read_file(kept_sig_path);
  auto kept = read_kept_pair(dir, pubkey, true);
  if (kept) return std::move(kept->parsed);
  if (!kept_manifest_bytes || !kept_sig_bytes)
    return std::unexpected(
        refused ? std::string("the manifest on offer is older than the one in use") : fetch_error);
  return std::unexpected(kept.error());
}

std::expected<void, std::string> ensure_model_counting(const HttpClient& client,
                                                       std::string_view base, const fs::path& dir,
                                                       std::string_view pubkey,
                                                       std::string_view model_id,
                                                       const PassEnv& env) {
  util::Clock& clock = *env.clock;
  const auto start = clock.now();
  std::uint64_t hashed = 0;
  auto manifest = fetch_manifest(client, base, dir, pubkey);
  // Leaves before the cache is touched: without a manifest there is no new checked_at and no
  // performance line.
  if (!manifest) return std::unexpected(manifest.error());
  const auto manifest_time = clock.now() - start;

  Verified cache = Verified::load(dir);
  std::optional<std::string> failure;
  // The engine's model goes first; if it fails, the voice-activity model isn't tried.
  for (std::string_view id : {model_id, VAD_MODEL}) {
    auto r = ensure_model(client, base, dir, id, *manifest, cache, hashed);
    if (!r) {
      failure = r.error();
      break;
    }
  }
  if (!failure) {
    for (std::string_view id : OPTIONAL_MODELS) {
      auto r = ensure_model(client, base, dir, id, *manifest, cache, hashed);
      if (!r)
        util::logger("voice_model")
            ->warn("voice: optional model {} not downloaded: {}", id, r.error());
    }
  }
  // Wall time, because checked_at is compared in later runs; a clock set before 1970 is stored as
  // 0.
  const auto since_epoch = clock.wall_now().time_since_epoch();
  cache.checked_at =
      since_epoch.count() < 0
          ? 0
          : static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  // Saved on failure too, so files already verified needn't be hashed again by the next pass.
  cache.save(dir);
  // Calling an empty std::function would throw.
  if (env.perf)
    env.perf(
        "voice_ensure",
        {{"manifest_ms", std::chrono::duration_cast<std::chrono::nanoseconds>(manifest_time)},
         {"total_ms", std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now() - start)},
         {"hashed", hashed}});
  if (failure) return std::unexpected(*failure);
  return {};
}

}  // namespace quill::engine::voice_model
