// Census transform kernel and its launcher.
#include "rux_pmflow_census_kernel.h"

#include <cmath>
#include <vector>

#include "../basic/rux_basic_cuda.h"
#include "../basic/rux_simd.h"
#include "rux_pmflow_census_simd.h"

using census_texture = texture<uchar4, 2, cudaReadModeNormalizedFloat>;

float _d_gray(float4 c) { return std::fma(0.1f, c.z, std::fma(0.6f, c.y, 0.3f * c.x)); }

int _d_is_larger(float4 a, float4 b) { return _d_gray(a) > _d_gray(b) ? 1 : 0; }

namespace {

// Census code of (x, y) in one image; the bit order follows the header.
unsigned char census_code(const census_texture& tex, int x, int y) {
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

void d_census_transform3x3(const rux_thread& t, const census_texture& rgbaImg1Tex,
                           const census_texture& rgbaImg2Tex, unsigned char* census1,
                           unsigned char* census2, int w, int h, unsigned census_pitch) {
  const int x = t.global_x();
  const int y = t.global_y();
  if (x >= w || y >= h) return;
  const size_t at = static_cast<size_t>(y) * census_pitch + x;
  census1[at] = census_code(rgbaImg1Tex, x, y);
  census2[at] = census_code(rgbaImg2Tex, x, y);
}

void d_census_transform3x3_one(const rux_thread& t, const census_texture& rgbaImgTex,
                               unsigned char* census, int w, int h, unsigned census_pitch) {
  const int x = t.global_x();
  const int y = t.global_y();
  if (x >= w || y >= h) return;
  census[static_cast<size_t>(y) * census_pitch + x] = census_code(rgbaImgTex, x, y);
}

// ------------------------------------------------------------ fast path
//
// The kernel above evaluates the luminance of every pixel nine times (once
// as a centre, eight times as a neighbour).  The vector path
// (rux_pmflow_census_simd.h) evaluates it once per pixel into a plane with a
// border, then sets each bit from one comparison of two plane values.

size_t census_plane_floats(int w, int h) {
  if (w <= 0 || h <= 0) return 0;
  return static_cast<size_t>(w + 2) * static_cast<size_t>(h + 2);
}

void census_reserve(rux_census_scratch& scratch, int w, int h, int images) {
  if (w <= 0 || h <= 0 || !rux_simd::vectors()) return;
  const size_t plane_size = census_plane_floats(w, h);
  const bool lent = images == 1 && scratch.lent != nullptr && scratch.lent_floats >= plane_size;
  if (!lent && scratch.gray1.size() < plane_size) scratch.gray1.resize(plane_size);
  if (images >= 2 && scratch.gray2.size() < plane_size) scratch.gray2.resize(plane_size);
}

void census_transform3x3(unsigned char* d_census1, unsigned char* d_census2, const uchar4* d_img1,
                         const uchar4* d_img2, int w, int h, size_t img_pitch,
                         size_t census_pitch, rux_census_scratch* scratch) {
  // The images are bound for this call only.
  const cudaChannelFormatDesc desc_img =
      cudaCreateChannelDesc(8, 8, 8, 8, cudaChannelFormatKindUnsigned);
  census_texture rgbaImg1Tex, rgbaImg2Tex;
  CHECK_CUDA(cudaBindTexture2D(0, rgbaImg1Tex, d_img1, desc_img, w, h, img_pitch));
  CHECK_CUDA(cudaBindTexture2D(0, rgbaImg2Tex, d_img2, desc_img, w, h, img_pitch));

  const unsigned pitch = static_cast<unsigned>(census_pitch);  // 1-byte elements
  if (rux_simd::vectors() && w > 0 && h > 0 && rgbaImg1Tex.data == d_img1 &&
      rgbaImg2Tex.data == d_img2) {
    // Both bindings succeeded: the images are valid w x h buffers.
    rux_census_scratch own;
    rux_census_scratch& s = scratch != nullptr ? *scratch : own;
    census_reserve(s, w, h);
    float* gray1 = s.gray1.data();
    float* gray2 = s.gray2.data();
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
    d_census_transform3x3(t, rgbaImg1Tex, rgbaImg2Tex, d_census1, d_census2, w, h, pitch);
  });
}

void census_transform3x3_frame(unsigned char* d_census, const uchar4* d_img, int w, int h,
                               size_t img_pitch, size_t census_pitch,
                               rux_census_scratch* scratch) {
  const cudaChannelFormatDesc desc_img =
      cudaCreateChannelDesc(8, 8, 8, 8, cudaChannelFormatKindUnsigned);
  census_texture rgbaImgTex;
  CHECK_CUDA(cudaBindTexture2D(0, rgbaImgTex, d_img, desc_img, w, h, img_pitch));
  const unsigned pitch = static_cast<unsigned>(census_pitch);
  if (rux_simd::vectors() && w > 0 && h > 0 && rgbaImgTex.data == d_img) {
    rux_census_scratch own;
    rux_census_scratch& s = scratch != nullptr ? *scratch : own;
    census_reserve(s, w, h, 1);
    float* gray = s.lent != nullptr && s.lent_floats >= census_plane_floats(w, h) ? s.lent
                                                                                  : s.gray1.data();
    const size_t img_pitch_px = img_pitch / sizeof(uchar4);
    const rux_census_simd::gray_row_fn gray_row = rux_census_simd::gray_row_of_target();
    const rux_census_simd::census_row_fn census_row = rux_census_simd::census_row_of_target();
    rux_launch(dim3(1, static_cast<unsigned>(h + 2), 1), dim3(1, 1, 1), [=](const rux_thread& t) {
      gray_row(d_img, img_pitch_px, w, h, t.global_y(), gray);
    });
    rux_launch(dim3(1, static_cast<unsigned>(h), 1), dim3(1, 1, 1), [=](const rux_thread& t) {
      const int y = t.global_y();
      census_row(gray, w, y, d_census + static_cast<size_t>(y) * pitch);
    });
    return;
  }
  rux_launch(rux_pixel_grid(w, h), rux_pixel_block(), [=](const rux_thread& t) {
    d_census_transform3x3_one(t, rgbaImgTex, d_census, w, h, pitch);
  });
}
