// The variational refinement of include/pmflow/stages.h: checks the
// caller's arguments, then runs the kernels of
// rux_flow_patchmatch_cuda/rux_pmflow_variational with the caller's thread
// count (set for the calling thread alone, as the estimator does).
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "basic/rux_alloc.h"
#include "basic/rux_cuda_runtime.h"
#include "pmflow/stages.h"
#include "pmflow_views.h"
#include "rux_flow_patchmatch_cuda/rux_pmflow_variational.h"

namespace pmflow {
namespace {

// Prefix for every message that refuse throws.
const char* const kWhat = "pmflow: refine_variational: ";

using views::frame_of;
using views::size_text;

[[noreturn]] void refuse(const std::string& message) {
  throw std::invalid_argument(kWhat + message);
}

// Layout is checked before size, so a null view is reported as such instead of by its dimensions.
void check_frame(const image_view& f, const char* name) {
  const std::string problem = views::layout_problem(f, name);
  if (!problem.empty()) refuse(problem);
  if (f.width < 1 || f.height < 1 || f.width > max_side || f.height > max_side) {
    refuse(std::string(name) + " is " + size_text(f.width, f.height) + "; sides of 1 to " +
           std::to_string(max_side) + " pixels are accepted");
  }
}

void check_count(int value, int low, int high, const char* name) {
  if (value < low || value > high) {
    refuse(std::string("options.") + name + " must be " + std::to_string(low) + " to " +
           std::to_string(high) + "; got " + std::to_string(value));
  }
}

void check_weight(float value, bool zero_allowed, const char* name) {
  // The negated test also rejects NaN, because every comparison with NaN is false.
  if (!(std::isfinite(value) && (zero_allowed ? value >= 0.0f : value > 0.0f))) {
    refuse(std::string("options.") + name + " must be finite and " +
           (zero_allowed ? ">= 0" : "> 0") + "; got " + std::to_string(value));
  }
}


}  // namespace

void refine_variational(const image_view& frame1, const image_view& frame2, float* flow,
                        const refine_options& options) {
  check_frame(frame1, "frame 1");
  check_frame(frame2, "frame 2");
  // The kernel receives frame 1's width and height for both frames, so the two sizes must match.
  if (frame2.width != frame1.width || frame2.height != frame1.height) {
    refuse("frame 2 is " + size_text(frame2.width, frame2.height) + ", frame 1 is " +
           size_text(frame1.width, frame1.height));
  }
  if (flow == nullptr) refuse("the flow is null");
  check_count(options.outer_iterations, 0, 100, "outer_iterations");
  check_count(options.inner_iterations, 1, 100, "inner_iterations");
  check_weight(options.smoothness, false, "smoothness");
  check_weight(options.brightness, true, "brightness");
  check_weight(options.gradient, true, "gradient");
  // Written as a negated range test so that a NaN omega is refused.
  if (!(options.omega > 0.0f && options.omega < 2.0f)) {
    refuse("options.omega must be above 0 and below 2; got " + std::to_string(options.omega));
  }
  if (options.threads < 0) {
    refuse("options.threads must be 0 (all cores) or more; got " +
           std::to_string(options.threads));
  }
  // With zero outer iterations the call returns after all checks, so bad arguments still throw and
  // no kernel state is built.
  if (options.outer_iterations == 0) return;

  rux_variational_params params;
  params.outer_iterations = options.outer_iterations;
  params.inner_iterations = options.inner_iterations;
  params.alpha = options.smoothness;
  params.delta = options.brightness;
  params.gamma = options.gradient;
  params.omega = options.omega;
  const rux_host::failures_throw throwing;
  // Both objects are declared before context, so they are destroyed after it and cover the whole
  // refinement call.
  const rux_runtime::scoped_threads threads(options.threads);
  rux_variational_context context;
  rux_variational_refine(context, frame_of(frame1), frame_of(frame2), frame1.width,
                         frame1.height, flow, params);
}

}  // namespace pmflow
