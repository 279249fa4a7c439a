// The library's own checks and conversions of the caller's frame views,
// shared by the estimator (pmflow.cpp) and the stages (pmflow_stages.cpp,
// pmflow_fill.cpp).  Not installed.
#pragma once

#include <string>

#include "pmflow/pmflow.h"
#include "rux_flow_patchmatch_cuda/rux_flow_patchmatch_multiscale.h"

namespace pmflow {
namespace views {

// "W x H".
std::string size_text(int w, int h);

// Why the view `name` (e.g. "frame 1") cannot be read as a frame, or ""
// when it can: null data, a channel count other than 1, 3 or 4, rows closer
// than a row of pixels.  Sizes are the caller's to check.
std::string layout_problem(const image_view& f, const std::string& name);

// The view as the estimator's kernels read frames.
rux_frame frame_of(const image_view& f);

}  // namespace views
}  // namespace pmflow
