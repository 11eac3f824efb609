#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_cloud.h"
#include "support/fake_cloud_ai.h"

namespace quill::test {

// The screen-analysis stream on the fake cloud: POST PATH (given to the API client as its stream
// address) answers with newline-delimited JSON items. Its usual answer comes from the request: a
// text item per screenshot naming what it found ("JPEG 640x480", or "not a JPEG"), then a done item
// {"problem": the same names joined by ", ", "formattedAnswer": "Seen: " and the names}. A wrong
// bearer token (when the AI routes require one) gets 401, a digest header that isn't the body's
// SHA-256 400. Scripted streams (script()) take precedence.
class FakeScreenStream {
 public:
  static constexpr const char* PATH = "/v1/screen/stream";

  FakeScreenStream(FakeCloud& cloud, FakeAi& ai);

  // The address to give the API client.
  std::string url() const;

  // What the next request gets: `bytes` written in pieces cut at the given byte offsets, each
  // piece after the first `pause` later; `cut_after` closes the connection after that many bytes,
  // `never_end` keeps it open after the last piece.
  struct Stream {
    std::string bytes;
    std::vector<std::size_t> cuts{};
    std::chrono::milliseconds pause{0};
    int status = 200;
    std::optional<std::size_t> cut_after{};
    bool never_end = false;
  };
  void script(const Stream& stream);

  // "WxH" of a baseline or progressive JPEG, or none.
  static std::optional<std::pair<int, int>> jpeg_size(const std::string& jpeg);

 private:
  FakeCloud& cloud_;
};

}  // namespace quill::test
