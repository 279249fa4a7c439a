// The pmflow command line, run as a subprocess: device check, argument
// checks, frame checks, a whole run with both outputs, output failures and
// exit statuses.  The sample-pair tool is checked in test_pmflow_sample.cpp.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "basic/rux_alloc.h"
#include "basic/rux_flow_color.h"
#include "rux_sample_pair.h"
#include "support/rux_test_files.h"
#include "support/rux_test_process.h"

namespace {

const std::string kUsage =
    "Usage:\n"
    "--------------------------------------------------------------------\n\n"
    "*.exe img1 img2 flo_output flow_color \n\n"
    "img1 -- input frame 1 (*.png)\n"
    "img2 -- input frame 2 (*.png)\n"
    "flo_output -- output flow result (*.flo)\n"
    "flow_color -- color preview for flow result (*.png)\n"
    "--------------------------------------------------------------------\n";
const std::string kFormatError = "\nError: file format incorrect!\n\n" + kUsage;

// Writes a w x h RGB PNG of exactly that width (no padding).
void write_rgb_png(const std::string& path, int w, int h, const std::vector<unsigned char>& rgb) {
  // The helper copies three samples per pixel in row-major order, so rgb must hold w * h * 3
  // bytes; a failed ASSERT_TRUE ends only this helper, and the calling test goes on.
  rux_test_png png;
  png.width = w;
  png.height = h;
  png.color_type = PNG_COLOR_TYPE_RGB;
  png.samples.assign(rgb.begin(), rgb.end());
  ASSERT_TRUE(rux_write_test_png(path, png));
}

// Byte i gets i * 7 cut to eight bits, so the values wrap: byte 37 gives 259, which is stored as
// 3.
void write_plain_png(const std::string& path, int w, int h) {
  std::vector<unsigned char> rgb(size_t(w) * h * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>(i * 7);
  write_rgb_png(path, w, h, rgb);
}

// Each case expects exit status 2, the exact message on standard output and nothing on standard
// error.
TEST(PmflowApp, CommandLineChecks) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  // More or fewer than four arguments give the usage text alone, even when one of five is also
  // badly named, so the count is checked before the endings. With four arguments, a wrong,
  // upper-case or mid-name ending, a three-character name or an empty one gives the format error.
  const Case cases[] = {
      {"no arguments", {}, kUsage, 2},
      {"three arguments", {"a.png", "b.png", "c.flo"}, kUsage, 2},
      {"five arguments", {"a.png", "b.png", "c.flo", "d.png", "e.png"}, kUsage, 2},
      {"five arguments, one short", {"a", "b.png", "c.flo", "d.png", "e.png"}, kUsage, 2},
      {"three characters", {"png", "b.png", "c.flo", "d.png"}, kFormatError, 2},
      {"three characters last", {"a.png", "b.png", "c.flo", "png"}, kFormatError, 2},
      {"empty argument", {"a.png", "", "c.flo", "d.png"}, kFormatError, 2},
      {"upper-case preview ending", {"a.png", "b.png", "out.flo", "out.PNG"}, kFormatError, 2},
      {"upper-case frame ending", {"a.PNG", "b.png", "out.flo", "out.png"}, kFormatError, 2},
      {"flow file not .flo", {"a.png", "b.png", "out.png", "out.png"}, kFormatError, 2},
      {"frame not .png", {"a.png", "b.jpg", "out.flo", "out.png"}, kFormatError, 2},
      {"preview not .png", {"a.png", "b.png", "out.flo", "out.flo"}, kFormatError, 2},
      {"ending inside the name only", {"a.png.x", "b.png", "out.flo", "out.png"}, kFormatError, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // rux_run_pmflow runs the program with these arguments and gives back its status and both
    // captured output streams.
    const rux_command_result r = rux_run_pmflow(c.args);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ("", r.err);
  }
}

// A name that is only ".png" passes the ending check. The run then reaches frame loading and stops
// with status 1 because frame 1 does not exist.
TEST(PmflowApp, BareEndingsPassTheChecksAndThenNeedARealFrame) {
  rux_temp_dir dir;
  // ".png" as the preview name passes; the missing first frame stops the run.
  const std::string f1 = dir.file("a.png");
  const rux_command_result r = rux_run_pmflow({f1, dir.file("b.png"), dir.file("out.flo"), ".png"});
  EXPECT_EQ(1, r.status);
  // The load failure is reported on standard output; this test does not check standard error.
  EXPECT_EQ("LoadImage:: Unable to load image " + f1 + "\n", r.out);
}

// With PMFLOW_HIDE_DEVICE set to "1" or "yes", the device check runs before the argument checks.
// No arguments, four badly named ones and four valid ones all end with the same message and status
// 1.
TEST(PmflowApp, NoDeviceComesFirst) {
  // The device is hidden only by the project's own test variable.
  rux_temp_dir dir;
  const std::string f1 = dir.file("f1.png");
  write_plain_png(f1, 8, 8);
  // The sets are: no arguments, four names without endings, and a valid run on an existing 8 x 8
  // frame.
  const std::vector<std::vector<std::string>> arg_sets = {
      {},
      {"a", "b", "c", "d"},
      {f1, f1, dir.file("o.flo"), dir.file("o.png")},
  };
  for (const char* hide : {"1", "yes"}) {
    for (const auto& args : arg_sets) {
      SCOPED_TRACE(testing::Message() << "PMFLOW_HIDE_DEVICE=" << hide << ", " << args.size()
                                      << " arguments");
      const rux_command_result r = rux_run_pmflow(args, {{"PMFLOW_HIDE_DEVICE", hide}});
      EXPECT_EQ(1, r.status);
      EXPECT_EQ("Cannot find CUDA-capable GPU device!\n", r.out);
      EXPECT_EQ("", r.err);
    }
  }
  // Even the valid set wrote no flow file, since the run stops at the device check.
  EXPECT_FALSE(rux_file_exists(dir.file("o.flo")));
}

// Empty, negative, numeric and non-numeric CUDA_VISIBLE_DEVICES values must all still let the run
// finish with status 0 when PMFLOW_HIDE_DEVICE is "0".
TEST(PmflowApp, GpuSelectionDoesNotHideTheCpuDevice) {
  rux_temp_dir dir;
  write_plain_png(dir.file("f1.png"), 8, 8);
  for (const char* visible : {"", "-1", "1", "GPU-none"}) {
    SCOPED_TRACE(testing::Message() << "CUDA_VISIBLE_DEVICES=\"" << visible << "\"");
    const rux_command_result r =
        rux_run_pmflow({dir.file("f1.png"), dir.file("f1.png"), dir.file("o.flo"), dir.file("o.png")},
                       {{"CUDA_VISIBLE_DEVICES", visible}, {"PMFLOW_HIDE_DEVICE", "0"}});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    // A flow file is a 12-byte header plus 8 bytes per pixel (two floats, u and v); 8 x 8 gives 12
    // + 512 = 524 bytes.
    EXPECT_EQ(12u + 8u * 8u * 8u, rux_read_file(dir.file("o.flo")).size());
    // The flow file is removed so that the next value's size check reads a file written by that
    // run.
    std::remove(dir.file("o.flo").c_str());
  }
}

TEST(PmflowApp, FramesThatCannotBeUsedStopTheRunWithoutOutput) {
  rux_temp_dir dir;
  const std::string good = dir.file("good.png");
  write_plain_png(good, 16, 12);
  const std::string smaller = dir.file("smaller.png");
  write_plain_png(smaller, 16, 11);
  const std::string text = dir.file("text.png");
  ASSERT_TRUE(rux_write_text_file(text, "not an image"));
  const std::string tiny = dir.file("tiny.png");
  write_plain_png(tiny, 3, 3);
  const std::string narrow = dir.file("narrow.png");
  write_plain_png(narrow, 3, 40);
  const std::string low = dir.file("low.png");
  write_plain_png(low, 40, 3);
  const std::string wide = dir.file("wide.png");
  // 32768 is one more than the largest side the program accepts; the tall frame below tests the
  // same limit on height.
  write_plain_png(wide, 32768, 4);
  const std::string high = dir.file("high.png");
  write_plain_png(high, 4, 32768);
  const std::string missing = dir.file("missing.png");

  // out is a pattern because one message carries a source line number; err defaults to empty, as
  // the size checks write nothing to standard error.
  struct Case {
    const char* what;
    std::string f1, f2;
    std::regex out;
    std::string err = "";
  };
  const Case cases[] = {
      {"missing first frame", missing, good,
       std::regex("LoadImage:: Unable to load image " + missing + "\n"),
       "LoadImage:: " + missing + ": No such file or directory\n"},
      {"missing second frame", good, missing,
       std::regex("LoadImage:: Unable to load image " + missing + "\n"),
       "LoadImage:: " + missing + ": No such file or directory\n"},
      {"second frame not an image", good, text,
       std::regex("LoadImage:: Unable to load image " + text + "\n"),
       "LoadImage:: " + text + ": not a PNG file (no PNG signature)\n"},
      {"second frame smaller", good, smaller,
       std::regex("error locking bits in yv_png_file\\.cpp, [0-9]+\n"),
       "pmflow: frame 2 " + smaller + " is 16 x 11, smaller than frame 1 " + good + ", 16 x 12\n"},
      {"3 x 3 frames", tiny, tiny, std::regex("pmflow: frames must be at least 4 x 4 pixels; " + tiny + " is 3 x 3\n")},
      {"3 pixels wide", narrow, narrow, std::regex(".*at least 4 x 4 pixels.*" + narrow + " is 3 x 40\n")},
      {"3 pixels high", low, low, std::regex(".*at least 4 x 4 pixels.*" + low + " is 40 x 3\n")},
      {"32768 pixels wide", wide, wide,
       std::regex("pmflow: frames wider or higher than 32767 pixels are not supported; " + wide +
                  " is 32768 x 4\n")},
      {"32768 pixels high", high, high, std::regex(".*32767.*" + high + " is 4 x 32768\n")},
  };
  // Every case reuses the same two output names, so each check that they are absent covers that
  // case alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string flo = dir.file("out.flo");
    const std::string preview = dir.file("out.png");
    const rux_command_result r = rux_run_pmflow({c.f1, c.f2, flo, preview});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(std::regex_match(r.out, c.out)) << r.out;
    EXPECT_EQ(c.err, r.err);
    EXPECT_FALSE(rux_file_exists(flo));
    EXPECT_FALSE(rux_file_exists(preview));
  }
}

// A generated pair of w x h with known motion, written without padding.
void write_pair(const rux_temp_dir& dir, int w, int h) {
  // Only the size is set; the motion and texture come from the option defaults.
  rux_sample_options o;
  o.w = w;
  o.h = h;
  const rux_sample_pair pair = rux_make_sample_pair(o);
  write_rgb_png(dir.file("frame1.png"), w, h, pair.frame1);
  write_rgb_png(dir.file("frame2.png"), w, h, pair.frame2);
}

TEST(PmflowApp, WholeRunWritesFlowAndPaddedPreview) {
  rux_temp_dir dir;
  // 66 is not a multiple of 4, and the next multiple is 68.
  const int w = 66;  // preview padded to 68
  const int h = 50;
  write_pair(dir, w, h);
  const std::string f1 = dir.file("frame1.png");
  const std::string f2 = dir.file("frame2.png");
  const std::string flo = dir.file("flow.flo");
  const std::string preview = dir.file("flow.png");
  const rux_command_result r = rux_run_pmflow({f1, f2, flo, preview});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  // Standard output must be exactly the loading line followed by the timing line, with five
  // decimal places.
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("Loading images \\(" + f1 + ", " + f2 +
                        "\\)\\.\\.\\.\nRunning time \\(KWPF\\) is: [0-9]+\\.[0-9]{5} Seconds\\.\n")))
      << r.out;

  // 12 + 8 * 66 * 50 = 26412 bytes.
  ASSERT_EQ(12u + 8u * w * h, rux_read_file(flo).size());
  const rux_test_flo f = rux_read_test_flo(flo);
  ASSERT_EQ(w, f.w);
  ASSERT_EQ(h, f.h);

  // The preview is the colour coding of exactly the flow in the file, on a
  // canvas padded to a multiple of 4 pixels with black.
  float** u = rux_alloc_2<float>(h, w);
  float** v = rux_alloc_2<float>(h, w);
  unsigned char*** expected = rux_alloc_3<unsigned char>(h, w, 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      u[y][x] = f.uv[2 * (size_t(y) * w + x)];
      v[y][x] = f.uv[2 * (size_t(y) * w + x) + 1];
    }
  // The expected colours are computed by the library's own colour coding from the flow read back
  // from the file. The test therefore checks that the preview matches the written flow, not that
  // the flow is right.
  rux_convert_flow_to_colorshow(expected, u, v, h, w);
  const rux_read_png_result png = rux_read_test_png(preview);
  ASSERT_TRUE(png.ok);
  ASSERT_EQ(68, png.width);
  ASSERT_EQ(h, png.height);
  ASSERT_EQ(3, png.channels);
  int mismatches = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < 68; ++x)
      for (int c = 0; c < 3; ++c) {
        // Columns 66 and 67 are padding and must be black in all three channels.
        const int want = x < w ? expected[y][x][c] : 0;
        // Rows of the preview are 68 pixels apart, not w.
        mismatches += png.pixels[(size_t(y) * 68 + x) * 3 + c] != want;
      }
  EXPECT_EQ(0, mismatches);
  rux_free_3(expected);
  rux_free_2(u);
  rux_free_2(v);
}

// One and two OpenMP worker threads must produce byte-identical flow files and previews.
TEST(PmflowApp, SameFilesForOneAndTwoWorkerThreads) {
  rux_temp_dir dir;
  write_pair(dir, 48, 40);
  std::vector<std::vector<unsigned char>> flows;
  std::vector<std::vector<unsigned char>> previews;
  for (const char* threads : {"1", "2"}) {
    const std::string flo = dir.file(std::string("t") + threads + ".flo");
    const std::string preview = dir.file(std::string("t") + threads + ".png");
    // The command is built by hand so that rux_pmflow_env can add OMP_NUM_THREADS to the program's
    // environment.
    const rux_command_result r = rux_run_command(
        {PMFLOW_BIN, dir.file("frame1.png"), dir.file("frame2.png"), flo, preview},
        rux_pmflow_env({{"OMP_NUM_THREADS", threads}}));
    ASSERT_EQ(0, r.status) << threads << " threads: " << r.out << r.err;
    flows.push_back(rux_read_file(flo));
    previews.push_back(rux_read_file(preview));
  }
  // 12 + 8 * 48 * 40 = 15372 bytes.
  ASSERT_EQ(12u + 8u * 48 * 40, flows[0].size());
  EXPECT_TRUE(flows[0] == flows[1]) << "flow files differ";
  EXPECT_TRUE(previews[0] == previews[1]) << "previews differ";
}

// The worker threads sleep when idle unless the user chose how they wait:
// what the OpenMP runtime shows of its settings (OMP_DISPLAY_ENV) after the
// program started, for the default and for the user's own settings, and
// the same files whatever the setting.
TEST(PmflowApp, WorkersWaitPassivelyUnlessTheUserChoseAndTheFilesStayTheSame) {
  struct wait_case {
    const char* policy;  // OMP_WAIT_POLICY, null: unset
    const char* spin;    // GOMP_SPINCOUNT, null: unset
    const char* shown_spin;  // GOMP_SPINCOUNT in the runtime's last showing
    int shown;           // showings: 2 when the program started again
  };
  // libgomp shows a passive wait as a spin count of 0 and an active one as
  // 30000000000; its own default (no variable) is 300000.
  const wait_case cases[] = {
      {nullptr, nullptr, "0", 2},
      {"passive", nullptr, "0", 1},
      {"active", nullptr, "30000000000", 1},
      {"PASSIVE", nullptr, "0", 1},
      {nullptr, "12345", "12345", 1},
      {"active", "1000", "1000", 1},
  };
  rux_temp_dir dir;
  write_pair(dir, 48, 40);
  std::vector<unsigned char> first_flow;
  std::vector<unsigned char> first_preview;
  // n gives each case its own output files, so no run can read another run's leftovers.
  int n = 0;
  for (const wait_case& c : cases) {
    const std::string what = std::string("OMP_WAIT_POLICY=") + (c.policy ? c.policy : "(unset)") +
                             " GOMP_SPINCOUNT=" + (c.spin ? c.spin : "(unset)");
    const std::string flo = dir.file("w" + std::to_string(n) + ".flo");
    const std::string preview = dir.file("w" + std::to_string(n) + ".png");
    ++n;
    const rux_command_result r = rux_run_command(
        {PMFLOW_BIN, dir.file("frame1.png"), dir.file("frame2.png"), flo, preview},
        rux_pmflow_env({{"OMP_NUM_THREADS", "2"},
                        {"OMP_DISPLAY_ENV", "verbose"},
                        {"OMP_WAIT_POLICY", c.policy ? c.policy : RUX_UNSET_ENV},
                        {"GOMP_SPINCOUNT", c.spin ? c.spin : RUX_UNSET_ENV}}));
    ASSERT_EQ(0, r.status) << what << ": " << r.out << r.err;
    // The helper takes from standard error the value of GOMP_SPINCOUNT in the last showing and the
    // number of showings.
    const rux_openmp_display shown = rux_read_openmp_display(r.err, "GOMP_SPINCOUNT");
    // An empty value skips the whole test, not only this case.
    if (shown.value.empty()) GTEST_SKIP() << "the OpenMP runtime is not GCC's: " << r.err;
    EXPECT_EQ(c.shown_spin, shown.value) << what << "\n" << r.err;
    EXPECT_EQ(c.shown, shown.shown) << what << "\n" << r.err;
    const std::vector<unsigned char> flow = rux_read_file(flo);
    const std::vector<unsigned char> colors = rux_read_file(preview);
    ASSERT_EQ(12u + 8u * 48 * 40, flow.size()) << what;
    // The first case, with both variables unset, is the reference that every later case must match
    // byte for byte.
    if (first_flow.empty()) {
      first_flow = flow;
      first_preview = colors;
      continue;
    }
    EXPECT_TRUE(flow == first_flow) << what << ": the flow differs from the default's";
    EXPECT_TRUE(colors == first_preview) << what << ": the preview differs from the default's";
  }
}

TEST(PmflowApp, LongPathsAreUsedWhole) {
  rux_temp_dir dir;
  write_pair(dir, 32, 32);
  // Output paths well beyond 333 characters, in nested folders.
  std::string folder = dir.path();
  for (int i = 0; i < 4; ++i) {
    // Four nested folders of 90 characters add 4 * 91 = 364 characters to the temporary folder's
    // path.
    folder += "/" + std::string(90, char('a' + i));
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
  }
  const std::string flo = folder + "/flow.flo";
  const std::string preview = folder + "/flow.png";
  ASSERT_GT(flo.size(), 380u);
  const rux_command_result r =
      rux_run_pmflow({dir.file("frame1.png"), dir.file("frame2.png"), flo, preview});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ(12u + 8u * 32 * 32, rux_read_file(flo).size());
  // 32 is already a multiple of 4, so the preview is not padded.
  EXPECT_EQ(32, rux_read_test_png(preview).width);
}

// The preview's encoder comes from its file name alone (case-sensitive "jpg",
// else "bmp", else PNG); the folders on the way to it never change the
// format.  Checked by the first bytes of the file written.
TEST(PmflowApp, PreviewEncoderFollowsTheFileNameNotItsFolders) {
  enum Format { kPng, kJpeg, kBmp, kUnknown };
  struct Case {
    const char* folder;  // created under the test folder; "" for none
    const char* name;
    Format format;
  };
  const Case cases[] = {
      // Folders only: always PNG.
      {"jpg_tests", "flow.png", kPng},
      {"bmp.d", "flow.png", kPng},
      {"a.jpg", "flow.png", kPng},
      {"out/bmp_case", "flow.png", kPng},
      {"jpg_tests/bmp.d", "flow.png", kPng},
      {"JPG", "flow.png", kPng},
      // The file name chooses, wherever it stands.
      {"", "flow.png", kPng},
      {"", "flow.jpg.png", kJpeg},
      {"", "jpgflow.png", kJpeg},
      {"", "flow.bmp.png", kBmp},
      {"", "bmp_flow.png", kBmp},
      {"", "bmp_jpg.png", kJpeg},  // "jpg" is looked for first
      {"", "flow.JPG.png", kPng},  // case-sensitive
      {"", "flow.BMP.png", kPng},
      {"bmp.d", "flow.jpg.png", kJpeg},
      {"jpg_tests", "flow.bmp.png", kBmp},
      {"a.jpg", "b.bmp.png", kBmp},
  };
  rux_temp_dir dir;
  write_pair(dir, 32, 24);
  const std::string f1 = dir.file("frame1.png");
  const std::string f2 = dir.file("frame2.png");
  int n = 0;
  for (const Case& c : cases) {
    // An empty folder field means the temporary folder itself; create_directories also builds
    // nested names such as "out/bmp_case".
    const std::string folder = *c.folder != '\0' ? dir.file(c.folder) : dir.path();
    SCOPED_TRACE(folder + "/" + c.name);
    std::filesystem::create_directories(folder);
    // Each case gets its own flow file name, so the cases sharing a folder never reuse one.
    const std::string flo = folder + "/f" + std::to_string(n++) + ".flo";
    const std::string preview = folder + "/" + c.name;
    const rux_command_result r = rux_run_pmflow({f1, f2, flo, preview});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    const std::vector<unsigned char> b = rux_read_file(preview);
    ASSERT_GE(b.size(), 8u);
    // The format is told from the file's first bytes: the 8-byte PNG signature, FF D8 FF for JPEG,
    // or "BM" for BMP.
    const Format got = std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0 ? kPng
                       : b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF     ? kJpeg
                       : b[0] == 'B' && b[1] == 'M'                       ? kBmp
                                                                          : kUnknown;
    const auto format_name = [](Format f) {
      return f == kPng ? "PNG" : f == kJpeg ? "JPEG" : f == kBmp ? "BMP" : "unknown";
    };
    EXPECT_STREQ(format_name(c.format), format_name(got))
        << "first bytes " << int(b[0]) << " " << int(b[1]) << " " << int(b[2]);
  }
}

TEST(PmflowApp, OutputFailuresEndWithStatusOne) {
  rux_temp_dir dir;
  write_pair(dir, 32, 24);
  const std::string f1 = dir.file("frame1.png");
  const std::string f2 = dir.file("frame2.png");
  {
    SCOPED_TRACE("flow file cannot be created");
    // The folder "missing" is never created, so the flow file cannot be opened. The flow is still
    // computed, which the timing line shows, and the preview is then never written.
    const std::string flo = dir.file("missing/flow.flo");
    const std::string preview = dir.file("p1.png");
    const rux_command_result r = rux_run_pmflow({f1, f2, flo, preview});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("WriteFlowFile: could not open " + flo + "\n", r.err);
    EXPECT_NE(std::string::npos, r.out.find("Running time (KWPF)"));
    EXPECT_FALSE(rux_file_exists(preview));
  }
  {
    SCOPED_TRACE("preview cannot be created");
    const std::string flo = dir.file("f2.flo");
    // Here the preview fails after the flow file is written. The message gives height and width as
    // [24, 32], then the path's length and the path itself.
    const std::string preview = dir.file("missing/p2.png");
    const rux_command_result r = rux_run_pmflow({f1, f2, flo, preview});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos,
              r.out.find("fail in final step! [24, 32][" + std::to_string(preview.size()) + ": " +
                         preview + "]\n"))
        << r.out;
    EXPECT_EQ("SaveImage:: Unable to save image " + preview + ": No such file or directory\n",
              r.err);
    // The flow file stays whole: 12 + 8 * 32 * 24 = 6156 bytes.
    EXPECT_EQ(12u + 8u * 32 * 24, rux_read_file(flo).size());
  }
}

TEST(PmflowApp, AllocationFailureEndsAtOnceWithoutReadingStandardInput) {
  // A batch job's standard input is an open pipe: the run must neither wait
  // on it nor take the next line of a `while read` loop.  The address space
  // is limited (ulimit -v) under a frame whose array does not fit in it
  // (36 MB of packed pixels in 30 MB; the program itself needs less than
  // 20 MB there).
  if (rux_sanitized_build()) {
    GTEST_SKIP() << "the sanitizers reserve more address space than any such limit";
  }
  rux_temp_dir dir;
  const int w = 4000;
  const int h = 3000;  // 36 MB of pixels per frame
  // Each row holds w * 3 bytes plus one more, PNG's per-row filter byte. All zero, 12001 * 3000
  // gives 36003000 bytes.
  const std::vector<unsigned char> rows(size_t(w * 3 + 1) * h, 0);
  ASSERT_TRUE(rux_write_bytes(dir.file("big.png"), rux_png_bytes(w, h, 8, PNG_COLOR_TYPE_RGB, rows, 1)));
  rux_command_options options;
  options.env = rux_pmflow_env();
  options.input = "next line\n";
  // The pipe stays open with one line in it, so a read would block. The 60-second limit turns any
  // such wait into timed_out.
  options.keep_input_open = true;
  options.time_limit_s = 60;
  // The shell sets the address-space limit (ulimit -v, in KiB), then execs the program with $0 as
  // PMFLOW_BIN and "$@" as the four paths.
  const rux_command_result r = rux_run_command(
      {"/bin/sh", "-c", "ulimit -v 30000 && exec \"$0\" \"$@\"", PMFLOW_BIN, dir.file("big.png"),
       dir.file("big.png"), dir.file("o.flo"), dir.file("o.png")},
      options);
  EXPECT_FALSE(r.timed_out) << "waited for a key on a pipe";
  EXPECT_EQ(1, r.status);
  // The allocation failure is reported on standard output with the size in MB that was asked for.
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(rux_alloc_2\(\): memory allocation \([0-9]+ MB\) failed\.\n)")))
      << r.out;
  // The line must still be unread, which shows the program never read standard input.
  EXPECT_EQ("next line\n", r.unread_input);
  EXPECT_FALSE(rux_file_exists(dir.file("o.flo")));
}

}  // namespace
