// The daily to-do digest: once a day, at or after 09:00 local time, one notification lists the
// user's own open to-dos due that day or overdue. Everything stays on the machine.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/notes_store.h"
#include "store/shared_store.h"
#include "util/json.h"

namespace quill::util {
class Clock;
}
namespace quill::shell {
class App;
}

namespace quill::ai::todo_digest {

using NotesStoreHandle = std::shared_ptr<store::SharedStore<store::NotesStore>>;

inline constexpr std::string_view DAY_FILE = "todo-digest-day";
inline constexpr std::int64_t NINE_AM_S = 32'400;

struct Digest {
  std::string title;
  std::string body;
  bool operator==(const Digest&) const = default;
};

// The digest for `today` ("%Y-%m-%d"), or none when no to-do of the user is due or overdue.
std::optional<Digest> digest_text(std::string_view today, const std::vector<store::TodoItem>& todos);

// The notification functions; native() gives the hn_ family.
struct Notifier {
  std::function<void()> setup;
  std::function<std::int32_t()> status;
  std::function<void(const char* title, const char* body)> notify;
  static Notifier native();
};

// What the digest thread works with.
struct Deps {
  NotesStoreHandle store;
  std::filesystem::path day_file;
  // "todoDigest" as stored; none when the settings store can't be read.
  std::function<std::optional<util::Json>()> setting;
  util::Clock* clock = nullptr;  // the system clock when null
  Notifier notifier = Notifier::native();
};

// The saved day from the file's content: a "%Y-%m-%d" date (surrounding white space trimmed).
std::optional<std::string> read_day(const std::filesystem::path& file);

// One check of the loop (everything after its minute's sleep). `memory_day` is the thread's own
// record of the last digest of this run.
void check(const Deps& deps, std::optional<std::string>& memory_day);

// The thread body: a check every minute, the first one minute after start. Runs until `stop` is
// set (never, in the product).
void run(Deps deps, const std::atomic<bool>* stop = nullptr);

// The start after the window is shown: notifications set up, the thread started (detached).
void start(shell::App& app, const std::filesystem::path& app_data, NotesStoreHandle store);

// send_test_digest {}: whether a digest was built and posted; the setting, the 09:00 rule and the
// saved day don't matter and nothing is recorded.
std::expected<bool, std::string> send_test_digest(const NotesStoreHandle& store,
                                                  const Notifier& notifier, util::Clock& clock);
std::expected<util::Json, std::string> send_test_digest(shell::App& app);

// notification_status {}: "allowed", "denied", "not_asked" or "unknown".
std::string status_text(std::int32_t code);
std::string notification_status(const Notifier& notifier);
std::expected<util::Json, std::string> notification_status(shell::App& app);

}  // namespace quill::ai::todo_digest
