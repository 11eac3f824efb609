// The tool catalogue: what tools/list sends and what the extension bundle's manifest copies.
#pragma once

#include "util/json.h"

namespace quill::mcp {

// A new list of the five tool descriptions, in their fixed order, on every call.
util::Json tools();

}  // namespace quill::mcp
