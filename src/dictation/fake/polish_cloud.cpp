/*
 * Builds a headless application whose cloud requests go to a fake server in the test. The
 * constructor sets up the polish route first, then the application and its shared services, and
 * signs in last.
 */
#include "dictation/fake/polish_cloud.h"

#include "ai/notes_finalize.h"
#include "support/signed_in_cloud.h"
#include "util/json.h"

namespace quill::dictation {

PolishCloud::PolishCloud(std::function<std::string(std::string_view text)> answer)
    : api(test::fake_cloud_api(fake)) {
  fake.server().Post("/v1/notes/polish",
                     [answer = std::move(answer)](const httplib::Request& req,
                                                  httplib::Response& res) {
                       auto body = util::Json::parse(req.body, nullptr, false);
                       // A body that isn't a JSON object counts as empty text, since parse is told
                       // not to throw; answer is still called.
                       std::string text = body.is_object() ? body.value("text", "") : "";
                       res.set_content(util::Json{{"text", answer(text)}}.dump(),
                                       "application/json");
                     });
  shell::HeadlessBuilder builder;
  shell::Context context;
  context.access = [](std::string_view, std::string_view, std::string_view, bool) { return true; };
  app = std::move(*builder.build_headless(std::move(context)));
  app->manage(std::make_shared<cloud::Api>(api));
  auth = std::make_shared<cloud::AuthState>(test::fake_auth_config(fake, dir.path()));
  // The application shares this object with the auth member, so the sign-in below reaches both.
  app->manage(auth);
  ai::CallSettings settings;
  settings.timeout = std::chrono::seconds(10);
  app->manage(std::make_shared<ai::CallSettings>(settings));
  test::sign_in(*auth, identity);
}

}  // namespace quill::dictation
