// Tests of the flow readers: .flo files (well-formed, and each kind of
// malformed file with its own message) and KITTI 16-bit PNG ground truth.
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "basic/rux_alloc.h"
#include "basic/rux_flo_file.h"
#include "basic/rux_flow_reader.h"
#include "support/rux_test_files.h"

namespace {

// ------------------------------------------------------------ .flo bytes

void append_u32(std::vector<unsigned char>* bytes, uint32_t value) {
  // Writes the value least significant byte first, so 2 becomes the bytes 02 00 00 00 whatever the
  // host's byte order, giving the little-endian layout of the headers these tests build.
  for (int k = 0; k < 4; ++k) bytes->push_back(static_cast<unsigned char>(value >> (8 * k)));
}

// Appends a float's IEEE bit pattern, taken through memcpy instead of a pointer cast so that no
// aliasing rule is broken, in the same byte order as append_u32.
void append_float(std::vector<unsigned char>* bytes, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  append_u32(bytes, bits);
}

// Header with the given tag, width and height, then `floats` body values
// 0, 1, 2, ...
std::vector<unsigned char> flo_bytes(const char tag[4], int32_t w, int32_t h, size_t floats) {
  // The four tag bytes are copied as given, and w and h go through uint32_t, so a negative height
  // such as -3 is stored as FD FF FF FF and the reader sees the signed value again.
  std::vector<unsigned char> bytes(tag, tag + 4);
  append_u32(&bytes, static_cast<uint32_t>(w));
  append_u32(&bytes, static_cast<uint32_t>(h));
  // The body length is the `floats` argument and not 2 * w * h, so headers whose body is too short
  // or too long can be built.
  for (size_t i = 0; i < floats; ++i) append_float(&bytes, static_cast<float>(i));
  return bytes;
}

// True only if the file opened, every byte was written and fclose succeeded; an empty vector skips
// fwrite and leaves an empty file.
bool write_bytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// ------------------------------------------------------------ KITTI samples

uint16_t kitti_component(double pixels) { return static_cast<uint16_t>(pixels * 64.0 + 32768.0); }

// A w x h 16-bit PNG of the given colour type (RGB or RGBA) from per-pixel
// (u, v, valid) triples; alpha, when present, is 65535.
rux_test_png kitti_png(int w, int h, int color_type, const std::vector<double>& u,
                       const std::vector<double>& v, const std::vector<int>& valid) {
  // Samples are stored pixel by pixel in the order u, v, validity and then alpha if present; u, v
  // and valid must each hold at least w * h entries.
  rux_test_png png;
  png.width = w;
  png.height = h;
  png.color_type = color_type;
  png.bit_depth = 16;
  for (int i = 0; i < w * h; ++i) {
    // kitti_component stores pixels * 64 + 32768, so 1.5 becomes 32864, -512 becomes 0 and
    // 511.984375 becomes 65535.
    png.samples.push_back(kitti_component(u[i]));
    png.samples.push_back(kitti_component(v[i]));
    // The validity value goes in unchanged as the third sample, so values such as 65535 can be
    // tried as well as 0 and 1.
    png.samples.push_back(static_cast<uint16_t>(valid[i]));
    if (color_type == PNG_COLOR_TYPE_RGB_ALPHA) png.samples.push_back(65535);
  }
  return png;
}

// The state a failed read must leave: a 0 x 0 field with both planes empty.
void expect_empty(const rux_flow_field& field) {
  EXPECT_EQ(field.w, 0);
  EXPECT_EQ(field.h, 0);
  EXPECT_TRUE(field.u.empty());
  EXPECT_TRUE(field.v.empty());
}

}  // namespace

// ---------------------------------------------------------------- known vectors

TEST(RuxFlowKnown, AppliesTheOneBillionLimitAndRejectsNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The smallest float above 1e9, so the cases show that exactly plus or minus 1e9 still counts as
  // known and anything beyond it does not.
  const float just_above = std::nextafter(1e9f, 2e9f);
  struct Case {
    float u, v;
    bool known;
  } cases[] = {
      {0.0f, 0.0f, true},          {1e9f, -1e9f, true},        {-1e9f, 1e9f, true},
      {just_above, 0.0f, false},   {0.0f, -just_above, false}, {1e10f, 1e10f, false},
      {1666666752.0f, 0.0f, false}, {nan, 0.0f, false},         {0.0f, nan, false},
      {inf, 0.0f, false},          {0.0f, -inf, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rux_flow_known(c.u, c.v), c.known) << "u=" << c.u << " v=" << c.v;
  }
}

// ---------------------------------------------------------------- .flo reading

TEST(RuxReadFlo, ReadsTheValuesRowByRowWithUThenV) {
  rux_temp_dir dir;
  // 2 x 1 field u = (1, 2), v = (3, 4): stored 1, 3, 2, 4.  The tag is given
  // as the float 202021.25 rather than as text.
  std::vector<unsigned char> bytes;
  append_float(&bytes, 202021.25f);
  // Width comes before height in the header.
  append_u32(&bytes, 2);
  append_u32(&bytes, 1);
  // The body interleaves u and v per pixel, in row order.
  for (float f : {1.0f, 3.0f, 2.0f, 4.0f}) append_float(&bytes, f);
  ASSERT_TRUE(write_bytes(dir.file("a.flo"), bytes));

  rux_flow_field field;
  std::string error;
  ASSERT_TRUE(rux_read_flo(dir.file("a.flo"), &field, &error)) << error;
  EXPECT_EQ(field.w, 2);
  EXPECT_EQ(field.h, 1);
  // The reader splits the interleaved body into separate row-major u and v planes.
  EXPECT_EQ(field.u, (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(field.v, (std::vector<float>{3.0f, 4.0f}));
}

TEST(RuxReadFlo, ReadsBackWhatTheWriterWroteIncludingUnknownVectors) {
  rux_temp_dir dir;
  const int h = 3;
  const int w = 5;  // odd, so a padded row would show
  float** u = rux_alloc_2<float>(h, w);
  float** v = rux_alloc_2<float>(h, w);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Quarter, eighth and half steps of small integers are exact in float, so the values can be
      // compared with EXPECT_EQ after the round trip.
      u[y][x] = 0.25f * x - 1.5f * y;
      v[y][x] = -0.125f * x * y + 7.0f;
    }
  }
  // Both components are set past the limit, making an unknown vector that must come back bit for
  // bit.
  u[1][2] = 1e10f;
  v[1][2] = 1e10f;
  u[2][4] = 1666666752.0f;
  // The writer takes the height before the width.
  rux_write_flo(dir.file("round.flo").c_str(), u, v, h, w);

  rux_flow_field field;
  std::string error;
  ASSERT_TRUE(rux_read_flo(dir.file("round.flo"), &field, &error)) << error;
  ASSERT_EQ(field.w, w);
  ASSERT_EQ(field.h, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      EXPECT_EQ(field.u[y * w + x], u[y][x]) << x << "," << y;
      EXPECT_EQ(field.v[y * w + x], v[y][x]) << x << "," << y;
    }
  }
  // The unknown marker is read back as stored and is still classed as unknown.
  EXPECT_FALSE(rux_flow_known(field.u[1 * w + 2], field.v[1 * w + 2]));
  rux_free_2(u);
  rux_free_2(v);
}

// Each kind of malformed file is refused, before any allocation, with a
// message that names the file and its own reason.
TEST(RuxReadFlo, RefusesEachKindOfMalformedFileWithItsOwnReason) {
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    const char* reason;
  };
  // Each body length is chosen so that only the named fault is present: for example 2 x 2 needs 8
  // floats, so 7 floats give a truncated body and 9 give trailing bytes, and 65536 x 65536 wraps
  // to 0 in 32 bits, which would match an empty body if the product were checked before each side.
  const Case cases[] = {
      {"empty file", {}, "shorter than the 12-byte header"},
      {"header cut short", {'P', 'I', 'E', 'H', 2, 0, 0}, "shorter than the 12-byte header"},
      {"bad tag", flo_bytes("PIEG", 1, 1, 2), "bad tag"},
      {"tag of another format", flo_bytes("\x89PNG", 1, 1, 2), "bad tag"},
      {"zero width", flo_bytes("PIEH", 0, 4, 0), "must both be positive"},
      {"zero height", flo_bytes("PIEH", 4, 0, 0), "must both be positive"},
      {"negative height", flo_bytes("PIEH", 2, -3, 12), "must both be positive"},
      {"huge width", flo_bytes("PIEH", 100000, 2, 4), "exceeds the limit of 32767"},
      {"huge height", flo_bytes("PIEH", 2, 32768, 4), "exceeds the limit of 32767"},
      {"size whose product wraps 32 bits", flo_bytes("PIEH", 65536, 65536, 0),
       "exceeds the limit of 32767"},
      {"truncated body", flo_bytes("PIEH", 2, 2, 7), "truncated"},
      {"header only", flo_bytes("PIEH", 3, 1, 0), "truncated"},
      {"trailing bytes", flo_bytes("PIEH", 2, 2, 9), "trailing bytes"},
  };
  rux_temp_dir dir;
  for (const Case& c : cases) {
    // Every case writes over the same file, so the path in the message is the same each time.
    const std::string path = dir.file("bad.flo");
    ASSERT_TRUE(write_bytes(path, c.bytes));
    rux_flow_field field;
    // A field the reader never touched would still show width 9, which expect_empty would catch.
    field.w = 9;  // must be reset on failure
    std::string error;
    EXPECT_FALSE(rux_read_flo(path, &field, &error)) << c.name;
    // rfind(prefix, 0) == 0 checks that the message starts with the path and a colon.
    EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << c.name << ": " << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    expect_empty(field);
  }
}

TEST(RuxReadFlo, ComputesTheExpectedSizeIn64Bits) {
  // 32767 x 32767 is within the limits, and 12 + 8 * w * h = 8589410324
  // bytes does not fit in 32 bits: the message must quote the true size.
  rux_temp_dir dir;
  // Only two floats follow the header, so the body is far shorter than the size the header claims.
  ASSERT_TRUE(write_bytes(dir.file("big.flo"), flo_bytes("PIEH", 32767, 32767, 2)));
  rux_flow_field field;
  std::string error;
  EXPECT_FALSE(rux_read_flo(dir.file("big.flo"), &field, &error));
  EXPECT_NE(error.find("truncated"), std::string::npos) << error;
  // Computed in 32 unsigned bits, the size would wrap to 4294443028, so finding the true figure
  // shows the arithmetic was done in 64 bits.
  EXPECT_NE(error.find("8589410324"), std::string::npos) << error;
  expect_empty(field);
}

TEST(RuxReadFlo, ReportsAMissingFile) {
  rux_temp_dir dir;
  rux_flow_field field;
  std::string error;
  EXPECT_FALSE(rux_read_flo(dir.file("absent.flo"), &field, &error));
  // The message must start with the path followed by ": cannot open".
  EXPECT_EQ(error.rfind(dir.file("absent.flo") + ": cannot open", 0), 0u) << error;
}

// ---------------------------------------------------------------- KITTI PNG

TEST(RuxReadKittiFlowPng, DecodesUVAndValidityFromSixteenBitSamples) {
  // Values chosen to cover both signs, fractions of 1/64 and both ends of
  // the 16-bit range: R = 0 gives -512 px, R = 65535 gives 511.984375 px.
  const std::vector<double> u = {1.5, -512.0, 0.0, 511.984375, -0.015625, 3.0};
  const std::vector<double> v = {-2.25, 100.0, 0.0, -7.5, 0.015625, 4.0};
  // Zero marks a pixel unknown, and every other value, including 65535, marks it valid.
  const std::vector<int> valid = {1, 1, 0, 65535, 1, 0};
  // The same field is written once without and once with alpha, so the alpha channel must not
  // change the decoding.
  for (int color_type : {PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA}) {
    SCOPED_TRACE(color_type == PNG_COLOR_TYPE_RGB ? "RGB" : "RGBA");
    rux_temp_dir dir;
    const std::string path = dir.file("flow_noc.png");
    // A 3 x 2 image, so the six entries of each vector fill it row by row.
    ASSERT_TRUE(rux_write_test_png(path, kitti_png(3, 2, color_type, u, v, valid)));

    rux_flow_field field;
    std::string error;
    ASSERT_TRUE(rux_read_kitti_flow_png(path, &field, &error)) << error;
    ASSERT_EQ(field.w, 3);
    ASSERT_EQ(field.h, 2);
    for (int i = 0; i < 6; ++i) {
      if (valid[i] > 0) {
        // Every chosen value is a multiple of 1/64, so decoding is exact and equality can be
        // tested.
        EXPECT_EQ(field.u[i], static_cast<float>(u[i])) << i;
        EXPECT_EQ(field.v[i], static_cast<float>(v[i])) << i;
      } else {
        // For invalid pixels only unknownness is checked, not the value stored for them.
        EXPECT_FALSE(rux_flow_known(field.u[i], field.v[i])) << i;
      }
    }
  }
}

TEST(RuxReadKittiFlowPng, RefusesFilesThatAreNotSixteenBitRgb) {
  rux_temp_dir dir;
  rux_test_png eight_bit_rgb;
  eight_bit_rgb.width = 2;
  eight_bit_rgb.height = 1;
  eight_bit_rgb.color_type = PNG_COLOR_TYPE_RGB;
  eight_bit_rgb.bit_depth = 8;
  eight_bit_rgb.samples = {1, 2, 3, 4, 5, 6};
  rux_test_png sixteen_bit_grey = eight_bit_rgb;
  sixteen_bit_grey.color_type = PNG_COLOR_TYPE_GRAY;
  sixteen_bit_grey.bit_depth = 16;
  sixteen_bit_grey.samples = {40000, 20000};
  ASSERT_TRUE(rux_write_test_png(dir.file("rgb8.png"), eight_bit_rgb));
  ASSERT_TRUE(rux_write_test_png(dir.file("grey16.png"), sixteen_bit_grey));
  // .flo bytes under a .png name, so the PNG signature check rejects the file.
  ASSERT_TRUE(write_bytes(dir.file("flo.png"), flo_bytes("PIEH", 1, 1, 2)));
  // A valid PNG cut in the middle of its image data.
  const std::vector<double> zeros(64 * 64, 0.0);
  ASSERT_TRUE(rux_write_test_png(dir.file("whole.png"),
                                 kitti_png(64, 64, PNG_COLOR_TYPE_RGB, zeros, zeros,
                                           std::vector<int>(64 * 64, 1))));
  std::vector<unsigned char> whole = rux_read_file(dir.file("whole.png"));
  // Makes sure the file is large enough that cutting it in half leaves a file that decodes partway
  // and then fails.
  ASSERT_GT(whole.size(), 100u);
  whole.resize(whole.size() / 2);
  ASSERT_TRUE(write_bytes(dir.file("cut.png"), whole));

  struct Case {
    const char* file;
    const char* reason;
  } cases[] = {
      {"rgb8.png", "16-bit"},
      {"grey16.png", "RGB PNG"},
      {"flo.png", "not a PNG file"},
      {"cut.png", "PNG decoding failed"},
      {"absent.png", "cannot open"},
  };
  // absent.png is never written, so it tests the open failure.
  for (const Case& c : cases) {
    rux_flow_field field;
    std::string error;
    EXPECT_FALSE(rux_read_kitti_flow_png(dir.file(c.file), &field, &error)) << c.file;
    EXPECT_EQ(error.rfind(dir.file(c.file) + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.file << ": " << error;
    expect_empty(field);
  }
}

TEST(RuxReadFlow, ChoosesTheReaderByTheFileEnding) {
  rux_temp_dir dir;
  const std::vector<double> u = {2.0};
  const std::vector<double> v = {-1.0};
  // The upper-case ending checks that .png is matched without regard to case.
  ASSERT_TRUE(rux_write_test_png(dir.file("t.PNG"), kitti_png(1, 1, PNG_COLOR_TYPE_RGB, u, v, {1})));
  // flo_bytes fills the body with 0 and 1, so this one pixel reads as u = 0, v = 1, which the loop
  // below expects.
  ASSERT_TRUE(write_bytes(dir.file("t.flo"), flo_bytes("PIEH", 1, 1, 2)));
  // A .flo under a name without .png is read as .flo whatever its ending.
  ASSERT_TRUE(write_bytes(dir.file("t.bin"), flo_bytes("PIEH", 1, 1, 2)));

  // The field and the error string are reused across the reads below.
  rux_flow_field field;
  std::string error;
  ASSERT_TRUE(rux_read_flow(dir.file("t.PNG"), &field, &error)) << error;
  EXPECT_EQ(field.u[0], 2.0f);
  EXPECT_EQ(field.v[0], -1.0f);
  for (const char* name : {"t.flo", "t.bin"}) {
    ASSERT_TRUE(rux_read_flow(dir.file(name), &field, &error)) << error;
    EXPECT_EQ(field.u[0], 0.0f) << name;
    EXPECT_EQ(field.v[0], 1.0f) << name;
  }
}

// ---------------------------------------------------------------- shared data

namespace {

// Builds PMFLOW_DATA_DIR/dataset/name; the macro must be defined when the test is built.
std::string data_case(const std::string& dataset, const std::string& name) {
  return std::string(PMFLOW_DATA_DIR) + "/" + dataset + "/" + name;
}

// The data folder counts as present only if its README.md exists.
bool data_present() { return rux_file_exists(std::string(PMFLOW_DATA_DIR) + "/README.md"); }

long long count_unknown(const rux_flow_field& f) {
  long long n = 0;
  // Counts the indices of u whose (u, v) pair is not known; v is assumed to be as long as u.
  for (size_t i = 0; i < f.u.size(); ++i) n += rux_flow_known(f.u[i], f.v[i]) ? 0 : 1;
  return n;
}

}  // namespace

TEST(RuxFlowReaderOnData, CountsTheUnknownPixelsTheDataDescriptionGives) {
  // Without the data folder these tests skip rather than fail.
  if (!data_present()) GTEST_SKIP() << "no data folder at " << PMFLOW_DATA_DIR;
  // Sizes and unknown counts as listed in the data folder's description.
  struct Case {
    const char* dataset;
    const char* name;
    int w, h;
    long long unknown;
  } cases[] = {
      {"middlebury", "Hydrangea", 584, 388, 14880},
      {"middlebury", "RubberWhale", 584, 388, 3622},
      {"middlebury", "Venus", 420, 380, 0},
      {"kitti2012", "000151", 1242, 375, 324948},
  };
  for (const Case& c : cases) {
    rux_flow_field field;
    std::string error;
    // Each case, the KITTI one included, is read from its gt.flo file.
    ASSERT_TRUE(rux_read_flo(data_case(c.dataset, c.name) + "/gt.flo", &field, &error)) << error;
    EXPECT_EQ(field.w, c.w) << c.name;
    EXPECT_EQ(field.h, c.h) << c.name;
    EXPECT_EQ(count_unknown(field), c.unknown) << c.name;
  }
}

TEST(RuxFlowReaderOnData, KittiPngGroundTruthAgreesWithTheFloDerivedFromIt) {
  if (!data_present()) GTEST_SKIP() << "no data folder at " << PMFLOW_DATA_DIR;
  const std::string folder = data_case("kitti2012", "000151");
  rux_flow_field flo;
  rux_flow_field occ;
  rux_flow_field noc;
  std::string error;
  ASSERT_TRUE(rux_read_flo(folder + "/gt.flo", &flo, &error)) << error;
  ASSERT_TRUE(rux_read_kitti_flow_png(folder + "/flow_occ.png", &occ, &error)) << error;
  ASSERT_TRUE(rux_read_kitti_flow_png(folder + "/flow_noc.png", &noc, &error)) << error;
  ASSERT_EQ(occ.w, flo.w);
  ASSERT_EQ(occ.h, flo.h);
  ASSERT_EQ(noc.w, flo.w);
  long long occ_known = 0;
  long long noc_known = 0;
  // Every index of the .flo field is used to index occ and noc as well, which rests on the size
  // checks above.
  for (size_t i = 0; i < flo.u.size(); ++i) {
    const bool known = rux_flow_known(occ.u[i], occ.v[i]);
    // The .flo file must mark exactly the same pixels unknown as the full PNG truth.
    ASSERT_EQ(known, rux_flow_known(flo.u[i], flo.v[i])) << "pixel " << i;
    if (known) {
      // Known vectors must match exactly, not just within a tolerance.
      ASSERT_EQ(occ.u[i], flo.u[i]) << "pixel " << i;
      ASSERT_EQ(occ.v[i], flo.v[i]) << "pixel " << i;
      ++occ_known;
    }
    if (rux_flow_known(noc.u[i], noc.v[i])) {
      // Pixels that are known in the non-occluded truth must be a subset of those known in the
      // full truth.
      ASSERT_TRUE(known) << "non-occluded pixel " << i << " missing from the full truth";
      ++noc_known;
    }
  }
  // 1242 * 375 = 465750 pixels, less the 324948 unknown ones counted above, gives 140802 known
  // pixels.
  EXPECT_EQ(occ_known, 1242LL * 375 - 324948);
  EXPECT_GT(noc_known, 0);
  // The non-occluded truth must drop some pixels, but not all of them.
  EXPECT_LT(noc_known, occ_known);
}
