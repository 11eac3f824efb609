#include "engine/voice_model/wiring.h"

namespace quill::engine::voice_model {

std::unique_ptr<EngineFollower> follow_selection(const stt::Selection& selection) {
  return follow_engine(selection.follow_engine(), [](Engine e) { return engine_name(e); });
}

void route_load_failures(Reverify& reverify) {
  stt::set_load_failed_hook(
      [&reverify](const std::filesystem::path& models_dir) { reverify.load_failed(models_dir); });
}

}  // namespace quill::engine::voice_model
