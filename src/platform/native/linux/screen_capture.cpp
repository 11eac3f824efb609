// Screenshots on X11: one GetImage of the root window of the first screen, turned into RGB rows
// by the visual's masks and encoded with libjpeg-turbo. The work runs on a thread of its own so
// that a display that stops answering can't hold the caller longer than the bound; a picture that
// arrives after it is dropped.
#include "platform/native/screen_capture.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>
#include <xcb/xcb.h>

#include "util/thread.h"

namespace {

// Hand-over point between the waiting caller and the capture thread. Both hold it through a
// shared_ptr, so a thread that finishes after the caller has given up still writes into live
// memory, and the last holder frees it. The mutex guards done and jpeg; done with an empty jpeg
// means the grab failed.
struct Shot {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::vector<unsigned char> jpeg;
};

// The bit position and width of a colour mask.
struct Channel {
  int shift = 0;
  int bits = 0;
  // A mask of 0xF800 gives shift 11 and bits 5. A zero mask must return early, since the first
  // loop would never find a set bit.
  explicit Channel(uint32_t mask) {
    if (!mask) return;
    while (!(mask & 1u)) mask >>= 1, ++shift;
    while (mask & 1u) mask >>= 1, ++bits;
  }
  // Scales the channel to 0..255: wider ones drop their low bits, narrower ones are stretched so
  // that full stays full. With 5 bits, 31 becomes 255 and 16 becomes 16 * 255 / 31 = 131.
  unsigned char of(uint32_t pixel) const {
    if (bits == 0) return 0;
    const uint32_t v = (pixel >> shift) & ((1u << bits) - 1u);
    return static_cast<unsigned char>(bits >= 8 ? v >> (bits - 8)
                                                : (v * 255u) / ((1u << bits) - 1u));
  }
};

// The screen names its visual only by id, so the record with the colour masks has to be searched
// for under each depth. The result points into the connection's setup data and dies with the
// connection.
const xcb_visualtype_t* root_visual(const xcb_screen_t* screen) {
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d))
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
      if (v.data->visual_id == screen->root_visual) return v.data;
  return nullptr;
}

// Depth counts the meaningful bits, not the storage: depth 24 is commonly stored in 32 bits. The 0
// for an unlisted depth makes grab() refuse the screen.
int bits_per_pixel(const xcb_setup_t* setup, uint8_t depth) {
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
    if (f.data->depth == depth) return f.data->bits_per_pixel;
  return 0;
}

// Expects tightly packed rows, width * 3 bytes each with no padding, as grab() builds them.
std::vector<unsigned char> encode(const std::vector<unsigned char>& rgb, int width, int height) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  // The default error exit ends the process; nothing here can fail that way short of running
  // out of memory, which the allocation below would meet first.
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long out_len = 0;
  // Starting from null and 0 makes the library allocate and grow the buffer itself. The final
  // pointer and size are set by jpeg_finish_compress(), and the buffer is ours to free.
  jpeg_mem_dest(&cinfo, &out, &out_len);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Reads in_color_space, so that must be set first; it also resets the quality, so
  // jpeg_set_quality() has to follow.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, SC_JPEG_QUALITY, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const auto stride = static_cast<std::size_t>(width) * 3;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(rgb.data()) + cinfo.next_scanline * stride;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<unsigned char> bytes(out, out + out_len);
  std::free(out);
  return bytes;
}

// The whole grab; an empty result after a diagnostic on failure.
std::vector<unsigned char> grab() {
  int screen_no = 0;
  xcb_connection_t* conn = xcb_connect(nullptr, &screen_no);
  // A failed xcb_connect() still returns an object carrying the error, which needs disconnecting
  // too.
  if (!conn || xcb_connection_has_error(conn)) {
    const char* name = std::getenv("DISPLAY");
    std::fprintf(stderr, "[screen-capture] could not open the display: %s\n",
                 name && *name ? name : "no DISPLAY");
    if (conn) xcb_disconnect(conn);
    return {};
  }
  // setup, screen and visual all point into the connection's memory, so it must stay open until
  // the pixels are converted.
  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> hold(conn, xcb_disconnect);
  const xcb_setup_t* setup = xcb_get_setup(conn);
  auto it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem || !it.data) {
    std::fprintf(stderr, "[screen-capture] no display found\n");
    return {};
  }
  const xcb_screen_t* screen = it.data;
  const int width = screen->width_in_pixels;
  const int height = screen->height_in_pixels;
  const xcb_visualtype_t* visual = root_visual(screen);
  const int bpp = bits_per_pixel(setup, screen->root_depth);
  // The pixel loop steps in whole bytes, 3 or 4 per pixel, so other sizes are refused.
  if (!visual || (bpp != 32 && bpp != 24) || width <= 0 || height <= 0) {
    std::fprintf(stderr, "[screen-capture] captureImage failed: %s\n", "unsupported screen format");
    return {};
  }
  xcb_generic_error_t* error = nullptr;
  auto cookie = xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0,
                              static_cast<uint16_t>(width), static_cast<uint16_t>(height), ~0u);
  // Blocks for as long as the server takes; the time limit is kept by sc_capture_screen().
  std::unique_ptr<xcb_get_image_reply_t, void (*)(void*)> image(
      xcb_get_image_reply(conn, cookie, &error), std::free);
  if (!image) {
    std::fprintf(stderr, "[screen-capture] captureImage failed: %s\n",
                 error ? ("X error " + std::to_string(error->error_code)).c_str() : "nil image");
    std::free(error);
    return {};
  }
  const uint8_t* data = xcb_get_image_data(image.get());
  const int length = xcb_get_image_data_length(image.get());
  // Rows are padded to the format's scanline unit (32 bits on every server seen in practice).
  const int bytes_pp = bpp / 8;
  int pad = 32;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
    if (f.data->depth == screen->root_depth) pad = f.data->scanline_pad;
  // Rounds the row's bits up to whole pad units, then to bytes: 1366 pixels at 24 bits are 32784
  // bits, or 1025 units of 32, so 4100 bytes rather than 4098.
  const std::size_t stride =
      ((static_cast<std::size_t>(width) * bpp + pad - 1) / pad) * static_cast<std::size_t>(pad) / 8;
  if (static_cast<std::size_t>(length) < stride * static_cast<std::size_t>(height)) {
    std::fprintf(stderr, "[screen-capture] captureImage failed: %s\n", "short image");
    return {};
  }
  // The byte order is the server's, which may differ from this machine's, so pixels are assembled
  // byte by byte. Bytes 33 22 11 00 (hex), least significant first, give 0x00112233.
  const bool lsb = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  const Channel r(visual->red_mask), g(visual->green_mask), b(visual->blue_mask);
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  unsigned char* out = rgb.data();
  for (int y = 0; y < height; ++y) {
    const uint8_t* p = data + stride * static_cast<std::size_t>(y);
    for (int x = 0; x < width; ++x, p += bytes_pp) {
      uint32_t pixel = 0;
      if (lsb)
        for (int k = bytes_pp - 1; k >= 0; --k) pixel = (pixel << 8) | p[k];
      else
        for (int k = 0; k < bytes_pp; ++k) pixel = (pixel << 8) | p[k];
      *out++ = r.of(pixel);
      *out++ = g.of(pixel);
      *out++ = b.of(pixel);
    }
  }
  return encode(rgb, width, height);
}

}  // namespace

// The returned buffer comes from malloc and belongs to the caller.
extern "C" uint8_t* sc_capture_screen(uint32_t* len) {
  if (!len) return nullptr;
  *len = 0;
  auto shot = std::make_shared<Shot>();
  auto started = quill::util::spawn_detached_thread("screen-capture", [shot] {
    // Runs before the lock is taken: the caller's timed wait must get the mutex back to return, so
    // a grab holding it would defeat the timeout.
    auto bytes = grab();
    std::lock_guard lock(shot->mutex);
    shot->jpeg = std::move(bytes);
    shot->done = true;
    shot->done_cv.notify_all();
  });
  if (!started) {
    std::fprintf(stderr, "[screen-capture] could not start the capture: %s\n",
                 started.error().c_str());
    return nullptr;
  }
  std::unique_lock lock(shot->mutex);
  // The predicate covers a grab that finished before the wait began, as well as spurious wake-ups.
  if (!shot->done_cv.wait_for(lock, std::chrono::milliseconds(SC_TIMEOUT_MS),
                              [&] { return shot->done; }) ||
      shot->jpeg.empty())
    return nullptr;
  *len = static_cast<uint32_t>(shot->jpeg.size());
  auto* out = static_cast<uint8_t*>(std::malloc(shot->jpeg.size()));
  if (!out) return nullptr;
  std::memcpy(out, shot->jpeg.data(), shot->jpeg.size());
  return out;
}
