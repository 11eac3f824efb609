// Stores start over ":memory:" so that they exist from the first moment; an opener thread per
// store then takes the store's lock, tells the setup step it holds it, opens and migrates the
// real file and swaps it in. A store whose file can't be opened (or was made by a newer version)
// stays in memory for the run, and the file is left as it is.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "store/history.h"
#include "store/notes_store.h"
#include "store/shared_store.h"
#include "util/channel.h"
#include "util/thread.h"

namespace quill::util {
class FileLock;
}

namespace quill::store {

using StartSignal = std::monostate;

// Meetings whose notes must be written again (filled by the meeting store's opener, read by the
// after-show work).
struct NotesToRewrite {
  std::mutex mutex;
  std::vector<std::int64_t> ids;
};

// Why a store's file was not opened: the text for the log, and whether the file was made by a
// newer version of the program (it is then left exactly as it is).
struct OpenFailure {
  // Implicit, so that an open routine may fail with its text alone.
  OpenFailure(std::string text, bool newer = false) : text(std::move(text)), newer(newer) {}
  std::string text;
  bool newer = false;
};

template <class S>
using OpenRoutine = std::function<std::expected<S, OpenFailure>(const std::filesystem::path&)>;

// A store that stayed in memory for the run: its name, its file, and whether that file was made
// by a newer version.
struct InMemory {
  std::string name;
  std::filesystem::path file;
  bool newer = false;
  bool operator==(const InMemory&) const = default;
};
std::vector<std::string> names_of(const std::vector<InMemory>& stores);

template <class S>
struct OpenerJob {
  std::string name;
  std::filesystem::path path;
  StoreHandle<S> store;
  util::OneShotSender<StartSignal> started;
  OpenRoutine<S> open;
  // Runs on the opened store before anyone else can see it (may be empty).
  std::function<void(S&)> recover;
  // Runs on the in-memory store when the file was not opened, before anyone else can see it
  // (may be empty).
  std::function<void(S&, const OpenFailure&)> stayed;
};

namespace detail {
void log_open_failed(const std::filesystem::path& path, const std::string& error);
void log_open_panicked(const std::filesystem::path& path);
void log_opened(const std::filesystem::path& path, std::chrono::steady_clock::duration took);
}  // namespace detail

// The opener thread body; why the store stayed in memory, or nothing when its file is in.
template <class S>
std::optional<OpenFailure> run_opener(OpenerJob<S> job) {
  std::unique_lock<std::mutex> lock(job.store->mutex());
  job.started.send(StartSignal{});
  const auto start = std::chrono::steady_clock::now();
  std::optional<OpenFailure> failure;
  try {
    auto opened = job.open(job.path);
    if (opened) {
      if (job.recover) job.recover(*opened);
      job.store->replace_locked(std::move(*opened));
    } else {
      detail::log_open_failed(job.path, opened.error().text);
      failure = std::move(opened.error());
    }
  } catch (...) {
    detail::log_open_panicked(job.path);
    failure = OpenFailure("opening panicked");
  }
  if (failure && job.stayed) {
    try {
      job.stayed(job.store->locked(), *failure);
    } catch (...) {
      detail::log_open_panicked(job.path);
    }
  }
  detail::log_opened(job.path, std::chrono::steady_clock::now() - start);
  return failure;
}

// The meeting store's recovery after its file was opened: meetings left processing or recording
// by an earlier run (their audio files judged through `audio`); their ids replace the list of
// notes to write again. Meetings closed by an earlier start without a known length are measured
// again (NotesStore::measure_pending). Only the program that holds the data folder's lock (`owner`)
// runs it: any other would close meetings a live program is recording.
void recover_notes(NotesStore& store, NotesToRewrite& rewrite, const OrphanAudio& audio,
                   const util::FileLock& owner);

// An opener thread that was started and holds (or held) its store's lock.
struct Opener {
  std::string name;
  std::filesystem::path file;
  util::JoinHandle<std::optional<OpenFailure>> thread;
};

// Starts `job` on a plain thread and returns once the thread holds the store's lock, so no
// command can reach the placeholder while the file is being opened.
template <class S>
std::expected<Opener, std::string> start_opener(
    std::string name, std::filesystem::path path, StoreHandle<S> store, OpenRoutine<S> open,
    std::function<void(S&)> recover = {}, std::function<void(S&, const OpenFailure&)> stayed = {}) {
  auto [tx, rx] = util::make_oneshot<StartSignal>();
  OpenerJob<S> job{name,
                   path,
                   std::move(store),
                   std::move(tx),
                   std::move(open),
                   std::move(recover),
                   std::move(stayed)};
  auto thread = util::spawn_with_result(
      "open-" + name, 0, [job = std::make_shared<OpenerJob<S>>(std::move(job))]() mutable {
        return run_opener(std::move(*job));
      });
  if (!thread) return std::unexpected(thread.error());
  rx.wait();
  return Opener{std::move(name), std::move(path), std::move(*thread)};
}

// The two openers of this subsystem. The meeting store's recovers the file it opens (see
// recover_notes); left in memory, it refuses to record meetings, saying why.
std::expected<Opener, std::string> start_notes_opener(const std::filesystem::path& path,
                                                      StoreHandle<NotesStore> store,
                                                      std::shared_ptr<NotesToRewrite> rewrite,
                                                      OrphanAudio audio,
                                                      std::shared_ptr<const util::FileLock> owner);
std::expected<Opener, std::string> start_history_opener(const std::filesystem::path& path,
                                                        history::HistoryHandle store);

// Joins every opener and gives the stores left in memory, in opener order.
std::vector<InMemory> join_openers(std::vector<Opener>& openers);

}  // namespace quill::store
