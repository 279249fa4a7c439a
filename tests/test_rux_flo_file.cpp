// The .flo writer: file layout, the image class it writes from, and every
// failure it raises.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "basic/rux_alloc.h"
#include "basic/rux_flo_file.h"
#include "basic/rux_output_file.h"
#include "support/rux_test_files.h"

namespace {

// Assembles four bytes starting at `at`, least significant first, into a signed 32-bit value. The
// caller must keep at + 3 inside the vector. For example, the bytes 2, 0, 0, 0 give 2.
int32_t le_int(const std::vector<unsigned char>& b, size_t at) {
  return static_cast<int32_t>(uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 |
                              uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24);
}
// Reads the same four bytes as le_int and copies their bits into a float with memcpy, so a
// comparison checks the exact bit pattern. For example, 00 00 80 3f gives 1.0f.
float le_float(const std::vector<unsigned char>& b, size_t at) {
  const uint32_t bits = static_cast<uint32_t>(le_int(b, at));
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// The message of the CError that fn raises ("" if none).
template <class Fn>
std::string error_of(Fn fn) {
  // Only CError is caught, so an exception of any other type passes out of fn and fails the
  // calling test.
  try {
    fn();
  } catch (const CError& e) {
    return e.what();
  }
  return "";
}

// The 28 bytes are a 12-byte header (tag, width, height) followed by 2 pixels of 8 bytes each: 12
// + 8 * 2 = 28.
TEST(RuxWriteFlo, TwoByOneExampleIs28Bytes) {
  rux_temp_dir dir;
  // The rows come first here and in rux_write_flo. That is why (1, 2) gives a header of width 2
  // and height 1.
  float** u = rux_alloc_2<float>(1, 2);
  float** v = rux_alloc_2<float>(1, 2);
  u[0][0] = 1.0f;
  u[0][1] = 2.0f;
  v[0][0] = 3.0f;
  v[0][1] = 4.0f;
  const std::string path = dir.file("flow.flo");
  rux_write_flo(path.c_str(), u, v, 1, 2);
  // Each pixel stores its u and then its v, so the planes are interleaved: pixel 0 gives 1.0f
  // followed by 3.0f.
  const std::vector<unsigned char> expected = {
      'P',  'I',  'E',  'H',                     // tag
      2,    0,    0,    0,    1,    0, 0, 0,     // width 2, height 1
      0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x40, 0x40,  // 1.0f, 3.0f
      0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x80, 0x40,  // 2.0f, 4.0f
  };
  EXPECT_EQ(expected, rux_read_file(path));
  rux_free_2(u);
  rux_free_2(v);
}

TEST(RuxWriteFlo, RowsArePackedWhateverTheImageRowStride) {
  // Widths whose 2-band rows are not multiples of 8 bytes in the image are
  // still written as exactly 8 * width bytes per row.
  for (const int w : {1, 3, 5, 0}) {
    for (const int h : {1, 4, 0}) {
      SCOPED_TRACE(testing::Message() << w << " x " << h);
      rux_temp_dir dir;
      float** u = rux_alloc_2<float>(h, w);
      float** v = rux_alloc_2<float>(h, w);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          // Each pixel gets distinct u and v values, so a misplaced row or swapped band shows up.
          // For example, x = 3, y = 1 gives u = 3.25 and v = -103.5.
          u[y][x] = x + 0.25f * y;
          v[y][x] = -100.0f * y - x - 0.5f;
        }
      }
      const std::string path = dir.file("f.flo");
      rux_write_flo(path.c_str(), u, v, h, w);
      const std::vector<unsigned char> b = rux_read_file(path);
      // The size is asserted before anything else, so the byte reads below never index past the
      // end of the file.
      ASSERT_EQ(12u + 8u * w * h, b.size());
      EXPECT_EQ(0, std::memcmp(b.data(), "PIEH", 4));
      // The four tag bytes, read as a little-endian float, must give exactly this value.
      EXPECT_FLOAT_EQ(202021.25f, le_float(b, 0));
      EXPECT_EQ(w, le_int(b, 4));
      EXPECT_EQ(h, le_int(b, 8));
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          // For example, at w = 3 the pixel (1, 1) starts at 12 + 8 * (3 + 1) = 44, with v 4 bytes
          // later.
          const size_t at = 12 + 8 * (static_cast<size_t>(y) * w + x);
          EXPECT_EQ(u[y][x], le_float(b, at)) << x << ", " << y;  // copied bit for bit
          EXPECT_EQ(v[y][x], le_float(b, at + 4)) << x << ", " << y;
        }
      }
      rux_free_2(u);
      rux_free_2(v);
    }
  }
}

// The interleaved writer, which reads the flow in place, writes the file
// the planes' writer does, byte for byte, at several shapes.
TEST(RuxWriteFlo, InterleavedFlowGivesThePlanesFile) {
  struct shape_case {
    int w, h;
  };
  for (const shape_case c : {shape_case{2, 1}, shape_case{5, 3}, shape_case{1, 7}, shape_case{16, 4}}) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
    rux_temp_dir dir;
    float** u = rux_alloc_2<float>(c.h, c.w);
    float** v = rux_alloc_2<float>(c.h, c.w);
    // The flow is packed row by row as (u, v) pairs, 2 * w * h floats in all, the same layout the
    // file uses.
    std::vector<float> flow(2 * static_cast<size_t>(c.w) * c.h);
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        u[y][x] = x * 1.25f - y;
        // Row 1 holds a very large v, to show that such a value is written through unchanged and
        // not clipped.
        v[y][x] = y == 1 ? 1e10f : -0.5f * x * y;
        flow[2 * (static_cast<size_t>(y) * c.w + x)] = u[y][x];
        flow[2 * (static_cast<size_t>(y) * c.w + x) + 1] = v[y][x];
      }
    }
    const std::string planes = dir.file("planes.flo");
    const std::string interleaved = dir.file("interleaved.flo");
    rux_write_flo(planes.c_str(), u, v, c.h, c.w);
    rux_output_file out;
    // The interleaved path is split into a begin call and a finish call on the same output object
    // and name. The file is read only after the finish call.
    rux_write_flo_begin(&out, interleaved.c_str(), flow.data(), c.h, c.w);
    WriteFlowFileFinish(interleaved.c_str(), &out);
    const std::vector<unsigned char> bytes = rux_read_file(interleaved);
    // Each (u, v) pair takes 8 bytes after the 12-byte header. For example, 5 x 3 gives 12 + 8 *
    // 15 = 132.
    EXPECT_EQ(bytes.size(), 12 + 8 * flow.size() / 2);
    EXPECT_EQ(rux_read_file(planes), bytes);
    rux_free_2(u);
    rux_free_2(v);
  }
}

TEST(WriteFlowFile, NameChecksInOrder) {
  rux_temp_dir dir;
  // CShape takes width, height and bands, so both images are 2 x 2 pixels and differ only in their
  // band count.
  CImage two_bands(CShape(2, 2, 2));
  CImage three_bands(CShape(2, 2, 3));
  struct Case {
    std::string name;
    const CImage* image;
    std::string message;
  };
  // The only '.' in this name is in a folder name. It is therefore reported as a wrong extension,
  // not as a missing one.
  const std::string run1 = dir.file("run.1/flow");
  // The upper-case extension is rejected, so the extension check is case sensitive.
  const std::string upper = dir.file("flow.FLO");
  const std::string noext = "flow";
  const std::string good = dir.file("flow.flo");
  const std::string missing_dir = dir.file("missing/flow.flo");
  // The checks run in order: missing extension, wrong extension, band count, then opening the
  // file. Each case gets past the earlier checks so that exactly one fires.
  const Case cases[] = {
      // no '.' anywhere; wins over the band count
      {noext, &three_bands, "WriteFlowFile: extension required in filename 'flow'"},
      {run1, &two_bands, "WriteFlowFile: filename '" + run1 + "' should have extension '.flo'"},
      {upper, &two_bands, "WriteFlowFile: filename '" + upper + "' should have extension '.flo'"},
      {good + ".bak", &two_bands,
       "WriteFlowFile: filename '" + good + ".bak' should have extension '.flo'"},
      {good, &three_bands, "WriteFlowFile(" + good + "): image must have 2 bands"},
      {missing_dir, &two_bands, "WriteFlowFile: could not open " + missing_dir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The image pointer in each case pairs a band count with a name, so the test shows which check
    // wins.
    EXPECT_EQ(c.message, error_of([&] { WriteFlowFile(*c.image, c.name.c_str()); }));
  }
  // A null name gets its own message instead of being read as a string.
  EXPECT_EQ("WriteFlowFile: empty filename", error_of([&] { WriteFlowFile(two_bands, nullptr); }));
  // A name that is rejected must not create a file.
  EXPECT_FALSE(rux_file_exists(upper));
  EXPECT_FALSE(rux_file_exists(good)) << "the band check comes before the file is created";
  EXPECT_EQ("", error_of([&] { WriteFlowFile(two_bands, good.c_str()); }));
  // The 2 x 2 two-band image gives 12 + 8 * 4 = 44 bytes.
  EXPECT_EQ(12u + 8u * 4u, rux_read_file(good).size());
}

TEST(WriteFlowFile, HeaderWriteFailure) {
  // A name ending in .flo that leads to a device where every write fails.
  rux_temp_dir dir;
  const std::string link = dir.file("full.flo");
  // Opening the device succeeds but every write to it fails. The failure is therefore reported at
  // the header, the first thing written.
  ASSERT_EQ(0, ::symlink("/dev/full", link.c_str()));
  CImage img(CShape(3, 2, 2));
  EXPECT_EQ("WriteFlowFile(" + link + "): problem writing header",
            error_of([&] { WriteFlowFile(img, link.c_str()); }));
}

TEST(WriteFlowFile, DataWriteFailureLeavesNoPartialFile) {
  // Limit file sizes to the 12-byte header: the first row cannot be written.
  rux_temp_dir dir;
  const std::string path = dir.file("limited.flo");
  CImage img(CShape(3, 2, 2));
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) img.Pixel(x, y, 0) = img.Pixel(x, y, 1) = 1.0f;
  std::string message;
  {
    // The limit applies only inside these braces, so reading and listing the directory afterwards
    // are unaffected.
    rux_file_size_limit limit(12);
    ASSERT_TRUE(limit.ok());
    message = error_of([&] { WriteFlowFile(img, path.c_str()); });
  }
  EXPECT_EQ("WriteFlowFile(" + path + "): problem writing data", message);
  EXPECT_FALSE(rux_file_exists(path));
  // An empty folder shows that neither the target nor any temporary file survived the failed
  // write.
  EXPECT_EQ(std::vector<std::string>{}, rux_list_dir(dir.path())) << "no temporary file left";
}

// A failed write leaves an older file of the same name byte for byte and no
// temporary file beside it.
TEST(WriteFlowFile, FailedWriteLeavesTheOlderFileUntouched) {
  struct Case {
    const char* what;
    unsigned long long size_limit;  // bytes a file may grow to
    const char* message;            // after "WriteFlowFile(<name>): "
  };
  // Limits of 4 and 8 stop inside the 12-byte header. Limits of 12 and 52 stop at a row boundary.
  // 131 is one byte short of the full 12 + 8 * 15 = 132 bytes.
  const Case cases[] = {
      {"tag only", 4, "problem writing header"},
      {"width only", 8, "problem writing header"},
      {"header only", 12, "problem writing data"},
      {"first row only", 12 + 8 * 5, "problem writing data"},
      {"one byte short", 12 + 8 * 5 * 3 - 1, "problem writing data"},
  };
  CImage img(CShape(5, 3, 2));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) img.Pixel(x, y, 0) = img.Pixel(x, y, 1) = float(x - y);
  // The older file is 12 + 8 * 49 = 404 bytes, longer than the new one, and its bytes follow a
  // pattern, so any change to it is caught.
  std::vector<unsigned char> older(12 + 8 * 7 * 7);
  for (size_t i = 0; i < older.size(); ++i) older[i] = static_cast<unsigned char>(i * 31 + 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh folder, so leftovers from one case cannot hide those of another.
    rux_temp_dir dir;
    const std::string path = dir.file("flow.flo");
    ASSERT_TRUE(rux_write_bytes(path, older));
    std::string message;
    {
      rux_file_size_limit limit(c.size_limit);
      ASSERT_TRUE(limit.ok());
      message = error_of([&] { WriteFlowFile(img, path.c_str()); });
    }
    EXPECT_EQ("WriteFlowFile(" + path + "): " + c.message, message);
    EXPECT_EQ(older, rux_read_file(path));
    // Only the target name may remain, so no temporary file is left beside it.
    EXPECT_EQ(std::vector<std::string>{"flow.flo"}, rux_list_dir(dir.path()));
  }
}

TEST(WriteFlowFile, CompleteWriteReplacesTheOlderFileAndKeepsItsPermissions) {
  rux_temp_dir dir;
  const std::string path = dir.file("flow.flo");
  // The older file is longer than the 28 bytes to be written, so writing over it in place would
  // leave a tail.
  ASSERT_TRUE(rux_write_bytes(path, std::vector<unsigned char>(1000, 0xEE)));
  ASSERT_EQ(0, ::chmod(path.c_str(), 0640));
  CImage img(CShape(2, 1, 2));
  img.Pixel(0, 0, 0) = 1.0f;
  img.Pixel(0, 0, 1) = 3.0f;
  img.Pixel(1, 0, 0) = 2.0f;
  img.Pixel(1, 0, 1) = 4.0f;
  EXPECT_EQ("", error_of([&] { WriteFlowFile(img, path.c_str()); }));
  const std::vector<unsigned char> b = rux_read_file(path);
  ASSERT_EQ(28u, b.size()) << "the longer older file is gone, not overwritten in part";
  EXPECT_EQ(2, le_int(b, 4));
  // Offset 24 is the v of pixel (1, 0): 12 + 8 * 1 + 4 = 24.
  EXPECT_EQ(4.0f, le_float(b, 24));
  struct stat st;
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  // Masking with 07777 compares only the permission bits, not the file type.
  EXPECT_EQ(0640u, st.st_mode & 07777u);
  EXPECT_EQ(std::vector<std::string>{"flow.flo"}, rux_list_dir(dir.path()));
}

TEST(WriteFlowFile, NamesThatAreNotPlainFiles) {
  rux_temp_dir dir;
  CImage img(CShape(3, 2, 2));
  {
    SCOPED_TRACE("a folder named like a flow file is left alone");
    const std::string folder = dir.file("folder.flo");
    // Opening fails on a folder, and the folder must stay empty afterwards, with no temporary file
    // created inside it.
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    EXPECT_EQ("WriteFlowFile: could not open " + folder,
              error_of([&] { WriteFlowFile(img, folder.c_str()); }));
    EXPECT_EQ(std::vector<std::string>{}, rux_list_dir(folder));
  }
  {
    SCOPED_TRACE("a path under a regular file");
    // A regular file used as a parent folder makes the open fail.
    ASSERT_TRUE(rux_write_text_file(dir.file("plain"), "x"));
    const std::string under = dir.file("plain/flow.flo");
    EXPECT_EQ("WriteFlowFile: could not open " + under,
              error_of([&] { WriteFlowFile(img, under.c_str()); }));
  }
  {
    SCOPED_TRACE("a link to a flow file: the file is replaced, the link kept");
    const std::string real = dir.file("real.flo");
    ASSERT_TRUE(rux_write_text_file(real, "older"));
    const std::string link = dir.file("link.flo");
    ASSERT_EQ(0, ::symlink("real.flo", link.c_str()));
    EXPECT_EQ("", error_of([&] { WriteFlowFile(img, link.c_str()); }));
    struct stat st;
    // lstat looks at the link itself, so this checks that the link was kept and not replaced by a
    // regular file.
    ASSERT_EQ(0, ::lstat(link.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // The 3 x 2 image gives 12 + 8 * 6 = 60 bytes in the link's target.
    EXPECT_EQ(12u + 8u * 6u, rux_read_file(real).size());
  }
  {
    SCOPED_TRACE("a device is written in place");
    const std::string null_link = dir.file("null.flo");
    ASSERT_EQ(0, ::symlink("/dev/null", null_link.c_str()));
    EXPECT_EQ("", error_of([&] { WriteFlowFile(img, null_link.c_str()); }));
    struct stat st;
    ASSERT_EQ(0, ::lstat(null_link.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link to the device is not replaced";
  }
}

TEST(CImage, StridesAndAddressing) {
  struct Case {
    int w, h, bands;
    int pixel_stride, row_stride;
  };
  // The pixel stride is 4 bytes per band. The row stride is width times pixel stride rounded up to
  // a multiple of 8. For example, 3 x 1 x 1 gives 12, rounded up to 16, and 5 x 2 x 3 gives 60,
  // rounded up to 64.
  const Case cases[] = {
      {2, 1, 2, 8, 16}, {3, 2, 2, 8, 24}, {1, 1, 1, 4, 8},
      {3, 1, 1, 4, 16}, {5, 2, 3, 12, 64}, {4, 4, 2, 8, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " x " << c.bands);
    CImage img(CShape(c.w, c.h, c.bands));
    EXPECT_EQ(CShape(c.w, c.h, c.bands), img.Shape());
    EXPECT_EQ(4, CImage::BandSize());
    EXPECT_EQ(c.pixel_stride, img.PixelStride());
    EXPECT_EQ(c.row_stride, img.RowStride());
    const unsigned char* origin = reinterpret_cast<const unsigned char*>(img.PixelAddress(0, 0, 0));
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(origin) % 8) << "8-byte aligned block";
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x)
        for (int b = 0; b < c.bands; ++b) {
          const unsigned char* at = reinterpret_cast<const unsigned char*>(img.PixelAddress(x, y, b));
          // For example, in the 5 x 2 x 3 case the sample (1, 1, 2) lies at 64 + 12 + 8 = 84 bytes
          // from the origin.
          EXPECT_EQ(y * c.row_stride + x * c.pixel_stride + b * 4, at - origin);
        }
  }
}

TEST(CImage, CopiesShareTheBlockUntilTheLastIsGone) {
  CImage a(CShape(2, 2, 2));
  a.Pixel(1, 1, 1) = 42.0f;
  EXPECT_EQ(1, a.RefCount());
  {
    // A copy shares the block and raises the count instead of copying the pixels. The write
    // through b below is then seen through a.
    CImage b(a);
    EXPECT_EQ(2, a.RefCount());
    EXPECT_EQ(a.PixelAddress(0, 0, 0), b.PixelAddress(0, 0, 0));
    b.Pixel(0, 0, 0) = 7.0f;
    CImage c;
    // Assignment also shares the block, giving a third reference.
    c = b;
    EXPECT_EQ(3, a.RefCount());
    // Reallocating c drops its share of the old block, so a and b are left with a count of 2.
    c.Reallocate(CShape(1, 1, 2));  // takes its own block
    EXPECT_EQ(2, a.RefCount());
    EXPECT_EQ(1, c.RefCount());
  }
  // Destroying b and c brings the count back to 1 without freeing the block that a still uses.
  EXPECT_EQ(1, a.RefCount());
  EXPECT_EQ(7.0f, a.Pixel(0, 0, 0));
  EXPECT_EQ(42.0f, a.Pixel(1, 1, 1));
  a = a;  // self-assignment keeps the block
  EXPECT_EQ(1, a.RefCount());
}

int g_released = 0;
// Releases with delete[] to match the new float[] used by the test, and counts each call.
void count_release(void* memory) {
  ++g_released;
  delete[] static_cast<float*>(memory);
}

TEST(CImage, ReleaseFunctionAndOwnershipFlag) {
  g_released = 0;
  {
    // The arguments are the shape, the memory, a row stride of 16 (2 pixels of 8 bytes), the
    // ownership flag and the release function.
    CImage owned(CShape(2, 1, 2), new float[4], 16, true, count_release);
    CImage copy(owned);
  }
  EXPECT_EQ(1, g_released) << "released once, by the last copy";
  float borrowed[4] = {1, 2, 3, 4};
  {
    // With a row stride of 16, the sample (1, 0, 0) is at byte 8, the third float of the array,
    // which is 3.0f.
    CImage view(CShape(2, 1, 2), borrowed, 16, false, count_release);
    EXPECT_EQ(3.0f, view.Pixel(1, 0, 0));
  }
  EXPECT_EQ(1, g_released) << "memory not owned is never released";
}

TEST(CImage, NoPixelsNoBlockAndFailedAllocation) {
  // A zero width, height or band count allocates no block, so the count is 0 while the shape is
  // kept.
  for (const CShape& s : {CShape(0, 5, 2), CShape(5, 0, 2), CShape(0, 0, 0)}) {
    CImage img(s);
    EXPECT_EQ(0, img.RefCount());
    EXPECT_EQ(s, img.Shape());
  }
  // 2^23 x 2^23 pixels of 8 bytes: 512 TiB, more than any address space here.
  CImage big;
  // The size in the message is 2^23 * 2^23 * 8 = 2^49 bytes.
  EXPECT_EQ("CImage::Reallocate: could not allocate 562949953421312 bytes",
            error_of([&] { big.Reallocate(CShape(1 << 23, 1 << 23, 2)); }));
  // A failed allocation leaves the image without a block.
  EXPECT_EQ(0, big.RefCount());
}

TEST(CError, FormatsItsArgument) {
  EXPECT_STREQ("plain", CError("plain").what());
  EXPECT_STREQ("name 'a.flo'", CError("name '%s'", "a.flo").what());
  EXPECT_STREQ("could not allocate 12 bytes", CError("could not allocate %d bytes", 12).what());
  const std::string long_name(2000, 'x');
  // Output longer than the buffer is cut to 1023 characters.
  EXPECT_EQ(1023u, std::strlen(CError("%s", long_name.c_str()).what())) << "bounded buffer";
}

}  // namespace
