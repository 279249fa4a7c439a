// 3 x 3 census transform of both frames of a level, or of one frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "basic/rux_cuda_runtime.h"
#include "rux_flow_patchmatch_cuda/rux_pmflow_census_kernel.h"
#include "support/rux_test_fields.h"
#include "support/rux_test_paths.h"
#include "support/rux_test_values.h"

namespace {

// Channels drawn from a few levels so that equal luminances are common.
std::vector<uchar4> coarse_image(int w, int h, uint32_t seed) {
  static const unsigned char levels[4] = {0, 85, 170, 255};
  std::vector<uchar4> img(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint32_t v = rux_test_hash(x, y, seed);
      img[static_cast<size_t>(y) * w + x] =
          make_uchar4(levels[v & 3], levels[(v >> 2) & 3], levels[(v >> 4) & 3], v >> 24);
    }
  }
  return img;
}

// Every channel random.
std::vector<uchar4> fine_image(int w, int h, uint32_t seed) {
  return rux_test_image(w, h, seed, false);
}

// Runs census_transform3x3 on two host images; pitched device buffers
// throughout (pitches rounded up to 256 bytes, larger than the rows here).
struct census_pair {
  std::vector<unsigned char> c1, c2;
};

census_pair run_census(const std::vector<uchar4>& img1, const std::vector<uchar4>& img2, int w,
                       int h) {
  rux_device_field<uchar4> d1(w, h), d2(w, h);
  rux_device_field<unsigned char> c1(w, h), c2(w, h);
  EXPECT_GT(c1.pitch, static_cast<size_t>(w));  // every width used here is below 256
  d1.upload(img1);
  d2.upload(img2);
  census_transform3x3(c1.ptr, c2.ptr, d1.ptr, d2.ptr, w, h, d1.pitch, c1.pitch);
  return census_pair{c1.download(), c2.download()};
}

// The same for one image through census_transform3x3_frame.
std::vector<unsigned char> run_census_frame(const std::vector<uchar4>& img, int w, int h) {
  rux_device_field<uchar4> d(w, h);
  rux_device_field<unsigned char> c(w, h);
  d.upload(img);
  census_transform3x3_frame(c.ptr, d.ptr, w, h, d.pitch, c.pitch);
  return c.download();
}

std::vector<unsigned char> census_of(const std::vector<uchar4>& img, int w, int h) {
  return run_census(img, img, w, h).c1;
}

// Reference.  Luminance 0.3 r + 0.6 g + 0.1 b of byte / 255, evaluated as
// (0.6 g + 0.3 r) + 0.1 b with each multiply fused into the following add.
// Border rule: a neighbour outside the image reads the nearest edge pixel.
float ref_gray(uchar4 p) {
  const float r = p.x / 255.0f, g = p.y / 255.0f, b = p.z / 255.0f;
  return std::fma(0.1f, b, std::fma(0.6f, g, 0.3f * r));
}

std::vector<unsigned char> ref_census(const std::vector<uchar4>& img, int w, int h) {
  auto at = [&](int x, int y) {
    x = x < 0 ? 0 : (x >= w ? w - 1 : x);
    y = y < 0 ? 0 : (y >= h ? h - 1 : y);
    return img[static_cast<size_t>(y) * w + x];
  };
  // Neighbour of bit i, row by row from the top-left, centre skipped.
  static const int nx[8] = {-1, 0, 1, -1, 1, -1, 0, 1};
  static const int ny[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
  std::vector<unsigned char> out(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const float centre = ref_gray(at(x, y));
      int code = 0;
      for (int i = 0; i < 8; ++i) {
        if (ref_gray(at(x + nx[i], y + ny[i])) > centre) code |= 1 << i;
      }
      out[static_cast<size_t>(y) * w + x] = static_cast<unsigned char>(code);
    }
  }
  return out;
}

// ------------------------------------------------------------ whole images

struct size_case {
  int w, h;
};
void PrintTo(const size_case& c, std::ostream* os) {
  *os << std::to_string(c.w) + "x" + std::to_string(c.h);
}

// Census of a coarse and a fine image of a size against the reference, as
// the two frames of a level and each alone.
void expect_census_matches_reference(const size_case& c, uint32_t seed) {
  const std::vector<uchar4> a = coarse_image(c.w, c.h, seed);
  const std::vector<uchar4> b = fine_image(c.w, c.h, seed + 1);
  const census_pair got = run_census(a, b, c.w, c.h);
  const std::vector<unsigned char> want_a = ref_census(a, c.w, c.h);
  const std::vector<unsigned char> want_b = ref_census(b, c.w, c.h);
  EXPECT_TRUE(rux_same_field(want_a, got.c1, c.w)) << "frame 1";
  EXPECT_TRUE(rux_same_field(want_b, got.c2, c.w)) << "frame 2";
  EXPECT_TRUE(rux_same_field(want_a, run_census_frame(a, c.w, c.h), c.w)) << "frame 1 alone";
  EXPECT_TRUE(rux_same_field(want_b, run_census_frame(b, c.w, c.h), c.w)) << "frame 2 alone";
}

class CensusImage : public ::testing::TestWithParam<size_case> {};

TEST_P(CensusImage, BothFramesMatchClampedReference) {
  expect_census_matches_reference(GetParam(), 1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CensusImage,
                         ::testing::Values(size_case{1, 1}, size_case{1, 7}, size_case{7, 1},
                                           size_case{2, 2}, size_case{23, 17}, size_case{33, 40}),
                         rux_case_namer());

// On a vector path the launcher computes each pixel's luminance once (4, 8
// or 16 pixels per vector by target) and compares plane values; the scalar
// path launches the per-pixel kernel.  Each path, with one or two worker
// threads, must equal the reference on every size, including widths below,
// at and around the vector widths.
using CensusPaths = rux_path_suite<size_case>;

TEST_P(CensusPaths, MatchReference) { expect_census_matches_reference(test_case(), 3); }

INSTANTIATE_TEST_SUITE_P(
    Sizes, CensusPaths,
    ::testing::ValuesIn(rux_runs<size_case>(
        {{1, 1}, {1, 7}, {7, 1}, {16, 3}, {17, 5}, {32, 2}, {127, 61}, {250, 4}},
        rux_test_paths(), {1, 2})),
    rux_run_namer());

// One scratch serving both launchers, as the estimator's does: the frame
// transform sizes only the luminance plane it uses, the two-frame transform
// then adds the second; every code equals the reference on each path.
TEST(CensusScratch, FrameTransformReservesOnePlaneAndSharesItWithThePair) {
  const int w = 37;
  const int h = 11;
  const std::vector<uchar4> a = coarse_image(w, h, 5);
  const std::vector<uchar4> b = fine_image(w, h, 6);
  for (const rux_test_path path : rux_test_paths()) {
    if (!rux_test_path_available(path)) continue;
    SCOPED_TRACE(rux_test_path_name(path));
    const rux_scoped_path scoped(path);
    const bool vectors = path != rux_scalar_path;
    rux_census_scratch scratch;
    census_reserve(scratch, w, h, 1);
    EXPECT_EQ(scratch.gray1.size(), vectors ? static_cast<size_t>(w + 2) * (h + 2) : 0u);
    EXPECT_TRUE(scratch.gray2.empty());
    rux_device_field<uchar4> d1(w, h), d2(w, h);
    rux_device_field<unsigned char> c1(w, h), c2(w, h);
    d1.upload(a);
    d2.upload(b);
    census_transform3x3_frame(c1.ptr, d1.ptr, w, h, d1.pitch, c1.pitch, &scratch);
    EXPECT_TRUE(scratch.gray2.empty());
    EXPECT_TRUE(rux_same_field(ref_census(a, w, h), c1.download(), w)) << "frame alone";
    census_transform3x3(c1.ptr, c2.ptr, d2.ptr, d1.ptr, w, h, d1.pitch, c1.pitch, &scratch);
    EXPECT_EQ(scratch.gray2.size(), scratch.gray1.size());
    EXPECT_TRUE(rux_same_field(ref_census(b, w, h), c1.download(), w)) << "pair, frame 1";
    EXPECT_TRUE(rux_same_field(ref_census(a, w, h), c2.download(), w)) << "pair, frame 2";
  }
}

// A lent plane replaces gray1 in the frame transform when it holds the
// plane, and only then; the codes are the reference's either way, and the
// lent storage is written, not gray1.
TEST(CensusScratch, FrameTransformUsesTheLentPlaneWhenItFits) {
  const int w = 29;
  const int h = 13;
  const size_t plane = census_plane_floats(w, h);
  ASSERT_EQ(plane, static_cast<size_t>(w + 2) * (h + 2));
  const std::vector<uchar4> a = fine_image(w, h, 9);
  struct lent_case {
    const char* name;
    size_t floats;
    bool used;
  };
  const lent_case cases[] = {{"none", 0, false},
                             {"one float short", plane - 1, false},
                             {"exactly the plane", plane, true},
                             {"larger", plane + 100, true}};
  for (const rux_test_path path : rux_test_paths()) {
    if (!rux_test_path_available(path) || path == rux_scalar_path) continue;
    const rux_scoped_path scoped(path);
    for (const lent_case& c : cases) {
      SCOPED_TRACE(std::string(rux_test_path_name(path)) + ", lent " + c.name);
      std::vector<float> storage(c.floats + 1, -7.0f);
      rux_census_scratch scratch;
      scratch.lent = c.floats > 0 ? storage.data() : nullptr;
      scratch.lent_floats = c.floats;
      rux_device_field<uchar4> d(w, h);
      rux_device_field<unsigned char> codes(w, h);
      d.upload(a);
      census_transform3x3_frame(codes.ptr, d.ptr, w, h, d.pitch, codes.pitch, &scratch);
      EXPECT_TRUE(rux_same_field(ref_census(a, w, h), codes.download(), w));
      EXPECT_EQ(scratch.gray1.empty(), c.used);
      EXPECT_EQ(storage[0] != -7.0f, c.used);
    }
  }
}

// ------------------------------------------------------------ single codes

uchar4 grey(unsigned char v) { return make_uchar4(v, v, v, 0); }

// 3 x 3 image: `centre` in the middle, neighbour i (bit order) from `ring`.
std::vector<uchar4> ring_image(uchar4 centre, const uchar4 (&ring)[8]) {
  static const int pos[8] = {0, 1, 2, 3, 5, 6, 7, 8};
  std::vector<uchar4> img(9);
  img[4] = centre;
  for (int i = 0; i < 8; ++i) img[pos[i]] = ring[i];
  return img;
}

TEST(CensusCodes, UniformImageGivesZero) {
  const std::vector<uchar4> img(5 * 4, make_uchar4(12, 200, 7, 0));
  for (unsigned char code : census_of(img, 5, 4)) EXPECT_EQ(code, 0);
}

TEST(CensusCodes, BitOfEachNeighbourFollowsTheLayout) {
  // Neighbour i alone brighter than the centre sets exactly bit i.
  for (int i = 0; i < 8; ++i) {
    uchar4 ring[8];
    for (uchar4& p : ring) p = grey(100);
    ring[i] = grey(101);
    const std::vector<unsigned char> codes = census_of(ring_image(grey(100), ring), 3, 3);
    EXPECT_EQ(codes[4], 1 << i) << "neighbour " << i;
  }
  // Brighter at top centre, right, bottom right: 2 + 16 + 128.
  uchar4 ring[8];
  for (uchar4& p : ring) p = grey(50);
  ring[1] = ring[4] = ring[7] = grey(60);
  EXPECT_EQ(census_of(ring_image(grey(55), ring), 3, 3)[4], 146);
}

TEST(CensusCodes, DarkerThanAllIs255BrighterThanAllIsZero) {
  uchar4 ring[8];
  for (int i = 0; i < 8; ++i) ring[i] = grey(static_cast<unsigned char>(90 + i));
  EXPECT_EQ(census_of(ring_image(grey(89), ring), 3, 3)[4], 255);
  EXPECT_EQ(census_of(ring_image(grey(98), ring), 3, 3)[4], 0);
}

struct luminance_case {
  uchar4 neighbour, centre;
  int brighter;
  const char* why;
  const char* name;
};
void PrintTo(const luminance_case& c, std::ostream* os) { *os << c.name; }

class CensusLuminance : public ::testing::TestWithParam<luminance_case> {};

TEST_P(CensusLuminance, UsesWeightsPoint3Point6Point1) {
  const luminance_case c = GetParam();
  uchar4 ring[8];
  for (uchar4& p : ring) p = c.neighbour;
  EXPECT_EQ(census_of(ring_image(c.centre, ring), 3, 3)[4], c.brighter ? 255 : 0) << c.why;
}

INSTANTIATE_TEST_SUITE_P(
    Weights, CensusLuminance,
    ::testing::Values(
        luminance_case{make_uchar4(255, 0, 0, 0), make_uchar4(0, 128, 0, 0), 0, "0.3 < 0.3012",
                       "RedBelowGreen128"},
        luminance_case{make_uchar4(0, 128, 0, 0), make_uchar4(255, 0, 0, 0), 1, "0.3012 > 0.3",
                       "Green128AboveRed"},
        luminance_case{make_uchar4(0, 0, 255, 0), make_uchar4(0, 43, 0, 0), 0, "0.1 < 0.1012",
                       "BlueBelowGreen43"},
        luminance_case{make_uchar4(0, 0, 255, 0), make_uchar4(0, 42, 0, 0), 1, "0.1 > 0.0988",
                       "BlueAboveGreen42"},
        luminance_case{make_uchar4(9, 9, 9, 0), make_uchar4(9, 9, 9, 255), 0,
                       "channel 3 ignored", "Channel3Ignored"}),
    rux_case_namer());

TEST(CensusCodes, CornerReadsClampToTheImage) {
  // At (0, 0): neighbours 0, 1, 3 read the centre itself (bits 0), neighbour
  // 2 reads (1, 0) like neighbour 4, neighbour 5 reads (0, 1) like neighbour 6.
  // Same pattern mirrored at the other corners.
  const int w = 9, h = 7;
  for (uint32_t seed = 0; seed < 20; ++seed) {
    const std::vector<unsigned char> codes = census_of(fine_image(w, h, seed), w, h);
    const int tl = codes[0];
    EXPECT_EQ(tl & (1 | 2 | 8), 0);
    EXPECT_EQ((tl >> 2) & 1, (tl >> 4) & 1);
    EXPECT_EQ((tl >> 5) & 1, (tl >> 6) & 1);
    const int br = codes[static_cast<size_t>(h - 1) * w + w - 1];
    EXPECT_EQ(br & (16 | 64 | 128), 0);
    EXPECT_EQ((br >> 5) & 1, (br >> 3) & 1);  // (x-1, y+1) reads (x-1, y)
    EXPECT_EQ((br >> 2) & 1, (br >> 1) & 1);  // (x+1, y-1) reads (x, y-1)
  }
}

TEST(CensusCodes, OnePixelWideImageComparesOnlyWithinItsColumn) {
  // Column image: left and right neighbours read the same column, so bits
  // 0, 1, 2 agree (row above), bits 3 and 4 are 0 (the centre), 5, 6, 7 agree.
  const int h = 12;
  const std::vector<uchar4> img = fine_image(1, h, 4);
  const std::vector<unsigned char> codes = census_of(img, 1, h);
  for (int y = 0; y < h; ++y) {
    const int c = codes[y];
    const int above = ref_gray(img[y > 0 ? y - 1 : 0]) > ref_gray(img[y]) ? 1 : 0;
    const int below = ref_gray(img[y < h - 1 ? y + 1 : h - 1]) > ref_gray(img[y]) ? 1 : 0;
    EXPECT_EQ(c, above * (1 | 2 | 4) + below * (32 | 64 | 128)) << "row " << y;
  }
}

TEST(CensusCodes, FourthChannelDoesNotMatter) {
  const int w = 13, h = 11;
  std::vector<uchar4> a = fine_image(w, h, 8);
  std::vector<uchar4> b = a;
  for (uchar4& p : b) p.w = static_cast<unsigned char>(255 - p.w);
  const census_pair got = run_census(a, b, w, h);
  EXPECT_TRUE(rux_same_field(got.c1, got.c2, w));
}

TEST(CensusBinding, ReportsTheBindCallTexts) {
  // A 0 x 0 image cannot be bound; each failure is reported and the launch
  // (an empty grid) is skipped.
  testing::internal::CaptureStderr();
  census_transform3x3(nullptr, nullptr, nullptr, nullptr, 0, 0, 256, 256);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("rux_pmflow_census_kernel.cpp"), std::string::npos) << err;
  EXPECT_NE(err.find("\"cudaBindTexture2D(0, rgbaImg1Tex, d_img1, desc_img, w, h, img_pitch)\""),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("\"cudaBindTexture2D(0, rgbaImg2Tex, d_img2, desc_img, w, h, img_pitch)\""),
            std::string::npos)
      << err;
}

}  // namespace
