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
