// Census transform kernel and its launcher.
#include "rux_pmflow_census_kernel.h"

#include <cmath>
#include <vector>

#include "../basic/rux_basic_cuda.h"
#include "../basic/rux_simd.h"
#include "rux_pmflow_census_simd.h"

// Colour images of the census transform, bound by census_transform3x3; read
// as channel / 255 with clamp-to-edge point sampling.
static texture<uchar4, 2, cudaReadModeNormalizedFloat> rgbaImg1Tex;
static texture<uchar4, 2, cudaReadModeNormalizedFloat> rgbaImg2Tex;

float _d_gray(float4 c) { return std::fma(0.1f, c.z, std::fma(0.6f, c.y, 0.3f * c.x)); }

int _d_is_larger(float4 a, float4 b) { return _d_gray(a) > _d_gray(b) ? 1 : 0; }

namespace {

// Census code of (x, y) in one image; the bit order follows the header.
unsigned char census_code(const texture<uchar4, 2, cudaReadModeNormalizedFloat>& tex, int x,
                          int y) {
  const float4 m = tex2D(tex, x, y);
  int code = 0;
  int bit = 0;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      if (dx == 0 && dy == 0) continue;
      code += _d_is_larger(tex2D(tex, x + dx, y + dy), m) << bit;
      ++bit;
    }
  }
  return static_cast<unsigned char>(code);
}

}  // namespace

void d_census_transform3x3(const rux_thread& t, unsigned char* census1, unsigned char* census2,
                           int w, int h, unsigned census_pitch) {
  const int x = t.global_x();
  const int y = t.global_y();
  if (x >= w || y >= h) return;
  const size_t at = static_cast<size_t>(y) * census_pitch + x;
  census1[at] = census_code(rgbaImg1Tex, x, y);
  census2[at] = census_code(rgbaImg2Tex, x, y);
}

// ------------------------------------------------------------ fast path
//
// The kernel above evaluates the luminance of every pixel nine times (once
// as a centre, eight times as a neighbour).  The vector path
// (rux_pmflow_census_simd.h) evaluates it once per pixel into a plane with a
// border, then sets each bit from one comparison of two plane values.

namespace {

// Luminance plane of one image: (w + 2) x (h + 2) values.
std::vector<float> g_gray1, g_gray2;

}  // namespace

void census_reserve(int w, int h) {
  if (w <= 0 || h <= 0 || !rux_simd::vectors()) return;
  const size_t plane_size = static_cast<size_t>(w + 2) * (h + 2);
  if (g_gray1.size() < plane_size) {
    g_gray1.resize(plane_size);
    g_gray2.resize(plane_size);
  }
}

void census_transform3x3(unsigned char* d_census1, unsigned char* d_census2, const uchar4* d_img1,
                         const uchar4* d_img2, int w, int h, size_t img_pitch,
                         size_t census_pitch) {
  const cudaChannelFormatDesc desc_img =
      cudaCreateChannelDesc(8, 8, 8, 8, cudaChannelFormatKindUnsigned);
  CHECK_CUDA(cudaBindTexture2D(0, rgbaImg1Tex, d_img1, desc_img, w, h, img_pitch));
  CHECK_CUDA(cudaBindTexture2D(0, rgbaImg2Tex, d_img2, desc_img, w, h, img_pitch));

  const unsigned pitch = static_cast<unsigned>(census_pitch);  // 1-byte elements
  if (rux_simd::vectors() && w > 0 && h > 0 && rgbaImg1Tex.data == d_img1 &&
      rgbaImg2Tex.data == d_img2) {
    // Both bindings succeeded: the images are valid w x h buffers.
    census_reserve(w, h);
    float* gray1 = g_gray1.data();
    float* gray2 = g_gray2.data();
    const size_t img_pitch_px = img_pitch / sizeof(uchar4);
    const rux_census_simd::gray_row_fn gray_row = rux_census_simd::gray_row_of_target();
    const rux_census_simd::census_row_fn census_row = rux_census_simd::census_row_of_target();
    // One launch thread per plane row, then one per census row: each
    // luminance is computed once instead of nine times, and rows are the
    // unit the vectors work along.
    rux_launch(dim3(1, static_cast<unsigned>(h + 2), 1), dim3(1, 1, 1), [=](const rux_thread& t) {
      gray_row(d_img1, img_pitch_px, w, h, t.global_y(), gray1);
      gray_row(d_img2, img_pitch_px, w, h, t.global_y(), gray2);
    });
    rux_launch(dim3(1, static_cast<unsigned>(h), 1), dim3(1, 1, 1), [=](const rux_thread& t) {
      const int y = t.global_y();
      census_row(gray1, w, y, d_census1 + static_cast<size_t>(y) * pitch);
      census_row(gray2, w, y, d_census2 + static_cast<size_t>(y) * pitch);
    });
    return;
  }
  rux_launch(rux_pixel_grid(w, h), rux_pixel_block(), [=](const rux_thread& t) {
    d_census_transform3x3(t, d_census1, d_census2, w, h, pitch);
  });
}
