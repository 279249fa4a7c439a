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

// ---------------------------------------------------------------- weighted median

// Window radius, and most valid entries a window may hold.
static const int RUX_WMF_SIMD_RADIUS = 4;
static const int RUX_WMF_SIMD_MAX = 96;

// Inputs of the weighted median's vector path.
struct rux_wmf_inputs {
  int w = 0;
  int h = 0;
  const short2* before = nullptr;  // the field as it stood before the pass
  size_t before_pitch = 0;         // elements
  const uchar4* image = nullptr;   // image 1
  size_t image_pitch = 0;          // elements
  // Colour factor by byte difference 0..63 (RUX_WMF_SIMD_TABLE entries,
  // larger differences clamped to the last, which must be 0).
  const float* colour = nullptr;
  const float* spatial = nullptr;  // the 5 spatial factors by |offset|
};
static const int RUX_WMF_SIMD_TABLE = 64;

// One pass of the weighted median over row y, reading `before` and writing
// out[x] exactly where and what d_weighted_median_filtering writes.
void rux_wmf_row_avx512(const rux_wmf_inputs& in, int y, bool holes_only, short2* out);

// ---------------------------------------------------------------- outlier removal

// Radius of the outlier support window.
static const int RUX_OUTLIER_SIMD_RADIUS = 6;
// Columns processed together.
static const int RUX_OUTLIER_SIMD_RUN = 16;

// Offsets of the field as 32-bit planes with a border of RADIUS rows and at
// least RADIUS columns (more on the right for the last run of a row), laid
// out like rux_blf_planes.  Border positions hold RUX_OUTLIER_FAR, an offset
// that agrees with no 16-bit offset.
static const int RUX_OUTLIER_FAR = 1 << 20;
struct rux_outlier_planes {
  int w = 0;
  int h = 0;
  size_t stride = 0;
  size_t origin = 0;
  const int32_t* dx = nullptr;
  const int32_t* dy = nullptr;
};

// Support counts of row y: count[x] = number of positions of the window of
// (x, y) inside the field whose offset is within `tolerance` of that of
// (x, y) in both axes.
void rux_outlier_counts_row_avx512(const rux_outlier_planes& planes, int y, int tolerance,
                                   int* count);
