// Quill's application icon for the extension bundle: a 512 x 512 RGBA PNG drawn here rather than
// shipped as a file, so the bundle needs nothing beside the executable. Drawing and compression
// are fixed, so the bytes are the same on every build.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include <zlib.h>

#include "mcp/mcpb.h"

namespace quill::mcpb {
namespace {

constexpr int SIZE = 512;

void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type, 4);
  body += data;
  out += body;
  const auto crc =
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  put_u32(out, static_cast<std::uint32_t>(crc));
}

// Coverage of a rounded square with a ring ("Q") and its tail, with a one-pixel soft edge.
void pixel(int x, int y, unsigned char* rgba) {
  const double cx = x + 0.5 - SIZE / 2.0, cy = y + 0.5 - SIZE / 2.0;
  const double half = SIZE / 2.0 - 16, radius = 96;
  const double qx = std::fmax(std::fabs(cx) - (half - radius), 0.0);
  const double qy = std::fmax(std::fabs(cy) - (half - radius), 0.0);
  const double square = std::sqrt(qx * qx + qy * qy) - radius;  // < 0 inside
  const double bg = std::clamp(0.5 - square, 0.0, 1.0);
  const double r = std::sqrt(cx * cx + cy * cy);
  const double ring = std::clamp(0.5 - (std::fabs(r - 130) - 34), 0.0, 1.0);
  // The tail: a thick stroke from the ring's lower right outwards.
  const double tx = cx - 95, ty = cy - 95;
  const double along = (tx + ty) / std::sqrt(2.0), across = (tx - ty) / std::sqrt(2.0);
  const double tail =
      (along > -30 && along < 80) ? std::clamp(0.5 - (std::fabs(across) - 30), 0.0, 1.0) : 0.0;
  const double fg = std::fmax(ring, tail) * bg;
  const double bg_r = 43, bg_g = 76, bg_b = 166;  // deep blue
  rgba[0] = static_cast<unsigned char>(std::lround(bg_r + (255 - bg_r) * fg));
  rgba[1] = static_cast<unsigned char>(std::lround(bg_g + (255 - bg_g) * fg));
  rgba[2] = static_cast<unsigned char>(std::lround(bg_b + (255 - bg_b) * fg));
  rgba[3] = static_cast<unsigned char>(std::lround(255 * bg));
}

std::string draw() {
  std::string raw;
  raw.reserve(static_cast<std::size_t>(SIZE) * (SIZE * 4 + 1));
  unsigned char px[4];
  for (int y = 0; y < SIZE; ++y) {
    raw.push_back(0);  // no filter
    for (int x = 0; x < SIZE; ++x) {
      pixel(x, y, px);
      raw.append(reinterpret_cast<const char*>(px), 4);
    }
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
            reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 9);
  packed.resize(packed_size);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put_u32(header, SIZE);
  put_u32(header, SIZE);
  header +=
      std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", "");
  return png;
}

}  // namespace

const std::string& icon_png() {
  static const std::string png = draw();
  return png;
}

}  // namespace quill::mcpb
