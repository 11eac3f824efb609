// Test-only: the interface host's JSON in and out of its test routes.
#pragma once

#include <httplib.h>

#include "util/json.h"

namespace quill::test {

// The request's body as JSON; an empty object when it isn't JSON.
inline util::Json body_json(const httplib::Request& req) {
  auto parsed = util::Json::parse(req.body, nullptr, false);
  return parsed.is_discarded() ? util::Json::object() : parsed;
}

inline void reply_json(httplib::Response& res, const util::Json& value, int status = 200) {
  res.status = status;
  res.set_content(value.dump(), "application/json");
}

}  // namespace quill::test
