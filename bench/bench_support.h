// Helpers shared by the benchmarks: the frame sizes they run, a generated
// frame pair with an estimator set up for it, device copies to restore the
// input of an in-place kernel and the timed loop that restores it, setups
// kept for the whole run, and the pixel count every benchmark reports.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "basic/rux_basic_cuda.h"
#include "basic/rux_simd.h"
#include "rux_flow_patchmatch_cuda/rux_flow_patchmatch_multiscale.h"
#include "rux_sample_pair.h"

namespace pmflow_bench {

// Frame sizes (width, height): Middlebury 584 x 388, Sintel 1024 x 436,
// KITTI 1242 x 375.
inline constexpr std::pair<int, int> kFrameSizes[] = {{584, 388}, {1024, 436}, {1242, 375}};

// The generated pair of w x h with the default motion of rux_sample_options.
rux_sample_pair sample_pair(int w, int h);

// A generated pair of w x h, its frames as the h x w x 3 host arrays
// set_images reads, and an estimator init()-ed for that size with the pair's
// images set.  Frees everything when destroyed.
struct sample_estimator {
  int w = 0;
  int h = 0;
  rux_sample_pair pair;
  unsigned char*** img1 = nullptr;
  unsigned char*** img2 = nullptr;
  rux_flow_patchmatch_multiscale est;

  sample_estimator(int w_, int h_);
  ~sample_estimator();
  sample_estimator(const sample_estimator&) = delete;
  sample_estimator& operator=(const sample_estimator&) = delete;
};

// A new device buffer of w x h elements holding a copy of src.
template <class T>
T* device_copy_of(const T* src, int w, int h) {
  T* dst = rux_cuda_malloc<T>(w, h);
  CHECK_CUDA(cudaMemcpy(dst, src, sizeof(T) * w * h, cudaMemcpyDeviceToDevice));
  return dst;
}

// Puts the w x h elements of src (a device_copy_of) back into dst.
template <class T>
void restore(T* dst, const T* src, int w, int h) {
  CHECK_CUDA(cudaMemcpy(dst, src, sizeof(T) * w * h, cudaMemcpyDeviceToDevice));
}

// The timed loop of a stage that updates its input in place: before every
// iteration restore_input() puts the input back with the timer paused, so
// each iteration does the same work; then run() is timed.
template <class Restore, class Run>
void time_in_place(benchmark::State& state, Restore restore_input, Run run) {
  for (auto _ : state) {
    state.PauseTiming();
    restore_input();
    state.ResumeTiming();
    run();
  }
}

// The Setup(w, h) of that size, made on first use and kept for the rest of
// the run.  Deliberately never destroyed: the device runtime's own
// bookkeeping may already be gone when static objects are torn down at exit,
// and the process is ending anyway.
template <class Setup>
Setup& kept_setup(int w, int h) {
  static auto* setups = new std::map<std::pair<int, int>, std::unique_ptr<Setup>>;
  std::unique_ptr<Setup>& slot = (*setups)[{w, h}];
  if (!slot) slot = std::make_unique<Setup>(w, h);
  return *slot;
}

// Code paths in benchmark arguments: the index of the path in
// rux_simd::built_paths() (0: the plain kernels, the last: the best).
int best_path_arg();

// The code path of argument `arg` for the object's lifetime, named in the
// benchmark's label; a path this CPU cannot run skips the benchmark (then
// ok() is false and the benchmark returns at once).
class bench_path {
 public:
  bench_path(benchmark::State& state, int64_t arg);
  bool ok() const { return guard_.has_value(); }

 private:
  std::optional<rux_simd::scoped_path> guard_;
};

// Arguments (w, h, path) of a benchmark run on every path: every frame size
// on the best path, 1024 x 436 also on each other one, so the ratios are
// measured in one run.
void sizes_and_paths(benchmark::internal::Benchmark* b);

// Items processed: w * h pixels per iteration.
void count_pixels(benchmark::State& state, int w, int h);
// The full-frame pixels of the setup's pair per iteration.
void count_pixels(benchmark::State& state, const sample_estimator& s);

}  // namespace pmflow_bench
