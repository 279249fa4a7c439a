// PatchMatch search kernels (patch cost, random initialisation, scanline
// propagation, random search), the search driver, and the per-level
// refinement that evaluates the same patch cost at the finer levels.
#include "rux_pmflow_kernel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "../basic/rux_basic_cuda.h"
#include "../basic/rux_device_math.h"
#include "../basic/rux_simd.h"
#include "rux_pmflow_cost_simd.h"

// ------------------------------------------------------------ constants

// Thread block edge of every launch of this file.
static const int BLOCK_DIM = 16;
// Seed of the per-block random streams; the subsequence is the block index.
static const unsigned long long RAND_SEED = 1234ull;
// Random search: six samples per launch, radii 30, 15, 7, 3, 1, 1 pixels.
static const int RANDOM_SAMPLES = 6;
static const int RANDOM_SEARCH_R = 30;
// Propagation segment length in pixels.
static const int SEGMENT_LEN = 10;
// Propagation + random search rounds per search.
static const int PM_ITERATIONS = 5;
// Sample step of the patch cost and the divisors of its two exponentials.
static const int PATCH_STEP = 2;
static const float COLOR_TERM_DIV = 0.0025f;
static const float WEIGHT_DIV = 0.01f;
// Refinement: starting cost, above anything the patch cost returns.
static const float REFINE_INIT_COST = 999999.0f;
// A flow component above this marks an unknown vector.
static const float FLOW_INVALID_ABOVE = 1e9f;

// ------------------------------------------------------------ device state

// Images read by the patch cost, bound by bind_patch_textures: colour
// images as uchar4 texels (colour differences are taken from the bytes) and
// census codes; all clamp to the edge.
static texture<uchar4, 2, cudaReadModeNormalizedFloat> rgbaImg1Tex;
static texture<uchar4, 2, cudaReadModeNormalizedFloat> rgbaImg2Tex;
static texture<unsigned char, 2, cudaReadModeElementType> census1Tex;
static texture<unsigned char, 2, cudaReadModeElementType> census2Tex;

float cSpatialGaussian[PATCH_R + 1];
float cCensusNegativeGaussian[CENSUS_MAX_DIFF + 1];

// Host copies of the two tables.
static float fGaussian[PATCH_R + 1];
static float fNegativeGaussian[CENSUS_MAX_DIFF + 1];

// One generator state per 16 x 16 block, valid during one run_patchmatch.
curandState* g_d_rand_states = nullptr;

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

float _d_compute_patch_dist(int x1, int y1, int x2, int y2) {
  const rux_patch_cost_tables& T = rux_patch_cost_tables_get();
  const uchar4 p1 = tex_texel(rgbaImg1Tex, x1, y1);  // window centres
  const uchar4 p2 = tex_texel(rgbaImg2Tex, x2, y2);
  float S = 0.0f;  // weighted sum of sample costs
  float W = 0.0f;  // sum of weights
  for (int dy = -PATCH_R; dy <= PATCH_R; dy += PATCH_STEP) {
    for (int dx = -PATCH_R; dx <= PATCH_R; dx += PATCH_STEP) {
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

void setup_gaussian_tables() {
  // Arguments rounded to single precision, exponentials in double, stored as float.
  for (int i = 0; i <= PATCH_R; ++i) {
    const float t = -static_cast<float>(i * i) / 20.25f;
    fGaussian[i] = static_cast<float>(std::exp(static_cast<double>(t)));
  }
  CHECK_CUDA(cudaMemcpyToSymbol(cSpatialGaussian, fGaussian, sizeof(float)*(PATCH_R+1)));

  for (int i = 0; i <= CENSUS_MAX_DIFF; ++i) {
    const float t = -static_cast<float>(i * i) / 5.76f;
    const float g = static_cast<float>(std::exp(static_cast<double>(t)));
    fNegativeGaussian[i] = 1.0f - g;
  }
  CHECK_CUDA(cudaMemcpyToSymbol(cCensusNegativeGaussian, fNegativeGaussian, sizeof(float)*(CENSUS_MAX_DIFF+1)));
}

void bind_patch_textures(const uchar4* d_img1, const uchar4* d_img2,
                         const unsigned char* d_census1, const unsigned char* d_census2, int w,
                         int h, unsigned img_pitch, unsigned census_pitch) {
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

// ------------------------------------------------------------ vector paths
//
// The launchers below take the AVX-512 paths of rux_pmflow_cost_simd when
// the CPU has them (rux_simd::use_avx512()): each launch first packs the four
// bound images into one padded snapshot, then evaluates patch costs sixteen
// pixels at a time.  Results are bit-identical to the per-pixel kernels,
// which remain the path of every other CPU and of forced-scalar runs.

// Snapshot of the bound images for the vector paths of one launch.
static pm_packed_level g_packed;
// The same images transposed, for the row sweeps of the propagation.
static pm_packed_level g_packed_transposed;

// Each launch packs the snapshots it reads from the bound images, since the
// images may have changed since the last launch.  Within one run_patchmatch
// they do not: there the first launch that needs a snapshot packs it and the
// search's other launches (28 in all) reuse it.
struct search_snapshots {
  bool held = false;        // inside run_patchmatch
  bool packed = false;      // g_packed holds the search level
  bool transposed = false;  // g_packed_transposed holds it
};
static search_snapshots g_search_snapshots;

void patch_cost_reserve(int w, int h, int search_w, int search_h) {
  if (!rux_simd::use_avx512()) return;
  pm_reserve_level(g_packed, w, h);
  pm_reserve_level(g_packed_transposed, search_h, search_w);
}

// Packs the bound images and collects the tables; false when the launch
// must take the scalar path.
static bool prepare_vector_path(pm_cost_params* P) {
  if (!rux_simd::use_avx512()) return false;
  const rux_patch_cost_tables& T = rux_patch_cost_tables_get();
  static const bool tables_ok = pm_simd_tables_ok(T.color_term);
  if (!tables_ok) return false;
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
  if (!g_search_snapshots.held || !g_search_snapshots.packed) {
    pm_pack_level(g_packed, rgbaImg1Tex.data, rgbaImg2Tex.data, rgbaImg1Tex.pitch,
                  census1Tex.data, census2Tex.data, census1Tex.pitch, rgbaImg1Tex.width,
                  rgbaImg1Tex.height);
    g_search_snapshots.packed = g_search_snapshots.held;
  }
  for (int i = 0; i <= PATCH_R; ++i) P->spatial[i] = cSpatialGaussian[i];
  for (int n = 0; n < 16; ++n) P->census[n] = n <= CENSUS_MAX_DIFF ? cCensusNegativeGaussian[n] : 0.0f;
  P->color_term = T.color_term;
  P->weight_exp = T.weight_exp;
  pm_set_weight_rest(*P);
  return true;
}

// Patch costs of up to three sets of 16 (source, target) pairs: AVX-512
// lanes for pairs whose patches lie inside the snapshot (every pair the
// search makes), the scalar kernel for any other.  The sets are scored
// together (random search: three candidates; cost field: three groups;
// propagation: two groups of lines), which keeps more gathers in flight.
// Level-2 search of 1024 x 436, one thread: 127 ms one set at a time, 121
// ms so; the target gathers, of pixels far apart, mostly miss the L1 cache
// and bound it.
static void patch_cost_sets(const pm_packed_level& L, const pm_cost_params& P,
                            pm_lane_set* sets, int count, bool transposed = false) {
  unsigned wanted[3] = {0, 0, 0};
  for (int i = 0; i < count; ++i) {
    pm_lane_set& q = sets[i];
    wanted[i] = q.lanes;
    unsigned vec = 0;
    for (int l = 0; l < 16; ++l) {
      if ((q.lanes >> l & 1u) && L.patch_inside(q.x1[l], q.y1[l]) &&
          L.patch_inside(q.x2[l], q.y2[l])) {
        vec |= 1u << l;
      }
    }
    q.lanes = vec;
  }
  pm_avx512_cost16_sets(L, P, sets, count);
  for (int i = 0; i < count; ++i) {
    pm_lane_set& q = sets[i];
    for (int l = 0; l < 16; ++l) {
      if ((wanted[i] & ~q.lanes) >> l & 1u) {
        q.out[l] = transposed ? _d_compute_patch_dist(q.y1[l], q.x1[l], q.y2[l], q.x2[l])
                              : _d_compute_patch_dist(q.x1[l], q.y1[l], q.x2[l], q.y2[l]);
      }
    }
    q.lanes = wanted[i];
  }
}

// Cost of every entry; the field is only read.
static void d_compute_cost_field(const rux_thread& t, float* cost, const short2* nnf, int w, int h,
                                 unsigned cost_pitch, unsigned nnf_pitch) {
  const int x = t.global_x();
  const int y = t.global_y();
  if (x >= w || y >= h) return;
  const short2 e = nnf[static_cast<size_t>(y) * nnf_pitch + x];
  cost[static_cast<size_t>(y) * cost_pitch + x] = _d_compute_patch_dist(x, y, e.x, e.y);
}

// Vector path of d_compute_cost_field: pixels x0 .. x0 + 47 of row y, in
// three sets of 16.
static void d_compute_cost_field48(const rux_thread& t, const pm_packed_level& L,
                                   const pm_cost_params& P, float* cost, const short2* nnf, int w,
                                   unsigned cost_pitch, unsigned nnf_pitch) {
  const int y = static_cast<int>(t.blockIdx.y);
  int x1[3][16] = {}, y1[3][16] = {}, x2[3][16] = {}, y2[3][16] = {};
  float out[3][16];
  pm_lane_set sets[3];
  int count = 0;
  for (int g = 0; g < 3; ++g) {
    const int x0 = (static_cast<int>(t.blockIdx.x) * 3 + g) * 16;
    const int n = std::min(16, w - x0);
    if (n <= 0) break;
    for (int l = 0; l < n; ++l) {
      const short2 e = nnf[static_cast<size_t>(y) * nnf_pitch + x0 + l];
      x1[g][l] = x0 + l;
      y1[g][l] = y;
      x2[g][l] = e.x;
      y2[g][l] = e.y;
    }
    sets[count++] = pm_lane_set{x1[g], y1[g], x2[g], y2[g], (1u << n) - 1u, out[g]};
  }
  patch_cost_sets(L, P, sets, count);
  for (int g = 0; g < count; ++g) {
    const int x0 = (static_cast<int>(t.blockIdx.x) * 3 + g) * 16;
    const int n = std::min(16, w - x0);
    for (int l = 0; l < n; ++l) cost[static_cast<size_t>(y) * cost_pitch + x0 + l] = out[g][l];
  }
}

void compute_cost_field(float* cost, const short2* nnf, int w, int h, unsigned cost_pitch,
                        unsigned nnf_pitch) {
  setup_gaussian_tables();
  pm_cost_params P;
  if (w > 0 && h > 0 && prepare_vector_path(&P)) {
    const pm_packed_level& L = g_packed;
    const dim3 grid(static_cast<unsigned>((w + 47) / 48), static_cast<unsigned>(h), 1);
    rux_launch(grid, dim3(1, 1, 1), [=, &L, &P](const rux_thread& t) {
      d_compute_cost_field48(t, L, P, cost, nnf, w, cost_pitch, nnf_pitch);
    });
    return;
  }
  rux_launch(rux_pixel_grid(w, h), rux_pixel_block(), [=](const rux_thread& t) {
    d_compute_cost_field(t, cost, nnf, w, h, cost_pitch, nnf_pitch);
  });
}

// ------------------------------------------------------------ perfect zero motion

// A pixel whose own position in image 2 matches perfectly (patch cost
// exactly 0, the least any target can cost) takes it in place of its random
// entry.  The search replaces an entry only on a strictly lower cost, so a
// random entry that also costs 0 would stay: in a flat region of identical
// frames every target inside the region does, and the random entries that
// survive the cleaning turn into motion that is not there.  No target can
// beat the one taken, and every other pixel keeps its random start.
static void keep_perfect_zero_motion(int x, int y, float d, float* cost, short2* nnf,
                                     unsigned cost_pitch, unsigned nnf_pitch) {
  if (!(d == 0.0f)) return;
  nnf[static_cast<size_t>(y) * nnf_pitch + x] =
      make_short2(static_cast<short>(x), static_cast<short>(y));
  cost[static_cast<size_t>(y) * cost_pitch + x] = d;
}

static void d_zero_motion(const rux_thread& t, float* cost, short2* nnf, int w, int h,
                          unsigned cost_pitch, unsigned nnf_pitch) {
  const int x = t.global_x();
  const int y = t.global_y();
  if (x >= w || y >= h) return;
  keep_perfect_zero_motion(x, y, _d_compute_patch_dist(x, y, x, y), cost, nnf, cost_pitch,
                           nnf_pitch);
}

// Vector path of d_zero_motion: pixels x0 .. x0 + 47 of row y, in three
// sets of 16.
static void d_zero_motion48(const rux_thread& t, const pm_packed_level& L,
                            const pm_cost_params& P, float* cost, short2* nnf, int w,
                            unsigned cost_pitch, unsigned nnf_pitch) {
  const int y = static_cast<int>(t.blockIdx.y);
  int xs[3][16] = {}, ys[3][16] = {};
  float out[3][16];
  pm_lane_set sets[3];
  int count = 0;
  for (int g = 0; g < 3; ++g) {
    const int x0 = (static_cast<int>(t.blockIdx.x) * 3 + g) * 16;
    const int n = std::min(16, w - x0);
    if (n <= 0) break;
    for (int l = 0; l < n; ++l) {
      xs[g][l] = x0 + l;
      ys[g][l] = y;
    }
    sets[count++] = pm_lane_set{xs[g], ys[g], xs[g], ys[g], (1u << n) - 1u, out[g]};
  }
  patch_cost_sets(L, P, sets, count);
  for (int g = 0; g < count; ++g) {
    const int x0 = (static_cast<int>(t.blockIdx.x) * 3 + g) * 16;
    const int n = std::min(16, w - x0);
    for (int l = 0; l < n; ++l) {
      keep_perfect_zero_motion(x0 + l, y, out[g][l], cost, nnf, cost_pitch, nnf_pitch);
    }
  }
}

static void take_perfect_zero_motion(float* cost, short2* nnf, int w, int h, unsigned cost_pitch,
                                     unsigned nnf_pitch) {
  pm_cost_params P;
  if (w > 0 && h > 0 && prepare_vector_path(&P)) {
    const pm_packed_level& L = g_packed;
    const dim3 grid(static_cast<unsigned>((w + 47) / 48), static_cast<unsigned>(h), 1);
    rux_launch(grid, dim3(1, 1, 1), [=, &L, &P](const rux_thread& t) {
      d_zero_motion48(t, L, P, cost, nnf, w, cost_pitch, nnf_pitch);
    });
    return;
  }
  rux_launch(rux_pixel_grid(w, h), rux_pixel_block(), [=](const rux_thread& t) {
    d_zero_motion(t, cost, nnf, w, h, cost_pitch, nnf_pitch);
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

void init_random_field(short2* nnf, int w, int h, unsigned nnf_pitch) {
  curandStateXORWOW* states = g_d_rand_states;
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
// `stored`, is offered candidate k (its predecessor's match shifted by one).
// The pair is replaced only on a strictly lower cost; `prev` becomes the
// entry the pixel holds afterwards.
// The rule itself, for a candidate whose cost d is known.
static inline void _d_propagate_accept(float d, short2 k, float& stored, short2& entry,
                                       short2& prev) {
  if (d < stored) {
    entry = k;
    stored = d;
  }
  prev = entry;
}

static inline void _d_propagate_step(int x, int y, short2 k, float& stored, short2& entry,
                                     short2& prev) {
  _d_propagate_accept(_d_compute_patch_dist(x, y, k.x, k.y), k, stored, entry, prev);
}

void d_row_propagate_seg(float* cost, short2* nnf, int w, int h, unsigned cost_pitch,
                         unsigned nnf_pitch, int row, int s) {
  if (row >= h) return;
  const int seed = s == 0 ? 0 : SEGMENT_LEN * s - 1;
  if (seed >= w - 1) return;  // nothing to sweep
  const int end = std::min(w - 1, seed + SEGMENT_LEN);
  float* cost_row = cost + static_cast<size_t>(row) * cost_pitch;
  short2* nnf_row = nnf + static_cast<size_t>(row) * nnf_pitch;
  short2 prev = nnf_row[seed];
  for (int x = seed + 1; x <= end; ++x) {
    const short2 k = make_short2(static_cast<short>(std::min(prev.x + 1, w - 1)), prev.y);
    _d_propagate_step(x, row, k, cost_row[x], nnf_row[x], prev);
  }
}

void d_row_propagate_reverse_seg(float* cost, short2* nnf, int w, int h, unsigned cost_pitch,
                                 unsigned nnf_pitch, int row, int s) {
  if (row >= h) return;
  const int first = SEGMENT_LEN * s;  // lowest index of the segment
  const int seed = first + SEGMENT_LEN < w ? first + SEGMENT_LEN : w - 1;
  if (seed - 1 < first) return;  // nothing to sweep
  float* cost_row = cost + static_cast<size_t>(row) * cost_pitch;
  short2* nnf_row = nnf + static_cast<size_t>(row) * nnf_pitch;
  short2 prev = nnf_row[seed];
  for (int x = seed - 1; x >= first; --x) {
    const short2 k = make_short2(static_cast<short>(std::max(prev.x - 1, 0)), prev.y);
    _d_propagate_step(x, row, k, cost_row[x], nnf_row[x], prev);
  }
}

void d_column_propagate_seg(float* cost, short2* nnf, int w, int h, unsigned cost_pitch,
                            unsigned nnf_pitch, int column, int s) {
  if (column >= w) return;
  const int seed = s == 0 ? 0 : SEGMENT_LEN * s - 1;
  if (seed >= h - 1) return;
  const int end = std::min(h - 1, seed + SEGMENT_LEN);
  short2 prev = nnf[static_cast<size_t>(seed) * nnf_pitch + column];
  for (int y = seed + 1; y <= end; ++y) {
    const short2 k = make_short2(prev.x, static_cast<short>(std::min(prev.y + 1, h - 1)));
    _d_propagate_step(column, y, k, cost[static_cast<size_t>(y) * cost_pitch + column],
                      nnf[static_cast<size_t>(y) * nnf_pitch + column], prev);
  }
}

void d_column_propagate_reverse_seg(float* cost, short2* nnf, int w, int h, unsigned cost_pitch,
                                    unsigned nnf_pitch, int column, int s) {
  if (column >= w) return;
  const int first = SEGMENT_LEN * s;
  const int seed = first + SEGMENT_LEN < h ? first + SEGMENT_LEN : h - 1;
  if (seed - 1 < first) return;
  short2 prev = nnf[static_cast<size_t>(seed) * nnf_pitch + column];
  for (int y = seed - 1; y >= first; --y) {
    const short2 k = make_short2(prev.x, static_cast<short>(std::max(prev.y - 1, 0)));
    _d_propagate_step(column, y, k, cost[static_cast<size_t>(y) * cost_pitch + column],
                      nnf[static_cast<size_t>(y) * nnf_pitch + column], prev);
  }
}

// One thread per row (or column), blocks of 16 lines.
static dim3 line_grid(int lines) {
  return dim3(lines > 0 ? (static_cast<unsigned>(lines) + BLOCK_DIM - 1) / BLOCK_DIM : 0u, 1, 1);
}
static dim3 line_block() { return dim3(BLOCK_DIM, 1, 1); }

// Vector path of the four sweeps: one launch thread sweeps up to 32
// neighbouring lines (rows of a row sweep, columns of a column sweep).  Each
// line runs exactly the segment loops of the scalar kernels, segments in the
// same order, so its results are those of the scalar sweep; lines do not
// interact within a sweep, so they need not move in step.
//
// A candidate equal to the pixel's current entry has exactly the stored
// cost (the same pure function of the same pair), so the strict test
// rejects it whatever an evaluation would give: such pixels are passed
// without scoring.  In converged regions that is most of them (72 % of the
// candidates on sintel alley, 77 % on Middlebury RubberWhale, 36 % on
// sintel market_5).  So each line runs ahead on its own until it meets a
// candidate that needs scoring, and the waiting candidates of all lines are
// then scored together, 16 lanes a vector (lanes at arbitrary pixels, read
// by gathers).  Propagation of one search, one thread: sintel alley 39 ms
// with all lines in lockstep and every step scored, 20 ms so (12 059
// vectors scored instead of 35 245); sintel market_5 39 and 38 ms.
enum sweep_kind { SWEEP_ROWS, SWEEP_COLUMNS, SWEEP_ROWS_REVERSE, SWEEP_COLUMNS_REVERSE };

static const int SWEEP_LINES = 32;  // lines per launch thread

static void d_propagate_lines(const rux_thread& t, const pm_packed_level& L,
                              const pm_packed_level& LT, const pm_cost_params& P,
                              sweep_kind kind, float* cost, short2* nnf, int w, int h,
                              unsigned cost_pitch, unsigned nnf_pitch) {
  const bool rows = kind == SWEEP_ROWS || kind == SWEEP_ROWS_REVERSE;
  const bool forward = kind == SWEEP_ROWS || kind == SWEEP_COLUMNS;
  const int lines = rows ? h : w;  // lines of this sweep
  const int len = rows ? w : h;    // pixels per line
  const int segments = (len + SEGMENT_LEN - 1) / SEGMENT_LEN;
  const int first_line = static_cast<int>(t.blockIdx.x) * SWEEP_LINES;
  const int n = std::min(SWEEP_LINES, lines - first_line);
  // Entry i of line l: pixel (i, line) of a row sweep, (line, i) of a column
  // sweep.
  auto at = [&](int l, int i, unsigned pitch) {
    const int line = first_line + l;
    return rows ? static_cast<size_t>(line) * pitch + i : static_cast<size_t>(i) * pitch + line;
  };
  auto candidate = [&](short2 p) {
    return kind == SWEEP_ROWS ? make_short2(static_cast<short>(std::min(p.x + 1, w - 1)), p.y)
           : kind == SWEEP_ROWS_REVERSE
               ? make_short2(static_cast<short>(std::max(p.x - 1, 0)), p.y)
           : kind == SWEEP_COLUMNS ? make_short2(p.x, static_cast<short>(std::min(p.y + 1, h - 1)))
                                   : make_short2(p.x, static_cast<short>(std::max(p.y - 1, 0)));
  };

  // Per line: the segment being swept (in sweep order), the next pixel, the
  // last pixel of the segment, the previous entry, and whether it is done.
  int seg[SWEEP_LINES], next[SWEEP_LINES], last[SWEEP_LINES];
  short2 prev[SWEEP_LINES];
  bool done[SWEEP_LINES];
  // Starts segment number seg[l] of line l (or the next one that sweeps
  // anything); false when the line has none left.
  auto start_segment = [&](int l) {
    for (; seg[l] < segments; ++seg[l]) {
      const int s = forward ? seg[l] : segments - 1 - seg[l];
      int seed, first_px, last_px;
      if (forward) {
        seed = s == 0 ? 0 : SEGMENT_LEN * s - 1;
        if (seed >= len - 1) continue;
        first_px = seed + 1;
        last_px = std::min(len - 1, seed + SEGMENT_LEN);
      } else {
        const int first = SEGMENT_LEN * s;
        seed = first + SEGMENT_LEN < len ? first + SEGMENT_LEN : len - 1;
        if (seed - 1 < first) continue;
        first_px = seed - 1;
        last_px = first;
      }
      prev[l] = nnf[at(l, seed, nnf_pitch)];
      next[l] = first_px;
      last[l] = last_px;
      return true;
    }
    return false;
  };
  const int step = forward ? 1 : -1;
  // Moves line l past its pixel.
  auto advance = [&](int l) {
    if (next[l] == last[l]) {
      ++seg[l];
      done[l] = !start_segment(l);
    } else {
      next[l] += step;
    }
  };
  for (int l = 0; l < n; ++l) {
    seg[l] = 0;
    done[l] = !start_segment(l);
  }

  int x1[SWEEP_LINES] = {}, y1[SWEEP_LINES] = {}, x2[SWEEP_LINES] = {}, y2[SWEEP_LINES] = {};
  int line_of[SWEEP_LINES];
  short2 wanted[SWEEP_LINES];
  float d[SWEEP_LINES];
  for (;;) {
    // Every line runs on to its next candidate that needs scoring.
    int m = 0;
    for (int l = 0; l < n; ++l) {
      while (!done[l]) {
        const short2 k = candidate(prev[l]);
        const short2 e = nnf[at(l, next[l], nnf_pitch)];
        if (k.x != e.x || k.y != e.y) {
          // Row sweeps score on the transposed images (see the search's
          // snapshot): source and target with x and y swapped.
          x1[m] = first_line + l;
          y1[m] = next[l];
          x2[m] = rows ? k.y : k.x;
          y2[m] = rows ? k.x : k.y;
          wanted[m] = k;
          line_of[m++] = l;
          break;
        }
        prev[l] = e;
        advance(l);
      }
    }
    if (m == 0) break;
    pm_lane_set sets[2];
    int count = 0;
    for (int g = 0; 16 * g < m; ++g) {
      const int lanes = std::min(16, m - 16 * g);
      sets[count++] = pm_lane_set{x1 + 16 * g, y1 + 16 * g, x2 + 16 * g, y2 + 16 * g,
                                  (1u << lanes) - 1u, d + 16 * g};
    }
    patch_cost_sets(rows ? LT : L, P, sets, count, rows);
    for (int q = 0; q < m; ++q) {
      const int l = line_of[q];
      _d_propagate_accept(d[q], wanted[q], cost[at(l, next[l], cost_pitch)],
                          nnf[at(l, next[l], nnf_pitch)], prev[l]);
      advance(l);
    }
  }
}

void propagate_segments(float* cost, short2* nnf, int w, int h, unsigned cost_pitch,
                        unsigned nnf_pitch) {
  pm_cost_params P;
  if (w > 0 && h > 0 && prepare_vector_path(&P)) {
    const pm_packed_level& L = g_packed;
    if (!g_search_snapshots.held || !g_search_snapshots.transposed) {
      pm_pack_level_transposed(g_packed_transposed, rgbaImg1Tex.data, rgbaImg2Tex.data,
                               rgbaImg1Tex.pitch, census1Tex.data, census2Tex.data,
                               census1Tex.pitch, w, h);
      g_search_snapshots.transposed = g_search_snapshots.held;
    }
    const pm_packed_level& LT = g_packed_transposed;
    for (const sweep_kind kind :
         {SWEEP_ROWS, SWEEP_COLUMNS, SWEEP_ROWS_REVERSE, SWEEP_COLUMNS_REVERSE}) {
      const int lines = kind == SWEEP_ROWS || kind == SWEEP_ROWS_REVERSE ? h : w;
      // Tasks of 32 lines.  Tried: tasks of equal size (the 109 rows of
      // level 2 of 1024 x 436 as 28, 28, 28, 25 rather than 32, 32, 32,
      // 13): no measurable change on two threads.
      rux_launch(dim3(static_cast<unsigned>((lines + SWEEP_LINES - 1) / SWEEP_LINES), 1, 1),
                 dim3(1, 1, 1), [=, &L, &LT, &P](const rux_thread& t) {
                   d_propagate_lines(t, L, LT, P, kind, cost, nnf, w, h, cost_pitch, nnf_pitch);
                 });
    }
    return;
  }
  const int row_segments = w > 0 ? (w + SEGMENT_LEN - 1) / SEGMENT_LEN : 0;
  const int column_segments = h > 0 ? (h + SEGMENT_LEN - 1) / SEGMENT_LEN : 0;
  rux_launch(line_grid(h), line_block(), [=](const rux_thread& t) {
    for (int s = 0; s < row_segments; ++s) {
      d_row_propagate_seg(cost, nnf, w, h, cost_pitch, nnf_pitch, t.global_x(), s);
    }
  });
  rux_launch(line_grid(w), line_block(), [=](const rux_thread& t) {
    for (int s = 0; s < column_segments; ++s) {
      d_column_propagate_seg(cost, nnf, w, h, cost_pitch, nnf_pitch, t.global_x(), s);
    }
  });
  rux_launch(line_grid(h), line_block(), [=](const rux_thread& t) {
    for (int s = row_segments - 1; s >= 0; --s) {
      d_row_propagate_reverse_seg(cost, nnf, w, h, cost_pitch, nnf_pitch, t.global_x(), s);
    }
  });
  rux_launch(line_grid(w), line_block(), [=](const rux_thread& t) {
    for (int s = column_segments - 1; s >= 0; --s) {
      d_column_propagate_reverse_seg(cost, nnf, w, h, cost_pitch, nnf_pitch, t.global_x(), s);
    }
  });
}

// ------------------------------------------------------------ random search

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
// all drawn before any is scored; strictly better ones replace the best.
static void d_update_random_guess(const rux_thread& t,
                                  const short2 (*s_rand_disp_vec)[BLOCK_DIM][BLOCK_DIM],
                                  float* cost, short2* nnf, int w, int h, unsigned cost_pitch,
                                  unsigned nnf_pitch) {
  const int x = t.global_x();
  const int y = t.global_y();
  if (x >= w || y >= h) return;
  short2& entry = nnf[static_cast<size_t>(y) * nnf_pitch + x];
  float& entry_cost = cost[static_cast<size_t>(y) * cost_pitch + x];
  const short2 cur = entry;
  short2 best = cur;
  float best_cost = entry_cost;

  short2 candidates[RANDOM_SAMPLES];
  int R = RANDOM_SEARCH_R;
  for (int k = 0; k < RANDOM_SAMPLES; ++k) {
    candidates[k] =
        _d_random_window_pick(cur, s_rand_disp_vec[k][t.threadIdx.y][t.threadIdx.x], R, w, h);
    if (R >= 2) R = R / 2;
  }
  for (int k = 0; k < RANDOM_SAMPLES; ++k) {
    const float d = _d_compute_patch_dist(x, y, candidates[k].x, candidates[k].y);
    if (d < best_cost) {
      best = candidates[k];
      best_cost = d;
    }
  }
  entry = best;
  entry_cost = best_cost;
}

// Vector path of d_update_random_guess: the block's 16 x 16 pixels, one
// block row of 16 pixels per AVX-512 vector.  Candidates are picked and
// compared per pixel exactly as in the scalar kernel.
static void d_update_random_guess16(const rux_thread& t, const pm_packed_level& L,
                                    const pm_cost_params& P,
                                    const short2 (*s_rand_disp_vec)[BLOCK_DIM][BLOCK_DIM],
                                    float* cost, short2* nnf, int w, int h, unsigned cost_pitch,
                                    unsigned nnf_pitch) {
  const int x0 = static_cast<int>(t.blockIdx.x) * BLOCK_DIM;
  const int n = std::min(BLOCK_DIM, w - x0);
  const unsigned lanes = (1u << n) - 1u;
  for (int ty = 0; ty < BLOCK_DIM; ++ty) {
    const int y = static_cast<int>(t.blockIdx.y) * BLOCK_DIM + ty;
    if (y >= h) break;
    short2* entry = nnf + static_cast<size_t>(y) * nnf_pitch + x0;
    float* entry_cost = cost + static_cast<size_t>(y) * cost_pitch + x0;
    short2 best[BLOCK_DIM];
    float best_cost[BLOCK_DIM];
    short2 candidates[RANDOM_SAMPLES][BLOCK_DIM];
    int x1[16] = {}, y1[16] = {};
    for (int l = 0; l < n; ++l) {
      const short2 cur = entry[l];
      best[l] = cur;
      best_cost[l] = entry_cost[l];
      int R = RANDOM_SEARCH_R;
      for (int k = 0; k < RANDOM_SAMPLES; ++k) {
        candidates[k][l] = _d_random_window_pick(cur, s_rand_disp_vec[k][ty][l], R, w, h);
        if (R >= 2) R = R / 2;
      }
      x1[l] = x0 + l;
      y1[l] = y;
    }
    // All six costs first; then the comparisons in the order k = 0..5.
    int x2k[RANDOM_SAMPLES][16] = {}, y2k[RANDOM_SAMPLES][16] = {};
    float dk[RANDOM_SAMPLES][16];
    for (int k = 0; k < RANDOM_SAMPLES; ++k) {
      for (int l = 0; l < n; ++l) {
        x2k[k][l] = candidates[k][l].x;
        y2k[k][l] = candidates[k][l].y;
      }
    }
    // The six targets share their source pixels: scored against one source
    // side when every patch lies inside the snapshot (always so for the
    // entries the search makes).  A candidate can only replace the entry by
    // costing less than the entry's own cost, so that cost bounds all six
    // and the targets proven to cost more stop early (+inf then).  Search
    // alone, one thread, min of 9 runs: sintel alley 68.1 -> 64.6 ms,
    // market_5 83.9 -> 81.6, cave_2 72.2 -> 67.7.
    bool inside = L.patch_inside(x0, y) && L.patch_inside(x0 + n - 1, y);
    for (int k = 0; k < RANDOM_SAMPLES && inside; ++k) {
      for (int l = 0; l < n; ++l) inside = inside && L.patch_inside(x2k[k][l], y2k[k][l]);
    }
    if (inside) {
      const int* xs[RANDOM_SAMPLES];
      const int* ys[RANDOM_SAMPLES];
      float* outs[RANDOM_SAMPLES];
      for (int k = 0; k < RANDOM_SAMPLES; ++k) {
        xs[k] = x2k[k];
        ys[k] = y2k[k];
        outs[k] = dk[k];
      }
      pm_avx512_costs16_one_source(L, P, x0, y, lanes, RANDOM_SAMPLES, xs, ys, best_cost, outs);
    } else {
      // Three sets at a time, each lane on the vector or the scalar cost.
      pm_lane_set sets[RANDOM_SAMPLES];
      for (int k = 0; k < RANDOM_SAMPLES; ++k) {
        sets[k] = pm_lane_set{x1, y1, x2k[k], y2k[k], lanes, dk[k]};
      }
      patch_cost_sets(L, P, sets, 3);
      patch_cost_sets(L, P, sets + 3, 3);
    }
    for (int k = 0; k < RANDOM_SAMPLES; ++k) {
      for (int l = 0; l < n; ++l) {
        if (dk[k][l] < best_cost[l]) {
          best[l] = candidates[k][l];
          best_cost[l] = dk[k][l];
        }
      }
    }
    for (int l = 0; l < n; ++l) {
      entry[l] = best[l];
      entry_cost[l] = best_cost[l];
    }
  }
}

void update_random_guess(float* cost, short2* nnf, int w, int h, unsigned cost_pitch,
                         unsigned nnf_pitch) {
  curandStateXORWOW* states = g_d_rand_states;
  pm_cost_params P;
  if (w > 0 && h > 0 && prepare_vector_path(&P)) {
    // One launch thread per block: it draws the block's tables, then
    // handles the block's pixels (block index and draws as in the scalar
    // launch, whose 16 x 16 threads become the loop above).
    const pm_packed_level& L = g_packed;
    rux_launch_shared<random_search_shared>(
        rux_pixel_grid(w, h), dim3(1, 1, 1),
        [=](const rux_thread& t, random_search_shared& s) {
          d_update_random_guess_draw(t, states, s.s_rand_disp_vec);
        },
        [=, &L, &P](const rux_thread& t, const random_search_shared& s) {
          d_update_random_guess16(t, L, P, s.s_rand_disp_vec, cost, nnf, w, h, cost_pitch,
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
        d_update_random_guess(t, s.s_rand_disp_vec, cost, nnf, w, h, cost_pitch, nnf_pitch);
      });
}

// ------------------------------------------------------------ driver

void run_patchmatch(short2* nnf, float* cost, const uchar4* d_img1, const uchar4* d_img2,
                    const unsigned char* d_census1, const unsigned char* d_census2, int w, int h,
                    unsigned img_pitch, unsigned cost_pitch, unsigned nnf_pitch,
                    unsigned census_pitch) {
  const dim3 gridSize = rux_pixel_grid(w, h);
  CHECK_CUDA(cudaMalloc(&g_d_rand_states, gridSize.x*gridSize.y*sizeof(curandState)));

  bind_patch_textures(d_img1, d_img2, d_census1, d_census2, w, h, img_pitch, census_pitch);
  g_search_snapshots = search_snapshots{true, false, false};

  const unsigned nnf_pitch_px = nnf_pitch / sizeof(short2);
  const unsigned cost_pitch_px = cost_pitch / sizeof(float);

  init_random_field(nnf, w, h, nnf_pitch_px);
  compute_cost_field(cost, nnf, w, h, cost_pitch_px, nnf_pitch_px);
  take_perfect_zero_motion(cost, nnf, w, h, cost_pitch_px, nnf_pitch_px);
  for (int iter = 0; iter < PM_ITERATIONS; ++iter) {
    propagate_segments(cost, nnf, w, h, cost_pitch_px, nnf_pitch_px);
    update_random_guess(cost, nnf, w, h, cost_pitch_px, nnf_pitch_px);
  }
  g_search_snapshots = search_snapshots{};

  CHECK_CUDA(cudaFree(g_d_rand_states));
  g_d_rand_states = nullptr;
}

// ------------------------------------------------------------ per-level refinement

// Unknown flow: a component above 1e9.
static bool refine_flow_unknown(float2 f) {
  return f.x > FLOW_INVALID_ABOVE || f.y > FLOW_INVALID_ABOVE;
}

// Centre target of pixel (x, y): the position its flow points to, each
// component truncated toward zero, as 16-bit values.  Truncation keeps both
// floor and ceiling of a fractional target among the nine around it.
static short2 refine_centre(int x, int y, float2 f) {
  return make_short2(static_cast<short>(x + static_cast<int>(f.x)),
                     static_cast<short>(y + static_cast<int>(f.y)));
}

// Best of the nine integer targets around the truncated flow; unknown flow
// (a component above 1e9) becomes (0, 0).  The flow moves off the centre
// target only to a target of strictly lower cost (of equal ones the first in
// the order tx, then ty, from -1); a centre whose cost is NaN (no sample
// weighs anything) is kept.  So a pixel moves only for a strictly better
// match: in a flat region all nine targets cost the same (0 for identical
// frames), and taking the first of them would shift the flow by (-1, -1).
// Flow pitch = w.
static void d_bilateral_refine_flow(const rux_thread& t, float2* flow, int w, int h) {
  const int x = t.global_x();
  const int y = t.global_y();
  if (x >= w || y >= h) return;
  float2& f = flow[static_cast<size_t>(y) * w + x];
  if (refine_flow_unknown(f)) {
    f = make_float2(0.0f, 0.0f);
    return;
  }
  const short2 c = refine_centre(x, y, f);
  short2 best = c;
  float best_cost = REFINE_INIT_COST;
  for (int tx = c.x - 1; tx <= c.x + 1; ++tx) {
    for (int ty = c.y - 1; ty <= c.y + 1; ++ty) {
      if (tx < 0 || ty < 0 || tx >= w || ty >= h) continue;
      const float q = _d_compute_patch_dist(x, y, tx, ty);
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

// Vector path of d_bilateral_refine_flow: one launch thread refines the 16
// pixels x0 .. x0 + 15 of row y (fewer at the right edge).  The per-pixel
// set-up and the write-back are the scalar kernel's; the nine patch costs
// run in AVX-512 lanes.  Level 0 of 1024 x 436, one thread: 2.4 s with the
// scalar kernel (tables, no exp), 0.17 s so; two threads halve it.  Tried
// and dropped: per-row maps of the colour and census terms shared by all
// pixels with one displacement, plus target self-difference planes (about
// 10 % faster where a whole group shares its flow, three times slower on
// noisy flows), and assembling gathered targets from per-flow runs (no
// gain): the weight-table gather, about 8 cycles per 16 lanes on this CPU,
// dominates either way.
static void d_bilateral_refine_flow16(const rux_thread& t, const pm_packed_level& L,
                                      const pm_cost_params& P, float2* flow, int w) {
  const int x0 = static_cast<int>(t.blockIdx.x) * 16;
  const int y = static_cast<int>(t.blockIdx.y);
  float2* row = flow + static_cast<size_t>(y) * w;
  const int n = std::min(16, w - x0);
  int cx[16] = {}, cy[16] = {}, bx[16] = {}, by[16] = {};
  unsigned lanes = 0;
  for (int l = 0; l < n; ++l) {
    const float2 f = row[x0 + l];
    if (refine_flow_unknown(f)) continue;
    const short2 c = refine_centre(x0 + l, y, f);
    cx[l] = bx[l] = c.x;
    cy[l] = by[l] = c.y;
    lanes |= 1u << l;
  }
  pm_avx512_refine16(L, P, x0, y, cx, cy, lanes, bx, by);
  for (int l = 0; l < n; ++l) {
    const int x = x0 + l;
    row[x] = (lanes >> l & 1u)
                 ? make_float2(static_cast<float>(bx[l] - x), static_cast<float>(by[l] - y))
                 : make_float2(0.0f, 0.0f);
  }
}

void bilateral_refine_flow(float2* flow, const uchar4* d_img1, const uchar4* d_img2,
                           const unsigned char* d_census1, const unsigned char* d_census2, int w,
                           int h, unsigned img_pitch, unsigned census_pitch) {
  bind_patch_textures(d_img1, d_img2, d_census1, d_census2, w, h, img_pitch, census_pitch);
  pm_cost_params P;
  if (w > 0 && h > 0 && prepare_vector_path(&P)) {
    const pm_packed_level& L = g_packed;
    const dim3 grid(static_cast<unsigned>((w + 15) / 16), static_cast<unsigned>(h), 1);
    rux_launch(grid, dim3(1, 1, 1),
               [=, &L, &P](const rux_thread& t) { d_bilateral_refine_flow16(t, L, P, flow, w); });
    return;
  }
  rux_launch(rux_pixel_grid(w, h), rux_pixel_block(),
             [=](const rux_thread& t) { d_bilateral_refine_flow(t, flow, w, h); });
}
