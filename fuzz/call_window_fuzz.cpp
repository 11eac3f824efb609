// The call-window reader over what other applications show: a window tree (as JSON, the form
// the in-memory tree takes) and window titles.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/call_window.h"
#include "platform/call_window_memory.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cw = quill::platform::call_window;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view app : {"Zoom", "Microsoft Teams", "Google Chrome"}) {
    (void)cw::pick(app, text);
    for (const auto& hint : cw::hints_from_title(app, text))
      if (hint.empty() || text.find(hint) == std::string_view::npos) std::abort();
  }
  if (auto json = quill::util::parse(text); json && json->is_object()) {
    auto tree = std::make_shared<cw::MemNode>(cw::mem_node_from_json(*json));
    auto nodes = cw::walk(*cw::mem_element(tree), 4000);
    if (nodes.empty() || nodes.size() > 4000) std::abort();
    for (std::string_view app : {"Zoom", "Microsoft Teams", "Google Chrome"}) {
      (void)cw::in_call(app, nodes);
      (void)cw::title_hints(app, nodes);
    }
  }
  return 0;
}
