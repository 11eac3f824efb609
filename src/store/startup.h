// Stores start over ":memory:" so that they exist from the first moment; an opener thread per
// store then takes the store's lock, tells the setup step it holds it, opens and migrates the
// real file and swaps it in. A store whose file can't be opened stays in memory for the run.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "store/history.h"
#include "store/notes_store.h"
#include "store/shared_store.h"
#include "util/channel.h"
#include "util/thread.h"

namespace quill::store {

using StartSignal = std::monostate;

// Meetings whose notes must be written again (filled by the meeting store's opener, read by the
// after-show work).
struct NotesToRewrite {
  std::mutex mutex;
  std::vector<std::int64_t> ids;
};

template <class S>
using OpenRoutine = std::function<std::expected<S, std::string>(const std::filesystem::path&)>;

template <class S>
struct OpenerJob {
  std::string name;
  std::filesystem::path path;
  StoreHandle<S> store;
  util::OneShotSender<StartSignal> started;
  OpenRoutine<S> open;
  // Runs on the opened store before anyone else can see it (may be empty).
  std::function<void(S&)> recover;
};

namespace detail {
void log_open_failed(const std::filesystem::path& path, const std::string& error);
void log_open_panicked(const std::filesystem::path& path);
void log_opened(const std::filesystem::path& path, std::chrono::steady_clock::duration took);
}  // namespace detail

// The opener thread body; true when the store stayed in memory.
template <class S>
bool run_opener(OpenerJob<S> job) {
  std::unique_lock<std::mutex> lock(job.store->mutex());
  job.started.send(StartSignal{});
  const auto start = std::chrono::steady_clock::now();
  bool in_memory = true;
  try {
    auto opened = job.open(job.path);
    if (opened) {
      if (job.recover) job.recover(*opened);
      job.store->replace_locked(std::move(*opened));
      in_memory = false;
    } else {
      detail::log_open_failed(job.path, opened.error());
    }
  } catch (...) {
    detail::log_open_panicked(job.path);
  }
  detail::log_opened(job.path, std::chrono::steady_clock::now() - start);
  return in_memory;
}

// The meeting store's recovery after its file was opened: meetings left processing or recording
// by an earlier run; their ids replace the list of notes to write again.
void recover_notes(NotesStore& store, NotesToRewrite& rewrite);

// An opener thread that was started and holds (or held) its store's lock.
struct Opener {
  std::string name;
  util::JoinHandle<bool> thread;
};

// Starts `job` on a plain thread and returns once the thread holds the store's lock, so no
// command can reach the placeholder while the file is being opened.
template <class S>
std::expected<Opener, std::string> start_opener(std::string name, std::filesystem::path path,
                                                StoreHandle<S> store, OpenRoutine<S> open,
                                                std::function<void(S&)> recover = {}) {
  auto [tx, rx] = util::make_oneshot<StartSignal>();
  OpenerJob<S> job{name,          std::move(path), std::move(store),
                   std::move(tx), std::move(open), std::move(recover)};
  auto thread = util::spawn_with_result(
      "", 0, [job = std::make_shared<OpenerJob<S>>(std::move(job))]() mutable {
        return run_opener(std::move(*job));
      });
  if (!thread) return std::unexpected(thread.error());
  rx.wait();
  return Opener{std::move(name), std::move(*thread)};
}

// The two openers of this subsystem.
std::expected<Opener, std::string> start_notes_opener(const std::filesystem::path& path,
                                                      StoreHandle<NotesStore> store,
                                                      std::shared_ptr<NotesToRewrite> rewrite);
std::expected<Opener, std::string> start_history_opener(const std::filesystem::path& path,
                                                        history::HistoryHandle store);

// Joins every opener and gives the names of the stores left in memory, in opener order.
std::vector<std::string> join_openers(std::vector<Opener>& openers);

}  // namespace quill::store
