// Line charts for the reports, drawn with the montage's image type and
// bitmap font: axes with ticks and their values, axis labels, a title and a
// legend.
#pragma once

#include <string>
#include <vector>

#include "rux_montage.h"

struct rux_plot_series {
  std::string label;  // legend text
  rux_rgb colour;
  std::vector<double> y;  // one value per x; NaN leaves a gap
};

struct rux_plot_layout {
  std::string title;
  std::string x_label;
  std::string y_label;
  std::vector<double> x;      // shared by every series, increasing
  double x_tick_scale = 1.0;  // tick values are printed as x * scale
  std::vector<rux_plot_series> series;
};

// The chart as an image 640 pixels wide and about 480 high, the legend
// under it.  The
// y axis runs from 0 to the largest finite value rounded up to a tick.
rux_rgb_image rux_plot_lines(const rux_plot_layout& plot);
