// Host arrays: layout of the blocks and pointer arrays, releases, and the
// allocation failure report (64-bit sizes, no wrapping, non-zero exit).
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

#include "basic/rux_alloc.h"

namespace {

TEST(RuxAlloc2, RowPointersOverOnePackedBlock) {
  const std::pair<int, int> sizes[] = {{3, 5}, {1, 1}, {4, 1}, {1, 7}, {0, 4}, {4, 0}};
  for (const auto& s : sizes) {
    const int rows = s.first;
    const int cols = s.second;
    SCOPED_TRACE(testing::Message() << rows << " x " << cols);
    float** p = rux_alloc_2<float>(rows, cols);
    ASSERT_NE(nullptr, p);
    for (int y = 0; y < rows; ++y) EXPECT_EQ(p[0] + static_cast<size_t>(y) * cols, p[y]);
    for (int i = 0; i < rows * cols; ++i) p[0][i] = static_cast<float>(i);  // the block is rows * cols
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) EXPECT_EQ(static_cast<float>(y * cols + x), p[y][x]);
    rux_free_2(p);
    EXPECT_EQ(nullptr, p);
  }
}

TEST(RuxAlloc3, PackedInterleavedImage) {
  struct Case {
    int rows, cols, channels;
  };
  for (const Case& c : {Case{3, 5, 3}, Case{1, 1, 3}, Case{2, 4, 1}, Case{4, 2, 4}, Case{0, 3, 3},
                        Case{3, 0, 3}}) {
    SCOPED_TRACE(testing::Message() << c.rows << " x " << c.cols << " x " << c.channels);
    unsigned char*** img = rux_alloc_3<unsigned char>(c.rows, c.cols, c.channels);
    ASSERT_NE(nullptr, img);
    unsigned char* block = img[0][0];
    for (int y = 0; y < c.rows; ++y)
      for (int x = 0; x < c.cols; ++x)
        for (int ch = 0; ch < c.channels; ++ch) {
          EXPECT_EQ(block + (static_cast<size_t>(y) * c.cols + x) * c.channels + ch, &img[y][x][ch]);
        }
    rux_free_3(img);
    EXPECT_EQ(nullptr, img);
  }
}

TEST(RuxAllocLevels, OneArrayPerLevel) {
  const int heights[3] = {8, 4, 2};
  const int widths[3] = {10, 5, 2};
  double*** levels = rux_alloc_2_levels<double>(3, heights, widths);
  for (int i = 0; i < 3; ++i) {
    for (int y = 0; y < heights[i]; ++y) {
      EXPECT_EQ(levels[i][0] + static_cast<size_t>(y) * widths[i], levels[i][y]);
      for (int x = 0; x < widths[i]; ++x) levels[i][y][x] = i * 100 + y * 10 + x;
    }
  }
  EXPECT_EQ(121.0, levels[1][2][1]);
  rux_free_2_levels(levels, 3);
  EXPECT_EQ(nullptr, levels);
}

TEST(RuxFree, NullPointersAreLeftAlone) {
  float** p2 = nullptr;
  unsigned char*** p3 = nullptr;
  double*** levels = nullptr;
  int* p1 = nullptr;
  rux_free_2(p2);
  rux_free_3(p3);
  rux_free_2_levels(levels, 3);
  rux_free_1(p1);
  EXPECT_EQ(nullptr, p2);
  EXPECT_EQ(nullptr, p3);
  EXPECT_EQ(nullptr, levels);
  EXPECT_EQ(nullptr, p1);
  int* q = rux_alloc_1<int>(5);
  q[4] = 1;
  rux_free_1(q);
  EXPECT_EQ(nullptr, q);
}

TEST(RuxAlloc2, SizesBeyond32BitsDoNotWrap) {
  // 65536 x 65537 bytes is 2^32 + 65536: in 32 bits it would be a 64 KiB
  // block and the last row would lie far outside it.
  unsigned char** p = rux_alloc_2<unsigned char>(65536, 65537);
  p[0][0] = 3;
  p[65535][65536] = 7;  // the very last byte (only two pages are touched)
  EXPECT_EQ(p[0] + 65535ull * 65537ull, p[65535]);
  EXPECT_EQ(7, p[65535][65536]);
  rux_free_2(p);
}

// Failure: the message goes to standard output (redirected here to standard
// error, which death tests can match) and the process ends with status 1.
// Standard input is not a terminal here, so it is not read (the key wait at
// a terminal, and a pipe left unread, are checked through the pmflow binary
// in test_pmflow_app.cpp).
void fail_alloc(int which) {
  std::fflush(stdout);
  std::freopen("/dev/null", "r", stdin);
  dup2(2, 1);
  switch (which) {
    case 1: rux_alloc_1<double>(-1); break;
    case 2: rux_alloc_2<float>(1 << 30, 1 << 30); break;  // 2^62 bytes
    case 3: rux_alloc_3<unsigned char>(1 << 30, 1 << 30, 4); break;
    case 4: rux_alloc_3<double>(INT_MAX, INT_MAX, INT_MAX); break;  // overflows 64 bits
    case 5: rux_alloc_2<float>(5, -3); break;
    case 6: rux_alloc_3<unsigned char>(INT_MAX, INT_MAX, 0); break;  // empty block, huge pointer array
  }
}

TEST(RuxAllocDeathTest, FailureReportsAndExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fail_alloc(1), testing::ExitedWithCode(1),
              "^rux_alloc_1\\(\\): memory allocation \\(0 MB\\) failed\\.\n$");
  EXPECT_EXIT(fail_alloc(2), testing::ExitedWithCode(1),
              "^rux_alloc_2\\(\\): memory allocation \\(4398046511104 MB\\) failed\\.\n$");
  EXPECT_EXIT(fail_alloc(3), testing::ExitedWithCode(1),
              "^rux_alloc_3\\(\\): memory allocation \\(4398046511104 MB\\) failed\\.\n$");
  EXPECT_EXIT(fail_alloc(4), testing::ExitedWithCode(1),
              "^rux_alloc_3\\(\\): memory allocation \\([0-9]+ MB\\) failed\\.\n$");
  EXPECT_EXIT(fail_alloc(5), testing::ExitedWithCode(1),
              "^rux_alloc_2\\(\\): memory allocation \\(0 MB\\) failed\\.\n$");
  EXPECT_EXIT(fail_alloc(6), testing::ExitedWithCode(1),
              "^rux_alloc_3\\(\\): memory allocation \\([0-9]+ MB\\) failed\\.\n$");
}

}  // namespace
