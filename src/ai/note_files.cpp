/*
 * Exports a note's Markdown to a new file and shows it, returns the same text as JSON, and deletes
 * a note together with what depends on it. The overloads taking an App look up registered state
 * first and fail if the notes store is not there. An export reads what it needs in one store call
 * and touches the disk afterwards. A deletion goes through the store first, then starts the share
 * drain, then clears the knowledge base, so a failure in the last step leaves the note already
 * deleted. Desktop calls and forget retries run as blocking tasks on the runtime.
 */
#include "ai/note_files.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <unistd.h>

#include "ai/finalize_log.h"
#include "capture/audio_store.h"
#include "capture/controller.h"
#include "cloud/auth.h"
#include "cloud/shares.h"
#include "cloud/store_shares.h"
#include "knowledge/kb.h"
#include "shell/shell.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/process.h"
#include "util/runtime.h"
#include "util/text.h"

namespace quill::ai::notes_finalize {
namespace {

namespace fs = std::filesystem;
using util::Json;

constexpr std::string_view NO_NOTES = "This note has no notes to export yet.";

// Covers the control ranges 0x00-0x1F and 0x7F-0x9F as well as the listed punctuation; a "/" left
// in would split the file name into folders.
bool replaced(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  return std::u32string_view(U"/\\:*?\"<>|").find(c) != std::u32string_view::npos;
}

std::string errno_text(int e) { return std::strerror(e); }

// Writes all of `text` to the descriptor; the errno of a failed write, or 0.
int write_all(int fd, std::string_view text) {
  // write() may take fewer bytes than offered, so the written part is cut off and the rest tried
  // again: if 4 of 10 bytes go out, the next round offers 6. An interrupted call is repeated
  // unchanged.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(std::size_t(n));
  }
  return 0;
}

// The fallback when show_items fails. A failed spawn is logged and goes no further, as the export
// itself has already succeeded.
void open_folder(const fs::path& folder) {
  auto pid = util::spawn({"xdg-open", folder.string()});
  if (!pid) {
    log()->warn("notes: could not reveal the export: {}", pid.error());
    return;
  }
  (void)util::wait_exit(*pid, "xdg-open");
}

// True only when the file manager answered; without a session bus or a reply, the caller falls
// back to opening the folder. It blocks for the reply, up to 5000 ms, so it belongs on a blocking
// task.
bool show_items(const fs::path& file) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri ? uri : "");
  // The builder has copied the string by now, so it can be freed before the call.
  g_free(uri);
  // NO_AUTO_START makes the call fail when nothing on the bus owns the name, instead of launching
  // a service for it.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
  g_object_unref(bus);
  if (reply) g_variant_unref(reply);
  if (error) g_error_free(error);
  // The reply was released above; only whether the pointer was null matters here.
  return reply != nullptr;
}

// The task shares ownership of the Kb but holds the clock by reference, so the clock must outlive
// it. With 6 tries and a 5 second delay, the first try comes after 5 seconds and the last after at
// least 30.
void forget_with_retries(std::shared_ptr<store::SharedStore<knowledge::Kb>> kb,
                         std::int64_t note_id, util::Clock& clock, int tries_left) {
  util::runtime().spawn_blocking([kb, note_id, &clock, tries_left] {
    for (int left = tries_left; left > 0; --left) {
      // Sleeps before the first try too, because the caller has just seen the same call fail.
      clock.sleep_for(FORGET_RETRY_DELAY);
      auto r = kb->with([&](knowledge::Kb& k) { return k.forget_meeting(note_id); });
      if (r) {
        log()->info("notes: deleted note {} forgotten by the knowledge base", note_id);
        return;
      }
      // Earlier failures stay silent; just the last one is logged.
      if (left == 1)
        log()->warn("notes: deleted note {} still in the knowledge base: {}", note_id,
                    r.error().text());
    }
  });
}

}  // namespace

std::string export_stem(std::string_view title) {
  // Works on code points, since a byte such as 0x85 can be part of a longer UTF-8 character and
  // must not be taken for a control character. "Q1/Q2: plan" becomes "Q1-Q2- plan".
  std::u32string out = util::to_u32(title);
  for (auto& c : out)
    if (replaced(c)) c = U'-';
  return util::trim(util::to_utf8(out));
}

ExportPlaces ExportPlaces::of_system() {
  ExportPlaces p;
  p.downloads = []() -> std::optional<fs::path> {
    const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    // An unset or empty folder counts as none, which the export reports as "unknown path".
    if (!dir || !*dir) return std::nullopt;
    return fs::path(dir);
  };
  p.reveal = reveal_export;
  return p;
}

void reveal_export(const fs::path& path) {
  // The path is captured by value because the task may run after the caller's path is gone.
  util::runtime().spawn_blocking([path] {
    if (show_items(path)) return;
    open_folder(path.parent_path());
  });
}

std::expected<fs::path, std::string> export_note_markdown(const NotesStoreHandle& store,
                                                          std::int64_t note_id,
                                                          const ExportPlaces& places) {
  struct Read {
    std::optional<std::string> markdown;
    std::optional<store::Note> note;
  };
  // Text and note are read in the same store call, so the file's name and its content come from
  // one state of the store.
  auto read = store->with([&](store::NotesStore& s) -> std::expected<Read, std::string> {
    auto md = s.note_markdown(note_id);
    if (!md) return std::unexpected(md.error().text());
    auto note = s.get_note(note_id);
    if (!note) return std::unexpected(note.error().text());
    return Read{std::move(*md), std::move(*note)};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  // Missing Markdown, a missing note and an empty title all give the same message.
  if (!read->markdown || !read->note || read->note->summary.title.empty())
    return std::unexpected(std::string(NO_NOTES));

  // A title of spaces passes the check above but trims to nothing here, so it ends up with the
  // date as well.
  std::string stem = export_stem(read->note->summary.title);
  // An empty name, or one starting with "." (a hidden file here), takes the meeting's date.
  if (stem.empty() || stem.starts_with("."))
    stem = export_stem(notes::date_title(read->note->summary.started_at));
  // The date title goes through the same replacement and could still be unusable, hence a fixed
  // last resort.
  if (stem.empty() || stem.starts_with(".")) stem = "Meeting";

  const auto folder = places.downloads ? places.downloads() : std::nullopt;
  if (!folder) return std::unexpected(std::string("unknown path"));

  // O_EXCL makes the existence check and the creation one step, so an existing file is never
  // overwritten. If "Budget.md" is taken, "Budget 2.md" is tried next; an error other than EEXIST
  // ends the search.
  for (std::uint64_t n = 1;; ++n) {
    const fs::path file =
        *folder / (n == 1 ? fmt::format("{}.md", stem) : fmt::format("{} {}.md", stem, n));
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(errno_text(errno));
    }
    int e = write_all(fd, *read->markdown);
    // close() can report a write error late, so its result counts too, but an earlier write error
    // takes precedence. It comes first in the condition so that the descriptor is closed either
    // way.
    if (::close(fd) != 0 && e == 0) e = errno;
    if (e != 0) {
      // A partly written export is no export: it goes.
      std::error_code ec;
      // The error_code overload does not throw on a failed removal, and the original write error
      // is what gets returned.
      fs::remove(file, ec);
      return std::unexpected(errno_text(e));
    }
    if (places.reveal) places.reveal(file);
    return file;
  }
}

std::expected<Json, std::string> export_note_markdown(shell::App& app, std::int64_t note_id) {
  auto store = app.state<store::SharedStore<store::NotesStore>>();
  if (!store) return std::unexpected(std::string("The meeting store is not open"));
  auto places = ExportPlaces::of_system();
  // A registered ExportPlaces replaces the system one as a whole, not field by field.
  if (auto registered = app.state<ExportPlaces>()) places = *registered;
  auto path = export_note_markdown(store, note_id, places);
  if (!path) return std::unexpected(std::move(path.error()));
  return Json(path->string());
}

std::expected<Json, std::string> note_markdown(shell::App& app, std::int64_t note_id) {
  auto store = app.state<store::SharedStore<store::NotesStore>>();
  if (!store) return std::unexpected(std::string("The meeting store is not open"));
  auto text = store->with([&](store::NotesStore& s) { return s.note_markdown(note_id); });
  if (!text) return std::unexpected(text.error().text());
  // A note without text is a success with JSON null here, whereas the export treats it as an
  // error.
  if (!*text) return Json();
  return Json(std::move(**text));
}

void start_share_drain(shell::App& app,
                       const std::shared_ptr<store::SharedStore<store::NotesStore>>& notes) {
  // A registered drainer counts only if its `start` is set; otherwise the cloud drain runs if an
  // Api is registered, and with neither nothing happens.
  if (auto drainer = app.state<ShareDrainer>(); drainer && drainer->start) {
    drainer->start();
  } else if (auto api = app.state<cloud::Api>()) {
    // The token is asked for when the drain calls this, not now, so a missing AuthState shows up
    // as an error at that point.
    cloud::TokenSource token = [auth = app.state<cloud::AuthState>()]()
        -> std::expected<std::string, std::string> {
      if (!auth) return std::unexpected(std::string("Not authenticated"));
      return auth->token();
    };
    cloud::shares::drain_in_background(*api, token,
                                       std::make_shared<cloud::StoreShareRecords>(notes));
  }
}

std::expected<Json, std::string> delete_note(shell::App& app, std::int64_t note_id,
                                             std::optional<bool> keep_todos) {
  auto store = app.state<store::SharedStore<store::NotesStore>>();
  if (!store) return std::unexpected(std::string("The meeting store is not open"));
  // Leaving the flag out keeps the to-dos.
  const bool keep = keep_todos.value_or(true);
  auto audio = app.state<audio_store::AudioStore>();
  auto deleted = store->with([&](store::NotesStore& s) -> std::expected<void, std::string> {
    // With an audio store registered, it carries out the whole deletion using the open store;
    // otherwise the store deletes the note by itself.
    if (audio) return audio->delete_note(s, note_id, keep);
    auto r = s.delete_note(note_id, keep);
    if (!r) return std::unexpected(r.error().text());
    return {};
  });
  if (!deleted) return std::unexpected(std::move(deleted.error()));

  // Reached only after a successful deletion, and placed before the knowledge-base step so that a
  // failure there cannot hold it back.
  start_share_drain(app, store);

  if (auto kb = app.state<store::SharedStore<knowledge::Kb>>()) {
    auto forgot = kb->with([&](knowledge::Kb& k) { return k.forget_meeting(note_id); });
    if (!forgot) {
      log()->warn("notes: deleted note {} not forgotten by the knowledge base, trying again: {}",
                  note_id, forgot.error().text());
      CallSettings settings;
      if (auto registered = app.state<CallSettings>()) settings = *registered;
      forget_with_retries(kb, note_id, settings.clock_or_system(), FORGET_TRIES);
      // The note is already gone from the store, so this error does not mean that the deletion was
      // undone.
      return std::unexpected(forgot.error().text());
    }
  }
  return Json();
}

}  // namespace quill::ai::notes_finalize
