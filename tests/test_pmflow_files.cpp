// The library's flow files and pictures (include/pmflow/files.h,
// lib/pmflow_files.cpp): the command's files and preview, round trips, the
// PFM pictures, and exceptions naming the file.
#include "pmflow/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pmflow/scores.h"
#include "support/rux_test_files.h"
#include "support/rux_test_values.h"

namespace {

// A field of every kind of value: fractions, large vectors, zero, unknown
// (the marker and NaN).
pmflow::flow_field varied_field() {
  // The field is 5 x 3 and its data holds one (u, v) pair per pixel, read at 2*i and 2*i+1, so 30
  // floats in all.
  pmflow::flow_field f;
  f.width = 5;
  f.height = 3;
  // Pixel 5 is (1e10, 1e10), beyond the 1e9 bound the KITTI test counts as known, and pixel 6 has
  // a NaN u, so both stand for unknown vectors. The -0.0f and 1e-30f values check that the bytes
  // survive exactly.
  f.data = {0.0f,   0.0f,  1.5f,    -2.25f, 3.1416f, 2.7183f, -511.9f, 400.01f, 0.0078f, -0.0078f,
            1e10f,  1e10f, NAN,     1.0f,   -7.3f,   0.6f,    120.5f,  -33.3f,  1e-30f,  -0.0f,
            -0.5f,  0.25f, 10.0f,   20.0f,  -30.0f,  40.0f,   0.001f,  -0.001f, 6.0f,    -6.0f};
  return f;
}

// write_flo, then read back both through read_flo and through read_flow, which picks the reader by
// file.
TEST(PmflowFiles, FloRoundTripIsBitExact) {
  rux_temp_dir dir;
  const pmflow::flow_field f = varied_field();
  pmflow::write_flo(dir.file("f.flo"), f);
  const pmflow::flow_field back = pmflow::read_flo(dir.file("f.flo"));
  EXPECT_EQ(f.width, back.width);
  EXPECT_EQ(f.height, back.height);
  // Bytes are compared rather than floats, because NaN never equals itself and -0.0f equals 0.0f.
  EXPECT_TRUE(rux_same_bytes(f.data, back.data));
  EXPECT_TRUE(rux_same_bytes(f.data, pmflow::read_flow(dir.file("f.flo")).data));
  // The folder must hold only the written file, so write_flo leaves nothing else behind.
  EXPECT_EQ((std::vector<std::string>{"f.flo"}), rux_list_dir(dir.path()));  // no temporary left
}

// KITTI keeps a vector to 1/64 px (stored truncated, so never above its
// value) where it is valid and known; elsewhere the reader gives the unknown
// marker and valid 0.
TEST(PmflowFiles, KittiRoundTripKeepsValidVectorsTo1Over64Px) {
  rux_temp_dir dir;
  const pmflow::flow_field f = varied_field();
  const size_t n = static_cast<size_t>(f.width) * f.height;
  std::vector<uint8_t> valid(n, 1);
  // Pixels 3 (-511.9, 400.01) and 14 (6, -6) are known vectors, so only this mask makes them
  // invalid.
  valid[3] = 0;
  valid[14] = 0;
  // An empty valid vector asks write_kitti to treat every known pixel as valid.
  for (const bool with_mask : {true, false}) {
    SCOPED_TRACE(with_mask ? "valid given" : "every pixel");
    pmflow::write_kitti(dir.file("f.png"), f, with_mask ? valid : std::vector<uint8_t>{});
    // read_flow gives no mask, so it is wrapped with an empty valid and the check below is skipped
    // for it.
    for (const pmflow::kitti_flow& back :
         {pmflow::read_kitti(dir.file("f.png")), pmflow::kitti_flow{pmflow::read_flow(dir.file("f.png")), {}}}) {
      ASSERT_EQ(f.width, back.flow.width);
      ASSERT_EQ(f.height, back.flow.height);
      for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        const float u = f.data[2 * i];
        const float v = f.data[2 * i + 1];
        // A pixel is known when both parts are finite and at most 1e9 in size: pixels 5 and 6 fail
        // and must come back as the unknown marker.
        const bool known = std::isfinite(u) && std::isfinite(v) && std::fabs(u) <= 1e9f && std::fabs(v) <= 1e9f;
        const bool expect_valid = known && (!with_mask || valid[i] != 0);
        if (!back.valid.empty()) {
          EXPECT_EQ(expect_valid ? 1 : 0, back.valid[i]);
        }
        if (!expect_valid) {
          EXPECT_EQ(pmflow::unknown_flow, back.flow.data[2 * i]);
          EXPECT_EQ(pmflow::unknown_flow, back.flow.data[2 * i + 1]);
          continue;
        }
        for (const int c : {0, 1}) {
          const float want = f.data[2 * i + c];
          const float got = back.flow.data[2 * i + c];
          // Rounding down to the 1/64 grid passes both bounds. 1.5 lies on the grid and comes back
          // exactly, while -0.0078 may come back as -1/64 = -0.015625. The 1e-6 allows for float
          // rounding.
          EXPECT_LE(got, want);
          EXPECT_GT(got, want - 1.0f / 64.0f - 1e-6f);
        }
      }
    }
  }
}

TEST(PmflowFiles, PfmRoundTripsAndRefusesBadFiles) {
  rux_temp_dir dir;
  // NaN and 3e38, near the float maximum, must round-trip too.
  const std::vector<float> v = {0.0f, 1.5f, std::nanf(""), -2.0f, 3e38f, 7.0f};
  pmflow::write_pfm(dir.file("c.pfm"), pmflow::float_image{3, 2, v});
  const pmflow::float_image image = pmflow::read_pfm(dir.file("c.pfm"));
  EXPECT_EQ(3, image.width);
  EXPECT_EQ(2, image.height);
  const std::vector<float>& back = image.data;
  ASSERT_EQ(v.size(), back.size());
  for (size_t i = 0; i < v.size(); ++i) {
    // NaN is matched by isnan, since == would fail on it.
    EXPECT_TRUE(std::isnan(v[i]) ? std::isnan(back[i]) : v[i] == back[i]) << i;
  }
  // Rows are stored bottom to top: the file's first float is the bottom row's.
  FILE* f = std::fopen(dir.file("c.pfm").c_str(), "rb");
  ASSERT_NE(nullptr, f);
  char header[32] = {};
  ASSERT_EQ(static_cast<size_t>(14), std::fread(header, 1, 14, f));
  // "Pf" marks a single-channel PFM and the negative scale marks little-endian data, as the PFM
  // format defines. Only the first 12 of the 14 bytes read are compared.
  EXPECT_EQ(std::string("Pf\n3 2\n-1.0\n"), std::string(header, 12));
  std::fclose(f);
  struct bad {
    const char* what;
    std::string bytes;
    const char* message;
  };
  // "PF" is the three-channel form. 2 x 2 needs 16 data bytes but gets 12. 1 x 1 needs 4 but gets
  // 5. A width of 0 is refused.
  const bad cases[] = {
      {"colour PFM", "PF\n1 1\n-1.0\n" + std::string(12, '\0'), "single-channel"},
      {"truncated", "Pf\n2 2\n-1.0\n" + std::string(12, '\0'), "truncated"},
      {"trailing", "Pf\n1 1\n-1.0\n" + std::string(5, '\0'), "trailing"},
      {"zero size", "Pf\n0 1\n-1.0\n", "size"},
  };
  for (const bad& c : cases) {
    SCOPED_TRACE(c.what);
    FILE* out = std::fopen(dir.file("bad.pfm").c_str(), "wb");
    std::fwrite(c.bytes.data(), 1, c.bytes.size(), out);
    std::fclose(out);
    try {
      pmflow::read_pfm(dir.file("bad.pfm"));
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.message)) << e.what();
      // Every message must also carry the path.
      EXPECT_NE(std::string::npos, std::string(e.what()).find(dir.file("bad.pfm"))) << e.what();
    }
  }
}

// .npy: the cost files pmflow_video writes (version 1, '<f4', C order,
// (height, width)) read back as they are; other arrays are refused naming
// the file and what is wrong.  read_float_image picks the reader by name.
TEST(PmflowFiles, NpyReadsTheCostOfPmflowVideoAndRefusesOtherArrays) {
  rux_temp_dir dir;
  const std::vector<float> v = {0.0f, 1.5f, std::nanf(""), -2.0f, 3e38f, 7.0f};
  const size_t bytes = v.size() * sizeof(float);
  // The shape is (height, width), so (2, 3) reads back as width 3 and height 2.
  ASSERT_TRUE(rux_write_bytes(dir.file("c.npy"), rux_npy_bytes("'<f4'", "False", "(2, 3)", v.data(), bytes)));
  // An upper-case name checks that read_float_image still picks the .npy reader.
  ASSERT_TRUE(rux_write_bytes(dir.file("C.NPY"), rux_npy_bytes("'<f4'", "False", "(2, 3)", v.data(), bytes)));
  pmflow::write_pfm(dir.file("c.pfm"), pmflow::float_image{3, 2, v});
  for (const std::string name : {"c.npy", "C.NPY", "c.pfm"}) {
    SCOPED_TRACE(name);
    const pmflow::float_image image =
        name == "c.npy" ? pmflow::read_npy(dir.file(name)) : pmflow::read_float_image(dir.file(name));
    EXPECT_EQ(3, image.width);
    EXPECT_EQ(2, image.height);
    ASSERT_EQ(v.size(), image.data.size());
    for (size_t i = 0; i < v.size(); ++i) {
      EXPECT_TRUE(std::isnan(v[i]) ? std::isnan(image.data[i]) : v[i] == image.data[i]) << i;
    }
  }
  struct bad {
    const char* what;
    std::vector<unsigned char> bytes;
    const char* message;
  };
  const double d[6] = {0, 1, 2, 3, 4, 5};
  std::vector<unsigned char> trailing = rux_npy_bytes("'<f4'", "False", "(2, 3)", v.data(), bytes);
  trailing.push_back(0);
  // Each file differs from the accepted form in one way only: element type, byte order, Fortran
  // order, number of dimensions, a zero side, one byte missing, one byte extra, or a non-.npy
  // header.
  const bad cases[] = {
      {"float64", rux_npy_bytes("'<f8'", "False", "(2, 3)", d, sizeof d), "'<f8'"},
      {"big-endian", rux_npy_bytes("'>f4'", "False", "(2, 3)", v.data(), bytes), "'>f4'"},
      {"Fortran order", rux_npy_bytes("'<f4'", "True", "(2, 3)", v.data(), bytes), "C order"},
      {"a flow", rux_npy_bytes("'<f4'", "False", "(1, 3, 2)", v.data(), bytes), "two-dimensional"},
      {"one dimension", rux_npy_bytes("'<f4'", "False", "(6,)", v.data(), bytes), "two-dimensional"},
      {"empty", rux_npy_bytes("'<f4'", "False", "(0, 3)", v.data(), 0), "sides from 1"},
      {"truncated", rux_npy_bytes("'<f4'", "False", "(2, 3)", v.data(), bytes - 1), "truncated"},
      {"trailing", trailing, "trailing"},
      {"not .npy", {'P', 'f', '\n'}, "not a NumPy .npy file"},
  };
  for (const bad& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(rux_write_bytes(dir.file("bad.npy"), c.bytes));
    try {
      pmflow::read_float_image(dir.file("bad.npy"));
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.message)) << e.what();
      // The message must begin with the path followed by ": ", not merely contain it.
      EXPECT_EQ(0u, std::string(e.what()).find(dir.file("bad.npy") + ": ")) << e.what();
    }
  }
}

// write_npy writes the bytes numpy.save writes for a float32 array (the
// header padded to 64 bytes, then the values as they are in memory); the
// cost shape reads back through read_npy.  Bad shapes and missing data are
// refused before anything is written; a failed write leaves no file.
TEST(PmflowFiles, NpyWriterWritesWhatNumpySavesAndReadsBack) {
  rux_temp_dir dir;
  const std::vector<float> v = {0.0f, 1.5f, std::nanf(""), -2.0f, 3e38f, 7.0f};
  const size_t bytes = v.size() * sizeof(float);
  struct shape_case {
    std::vector<long long> shape;
    const char* text;  // numpy's shape text
  };
  // Shapes of one to four dimensions are all written; only (2, 3) is read back afterwards.
  for (const shape_case& c : {shape_case{{2, 3}, "(2, 3)"}, shape_case{{1, 3, 2}, "(1, 3, 2)"},
                              shape_case{{6}, "(6,)"}, shape_case{{1, 1, 3, 2}, "(1, 1, 3, 2)"}}) {
    SCOPED_TRACE(c.text);
    pmflow::write_npy(dir.file("w.npy"), v.data(), c.shape);
    const std::vector<unsigned char> want = rux_npy_bytes("'<f4'", "False", c.text, v.data(), bytes);
    const std::vector<unsigned char> got = rux_read_file(dir.file("w.npy"));
    EXPECT_EQ(want, got);
    // The data is 24 bytes, so what remains is the header, which must come to a multiple of 64.
    EXPECT_EQ(0u, (got.size() - bytes) % 64);
    // npy_header must give exactly the bytes that come before the data.
    EXPECT_EQ(std::string(got.begin(), got.end() - static_cast<long>(bytes)),
              pmflow::npy_header(c.shape));
  }
  pmflow::write_npy(dir.file("cost.npy"), v.data(), {2, 3});
  const pmflow::float_image back = pmflow::read_npy(dir.file("cost.npy"));
  EXPECT_EQ(3, back.width);
  EXPECT_EQ(2, back.height);
  ASSERT_EQ(v.size(), back.data.size());
  EXPECT_EQ(0, std::memcmp(v.data(), back.data.data(), bytes));

  // The refused shapes are: no dimensions, a zero side, a negative side, five dimensions, and a
  // side of 2^31, which is past the int range.
  for (const std::vector<long long>& bad :
       {std::vector<long long>{}, {2, 0}, {-1, 3}, {1, 1, 1, 1, 6}, {2147483648LL, 1}}) {
    EXPECT_THROW(pmflow::write_npy(dir.file("bad.npy"), v.data(), bad), std::invalid_argument);
  }
  // Null data is refused like a bad shape.
  EXPECT_THROW(pmflow::write_npy(dir.file("bad.npy"), nullptr, {2, 3}), std::invalid_argument);
  // None of the refused calls above created bad.npy.
  EXPECT_FALSE(rux_file_exists(dir.file("bad.npy")));
  try {
    pmflow::write_npy(dir.file("no/such/folder/x.npy"), v.data(), {2, 3});
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    // A missing folder gives a runtime_error whose text starts with the path and ": cannot write:
    // ".
    EXPECT_EQ(0u, std::string(e.what()).find(dir.file("no/such/folder/x.npy") + ": cannot write: "))
        << e.what();
  }
}

// Files that cannot be read or written throw std::runtime_error naming the
// file (the readers' and writers' own messages); bad fields, masks and
// scales throw std::invalid_argument naming what is wrong.
TEST(PmflowFiles, BadFilesAndFieldsThrowNamingThem) {
  rux_temp_dir dir;
  ASSERT_TRUE(rux_write_text_file(dir.file("junk.flo"), "PIEH but nothing else useful"));
  ASSERT_TRUE(rux_write_text_file(dir.file("junk.png"), "not a picture"));
  // old.flo is kept whole so that the short-data write into it can be shown to change nothing.
  pmflow::write_flo(dir.file("old.flo"), varied_field());
  const std::vector<unsigned char> old_bytes = rux_read_file(dir.file("old.flo"));
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string message;
  };
  const pmflow::flow_field good = varied_field();
  // Each call must throw std::runtime_error whose message contains the file's path. Missing
  // folders also give the system's ENOENT text.
  const Case file_cases[] = {
      {"missing .flo", [&] { pmflow::read_flo(dir.file("none.flo")); }, dir.file("none.flo") + ":"},
      {"short .flo", [&] { pmflow::read_flo(dir.file("junk.flo")); }, dir.file("junk.flo") + ":"},
      {"a folder", [&] { pmflow::read_flow(dir.path()); }, dir.path() + ":"},
      {"bad KITTI", [&] { pmflow::read_kitti(dir.file("junk.png")); }, dir.file("junk.png") + ":"},
      {"not .flo", [&] { pmflow::write_flo(dir.file("f.txt"), good); }, dir.file("f.txt")},
      {"no folder", [&] { pmflow::write_flo(dir.file("none/f.flo"), good); },
       dir.file("none/f.flo") + ": " + std::strerror(ENOENT)},
      {"KITTI no folder", [&] { pmflow::write_kitti(dir.file("none/f.png"), good); },
       dir.file("none/f.png") + ": " + std::strerror(ENOENT)},
      {"PFM no folder", [&] { pmflow::write_pfm(dir.file("none/c.pfm"), pmflow::float_image{1, 1, {0}}); },
       dir.file("none/c.pfm") + ": cannot write: " + std::strerror(ENOENT)},
  };
  for (const Case& c : file_cases) {
    SCOPED_TRACE(c.what);
    try {
      c.call();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.message)) << e.what();
    }
  }
  // The data is one float short, so 29 floats against the 30 that 5 x 3 needs.
  pmflow::flow_field short_data = good;
  short_data.data.pop_back();
  const pmflow::flow_field empty;
  // 3 x 5 holds the same 30 floats as 5 x 3, so evaluate must compare the sides themselves, not
  // only the data length.
  pmflow::flow_field other = good;
  other.width = 3;
  other.height = 5;
  // These must throw std::invalid_argument with the given text: the float count, an empty field,
  // the valid length (2 against 15), a NaN or negative max_flow, differing sizes, and a one-byte
  // mask.
  const Case argument_cases[] = {
      {"short data", [&] { pmflow::write_flo(dir.file("old.flo"), short_data); },
       "the flow field holds 29 floats; 5 x 3 needs 30"},
      {"no pixels", [&] { pmflow::write_kitti(dir.file("f.png"), empty); }, "the flow field is 0 x 0"},
      {"valid size", [&] { pmflow::write_kitti(dir.file("f.png"), good, {1, 1}); },
       "valid holds 2 bytes; 5 x 3 needs 15"},
      {"NaN scale", [&] { pmflow::flow_to_color(good, NAN); }, "max_flow must be finite"},
      {"negative scale", [&] { pmflow::flow_to_color(good, -1.0f); }, "max_flow must be finite"},
      {"other sizes", [&] { pmflow::evaluate(good, other); }, "the estimate is 5 x 3, the truth 3 x 5"},
      {"mask size", [&] { pmflow::evaluate(good, good, {1}); }, "the mask holds 1 bytes"},
  };
  for (const Case& c : argument_cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(rux_throws_invalid_argument_with(c.call, c.message));
  }
  // Nothing was half-written: the older file is whole, no temporary is left.
  EXPECT_EQ(old_bytes, rux_read_file(dir.file("old.flo")));
  // Only the three files made at the start remain, so the failed writes to f.txt, f.png and
  // old.flo created nothing.
  EXPECT_EQ((std::vector<std::string>{"junk.flo", "junk.png", "old.flo"}), rux_list_dir(dir.path()));
}

}  // namespace
