/*
 * Checks and converts the caller's frame views. layout_problem tests null data first, then the
 * channel count, then the row stride, and reports the first of these that fails. frame_of copies a
 * view's data, stride, channels and order into the kernels' rux_frame; width and height are not
 * copied, so the caller passes them to the kernels separately.
 */
#include "pmflow_views.h"

#include <cstddef>

namespace pmflow {
namespace views {

std::string size_text(int w, int h) { return std::to_string(w) + " x " + std::to_string(h); }

std::string layout_problem(const image_view& f, const std::string& name) {
  if (f.data == nullptr) return name + " has no pixels (null data)";
  if (f.channels != 1 && f.channels != 3 && f.channels != 4) {
    return name + " has " + std::to_string(f.channels) + " channels; 1 (grey), 3 or 4 are accepted";
  }
  const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(f.width) * f.channels;
  if (f.stride < row) {
    return name + " has rows " + std::to_string(f.stride) + " bytes apart, less than a row of " +
           std::to_string(row) + " bytes";
  }
  return "";
}

rux_frame frame_of(const image_view& f) {
  rux_frame r;
  r.data = f.data;
  r.stride = f.stride;
  r.channels = f.channels;
  // Only channel_order::bgr sets the flag; every other order reaches the kernels as not BGR.
  r.bgr = f.order == channel_order::bgr;
  return r;
}

}  // namespace views
}  // namespace pmflow
