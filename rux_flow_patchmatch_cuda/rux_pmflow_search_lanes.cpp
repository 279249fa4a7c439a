// Lane drivers of the search and of the per-level refinement, and the
// snapshot cache they read (see rux_pmflow_search_lanes.h).
#include "rux_pmflow_search_lanes.h"

#include <algorithm>

#include "../basic/rux_simd.h"

// ------------------------------------------------------------ snapshots

void pm_search_reserve(rux_search_context& ctx, int w, int h, int search_w, int search_h) {
  if (!rux_simd::vectors()) return;
  pm_reserve_level(ctx.level_store, w, h);
  pm_reserve_level(ctx.transposed_store, search_h, search_w);
}

bool search_snapshot_scope::lanes(const pm_bound_level& level, const pm_cost_tables& tables,
                                  const pm_patch_textures* textures, pm_scalar_cost scalar_cost,
                                  bool with_transposed, pm_lanes* lanes) {
  if (!rux_simd::vectors()) return false;
  if (!pm_simd_tables_ok(tables.exps->color_term)) return false;
  if (!packed) {
    pm_pack_level(ctx.level_store, level.img1, level.img2, level.img_pitch, level.census1,
                  level.census2, level.census_pitch, level.w, level.h);
    packed = true;
  }
  if (with_transposed && !transposed) {
    pm_pack_level_transposed(ctx.transposed_store, level.img1, level.img2, level.img_pitch,
                             level.census1, level.census2, level.census_pitch, level.w, level.h);
    transposed = true;
  }
  lanes->level = &ctx.level_store;
  lanes->transposed = with_transposed ? &ctx.transposed_store : nullptr;
  pm_cost_params& P = lanes->params;
  for (int i = 0; i <= PATCH_R; ++i) P.spatial[i] = tables.spatial[i];
  for (int n = 0; n < 16; ++n) P.census[n] = n <= CENSUS_MAX_DIFF ? tables.census[n] : 0.0f;
  P.color_term = tables.exps->color_term;
  P.weight_exp = tables.exps->weight_exp;
  pm_set_derived_tables(P);
  lanes->textures = textures;
  lanes->scalar_cost = scalar_cost;
  lanes->cost16_sets = rux_cost_simd::cost16_sets_of_target();
  lanes->costs16_one_source = rux_cost_simd::costs16_one_source_of_target();
  lanes->refine16 = rux_cost_simd::refine16_of_target();
  return true;
}

// ------------------------------------------------------------ lane sets

namespace {

// Patch costs of up to three sets of 16 (source, target) pairs: vector
// lanes for pairs whose patches lie inside the snapshot L (every pair the
// search makes), the plain patch cost for any other.  The sets are scored
// together (random search: three candidates; cost field: three groups;
// propagation: two groups of lines), which keeps more gathers in flight:
// the target gathers, of pixels far apart, mostly miss the L1 cache and
// bound the search.  On the transposed snapshot the pairs are transposed
// too, and the plain cost gets them swapped back.
void patch_cost_sets(const pm_lanes& ln, const pm_packed_level& L, pm_lane_set* sets, int count,
                     bool transposed = false) {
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
  ln.cost16_sets(L, ln.params, sets, count);
  for (int i = 0; i < count; ++i) {
    pm_lane_set& q = sets[i];
    for (int l = 0; l < 16; ++l) {
      if ((wanted[i] & ~q.lanes) >> l & 1u) {
        q.out[l] = transposed ? ln.scalar_cost(*ln.textures, q.y1[l], q.x1[l], q.y2[l], q.x2[l])
                              : ln.scalar_cost(*ln.textures, q.x1[l], q.y1[l], q.x2[l], q.y2[l]);
      }
    }
    q.lanes = wanted[i];
  }
}

// ------------------------------------------------------------ cost field

// Costs of the pixels x0 .. x0 + 47 of row y (three sets of 16, fewer at
// the right edge) against the targets target(x, y, &tx, &ty) names; the
// cost of pixel x0 + 16 g + l goes to out[g][l].  Returns the sets made.
template <class Target>
int row_costs48(const rux_thread& t, const pm_lanes& ln, int w, Target target,
                float (*out)[16]) {
  const int y = static_cast<int>(t.blockIdx.y);
  int x1[3][16] = {}, y1[3][16] = {}, x2[3][16] = {}, y2[3][16] = {};
  pm_lane_set sets[3];
  int count = 0;
  for (int g = 0; g < 3; ++g) {
    const int x0 = (static_cast<int>(t.blockIdx.x) * 3 + g) * 16;
    const int n = std::min(16, w - x0);
    if (n <= 0) break;
    for (int l = 0; l < n; ++l) {
      x1[g][l] = x0 + l;
      y1[g][l] = y;
      target(x0 + l, y, &x2[g][l], &y2[g][l]);
    }
    sets[count++] = pm_lane_set{x1[g], y1[g], x2[g], y2[g], (1u << n) - 1u, out[g]};
  }
  patch_cost_sets(ln, *ln.level, sets, count);
  return count;
}

// d_compute_cost_field for pixels x0 .. x0 + 47 of row y, in three sets of
// 16.
void d_compute_cost_field48(const rux_thread& t, const pm_lanes& ln, float* cost,
                            const short2* nnf, int w, unsigned cost_pitch, unsigned nnf_pitch) {
  const int y = static_cast<int>(t.blockIdx.y);
  float out[3][16];
  const int count = row_costs48(
      t, ln, w,
      [&](int x, int yy, int* tx, int* ty) {
        const short2 e = nnf[static_cast<size_t>(yy) * nnf_pitch + x];
        *tx = e.x;
        *ty = e.y;
      },
      out);
  for (int g = 0; g < count; ++g) {
    const int x0 = (static_cast<int>(t.blockIdx.x) * 3 + g) * 16;
    const int n = std::min(16, w - x0);
    for (int l = 0; l < n; ++l) cost[static_cast<size_t>(y) * cost_pitch + x0 + l] = out[g][l];
  }
}

// Vector path of the search's perfect-zero-motion start: each pixel is
// scored against its own position.
void d_zero_motion48(const rux_thread& t, const pm_lanes& ln, float* cost, short2* nnf, int w,
                     unsigned cost_pitch, unsigned nnf_pitch) {
  const int y = static_cast<int>(t.blockIdx.y);
  float out[3][16];
  const int count = row_costs48(
      t, ln, w,
      [](int x, int yy, int* tx, int* ty) {
        *tx = x;
        *ty = yy;
      },
      out);
  for (int g = 0; g < count; ++g) {
    const int x0 = (static_cast<int>(t.blockIdx.x) * 3 + g) * 16;
    const int n = std::min(16, w - x0);
    for (int l = 0; l < n; ++l) {
      _d_keep_perfect_zero_motion(x0 + l, y, out[g][l], cost, nnf, cost_pitch, nnf_pitch);
    }
  }
}

// ------------------------------------------------------------ scanline propagation
//
// One launch thread sweeps up to 32 neighbouring lines (rows of a row
// sweep, columns of a column sweep).  Each line runs exactly the segment
// loops of the plain kernels, segments in the same order, so its results
// are those of the plain sweep; lines do not interact within a sweep, so
// they need not move in step.
//
// A candidate equal to the pixel's current entry has exactly the stored
// cost (the same pure function of the same pair), so the strict test
// rejects it whatever an evaluation would give: such pixels are passed
// without scoring.  In converged regions that is most of them (72 % of the
// candidates on sintel alley, 77 % on Middlebury RubberWhale, 36 % on
// sintel market_5).  So each line runs ahead on its own until it meets a
// candidate that needs scoring, and the waiting candidates of all lines are
// then scored together, 16 lanes a vector (lanes at arbitrary pixels, read
// by gathers).  On sintel alley that scores about a third of the vectors
// that lines in lockstep, scoring every step, would (12 059 of 35 245 in
// one search).
enum sweep_kind { SWEEP_ROWS, SWEEP_COLUMNS, SWEEP_ROWS_REVERSE, SWEEP_COLUMNS_REVERSE };

const int SWEEP_LINES = 32;  // lines per launch thread

void d_propagate_lines(const rux_thread& t, const pm_lanes& ln, sweep_kind kind, float* cost,
                       short2* nnf, int w, int h, unsigned cost_pitch, unsigned nnf_pitch) {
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
          // Row sweeps score on the transposed images: source and target
          // with x and y swapped.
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
    patch_cost_sets(ln, rows ? *ln.transposed : *ln.level, sets, count, rows);
    for (int q = 0; q < m; ++q) {
      const int l = line_of[q];
      _d_propagate_accept(d[q], wanted[q], cost[at(l, next[l], cost_pitch)],
                          nnf[at(l, next[l], nnf_pitch)], prev[l]);
      advance(l);
    }
  }
}

// ------------------------------------------------------------ refinement

// d_bilateral_refine_flow for the 16 pixels x0 .. x0 + 15 of row y (fewer at
// the right edge): the per-pixel set-up and the write-back are the plain
// kernel's; the nine patch costs run in vector lanes.  Tried and dropped:
// per-row maps of the colour and census terms shared by all pixels with one
// displacement, plus target self-difference planes (about 10 % faster
// where a whole group shares its flow, three times slower on noisy flows),
// and assembling gathered targets from per-flow runs (no gain): the
// weight-table gather, about 8 cycles per 16 lanes on this CPU, dominates
// either way.
void d_bilateral_refine_flow16(const rux_thread& t, const pm_lanes& ln, float2* flow, int w) {
  const int x0 = static_cast<int>(t.blockIdx.x) * 16;
  const int y = static_cast<int>(t.blockIdx.y);
  float2* row = flow + static_cast<size_t>(y) * w;
  const int n = std::min(16, w - x0);
  int cx[16] = {}, cy[16] = {}, bx[16] = {}, by[16] = {};
  unsigned lanes = 0;
  for (int l = 0; l < n; ++l) {
    const float2 f = row[x0 + l];
    if (_d_refine_flow_unknown(f)) continue;
    const short2 c = _d_refine_centre(x0 + l, y, f);
    cx[l] = bx[l] = c.x;
    cy[l] = by[l] = c.y;
    lanes |= 1u << l;
  }
  ln.refine16(*ln.level, ln.params, x0, y, cx, cy, lanes, bx, by);
  for (int l = 0; l < n; ++l) {
    const int x = x0 + l;
    row[x] = (lanes >> l & 1u)
                 ? make_float2(static_cast<float>(bx[l] - x), static_cast<float>(by[l] - y))
                 : make_float2(0.0f, 0.0f);
  }
}

}  // namespace

// ------------------------------------------------------------ random search

// d_update_random_guess for the block's 16 x 16 pixels, one block row of 16
// pixels per set of lanes.  Candidates are picked and compared per pixel
// exactly as in the plain kernel.
void d_update_random_guess16(const rux_thread& t, const pm_lanes& ln,
                             const short2 (*s_rand_disp_vec)[BLOCK_DIM][BLOCK_DIM],
                             const pm_random_radii& radii, float* cost, short2* nnf, int w, int h,
                             unsigned cost_pitch, unsigned nnf_pitch) {
  const pm_packed_level& L = *ln.level;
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
      for (int k = 0; k < RANDOM_SAMPLES; ++k) {
        candidates[k][l] = _d_random_window_pick(cur, s_rand_disp_vec[k][ty][l], radii.r[k], w, h);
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
    // and the targets proven to cost more stop early (+inf then).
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
      ln.costs16_one_source(L, ln.params, x0, y, lanes, RANDOM_SAMPLES, xs, ys, best_cost,
                                   outs);
    } else {
      // Three sets at a time, each lane on the vector or the plain cost.
      pm_lane_set sets[RANDOM_SAMPLES];
      for (int k = 0; k < RANDOM_SAMPLES; ++k) {
        sets[k] = pm_lane_set{x1, y1, x2k[k], y2k[k], lanes, dk[k]};
      }
      patch_cost_sets(ln, L, sets, 3);
      patch_cost_sets(ln, L, sets + 3, 3);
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

// ------------------------------------------------------------ launches

void pm_lanes_cost_field(const pm_lanes& lanes, float* cost, const short2* nnf, int w, int h,
                         unsigned cost_pitch, unsigned nnf_pitch) {
  const dim3 grid(static_cast<unsigned>((w + 47) / 48), static_cast<unsigned>(h), 1);
  rux_launch(grid, dim3(1, 1, 1), [=, &lanes](const rux_thread& t) {
    d_compute_cost_field48(t, lanes, cost, nnf, w, cost_pitch, nnf_pitch);
  });
}

void pm_lanes_zero_motion(const pm_lanes& lanes, float* cost, short2* nnf, int w, int h,
                          unsigned cost_pitch, unsigned nnf_pitch) {
  const dim3 grid(static_cast<unsigned>((w + 47) / 48), static_cast<unsigned>(h), 1);
  rux_launch(grid, dim3(1, 1, 1), [=, &lanes](const rux_thread& t) {
    d_zero_motion48(t, lanes, cost, nnf, w, cost_pitch, nnf_pitch);
  });
}

void pm_lanes_propagate(const pm_lanes& lanes, float* cost, short2* nnf, int w, int h,
                        unsigned cost_pitch, unsigned nnf_pitch) {
  for (const sweep_kind kind :
       {SWEEP_ROWS, SWEEP_COLUMNS, SWEEP_ROWS_REVERSE, SWEEP_COLUMNS_REVERSE}) {
    const int lines = kind == SWEEP_ROWS || kind == SWEEP_ROWS_REVERSE ? h : w;
    // Tasks of 32 lines.  Tried: tasks of equal size (the 109 rows of
    // level 2 of 1024 x 436 as 28, 28, 28, 25 rather than 32, 32, 32, 13):
    // no measurable change on two threads.
    rux_launch(dim3(static_cast<unsigned>((lines + SWEEP_LINES - 1) / SWEEP_LINES), 1, 1),
               dim3(1, 1, 1), [=, &lanes](const rux_thread& t) {
                 d_propagate_lines(t, lanes, kind, cost, nnf, w, h, cost_pitch, nnf_pitch);
               });
  }
}

void pm_lanes_refine_flow(const pm_lanes& lanes, float2* flow, int w, int h) {
  const dim3 grid(static_cast<unsigned>((w + 15) / 16), static_cast<unsigned>(h), 1);
  rux_launch(grid, dim3(1, 1, 1),
             [=, &lanes](const rux_thread& t) { d_bilateral_refine_flow16(t, lanes, flow, w); });
}
