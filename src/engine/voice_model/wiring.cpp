/*
 * Adapts the speech engine to the model setup: engines become model ids through engine_name, and
 * load errors, whether from the hook or from the setup's own check, become a LoadProblem through
 * load_problem.
 */
#include "engine/voice_model/wiring.h"

namespace quill::engine::voice_model {

std::unique_ptr<EngineFollower> follow_selection(const stt::Selection& selection) {
  return follow_engine(selection.follow_engine(), [](Engine e) { return engine_name(e); });
}

LoadProblem load_problem(Engine engine, const TranscribeError& error) {
  return LoadProblem{std::string(engine_name(engine)), error.text(),
                     error.kind() != TranscribeError::Kind::Other};
}

void route_load_failures(Reverify& reverify) {
  // The hook holds `reverify` by reference, so that object must outlive the hook's registration.
  stt::set_load_failed_hook([&reverify](const std::filesystem::path& models_dir, Engine engine,
                                        const TranscribeError& error) {
    reverify.load_failed(models_dir, load_problem(engine, error));
  });
}

std::function<std::optional<LoadProblem>(const std::string& model_id)> check_through_cache(
    std::filesystem::path models_dir) {
  return [models_dir =
              std::move(models_dir)](const std::string& model_id) -> std::optional<LoadProblem> {
    auto engine = engine_from_str(model_id);
    // A name that matches no engine can't be cured by a new copy of the model, hence false.
    if (!engine) return LoadProblem{model_id, engine.error(), false};
    auto loaded = stt::engine(*engine, models_dir, "engine_wait_setup");
    if (!loaded) return load_problem(*engine, loaded.error());
    return std::nullopt;
  };
}

}  // namespace quill::engine::voice_model
