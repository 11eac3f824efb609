/*
 * Tests the joiner with openers working in temporary folders, and the two commands with a small
 * runtime. The JoinerTest fixture puts an engine selection and the launch metrics in a test app's
 * state; its join() fills in the inputs, runs the joiner on the test's own thread and returns the
 * folders it restricted. The command tests play the joiner's part by hand, so they can check that
 * no reply goes out before the publication.
 */
#include "metrics/launch.h"

#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/stt.h"
#include "metrics/test_app.h"
#include "shell/shell.h"
#include "store/history.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace quill::metrics {
namespace {

namespace fs = std::filesystem;
using engine::select::HardwareClass;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits, so the result compares directly with values such as 0700.
  return st.st_mode & 07777;
}

history::History memory_history() {
  auto h = history::History::open(":memory:");
  EXPECT_TRUE(h);
  return std::move(*h);
}

store::OpenRoutine<history::History> open_history() {
  return [](const fs::path& p) -> std::expected<history::History, store::OpenFailure> {
    auto s = history::History::open(p);
    // Only the message of the history error is carried over into the opener's failure.
    if (!s) return std::unexpected(s.error().message);
    return std::move(*s);
  };
}

// Three openers as the setup step starts them: history and notes are real; the knowledge base
// comes later, so a third store of the same kind stands in for it. A folder in a store's place
// can't be opened.
std::vector<store::Opener> start_openers(const fs::path& dir,
                                         const std::vector<std::string>& broken) {
  // For "notes" this creates a folder called notes.db, exactly where the opener below expects its
  // database file.
  for (const auto& name : broken) fs::create_directories(dir / (name + ".db"));
  std::vector<store::Opener> openers;
  auto h =
      store::start_history_opener(dir / "history.db", store::make_shared_store(memory_history()));
  EXPECT_TRUE(h);
  // Openers are added as history, knowledge, notes, whatever the order of `broken`; the expected
  // name lists below rely on that.
  openers.push_back(std::move(*h));
  auto k = store::start_opener<history::History>("knowledge", dir / "knowledge.db",
                                                 store::make_shared_store(memory_history()),
                                                 open_history());
  EXPECT_TRUE(k);
  openers.push_back(std::move(*k));
  auto notes = store::NotesStore::open(":memory:");
  EXPECT_TRUE(notes);
  auto owner = util::FileLock::take(dir / "quill.lock");
  EXPECT_TRUE(owner);
  auto n = store::start_notes_opener(dir / "notes.db", store::make_shared_store(std::move(*notes)),
                                     std::make_shared<store::NotesToRewrite>(), {},
                                     std::make_shared<util::FileLock>(std::move(*owner)));
  // From here on the notes opener shares ownership of the folder lock taken above.
  EXPECT_TRUE(n);
  openers.push_back(std::move(*n));
  return openers;
}

class JoinerTest : public ::testing::Test {
 protected:
  JoinerTest() {
    events.capture("ab_metric");
    selection =
        std::make_shared<engine::stt::Selection>(local.path(), HardwareClass::CpuOnly, "en");
    // The constructor's body runs after the members are initialised, so `launch` already points to
    // its object here, while `selection` had to be created just above.
    events.app().manage(selection);
    events.app().manage(launch);
  }

  // Runs the joiner; gives the folders it made private, in order.
  std::vector<fs::path> join(const std::vector<std::string>& broken, const fs::path& a,
                             const fs::path& l) {
    std::vector<fs::path> made_private;
    JoinInputs in;
    // The databases go into the local data folder; the app data folder is only passed along to be
    // restricted.
    in.openers = start_openers(l, broken);
    in.app_data = a;
    in.local_data = l;
    in.held = held;
    in.app = &events.app();
    // Capturing the list by reference works because the joiner runs to its end before this
    // function returns.
    in.make_private = [&](const fs::path& folder) {
      made_private.push_back(folder);
      util::make_private(folder, nullptr);
    };
    join_store_openers(std::move(in));
    return made_private;
  }

  testing::EventApp events;
  test::TempDir app_data, local;
  std::shared_ptr<engine::stt::Selection> selection;
  std::shared_ptr<LaunchMetrics> launch = std::make_shared<LaunchMetrics>();
  std::shared_ptr<HeldStores> held = std::make_shared<HeldStores>();
  std::vector<std::string> recorded;
  // Declared after `recorded`, so it is destroyed before the list its callback writes to. The
  // callback converts with a fixed engine and hardware class, so its text equals the launch event
  // only while the selection reports the same two.
  testing::RecordTo record_to{[this](const Metric& m) {
    recorded.push_back(event_json(m.to_props(Engine::Parakeet, HardwareClass::CpuOnly)));
  }};
};

TEST_F(JoinerTest, AllStoresOpenNothingHeldNoEvent) {
  // Opened up first, so that the 0700 checked below cannot simply be the mode the folder was
  // created with.
  fs::permissions(local.path(), fs::perms(0755));
  const auto made_private = join({}, app_data.path(), local.path());
  // An empty list is expected, not an unset optional: the joiner publishes even when it has
  // nothing to name.
  EXPECT_EQ(held->get(), std::vector<store::InMemory>{});
  EXPECT_TRUE(launch->take().empty());
  EXPECT_TRUE(recorded.empty());
  EXPECT_EQ(made_private, (std::vector<fs::path>{app_data.path(), local.path()}));
  // The database files the openers created are the user's alone.
  EXPECT_EQ(mode_of(local.path()), 0700u);
  EXPECT_EQ(mode_of(local / "notes.db"), 0600u);
}

TEST_F(JoinerTest, StoresLeftInMemoryAreHeldAndReportedWithTheirBits) {
  struct Case {
    std::vector<std::string> broken;
    std::vector<std::string> held;
    int status;
  };
  // The second case names its broken stores out of order and still expects history before notes,
  // with status 1 + 4 = 5. The third sets all three bits, 1 + 2 + 4 = 7.
  const Case cases[] = {
      {{"knowledge"}, {"knowledge"}, 2},
      {{"notes", "history"}, {"history", "notes"}, 5},
      {{"history", "knowledge", "notes"}, {"history", "knowledge", "notes"}, 7},
  };
  for (const auto& c : cases) {
    test::TempDir a, l;
    // The app state keeps pointing to the same LaunchMetrics, so it is drained between cases.
    launch->take();
    recorded.clear();
    // A HeldStores cannot be reset, because its first publication sticks; each case therefore
    // needs a new one.
    held = std::make_shared<HeldStores>();
    join(c.broken, a.path(), l.path());
    ASSERT_TRUE(held->get());
    EXPECT_EQ(store::names_of(*held->get()), c.held);
    const auto events_now = launch->take();
    ASSERT_EQ(events_now.size(), 1u);
    const std::string expected =
        fmt::format(R"({{"name":"app_error","props":{{"kind":"store_in_memory","status":{},)"
                    R"("engine":"parakeet","hardware_class":"cpu_only"}}}})",
                    c.status);
    EXPECT_EQ(event_json(events_now[0]), expected);
    // Recorded too, so it reaches the interface and the cloud like any app error.
    EXPECT_EQ(recorded, std::vector<std::string>{expected});
  }
}

TEST_F(JoinerTest, OneFolderIsMadePrivateOnce) {
  // Appending an empty component adds a trailing separator, so the two paths differ as values but
  // name one folder. Comparing the paths directly would restrict it twice.
  const auto made_private = join({}, local.path(), local.path() / "");
  EXPECT_EQ(made_private, std::vector<fs::path>{local.path()});
}

TEST_F(JoinerTest, TheLaunchEventCarriesTheEngineInUse) {
  // A language only Whisper knows moves a CPU-only machine to the small Whisper model.
  ASSERT_EQ(selection->set_language("ja"), Engine::WhisperSmall);
  // One broken store is enough to produce an event, whose engine must come from the selection
  // changed above and not from the Parakeet fallback.
  join({"knowledge"}, app_data.path(), local.path());
  const auto taken = launch->take();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].props["engine"], "whisper-small");
}

// A reply that hands its answer to a future.
std::pair<shell::Reply, std::future<std::pair<bool, util::Json>>> reply_future() {
  // Shared so that copies of the callback reach the same promise. A second answer would make
  // set_value throw, since a promise takes one value.
  auto promise = std::make_shared<std::promise<std::pair<bool, util::Json>>>();
  auto future = promise->get_future();
  shell::Reply reply([promise](bool ok, util::Json value) {
    promise->set_value({ok, std::move(value)});
  });
  return {std::move(reply), std::move(future)};
}

TEST(LaunchCommands, BothWaitForThePublicationThenAnswer) {
  util::Runtime runtime(1, 4);
  auto launch = std::make_shared<LaunchMetrics>();
  auto held = std::make_shared<HeldStores>();
  launch->append(Metric(Crash{}).to_props(Engine::Parakeet, HardwareClass::CpuOnly));

  auto [take_reply, taken] = reply_future();
  auto [stores_reply, stores] = reply_future();
  take_launch_metrics(launch, held, take_reply, runtime);
  stores_in_memory(held, stores_reply, runtime);
  // Nothing has been published, so each task is either not started yet or blocked in wait();
  // neither can have answered.
  EXPECT_FALSE(take_reply.answered());
  EXPECT_FALSE(stores_reply.answered());

  // What the joiner does last: the event, then the names.
  launch->append(Metric(AppError{ErrorKind::store_in_memory, 2, std::nullopt})
                     .to_props(Engine::Parakeet, HardwareClass::CpuOnly));
  // Publishing before the append would let the waiting task drain the list with only the crash in
  // it.
  held->publish({{"knowledge", "/data/knowledge.db", false}});

  // Blocks until the pool task has replied, so the test needs no sleeps.
  const auto [take_ok, take_value] = taken.get();
  ASSERT_TRUE(take_ok);
  // The crash appended before the command was called and the error appended while it waited come
  // out together, oldest first.
  ASSERT_EQ(take_value.size(), 2u);
  EXPECT_EQ(take_value[0]["name"], "crash");
  EXPECT_EQ(take_value[1]["name"], "app_error");
  EXPECT_EQ(take_value[1]["props"]["status"], 2);
  const auto [stores_ok, stores_value] = stores.get();
  ASSERT_TRUE(stores_ok);
  EXPECT_EQ(util::to_compact(stores_value),
            R"([{"name":"knowledge","file":"/data/knowledge.db","newer":false}])");

  // Again: the events were taken, the names stay.
  auto [take_again, taken_again] = reply_future();
  auto [stores_again, stores_value_again] = reply_future();
  take_launch_metrics(launch, held, take_again, runtime);
  stores_in_memory(held, stores_again, runtime);
  EXPECT_EQ(util::to_compact(taken_again.get().second), "[]");
  EXPECT_EQ(util::to_compact(stores_value_again.get().second),
            R"([{"name":"knowledge","file":"/data/knowledge.db","newer":false}])");
}

TEST(LaunchCommands, AShutDownPoolAnswersWithAnError) {
  util::Runtime runtime(1, 1);
  runtime.shutdown();
  auto held = std::make_shared<HeldStores>();
  auto [reply, answer] = reply_future();
  // The refused task makes the command reply directly. Had its body run instead, it would block
  // for good, as nothing is published to `held`.
  stores_in_memory(held, reply, runtime);
  const auto [ok, value] = answer.get();
  EXPECT_FALSE(ok);
}

TEST(HeldStoresTest, TheFirstPublicationStays) {
  HeldStores held;
  EXPECT_FALSE(held.get().has_value());
  held.publish({{"notes", "/data/notes.db", true}});
  // An empty list is a valid publication, so this call would replace the first if a set value
  // could be overwritten.
  held.publish({});
  EXPECT_EQ(held.wait(), (std::vector<store::InMemory>{{"notes", "/data/notes.db", true}}));
}

}  // namespace
}  // namespace quill::metrics
