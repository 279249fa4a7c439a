// What the vector patch cost reads, built on the host: the packed level
// snapshot (pm_packed_level, pm_reserve_level, pm_pack_level,
// pm_pack_level_transposed) and the cost's tables in the shape the vector
// code expects (pm_simd_tables_ok, pm_set_derived_tables); see
// rux_pmflow_cost_simd.h.  Plain C++, compiled once.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "rux_pmflow_cost_simd.h"

// ------------------------------------------------------------ packed level

bool pm_packed_level::patch_inside(int x, int y) const {
  const int r = pm_patch_window::RADIUS;
  return x - r >= -PAD_LEFT && x + r <= w - 1 + PAD_RIGHT && y - r >= -PAD_Y &&
         y + r <= h - 1 + PAD_Y;
}

namespace {
size_t packed_words(int w, int h) {
  return static_cast<size_t>(h + 2 * pm_packed_level::PAD_Y) *
         static_cast<size_t>(w + pm_packed_level::PAD_LEFT + pm_packed_level::PAD_RIGHT);
}

// The packed word of a texel: red, green, blue and the census code.
inline uint32_t pack_word(uchar4 c, unsigned char census) {
  return static_cast<uint32_t>(c.x) | static_cast<uint32_t>(c.y) << 8 |
         static_cast<uint32_t>(c.z) << 16 | static_cast<uint32_t>(census) << 24;
}
}  // namespace

void pm_reserve_level(pm_packed_level& L, int w, int h) {
  if (w <= 0 || h <= 0) return;
  const size_t words = packed_words(w, h);
  // Grown only: every level of a pyramid fits the storage of its largest.
  if (L.img1.size() < words) {
    L.img1.resize(words);
    L.img2.resize(words);
  }
}

namespace {
// Sets L up for a snapshot of lw x lh pixels: size, pitch, storage, and the
// word offsets of the patch samples in the order the cost accumulates them
// (dy outer, dx inner), the image's rows running along L's columns when
// `transposed`.  Returns the number of padded rows to fill, 0 for an empty
// snapshot.
int start_snapshot(pm_packed_level& L, int lw, int lh, bool transposed) {
  L.w = lw;
  L.h = lh;
  if (lw <= 0 || lh <= 0) return 0;
  L.pitch = lw + pm_packed_level::PAD_LEFT + pm_packed_level::PAD_RIGHT;
  pm_reserve_level(L, lw, lh);
  const int row_step = transposed ? 1 : L.pitch;  // words between image rows
  const int col_step = transposed ? L.pitch : 1;  // and image columns
  int s = 0;
  for (int jy = 0; jy < pm_patch_window::TAPS; ++jy) {
    for (int jx = 0; jx < pm_patch_window::TAPS; ++jx) {
      L.offsets[s++] = pm_patch_window::tap(jy) * row_step + pm_patch_window::tap(jx) * col_step;
    }
  }
  return lh + 2 * pm_packed_level::PAD_Y;
}
}  // namespace

void pm_pack_level(pm_packed_level& L, const uchar4* img1, const uchar4* img2, size_t img_pitch,
                   const unsigned char* census1, const unsigned char* census2,
                   size_t census_pitch, int w, int h) {
  const int rows = start_snapshot(L, w, h, false);
  if (rows == 0) return;

  // One launch thread per padded row; each reads its clamped source row.
  uint32_t* out1 = L.img1.data();
  uint32_t* out2 = L.img2.data();
  const int pitch = L.pitch;
  rux_launch(dim3(1, static_cast<unsigned>(rows), 1), dim3(1, 1, 1), [=](const rux_thread& t) {
    const int py = t.global_y();
    const int sy = std::min(std::max(py - pm_packed_level::PAD_Y, 0), h - 1);
    const uchar4* c1 = img1 + static_cast<size_t>(sy) * img_pitch;
    const uchar4* c2 = img2 + static_cast<size_t>(sy) * img_pitch;
    const unsigned char* n1 = census1 + static_cast<size_t>(sy) * census_pitch;
    const unsigned char* n2 = census2 + static_cast<size_t>(sy) * census_pitch;
    uint32_t* o1 = out1 + static_cast<size_t>(py) * pitch;
    uint32_t* o2 = out2 + static_cast<size_t>(py) * pitch;
    // Border columns repeat the edge pixels, so the row itself is one plain
    // loop without clamps, which the compiler vectorises.
    const int PL = pm_packed_level::PAD_LEFT;
    const uint32_t left1 = pack_word(c1[0], n1[0]), left2 = pack_word(c2[0], n2[0]);
    const uint32_t right1 = pack_word(c1[w - 1], n1[w - 1]);
    const uint32_t right2 = pack_word(c2[w - 1], n2[w - 1]);
    for (int px = 0; px < PL; ++px) {
      o1[px] = left1;
      o2[px] = left2;
    }
    for (int x = 0; x < w; ++x) {
      // pack_word of the texels, from their bytes (red lowest, little-endian
      // x86): a form the compiler vectorises.
      uint32_t a, b;
      std::memcpy(&a, &c1[x], sizeof(a));
      std::memcpy(&b, &c2[x], sizeof(b));
      o1[PL + x] = (a & 0x00FFFFFFu) | static_cast<uint32_t>(n1[x]) << 24;
      o2[PL + x] = (b & 0x00FFFFFFu) | static_cast<uint32_t>(n2[x]) << 24;
    }
    for (int px = PL + w; px < pitch; ++px) {
      o1[px] = right1;
      o2[px] = right2;
    }
  });
}

void pm_pack_level_transposed(pm_packed_level& L, const uchar4* img1, const uchar4* img2,
                              size_t img_pitch, const unsigned char* census1,
                              const unsigned char* census2, size_t census_pitch, int w, int h) {
  const int rows = start_snapshot(L, h, w, true);
  if (rows == 0) return;

  // One launch thread per padded row of L, that is per column of the images.
  uint32_t* out1 = L.img1.data();
  uint32_t* out2 = L.img2.data();
  const int pitch = L.pitch;
  rux_launch(dim3(1, static_cast<unsigned>(rows), 1), dim3(1, 1, 1), [=](const rux_thread& t) {
    const int py = t.global_y();
    const int sx = std::min(std::max(py - pm_packed_level::PAD_Y, 0), w - 1);
    uint32_t* o1 = out1 + static_cast<size_t>(py) * pitch;
    uint32_t* o2 = out2 + static_cast<size_t>(py) * pitch;
    for (int px = 0; px < pitch; ++px) {
      const int sy = std::min(std::max(px - pm_packed_level::PAD_LEFT, 0), h - 1);
      o1[px] = pack_word(img1[static_cast<size_t>(sy) * img_pitch + sx],
                         census1[static_cast<size_t>(sy) * census_pitch + sx]);
      o2[px] = pack_word(img2[static_cast<size_t>(sy) * img_pitch + sx],
                         census2[static_cast<size_t>(sy) * census_pitch + sx]);
    }
  });
}

bool pm_simd_tables_ok(const float* color_term) {
  for (int d = 63; d < 256; ++d) {
    if (color_term[d] != 1.0f) return false;
  }
  return true;
}

void pm_set_derived_tables(pm_cost_params& P) {
  for (int d = 0; d < 64; ++d) {
    for (int n = 0; n < 16; ++n) P.sample_cost[d * 16 + n] = P.color_term[d] + P.census[n];
  }
  float sum = 0.0f;
  for (int jy = pm_patch_window::TAPS - 1; jy >= 1; --jy) {
    float row = 0.0f;
    for (int jx = 0; jx < pm_patch_window::TAPS; ++jx) {
      row = row + P.spatial[std::abs(pm_patch_window::tap(jx))];
    }
    sum = sum + row * P.spatial[std::abs(pm_patch_window::tap(jy))];
    P.weight_rest[jy - 1] = sum;
  }
}
