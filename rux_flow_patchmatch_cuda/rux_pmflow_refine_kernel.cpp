// Cleaning of the coarsest-level nearest-neighbour field (outlier removal,
// weighted median, hole filling), its conversion to flow, and the
// joint-bilateral smoothing of the flow at every finer level.
//
// Layouts: NNF entries are short2 absolute positions in image 2 (offset of
// pixel (x, y) = entry - (x, y), in 16-bit arithmetic); cost fields are
// float; flow fields are float2 (u, v) in pixels of their level.  Kernels
// take row pitches in elements; launchers take them in bytes.
//
// Every in-place stage first copies the field into the caller's `before`
// buffer (packed, pitch = w elements).  The kernel then reads only `before`
// and writes only its own pixel of the field, so each pixel is decided
// against the field as it stood before the pass, whatever the thread order.
//
// This file holds the plain kernels and the launchers, which choose the
// path; the vector paths (plane layouts, host scratch, drivers) are in
// rux_pmflow_refine_vector.cpp.
#include "rux_pmflow_refine_kernel.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdlib>

#include "../basic/rux_basic_cuda.h"
#include "../basic/rux_device_math.h"
#include "../basic/rux_simd.h"
#include "rux_pmflow_blf_simd.h"
#include "rux_pmflow_markers.h"
#include "rux_pmflow_median_simd.h"
#include "rux_pmflow_refine_vector.h"

// ---------------------------------------------------------------- constants

// Outlier removal: 13 x 13 support window, offsets within +-2 pixels agree,
// 84 of the 169 positions (half, rounded down) must agree.
static const int OUTLIER_RADIUS = 6;
static const int OUTLIER_TOLERANCE = 2;
static const int OUTLIER_MIN_SUPPORT = 84;

// Weighted median: 9 x 9 window.
static const int WMF_RADIUS = 4;
// Flow bilateral filter: 33 x 33 window.
static const int POSTPROC_BLF_RADIUS = 16;

// Colour term of both joint-bilateral weights: exp(-d^2 / 0.02^2), d in [0, 1].
static const float BILATERAL_COLOUR_SIGMA_SQ = 0.0004f;

// Markers (rux_pmflow_markers.h): an NNF entry with a negative component is
// not a valid match; the cost of an entry made a hole is the largest finite
// float (0x7F7FFFFF); a flow with a component above 1e9 is invalid.

// ---------------------------------------------------------------- device state

// Image 1 of the level being filtered, bound by each launcher that reads it
// for that call and handed to its kernels.  Texels are read raw (tex_texel);
// colour distances come from the bytes.
using image_texture = texture<uchar4, 2, cudaReadModeNormalizedFloat>;

static const int COLOUR_TABLE_SIZE = 256;

// The weights' constant tables, filled once before main and only read
// afterwards, so every estimation may use them at once:
// spatial factors of the two joint-bilateral weights, by distance in pixels
// along one axis: cWmfGaussian[k] = exp(-k^2 / 16), cBlfGaussian[k] =
// exp(-k^2 / 64); the colour factor of both by byte difference:
// cColourWeight[k] = exp(-(k/255)^2 / 0.0004), flushed below FLT_MIN.  The
// colour distance of two texels is a byte difference over 255, so the table
// holds every value the exponential can take, bit for bit.
struct refine_tables {
  float wmf[WMF_RADIUS + 1];
  float blf[POSTPROC_BLF_RADIUS + 1];
  float colour[COLOUR_TABLE_SIZE];
  refine_tables();
};
static const refine_tables kRefineTables;
static const float (&cWmfGaussian)[WMF_RADIUS + 1] = kRefineTables.wmf;
static const float (&cBlfGaussian)[POSTPROC_BLF_RADIUS + 1] = kRefineTables.blf;
static const float (&cColourWeight)[COLOUR_TABLE_SIZE] = kRefineTables.colour;

static_assert(POSTPROC_BLF_RADIUS == RUX_BLF_SIMD_RADIUS, "vector bilateral filter radius");
static_assert(OUTLIER_RADIUS == RUX_OUTLIER_SIMD_RADIUS, "vector outlier window radius");
static_assert(WMF_RADIUS == RUX_WMF_SIMD_RADIUS, "vector weighted median radius");
static_assert((2 * WMF_RADIUS + 1) * (2 * WMF_RADIUS + 1) <= RUX_WMF_SIMD_MAX,
              "vector weighted median window");

// ---------------------------------------------------------------- small helpers

static inline bool _d_nnf_valid(short2 e) { return e.x >= 0 && e.y >= 0; }

// Offset of entry e at pixel (x, y); the difference truncated to 16 bits.
static inline short2 _d_nnf_offset(short2 e, int x, int y) {
  return make_short2(static_cast<short>(e.x - x), static_cast<short>(e.y - y));
}

// Entry at pixel (x, y) for offset o; the sum truncated to 16 bits.
static inline short2 _d_nnf_entry(short2 o, int x, int y) {
  return make_short2(static_cast<short>(x + o.x), static_cast<short>(y + o.y));
}

static inline bool _d_flow_valid(float2 f) {
  return !(f.x > FLOW_INVALID_ABOVE || f.y > FLOW_INVALID_ABOVE);
}

// Results below FLT_MIN count as zero (as under the launch's flush-to-zero
// mode; stated here so the weights do not depend on that mode).
static inline float _d_flush_tiny(float v) { return v < FLT_MIN ? 0.0f : v; }

// exp(-d^2 / 0.0004) for a colour distance d.
static inline float _d_colour_term(float d) {
  return _d_expf(-(d * d) / BILATERAL_COLOUR_SIGMA_SQ);
}

// exp(-d^2 / 0.0004) for the colour distance d of two texels, from the table
// of every byte difference (cColourWeight[k] = _d_colour_term(k / 255)).
static inline float _d_colour_weight(uchar4 c, uchar4 c0) {
  return cColourWeight[_d_rgb_max_byte_diff(c, c0)];
}

// Weight of the weighted-median neighbour at window offset (i, j) with colour
// c, against the centre colour c0.
static inline float _d_wmf_bilateral_weight(uchar4 c, uchar4 c0, int i, int j) {
  return _d_flush_tiny(_d_colour_weight(c, c0) * cWmfGaussian[std::abs(i)] *
                       cWmfGaussian[std::abs(j)]);
}

// Weight of the bilateral-filter position at window offset (i, j) with colour
// c, against the centre colour c0.
static inline float _d_bilateral_weight(uchar4 c, uchar4 c0, int i, int j) {
  return _d_flush_tiny(_d_colour_weight(c, c0) * cBlfGaussian[std::abs(i)] *
                       cBlfGaussian[std::abs(j)]);
}

static image_texture bind_image1(const uchar4* d_img, int w, int h, unsigned img_pitch) {
  const cudaChannelFormatDesc desc_img = cudaCreateChannelDesc(8, 8, 8, 8, cudaChannelFormatKindUnsigned);
  image_texture rgbaImg1Tex;
  CHECK_CUDA(cudaBindTexture2D(0, rgbaImg1Tex, d_img, desc_img, w, h, img_pitch));
  return rgbaImg1Tex;
}

// True when the colour factor is 0 for every byte difference from `first`
// on: the vector paths clamp differences to a table of 64 and rely on it
// (the factor is 0 from 48 on: exp(-88.6) < FLT_MIN).
static bool colour_weights_vanish_from(int first) {
  for (int k = first; k < COLOUR_TABLE_SIZE; ++k) {
    if (cColourWeight[k] != 0.0f) return false;
  }
  return true;
}

// table[k] = exp(-k^2 * scale), argument rounded to float, exponential in
// double, result rounded to float.
static void fill_spatial_gaussian(float* table, int radius, float scale) {
  for (int k = 0; k <= radius; ++k) {
    const float arg = -static_cast<float>(k * k) * scale;
    table[k] = static_cast<float>(std::exp(static_cast<double>(arg)));
  }
}

// The colour factor is filled in the kernels' arithmetic mode like any
// value a kernel computes.
refine_tables::refine_tables() {
  fill_spatial_gaussian(wmf, WMF_RADIUS, 0.0625f);
  fill_spatial_gaussian(blf, POSTPROC_BLF_RADIUS, 0.015625f);
  rux_runtime::device_fp_mode fp_mode;
  for (int k = 0; k < COLOUR_TABLE_SIZE; ++k) colour[k] = _d_colour_term(_d_unorm8(k));
}

// ---------------------------------------------------------------- vector paths

// The bilateral filter's weight tables for its vector path: the tap weight
// of d_flow_bilateral_filtering at offset (ai, aj) for the byte differences
// 0..RUX_BLF_SIMD_TABLE - 1, computed in the kernels' arithmetic mode like
// the kernel's per-tap weight.
static void blf_weight_tables(float* table) {
  const int R = POSTPROC_BLF_RADIUS;
  const int TABLE = RUX_BLF_SIMD_TABLE;
  rux_runtime::device_fp_mode fp_mode;
  for (int aj = 0; aj <= R; ++aj) {
    for (int ai = 0; ai <= R; ++ai) {
      float* t = table + (static_cast<size_t>(aj) * (R + 1) + ai) * TABLE;
      for (int k = 0; k < TABLE; ++k) {
        t[k] = _d_flush_tiny(cColourWeight[k] * cBlfGaussian[ai] * cBlfGaussian[aj]);
      }
    }
  }
}

// What the vector paths (rux_pmflow_refine_vector.cpp) take from the kernels.
static rux_refine_terms vector_terms() {
  rux_refine_terms terms;
  terms.outlier_tolerance = OUTLIER_TOLERANCE;
  terms.outlier_min_support = OUTLIER_MIN_SUPPORT;
  terms.colour = cColourWeight;
  terms.wmf_spatial = cWmfGaussian;
  terms.blf_weight_tables = blf_weight_tables;
  return terms;
}

// ---------------------------------------------------------------- outlier removal

// An entry keeps its place only if at least OUTLIER_MIN_SUPPORT positions of
// its 13 x 13 window (cut by the image) carry an offset within
// OUTLIER_TOLERANCE of its own in both axes; otherwise it becomes the hole
// marker with cost COST_HOLE.  Entries with both components negative are
// holes already and are left alone.  Reads `before`, writes nnf and cost.
static void d_outlier_removal(int x, int y, short2* nnf, float* cost, const short2* before, int w,
                              int h, unsigned cost_pitch, unsigned nnf_pitch,
                              unsigned before_pitch) {
  if (x >= w || y >= h) return;
  const short2 e = before[static_cast<size_t>(y) * before_pitch + x];
  if (e.x < 0 && e.y < 0) return;
  const short2 d = _d_nnf_offset(e, x, y);

  int support = 0;
  for (int j = -OUTLIER_RADIUS; j <= OUTLIER_RADIUS; ++j) {
    const int ny = y + j;
    if (ny < 0 || ny >= h) continue;
    for (int i = -OUTLIER_RADIUS; i <= OUTLIER_RADIUS; ++i) {
      const int nx = x + i;
      if (nx < 0 || nx >= w) continue;
      const short2 dn = _d_nnf_offset(before[static_cast<size_t>(ny) * before_pitch + nx], nx, ny);
      if (std::abs(dn.x - d.x) <= OUTLIER_TOLERANCE && std::abs(dn.y - d.y) <= OUTLIER_TOLERANCE) {
        ++support;
      }
    }
  }
  if (support >= OUTLIER_MIN_SUPPORT) return;
  nnf[static_cast<size_t>(y) * nnf_pitch + x] = make_short2(NNF_HOLE, NNF_HOLE);
  cost[static_cast<size_t>(y) * cost_pitch + x] = COST_HOLE;
}

void outlier_removal(short2* nnf, float* cost, int w, int h, unsigned cost_pitch,
                     unsigned nnf_pitch, short2* before, rux_refine_scratch* scratch) {
  const unsigned cost_pitch_el = cost_pitch / sizeof(float);
  const unsigned nnf_pitch_el = nnf_pitch / sizeof(short2);
  if (w > 0 && h > 0 && rux_simd::vectors()) {
    rux_refine_scratch own;
    outlier_removal_vector(scratch != nullptr ? *scratch : own, vector_terms(), nnf, cost, w, h,
                           cost_pitch_el, nnf_pitch_el);
    return;
  }
  const unsigned before_pitch_el = static_cast<unsigned>(w);
  rux_cuda_copy_2d(before, sizeof(short2) * before_pitch_el, nnf, nnf_pitch, w, h);
  rux_launch(rux_pixel_grid(w, h), rux_pixel_block(), [=](const rux_thread& t) {
    d_outlier_removal(t.global_x(), t.global_y(), nnf, cost, before, w, h, cost_pitch_el,
                      nnf_pitch_el, before_pitch_el);
  });
}

// ---------------------------------------------------------------- weighted median

// Joint-bilateral weighted vector median under the Chebyshev distance: among
// the valid offsets of the 9 x 9 window (cut by the image), the pixel takes
// the one whose weighted distance sum to all valid offsets of the window is
// smallest (first in scan order on ties), moved to its own position.  Weights
// come from image 1 (rgbaImg1Tex).  A pixel whose valid neighbours all weigh
// zero, or whose winner would have a negative coordinate, is not written.
// With holes_only, valid entries are left as they are.  Reads `before`,
// writes nnf.
static void d_weighted_median_filtering(const image_texture& rgbaImg1Tex, int x, int y, short2* nnf,
                                        const short2* before, int w, int h, unsigned nnf_pitch,
                                        unsigned before_pitch, bool holes_only) {
  if (x >= w || y >= h) return;
  const short2 e = before[static_cast<size_t>(y) * before_pitch + x];
  if (holes_only && _d_nnf_valid(e)) return;
  const uchar4 c0 = tex_texel(rgbaImg1Tex, x, y);

  // The valid entries of the window in scan order (rows top to bottom, each
  // left to right): their offsets and weights.  They are both the candidates
  // and the neighbours, and the weights do not depend on the candidate.
  const int kWindow = (2 * WMF_RADIUS + 1) * (2 * WMF_RADIUS + 1);
  short2 offsets[kWindow];
  float weights[kWindow];
  int count = 0;
  float weight_sum = 0.0f;
  for (int j = -WMF_RADIUS; j <= WMF_RADIUS; ++j) {
    const int ny = y + j;
    if (ny < 0 || ny >= h) continue;
    for (int i = -WMF_RADIUS; i <= WMF_RADIUS; ++i) {
      const int nx = x + i;
      if (nx < 0 || nx >= w) continue;
      const short2 n = before[static_cast<size_t>(ny) * before_pitch + nx];
      if (!_d_nnf_valid(n)) continue;
      offsets[count] = _d_nnf_offset(n, nx, ny);
      weights[count] = _d_wmf_bilateral_weight(tex_texel(rgbaImg1Tex, nx, ny), c0, i, j);
      weight_sum += weights[count];
      ++count;
    }
  }

  float best_cost = FLT_MAX;
  short2 best = e;
  if (weight_sum > 0.0f) {
    for (int c = 0; c < count; ++c) {
      const short2 oc = offsets[c];
      float sum = 0.0f;
      for (int n = 0; n < count; ++n) {
        const int dx = std::abs(oc.x - offsets[n].x);
        const int dy = std::abs(oc.y - offsets[n].y);
        const float dist = static_cast<float>(dx > dy ? dx : dy);
        sum = std::fma(weights[n], dist, sum);
      }
      if (sum < best_cost) {
        best_cost = sum;
        best = _d_nnf_entry(oc, x, y);
      }
    }
  }
  if (best.x < 0 || best.y < 0) return;
  nnf[static_cast<size_t>(y) * nnf_pitch + x] = best;
}

void weighted_median_filtering(short2* nnf, float* /*cost: neither read nor written*/,
                               const uchar4* d_img, int w, int h, unsigned img_pitch,
                               unsigned /*cost_pitch*/, unsigned nnf_pitch, int repeat,
                               bool holes_only, short2* before, rux_refine_scratch* scratch) {
  const image_texture rgbaImg1Tex = bind_image1(d_img, w, h, img_pitch);
  if (repeat <= 0) return;

  const unsigned nnf_pitch_el = nnf_pitch / sizeof(short2);
  const unsigned before_pitch_el = static_cast<unsigned>(w);
  if (w > 0 && h > 0 && rux_simd::vectors() && colour_weights_vanish_from(RUX_WMF_SIMD_TABLE - 1)) {
    rux_refine_scratch own;
    weighted_median_vector(scratch != nullptr ? *scratch : own, vector_terms(), nnf, d_img, w, h,
                           img_pitch / static_cast<unsigned>(sizeof(uchar4)), nnf_pitch_el, repeat,
                           holes_only);
    return;
  }
  for (int pass = 0; pass < repeat; ++pass) {
    rux_cuda_copy_2d(before, sizeof(short2) * before_pitch_el, nnf, nnf_pitch, w, h);
    rux_launch(rux_pixel_grid(w, h), rux_pixel_block(), [=](const rux_thread& t) {
      d_weighted_median_filtering(rgbaImg1Tex, t.global_x(), t.global_y(), nnf, before, w, h,
                                  nnf_pitch_el, before_pitch_el, holes_only);
    });
  }
}

// ---------------------------------------------------------------- hole filling

// A hole (an entry with a negative component) takes the offset of the nearest
// valid entry to its left, right, top or bottom, choosing the one whose pixel
// in image 1 is closest in colour to its own (ties: left, right, up, down).
// The new entry is not clipped.  A hole with no valid entry in its row and
// column stays as it is.  Reads `before`, writes nnf.
static void d_fill_holes(const image_texture& rgbaImg1Tex, int x, int y, short2* nnf,
                         const short2* before, int w, int h, unsigned nnf_pitch,
                         unsigned before_pitch) {
  if (x >= w || y >= h) return;
  const short2 e = before[static_cast<size_t>(y) * before_pitch + x];
  if (_d_nnf_valid(e)) return;

  // Nearest valid position in each direction, or -1: left, right, up, down.
  int left = -1;
  for (int px = x - 1; px >= 0; --px) {
    if (_d_nnf_valid(before[static_cast<size_t>(y) * before_pitch + px])) { left = px; break; }
  }
  int right = -1;
  for (int px = x + 1; px < w; ++px) {
    if (_d_nnf_valid(before[static_cast<size_t>(y) * before_pitch + px])) { right = px; break; }
  }
  int up = -1;
  for (int py = y - 1; py >= 0; --py) {
    if (_d_nnf_valid(before[static_cast<size_t>(py) * before_pitch + x])) { up = py; break; }
  }
  int down = -1;
  for (int py = y + 1; py < h; ++py) {
    if (_d_nnf_valid(before[static_cast<size_t>(py) * before_pitch + x])) { down = py; break; }
  }

  const int cand_x[4] = {left, right, x, x};
  const int cand_y[4] = {y, y, up, down};
  const bool found[4] = {left >= 0, right >= 0, up >= 0, down >= 0};

  const uchar4 c0 = tex_texel(rgbaImg1Tex, x, y);
  float best_dist = FLT_MAX;
  bool chosen = false;
  short2 offset = make_short2(0, 0);
  for (int k = 0; k < 4; ++k) {
    if (!found[k]) continue;
    const int px = cand_x[k];
    const int py = cand_y[k];
    const float d = _d_rgb_max_dist(tex_texel(rgbaImg1Tex, px, py), c0);
    if (d < best_dist) {
      best_dist = d;
      chosen = true;
      offset = _d_nnf_offset(before[static_cast<size_t>(py) * before_pitch + px], px, py);
    }
  }
  if (!chosen) return;
  nnf[static_cast<size_t>(y) * nnf_pitch + x] = _d_nnf_entry(offset, x, y);
}

void fill_holes(short2* nnf, float* /*cost: a filled entry keeps its hole cost*/,
                const uchar4* d_img, int w, int h, unsigned img_pitch, unsigned /*cost_pitch*/,
                unsigned nnf_pitch, short2* before) {
  const image_texture rgbaImg1Tex = bind_image1(d_img, w, h, img_pitch);
  const unsigned nnf_pitch_el = nnf_pitch / sizeof(short2);
  const unsigned before_pitch_el = static_cast<unsigned>(w);
  rux_cuda_copy_2d(before, sizeof(short2) * before_pitch_el, nnf, nnf_pitch, w, h);
  rux_launch(rux_pixel_grid(w, h), rux_pixel_block(), [=](const rux_thread& t) {
    d_fill_holes(rgbaImg1Tex, t.global_x(), t.global_y(), nnf, before, w, h, nnf_pitch_el,
                 before_pitch_el);
  });
}

// ---------------------------------------------------------------- NNF to flow

// flow = entry - position in pixels; an entry with a component below -9999
// (the hole marker) gives the invalid flow (1e10, 1e10).
static void d_convert_nnf_to_flow(int x, int y, float2* flow, const short2* nnf, int w, int h,
                                  unsigned flow_pitch, unsigned nnf_pitch) {
  if (x >= w || y >= h) return;
  const short2 e = nnf[static_cast<size_t>(y) * nnf_pitch + x];
  float2& out = flow[static_cast<size_t>(y) * flow_pitch + x];
  if (e.x < NNF_HOLE_BELOW || e.y < NNF_HOLE_BELOW) {
    out = make_float2(FLOW_INVALID, FLOW_INVALID);
  } else {
    out = make_float2(static_cast<float>(e.x - x), static_cast<float>(e.y - y));
  }
}

void convert_nnf_to_flow(float2* flow, const short2* nnf, int w, int h, unsigned nnf_pitch,
                         unsigned flow_pitch) {
  const unsigned flow_pitch_el = flow_pitch / sizeof(float2);
  const unsigned nnf_pitch_el = nnf_pitch / sizeof(short2);
  rux_launch(rux_pixel_grid(w, h), rux_pixel_block(), [=](const rux_thread& t) {
    d_convert_nnf_to_flow(t.global_x(), t.global_y(), flow, nnf, w, h, flow_pitch_el,
                          nnf_pitch_el);
  });
}

// ---------------------------------------------------------------- flow bilateral filter

// Joint-bilateral mean of the valid flow values in the 33 x 33 window (cut by
// the image), weighted by image 1 (rgbaImg1Tex).  A pixel whose weight sum is
// zero keeps its value.  Reads `before`, writes flow.
static void d_flow_bilateral_filtering(const image_texture& rgbaImg1Tex, int x, int y, float2* flow,
                                       const float2* before, int w, int h, unsigned flow_pitch,
                                       unsigned before_pitch) {
  if (x >= w || y >= h) return;
  const uchar4 c0 = tex_texel(rgbaImg1Tex, x, y);
  float sum_u = 0.0f;
  float sum_v = 0.0f;
  float weight_sum = 0.0f;
  for (int j = -POSTPROC_BLF_RADIUS; j <= POSTPROC_BLF_RADIUS; ++j) {
    const int ny = y + j;
    if (ny < 0 || ny >= h) continue;
    for (int i = -POSTPROC_BLF_RADIUS; i <= POSTPROC_BLF_RADIUS; ++i) {
      const int nx = x + i;
      if (nx < 0 || nx >= w) continue;
      const float2 f = before[static_cast<size_t>(ny) * before_pitch + nx];
      if (!_d_flow_valid(f)) continue;
      const float wt = _d_bilateral_weight(tex_texel(rgbaImg1Tex, nx, ny), c0, i, j);
      sum_u += wt * f.x;
      sum_v += wt * f.y;
      weight_sum += wt;
    }
  }
  if (weight_sum == 0.0f) return;
  flow[static_cast<size_t>(y) * flow_pitch + x] =
      make_float2(sum_u / weight_sum, sum_v / weight_sum);
}

bool flow_bilateral_filtering_reads_before(int w, int h) {
  if (w <= 0 || h <= 0) return false;
  return !(rux_simd::vectors() && colour_weights_vanish_from(RUX_BLF_SIMD_ZERO_FROM));
}

void flow_bilateral_filtering(float2* flow, const uchar4* d_img, int w, int h, unsigned img_pitch,
                              unsigned flow_pitch, float2* before, rux_refine_scratch* scratch) {
  const image_texture rgbaImg1Tex = bind_image1(d_img, w, h, img_pitch);

  const unsigned flow_pitch_el = flow_pitch / sizeof(float2);
  if (w > 0 && h > 0 && !flow_bilateral_filtering_reads_before(w, h)) {
    rux_refine_scratch own;
    flow_bilateral_filtering_vector(scratch != nullptr ? *scratch : own, vector_terms(),
                                    rgbaImg1Tex.data, rgbaImg1Tex.pitch, flow, w, h, flow_pitch_el);
    return;
  }
  const unsigned before_pitch_el = static_cast<unsigned>(w);
  rux_cuda_copy_2d(before, sizeof(float2) * before_pitch_el, flow, flow_pitch, w, h);
  rux_launch(rux_pixel_grid(w, h), rux_pixel_block(), [=](const rux_thread& t) {
    d_flow_bilateral_filtering(rgbaImg1Tex, t.global_x(), t.global_y(), flow, before, w, h,
                               flow_pitch_el, before_pitch_el);
  });
}
