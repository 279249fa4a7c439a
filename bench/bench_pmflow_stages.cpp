// Speed of each stage of the estimator and of the whole estimation, on
// generated frame pairs of three common sizes (Middlebury 584 x 388, Sintel
// 1024 x 436, KITTI 1242 x 375).  The stages are the estimator's own stage
// methods, the ones compute_flow runs; the kernels inside them are timed
// one by one in bench_search_kernels.cpp and bench_refine_kernels.cpp.
//
// What is timed and what is not:
// - Frames are generated, and the estimator is created and init()-ed (every
//   host and device buffer allocated), once per frame size, outside the
//   timed loops.  No allocation happens inside a timed part.
// - Each stage's input is the one it has inside compute_flow, kept while
//   running the stages once in compute_flow's order, and restored before
//   every iteration by a device copy made with the timer paused.
// - The kernels run on every worker thread, so times are wall-clock
//   (UseRealTime), not the CPU time of the calling thread.
// - Items processed are full-frame pixels (w * h) per iteration for every
//   stage, also for those that run at a coarser level, so the rates of
//   different stages add up like their times.
#include <benchmark/benchmark.h>

#include <vector>

#include "basic/rux_alloc.h"
#include "basic/rux_basic_cuda.h"
#include "basic/rux_simd.h"
#include "bench_support.h"
#include "rux_flow_patchmatch_cuda/rux_flow_patchmatch_multiscale.h"
#include "rux_flow_patchmatch_cuda/rux_pmflow_kernel.h"

namespace {

using pmflow_bench::count_pixels;
using pmflow_bench::device_copy_of;
using pmflow_bench::kFrameSizes;
using pmflow_bench::restore;
using pmflow_bench::time_in_place;

constexpr int kSearchLevel = 2;  // the coarsest of the estimator's three levels

// Device copies of each stage's input, as compute_flow hands it on.
struct stage_inputs {
  short2* nnf_searched = nullptr;  // level 2, after search_coarsest
  float* cost_searched = nullptr;
  float2* flow_coarser[kSearchLevel] = {nullptr, nullptr};  // level i + 1, before refine_level(i)
  float2* flow_refined[kSearchLevel] = {nullptr, nullptr};  // level i, before smooth_level(i)
};

// One frame size: the pair, the estimator (init once) and the stage inputs.
struct size_setup : pmflow_bench::sample_estimator {
  float** u = nullptr;
  float** v = nullptr;
  stage_inputs in;

  size_setup(int w_, int h_);
  ~size_setup();
  size_setup(const size_setup&) = delete;
  size_setup& operator=(const size_setup&) = delete;

  int lw(int level) const { return est.level_w[level]; }
  int lh(int level) const { return est.level_h[level]; }
};

size_setup::size_setup(int w_, int h_) : sample_estimator(w_, h_) {
  u = rux_alloc_2<float>(h, w);
  v = rux_alloc_2<float>(h, w);

  // compute_flow's stages in its order, keeping each stage's input.
  const int s = kSearchLevel;
  est.search_coarsest();
  in.nnf_searched = device_copy_of(est.d_nnf, lw(s), lh(s));
  in.cost_searched = device_copy_of(est.d_cost, lw(s), lh(s));
  est.clean_coarsest();
  for (int i = s - 1; i >= 0; --i) {
    in.flow_coarser[i] = device_copy_of(est.d_flow_pyr[i + 1], lw(i + 1), lh(i + 1));
    est.refine_level(i);
    in.flow_refined[i] = device_copy_of(est.d_flow_pyr[i], lw(i), lh(i));
    est.smooth_level(i);
  }
}

size_setup::~size_setup() {
  rux_cuda_free(in.nnf_searched);
  rux_cuda_free(in.cost_searched);
  for (float2*& f : in.flow_coarser) rux_cuda_free(f);
  for (float2*& f : in.flow_refined) rux_cuda_free(f);
  rux_free_2(u);
  rux_free_2(v);
}

// Made on first use by a benchmark of that size and kept for the rest of the
// run.
size_setup& setup_of(const benchmark::State& state) {
  return pmflow_bench::kept_setup<size_setup>(static_cast<int>(state.range(0)),
                                              static_cast<int>(state.range(1)));
}

// ---------------------------------------------------------------- stages

// Upload, both image pyramids and the census images of every level.
void BM_set_images(benchmark::State& state) {
  size_setup& s = setup_of(state);
  for (auto _ : state) s.est.set_images(s.img1, s.img2);
  count_pixels(state, s);
}

// The same work for one frame of a sequence (prepare into levels of its
// own): a pair of prepared frames costs one of these per new frame instead
// of one BM_set_images per pair.
void BM_prepare_frame(benchmark::State& state) {
  size_setup& s = setup_of(state);
  rux_frame_levels levels;
  s.est.alloc_levels(levels);
  rux_frame f;
  f.data = s.img1[0][0];
  f.stride = static_cast<std::ptrdiff_t>(s.w) * 3;
  for (auto _ : state) s.est.prepare(f, levels);
  s.est.free_levels(levels);
  count_pixels(state, s);
}

// The PatchMatch search at level 2 (random start, propagation, random
// search); range(2) is the code path.
void BM_run_patchmatch(benchmark::State& state) {
  size_setup& s = setup_of(state);
  const pmflow_bench::bench_path path(state, state.range(2));
  if (!path.ok()) return;
  for (auto _ : state) s.est.search_coarsest();
  count_pixels(state, s);
}

// Outlier removal, weighted median and hole filling of the searched field,
// and its conversion to flow.
void BM_clean_coarsest(benchmark::State& state) {
  size_setup& s = setup_of(state);
  const int l = kSearchLevel;
  time_in_place(
      state,
      [&] {
        restore(s.est.d_nnf, s.in.nnf_searched, s.lw(l), s.lh(l));
        restore(s.est.d_cost, s.in.cost_searched, s.lw(l), s.lh(l));
      },
      [&] { s.est.clean_coarsest(); });
  count_pixels(state, s);
}

// Upsampling of the flow of level range(2) + 1 and its re-anchoring at
// level range(2) (1 or 0); range(3) is the code path.
void BM_refine_level(benchmark::State& state) {
  size_setup& s = setup_of(state);
  const int l = static_cast<int>(state.range(2));
  const pmflow_bench::bench_path path(state, state.range(3));
  if (!path.ok()) return;
  time_in_place(
      state,
      [&] { restore(s.est.d_flow_pyr[l + 1], s.in.flow_coarser[l], s.lw(l + 1), s.lh(l + 1)); },
      [&] { s.est.refine_level(l); });
  count_pixels(state, s);
}

// One pass of the joint-bilateral flow filter at level range(2) (1 or 0;
// compute_flow runs it twice at level 0); range(3) is the code path.
void BM_smooth_level(benchmark::State& state) {
  size_setup& s = setup_of(state);
  const int l = static_cast<int>(state.range(2));
  const pmflow_bench::bench_path path(state, state.range(3));
  if (!path.ok()) return;
  time_in_place(
      state, [&] { restore(s.est.d_flow_pyr[l], s.in.flow_refined[l], s.lw(l), s.lh(l)); },
      [&] { s.est.smooth_level(l); });
  count_pixels(state, s);
}

// What pmflow's KWPF time covers: set_images and compute_flow; range(2) is
// the code path (bench/run_simd_table.sh compares them).
void BM_whole_estimation(benchmark::State& state) {
  size_setup& s = setup_of(state);
  const pmflow_bench::bench_path path(state, state.range(2));
  if (!path.ok()) return;
  for (auto _ : state) {
    s.est.set_images(s.img1, s.img2);
    s.est.compute_flow(s.u, s.v);
    benchmark::DoNotOptimize(s.u[0][0]);
  }
  count_pixels(state, s);
}

// The cost output of compute_with_cost at 1024 x 436: range(2) = 0 the
// estimation alone (set_images, estimate), 1 the same with the cost of the
// kept level-0 matches, on the best path; compare the two rows.  The CPU
// column is the whole process's (every worker thread), the work done, which
// a machine shared with other jobs disturbs less than the wall time.
void BM_estimate_with_cost(benchmark::State& state) {
  size_setup& s = setup_of(state);
  std::vector<float> cost(static_cast<size_t>(s.w) * s.h);
  float* out = state.range(2) != 0 ? cost.data() : nullptr;
  // The cost buffers are allocated on the first call: not timed.
  if (out != nullptr) s.est.estimate(out);
  for (auto _ : state) {
    s.est.set_images(s.img1, s.img2);
    s.est.estimate(out);
    benchmark::DoNotOptimize(s.est.flow());
  }
  count_pixels(state, s);
}

// Only the cost stage (refined_cost after refine_level(0)), range(2) the
// code path.
void BM_refined_cost(benchmark::State& state) {
  size_setup& s = setup_of(state);
  const pmflow_bench::bench_path path(state, state.range(2));
  if (!path.ok()) return;
  std::vector<float> cost(static_cast<size_t>(s.w) * s.h);
  // The stage reads the refined level-0 flow only; its buffers are
  // allocated by the first call.
  restore(s.est.d_flow_pyr[0], s.in.flow_refined[0], s.lw(0), s.lh(0));
  s.est.refined_cost(cost.data());
  for (auto _ : state) {
    s.est.refined_cost(cost.data());
    benchmark::DoNotOptimize(cost[0]);
  }
  count_pixels(state, s);
}

// Frame sizes: width, height.
void frame_sizes(benchmark::internal::Benchmark* b) {
  for (const auto& size : kFrameSizes) {
    b->Args({size.first, size.second});
  }
  b->ArgNames({"w", "h"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

// Frame sizes times the two levels below the search, on the best path;
// 1024 x 436 also on each other path (as pmflow_bench::sizes_and_paths).
void frame_sizes_levels_and_paths(benchmark::internal::Benchmark* b) {
  const int best = pmflow_bench::best_path_arg();
  for (const auto& size : kFrameSizes) {
    for (int level : {1, 0}) {
      b->Args({size.first, size.second, level, best});
      if (size.first == 1024) {
        for (int p = 0; p < best; ++p) b->Args({size.first, size.second, level, p});
      }
    }
  }
  b->ArgNames({"w", "h", "level", "path"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_set_images)->Apply(frame_sizes);
BENCHMARK(BM_prepare_frame)->Apply(frame_sizes);
BENCHMARK(BM_run_patchmatch)->Apply(pmflow_bench::sizes_and_paths);
BENCHMARK(BM_clean_coarsest)->Apply(frame_sizes);
BENCHMARK(BM_refine_level)->Apply(frame_sizes_levels_and_paths);
BENCHMARK(BM_smooth_level)->Apply(frame_sizes_levels_and_paths);
BENCHMARK(BM_whole_estimation)->Apply(pmflow_bench::sizes_and_paths);
BENCHMARK(BM_estimate_with_cost)
    ->Args({1024, 436, 0})
    ->Args({1024, 436, 1})
    ->ArgNames({"w", "h", "cost"})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_refined_cost)->Apply(pmflow_bench::sizes_and_paths)->MeasureProcessCPUTime();
