// The per-pair output files of pmflow_video.  Each writer produces its file
// whole or not at all (rux_output_file) and throws std::runtime_error with
// the file name and the reason on failure.
#pragma once

#include <string>
#include <vector>

namespace pmflow {
namespace video {

// Flow values beyond this (in pixels) mark a pixel without a flow.
constexpr float kUnknownFlow = 1e9f;

// flow: w * h interleaved (u, v).
void write_flo(const std::string& path, const float* flow, int w, int h);
// KITTI: 16-bit r, g, b PNG; r = u * 64 + 2^15, g = v * 64 + 2^15 (clamped
// to 0..65535 and truncated, as the KITTI development kit writes them), b = 1
// where the flow is known, else all three 0: rux_write_kitti_flow_png.
void write_kitti(const std::string& path, const float* flow, int w, int h);
// 8-bit grey PNG of w * h bytes (the consistency mask: 255, 0, 128).
void write_mask_png(const std::string& path, const unsigned char* mask, int w, int h);
// The grey JPEG of one component (0: u, 1: v): each value clipped to
// [-bound, bound] and mapped to round(255 * (value + bound) / (2 * bound));
// a pixel without a flow counts as 0.
void write_component_jpeg(const std::string& path, const float* flow, int w, int h, int component,
                          float bound, int quality);
// The colour preview (8-bit r, g, b PNG) with one fixed scale: a vector of
// length max_flow is fully saturated, longer ones are darkened; a pixel
// without a flow is black.  max_flow 0: the scale is the field's longest
// known vector, the bytes of pmflow's preview of that flow.
void write_preview_png(const std::string& path, const float* flow, int w, int h, float max_flow);

// The preview video: the preview PNGs (all of one size), in order, as one
// H.264 MP4 (libx264, yuv420p, CRF 18; the MPEG-4 Visual (mpeg4) encoder when
// libx264 is missing) at rate_num / rate_den frames per second.  Odd sides
// are scaled up by one pixel (yuv420p needs even sides).
void write_preview_mp4(const std::string& path, const std::vector<std::string>& pngs, int w, int h,
                       int rate_num, int rate_den);

// One .npy of shape (N, h, w, 2) from N files of write_npy, all h x w, in
// order.
void write_npy_stack(const std::string& path, const std::vector<std::string>& npys, int w, int h);

// The byte of write_component_jpeg's mapping.
unsigned char component_byte(float value, float bound);

}  // namespace video
}  // namespace pmflow
