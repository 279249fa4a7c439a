// A level of the search as the kernel tests drive it: both frames on the
// device with their census images, bound in the search context the tests
// use, and a one-thread launch in which references see the device
// arithmetic mode.  In a namespace of their own, as the names are short; a
// test file of the kernels says `using namespace rux_level_tests;`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "basic/rux_cuda_runtime.h"
#include "rux_flow_patchmatch_cuda/rux_pmflow_kernel.h"
#include "rux_sample_pair.h"

namespace rux_level_tests {

// The search context the tests bind their levels in, as an estimator owns
// one.
rux_search_context& ctx();

// Runs fn inside a one-thread launch (subnormal results flushed to zero).
template <class Fn>
void in_device_mode(Fn fn) {
  rux_launch(dim3(1, 1, 1), dim3(1, 1, 1), [&](const rux_thread&) { fn(); });
}

// Packed r, g, b pixels as uchar4 with a zero fourth byte.
std::vector<uchar4> to_uchar4(const std::vector<unsigned char>& rgb);

// Both images of a level on the device (pitched, rows rounded up to 256
// bytes), their census images, and host copies of all four.
struct level_images {
  int w = 0, h = 0;
  uchar4* img1 = nullptr;
  uchar4* img2 = nullptr;
  unsigned char* census1 = nullptr;
  unsigned char* census2 = nullptr;
  size_t img_pitch = 0, census_pitch = 0;
  std::vector<uchar4> host1, host2;
  std::vector<unsigned char> hc1, hc2;

  level_images(const std::vector<uchar4>& a, const std::vector<uchar4>& b, int w_, int h_);
  ~level_images();
  level_images(const level_images&) = delete;
  level_images& operator=(const level_images&) = delete;

  // Binds the patch textures.
  void bind() const;
};

// A textured frame and a copy shifted by (dx, dy).
struct shifted_level : level_images {
  shifted_level(int w, int h, int dx, int dy, uint32_t seed = 7)
      : shifted_level(rux_make_shifted_pair(w, h, dx, dy, seed)) {}
  explicit shifted_level(const rux_sample_pair& p)
      : level_images(to_uchar4(p.frame1), to_uchar4(p.frame2), p.w, p.h) {}
};

}  // namespace rux_level_tests
