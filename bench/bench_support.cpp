#include "bench_support.h"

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
  est.init(h, w);
  est.set_images(img1, img2);
}

sample_estimator::~sample_estimator() {
  est.release();
  rux_free_3(img1);
  rux_free_3(img2);
}

void sizes_and_paths(benchmark::internal::Benchmark* b) {
  for (const auto& size : kFrameSizes) {
    b->Args({size.first, size.second, 1});
    if (size.first == 1024) b->Args({size.first, size.second, 0});
  }
  b->ArgNames({"w", "h", "vec"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

void count_pixels(benchmark::State& state, int w, int h) {
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(w) * h);
}

void count_pixels(benchmark::State& state, const sample_estimator& s) {
  count_pixels(state, s.w, s.h);
}

}  // namespace pmflow_bench
