// Writer of KITTI flow files: 16-bit RGB PNG, R = u * 64 + 2^15,
// G = v * 64 + 2^15, B = 1 where the flow is valid; all three 0 elsewhere.
// The reader is rux_read_kitti_flow_png (basic/rux_flow_reader.h).
#pragma once

#include <string>

// Writes the w x h interleaved (u, v) field `flow` (row-major, 2 floats a
// pixel) with `valid` (w * h bytes, non-zero = valid; null = every pixel).
// A pixel is written valid only when `valid` says so and its vector is known
// (rux_flow_known: numbers, neither above 1e9 in magnitude).  Each component
// becomes value * 64 + 32768 clamped to [0, 65535] and truncated to an
// integer, as the KITTI development kit writes it (so a vector is stored
// within 1/64 px below its value, up to +-512 px).  The file is written into
// a temporary beside the target and renamed over it when complete
// (rux_output_file.h).  False with "<path>: <reason>" in *error on failure;
// the target is then untouched.
bool rux_write_kitti_flow_png(const std::string& path, const float* flow, const unsigned char* valid,
                              int w, int h, std::string* error);
