// Edge-aware fill of a flow field: every vector that is not kept is
// interpolated from kept vectors that are near it along the image.
//
//   1. Edge cost: each channel of frame 1 smoothed by `smoothing` passes
//      of the 3 x 3 binomial filter (in integers), its central-difference
//      gradient magnitude, the largest over the channels:
//      c(p) = 1 + edge_weight * |grad| / 255.
//   2. Seeds: in every grid x grid cell (cells start at multiples of the
//      grid), the cell's corner pixel when it is kept, else the first kept
//      pixel of the cell in raster order, else none.  Seed labels follow the
//      cells in raster order.
//   3. Geodesic nearest-seed transform: a Dijkstra from all seeds at once
//      over the 8-neighbour pixel graph (on a radix heap), a step from p to
//      q costing its length (1 or sqrt(2)) times (c(p) + c(q)) / 2; every
//      pixel gets its nearest seed, the smaller label among equals.
//   4. Seed graph: two seeds are adjacent where their regions touch (4-
//      neighbour pixel pairs p, q of the two labels), at the smallest
//      d(p) + step(p, q) + d(q) over those pairs.  For every seed its
//      `neighbours` nearest seeds on that graph (itself first) within
//      40 distance scales, by a Dijkstra ordered by (distance, label).
//   5. Per seed: a weighted least-squares affine model u = a x + b y + c,
//      v = d x + e y + f (or the weighted mean) of those seeds' vectors at
//      their positions, weights exp(-distance / distance_scale), in double.
//      The affine fit falls back to the weighted mean when fewer than three
//      seeds weigh anything or their weighted spread along some direction is
//      below FILL_MIN_SPREAD px^2.
//   6. Every pixel that is not kept takes its seed's model evaluated at the
//      pixel; with no seed at all, the zero vector.
//   7. Far from the kept pixels (with far_distance > 0): the Euclidean
//      distance d of every pixel to the nearest kept pixel (exact, by a
//      column pass and a row pass of lower parabola envelopes).  Every
//      FILL_FAR_BLOCK-square block (from the frame's corner) holding a
//      pixel with d > far_distance gets a robust affine model of the kept
//      vectors on the FILL_FAR_STEP grid (x and y multiples of it) less
//      than far_radius away from the block's centre along either axis: a
//      least-squares fit, then twice the points whose residual is below
//      max(FILL_FAR_TRIM x the median residual of the points of the last
//      fit, 1 px) fitted again; no model with fewer than
//      FILL_FAR_MIN_POINTS points, fewer than FILL_FAR_MIN_KEPT left after
//      a trim, or a singular system.  A pixel of such a block with d >
//      far_distance takes a = min((d - far_distance) / far_distance, 1) of
//      that model and 1 - a of step 6's vector.  Near the kept pixels step
//      6 follows them; far from them its models only repeat the nearest
//      seeds (a wrong match kept by the check among wrong ones spreads over
//      a whole region), where the motion of the wider surroundings is the
//      better guess.
//
// Steps 1, 2, 5, 6 and 7 are kernels run through rux_launch; 3 and 4 run on
// the calling thread.  Every value is computed the same way whatever the number
// of worker threads, so the result does not depend on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../basic/rux_cuda_runtime.h"

// A frame in caller memory: 8-bit pixels of `channels` bytes (1, 3 or 4; a
// fourth byte is ignored), rows `stride` bytes apart.
struct rux_fill_frame {
  const uint8_t* data = nullptr;
  std::ptrdiff_t stride = 0;
  int channels = 3;
};

// The largest number of seeds one model combines.
constexpr int RUX_FILL_MAX_NEIGHBOURS = 256;

struct rux_fill_params {
  int grid = 4;
  int neighbours = 16;
  float distance_scale = 2.0f;
  float edge_weight = 3000.0f;
  bool affine = true;
  // Passes of the 3 x 3 binomial filter before the gradient, 1 .. 3 (3: a
  // 7 x 7 binomial, which keeps texture from walling regions in).
  int smoothing = 3;
  // Step 7: 0 leaves it out.
  float far_distance = 0.0f;
  int far_radius = 300;
};

// Step 7's constants (see above).
constexpr int FILL_FAR_BLOCK = 32;
constexpr int FILL_FAR_STEP = 8;
constexpr int FILL_FAR_MIN_POINTS = 20;
constexpr int FILL_FAR_MIN_KEPT = 10;
constexpr double FILL_FAR_TRIM = 2.5;

// A block's model for step 7: u = u0 + ux (x - cx) + uy (y - cy), v
// likewise; valid false where the block has none.
struct rux_fill_far_model {
  bool valid;
  double cx, cy, u0, ux, uy, v0, vx, vy;
};

// A kept pixel: keep byte 255 and both components finite with |.| <= 1e9.
inline bool rux_fill_kept(uint8_t keep, float2 f) {
  return keep == 255 && f.x == f.x && f.y == f.y && f.x >= -1e9f && f.x <= 1e9f &&
         f.y >= -1e9f && f.y <= 1e9f;
}

// One seed's model: the flow at (x, y) is
//   u = mu + au (x - mx) + bu (y - my),  v = mv + av (x - mx) + bv (y - my).
struct rux_fill_model {
  double mx, my, mu, mv, au, bu, av, bv;
};

// One entry of a Dijkstra queue: ordered by distance, then by label.
struct rux_fill_entry {
  float d;
  int32_t label;
  int32_t pixel;
};

// A monotone priority queue of 32-bit keys (a radix heap): every key pushed
// is at least the last key popped.  pop() gives an entry of the smallest
// key; entries of equal keys come out in an order fixed by the pushes.
class rux_fill_radix_heap {
 public:
  void clear() {
    for (auto& b : buckets_) b.clear();
    last_ = 0;
    size_ = 0;
  }
  void push(uint32_t key, int32_t value) {
    buckets_[bucket_of(key)].push_back(item{key, value});
    ++size_;
  }
  bool pop(uint32_t* key, int32_t* value) {
    if (size_ == 0) return false;
    if (buckets_[0].empty()) {
      int i = 1;
      while (buckets_[i].empty()) ++i;
      uint32_t least = buckets_[i][0].key;
      for (const item& e : buckets_[i]) least = e.key < least ? e.key : least;
      last_ = least;
      for (const item& e : buckets_[i]) buckets_[bucket_of(e.key)].push_back(e);
      buckets_[i].clear();
    }
    const item e = buckets_[0].back();
    buckets_[0].pop_back();
    --size_;
    *key = e.key;
    *value = e.value;
    return true;
  }

 private:
  struct item {
    uint32_t key;
    int32_t value;
  };
  // 0 for the last key popped, else 1 + the highest bit in which key differs.
  int bucket_of(uint32_t key) const { return key == last_ ? 0 : 32 - __builtin_clz(key ^ last_); }
  std::vector<item> buckets_[33];
  uint32_t last_ = 0;
  size_t size_ = 0;
};

// Seconds each step of the last fill took, for measurements.
struct rux_fill_times {
  double cost = 0, seeds = 0, transform = 0, graph = 0, fits = 0, far = 0, write = 0;
};

// The buffers of the fill, kept between calls of one size (grown as needed).
struct rux_fill_context {
  std::vector<uint16_t> hsum;       // channels under the 1 2 1 filter along rows, channel-major
  std::vector<uint16_t> vsum;       // ... and then along columns (16 x the smoothed level)
  std::vector<float> cost;          // edge cost per pixel
  std::vector<int32_t> cell_seed;   // per grid cell: its seed pixel or -1
  std::vector<int32_t> seed_pixel;  // per seed label: its pixel
  std::vector<int32_t> label;       // per pixel: its nearest seed
  std::vector<float> dist;          // per pixel: the geodesic distance to it
  rux_fill_radix_heap queue;        // the nearest-seed transform's
  std::vector<uint64_t> pair_keys;  // touching label pairs (a < b), a << 32 | b
  std::vector<float> pair_lengths;
  std::vector<uint32_t> pair_order;
  std::vector<uint32_t> adj_start;  // seed graph, CSR: seeds adj_start[s] .. adj_start[s + 1]
  std::vector<int32_t> adj_seed;
  std::vector<float> adj_length;
  std::vector<rux_fill_model> models;
  rux_worker_scratch knn_scratch;   // per worker: the seed-graph Dijkstra's arrays
  std::vector<int32_t> far_column;  // step 7: per pixel, the distance along its column
  std::vector<float> far_dist;      // step 7: per pixel, the distance to a kept pixel
  std::vector<rux_fill_far_model> far_models;  // step 7: per block
  rux_worker_scratch far_scratch;   // per worker: a row's envelope or a block's points
  rux_fill_times times;
};

// Fills `flow` (w x h interleaved pairs, packed rows) in place at every
// pixel that is not kept (rux_fill_kept(keep[i], flow[i]) false).  Kept
// vectors are not written.  Arguments are assumed checked (lib/pmflow_fill.cpp).
// Throws std::bad_alloc when memory runs out, before anything is written.
void rux_fill_edge_aware(rux_fill_context& ctx, const rux_fill_frame& frame, int w, int h,
                         float2* flow, const uint8_t* keep, const rux_fill_params& params);

// ------------------------------------------------------------ kernels
//
// One call per output element (pixel, cell or seed), index from the thread's
// global x and y; threads outside do nothing.

// Steps of the edge cost, one call per row (global y).  Channel c of pixel
// p is at c * w * h + p; edge pixels are repeated beyond the frame.
// hsum: each channel under the 1 2 1 filter along the row.
void _d_fill_smooth_rows(const rux_thread& t, const rux_fill_frame frame, int w, int h,
                         int channels, uint16_t* hsum);
// vsum: hsum under the 1 2 1 filter along the column (16 x the 3 x 3
// binomial mean of the channel).
void _d_fill_smooth_columns(const rux_thread& t, const uint16_t* hsum, int w, int h, int channels,
                            uint16_t* vsum);
// cost = 1 + edge_weight * g / 255, g the largest over the channels of the
// central-difference gradient magnitude of vsum / 16.
void _d_fill_edge_cost_rows(const rux_thread& t, const uint16_t* vsum, int w, int h, int channels,
                            float edge_weight, double gradient_scale, float* cost);
// A further pass along rows over uint16 planes, scaled by 1 / 4 (truncated).
void _d_fill_smooth_plane_rows(const rux_thread& t, const uint16_t* in, int w, int h, int channels,
                               uint16_t* out);
// cell_seed[cell] for the grid cell (global x, global y).
void _d_fill_cell_seed(const rux_thread& t, const float2* flow, const uint8_t* keep, int w, int h,
                       int grid, int cells_x, int cells_y, int32_t* cell_seed);
// The model of seed (global x).
struct rux_fill_knn_layout;
// `block`: the worker's arrays for the seed-graph Dijkstra, laid out as
// `layout` says, its marks cleared before the launch.
void _d_fill_seed_model(const rux_thread& t, const rux_fill_context& ctx,
                        const rux_fill_knn_layout& layout, unsigned char* block,
                        const float2* flow, int w, int seeds, const rux_fill_params& params,
                        rux_fill_model* models);
// Step 7's inputs to the write: the distances, the blocks' models (blocks_x
// blocks a row) and far_distance.
struct rux_fill_far_view {
  const float* dist;
  const rux_fill_far_model* models;
  int blocks_x;
  float far_distance;
};
// Pixel (global x, global y) from its seed's model when not kept, blended
// with its block's far model when `far` is given and the pixel is far.
void _d_fill_write(const rux_thread& t, const rux_fill_model* models, const int32_t* label,
                   const uint8_t* keep, int w, int h, const rux_fill_far_view* far,
                   float2* flow);
// Step 7's distances: along column (global x) into `column`, then along row
// (global y) into `dist`, with `row_scratch` the worker's arrays for a row
// (w ints and 2 w + 1 doubles).
void _d_fill_far_column(const rux_thread& t, const float2* flow, const uint8_t* keep, int w,
                        int h, int32_t* column);
void _d_fill_far_row(const rux_thread& t, const int32_t* column, int w, int h,
                     unsigned char* row_scratch, float* dist);
// Step 7's model of block (global x), with `points` the worker's arrays
// (room for the block's points: 5 doubles each).
void _d_fill_far_model(const rux_thread& t, const float2* flow, const uint8_t* keep,
                       const float* dist, int w, int h, int blocks_x, int blocks,
                       const rux_fill_params& params, double* points,
                       rux_fill_far_model* models);
