// Speed of each stage of the estimator and of the whole estimation, on
// generated frame pairs of three common sizes (Middlebury 584 x 388, Sintel
// 1024 x 436, KITTI 1242 x 375).
//
// What is timed and what is not:
// - Frames are generated, and the estimator is created and init()-ed (every
//   host and device buffer allocated), once per frame size, outside the
//   timed loops.  No allocation happens inside a timed part.
// - A stage that updates its field in place gets its input restored before
//   every iteration, by a device copy made with the timer paused, so each
//   iteration does the same work as the stage does inside compute_flow.
// - The kernels run on every worker thread, so times are wall-clock
//   (UseRealTime), not the CPU time of the calling thread.
// - Items processed are full-frame pixels (w * h) per iteration for every
//   stage, also for those that run at a coarser level, so the rates of
//   different stages add up like their times.
#include <benchmark/benchmark.h>

#include <utility>

#include "basic/rux_alloc.h"
#include "basic/rux_basic_cuda.h"
#include "basic/rux_image_kernels.h"
#include "bench_support.h"
#include "rux_flow_patchmatch_cuda/rux_flow_patchmatch_multiscale.h"
#include "rux_flow_patchmatch_cuda/rux_pmflow_kernel.h"
#include "rux_flow_patchmatch_cuda/rux_pmflow_refine_kernel.h"

namespace {

using pmflow_bench::count_pixels;
using pmflow_bench::device_copy_of;
using pmflow_bench::kFrameSizes;
using pmflow_bench::restore;

constexpr int kSearchLevel = 2;  // the coarsest of the estimator's three levels

// Device copies of the input of each stage, taken while running the pipeline
// once in the order compute_flow runs it.
struct stage_inputs {
  short2* nnf_searched = nullptr;  // level 2, after run_patchmatch
  float* cost_searched = nullptr;
  short2* nnf_cleaned = nullptr;   // after outlier_removal
  float* cost_cleaned = nullptr;
  short2* nnf_median = nullptr;    // after weighted_median_filtering
  float* cost_median = nullptr;
  float2* flow_upsampled[kSearchLevel] = {nullptr, nullptr};  // level i, before refinement
  float2* flow_refined0 = nullptr;  // level 0, after refinement, before smoothing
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

  int w2() const { return est.level_w[kSearchLevel]; }
  int h2() const { return est.level_h[kSearchLevel]; }
  unsigned field_pitch2() const { return static_cast<unsigned>(w2()) * 4u; }  // bytes
  unsigned img_pitch(int level) const { return static_cast<unsigned>(est.img_pitches[level]); }
  unsigned census_pitch(int level) const {
    return static_cast<unsigned>(est.census_pitches[level]);
  }
  unsigned flow_pitch(int level) const { return static_cast<unsigned>(est.level_w[level]) * 8u; }
};

size_setup::size_setup(int w_, int h_) : sample_estimator(w_, h_) {
  u = rux_alloc_2<float>(h, w);
  v = rux_alloc_2<float>(h, w);

  // The pipeline of compute_flow, step by step, keeping each stage's input.
  const int s = kSearchLevel;
  const unsigned p4 = field_pitch2();
  run_patchmatch(est.d_nnf, est.d_cost, est.d_img1_pyr[s], est.d_img2_pyr[s],
                 est.d_census1_pyr[s], est.d_census2_pyr[s], w2(), h2(), img_pitch(s), p4, p4,
                 census_pitch(s));
  in.nnf_searched = device_copy_of(est.d_nnf, w2(), h2());
  in.cost_searched = device_copy_of(est.d_cost, w2(), h2());
  outlier_removal(est.d_nnf, est.d_cost, w2(), h2(), p4, p4, est.d_nnf_before);
  in.nnf_cleaned = device_copy_of(est.d_nnf, w2(), h2());
  in.cost_cleaned = device_copy_of(est.d_cost, w2(), h2());
  weighted_median_filtering(est.d_nnf, est.d_cost, est.d_img1_pyr[s], w2(), h2(), img_pitch(s), p4,
                            p4, 1, false, est.d_nnf_before);
  in.nnf_median = device_copy_of(est.d_nnf, w2(), h2());
  in.cost_median = device_copy_of(est.d_cost, w2(), h2());
  fill_holes(est.d_nnf, est.d_cost, est.d_img1_pyr[s], w2(), h2(), img_pitch(s), p4, p4,
             est.d_nnf_before);
  convert_nnf_to_flow(est.d_flow_pyr[s], est.d_nnf, w2(), h2(), p4, flow_pitch(s));
  for (int i = s - 1; i >= 0; --i) {
    const int lw = est.level_w[i];
    const int lh = est.level_h[i];
    rux_bilinear_resize(est.d_flow_pyr[i], lh, lw, est.d_flow_pyr[i + 1], est.level_h[i + 1],
                        est.level_w[i + 1], 2.0f);
    rux_multiply_scalar(est.d_flow_pyr[i], est.d_flow_pyr[i], 2.0f, lh, lw);
    in.flow_upsampled[i] = device_copy_of(est.d_flow_pyr[i], lw, lh);
    bilateral_refine_flow(est.d_flow_pyr[i], est.d_img1_pyr[i], est.d_img2_pyr[i],
                          est.d_census1_pyr[i], est.d_census2_pyr[i], lw, lh, img_pitch(i),
                          census_pitch(i));
    if (i == 0) in.flow_refined0 = device_copy_of(est.d_flow_pyr[0], lw, lh);
    flow_bilateral_filtering(est.d_flow_pyr[i], est.d_img1_pyr[i], lw, lh, img_pitch(i),
                             flow_pitch(i), est.d_flow_before);
  }
}

size_setup::~size_setup() {
  rux_cuda_free(in.nnf_searched);
  rux_cuda_free(in.cost_searched);
  rux_cuda_free(in.nnf_cleaned);
  rux_cuda_free(in.cost_cleaned);
  rux_cuda_free(in.nnf_median);
  rux_cuda_free(in.cost_median);
  for (float2*& f : in.flow_upsampled) rux_cuda_free(f);
  rux_cuda_free(in.flow_refined0);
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

// The PatchMatch search at level 2 (random start, propagation, random search).
void BM_run_patchmatch(benchmark::State& state) {
  size_setup& s = setup_of(state);
  const int l = kSearchLevel;
  const unsigned p4 = s.field_pitch2();
  for (auto _ : state) {
    run_patchmatch(s.est.d_nnf, s.est.d_cost, s.est.d_img1_pyr[l], s.est.d_img2_pyr[l],
                   s.est.d_census1_pyr[l], s.est.d_census2_pyr[l], s.w2(), s.h2(),
                   s.img_pitch(l), p4, p4, s.census_pitch(l));
  }
  count_pixels(state, s);
}

void BM_outlier_removal(benchmark::State& state) {
  size_setup& s = setup_of(state);
  const unsigned p4 = s.field_pitch2();
  for (auto _ : state) {
    state.PauseTiming();
    restore(s.est.d_nnf, s.in.nnf_searched, s.w2(), s.h2());
    restore(s.est.d_cost, s.in.cost_searched, s.w2(), s.h2());
    state.ResumeTiming();
    outlier_removal(s.est.d_nnf, s.est.d_cost, s.w2(), s.h2(), p4, p4, s.est.d_nnf_before);
  }
  count_pixels(state, s);
}

void BM_weighted_median(benchmark::State& state) {
  size_setup& s = setup_of(state);
  const int l = kSearchLevel;
  const unsigned p4 = s.field_pitch2();
  for (auto _ : state) {
    state.PauseTiming();
    restore(s.est.d_nnf, s.in.nnf_cleaned, s.w2(), s.h2());
    restore(s.est.d_cost, s.in.cost_cleaned, s.w2(), s.h2());
    state.ResumeTiming();
    weighted_median_filtering(s.est.d_nnf, s.est.d_cost, s.est.d_img1_pyr[l], s.w2(), s.h2(),
                              s.img_pitch(l), p4, p4, 1, false, s.est.d_nnf_before);
  }
  count_pixels(state, s);
}

void BM_fill_holes(benchmark::State& state) {
  size_setup& s = setup_of(state);
  const int l = kSearchLevel;
  const unsigned p4 = s.field_pitch2();
  for (auto _ : state) {
    state.PauseTiming();
    restore(s.est.d_nnf, s.in.nnf_median, s.w2(), s.h2());
    restore(s.est.d_cost, s.in.cost_median, s.w2(), s.h2());
    state.ResumeTiming();
    fill_holes(s.est.d_nnf, s.est.d_cost, s.est.d_img1_pyr[l], s.w2(), s.h2(), s.img_pitch(l), p4,
               p4, s.est.d_nnf_before);
  }
  count_pixels(state, s);
}

// Re-anchoring of the upsampled flow at level range(2) (1 or 0).
void BM_bilateral_refine_flow(benchmark::State& state) {
  size_setup& s = setup_of(state);
  const int l = static_cast<int>(state.range(2));
  const int lw = s.est.level_w[l];
  const int lh = s.est.level_h[l];
  for (auto _ : state) {
    state.PauseTiming();
    restore(s.est.d_flow_pyr[l], s.in.flow_upsampled[l], lw, lh);
    state.ResumeTiming();
    bilateral_refine_flow(s.est.d_flow_pyr[l], s.est.d_img1_pyr[l], s.est.d_img2_pyr[l],
                          s.est.d_census1_pyr[l], s.est.d_census2_pyr[l], lw, lh, s.img_pitch(l),
                          s.census_pitch(l));
  }
  count_pixels(state, s);
}

// One pass of the joint-bilateral flow filter at full resolution.
void BM_flow_bilateral_filter_level0(benchmark::State& state) {
  size_setup& s = setup_of(state);
  for (auto _ : state) {
    state.PauseTiming();
    restore(s.est.d_flow_pyr[0], s.in.flow_refined0, s.w, s.h);
    state.ResumeTiming();
    flow_bilateral_filtering(s.est.d_flow_pyr[0], s.est.d_img1_pyr[0], s.w, s.h, s.img_pitch(0),
                             s.flow_pitch(0), s.est.d_flow_before);
  }
  count_pixels(state, s);
}

// What pmflow's KWPF time covers: set_images and compute_flow.
void BM_whole_estimation(benchmark::State& state) {
  size_setup& s = setup_of(state);
  for (auto _ : state) {
    s.est.set_images(s.img1, s.img2);
    s.est.compute_flow(s.u, s.v);
    benchmark::DoNotOptimize(s.u[0][0]);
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

// Frame sizes times the two refined levels.
void frame_sizes_and_levels(benchmark::internal::Benchmark* b) {
  for (const auto& size : kFrameSizes) {
    for (int level : {1, 0}) b->Args({size.first, size.second, level});
  }
  b->ArgNames({"w", "h", "level"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_set_images)->Apply(frame_sizes);
BENCHMARK(BM_run_patchmatch)->Apply(frame_sizes);
BENCHMARK(BM_outlier_removal)->Apply(frame_sizes);
BENCHMARK(BM_weighted_median)->Apply(frame_sizes);
BENCHMARK(BM_fill_holes)->Apply(frame_sizes);
BENCHMARK(BM_bilateral_refine_flow)->Apply(frame_sizes_and_levels);
BENCHMARK(BM_flow_bilateral_filter_level0)->Apply(frame_sizes);
BENCHMARK(BM_whole_estimation)->Apply(frame_sizes);
