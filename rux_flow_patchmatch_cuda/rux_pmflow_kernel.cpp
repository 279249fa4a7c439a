// PatchMatch search kernels (patch cost, random initialisation, scanline
// propagation, random search), the search driver, and the per-level
// refinement that evaluates the same patch cost at the finer levels.
//
// These are the plain per-pixel kernels.  The launchers take the lane
// drivers of rux_pmflow_search_lanes instead on a vector path
// (rux_simd::vectors()); those give bit-identical results and run the same
// per-pixel steps.
#include "rux_pmflow_kernel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "../basic/rux_basic_cuda.h"
#include "../basic/rux_device_math.h"
#include "../basic/rux_simd.h"
#include "rux_pmflow_markers.h"
#include "rux_pmflow_patch_window.h"
#include "rux_pmflow_search_lanes.h"

// ------------------------------------------------------------ constants

// Seed of the per-block random streams; the subsequence is the block index.
static const unsigned long long RAND_SEED = 1234ull;
// Divisors of the patch cost's two exponentials.
static const float COLOR_TERM_DIV = 0.0025f;
static const float TOLERANT_COLOR_TERM_DIV = 0.01f;
static const float WEIGHT_DIV = 0.01f;

// ------------------------------------------------------------ constant tables

namespace {
struct gaussian_tables {
  float spatial[PATCH_R + 1];
  float census[CENSUS_MAX_DIFF + 1];
  gaussian_tables() {
    // Arguments rounded to single precision, exponentials in double, stored as float.
    for (int i = 0; i <= PATCH_R; ++i) {
      const float t = -static_cast<float>(i * i) / 20.25f;
      spatial[i] = static_cast<float>(std::exp(static_cast<double>(t)));
    }
    for (int i = 0; i <= CENSUS_MAX_DIFF; ++i) {
      const float t = -static_cast<float>(i * i) / 5.76f;
      const float g = static_cast<float>(std::exp(static_cast<double>(t)));
      census[i] = 1.0f - g;
    }
  }
};
const gaussian_tables kGaussianTables;
}  // namespace

const float (&cSpatialGaussian)[PATCH_R + 1] = kGaussianTables.spatial;
const float (&cCensusNegativeGaussian)[CENSUS_MAX_DIFF + 1] = kGaussianTables.census;

// Per-block random tables; entry [i][j] belongs to the thread in block row i,
// column j.
struct rand_field_shared {
  short2 s_res_vec[BLOCK_DIM][BLOCK_DIM];  // initial entries (column, row)
};
struct random_search_shared {
  short2 s_rand_disp_vec[RANDOM_SAMPLES][BLOCK_DIM][BLOCK_DIM];  // raw 16-bit pairs per sample
};

static int block_index(const rux_thread& t) {
  return static_cast<int>(t.blockIdx.y * t.gridDim.x + t.blockIdx.x);
}

// ------------------------------------------------------------ patch cost

// Colour differences are byte differences 0..255, so both exponentials of
// the patch cost take few enough arguments to be tabulated.  The tables are
// filled once, in the device arithmetic mode, with the very expressions the
// cost is defined by, so a look-up returns the bit pattern the expression
// would give:
//   color_term[d]         = 1 - exp(-(d/255)^2 / 0.0025)
//   weight_exp[a1][a2]    = exp(-((a1/255)^2 + (a2/255)^2) / 0.01)
// with results below FLT_MIN flushed to 0 (_d_expf).
static rux_patch_cost_tables build_patch_cost_tables() {
  rux_runtime::device_fp_mode fp_mode;
  rux_patch_cost_tables t;
  for (int b = 0; b < 256; ++b) {
    const float d = _d_unorm8(b);
    t.color_term[b] = 1.0f - _d_expf(-(d * d) / COLOR_TERM_DIV);
  }
  for (int b1 = 0; b1 < 256; ++b1) {
    const float a1 = _d_unorm8(b1);
    for (int b2 = 0; b2 < 256; ++b2) {
      const float a2 = _d_unorm8(b2);
      t.weight_exp[b1 * 256 + b2] = _d_expf(-(a1 * a1 + a2 * a2) / WEIGHT_DIV);
    }
  }
  return t;
}

const rux_patch_cost_tables& rux_patch_cost_tables_get() {
  static const rux_patch_cost_tables* tables = new rux_patch_cost_tables(build_patch_cost_tables());
  return *tables;
}

static rux_patch_cost_tables build_tolerant_tables() {
  rux_runtime::device_fp_mode fp_mode;
  rux_patch_cost_tables t = rux_patch_cost_tables_get();
  for (int b = 0; b < 256; ++b) {
    const float d = _d_unorm8(b);
    t.color_term[b] = b < 63 ? 1.0f - _d_expf(-(d * d) / TOLERANT_COLOR_TERM_DIV) : 1.0f;
  }
  return t;
}

const rux_patch_cost_tables& rux_patch_cost_tables_tolerant() {
  static const rux_patch_cost_tables* tables = new rux_patch_cost_tables(build_tolerant_tables());
  return *tables;
}

float _d_compute_patch_dist(const pm_patch_textures& tex, int x1, int y1, int x2, int y2) {
  const rux_patch_cost_tables& T = *tex.tables;
  const auto& rgbaImg1Tex = tex.rgbaImg1Tex;
  const auto& rgbaImg2Tex = tex.rgbaImg2Tex;
  const auto& census1Tex = tex.census1Tex;
  const auto& census2Tex = tex.census2Tex;
  const uchar4 p1 = tex_texel(rgbaImg1Tex, x1, y1);  // window centres
  const uchar4 p2 = tex_texel(rgbaImg2Tex, x2, y2);
  float S = 0.0f;  // weighted sum of sample costs
  float W = 0.0f;  // sum of weights
  for (int dy = -PATCH_R; dy <= PATCH_R; dy += pm_patch_window::STEP) {
    for (int dx = -PATCH_R; dx <= PATCH_R; dx += pm_patch_window::STEP) {
      const uchar4 q1 = tex_texel(rgbaImg1Tex, x1 + dx, y1 + dy);
      const uchar4 q2 = tex_texel(rgbaImg2Tex, x2 + dx, y2 + dy);
      const unsigned c1 = tex2D(census1Tex, x1 + dx, y1 + dy);
      const unsigned c2 = tex2D(census2Tex, x2 + dx, y2 + dy);
      const int n = __builtin_popcount(c1 ^ c2);  // Hamming distance 0..8

      // Colour term 1 - exp(-d^2 / 0.0025) of the largest channel difference.
      const int d = _d_rgb_max_byte_diff(q1, q2);
      const float e = T.color_term[d] + cCensusNegativeGaussian[n];

      // Bilateral weight exp(-(a1^2 + a2^2) / 0.01) of the differences of
      // each sample to its window centre, times the spatial Gaussian.
      const int a1 = _d_rgb_max_byte_diff(p1, q1);
      const int a2 = _d_rgb_max_byte_diff(p2, q2);
      const float v = (T.weight_exp[a1 * 256 + a2] * cSpatialGaussian[std::abs(dx)]) *
                      cSpatialGaussian[std::abs(dy)];
      S = S + e * v;
      W = W + v;
    }
  }
  return S / W;
}

void bind_patch_textures(rux_search_context& ctx, const uchar4* d_img1, const uchar4* d_img2,
                         const unsigned char* d_census1, const unsigned char* d_census2, int w,
                         int h, unsigned img_pitch, unsigned census_pitch) {
  pm_patch_textures& t = ctx.tex;
  t.tables = ctx.cost_tables;
  auto& rgbaImg1Tex = t.rgbaImg1Tex;
  auto& rgbaImg2Tex = t.rgbaImg2Tex;
  auto& census1Tex = t.census1Tex;
  auto& census2Tex = t.census2Tex;
  const cudaChannelFormatDesc desc =
      cudaCreateChannelDesc(8, 8, 8, 8, cudaChannelFormatKindUnsigned);
  CHECK_CUDA(cudaBindTexture2D(0, rgbaImg1Tex, d_img1, desc, w, h, img_pitch));
  CHECK_CUDA(cudaBindTexture2D(0, rgbaImg2Tex, d_img2, desc, w, h, img_pitch));

  census1Tex.normalized = 0;
  census1Tex.filterMode = cudaFilterModePoint;
  census2Tex.normalized = 0;
  census2Tex.filterMode = cudaFilterModePoint;
  const cudaChannelFormatDesc desc_census =
      cudaCreateChannelDesc(8, 0, 0, 0, cudaChannelFormatKindUnsigned);
  CHECK_CUDA(cudaBindTexture2D(0, census1Tex, d_census1, desc_census, w, h, census_pitch));
  CHECK_CUDA(cudaBindTexture2D(0, census2Tex, d_census2, desc_census, w, h, census_pitch));
}

// ------------------------------------------------------------ path choice

void patch_cost_reserve(rux_search_context& ctx, int w, int h, int search_w, int search_h) {
  pm_search_reserve(ctx, w, h, search_w, search_h);
}

// Sets *lanes up for a launch on the bound images within `scope`; false
// when the launch takes the plain kernels.
static bool launch_lanes(search_snapshot_scope& scope, bool transposed, pm_lanes* lanes) {
  const pm_patch_textures& tex = scope.ctx.tex;
  const auto& rgbaImg1Tex = tex.rgbaImg1Tex;
  const auto& rgbaImg2Tex = tex.rgbaImg2Tex;
  const auto& census1Tex = tex.census1Tex;
  const auto& census2Tex = tex.census2Tex;
  if (rgbaImg1Tex.data == nullptr || rgbaImg2Tex.data == nullptr || census1Tex.data == nullptr ||
      census2Tex.data == nullptr || rgbaImg1Tex.width <= 0 || rgbaImg1Tex.height <= 0) {
    return false;
  }
  // Both colour images and both census images share one size and pitch.
  if (rgbaImg2Tex.width != rgbaImg1Tex.width || rgbaImg2Tex.height != rgbaImg1Tex.height ||
      census1Tex.width != rgbaImg1Tex.width || census1Tex.height != rgbaImg1Tex.height ||
      census2Tex.width != rgbaImg1Tex.width || census2Tex.height != rgbaImg1Tex.height ||
      rgbaImg2Tex.pitch != rgbaImg1Tex.pitch || census2Tex.pitch != census1Tex.pitch) {
    return false;
  }
  const pm_bound_level level{rgbaImg1Tex.data, rgbaImg2Tex.data, rgbaImg1Tex.pitch,
                             census1Tex.data,  census2Tex.data,  census1Tex.pitch,
                             rgbaImg1Tex.width, rgbaImg1Tex.height};
  const pm_cost_tables tables{cSpatialGaussian, cCensusNegativeGaussian, tex.tables};
  return scope.lanes(level, tables, &tex, _d_compute_patch_dist, transposed, lanes);
}

// ------------------------------------------------------------ cost field

// Cost of every entry; the field is only read.
static void d_compute_cost_field(const rux_thread& t, const pm_patch_textures& tex, float* cost,
                                 const short2* nnf, int w, int h, unsigned cost_pitch,
                                 unsigned nnf_pitch) {
  const int x = t.global_x();
  const int y = t.global_y();
  if (x >= w || y >= h) return;
  const short2 e = nnf[static_cast<size_t>(y) * nnf_pitch + x];
  cost[static_cast<size_t>(y) * cost_pitch + x] = _d_compute_patch_dist(tex, x, y, e.x, e.y);
}

// The stages below run within the snapshot scope of their search; the
// public launchers outside a search each make their own.
static void cost_field_pass(search_snapshot_scope& scope, float* cost, const short2* nnf, int w,
                            int h, unsigned cost_pitch, unsigned nnf_pitch) {
  pm_lanes lanes;
  if (w > 0 && h > 0 && launch_lanes(scope, false, &lanes)) {
    pm_lanes_cost_field(lanes, cost, nnf, w, h, cost_pitch, nnf_pitch);
    return;
  }
  const pm_patch_textures* tex = &scope.ctx.tex;
  rux_launch(rux_pixel_grid(w, h), rux_pixel_block(), [=](const rux_thread& t) {
    d_compute_cost_field(t, *tex, cost, nnf, w, h, cost_pitch, nnf_pitch);
  });
}

void compute_cost_field(rux_search_context& ctx, float* cost, const short2* nnf, int w, int h,
                        unsigned cost_pitch, unsigned nnf_pitch) {
  search_snapshot_scope launch(ctx);
  cost_field_pass(launch, cost, nnf, w, h, cost_pitch, nnf_pitch);
}

// ------------------------------------------------------------ perfect zero motion

// A pixel whose own position in image 2 matches perfectly (patch cost
// exactly 0, the least any target can cost) takes it in place of its random
// entry.  The search replaces an entry only on a strictly lower cost, so a
// random entry that also costs 0 would stay: in a flat region of identical
// frames every target inside the region does, and the random entries that
// survive the cleaning turn into motion that is not there.  No target can
// beat the one taken, and every other pixel keeps its random start.
static void d_zero_motion(const rux_thread& t, const pm_patch_textures& tex, float* cost,
                          short2* nnf, int w, int h, unsigned cost_pitch, unsigned nnf_pitch) {
  const int x = t.global_x();
  const int y = t.global_y();
  if (x >= w || y >= h) return;
  _d_keep_perfect_zero_motion(x, y, _d_compute_patch_dist(tex, x, y, x, y), cost, nnf, cost_pitch,
                              nnf_pitch);
}

static void zero_motion_pass(search_snapshot_scope& scope, float* cost, short2* nnf, int w, int h,
                             unsigned cost_pitch, unsigned nnf_pitch) {
  pm_lanes lanes;
  if (w > 0 && h > 0 && launch_lanes(scope, false, &lanes)) {
    pm_lanes_zero_motion(lanes, cost, nnf, w, h, cost_pitch, nnf_pitch);
    return;
  }
  const pm_patch_textures* tex = &scope.ctx.tex;
  rux_launch(rux_pixel_grid(w, h), rux_pixel_block(), [=](const rux_thread& t) {
    d_zero_motion(t, *tex, cost, nnf, w, h, cost_pitch, nnf_pitch);
  });
}


// ------------------------------------------------------------ random initialisation

// Thread (0, 0) of each block starts the block's stream.
static void d_setup_randgen(const rux_thread& t, curandStateXORWOW* states, int w, int h) {
  if (t.global_x() >= w || t.global_y() >= h) return;
  if (t.threadIdx.x != 0 || t.threadIdx.y != 0) return;
  const int b = block_index(t);
  curand_init(RAND_SEED, static_cast<unsigned long long>(b), 0, &states[b]);
}

// Block step (thread (0, 0) before the barrier): 512 draws, table row by row,
// column before row, each reduced modulo w + 1 or h + 1; the same count in
// edge blocks.
static void d_gen_rand_field_draw(const rux_thread& t, curandStateXORWOW* states, int w, int h,
                                  short2 (*s_res_vec)[BLOCK_DIM]) {
  const int b = block_index(t);
  curandStateXORWOW state = states[b];
  for (int i = 0; i < BLOCK_DIM; ++i) {
    for (int j = 0; j < BLOCK_DIM; ++j) {
      const unsigned x = curand(&state) % static_cast<unsigned>(w + 1);
      const unsigned y = curand(&state) % static_cast<unsigned>(h + 1);
      s_res_vec[i][j] = make_short2(static_cast<short>(x), static_cast<short>(y));
    }
  }
  states[b] = state;
}

// Thread step: each pixel takes its entry of the block's table.
static void d_gen_rand_field(const rux_thread& t, const short2 (*s_res_vec)[BLOCK_DIM],
                             short2* nnf, int w, int h, unsigned nnf_pitch) {
  const int x = t.global_x();
  const int y = t.global_y();
  if (x >= w || y >= h) return;
  nnf[static_cast<size_t>(y) * nnf_pitch + x] = s_res_vec[t.threadIdx.y][t.threadIdx.x];
}

void init_random_field(rux_search_context& ctx, short2* nnf, int w, int h, unsigned nnf_pitch) {
  curandStateXORWOW* states = ctx.d_rand_states;
  const dim3 grid = rux_pixel_grid(w, h);
  rux_launch(grid, rux_pixel_block(),
             [=](const rux_thread& t) { d_setup_randgen(t, states, w, h); });
  rux_launch_shared<rand_field_shared>(
      grid, rux_pixel_block(),
      [=](const rux_thread& t, rand_field_shared& s) {
        d_gen_rand_field_draw(t, states, w, h, s.s_res_vec);
      },
      [=](const rux_thread& t, const rand_field_shared& s) {
        d_gen_rand_field(t, s.s_res_vec, nnf, w, h, nnf_pitch);
      });
}

// ------------------------------------------------------------ scanline propagation
//
// The sweeps run the segments of a line one after another (forward segments
// in increasing, reverse ones in decreasing order), so each sweep is a single
// pass along its line and the result does not depend on thread scheduling.
// Lines run in parallel; a row sweep touches only its own row and a column
// sweep only its own column.

// One step of a sweep: pixel (x, y), whose entry and cost are `entry` and
// `stored`, is offered candidate k (its predecessor's match shifted by one)
// and scored; _d_propagate_accept decides.
static inline void _d_propagate_step(const pm_patch_textures& tex, int x, int y, short2 k,
                                     float& stored, short2& entry, short2& prev) {
  _d_propagate_accept(_d_compute_patch_dist(tex, x, y, k.x, k.y), k, stored, entry, prev);
}

void d_row_propagate_seg(const pm_patch_textures& tex, float* cost, short2* nnf, int w, int h,
                         unsigned cost_pitch, unsigned nnf_pitch, int row, int s) {
  if (row >= h) return;
  const int seed = s == 0 ? 0 : SEGMENT_LEN * s - 1;
  if (seed >= w - 1) return;  // nothing to sweep
  const int end = std::min(w - 1, seed + SEGMENT_LEN);
  float* cost_row = cost + static_cast<size_t>(row) * cost_pitch;
  short2* nnf_row = nnf + static_cast<size_t>(row) * nnf_pitch;
  short2 prev = nnf_row[seed];
  for (int x = seed + 1; x <= end; ++x) {
    const short2 k = make_short2(static_cast<short>(std::min(prev.x + 1, w - 1)), prev.y);
    _d_propagate_step(tex, x, row, k, cost_row[x], nnf_row[x], prev);
  }
}

void d_row_propagate_reverse_seg(const pm_patch_textures& tex, float* cost, short2* nnf, int w,
                                 int h, unsigned cost_pitch, unsigned nnf_pitch, int row, int s) {
  if (row >= h) return;
  const int first = SEGMENT_LEN * s;  // lowest index of the segment
  const int seed = first + SEGMENT_LEN < w ? first + SEGMENT_LEN : w - 1;
  if (seed - 1 < first) return;  // nothing to sweep
  float* cost_row = cost + static_cast<size_t>(row) * cost_pitch;
  short2* nnf_row = nnf + static_cast<size_t>(row) * nnf_pitch;
  short2 prev = nnf_row[seed];
  for (int x = seed - 1; x >= first; --x) {
    const short2 k = make_short2(static_cast<short>(std::max(prev.x - 1, 0)), prev.y);
    _d_propagate_step(tex, x, row, k, cost_row[x], nnf_row[x], prev);
  }
}

void d_column_propagate_seg(const pm_patch_textures& tex, float* cost, short2* nnf, int w, int h,
                            unsigned cost_pitch, unsigned nnf_pitch, int column, int s) {
  if (column >= w) return;
  const int seed = s == 0 ? 0 : SEGMENT_LEN * s - 1;
  if (seed >= h - 1) return;
  const int end = std::min(h - 1, seed + SEGMENT_LEN);
  short2 prev = nnf[static_cast<size_t>(seed) * nnf_pitch + column];
  for (int y = seed + 1; y <= end; ++y) {
    const short2 k = make_short2(prev.x, static_cast<short>(std::min(prev.y + 1, h - 1)));
    _d_propagate_step(tex, column, y, k, cost[static_cast<size_t>(y) * cost_pitch + column],
                      nnf[static_cast<size_t>(y) * nnf_pitch + column], prev);
  }
}

void d_column_propagate_reverse_seg(const pm_patch_textures& tex, float* cost, short2* nnf, int w,
                                    int h, unsigned cost_pitch, unsigned nnf_pitch, int column,
                                    int s) {
  if (column >= w) return;
  const int first = SEGMENT_LEN * s;
  const int seed = first + SEGMENT_LEN < h ? first + SEGMENT_LEN : h - 1;
  if (seed - 1 < first) return;
  short2 prev = nnf[static_cast<size_t>(seed) * nnf_pitch + column];
  for (int y = seed - 1; y >= first; --y) {
    const short2 k = make_short2(prev.x, static_cast<short>(std::max(prev.y - 1, 0)));
    _d_propagate_step(tex, column, y, k, cost[static_cast<size_t>(y) * cost_pitch + column],
                      nnf[static_cast<size_t>(y) * nnf_pitch + column], prev);
  }
}

// One thread per row (or column), blocks of 16 lines.
static dim3 line_grid(int lines) {
  return dim3(lines > 0 ? (static_cast<unsigned>(lines) + BLOCK_DIM - 1) / BLOCK_DIM : 0u, 1, 1);
}
static dim3 line_block() { return dim3(BLOCK_DIM, 1, 1); }

static void propagate_pass(search_snapshot_scope& scope, float* cost, short2* nnf, int w, int h,
                           unsigned cost_pitch, unsigned nnf_pitch) {
  pm_lanes lanes;
  if (w > 0 && h > 0 && launch_lanes(scope, true, &lanes)) {
    pm_lanes_propagate(lanes, cost, nnf, w, h, cost_pitch, nnf_pitch);
    return;
  }
  const pm_patch_textures* tex = &scope.ctx.tex;
  const int row_segments = w > 0 ? (w + SEGMENT_LEN - 1) / SEGMENT_LEN : 0;
  const int column_segments = h > 0 ? (h + SEGMENT_LEN - 1) / SEGMENT_LEN : 0;
  rux_launch(line_grid(h), line_block(), [=](const rux_thread& t) {
    for (int s = 0; s < row_segments; ++s) {
      d_row_propagate_seg(*tex, cost, nnf, w, h, cost_pitch, nnf_pitch, t.global_x(), s);
    }
  });
  rux_launch(line_grid(w), line_block(), [=](const rux_thread& t) {
    for (int s = 0; s < column_segments; ++s) {
      d_column_propagate_seg(*tex, cost, nnf, w, h, cost_pitch, nnf_pitch, t.global_x(), s);
    }
  });
  rux_launch(line_grid(h), line_block(), [=](const rux_thread& t) {
    for (int s = row_segments - 1; s >= 0; --s) {
      d_row_propagate_reverse_seg(*tex, cost, nnf, w, h, cost_pitch, nnf_pitch, t.global_x(), s);
    }
  });
  rux_launch(line_grid(w), line_block(), [=](const rux_thread& t) {
    for (int s = column_segments - 1; s >= 0; --s) {
      d_column_propagate_reverse_seg(*tex, cost, nnf, w, h, cost_pitch, nnf_pitch, t.global_x(), s);
    }
  });
}

void propagate_segments(rux_search_context& ctx, float* cost, short2* nnf, int w, int h,
                        unsigned cost_pitch, unsigned nnf_pitch) {
  search_snapshot_scope launch(ctx);
  propagate_pass(launch, cost, nnf, w, h, cost_pitch, nnf_pitch);
}

// ------------------------------------------------------------ random search

pm_random_radii pm_search_radii() {
  pm_random_radii radii;
  int R = RANDOM_SEARCH_R;
  for (int k = 0; k < RANDOM_SAMPLES; ++k) {
    radii.r[k] = R;
    if (R >= 2) R = R / 2;
  }
  return radii;
}

pm_random_radii pm_frame_wide_radii(int w, int h) {
  // A window of radius max(w, h) around any target 0 .. w, 0 .. h clips to
  // the whole range.
  pm_random_radii radii;
  for (int k = 0; k < RANDOM_SAMPLES; ++k) radii.r[k] = std::max(w, h);
  return radii;
}

short2 _d_random_window_pick(short2 cur, short2 raw, int R, int w, int h) {
  // Window bounds as 16-bit values; the ends are exclusive here.
  const short xmin = static_cast<short>(std::max(cur.x - R, 0));
  const short ymin = static_cast<short>(std::max(cur.y - R, 0));
  const short xmax = static_cast<short>(std::min(cur.x + R + 1, w + 1));
  const short ymax = static_cast<short>(std::min(cur.y + R + 1, h + 1));
  // The raw pattern v becomes v (v < 32768) or v + 0xFFFF0000.
  const unsigned ux = static_cast<unsigned>(static_cast<int>(raw.x));
  const unsigned uy = static_cast<unsigned>(static_cast<int>(raw.y));
  return make_short2(static_cast<short>(xmin + ux % static_cast<unsigned>(xmax - xmin)),
                     static_cast<short>(ymin + uy % static_cast<unsigned>(ymax - ymin)));
}

// Block step (thread (0, 0), with barriers around each refill): six tables
// of 16 x 16 raw pairs, 512 draws each, row by row, x before y; the advanced
// state is stored back (3072 draws per block and launch, edge blocks too).
static void d_update_random_guess_draw(const rux_thread& t, curandStateXORWOW* states,
                                       short2 (*s_rand_disp_vec)[BLOCK_DIM][BLOCK_DIM]) {
  const int b = block_index(t);
  curandStateXORWOW state = states[b];
  for (int k = 0; k < RANDOM_SAMPLES; ++k) {
    for (int i = 0; i < BLOCK_DIM; ++i) {
      for (int j = 0; j < BLOCK_DIM; ++j) {
        const unsigned rx = curand(&state);
        const unsigned ry = curand(&state);
        s_rand_disp_vec[k][i][j] = make_short2(static_cast<short>(rx & 0xFFFFu),
                                               static_cast<short>(ry & 0xFFFFu));
      }
    }
  }
  states[b] = state;
}

// Thread step: six candidates around the entry the pixel had at the start,
// in windows of the radii given, all drawn before any is scored; strictly
// better ones replace the best.
static void d_update_random_guess(const rux_thread& t, const pm_patch_textures& tex,
                                  const short2 (*s_rand_disp_vec)[BLOCK_DIM][BLOCK_DIM],
                                  const pm_random_radii& radii, float* cost, short2* nnf, int w,
                                  int h, unsigned cost_pitch, unsigned nnf_pitch) {
  const int x = t.global_x();
  const int y = t.global_y();
  if (x >= w || y >= h) return;
  short2& entry = nnf[static_cast<size_t>(y) * nnf_pitch + x];
  float& entry_cost = cost[static_cast<size_t>(y) * cost_pitch + x];
  const short2 cur = entry;
  short2 best = cur;
  float best_cost = entry_cost;

  short2 candidates[RANDOM_SAMPLES];
  for (int k = 0; k < RANDOM_SAMPLES; ++k) {
    candidates[k] = _d_random_window_pick(cur, s_rand_disp_vec[k][t.threadIdx.y][t.threadIdx.x],
                                          radii.r[k], w, h);
  }
  for (int k = 0; k < RANDOM_SAMPLES; ++k) {
    const float d = _d_compute_patch_dist(tex, x, y, candidates[k].x, candidates[k].y);
    if (d < best_cost) {
      best = candidates[k];
      best_cost = d;
    }
  }
  entry = best;
  entry_cost = best_cost;
}

// On a vector path, d_update_random_guess16 takes each block's 16 x 16
// pixels, one block row of 16 pixels per set of lanes.
static void random_guess_pass(search_snapshot_scope& scope, const pm_random_radii& radii,
                              float* cost, short2* nnf, int w, int h, unsigned cost_pitch,
                              unsigned nnf_pitch) {
  curandStateXORWOW* states = scope.ctx.d_rand_states;
  const pm_patch_textures* tex = &scope.ctx.tex;
  pm_lanes lanes;
  if (w > 0 && h > 0 && launch_lanes(scope, false, &lanes)) {
    // One launch thread per block: it draws the block's tables, then
    // handles the block's pixels (block index and draws as in the plain
    // launch, whose 16 x 16 threads become the lane driver's rows).
    const pm_lanes& ln = lanes;
    rux_launch_shared<random_search_shared>(
        rux_pixel_grid(w, h), dim3(1, 1, 1),
        [=](const rux_thread& t, random_search_shared& s) {
          d_update_random_guess_draw(t, states, s.s_rand_disp_vec);
        },
        [=, &ln](const rux_thread& t, const random_search_shared& s) {
          d_update_random_guess16(t, ln, s.s_rand_disp_vec, radii, cost, nnf, w, h, cost_pitch,
                                  nnf_pitch);
        });
    return;
  }
  rux_launch_shared<random_search_shared>(
      rux_pixel_grid(w, h), rux_pixel_block(),
      [=](const rux_thread& t, random_search_shared& s) {
        d_update_random_guess_draw(t, states, s.s_rand_disp_vec);
      },
      [=](const rux_thread& t, const random_search_shared& s) {
        d_update_random_guess(t, *tex, s.s_rand_disp_vec, radii, cost, nnf, w, h, cost_pitch,
                              nnf_pitch);
      });
}

void update_random_guess(rux_search_context& ctx, float* cost, short2* nnf, int w, int h,
                         unsigned cost_pitch, unsigned nnf_pitch) {
  search_snapshot_scope launch(ctx);
  random_guess_pass(launch, pm_search_radii(), cost, nnf, w, h, cost_pitch, nnf_pitch);
}

// ------------------------------------------------------------ seed

// Each pixel's guess (rux_search_seed), scored with the search's own patch
// cost, replaces its entry on a strictly lower cost (never a NaN, never over
// a stored NaN), as the propagation and the random search accept theirs.
// Pixels are independent, so the result does not depend on the threads.
static void seed_pass(search_snapshot_scope& scope, const rux_search_seed& seed, float* cost,
                      short2* nnf, int w, int h, unsigned cost_pitch, unsigned nnf_pitch) {
  const short2* targets = seed.targets;
  short2* scored = seed.scored;
  float* seed_cost = seed.cost;
  // A pixel without a guess is scored against its own position (any target
  // in the level would do) and then ignored.
  rux_launch(rux_pixel_grid(w, h), rux_pixel_block(), [=](const rux_thread& t) {
    const int x = t.global_x();
    const int y = t.global_y();
    if (x >= w || y >= h) return;
    const size_t i = static_cast<size_t>(y) * w + x;
    scored[i] = targets[i].x < 0 ? make_short2(static_cast<short>(x), static_cast<short>(y))
                                 : targets[i];
  });
  cost_field_pass(scope, seed_cost, scored, w, h, static_cast<unsigned>(w),
                  static_cast<unsigned>(w));
  rux_launch(rux_pixel_grid(w, h), rux_pixel_block(), [=](const rux_thread& t) {
    const int x = t.global_x();
    const int y = t.global_y();
    if (x >= w || y >= h) return;
    const size_t i = static_cast<size_t>(y) * w + x;
    const short2 k = targets[i];
    if (k.x < 0) return;
    float& stored = cost[static_cast<size_t>(y) * cost_pitch + x];
    if (seed_cost[i] < stored) {
      nnf[static_cast<size_t>(y) * nnf_pitch + x] = k;
      stored = seed_cost[i];
    }
  });
}

// ------------------------------------------------------------ driver

void run_patchmatch(rux_search_context& ctx, short2* nnf, float* cost, const uchar4* d_img1,
                    const uchar4* d_img2, const unsigned char* d_census1,
                    const unsigned char* d_census2, int w, int h, unsigned img_pitch,
                    unsigned cost_pitch, unsigned nnf_pitch, unsigned census_pitch,
                    const rux_search_seed* seed) {
  const dim3 gridSize = rux_pixel_grid(w, h);
  CHECK_CUDA(cudaMalloc(&ctx.d_rand_states, gridSize.x * gridSize.y * sizeof(curandState)));

  bind_patch_textures(ctx, d_img1, d_img2, d_census1, d_census2, w, h, img_pitch, census_pitch);

  const unsigned nnf_pitch_px = nnf_pitch / sizeof(short2);
  const unsigned cost_pitch_px = cost_pitch / sizeof(float);

  {
    // The images stay bound and unchanged for the whole search, so its
    // launches (28 in all) share the snapshots the first of them packs.
    search_snapshot_scope search(ctx);
    init_random_field(ctx, nnf, w, h, nnf_pitch_px);
    cost_field_pass(search, cost, nnf, w, h, cost_pitch_px, nnf_pitch_px);
    zero_motion_pass(search, cost, nnf, w, h, cost_pitch_px, nnf_pitch_px);
    int iterations = PM_SEARCH_ITERATIONS;
    if (seed != nullptr) {
      seed_pass(search, *seed, cost, nnf, w, h, cost_pitch_px, nnf_pitch_px);
      iterations = seed->iterations;
    }
    const pm_random_radii wide = pm_frame_wide_radii(w, h);
    for (int pass = 0; pass < ctx.frame_wide_passes; ++pass) {
      random_guess_pass(search, wide, cost, nnf, w, h, cost_pitch_px, nnf_pitch_px);
    }
    const pm_random_radii radii = pm_search_radii();
    for (int iter = 0; iter < iterations; ++iter) {
      propagate_pass(search, cost, nnf, w, h, cost_pitch_px, nnf_pitch_px);
      random_guess_pass(search, radii, cost, nnf, w, h, cost_pitch_px, nnf_pitch_px);
    }
  }

  CHECK_CUDA(cudaFree(ctx.d_rand_states));
  ctx.d_rand_states = nullptr;
}

// ------------------------------------------------------------ per-level refinement

// Best of the nine integer targets around the truncated flow; unknown flow
// (a component above 1e9) becomes (0, 0).  The flow moves off the centre
// target only to a target of strictly lower cost (of equal ones the first in
// the order tx, then ty, from -1); a centre whose cost is NaN (no sample
// weighs anything) is kept.  So a pixel moves only for a strictly better
// match: in a flat region all nine targets cost the same (0 for identical
// frames), and taking the first of them would shift the flow by (-1, -1).
// Flow pitch = w.
static void d_bilateral_refine_flow(const rux_thread& t, const pm_patch_textures& tex, float2* flow,
                                    int w, int h) {
  const int x = t.global_x();
  const int y = t.global_y();
  if (x >= w || y >= h) return;
  float2& f = flow[static_cast<size_t>(y) * w + x];
  if (_d_refine_flow_unknown(f)) {
    f = make_float2(0.0f, 0.0f);
    return;
  }
  const short2 c = _d_refine_centre(x, y, f);
  short2 best = c;
  float best_cost = REFINE_INIT_COST;
  for (int tx = c.x - 1; tx <= c.x + 1; ++tx) {
    for (int ty = c.y - 1; ty <= c.y + 1; ++ty) {
      if (tx < 0 || ty < 0 || tx >= w || ty >= h) continue;
      const float q = _d_compute_patch_dist(tex, x, y, tx, ty);
      // The centre takes a tie, and with a NaN cost it stays: nothing
      // compares lower than NaN.
      const bool centre = tx == c.x && ty == c.y;
      if (q < best_cost || (centre && !(q > best_cost))) {
        best = make_short2(static_cast<short>(tx), static_cast<short>(ty));
        best_cost = q;
      }
    }
  }
  f = make_float2(static_cast<float>(best.x - x), static_cast<float>(best.y - y));
}

void bilateral_refine_flow(rux_search_context& ctx, float2* flow, const uchar4* d_img1,
                           const uchar4* d_img2, const unsigned char* d_census1,
                           const unsigned char* d_census2, int w, int h, unsigned img_pitch,
                           unsigned census_pitch) {
  bind_patch_textures(ctx, d_img1, d_img2, d_census1, d_census2, w, h, img_pitch, census_pitch);
  search_snapshot_scope launch(ctx);
  pm_lanes lanes;
  if (w > 0 && h > 0 && launch_lanes(launch, false, &lanes)) {
    pm_lanes_refine_flow(lanes, flow, w, h);
    return;
  }
  const pm_patch_textures* tex = &ctx.tex;
  rux_launch(rux_pixel_grid(w, h), rux_pixel_block(),
             [=](const rux_thread& t) { d_bilateral_refine_flow(t, *tex, flow, w, h); });
}

// ------------------------------------------------------------ cost of the kept match

// The target of pixel (x, y)'s refined flow, or false when there is none in
// the level (unknown or NaN flow, target outside).
static inline bool _d_refined_target(int x, int y, float2 f, int w, int h, short2* target) {
  if (_d_refine_flow_unknown(f) || std::isnan(f.x) || std::isnan(f.y)) return false;
  // The refinement leaves whole pixels; the bound keeps the cast defined.
  if (!(std::fabs(f.x) <= static_cast<float>(w) && std::fabs(f.y) <= static_cast<float>(h))) {
    return false;
  }
  const int tx = x + static_cast<int>(f.x);
  const int ty = y + static_cast<int>(f.y);
  if (tx < 0 || ty < 0 || tx >= w || ty >= h) return false;
  *target = make_short2(static_cast<short>(tx), static_cast<short>(ty));
  return true;
}

void refined_flow_cost(rux_search_context& ctx, float* cost, const float2* flow, short2* targets, const uchar4* d_img1,
                       const uchar4* d_img2, const unsigned char* d_census1,
                       const unsigned char* d_census2, int w, int h, unsigned img_pitch,
                       unsigned census_pitch) {
  bind_patch_textures(ctx, d_img1, d_img2, d_census1, d_census2, w, h, img_pitch, census_pitch);
  // Pixels without a target are scored against themselves (any position
  // inside the level would do) and get NaN afterwards.
  rux_launch(rux_pixel_grid(w, h), rux_pixel_block(), [=](const rux_thread& t) {
    const int x = t.global_x();
    const int y = t.global_y();
    if (x >= w || y >= h) return;
    const size_t i = static_cast<size_t>(y) * w + x;
    short2 target;
    if (!_d_refined_target(x, y, flow[i], w, h, &target)) {
      target = make_short2(static_cast<short>(x), static_cast<short>(y));
    }
    targets[i] = target;
  });
  {
    search_snapshot_scope launch(ctx);
    cost_field_pass(launch, cost, targets, w, h, static_cast<unsigned>(w),
                    static_cast<unsigned>(w));
  }
  rux_launch(rux_pixel_grid(w, h), rux_pixel_block(), [=](const rux_thread& t) {
    const int x = t.global_x();
    const int y = t.global_y();
    if (x >= w || y >= h) return;
    const size_t i = static_cast<size_t>(y) * w + x;
    short2 target;
    if (!_d_refined_target(x, y, flow[i], w, h, &target)) {
      cost[i] = std::numeric_limits<float>::quiet_NaN();
    }
  });
}
