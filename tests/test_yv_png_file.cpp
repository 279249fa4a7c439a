// Image files: loading every kind of PNG as 8-bit r g b, the size query, the
// failures and their messages, and saving with padded width, channel orders
// and the encoder chosen by name.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "basic/yv_png_file.h"
#include "support/rux_test_files.h"
#include "support/rux_test_process.h"

namespace {

// Samples per pixel for each colour type. A palette image falls to the default and takes 1, its
// one sample being the palette index.
int channels_of(int color_type) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY: return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;
  }
}

// A test image with varied samples in the full range of its bit depth.
rux_test_png make_png(int w, int h, int color_type, int bit_depth, bool interlaced) {
  rux_test_png p;
  p.width = w;
  p.height = h;
  p.color_type = color_type;
  p.bit_depth = bit_depth;
  p.interlaced = interlaced;
  const int ch = channels_of(color_type);
  // Number of values a sample can take, e.g. 4 at depth 2 and 65536 at depth 16; every sample
  // below is reduced modulo it.
  const uint32_t levels = 1u << bit_depth;
  // A palette gets one entry per possible index (2, 16 or 256 entries), so every sample the loop
  // below makes is a valid index.
  const uint32_t palette_size = color_type == PNG_COLOR_TYPE_PALETTE ? levels : 0;
  for (uint32_t i = 0; i < palette_size; ++i) {
    // Products past 255 wrap in the uint8_t casts; that only varies the colours.
    p.palette.push_back({uint8_t(i * 71 + 5), uint8_t(255 - i * 13), uint8_t(i * i * 7)});
  }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < ch; ++c) {
        // The multiplications wrap in uint32_t and mix x, y and channel. The shift and the modulo
        // keep the value inside the bit depth, so neighbouring pixels and channels differ.
        const uint32_t v = (uint32_t(x) * 2654435761u + uint32_t(y) * 40503u + uint32_t(c) * 977u) >> 7;
        p.samples.push_back(static_cast<uint16_t>(v % levels));
      }
  return p;
}

// What loading must give for one pixel, derived from the samples: palette
// entries, grey copied to r g b, sub-8-bit grey scaled to 0..255, 16-bit
// samples scaled to 8 bits with rounding, alpha ignored.
std::vector<uint8_t> expected_rgb(const rux_test_png& p, int w, int h) {
  const int ch = channels_of(p.color_type);
  auto to8 = [&](uint16_t s) -> uint8_t {
    // 16-bit samples round to nearest, e.g. 32768 * 255 / 65535 = 127.502, which gives 128.
    if (p.bit_depth == 16) return static_cast<uint8_t>(std::lround(s * 255.0 / 65535.0));
    if (p.bit_depth == 8) return static_cast<uint8_t>(s);
    // Depths 1, 2 and 4 stretch to the full byte, e.g. depth 2 sample 1 gives 1 * 255 / 3 = 85,
    // and depth 1 sample 1 gives 255.
    return static_cast<uint8_t>(s * 255 / ((1 << p.bit_depth) - 1));
  };
  std::vector<uint8_t> out;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Rows are indexed with the image's own width, not w. A smaller w and h therefore give the
      // top-left region of a larger image, as the larger-file test needs.
      const uint16_t* s = &p.samples[(size_t(y) * p.width + x) * ch];
      if (p.color_type == PNG_COLOR_TYPE_PALETTE) {
        for (int c = 0; c < 3; ++c) out.push_back(p.palette[s[0]][c]);
      } else if (ch <= 2) {
        for (int c = 0; c < 3; ++c) out.push_back(to8(s[0]));
      } else {
        // RGB and RGBA take the first three samples, so any alpha is dropped.
        for (int c = 0; c < 3; ++c) out.push_back(to8(s[c]));
      }
    }
  return out;
}

TEST(YvPngLoad, EveryKindOfPngLoadsAsEightBitRgb) {
  struct Case {
    const char* what;
    int color_type, bit_depth;
    bool interlaced;
  };
  // Every colour type, every bit depth it allows, and interlaced variants. The 11 x 7 size is not
  // a multiple of 8, so Adam7 passes get partial blocks.
  const Case cases[] = {
      {"rgb 8", PNG_COLOR_TYPE_RGB, 8, false},
      {"rgb 16", PNG_COLOR_TYPE_RGB, 16, false},
      {"grey 8", PNG_COLOR_TYPE_GRAY, 8, false},
      {"grey 16", PNG_COLOR_TYPE_GRAY, 16, false},
      {"grey 1", PNG_COLOR_TYPE_GRAY, 1, false},
      {"grey 2", PNG_COLOR_TYPE_GRAY, 2, false},
      {"grey 4", PNG_COLOR_TYPE_GRAY, 4, false},
      {"palette 8", PNG_COLOR_TYPE_PALETTE, 8, false},
      {"palette 4", PNG_COLOR_TYPE_PALETTE, 4, false},
      {"palette 1", PNG_COLOR_TYPE_PALETTE, 1, false},
      {"grey+alpha 8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false},
      {"grey+alpha 16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, false},
      {"rgba 8", PNG_COLOR_TYPE_RGB_ALPHA, 8, false},
      {"rgba 16", PNG_COLOR_TYPE_RGB_ALPHA, 16, false},
      {"interlaced rgb 8", PNG_COLOR_TYPE_RGB, 8, true},
      {"interlaced rgba 16", PNG_COLOR_TYPE_RGB_ALPHA, 16, true},
      {"interlaced palette 8", PNG_COLOR_TYPE_PALETTE, 8, true},
      {"interlaced grey 2", PNG_COLOR_TYPE_GRAY, 2, true},
  };
  rux_temp_dir dir;
  const int w = 11;
  const int h = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const rux_test_png png = make_png(w, h, c.color_type, c.bit_depth, c.interlaced);
    const std::string path = dir.file("in.png");
    ASSERT_TRUE(rux_write_test_png(path, png));
    // Set to -1 so that a size query which leaves them untouched fails the checks.
    int fh = -1;
    int fw = -1;
    // The size query and the loader take height before width.
    ASSERT_TRUE(yv_png_size(path.c_str(), &fh, &fw));
    EXPECT_EQ(h, fh);
    EXPECT_EQ(w, fw);
    // Prefilled with 0xAB so that any byte the loader fails to write shows up in the comparison.
    std::vector<uint8_t> dst(size_t(w) * h * 3, 0xAB);
    std::string out;
    bool ok = false;
    // A successful load must print nothing on standard output.
    out = rux_capture_stdout([&] { ok = yv_png_load(dst.data(), path.c_str(), h, w); });
    EXPECT_TRUE(ok);
    EXPECT_EQ("", out);
    EXPECT_EQ(expected_rgb(png, w, h), dst);
  }
}

TEST(YvPngLoad, AlphaIsDroppedNotBlended) {
  // Fully transparent pixels keep their colour.
  rux_test_png png;
  png.width = 2;
  png.height = 1;
  png.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
  // Two RGBA pixels: the first is fully transparent (alpha 0), the second half transparent (128).
  // Both must load with their colour unchanged.
  png.samples = {200, 100, 50, 0, 10, 20, 30, 128};
  rux_temp_dir dir;
  ASSERT_TRUE(rux_write_test_png(dir.file("a.png"), png));
  std::vector<uint8_t> dst(6, 0);
  ASSERT_TRUE(yv_png_load(dst.data(), dir.file("a.png").c_str(), 1, 2));
  EXPECT_EQ((std::vector<uint8_t>{200, 100, 50, 10, 20, 30}), dst);
}

TEST(YvPngLoad, LargerFileGivesItsTopLeftRegion) {
  rux_temp_dir dir;
  const rux_test_png png = make_png(9, 8, PNG_COLOR_TYPE_RGB, 8, false);
  ASSERT_TRUE(rux_write_test_png(dir.file("big.png"), png));
  const std::vector<uint8_t> all = expected_rgb(png, 9, 8);
  // Pairs are width then height: partial rows, a single full row, a single column, and the whole
  // file.
  for (const auto& size : {std::pair<int, int>{5, 3}, {9, 1}, {1, 8}, {9, 8}}) {
    const int w = size.first;
    const int h = size.second;
    SCOPED_TRACE(testing::Message() << w << " x " << h);
    std::vector<uint8_t> dst(size_t(w) * h * 3, 0);
    ASSERT_TRUE(yv_png_load(dst.data(), dir.file("big.png").c_str(), h, w));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c)
          EXPECT_EQ(all[(size_t(y) * 9 + x) * 3 + c], dst[(size_t(y) * w + x) * 3 + c]);
  }
}

TEST(YvPngLoad, SmallerFileFailsAtTheLockAndLeavesTheBufferAlone) {
  rux_temp_dir dir;
  const std::string path = dir.file("small.png");
  ASSERT_TRUE(rux_write_test_png(path, make_png(5, 3, PNG_COLOR_TYPE_RGB, 8, false)));
  // Each size is one column, one row, or both larger than the 5 x 3 file.
  for (const auto& size : {std::pair<int, int>{6, 3}, {5, 4}, {6, 4}}) {
    SCOPED_TRACE(testing::Message() << size.first << " x " << size.second);
    std::vector<uint8_t> dst(size_t(size.first) * size.second * 3, 0xAB);
    bool ok = true;
    const std::string out = rux_capture_stdout(
        [&] { ok = yv_png_load(dst.data(), path.c_str(), size.second, size.first); });
    EXPECT_FALSE(ok);
    // The message names the source file and a line number. The pattern requires only a positive
    // number, so edits to the loader do not break it.
    EXPECT_TRUE(std::regex_match(out, std::regex("error locking bits in yv_png_file\\.cpp, [1-9][0-9]*\n")))
        << out;
    // On this failure the buffer must be left exactly as it was.
    EXPECT_EQ(std::vector<uint8_t>(dst.size(), 0xAB), dst);
  }
}

TEST(YvPngLoad, UnreadableFilesReportTheName) {
  rux_temp_dir dir;
  const std::string text = dir.file("text.png");
  ASSERT_TRUE(rux_write_text_file(text, "this is not an image\n"));
  const std::string good = dir.file("good.png");
  ASSERT_TRUE(rux_write_test_png(good, make_png(16, 16, PNG_COLOR_TYPE_RGB, 8, false)));
  const std::vector<unsigned char> bytes = rux_read_file(good);
  const std::string truncated = dir.file("truncated.png");
  // The first half of a valid file keeps its signature and header but loses image data.
  ASSERT_TRUE(rux_write_text_file(truncated, std::string(bytes.begin(), bytes.begin() + bytes.size() / 2)));
  const std::string header_only = dir.file("header.png");
  // Only the 8-byte PNG signature, with no IHDR, so even the size query has nothing to read.
  ASSERT_TRUE(rux_write_text_file(header_only, std::string(bytes.begin(), bytes.begin() + 8)));
  const std::string missing = dir.file("missing.png");

  // The size query only needs the header, so the truncated file still has one.
  for (const std::string& name : {text, missing, header_only}) {
    SCOPED_TRACE(name);
    // Start at 5 so the check that a failed query zeroes both outputs means something.
    int h = 5, w = 5;
    bool ok = true;
    const std::string out = rux_capture_stdout([&] { ok = yv_png_size(name.c_str(), &h, &w); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(0, h);
    EXPECT_EQ(0, w);
    EXPECT_EQ("LoadImage:: Unable to load image " + name + "\n", out);
  }
  // All four fail to load, the truncated file included, because the loader needs the image data as
  // well as the header.
  for (const std::string& name : {text, missing, truncated, header_only}) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> dst(16 * 16 * 3, 0xAB);
    bool ok = true;
    const std::string out =
        rux_capture_stdout([&] { ok = yv_png_load(dst.data(), name.c_str(), 16, 16); });
    EXPECT_FALSE(ok);
    EXPECT_EQ("LoadImage:: Unable to load image " + name + "\n", out);
    EXPECT_EQ(std::vector<uint8_t>(dst.size(), 0xAB), dst);
  }
  // The reason follows on standard error.
  const struct {
    std::string name;
    const char* reason;
  } reasons[] = {
      {text, "not a PNG file (no PNG signature)"},
      {missing, "No such file or directory"},
      {truncated, "truncated: the file ends before the image data does"},
      {header_only, "truncated: the file ends before the image data does"},
      {dir.path(), "is a folder, not a file"},
  };
  for (const auto& c : reasons) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> dst(16 * 16 * 3, 0xAB);
    // Standard output is captured inside, so the stdout message stays out of err, and err holds
    // only the reason line.
    const std::string err = rux_capture_stderr([&] {
      rux_capture_stdout([&] { EXPECT_FALSE(yv_png_load(dst.data(), c.name.c_str(), 16, 16)); });
    });
    EXPECT_EQ("LoadImage:: " + c.name + ": " + c.reason + "\n", err);
  }
}

// ------------------------------------------------------------------ saving

std::vector<uint8_t> pattern(int w, int h, int channels) {
  // Values run from 1 to 251 and are never 0, so zero padding added by a save cannot be mistaken
  // for source pixels.
  std::vector<uint8_t> v(size_t(w) * h * channels);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>((i * 29 + i / 7) % 251 + 1);
  return v;
}

TEST(YvPngSave, ThreeChannelsPaddedTo644) {
  rux_temp_dir dir;
  // 641 is one past a multiple of 4, so the save pads it by three columns to 644.
  const int w = 641;
  const int h = 3;
  const std::vector<uint8_t> src = pattern(w, h, 3);
  const std::string path = dir.file("wide.png");
  ASSERT_TRUE(yv_png_save(path.c_str(), src.data(), h, w, 3));
  const rux_read_png_result r = rux_read_test_png(path);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(PNG_COLOR_TYPE_RGB, r.color_type);
  ASSERT_EQ(644, r.width);
  ASSERT_EQ(h, r.height);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < 644; ++x)
      for (int c = 0; c < 3; ++c) {
        // The three padding columns of every row must be zero.
        const uint8_t expected = x < w ? src[(size_t(y) * w + x) * 3 + c] : 0;
        ASSERT_EQ(expected, r.pixels[(size_t(y) * 644 + x) * 3 + c]) << x << ", " << y << ", " << c;
      }
  // And back through the loader at the original width.
  std::vector<uint8_t> back(src.size(), 0);
  // Loading at the original width 641 reads the top-left region of the 644-wide file and gives
  // back exactly src.
  ASSERT_TRUE(yv_png_load(back.data(), path.c_str(), h, w));
  EXPECT_EQ(src, back);
}

TEST(YvPngSave, PaddedWidths) {
  // The width rounds up to the next multiple of 4: 1 to 4, 5 to 8, and 641 to 644. Widths already
  // a multiple of 4 stay as they are.
  const std::pair<int, int> cases[] = {{1, 4}, {4, 4}, {5, 8}, {6, 8}, {7, 8}, {8, 8}, {641, 644}};
  for (const auto& c : cases) EXPECT_EQ(c.second, yv_padded_width(c.first)) << c.first;
}

TEST(YvPngSave, OneChannelUsesTheGreyPalette) {
  rux_temp_dir dir;
  const int w = 5;
  const int h = 2;
  // Covers both ends of the range and both sides of the midpoint, in a width (5) that gets padded.
  const std::vector<uint8_t> src = {0, 1, 127, 128, 255, 9, 8, 7, 6, 5};
  const std::string path = dir.file("grey.png");
  ASSERT_TRUE(yv_png_save(path.c_str(), src.data(), h, w, 1));
  const rux_read_png_result r = rux_read_test_png(path);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(PNG_COLOR_TYPE_PALETTE, r.color_type);
  // Entry i is grey (i, i, i), so a stored index equals the grey level the caller gave.
  ASSERT_EQ(256u, r.palette.size());
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ((std::vector<uint8_t>{uint8_t(i), uint8_t(i), uint8_t(i)}), r.palette[i]) << i;
  }
  ASSERT_EQ(8, r.width);
  std::vector<uint8_t> rgb(size_t(h) * 8 * 3, 0xAB);
  // Loaded at the padded width 8, so the padding columns are read too. Their index 0 expands to
  // black in all three channels.
  ASSERT_TRUE(yv_png_load(rgb.data(), path.c_str(), h, 8));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < 8; ++x)
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(x < w ? src[size_t(y) * w + x] : 0, rgb[(size_t(y) * 8 + x) * 3 + c]);
      }
}

TEST(YvPngSave, FourChannelsAreAlphaRedGreenBlue) {
  rux_temp_dir dir;
  const int w = 3;
  const int h = 2;
  // Each source pixel is a, r, g, b in that order.
  const std::vector<uint8_t> src = pattern(w, h, 4);
  const std::string path = dir.file("argb.png");
  ASSERT_TRUE(yv_png_save(path.c_str(), src.data(), h, w, 4));
  const rux_read_png_result r = rux_read_test_png(path);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(PNG_COLOR_TYPE_RGB_ALPHA, r.color_type);
  ASSERT_EQ(4, r.width);
  ASSERT_EQ(4, r.channels);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < 4; ++x) {
      const uint8_t* p = &r.pixels[(size_t(y) * 4 + x) * 4];
      // With w = 3 padded to 4, column 3 is the only padding column.
      if (x == w) {  // padding: transparent black
        EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0}), std::vector<uint8_t>(p, p + 4));
        continue;
      }
      const uint8_t* s = &src[(size_t(y) * w + x) * 4];
      EXPECT_EQ(s[1], p[0]) << "red";
      EXPECT_EQ(s[2], p[1]) << "green";
      EXPECT_EQ(s[3], p[2]) << "blue";
      EXPECT_EQ(s[0], p[3]) << "alpha";
    }
}

TEST(YvPngSave, EncoderChosenByName) {
  struct Case {
    const char* name;
    yv_encoder encoder;
  };
  const Case cases[] = {
      {"flow.png", YV_ENCODER_PNG},
      {"out/bmp_case/flow.png", YV_ENCODER_PNG},
      {"jpg_tests/flow.png", YV_ENCODER_PNG},
      {"a.jpg/flow.png", YV_ENCODER_PNG},
      {"/a/bmp.d/flow.png", YV_ENCODER_PNG},
      {"jpg/bmp_flow.png", YV_ENCODER_BMP},
      {"jpg/", YV_ENCODER_PNG},
      {"flow.jpg.png", YV_ENCODER_JPEG},
      {"FLOW.JPG", YV_ENCODER_PNG},
      {"flow.BMP", YV_ENCODER_PNG},
      {"flow.bmp", YV_ENCODER_BMP},
      {"bmp/flow.jpg", YV_ENCODER_JPEG},
      {"ajpgb", YV_ENCODER_JPEG},
  };
  // The cases show which encoder is chosen. Only the part after the last slash counts, and the
  // match is case-sensitive: "jpg" anywhere in that part picks JPEG, "bmp" anywhere picks BMP, and
  // anything else, including an empty last part, picks PNG.
  for (const Case& c : cases) EXPECT_EQ(c.encoder, yv_encoder_for_name(c.name)) << c.name;
}

// Width, height and components of a baseline JPEG, from its SOF0 marker.
bool jpeg_frame(const std::vector<unsigned char>& b, int* w, int* h, int* components) {
  // Starts past the FF D8 start marker. The SOF0 segment is marker (2 bytes), length (2),
  // precision (1), height (2, big-endian), width (2), components (1), which gives the offsets +5
  // to +9. The bound keeps b[i + 9] inside the vector.
  for (size_t i = 2; i + 9 < b.size(); ++i) {
    if (b[i] == 0xFF && b[i + 1] == 0xC0) {
      *h = b[i + 5] << 8 | b[i + 6];
      *w = b[i + 7] << 8 | b[i + 8];
      *components = b[i + 9];
      return true;
    }
  }
  return false;
}

// BMP header fields are little-endian 32-bit integers. Byte 0 is the lowest.
int le32(const std::vector<unsigned char>& b, size_t at) {
  return int(uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
             uint32_t(b[at + 3]) << 24);
}

TEST(YvPngSave, WrittenFilesCarryTheEncodersSignatureAndPaddedWidth) {
  rux_temp_dir dir;
  // A folder whose name contains "bmp" must not steer the choice for the files inside it, because
  // only the last part of the name counts.
  ASSERT_EQ(0, ::mkdir(dir.file("bmp_case").c_str(), 0700));
  struct Case {
    std::string name;
    int channels;
    yv_encoder encoder;
  };
  const Case cases[] = {
      {dir.file("bmp_case/flow.png"), 3, YV_ENCODER_PNG},
      {dir.file("bmp_case/rgb.bmp"), 3, YV_ENCODER_BMP},
      {dir.file("flow.jpg.png"), 3, YV_ENCODER_JPEG},
      {dir.file("FLOW.JPG"), 3, YV_ENCODER_PNG},
      {dir.file("grey.jpg"), 1, YV_ENCODER_JPEG},
      {dir.file("argb.jpg"), 4, YV_ENCODER_JPEG},
      {dir.file("grey.bmp"), 1, YV_ENCODER_BMP},
      {dir.file("argb.bmp"), 4, YV_ENCODER_BMP},
  };
  const int w = 5;
  const int h = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> src = pattern(w, h, c.channels);
    ASSERT_TRUE(yv_png_save(c.name.c_str(), src.data(), h, w, c.channels));
    const std::vector<unsigned char> b = rux_read_file(c.name);
    // At least 64 bytes, so every header offset read below (up to 29, and 54 + 28 for the palette)
    // stays in range.
    ASSERT_GE(b.size(), 64u);
    if (c.encoder == YV_ENCODER_PNG) {
      EXPECT_EQ(0, std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8));
      // The width of 5 is padded to 8 in PNG output.
      EXPECT_EQ(8, rux_read_test_png(c.name).width);
    } else if (c.encoder == YV_ENCODER_JPEG) {
      EXPECT_EQ(0xFF, b[0]);
      EXPECT_EQ(0xD8, b[1]);
      EXPECT_EQ(0xFF, b[2]);
      int jw = 0, jh = 0, comps = 0;
      ASSERT_TRUE(jpeg_frame(b, &jw, &jh, &comps));
      EXPECT_EQ(8, jw);
      EXPECT_EQ(h, jh);
      // JPEG keeps 1 component for grey and 3 for both rgb and argb, so alpha is not stored.
      EXPECT_EQ(c.channels == 1 ? 1 : 3, comps);
    } else {
      EXPECT_EQ('B', b[0]);
      EXPECT_EQ('M', b[1]);
      // Offset 2 is the file size, 18 the width (padded to 8), 22 the height, and 28 the bits per
      // pixel: 8, 24 or 32 for 1, 3 or 4 channels.
      EXPECT_EQ(int(b.size()), le32(b, 2));
      EXPECT_EQ(8, le32(b, 18));
      EXPECT_EQ(h, le32(b, 22));
      EXPECT_EQ(8 * c.channels, b[28] | b[29] << 8);
      // Bottom-up rows: the last row in the file is the top row of src.
      const int offset = le32(b, 10);
      // Each row holds 8 padded pixels of `channels` bytes. 8 * channels is already a multiple of
      // 4, so BMP row alignment adds nothing. The top source row is the last of h rows.
      const size_t top = offset + size_t(h - 1) * 8 * c.channels;
      if (c.channels == 1) {
        EXPECT_EQ(src[0], b[top]);
        EXPECT_EQ(src[1], b[top + 1]);
        // Byte 5 of the top row is x = 5, the first padding pixel.
        EXPECT_EQ(0, b[top + 5]) << "padding is palette entry 0";
        // The palette follows the 54-byte header in 4-byte entries, blue first. The blue byte of
        // entry 7 must therefore be 7.
        EXPECT_EQ(7, b[54 + 4 * 7]) << "palette entry 7 is grey 7";
      } else if (c.channels == 3) {  // r g b -> b g r
        EXPECT_EQ(src[2], b[top + 0]);
        EXPECT_EQ(src[1], b[top + 1]);
        EXPECT_EQ(src[0], b[top + 2]);
        // x = 5 at 3 bytes per pixel starts at byte 15, the first padding pixel.
        EXPECT_EQ(0, b[top + 5 * 3]) << "padding is black";
      } else {  // a r g b -> b g r a
        EXPECT_EQ(src[3], b[top + 0]);
        EXPECT_EQ(src[2], b[top + 1]);
        EXPECT_EQ(src[1], b[top + 2]);
        EXPECT_EQ(src[0], b[top + 3]) << "alpha";
      }
    }
  }
}

TEST(YvPngSave, FirstPixelRedStaysRedInPngAndBmp) {
  rux_temp_dir dir;
  std::vector<uint8_t> src(4 * 4 * 3, 0);
  src[0] = 255;
  ASSERT_TRUE(yv_png_save(dir.file("red.png").c_str(), src.data(), 4, 4, 3));
  const rux_read_png_result r = rux_read_test_png(dir.file("red.png"));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ((std::vector<uint8_t>{255, 0, 0}), std::vector<uint8_t>(r.pixels.begin(), r.pixels.begin() + 3));
  ASSERT_TRUE(yv_png_save(dir.file("red.bmp").c_str(), src.data(), 4, 4, 3));
  const std::vector<unsigned char> b = rux_read_file(dir.file("red.bmp"));
  // 54 header bytes and no palette. Width 4 needs no padding, so each row is 12 bytes.
  ASSERT_EQ(54u + 4 * 4 * 3, b.size());
  // Rows are stored bottom-up, so the top source row starts at the fourth stored row, 54 + 3 * 12.
  const size_t top = 54 + 3 * 4 * 3;  // last row in the file
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 255}), std::vector<uint8_t>(b.begin() + top, b.begin() + top + 3))
      << "b g r";
}

TEST(YvPngSave, Failures) {
  rux_temp_dir dir;
  const std::vector<uint8_t> src(64, 1);
  // Every channel count outside 1, 3 and 4 is refused before anything is written. The next check
  // shows that no file is created.
  for (const int channels : {0, 2, 5}) {
    const std::string name = dir.file("c.png");
    bool ok = true;
    const std::string out =
        rux_capture_stdout([&] { ok = yv_png_save(name.c_str(), src.data(), 2, 3, channels); });
    EXPECT_FALSE(ok);
    EXPECT_EQ("only 1, 3, or 4 channel images are supported\n", out) << channels;
    EXPECT_FALSE(rux_file_exists(name));
  }
  // The parent folder does not exist, so each encoder fails at the open.
  for (const std::string& name : {dir.file("missing/f.png"), dir.file("missing/f.jpg"),
                                 dir.file("missing/f.bmp")}) {
    bool ok = true;
    const std::string out =
        rux_capture_stdout([&] { ok = yv_png_save(name.c_str(), src.data(), 3, 5, 3); });
    EXPECT_FALSE(ok);
    // The bracket shows height and padded width: height 3 and width 5, which becomes 8. The name's
    // length comes before the name itself.
    EXPECT_EQ("fail in final step! [3, 8][" + std::to_string(name.size()) + ": " + name + "]\n",
              out);
  }
  // The reason goes to standard error: the failed open's, or the failed
  // write's (a full device, through each encoder, via a link named for it).
  ASSERT_EQ(0, ::mkdir(dir.file("jpg").c_str(), 0700));
  ASSERT_EQ(0, ::mkdir(dir.file("bmp").c_str(), 0700));
  const struct {
    std::string name;
    const char* reason;
  } reasons[] = {
      {dir.file("missing/f.png"), "No such file or directory"},
      {dir.file("full.png"), "No space left on device"},
      {dir.file("jpg/full.png"), "No space left on device"},
      {dir.file("bmp/full.png"), "No space left on device"},
  };
  for (const auto& c : reasons) {
    SCOPED_TRACE(c.name);
    if (c.name.find("full") != std::string::npos) {
      // Writes through a link to /dev/full fail with "No space left on device", so the failure
      // comes from the write rather than the open.
      ASSERT_EQ(0, ::symlink("/dev/full", c.name.c_str()));
    }
    bool ok = true;
    std::string out;
    const std::string err = rux_capture_stderr(
        [&] { out = rux_capture_stdout([&] { ok = yv_png_save(c.name.c_str(), src.data(), 3, 5, 3); }); });
    EXPECT_FALSE(ok);
    EXPECT_EQ("fail in final step! [3, 8][" + std::to_string(c.name.size()) + ": " + c.name + "]\n",
              out);
    EXPECT_EQ("SaveImage:: Unable to save image " + c.name + ": " + c.reason + "\n", err);
  }
}

}  // namespace

namespace {

// ------------------------------------------------------------------ bad files

// Filtered rows of a w x h image with `bytes_per_row` sample bytes per row,
// all zero: the most compressible content there is.
std::vector<unsigned char> zero_rows(uint32_t h, size_t bytes_per_row) {
  // Each filtered PNG row is one filter-type byte followed by the samples, hence the + 1. Filter
  // byte 0 means no filter.
  return std::vector<unsigned char>(size_t(h) * (bytes_per_row + 1), 0);
}

TEST(YvPngSize, HeaderDeclaringMorePixelsThanTheFileCanHoldIsRefused) {
  // The size query is what the caller allocates from, so it refuses a header
  // whose pixels cannot be in the file (deflate expands at most ~1032 times)
  // before anyone allocates for them.
  struct Case {
    const char* what;
    uint32_t w, h;
    int bit_depth, color_type;
  };
  // Each case declares far more pixels than a file this short could inflate to. Some widths and
  // heights sit at the 2^31 - 1 limit, and one case uses a depth below 8 bits.
  const Case cases[] = {
      {"100000 x 100000 rgb", 100000, 100000, 8, PNG_COLOR_TYPE_RGB},
      {"2^31 - 1 wide (beyond libpng's limit)", 0x7fffffffu, 1, 8, PNG_COLOR_TYPE_GRAY},
      {"2^31 - 1 high", 1, 0x7fffffffu, 8, PNG_COLOR_TYPE_GRAY},
      {"32767 x 32767 rgb, within the frame limit", 32767, 32767, 8, PNG_COLOR_TYPE_RGB},
      {"30000 x 30000 at 1 bit per pixel", 30000, 30000, 1, PNG_COLOR_TYPE_GRAY},
      {"20000 x 20000 16-bit rgba", 20000, 20000, 16, PNG_COLOR_TYPE_RGB_ALPHA},
  };
  rux_temp_dir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file("huge.png");
    // A few real rows; the rest of the image is missing.
    ASSERT_TRUE(rux_write_bytes(path, rux_png_bytes(c.w, c.h, c.bit_depth, c.color_type,
                                                    zero_rows(4, 64))));
    // Start at 5 so the check that a refusal zeroes both outputs means something.
    int h = 5, w = 5;
    bool ok = true;
    const std::string out = rux_capture_stdout([&] { ok = yv_png_size(path.c_str(), &h, &w); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(0, h);
    EXPECT_EQ(0, w);
    EXPECT_EQ("LoadImage:: Unable to load image " + path + "\n", out);
  }
}

TEST(YvPngSize, MostCompressedRealImagesPassTheLengthCheck) {
  // All-zero images at zlib's best level come within a few per cent of the
  // 1032:1 bound (measured 1027:1 for 4000 x 4000 rgb); they must pass.
  struct Case {
    uint32_t w, h;
    int bit_depth, color_type, bytes_per_pixel;
  };
  // Bytes per pixel are 3 for 8-bit rgb and 8 for 16-bit rgba. These sizes are chosen so every
  // file compresses more than 1000:1.
  const Case cases[] = {
      {2000, 2000, 8, PNG_COLOR_TYPE_RGB, 3},
      {4000, 4000, 8, PNG_COLOR_TYPE_RGB, 3},
      {1000, 3000, 16, PNG_COLOR_TYPE_RGB_ALPHA, 8},
  };
  rux_temp_dir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
    const std::string path = dir.file("zeros.png");
    const std::vector<unsigned char> bytes = rux_png_bytes(
        c.w, c.h, c.bit_depth, c.color_type, zero_rows(c.h, size_t(c.w) * c.bytes_per_pixel));
    ASSERT_TRUE(rux_write_bytes(path, bytes));
    // Checks that the raw-to-file ratio really exceeds 1000. A file that compresses less would
    // pass the size check trivially and prove nothing about the bound.
    EXPECT_GT(double(c.w) * c.h * c.bytes_per_pixel / bytes.size(), 1000.0) << "a real test of the bound";
    int h = 0, w = 0;
    EXPECT_TRUE(yv_png_size(path.c_str(), &h, &w));
    EXPECT_EQ(int(c.w), w);
    EXPECT_EQ(int(c.h), h);
  }
  // And one loads: every pixel black.
  const std::string path = dir.file("zeros.png");
  ASSERT_TRUE(rux_write_bytes(path, rux_png_bytes(2000, 2000, 8, PNG_COLOR_TYPE_RGB,
                                                  zero_rows(2000, 2000 * 3))));
  // About 12 MB prefilled with 0xAB, so the check below sees that every byte was written as zero.
  std::vector<uint8_t> dst(2000u * 2000u * 3u, 0xAB);
  ASSERT_TRUE(yv_png_load(dst.data(), path.c_str(), 2000, 2000));
  EXPECT_EQ(std::vector<uint8_t>(dst.size(), 0), dst);
}

TEST(YvPngLoad, FileCutAtAnyOffsetFailsWithTheLoadMessage) {
  // Noisy content, so every cut inside the pixel data loses some of it.
  rux_temp_dir dir;
  const std::string good = dir.file("good.png");
  ASSERT_TRUE(rux_write_test_png(good, make_png(24, 16, PNG_COLOR_TYPE_RGB, 8, false)));
  const std::vector<unsigned char> bytes = rux_read_file(good);
  ASSERT_GT(bytes.size(), 100u);
  // IEND has a zero-length body, so it is only length (4 bytes), type (4) and CRC (4).
  const size_t iend = bytes.size() - 12;  // the IEND chunk is the last 12 bytes
  // Signature, inside it, inside IHDR, right after IHDR, inside IDAT, one
  // byte before the end of IDAT.
  for (const size_t cut : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(16), size_t(32),
                           size_t(33), size_t(41), iend / 2, iend - 5, iend - 1}) {
    SCOPED_TRACE(testing::Message() << "cut at " << cut << " of " << bytes.size());
    const std::string path = dir.file("cut.png");
    ASSERT_TRUE(rux_write_bytes(path, std::vector<unsigned char>(bytes.begin(), bytes.begin() + cut)));
    std::vector<uint8_t> dst(24 * 16 * 3, 0xAB);
    bool ok = true;
    const std::string out =
        rux_capture_stdout([&] { ok = yv_png_load(dst.data(), path.c_str(), 16, 24); });
    EXPECT_FALSE(ok);
    EXPECT_EQ("LoadImage:: Unable to load image " + path + "\n", out);
    EXPECT_EQ(std::vector<uint8_t>(dst.size(), 0xAB), dst);
  }
  // Cut inside the IEND chunk only: every pixel is there, and the loader
  // (which never reads past the last row) gives them.
  const std::string path = dir.file("no_end.png");
  // Keeps IEND's length field but drops its type and CRC. All pixel data remains.
  ASSERT_TRUE(rux_write_bytes(path, std::vector<unsigned char>(bytes.begin(), bytes.begin() + iend + 4)));
  std::vector<uint8_t> dst(24 * 16 * 3, 0xAB);
  EXPECT_TRUE(yv_png_load(dst.data(), path.c_str(), 16, 24));
  EXPECT_EQ(expected_rgb(make_png(24, 16, PNG_COLOR_TYPE_RGB, 8, false), 24, 16), dst);
}

TEST(YvPngSave, FailedSaveLeavesTheOlderFileUntouched) {
  // A full disk in the middle of encoding, for each encoder: the older file
  // stays byte for byte and no temporary file is left beside it.
  const std::vector<uint8_t> src = pattern(64, 48, 3);
  for (const char* name : {"flow.png", "flow.jpg", "flow.bmp"}) {
    SCOPED_TRACE(name);
    rux_temp_dir dir;
    const std::string path = dir.file(name);
    // A non-image file, 5000 bytes long, whose exact bytes must survive the failed save.
    const std::string older(5000, 'o');
    ASSERT_TRUE(rux_write_text_file(path, older));
    bool ok = true;
    std::string out;
    {
      // Held only inside this block, so reading the file back and listing the folder below run
      // without the limit.
      rux_file_size_limit limit(300);
      ASSERT_TRUE(limit.ok());
      out = rux_capture_stdout([&] { ok = yv_png_save(path.c_str(), src.data(), 48, 64, 3); });
    }
    EXPECT_FALSE(ok);
    // 64 is already a multiple of 4, so the padded width in the message equals the width.
    EXPECT_EQ("fail in final step! [48, 64][" + std::to_string(path.size()) + ": " + path + "]\n", out);
    const std::vector<unsigned char> after = rux_read_file(path);
    EXPECT_EQ(older, std::string(after.begin(), after.end()));
    // The folder must hold only the original name: the save left no temporary file behind.
    EXPECT_EQ(std::vector<std::string>{name}, rux_list_dir(dir.path()));
  }
}

TEST(YvPngSave, FolderNamedLikeAnImageIsLeftAlone) {
  rux_temp_dir dir;
  const std::string folder = dir.file("preview.png");
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
  const std::vector<uint8_t> src = pattern(4, 4, 3);
  bool ok = true;
  const std::string out = rux_capture_stdout([&] { ok = yv_png_save(folder.c_str(), src.data(), 4, 4, 3); });
  EXPECT_FALSE(ok);
  EXPECT_EQ("fail in final step! [4, 4][" + std::to_string(folder.size()) + ": " + folder + "]\n", out);
  // The save must not create anything inside the folder or beside it.
  EXPECT_EQ(std::vector<std::string>{}, rux_list_dir(folder));
  EXPECT_EQ(std::vector<std::string>{"preview.png"}, rux_list_dir(dir.path()));
}

}  // namespace

// The one encoder with each of its options: the file's colour type and
// samples are those asked for, whatever the caller's layout.
TEST(YvPngEncode, EachFormatStoresTheCallersSamples) {
  rux_temp_dir dir;
  const int w = 3;
  const int h = 2;
  struct Case {
    const char* what;
    yv_png_format format;
    std::vector<uint8_t> src;
    int color_type;
    std::vector<uint8_t> stored;  // the file's samples, row-major (palettes expanded)
  };
  // Left at its defaults, a format is written as 8-bit rgb, as the rgb case shows. Each variant
  // below changes one or two fields.
  yv_png_format grey;
  grey.channels = 1;
  yv_png_format palette = grey;
  palette.grey_palette = true;
  yv_png_format rgb;
  yv_png_format fast = rgb;
  // Only the deflate effort changes; the stored samples must be the same as in the plain rgb case.
  fast.compression_level = 1;
  yv_png_format argb;
  argb.channels = 4;
  // The caller's pixels come as a, r, g, b. The file stores r, g, b, a, which the reordering loop
  // below mirrors.
  argb.alpha_first = true;
  const std::vector<uint8_t> six = {0, 1, 127, 128, 254, 255};
  std::vector<uint8_t> six_expanded;  // the palette's entries: each grey three times
  // The test reader expands palette indices, so each grey appears three times.
  for (uint8_t v : six) six_expanded.insert(six_expanded.end(), 3, v);
  std::vector<uint8_t> eighteen(18);
  for (size_t i = 0; i < eighteen.size(); ++i) eighteen[i] = static_cast<uint8_t>(i * 14 + 3);
  std::vector<uint8_t> argb_src(24);
  std::vector<uint8_t> rgba_stored(24);
  for (int i = 0; i < 6; ++i) {
    // Channel c holds 40 * c + i, so a swapped channel shows up as a value from the wrong range.
    for (int c = 0; c < 4; ++c) argb_src[4 * i + c] = static_cast<uint8_t>(40 * c + i);
    rgba_stored[4 * i + 0] = argb_src[4 * i + 1];
    rgba_stored[4 * i + 1] = argb_src[4 * i + 2];
    rgba_stored[4 * i + 2] = argb_src[4 * i + 3];
    rgba_stored[4 * i + 3] = argb_src[4 * i + 0];
  }
  const Case cases[] = {
      {"grey", grey, six, PNG_COLOR_TYPE_GRAY, six},
      {"grey palette", palette, six, PNG_COLOR_TYPE_PALETTE, six_expanded},
      {"rgb", rgb, eighteen, PNG_COLOR_TYPE_RGB, eighteen},
      {"rgb, fast deflate", fast, eighteen, PNG_COLOR_TYPE_RGB, eighteen},
      {"a r g b in", argb, argb_src, PNG_COLOR_TYPE_RGB_ALPHA, rgba_stored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file("e.png");
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    std::string message;
    // The encoder takes width before height and pads nothing: the checks below expect width 3, not
    // 4. yv_png_save takes height first and pads.
    EXPECT_TRUE(yv_png_encode(f, c.src.data(), w, h, c.format, &message)) << message;
    std::fclose(f);
    const rux_read_png_result r = rux_read_test_png(path);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(w, r.width);
    EXPECT_EQ(h, r.height);
    EXPECT_EQ(c.color_type, r.color_type);
    EXPECT_EQ(c.stored, r.pixels);
  }
  // 16-bit samples, big-endian: read back as 8 bits, rounded.
  yv_png_format deep;
  deep.bit_depth = 16;
  std::vector<uint8_t> src16(w * h * 6);
  std::vector<uint8_t> want(w * h * 3);
  for (int i = 0; i < w * h * 3; ++i) {
    // Stays within 16 bits, since the largest value is 17 * 3000 + 77 = 51077. E.g. i = 1 gives
    // 3077, which is stored as bytes 12 and 5 (high byte first) and expected back as round(11.97)
    // = 12.
    const uint16_t s = static_cast<uint16_t>(i * 3000 + 77);
    src16[2 * i] = static_cast<uint8_t>(s >> 8);
    src16[2 * i + 1] = static_cast<uint8_t>(s & 0xff);
    want[i] = static_cast<uint8_t>(std::lround(s * 255.0 / 65535.0));
  }
  const std::string path = dir.file("deep.png");
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  std::string message;
  EXPECT_TRUE(yv_png_encode(f, src16.data(), w, h, deep, &message)) << message;
  std::fclose(f);
  std::vector<uint8_t> back(w * h * 3);
  // The loader reduces 16-bit samples to 8 bits with rounding, which gives the want values.
  ASSERT_TRUE(yv_png_load(back.data(), path.c_str(), h, w));
  EXPECT_EQ(want, back);
}
