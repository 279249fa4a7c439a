// The window of the patch cost: which samples one patch reads, and the
// shapes the vector code derives from them.
#pragma once

struct pm_patch_window {
  // Samples at offsets -RADIUS, -RADIUS + STEP, ..., RADIUS on both axes.
  static constexpr int RADIUS = 9;
  static constexpr int STEP = 2;
  // Taps per axis (offsets -9, -7, ..., 9) and samples per patch (the
  // order of accumulation is row offset outer, column offset inner).
  static constexpr int TAPS = 2 * RADIUS / STEP + 1;
  static constexpr int SAMPLES = TAPS * TAPS;
  // Offset of tap j = 0 .. TAPS - 1.
  static constexpr int tap(int j) { return -RADIUS + STEP * j; }

  // A vector scores LANES neighbouring pixels.  When their targets are
  // neighbours too, one window row of their samples spans the RUN_COLUMNS
  // columns x0 - RADIUS .. x0 + LANES - 1 + RADIUS, computed once in a row
  // of RUN_ROW_FLOATS floats (whole vectors).
  static constexpr int LANES = 16;
  static constexpr int RUN_COLUMNS = LANES + 2 * RADIUS;
  static constexpr int RUN_ROW_FLOATS = (RUN_COLUMNS + LANES - 1) / LANES * LANES;
};

static_assert(2 * pm_patch_window::RADIUS % pm_patch_window::STEP == 0,
              "the taps end on the window's edge");
static_assert(pm_patch_window::TAPS == 10 && pm_patch_window::SAMPLES == 100,
              "10 x 10 samples per patch");
static_assert(pm_patch_window::tap(pm_patch_window::TAPS - 1) == pm_patch_window::RADIUS,
              "the last tap is the radius");
static_assert(pm_patch_window::RUN_COLUMNS == 34 && pm_patch_window::RUN_ROW_FLOATS == 48,
              "a run's window row: 34 columns in three vectors");
