#include "rux_flow_patchmatch_multiscale.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "../basic/rux_alloc.h"
#include "../basic/rux_basic_cuda.h"
#include "../basic/rux_image_kernels.h"
#include "rux_pmflow_census_kernel.h"
#include "rux_pmflow_kernel.h"
#include "rux_pmflow_refine_kernel.h"

namespace {
constexpr int kLevels = 3;
constexpr int kSearchLevel = kLevels - 1;
}  // namespace

void rux_flow_patchmatch_multiscale::init(int h_, int w_) {
  h = h_;
  w = w_;
  nr_levels = kLevels;
  level_h = rux_alloc_1<int>(kLevels);
  level_w = rux_alloc_1<int>(kLevels);
  img_pitches = rux_alloc_1<size_t>(kLevels);
  census_pitches = rux_alloc_1<size_t>(kLevels);
  for (int i = 0; i < kLevels; ++i) {
    level_h[i] = h >> i;
    level_w[i] = w >> i;
    // The pitches of every frame's levels, from allocations of no rows
    // (which allocate nothing): a pitch is a function of the row's width
    // alone.  The levels are allocated where they are used (alloc_levels,
    // and set_frames for the estimator's own).
    rux_cuda_malloc_pitch<uchar4>(level_w[i], 0, img_pitches[i]);
    rux_cuda_malloc_pitch<unsigned char>(level_w[i], 0, census_pitches[i]);
  }

  // The staged frame is dead once the pyramid is built, while the census
  // codes of the frame's levels are made: the census transform's luminance
  // plane is lent its storage, with rows added if the plane is larger.
  const size_t gray_bytes = census_plane_floats(w, h) * sizeof(float);
  size_t staged_rows = static_cast<size_t>(h);
  {
    size_t pitch = 0;
    rux_cuda_malloc_pitch<uchar4>(w, 0, pitch);  // the pitch alone
    staged_rows = std::max(staged_rows, (gray_bytes + pitch - 1) / pitch);
  }
  d_frame = rux_cuda_malloc_pitch<uchar4>(w, static_cast<int>(staged_rows), frame_pitch);
  census_scratch.lent = reinterpret_cast<float*>(d_frame);
  census_scratch.lent_floats = frame_pitch * staged_rows / sizeof(float);

  use_levels(own1, own2);
  d_cost = rux_cuda_malloc<float>(level_w[kSearchLevel], level_h[kSearchLevel]);
  d_nnf = rux_cuda_malloc<short2>(level_w[kSearchLevel], level_h[kSearchLevel]);
  d_flow_pyr = rux_cuda_malloc_levels<float2>(level_h, kLevels, level_w);
  // The pyramid's scratch: level 0 is the staged frame, dead once level 0
  // of the pyramid is filtered from it; the build filters level 1 into the
  // level-1 scratch for level 2 and reads no other (rux_build_pyramid with
  // a factor of 0.5: levels 1 .. nr_levels - 2 are sources).  The frames
  // are prepared one after the other, so one set serves both.
  d_scratch = new uchar4*[kLevels];
  for (int i = 0; i < kLevels; ++i) d_scratch[i] = nullptr;
  d_scratch[0] = d_frame;
  for (int i = 1; i + 1 < kLevels; ++i) {
    size_t pitch = 0;
    d_scratch[i] = rux_cuda_malloc_pitch<uchar4>(level_w[i], level_h[i], pitch);
  }

  d_nnf_before = rux_cuda_malloc<short2>(level_w[kSearchLevel], level_h[kSearchLevel]);
  // Only the plain path's smoothing reads a copy of the flow (the vector
  // paths keep their own planes in refine_scratch); smooth_level allocates
  // it if the path changes to the plain one later.
  if (flow_bilateral_filtering_reads_before(w, h)) d_flow_before = rux_cuda_malloc<float2>(w, h);

  // The kernels' own host scratch, sized for level 0 (the largest).
  rux_image_kernels_reserve(gauss_bands, w, h);
  census_reserve(census_scratch, w, h, 1);  // the frames are transformed one at a time
  patch_cost_reserve(search, w, h, level_w[kSearchLevel], level_h[kSearchLevel]);
  refine_kernels_reserve(refine_scratch, w, h, level_w[kSearchLevel], level_h[kSearchLevel]);
}

void rux_flow_patchmatch_multiscale::set_images(unsigned char*** img1, unsigned char*** img2) {
  rux_frame f1;
  f1.data = img1[0][0];
  f1.stride = static_cast<std::ptrdiff_t>(w) * 3;
  rux_frame f2 = f1;
  f2.data = img2[0][0];
  set_frames(f1, f2);
}

namespace {

// Row y of frame f as the staged r, g, b, 0 pixels.
void stage_row(const rux_frame& f, int y, int w, uchar4* out) {
  const unsigned char* in = f.data + static_cast<std::ptrdiff_t>(y) * f.stride;
  if (f.channels == 1) {
    for (int x = 0; x < w; ++x) out[x] = make_uchar4(in[x], in[x], in[x], 0);
    return;
  }
  const int n = f.channels;
  const int r = f.bgr ? 2 : 0;
  const int b = f.bgr ? 0 : 2;
  for (int x = 0; x < w; ++x) {
    const unsigned char* p = in + static_cast<std::ptrdiff_t>(x) * n;
    out[x] = make_uchar4(p[r], p[1], p[b], 0);
  }
}

}  // namespace

void rux_flow_patchmatch_multiscale::alloc_levels(rux_frame_levels& f) {
  // A pitch is a function of the row's width alone: every frame's levels
  // get the pitches init found.
  try {
    f.img = rux_cuda_malloc_pitch_levels<uchar4>(level_h, nr_levels, img_pitches, level_w);
    f.census =
        rux_cuda_malloc_pitch_levels<unsigned char>(level_h, nr_levels, census_pitches, level_w);
  } catch (...) {
    free_levels(f);
    throw;
  }
}

void rux_flow_patchmatch_multiscale::free_levels(rux_frame_levels& f) const {
  if (f.img != nullptr) rux_cuda_free_levels(f.img, nr_levels);
  if (f.census != nullptr) rux_cuda_free_levels(f.census, nr_levels);
  f.img = nullptr;
  f.census = nullptr;
}

void rux_flow_patchmatch_multiscale::prepare(const rux_frame& frame, rux_frame_levels& f) {
  // The runtime's device memory is host memory: the rows are staged in
  // place, with no host copy to upload from.  Host loops over rows run on
  // the launch threads too (about 0.5 ms a 1024 x 436 frame on one thread of
  // the 2-core Xeon with AVX-512).
  const int width = w;
  unsigned char* const staged_bytes = reinterpret_cast<unsigned char*>(d_frame);
  const size_t pitch = frame_pitch;
  rux_launch(dim3(1, static_cast<unsigned>(h), 1), dim3(1, 1, 1), [=](const rux_thread& t) {
    const int y = t.global_y();
    stage_row(frame, y, width,
              reinterpret_cast<uchar4*>(staged_bytes + static_cast<size_t>(y) * pitch));
  });

  // Level 0 is a lightly smoothed copy of the frame; levels 1 and 2 follow.
  rux_gauss_filter(f.img[0], d_frame, img_pitches[0], level_h[0], level_w[0], 0.5f, 2, &gauss_bands);
  rux_build_pyramid(f.img, f.img[0], d_scratch, nr_levels, level_h, level_w, img_pitches, 0.5f,
                    &gauss_bands);
  for (int i = 0; i < nr_levels; ++i) {
    census_transform3x3_frame(f.census[i], f.img[i], level_w[i], level_h[i], img_pitches[i],
                              census_pitches[i], &census_scratch);
  }
}

void rux_flow_patchmatch_multiscale::use_levels(const rux_frame_levels& f1,
                                                const rux_frame_levels& f2) {
  d_img1_pyr = f1.img;
  d_img2_pyr = f2.img;
  d_census1_pyr = f1.census;
  d_census2_pyr = f2.census;
}

void rux_flow_patchmatch_multiscale::set_frames(const rux_frame& f1, const rux_frame& f2) {
  // The estimator's own levels are made on first use: an estimator that
  // only reads prepared frames (use_levels) never holds them.
  if (own1.img == nullptr) alloc_levels(own1);
  if (own2.img == nullptr) alloc_levels(own2);
  prepare(f1, own1);
  prepare(f2, own2);
  use_levels(own1, own2);
}

void rux_flow_patchmatch_multiscale::search_coarsest() {
  const int s = kSearchLevel;
  const unsigned p4 = static_cast<unsigned>(level_w[s]) * 4u;
  rux_search_seed seed;
  seed.targets = d_seed_targets;
  seed.scored = d_seed_scored;
  seed.cost = d_seed_cost;
  seed.iterations = seed_iterations;
  const bool with_seed = seed_armed;
  seed_armed = false;
  run_patchmatch(search, d_nnf, d_cost, d_img1_pyr[s], d_img2_pyr[s], d_census1_pyr[s],
                 d_census2_pyr[s], level_w[s], level_h[s], static_cast<unsigned>(img_pitches[s]),
                 p4, p4, static_cast<unsigned>(census_pitches[s]), with_seed ? &seed : nullptr);
}

void rux_flow_patchmatch_multiscale::search_coarsest_tolerant(int frame_wide_passes) {
  // The search's settings go back to the plain search's however it ends.
  struct restore {
    rux_search_context& ctx;
    bool& armed;
    const bool was_armed;
    ~restore() {
      ctx.frame_wide_passes = 0;
      ctx.cost_tables = &rux_patch_cost_tables_get();
      armed = was_armed;
    }
  } back{search, seed_armed, seed_armed};
  seed_armed = false;
  search.cost_tables = &rux_patch_cost_tables_tolerant();
  search.frame_wide_passes = frame_wide_passes;
  search_coarsest();
}

void rux_flow_patchmatch_multiscale::save_coarsest(rux_coarse_matches& m) const {
  const size_t n = static_cast<size_t>(level_w[kSearchLevel]) * level_h[kSearchLevel];
  m.nnf.assign(d_nnf, d_nnf + n);
  m.cost.assign(d_cost, d_cost + n);
}

void rux_flow_patchmatch_multiscale::merge_coarsest(const rux_coarse_matches& own,
                                                   const rux_coarse_matches& own_back,
                                                   const rux_coarse_matches& alt,
                                                   const rux_coarse_matches& alt_back) {
  const int w2 = level_w[kSearchLevel];
  const int h2 = level_h[kSearchLevel];
  const size_t n = static_cast<size_t>(w2) * h2;
  if (own.nnf.size() != n || own_back.nnf.size() != n || alt.nnf.size() != n ||
      alt_back.nnf.size() != n) {
    throw std::logic_error("merge_coarsest: matches of another size");
  }
  const short2* own_nnf = own.nnf.data();
  const short2* own_back_nnf = own_back.nnf.data();
  const short2* alt_nnf = alt.nnf.data();
  const short2* alt_back_nnf = alt_back.nnf.data();
  const float* own_cost = own.cost.data();
  const float* alt_cost = alt.cost.data();
  short2* nnf = d_nnf;
  float* cost = d_cost;
  // Whether the match m of pixel (x, y) comes back to within a pixel of it.
  const auto comes_back = [w2, h2](const short2* back, short2 m, int x, int y) {
    if (m.x < 0 || m.y < 0 || m.x >= w2 || m.y >= h2) return false;
    const short2 r = back[static_cast<size_t>(m.y) * w2 + m.x];
    return std::abs(r.x - x) <= 1 && std::abs(r.y - y) <= 1;
  };
  rux_launch(dim3(1, static_cast<unsigned>(h2), 1), dim3(1, 1, 1), [=](const rux_thread& t) {
    const int y = t.global_y();
    for (int x = 0; x < w2; ++x) {
      const size_t i = static_cast<size_t>(y) * w2 + x;
      const bool take_alt = !comes_back(own_back_nnf, own_nnf[i], x, y) &&
                            comes_back(alt_back_nnf, alt_nnf[i], x, y);
      nnf[i] = take_alt ? alt_nnf[i] : own_nnf[i];
      cost[i] = take_alt ? alt_cost[i] : own_cost[i];
    }
  });
}

namespace {

bool known_vector(float2 f) {
  return !(f.x > FLOW_INVALID_ABOVE || f.y > FLOW_INVALID_ABOVE || f.x < -FLOW_INVALID_ABOVE ||
           f.y < -FLOW_INVALID_ABOVE || std::isnan(f.x) || std::isnan(f.y));
}

// Nearest whole number, halves away from zero, in a range that keeps the
// conversion defined.
int whole(float v, int limit) {
  const float c = std::fmin(std::fmax(v, -static_cast<float>(limit)), static_cast<float>(limit));
  return static_cast<int>(std::lround(c));
}

}  // namespace

void rux_flow_patchmatch_multiscale::set_seed(const float2* flow, int iterations) {
  const int s = kSearchLevel;
  const int ws = level_w[s];
  const int hs = level_h[s];
  const int scale = 1 << s;
  const size_t n = static_cast<size_t>(ws) * static_cast<size_t>(hs);
  if (d_seed_targets == nullptr) d_seed_targets = rux_cuda_malloc<short2>(ws, hs);
  if (d_seed_scored == nullptr) d_seed_scored = rux_cuda_malloc<short2>(ws, hs);
  if (d_seed_cost == nullptr) d_seed_cost = rux_cuda_malloc<float>(ws, hs);
  // The guess at the search level, in that level's pixels (NaN: none).
  std::vector<float2> level(n);
  for (int y = 0; y < hs; ++y) {
    for (int x = 0; x < ws; ++x) {
      double su = 0.0;
      double sv = 0.0;
      int count = 0;
      for (int dy = 0; dy < scale; ++dy) {
        const float2* row = flow + static_cast<size_t>(y * scale + dy) * w + x * scale;
        for (int dx = 0; dx < scale; ++dx) {
          if (!known_vector(row[dx])) continue;
          su += row[dx].x;
          sv += row[dx].y;
          ++count;
        }
      }
      const float nan = std::numeric_limits<float>::quiet_NaN();
      level[static_cast<size_t>(y) * ws + x] =
          count == 0 ? make_float2(nan, nan)
                     : make_float2(static_cast<float>(su / (count * scale)),
                                   static_cast<float>(sv / (count * scale)));
    }
  }
  // Carried forward: the content at p in the second frame of the guessed
  // pair came from about p - g(p), and keeps moving as it moved there.
  for (int y = 0; y < hs; ++y) {
    for (int x = 0; x < ws; ++x) {
      const size_t i = static_cast<size_t>(y) * ws + x;
      const float2 g = level[i];
      if (std::isnan(g.x)) {
        d_seed_targets[i] = make_short2(-1, -1);
        continue;
      }
      float2 carried = g;
      const int sx = x - whole(g.x, ws + 1);
      const int sy = y - whole(g.y, hs + 1);
      if (sx >= 0 && sy >= 0 && sx < ws && sy < hs) {
        const float2 from = level[static_cast<size_t>(sy) * ws + sx];
        if (!std::isnan(from.x)) carried = from;
      }
      const int tx = std::min(std::max(x + whole(carried.x, ws + 1), 0), ws);
      const int ty = std::min(std::max(y + whole(carried.y, hs + 1), 0), hs);
      d_seed_targets[i] = make_short2(static_cast<short>(tx), static_cast<short>(ty));
    }
  }
  seed_iterations = iterations;
  seed_armed = true;
}

void rux_flow_patchmatch_multiscale::clean_coarsest() {
  const int s = kSearchLevel;
  const int w2 = level_w[s];
  const int h2 = level_h[s];
  const unsigned p4 = static_cast<unsigned>(w2) * 4u;
  outlier_removal(d_nnf, d_cost, w2, h2, p4, p4, d_nnf_before, &refine_scratch);
  weighted_median_filtering(d_nnf, d_cost, d_img1_pyr[s], w2, h2,
                            static_cast<unsigned>(img_pitches[s]), p4, p4, 1, false, d_nnf_before,
                            &refine_scratch);
  fill_holes(d_nnf, d_cost, d_img1_pyr[s], w2, h2, static_cast<unsigned>(img_pitches[s]), p4, p4,
             d_nnf_before);
  convert_nnf_to_flow(d_flow_pyr[s], d_nnf, w2, h2, p4, static_cast<unsigned>(w2) * 8u);
}

void rux_flow_patchmatch_multiscale::upsample_level(int i) {
  rux_bilinear_resize(d_flow_pyr[i], level_h[i], level_w[i], d_flow_pyr[i + 1], level_h[i + 1],
                      level_w[i + 1], 2.0f);
  rux_multiply_scalar(d_flow_pyr[i], d_flow_pyr[i], 2.0f, level_h[i], level_w[i]);
}

void rux_flow_patchmatch_multiscale::download_level(int i, float2* flow) const {
  rux_cuda_download<float2>(flow, d_flow_pyr[i], level_w[i], level_h[i]);
}

void rux_flow_patchmatch_multiscale::upload_level(int i, const float2* flow) {
  rux_cuda_upload<float2>(d_flow_pyr[i], static_cast<size_t>(level_w[i]) * sizeof(float2), flow,
                          level_w[i], level_h[i]);
}

void rux_flow_patchmatch_multiscale::refine_level(int i) {
  // Upsample level i + 1 to level i, double it, re-anchor it to level i.
  upsample_level(i);
  bilateral_refine_flow(search, d_flow_pyr[i], d_img1_pyr[i], d_img2_pyr[i], d_census1_pyr[i],
                        d_census2_pyr[i], level_w[i], level_h[i],
                        static_cast<unsigned>(img_pitches[i]),
                        static_cast<unsigned>(census_pitches[i]));
}

void rux_flow_patchmatch_multiscale::smooth_level(int i) {
  if (d_flow_before == nullptr && flow_bilateral_filtering_reads_before(level_w[i], level_h[i])) {
    d_flow_before = rux_cuda_malloc<float2>(w, h);
  }
  flow_bilateral_filtering(d_flow_pyr[i], d_img1_pyr[i], level_w[i], level_h[i],
                           static_cast<unsigned>(img_pitches[i]),
                           static_cast<unsigned>(level_w[i]) * 8u, d_flow_before, &refine_scratch);
}

void rux_flow_patchmatch_multiscale::refined_cost(float* cost) {
  if (d_refined_cost == nullptr) d_refined_cost = rux_cuda_malloc<float>(w, h);
  if (d_refined_targets == nullptr) d_refined_targets = rux_cuda_malloc<short2>(w, h);
  refined_flow_cost(search, d_refined_cost, d_flow_pyr[0], d_refined_targets, d_img1_pyr[0],
                    d_img2_pyr[0], d_census1_pyr[0], d_census2_pyr[0], level_w[0], level_h[0],
                    static_cast<unsigned>(img_pitches[0]),
                    static_cast<unsigned>(census_pitches[0]));
  rux_cuda_download<float>(cost, d_refined_cost, w, h);
}

void rux_flow_patchmatch_multiscale::estimate(float* cost) {
  search_coarsest();
  finish_estimate(cost);
}

void rux_flow_patchmatch_multiscale::finish_estimate(float* cost) {
  clean_coarsest();
  for (int i = kSearchLevel - 1; i >= 0; --i) {
    refine_level(i);
    if (i == 0 && cost != nullptr) refined_cost(cost);
    smooth_level(i);
  }
  smooth_level(0);
}

void rux_flow_patchmatch_multiscale::compute_flow(float** u, float** v) {
  estimate();
  const float2* const flow = d_flow_pyr[0];
  const int width = w;
  rux_launch(dim3(1, static_cast<unsigned>(h), 1), dim3(1, 1, 1), [=](const rux_thread& t) {
    const int y = t.global_y();
    const float2* row = flow + static_cast<size_t>(y) * static_cast<size_t>(width);
    for (int x = 0; x < width; ++x) {
      u[y][x] = row[x].x;
      v[y][x] = row[x].y;
    }
  });
}

void rux_flow_patchmatch_multiscale::release() {
  if (d_scratch != nullptr) {
    for (int i = 1; i + 1 < nr_levels; ++i) rux_cuda_free(d_scratch[i]);
    delete[] d_scratch;
    d_scratch = nullptr;
  }
  rux_cuda_free(d_frame);
  census_scratch.lent = nullptr;
  census_scratch.lent_floats = 0;
  free_levels(own1);
  free_levels(own2);
  use_levels(own1, own2);
  rux_cuda_free(d_cost);
  rux_cuda_free(d_nnf);
  rux_cuda_free_levels(d_flow_pyr, nr_levels);
  rux_cuda_free(d_nnf_before);
  rux_cuda_free(d_flow_before);
  rux_cuda_free(d_refined_cost);
  rux_cuda_free(d_refined_targets);
  rux_cuda_free(d_seed_targets);
  rux_cuda_free(d_seed_scored);
  rux_cuda_free(d_seed_cost);
  seed_armed = false;
  rux_free_1(level_h);
  rux_free_1(level_w);
  rux_free_1(img_pitches);
  rux_free_1(census_pitches);
  nr_levels = 0;
  frame_pitch = 0;
}
