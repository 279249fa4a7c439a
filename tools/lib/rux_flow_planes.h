// The public library's interleaved flow field (pmflow/files.h) as the u and
// v planes the metrics and pictures of the toolkit take, and back.  Only
// for code that links pmflow_api (it needs the public header).
#pragma once

#include <cstddef>
#include <utility>

#include "basic/rux_flow_reader.h"
#include "pmflow/files.h"

inline rux_flow_field rux_flow_planes(const pmflow::flow_field& field) {
  rux_flow_field f;
  f.w = field.width;
  f.h = field.height;
  const size_t n = static_cast<size_t>(field.width) * field.height;
  f.u.resize(n);
  f.v.resize(n);
  for (size_t i = 0; i < n; ++i) {
    f.u[i] = field.data[2 * i];
    f.v[i] = field.data[2 * i + 1];
  }
  return f;
}

inline pmflow::flow_field rux_flow_interleaved(const rux_flow_field& f) {
  pmflow::flow_field field;
  field.width = f.w;
  field.height = f.h;
  const size_t n = static_cast<size_t>(f.w) * f.h;
  field.data.resize(2 * n);
  for (size_t i = 0; i < n; ++i) {
    field.data[2 * i] = f.u[i];
    field.data[2 * i + 1] = f.v[i];
  }
  return field;
}
