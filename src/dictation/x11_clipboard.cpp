// The X11 CLIPBOARD and PRIMARY selections. Writing makes this process the selection's owner: a
// thread with its own connection answers other clients' requests (UTF8_STRING and the older text
// targets, or image/png) until another client takes the selection over. Reading converts the
// selection on a fresh connection of the reading thread, so a reader never waits on the owner
// thread.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "dictation/clipboard.h"
#include "dictation/dictation_log.h"
#include "platform/native/window_server.h"
#include "util/log.h"
#include "util/thread.h"

namespace quill::dictation {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bounds for one read, one write and one incremental transfer that stalls.
constexpr auto READ_LIMIT = 2s;
constexpr auto WRITE_LIMIT = 2s;
constexpr auto TRANSFER_STALL = 5s;
// Larger values travel in pieces (the INCR protocol).
constexpr std::size_t CHUNK = 256 * 1024;

// Gives a malloc'd xcb reply or event an owner that releases it with free(). A null pointer is
// fine: unique_ptr skips the deleter then, so callers only test the result.
template <class T>
std::unique_ptr<T, decltype(&std::free)> take_reply(T* p) {
  return {p, &std::free};
}

// Waits for the server's reply, so each call costs a round trip. The atom is created if it doesn't
// exist yet, and a failed request gives XCB_ATOM_NONE.
xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  auto reply = take_reply(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The atoms belong to one server and are looked up once per connection. Nothing changes them
// afterwards, which lets write_text() use them on the caller's thread while the owner thread does
// the same.
struct Atoms {
  xcb_atom_t selection, targets, timestamp, incr, utf8, text, plain_utf8, plain, png, secret,
      property, stamp, integer;
  Atoms(xcb_connection_t* c, std::string_view selection_name)
      : selection(intern(c, selection_name)),
        targets(intern(c, "TARGETS")),
        timestamp(intern(c, "TIMESTAMP")),
        incr(intern(c, "INCR")),
        utf8(intern(c, "UTF8_STRING")),
        text(intern(c, "TEXT")),
        plain_utf8(intern(c, "text/plain;charset=utf-8")),
        plain(intern(c, "text/plain")),
        png(intern(c, "image/png")),
        secret(intern(c, "x-kde-passwordManagerHint")),
        property(intern(c, "QUILL_SELECTION")),
        stamp(intern(c, "QUILL_TIMESTAMP")),
        integer(XCB_ATOM_INTEGER) {}
};

// A 1x1 window that is never mapped; it serves as the requestor of a read or as the owner of a
// selection. Property changes are selected at creation because both the incremental read and
// server_time() wait for those events.
xcb_window_t make_window(xcb_connection_t* c) {
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t w = xcb_generate_id(c);
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(c);
  return w;
}

// Waits for the next event within `deadline`; null on time-out or a broken connection.
xcb_generic_event_t* next_event(xcb_connection_t* c, Clock::time_point deadline) {
  while (true) {
    // The queue is checked before the deadline, so an event that has already arrived is returned
    // even when the time is up.
    if (xcb_generic_event_t* e = xcb_poll_for_event(c)) return e;
    if (xcb_connection_has_error(c)) return nullptr;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return nullptr;
    // The result of poll() isn't needed: after a wake-up, a time-out or a signal, the loop looks
    // at the queue, the connection and the clock again.
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

// ---------------------------------------------------------------------------------------------
// Images

std::optional<ClipboardImage> decode_png(const std::string& bytes) {
  // Decodes PNG alone: a selection that claims image/png but holds another format fails here
  // rather than being detected as something else.
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return std::nullopt;
  std::optional<ClipboardImage> out;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
      // Makes a new pixbuf with four bytes per pixel, whether or not the source had alpha. This
      // one is ours to unref, while `pixbuf` still belongs to the loader.
      GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
      if (rgba) {
        ClipboardImage image;
        image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
        image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
        const int stride = gdk_pixbuf_get_rowstride(rgba);
        const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
        image.rgba.resize(std::size_t{image.width} * image.height * 4);
        // Rows are copied one by one because a pixbuf row may be padded up to its stride, while
        // ClipboardImage has no padding. For a width of 3, each row contributes 12 bytes, whatever
        // the stride is.
        for (std::uint32_t y = 0; y < image.height; ++y)
          std::memcpy(image.rgba.data() + std::size_t{y} * image.width * 4,
                      pixels + std::size_t{y} * static_cast<std::size_t>(stride),
                      std::size_t{image.width} * 4);
        out = std::move(image);
        g_object_unref(rgba);
      }
    }
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return out;
}

// The size check comes first because the pixbuf reads the pixels straight from the vector: a 2x2
// image must bring exactly 16 bytes. An image without width or height is refused too.
std::expected<std::string, std::string> encode_png(const ClipboardImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != std::size_t{image.width} * image.height * 4)
    return std::unexpected("the image's size does not match its pixels");
  // The pixbuf borrows `image.rgba` without copying it and gets no release function, so `image`
  // has to stay unchanged until the unref below.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
      static_cast<int>(image.height), static_cast<int>(image.width * 4), nullptr, nullptr);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const bool ok = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!ok) {
    std::string why = error ? error->message : "PNG encoding failed";
    if (error) g_error_free(error);
    return std::unexpected(why);
  }
  std::string out(buffer, size);
  g_free(buffer);
  return out;
}

// Latin-1 for the STRING target; characters beyond it become "?".
std::string to_latin1(std::string_view utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    std::uint32_t cp = c;
    std::size_t len = 1;
    // Two-byte sequences are the ones that can hold a Latin-1 character. "é" is C3 A9: (0x03 << 6)
    // | 0x29 gives 0xE9, which fits in one byte. A result of 0x100 or more turns into "?".
    if (c >= 0xC0 && c < 0xE0 && i + 1 < utf8.size()) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
      len = 2;
    } else if (c >= 0xE0) {
      // Three- and four-byte sequences lie beyond Latin-1, so only their length matters: one "?"
      // stands for the whole character. If the text ends in the middle of a sequence, `i` passes
      // the end and the loop stops.
      len = c >= 0xF0 ? 4 : 3;
      cp = 0x100;
    } else if (c >= 0x80) {
      cp = 0x100;
    }
    out.push_back(cp < 0x100 ? static_cast<char>(cp) : '?');
    i += len;
  }
  return out;
}

// The reverse of to_latin1() for a STRING value. A byte from 0x80 up becomes two: 0xE9 gives 0xC0
// | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
std::string from_latin1(std::string_view latin1) {
  std::string out;
  for (unsigned char c : latin1) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading

class Reader {
 public:
  explicit Reader(std::string_view selection)
      : c_(xcb_connect(nullptr, nullptr)), selection_(selection) {}
  // Closing the connection also removes the window made by read(). xcb_connect() returns an object
  // even when it fails, and that one needs the disconnect as well.
  ~Reader() { xcb_disconnect(c_); }

  // Whether no client holds the selection; false when the display can't tell.
  bool unowned() {
    if (xcb_connection_has_error(c_)) return false;
    atoms_.emplace(c_, selection_);
    auto owner = take(
        xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, atoms_->selection), nullptr));
    return owner && owner->owner == XCB_NONE;
  }

  // Text is preferred to an image, and UTF-8 to Latin-1. Nullopt covers an unowned selection, a
  // broken connection, a time-out and an owner that offers none of these kinds.
  std::optional<ClipboardSnapshot> read() {
    if (xcb_connection_has_error(c_)) return std::nullopt;
    atoms_.emplace(c_, selection_);
    auto owner = take_reply(
        xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, atoms_->selection), nullptr));
    if (!owner || owner->owner == XCB_NONE) return std::nullopt;
    window_ = make_window(c_);
    // One deadline is shared by all the conversions below, so an owner that doesn't answer costs
    // about READ_LIMIT in total rather than that much for each target.
    deadline_ = Clock::now() + READ_LIMIT;

    std::vector<xcb_atom_t> offered;
    if (auto t = convert(atoms_->targets); t && t->first == XCB_ATOM_ATOM) {
      // A list of atoms arrives as four bytes per entry: 12 bytes make three targets.
      offered.resize(t->second.size() / 4);
      std::memcpy(offered.data(), t->second.data(), offered.size() * 4);
    }
    // An owner that gives no usable list counts as offering everything, so the UTF-8 targets and
    // PNG are still tried.
    auto offers = [&](xcb_atom_t a) {
      return offered.empty() || std::find(offered.begin(), offered.end(), a) != offered.end();
    };
    for (xcb_atom_t target : {atoms_->utf8, atoms_->plain_utf8}) {
      if (!offers(target)) continue;
      if (auto text = convert(target)) return std::move(text->second);
    }
    // STRING needs an explicit offer, unlike the targets tried above: without a list it is
    // skipped.
    if (!offered.empty() && offers(XCB_ATOM_STRING))
      if (auto text = convert(XCB_ATOM_STRING)) return from_latin1(text->second);
    if (offers(atoms_->png))
      if (auto png = convert(atoms_->png))
        if (auto image = decode_png(png->second)) return std::move(*image);
    return std::nullopt;
  }

 private:
  // The selection converted to `target`: its type and bytes.
  std::optional<std::pair<xcb_atom_t, std::string>> convert(xcb_atom_t target) {
    xcb_convert_selection(c_, window_, atoms_->selection, target, atoms_->property,
                          XCB_CURRENT_TIME);
    xcb_flush(c_);
    while (true) {
      auto e = take_reply(next_event(c_, deadline_));
      if (!e) return std::nullopt;
      if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) continue;
      auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e.get());
      // A late answer to an earlier conversion that timed out may still arrive; comparing the
      // target keeps it from being taken for this one.
      if (n->requestor != window_ || n->target != target) continue;
      // The owner refuses a target by naming no property.
      if (n->property == XCB_NONE) return std::nullopt;
      xcb_atom_t type = XCB_ATOM_NONE;
      auto value = get(&type);
      if (!value) return std::nullopt;
      if (type != atoms_->incr) return std::make_pair(type, std::move(*value));
      // The property held only the INCR marker, and get() has already deleted it, which tells the
      // owner to send the first piece.
      return incremental();
    }
  }

  // Reads and deletes the property.
  std::optional<std::string> get(xcb_atom_t* type) {
    auto reply = take_reply(
        xcb_get_property_reply(c_,
                               xcb_get_property(c_, 1, window_, atoms_->property,
                                                XCB_GET_PROPERTY_TYPE_ANY, 0, 0x1fffffff),
                               nullptr));
    if (!reply) return std::nullopt;
    *type = reply->type;
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
  }

  // The INCR protocol: each deletion of the property asks the owner for the next piece; an
  // empty piece ends the transfer.
  std::optional<std::pair<xcb_atom_t, std::string>> incremental() {
    std::string data;
    xcb_atom_t type = XCB_ATOM_NONE;
    while (true) {
      auto e = take_reply(next_event(c_, deadline_));
      if (!e) return std::nullopt;
      if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) continue;
      auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e.get());
      // Our own deletions are reported here as well; only a new value means that a piece has
      // arrived. The event for the INCR marker came before the selection notification, so
      // convert() has already skipped it.
      if (p->window != window_ || p->atom != atoms_->property || p->state != XCB_PROPERTY_NEW_VALUE)
        continue;
      auto piece = get(&type);
      if (!piece) return std::nullopt;
      if (piece->empty()) return std::make_pair(type, std::move(data));
      data += *piece;
      // Every piece renews the deadline, so READ_LIMIT bounds the wait for the next piece and not
      // the length of a large transfer.
      deadline_ = Clock::now() + READ_LIMIT;
    }
  }

  xcb_connection_t* c_;
  std::string_view selection_;
  std::optional<Atoms> atoms_;
  xcb_window_t window_ = 0;
  Clock::time_point deadline_;
};

// ---------------------------------------------------------------------------------------------
// Owning

// What this process offers while it owns the selection: bytes and type per target.
struct Offer {
  std::map<xcb_atom_t, std::pair<xcb_atom_t, std::shared_ptr<const std::string>>> targets;
};

// Callers queue commands and wait for their promises; the owner thread runs them and is the one
// that uses `c_` once construction is over. Offers and transfers therefore need no lock, while the
// command queue and the "asked" flags are shared and have one each.
class X11Clipboard final : public Clipboard {
 public:
  // `selection` names the selection; `count` reads its change count.
  static std::shared_ptr<X11Clipboard> create(std::string_view selection, std::int64_t (*count)()) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      return nullptr;
    }
    // From here the destructor cleans up, so the early return below releases the window, the event
    // descriptor and the connection too.
    std::shared_ptr<X11Clipboard> clipboard(new X11Clipboard(c, selection, count));
    // No owner thread, nobody to answer the requests of other programs.
    if (!clipboard->owner_.joinable()) return nullptr;
    return clipboard;
  }

  // The flag is set before the wake-up so that the thread sees it when poll() returns. The join
  // has to come before the descriptor and the connection are closed, as the thread uses both until
  // it ends.
  ~X11Clipboard() override {
    stop_ = true;
    wake();
    if (owner_.joinable()) owner_.join();
    ::close(wake_fd_);
    xcb_disconnect(c_);
  }

  std::optional<ClipboardSnapshot> read() override { return Reader(selection_).read(); }
  bool empty() override { return Reader(selection_).unowned(); }

  // Offers one text under several targets, with the UTF-8 ones sharing a single buffer. "é" goes
  // out as C3 A9 for UTF8_STRING and as the single byte E9 for STRING and text/plain.
  std::expected<void, std::string> write_text(std::string_view text, bool secret) override {
    auto bytes = std::make_shared<const std::string>(text);
    auto latin1 = std::make_shared<const std::string>(to_latin1(text));
    Offer offer;
    offer.targets[atoms_.utf8] = {atoms_.utf8, bytes};
    offer.targets[atoms_.plain_utf8] = {atoms_.plain_utf8, bytes};
    offer.targets[atoms_.text] = {atoms_.utf8, bytes};
    offer.targets[XCB_ATOM_STRING] = {XCB_ATOM_STRING, latin1};
    offer.targets[atoms_.plain] = {atoms_.plain, latin1};
    // Clipboard managers leave out what carries this hint.
    if (secret)
      offer.targets[atoms_.secret] = {atoms_.utf8, std::make_shared<const std::string>("secret")};
    return submit(std::move(offer));
  }

  // The encoding runs on the caller's thread, so a large image doesn't keep the owner thread from
  // answering requests. An encoding error leaves the current offer in place.
  std::expected<void, std::string> write_image(const ClipboardImage& image) override {
    auto png = encode_png(image);
    if (!png) return std::unexpected(png.error());
    Offer offer;
    offer.targets[atoms_.png] = {atoms_.png, std::make_shared<const std::string>(std::move(*png))};
    return submit(std::move(offer));
  }

  std::expected<void, std::string> clear() override { return submit(std::nullopt); }

  std::int64_t change_count() override { return count_(); }

  // Returns at once if the request has already come, and false if the limit passes first. A
  // successful write resets the flags; clear() leaves them as they were.
  bool wait_until_asked(std::chrono::milliseconds limit, Asked what) override {
    std::unique_lock lock(asked_mutex_);
    return asked_changed_.wait_for(lock, limit, [&] {
      return what == Asked::kinds ? asked_kinds_ : asked_contents_;
    });
  }

 private:
  // `done` must be set exactly once: by run() for a command it took from the queue, or by
  // fail_pending() for one still waiting there.
  struct Command {
    std::optional<Offer> offer;  // none: give the selection up
    std::promise<std::expected<void, std::string>> done;
  };

  // One value being sent in pieces. It shares ownership of the bytes, so a transfer can finish
  // after a new write or another client has replaced the offer.
  struct Transfer {
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t type;
    std::shared_ptr<const std::string> data;
    std::size_t sent = 0;
    Clock::time_point last;
  };

  X11Clipboard(xcb_connection_t* c, std::string_view selection, std::int64_t (*count)())
      : c_(c),
        selection_(selection),
        count_(count),
        atoms_(c, selection),
        window_(make_window(c)),
        wake_fd_(::eventfd(0, EFD_CLOEXEC)) {
    // Started in the constructor's body, when every member exists, including those declared after
    // `owner_` that run() uses. If no thread can be had, `owner_` stays unjoinable and create()
    // returns null.
    if (auto owner = util::spawn_thread("clipboard-owner", 0, [this] { run(); }))
      owner_ = std::move(*owner);
  }

  std::expected<void, std::string> submit(std::optional<Offer> offer) {
    // Shared with the owner thread, so the promise stays valid there even if this caller stops
    // waiting.
    auto command = std::make_shared<Command>();
    command->offer = std::move(offer);
    auto result = command->done.get_future();
    {
      std::lock_guard lock(mutex_);
      // Queued before the wake-up, so the owner thread finds the command when it looks.
      commands_.push_back(command);
    }
    wake();
    if (result.wait_for(WRITE_LIMIT) != std::future_status::ready)
      return std::unexpected("the clipboard owner did not answer");
    return result.get();
  }

  // The eventfd keeps a count, so a wake-up sent while the owner thread is busy isn't lost: its
  // next poll() returns at once.
  void wake() {
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  // Each round answers queued events, sleeps, answers new events, runs the commands and drops
  // stalled transfers. Without transfers it sleeps until something happens; with them it wakes at
  // least once a second so that expire_transfers() gets its turn.
  void run() {
    while (!stop_) {
      // Waiting for a reply (the time stamp, the owner check) reads whatever events came with
      // it into the connection's queue, where poll() can't see them: a request queued there
      // would go unanswered until the next event arrived. Answer those first.
      while (xcb_generic_event_t* e = xcb_poll_for_queued_event(c_)) {
        handle(e);
        std::free(e);
      }
      pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      ::poll(fds, 2, transfers_.empty() ? -1 : 1000);
      // Reading resets the count. The descriptor is blocking, so it is read only when poll()
      // reports it ready. Several wake-ups may merge into one, which is why the whole command
      // queue is taken below.
      if (fds[1].revents & POLLIN) {
        std::uint64_t n;
        (void)!::read(wake_fd_, &n, sizeof n);
      }
      while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
        handle(e);
        std::free(e);
      }
      // The commands are moved out under the lock and run without it: apply() waits for the
      // server, and other callers must be able to queue meanwhile.
      std::deque<std::shared_ptr<Command>> commands;
      {
        std::lock_guard lock(mutex_);
        commands.swap(commands_);
      }
      for (auto& command : commands) command->done.set_value(apply(*command));
      expire_transfers();
      // The thread ends here, and commands that arrived after the swap get an error instead of
      // waiting for their time-out.
      if (xcb_connection_has_error(c_)) {
        fail_pending("the display connection broke");
        return;
      }
    }
    fail_pending("the clipboard is shutting down");
  }

  void fail_pending(const std::string& why) {
    std::lock_guard lock(mutex_);
    for (auto& command : commands_) command->done.set_value(std::unexpected(why));
    commands_.clear();
  }

  // A server time stamp: the time of a property change on our own window.
  std::optional<xcb_timestamp_t> server_time() {
    // Appending nothing leaves the property as it is but still makes the server report a change,
    // and that event carries the time.
    xcb_change_property(c_, XCB_PROP_MODE_APPEND, window_, atoms_.stamp, XCB_ATOM_INTEGER, 32, 0,
                        nullptr);
    xcb_flush(c_);
    const auto deadline = Clock::now() + WRITE_LIMIT;
    while (true) {
      xcb_generic_event_t* e = next_event(c_, deadline);
      if (!e) return std::nullopt;
      std::optional<xcb_timestamp_t> time;
      if ((e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
        if (p->window == window_ && p->atom == atoms_.stamp) time = p->time;
      }
      // Other events that arrive during the wait are handled against the old offer. A
      // SelectionClear from an earlier ownership is thus dealt with before apply() installs the
      // new offer, which it would otherwise wipe.
      if (!time) handle(e);
      std::free(e);
      if (time) return time;
    }
  }

  // Runs on the owner thread. Both taking and giving up the selection need a real server time,
  // because the server ignores a change dated before the last one.
  std::expected<void, std::string> apply(Command& command) {
    auto time = server_time();
    if (!time) return std::unexpected("the display gave no time stamp");
    if (!command.offer) {
      if (offer_) {
        // `offer_` may still be set although another client has taken over, if its SelectionClear
        // hasn't been handled yet. Asking the server keeps a clear from removing that client's
        // selection.
        auto owner = take_reply(xcb_get_selection_owner_reply(
            c_, xcb_get_selection_owner(c_, atoms_.selection), nullptr));
        if (owner && owner->owner == window_)
          xcb_set_selection_owner(c_, XCB_NONE, atoms_.selection, *time);
        offer_.reset();
      }
      xcb_flush(c_);
      return {};
    }
    xcb_set_selection_owner(c_, window_, atoms_.selection, *time);
    // Setting the owner brings no reply, and a request with an outdated time is silently ignored,
    // so asking who owns the selection is how success is known.
    auto owner = take_reply(
        xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, atoms_.selection), nullptr));
    if (!owner || owner->owner != window_) {
      offer_.reset();
      return std::unexpected(fmt::format("another client holds the {} selection", selection_));
    }
    offer_ = std::move(command.offer);
    since_ = *time;
    {
      std::lock_guard lock(asked_mutex_);
      // Reset after the new offer is in place. Requests are answered on this same thread, so none
      // can slip in between and be credited to the wrong offer.
      asked_kinds_ = asked_contents_ = false;
    }
    return {};
  }

  void handle(xcb_generic_event_t* e) {
    switch (e->response_type & 0x7f) {
      case XCB_SELECTION_REQUEST:
        answer(*reinterpret_cast<xcb_selection_request_event_t*>(e));
        break;
      case XCB_SELECTION_CLEAR: {
        auto* clear = reinterpret_cast<xcb_selection_clear_event_t*>(e);
        // Another client took the selection over: what we held is no longer on the clipboard.
        if (clear->selection == atoms_.selection) offer_.reset();
        break;
      }
      case XCB_PROPERTY_NOTIFY:
        next_piece(*reinterpret_cast<xcb_property_notify_event_t*>(e));
        break;
      default:
        break;
    }
  }

  // Writes the value onto the requestor's window first and notifies it afterwards, since the
  // requestor reads the property as soon as the notification comes. The request is refused if we
  // hold no offer or don't have the target.
  void answer(const xcb_selection_request_event_t& request) {
    // Older clients may name no property; the convention is then to use the target's atom as the
    // property.
    xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
    // A request dated before we took the selection was meant for the previous owner. With `since_`
    // at 5000, one from 4990 is refused, while 5000 or the current time is accepted.
    const bool current = request.time == XCB_CURRENT_TIME || request.time >= since_;
    bool ok = false;
    bool contents = false;
    if (offer_ && current && request.selection == atoms_.selection) {
      if (request.target == atoms_.targets) {
        std::vector<xcb_atom_t> list{atoms_.targets, atoms_.timestamp};
        for (const auto& [target, value] : offer_->targets) list.push_back(target);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM,
                            32, static_cast<std::uint32_t>(list.size()), list.data());
        ok = true;
      } else if (request.target == atoms_.timestamp) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, property,
                            XCB_ATOM_INTEGER, 32, 1, &since_);
        ok = true;
      } else if (auto it = offer_->targets.find(request.target); it != offer_->targets.end()) {
        const auto& [type, data] = it->second;
        contents = true;
        // A value of exactly 262144 bytes still goes out in one property; one byte more starts a
        // transfer.
        if (data->size() > CHUNK) {
          start_transfer(request.requestor, property, type, data);
        } else {
          xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, property, type, 8,
                              static_cast<std::uint32_t>(data->size()), data->data());
        }
        ok = true;
      }
    }
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    // A refusal is sent as well, with no property, so the requestor doesn't have to wait for a
    // time-out.
    notify.property = ok ? property : XCB_NONE;
    xcb_send_event(c_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&notify));
    xcb_flush(c_);
    if (ok) {
      std::lock_guard lock(asked_mutex_);
      asked_kinds_ = true;
      // Asking for the target list or the time stamp counts as interest in the kinds only. A large
      // value counts as asked for when its transfer starts, not when it ends.
      asked_contents_ = asked_contents_ || contents;
      asked_changed_.notify_all();
    }
  }

  void start_transfer(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type,
                      std::shared_ptr<const std::string> data) {
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // Selected before the marker is written: the requestor's deletion of the property is the
    // signal for the first piece, and would go unseen otherwise. The mask is kept per client, so
    // the requestor's own event selection isn't affected.
    xcb_change_window_attributes(c_, requestor, XCB_CW_EVENT_MASK, &mask);
    const auto size = static_cast<std::uint32_t>(data->size());
    // The marker carries the total size; no data is sent until next_piece() sees the deletion.
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, atoms_.incr, 32, 1, &size);
    transfers_.push_back(Transfer{requestor, property, type, std::move(data), 0, Clock::now()});
  }

  // The requestor deleted the property: it wants the next piece (an empty one ends it).
  void next_piece(const xcb_property_notify_event_t& event) {
    if (event.state != XCB_PROPERTY_DELETE) return;
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->requestor != event.window || it->property != event.atom) continue;
      // A value of 600000 bytes goes out as 262144, 262144 and 75712 bytes. The next deletion
      // gives n = 0, and that empty piece tells the requestor that the value is complete.
      const std::size_t n = std::min(CHUNK, it->data->size() - it->sent);
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, it->requestor, it->property, it->type, 8,
                          static_cast<std::uint32_t>(n), it->data->data() + it->sent);
      it->last = Clock::now();
      if (n == 0) {
        const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
        xcb_change_window_attributes(c_, it->requestor, XCB_CW_EVENT_MASK, &none);
        transfers_.erase(it);
      } else {
        it->sent += n;
      }
      xcb_flush(c_);
      return;
    }
  }

  // Drops transfers whose requestor has gone or stopped reading, which also releases their data.
  // `last` is renewed with each piece, so a slow but active reader keeps its transfer.
  void expire_transfers() {
    const auto now = Clock::now();
    transfers_.remove_if([&](const Transfer& t) { return now - t.last > TRANSFER_STALL; });
  }

  xcb_connection_t* c_;
  // A view, not a copy: the name must outlive the clipboard. Both factories below pass string
  // literals.
  std::string_view selection_;
  std::int64_t (*count_)();
  Atoms atoms_;
  xcb_window_t window_;
  int wake_fd_;
  util::Thread owner_;
  std::atomic<bool> stop_{false};

  // Guards `commands_` alone and is never held while a command runs.
  std::mutex mutex_;
  std::deque<std::shared_ptr<Command>> commands_;

  // Whether anyone asked for the offer set last: for its kinds, or for its contents.
  std::mutex asked_mutex_;
  std::condition_variable asked_changed_;
  bool asked_kinds_ = false;
  bool asked_contents_ = false;

  // Owner thread only.
  std::optional<Offer> offer_;
  // The server time at which the selection was taken. It is the answer to TIMESTAMP and the limit
  // for requests that come too late.
  xcb_timestamp_t since_ = 0;
  std::list<Transfer> transfers_;
};

}  // namespace

// Gives null when the clipboard can't be set up, so callers have to check the result.
std::shared_ptr<Clipboard> make_x11_clipboard() {
  auto clipboard = X11Clipboard::create("CLIPBOARD", ws_clipboard_count);
  if (!clipboard) log()->warn("dictation: no X display, so no clipboard");
  return clipboard;
}

// Has its own connection, window and owner thread, independent of CLIPBOARD. Failure gives null
// here too, but without a log line.
std::shared_ptr<Clipboard> make_x11_primary() {
  return X11Clipboard::create("PRIMARY", ws_primary_count);
}

}  // namespace quill::dictation
