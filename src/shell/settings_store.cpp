/*
 * Keeps an app's settings as a JSON object in memory, laid over a second object of defaults, and
 * writes them to a file once changes have paused; it also prepares the private folders for the web
 * views' data. init() picks the file and loads it, and no save is scheduled while path_ is empty.
 * A change updates values_ under mutex_, then, with the lock released, emits an event and moves
 * the deadline due_ that the saver thread waits for. flush() writes a pending change at once and
 * belongs before destruction, because the destructor stops the thread without saving what is still
 * due.
 */
#include <cstdlib>

#include <fmt/format.h>

#include "shell/components.h"
#include "util/files.h"
#include "util/log.h"

namespace quill::shell {

namespace {
auto store_log() { return util::logger("store"); }
}  // namespace

// A relative or empty XDG_DATA_HOME is ignored in favour of HOME: with HOME=/home/u and identifier
// "app" the result is /home/u/.local/share/app. Without a usable HOME either there is no folder,
// which callers must handle.
std::optional<std::filesystem::path> app_data_folder(std::string_view identifier) {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && *data == '/') return std::filesystem::path(data) / std::string(identifier);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return std::filesystem::path(home) / ".local" / "share" / std::string(identifier);
}

namespace {

// Creates `folder` and whatever is missing above it up to `top`, each created folder 0700; an
// existing `folder` is set to 0700 as well.
std::expected<void, std::string> private_folder(const std::filesystem::path& top,
                                                const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Asked before create_directories, after which `top` exists in any case; the answer keeps the
  // mode of a `top` that was already there untouched.
  const bool top_existed = fs::exists(top, ec);
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", folder.string(), ec.message()));
  const fs::perms mode = fs::perms::owner_all;
  if (!top_existed) fs::permissions(top, mode, fs::perm_options::replace, ec);
  fs::permissions(folder, mode, fs::perm_options::replace, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", folder.string(), ec.message()));
  return {};
}

}  // namespace

// Both base folders are resolved before anything is created, so a missing home leaves nothing
// behind on disk.
std::expected<WebDataFolders, std::string> prepare_web_data_folders(std::string_view identifier) {
  auto data = app_data_folder(identifier);
  auto cache = app_cache_folder(identifier);
  if (!data || !cache) return std::unexpected("no home folder for the web views' data");
  WebDataFolders out{*data / "webkit", *cache / "webkit"};
  if (auto r = private_folder(*data, out.data); !r) return std::unexpected(r.error());
  if (auto r = private_folder(*cache, out.cache); !r) return std::unexpected(r.error());
  return out;
}

SettingsStore::SettingsStore(std::optional<std::filesystem::path> folder, util::Clock& clock)
    : folder_(std::move(folder)), clock_(clock) {}

SettingsStore::~SettingsStore() {
  {
    // Set under the mutex so that the saver can't test its wait condition, miss the flag and then
    // sleep through the notification, which would hang the join.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (saver_.joinable()) saver_.join();
}

// A folder given to the constructor wins over the app's data folder. Only the lack of both fails
// init; an unreadable file is logged and the store still starts.
std::expected<void, std::string> SettingsStore::init(App& app, const Json&) {
  auto folder = folder_ ? folder_ : app_data_folder(app.context().identifier);
  if (!folder) return std::unexpected("no app data folder for settings.json");
  path_ = *folder / std::string(SETTINGS_FILE);
  const auto loaded = reload();
  app_ = &app;  // nobody listens yet: the first read announces nothing
  if (auto r = loaded; !r) {
    store_log()->warn("settings: {} could not be read, starting empty: {}",
                      path_.filename().string(), r.error());
  }
  return {};
}

std::filesystem::path SettingsStore::path() const { return path_; }

// A stored value hides the default even when it is JSON null; nullopt means that neither object
// has the key.
std::optional<Json> SettingsStore::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  if (auto it = values_.find(key); it != values_.end()) return *it;
  if (auto it = defaults_.find(key); it != defaults_.end()) return *it;
  return std::nullopt;
}

void SettingsStore::set(std::string key, Json value) {
  {
    std::lock_guard lock(mutex_);
    values_[key] = value;
  }
  // Called after the lock is released: schedule_save() takes mutex_ itself, and a listener may
  // call back into the store.
  changed(key, value);
}

// Only stored values count: a key that has just a default gives false and announces nothing.
bool SettingsStore::remove(std::string_view key) {
  bool removed = false;
  {
    std::lock_guard lock(mutex_);
    removed = values_.erase(std::string(key)) > 0;
  }
  if (removed) changed(std::string(key), std::nullopt);
  return removed;
}

void SettingsStore::clear() {
  Json before;
  {
    std::lock_guard lock(mutex_);
    before = std::exchange(values_, Json::object());
  }
  for (auto it = before.begin(); it != before.end(); ++it) changed(it.key(), std::nullopt);
}

void SettingsStore::reset() {
  Json before, defaults;
  {
    std::lock_guard lock(mutex_);
    before = std::exchange(values_, defaults_);
    defaults = defaults_;
  }
  // Keys without a default are announced as gone, then every default with its value, whether or
  // not it differs from before. With values {a:1, b:2} and defaults {b:5}, a is announced as
  // removed and then b as 5.
  for (auto it = before.begin(); it != before.end(); ++it)
    if (!defaults.contains(it.key())) changed(it.key(), std::nullopt);
  for (auto it = defaults.begin(); it != defaults.end(); ++it) changed(it.key(), *it);
}

// Merges as get() does: defaults {a:1, b:2} with values {b:3} give {a:1, b:3}.
Json SettingsStore::entries() const {
  std::lock_guard lock(mutex_);
  Json out = defaults_;
  for (auto it = values_.begin(); it != values_.end(); ++it) out[it.key()] = *it;
  return out;
}

// Anything but an object is ignored and the earlier defaults stay. New defaults are neither
// announced nor saved.
void SettingsStore::set_defaults(Json defaults) {
  if (!defaults.is_object()) return;
  std::lock_guard lock(mutex_);
  defaults_ = std::move(defaults);
}

// Switching off stops new deadlines, but one already set is still carried out. Switching on
// schedules nothing until the next change.
void SettingsStore::set_autosave(bool on) {
  std::lock_guard lock(mutex_);
  autosave_ = on;
}

bool SettingsStore::autosave() const {
  std::lock_guard lock(mutex_);
  return autosave_;
}

// A removed key is sent with a null value, so "exists" is what tells it from a key that holds
// null.
void SettingsStore::changed(const std::string& key, const std::optional<Json>& value) {
  if (app_)
    app_->emit(STORE_CHANGE_EVENT, Json{{"path", std::string(SETTINGS_FILE)},
                                        {"key", key},
                                        {"value", value.value_or(nullptr)},
                                        {"exists", value.has_value()}});
  schedule_save();
}

void SettingsStore::schedule_save() {
  {
    std::lock_guard lock(mutex_);
    if (!autosave_ || path_.empty()) return;
    // Each change pushes the deadline back: with a delay d, changes at 0 and d/2 lead to one save
    // at 1.5d.
    due_ = clock_.deadline_after(AUTOSAVE_DELAY);
    // The thread starts with the first change to be saved; its loop blocks on mutex_ until this
    // scope ends.
    if (!saver_.joinable()) {
      auto thread = util::spawn_thread("quill-autosave", 0, [this] { saver_loop(); });
      if (!thread) {
        store_log()->warn("settings: autosave is off: {}", thread.error());
        // due_ stays set, so flush() can still write this change.
        autosave_ = false;
        return;
      }
      saver_ = std::move(*thread);
    }
  }
  cv_.notify_all();
}

void SettingsStore::saver_loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!due_) {
      cv_.wait(lock, [&] { return stopping_ || due_.has_value(); });
      continue;
    }
    // A copy, because due_ may be moved or cleared while the wait has released the lock; comparing
    // with it reveals that.
    const auto due = *due_;
    // A later change moves the deadline; the save waits for the last one.
    clock_.wait_until(lock, cv_, due, [&] { return stopping_ || !due_ || *due_ != due; });
    if (stopping_ || !due_ || *due_ != due || clock_.now() < due) continue;
    // Cleared before the lock is released, so a change made during the save sets a new deadline
    // and gets a save of its own.
    due_.reset();
    lock.unlock();
    if (auto r = save(); !r)
      store_log()->warn("settings: could not save {}: {}", SETTINGS_FILE, r.error());
    lock.lock();
  }
}

// Does nothing unless a save is due. Clearing due_ first, then waking the saver, sends it back to
// waiting instead of writing the same change again.
void SettingsStore::flush() {
  {
    std::lock_guard lock(mutex_);
    if (!due_) return;
    due_.reset();
  }
  cv_.notify_all();
  if (auto r = save(); !r)
    store_log()->warn("settings: could not save {}: {}", SETTINGS_FILE, r.error());
}

// Takes the text and the flag together under the lock and does the file work outside it, so
// readers and writers of settings don't wait for the disk.
std::expected<void, std::string> SettingsStore::save() {
  std::string text;
  bool move_aside = false;
  {
    std::lock_guard lock(mutex_);
    text = values_.dump(2);
    move_aside = unreadable_;
  }
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  if (move_aside) {
    // What could not be read may still matter to the user: it is kept under another name.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(clock_.wall_now().time_since_epoch())
            .count();
    auto aside = path_;
    // Appended to the file name rather than joined as a path: x.json at 1700000000 seconds becomes
    // x.json.bad-1700000000.
    aside += fmt::format(".bad-{}", seconds);
    std::filesystem::rename(path_, aside, ec);
    // A failed rename stops the save only while the file is still there, as writing would then
    // replace it. If it has vanished meanwhile, there is nothing to keep.
    if (ec && std::filesystem::exists(path_))
      return std::unexpected(
          fmt::format("{} could not be moved aside: {}", path_.filename().string(), ec.message()));
    if (!ec)
      store_log()->warn("settings: {} could not be read; kept as {}", path_.filename().string(),
                        aside.filename().string());
    std::lock_guard lock(mutex_);
    unreadable_ = false;
  }
  return util::write_atomic(path_, text);
}

// A missing file counts as empty settings and succeeds. An unreadable one, or one that isn't a
// JSON object, leaves values_ as they were and returns an error.
std::expected<void, std::string> SettingsStore::reload() {
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) {
    std::lock_guard lock(mutex_);
    values_ = Json::object();
    unreadable_ = false;
    return {};
  }
  auto text = util::read_file(path_);
  // Text that fails to parse becomes null, so the object test below rejects it together with valid
  // JSON of another kind, such as an array.
  auto parsed = text ? util::parse_or(*text, Json()) : Json(nullptr);
  if (!text || !parsed.is_object()) {
    std::lock_guard lock(mutex_);
    unreadable_ = true;  // the next save moves it aside first
    return std::unexpected(text ? std::string("not a JSON object") : text.error());
  }
  Json before;
  {
    std::lock_guard lock(mutex_);
    before = std::exchange(values_, parsed);
    unreadable_ = false;
  }
  // Emits directly instead of through changed(), which would schedule a save of what was just
  // read. Only differences are sent: from {a:1, b:2} to {a:1, c:3}, c is announced with 3, then b
  // as gone, and a not at all.
  if (app_) {
    for (auto it = parsed.begin(); it != parsed.end(); ++it)
      if (!before.contains(it.key()) || before[it.key()] != *it)
        app_->emit(STORE_CHANGE_EVENT, Json{{"path", std::string(SETTINGS_FILE)},
                                            {"key", it.key()},
                                            {"value", *it},
                                            {"exists", true}});
    for (auto it = before.begin(); it != before.end(); ++it)
      if (!parsed.contains(it.key()))
        app_->emit(STORE_CHANGE_EVENT, Json{{"path", std::string(SETTINGS_FILE)},
                                            {"key", it.key()},
                                            {"value", nullptr},
                                            {"exists", false}});
  }
  return {};
}

}  // namespace quill::shell
