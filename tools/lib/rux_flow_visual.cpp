#include "rux_flow_visual.h"

#include <algorithm>
#include <string>

namespace {

constexpr rux_rgb kLegendBackground{32, 32, 32};
constexpr rux_rgb kLegendText{255, 255, 255};
constexpr int kLegendMargin = 4;  // pixels
constexpr int kLegendBoxH = 12;   // pixels at text scale 1

// Bin labels: each bin's lower bound, written short so they fit narrow frames.
const char* const kBinLabels[kRuxErrorBins] = {"0", ".25", ".5", "1", "2", "3", "5", "10", "20+"};

}  // namespace

rux_rgb rux_error_colour(float epe) {
  if (!(epe >= 0.0f)) return kRuxNotScoredColour;  // negative or NaN
  int bin = 0;
  while (bin + 1 < kRuxErrorBins && epe >= kRuxErrorBinLower[bin + 1]) ++bin;
  return kRuxErrorBinColour[bin];
}

namespace {

// Text scale of the legend: doubled where the map is wide enough for ten
// labels of four characters at that size.
int legend_scale(int w) { return w >= 480 ? 2 : 1; }

}  // namespace

int rux_error_legend_height(int w) {
  // Title line, boxes, bound labels.
  const int text_h = kRuxGlyphCellH * legend_scale(w);
  return kLegendMargin + text_h + kLegendMargin + kLegendBoxH * legend_scale(w) + 2 + text_h +
         kLegendMargin;
}

rux_rgb_image rux_error_map_image(const std::vector<float>& epe, int w, int h) {
  const int legend_h = rux_error_legend_height(w);
  const int scale = legend_scale(w);
  const int box_h = kLegendBoxH * scale;
  rux_rgb_image image = rux_make_image(w, h + legend_h, kLegendBackground);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const rux_rgb c = rux_error_colour(epe[static_cast<size_t>(y) * w + x]);
      unsigned char* p = image.at(x, y);
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
    }
  }

  // Legend: a title, then one box per bin and a black "not scored" box, each
  // labelled underneath with its lower bound in pixels.
  int y = h + kLegendMargin;
  rux_draw_text(&image, kLegendMargin, y, "end-point error (px)", kLegendText, scale);
  y += kRuxGlyphCellH * scale + kLegendMargin;
  const int boxes = kRuxErrorBins + 1;
  const int box_w = std::max((w - 2 * kLegendMargin) / boxes, 1);
  int text_end = 0;  // right end of the last label drawn, pixels
  for (int k = 0; k < boxes; ++k) {
    const int x0 = kLegendMargin + k * box_w;
    const bool scored_bin = k < kRuxErrorBins;
    const rux_rgb c = scored_bin ? kRuxErrorBinColour[k] : kRuxNotScoredColour;
    rux_fill_rect(&image, x0, y, box_w - 1, box_h, c);
    if (!scored_bin) {
      // Outline the black box so it stands out from the background.
      const rux_rgb edge{128, 128, 128};
      rux_fill_rect(&image, x0, y, box_w - 1, 1, edge);
      rux_fill_rect(&image, x0, y + box_h - 1, box_w - 1, 1, edge);
      rux_fill_rect(&image, x0, y, 1, box_h, edge);
      rux_fill_rect(&image, x0 + box_w - 2, y, 1, box_h, edge);
    }
    // On maps too narrow for every label, a label that would run into the
    // previous one is left out.
    const char* label = scored_bin ? kBinLabels[k] : "n/a";
    if (x0 >= text_end) {
      rux_draw_text(&image, x0, y + box_h + 2, label, kLegendText, scale);
      text_end = x0 + rux_text_width(label, scale) + scale;
    }
  }
  return image;
}
