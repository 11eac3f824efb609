/*
 * Turns proposed entries into the kept list and stores it on disk and in memory. Callers come in
 * through set or update, which hold change_mutex_ over the whole replacement, so the file and the
 * list change in the same order. The second lock, mutex_, is taken only for the final swap, so
 * readers of the list don't wait for the disk.
 */
#include "store/dictionary.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include <spdlog/spdlog.h>

#include "engine/dictionary.h"
#include "util/log.h"
#include "util/text.h"

namespace quill::store {

namespace {
auto log() { return util::logger("dictation"); }
}  // namespace

std::vector<std::string> Dictionary::clean(const std::vector<std::string>& given) {
  std::vector<std::string> out;
  for (const auto& entry : given) {
    for (const auto& line : split(entry)) {
      std::string text = util::trim(line);
      const auto arrow = text.find("->");
      // The first arrow ends the spoken side: "a->b->c" is checked by "a". Without an arrow the
      // whole entry counts as spoken.
      const std::string_view spoken = arrow == std::string::npos
                                          ? std::string_view(text)
                                          : std::string_view(text).substr(0, arrow);
      if (engine::dictionary::key(spoken).empty()) continue;
      if (engine::dictionary::written(text).empty()) continue;
      if (std::find(out.begin(), out.end(), text) != out.end()) continue;
      out.push_back(std::move(text));
    }
  }
  return out;
}

std::vector<std::string> Dictionary::set(const std::vector<std::string>& given) {
  std::lock_guard serial(change_mutex_);
  return replace(given);
}

std::vector<std::string> Dictionary::replace(const std::vector<std::string>& given) {
  auto cleaned = clean(given);
  std::string text;
  for (std::size_t i = 0; i < cleaned.size(); ++i) {
    // The line feed goes before each entry but the first, so the file ends without one and an
    // empty list gives an empty file.
    if (i) text += '\n';
    text += cleaned[i];
  }
  {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (out) out.flush();
    if (!out) {
      std::error_code why(errno ? errno : EIO, std::generic_category());
      log()->warn("dictionary: could not save: {}", why.message());
    }
  }
  std::lock_guard lock(mutex_);
  entries_ = cleaned;
  return cleaned;
}

}  // namespace quill::store
