// Edge-aware fill: edge cost, seeds, geodesic nearest-seed transform, seed
// graph, per-seed models and the final write (the steps are described in
// rux_pmflow_fill.h).
#include "rux_pmflow_fill.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace {

// Smallest weighted spread (px^2) of the seeds along any direction for the
// affine fit; below it the slope would be extrapolated from too narrow a
// base, and the weighted mean is used instead.
constexpr double FILL_MIN_SPREAD = 1.0;

// The farthest seed a model takes, in distance scales (its weight e^-40 is
// 4e-18 of the seed's own).
constexpr double FILL_REACH = 40.0;

constexpr float DIAGONAL = 1.41421356f;

inline int clamp_index(int i, int lo, int hi) { return i < lo ? lo : (i > hi ? hi : i); }

// Cost of one step between neighbouring pixels of costs cp and cq.
inline float step_cost(float cp, float cq, bool diagonal) {
  const float s = (cp + cq) * 0.5f;
  return diagonal ? s * DIAGONAL : s;
}

// Strict order of queue entries: distance, then label, then pixel.
inline bool entry_after(const rux_fill_entry& a, const rux_fill_entry& b) {
  if (a.d != b.d) return a.d > b.d;
  if (a.label != b.label) return a.label > b.label;
  return a.pixel > b.pixel;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// ------------------------------------------------------------ kernels

void _d_fill_smooth_rows(const rux_thread& t, const rux_fill_frame frame, int w, int h,
                         int channels, uint16_t* hsum) {
  const int y = t.global_y();
  if (y >= h) return;
  const size_t plane = static_cast<size_t>(w) * h;
  const uint8_t* row = frame.data + static_cast<std::ptrdiff_t>(y) * frame.stride;
  const int step = frame.channels;
  for (int c = 0; c < channels; ++c) {
    uint16_t* out = hsum + c * plane + static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      const int xl = x > 0 ? x - 1 : 0, xr = x + 1 < w ? x + 1 : w - 1;
      out[x] = static_cast<uint16_t>(row[xl * step + c] + 2 * row[x * step + c] +
                                     row[xr * step + c]);
    }
  }
}

void _d_fill_smooth_plane_rows(const rux_thread& t, const uint16_t* in, int w, int h, int channels,
                               uint16_t* out_planes) {
  const int y = t.global_y();
  if (y >= h) return;
  const size_t plane = static_cast<size_t>(w) * h;
  for (int c = 0; c < channels; ++c) {
    const uint16_t* row = in + c * plane + static_cast<size_t>(y) * w;
    uint16_t* out = out_planes + c * plane + static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      const int xl = x > 0 ? x - 1 : 0, xr = x + 1 < w ? x + 1 : w - 1;
      out[x] = static_cast<uint16_t>((row[xl] + 2 * row[x] + row[xr]) >> 2);
    }
  }
}

void _d_fill_smooth_columns(const rux_thread& t, const uint16_t* hsum, int w, int h, int channels,
                            uint16_t* vsum) {
  const int y = t.global_y();
  if (y >= h) return;
  const size_t plane = static_cast<size_t>(w) * h;
  const int yu = y > 0 ? y - 1 : 0, yd = y + 1 < h ? y + 1 : h - 1;
  for (int c = 0; c < channels; ++c) {
    const uint16_t* up = hsum + c * plane + static_cast<size_t>(yu) * w;
    const uint16_t* mid = hsum + c * plane + static_cast<size_t>(y) * w;
    const uint16_t* down = hsum + c * plane + static_cast<size_t>(yd) * w;
    uint16_t* out = vsum + c * plane + static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x) out[x] = static_cast<uint16_t>(up[x] + 2 * mid[x] + down[x]);
  }
}

void _d_fill_edge_cost_rows(const rux_thread& t, const uint16_t* vsum, int w, int h, int channels,
                            float edge_weight, double gradient_scale, float* cost) {
  const int y = t.global_y();
  if (y >= h) return;
  const size_t plane = static_cast<size_t>(w) * h;
  const int yu = y > 0 ? y - 1 : 0, yd = y + 1 < h ? y + 1 : h - 1;
  float* out = cost + static_cast<size_t>(y) * w;
  for (int x = 0; x < w; ++x) {
    const int xl = x > 0 ? x - 1 : 0, xr = x + 1 < w ? x + 1 : w - 1;
    long long g2 = 0;
    for (int c = 0; c < channels; ++c) {
      const uint16_t* p = vsum + c * plane;
      const long long gx = p[static_cast<size_t>(y) * w + xr] - p[static_cast<size_t>(y) * w + xl];
      const long long gy = p[static_cast<size_t>(yd) * w + x] - p[static_cast<size_t>(yu) * w + x];
      g2 = std::max(g2, gx * gx + gy * gy);
    }
    out[x] = 1.0f + edge_weight * static_cast<float>(std::sqrt(static_cast<double>(g2)) *
                                                     gradient_scale);
  }
}

void _d_fill_cell_seed(const rux_thread& t, const float2* flow, const uint8_t* keep, int w, int h,
                       int grid, int cells_x, int cells_y, int32_t* cell_seed) {
  const int cx = t.global_x();
  const int cy = t.global_y();
  if (cx >= cells_x || cy >= cells_y) return;
  const int x0 = cx * grid, y0 = cy * grid;
  const int x1 = std::min(x0 + grid, w), y1 = std::min(y0 + grid, h);
  int32_t seed = -1;
  const size_t corner = static_cast<size_t>(y0) * w + x0;
  if (rux_fill_kept(keep[corner], flow[corner])) {
    seed = static_cast<int32_t>(corner);
  } else {
    for (int y = y0; y < y1 && seed < 0; ++y) {
      for (int x = x0; x < x1; ++x) {
        const size_t i = static_cast<size_t>(y) * w + x;
        if (rux_fill_kept(keep[i], flow[i])) {
          seed = static_cast<int32_t>(i);
          break;
        }
      }
    }
  }
  cell_seed[static_cast<size_t>(cy) * cells_x + cx] = seed;
}

// Where the seed-graph Dijkstra of one worker keeps its arrays, inside the
// worker's scratch block (offsets in bytes).
struct rux_fill_knn_layout {
  size_t dist = 0;   // float per seed
  size_t mark = 0;   // uint32 per seed: 2 s + 1 reached, 2 s + 2 settled, from seed s's search
  size_t heap = 0;   // rux_fill_entry, heap_capacity of them
  size_t found = 0;  // rux_fill_entry per neighbour: the settled seeds
  size_t heap_capacity = 0;
  size_t bytes = 0;
};

namespace {

rux_fill_knn_layout knn_layout(size_t seeds, size_t neighbours, size_t max_degree) {
  rux_fill_knn_layout l;
  const auto align = [](size_t b) { return (b + 63) / 64 * 64; };
  l.heap_capacity = 1 + neighbours * max_degree;
  l.dist = 0;
  l.mark = align(l.dist + seeds * sizeof(float));
  l.heap = align(l.mark + seeds * sizeof(uint32_t));
  l.found = align(l.heap + l.heap_capacity * sizeof(rux_fill_entry));
  l.bytes = align(l.found + neighbours * sizeof(rux_fill_entry));
  return l;
}

// Seed-graph Dijkstra from `s`: the nearest `k` seeds (s first) with their
// distances into found[]; returns how many (fewer when the graph runs out,
// or when the next is farther than `reach`).
int nearest_seeds(const rux_fill_context& ctx, int s, int k, float reach, float* dist,
                  uint32_t* mark, rux_fill_entry* heap, rux_fill_entry* found) {
  const uint32_t reached = 2u * static_cast<uint32_t>(s) + 1u;
  const uint32_t settled = reached + 1u;
  size_t n = 0;
  const auto after = [](const rux_fill_entry& a, const rux_fill_entry& b) {
    return entry_after(a, b);
  };
  mark[s] = reached;
  dist[s] = 0.0f;
  heap[n++] = rux_fill_entry{0.0f, s, 0};
  int count = 0;
  while (n > 0 && count < k) {
    std::pop_heap(heap, heap + n, after);
    const rux_fill_entry e = heap[--n];
    const int v = e.label;
    if (mark[v] == settled || e.d != dist[v]) continue;
    if (e.d > reach) break;
    mark[v] = settled;
    found[count++] = e;
    for (uint32_t a = ctx.adj_start[v]; a < ctx.adj_start[v + 1]; ++a) {
      const int u = ctx.adj_seed[a];
      if (mark[u] == settled) continue;
      const float nd = e.d + ctx.adj_length[a];
      if (mark[u] != reached || nd < dist[u]) {
        mark[u] = reached;
        dist[u] = nd;
        heap[n++] = rux_fill_entry{nd, u, 0};
        std::push_heap(heap, heap + n, after);
      }
    }
  }
  return count;
}

rux_fill_model mean_model(double sw, double su, double sv, double mx, double my) {
  rux_fill_model m;
  m.mx = mx;
  m.my = my;
  m.mu = su / sw;
  m.mv = sv / sw;
  m.au = m.bu = m.av = m.bv = 0.0;
  return m;
}

// The model of the seeds found[0 .. count): weights exp(-d / scale).
rux_fill_model fit_model(const rux_fill_context& ctx, const rux_fill_entry* found, int count,
                         const float2* flow, int w, const rux_fill_params& p) {
  const double scale = p.distance_scale;
  double wts[RUX_FILL_MAX_NEIGHBOURS], xs[RUX_FILL_MAX_NEIGHBOURS], ys[RUX_FILL_MAX_NEIGHBOURS];
  double us[RUX_FILL_MAX_NEIGHBOURS], vs[RUX_FILL_MAX_NEIGHBOURS];
  double sw = 0, sx = 0, sy = 0, su = 0, sv = 0;
  int m = 0;
  for (int i = 0; i < count; ++i) {
    const double wt = std::exp(-static_cast<double>(found[i].d) / scale);
    if (!(wt > 0.0)) break;  // found[] is by distance: the rest weigh nothing either
    const int32_t pixel = ctx.seed_pixel[found[i].label];
    const float2 f = flow[pixel];
    wts[m] = wt;
    xs[m] = pixel % w;
    ys[m] = pixel / w;
    us[m] = f.x;
    vs[m] = f.y;
    sw += wt;
    sx += wt * xs[m];
    sy += wt * ys[m];
    su += wt * us[m];
    sv += wt * vs[m];
    ++m;
  }
  // The seed itself has distance 0 and weight 1, so sw >= 1.
  const double mx = sx / sw, my = sy / sw;
  if (!p.affine || m < 3) return mean_model(sw, su, sv, mx, my);
  const double mu = su / sw, mv = sv / sw;
  double sxx = 0, sxy = 0, syy = 0, sxu = 0, syu = 0, sxv = 0, syv = 0;
  for (int i = 0; i < m; ++i) {
    const double wt = wts[i];
    const double dx = xs[i] - mx, dy = ys[i] - my;
    const double du = us[i] - mu, dv = vs[i] - mv;
    sxx += wt * dx * dx;
    sxy += wt * dx * dy;
    syy += wt * dy * dy;
    sxu += wt * dx * du;
    syu += wt * dy * du;
    sxv += wt * dx * dv;
    syv += wt * dy * dv;
  }
  // Smallest eigenvalue of the weighted covariance [[sxx, sxy], [sxy, syy]] / sw.
  const double cxx = sxx / sw, cxy = sxy / sw, cyy = syy / sw;
  const double half_trace = 0.5 * (cxx + cyy);
  const double half_gap = std::sqrt(0.25 * (cxx - cyy) * (cxx - cyy) + cxy * cxy);
  if (!(half_trace - half_gap >= FILL_MIN_SPREAD)) return mean_model(sw, su, sv, mx, my);
  const double det = sxx * syy - sxy * sxy;
  rux_fill_model r;
  r.mx = mx;
  r.my = my;
  r.mu = mu;
  r.mv = mv;
  r.au = (syy * sxu - sxy * syu) / det;
  r.bu = (sxx * syu - sxy * sxu) / det;
  r.av = (syy * sxv - sxy * syv) / det;
  r.bv = (sxx * syv - sxy * sxv) / det;
  return r;
}

}  // namespace

void _d_fill_seed_model(const rux_thread& t, const rux_fill_context& ctx,
                        const rux_fill_knn_layout& layout, unsigned char* block,
                        const float2* flow, int w, int seeds, const rux_fill_params& params,
                        rux_fill_model* models) {
  const int s = t.global_x();
  if (s >= seeds) return;
  float* dist = reinterpret_cast<float*>(block + layout.dist);
  uint32_t* mark = reinterpret_cast<uint32_t*>(block + layout.mark);
  rux_fill_entry* heap = reinterpret_cast<rux_fill_entry*>(block + layout.heap);
  rux_fill_entry* found = reinterpret_cast<rux_fill_entry*>(block + layout.found);
  // Seeds farther than FILL_REACH distance scales would weigh less than
  // e^-FILL_REACH, nothing next to the seed's own weight of 1.
  const float reach = static_cast<float>(FILL_REACH * params.distance_scale);
  const int count = nearest_seeds(ctx, s, params.neighbours, reach, dist, mark, heap, found);
  models[s] = fit_model(ctx, found, count, flow, w, params);
}

void _d_fill_write(const rux_thread& t, const rux_fill_model* models, const int32_t* label,
                   const uint8_t* keep, int w, int h, const rux_fill_far_view* far,
                   float2* flow) {
  const int x = t.global_x();
  const int y = t.global_y();
  if (x >= w || y >= h) return;
  const size_t i = static_cast<size_t>(y) * w + x;
  if (rux_fill_kept(keep[i], flow[i])) return;
  if (models == nullptr) {
    flow[i] = make_float2(0.0f, 0.0f);
    return;
  }
  const rux_fill_model& m = models[label[i]];
  const double dx = x - m.mx, dy = y - m.my;
  double u = m.mu + m.au * dx + m.bu * dy;
  double v = m.mv + m.av * dx + m.bv * dy;
  if (far != nullptr && far->dist[i] > far->far_distance) {
    const rux_fill_far_model& f =
        far->models[static_cast<size_t>(y / FILL_FAR_BLOCK) * far->blocks_x + x / FILL_FAR_BLOCK];
    if (f.valid) {
      const double D = far->far_distance;
      const double a = std::min((static_cast<double>(far->dist[i]) - D) / D, 1.0);
      const double fx = x - f.cx, fy = y - f.cy;
      u = (1.0 - a) * u + a * (f.u0 + f.ux * fx + f.uy * fy);
      v = (1.0 - a) * v + a * (f.v0 + f.vx * fx + f.vy * fy);
    }
  }
  flow[i] = make_float2(static_cast<float>(u), static_cast<float>(v));
}

void _d_fill_far_column(const rux_thread& t, const float2* flow, const uint8_t* keep, int w,
                        int h, int32_t* column) {
  const int x = t.global_x();
  if (x >= w) return;
  // w + h stands for "no kept pixel in the column": larger than any
  // distance, and its square fits a double exactly.
  const int32_t none = w + h;
  int32_t last = none;
  for (int y = 0; y < h; ++y) {
    const size_t i = static_cast<size_t>(y) * w + x;
    last = rux_fill_kept(keep[i], flow[i]) ? 0 : std::min(last + 1, none);
    column[i] = last;
  }
  for (int y = h - 2; y >= 0; --y) {
    const size_t i = static_cast<size_t>(y) * w + x;
    column[i] = std::min(column[i], column[i + w] + 1);
  }
}

void _d_fill_far_row(const rux_thread& t, const int32_t* column, int w, int h,
                     unsigned char* row_scratch, float* dist) {
  const int y = t.global_y();
  if (y >= h) return;
  // The lower envelope of the parabolas (x - q)^2 + f(q), f(q) the squared
  // column distance of pixel q of the row: v holds the parabolas of the
  // envelope, z the bounds between them.
  int* v = reinterpret_cast<int*>(row_scratch);
  double* f = reinterpret_cast<double*>(row_scratch + ((static_cast<size_t>(w) * sizeof(int) + 7) & ~size_t{7}));
  double* z = f + w;
  const int32_t* g = column + static_cast<size_t>(y) * w;
  for (int q = 0; q < w; ++q) f[q] = static_cast<double>(g[q]) * g[q];
  const double inf = std::numeric_limits<double>::infinity();
  int k = 0;
  v[0] = 0;
  z[0] = -inf;
  z[1] = inf;
  for (int q = 1; q < w; ++q) {
    double s = 0.0;
    for (;;) {
      const int r = v[k];
      s = ((f[q] + static_cast<double>(q) * q) - (f[r] + static_cast<double>(r) * r)) /
          (2.0 * (q - r));
      if (s > z[k]) break;
      --k;
    }
    ++k;
    v[k] = q;
    z[k] = s;
    z[k + 1] = inf;
  }
  k = 0;
  float* out = dist + static_cast<size_t>(y) * w;
  for (int x = 0; x < w; ++x) {
    while (z[k + 1] < x) ++k;
    const double dx = x - v[k];
    out[x] = static_cast<float>(std::sqrt(dx * dx + f[v[k]]));
  }
}

namespace {

// Least squares of u and v over the active points: p[5 j .. 5 j + 4] =
// (x, y, u, v, residual), x and y relative to the block's centre.  False
// when the system is singular.
bool far_fit(const double* p, const unsigned char* active, int count, rux_fill_far_model* m) {
  double s1 = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
  double su = 0, sxu = 0, syu = 0, sv = 0, sxv = 0, syv = 0;
  for (int j = 0; j < count; ++j) {
    if (!active[j]) continue;
    const double* q = p + 5 * j;
    const double x = q[0], y = q[1], u = q[2], v = q[3];
    s1 += 1.0;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
    syy += y * y;
    su += u;
    sxu += x * u;
    syu += y * u;
    sv += v;
    sxv += x * v;
    syv += y * v;
  }
  // The symmetric normal matrix [[s1 sx sy] [sx sxx sxy] [sy sxy syy]] by
  // its adjugate.
  const double c00 = sxx * syy - sxy * sxy;
  const double c01 = sy * sxy - sx * syy;
  const double c02 = sx * sxy - sy * sxx;
  const double c11 = s1 * syy - sy * sy;
  const double c12 = sx * sy - s1 * sxy;
  const double c22 = s1 * sxx - sx * sx;
  const double det = s1 * c00 + sx * c01 + sy * c02;
  // det / s1^3 is the determinant of the points' covariance (px^4): below
  // 1, points spread along a line leave the slope across it undetermined.
  if (!(det > s1 * s1 * s1)) return false;
  const double inv = 1.0 / det;
  m->u0 = (c00 * su + c01 * sxu + c02 * syu) * inv;
  m->ux = (c01 * su + c11 * sxu + c12 * syu) * inv;
  m->uy = (c02 * su + c12 * sxu + c22 * syu) * inv;
  m->v0 = (c00 * sv + c01 * sxv + c02 * syv) * inv;
  m->vx = (c01 * sv + c11 * sxv + c12 * syv) * inv;
  m->vy = (c02 * sv + c12 * sxv + c22 * syv) * inv;
  return true;
}

}  // namespace

void _d_fill_far_model(const rux_thread& t, const float2* flow, const uint8_t* keep,
                       const float* dist, int w, int h, int blocks_x, int blocks,
                       const rux_fill_params& params, double* points,
                       rux_fill_far_model* models) {
  const int b = t.global_x();
  if (b >= blocks) return;
  rux_fill_far_model& m = models[b];
  m.valid = false;
  const int x0 = (b % blocks_x) * FILL_FAR_BLOCK;
  const int y0 = (b / blocks_x) * FILL_FAR_BLOCK;
  const int x1 = std::min(x0 + FILL_FAR_BLOCK, w);
  const int y1 = std::min(y0 + FILL_FAR_BLOCK, h);
  bool any = false;
  for (int y = y0; y < y1 && !any; ++y) {
    for (int x = x0; x < x1; ++x) any = any || dist[static_cast<size_t>(y) * w + x] > params.far_distance;
  }
  if (!any) return;
  const int cx = x0 + FILL_FAR_BLOCK / 2;
  const int cy = y0 + FILL_FAR_BLOCK / 2;
  m.cx = cx;
  m.cy = cy;
  // The kept vectors on the grid, less than far_radius from the centre
  // along either axis.
  const int R = params.far_radius;
  const auto first_on_grid = [](int from) {
    const int lo = std::max(from, 0);
    return (lo + FILL_FAR_STEP - 1) / FILL_FAR_STEP * FILL_FAR_STEP;
  };
  int count = 0;
  for (int y = first_on_grid(cy - R + 1); y < std::min(cy + R, h); y += FILL_FAR_STEP) {
    for (int x = first_on_grid(cx - R + 1); x < std::min(cx + R, w); x += FILL_FAR_STEP) {
      const size_t i = static_cast<size_t>(y) * w + x;
      if (!rux_fill_kept(keep[i], flow[i])) continue;
      double* q = points + 5 * count++;
      q[0] = x - cx;
      q[1] = y - cy;
      q[2] = flow[i].x;
      q[3] = flow[i].y;
      q[4] = 0.0;
    }
  }
  if (count < FILL_FAR_MIN_POINTS) return;
  // After the points come their active marks and a copy of the active
  // residuals for the median.
  unsigned char* active = reinterpret_cast<unsigned char*>(points + 6 * static_cast<size_t>(count));
  double* sorted = points + 5 * static_cast<size_t>(count);
  for (int j = 0; j < count; ++j) active[j] = 1;
  constexpr int kFits = 3;
  for (int fit = 0; fit < kFits; ++fit) {
    int kept = 0;
    for (int j = 0; j < count; ++j) kept += active[j];
    if (kept < FILL_FAR_MIN_KEPT || !far_fit(points, active, count, &m)) {
      m.valid = false;
      return;
    }
    m.valid = true;
    if (fit + 1 == kFits) break;
    int n = 0;
    for (int j = 0; j < count; ++j) {
      double* q = points + 5 * j;
      const double du = m.u0 + m.ux * q[0] + m.uy * q[1] - q[2];
      const double dv = m.v0 + m.vx * q[0] + m.vy * q[1] - q[3];
      q[4] = std::sqrt(du * du + dv * dv);
      if (active[j]) sorted[n++] = q[4];
    }
    // The median of the active residuals (the mean of the middle two of an
    // even count).
    std::nth_element(sorted, sorted + n / 2, sorted + n);
    double median = sorted[n / 2];
    if (n % 2 == 0) median = 0.5 * (median + *std::max_element(sorted, sorted + n / 2));
    const double bound = std::max(FILL_FAR_TRIM * median, 1.0);
    for (int j = 0; j < count; ++j) active[j] = points[5 * j + 4] < bound;
  }
}

// ------------------------------------------------------------ host steps

namespace {

// Step 3: multi-source Dijkstra over the 8-neighbour pixel graph, on a
// radix heap (rux_fill_radix_heap) keyed by the distance's float bits
// (non-negative floats order as their bits do); the keys popped never
// decrease, as a step only adds a positive cost.  Among equal distances the
// smaller label wins when a pixel is reached: every pixel reached at
// distance d is reached from pixels nearer than d, all popped before it.
void nearest_seed_transform(rux_fill_context& ctx, int w, int h) {
  const size_t n = static_cast<size_t>(w) * h;
  ctx.label.assign(n, -1);
  ctx.dist.assign(n, std::numeric_limits<float>::infinity());
  rux_fill_radix_heap& heap = ctx.queue;
  heap.clear();
  const auto key_of = [](float d) {
    uint32_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
  };
  const int seeds = static_cast<int>(ctx.seed_pixel.size());
  for (int s = 0; s < seeds; ++s) {
    const int32_t p = ctx.seed_pixel[s];
    ctx.label[p] = s;
    ctx.dist[p] = 0.0f;
    heap.push(0, p);
  }
  float* dist = ctx.dist.data();
  int32_t* label = ctx.label.data();
  const float* cost = ctx.cost.data();
  uint32_t key;
  int32_t p;
  while (heap.pop(&key, &p)) {
    const float d = dist[p];
    if (key != key_of(d)) continue;  // superseded
    const int32_t lab = label[p];
    const int y = p / w, x = p - y * w;
    const float cp = cost[p];
    const auto relax = [&](int32_t q, bool diagonal) {
      const float nd = d + step_cost(cp, cost[q], diagonal);
      if (nd < dist[q] || (nd == dist[q] && lab < label[q])) {
        const bool queued = nd == dist[q];
        dist[q] = nd;
        label[q] = lab;
        if (!queued) heap.push(key_of(nd), q);
      }
    };
    const bool left = x > 0, right = x + 1 < w, up = y > 0, down = y + 1 < h;
    if (left) relax(p - 1, false);
    if (right) relax(p + 1, false);
    if (up) relax(p - w, false);
    if (down) relax(p + w, false);
    if (up && left) relax(p - w - 1, true);
    if (up && right) relax(p - w + 1, true);
    if (down && left) relax(p + w - 1, true);
    if (down && right) relax(p + w + 1, true);
  }
}

// Step 4, the graph: touching label pairs, each at its shortest crossing.
void seed_graph(rux_fill_context& ctx, int w, int h) {
  ctx.pair_keys.clear();
  ctx.pair_lengths.clear();
  const int32_t* label = ctx.label.data();
  const float* dist = ctx.dist.data();
  const float* cost = ctx.cost.data();
  const auto add = [&](int32_t p, int32_t q) {
    const int32_t a = label[p], b = label[q];
    if (a == b) return;
    const uint64_t key = a < b ? (static_cast<uint64_t>(a) << 32 | static_cast<uint32_t>(b))
                               : (static_cast<uint64_t>(b) << 32 | static_cast<uint32_t>(a));
    const float len = dist[p] + step_cost(cost[p], cost[q], false) + dist[q];
    if (!ctx.pair_keys.empty() && ctx.pair_keys.back() == key) {
      ctx.pair_lengths.back() = std::min(ctx.pair_lengths.back(), len);
      return;
    }
    ctx.pair_keys.push_back(key);
    ctx.pair_lengths.push_back(len);
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x + 1 < w; ++x) add(y * w + x, y * w + x + 1);
    if (y + 1 < h) {
      for (int x = 0; x < w; ++x) add(y * w + x, (y + 1) * w + x);
    }
  }
  const size_t pairs = ctx.pair_keys.size();
  ctx.pair_order.resize(pairs);
  for (size_t i = 0; i < pairs; ++i) ctx.pair_order[i] = static_cast<uint32_t>(i);
  const uint64_t* keys = ctx.pair_keys.data();
  const float* lengths = ctx.pair_lengths.data();
  std::sort(ctx.pair_order.begin(), ctx.pair_order.end(), [=](uint32_t i, uint32_t j) {
    if (keys[i] != keys[j]) return keys[i] < keys[j];
    if (lengths[i] != lengths[j]) return lengths[i] < lengths[j];
    return i < j;
  });
  // The first of each key is its shortest crossing: CSR, both directions.
  const size_t seeds = ctx.seed_pixel.size();
  ctx.adj_start.assign(seeds + 1, 0);
  size_t edges = 0;
  for (size_t k = 0; k < pairs; ++k) {
    const uint64_t key = keys[ctx.pair_order[k]];
    if (k > 0 && keys[ctx.pair_order[k - 1]] == key) continue;
    ++ctx.adj_start[(key >> 32) + 1];
    ++ctx.adj_start[(key & 0xffffffffu) + 1];
    edges += 2;
  }
  for (size_t s = 0; s < seeds; ++s) ctx.adj_start[s + 1] += ctx.adj_start[s];
  ctx.adj_seed.resize(edges);
  ctx.adj_length.resize(edges);
  std::vector<uint32_t> fill(ctx.adj_start.begin(), ctx.adj_start.end() - 1);
  for (size_t k = 0; k < pairs; ++k) {
    const uint32_t i = ctx.pair_order[k];
    const uint64_t key = keys[i];
    if (k > 0 && keys[ctx.pair_order[k - 1]] == key) continue;
    const int32_t a = static_cast<int32_t>(key >> 32);
    const int32_t b = static_cast<int32_t>(key & 0xffffffffu);
    ctx.adj_seed[fill[a]] = b;
    ctx.adj_length[fill[a]++] = lengths[i];
    ctx.adj_seed[fill[b]] = a;
    ctx.adj_length[fill[b]++] = lengths[i];
  }
}

// Runs fn(t, worker's block) for every thread of the launch, the block
// being the worker's part of `scratch` (reserved for `bytes`), or an array
// of its own in a launch nested in another parallel region.  std::bad_alloc
// when that cannot be had, after the launch.
template <class Fn>
void launch_with_scratch(dim3 grid, dim3 threads, const rux_worker_scratch& scratch, size_t bytes,
                         Fn fn) {
  struct worker_arrays {
    std::vector<double> own;
    unsigned char* block = nullptr;
  };
  std::atomic<bool> out_of_memory{false};
  rux_launch_shared<worker_arrays>(
      grid, threads,
      [&](const rux_thread& t, worker_arrays& a) {
        if (a.block != nullptr) return;
        a.block = static_cast<unsigned char*>(scratch.for_worker(t.worker));
        if (a.block != nullptr) return;
        try {
          a.own.assign(bytes / sizeof(double) + 1, 0.0);
        } catch (const std::bad_alloc&) {
          out_of_memory = true;
          return;
        }
        a.block = reinterpret_cast<unsigned char*>(a.own.data());
      },
      [&](const rux_thread& t, const worker_arrays& a) {
        if (a.block != nullptr) fn(t, a.block);
      });
  if (out_of_memory) throw std::bad_alloc();
}

// Step 7: the distances to the kept pixels and the blocks' models.
void far_models(rux_fill_context& ctx, int w, int h, const float2* flow, const uint8_t* keep,
                const rux_fill_params& params) {
  const size_t n = static_cast<size_t>(w) * h;
  const int blocks_x = (w + FILL_FAR_BLOCK - 1) / FILL_FAR_BLOCK;
  const int blocks_y = (h + FILL_FAR_BLOCK - 1) / FILL_FAR_BLOCK;
  const int blocks = blocks_x * blocks_y;
  ctx.far_column.resize(n);
  ctx.far_dist.resize(n);
  ctx.far_models.resize(static_cast<size_t>(blocks));
  // A row's envelope: w ints (rounded up to 8 bytes) and 2 w + 1 doubles; a
  // block's points: 5 doubles, a copy of the residual and an active byte
  // each, on a grid of at most span_x x span_y points.
  const size_t row_bytes =
      ((static_cast<size_t>(w) * sizeof(int) + 7) & ~size_t{7}) + (2 * static_cast<size_t>(w) + 1) * sizeof(double);
  // Grid points along an axis: within the radius, and within the frame.
  const size_t span = static_cast<size_t>((2 * params.far_radius - 1) / FILL_FAR_STEP + 2);
  const size_t span_x = std::min(span, static_cast<size_t>(w / FILL_FAR_STEP + 1));
  const size_t span_y = std::min(span, static_cast<size_t>(h / FILL_FAR_STEP + 1));
  const size_t point_bytes = span_x * span_y * (6 * sizeof(double) + 1);
  const size_t bytes = std::max(row_bytes, point_bytes);
  ctx.far_scratch.reserve(bytes);

  int32_t* column = ctx.far_column.data();
  float* dist = ctx.far_dist.data();
  rux_launch(dim3(static_cast<unsigned>((w + 63) / 64), 1, 1), dim3(64, 1, 1),
             [=](const rux_thread& t) { _d_fill_far_column(t, flow, keep, w, h, column); });
  launch_with_scratch(dim3(1, static_cast<unsigned>(h), 1), dim3(1, 1, 1), ctx.far_scratch, bytes,
                      [=](const rux_thread& t, unsigned char* scratch) {
                        _d_fill_far_row(t, column, w, h, scratch, dist);
                      });
  rux_fill_far_model* models = ctx.far_models.data();
  const rux_fill_params p = params;
  launch_with_scratch(dim3(static_cast<unsigned>(blocks), 1, 1), dim3(1, 1, 1), ctx.far_scratch,
                      bytes, [=](const rux_thread& t, unsigned char* scratch) {
                        _d_fill_far_model(t, flow, keep, dist, w, h, blocks_x, blocks, p,
                                          reinterpret_cast<double*>(scratch), models);
                      });
}

}  // namespace

void rux_fill_edge_aware(rux_fill_context& ctx, const rux_fill_frame& frame, int w, int h,
                         float2* flow, const uint8_t* keep, const rux_fill_params& params) {
  using clock = std::chrono::steady_clock;
  ctx.times = rux_fill_times{};
  const size_t n = static_cast<size_t>(w) * h;
  const int channels = frame.channels == 1 ? 1 : 3;
  const dim3 pixels = rux_pixel_grid(w, h);
  const dim3 block = rux_pixel_block();

  // 2. Seeds (first: without any, nothing else is needed).
  auto t0 = clock::now();
  const int grid = params.grid;
  const int cells_x = (w + grid - 1) / grid, cells_y = (h + grid - 1) / grid;
  ctx.cell_seed.resize(static_cast<size_t>(cells_x) * cells_y);
  {
    int32_t* cell_seed = ctx.cell_seed.data();
    rux_launch(rux_pixel_grid(cells_x, cells_y), block, [=](const rux_thread& t) {
      _d_fill_cell_seed(t, flow, keep, w, h, grid, cells_x, cells_y, cell_seed);
    });
  }
  ctx.seed_pixel.clear();
  for (const int32_t p : ctx.cell_seed) {
    if (p >= 0) ctx.seed_pixel.push_back(p);
  }
  const int seeds = static_cast<int>(ctx.seed_pixel.size());
  ctx.times.seeds = seconds_since(t0);
  if (seeds == 0) {
    rux_launch(pixels, block, [=](const rux_thread& t) {
      _d_fill_write(t, nullptr, nullptr, keep, w, h, nullptr, flow);
    });
    return;
  }

  // 1. Edge cost.
  t0 = clock::now();
  ctx.hsum.resize(n * channels);
  ctx.vsum.resize(n * channels);
  ctx.cost.resize(n);
  {
    uint16_t* hsum = ctx.hsum.data();
    uint16_t* vsum = ctx.vsum.data();
    float* cost = ctx.cost.data();
    const rux_fill_frame f = frame;
    const float edge_weight = params.edge_weight;
    const dim3 rows(1, static_cast<unsigned>(h), 1);
    const dim3 one(1, 1, 1);
    rux_launch(rows, one, [=](const rux_thread& t) {
      _d_fill_smooth_rows(t, f, w, h, channels, hsum);
    });
    rux_launch(rows, one, [=](const rux_thread& t) {
      _d_fill_smooth_columns(t, hsum, w, h, channels, vsum);
    });
    // vsum is 16 x the smoothed level; each further pass, the row one
    // scaled by 1 / 4, makes it 4 x more.
    double level = 16.0;
    for (int pass = 1; pass < params.smoothing; ++pass) {
      rux_launch(rows, one, [=](const rux_thread& t) {
        _d_fill_smooth_plane_rows(t, vsum, w, h, channels, hsum);
      });
      rux_launch(rows, one, [=](const rux_thread& t) {
        _d_fill_smooth_columns(t, hsum, w, h, channels, vsum);
      });
      level *= 4.0;
    }
    // |grad| = half the central difference of the smoothed level, over 255.
    const double gradient_scale = 1.0 / (2.0 * level * 255.0);
    rux_launch(rows, one, [=](const rux_thread& t) {
      _d_fill_edge_cost_rows(t, vsum, w, h, channels, edge_weight, gradient_scale, cost);
    });
  }
  ctx.times.cost = seconds_since(t0);

  // 3. Nearest-seed transform.
  t0 = clock::now();
  nearest_seed_transform(ctx, w, h);
  ctx.times.transform = seconds_since(t0);

  // 4. Seed graph.
  t0 = clock::now();
  seed_graph(ctx, w, h);
  ctx.times.graph = seconds_since(t0);

  // 5. Per-seed models (the K nearest seeds, then the fit).
  t0 = clock::now();
  size_t max_degree = 0;
  for (int s = 0; s < seeds; ++s) {
    max_degree = std::max<size_t>(max_degree, ctx.adj_start[s + 1] - ctx.adj_start[s]);
  }
  const int k = std::min(params.neighbours, seeds);
  const rux_fill_knn_layout layout = knn_layout(static_cast<size_t>(seeds), k, max_degree);
  // Each worker's arrays: its block of the context's scratch, with the marks
  // cleared (an earlier fill's would pass for this one's).  A launch nested
  // in another parallel region gets no block there, and its threads
  // allocate arrays of their own for the launch.
  ctx.knn_scratch.reserve(layout.bytes);
  for (int wk = 0; wk < rux_runtime::worker_count(); ++wk) {
    void* b = ctx.knn_scratch.for_worker(wk);
    if (b != nullptr) {
      std::memset(static_cast<unsigned char*>(b) + layout.mark, 0,
                  static_cast<size_t>(seeds) * sizeof(uint32_t));
    }
  }
  ctx.models.resize(seeds);
  {
    struct worker_arrays {
      std::vector<unsigned char> own;
      unsigned char* block = nullptr;
    };
    rux_fill_params p = params;
    p.neighbours = k;
    rux_fill_model* models = ctx.models.data();
    const rux_fill_context& c = ctx;
    std::atomic<bool> out_of_memory{false};
    const unsigned groups = static_cast<unsigned>((seeds + 63) / 64);
    rux_launch_shared<worker_arrays>(
        dim3(groups, 1, 1), dim3(64, 1, 1),
        [&](const rux_thread& t, worker_arrays& a) {
          if (a.block != nullptr) return;
          a.block = static_cast<unsigned char*>(c.knn_scratch.for_worker(t.worker));
          if (a.block != nullptr) return;
          try {
            a.own.assign(layout.bytes + 64, 0);
          } catch (const std::bad_alloc&) {
            out_of_memory = true;
            return;
          }
          const uintptr_t at = reinterpret_cast<uintptr_t>(a.own.data());
          a.block = a.own.data() + (64 - at % 64) % 64;
        },
        [&](const rux_thread& t, const worker_arrays& a) {
          if (a.block == nullptr) return;
          _d_fill_seed_model(t, c, layout, a.block, flow, w, seeds, p, models);
        });
    if (out_of_memory) throw std::bad_alloc();
  }
  ctx.times.fits = seconds_since(t0);

  // 7. Far models, before the write that blends them in.
  t0 = clock::now();
  rux_fill_far_view far_view{};
  const rux_fill_far_view* far = nullptr;
  if (params.far_distance > 0.0f) {
    far_models(ctx, w, h, flow, keep, params);
    far_view.dist = ctx.far_dist.data();
    far_view.models = ctx.far_models.data();
    far_view.blocks_x = (w + FILL_FAR_BLOCK - 1) / FILL_FAR_BLOCK;
    far_view.far_distance = params.far_distance;
    far = &far_view;
  }
  ctx.times.far = seconds_since(t0);

  // 6. The write.
  t0 = clock::now();
  {
    const rux_fill_model* models = ctx.models.data();
    const int32_t* label = ctx.label.data();
    rux_launch(pixels, block, [=](const rux_thread& t) {
      _d_fill_write(t, models, label, keep, w, h, far, flow);
    });
  }
  ctx.times.write = seconds_since(t0);
}
