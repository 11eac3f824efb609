// Test fixture for the commands over the stores: the headless application of test_app.h with a
// real "notes.db" in its temporary home, and the events it emitted.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "commands/test_app.h"
#include "store/notes_store.h"
#include "store/shared_store.h"

namespace quill::commands::testing {

class StoreCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::NotesStore::open(cmd.home.path() / "notes.db");
    ASSERT_TRUE(opened.has_value());
    notes = store::make_shared_store(std::move(*opened));
    cmd.app().manage(notes);
  }

  // Records every payload of `event` from now on.
  void record(const std::string& event) {
    cmd.app().listen(event, [this, event](const Json& payload) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(event, payload);
    });
  }
  std::vector<Json> events(const std::string& event) {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& [name, payload] : events_)
      if (name == event) out.push_back(payload);
    return out;
  }

  // Runs `f` on the store under its lock.
  template <class F>
  auto with(F&& f) {
    return notes->with(std::forward<F>(f));
  }

  std::expected<Json, std::string> call(std::string_view command, Json args = Json::object()) {
    return cmd.call(command, std::move(args));
  }

  CommandApp cmd;
  store::StoreHandle<store::NotesStore> notes;

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

}  // namespace quill::commands::testing
