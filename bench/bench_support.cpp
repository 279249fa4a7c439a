/*
 * Builds the shared benchmark helpers. sample_pair generates a frame pair, and sample_estimator
 * copies its frames into host arrays before init and set_images. bench_path turns a benchmark's
 * path argument into a scoped code path, or skips the benchmark. sizes_and_paths registers the
 * argument sets, and count_pixels reports the items processed.
 */
#include "bench_support.h"

#include <string>
#include <vector>

#include <algorithm>

#include "basic/rux_alloc.h"

namespace pmflow_bench {

rux_sample_pair sample_pair(int w, int h) {
  rux_sample_options options;
  options.w = w;
  options.h = h;
  return rux_make_sample_pair(options);
}

sample_estimator::sample_estimator(int w_, int h_) : w(w_), h(h_), pair(sample_pair(w_, h_)) {
  img1 = rux_alloc_3<unsigned char>(h, w, 3);
  img2 = rux_alloc_3<unsigned char>(h, w, 3);
  std::copy(pair.frame1.begin(), pair.frame1.end(), img1[0][0]);
  std::copy(pair.frame2.begin(), pair.frame2.end(), img2[0][0]);
  // init takes height before width, matching the h x w x 3 host arrays.
  est.init(h, w);
  est.set_images(img1, img2);
}

sample_estimator::~sample_estimator() {
  est.release();
  rux_free_3(img1);
  rux_free_3(img2);
}

// With three built paths (scalar and two vector targets), the best argument is 2.
int best_path_arg() { return static_cast<int>(rux_simd::built_paths().size()) - 1; }

bench_path::bench_path(benchmark::State& state, int64_t arg) {
  const std::vector<rux_simd::path> built = rux_simd::built_paths();
  // at() throws on an argument outside the built paths, instead of reading past the end.
  const rux_simd::path p = built.at(static_cast<size_t>(arg));
  for (const rux_simd::path r : rux_simd::runnable_paths()) {
    // The guard is set only when the runnable paths include the built path, and it keeps that path
    // in effect while this object lives.
    if (r == p) guard_.emplace(p);
  }
  if (guard_) {
    state.SetLabel(rux_simd::path_name(p));
  } else {
    state.SkipWithError((std::string("this CPU cannot run the ") + rux_simd::path_name(p) +
                         " path").c_str());
  }
}

void sizes_and_paths(benchmark::internal::Benchmark* b) {
  for (const auto& size : kFrameSizes) {
    b->Args({size.first, size.second, best_path_arg()});
    if (size.first == 1024) {
      // Sintel gets the lower indices too, for example 0 and 1 when the best is 2.
      for (int p = 0; p < best_path_arg(); ++p) b->Args({size.first, size.second, p});
    }
  }
  b->ArgNames({"w", "h", "path"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

void count_pixels(benchmark::State& state, int w, int h) {
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(w) * h);
}

void count_pixels(benchmark::State& state, const sample_estimator& s) {
  count_pixels(state, s.w, s.h);
}

}  // namespace pmflow_bench
