/*
 * Builds the hashed colour image and the text a field mismatch shows: each rux_describe writes a
 * value and then its raw bits in hex, so values that print alike but differ in bits can still be
 * told apart.
 */
#include "rux_test_fields.h"

#include <cstdio>

#include "rux_test_values.h"

std::vector<uchar4> rux_test_image(int w, int h, uint32_t seed, bool alpha_zero) {
  std::vector<uchar4> img(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint32_t v = rux_test_hash(x, y, seed);
      img[static_cast<size_t>(y) * w + x] =
          make_uchar4(v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, alpha_zero ? 0 : v >> 24);
    }
  }
  return img;
}

namespace {

std::string bits_of(float v) {
  uint32_t b = 0;
  std::memcpy(&b, &v, sizeof b);
  char text[16];
  // All 32 bits show, so -0.0f reads 0x80000000 beside the 0x00000000 of +0.
  std::snprintf(text, sizeof text, "0x%08x", b);
  return text;
}

std::string float_text(float v) {
  char text[32];
  // Nine significant digits are enough for any float to read back to the same value.
  std::snprintf(text, sizeof text, "%.9g", v);
  return text;
}

}  // namespace

std::string rux_describe(unsigned char v) {
  char text[32];
  std::snprintf(text, sizeof text, "%u (0x%02x)", v, v);
  return text;
}

std::string rux_describe(uchar4 v) {
  char text[64];
  std::snprintf(text, sizeof text, "(%u, %u, %u, %u) (0x%02x%02x%02x%02x)", v.x, v.y, v.z, v.w,
                v.x, v.y, v.z, v.w);
  return text;
}

std::string rux_describe(short2 v) {
  char text[64];
  // The hex goes through uint16_t, so -1 shows as 0xffff rather than as a sign-extended int.
  std::snprintf(text, sizeof text, "(%d, %d) (0x%04x, 0x%04x)", v.x, v.y,
                static_cast<unsigned>(static_cast<uint16_t>(v.x)),
                static_cast<unsigned>(static_cast<uint16_t>(v.y)));
  return text;
}

std::string rux_describe(float v) { return float_text(v) + " (" + bits_of(v) + ")"; }

std::string rux_describe(float2 v) {
  return "(" + float_text(v.x) + ", " + float_text(v.y) + ") (" + bits_of(v.x) + ", " +
         bits_of(v.y) + ")";
}
