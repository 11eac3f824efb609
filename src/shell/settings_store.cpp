#include <cstdlib>

#include "shell/components.h"
#include "util/files.h"
#include "util/log.h"

namespace quill::shell {

std::optional<std::filesystem::path> app_data_folder(std::string_view identifier) {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && *data == '/') return std::filesystem::path(data) / std::string(identifier);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return std::filesystem::path(home) / ".local" / "share" / std::string(identifier);
}

SettingsStore::SettingsStore(std::optional<std::filesystem::path> folder)
    : folder_(std::move(folder)) {}

std::expected<void, std::string> SettingsStore::init(App& app, const Json&) {
  auto folder = folder_ ? folder_ : app_data_folder(app.context().identifier);
  if (!folder) return std::unexpected("no app data folder for settings.json");
  path_ = *folder / "settings.json";
  if (auto r = reload(); !r)
    util::logger("store")->warn("settings: {} could not be read, starting empty: {}",
                                path_.filename().string(), r.error());
  return {};
}

std::filesystem::path SettingsStore::path() const { return path_; }

std::optional<Json> SettingsStore::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

void SettingsStore::set(std::string key, Json value) {
  std::lock_guard lock(mutex_);
  values_[std::move(key)] = std::move(value);
}

bool SettingsStore::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  return values_.erase(std::string(key)) > 0;
}

Json SettingsStore::entries() const {
  std::lock_guard lock(mutex_);
  return values_;
}

std::expected<void, std::string> SettingsStore::save() const {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    text = values_.dump(2);
  }
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  return util::write_atomic(path_, text);
}

std::expected<void, std::string> SettingsStore::reload() {
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) {
    std::lock_guard lock(mutex_);
    values_ = Json::object();
    return {};
  }
  auto text = util::read_file(path_);
  if (!text) return std::unexpected(text.error());
  auto parsed = Json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::unexpected("not a JSON object");
  std::lock_guard lock(mutex_);
  values_ = std::move(parsed);
  return {};
}

}  // namespace quill::shell
