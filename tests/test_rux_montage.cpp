// The picture helpers of the tools (tools/lib/rux_montage.cpp): the bitmap
// font and panels placed side by side with their labels.
#include <gtest/gtest.h>

#include <string>

#include "rux_montage.h"
#include "support/rux_test_tools.h"

using namespace rux_tool_tests;  // NOLINT(build/namespaces)

// ---------------------------------------------------------------- font and panels

TEST(RuxBitmapFont, HasAGlyphForEveryCharacterTheToolsWrite) {
  const std::string used =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,:-+()/_%<>=|?";
  for (char c : used) EXPECT_TRUE(rux_font_has_glyph(c)) << "'" << c << "'";
  EXPECT_FALSE(rux_font_has_glyph('~'));
  EXPECT_EQ(rux_text_width("abc", 2), 3 * kRuxGlyphCellW * 2);
}

TEST(RuxBitmapFont, DrawsGlyphPixelsAtTheScale) {
  // '1' is ..#.. / .##.. / ..#.. x 4 / .###. ; at scale 2 its top pixel
  // covers image columns 4-5 and rows 0-1 of the cell.
  const rux_rgb white{255, 255, 255};
  rux_rgb_image image = rux_make_image(20, 20, rux_rgb{});
  rux_draw_text(&image, 3, 2, "1", white, 2);
  struct Case {
    int x, y;
    bool on;
  } cases[] = {
      {3 + 4, 2 + 0, true},  {3 + 5, 2 + 1, true},  {3 + 3, 2 + 0, false}, {3 + 6, 2 + 0, false},
      {3 + 2, 2 + 2, true},  {3 + 0, 2 + 2, false}, {3 + 2, 2 + 12, true}, {3 + 8, 2 + 13, false},
      {3 + 7, 2 + 13, true}, {3 + 4, 2 + 14, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same(pixel(image.rgb, 20, c.x, c.y), white), c.on) << c.x << "," << c.y;
  }
  // Text running off the image is clipped, not wrapped or written out of bounds.
  rux_draw_text(&image, 15, 15, "WWWW", white, 3);
  EXPECT_EQ(image.rgb.size(), 20u * 20u * 3u);
}

TEST(RuxMontageRow, PlacesLabelledPanelsSideBySide) {
  const rux_rgb red{255, 0, 0};
  const rux_rgb blue{0, 0, 255};
  const rux_rgb_image a = rux_make_image(5, 3, red);
  const rux_rgb_image b = rux_make_image(6, 7, blue);
  const rux_rgb_image m = rux_montage_row({a, b}, {"a", "b"});
  // 5 + 4 (gap) + 6 = 15, rounded up to 16.
  ASSERT_EQ(m.w, 16);
  const int bar = m.h - 7;  // label bar above the tallest panel
  ASSERT_GT(bar, kRuxGlyphCellH);
  EXPECT_TRUE(same(pixel(m.rgb, m.w, 0, bar), red));
  EXPECT_TRUE(same(pixel(m.rgb, m.w, 4, bar + 2), red));
  EXPECT_FALSE(same(pixel(m.rgb, m.w, 0, bar + 3), red));  // below the short panel
  EXPECT_FALSE(same(pixel(m.rgb, m.w, 6, bar), red));      // the gap
  EXPECT_TRUE(same(pixel(m.rgb, m.w, 9, bar), blue));
  EXPECT_TRUE(same(pixel(m.rgb, m.w, 14, bar + 6), blue));
  EXPECT_FALSE(same(pixel(m.rgb, m.w, 15, bar), blue));  // rounding column
  // Some label pixels are drawn in the bar.
  int white = 0;
  for (int y = 0; y < bar; ++y) {
    for (int x = 0; x < m.w; ++x) white += same(pixel(m.rgb, m.w, x, y), rux_rgb{255, 255, 255});
  }
  EXPECT_GT(white, 0);
  // Labels that fit their panels are drawn at twice the size, in a taller bar.
  const rux_rgb_image wide = rux_montage_row({rux_make_image(100, 7, red)}, {"a"});
  EXPECT_GT(wide.h - 7, bar);
}
