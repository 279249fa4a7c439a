// Speed of the refinement kernels, each at the pyramid level where the
// estimator runs it, for three common frame sizes (Middlebury 584 x 388,
// Sintel 1024 x 436, KITTI 1242 x 375):
//   - outlier removal, weighted median, hole filling and NNF-to-flow at the
//     coarsest level (frame / 4);
//   - the flow bilateral filter at level 1 (frame / 2) and level 0 (frame).
//
// Inputs are made once per size, outside the timed loops: image 1 of the
// level is a procedural textured frame with a moving layer (rux_sample_pair),
// the NNF is its true motion rounded to whole pixels with jitter, outliers
// and holes, the flow is the rounded true motion with a few invalid values.
// The in-place stages get their input restored before every iteration with
// the timer paused, so every iteration does the same work.
//
// Times are wall-clock (UseRealTime): the kernels run on all worker threads.
// Items processed are the pixels of the level the stage runs on (w * h of
// that level).
//
// The last argument is the code path (pmflow_bench::bench_path), so one run
// shows the paths side by side; every size runs the best path, the Sintel
// size also the others.  The label names the path.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

#include "basic/rux_basic_cuda.h"
#include "basic/rux_cuda_runtime.h"
#include "bench_support.h"
#include "rux_flow_patchmatch_cuda/rux_pmflow_markers.h"
#include "rux_flow_patchmatch_cuda/rux_pmflow_refine_kernel.h"
#include "rux_sample_pair.h"

namespace {

using pmflow_bench::device_copy_of;
using pmflow_bench::kFrameSizes;
using pmflow_bench::restore;

// Device buffers of one level and the inputs of every stage there.
struct refine_kernel_level {
  int w = 0;
  int h = 0;
  uchar4* img = nullptr;
  size_t img_pitch = 0;  // bytes
  short2* nnf = nullptr;
  float* cost = nullptr;
  float2* flow = nullptr;
  short2* nnf_before = nullptr;
  float2* flow_before = nullptr;
  // Inputs, restored into nnf / cost / flow before each iteration.
  short2* nnf_searched = nullptr;  // as the search leaves it
  float* cost_searched = nullptr;
  short2* nnf_cleaned = nullptr;   // after outlier removal
  short2* nnf_median = nullptr;    // after the weighted median
  float2* flow_refined = nullptr;  // integer flow with a few invalid values
  rux_refine_scratch scratch;      // the vector paths' host scratch, kept as an estimator keeps it

  refine_kernel_level(int w_, int h_);
  ~refine_kernel_level();
  refine_kernel_level(const refine_kernel_level&) = delete;
  refine_kernel_level& operator=(const refine_kernel_level&) = delete;

  unsigned field_pitch() const { return static_cast<unsigned>(w) * 4u; }
  unsigned flow_pitch() const { return static_cast<unsigned>(w) * 8u; }
  unsigned ipitch() const { return static_cast<unsigned>(img_pitch); }
};

refine_kernel_level::refine_kernel_level(int w_, int h_) : w(w_), h(h_) {
  const rux_sample_pair pair = pmflow_bench::sample_pair(w, h);

  std::vector<uchar4> host_img(static_cast<size_t>(w) * h);
  for (size_t k = 0; k < host_img.size(); ++k) {
    host_img[k] = make_uchar4(pair.frame1[3 * k], pair.frame1[3 * k + 1], pair.frame1[3 * k + 2], 0);
  }
  img = rux_cuda_malloc_pitch<uchar4>(w, h, img_pitch);
  rux_cuda_upload(img, img_pitch, host_img.data(), w, h);

  // NNF: rounded true motion, jittered by a pixel now and then, with 5 %
  // outliers far off and 5 % holes.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<int> jitter(-1, 1);
  std::uniform_int_distribution<int> far(-40, 40);
  std::vector<short2> host_nnf(static_cast<size_t>(w) * h);
  std::vector<float> host_cost(host_nnf.size());
  std::vector<float2> host_flow(host_nnf.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t k = static_cast<size_t>(y) * w + x;
      const int u = static_cast<int>(std::lround(pair.u[k]));
      const int v = static_cast<int>(std::lround(pair.v[k]));
      const int p = percent(rng);
      int ex = x + u, ey = y + v;
      if (p < 5) {
        ex = x + far(rng);
        ey = y + far(rng);
      } else if (p < 30) {
        ex += jitter(rng);
        ey += jitter(rng);
      }
      ex = std::min(std::max(ex, 0), w);
      ey = std::min(std::max(ey, 0), h);
      host_nnf[k] = p >= 95 ? make_short2(NNF_HOLE, NNF_HOLE)
                            : make_short2(static_cast<short>(ex), static_cast<short>(ey));
      host_cost[k] = 0.01f * static_cast<float>(percent(rng));
      host_flow[k] = p < 2 ? make_float2(FLOW_INVALID, FLOW_INVALID)
                           : make_float2(static_cast<float>(u), static_cast<float>(v));
    }
  }
  nnf = rux_cuda_malloc<short2>(w, h);
  cost = rux_cuda_malloc<float>(w, h);
  flow = rux_cuda_malloc<float2>(w, h);
  nnf_before = rux_cuda_malloc<short2>(w, h);
  flow_before = rux_cuda_malloc<float2>(w, h);
  rux_cuda_upload(nnf, field_pitch(), host_nnf.data(), w, h);
  rux_cuda_upload(cost, field_pitch(), host_cost.data(), w, h);
  rux_cuda_upload(flow, flow_pitch(), host_flow.data(), w, h);

  nnf_searched = device_copy_of(nnf, w, h);
  cost_searched = device_copy_of(cost, w, h);
  flow_refined = device_copy_of(flow, w, h);
  outlier_removal(nnf, cost, w, h, field_pitch(), field_pitch(), nnf_before);
  nnf_cleaned = device_copy_of(nnf, w, h);
  weighted_median_filtering(nnf, cost, img, w, h, ipitch(), field_pitch(), field_pitch(), 1,
                            false, nnf_before);
  nnf_median = device_copy_of(nnf, w, h);
}

refine_kernel_level::~refine_kernel_level() {
  for (short2* p : {nnf, nnf_before, nnf_searched, nnf_cleaned, nnf_median}) rux_cuda_free(p);
  for (float* p : {cost, cost_searched}) rux_cuda_free(p);
  for (float2* p : {flow, flow_before, flow_refined}) rux_cuda_free(p);
  rux_cuda_free(img);
}

// One setup per level size (frame size >> level), made on first use and kept
// until the process ends.
refine_kernel_level& level_setup(const benchmark::State& state) {
  const int fw = static_cast<int>(state.range(0));
  const int fh = static_cast<int>(state.range(1));
  const int level = static_cast<int>(state.range(2));
  return pmflow_bench::kept_setup<refine_kernel_level>(fw >> level, fh >> level);
}


void finish(benchmark::State& state, const refine_kernel_level& s) {
  pmflow_bench::count_pixels(state, s.w, s.h);
  state.counters["level_w"] = s.w;
  state.counters["level_h"] = s.h;
}

// The timed loop of the in-place stages: on the path of range(3), run()
// after restore_input() (untimed) in each iteration.
template <class Restore, class Run>
void time_on_path(benchmark::State& state, const refine_kernel_level& s, Restore restore_input,
                  Run run) {
  const pmflow_bench::bench_path path(state, state.range(3));
  if (!path.ok()) return;
  pmflow_bench::time_in_place(state, restore_input, run);
  finish(state, s);
}

void BM_outlier_removal(benchmark::State& state) {
  refine_kernel_level& s = level_setup(state);
  time_on_path(
      state, s,
      [&] {
        restore(s.nnf, s.nnf_searched, s.w, s.h);
        restore(s.cost, s.cost_searched, s.w, s.h);
      },
      [&] {
        outlier_removal(s.nnf, s.cost, s.w, s.h, s.field_pitch(), s.field_pitch(), s.nnf_before,
                        &s.scratch);
      });
}

void BM_weighted_median(benchmark::State& state) {
  refine_kernel_level& s = level_setup(state);
  time_on_path(
      state, s, [&] { restore(s.nnf, s.nnf_cleaned, s.w, s.h); },
      [&] {
        weighted_median_filtering(s.nnf, s.cost, s.img, s.w, s.h, s.ipitch(), s.field_pitch(),
                                  s.field_pitch(), 1, false, s.nnf_before, &s.scratch);
      });
}

void BM_fill_holes(benchmark::State& state) {
  refine_kernel_level& s = level_setup(state);
  time_on_path(
      state, s, [&] { restore(s.nnf, s.nnf_median, s.w, s.h); },
      [&] {
        fill_holes(s.nnf, s.cost, s.img, s.w, s.h, s.ipitch(), s.field_pitch(), s.field_pitch(),
                   s.nnf_before);
      });
}

// Reads nnf_median and writes flow: nothing to restore.
void BM_convert_nnf_to_flow(benchmark::State& state) {
  refine_kernel_level& s = level_setup(state);
  const pmflow_bench::bench_path path(state, state.range(3));
  if (!path.ok()) return;
  for (auto _ : state) {
    convert_nnf_to_flow(s.flow, s.nnf_median, s.w, s.h, s.field_pitch(), s.flow_pitch());
  }
  finish(state, s);
}

void BM_flow_bilateral_filter(benchmark::State& state) {
  refine_kernel_level& s = level_setup(state);
  time_on_path(
      state, s, [&] { restore(s.flow, s.flow_refined, s.w, s.h); },
      [&] {
        flow_bilateral_filtering(s.flow, s.img, s.w, s.h, s.ipitch(), s.flow_pitch(), s.flow_before,
                                 &s.scratch);
      });
}

// (frame width, frame height, level, highest instruction set)
void add_sizes(benchmark::internal::Benchmark* b, std::initializer_list<int> levels) {
  b->ArgNames({"w", "h", "level", "path"});
  const int best = pmflow_bench::best_path_arg();
  for (const auto& wh : kFrameSizes) {
    for (int level : levels) {
      b->Args({wh.first, wh.second, level, best});
      if (wh.first == 1024) {
        for (int p = 0; p < best; ++p) b->Args({wh.first, wh.second, level, p});
      }
    }
  }
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

void coarsest_level(benchmark::internal::Benchmark* b) { add_sizes(b, {2}); }
void finer_levels(benchmark::internal::Benchmark* b) { add_sizes(b, {1, 0}); }

}  // namespace

BENCHMARK(BM_outlier_removal)->Apply(coarsest_level);
BENCHMARK(BM_weighted_median)->Apply(coarsest_level);
BENCHMARK(BM_fill_holes)->Apply(coarsest_level);
BENCHMARK(BM_convert_nnf_to_flow)->Apply(coarsest_level);
BENCHMARK(BM_flow_bilateral_filter)->Apply(finer_levels);
