/*
 * Turns the saved settings into worker events and launches the threads of dictation. start() makes
 * a channel for start_with(), which moves the receiving end into the worker's thread and then
 * sends it the list from settings_events(). The voice bar's threads need an application; when one
 * can't be started, a warning is logged and dictation goes on, whereas a missing worker throws.
 * silero_detector() only returns a loader, which reads the model when it is called.
 */
#include "dictation/start.h"

#include <stdexcept>

#include "dictation/app_lists.h"
#include "dictation/bar_hover.h"
#include "dictation/dictation_log.h"
#include "dictation/style.h"
#include "engine/vad.h"
#include "engine/voice_model/manifest.h"
#include "util/thread.h"

namespace quill::dictation {
namespace {

// A value of another type, such as "yes", counts as missing and gives the fallback.
bool flag(const util::Json& settings, const char* key, bool fallback) {
  auto it = settings.find(key);
  return it != settings.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// A list of texts; none when the key is missing or holds anything else.
std::optional<std::vector<std::string>> texts(const util::Json& settings, const char* key) {
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : *it) {
    // One wrong item voids the whole list: ["Vault", 1] gives none, not just "Vault".
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

std::function<std::unique_ptr<engine::Vad>()> silero_detector(std::filesystem::path models) {
  return [models = std::move(models)]() -> std::unique_ptr<engine::Vad> {
    auto detector = engine::vad::silero(models / engine::voice_model::VAD_MODEL);
    if (!detector) {
      // A failed load ends in a warning and a null detector, not an exception, so callers must
      // check for null.
      log()->warn("dictation: no voice-activity detector: {}", detector.error().text());
      return nullptr;
    }
    return std::move(*detector);
  };
}

std::vector<Event> settings_events(const util::Json& settings,
                                   std::vector<std::string> dictionary) {
  // Anything but an object, null included, is read as an empty one and gives the defaults. The
  // conditional makes a temporary, which this reference keeps alive to the end of the function.
  const util::Json& s = settings.is_object() ? settings : util::Json::object();
  std::vector<Event> out;
  out.emplace_back(Event::DictionaryChanged{std::move(dictionary)});

  event::Snippets snippets;
  if (auto it = s.find("snippets"); it != s.end() && it->is_array()) {
    for (const auto& item : *it) {
      // Unlike in texts(), a bad entry is skipped alone and its neighbours are kept.
      if (!item.is_object()) continue;
      auto trigger = item.find("trigger");
      auto text = item.find("text");
      if (trigger != item.end() && trigger->is_string() && text != item.end() && text->is_string())
        snippets.snippets.push_back({trigger->get<std::string>(), text->get<std::string>()});
    }
  }
  out.emplace_back(std::move(snippets));

  // Polishing a selection is on unless turned off; the other two switches are off unless turned
  // on.
  out.emplace_back(Event::PolishSettings{flag(s, "cloudPolish", false), flag(s, "autoPolish", false),
                                         flag(s, "cloudPolishSelection", true)});
  out.emplace_back(
      Event::Cues{flag(s, "dictationSounds", false), flag(s, "muteMediaWhileDictating", false)});

  // Only zero matters here: it stops saving even with "dictationHistory" on. The 14 stands in for
  // a missing or non-integer value, so "7" as text still saves.
  std::int64_t days = 14;
  if (auto it = s.find("historyDays"); it != s.end() && it->is_number_integer())
    days = it->get<std::int64_t>();
  auto excluded =
      history_exclusions(texts(s, "historyExcludedApps"), texts(s, "historyExcludedAppsRemoved"))
          .excluded;
  out.emplace_back(Event::History{std::move(excluded), flag(s, "dictationHistory", true) && days != 0});

  if (auto it = s.find("dictationStyle"); it != s.end()) {
    // An invalid style is dropped without an error, and the list then has five events instead of
    // six.
    if (auto codes = style::parse_codes(*it)) out.emplace_back(Event::Style{*codes});
  }
  return out;
}

Dictation start(shell::App* app, WorkerSetup setup, const util::Json& settings,
                std::vector<std::string> dictionary) {
  auto [tx, rx] = make_channel();
  return start_with(app, std::move(setup), std::move(tx), std::move(rx), settings,
                    std::move(dictionary));
}

Dictation start_with(shell::App* app, WorkerSetup setup, EventSender tx, EventReceiver rx,
                     const util::Json& settings, std::vector<std::string> dictionary) {
  setup.receiver = std::move(rx);
  // Copied, not moved: the sender is needed again for the settings, the hover thread and the
  // returned Dictation.
  setup.sender = tx;
  // `mutable` lets the closure move the setup on into the Worker, which is built on its own
  // thread.
  auto worker = util::spawn_detached_thread("dictation", [setup = std::move(setup)]() mutable {
    Worker worker(std::move(setup));
    worker.run();
  });
  // Dictation without its worker would take every key press and answer none.
  if (!worker) throw std::runtime_error(worker.error());
  // The worker may be running already; the channel hands it these in the order of the list.
  for (auto& e : settings_events(settings, std::move(dictionary))) send(tx, std::move(e));
  if (app) {
    // The thread is detached and holds a bare pointer, so the application must outlive it.
    auto hover = util::spawn_detached_thread("bar-hover", [app, tx] { watch_bar_hover(*app, tx); });
    if (!hover) log()->warn("the voice bar won't open on hover: {}", hover.error());
  }
  return Dictation{tx};
}

void after_show(shell::App* app, const Dictation&) {
  if (!app) return;
  // On its own thread, so the wait before building doesn't hold up the caller.
  auto build = util::spawn_detached_thread("bar-build", [app] { build_bar_later(*app); });
  if (!build) log()->warn("the voice bar is not built ahead of its first use: {}", build.error());
}

}  // namespace quill::dictation
