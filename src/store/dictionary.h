// The custom dictionary: the entries of the file "dictionary", one per line (a word, or a spoken
// form and its written form joined by "->"), behind a mutex. The meeting cleanup, the notes and
// dictation all read it, so it sits in the store below them; replacing it (dictionary.cpp) cleans
// the entries by the respelling's rules and writes the file.
#pragma once

#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quill::store {

class Dictionary {
 public:
  Dictionary(std::filesystem::path path, std::vector<std::string> entries)
      : path_(std::move(path)), entries_(std::move(entries)) {}

  // Reads the file as it is: every line one entry, not trimmed or checked. A missing,
  // unreadable or non-UTF-8 file gives no entries.
  static std::vector<std::string> read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text;
    if (in) {
      std::ostringstream s;
      s << in.rdbuf();
      text = s.str();
    }
    if (!valid_utf8(text)) text.clear();
    return split(text);
  }

  // The lines of the text: each ends at a line feed (one carriage return before it is dropped),
  // and a last line without one counts.
  static std::vector<std::string> split(std::string_view text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (from < text.size()) {
      auto at = text.find('\n', from);
      const bool feed = at != std::string_view::npos;
      if (!feed) at = text.size();
      auto line = text.substr(from, at - from);
      if (feed && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      out.emplace_back(line);
      from = at + 1;
    }
    return out;
  }

  // Well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
  static bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      std::size_t n;
      char32_t cp;
      if (c < 0x80) {
        ++i;
        continue;
      } else if ((c >> 5) == 6) {
        n = 1, cp = c & 0x1F;
      } else if ((c >> 4) == 14) {
        n = 2, cp = c & 0x0F;
      } else if ((c >> 3) == 30) {
        n = 3, cp = c & 0x07;
      } else {
        return false;
      }
      if (s.size() - i <= n) return false;
      for (std::size_t k = 1; k <= n; ++k) {
        const auto d = static_cast<unsigned char>(s[i + k]);
        if ((d >> 6) != 2) return false;
        cp = (cp << 6) | (d & 0x3F);
      }
      static constexpr char32_t least[] = {0, 0x80, 0x800, 0x10000};
      if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      i += n + 1;
    }
    return true;
  }

  const std::filesystem::path& path() const { return path_; }

  // A copy of the entries, in file order.
  std::vector<std::string> words() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

  // The entries as they are kept: each line of each given entry trimmed, those without letters
  // or digits on the spoken side or with an empty written side dropped, repeats dropped (the
  // first stays).
  static std::vector<std::string> clean(const std::vector<std::string>& given);

  // Replaces the list with its cleaned form, writes the file (a failure is logged, the list is
  // replaced all the same) and returns the cleaned list.
  std::vector<std::string> set(const std::vector<std::string>& given);

  // Reads, changes and replaces the list as one step: two changes at the same moment can't
  // lose an entry or leave the file and the list different.
  template <class F>
  std::vector<std::string> update(F&& change) {
    std::lock_guard serial(change_mutex_);
    return replace(std::forward<F>(change)(words()));
  }

 private:
  std::vector<std::string> replace(const std::vector<std::string>& given);

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::mutex change_mutex_;  // taken before mutex_, never the other way round
  std::vector<std::string> entries_;
};

}  // namespace quill::store
