#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "shell/gtk_shell.h"
#include "shell/image.h"
#include "support/fresh_process.h"

namespace quill::shell {
namespace {

// A 1x1 PNG, written out so that nothing here registers an image type before the test does.
constexpr char ONE_PIXEL_PNG[] =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00"
    "\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf"
    "\xc0\xf0\x1f\x00\x05\x00\x01\xff\x89\x99\x3d\x1d\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60"
    "\x82";

std::atomic<pid_t> g_decoder{0};
std::atomic<bool> g_decoded{false};
std::atomic<bool> g_decoding_ended{false};
std::thread g_decoding;

// Whether thread `tid` of this process is waiting on a lock another thread holds (in futex()).
bool waiting_on_a_lock(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string number;
  return (in >> number) && number == std::to_string(SYS_futex);
}

// A class set-up as GTK's accessibility classes have one: it names the image types. While it
// runs (holding GLib's class set-up lock) another thread decodes an icon, as the start-up's
// context thread does; the set-up names the types once that thread waits.
void naming_class_init(gpointer, gpointer) {
  g_decoding = std::thread([] {
    g_decoder = static_cast<pid_t>(::gettid());
    g_decoded = decode_image(std::string_view(ONE_PIXEL_PNG, sizeof ONE_PIXEL_PNG - 1)).has_value();
    g_decoding_ended = true;
  });
  while (!g_decoding_ended && (g_decoder == 0 || !waiting_on_a_lock(g_decoder)))
    std::this_thread::yield();
  g_type_ensure(G_TYPE_MEMORY_INPUT_STREAM);
  g_type_ensure(GDK_TYPE_PIXBUF);
  g_type_ensure(GDK_TYPE_PIXBUF_LOADER);
}

// GLib adds a type's interfaces under its class set-up lock from inside the type's run-once: a
// thread registering the image types while the main thread set up a class naming them stopped
// a start for good. The builder registers them first, on the thread that makes it.
TEST(GtkBuilder, AClassSetUpNamingTheImageTypesWhileAnotherThreadDecodesAnIconEnds) {
  test::in_fresh_process([]() -> std::string {
    GtkBuilder builder;
    const GType naming =
        g_type_register_static_simple(G_TYPE_OBJECT, "QuillTestNamingImages", sizeof(GObjectClass),
                                      naming_class_init, sizeof(GObject), nullptr, GTypeFlags{});
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread([&] {
      g_type_class_unref(g_type_class_ref(naming));
      std::lock_guard lock(m);
      done = true;
      cv.notify_all();
    }).detach();
    std::unique_lock lock(m);
    // Only a deadlock runs this long.
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; }))
      return "the class set-up and the icon's decoding on another thread wait on each other";
    g_decoding.join();
    return g_decoded ? "" : "the icon was not decoded";
  });
}

}  // namespace
}  // namespace quill::shell
