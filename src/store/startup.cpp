/*
 * Supplies the non-template half of store startup: log lines, the recovery of notes, and the two
 * concrete openers. Each start function hands its open routine to start_opener, whose thread runs
 * it under the store's lock, and for notes also a recovery hook and a hook for staying in memory.
 * Recovery works on the freshly opened store before it is swapped in, then publishes the ids to
 * rewrite under their own mutex. Callers keep the returned Opener objects and pass them to
 * join_openers, which turns the thread results into the list of stores left in memory.
 */
#include "store/startup.h"

#include "util/files.h"
#include "util/log.h"

namespace quill::store {

namespace detail {

void log_open_failed(const std::filesystem::path& path, const std::string& error) {
  util::logger("store")->error("could not open {}: {}", path.string(), error);
}

void log_open_panicked(const std::filesystem::path& path) {
  util::logger("store")->error("opening {} panicked", path.string());
}

// run_opener calls this after failed attempts too, so the line marks the end of an attempt and its
// duration, not a success.
void log_opened(const std::filesystem::path& path, std::chrono::steady_clock::duration took) {
  const double ms = std::chrono::duration<double, std::milli>(took).count();
  util::logger("store")->debug("startup: opened {} in {:.1f}ms", path.filename().string(), ms);
}

}  // namespace detail

std::vector<std::string> names_of(const std::vector<InMemory>& stores) {
  std::vector<std::string> out;
  for (const auto& s : stores) out.push_back(s.name);
  return out;
}

// The unnamed FileLock parameter is proof that the caller holds the data folder; the body never
// uses it. Each step that fails is logged and the next still runs, so one failure costs only that
// step's ids.
void recover_notes(NotesStore& store, NotesToRewrite& rewrite, const OrphanAudio& audio,
                   const util::FileLock&) {
  auto log = util::logger("notes");
  std::vector<std::int64_t> ids;
  if (auto released = store.release_processing()) {
    ids = std::move(*released);
    for (auto id : ids)
      log->info("notes: recovery: note {} left processing, set ready; its notes are written again",
                id);
  } else {
    log->warn("notes: could not release notes left processing: {}", released.error().text());
  }
  // Meetings an earlier start couldn't measure first, so that those closed now aren't measured
  // twice.
  if (auto measured = store.measure_pending(audio); !measured)
    log->warn("notes: could not measure meetings of unknown length: {}", measured.error().text());
  if (auto closed = store.close_orphans({}, audio)) {
    ids.insert(ids.end(), closed->begin(), closed->end());
  } else {
    log->warn("notes: could not close notes left recording: {}", closed.error().text());
  }
  // The last word of the recovery: what the store holds from here on is the running program's.
  log->info("notes: recovery: done, {} meetings to write again", ids.size());
  // Taken only for the final swap, so a reader of the list isn't held up by the database work
  // above. The assignment replaces earlier ids, and leaves the list empty when nothing was
  // recovered.
  std::lock_guard<std::mutex> lock(rewrite.mutex);
  rewrite.ids = std::move(ids);
}

std::expected<Opener, std::string> start_notes_opener(const std::filesystem::path& path,
                                                      StoreHandle<NotesStore> store,
                                                      std::shared_ptr<NotesToRewrite> rewrite,
                                                      OrphanAudio audio,
                                                      std::shared_ptr<const util::FileLock> owner) {
  // Checked before a thread exists, because the recovery hook dereferences owner.
  if (!owner) return std::unexpected(std::string("the data folder is not locked by this program"));
  return start_opener<NotesStore>(
      "notes", path, std::move(store),
      [](const std::filesystem::path& p) -> std::expected<NotesStore, OpenFailure> {
        auto s = NotesStore::open(p);
        // Carries the newer flag along with the text; the last hook picks its refusal message by
        // it.
        if (!s) return std::unexpected(OpenFailure(s.error().text(), s.error().newer_file()));
        return std::move(*s);
      },
      [rewrite, audio = std::move(audio), owner](NotesStore& s) {
        recover_notes(s, *rewrite, audio, *owner);
      },
      [](NotesStore& placeholder, const OpenFailure& failure) {
        placeholder.refuse_meetings(failure.newer ? std::string(MEETINGS_REFUSED_NEWER)
                                                  : std::string(MEETINGS_REFUSED_UNREADABLE));
      });
}

std::expected<Opener, std::string> start_history_opener(const std::filesystem::path& path,
                                                        history::HistoryHandle store) {
  return start_opener<history::History>(
      "history", path, std::move(store),
      [](const std::filesystem::path& p) -> std::expected<history::History, std::string> {
        auto s = history::History::open(p);
        // Only text is passed on, and OpenFailure's implicit constructor then leaves newer false,
        // so a history file is never reported as newer.
        if (!s) return std::unexpected(s.error().message);
        return std::move(*s);
      });
}

std::vector<InMemory> join_openers(std::vector<Opener>& openers) {
  std::vector<InMemory> in_memory;
  for (auto& o : openers) {
    // Two layers of result: the outer one is empty when the thread itself died, the inner one when
    // the file was swapped in.
    auto failure = o.thread.join();
    // A thread that ended by a panic never swapped its file in.
    if (!failure) {
      in_memory.push_back({o.name, o.file, false});
    } else if (*failure) {
      in_memory.push_back({o.name, o.file, (*failure)->newer});
    }
  }
  return in_memory;
}

}  // namespace quill::store
