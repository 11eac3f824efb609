#include "dictation/fake/polish_cloud.h"

#include "ai/notes_finalize.h"
#include "cloud/secrets.h"
#include "util/json.h"

namespace quill::dictation {

PolishCloud::PolishCloud(std::function<std::string(std::string_view text)> answer)
    : api(*cloud::Api::with({fake.base_url(), "", true})) {
  api.swap_cloud(true);
  fake.server().Post("/v1/notes/polish",
                     [answer = std::move(answer)](const httplib::Request& req,
                                                  httplib::Response& res) {
                       auto body = util::Json::parse(req.body, nullptr, false);
                       std::string text = body.is_object() ? body.value("text", "") : "";
                       res.set_content(util::Json{{"text", answer(text)}}.dump(),
                                       "application/json");
                     });
  shell::HeadlessBuilder builder;
  shell::Context context;
  context.access = [](std::string_view, std::string_view, std::string_view, bool) { return true; };
  app = std::move(*builder.build_headless(std::move(context)));
  app->manage(std::make_shared<cloud::Api>(api));
  cloud::AuthConfig c;
  c.endpoint = fake.base_url() + "/";
  c.hosted_base = fake.base_url();
  c.client_id = "test-client";
  c.redirect_uri = "https://app.example/signed-in";
  c.data_dir = dir.path();
  c.secrets = std::make_shared<cloud::MemorySecrets>();
  c.allow_loopback_http = true;
  auth = std::make_shared<cloud::AuthState>(c);
  app->manage(auth);
  ai::CallSettings settings;
  settings.timeout = std::chrono::seconds(10);
  app->manage(std::make_shared<ai::CallSettings>(settings));
  identity.add_user("ada@example.com", true, "Ada");
  cloud::AuthTokens t;
  t.id_token = test::FakeIdentity::make_id_token("sub-ada", "ada@example.com", "Ada");
  t.access_token = "access";
  t.refresh_token = identity.issue_refresh_token("ada@example.com");
  t.expires_at = auth->now_unix() + 3600;
  (void)auth->adopt(t);
}

}  // namespace quill::dictation
