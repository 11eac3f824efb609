// The command dispatcher: every named command of the interface is one arm of a fixed table. An
// arm binds the app handle, its shared objects and its arguments in declaration order and runs
// its body, either at once on the shell's command thread or as a task on the util runtime (the
// call moves into the task, which binds and answers there). Names match exactly, without any
// allocation: one branch on the byte length, then a compare with each name of that length.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "shell/shell.h"
#include "util/json.h"
#include "util/runtime.h"

namespace quill::commands {

enum class Runs : std::uint8_t { ipc, task };

using Arm = void (*)(shell::App& app, shell::CommandCall& call);

struct Command {
  std::string_view name;
  Runs runs;
  Arm arm;
};

// The whole table, in alphabetical order.
std::span<const Command> command_table();
// The table's entry for `name`, or none.
const Command* find_command(std::string_view name) noexcept;

class Dispatcher {
 public:
  explicit Dispatcher(util::Runtime& runtime = util::runtime()) : runtime_(runtime) {}
  // The application whose handle the arms bind; set by the setup step.
  void attach(shell::App& app) { app_.store(&app); }
  // True when `call.name` is a command (the call is then answered by its arm); false leaves the
  // call untouched for the shell's "not found".
  bool operator()(shell::CommandCall& call);

 private:
  util::Runtime& runtime_;
  std::atomic<shell::App*> app_{nullptr};
};

// The dispatcher the program registers with the shell, and the setup step's part of it: attach
// the app, listen to the call banner's actions.
std::shared_ptr<Dispatcher> program_dispatcher();
bool invoke_handler(shell::CommandCall& call);
void setup(shell::App& app);

}  // namespace quill::commands
