/*
 * Value helpers for tests: a hash of a position and a seed, fields built from their components, a
 * bytewise float comparison, a check of the message of a thrown std::invalid_argument, and
 * pmflow's colour preview of an interleaved flow.
 */
#include "rux_test_values.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "basic/rux_alloc.h"
#include "basic/rux_flow_color.h"

uint32_t rux_test_hash(uint32_t x, uint32_t y, uint32_t seed) {
  // Each input is multiplied by its own odd constant and the products are xored together; then
  // shift-xor and multiply rounds spread the bits.
  uint32_t v = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u ^ seed * 0xC2B2AE3Du;
  v ^= v >> 15;
  v *= 0x2C1B3C6Du;
  v ^= v >> 12;
  v *= 0x297A2D39u;
  v ^= v >> 15;
  return v;
}

bool rux_same_bytes(const std::vector<float>& a, const std::vector<float>& b) {
  // Sizes are compared first, so memcmp never reads past the shorter buffer.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

rux_flow_field rux_test_field(int w, int h, const std::vector<float>& u,
                              const std::vector<float>& v) {
  rux_flow_field f;
  f.w = w;
  f.h = h;
  f.u = u;
  f.v = v;
  return f;
}

bool rux_throws_invalid_argument_with(const std::function<void()>& fn, const std::string& part) {
  try {
    fn();
  } catch (const std::invalid_argument& e) {
    if (std::string(e.what()).find(part) != std::string::npos) return true;
    ADD_FAILURE() << "message: " << e.what();
    return false;
  }
  // No exception gives false with no test failure. Exceptions of other types are not caught and
  // pass through to the caller.
  return false;
}

std::vector<unsigned char> rux_test_estimator_preview(const std::vector<float>& flow, int w,
                                                      int h) {
  float** u = rux_alloc_2<float>(h, w);
  float** v = rux_alloc_2<float>(h, w);
  unsigned char*** img = rux_alloc_3<unsigned char>(h, w, 3);
  // Precondition: flow holds 2 * w * h floats, with pixel i's u at 2i and its v at 2i + 1.
  for (int i = 0; i < w * h; ++i) {
    u[0][i] = flow[2 * i];
    v[0][i] = flow[2 * i + 1];
  }
  rux_convert_flow_to_colorshow(img, u, v, h, w);
  std::vector<unsigned char> rgb(img[0][0], img[0][0] + static_cast<size_t>(w) * h * 3);
  rux_free_3(img);
  rux_free_2(u);
  rux_free_2(v);
  return rgb;
}
