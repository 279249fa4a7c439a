// Colour coding of flow: the wheel, the colour of single vectors and of
// whole fields (normalisation by the longest known vector, unknown vectors).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "basic/rux_alloc.h"
#include "basic/rux_flow_color.h"
#include "support/rux_test_values.h"

namespace {

struct rgb {
  int r, g, b;
};

// The wheel as its six segments define it, i counting from 0 in each segment
// and every fraction rounded down.
std::vector<rgb> reference_wheel() {
  std::vector<rgb> w;
  for (int i = 0; i < 15; ++i) w.push_back({255, 255 * i / 15, 0});        // red -> yellow
  for (int i = 0; i < 6; ++i) w.push_back({255 - 255 * i / 6, 255, 0});    // yellow -> green
  for (int i = 0; i < 4; ++i) w.push_back({0, 255, 255 * i / 4});          // green -> cyan
  for (int i = 0; i < 11; ++i) w.push_back({0, 255 - 255 * i / 11, 255});  // cyan -> blue
  for (int i = 0; i < 13; ++i) w.push_back({255 * i / 13, 0, 255});        // blue -> magenta
  for (int i = 0; i < 6; ++i) w.push_back({255, 0, 255 - 255 * i / 6});    // magenta -> red
  return w;
}

// Straightforward colour of a normalised vector: double precision with the
// single-precision constants 1/pi, 1/255, 0.5 and 0.75.
rgb reference_pixel(float fx, float fy) {
  const std::vector<rgb> wheel = reference_wheel();
  const double inv_pi = 0.31830987f;
  const double inv_255 = 0.003921569f;
  const double rad = std::sqrt(double(fx) * fx + double(fy) * fy);
  const double a = std::atan2(-double(fy), -double(fx)) * inv_pi;
  const double fk = (a + 1.0) * 54 * double(0.5f);
  const int k0 = int(fk);
  const int k1 = (k0 + 1) % 55;
  const double f = fk - k0;
  const int c0[3] = {wheel[k0].r, wheel[k0].g, wheel[k0].b};
  const int c1[3] = {wheel[k1].r, wheel[k1].g, wheel[k1].b};
  int out[3];
  for (int c = 0; c < 3; ++c) {
    double col = (1 - f) * c0[c] * inv_255 + f * c1[c] * inv_255;
    col = rad <= 1 ? 1 - rad * (1 - col) : col * double(0.75f);
    out[c] = int(255 * col);
  }
  return {out[0], out[1], out[2]};
}

rgb pixel_color(float fx, float fy) {
  unsigned char pix[3] = {1, 2, 3};
  rux_flow_color_pixel(fx, fy, pix);
  return {pix[0], pix[1], pix[2]};
}

// Colours a 1-row field of the given vectors.
std::vector<rgb> field_colors(const std::vector<std::pair<float, float>>& flow) {
  const int w = static_cast<int>(flow.size());
  float** u = rux_alloc_2<float>(1, w);
  float** v = rux_alloc_2<float>(1, w);
  unsigned char*** img = rux_alloc_3<unsigned char>(1, w, 3);
  for (int x = 0; x < w; ++x) {
    u[0][x] = flow[x].first;
    v[0][x] = flow[x].second;
    img[0][x][0] = img[0][x][1] = img[0][x][2] = 77;  // every pixel must be written
  }
  rux_convert_flow_to_colorshow(img, u, v, 1, w);
  std::vector<rgb> out;
  for (int x = 0; x < w; ++x) out.push_back({img[0][x][0], img[0][x][1], img[0][x][2]});
  rux_free_3(img);
  rux_free_2(u);
  rux_free_2(v);
  return out;
}

#define EXPECT_RGB(expected, actual)          \
  do {                                        \
    const rgb e_ = (expected);                \
    const rgb a_ = (actual);                  \
    EXPECT_EQ(e_.r, a_.r) << "red";           \
    EXPECT_EQ(e_.g, a_.g) << "green";         \
    EXPECT_EQ(e_.b, a_.b) << "blue";          \
  } while (0)

const float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(RuxColorWheel, MatchesItsSegmentsEntryByEntry) {
  rux_colorwheel_build();
  ASSERT_EQ(55, colorwheel_ncols);
  const std::vector<rgb> ref = reference_wheel();
  ASSERT_EQ(55u, ref.size());
  for (int k = 0; k < 55; ++k) {
    SCOPED_TRACE(k);
    EXPECT_RGB(ref[k], (rgb{colorwheel[k][0], colorwheel[k][1], colorwheel[k][2]}));
  }
}

TEST(RuxColorWheel, KnownEntries) {
  rux_colorwheel_build();
  const int ramp[6] = {255, 213, 170, 128, 85, 43};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(ramp[i], colorwheel[15 + i][0]) << "yellow -> green, entry " << 15 + i;
    EXPECT_EQ(ramp[i], colorwheel[49 + i][2]) << "magenta -> red, entry " << 49 + i;
  }
  const int cyan_ramp[4] = {0, 63, 127, 191};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(cyan_ramp[i], colorwheel[21 + i][2]) << 21 + i;
  EXPECT_RGB((rgb{0, 209, 255}), (rgb{colorwheel[27][0], colorwheel[27][1], colorwheel[27][2]}));
  EXPECT_RGB((rgb{78, 0, 255}), (rgb{colorwheel[40][0], colorwheel[40][1], colorwheel[40][2]}));
  EXPECT_RGB((rgb{255, 0, 0}), (rgb{colorwheel[0][0], colorwheel[0][1], colorwheel[0][2]}));
}

// The documented colours of a field whose longest vector has length 2.
TEST(RuxConvertFlowToColorshow, EdgeCaseColours) {
  struct Case {
    const char* what;
    float u, v;
    rgb expected;
  };
  const Case cases[] = {
      {"zero vector", 0.0f, 0.0f, {255, 255, 255}},
      {"longest, right", 2.0f, 0.0f, {255, 0, 0}},
      {"longest, left", -2.0f, 0.0f, {0, 209, 255}},
      {"longest, down", 0.0f, 2.0f, {255, 229, 0}},
      {"longest, up", 0.0f, -2.0f, {87, 0, 255}},
      {"half length, right", 1.0f, 0.0f, {255, 127, 127}},
      {"unknown u", 1e10f, 0.0f, {0, 0, 0}},
      {"unknown v", 0.0f, -1e10f, {0, 0, 0}},
      {"invalid marker", 1e10f, 1e10f, {0, 0, 0}},
      {"NaN u", kNaN, 0.0f, {0, 0, 0}},
      {"NaN v", 1.0f, kNaN, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The second vector fixes the longest length at 2 without being longer.
    const std::vector<rgb> colors = field_colors({{c.u, c.v}, {0.0f, 2.0f}});
    EXPECT_RGB(c.expected, colors[0]);
  }
}

TEST(RuxConvertFlowToColorshow, UnknownAndNaNVectorsDoNotSetTheLongestLength) {
  // Were 1e10 or NaN counted, (1, 0) would be pale instead of fully red.
  const std::vector<rgb> colors = field_colors({{1e10f, 0.0f}, {kNaN, 5.0f}, {1.0f, 0.0f}});
  EXPECT_RGB((rgb{0, 0, 0}), colors[0]);
  EXPECT_RGB((rgb{0, 0, 0}), colors[1]);
  EXPECT_RGB((rgb{255, 0, 0}), colors[2]);
}

TEST(RuxConvertFlowToColorshow, ComponentOfExactly1e9IsKnown) {
  const float next_above = std::nextafter(1e9f, 2e9f);
  const std::vector<rgb> colors =
      field_colors({{1e9f, 0.0f}, {5e8f, 0.0f}, {0.0f, -1e9f}, {next_above, 0.0f}});
  // (5e8, 0) is half the longest length, so the known 1e9 counted.
  EXPECT_RGB((rgb{255, 127, 127}), colors[1]);
  EXPECT_NE(0, colors[0].r) << "u = 1e9 must not be black";
  EXPECT_NE(0, colors[2].b) << "v = -1e9 must not be black";
  EXPECT_RGB((rgb{0, 0, 0}), colors[3]);
}

TEST(RuxConvertFlowToColorshow, FieldsWithoutALongestLength) {
  // Nothing known: all black.
  for (const rgb& c : field_colors({{1e10f, 1e10f}, {kNaN, kNaN}, {-2e9f, 0.0f}})) {
    EXPECT_RGB((rgb{0, 0, 0}), c);
  }
  // Every known vector zero (two identical frames): known pixels white.
  const std::vector<rgb> colors = field_colors({{0.0f, 0.0f}, {-0.0f, 0.0f}, {1e10f, 1e10f}});
  EXPECT_RGB((rgb{255, 255, 255}), colors[0]);
  EXPECT_RGB((rgb{255, 255, 255}), colors[1]);
  EXPECT_RGB((rgb{0, 0, 0}), colors[2]);
}

TEST(RuxConvertFlowToColorshow, MatchesPerPixelReferenceOverAField) {
  // A 2-D field of many directions and lengths; the longest vector has a
  // length that is not a power of two, so normalisation rounds.
  const int h = 9;
  const int w = 13;
  float** u = rux_alloc_2<float>(h, w);
  float** v = rux_alloc_2<float>(h, w);
  unsigned char*** img = rux_alloc_3<unsigned char>(h, w, 3);
  float maxrad = -1.0f;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      u[y][x] = (x - 6) * 0.37f;
      v[y][x] = (y - 4) * 0.61f;
      maxrad = std::max(maxrad, std::sqrt(u[y][x] * u[y][x] + v[y][x] * v[y][x]));
    }
  }
  rux_convert_flow_to_colorshow(img, u, v, h, w);
  const float inv = 1.0f / maxrad;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      SCOPED_TRACE(testing::Message() << "pixel " << x << ", " << y);
      EXPECT_RGB(reference_pixel(u[y][x] * inv, v[y][x] * inv),
                 (rgb{img[y][x][0], img[y][x][1], img[y][x][2]}));
    }
  }
  rux_free_3(img);
  rux_free_2(u);
  rux_free_2(v);
}

// The preview of an interleaved field with no fixed scale (a packed flow of
// (u, v) pairs into a packed image, read in place) gives the bytes of the
// planes' form, including the longest length it normalises by, on fields of
// every kind.
TEST(RuxFlowPreviewRgb, OwnScaleGivesThePlanesBytesOnEveryKindOfField) {
  struct field_case {
    const char* name;
    int w, h;
    float (*u)(int x, int y);
    float (*v)(int x, int y);
  };
  const field_case cases[] = {
      {"many directions", 13, 9, [](int x, int) { return (x - 6) * 0.37f; },
       [](int, int y) { return (y - 4) * 0.61f; }},
      {"unknown and NaN vectors", 7, 5,
       [](int x, int y) { return (x + y) % 3 == 0 ? 1e10f : (x == 2 ? kNaN : x * 0.5f); },
       [](int x, int y) { return y * 0.25f - x; }},
      {"all zero", 4, 3, [](int, int) { return 0.0f; }, [](int, int) { return -0.0f; }},
      {"all unknown", 3, 2, [](int, int) { return 2e9f; }, [](int, int) { return kNaN; }},
      {"one row", 11, 1, [](int x, int) { return x * -1.5f; }, [](int x, int) { return 3.0f - x; }},
  };
  for (const field_case& c : cases) {
    SCOPED_TRACE(c.name);
    float** u = rux_alloc_2<float>(c.h, c.w);
    float** v = rux_alloc_2<float>(c.h, c.w);
    unsigned char*** img = rux_alloc_3<unsigned char>(c.h, c.w, 3);
    const size_t n = static_cast<size_t>(c.w) * c.h;
    std::vector<float> flow(2 * n);
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        u[y][x] = c.u(x, y);
        v[y][x] = c.v(x, y);
        flow[2 * (static_cast<size_t>(y) * c.w + x)] = u[y][x];
        flow[2 * (static_cast<size_t>(y) * c.w + x) + 1] = v[y][x];
      }
    }
    std::memset(img[0][0], 77, 3 * n);
    std::vector<unsigned char> packed(3 * n, 77);  // every pixel must be written
    rux_convert_flow_to_colorshow(img, u, v, c.h, c.w);
    rux_flow_preview_rgb(flow.data(), c.w, c.h, 0.0f, packed.data());
    EXPECT_EQ(std::vector<unsigned char>(img[0][0], img[0][0] + 3 * n), packed);
    rux_free_3(img);
    rux_free_2(u);
    rux_free_2(v);
  }
}

TEST(RuxFlowColorPixel, MatchesReferenceAroundTheWheel) {
  for (int i = 0; i < 360; ++i) {
    for (const float r : {0.0f, 0.25f, 0.5f, 0.999f, 1.0f, 1.01f}) {
      const double t = i * 3.14159265358979 / 180.0;
      const float fx = static_cast<float>(r * std::cos(t));
      const float fy = static_cast<float>(r * std::sin(t));
      SCOPED_TRACE(testing::Message() << "angle " << i << " length " << r);
      EXPECT_RGB(reference_pixel(fx, fy), pixel_color(fx, fy));
    }
  }
}

TEST(RuxFlowColorPixel, SignedZerosAndDarkening) {
  // (1, +0) is the start of the wheel, (1, -0) its end: magenta-red.
  EXPECT_RGB((rgb{255, 0, 0}), pixel_color(1.0f, 0.0f));
  EXPECT_RGB(reference_pixel(1.0f, -0.0f), pixel_color(1.0f, -0.0f));
  EXPECT_EQ(255, pixel_color(1.0f, -0.0f).r);
  EXPECT_EQ(0, pixel_color(1.0f, -0.0f).g);
  EXPECT_GT(pixel_color(1.0f, -0.0f).b, 0);
  // Beyond length 1 the colour is darkened to 3/4: 255 * 0.75 -> 191.
  EXPECT_RGB((rgb{191, 0, 0}), pixel_color(1.5f, 0.0f));
  EXPECT_RGB((rgb{0, 0, 0}), pixel_color(kNaN, 0.0f));
}

// The preview of an interleaved field: with no scale it is the field's own
// preview (rux_convert_flow_to_colorshow's bytes); with a fixed length each
// known vector is coloured relative to it, those beyond it darkened, and
// unknown vectors stay black.
TEST(RuxFlowPreviewRgb, OwnScaleIsTheFieldPreviewAndAFixedScaleColoursEachVector) {
  const int w = 4;
  const int h = 2;
  const std::vector<float> flow = {3, 4,  -1, 0,   0, 0,     kNaN, 1,
                                   1e10f, 0, 0, -2.5f, 6, 8, 0.5f, 0.25f};
  std::vector<unsigned char> own(w * h * 3, 7);
  rux_flow_preview_rgb(flow.data(), w, h, 0.0f, own.data());
  EXPECT_EQ(own, rux_test_estimator_preview(flow, w, h));

  struct Case {
    float max_motion;
  } cases[] = {{5.0f}, {10.0f}, {2.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "max_motion " << c.max_motion);
    std::vector<unsigned char> fixed(w * h * 3, 7);
    rux_flow_preview_rgb(flow.data(), w, h, c.max_motion, fixed.data());
    const float inverse = 1.0f / c.max_motion;
    for (int i = 0; i < w * h; ++i) {
      const float fu = flow[2 * i];
      const float fv = flow[2 * i + 1];
      const bool known = std::fabs(fu) <= 1e9f && std::fabs(fv) <= 1e9f;
      const rgb expected = known ? pixel_color(fu * inverse, fv * inverse) : rgb{0, 0, 0};
      SCOPED_TRACE(testing::Message() << "pixel " << i);
      EXPECT_RGB(expected, (rgb{fixed[3 * i], fixed[3 * i + 1], fixed[3 * i + 2]}));
    }
  }
  // The field's longest vector (10 px) as the fixed scale: its own preview.
  std::vector<unsigned char> ten(w * h * 3);
  rux_flow_preview_rgb(flow.data(), w, h, 10.0f, ten.data());
  EXPECT_EQ(own, ten);
}

}  // namespace
