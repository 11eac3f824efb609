// The custom dictionary: the entries of the file "dictionary", one per line (a word, or a spoken
// form and its written form joined by "->"), behind a mutex. Header-only so that the meeting
// cleanup and notes can read it without linking dictation.
#pragma once

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quill::dictation {

class Dictionary {
 public:
  Dictionary(std::filesystem::path path, std::vector<std::string> entries)
      : path_(std::move(path)), entries_(std::move(entries)) {}

  // Reads the file; an unreadable one gives no entries.
  static Dictionary read(std::filesystem::path path) {
    std::ifstream in(path, std::ios::binary);
    std::string text;
    if (in) {
      std::ostringstream s;
      s << in.rdbuf();
      text = s.str();
    }
    return Dictionary(std::move(path), split(text));
  }

  // The pieces of the text between line feeds.
  static std::vector<std::string> split(std::string_view text) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    std::size_t from = 0;
    while (true) {
      const auto at = text.find('\n', from);
      out.emplace_back(text.substr(from, at == std::string_view::npos ? text.npos : at - from));
      if (at == std::string_view::npos) break;
      from = at + 1;
    }
    return out;
  }

  const std::filesystem::path& path() const { return path_; }

  // A copy of the entries, in file order.
  std::vector<std::string> words() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  void set_words(std::vector<std::string> entries) {
    std::lock_guard lock(mutex_);
    entries_ = std::move(entries);
  }

 private:
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

}  // namespace quill::dictation
