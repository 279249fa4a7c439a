// The pictures of errors the tools draw (tools/lib/rux_flow_visual.cpp): the
// fixed error colour scale and the error map with its legend.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "rux_flow_visual.h"
#include "rux_montage.h"
#include "support/rux_test_tools.h"

using namespace rux_tool_tests;  // NOLINT(build/namespaces)

// ---------------------------------------------------------------- colour scale

TEST(RuxErrorColour, PutsEachErrorInItsBinOfTheFixedScale) {
  struct Case {
    float epe;
    // The cases sit on both sides of each bin edge, and each edge is inclusive from below: 0.2499
    // falls in bin 0 and 0.25 in bin 1.
    int bin;  // -1: not scored
  } cases[] = {
      {0.0f, 0},  {0.2499f, 0}, {0.25f, 1}, {0.75f, 2}, {1.0f, 3},   {2.9999f, 4},
      {3.0f, 5},  {4.99f, 5},   {5.0f, 6},  {10.0f, 7}, {19.99f, 7}, {20.0f, 8},
      {1e6f, 8},  {-1.0f, -1},  {std::numeric_limits<float>::quiet_NaN(), -1},
  };
  for (const Case& c : cases) {
    // A negative error and NaN both take the not-scored colour instead of a bin.
    const rux_rgb expected = c.bin < 0 ? kRuxNotScoredColour : kRuxErrorBinColour[c.bin];
    EXPECT_TRUE(same(rux_error_colour(c.epe), expected))
        << c.epe << " gave " << show(rux_error_colour(c.epe)) << ", bin " << c.bin;
  }
}

TEST(RuxErrorColour, ScaleHasDistinctColoursAndNoneIsTheNotScoredBlack) {
  // Checks every pair of bins once, and checks each bin against the not-scored colour.
  for (int i = 0; i < kRuxErrorBins; ++i) {
    EXPECT_FALSE(same(kRuxErrorBinColour[i], kRuxNotScoredColour)) << i;
    for (int j = i + 1; j < kRuxErrorBins; ++j) {
      EXPECT_FALSE(same(kRuxErrorBinColour[i], kRuxErrorBinColour[j])) << i << " " << j;
    }
  }
}

TEST(RuxErrorMapImage, ColoursTheMapAndPutsTheLegendUnderneath) {
  const int w = 200;
  const int h = 2;
  std::vector<float> epe(static_cast<size_t>(w) * h, 0.1f);
  // Pixel (1, 0) has an error of 3.5, which falls in the bin from 3 to 5, bin 5.
  epe[1] = 3.5f;
  // The index w + 7 is pixel (7, 1), and its negative error is not scored.
  epe[w + 7] = -1.0f;
  // An error of 25 lies past 20, so it takes the top bin, 8.
  epe[w + 199] = 25.0f;
  const rux_rgb_image image = rux_error_map_image(epe, w, h);
  ASSERT_EQ(image.w, w);
  // The legend adds rows below the map, so the image is taller than h, and how many rows it adds
  // depends on the width.
  ASSERT_EQ(image.h, h + rux_error_legend_height(w));
  // pixel() reads (x, y) with the row length w; every other map pixel has an error of 0.1, which
  // is bin 0.
  EXPECT_TRUE(same(pixel(image.rgb, w, 0, 0), kRuxErrorBinColour[0]));
  EXPECT_TRUE(same(pixel(image.rgb, w, 1, 0), kRuxErrorBinColour[5]));
  EXPECT_TRUE(same(pixel(image.rgb, w, 7, 1), kRuxNotScoredColour));
  EXPECT_TRUE(same(pixel(image.rgb, w, 199, 1), kRuxErrorBinColour[8]));
  // Every bin colour appears in the legend.
  for (int k = 0; k < kRuxErrorBins; ++k) {
    bool found = false;
    // The search starts at row h, so only the legend rows are searched, not the map.
    for (int y = h; y < image.h && !found; ++y) {
      for (int x = 0; x < w && !found; ++x) found = same(pixel(image.rgb, w, x, y), kRuxErrorBinColour[k]);
    }
    EXPECT_TRUE(found) << "legend lacks bin " << k;
  }
  // Wide maps get a legend in larger type.
  EXPECT_GT(rux_error_legend_height(480), rux_error_legend_height(479));
}
