/*
 * Registers a handler without state, so this object need not outlive the cloud's server.
 */
#include "support/fake_cloud_errors.h"

namespace quill::test {

FakeAppErrors::FakeAppErrors(FakeCloud& cloud) {
  cloud.server().Post("/v1/app/errors",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
}

}  // namespace quill::test
