// The shared memory a window's pictures reach the X server through, on a private X display: a
// burst of frames the server hasn't been asked about since leaves their blocks in use, and the
// window gives them back once it has painted.
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "shell/upload_pool.h"
#include "support/main_loop.h"
#include "support/xvfb.h"

namespace quill::shell {
namespace {

using namespace std::chrono_literals;

// What this process holds of System V shared memory (cairo's pool for the X server), in KiB.
long shared_memory_kib() {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  long total = 0;
  bool in_segment = false;
  while (std::getline(smaps, line)) {
    if (line.find("/SYSV") != std::string::npos) {
      in_segment = true;
    } else if (in_segment && line.starts_with("Rss:")) {
      total += std::stol(line.substr(4));
      in_segment = false;
    }
  }
  return total;
}

class UploadPoolE2E : public ::testing::Test {
 protected:
  static constexpr int WIDTH = 640, HEIGHT = 480;
  static constexpr long PICTURE_KIB = WIDTH * HEIGHT * 4 / 1024;

  void SetUp() override {
    test::shared_display();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), WIDTH, HEIGHT);
    gtk_widget_show(window_);
    ASSERT_TRUE(test::pump_until([&] { return gtk_widget_get_mapped(window_); }));
  }
  void TearDown() override {
    if (window_) gtk_widget_destroy(window_);
  }

  // Window-sized frames sent to the X server one after another, as WebKit sends a page's first
  // renders: each is cairo's shared-memory picture, put on the window and dropped while the
  // server may still be reading it, so its block waits for cairo's next picture to come back.
  void burst(int frames) {
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    // Drawn straight onto the window, outside GTK's own painting.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    cairo_t* window_cr = gdk_cairo_create(gdk_window);
    G_GNUC_END_IGNORE_DEPRECATIONS
    for (int i = 0; i < frames; ++i) {
      cairo_surface_t* frame = gdk_window_create_similar_image_surface(
          gdk_window, CAIRO_FORMAT_ARGB32, WIDTH, HEIGHT, 1);
      cairo_t* cr = cairo_create(frame);
      cairo_set_source_rgb(cr, 0.2 * i, 0.5, 0.8);
      cairo_paint(cr);
      cairo_destroy(cr);
      cairo_set_source_surface(window_cr, frame, 0, 0);
      cairo_paint(window_cr);
      cairo_surface_destroy(frame);
    }
    cairo_destroy(window_cr);
  }

  GtkWidget* window_ = nullptr;
};

TEST_F(UploadPoolE2E, TheFramesOfABurstAreGivenBackAtOnce) {
  burst(3);
  // More than one frame's block is still held: the next frame would have started a new block.
  ASSERT_GT(shared_memory_kib(), PICTURE_KIB);
  ASSERT_TRUE(test::pump_until([] { return true; }));
  give_back_upload_memory(window_);
  EXPECT_LT(shared_memory_kib(), PICTURE_KIB / 4);
}

TEST_F(UploadPoolE2E, AWindowGivesTheFramesBackOnceItHasPainted) {
  give_back_upload_memory_after_painting(window_);
  burst(3);
  ASSERT_GT(shared_memory_kib(), PICTURE_KIB);
  gtk_widget_queue_draw(window_);
  EXPECT_TRUE(test::pump_until([&] { return shared_memory_kib() < PICTURE_KIB / 4; }))
      << shared_memory_kib() << " KiB still held";
}

}  // namespace
}  // namespace quill::shell
