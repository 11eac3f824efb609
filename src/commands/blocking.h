// Running a command's body on the runtime's pool for blocking work: network calls, devices, the
// credential store. The task owns the reply and answers it exactly once.
#pragma once

#include <string>
#include <utility>

#include "shell/shell.h"
#include "util/runtime.h"

namespace quill::commands {

template <class F>
void answer_on_blocking_pool(shell::CommandCall& call, F work) {
  shell::Reply reply = call.reply;
  std::string name = call.name;
  if (!util::runtime().spawn_blocking([reply, work = std::move(work)]() mutable { work(reply); }))
    reply.error(name + " can't run: the application is closing");
}

}  // namespace quill::commands
