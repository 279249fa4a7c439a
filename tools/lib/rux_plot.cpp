/*
 * Draws a line chart into a fixed 640 x 480 canvas, with extra height added below for one legend
 * line per series. The y range always starts at 0 and is rounded up to a tick chosen by tick_step.
 * The x range runs from the first to the last x value. Each series is drawn as short thick
 * segments between consecutive finite points. The grid, axes, series, text and legend are drawn in
 * that order, so later items cover earlier ones.
 */
#include "rux_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
// The plot area is therefore 640 - 70 - 20 = 550 pixels wide and 480 - 40 - 60 = 380 high.
constexpr int kLeft = 70;  // plot area margins
constexpr int kRight = 20;
constexpr int kTop = 40;
constexpr int kBottom = 60;
const rux_rgb kBackground{255, 255, 255};
const rux_rgb kInk{0, 0, 0};
const rux_rgb kGrid{225, 225, 225};

// A square pen of `size` pixels centred on (x, y).
void dot(rux_rgb_image* image, int x, int y, int size, rux_rgb colour) {
  rux_fill_rect(image, x - size / 2, y - size / 2, size, size, colour);
}

void line(rux_rgb_image* image, double x0, double y0, double x1, double y1, int size,
          rux_rgb colour) {
  // One step per pixel along the longer span, so consecutive dots touch; a zero-length segment
  // draws a single dot.
  const int steps = static_cast<int>(std::ceil(std::max(std::fabs(x1 - x0), std::fabs(y1 - y0))));
  for (int k = 0; k <= steps; ++k) {
    const double t = steps > 0 ? static_cast<double>(k) / steps : 0.0;
    dot(image, static_cast<int>(std::lround(x0 + t * (x1 - x0))),
        static_cast<int>(std::lround(y0 + t * (y1 - y0))), size, colour);
  }
}

// Whole numbers print without decimals ("15"), others with two significant digits ("0.25").
std::string number(double v) {
  char text[32];
  if (std::fabs(v - std::round(v)) < 1e-9) {
    std::snprintf(text, sizeof text, "%.0f", v);
  } else {
    std::snprintf(text, sizeof text, "%.2g", v);
  }
  return text;
}

// A tick step of 1, 2 or 5 times a power of ten giving about 5 ticks up to top.
double tick_step(double top) {
  // Zero, negative or NaN tops give a step of 1.
  if (!(top > 0.0)) return 1.0;
  const double raw = top / 5.0;
  // p is the power of ten at or below raw. Example: top 12 gives raw 2.4 and p 1, so the step is
  // 5; top 37 gives raw 7.4, so the step is 10.
  const double p = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * p >= raw) return m * p;
  }
  return 10.0 * p;
}

}  // namespace

rux_rgb_image rux_plot_lines(const rux_plot_layout& plot) {
  // The legend goes under the x axis label, one line per series.
  const int legend_h = static_cast<int>(plot.series.size()) * 14 + 8;
  rux_rgb_image image = rux_make_image(kWidth, kHeight + legend_h, kBackground);
  const int plot_w = kWidth - kLeft - kRight;
  const int plot_h = kHeight - kTop - kBottom;
  const double x_min = plot.x.empty() ? 0.0 : plot.x.front();
  // With fewer than two x values the range is widened to one unit, so px does not divide by zero.
  const double x_max = plot.x.size() > 1 ? plot.x.back() : x_min + 1.0;
  // Starting at 0 keeps 0 on the axis; negative and non-finite values never raise the top.
  double y_top = 0.0;
  for (const rux_plot_series& s : plot.series) {
    for (double v : s.y) {
      if (std::isfinite(v)) y_top = std::max(y_top, v);
    }
  }
  const double y_step = tick_step(y_top);
  // Rounds the top up to a whole number of steps: a top of 12 with step 5 becomes 15. The 1e-9
  // keeps an exact multiple such as 10 from going up to 15, and the max makes all-zero data use a
  // top of one step.
  y_top = std::max(y_step, std::ceil(y_top / y_step - 1e-9) * y_step);
  auto px = [&](double x) { return kLeft + (x - x_min) / (x_max - x_min) * plot_w; };
  // Image rows grow downwards, so y = 0 maps to the bottom edge of the plot area and y_top to its
  // top edge.
  auto py = [&](double y) { return kTop + plot_h - y / y_top * plot_h; };

  // Grid and y ticks.
  for (int k = 0; k * y_step <= y_top + 1e-9; ++k) {
    const double y = k * y_step;
    const int yy = static_cast<int>(std::lround(py(y)));
    rux_fill_rect(&image, kLeft, yy, plot_w, 1, kGrid);
    const std::string t = number(y);
    // Right-aligns the value 6 pixels left of the axis; yy - 3 puts the 7-row glyphs roughly level
    // with the grid line.
    rux_draw_text(&image, kLeft - 6 - rux_text_width(t, 1), yy - 3, t, kInk, 1);
  }
  // x ticks: 0 % to the last fraction, every 10 % of the range or each x.
  const double x_step = tick_step((x_max - x_min) * plot.x_tick_scale) / plot.x_tick_scale;
  for (int k = 0; x_min + k * x_step <= x_max + 1e-9; ++k) {
    const double x = x_min + k * x_step;
    const int xx = static_cast<int>(std::lround(px(x)));
    rux_fill_rect(&image, xx, kTop, 1, plot_h, kGrid);
    // A 5-pixel tick mark below the x axis, in ink, under each grid line.
    rux_fill_rect(&image, xx, kTop + plot_h, 1, 5, kInk);
    const std::string t = number(x * plot.x_tick_scale);
    rux_draw_text(&image, xx - rux_text_width(t, 1) / 2, kTop + plot_h + 8, t, kInk, 1);
  }
  // Axes.
  rux_fill_rect(&image, kLeft, kTop, 1, plot_h + 1, kInk);
  rux_fill_rect(&image, kLeft, kTop + plot_h, plot_w + 1, 1, kInk);

  // Series.
  for (const rux_plot_series& s : plot.series) {
    // Only pairs of points that exist in both the series and x are drawn.
    for (size_t k = 0; k + 1 < s.y.size() && k + 1 < plot.x.size(); ++k) {
      // A non-finite value at either end drops the segment, which leaves a gap in the line.
      if (!std::isfinite(s.y[k]) || !std::isfinite(s.y[k + 1])) continue;
      line(&image, px(plot.x[k]), py(s.y[k]), px(plot.x[k + 1]), py(s.y[k + 1]), 2, s.colour);
    }
  }

  // Title, axis labels (the y label above its axis), legend.
  rux_draw_text(&image, (kWidth - rux_text_width(plot.title, 2)) / 2, 8, plot.title, kInk, 2);
  rux_draw_text(&image, kLeft + (plot_w - rux_text_width(plot.x_label, 1)) / 2, kTop + plot_h + 24,
                plot.x_label, kInk, 1);
  rux_draw_text(&image, 4, kTop - 14, plot.y_label, kInk, 1);
  // The legend starts 44 pixels below the plot area, under the x axis label, and uses the rows
  // that legend_h added.
  int ly = kTop + plot_h + 44;
  for (const rux_plot_series& s : plot.series) {
    // A 20 x 3 colour swatch, with the label 8 pixels to its right.
    rux_fill_rect(&image, kLeft, ly + 2, 20, 3, s.colour);
    rux_draw_text(&image, kLeft + 28, ly, s.label, kInk, 1);
    ly += 14;
  }
  return image;
}
