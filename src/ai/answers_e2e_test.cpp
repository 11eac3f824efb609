// A screen answer end to end on a private X display: a window of known colour is shown, the
// product's screenshot of the display goes through answer_screen to the fake cloud's stream,
// which finds a JPEG of the display's size, and the streamed answer is saved with the meeting.
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <jpeglib.h>

#include "ai/answers.h"
#include "cloud/api.h"
#include "cloud/auth.h"
#include "cloud/secrets.h"
#include "commands/windows.h"
#include "shell/headless.h"
#include "store/notes_store.h"
#include "support/fake_cloud.h"
#include "support/fake_cloud_ai.h"
#include "support/fake_cloud_auth.h"
#include "support/fake_cloud_screen.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "util/crypto.h"

// Xlib last: its macros (None, Bool, Success) would break the headers above.
#include <X11/Xlib.h>

namespace quill::ai::answers {
namespace {

// The RGB pixel at (x, y) of a JPEG.
std::optional<std::array<int, 3>> pixel(const std::string& jpeg, int x, int y) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  std::vector<unsigned char> row(static_cast<std::size_t>(cinfo.output_width) * 3);
  std::optional<std::array<int, 3>> out;
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW r = row.data();
    const auto line = cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &r, 1);
    if (static_cast<int>(line) == y)
      out = std::array<int, 3>{row[x * 3], row[x * 3 + 1], row[x * 3 + 2]};
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

TEST(ScreenAnswerOnDisplay, TheScreenshotIsAnsweredAndSaved) {
  test::shared_display();
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  const int width = DisplayWidth(dpy, DefaultScreen(dpy));
  const int height = DisplayHeight(dpy, DefaultScreen(dpy));
  const unsigned long red = 0xff0000;  // the TrueColor visual of the test display
  ::Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 100, 100, 300, 200, 0, red, red);
  XSetWindowAttributes attrs;
  attrs.override_redirect = True;
  XChangeWindowAttributes(dpy, w, CWOverrideRedirect, &attrs);
  XMapRaised(dpy, w);
  XSync(dpy, False);

  // The cloud with its screen stream, a signed-in user and a meeting.
  test::FakeCloud fake;
  test::FakeIdentity identity{fake};
  test::FakeAi routes{fake};
  test::FakeScreenStream stream{fake, routes};
  test::TempDir dir;
  util::FakeClock clock;
  auto api = std::make_shared<cloud::Api>(*cloud::Api::with({fake.base_url(), stream.url(), true}));
  api->swap_cloud(true);
  cloud::AuthConfig c;
  c.endpoint = fake.base_url() + "/";
  c.hosted_base = fake.base_url();
  c.client_id = "test-client";
  c.redirect_uri = "https://app.example/signed-in";
  c.data_dir = dir.path();
  c.secrets = std::make_shared<cloud::MemorySecrets>();
  c.clock = &clock;
  c.allow_loopback_http = true;
  auto auth = std::make_shared<cloud::AuthState>(c);
  identity.add_user("ada@example.com", true, "Ada");
  cloud::AuthTokens t;
  t.id_token = test::FakeIdentity::make_id_token("sub-ada", "ada@example.com", "Ada");
  t.access_token = "access";
  t.refresh_token = identity.issue_refresh_token("ada@example.com");
  t.expires_at = auth->now_unix() + 3600;
  ASSERT_TRUE(auth->adopt(t).has_value());
  routes.require_token(t.id_token);

  shell::HeadlessBuilder builder;
  auto app = std::move(*builder.build_headless(shell::Context{}));
  auto notes =
      store::make_shared_store(*store::NotesStore::open((dir.path() / "notes.db").string()));
  app->manage(api);
  app->manage(auth);
  app->manage(notes);
  const auto note = notes->with([](store::NotesStore& s) { return *s.create_note("Call", 1); });
  std::mutex m;
  std::vector<std::string> events;
  app->listen("screen-answer", [&](const util::Json& payload) {
    std::lock_guard lock(m);
    if (payload["run"] == 77) events.push_back(payload["text"].get<std::string>());
  });

  auto shot = commands::capture_screen_base64();
  ASSERT_TRUE(shot.has_value()) << shot.error();
  auto got =
      answer_screen(*app, ScreenRequest{note, {*shot}, 5'000, std::nullopt, std::nullopt}, 77);
  ASSERT_TRUE(got.has_value()) << got.error();

  const std::string size = fmt::format("JPEG {}x{}", width, height);
  EXPECT_EQ(got->question, "Screen: " + size);
  EXPECT_EQ(got->answer, "Seen: " + size);
  {
    std::lock_guard lock(m);
    EXPECT_EQ(events, std::vector<std::string>{size + " "});
  }
  auto saved = notes->with([&](store::NotesStore& s) { return s.answers(note); });
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, std::vector<store::StoredAnswer>{*got});

  // What reached the cloud is the screen with the window on it.
  auto sent = fake.requests_to(test::FakeScreenStream::PATH);
  ASSERT_EQ(sent.size(), 1u);
  auto body = util::parse_or(sent[0].body, util::Json());
  auto jpeg = util::base64_decode(body["screenshots"][0].get<std::string>());
  ASSERT_TRUE(jpeg.has_value());
  auto red_pixel = pixel(std::string(jpeg->begin(), jpeg->end()), 250, 200);
  ASSERT_TRUE(red_pixel.has_value());
  EXPECT_GT((*red_pixel)[0], 200);
  EXPECT_LT((*red_pixel)[1], 60);
  XDestroyWindow(dpy, w);
  XCloseDisplay(dpy);
}

}  // namespace
}  // namespace quill::ai::answers
