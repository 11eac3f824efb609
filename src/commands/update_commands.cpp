#include "commands/update_commands.h"

#include <filesystem>

#include <fmt/format.h>

#include "cloud/http.h"
#include "commands/arm_support.h"
#include "commands/commands_log.h"
#include "commands/general.h"
#include "commands/maintenance.h"
#include "metrics/crash.h"
#include "shell/components.h"
#include "util/files.h"
#include "util/log.h"

namespace quill::commands {

namespace {
namespace fs = std::filesystem;

std::expected<std::shared_ptr<shell::Updater>, std::string> updater_of(shell::App& app) {
  auto updater = app.component<shell::Updater>();
  if (!updater) return std::unexpected(std::string("the updater is not configured"));
  return updater;
}

std::string text_of(const shell::UpdateError& e) {
  if (e.status != 0)
    return fmt::format("Download request failed with status: {}", cloud::status_text(e.status));
  return e.text;
}

// The manifest is not signed, so an older archive with a valid signature could be offered in
// place of the newest: only the version in the signature's trusted comment counts, and it must
// be the offered one and newer than this program.
std::expected<void, std::string> check_signed_version(const std::optional<std::string>& signed_as,
                                                      std::string_view offered,
                                                      std::string_view running) {
  if (!signed_as) return std::unexpected(std::string("The update's signature names no version."));
  if (*signed_as != offered)
    return std::unexpected(
        fmt::format("The update's signature is for version {}, but version {} is offered.",
                    *signed_as, offered));
  if (!shell::version_newer(*signed_as, running))
    return std::unexpected(
        fmt::format("Version {} is not newer than this version ({}).", *signed_as, running));
  return {};
}

// The running program's path relative to the install folder, when it lies inside it: the file
// the new release must hold for the restart to run.
fs::path required_executable(const fs::path& folder) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || folder.empty() || !shell::lexically_inside(exe, folder)) return {};
  return exe.lexically_relative(shell::lexical_normal(folder));
}

// Takes the "running" marker out and puts it back when the install fails.
class MarkerOut {
 public:
  explicit MarkerOut(std::optional<fs::path> app_data) : data_(std::move(app_data)) {
    if (!data_) return;
    auto content = util::read_file(*data_ / metrics::RUNNING_MARKER);
    if (content) content_ = std::move(*content);
    metrics::clean_exit(*data_);
  }
  void put_back() {
    if (!data_ || !content_) return;
    if (auto r = util::write_atomic(*data_ / metrics::RUNNING_MARKER, *content_); !r)
      log()->warn("update: could not put the running marker back: {}", r.error());
  }

 private:
  std::optional<fs::path> data_;
  std::optional<std::string> content_;
};

// The call stays unanswered while the process ends and starts again: its reply is kept (and
// never freed) so that dropping it doesn't answer it on the way out.
void keep_unanswered(const shell::Reply& reply) {
  static auto* const unanswered = new std::vector<shell::Reply>();
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  unanswered->push_back(reply);
}

std::string signature_failed(std::string_view version) {
  return fmt::format(fmt::runtime(UPDATE_SIGNATURE_FAILED), version);
}

bool same_offer(const PendingUpdate::Refused& refused, const shell::UpdateOffer& offer) {
  return refused.version == offer.version && refused.url == offer.url &&
         refused.signature == offer.signature;
}

std::expected<util::Json, std::string> download_update(shell::App& app, PendingUpdate& pending) {
  auto updater = updater_of(app);
  if (!updater) return std::unexpected(updater.error());
  const std::string running = app.context().version;
  auto offer = (*updater)->check(running);
  if (!offer) return std::unexpected(text_of(offer.error()));
  {
    // The manifest answered: a refusal stands only while it offers the same release.
    std::lock_guard lock(pending.mutex);
    if (pending.refused && *offer && same_offer(*pending.refused, **offer)) {
      log()->info("update: version {} failed its signature check before; not downloaded again",
                  (*offer)->version);
      return std::unexpected(signature_failed((*offer)->version));
    }
    pending.refused.reset();
  }
  if (!*offer) return util::Json(nullptr);  // the kept bytes, if any, stay
  auto bytes = (*updater)->download(**offer);
  if (!bytes) return std::unexpected(text_of(bytes.error()));
  // A tampered archive (or one signed for another release) is told apart from a failed check,
  // and its offer is remembered so that a retry doesn't fetch the same bytes again.
  const auto refuse = [&](const std::string& why) -> std::expected<util::Json, std::string> {
    log()->warn("update: the download of version {} from {} failed its signature check: {}",
                (*offer)->version, (*offer)->url, why);
    std::lock_guard lock(pending.mutex);
    pending.refused = PendingUpdate::Refused{(*offer)->version, (*offer)->url, (*offer)->signature};
    return std::unexpected(signature_failed((*offer)->version));
  };
  auto comment = (*updater)->verify(*bytes, **offer);
  if (!comment) return refuse(text_of(comment.error()));
  auto signed_as = shell::signed_version(*comment);
  if (auto ok = check_signed_version(signed_as, (*offer)->version, running); !ok)
    return refuse(ok.error());
  {
    std::lock_guard lock(pending.mutex);
    pending.kept = PendingUpdate::Kept{std::move(*bytes), *signed_as};
  }
  util::Json out = util::Json::object();
  out["version"] = (*offer)->version;
  out["body"] = (*offer)->notes ? util::Json(*(*offer)->notes) : util::Json(nullptr);
  out["date"] = (*offer)->pub_date ? util::Json(*(*offer)->pub_date) : util::Json(nullptr);
  return out;
}

// Answers only on failure; on success the program restarts.
std::expected<void, std::string> try_install(shell::App& app, PendingUpdate& pending) {
  // No recording may start from here on: the restart would end it.
  auto hold = begin_maintenance();
  if (!hold) return std::unexpected(hold.error());
  auto kept = pending_bytes(pending);
  if (!kept) return std::unexpected(kept.error());
  auto updater = updater_of(app);
  if (!updater) return std::unexpected(updater.error());
  const std::string running = app.context().version;
  auto offer = (*updater)->check(running);
  if (!offer) return std::unexpected(text_of(offer.error()));
  if (!*offer) return std::unexpected(std::string(UPDATE_WITHDRAWN));
  if (auto ok = check_signed_version(kept->version, (*offer)->version, running); !ok)
    return std::unexpected(ok.error());

  MarkerOut marker(shell::app_data_folder(app.context().identifier));
  if (auto flush = app.state<WordFlush>(); flush && flush->flush_now) flush->flush_now();
  const fs::path folder = (*updater)->install_folder();
  if (auto done = (*updater)->install(kept->bytes, required_executable(folder)); !done) {
    marker.put_back();
    return std::unexpected(text_of(done.error()));
  }
  log()->info("update: version {} installed, restarting", kept->version);
  app.restart();
  return {};
}

// The interface shows a refusal as a toast, which is gone in seconds: the log keeps every one,
// so that "the update wouldn't install" can be told apart afterwards.
std::expected<void, std::string> install_downloaded_update(shell::App& app,
                                                           PendingUpdate& pending) {
  auto installed = try_install(app, pending);
  if (!installed) log()->warn("update: the install was refused: {}", installed.error());
  return installed;
}

}  // namespace

std::expected<PendingUpdate::Kept, std::string> pending_bytes(PendingUpdate& pending) {
  std::lock_guard lock(pending.mutex);
  if (!pending.kept) return std::unexpected(std::string(NO_DOWNLOADED_UPDATE));
  return *pending.kept;
}

void arm_updates_unavailable(shell::App& app, shell::CommandCall& call) {
  auto updater = updater_of(app);
  if (!updater) return (void)call.reply.ok(util::Json(updater.error()));
  auto why = (*updater)->unavailable();
  call.reply.ok(why ? util::Json(*why) : util::Json(nullptr));
}

void arm_download_update(shell::App& app, shell::CommandCall& call) {
  QUILL_BIND(pending, shared<PendingUpdate>(app, call, "pending"));
  auto answer = download_update(app, **pending);
  if (!answer) return (void)call.reply.error(std::move(answer.error()));
  call.reply.ok(std::move(*answer));
}

void arm_install_downloaded_update(shell::App& app, shell::CommandCall& call) {
  QUILL_BIND(pending, shared<PendingUpdate>(app, call, "pending"));
  auto installed = install_downloaded_update(app, **pending);
  if (!installed) return (void)call.reply.error(std::move(installed.error()));
  keep_unanswered(call.reply);
}

}  // namespace quill::commands
