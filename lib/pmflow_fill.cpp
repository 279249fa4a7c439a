// pmflow::fill_edge_aware: checks the caller's arguments and runs the fill
// (rux_flow_patchmatch_cuda/rux_pmflow_fill) with the caller's thread count.
#include <cmath>
#include <stdexcept>
#include <string>

#include "basic/rux_alloc.h"
#include "basic/rux_cuda_runtime.h"
#include "pmflow/stages.h"
#include "pmflow_views.h"
#include "rux_flow_patchmatch_cuda/rux_pmflow_fill.h"

namespace pmflow {
namespace {

// Every argument failure becomes std::invalid_argument with the function's name in front.
[[noreturn]] void refuse(const std::string& why) {
  throw std::invalid_argument("pmflow: fill_edge_aware: " + why);
}

// Both bounds are inclusive.
void check_int(int value, int lo, int hi, const char* name) {
  if (value < lo || value > hi) {
    refuse(std::string("options.") + name + " must be in " + std::to_string(lo) + " .. " +
           std::to_string(hi) + "; got " + std::to_string(value));
  }
}

}  // namespace

// Only a null flow or keep pointer can be refused here; their lengths must match frame 1's width *
// height as the caller supplies them.
void fill_edge_aware(const image_view& frame1, float* flow, const std::uint8_t* keep,
                     const fill_options& options) {
  // layout_problem returns an empty string when frame 1 is usable.
  const std::string problem = views::layout_problem(frame1, "frame 1");
  if (!problem.empty()) refuse(problem);
  if (flow == nullptr) refuse("the flow is null");
  if (keep == nullptr) refuse("the keep mask is null");
  if (frame1.width < 1 || frame1.height < 1 || frame1.width > max_side ||
      frame1.height > max_side) {
    refuse("frame 1 is " + views::size_text(frame1.width, frame1.height) +
           "; each side must be in 1 .. " + std::to_string(max_side));
  }
  check_int(options.grid, 1, 64, "grid");
  check_int(options.neighbours, 1, 256, "neighbours");
  // The negated form also refuses NaN, for which every comparison is false.
  if (!(std::isfinite(options.distance_scale) && options.distance_scale > 0.0f)) {
    refuse("options.distance_scale must be finite and > 0; got " +
           std::to_string(options.distance_scale));
  }
  if (!(std::isfinite(options.edge_weight) && options.edge_weight >= 0.0f &&
        options.edge_weight <= 1e6f)) {
    refuse("options.edge_weight must be in 0 .. 1e6; got " + std::to_string(options.edge_weight));
  }
  if (!(std::isfinite(options.far_distance) && options.far_distance >= 0.0f &&
        options.far_distance <= 1e6f)) {
    refuse("options.far_distance must be in 0 .. 1e6; got " +
           std::to_string(options.far_distance));
  }
  check_int(options.far_radius, 8, 4096, "far_radius");
  // 0 is passed on as the all-cores setting.
  if (options.threads < 0) {
    refuse("options.threads must be 0 (all cores) or more; got " + std::to_string(options.threads));
  }

  rux_fill_frame f;
  f.data = frame1.data;
  f.stride = frame1.stride;
  f.channels = frame1.channels;
  rux_fill_params p;
  p.grid = options.grid;
  p.neighbours = options.neighbours;
  p.distance_scale = options.distance_scale;
  p.edge_weight = options.edge_weight;
  p.affine = options.affine;
  p.far_distance = options.far_distance;
  p.far_radius = options.far_radius;

  // Both objects live for the rest of the function, so their settings cover the
  // rux_fill_edge_aware call and end when it returns or throws.
  const rux_host::failures_throw throwing;
  const rux_runtime::scoped_threads threads(options.threads);
  rux_fill_context ctx;
  // The interleaved u, v floats are handed over as float2 pairs, one per pixel.
  rux_fill_edge_aware(ctx, f, frame1.width, frame1.height, reinterpret_cast<float2*>(flow), keep,
                      p);
}

}  // namespace pmflow
