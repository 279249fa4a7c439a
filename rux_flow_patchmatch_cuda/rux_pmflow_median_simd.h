// Vector paths of the coarsest level's field cleaning: the support counts of
// outlier removal and the weighted median, written once for every vector
// target (basic/rux_simd.h) and chosen at run time.
//
// Each routine does, lane by lane, exactly the operations of the matching
// per-pixel kernel in rux_pmflow_refine_kernel.cpp, in the same order, so
// its results are bit-identical to that kernel's: the lanes are independent
// pixels (outlier counts) or independent window positions and candidates
// (weighted median); no sum is ever split or reordered.  The routines assume
// the worker thread runs in the device's flush-to-zero mode, as every
// launch does.
//
// Both work on padded planes that the launcher fills from the field (and the
// image): pixel (x, y) of the level is element origin + y * stride + x of
// every plane, with a border of the window radius in rows above and below
// and at least RUX_MEDIAN_SIMD_LANES columns left and right, so that whole
// vectors of a row can be loaded anywhere a window reaches.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../basic/rux_cuda_runtime.h"

// Most lanes a routine uses (wider vectors are capped to it): the planes'
// column padding, and the run of columns the padding is rounded to.
static const int RUX_MEDIAN_SIMD_LANES = 16;

// ---------------------------------------------------------------- weighted median

// Window radius, and most valid entries a window may hold.
static const int RUX_WMF_SIMD_RADIUS = 4;
static const int RUX_WMF_SIMD_MAX = 96;
// Colour factors are looked up by byte difference 0..63; larger differences
// are clamped to the last entry, which must be 0.
static const int RUX_WMF_SIMD_TABLE = 64;

// The weighted median's inputs as padded planes (RUX_WMF_SIMD_RADIUS rows of
// border).  Entries are the field's short2 values as x | y << 16 (16-bit
// halves); border positions hold (-1, -1), an invalid entry.  Texels are the
// pixels of image 1 as r | g << 8 | b << 16 | a << 24; the border's are
// never used.
struct rux_wmf_planes {
  int w = 0;
  int h = 0;
  size_t stride = 0;  // elements per padded row
  size_t origin = 0;  // index of pixel (0, 0)
  const uint32_t* entries = nullptr;
  const uint32_t* texels = nullptr;
  const float* colour = nullptr;   // colour factor by byte difference (TABLE entries)
  const float* spatial = nullptr;  // the RADIUS + 1 spatial factors by |offset|
};

// Both 16-bit halves of a packed entry or offset.
inline uint32_t rux_wmf_pack(short2 e) {
  return static_cast<uint32_t>(static_cast<uint16_t>(e.x)) |
         static_cast<uint32_t>(static_cast<uint16_t>(e.y)) << 16;
}

// One pass of the weighted median over row y: writes out[x] (the row of the
// field) exactly where and what d_weighted_median_filtering writes, the
// planes standing for the field as it was before the pass.
namespace rux_median_simd {
using wmf_row_fn = void (*)(const rux_wmf_planes& planes, int y, bool holes_only, short2* out);
}

// ---------------------------------------------------------------- outlier removal

// Radius of the outlier support window.
static const int RUX_OUTLIER_SIMD_RADIUS = 6;

// Offsets of the field as 32-bit planes (RUX_OUTLIER_SIMD_RADIUS rows of
// border).  Border positions hold RUX_OUTLIER_FAR, an offset that agrees
// with no 16-bit offset.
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
// (x, y) in both axes.  count may be written up to the next multiple of
// RUX_MEDIAN_SIMD_LANES past w.
namespace rux_median_simd {
using outlier_counts_row_fn = void (*)(const rux_outlier_planes& planes, int y, int tolerance,
                                       int* count);
}

// The routines of the target in force (rux_simd::vectors() must be true).
// Launchers take them once per launch, outside the per-row work.
namespace rux_median_simd {
wmf_row_fn wmf_row_of_target();
outlier_counts_row_fn outlier_counts_row_of_target();
}  // namespace rux_median_simd
