// Speed of the patch-cost kernels (cost field, propagation, random search;
// the whole search is BM_run_patchmatch in bench_pmflow_stages.cpp), the
// per-level refinement at levels 1 and 0 on a flow of known shape, the
// colour pyramid and the census transform, at the level sizes of three
// frame sizes (584 x 388, 1024 x 436, 1242 x 375).
//
// What is timed and what is not:
// - The frame pair is generated, the estimator init()-ed and its pyramids and
//   census images built once per frame size, outside the timed loops.
// - Kernels that update a field in place get their input restored with the
//   timer paused before every iteration.
// - The refinement input is the true flow of the generated pair at the
//   level's scale plus a fraction of 0.3 pixel, the kind of field the
//   upsampling hands to it: neighbouring pixels mostly share their integer
//   flow, and the layer's edge has two motions.
// - The `path` argument is the code path (the index in
//   rux_simd::built_paths(): 0 scalar, then the vector targets), so the
//   paths' ratios are measured in one run.  The refinement input here is
//   smoother than the estimator's own flows (most groups of 16 pixels read
//   one run of targets); BM_refine_level in bench_pmflow_stages.cpp times
//   the refinement on those.
// - Items processed are full-frame pixels (w * h) per iteration; times are
//   wall-clock (UseRealTime), the kernels running on every worker thread.
#include <benchmark/benchmark.h>

#include <utility>
#include <vector>

#include "basic/rux_basic_cuda.h"
#include "basic/rux_image_kernels.h"
#include "basic/rux_simd.h"
#include "bench_support.h"
#include "rux_flow_patchmatch_cuda/rux_flow_patchmatch_multiscale.h"
#include "rux_flow_patchmatch_cuda/rux_pmflow_census_kernel.h"
#include "rux_flow_patchmatch_cuda/rux_pmflow_kernel.h"

namespace {

using pmflow_bench::count_pixels;
using pmflow_bench::kFrameSizes;
using pmflow_bench::restore;
using pmflow_bench::sizes_and_paths;
using pmflow_bench::time_in_place;

constexpr int kSearchLevel = 2;

struct kernel_setup : pmflow_bench::sample_estimator {
  // Level 2: a random field, its costs and the generator states after
  // initialisation; the field after one propagation pass.
  short2* nnf_random = nullptr;
  float* cost_random = nullptr;
  curandState* states_start = nullptr;
  // Refinement input per level 0 and 1.
  float2* flow_in[kSearchLevel] = {nullptr, nullptr};

  kernel_setup(int w_, int h_);
  int lw(int l) const { return est.level_w[l]; }
  int lh(int l) const { return est.level_h[l]; }
  unsigned img_pitch(int l) const { return static_cast<unsigned>(est.img_pitches[l]); }
  unsigned census_pitch(int l) const { return static_cast<unsigned>(est.census_pitches[l]); }
  size_t state_bytes() const {
    const dim3 g = rux_pixel_grid(lw(kSearchLevel), lh(kSearchLevel));
    return static_cast<size_t>(g.x) * g.y * sizeof(curandState);
  }
  // The search stages run in the estimator's own search context.
  void bind_search_level() {
    const int l = kSearchLevel;
    bind_patch_textures(est.search, est.d_img1_pyr[l], est.d_img2_pyr[l], est.d_census1_pyr[l],
                        est.d_census2_pyr[l], lw(l), lh(l), img_pitch(l), census_pitch(l));
  }
};

kernel_setup::kernel_setup(int w_, int h_) : sample_estimator(w_, h_) {
  const int l = kSearchLevel;
  const int w2 = lw(l), h2 = lh(l);
  nnf_random = rux_cuda_malloc<short2>(w2, h2);
  cost_random = rux_cuda_malloc<float>(w2, h2);
  CHECK_CUDA(cudaMalloc(&est.search.d_rand_states, state_bytes()));
  CHECK_CUDA(cudaMalloc(&states_start, state_bytes()));
  bind_search_level();
  init_random_field(est.search, nnf_random, w2, h2, static_cast<unsigned>(w2));
  compute_cost_field(est.search, cost_random, nnf_random, w2, h2, static_cast<unsigned>(w2),
                     static_cast<unsigned>(w2));
  CHECK_CUDA(
      cudaMemcpy(states_start, est.search.d_rand_states, state_bytes(), cudaMemcpyDeviceToDevice));

  for (int level = 0; level < kSearchLevel; ++level) {
    const int fw = lw(level), fh = lh(level);
    const int scale = 1 << level;
    std::vector<float2> flow(static_cast<size_t>(fw) * fh);
    for (int y = 0; y < fh; ++y) {
      for (int x = 0; x < fw; ++x) {
        const size_t t = static_cast<size_t>(y * scale) * w + static_cast<size_t>(x * scale);
        flow[static_cast<size_t>(y) * fw + x] =
            make_float2(pair.u[t] / scale + 0.3f, pair.v[t] / scale + 0.3f);
      }
    }
    flow_in[level] = rux_cuda_malloc<float2>(fw, fh);
    CHECK_CUDA(cudaMemcpy(flow_in[level], flow.data(), flow.size() * sizeof(float2),
                          cudaMemcpyHostToDevice));
  }
}

// Made on first use and kept for the rest of the run.
kernel_setup& setup_of(const benchmark::State& state) {
  return pmflow_bench::kept_setup<kernel_setup>(static_cast<int>(state.range(0)),
                                                static_cast<int>(state.range(1)));
}

// ---------------------------------------------------------------- search at level 2
//
// In every benchmark, range(2) is the code path (pmflow_bench::bench_path).

void BM_cost_field(benchmark::State& state) {
  kernel_setup& s = setup_of(state);
  const pmflow_bench::bench_path path(state, state.range(2));
  if (!path.ok()) return;
  const int w2 = s.lw(kSearchLevel), h2 = s.lh(kSearchLevel);
  float* cost = s.est.d_cost;
  s.bind_search_level();
  for (auto _ : state) {
    compute_cost_field(s.est.search, cost, s.nnf_random, w2, h2, static_cast<unsigned>(w2),
                       static_cast<unsigned>(w2));
  }
  count_pixels(state, s);
}

// A search stage that updates the level-2 field in place, on the path of
// range(2): before every iteration the random field and its costs go back
// into the search buffers, and restore_more(s) puts back whatever else the
// stage changes (timer paused).
using search_stage = void (*)(rux_search_context& ctx, float* cost, short2* nnf, int w, int h,
                              unsigned cost_pitch, unsigned nnf_pitch);
template <class RestoreMore>
void time_on_random_field(benchmark::State& state, search_stage stage, RestoreMore restore_more) {
  kernel_setup& s = setup_of(state);
  const pmflow_bench::bench_path path(state, state.range(2));
  if (!path.ok()) return;
  const int w2 = s.lw(kSearchLevel), h2 = s.lh(kSearchLevel);
  const unsigned pitch = static_cast<unsigned>(w2);
  s.bind_search_level();
  time_in_place(
      state,
      [&] {
        restore(s.est.d_nnf, s.nnf_random, w2, h2);
        restore(s.est.d_cost, s.cost_random, w2, h2);
        restore_more(s);
      },
      [&] { stage(s.est.search, s.est.d_cost, s.est.d_nnf, w2, h2, pitch, pitch); });
  count_pixels(state, s);
}

void BM_propagate_segments(benchmark::State& state) {
  time_on_random_field(state, propagate_segments, [](const kernel_setup&) {});
}

// The generator states go back too: every iteration draws the same tables.
void BM_random_search(benchmark::State& state) {
  time_on_random_field(state, update_random_guess, [](const kernel_setup& s) {
    CHECK_CUDA(cudaMemcpy(s.est.search.d_rand_states, s.states_start, s.state_bytes(),
                          cudaMemcpyDeviceToDevice));
  });
}

// ---------------------------------------------------------------- refinement

// range(3): the level (1 or 0).
void BM_bilateral_refine_flow(benchmark::State& state) {
  kernel_setup& s = setup_of(state);
  const pmflow_bench::bench_path path(state, state.range(2));
  if (!path.ok()) return;
  const int l = static_cast<int>(state.range(3));
  const int fw = s.lw(l), fh = s.lh(l);
  time_in_place(
      state, [&] { restore(s.est.d_flow_pyr[l], s.flow_in[l], fw, fh); },
      [&] {
        bilateral_refine_flow(s.est.search, s.est.d_flow_pyr[l], s.est.d_img1_pyr[l],
                              s.est.d_img2_pyr[l], s.est.d_census1_pyr[l], s.est.d_census2_pyr[l],
                              fw, fh, s.img_pitch(l), s.census_pitch(l));
      });
  count_pixels(state, s);
}

// ---------------------------------------------------------------- pyramid and census

// Both frames: the level-0 filter and the two filtered, resized levels.
void BM_pyramids(benchmark::State& state) {
  kernel_setup& s = setup_of(state);
  const pmflow_bench::bench_path path(state, state.range(2));
  if (!path.ok()) return;
  rux_flow_patchmatch_multiscale& e = s.est;
  for (auto _ : state) {
    rux_gauss_filter(e.d_img1_pyr[0], e.d_frame, e.img_pitches[0], e.level_h[0], e.level_w[0],
                     0.5f, 2, &e.gauss_bands);
    rux_build_pyramid(e.d_img1_pyr, e.d_img1_pyr[0], e.d_scratch, e.nr_levels, e.level_h,
                      e.level_w, e.img_pitches, 0.5f, &e.gauss_bands);
    rux_gauss_filter(e.d_img2_pyr[0], e.d_frame, e.img_pitches[0], e.level_h[0], e.level_w[0],
                     0.5f, 2, &e.gauss_bands);
    rux_build_pyramid(e.d_img2_pyr, e.d_img2_pyr[0], e.d_scratch, e.nr_levels, e.level_h,
                      e.level_w, e.img_pitches, 0.5f, &e.gauss_bands);
  }
  count_pixels(state, s);
}

// Census images of both frames at every level.
void BM_census(benchmark::State& state) {
  kernel_setup& s = setup_of(state);
  const pmflow_bench::bench_path path(state, state.range(2));
  if (!path.ok()) return;
  rux_flow_patchmatch_multiscale& e = s.est;
  for (auto _ : state) {
    for (int i = 0; i < e.nr_levels; ++i) {
      census_transform3x3(e.d_census1_pyr[i], e.d_census2_pyr[i], e.d_img1_pyr[i], e.d_img2_pyr[i],
                          e.level_w[i], e.level_h[i], e.img_pitches[i], e.census_pitches[i],
                          &e.census_scratch);
    }
  }
  count_pixels(state, s);
}

void sizes_paths_and_levels(benchmark::internal::Benchmark* b) {
  for (const auto& size : kFrameSizes) {
    for (int level : {1, 0}) {
      b->Args({size.first, size.second, pmflow_bench::best_path_arg(), level});
      if (size.first == 1024) {
        for (int p = 0; p < pmflow_bench::best_path_arg(); ++p) {
          b->Args({size.first, size.second, p, level});
        }
      }
    }
  }
  b->ArgNames({"w", "h", "path", "level"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_cost_field)->Apply(sizes_and_paths);
BENCHMARK(BM_propagate_segments)->Apply(sizes_and_paths);
BENCHMARK(BM_random_search)->Apply(sizes_and_paths);
BENCHMARK(BM_bilateral_refine_flow)->Apply(sizes_paths_and_levels);
BENCHMARK(BM_pyramids)->Apply(sizes_and_paths);
BENCHMARK(BM_census)->Apply(sizes_and_paths);
