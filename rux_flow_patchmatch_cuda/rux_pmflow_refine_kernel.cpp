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
#include "rux_pmflow_refine_kernel.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../basic/rux_basic_cuda.h"
#include "../basic/rux_device_math.h"
#include "../basic/rux_simd.h"
#include "rux_pmflow_blf_simd.h"
#include "rux_pmflow_markers.h"
#include "rux_pmflow_median_simd.h"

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

// Host scratch of the vector paths (rux_refine_scratch), grown as needed
// and kept between calls so that a call does not pay for fresh pages.  The
// caller owns it; a launcher given none makes its own.  The block returned
// starts on a 64-byte boundary (a cache line, a vector), so that loads of aligned runs
// and of the weight tables do not straddle lines.
template <class T>
static T* host_scratch(std::vector<T>& buffer, size_t count) {
  const size_t slack = 64 / sizeof(T);
  if (buffer.size() < count + slack) buffer.resize(count + slack);
  const uintptr_t at = reinterpret_cast<uintptr_t>(buffer.data());
  return buffer.data() + ((64 - at % 64) % 64) / sizeof(T);
}

// Padded planes of the vector paths: `left` columns before pixel 0, each row
// rounded up to whole runs plus one run on the right, `radius` rows above
// and below.
struct plane_layout {
  int left = 0;
  size_t stride = 0;
  int rows = 0;
  size_t plane = 0;
};
static plane_layout padded_planes(int w, int h, int run, int radius) {
  plane_layout p;
  p.left = run;  // >= radius, keeps runs aligned
  p.stride = static_cast<size_t>(p.left + (w + run - 1) / run * run + run);
  p.rows = h + 2 * radius;
  p.plane = p.stride * static_cast<size_t>(p.rows);
  return p;
}
static plane_layout outlier_planes_of(int w, int h) {
  return padded_planes(w, h, RUX_MEDIAN_SIMD_LANES, OUTLIER_RADIUS);
}
static plane_layout wmf_planes_of(int w, int h) {
  return padded_planes(w, h, RUX_MEDIAN_SIMD_LANES, WMF_RADIUS);
}
static plane_layout blf_planes_of(int w, int h) {
  return padded_planes(w, h, RUX_BLF_SIMD_RUN, POSTPROC_BLF_RADIUS);
}
static const size_t BLF_TABLE_SIZE =
    static_cast<size_t>(RUX_BLF_SIMD_TABLES) * RUX_BLF_SIMD_TABLE;

void refine_kernels_reserve(rux_refine_scratch& s, int w, int h, int search_w, int search_h) {
  if (w <= 0 || h <= 0 || !rux_simd::vectors()) return;
  const plane_layout b = blf_planes_of(w, h);
  host_scratch(s.blf_bytes, 4 * b.plane);
  host_scratch(s.blf_floats, 2 * b.plane);
  host_scratch(s.blf_weights, BLF_TABLE_SIZE);
  host_scratch(s.blf_weight_bytes, 4 * BLF_TABLE_SIZE);
  if (search_w > 0 && search_h > 0) {
    const plane_layout o = outlier_planes_of(search_w, search_h);
    host_scratch(s.outlier_offsets, 2 * o.plane);
    host_scratch(s.outlier_counts, o.stride * static_cast<size_t>(search_h));
    host_scratch(s.wmf_planes, 2 * wmf_planes_of(search_w, search_h).plane);
  }
}

// One launch "thread" per row for the vector paths, which work along runs of
// a row: the runtime hands each worker thread a contiguous band of rows
// (static schedule); every pixel is computed the same way whichever thread
// does it, so results do not depend on the thread count.  Rows cost the same
// on these paths (borders are padded, not special-cased), so the even split
// needs no balancing; 16 x 16 blocks of per-pixel calls would cut the runs
// of 64 pixels that the bilateral filter's lanes need.
static dim3 row_grid(int rows) { return dim3(1, rows > 0 ? static_cast<unsigned>(rows) : 0u, 1); }
static dim3 row_block() { return dim3(1, 1, 1); }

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

// Vector path: the offsets of the field go into padded 32-bit planes (the
// snapshot the counts are taken from), a row at a time counts a vector of
// pixels' windows together (rux_outlier_counts_row), and each pixel then
// decides as d_outlier_removal does.  Same counts, same decisions.
static void outlier_removal_vector(rux_refine_scratch& s, short2* nnf, float* cost, int w, int h,
                                   unsigned cost_pitch_el, unsigned nnf_pitch_el) {
  const int R = OUTLIER_RADIUS;
  const plane_layout layout = outlier_planes_of(w, h);
  const int left = layout.left;
  const size_t stride = layout.stride;
  int32_t* dx = host_scratch(s.outlier_offsets, 2 * layout.plane);
  int32_t* dy = dx + layout.plane;
  int* count = host_scratch(s.outlier_counts, stride * h);
  const rux_outlier_counts_fn counts_row = rux_outlier_counts_row();

  rux_outlier_planes planes;
  planes.w = w;
  planes.h = h;
  planes.stride = stride;
  planes.origin = static_cast<size_t>(R) * stride + left;
  planes.dx = dx;
  planes.dy = dy;

  // The planes are filled by this thread: they are small (the coarsest
  // level), and a launch more costs more than the copying.
  std::fill(dx, dx + 2 * layout.plane, RUX_OUTLIER_FAR);
  for (int y = 0; y < h; ++y) {
    int32_t* rx = dx + planes.origin + static_cast<size_t>(y) * stride;
    int32_t* ry = dy + planes.origin + static_cast<size_t>(y) * stride;
    for (int x = 0; x < w; ++x) {
      const short2 d = _d_nnf_offset(nnf[static_cast<size_t>(y) * nnf_pitch_el + x], x, y);
      rx[x] = d.x;
      ry[x] = d.y;
    }
  }
  rux_launch(row_grid(h), row_block(), [=](const rux_thread& t) {
    const int y = t.global_y();
    int* n = count + static_cast<size_t>(y) * stride;
    counts_row(planes, y, OUTLIER_TOLERANCE, n);
    for (int x = 0; x < w; ++x) {
      short2& e = nnf[static_cast<size_t>(y) * nnf_pitch_el + x];
      if (e.x < 0 && e.y < 0) continue;
      if (n[x] >= OUTLIER_MIN_SUPPORT) continue;
      e = make_short2(NNF_HOLE, NNF_HOLE);
      cost[static_cast<size_t>(y) * cost_pitch_el + x] = COST_HOLE;
    }
  });
}

void outlier_removal(short2* nnf, float* cost, int w, int h, unsigned cost_pitch,
                     unsigned nnf_pitch, short2* before, rux_refine_scratch* scratch) {
  const unsigned cost_pitch_el = cost_pitch / sizeof(float);
  const unsigned nnf_pitch_el = nnf_pitch / sizeof(short2);
  if (w > 0 && h > 0 && rux_simd::vectors()) {
    rux_refine_scratch own;
    outlier_removal_vector(scratch != nullptr ? *scratch : own, nnf, cost, w, h, cost_pitch_el,
                           nnf_pitch_el);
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

// Vector path: the field (the snapshot a pass reads) and image 1 go into
// padded planes (rux_wmf_planes), and rux_wmf_row does what the kernel does
// for each pixel of a row, a row per launch thread.  Its weights use the
// colour factors for byte differences 0..63, which covers every non-zero one
// (the launcher checks).
static void weighted_median_vector(rux_refine_scratch& s, short2* nnf, const uchar4* d_img, int w,
                                   int h, unsigned img_pitch_el, unsigned nnf_pitch_el, int repeat,
                                   bool holes_only) {
  const int R = WMF_RADIUS;
  const plane_layout layout = wmf_planes_of(w, h);
  const int left = layout.left;
  const size_t stride = layout.stride;
  uint32_t* entries = host_scratch(s.wmf_planes, 2 * layout.plane);
  uint32_t* texels = entries + layout.plane;

  rux_wmf_planes planes;
  planes.w = w;
  planes.h = h;
  planes.stride = stride;
  planes.origin = static_cast<size_t>(R) * stride + left;
  planes.entries = entries;
  planes.texels = texels;
  planes.colour = cColourWeight;
  planes.spatial = cWmfGaussian;
  const rux_wmf_row_fn row = rux_wmf_row();

  // The planes are filled by this thread: they are small (the coarsest
  // level), and a launch more per pass costs more than the copying.
  const uint32_t border = rux_wmf_pack(make_short2(-1, -1));
  std::fill(entries, entries + layout.plane, border);
  std::fill(texels, texels + layout.plane, 0u);
  for (int y = 0; y < h; ++y) {
    uint32_t* rt = texels + planes.origin + static_cast<size_t>(y) * stride;
    for (int x = 0; x < w; ++x) {
      const uchar4 c = d_img[static_cast<size_t>(y) * img_pitch_el + x];
      rt[x] = static_cast<uint32_t>(c.x) | static_cast<uint32_t>(c.y) << 8 |
              static_cast<uint32_t>(c.z) << 16 | static_cast<uint32_t>(c.w) << 24;
    }
  }
  for (int pass = 0; pass < repeat; ++pass) {
    for (int y = 0; y < h; ++y) {
      uint32_t* re = entries + planes.origin + static_cast<size_t>(y) * stride;
      const short2* field = nnf + static_cast<size_t>(y) * nnf_pitch_el;
      for (int x = 0; x < w; ++x) re[x] = rux_wmf_pack(field[x]);
    }
    rux_launch(row_grid(h), row_block(), [=](const rux_thread& t) {
      const int y = t.global_y();
      row(planes, y, holes_only, nnf + static_cast<size_t>(y) * nnf_pitch_el);
    });
  }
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
    weighted_median_vector(scratch != nullptr ? *scratch : own, nnf, d_img, w, h,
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

// Vector path.  Image 1 and the flow are re-laid into padded planes (the
// snapshot the window reads, in place of `before`), the full tap weights
// flush((colour * g[|i|]) * g[|j|]) are tabulated per offset for byte
// differences 0..63 (and as bytes in the form the target looks them up), and
// each row is filtered a run of pixels at a time by rux_blf_row
// (rux_pmflow_blf_simd.h).  The colour factor is exactly 0 from a byte
// difference of 48 on (exp(-88.6) < FLT_MIN), so clamping differences or
// looking them up as 0 from there changes no weight; the launcher checks that
// before choosing this path.

static void flow_bilateral_filtering_vector(rux_refine_scratch& s, const image_texture& rgbaImg1Tex,
                                            float2* flow, int w, int h, unsigned flow_pitch_el) {
  const int R = POSTPROC_BLF_RADIUS;
  const int TABLE = RUX_BLF_SIMD_TABLE;

  // Weight tables, computed in the kernels' arithmetic mode like the
  // per-tap weight of d_flow_bilateral_filtering.
  const size_t table_size = BLF_TABLE_SIZE;
  float* table = host_scratch(s.blf_weights, table_size);
  {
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

  const plane_layout layout = blf_planes_of(w, h);
  const int left = layout.left;
  const size_t stride = layout.stride;
  const int rows = layout.rows;
  const size_t plane = layout.plane;
  uint8_t* red = host_scratch(s.blf_bytes, 4 * plane);
  uint8_t* green = red + plane;
  uint8_t* blue = green + plane;
  uint8_t* skip = blue + plane;
  float* u = host_scratch(s.blf_floats, 2 * plane);
  float* v = u + plane;
  std::atomic<bool> any_invalid(false);
  std::atomic<bool>* invalid_seen = &any_invalid;

  const uchar4* image = rgbaImg1Tex.data;
  const size_t image_pitch = rgbaImg1Tex.pitch;
  rux_launch(row_grid(rows), row_block(), [=](const rux_thread& t) {
    const int py = t.global_y();
    const int y = py - R;
    const size_t row = static_cast<size_t>(py) * stride;
    // Border columns (the whole row above and below the level): outside.
    auto border = [&](size_t from, size_t to) {
      for (size_t c = from; c < to; ++c) {
        red[row + c] = green[row + c] = blue[row + c] = 0;
        skip[row + c] = 255;
        u[row + c] = v[row + c] = -0.0f;
      }
    };
    if (y < 0 || y >= h) {
      border(0, stride);
      return;
    }
    border(0, static_cast<size_t>(left));
    border(static_cast<size_t>(left + w), stride);
    const size_t at0 = row + left;
    if (rux_blf_fill_row(image + static_cast<size_t>(y) * image_pitch,
                         flow + static_cast<size_t>(y) * flow_pitch_el, w, red + at0, green + at0,
                         blue + at0, skip + at0, u + at0, v + at0)) {
      invalid_seen->store(true, std::memory_order_relaxed);
    }
  });

  rux_blf_planes planes;
  planes.w = w;
  planes.h = h;
  planes.stride = stride;
  planes.origin = static_cast<size_t>(R) * stride + left;
  planes.red = red;
  planes.green = green;
  planes.blue = blue;
  planes.skip = skip;
  planes.u = u;
  planes.v = v;
  planes.weights = table;
  planes.all_valid = !any_invalid.load();
  uint8_t* table_bytes = host_scratch(s.blf_weight_bytes, 4 * table_size);
  rux_blf_weight_bytes(table, table_bytes);
  planes.weight_bytes = table_bytes;
  rux_launch(row_grid(h), row_block(), [=](const rux_thread& t) {
    const int y = t.global_y();
    rux_blf_row(planes, y, flow + static_cast<size_t>(y) * flow_pitch_el);
  });
}

void flow_bilateral_filtering(float2* flow, const uchar4* d_img, int w, int h, unsigned img_pitch,
                              unsigned flow_pitch, float2* before, rux_refine_scratch* scratch) {
  const image_texture rgbaImg1Tex = bind_image1(d_img, w, h, img_pitch);

  const unsigned flow_pitch_el = flow_pitch / sizeof(float2);
  if (w > 0 && h > 0 && rux_simd::vectors() &&
      colour_weights_vanish_from(RUX_BLF_SIMD_ZERO_FROM)) {
    rux_refine_scratch own;
    flow_bilateral_filtering_vector(scratch != nullptr ? *scratch : own, rgbaImg1Tex, flow, w, h,
                                    flow_pitch_el);
    return;
  }
  const unsigned before_pitch_el = static_cast<unsigned>(w);
  rux_cuda_copy_2d(before, sizeof(float2) * before_pitch_el, flow, flow_pitch, w, h);
  rux_launch(rux_pixel_grid(w, h), rux_pixel_block(), [=](const rux_thread& t) {
    d_flow_bilateral_filtering(rgbaImg1Tex, t.global_x(), t.global_y(), flow, before, w, h,
                               flow_pitch_el, before_pitch_el);
  });
}
