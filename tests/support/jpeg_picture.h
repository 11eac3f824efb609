// A JPEG decoded to RGB pixels, for tests that look at the pictures the program takes. Header
// only: the test programs that use it link libjpeg themselves.
#pragma once

#include <array>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <jpeglib.h>

#include "util/crypto.h"

namespace quill::test {

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;  // three bytes a pixel, rows top to bottom

  std::array<int, 3> at(int x, int y) const {
    const auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
  // Plainly red (what survives JPEG's loss of a pure red).
  bool red_at(int x, int y) const {
    const auto c = at(x, y);
    return c[0] > 200 && c[1] < 60 && c[2] < 60;
  }
};

namespace detail {
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};
// libjpeg's own handler ends the process; a broken picture is a failed check instead.
[[noreturn]] inline void jpeg_failed(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}
}  // namespace detail

// None when `jpeg` is not a whole JPEG.
inline std::optional<Picture> decode_jpeg(const std::vector<std::uint8_t>& jpeg) {
  if (jpeg.size() < 4 || jpeg[0] != 0xff || jpeg[1] != 0xd8) return std::nullopt;
  jpeg_decompress_struct cinfo;
  detail::JpegError error;
  cinfo.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = detail::jpeg_failed;
  // Nothing with a destructor is made between here and the last libjpeg call but `p`, which is
  // made before the jump point.
  Picture p;
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return std::nullopt;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  p.width = static_cast<int>(cinfo.output_width);
  p.height = static_cast<int>(cinfo.output_height);
  p.rgb.resize(static_cast<std::size_t>(p.width) * p.height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = &p.rgb[static_cast<std::size_t>(cinfo.output_scanline) * p.width * 3];
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return p;
}

// A JPEG as base64 text (how the screen capture answers).
inline std::optional<Picture> decode_base64_jpeg(std::string_view text) {
  auto bytes = util::base64_decode(text);
  if (!bytes) return std::nullopt;
  return decode_jpeg(*bytes);
}

}  // namespace quill::test
