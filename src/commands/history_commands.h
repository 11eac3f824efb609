// The dictation page's commands: the history list and its statistics, the history settings, and
// pasting a past dictation again.
#pragma once

#include <cstdint>

#include "shell/shell.h"
#include "store/history.h"
#include "util/json.h"

namespace quill::commands {

struct DictationStats {
  std::int64_t total_words = 0;
  std::int64_t wpm = 0;
  std::int64_t streak_days = 0;
  std::int64_t saved_ms = 0;
  // {"totalWords", "wpm", "streakDays", "savedMs"}, in that order.
  util::Json to_json() const;
  bool operator==(const DictationStats&) const = default;
};

// Reads the per-day totals only, so it costs the same however many dictations are kept. "Today"
// is the local day of `now_ms`, filed the way the history files a dictation under its day.
store::SqlResult<DictationStats> dictation_stats(store::Connection& history, std::int64_t now_ms);

void arm_dictation_stats(shell::App& app, shell::CommandCall& call);
void arm_list_dictation_history(shell::App& app, shell::CommandCall& call);
void arm_set_dictation_history(shell::App& app, shell::CommandCall& call);
// The history's excluded applications as the settings page shows them: {"defaults": [{"name",
// "ids"}...], "excluded", "removed"} from the two stored lists {"excluded", "removed"} (each a
// list of texts, or null when the setting isn't stored); see dictation::history_exclusions.
void arm_history_excluded_apps(shell::App& app, shell::CommandCall& call);
void arm_paste_dictation(shell::App& app, shell::CommandCall& call);

}  // namespace quill::commands
