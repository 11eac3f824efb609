/*
 * Converts between encoded image bytes and tightly packed RGBA pixels through gdk-pixbuf. Decoding
 * and encoding each go through a temporary pixbuf, released before returning, and the results own
 * their bytes. Failures come back as text in the unexpected value, with GLib's own message
 * preferred where it gives one.
 */
#include "shell/image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace quill::shell {

namespace {
// Takes ownership of `error`: the message is copied before the free, so callers must not use the
// pointer afterwards. A null error yields `fallback`.
std::string take_error(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}
}  // namespace

std::expected<Image, std::string> make_image(std::string rgba, int width, int height) {
  // Runs before the casts below, where a negative size would turn into a huge unsigned one.
  if (width <= 0 || height <= 0 || width > 4096 || height > 4096)
    return std::unexpected("an image needs a width and height from 1 to 4096");
  // A 2 × 3 image needs exactly 24 bytes; longer input is refused as well as shorter.
  if (rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)
    return std::unexpected("the pixels don't fill the image (4 bytes a pixel)");
  return Image{width, height, std::move(rgba)};
}

std::expected<Image, std::string> decode_image(std::string_view bytes) {
  if (bytes.empty()) return std::unexpected("no image data");
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes.data(), bytes.size(), nullptr);
  GError* error = nullptr;
  GdkPixbuf* loaded = gdk_pixbuf_new_from_stream(stream, nullptr, &error);
  g_object_unref(stream);
  if (!loaded) return std::unexpected(take_error(error, "not an image"));
  // Both branches yield a reference of their own, so `loaded` can be dropped either way. FALSE
  // means no colour is made transparent; added alpha is opaque.
  GdkPixbuf* pixbuf = gdk_pixbuf_get_has_alpha(loaded)
                          ? GDK_PIXBUF(g_object_ref(loaded))
                          : gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  g_object_unref(loaded);
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  Image out{width, height, {}};
  out.rgba.reserve(static_cast<std::size_t>(width) * height * 4);
  // Rows may be padded, so each starts at y * stride but only width * 4 bytes are copied.
  for (int y = 0; y < height; ++y)
    out.rgba.append(reinterpret_cast<const char*>(pixels) + static_cast<std::ptrdiff_t>(y) * stride,
                    static_cast<std::size_t>(width) * 4);
  g_object_unref(pixbuf);
  return out;
}

std::expected<std::string, std::string> encode_png(const Image& image) {
  if (image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return std::unexpected("the pixels don't fill the image");
  GBytes* data = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(data, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                image.height, image.width * 4);
  // The pixbuf keeps its own reference to the bytes.
  g_bytes_unref(data);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const bool ok = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!ok) return std::unexpected(take_error(error, "the image could not be written"));
  std::string out(buffer, size);
  g_free(buffer);
  return out;
}

}  // namespace quill::shell
