/*
 * Answers the call-window readers' questions about a Linux session from AT-SPI, X11, the sound
 * server and /proc. windows() and focused_window() find an application by pid and hand out
 * Elements, which share the AT-SPI client and fetch nothing until asked; each read() gives one
 * node plus unread Elements for its children, so the caller decides how far to walk. Moving a
 * window crosses over to X11, where it is found again by pid and title. The microphone list joins
 * the sound server's recording streams with process names. The desktop's own state is one flag,
 * which remembers whether it turned accessibility on.
 */
#include "platform/linux/desktop.h"

#include <atomic>
#include <mutex>

#include <atspi/atspi-constants.h>
#include <fmt/format.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "platform/native/linux/atspi_client.h"
#include "platform/native/linux/pulse_backend.h"
#include "platform/native/linux/x11_session.h"
#include "platform/processes.h"
#include "util/log.h"

namespace quill::platform::desktop_linux {

namespace atspi = native::atspi;
using call_window::AxElement;
using call_window::AxWindow;

namespace {

std::shared_ptr<spdlog::logger> log() { return util::logger("call_window"); }

// The X11 window of process `pid` titled `title` (titles are compared, never logged).
xcb_window_t find_window(native::x11::Session& s, pid_t pid, const std::string& title) {
  for (xcb_window_t w : s.client_windows()) {
    if (s.window_pid(w) != pid) continue;
    auto name = s.property(w, "_NET_WM_NAME", "UTF8_STRING");
    // Windows that lack the UTF-8 name may still carry the older WM_NAME.
    if (!name) name = s.property(w, "WM_NAME", "STRING");
    // When a process has several windows with the same title, the first in the session's list is
    // taken.
    if (name && *name == title) return w;
  }
  return 0;
}

bool move_resize(pid_t pid, const std::string& title, double x, double y, double width,
                 double height) {
  // Stays false when the window is not found or a request fails. True means that the X server took
  // the requests, not that the window has already moved: a window manager acts on them later, so
  // callers have to poll for the new frame.
  bool ok = false;
  native::x11::with_session([&](native::x11::Session& s) {
    xcb_window_t w = find_window(s, pid, title);
    if (!w) return;
    const auto ix = static_cast<std::int32_t>(x), iy = static_cast<std::int32_t>(y);
    auto iw = static_cast<std::uint32_t>(width), ih = static_cast<std::uint32_t>(height);
    if (s.window_manager_running()) {
      // The frame is what accessibility reports and what the caller sizes; the window manager
      // takes the client's size, so its decorations come off first.
      auto extents = s.cardinals(w, "_NET_FRAME_EXTENTS", "CARDINAL");
      // The extents come as left, right, top, bottom. With 5 on each side, a frame width of 420
      // leaves 410 for the client. The values are unsigned, so a frame smaller than its
      // decorations would wrap round to a huge size; it becomes 1 instead, as X11 allows no zero
      // size. Without the property the size goes out unchanged.
      if (extents.size() == 4) {
        const std::uint32_t dx = extents[0] + extents[1], dy = extents[2] + extents[3];
        iw = iw > dx ? iw - dx : 1;
        ih = ih > dy ? ih - dy : 1;
      }
      // _NET_MOVERESIZE_WINDOW from a pager (source 2): bits 8-11 say which values count.
      xcb_atom_t type = s.atom("_NET_MOVERESIZE_WINDOW");
      // Bits 8 to 11 stand for x, y, width and height, so 3u << 8 selects the position and 3u <<
      // 10 the size. The low byte stays 0, which leaves the gravity to the window's own hints.
      auto send = [&](std::uint32_t which) {
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = w;
        ev.type = type;
        ev.data.data32[0] = which | (2u << 12);
        ev.data.data32[1] = static_cast<std::uint32_t>(ix);
        ev.data.data32[2] = static_cast<std::uint32_t>(iy);
        ev.data.data32[3] = iw;
        ev.data.data32[4] = ih;
        // The message goes to the root window with the substructure masks, which is how a window
        // manager receives requests about other clients' windows.
        auto cookie = xcb_send_event_checked(
            s.conn(), 0, s.root(),
            XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
            reinterpret_cast<const char*>(&ev));
        xcb_generic_error_t* err = xcb_request_check(s.conn(), cookie);
        free(err);
        return err == nullptr;
      };
      // Size, then position, then size again, so the last request handled carries the wanted size
      // whatever the move did to it. The first failure stops the sequence.
      ok = send(3u << 10) && send(3u << 8) && send(3u << 10);
    } else {
      // X reads the values in the order of the mask bits, from low to high: x before y, width
      // before height. Both calls below pass their pair in that order.
      auto configure = [&](std::uint16_t mask, std::uint32_t a, std::uint32_t b) {
        const std::uint32_t values[] = {a, b};
        auto cookie = xcb_configure_window_checked(s.conn(), w, mask, values);
        xcb_generic_error_t* err = xcb_request_check(s.conn(), cookie);
        free(err);
        return err == nullptr;
      };
      const std::uint16_t size = XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT;
      const std::uint16_t pos = XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y;
      // Without a window manager there are no decorations to take off, and the window is
      // configured directly. Negative coordinates keep their bit pattern through the unsigned
      // cast, and the server reads them as signed.
      ok = configure(size, iw, ih) &&
           configure(pos, static_cast<std::uint32_t>(ix), static_cast<std::uint32_t>(iy)) &&
           configure(size, iw, ih);
    }
    xcb_flush(s.conn());
  });
  return ok;
}

// One object of an application's accessibility tree. The title is filled in only for Elements that
// windows() makes; the others start with an empty one, and set_frame() looks it up when it needs
// it.
class Element : public AxElement {
 public:
  Element(std::shared_ptr<atspi::Client> client, atspi::Ref ref, pid_t pid, std::string title)
      : client_(std::move(client)), ref_(std::move(ref)), pid_(pid), title_(std::move(title)) {}

  Read read() override {
    Read r;
    auto n = client_->read_node(ref_);
    // A failed read leaves the node at its defaults and without children; answered tells it apart
    // from an object that is really empty.
    if (!n.ok) {
      r.answered = false;
      return r;
    }
    r.node.role = role_name(n.role);
    r.node.title = std::move(n.name);
    r.node.description = std::move(n.description);
    r.node.value = std::move(n.value);
    r.node.url = std::move(n.url);
    // A widget counts as enabled only with both states set. When the states could not be read, the
    // node keeps its default.
    if (n.has_states)
      r.node.enabled = atspi::has_state(n.states, ATSPI_STATE_ENABLED) &&
                       atspi::has_state(n.states, ATSPI_STATE_SENSITIVE);
    for (auto& child : n.children)
      r.children.push_back(
          std::make_unique<Element>(client_, std::move(child), pid_, std::string()));
    return r;
  }

  std::optional<call_window::Point> position() override {
    // The extents are x, y, width and height. position() and size() each ask anew, so during a
    // move the two may describe different moments.
    auto e = client_->extents(ref_);
    if (!e) return std::nullopt;
    return call_window::Point{static_cast<double>((*e)[0]), static_cast<double>((*e)[1])};
  }

  std::optional<call_window::Size> size() override {
    auto e = client_->extents(ref_);
    if (!e) return std::nullopt;
    return call_window::Size{static_cast<double>((*e)[2]), static_cast<double>((*e)[3])};
  }

  // Moves the X11 window of the element's process that carries the window's title.
  bool set_frame(double x, double y, double width, double height) override {
    if (title_.empty()) {
      auto n = client_->name(ref_);
      if (!n) return false;
      title_ = *n;
    }
    return move_resize(pid_, title_, x, y, width, height);
  }

 private:
  std::shared_ptr<atspi::Client> client_;
  atspi::Ref ref_;
  pid_t pid_;
  std::string title_;
};

class Desktop : public call_window::Desktop {
 public:
  // No value means that the accessibility client or the application could not be found. An empty
  // list means that the application is there but shows no readable frame, window or dialog.
  std::optional<std::vector<AxWindow>> windows(std::int32_t pid) override {
    auto client = atspi::Client::get();
    if (!client) return std::nullopt;
    auto app = client->application_of(pid);
    if (!app) return std::nullopt;
    std::vector<AxWindow> out;
    auto kids = client->children(*app);
    if (!kids) return out;
    for (const atspi::Ref& k : *kids) {
      auto role = client->role(k);
      if (!role) continue;
      if (*role != ATSPI_ROLE_FRAME && *role != ATSPI_ROLE_WINDOW && *role != ATSPI_ROLE_DIALOG)
        continue;
      std::string title = client->name(k).value_or("");
      out.push_back(AxWindow{title, std::make_shared<Element>(client, k, pid, title)});
    }
    return out;
  }

  // The window of the application that is active (a frame, window or dialog in the active
  // state), else its first window.
  call_window::Element focused_window(std::int32_t pid) override {
    auto client = atspi::Client::get();
    if (!client) return nullptr;
    auto app = client->application_of(pid);
    if (!app) return nullptr;
    auto kids = client->children(*app);
    if (!kids) return nullptr;
    std::optional<atspi::Ref> first;
    // Returns at the first active window. One whose states can't be read counts as inactive but
    // can still be the fallback, which is the first window in the application's order.
    for (const atspi::Ref& k : *kids) {
      auto role = client->role(k);
      if (!role) continue;
      if (*role != ATSPI_ROLE_FRAME && *role != ATSPI_ROLE_WINDOW && *role != ATSPI_ROLE_DIALOG)
        continue;
      auto states = client->states(k);
      if (states && atspi::has_state(*states, ATSPI_STATE_ACTIVE))
        return std::make_unique<Element>(client, k, pid, std::string());
      if (!first) first = k;
    }
    if (!first) return nullptr;
    return std::make_unique<Element>(client, *first, pid, std::string());
  }

  // There is no per-process switch: the session's switch goes on when it is off, and off again
  // only when Quill turned it on and no process is left that needs it.
  void set_manual_accessibility(std::int32_t, bool on) override {
    // The lock is held across the bus calls too, so two threads can't both see the switch off and
    // both claim to have turned it on.
    std::lock_guard lock(mutex_);
    if (on) {
      if (turned_on_) return;
      auto enabled = atspi::accessibility_enabled();
      // Only a switch that was read as off is turned on and claimed. If it was on already, or
      // could not be read, turned_on_ stays false and the branch below never turns it off.
      if (enabled && !*enabled && atspi::set_accessibility_enabled(true)) {
        turned_on_ = true;
        log()->info("call: turned on the session's accessibility");
      }
      return;
    }
    // The pid is not looked at: what counts is whether FLAGS still lists a process. A caller must
    // therefore take its process out of FLAGS before it asks for off.
    if (!turned_on_ || !call_window::FLAGS.on().empty()) return;
    // If this fails, turned_on_ stays true and the next request to turn it off tries again.
    if (atspi::set_accessibility_enabled(false)) {
      turned_on_ = false;
      log()->info("call: turned the session's accessibility off again");
    }
  }

  // The sound server's own news of recording streams, over the one connection.
  bool watch_mic_users(std::function<void()> fn) override {
    // True says only that the callback was handed over; mic_users_watched() tells whether there is
    // a connection to bring news.
    native::pulse::on_source_outputs_changed(std::move(fn));
    return true;
  }

  // Connects (again) when there is no connection: a connection that comes back brings news.
  bool mic_users_watched() override {
    namespace pulse = native::pulse;
    // A live connection is answered at once; otherwise the call can block for up to two seconds
    // while connecting.
    return pulse::connected() ||
           pulse::connect(pulse::deadline_in(std::chrono::milliseconds(2000))).has_value();
  }

  std::vector<MicUser> mic_users() override {
    namespace pulse = native::pulse;
    // One deadline is shared by the queries below, so together they get two seconds, not two
    // seconds each.
    const auto deadline = pulse::deadline_in(std::chrono::milliseconds(2000));
    std::vector<MicUser> out;
    auto outputs = pulse::source_outputs(deadline);
    auto sources = pulse::sources(deadline);
    if (outputs) {
      for (const auto& o : *outputs) {
        // A corked stream is paused and records nothing at the moment.
        if (o.corked) continue;
        // Recordings of an output's monitor hear the computer, not the microphone.
        bool monitor = false;
        // If the sources could not be read, monitor stays false and the stream is counted: a
        // recorder too many is preferred here to a missed one.
        if (sources)
          for (const auto& s : *sources)
            if (s.index == o.source) monitor = s.monitor;
        if (monitor) continue;
        // Someone is recording but the server gives no usable pid, so a blank entry keeps the fact
        // without a name.
        if (!o.pid || *o.pid <= 0) {
          out.push_back(MicUser{});
          continue;
        }
        // The executable's path is preferred; the bare process name stands in when the path can't
        // be read.
        std::string comm = proc::exe_of("/proc", *o.pid).value_or("");
        if (comm.empty()) comm = native::x11::process_name(*o.pid);
        out.push_back(MicUser{comm, static_cast<std::uint32_t>(*o.pid)});
      }
      return out;
    }
    // The streams can't be read: whether the default input records at all.
    auto defaults = pulse::defaults(deadline);
    // This fallback can't name anyone: a running default source yields one blank entry, and an
    // empty list means either that nothing records or that the server did not answer.
    if (!defaults || !sources) return out;
    for (const auto& s : *sources)
      if (s.id == defaults->source && s.running) out.push_back(MicUser{});
    return out;
  }

 private:
  std::mutex mutex_;
  // Guarded by mutex_. True only from this object's own successful switch-on until its successful
  // switch-off.
  bool turned_on_ = false;
};

}  // namespace

std::string role_name(std::uint32_t role) {
  switch (role) {
    case ATSPI_ROLE_PUSH_BUTTON:
      return "AXButton";
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
      return "AXMenuItem";
    case ATSPI_ROLE_COMBO_BOX:
      return "AXPopUpButton";
    case ATSPI_ROLE_MENU:
      return "AXMenuBarItem";
    case ATSPI_ROLE_RADIO_BUTTON:
      return "AXRadioButton";
    // Kept apart from the plain text fields below, because the name reader has to recognise and
    // skip password fields.
    case ATSPI_ROLE_PASSWORD_TEXT:
      return "AXSecureTextField";
    // The same three roles that windows() and focused_window() accept as top-level windows; a role
    // added to one belongs in all three places.
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
      return "AXWindow";
    case ATSPI_ROLE_DOCUMENT_WEB:
      return "AXWebArea";
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_TEXT:
      return "AXTextField";
    case ATSPI_ROLE_TOGGLE_BUTTON:
    case ATSPI_ROLE_CHECK_BOX:
      return "AXCheckBox";
    // No reader looks for the roles below: they keep AT-SPI's own names, and any other its number.
    case ATSPI_ROLE_LABEL:
      return "label";
    case ATSPI_ROLE_STATIC:
      return "static";
    case ATSPI_ROLE_IMAGE:
      return "image";
    case ATSPI_ROLE_LIST:
      return "list";
    case ATSPI_ROLE_LIST_BOX:
      return "list box";
    case ATSPI_ROLE_LIST_ITEM:
      return "list item";
    case ATSPI_ROLE_PANEL:
      return "panel";
    case ATSPI_ROLE_FILLER:
      return "filler";
    case ATSPI_ROLE_SECTION:
      return "section";
    case ATSPI_ROLE_GROUPING:
      return "grouping";
    case ATSPI_ROLE_UNKNOWN:
      return "unknown";
    default:
      return fmt::format("role {}", role);
  }
}

// Each call makes a separate desktop with its own turned_on_, so accessibility switched on through
// one is not switched off through another.
std::shared_ptr<call_window::Desktop> make_desktop() { return std::make_shared<Desktop>(); }

void install() { call_window::set_desktop(make_desktop()); }

}  // namespace quill::platform::desktop_linux
