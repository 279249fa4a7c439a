// Flow files and pictures of the public library (pmflow/files.h): the
// readers and writers of basic/ and the preview and scores of the tools'
// library, with their messages turned into exceptions.
#include "pmflow/files.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "basic/rux_flo_file.h"
#include "basic/rux_flow_reader.h"
#include "basic/rux_kitti_png.h"
#include "rux_flow_metrics.h"
#include "rux_flow_planes.h"
#include "rux_flow_visual.h"

namespace pmflow {
namespace {

std::string size_text(int w, int h) { return std::to_string(w) + " x " + std::to_string(h); }

// A field the writers and pictures can take: sides 1 .. max_side and
// 2 * width * height floats.
void check_field(const flow_field& f, const char* name) {
  const std::string what = std::string("pmflow: ") + name;
  if (f.width < 1 || f.height < 1 || f.width > max_side || f.height > max_side) {
    throw std::invalid_argument(what + " is " + size_text(f.width, f.height) +
                                "; sides from 1 to " + std::to_string(max_side) +
                                " pixels are supported");
  }
  const size_t need = 2 * static_cast<size_t>(f.width) * f.height;
  if (f.data.size() != need) {
    throw std::invalid_argument(what + " holds " + std::to_string(f.data.size()) + " floats; " +
                                size_text(f.width, f.height) + " needs " + std::to_string(need));
  }
}

void check_bytes(const std::vector<std::uint8_t>& bytes, const flow_field& f, const char* name) {
  const size_t need = static_cast<size_t>(f.width) * f.height;
  if (!bytes.empty() && bytes.size() != need) {
    throw std::invalid_argument(std::string("pmflow: ") + name + " holds " +
                                std::to_string(bytes.size()) + " bytes; " +
                                size_text(f.width, f.height) + " needs " + std::to_string(need) +
                                " (or none)");
  }
}

using reader = bool (*)(const std::string&, rux_flow_field*, std::string*);

flow_field read_with(reader read, const std::string& path) {
  rux_flow_field f;
  std::string error;
  if (!read(path, &f, &error)) throw std::runtime_error(error);
  return rux_flow_interleaved(f);
}

}  // namespace

flow_field read_flo(const std::string& path) { return read_with(rux_read_flo, path); }

flow_field read_flow(const std::string& path) { return read_with(rux_read_flow, path); }

kitti_flow read_kitti(const std::string& path) {
  kitti_flow k;
  k.flow = read_with(rux_read_kitti_flow_png, path);
  const size_t n = static_cast<size_t>(k.flow.width) * k.flow.height;
  k.valid.resize(n);
  for (size_t i = 0; i < n; ++i) {
    k.valid[i] = rux_flow_known(k.flow.data[2 * i], k.flow.data[2 * i + 1]) ? 1 : 0;
  }
  return k;
}

void write_flo(const std::string& path, const flow_field& field) {
  check_field(field, "the flow field");
  const CShape shape(field.width, field.height, 2);
  // The caller's floats as a 2-band image: rows of width * 8 bytes, the
  // layout of the writer's own images.  Only read.
  CImage image(shape, const_cast<float*>(field.data.data()), shape.width * 8);
  try {
    WriteFlowFile(image, path.c_str());
  } catch (const CError& e) {
    throw std::runtime_error(e.what());
  }
}

void write_kitti(const std::string& path, const flow_field& field,
                 const std::vector<std::uint8_t>& valid) {
  check_field(field, "the flow field");
  check_bytes(valid, field, "valid");
  std::string error;
  if (!rux_write_kitti_flow_png(path, field.data.data(), valid.empty() ? nullptr : valid.data(),
                                field.width, field.height, &error)) {
    throw std::runtime_error(error);
  }
}

std::vector<std::uint8_t> flow_to_color(const flow_field& field, float max_flow) {
  check_field(field, "the flow field");
  if (!(max_flow >= 0.0f) || std::isinf(max_flow)) {
    throw std::invalid_argument("pmflow: max_flow must be finite and >= 0; got " +
                                std::to_string(max_flow));
  }
  return rux_flow_preview(rux_flow_planes(field), max_flow).rgb;
}

flow_scores evaluate(const flow_field& estimate, const flow_field& truth,
                     const std::vector<std::uint8_t>& mask) {
  check_field(estimate, "the estimate");
  check_field(truth, "the truth");
  if (estimate.width != truth.width || estimate.height != truth.height) {
    throw std::invalid_argument("pmflow: the estimate is " +
                                size_text(estimate.width, estimate.height) + ", the truth " +
                                size_text(truth.width, truth.height));
  }
  check_bytes(mask, truth, "the mask");
  const rux_flow_scores s = rux_score_flow(rux_flow_planes(estimate), rux_flow_planes(truth), mask);
  flow_scores r;
  r.scored = s.scored;
  r.unknown_estimates = s.unknown_estimates;
  r.epe = s.epe;
  r.aae = s.aae;
  r.fl = s.fl;
  r.above1 = s.above1;
  r.above3 = s.above3;
  r.above5 = s.above5;
  return r;
}

}  // namespace pmflow
