/*
 * Sets up one level of the patch search for the kernel tests: two packed-RGB frames are uploaded
 * to pitched device memory, their 3x3 census images are computed on the device and copied back,
 * and bind() attaches all four buffers to the one shared search context. The constructor must run
 * before bind(), and the destructor frees the device buffers.
 */
#include "rux_test_level.h"

#include <gtest/gtest.h>

#include "rux_flow_patchmatch_cuda/rux_pmflow_census_kernel.h"

namespace rux_level_tests {

// A function-local static, so every test binds into the same context, created on first use.
rux_search_context& ctx() {
  static rux_search_context c;
  return c;
}

// Trailing bytes that do not make a whole pixel are dropped: 7 bytes give 2 pixels.
std::vector<uchar4> to_uchar4(const std::vector<unsigned char>& rgb) {
  std::vector<uchar4> out(rgb.size() / 3);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = make_uchar4(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], 0);
  }
  return out;
}

level_images::level_images(const std::vector<uchar4>& a, const std::vector<uchar4>& b, int w_,
                           int h_)
    : w(w_), h(h_), host1(a), host2(b) {
  EXPECT_EQ(cudaMallocPitch(&img1, &img_pitch, sizeof(uchar4) * w, h), cudaSuccess);
  // Both images write the same img_pitch; copies and binding use that one value for both.
  EXPECT_EQ(cudaMallocPitch(&img2, &img_pitch, sizeof(uchar4) * w, h), cudaSuccess);
  // Census images hold one byte per pixel, so a row is w bytes before padding.
  EXPECT_EQ(cudaMallocPitch(&census1, &census_pitch, w, h), cudaSuccess);
  EXPECT_EQ(cudaMallocPitch(&census2, &census_pitch, w, h), cudaSuccess);
  cudaMemcpy2D(img1, img_pitch, a.data(), sizeof(uchar4) * w, sizeof(uchar4) * w, h,
               cudaMemcpyHostToDevice);
  cudaMemcpy2D(img2, img_pitch, b.data(), sizeof(uchar4) * w, sizeof(uchar4) * w, h,
               cudaMemcpyHostToDevice);
  // Runs only after both uploads, since it reads img1 and img2 on the device.
  census_transform3x3(census1, census2, img1, img2, w, h, img_pitch, census_pitch);
  hc1.resize(static_cast<size_t>(w) * h);
  hc2.resize(static_cast<size_t>(w) * h);
  // Host rows are packed at w bytes, which drops the pitch padding.
  cudaMemcpy2D(hc1.data(), w, census1, census_pitch, w, h, cudaMemcpyDeviceToHost);
  cudaMemcpy2D(hc2.data(), w, census2, census_pitch, w, h, cudaMemcpyDeviceToHost);
}

level_images::~level_images() {
  cudaFree(img1);
  cudaFree(img2);
  cudaFree(census1);
  cudaFree(census2);
}

void level_images::bind() const {
  bind_patch_textures(ctx(), img1, img2, census1, census2, w, h, static_cast<unsigned>(img_pitch),
                      static_cast<unsigned>(census_pitch));
}

}  // namespace rux_level_tests
