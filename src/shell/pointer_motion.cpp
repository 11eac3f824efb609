#include "shell/pointer_motion.h"

#include <map>
#include <mutex>
#include <optional>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "util/log.h"
#include "util/thread.h"

namespace quill::shell {

using Clock = std::chrono::steady_clock;

// Everything the motion thread touches; the X connection is used by that thread alone, other
// threads only change the listener list and poke the event fd.
struct X11PointerMotion::Impl {
  Display* display = nullptr;
  int opcode = 0;
  int wake_fd = -1;
  util::Thread thread;

  std::mutex mutex;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::function<void(Point)>> listeners;
  bool fresh = false;  // a listener joined and has not heard a position yet
  bool stop = false;

  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
    if (display) XCloseDisplay(display);
  }

  void poke() const {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  void select(bool on) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (on) XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, on ? static_cast<int>(sizeof bits) : 0, bits};
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
    XFlush(display);
  }

  std::optional<Point> query() const {
    ::Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int buttons = 0;
    if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rx, &ry, &wx, &wy,
                       &buttons))
      return std::nullopt;
    return Point{rx, ry};
  }

  void tell(Point p) {
    // Listeners only hand the news on, so calling them under the lock is fine and keeps a
    // dropped watch from hearing anything after its handle is gone.
    std::lock_guard lock(mutex);
    fresh = false;
    for (auto& [id, fn] : listeners) fn(p);
  }

  void run() {
    const int x_fd = ConnectionNumber(display);
    bool selected = false;
    bool moved = false;  // motion seen and not reported yet
    auto last_report = Clock::time_point{};
    for (;;) {
      bool want = false, greet = false;
      {
        std::lock_guard lock(mutex);
        if (stop) return;
        want = !listeners.empty();
        greet = fresh;
      }
      if (want != selected) {
        select(want);
        selected = want;
        moved = false;
      }
      while (XPending(display) > 0) {
        XEvent ev;
        XNextEvent(display, &ev);
        if (ev.type == GenericEvent && ev.xcookie.extension == opcode &&
            ev.xcookie.evtype == XI_RawMotion)
          moved = selected;
      }
      const auto now = Clock::now();
      if (greet || (moved && now - last_report >= MIN_GAP)) {
        moved = false;
        last_report = now;
        if (auto p = query()) tell(*p);
        continue;
      }
      // Asleep until the server or a listener has news; while motion waits for its turn, only
      // until that turn comes.
      int timeout = -1;
      if (moved)
        timeout = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(last_report + MIN_GAP - now).count());
      pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      const int n = ::poll(fds, 2, timeout);
      if (n > 0 && (fds[1].revents & POLLIN)) {
        std::uint64_t count = 0;
        (void)!::read(wake_fd, &count, sizeof count);
      }
      if (n > 0 && (fds[0].revents & (POLLERR | POLLHUP))) {
        util::logger("shell")->warn("pointer: the display connection closed");
        return;
      }
    }
  }
};

namespace {

class Watch : public App::PointerWatch {
 public:
  Watch(std::shared_ptr<X11PointerMotion::Impl> impl, std::uint64_t id)
      : impl_(std::move(impl)), id_(id) {}
  ~Watch() override {
    {
      std::lock_guard lock(impl_->mutex);
      impl_->listeners.erase(id_);
    }
    impl_->poke();
  }

 private:
  std::shared_ptr<X11PointerMotion::Impl> impl_;
  std::uint64_t id_;
};

}  // namespace

std::shared_ptr<X11PointerMotion> X11PointerMotion::open(const char* display) {
  auto impl = std::make_shared<Impl>();
  impl->display = XOpenDisplay(display);
  if (!impl->display) return nullptr;
  int event = 0, error = 0;
  if (!XQueryExtension(impl->display, "XInputExtension", &impl->opcode, &event, &error))
    return nullptr;
  int major = 2, minor = 2;
  if (XIQueryVersion(impl->display, &major, &minor) != Success || major < 2) return nullptr;
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return nullptr;
  // The owner joins the thread before it lets go of `impl`.
  auto t = util::spawn_thread("pointer-motion", 256 * 1024, [raw = impl.get()] { raw->run(); });
  if (!t) return nullptr;
  impl->thread = std::move(*t);
  return std::shared_ptr<X11PointerMotion>(new X11PointerMotion(std::move(impl)));
}

X11PointerMotion::X11PointerMotion(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11PointerMotion::~X11PointerMotion() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stop = true;
  }
  impl_->poke();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::unique_ptr<App::PointerWatch> X11PointerMotion::watch(std::function<void(Point)> moved) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(impl_->mutex);
    id = ++impl_->next_id;
    impl_->listeners.emplace(id, std::move(moved));
    impl_->fresh = true;
  }
  impl_->poke();
  return std::make_unique<Watch>(impl_, id);
}

}  // namespace quill::shell
