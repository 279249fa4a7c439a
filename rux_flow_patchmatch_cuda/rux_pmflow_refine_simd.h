// Vector paths of the refinement kernels (AVX-512), chosen at run time.
//
// Each routine here does, lane by lane, exactly the single-precision
// operations of the matching per-pixel kernel in rux_pmflow_refine_kernel.cpp,
// in the same order, so its results are bit-identical to that kernel's.  The
// lanes are independent pixels (bilateral filter, outlier removal) or
// independent candidates (weighted median); no sum is ever split or
// reordered.  The routines assume the worker thread runs in the device's
// flush-to-zero mode, as every launch does.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../basic/rux_cuda_runtime.h"

// Callers run the routines below on rux_simd::avx512_active(), the _vbmi ones
// on rux_simd::avx512_vbmi_active().

// ---------------------------------------------------------------- flow bilateral filter

// Window radius and run length of the vector bilateral filter.
static const int RUX_BLF_SIMD_RADIUS = 16;
static const int RUX_BLF_SIMD_RUN = 64;   // output pixels per run of one row
// Colour weights are looked up by byte difference k = 0..63; every larger
// difference is clamped to 63, whose weight must be 0.
static const int RUX_BLF_SIMD_TABLE = 64;

// The inputs of the bilateral filter re-laid for the vector path: one plane
// per quantity, with a border of RUX_BLF_SIMD_RADIUS rows above and below and
// at least as many columns left and right, more on the right so that the last
// run of a row (which may reach past the row) stays inside the planes.
// Pixel (x, y) of the level is element origin + y * stride + x of every plane.
// A position outside the level, or whose flow is invalid, has skip = 255 and
// u = v = -0.0f: its weight comes out +0 and its products -0, and adding -0
// leaves any sum bit for bit as it is, exactly as the kernel's skip does.
struct rux_blf_planes {
  int w = 0;
  int h = 0;
  size_t stride = 0;  // elements per padded row
  size_t origin = 0;  // index of pixel (0, 0)
  // Colour channels of image 1, each byte stored as byte ^ 0x80.
  const uint8_t* red = nullptr;
  const uint8_t* green = nullptr;
  const uint8_t* blue = nullptr;
  const uint8_t* skip = nullptr;  // 0 or 255
  bool all_valid = false;          // no flow value of the level is invalid
  const float* u = nullptr;
  const float* v = nullptr;
  // Full weight of the tap at offset (i, j) for byte difference k:
  // weights[(|j| * (RADIUS + 1) + |i|) * TABLE + k].
  const float* weights = nullptr;
  // The same tables as byte planes (rux_blf_weight_bytes), for the _vbmi row.
  const uint8_t* weight_bytes = nullptr;
};

// Fills the planes' row of level row y (0 <= y < h) from image row `texels`
// (w pixels) and flow row `flow`: colours as byte ^ 0x80, and u, v and skip
// as described above (skip 255 and u = v = -0 for an invalid flow value).
// Returns true if the row held an invalid flow value.  The border columns
// are not touched.
bool rux_blf_fill_row_avx512(const uchar4* texels, const float2* flow, int w, uint8_t* red,
                             uint8_t* green, uint8_t* blue, uint8_t* skip, float* u, float* v);

// Byte planes of the weight tables: for table t and byte b (little-endian)
// of the float weights[t * TABLE + k], bytes[(t * 4 + b) * TABLE + k].
// `bytes` holds 4 times as many entries as `weights`.
void rux_blf_weight_bytes(const float* weights, uint8_t* bytes);

// Filters row y: writes (sum_u / weight sum, sum_v / weight sum) to out[x]
// for every x of the row whose weight sum is not 0.  Both give the same
// results; the _vbmi one uses weight_bytes and is faster.
void rux_blf_row_avx512(const rux_blf_planes& planes, int y, float2* out);
void rux_blf_row_avx512_vbmi(const rux_blf_planes& planes, int y, float2* out);
