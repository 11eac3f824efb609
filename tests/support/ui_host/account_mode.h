// The interface host's account mode (QUILL_UI_ACCOUNT=1): the account, feedback and update
// routes of the fake cloud, and the updater pointed at them. See account_mode.cpp.
#pragma once

#include <memory>

#include <httplib.h>

#include "shell/headless.h"
#include "shell/shell.h"
#include "support/fake_cloud.h"
#include "support/fake_cloud_auth.h"

namespace quill::test {

struct AccountMode;
struct EndAccountMode {
  void operator()(AccountMode* mode) const;
};
using AccountModePtr = std::unique_ptr<AccountMode, EndAccountMode>;

// None unless QUILL_UI_ACCOUNT=1. Made before the application is built: it sets the updater's
// settings in `ctx` (the fake downloads host, the test key, an install folder in the temporary
// home) and pins the running version.
AccountModePtr account_mode(FakeCloud& cloud, shell::Context& ctx);

// Registers the slot of the downloaded update and adds the mode's test routes. `identity` is the signed-in cloud's sign-in service (QUILL_UI_CLOUD),
// or null without one.
void start_account(httplib::Server& server, AccountMode& mode, shell::HeadlessApp& app,
                        FakeIdentity* identity);

}  // namespace quill::test
