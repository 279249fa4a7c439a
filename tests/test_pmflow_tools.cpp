// Tests of the evaluation and picture tools: the error colour scale, the
// bitmap font and panel layout, and the pmflow_eval, pmflow_color and
// pmflow_montage programs run as subprocesses from the build's tool folder.
#include <gtest/gtest.h>
#include <png.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "basic/rux_alloc.h"
#include "basic/rux_flo_file.h"
#include "basic/rux_flow_color.h"
#include "basic/rux_flow_reader.h"
#include "basic/yv_png_file.h"
#include "rux_flow_visual.h"
#include "rux_montage.h"
#include "rux_sparsification.h"
#include "support/rux_test_files.h"
#include "support/rux_test_process.h"
#include "support/rux_test_values.h"

namespace {

constexpr float kUnknown = 1e10f;

std::string tool(const std::string& name) { return std::string(PMFLOW_TOOLS_DIR) + "/" + name; }

void write_field(const std::string& path, const rux_flow_field& f) {
  float** u = rux_alloc_2<float>(f.h, f.w);
  float** v = rux_alloc_2<float>(f.h, f.w);
  std::copy(f.u.begin(), f.u.end(), u[0]);
  std::copy(f.v.begin(), f.v.end(), v[0]);
  rux_write_flo(path.c_str(), u, v, f.h, f.w);
  rux_free_2(u);
  rux_free_2(v);
}

// The preview pmflow itself makes of a field: r, g, b packed rows.
std::vector<unsigned char> pmflow_preview(const rux_flow_field& f) {
  float** u = rux_alloc_2<float>(f.h, f.w);
  float** v = rux_alloc_2<float>(f.h, f.w);
  unsigned char*** img = rux_alloc_3<unsigned char>(f.h, f.w, 3);
  std::copy(f.u.begin(), f.u.end(), u[0]);
  std::copy(f.v.begin(), f.v.end(), v[0]);
  rux_convert_flow_to_colorshow(img, u, v, f.h, f.w);
  std::vector<unsigned char> rgb(img[0][0], img[0][0] + static_cast<size_t>(f.w) * f.h * 3);
  rux_free_3(img);
  rux_free_2(u);
  rux_free_2(v);
  return rgb;
}

// The image file's size and its top-left w x h pixels as r, g, b.
struct loaded_png {
  int file_w = 0;
  int file_h = 0;
  std::vector<unsigned char> rgb;
};
loaded_png load_png(const std::string& path, int w, int h) {
  loaded_png out;
  if (!yv_png_size(path.c_str(), &out.file_h, &out.file_w)) return out;
  out.rgb.assign(static_cast<size_t>(w) * h * 3, 0);
  if (!yv_png_load(out.rgb.data(), path.c_str(), h, w)) out.rgb.clear();
  return out;
}

// Pixel (x, y) of a loaded picture; a failure (and black) when the picture
// did not load, so that a missing file fails the test instead of reading
// past an empty vector.
rux_rgb pixel(const std::vector<unsigned char>& rgb, int w, int x, int y) {
  const size_t i = (static_cast<size_t>(y) * w + x) * 3;
  if (i + 2 >= rgb.size()) {
    ADD_FAILURE() << "pixel (" << x << ", " << y << ") lies outside the loaded picture ("
                  << rgb.size() << " bytes)";
    return rux_rgb{0, 0, 0};
  }
  return rux_rgb{rgb[i], rgb[i + 1], rgb[i + 2]};
}

std::string escape(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

bool same(rux_rgb a, rux_rgb b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

std::string show(rux_rgb c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// "name: value" lines of pmflow_eval.
std::map<std::string, std::string> parse_report(const std::string& out) {
  std::map<std::string, std::string> values;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) values[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return values;
}

// The 3 x 2 pair of the metrics tests (errors 1, 2, 4, 6, unscored, 5; the
// last estimate unknown).  See test_rux_flow_metrics.cpp for the working.
rux_flow_field six_truth() {
  return rux_test_field(3, 2, {0, 1, 100, 10, kUnknown, 3}, {0, 0, 0, 0, kUnknown, 4});
}
rux_flow_field six_estimate() {
  return rux_test_field(3, 2, {1, -1, 104, 10, 0, kUnknown}, {0, 0, 0, 6, 0, kUnknown});
}

bool write_grey_mask(const std::string& path, int w, int h, const std::vector<uint16_t>& values) {
  rux_test_png png;
  png.width = w;
  png.height = h;
  png.color_type = PNG_COLOR_TYPE_GRAY;
  png.bit_depth = 8;
  png.samples = values;
  return rux_write_test_png(path, png);
}

}  // namespace

// ---------------------------------------------------------------- colour scale

TEST(RuxErrorColour, PutsEachErrorInItsBinOfTheFixedScale) {
  struct Case {
    float epe;
    int bin;  // -1: not scored
  } cases[] = {
      {0.0f, 0},  {0.2499f, 0}, {0.25f, 1}, {0.75f, 2}, {1.0f, 3},   {2.9999f, 4},
      {3.0f, 5},  {4.99f, 5},   {5.0f, 6},  {10.0f, 7}, {19.99f, 7}, {20.0f, 8},
      {1e6f, 8},  {-1.0f, -1},  {std::numeric_limits<float>::quiet_NaN(), -1},
  };
  for (const Case& c : cases) {
    const rux_rgb expected = c.bin < 0 ? kRuxNotScoredColour : kRuxErrorBinColour[c.bin];
    EXPECT_TRUE(same(rux_error_colour(c.epe), expected))
        << c.epe << " gave " << show(rux_error_colour(c.epe)) << ", bin " << c.bin;
  }
}

TEST(RuxErrorColour, ScaleHasDistinctColoursAndNoneIsTheNotScoredBlack) {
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
  epe[1] = 3.5f;
  epe[w + 7] = -1.0f;
  epe[w + 199] = 25.0f;
  const rux_rgb_image image = rux_error_map_image(epe, w, h);
  ASSERT_EQ(image.w, w);
  ASSERT_EQ(image.h, h + rux_error_legend_height(w));
  EXPECT_TRUE(same(pixel(image.rgb, w, 0, 0), kRuxErrorBinColour[0]));
  EXPECT_TRUE(same(pixel(image.rgb, w, 1, 0), kRuxErrorBinColour[5]));
  EXPECT_TRUE(same(pixel(image.rgb, w, 7, 1), kRuxNotScoredColour));
  EXPECT_TRUE(same(pixel(image.rgb, w, 199, 1), kRuxErrorBinColour[8]));
  // Every bin colour appears in the legend.
  for (int k = 0; k < kRuxErrorBins; ++k) {
    bool found = false;
    for (int y = h; y < image.h && !found; ++y) {
      for (int x = 0; x < w && !found; ++x) found = same(pixel(image.rgb, w, x, y), kRuxErrorBinColour[k]);
    }
    EXPECT_TRUE(found) << "legend lacks bin " << k;
  }
  // Wide maps get a legend in larger type.
  EXPECT_GT(rux_error_legend_height(480), rux_error_legend_height(479));
}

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

// ---------------------------------------------------------------- pmflow_color

TEST(PmflowColorTool, PreviewEqualsTheEstimatorsPreviewOfTheSameField) {
  rux_temp_dir dir;
  // 7 x 3 (not a multiple of 4, so the writer's padding shows), vectors in
  // every direction, one unknown and a longest vector of length 5.
  const int w = 7;
  const int h = 3;
  rux_flow_field f = rux_test_field(w, h, std::vector<float>(w * h), std::vector<float>(w * h));
  for (int i = 0; i < w * h; ++i) {
    f.u[i] = static_cast<float>(i % 5) - 2.0f;
    f.v[i] = static_cast<float>(i % 3) - 1.0f;
  }
  f.u[4] = 3.0f;
  f.v[4] = 4.0f;
  f.u[9] = kUnknown;
  write_field(dir.file("f.flo"), f);

  const rux_command_result r = rux_run_command({tool("pmflow_color"), dir.file("f.flo"), dir.file("c.png")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const loaded_png out = load_png(dir.file("c.png"), w, h);
  EXPECT_EQ(out.file_w, 8);
  EXPECT_EQ(out.file_h, h);
  EXPECT_EQ(out.rgb, pmflow_preview(f));

  // A fixed maximum equal to the field's own longest vector gives the same
  // picture; twice that maximum gives the colours of the halved vectors.
  const rux_command_result fixed =
      rux_run_command({tool("pmflow_color"), dir.file("f.flo"), dir.file("m5.png"), "--max", "5"});
  ASSERT_EQ(fixed.status, 0) << fixed.err;
  EXPECT_EQ(load_png(dir.file("m5.png"), w, h).rgb, pmflow_preview(f));
  const rux_command_result doubled =
      rux_run_command({tool("pmflow_color"), dir.file("f.flo"), dir.file("m10.png"), "--max", "10"});
  ASSERT_EQ(doubled.status, 0) << doubled.err;
  const loaded_png m10 = load_png(dir.file("m10.png"), w, h);
  for (int i = 0; i < w * h; ++i) {
    unsigned char expected[3] = {0, 0, 0};
    if (i != 9) rux_flow_color_pixel(f.u[i] * 0.1f, f.v[i] * 0.1f, expected);
    EXPECT_TRUE(same(pixel(m10.rgb, w, i % w, i / w), rux_rgb{expected[0], expected[1], expected[2]}))
        << "pixel " << i;
  }
}

TEST(PmflowColorTool, VectorsLongerThanTheFixedMaximumAreDarkenedNotWrapped) {
  rux_temp_dir dir;
  write_field(dir.file("f.flo"), rux_test_field(2, 1, {8, 2}, {0, 0}));
  const rux_command_result r =
      rux_run_command({tool("pmflow_color"), dir.file("f.flo"), dir.file("c.png"), "--max", "4"});
  ASSERT_EQ(r.status, 0) << r.err;
  const loaded_png out = load_png(dir.file("c.png"), 2, 1);
  // Pointing right at the wheel's red; length 2 x the maximum darkens it to
  // 3/4: 255 * 0.75 = 191.25, truncated.  Length 1/2 is half-way to white.
  EXPECT_TRUE(same(pixel(out.rgb, 2, 0, 0), rux_rgb{191, 0, 0})) << show(pixel(out.rgb, 2, 0, 0));
  EXPECT_TRUE(same(pixel(out.rgb, 2, 1, 0), rux_rgb{255, 127, 127})) << show(pixel(out.rgb, 2, 1, 0));
}

TEST(PmflowColorTool, ErrorModeDrawsTheFixedScaleWithLegend) {
  rux_temp_dir dir;
  write_field(dir.file("est.flo"), six_estimate());
  write_field(dir.file("gt.flo"), six_truth());
  const rux_command_result r = rux_run_command(
      {tool("pmflow_color"), "--error", dir.file("est.flo"), dir.file("gt.flo"), dir.file("e.png")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const int h = 2 + rux_error_legend_height(3);
  const loaded_png out = load_png(dir.file("e.png"), 3, h);
  EXPECT_EQ(out.file_h, h);
  // Errors 1, 2, 4 / 6, unscored, 5 fall in bins 3, 4, 5 / 6, black, 6.
  const int bins[6] = {3, 4, 5, 6, -1, 6};
  for (int i = 0; i < 6; ++i) {
    const rux_rgb expected = bins[i] < 0 ? kRuxNotScoredColour : kRuxErrorBinColour[bins[i]];
    EXPECT_TRUE(same(pixel(out.rgb, 3, i % 3, i / 3), expected)) << "pixel " << i;
  }
  // With a mask that leaves out p0, p0 turns black.
  ASSERT_TRUE(write_grey_mask(dir.file("mask.png"), 3, 2, {0, 255, 255, 255, 255, 255}));
  const rux_command_result masked = rux_run_command({tool("pmflow_color"), "--error", dir.file("est.flo"),
                                                     dir.file("gt.flo"), dir.file("em.png"),
                                                     dir.file("mask.png")});
  ASSERT_EQ(masked.status, 0) << masked.err;
  const loaded_png m = load_png(dir.file("em.png"), 3, h);
  EXPECT_TRUE(same(pixel(m.rgb, 3, 0, 0), kRuxNotScoredColour));
  EXPECT_TRUE(same(pixel(m.rgb, 3, 1, 0), kRuxErrorBinColour[4]));
}

TEST(PmflowColorTool, RefusesBadArgumentsAndInputs) {
  rux_temp_dir dir;
  write_field(dir.file("a.flo"), rux_test_field(2, 1, {1, 2}, {0, 0}));
  write_field(dir.file("b.flo"), rux_test_field(1, 2, {1, 2}, {0, 0}));
  ASSERT_TRUE(rux_write_text_file(dir.file("junk.flo"), "not a flow file at all"));
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;  // expected in standard error, "" for none
  } cases[] = {
      {{}, 2, ""},
      {{dir.file("a.flo")}, 2, ""},
      {{dir.file("a.flo"), dir.file("o.png"), "--max", "0"}, 2, "--max"},
      {{dir.file("a.flo"), dir.file("o.png"), "--max", "x"}, 2, "--max"},
      // Accepted by strtod but no usable maximum: negative, not finite,
      // zero or denormal as a float, too large for a float.
      {{dir.file("a.flo"), dir.file("o.png"), "--max", "-1"}, 2, "--max"},
      {{dir.file("a.flo"), dir.file("o.png"), "--max", "1e-50"}, 2, "1e-50 is not one"},
      {{dir.file("a.flo"), dir.file("o.png"), "--max", "1e-40"}, 2, "1e-40 is not one"},
      {{dir.file("a.flo"), dir.file("o.png"), "--max", "1e39"}, 2, "1e39 is not one"},
      {{dir.file("a.flo"), dir.file("o.png"), "--max", "inf"}, 2, "--max"},
      {{dir.file("a.flo"), dir.file("o.png"), "--max", "nan"}, 2, "--max"},
      {{dir.file("junk.flo"), dir.file("o.png")}, 1, "bad tag"},
      {{dir.file("none.flo"), dir.file("o.png")}, 1, "cannot open"},
      {{"--error", dir.file("a.flo"), dir.file("b.flo"), dir.file("o.png")}, 1, "size mismatch"},
      {{"--error", dir.file("a.flo"), dir.file("junk.flo"), dir.file("o.png")}, 1, "junk.flo"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {tool("pmflow_color")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const rux_command_result r = rux_run_command(argv);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(rux_file_exists(dir.file("o.png")));
  }
  // The smallest normal float is a valid maximum.
  const rux_command_result r = rux_run_command(
      {tool("pmflow_color"), dir.file("a.flo"), dir.file("o.png"), "--max", "1.2e-38"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// ---------------------------------------------------------------- pmflow_eval

TEST(PmflowEvalTool, PrintsTheScoresOfAFloTruth) {
  rux_temp_dir dir;
  write_field(dir.file("est.flo"), six_estimate());
  write_field(dir.file("gt.flo"), six_truth());
  const rux_command_result r = rux_run_command({tool("pmflow_eval"), dir.file("est.flo"), dir.file("gt.flo")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto v = parse_report(r.out);
  // Errors 1, 2, 4, 6, 5 over five scored pixels (see the metrics tests).
  EXPECT_EQ(v["size"], "3x2");
  EXPECT_EQ(v["scored_pixels"], "5");
  EXPECT_EQ(v["unknown_estimates"], "1");
  EXPECT_EQ(v["epe_px"], "3.6000");
  EXPECT_EQ(v["fl_percent"], "40.0000");
  EXPECT_EQ(v["above1_percent"], "80.0000");
  EXPECT_EQ(v["above3_percent"], "60.0000");
  EXPECT_EQ(v["above5_percent"], "20.0000");
  EXPECT_EQ(v.count("aae_deg"), 1u);

  // With a mask keeping p0, p1, p2: errors 1, 2, 4.
  ASSERT_TRUE(write_grey_mask(dir.file("mask.png"), 3, 2, {255, 1, 9, 0, 255, 0}));
  const rux_command_result m =
      rux_run_command({tool("pmflow_eval"), dir.file("est.flo"), dir.file("gt.flo"), dir.file("mask.png")});
  ASSERT_EQ(m.status, 0) << m.err;
  v = parse_report(m.out);
  EXPECT_EQ(v["scored_pixels"], "3");
  EXPECT_EQ(v["epe_px"], "2.3333");
  EXPECT_EQ(v["fl_percent"], "0.0000");
}

TEST(PmflowEvalTool, ScoresAgainstKittiPngTruth) {
  rux_temp_dir dir;
  // Truth (1.5, -2) valid, (0, 0) invalid; estimate (1.5, 2) and (9, 9):
  // one scored pixel with error 4.
  rux_test_png png;
  png.width = 2;
  png.height = 1;
  png.color_type = PNG_COLOR_TYPE_RGB;
  png.bit_depth = 16;
  png.samples = {32768 + 96, 32768 - 128, 1, 32768, 32768, 0};
  ASSERT_TRUE(rux_write_test_png(dir.file("flow_noc.png"), png));
  write_field(dir.file("est.flo"), rux_test_field(2, 1, {1.5f, 9}, {2, 9}));
  const rux_command_result r =
      rux_run_command({tool("pmflow_eval"), dir.file("est.flo"), dir.file("flow_noc.png")});
  ASSERT_EQ(r.status, 0) << r.err;
  auto v = parse_report(r.out);
  EXPECT_EQ(v["scored_pixels"], "1");
  EXPECT_EQ(v["epe_px"], "4.0000");
  EXPECT_EQ(v["fl_percent"], "100.0000");
}

TEST(PmflowEvalTool, FailsOnMalformedInputAndSizeMismatch) {
  rux_temp_dir dir;
  write_field(dir.file("a.flo"), rux_test_field(2, 1, {1, 2}, {0, 0}));
  write_field(dir.file("b.flo"), rux_test_field(1, 2, {1, 2}, {0, 0}));
  ASSERT_TRUE(rux_write_text_file(dir.file("junk.flo"), "PIEH but nothing else useful"));
  ASSERT_TRUE(write_grey_mask(dir.file("mask3.png"), 3, 1, {1, 1, 1}));
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {{}, 2, ""},
      {{dir.file("a.flo")}, 2, ""},
      {{dir.file("a.flo"), dir.file("b.flo")}, 1, "size mismatch"},
      {{dir.file("junk.flo"), dir.file("a.flo")}, 1, "junk.flo: "},
      {{dir.file("a.flo"), dir.file("junk.flo")}, 1, "junk.flo: "},
      {{dir.file("a.flo"), dir.file("none.flo")}, 1, "cannot open"},
      {{dir.file("a.flo"), dir.file("a.flo"), dir.file("mask3.png")}, 1, "mask is 3 x 1"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {tool("pmflow_eval")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const rux_command_result r = rux_run_command(argv);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// ---------------------------------------------------------------- pmflow_montage

// A w x h RGB frame of one grey level.
static bool write_grey_frame(const std::string& path, int w, int h, unsigned char level) {
  rux_test_png frame;
  frame.width = w;
  frame.height = h;
  frame.color_type = PNG_COLOR_TYPE_RGB;
  frame.samples.assign(static_cast<size_t>(w) * h * 3, level);
  return rux_write_test_png(path, frame);
}

TEST(PmflowMontageTool, WritesFourLabelledPanelsSideBySide) {
  rux_temp_dir dir;
  const int w = 12;
  const int h = 8;
  ASSERT_TRUE(write_grey_frame(dir.file("frame1.png"), w, h, 200));
  rux_flow_field truth =
      rux_test_field(w, h, std::vector<float>(w * h, 2.0f), std::vector<float>(w * h, 0.0f));
  rux_flow_field estimate = truth;
  estimate.u[0] = 10.0f;  // one pixel with an 8 px error
  write_field(dir.file("gt.flo"), truth);
  write_field(dir.file("est.flo"), estimate);

  const rux_command_result r = rux_run_command({tool("pmflow_montage"), dir.file("m.png"), dir.file("frame1.png"),
                                                dir.file("est.flo"), dir.file("gt.flo"), "--name", "case"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  int mh = 0;
  int mw = 0;
  ASSERT_TRUE(yv_png_size(dir.file("m.png").c_str(), &mh, &mw));
  EXPECT_EQ(mw, 4 * w + 3 * 4);  // four panels and three gaps, already a multiple of 4
  EXPECT_GT(mh, h + rux_error_legend_height(w));
  // The error panel (the fourth) shows the 8 px pixel in its bin and the rest
  // in the lowest bin, just under the label bar.
  std::vector<unsigned char> rgb(static_cast<size_t>(mw) * mh * 3);
  ASSERT_TRUE(yv_png_load(rgb.data(), dir.file("m.png").c_str(), mh, mw));
  const int bar = mh - (h + rux_error_legend_height(w));
  const int x4 = 3 * (w + 4);
  EXPECT_TRUE(same(pixel(rgb, mw, x4, bar), kRuxErrorBinColour[6]));
  EXPECT_TRUE(same(pixel(rgb, mw, x4 + 1, bar), kRuxErrorBinColour[0]));
  // The first panel is the frame.
  EXPECT_TRUE(same(pixel(rgb, mw, 0, bar), rux_rgb{200, 200, 200}));

  write_field(dir.file("small.flo"), rux_test_field(2, 1, {0, 0}, {0, 0}));
  const rux_command_result bad = rux_run_command({tool("pmflow_montage"), dir.file("m2.png"), dir.file("frame1.png"),
                                                  dir.file("small.flo"), dir.file("gt.flo")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("size mismatch"), std::string::npos) << bad.err;
}

// The fifth panel: the consistency mask in three colours, or the cost on
// its fixed scale; the four panels before it are those of the plain
// montage.
TEST(PmflowMontageTool, FifthPanelShowsConsistencyOrCost) {
  rux_temp_dir dir;
  const int w = 12;
  const int h = 8;
  ASSERT_TRUE(write_grey_frame(dir.file("frame1.png"), w, h, 200));
  const rux_flow_field f =
      rux_test_field(w, h, std::vector<float>(w * h, 2.0f), std::vector<float>(w * h, 0.0f));
  write_field(dir.file("gt.flo"), f);
  std::vector<uint16_t> mask(w * h, 255);
  mask[0] = 0;
  mask[1] = 128;
  ASSERT_TRUE(write_grey_mask(dir.file("c.png"), w, h, mask));
  std::vector<float> cost(w * h, 0.0f);
  cost[0] = std::numeric_limits<float>::quiet_NaN();
  cost[1] = 1.0f;
  std::string error;
  ASSERT_TRUE(rux_write_pfm(dir.file("c.pfm"), cost, w, h, &error)) << error;

  const std::vector<std::string> base = {tool("pmflow_montage"), dir.file("m.png"),
                                         dir.file("frame1.png"), dir.file("gt.flo"),
                                         dir.file("gt.flo")};
  struct Case {
    const char* option;
    const char* file;
    rux_rgb first, second, rest;
  };
  const Case cases[] = {
      {"--consistency", "c.png", {215, 48, 39}, {150, 150, 150}, {26, 152, 80}},
      {"--cost", "c.pfm", {0, 0, 0}, {215, 48, 39}, {49, 54, 149}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    std::vector<std::string> argv = base;
    argv.push_back(c.option);
    argv.push_back(dir.file(c.file));
    const rux_command_result r = rux_run_command(argv);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    int mh = 0;
    int mw = 0;
    ASSERT_TRUE(yv_png_size(dir.file("m.png").c_str(), &mh, &mw));
    EXPECT_EQ(mw, 5 * w + 4 * 4);
    std::vector<unsigned char> rgb(static_cast<size_t>(mw) * mh * 3);
    ASSERT_TRUE(yv_png_load(rgb.data(), dir.file("m.png").c_str(), mh, mw));
    const int bar = mh - (h + rux_error_legend_height(w));
    const int x5 = 4 * (w + 4);
    EXPECT_TRUE(same(pixel(rgb, mw, x5, bar), c.first)) << show(pixel(rgb, mw, x5, bar));
    EXPECT_TRUE(same(pixel(rgb, mw, x5 + 1, bar), c.second)) << show(pixel(rgb, mw, x5 + 1, bar));
    EXPECT_TRUE(same(pixel(rgb, mw, x5 + 5, bar + 3), c.rest));
  }
  // Both options, or a mask of another size, are refused.
  std::vector<std::string> both = base;
  both.insert(both.end(), {"--consistency", dir.file("c.png"), "--cost", dir.file("c.pfm")});
  EXPECT_EQ(2, rux_run_command(both).status);
  ASSERT_TRUE(write_grey_mask(dir.file("small.png"), 4, 4, std::vector<uint16_t>(16, 255)));
  std::vector<std::string> small = base;
  small.insert(small.end(), {"--consistency", dir.file("small.png")});
  const rux_command_result r = rux_run_command(small);
  EXPECT_EQ(1, r.status);
  EXPECT_NE(r.err.find("the mask is 4 x 4, the frame 12 x 8"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------- trust signals

// pmflow_eval's sparsification on the 3 x 2 pair: a cost equal to the error
// ranks like the oracle; the consistency residual and the rank mean are
// printed beside them; a cost of another size is refused.
TEST(PmflowEvalTool, PrintsTheSparsificationOfTheSignals) {
  rux_temp_dir dir;
  write_field(dir.file("est.flo"), six_estimate());
  write_field(dir.file("gt.flo"), six_truth());
  // Errors 1, 2, 4, 6, unscored, 5.
  std::string error;
  ASSERT_TRUE(rux_write_pfm(dir.file("cost.pfm"), {1, 2, 4, 6, 0, 5}, 3, 2, &error));
  ASSERT_TRUE(rux_write_pfm(dir.file("other.pfm"), {1, 2}, 2, 1, &error));
  write_field(dir.file("back.flo"), rux_test_field(3, 2, {-1, 1, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}));
  const rux_command_result r =
      rux_run_command({tool("pmflow_eval"), dir.file("est.flo"), dir.file("gt.flo"), "--cost",
                       dir.file("cost.pfm"), "--backward", dir.file("back.flo")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto v = parse_report(r.out);
  EXPECT_EQ(v["epe_px"], "3.6000");  // the scores are printed as before
  EXPECT_EQ(v["sparsification_pixels"], "5");
  EXPECT_EQ(v["sparsification_fractions"].substr(0, 15), "0.00 0.05 0.10 ");
  EXPECT_EQ(v["sparsification_oracle"], v["sparsification_cost"]);
  EXPECT_EQ(v["area_oracle"], v["area_cost"]);
  // At 95 % removed one pixel is left: the smallest error for the oracle.
  const std::string oracle = v["sparsification_oracle"];
  EXPECT_EQ(oracle.substr(0, 7), "3.6000 ");
  EXPECT_EQ(oracle.substr(oracle.size() - 7), " 1.0000");
  for (const char* key : {"area_random", "area_consistency", "area_combined"}) {
    ASSERT_EQ(v.count(key), 1u) << key;
    EXPECT_GE(std::stod(v[key]), std::stod(v["area_oracle"])) << key;
  }
  const rux_command_result bad = rux_run_command(
      {tool("pmflow_eval"), dir.file("est.flo"), dir.file("gt.flo"), "--cost", dir.file("other.pfm")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("size mismatch: cost 2 x 1, truth 3 x 2"), std::string::npos) << bad.err;
  EXPECT_EQ(rux_run_command({tool("pmflow_eval"), dir.file("est.flo"), dir.file("gt.flo"),
                             "--alpha", "-1", "--backward", dir.file("back.flo")})
                .status,
            2);
}

// pmflow_confidence writes pmflow's flow bytes beside the cost, and the
// consistency mask of two flows; pmflow_sparsification plots eval reports.
TEST(PmflowConfidenceTool, WritesCostFlowMaskAndPlot) {
  rux_temp_dir dir;
  ASSERT_EQ(0, rux_run_command({tool("pmflow_sample"), dir.file("pair"), "64", "48"}).status);
  const std::string f1 = dir.file("pair/frame1.png");
  const std::string f2 = dir.file("pair/frame2.png");
  const rux_command_result c =
      rux_run_command({tool("pmflow_confidence"), f1, f2, dir.file("cost.pfm"), dir.file("f.flo")});
  ASSERT_EQ(c.status, 0) << c.err;
  ASSERT_EQ(0, rux_run_pmflow({f1, f2, dir.file("cmd.flo"), dir.file("cmd.png")}).status);
  EXPECT_EQ(rux_read_file(dir.file("cmd.flo")), rux_read_file(dir.file("f.flo")));
  std::vector<float> cost;
  int w = 0, h = 0;
  std::string error;
  ASSERT_TRUE(rux_read_pfm(dir.file("cost.pfm"), &cost, &w, &h, &error)) << error;
  EXPECT_EQ(64, w);
  EXPECT_EQ(48, h);

  ASSERT_EQ(0, rux_run_pmflow({f2, f1, dir.file("back.flo"), dir.file("back.png")}).status);
  const rux_command_result m =
      rux_run_command({tool("pmflow_confidence"), "--consistency", dir.file("cmd.flo"),
                       dir.file("back.flo"), dir.file("mask.png"), dir.file("res.pfm")});
  ASSERT_EQ(m.status, 0) << m.err;
  std::vector<unsigned char> grey(64 * 48 * 3);
  ASSERT_TRUE(yv_png_load(grey.data(), dir.file("mask.png").c_str(), 48, 64));
  int consistent = 0;
  for (size_t i = 0; i < grey.size(); i += 3) {
    ASSERT_TRUE(grey[i] == 0 || grey[i] == 128 || grey[i] == 255) << int(grey[i]);
    consistent += grey[i] == 255;
  }
  EXPECT_GT(consistent, 64 * 48 / 2);  // the sample's motion is estimated well

  const rux_command_result e =
      rux_run_command({tool("pmflow_eval"), dir.file("cmd.flo"), dir.file("pair/truth.flo"),
                       "--cost", dir.file("cost.pfm"), "--backward", dir.file("back.flo")});
  ASSERT_EQ(e.status, 0) << e.err;
  FILE* report = std::fopen(dir.file("eval.txt").c_str(), "w");
  ASSERT_NE(nullptr, report);
  std::fputs(e.out.c_str(), report);
  std::fclose(report);
  const rux_command_result p = rux_run_command(
      {tool("pmflow_sparsification"), dir.file("plot.png"), "--title", "sample",
       dir.file("eval.txt"), dir.file("eval.txt")});
  ASSERT_EQ(p.status, 0) << p.err;
  auto areas = parse_report(p.out);
  EXPECT_EQ(areas["area_cost"], parse_report(e.out)["area_cost"]);  // the mean of equal areas
  int pw = 0, ph = 0;
  ASSERT_TRUE(yv_png_size(dir.file("plot.png").c_str(), &ph, &pw));
  EXPECT_EQ(640, pw);
  EXPECT_EQ(1, rux_run_command({tool("pmflow_sparsification"), dir.file("plot2.png"),
                                dir.file("pair/truth.flo")})
                   .status);
}

// ---------------------------------------------------------------- shared data

TEST(PmflowEvalOnData, TruthAgainstItselfScoresZeroOverItsKnownPixels) {
  const std::string folder = std::string(PMFLOW_DATA_DIR) + "/middlebury/Hydrangea";
  if (!rux_file_exists(folder + "/gt.flo")) GTEST_SKIP() << "no data folder at " << PMFLOW_DATA_DIR;
  const rux_command_result r = rux_run_command({tool("pmflow_eval"), folder + "/gt.flo", folder + "/gt.flo"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto v = parse_report(r.out);
  // 584 x 388 pixels, 14880 of them unknown (the data folder's description).
  EXPECT_EQ(v["size"], "584x388");
  EXPECT_EQ(v["scored_pixels"], std::to_string(584 * 388 - 14880));
  EXPECT_EQ(v["epe_px"], "0.0000");
  EXPECT_EQ(v["aae_deg"], "0.0000");
  EXPECT_EQ(v["fl_percent"], "0.0000");
}

// ---------------------------------------------------------------- every tool

TEST(PmflowTools, AnOutputThatIsAnInputIsRefusedAndLeftAlone) {
  rux_temp_dir dir;
  write_field(dir.file("est.flo"), six_estimate());
  write_field(dir.file("gt.flo"), six_truth());
  ASSERT_TRUE(write_grey_mask(dir.file("mask.png"), 3, 2, {1, 1, 1, 1, 1, 1}));
  ASSERT_TRUE(write_grey_mask(dir.file("frame.png"), 3, 2, {9, 9, 9, 9, 9, 9}));
  ASSERT_EQ(0, ::mkdir(dir.file("sub").c_str(), 0700));
  ASSERT_EQ(0, ::symlink("gt.flo", dir.file("link_to_gt.png").c_str()));
  ASSERT_EQ(0, ::link(dir.file("frame.png").c_str(), dir.file("hard_frame.png").c_str()));
  const std::string est = dir.file("est.flo");
  const std::string gt = dir.file("gt.flo");
  const std::string mask = dir.file("mask.png");
  const std::string frame = dir.file("frame.png");
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::string message;  // standard error
  };
  const std::string color = tool("pmflow_color");
  const std::string montage = tool("pmflow_montage");
  const Case cases[] = {
      {"preview over its flow", {color, est, est},
       "pmflow_color: output " + est + " is the input " + est + "; it is not overwritten\n"},
      {"preview over its flow spelt another way", {color, est, dir.file("sub/../est.flo"), "--max", "2"},
       "pmflow_color: output " + dir.file("sub/../est.flo") + " is the input " + est +
           "; it is not overwritten\n"},
      {"error map over the truth", {color, "--error", est, gt, gt},
       "pmflow_color: output " + gt + " is the input " + gt + "; it is not overwritten\n"},
      {"error map over the truth through a link", {color, "--error", est, gt, dir.file("link_to_gt.png")},
       "pmflow_color: output " + dir.file("link_to_gt.png") + " is the input " + gt +
           "; it is not overwritten\n"},
      {"error map over the mask", {color, "--error", est, gt, mask, mask},
       "pmflow_color: output " + mask + " is the input " + mask + "; it is not overwritten\n"},
      {"montage over the frame", {montage, frame, frame, est, gt},
       "pmflow_montage: output " + frame + " is the input " + frame + "; it is not overwritten\n"},
      {"montage over a hard link of the frame", {montage, dir.file("hard_frame.png"), frame, est, gt},
       "pmflow_montage: output " + dir.file("hard_frame.png") + " is the input " + frame +
           "; it is not overwritten\n"},
      {"montage over the estimate", {montage, est, frame, est, gt, "--name", "x"},
       "pmflow_montage: output " + est + " is the input " + est + "; it is not overwritten\n"},
      {"montage over the mask", {montage, mask, frame, est, gt, mask},
       "pmflow_montage: output " + mask + " is the input " + mask + "; it is not overwritten\n"},
  };
  std::vector<std::string> names = rux_list_dir(dir.path());
  names.erase(std::find(names.begin(), names.end(), "sub"));
  std::vector<std::vector<unsigned char>> before;
  for (const std::string& name : names) before.push_back(rux_read_file(dir.file(name)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const rux_command_result r = rux_run_command(c.argv);
    EXPECT_EQ(2, r.status);
    EXPECT_EQ(c.message, r.err);
    std::vector<std::string> now = rux_list_dir(dir.path());
    now.erase(std::find(now.begin(), now.end(), "sub"));
    EXPECT_EQ(names, now) << "no file appeared or went";
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_TRUE(before[i] == rux_read_file(dir.file(names[i]))) << names[i] << " changed";
    }
  }
}

TEST(PmflowTools, InputsThatAreNotRegularFilesAreRefusedWithoutWaiting) {
  rux_temp_dir dir;
  write_field(dir.file("est.flo"), six_estimate());
  write_field(dir.file("gt.flo"), six_truth());
  ASSERT_TRUE(write_grey_mask(dir.file("frame.png"), 3, 2, {9, 9, 9, 9, 9, 9}));
  // A named pipe nobody writes to would block an open() for ever.
  ASSERT_EQ(0, ::mkfifo(dir.file("fifo.flo").c_str(), 0600));
  ASSERT_EQ(0, ::mkfifo(dir.file("fifo.png").c_str(), 0600));
  ASSERT_EQ(0, ::mkdir(dir.file("folder.flo").c_str(), 0700));
  const std::string est = dir.file("est.flo");
  const std::string gt = dir.file("gt.flo");
  const std::string frame = dir.file("frame.png");
  const std::string fifo = dir.file("fifo.flo");
  const std::string fifo_png = dir.file("fifo.png");
  const std::string out = dir.file("out.png");
  const std::string pipe = ": is a named pipe, not a regular file\n";
  struct Case {
    std::vector<std::string> argv;
    std::string message;  // standard error
  };
  const std::string eval = tool("pmflow_eval");
  const std::string color = tool("pmflow_color");
  const std::string montage = tool("pmflow_montage");
  const Case cases[] = {
      {{eval, fifo, gt}, "pmflow_eval: " + fifo + pipe},
      {{eval, est, fifo}, "pmflow_eval: " + fifo + pipe},
      {{eval, est, fifo_png}, "pmflow_eval: " + fifo_png + pipe},
      {{eval, est, gt, fifo_png}, "pmflow_eval: " + fifo_png + pipe},
      {{eval, est, dir.file("folder.flo")}, "pmflow_eval: " + dir.file("folder.flo") + ": is a folder, not a file\n"},
      {{eval, est, "/dev/zero"}, "pmflow_eval: /dev/zero: is a device, not a regular file\n"},
      {{color, fifo, out}, "pmflow_color: " + fifo + pipe},
      {{color, "--error", est, fifo, out}, "pmflow_color: " + fifo + pipe},
      {{color, "--error", est, gt, out, fifo_png}, "pmflow_color: " + fifo_png + pipe},
      {{montage, out, fifo_png, est, gt}, "pmflow_montage: " + fifo_png + pipe},
      {{montage, out, frame, fifo, gt}, "pmflow_montage: " + fifo + pipe},
      {{montage, out, frame, est, gt, fifo_png}, "pmflow_montage: " + fifo_png + pipe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[0] + " " + c.argv[1] + " " + c.argv[2]);
    rux_command_options options;
    options.time_limit_s = 20;
    const rux_command_result r = rux_run_command(c.argv, options);
    EXPECT_FALSE(r.timed_out) << "waited on a named pipe";
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(c.message, r.err);
    EXPECT_FALSE(rux_file_exists(out));
  }
  // The readers themselves refuse a pipe without waiting as well.
  rux_flow_field field;
  std::string error;
  EXPECT_FALSE(rux_read_flo(fifo, &field, &error));
  EXPECT_EQ(fifo + ": is a named pipe, not a regular file", error);
  EXPECT_FALSE(rux_read_kitti_flow_png(fifo_png, &field, &error));
  EXPECT_EQ(fifo_png + ": is a named pipe, not a regular file", error);
}

TEST(PmflowTools, TooLittleMemoryEndsWithStatusOneAndSaysForWhat) {
  if (rux_sanitized_build()) {
    GTEST_SKIP() << "the sanitizers reserve more address space than any such limit";
  }
  // A KITTI truth of 4000 x 3000 pixels (72 MB of samples, 96 MB as a
  // field) in a few hundred kilobytes, read under a 100 MB address space.
  rux_temp_dir dir;
  const int w = 4000;
  const int h = 3000;
  const std::vector<unsigned char> rows(size_t(w * 6 + 1) * h, 0);
  ASSERT_TRUE(rux_write_bytes(dir.file("big.png"), rux_png_bytes(w, h, 16, PNG_COLOR_TYPE_RGB, rows, 1)));
  const std::string big = dir.file("big.png");
  const std::vector<std::vector<std::string>> runs = {
      {tool("pmflow_eval"), big, big},
      {tool("pmflow_color"), big, dir.file("out.png")},
      {tool("pmflow_color"), "--error", big, big, dir.file("out.png")},
  };
  for (const std::vector<std::string>& run : runs) {
    SCOPED_TRACE(run[0]);
    std::vector<std::string> argv = {"/bin/sh", "-c", "ulimit -v 100000 && exec \"$0\" \"$@\""};
    argv.insert(argv.end(), run.begin(), run.end());
    const rux_command_result r = rux_run_command(argv);
    EXPECT_EQ(0, r.signal) << "no abort";
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex(".*: " + escape(big) + ": not enough memory (to decode|for a) 4000 x 3000 .*\n")))
        << r.err;
    EXPECT_FALSE(rux_file_exists(dir.file("out.png")));
  }
}

TEST(PmflowTools, OutputLinkedToAStandardOutputThatIsAPipeIsWrittenInOrder) {
  // /dev/stdout is /proc/self/fd/1, a link to "pipe:[...]" that names no
  // file: the output is written straight into the pipe.
  rux_temp_dir dir;
  write_field(dir.file("f.flo"), six_truth());
  ASSERT_EQ(0, ::symlink("/dev/stdout", dir.file("stdout.png").c_str()));
  const rux_command_result r = rux_run_command(
      {"/bin/bash", "-c", "set -o pipefail; \"$0\" \"$@\" | cat", tool("pmflow_color"),
       dir.file("f.flo"), dir.file("stdout.png")});
  ASSERT_EQ(0, r.status) << r.err;
  ASSERT_EQ(0, rux_run_command({tool("pmflow_color"), dir.file("f.flo"), dir.file("file.png")}).status);
  const std::vector<unsigned char> expected = rux_read_file(dir.file("file.png"));
  ASSERT_FALSE(expected.empty());
  EXPECT_TRUE(std::vector<unsigned char>(r.out.begin(), r.out.end()) == expected)
      << r.out.size() << " bytes through the pipe, " << expected.size() << " in the file";
  EXPECT_EQ((std::vector<std::string>{"f.flo", "file.png", "stdout.png"}), rux_list_dir(dir.path()));
}

TEST(AccuracyReport, AFailedCaseIsNamedAndTheReportFails) {
  // One dataset of two cases: one that runs, one whose second frame is cut.
  rux_temp_dir dir;
  const std::string data = dir.file("data");
  for (const char* name : {"good", "cut"}) {
    const std::string folder = data + "/set/" + name;
    const rux_command_result r = rux_run_command({tool("pmflow_sample"), folder, "32", "24"});
    ASSERT_EQ(0, r.status) << r.out;
    ASSERT_EQ(0, std::rename((folder + "/truth.flo").c_str(), (folder + "/gt.flo").c_str()));
  }
  const std::vector<unsigned char> frame2 = rux_read_file(data + "/set/cut/frame2.png");
  ASSERT_TRUE(rux_write_bytes(data + "/set/cut/frame2.png",
                              std::vector<unsigned char>(frame2.begin(), frame2.begin() + 100)));
  const std::string here = __FILE__;
  const std::string script = here.substr(0, here.rfind('/')) + "/../tools/accuracy_report.sh";
  const std::string build = std::string(PMFLOW_TOOLS_DIR).substr(0, std::string(PMFLOW_TOOLS_DIR).rfind('/'));
  const rux_command_result r =
      rux_run_command({"/bin/bash", script, "-b", build, data, dir.file("out")});
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("accuracy_report.sh: 1 of 2 cases failed: set/cut")) << r.err;
  // The table marks the failed row and averages over the scored case only.
  EXPECT_NE(std::string::npos, r.out.find("| set | cut | - | gt.flo | FAILED: pmflow |")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("| **set mean** | 1 case |")) << r.out;
  EXPECT_TRUE(rux_file_exists(dir.file("out/set_good.flo")));
}
