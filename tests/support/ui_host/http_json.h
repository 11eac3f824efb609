// Test-only: the interface host's JSON in and out of its test routes.
#pragma once

#include <memory>
#include <string>

#include <httplib.h>

#include "util/json.h"

namespace quill::test {

// The request's body as JSON; an empty object when it isn't JSON.
inline util::Json body_json(const httplib::Request& req) {
  auto parsed = util::Json::parse(req.body, nullptr, false);
  return parsed.is_discarded() ? util::Json::object() : parsed;
}

// Sends `body` as it is. Debian's cpp-httplib compresses a body set with set_content() for every
// client that accepts Brotli (Chromium and Node do), at Brotli's highest quality: about 0.6 s of
// the host's time for each of the interface's larger scripts, on every page load. A body given
// through a content provider of known length goes out uncompressed.
inline void reply_body(httplib::Response& res, std::string body, const std::string& content_type) {
  if (body.empty()) {
    res.set_content(std::string(), content_type);
    return;
  }
  auto kept = std::make_shared<const std::string>(std::move(body));
  res.set_content_provider(kept->size(), content_type,
                           [kept](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             return sink.write(kept->data() + offset, length);
                           });
}

inline void reply_json(httplib::Response& res, const util::Json& value, int status = 200) {
  res.status = status;
  reply_body(res, value.dump(), "application/json");
}

}  // namespace quill::test
