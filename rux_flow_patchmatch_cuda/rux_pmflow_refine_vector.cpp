// Vector paths of the cleaning and of the smoothing: plane layouts, host
// scratch and the drivers (see rux_pmflow_refine_vector.h).
#include "rux_pmflow_refine_vector.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "../basic/rux_simd.h"
#include "rux_pmflow_blf_simd.h"
#include "rux_pmflow_markers.h"
#include "rux_pmflow_median_simd.h"

// ---------------------------------------------------------------- layouts and scratch

// Host scratch of the vector paths (rux_refine_scratch), grown as needed
// and kept between calls so that a call does not pay for fresh pages.  The
// caller owns it; a launcher given none makes its own.  The block returned
// starts on a 64-byte boundary (a cache line, a vector), so that loads of aligned runs
// and of the weight tables do not straddle lines.
template <class T>
static T* host_scratch(std::vector<T>& buffer, size_t count) {
  const size_t slack = 64 / sizeof(T);
  if (buffer.size() < count + slack) buffer.resize(count + slack);
  const uintptr_t at = reinterpret_cast<uintptr_t>(buffer.data());
  return buffer.data() + ((64 - at % 64) % 64) / sizeof(T);
}

// Padded planes of the vector paths: `left` columns before pixel 0, each row
// rounded up to whole runs plus one run on the right, `radius` rows above
// and below.
struct plane_layout {
  int left = 0;
  size_t stride = 0;
  int rows = 0;
  size_t plane = 0;
};
static plane_layout padded_planes(int w, int h, int run, int radius) {
  plane_layout p;
  p.left = run;  // >= radius, keeps runs aligned
  p.stride = static_cast<size_t>(p.left + (w + run - 1) / run * run + run);
  p.rows = h + 2 * radius;
  p.plane = p.stride * static_cast<size_t>(p.rows);
  return p;
}
static plane_layout outlier_planes_of(int w, int h) {
  return padded_planes(w, h, RUX_MEDIAN_SIMD_LANES, RUX_OUTLIER_SIMD_RADIUS);
}
static plane_layout wmf_planes_of(int w, int h) {
  return padded_planes(w, h, RUX_MEDIAN_SIMD_LANES, RUX_WMF_SIMD_RADIUS);
}
static plane_layout blf_planes_of(int w, int h) {
  return padded_planes(w, h, RUX_BLF_SIMD_RUN, RUX_BLF_SIMD_RADIUS);
}
static const size_t BLF_TABLE_SIZE = static_cast<size_t>(RUX_BLF_SIMD_TABLES) * RUX_BLF_SIMD_TABLE;

void refine_kernels_reserve(rux_refine_scratch& s, int w, int h, int search_w, int search_h) {
  if (w <= 0 || h <= 0 || !rux_simd::vectors()) return;
  const plane_layout b = blf_planes_of(w, h);
  host_scratch(s.blf_bytes, 4 * b.plane);
  host_scratch(s.blf_floats, 2 * b.plane);
  host_scratch(s.blf_weights, BLF_TABLE_SIZE);
  host_scratch(s.blf_weight_bytes, 4 * BLF_TABLE_SIZE);
  if (search_w > 0 && search_h > 0) {
    const plane_layout o = outlier_planes_of(search_w, search_h);
    host_scratch(s.outlier_offsets, 2 * o.plane);
    host_scratch(s.outlier_counts, o.stride * static_cast<size_t>(search_h));
    host_scratch(s.wmf_planes, 2 * wmf_planes_of(search_w, search_h).plane);
  }
}

// One launch "thread" per row for the vector paths, which work along runs of
// a row: the runtime hands each worker thread a contiguous band of rows
// (static schedule); every pixel is computed the same way whichever thread
// does it, so results do not depend on the thread count.  Rows cost the same
// on these paths (borders are padded, not special-cased), so the even split
// needs no balancing; 16 x 16 blocks of per-pixel calls would cut the runs
// of 64 pixels that the bilateral filter's lanes need.
static dim3 row_grid(int rows) { return dim3(1, rows > 0 ? static_cast<unsigned>(rows) : 0u, 1); }
static dim3 row_block() { return dim3(1, 1, 1); }

// ---------------------------------------------------------------- outlier removal

// Offset of entry e at pixel (x, y), the difference truncated to 16 bits, as
// the plain kernels take it (_d_nnf_offset).
static inline short2 nnf_offset(short2 e, int x, int y) {
  return make_short2(static_cast<short>(e.x - x), static_cast<short>(e.y - y));
}

// Vector path: the offsets of the field go into padded 32-bit planes (the
// snapshot the counts are taken from), a row at a time counts a vector of
// pixels' windows together (rux_median_simd::outlier_counts_row_fn), and
// each pixel then decides as d_outlier_removal (rux_pmflow_refine_kernel.cpp) does.  Same
// counts, same decisions.
void outlier_removal_vector(rux_refine_scratch& s, const rux_refine_terms& terms, short2* nnf,
                            float* cost, int w, int h, unsigned cost_pitch_el,
                            unsigned nnf_pitch_el) {
  const int R = RUX_OUTLIER_SIMD_RADIUS;
  const int tolerance = terms.outlier_tolerance;
  const int min_support = terms.outlier_min_support;
  const plane_layout layout = outlier_planes_of(w, h);
  const int left = layout.left;
  const size_t stride = layout.stride;
  int32_t* dx = host_scratch(s.outlier_offsets, 2 * layout.plane);
  int32_t* dy = dx + layout.plane;
  int* count = host_scratch(s.outlier_counts, stride * h);
  const rux_median_simd::outlier_counts_row_fn counts_row =
      rux_median_simd::outlier_counts_row_of_target();

  rux_outlier_planes planes;
  planes.w = w;
  planes.h = h;
  planes.stride = stride;
  planes.origin = static_cast<size_t>(R) * stride + left;
  planes.dx = dx;
  planes.dy = dy;

  // The planes are filled by this thread: they are small (the coarsest
  // level), and a launch more costs more than the copying.
  std::fill(dx, dx + 2 * layout.plane, RUX_OUTLIER_FAR);
  for (int y = 0; y < h; ++y) {
    int32_t* rx = dx + planes.origin + static_cast<size_t>(y) * stride;
    int32_t* ry = dy + planes.origin + static_cast<size_t>(y) * stride;
    for (int x = 0; x < w; ++x) {
      const short2 d = nnf_offset(nnf[static_cast<size_t>(y) * nnf_pitch_el + x], x, y);
      rx[x] = d.x;
      ry[x] = d.y;
    }
  }
  rux_launch(row_grid(h), row_block(), [=](const rux_thread& t) {
    const int y = t.global_y();
    int* n = count + static_cast<size_t>(y) * stride;
    counts_row(planes, y, tolerance, n);
    for (int x = 0; x < w; ++x) {
      short2& e = nnf[static_cast<size_t>(y) * nnf_pitch_el + x];
      if (e.x < 0 && e.y < 0) continue;
      if (n[x] >= min_support) continue;
      e = make_short2(NNF_HOLE, NNF_HOLE);
      cost[static_cast<size_t>(y) * cost_pitch_el + x] = COST_HOLE;
    }
  });
}

// ---------------------------------------------------------------- weighted median

// Vector path: the field (the snapshot a pass reads) and image 1 go into
// padded planes (rux_wmf_planes), and rux_median_simd::wmf_row_fn does what
// the kernel does for each pixel of a row, a row per launch thread.  Its weights use the
// colour factors for byte differences 0..63, which covers every non-zero one
// (the launcher checks).
void weighted_median_vector(rux_refine_scratch& s, const rux_refine_terms& terms, short2* nnf,
                            const uchar4* d_img, int w, int h, unsigned img_pitch_el,
                            unsigned nnf_pitch_el, int repeat, bool holes_only) {
  const int R = RUX_WMF_SIMD_RADIUS;
  const plane_layout layout = wmf_planes_of(w, h);
  const int left = layout.left;
  const size_t stride = layout.stride;
  uint32_t* entries = host_scratch(s.wmf_planes, 2 * layout.plane);
  uint32_t* texels = entries + layout.plane;

  rux_wmf_planes planes;
  planes.w = w;
  planes.h = h;
  planes.stride = stride;
  planes.origin = static_cast<size_t>(R) * stride + left;
  planes.entries = entries;
  planes.texels = texels;
  planes.colour = terms.colour;
  planes.spatial = terms.wmf_spatial;
  const rux_median_simd::wmf_row_fn row = rux_median_simd::wmf_row_of_target();

  // The planes are filled by this thread: they are small (the coarsest
  // level), and a launch more per pass costs more than the copying.
  const uint32_t border = rux_wmf_pack(make_short2(-1, -1));
  std::fill(entries, entries + layout.plane, border);
  std::fill(texels, texels + layout.plane, 0u);
  for (int y = 0; y < h; ++y) {
    uint32_t* rt = texels + planes.origin + static_cast<size_t>(y) * stride;
    for (int x = 0; x < w; ++x) {
      const uchar4 c = d_img[static_cast<size_t>(y) * img_pitch_el + x];
      rt[x] = static_cast<uint32_t>(c.x) | static_cast<uint32_t>(c.y) << 8 |
              static_cast<uint32_t>(c.z) << 16 | static_cast<uint32_t>(c.w) << 24;
    }
  }
  for (int pass = 0; pass < repeat; ++pass) {
    for (int y = 0; y < h; ++y) {
      uint32_t* re = entries + planes.origin + static_cast<size_t>(y) * stride;
      const short2* field = nnf + static_cast<size_t>(y) * nnf_pitch_el;
      for (int x = 0; x < w; ++x) re[x] = rux_wmf_pack(field[x]);
    }
    rux_launch(row_grid(h), row_block(), [=](const rux_thread& t) {
      const int y = t.global_y();
      row(planes, y, holes_only, nnf + static_cast<size_t>(y) * nnf_pitch_el);
    });
  }
}

// ---------------------------------------------------------------- flow bilateral filter

// Vector path.  Image 1 and the flow are re-laid into padded planes (the
// snapshot the window reads, in place of `before`), the full tap weights
// flush((colour * g[|i|]) * g[|j|]) are tabulated per offset for byte
// differences 0..63 (and as bytes in the form the target looks them up), and
// each row is filtered a run of pixels at a time by the target's row routine
// (rux_blf_simd::row_fn, rux_pmflow_blf_simd.h) in place of d_flow_bilateral_filtering
// (rux_pmflow_refine_kernel.cpp).  The colour factor is exactly 0 from a byte
// difference of 48 on (exp(-88.6) < FLT_MIN), so clamping differences or
// looking them up as 0 from there changes no weight; the launcher checks that
// before choosing this path.

void flow_bilateral_filtering_vector(rux_refine_scratch& s, const rux_refine_terms& terms,
                                     const uchar4* image, size_t image_pitch, float2* flow, int w,
                                     int h, unsigned flow_pitch_el) {
  const int R = RUX_BLF_SIMD_RADIUS;

  // Weight tables: the kernel's tap weights (rux_refine_terms).
  const size_t table_size = BLF_TABLE_SIZE;
  float* table = host_scratch(s.blf_weights, table_size);
  terms.blf_weight_tables(table);

  const plane_layout layout = blf_planes_of(w, h);
  const int left = layout.left;
  const size_t stride = layout.stride;
  const int rows = layout.rows;
  const size_t plane = layout.plane;
  uint8_t* red = host_scratch(s.blf_bytes, 4 * plane);
  uint8_t* green = red + plane;
  uint8_t* blue = green + plane;
  uint8_t* skip = blue + plane;
  float* u = host_scratch(s.blf_floats, 2 * plane);
  float* v = u + plane;
  std::atomic<bool> any_invalid(false);
  std::atomic<bool>* invalid_seen = &any_invalid;

  const rux_blf_simd::fill_row_fn fill_row = rux_blf_simd::fill_row_of_target();
  rux_launch(row_grid(rows), row_block(), [=](const rux_thread& t) {
    const int py = t.global_y();
    const int y = py - R;
    const size_t row = static_cast<size_t>(py) * stride;
    // Border columns (the whole row above and below the level): outside.
    auto border = [&](size_t from, size_t to) {
      for (size_t c = from; c < to; ++c) {
        red[row + c] = green[row + c] = blue[row + c] = 0;
        skip[row + c] = 255;
        u[row + c] = v[row + c] = -0.0f;
      }
    };
    if (y < 0 || y >= h) {
      border(0, stride);
      return;
    }
    border(0, static_cast<size_t>(left));
    border(static_cast<size_t>(left + w), stride);
    const size_t at0 = row + left;
    if (fill_row(image + static_cast<size_t>(y) * image_pitch,
                 flow + static_cast<size_t>(y) * flow_pitch_el, w, red + at0, green + at0,
                 blue + at0, skip + at0, u + at0, v + at0)) {
      invalid_seen->store(true, std::memory_order_relaxed);
    }
  });

  rux_blf_planes planes;
  planes.w = w;
  planes.h = h;
  planes.stride = stride;
  planes.origin = static_cast<size_t>(R) * stride + left;
  planes.red = red;
  planes.green = green;
  planes.blue = blue;
  planes.skip = skip;
  planes.u = u;
  planes.v = v;
  planes.weights = table;
  planes.all_valid = !any_invalid.load();
  uint8_t* table_bytes = host_scratch(s.blf_weight_bytes, 4 * table_size);
  rux_blf_simd::weight_bytes_of_target()(table, table_bytes);
  planes.weight_bytes = table_bytes;
  const rux_blf_simd::row_fn row = rux_blf_simd::row_of_target();
  rux_launch(row_grid(h), row_block(), [=](const rux_thread& t) {
    const int y = t.global_y();
    row(planes, y, flow + static_cast<size_t>(y) * flow_pitch_el);
  });
}
