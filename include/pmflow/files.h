// pmflow flow files and pictures: reading and writing .flo and KITTI flow
// files and PFM float pictures, and the colour preview.  The scores against
// a ground truth are in pmflow/scores.h.
//
//   #include <pmflow/files.h>
//
//   pmflow::flow_field f = pmflow::read_flo("flow.flo");
//   std::vector<std::uint8_t> rgb = pmflow::flow_to_color(f);  // f.width * f.height * 3
//   pmflow::write_flo("copy.flo", f);
//
// A field holds width * height interleaved (u, v) float pairs, row after
// row, as estimator::compute writes them; a vector is unknown when a
// component is above 1e9 in magnitude or NaN (unknown_flow is the value the
// readers store).
//
// Errors: a file that cannot be read, is malformed, or cannot be written
// throws std::runtime_error with the message "<path>: <reason>" (the
// system's strerror text when the reason is a system error, and errno is
// left as that error for the caller to read); a
// field whose data does not hold 2 * width * height floats, a size outside
// 1 .. 32767, a float_image whose data does not hold width * height floats,
// fields or masks of different sizes, or a bad max_flow throw
// std::invalid_argument.  std::bad_alloc when memory runs out.  Nothing is
// printed.  The writers write into a temporary file beside the target and
// rename it over the target once complete: after a failure an older file of
// that name is untouched and nothing half-written is left.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pmflow/pmflow.h"

namespace pmflow {

// Both components of a pixel whose flow is not known, as the readers store it.
constexpr float unknown_flow = 1e10f;

struct flow_field {
  int width = 0;
  int height = 0;
  std::vector<float> data;  // 2 * width * height floats: (u, v) interleaved
};

// .flo: tag 202021.25 ("PIEH"), int32 width, int32 height, then the (u, v)
// float pairs, little-endian; exactly 12 + 8 * width * height bytes.  The
// reader accepts sides 1 .. 32767 and regular files only (a folder, a
// device or a named pipe is refused without reading it).  The writer needs
// a name ending in ".flo" and writes the bytes pmflow writes.
PMFLOW_API flow_field read_flo(const std::string& path);
PMFLOW_API void write_flo(const std::string& path, const flow_field& field);

// KITTI flow: a 16-bit RGB(A) PNG, u = (R - 32768) / 64, v = (G - 32768) / 64,
// valid where B > 0.  read_kitti gives the field (unknown_flow in both
// components of an invalid pixel) and valid: width * height bytes, 1 valid,
// 0 not.  write_kitti writes a pixel valid when `valid` (empty: every pixel;
// else width * height bytes, non-zero valid) says so and its vector is known;
// each component is stored as value * 64 + 32768 clamped to 0 .. 65535 and
// truncated, so it reads back up to 1/64 px below its value (within +-512 px).
struct kitti_flow {
  flow_field flow;
  std::vector<std::uint8_t> valid;
};
PMFLOW_API kitti_flow read_kitti(const std::string& path);
PMFLOW_API void write_kitti(const std::string& path, const flow_field& field,
                            const std::vector<std::uint8_t>& valid = {});

// read_kitti(path).flow for a name ending in ".png" (any case), else read_flo:
// the choice the pmflow tools make for a ground truth.
PMFLOW_API flow_field read_flow(const std::string& path);

// The colour-wheel picture of a field: width * height * 3 bytes (r, g, b),
// rows packed.  Direction gives the hue, length the saturation; unknown
// vectors are black.  max_flow 0 scales lengths by the field's longest known
// vector: the same bytes as pmflow's preview of that flow.  max_flow > 0
// (pixels) fixes that length instead, so the pictures of a sequence share
// one scale; longer vectors keep their hue, darkened to 3/4.  max_flow must
// be finite and >= 0.
PMFLOW_API std::vector<std::uint8_t> flow_to_color(const flow_field& field, float max_flow = 0.0f);

// A single-channel float picture (a cost, a residual): width * height
// values, row after row, top row first.
struct float_image {
  int width = 0;
  int height = 0;
  std::vector<float> data;
};

// PFM, single channel: "Pf", the size, the scale (negative: little-endian),
// then the rows bottom to top, as the format stores them.  The reader takes
// either byte order, sides 1 .. 32767 and exactly the bytes of the data;
// the writer writes little-endian.
PMFLOW_API float_image read_pfm(const std::string& path);
PMFLOW_API void write_pfm(const std::string& path, const float_image& image);

// NumPy .npy: a two-dimensional little-endian float32 array in C order
// ('<f4', fortran_order False, shape (height, width)), format version 1, 2
// or 3: the cost files pmflow_video writes (cost_N.npy) and what
// numpy.save writes for such an array.  Another type, order or number of
// dimensions, or data of another length, is refused.
PMFLOW_API float_image read_npy(const std::string& path);

// The writer writes what numpy.save writes for a float32 array: a version
// 1.0 header (little-endian float32, C order, `shape`, padded to 64 bytes)
// and the values of `data`, which must hold the product of `shape` values
// (1 to 4 dimensions, each 1 .. 2^31 - 1, at most 2^40 values).
// pmflow_video writes its flows as (height, width, 2), its costs as
// (height, width), the latter read back by read_npy.  npy_header gives the
// header alone, for writers that assemble a larger array from parts.
PMFLOW_API void write_npy(const std::string& path, const float* data,
                          const std::vector<long long>& shape);
PMFLOW_API std::string npy_header(const std::vector<long long>& shape);

// read_npy for a name ending in ".npy" (any case), else read_pfm: the
// choice the pmflow tools make for a cost or residual.
PMFLOW_API float_image read_float_image(const std::string& path);

}  // namespace pmflow
