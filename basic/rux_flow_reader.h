// Readers for flow fields stored by other programs: the .flo file (the format
// rux_write_flo writes) and the KITTI 16-bit PNG ground truth.
//
// Both readers check everything they can before they allocate the field, and
// on failure leave the field empty and put into *error a one-line message of
// the form "<path>: <reason>".  They read regular files only (or links to
// them): a folder, a device or a named pipe is refused without waiting for
// a writer; a field that cannot be allocated is a failure with its size in
// the message.
#pragma once

#include <string>
#include <vector>

// Largest width or height the readers accept, in pixels.  The .flo writer
// stores them as signed 32-bit integers; the tools refuse anything larger.
constexpr int kRuxFlowMaxSide = 32767;

// Value the readers store in both components of a pixel whose flow is not
// known (an invalid KITTI pixel); any component above 1e9 in magnitude means
// "unknown" throughout the tools, as it does for the estimator.
constexpr float kRuxFlowUnknown = 1e10f;

// A dense flow field: u along columns, v along rows, in pixels, both stored
// row-major (index y * w + x).
struct rux_flow_field {
  int w = 0;
  int h = 0;
  std::vector<float> u;
  std::vector<float> v;
};

// True when (u, v) is a known vector: both components are numbers and
// neither exceeds 1e9 in magnitude.
bool rux_flow_known(float u, float v);

// Reads a .flo file: tag 202021.25 ("PIEH"), int32 width, int32 height, then
// width * height (u, v) float pairs, little-endian.  The width and height
// must be 1 .. kRuxFlowMaxSide and the file exactly 12 + 8 * w * h bytes.
bool rux_read_flo(const std::string& path, rux_flow_field* field, std::string* error);

// Reads KITTI ground truth: a 16-bit RGB (or RGBA) PNG with
// u = (R - 32768) / 64, v = (G - 32768) / 64, known where B > 0.  Unknown
// pixels get kRuxFlowUnknown in both components.
bool rux_read_kitti_flow_png(const std::string& path, rux_flow_field* field, std::string* error);

// Picks the reader by the file name's ending: ".png" (any case) for KITTI
// PNG, anything else for .flo.
bool rux_read_flow(const std::string& path, rux_flow_field* field, std::string* error);

// "" when `path` is an existing regular file (or a link to one), else
// "<path>: <reason>": missing, a folder, a named pipe, a device.  The tools
// check every input with it before they read anything.
std::string rux_input_file_problem(const std::string& path);
