// Census transform kernel and its launcher.
#include "rux_pmflow_census_kernel.h"

#include <cmath>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define CENSUS_AVX512 1
#endif

#include "../basic/rux_basic_cuda.h"
#include "../basic/rux_simd.h"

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
// as a centre, eight times as a neighbour).  The fast path evaluates it once
// per pixel, with the same expression, into a plane with a one-pixel border
// that repeats the edge (the clamped reads), then sets each bit from one
// comparison of two plane values.  The codes are identical.

namespace {

// Luminance plane of one image: (w + 2) x (h + 2) values, pixel (x, y) at
// [(y + 1) * (w + 2) + x + 1].
std::vector<float> g_gray1, g_gray2;

#ifdef CENSUS_AVX512
// Luminance of 16 neighbouring pixels, lane by lane the scalar expression:
// fma(0.1, b / 255, fma(0.6, g / 255, 0.3 * (r / 255))).
RUX_SIMD_WARNINGS_OFF
__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,fma"))) void gray16(const uchar4* in,
                                                                            float* out) {
  const __m512i v = _mm512_loadu_si512(reinterpret_cast<const void*>(in));
  const __m512i byte = _mm512_set1_epi32(0xFF);
  const __m512 k255 = _mm512_set1_ps(255.0f);
  const __m512 r = _mm512_div_ps(_mm512_cvtepi32_ps(_mm512_and_si512(v, byte)), k255);
  const __m512 g =
      _mm512_div_ps(_mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srli_epi32(v, 8), byte)), k255);
  const __m512 b =
      _mm512_div_ps(_mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srli_epi32(v, 16), byte)), k255);
  const __m512 t = _mm512_fmadd_ps(_mm512_set1_ps(0.6f), g, _mm512_mul_ps(_mm512_set1_ps(0.3f), r));
  _mm512_storeu_ps(out, _mm512_fmadd_ps(_mm512_set1_ps(0.1f), b, t));
}
RUX_SIMD_WARNINGS_ON
#endif

// Row py of the plane (image row clamp(py - 1)), border columns included.
void gray_plane_row(const uchar4* img, size_t img_pitch_px, int w, int h, int py, bool vec,
                    float* plane) {
  const int sy = std::min(std::max(py - 1, 0), h - 1);
  const uchar4* in = img + static_cast<size_t>(sy) * img_pitch_px;
  float* out = plane + static_cast<size_t>(py) * (w + 2) + 1;
  int x = 0;
#ifdef CENSUS_AVX512
  if (vec) {
    for (; x + 16 <= w; x += 16) gray16(in + x, out + x);
  }
#else
  (void)vec;
#endif
  for (; x < w; ++x) {
    const uchar4 c = in[x];
    out[x] = _d_gray(make_float4(c.x / 255.0f, c.y / 255.0f, c.z / 255.0f, c.w / 255.0f));
  }
  out[-1] = out[0];
  out[w] = out[w - 1];
}

// Census codes of image row y from its plane.
void census_row(const float* plane, int w, int y, unsigned char* out) {
  const size_t stride = static_cast<size_t>(w) + 2;
  const float* above = plane + static_cast<size_t>(y) * stride + 1;
  const float* mid = above + stride;
  const float* below = mid + stride;
  for (int x = 0; x < w; ++x) {
    const float m = mid[x];
    out[x] = static_cast<unsigned char>(
        (above[x - 1] > m) | (above[x] > m) << 1 | (above[x + 1] > m) << 2 |
        (mid[x - 1] > m) << 3 | (mid[x + 1] > m) << 4 | (below[x - 1] > m) << 5 |
        (below[x] > m) << 6 | (below[x + 1] > m) << 7);
  }
}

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
    const bool vec = rux_simd::avx512_active();
    // One launch thread per plane row, then one per census row: each
    // luminance is computed once instead of nine times, and rows are the
    // unit the vector luminance works along.
    rux_launch(dim3(1, static_cast<unsigned>(h + 2), 1), dim3(1, 1, 1), [=](const rux_thread& t) {
      gray_plane_row(d_img1, img_pitch_px, w, h, t.global_y(), vec, gray1);
      gray_plane_row(d_img2, img_pitch_px, w, h, t.global_y(), vec, gray2);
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
