// pmflow_video: flows byte-identical to the pmflow command for every kind of
// input, the numbering, --step and resizing, every output format read back,
// resume after a kill, refusal of a parameter change, and bad inputs.
// Videos are made with the ffmpeg command (lossless FFV1, rgb24); the tests
// that need it skip without it.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "basic/rux_flo_file.h"
#include "basic/rux_flow_color.h"
#include "basic/rux_flow_reader.h"
#include "basic/rux_kitti_png.h"
#include "basic/yv_png_file.h"
#include "pmflow/pmflow.h"
#include "rux_sample_pair.h"
#include "support/rux_test_files.h"
#include "support/rux_test_process.h"
#include "support/rux_test_values.h"
#include "video/pmflow_video.h"
#include "video/pmflow_video_output.h"
#include "video/pmflow_video_source.h"

namespace {

namespace fs = std::filesystem;

// Frames are 64 x 48, so a flow has 3072 vectors and a .flo of it is 12 + 8 * 3072 = 24588 bytes
// (the size checked further down). Six frames give five pairs at step 1 and four at step 2.
constexpr int kW = 64;
constexpr int kH = 48;
constexpr int kFrames = 6;

// std::system returns 0 only when the shell ran ffmpeg and it exited with status 0, so a missing
// command or a failing one both count as absent.
bool have_ffmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

// Frame i of the generated sequence: the background moves by (2, 1) and
// the layer by (-3, 2) pixels per frame.
std::vector<unsigned char> sequence_frame(int i, int w, int h) {
  // Each frame is drawn on its own from its absolute offsets, so frame 0 has no offset and frame 3
  // has the background at (6, 3) and the layer at (-9, 6). Only frame2 of the generated pair is
  // used.
  rux_sample_options o;
  o.w = w;
  o.h = h;
  o.background = {2.0f * i, 1.0f * i};
  o.layer = {-3.0f * i, 2.0f * i};
  return rux_make_sample_pair(o).frame2;
}

void write_sequence(const std::string& folder, int count, int w, int h) {
  // File names count from 1: frame_00001.png holds sequence_frame(0). A failed save ends only this
  // helper (gtest's fatal assertions return from the function they are in), so callers do not stop
  // at once.
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/frame_%05d.png", i + 1);
    const std::vector<unsigned char> f = sequence_frame(i, w, h);
    ASSERT_TRUE(yv_png_save((folder + name).c_str(), f.data(), h, w, 3));
  }
}

// Lossless rgb24 FFV1 video of a frame folder (frames from `first`, at most `count`).
bool encode_video(const std::string& folder, const std::string& video, int count = 0) {
  // The paths are put inside single quotes for the shell. With count 0 or less every frame of the
  // folder is encoded; count 1 gives the one-frame video of the bad-input cases.
  std::string cmd = "ffmpeg -loglevel error -y -framerate 25 -i '" + folder +
                    "/frame_%05d.png' -c:v ffv1 -pix_fmt rgb24 ";
  if (count > 0) cmd += "-frames:v " + std::to_string(count) + " ";
  return std::system((cmd + "'" + video + "'").c_str()) == 0;
}

rux_command_result run_video(const std::vector<std::string>& args) {
  // The binary's path comes first, as argv[0], and the test's arguments follow. Every run gets the
  // same prepared environment.
  std::vector<std::string> argv = {PMFLOW_VIDEO_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return rux_run_command(argv, rux_pmflow_env());
}

// Pairs are zero-padded to five digits, so pair 3 gives flow_00003.flo. This is the name the
// command uses for the forward flow of the pair that starts at frame 3.
std::string flo_name(int pair) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "flow_%05d.flo", pair);
  return buf;
}

// The sequence, its video and pmflow's flow for every pair (i, i + 1) and
// (i, i + 2), made once for the suite.
class VideoTest : public ::testing::Test {
 protected:
  // One temporary folder serves the whole suite. It holds the generated frames, the video and
  // every cached pmflow reference, so each reference is computed only once. Each test still gets
  // its own empty out_ folder.
  static void SetUpTestSuite() {
    dir_ = new rux_temp_dir();
    write_sequence(dir_->file("seq"), kFrames, kW, kH);
  }
  // Deletes the shared folder object and clears the pointer, so no later suite sees a freed
  // pointer.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // pmflow's flow from frame `pair` to frame pair + step of `folder`
  // (backward: from frame pair + step to frame pair).
  static std::vector<unsigned char> reference(int step, int pair,
                                              const std::string& folder = "seq",
                                              bool backward = false) {
    // The cache name keeps the folder, the direction, the step and the pair apart. reference(2, 3)
    // is "seq_ref2_flow_00003.flo", and the backward flow of pair 3 at step 1 on the scaled frames
    // is "scaled_resize_half_bwd1_flow_00003.flo" (only pairs 1 and 2 are asked for there).
    const std::string out = dir_->file(folder + (backward ? "_bwd" : "_ref") +
                                       std::to_string(step) + "_" + flo_name(pair));
    // pmflow runs only on the first request for a name; later calls just read the cached file.
    if (!rux_file_exists(out)) {
      char a[64];
      char b[64];
      // Forward, frame `pair` is the first image. Backward swaps them: the backward flow of pair 2
      // at step 1 runs from frame_00003.png to frame_00002.png.
      std::snprintf(a, sizeof a, "/frame_%05d.png", backward ? pair + step : pair);
      std::snprintf(b, sizeof b, "/frame_%05d.png", backward ? pair : pair + step);
      // The preview path is shared by every call and overwritten each time; only the flow file is
      // compared.
      const rux_command_result r = rux_run_pmflow({dir_->file(folder) + a, dir_->file(folder) + b,
                                                   out, dir_->file("ref_preview.png")});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    // A failed pmflow run is only an EXPECT failure. Whatever then reads back, possibly nothing,
    // makes the caller's byte comparison fail.
    return rux_read_file(out);
  }
  static std::string video() {
    // The video is encoded lazily, on first use, and is reused by later tests. Callers check
    // have_ffmpeg before they call this.
    const std::string v = dir_->file("clip.mkv");
    if (!rux_file_exists(v)) {
      EXPECT_TRUE(encode_video(dir_->file("seq"), v));
    }
    return v;
  }

  // Static and shared by every test of the suite. out_ is a member, so each test object gets a
  // fresh folder that no other test writes to.
  static rux_temp_dir* dir_;
  rux_temp_dir out_;
};

rux_temp_dir* VideoTest::dir_ = nullptr;

// ------------------------------------------------------------ identity with pmflow

struct input_case {
  const char* name;
  // Selects how the same six frames are given to the command: as a video, as a frame folder, or as
  // a printf-style file pattern.
  const char* kind;  // "video", "folder", "pattern"
  int step;
  // An empty string leaves --jobs out of the command line, so the command's default is tested.
  const char* jobs;  // "": the default (one estimator per core in one process)
};

// Derives from VideoTest so each case reaches the shared frames, the cached references and its own
// out_ folder.
class VideoInputTest : public VideoTest, public ::testing::WithParamInterface<input_case> {};

TEST_P(VideoInputTest, FlowsAreThoseOfPmflowOnTheSameFrames) {
  const input_case& c = GetParam();
  std::string input;
  std::string name;
  // The output folder is named after the input: "clip" for clip.mkv, and "seq" both for the folder
  // and for the pattern, whose folder is seq.
  if (std::string(c.kind) == "video") {
    if (!have_ffmpeg()) GTEST_SKIP() << "no ffmpeg command";
    input = video();
    name = "clip";
  } else if (std::string(c.kind) == "folder") {
    input = dir_->file("seq");
    name = "seq";
  } else {
    // A pattern naming the same files as the folder input, so all three kinds must give the same
    // bytes.
    input = dir_->file("seq/frame_%05d.png");
    name = "seq";
  }
  std::vector<std::string> args = {"--step", std::to_string(c.step), input, "-o", out_.path()};
  // The pair is put at the front, so the input, -o and the output folder stay at the end of the
  // command line.
  if (*c.jobs != '\0') args.insert(args.begin(), {"--jobs", c.jobs});
  const rux_command_result r = run_video(args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The count comes from the frames and the step: six frames at step 2 must report "4 flows".
  EXPECT_NE(r.out.find(std::to_string(kFrames - c.step) + " flows"), std::string::npos) << r.out;
  const std::string dir = out_.file(name);
  // n frames give n - step flows, numbered by their first frame from 1.
  for (int i = 1; i <= kFrames - c.step; ++i) {
    const std::vector<unsigned char> got = rux_read_file(dir + "/" + flo_name(i));
    ASSERT_FALSE(got.empty()) << flo_name(i);
    // The comparison is byte for byte, so the header, the size and every float must equal pmflow's
    // own file.
    EXPECT_TRUE(got == reference(c.step, i)) << flo_name(i) << " differs from pmflow's";
  }
  // One past the last pair must be missing: flow_00006.flo at step 1, flow_00005.flo at step 2.
  EXPECT_FALSE(rux_file_exists(dir + "/" + flo_name(kFrames - c.step + 1)));
  // The .done marker is written at the end of a complete run and records the step; the test looks
  // for the text "step N" in it.
  const std::vector<unsigned char> done = rux_read_file(dir + "/.done");
  EXPECT_NE(std::string(done.begin(), done.end()).find("step " + std::to_string(c.step)),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, VideoInputTest,
    ::testing::Values(input_case{"video_ffv1", "video", 1, "1"},
                      input_case{"video_ffv1_two_jobs", "video", 1, "2"},
                      input_case{"folder_two_jobs", "folder", 1, "2"},
                      input_case{"pattern", "pattern", 1, "1"},
                      input_case{"video_step2_two_jobs", "video", 2, "2"},
                      input_case{"folder_step2", "folder", 2, "1"},
                      input_case{"video_default", "video", 1, ""},
                      input_case{"folder_step2_default", "folder", 2, ""}),
    [](const ::testing::TestParamInfo<input_case>& i) { return std::string(i.param.name); });

// Another preset: the flows of pmflow --preset accurate on the same frames,
// with one pair at a time and with estimators side by side; the preset is
// recorded, and a bad name is a usage error.
TEST_F(VideoTest, PresetGivesPmflowsFlowsOfThatPreset) {
  // Each iteration has its own rux_temp_dir, so the two runs never read each other's output or
  // records.
  for (const char* jobs : {"1", ""}) {
    SCOPED_TRACE(*jobs ? "--jobs 1" : "default");
    rux_temp_dir out;
    std::vector<std::string> args = {"--preset", "accurate", "--step", "2", dir_->file("seq"),
                                     "-o", out.path()};
    if (*jobs != '\0') args.insert(args.begin(), {"--jobs", jobs});
    const rux_command_result r = run_video(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (int i = 1; i <= kFrames - 2; ++i) {
      char a[64];
      char b[64];
      std::snprintf(a, sizeof a, "/frame_%05d.png", i);
      std::snprintf(b, sizeof b, "/frame_%05d.png", i + 2);
      // ref.flo is overwritten for every pair; each pmflow run finishes before its file is
      // compared.
      const std::string ref = out.file("ref.flo");
      const rux_command_result p =
          rux_run_pmflow({"--preset", "accurate", dir_->file("seq") + a, dir_->file("seq") + b,
                          ref, out.file("ref.png")});
      ASSERT_EQ(p.status, 0) << p.out << p.err;
      EXPECT_TRUE(rux_read_file(out.file("seq/" + flo_name(i))) == rux_read_file(ref))
          << flo_name(i) << " differs from pmflow --preset accurate";
      // Shows that the preset changes the result; otherwise the equality above would also hold for
      // the classic settings and would prove nothing about the preset.
      EXPECT_FALSE(rux_read_file(ref) == reference(2, i)) << "the same as classic's";
    }
    const std::vector<unsigned char> done = rux_read_file(out.file("seq/.done"));
    // The preset is recorded as a line of its own in .done, so a later run with other settings can
    // be refused.
    EXPECT_NE(std::string(done.begin(), done.end()).find("preset accurate\n"), std::string::npos);
  }
  // An unknown preset is a usage error (status 2), and the message passes on pmflow's own wording
  // after the option's name.
  const rux_command_result bad = run_video({"--preset", "best", dir_->file("seq"), "-o", out_.path()});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("pmflow_video: --preset: pmflow: unknown preset \"best\""),
            std::string::npos)
      << bad.err;
}

TEST_F(VideoTest, LibraryEstimatorsSideBySideGiveTheSameFlows) {
  // Calls the library directly, with two estimators and two threads, and no command in between.
  pmflow::video::options o;
  o.estimators = 2;
  o.threads = 2;
  long last_done = 0;
  long last_total = 0;
  const pmflow::video::result r = pmflow::video::extract(
      dir_->file("seq"), out_.path(), o, [&](long done, long total) {
        last_done = done;
        last_total = total;
      });
  ASSERT_TRUE(r.ok) << r.error;
  // Six frames at the default step give five flows.
  EXPECT_EQ(r.flows, kFrames - 1);
  EXPECT_EQ(last_done, kFrames - 1);
  EXPECT_EQ(last_total, kFrames - 1);
  for (int i = 1; i <= kFrames - 1; ++i) {
    EXPECT_TRUE(rux_read_file(out_.file("seq/" + flo_name(i))) == reference(1, i)) << flo_name(i);
  }
}

// ------------------------------------------------------------ seeding from the previous pair

// Every pair's flow is the library's for that pair seeded with the flow of
// the pair before it (pair i - step; the first `step` pairs unseeded), as
// an unbroken chain of estimator::seed and compute gives it; the folder
// records the setting.
TEST_F(VideoTest, SeedPreviousGivesTheLibrarysSeededChain) {
  // With step 2, pairs 1 and 2 are unseeded and pairs 3 and 4 are seeded with the flows of pairs 1
  // and 2.
  for (int step : {1, 2}) {
    SCOPED_TRACE("step " + std::to_string(step));
    rux_temp_dir out;
    pmflow::video::options o;
    o.seed_previous = true;
    o.step = step;
    o.threads = 2;
    const pmflow::video::result r = pmflow::video::extract(dir_->file("seq"), out.path(), o);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.flows, kFrames - step);
    // A single estimator runs the whole chain, each seed given just before the compute it is meant
    // for, as the test's comment describes.
    pmflow::estimator est(kW, kH, 1);
    std::vector<std::vector<float>> chain;
    // i counts frames from 0, so frames i and i + step are files i + 1 and i + 1 + step, and the
    // flow is saved as flow_(i + 1).
    for (int i = 0; i + step < kFrames; ++i) {
      const std::vector<unsigned char> a = sequence_frame(i, kW, kH);
      const std::vector<unsigned char> b = sequence_frame(i + step, kW, kH);
      // chain holds every flow computed so far, in order. For step 2 and i = 3 the seed is
      // chain[1], the flow of pair 2 (frames 2 and 4).
      if (i >= step) est.seed(chain[static_cast<size_t>(i - step)].data());
      std::vector<float> flow(static_cast<size_t>(kW) * kH * 2);
      est.compute(pmflow::rgb(a.data(), kW, kH), pmflow::rgb(b.data(), kW, kH), flow.data());
      chain.push_back(flow);
      const rux_test_flo got = rux_read_test_flo(out.file("seq/" + flo_name(i + 1)));
      // The floats are compared as bytes, so the command's seeded flow must match the library's
      // chain exactly.
      EXPECT_TRUE(rux_same_bytes(got.uv, flow)) << flo_name(i + 1);
      const std::vector<unsigned char> plain = reference(step, i + 1);
      // The unseeded pairs are the pmflow command's; the seeded ones are not.
      EXPECT_EQ(rux_read_file(out.file("seq/" + flo_name(i + 1))) == plain, i < step)
          << flo_name(i + 1);
    }
    const std::vector<unsigned char> done = rux_read_file(out.file("seq/.done"));
    // The setting must appear in .done as this literal line.
    EXPECT_NE(std::string(done.begin(), done.end()).find("seed_previous 2\n"), std::string::npos);
  }
}

// The previous pair's flow must be kept (flo), and the pairs computed in
// order: other formats alone, several estimators or jobs are refused with
// the reason, before anything is written.
TEST_F(VideoTest, SeedPreviousNeedsFloAndThePairsInOrder) {
  // The run is refused first because flo is not among the formats, and then, with flo present,
  // because two estimators are asked for.
  pmflow::video::options o;
  o.seed_previous = true;
  o.formats = pmflow::video::format_npy | pmflow::video::format_kitti;
  pmflow::video::result r = pmflow::video::extract(dir_->file("seq"), out_.path(), o);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("needs the flo format"), std::string::npos) << r.error;
  o.formats = pmflow::video::format_flo;
  o.estimators = 2;
  r = pmflow::video::extract(dir_->file("seq"), out_.path(), o);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("computes the pairs in order"), std::string::npos) << r.error;
  // Both refusals come before any output, so not even the input's folder exists.
  EXPECT_FALSE(fs::exists(out_.file("seq")));
  // From the command line, --jobs 2 and --estimators 2 with --seed-previous are usage errors
  // (status 2).
  for (const char* option : {"--jobs", "--estimators"}) {
    const rux_command_result c =
        run_video({"--seed-previous", option, "2", dir_->file("seq"), "-o", out_.path()});
    EXPECT_EQ(c.status, 2) << option;
    EXPECT_NE(c.err.find("--seed-previous computes the pairs in order"), std::string::npos)
        << c.err;
  }
  const rux_command_result c =
      run_video({"--seed-previous", "--format", "npy", dir_->file("seq"), "-o", out_.path()});
  // Asking for npy alone gives status 1, a run failure rather than a usage error, with the same
  // reason as the library gives.
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.err.find("needs the flo format"), std::string::npos) << c.err;
  EXPECT_FALSE(fs::exists(out_.file("seq")));
}

// ------------------------------------------------------------ resizing

struct resize_case {
  const char* name;
  // The option and its value as given on the command line; w and h are the frame size that must
  // come out.
  const char* option;
  const char* value;
  int w;
  int h;
};

class VideoResizeTest : public VideoTest, public ::testing::WithParamInterface<resize_case> {};

// Checks the flow size and its bytes against pmflow on frames that ffmpeg scaled to w x h with the
// flags below.
TEST_P(VideoResizeTest, FlowIsPmflowsOnFramesScaledByFfmpeg) {
  const resize_case& c = GetParam();
  if (!have_ffmpeg()) GTEST_SKIP() << "no ffmpeg command";
  const rux_command_result r =
      run_video({c.option, c.value, "--jobs", "1", dir_->file("seq"), "-o", out_.path()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The same scaler and flags as ffmpeg's scale filter with these flags.
  const std::string scaled = std::string("scaled_") + c.name;
  // One folder per case, for example scaled_resize_half, so the cached references of the two sizes
  // never mix.
  fs::create_directories(dir_->file(scaled));
  const std::string cmd = "ffmpeg -loglevel error -y -i '" + dir_->file("seq/frame_%05d.png") +
                          "' -vf scale=" + std::to_string(c.w) + ":" + std::to_string(c.h) +
                          ":flags=bicubic+accurate_rnd+full_chroma_int+full_chroma_inp"
                          " -pix_fmt rgb24 '" + dir_->file(scaled + "/frame_%05d.png") + "'";
  // ffmpeg numbers its output files from 1, as write_sequence does, so reference(1, pair, scaled)
  // finds frames pair and pair + 1.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Only the first two pairs are compared, to keep the pmflow runs on scaled frames few.
  for (int pair = 1; pair <= 2; ++pair) {
    const std::vector<unsigned char> got = rux_read_file(out_.file("seq/" + flo_name(pair)));
    // A .flo is 12 bytes of header and 8 bytes per vector. For 32 x 24 that is 12 + 8 * 768 = 6156
    // bytes. --short-side 36 scales the 48-pixel side to 36 and 64 by the same factor 0.75 to 48,
    // so 48 x 36 gives 12 + 8 * 1728 = 13836 bytes.
    ASSERT_EQ(got.size(), 12u + 8u * c.w * c.h);
    EXPECT_TRUE(got == reference(1, pair, scaled)) << flo_name(pair);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, VideoResizeTest,
    ::testing::Values(resize_case{"resize_half", "--resize", "32x24", 32, 24},
                      resize_case{"short_side", "--short-side", "36", 48, 36}),
    [](const ::testing::TestParamInfo<resize_case>& i) { return std::string(i.param.name); });

// ------------------------------------------------------------ output formats read back

std::vector<uint16_t> read_png16(const std::string& path, int* w, int* h) {
  // libpng's simplified API needs a zeroed png_image with its version set before it begins
  // reading.
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  std::vector<uint16_t> px;
  // Returns an empty vector when the file cannot be opened; *w and *h are then left as they were.
  if (!png_image_begin_read_from_file(&image, path.c_str())) return px;
  // PNG_IMAGE_SIZE counts bytes, so it is halved for 16-bit samples: 64 x 48 RGB is 18432 bytes,
  // or 9216 samples.
  image.format = PNG_FORMAT_RGB | PNG_FORMAT_FLAG_LINEAR;
  px.resize(PNG_IMAGE_SIZE(image) / 2);
  // The linear format reads 16-bit samples unchanged (no gamma for a file
  // without gAMA/sRGB... the KITTI file has none).
  if (!png_image_finish_read(&image, nullptr, px.data(), 0, nullptr)) px.clear();
  *w = static_cast<int>(image.width);
  *h = static_cast<int>(image.height);
  return px;
}

// 8-bit pixels as `format`; *file_format gets the file's own format.
std::vector<unsigned char> read_png8(const std::string& path, int* w, int* h,
                                     png_uint_32 format = PNG_FORMAT_RGB,
                                     png_uint_32* file_format = nullptr) {
  // Same setup as read_png16, but with 8-bit samples in the format the caller asks for.
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  std::vector<unsigned char> px;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return px;
  // The file's own format is taken before image.format is overwritten with the one wanted, so
  // read_mask can tell that a file was really grey and not converted.
  if (file_format != nullptr) *file_format = image.format;
  image.format = format;
  // With 8-bit samples the byte count is also the sample count.
  px.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, px.data(), 0, nullptr)) px.clear();
  *w = static_cast<int>(image.width);
  *h = static_cast<int>(image.height);
  return px;
}

// Decodes with libjpeg and keeps pixels only when the output has one component. A colour JPEG
// gives an empty vector, with w and h still set, so the callers' size checks fail.
std::vector<unsigned char> read_jpeg_grey(const std::string& path, int* w, int* h) {
  std::vector<unsigned char> px;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return px;
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  // TRUE makes a file with no image in it an error.
  jpeg_read_header(&cinfo, TRUE);
  jpeg_start_decompress(&cinfo);
  *w = static_cast<int>(cinfo.output_width);
  *h = static_cast<int>(cinfo.output_height);
  if (cinfo.output_components == 1) {
    px.resize(static_cast<size_t>(*w) * *h);
    while (cinfo.output_scanline < cinfo.output_height) {
      // Each scanline is written in place at its row offset inside px, one row per call.
      JSAMPROW row = px.data() + static_cast<size_t>(cinfo.output_scanline) * *w;
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
  }
  // Finish and destroy come before the file is closed, because the source manager reads from the
  // open FILE until then.
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::fclose(f);
  return px;
}

TEST_F(VideoTest, EveryFormatReadsBackAsTheFlow) {
  // --bound 4 sets the range of the x and y JPEGs, and --max-flow 5 sets the scale of the preview
  // colours; both are read back below.
  const rux_command_result r =
      run_video({"--format", "flo,kitti,npy,npy-video,jpg,png", "--bound", "4", "--max-flow", "5",
                 "--jobs", "1", dir_->file("seq"), "-o", out_.path()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // flows.npy: every pair's array, in order, under one (N, H, W, 2) header.
  const std::vector<unsigned char> stack = rux_read_file(out_.file("seq/flows.npy"));
  ASSERT_GT(stack.size(), 10u);
  // An .npy file starts with 6 magic bytes and a 2-byte version, followed by the header length,
  // little-endian, in bytes 8 and 9. The data starts right after that header.
  const size_t stack_header = 10 + (stack[8] | (stack[9] << 8));
  const std::string stack_text(stack.begin() + 10, stack.begin() + static_cast<long>(stack_header));
  EXPECT_NE(stack_text.find("'shape': (5, 48, 64, 2)"), std::string::npos) << stack_text;
  // The five stacked arrays are all that follows the header: 5 * 3072 * 8 = 122880 bytes.
  ASSERT_EQ(stack.size(), stack_header + 5u * kW * kH * 8);
  for (int pair = 1; pair <= kFrames - 1; ++pair) {
    SCOPED_TRACE("pair " + std::to_string(pair));
    char n[16];
    std::snprintf(n, sizeof n, "%05d", pair);
    const std::string base = out_.file("seq/");
    rux_flow_field f;
    std::string error;
    ASSERT_TRUE(rux_read_flo(base + "flow_" + n + ".flo", &f, &error)) << error;
    // One vector per pixel: 3072 of them, two floats each.
    const size_t count = static_cast<size_t>(kW) * kH;
    // The .flo stores u and v as separate planes here, and they are interleaved into the (H, W, 2)
    // order of the npy files.
    std::vector<float> flow(count * 2);
    for (size_t i = 0; i < count; ++i) {
      flow[2 * i] = f.u[i];
      flow[2 * i + 1] = f.v[i];
    }

    // .npy: the header, then exactly the floats of the .flo.
    const std::vector<unsigned char> npy = rux_read_file(base + "flow_" + n + ".npy");
    ASSERT_GT(npy.size(), 10u);
    const size_t header = 10 + (npy[8] | (npy[9] << 8));
    // The whole header, with its 10 leading bytes, is padded to a multiple of 64 bytes.
    EXPECT_EQ(header % 64, 0u);
    const std::string text(npy.begin() + 10, npy.begin() + static_cast<long>(header));
    EXPECT_NE(text.find("'shape': (48, 64, 2)"), std::string::npos) << text;
    ASSERT_EQ(npy.size(), header + count * 8);
    EXPECT_EQ(std::memcmp(npy.data() + header, flow.data(), count * 8), 0);
    // Pair p's array starts (p - 1) * 24576 bytes after the stack's header, so pair 3's starts
    // 49152 bytes in.
    EXPECT_EQ(std::memcmp(stack.data() + stack_header + (pair - 1) * count * 8, flow.data(),
                          count * 8),
              0);

    // KITTI: u * 64 + 2^15 truncated (at most 1/64 below the value), valid
    // bit 1; the very bytes the library's writer gives for the same flow.
    int w = 0;
    int h = 0;
    const std::string kitti_path = base + "flow_" + n + ".png";
    const std::vector<uint16_t> kitti = read_png16(kitti_path, &w, &h);
    ASSERT_EQ(kitti.size(), count * 3);
    ASSERT_EQ(w, kW);
    for (size_t i = 0; i < count; ++i) {
      // The third channel is the valid flag, and every pixel carries 1.
      ASSERT_EQ(kitti[3 * i + 2], 1) << i;
      for (int c = 0; c < 2; ++c) {
        const double value = c == 0 ? f.u[i] : f.v[i];
        // Decodes a stored sample: 32864 gives (32864 - 32768) / 64 = 1.5. A value of 0.01 is
        // stored as 32768 (0.64 truncated to 0), which is 0.01 below it and within the 1/64
        // allowed.
        const double stored = (kitti[3 * i + c] - 32768.0) / 64.0;
        ASSERT_LE(stored, value + 1e-4) << i;
        ASSERT_LT(value - stored, 1.0 / 64 + 1e-6) << i;
      }
    }
    std::string kitti_error;
    // Writes the same interleaved flow with the library's writer, passing no second array, so the
    // two PNG files can be compared byte for byte.
    ASSERT_TRUE(rux_write_kitti_flow_png(out_.file("library.png"), flow.data(), nullptr, kW, kH,
                                         &kitti_error))
        << kitti_error;
    EXPECT_TRUE(rux_read_file(kitti_path) == rux_read_file(out_.file("library.png")));

    // x/y JPEG: the bound mapping within the quantisation of quality 95.
    for (int c = 0; c < 2; ++c) {
      const std::vector<unsigned char> jpg =
          read_jpeg_grey(base + (c == 0 ? "x_" : "y_") + n + ".jpg", &w, &h);
      ASSERT_EQ(jpg.size(), count);
      double sum = 0.0;
      int worst = 0;
      for (size_t i = 0; i < count; ++i) {
        // component_byte maps a component to a byte with the same bound of 4 given on the command
        // line.
        const int want = pmflow::video::component_byte(flow[2 * i + c], 4.0f);
        const int d = std::abs(want - jpg[i]);
        sum += d;
        worst = std::max(worst, d);
      }
      // JPEG loss at quality 95 is tolerated on average (below 2 levels) and at the worst pixel
      // (24 levels).
      EXPECT_LT(sum / count, 2.0) << "component " << c;
      EXPECT_LE(worst, 24) << "component " << c;
    }

    // Preview: the colour of each vector at the one fixed scale.
    const std::vector<unsigned char> preview = read_png8(base + "preview_" + n + ".png", &w, &h);
    ASSERT_EQ(preview.size(), count * 3);
    for (size_t i = 0; i < count; ++i) {
      unsigned char want[3];
      // Each component is divided by the --max-flow of 5, so the vector (5, 0) is coloured as (1,
      // 0).
      rux_flow_color_pixel(f.u[i] / 5.0f, f.v[i] / 5.0f, want);
      ASSERT_EQ(std::memcmp(want, &preview[3 * i], 3), 0) << i;
    }
  }
}

TEST_F(VideoTest, PreviewVideoHoldsEveryPairsPreview) {
  if (!have_ffmpeg()) GTEST_SKIP() << "no ffmpeg command";
  // Two worker processes; the single preview video must still hold the pairs in order.
  const rux_command_result r =
      run_video({"--format", "mp4", "--jobs", "2", dir_->file("seq"), "-o", out_.path()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string mp4 = out_.file("seq/preview.mp4");
  // -count_frames makes ffprobe decode the stream to count its pictures. It runs through the shell
  // because the path is quoted inside one command string.
  const rux_command_result probe = rux_run_command(
      {"/bin/sh", "-c",
       "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
       "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" + mp4 + "'"});
  // CSV without keys, so the line must read "h264,64,48,5".
  EXPECT_EQ(probe.out, "h264,64,48," + std::to_string(kFrames - 1) + "\n") << probe.err;
  // Its first picture is the first pair's preview, within the coding loss.
  const std::string first = out_.file("first.png");
  // The first picture is decoded to an 8-bit RGB PNG, so read_png8 can compare it with the PNG
  // preview.
  ASSERT_EQ(std::system(("ffmpeg -loglevel error -i '" + mp4 + "' -frames:v 1 -pix_fmt rgb24 '" +
                         first + "'").c_str()),
            0);
  int w = 0;
  int h = 0;
  const std::vector<unsigned char> got = read_png8(first, &w, &h);
  // w and h are overwritten and not checked; the equal sizes of the two vectors stand for equal
  // pictures.
  const std::vector<unsigned char> want = read_png8(out_.file("seq/preview_00001.png"), &w, &h);
  ASSERT_EQ(got.size(), want.size());
  double sum = 0.0;
  for (size_t i = 0; i < got.size(); ++i) sum += std::abs(int(got[i]) - int(want[i]));
  // A mean absolute difference below 8 per sample allows for the lossy coding.
  EXPECT_LT(sum / got.size(), 8.0);
}

// ------------------------------------------------------------ backward flow, mask, cost

rux_flow_field read_flo_field(const std::string& path, std::vector<float>* interleaved) {
  rux_flow_field f;
  std::string error;
  // A read failure is only an EXPECT failure, so the callers check the size of the interleaved
  // vector before they use it.
  EXPECT_TRUE(rux_read_flo(path, &f, &error)) << error;
  interleaved->resize(f.u.size() * 2);
  for (size_t i = 0; i < f.u.size(); ++i) {
    (*interleaved)[2 * i] = f.u[i];
    (*interleaved)[2 * i + 1] = f.v[i];
  }
  return f;
}

// The grey mask PNG of a pair (empty, with a failure, if it is not 8-bit grey).
std::vector<unsigned char> read_mask(const std::string& path) {
  // Asks libpng for grey output and also keeps the file's own format, so a colour file converted
  // to grey fails the first check.
  int w = 0;
  int h = 0;
  png_uint_32 file_format = 0;
  std::vector<unsigned char> mask = read_png8(path, &w, &h, PNG_FORMAT_GRAY, &file_format);
  EXPECT_EQ(file_format, static_cast<png_uint_32>(PNG_FORMAT_GRAY)) << path;
  EXPECT_EQ(w * h, static_cast<int>(mask.size())) << path;
  return mask;
}

// The parameter is the --jobs value: "1" runs in one process, "2" uses worker processes.
class VideoTrustTest : public VideoTest, public ::testing::WithParamInterface<const char*> {};

// The backward flow is pmflow's on the swapped frames, the mask is
// pmflow::consistency of the two flows, the cost is the library's, and the
// forward flows are pmflow's whatever else is asked; in one process and
// shared by worker processes.
TEST_P(VideoTrustTest, BackwardMaskAndCostAgreeWithPmflowAndTheLibrary) {
  const std::string input = dir_->file("seq");
  // The vector is kept whole, because the same arguments are run again later and then changed one
  // value at a time.
  const std::vector<std::string> args = {"--format", "flo,backward,mask,cost", "--alpha", "0.02",
                                         "--beta", "0.75", "--jobs", GetParam(), input,
                                         "-o", out_.path()};
  const rux_command_result r = run_video(args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const size_t count = static_cast<size_t>(kW) * kH;
  pmflow::estimator est(kW, kH, 1);
  for (int pair = 1; pair <= kFrames - 1; ++pair) {
    SCOPED_TRACE("pair " + std::to_string(pair));
    char n[16];
    std::snprintf(n, sizeof n, "%05d", pair);
    const std::string base = out_.file("seq/");
    // Asking for the backward flow, mask and cost must leave the forward flow byte-identical to
    // pmflow's, and the backward file is pmflow's run on the swapped frames.
    EXPECT_TRUE(rux_read_file(base + "flow_" + n + ".flo") == reference(1, pair));
    EXPECT_TRUE(rux_read_file(base + "flow_bwd_" + n + ".flo") ==
                reference(1, pair, "seq", true));

    std::vector<float> fwd;
    std::vector<float> bwd;
    read_flo_field(base + "flow_" + n + ".flo", &fwd);
    read_flo_field(base + "flow_bwd_" + n + ".flo", &bwd);
    ASSERT_EQ(fwd.size(), count * 2);
    ASSERT_EQ(bwd.size(), count * 2);
    std::vector<std::uint8_t> want(count);
    // Built from the two flows read back, with the same alpha and beta as on the command line, so
    // the mask must follow from the files alone.
    pmflow::consistency(fwd.data(), bwd.data(), kW, kH, want.data(), nullptr, 0.02, 0.75);
    const std::vector<unsigned char> mask = read_mask(base + "mask_" + n + ".png");
    ASSERT_EQ(mask.size(), count);
    EXPECT_TRUE(std::equal(mask.begin(), mask.end(), want.begin()));
    // Only the three levels 0, 128 and 255 may appear in a mask.
    for (unsigned char m : mask) ASSERT_TRUE(m == 0 || m == 128 || m == 255) << int(m);

    // cost_NNNNN.npy: (H, W) float32, the bytes of compute_with_cost on the
    // same frames (NaN included).
    const std::vector<unsigned char> npy = rux_read_file(base + "cost_" + n + ".npy");
    ASSERT_GT(npy.size(), 10u);
    // Same npy layout as above; a (48, 64) float32 array takes 3072 * 4 = 12288 bytes after the
    // header.
    const size_t header = 10 + (npy[8] | (npy[9] << 8));
    const std::string text(npy.begin() + 10, npy.begin() + static_cast<long>(header));
    EXPECT_NE(text.find("'shape': (48, 64)"), std::string::npos) << text;
    ASSERT_EQ(npy.size(), header + count * 4);
    // Pair p runs from frame_p to frame_(p+1), which are sequence_frame(p - 1) and
    // sequence_frame(p).
    const std::vector<unsigned char> f1 = sequence_frame(pair - 1, kW, kH);
    const std::vector<unsigned char> f2 = sequence_frame(pair, kW, kH);
    std::vector<float> flow(count * 2);
    std::vector<float> cost(count);
    est.compute_with_cost(pmflow::rgb(f1.data(), kW, kH), pmflow::rgb(f2.data(), kW, kH),
                          flow.data(), cost.data());
    // memcmp compares bit patterns, so NaN costs match where == on floats would not.
    EXPECT_EQ(std::memcmp(npy.data() + header, cost.data(), count * 4), 0);
    EXPECT_EQ(std::memcmp(flow.data(), fwd.data(), count * 8), 0);
  }

  // A pair with one of its files missing is computed again, to the same bytes.
  const std::string mask3 = out_.file("seq/mask_00003.png");
  const std::vector<unsigned char> mask_before = rux_read_file(mask3);
  ASSERT_EQ(std::remove(mask3.c_str()), 0);
  // With .done also removed the folder counts as unfinished, and the rerun redoes only pair 3,
  // whose mask is missing; that is why the output says "1 flows".
  ASSERT_EQ(std::remove(out_.file("seq/.done").c_str()), 0);
  rux_command_result again = run_video(args);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("1 flows"), std::string::npos) << again.out;
  EXPECT_TRUE(rux_read_file(mask3) == mask_before);

  // Another alpha or beta is refused against ".done", and against ".params".
  for (const char* changed : {"--alpha", "--beta"}) {
    std::vector<std::string> other = args;
    *std::find(other.begin(), other.end(), std::string(changed) == "--alpha" ? "0.02" : "0.75") =
        "0.03";
    again = run_video(other);
    EXPECT_EQ(again.status, 1) << changed;
    EXPECT_NE(again.err.find("other parameters"), std::string::npos) << again.err;
    // changed + 2 skips the leading "--", so the message must name "alpha" or "beta".
    EXPECT_NE(again.err.find(changed + 2), std::string::npos) << again.err;
  }
  // .done is removed, so only .params is left to hold the earlier alpha.
  ASSERT_EQ(std::remove(out_.file("seq/.done").c_str()), 0);
  std::vector<std::string> other = args;
  *std::find(other.begin(), other.end(), std::string("0.02")) = "0.01";
  again = run_video(other);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("a run with other parameters"), std::string::npos) << again.err;
}

// Test names become jobs_1 and jobs_2.
INSTANTIATE_TEST_SUITE_P(Jobs, VideoTrustTest, ::testing::Values("1", "2"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return std::string("jobs_") + i.param;
                         });

// A pure translation by (3, 0) pixels per frame: the interior is consistent,
// the three right-hand columns (x + 3 beyond the last column) leave the
// frame; the backward flow alone gives only its files.
TEST_F(VideoTest, MaskOfATranslationFlagsTheBandThatLeavesTheFrame) {
  // A folder of three frames with no layer, which the command names "shift".
  const std::string folder = out_.file("in/shift");
  fs::create_directories(folder);
  for (int i = 0; i < 3; ++i) {
    rux_sample_options o;
    o.w = kW;
    o.h = kH;
    o.with_layer = false;
    // The background is at offsets 0, 3 and 6 in the three frames, so each pair moves by 3 pixels.
    o.background = {3.0f * i, 0.0f};
    const std::vector<unsigned char> f = rux_make_sample_pair(o).frame2;
    char name[64];
    std::snprintf(name, sizeof name, "/frame_%05d.png", i + 1);
    ASSERT_TRUE(yv_png_save((folder + name).c_str(), f.data(), kH, kW, 3));
  }
  // Only the mask is asked for. The listing below shows that neither flow is kept, though the mask
  // needs both.
  rux_command_result r =
      run_video({"--format", "mask", "--jobs", "1", folder, "-o", out_.file("mask")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Besides the two masks, the folder holds the four record files .done, .input, .journal and
  // .params.
  EXPECT_EQ(rux_list_dir(out_.file("mask/shift")),
            (std::vector<std::string>{".done", ".input", ".journal", ".params", "mask_00001.png",
                                      "mask_00002.png"}));
  for (const char* n : {"00001", "00002"}) {
    SCOPED_TRACE(n);
    const std::vector<unsigned char> mask = read_mask(out_.file("mask/shift/mask_") + n + ".png");
    ASSERT_EQ(mask.size(), static_cast<size_t>(kW) * kH);
    int interior = 0;
    int interior_consistent = 0;
    int band = 0;
    int band_leaving = 0;
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        const unsigned char m = mask[static_cast<size_t>(y) * kW + x];
        // The band is x = 61, 62 and 63: 3 * 48 = 144 pixels, of which at least 144 * 9 / 10 = 129
        // must be 128.
        if (x >= kW - 3) {
          EXPECT_TRUE(m == 128 || m == 0) << x << "," << y << ": " << int(m);
          ++band;
          band_leaving += m == 128 ? 1 : 0;
        } else if (x >= 4 && x < kW - 8 && y >= 4 && y < kH - 4) {
          ++interior;
          interior_consistent += m == 255 ? 1 : 0;
        }
      }
    }
    EXPECT_GE(interior_consistent, interior * 95 / 100);
    EXPECT_GE(band_leaving, band * 9 / 10);
  }
  // Only the backward flow is asked for, so only the backward files and the records appear.
  r = run_video({"--format", "backward", "--jobs", "1", folder, "-o", out_.file("bwd")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(rux_list_dir(out_.file("bwd/shift")),
            (std::vector<std::string>{".done", ".input", ".journal", ".params",
                                      "flow_bwd_00001.flo", "flow_bwd_00002.flo"}));
}

// pmflow_video's worker threads sleep when idle unless the user chose how
// they wait: the OpenMP runtime's settings as it shows them (libgomp: a
// spin count of 0 is a passive wait) after a start without arguments.
TEST(VideoWait, PassiveUnlessTheUserChose) {
  struct wait_case {
    // RUX_UNSET_ENV removes the variable in the child; null selects that.
    const char* policy;      // OMP_WAIT_POLICY, null: unset
    const char* spin;        // GOMP_SPINCOUNT, null: unset
    const char* shown_spin;  // GOMP_SPINCOUNT in the runtime's last showing
    // The runtime shows its settings a second time only when the program started itself again.
    int shown;               // showings: 2 when the program started again
  };
  // With neither variable set, the runtime is shown twice and ends with a spin count of 0. With
  // OMP_WAIT_POLICY=active, or with the user's own GOMP_SPINCOUNT, it is shown once and the user's
  // choice is kept.
  const wait_case cases[] = {
      {nullptr, nullptr, "0", 2},
      {"active", nullptr, "30000000000", 1},
      {nullptr, "20000", "20000", 1},
  };
  for (const wait_case& c : cases) {
    // Run with no arguments it only prints its usage (status 2), but OMP_DISPLAY_ENV=verbose still
    // makes the runtime print its settings on standard error.
    const rux_command_result r = rux_run_command(
        {PMFLOW_VIDEO_BIN},
        rux_pmflow_env({{"OMP_DISPLAY_ENV", "verbose"},
                        {"OMP_WAIT_POLICY", c.policy ? c.policy : RUX_UNSET_ENV},
                        {"GOMP_SPINCOUNT", c.spin ? c.spin : RUX_UNSET_ENV}}));
    EXPECT_EQ(2, r.status) << r.err;  // the usage
    const rux_openmp_display shown = rux_read_openmp_display(r.err, "GOMP_SPINCOUNT");
    // GTEST_SKIP ends the whole test, so the cases after a runtime without GOMP_SPINCOUNT in its
    // display are not run.
    if (shown.value.empty()) GTEST_SKIP() << "the OpenMP runtime is not GCC's: " << r.err;
    EXPECT_EQ(c.shown_spin, shown.value) << (c.policy ? c.policy : "") << (c.spin ? c.spin : "");
    EXPECT_EQ(c.shown, shown.shown) << r.err;
  }
}

TEST(VideoNames, NaturalOrderNamesAndCollisions) {
  // Digit runs compare by their value, so 2 comes before 10. frame_010b.png sorts after
  // frame_10.png and before frame_11.png, and g.png after every name that starts with "f".
  const char* ordered[] = {"frame_1.png", "frame_2.png", "frame_10.png", "frame_010b.png",
                           "frame_11.png", "g.png"};
  // Each neighbour is checked both ways, so the order is strict along the list.
  for (size_t i = 0; i + 1 < sizeof ordered / sizeof ordered[0]; ++i) {
    EXPECT_TRUE(pmflow::video::natural_less(ordered[i], ordered[i + 1])) << ordered[i];
    EXPECT_FALSE(pmflow::video::natural_less(ordered[i + 1], ordered[i])) << ordered[i];
  }
  // A video is named by its stem; a pattern by the folder that holds it.
  EXPECT_EQ(pmflow::video::output_name("a/b/clip.mkv"), "clip");
  EXPECT_EQ(pmflow::video::output_name("a/b/frames/%05d.png"), "frames");

  // An existing file or folder wins over a pattern.
  rux_temp_dir d;
  // These names hold '%', and they exist on disk.
  ASSERT_TRUE(rux_write_text_file(d.file("100% done.mkv"), "x"));
  fs::create_directories(d.file("shots/frames 50%"));
  EXPECT_EQ(pmflow::video::output_name(d.file("100% done.mkv")), "100% done");
  EXPECT_EQ(pmflow::video::output_name(d.file("shots/frames 50%")), "frames 50%");
  // This path does not exist, so it is read as a pattern and named after its folder.
  EXPECT_EQ(pmflow::video::output_name(d.file("shots/%05d.png")), "shots");

  // List lines: relative to the list's folder, surrounding white space
  // trimmed, otherwise literal (no quotes, ~ or $VAR); absolute ones kept.
  fs::create_directories(d.file("lists"));
  // The list holds a comment line, a blank line, padding of spaces, a tab and a CR, an indented
  // comment, and lines with ~, $HOME and quotes that must stay literal, plus one absolute path.
  ASSERT_TRUE(rux_write_text_file(d.file("lists/list.txt"),
                                  "# videos\nx/one.mp4\n\n  y/two.mkv \t\r\n\t# indented comment\n"
                                  "~/a.mkv\n$HOME/b.mkv\n'c d.mkv'\n/abs/e.mkv\n"));
  std::vector<std::string> inputs;
  std::string error;
  // "@" marks a list. Its lines are put in place of the list, ahead of the arguments that follow
  // it.
  ASSERT_TRUE(pmflow::video::expand_inputs({"@" + d.file("lists/list.txt"), "three.avi"}, &inputs,
                                           &error))
      << error;
  const std::string base = d.file("lists/");
  EXPECT_EQ(inputs, (std::vector<std::string>{base + "x/one.mp4", base + "y/two.mkv",
                                              base + "~/a.mkv", base + "$HOME/b.mkv",
                                              base + "'c d.mkv'", "/abs/e.mkv", "three.avi"}));
  // Both inputs would get the output folder "clip", so they are refused, and the message names
  // both.
  EXPECT_FALSE(pmflow::video::expand_inputs({"a/clip.mkv", "b/clip.mp4"}, &inputs, &error));
  EXPECT_NE(error.find("a/clip.mkv"), std::string::npos) << error;
  EXPECT_NE(error.find("b/clip.mp4"), std::string::npos) << error;
  // A list file that does not exist is an error.
  EXPECT_FALSE(pmflow::video::expand_inputs({"@" + d.file("missing.txt")}, &inputs, &error));
}

// ------------------------------------------------------------ progress

// Runs pmflow_video with standard error (and output) on a pseudo-terminal;
// what the terminal received, and the exit status in *status.
std::string run_video_on_terminal(const std::vector<std::string>& args, int* status) {
  std::vector<std::string> argv = {PMFLOW_VIDEO_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> c_argv;
  // The pointers point into argv's strings, which stay alive and unchanged until execv, and are
  // not used after the fork in the parent.
  for (std::string& a : argv) c_argv.push_back(a.data());
  c_argv.push_back(nullptr);
  const rux_env env = rux_pmflow_env();
  int master = -1;
  // forkpty gives the child a new pseudo-terminal as its standard input, output and error, and
  // gives the parent its master side.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return "forkpty failed";
  // The environment is changed only in the child, after the fork, so the test process keeps its
  // own.
  if (pid == 0) {
    for (const auto& [name, value] : env) {
      if (value == RUX_UNSET_ENV) {
        ::unsetenv(name.c_str());
      } else {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
    }
    ::execv(c_argv[0], c_argv.data());
    ::_exit(127);
  }
  std::string seen;
  char buf[4096];
  // Reads all the terminal received until the child's side is closed. EINTR is retried; any other
  // end stops the loop.
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      seen.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the program has closed the terminal
    }
  }
  ::close(master);
  // The master is closed before waiting, and the exit status is collected from the child.
  int wait_status = 0;
  ::waitpid(pid, &wait_status, 0);
  *status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return seen;
}

TEST_F(VideoTest, ProgressIsABarOnATerminalPlainLinesOtherwiseAndNothingWhenQuiet) {
  const std::string input = dir_->file("seq");
  // Five pairs, so the count reads "5/5".
  const std::string pairs = std::to_string(kFrames - 1) + "/" + std::to_string(kFrames - 1);

  int status = -1;
  const std::string tty = run_video_on_terminal({input, "-o", out_.file("tty")}, &status);
  EXPECT_EQ(status, 0) << tty;
  // Redrawn in place: a carriage return before the input's place in the
  // run, a full bar at the end, pairs/s and the time left.
  const std::string full = "[" + std::string(30, '#') + "] " + pairs + " pairs";
  // The carriage return before "[1/1]" shows the line is redrawn in place and not printed again.
  EXPECT_NE(tty.find("\r[1/1] " + input + " ["), std::string::npos) << tty;
  EXPECT_NE(tty.find(full), std::string::npos) << tty;
  EXPECT_NE(tty.find("pairs/s, 0 s left"), std::string::npos) << tty;
  EXPECT_NE(tty.find(std::to_string(kFrames - 1) + " flows"), std::string::npos) << tty;

  // rux_run_command captures the output without a terminal, so progress comes as plain lines.
  const rux_command_result plain = run_video({input, "-o", out_.file("plain")});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err.find('\r'), std::string::npos) << plain.err;
  EXPECT_NE(plain.err.find("pmflow_video: [1/1] " + input + ": " + pairs + " pairs, "),
            std::string::npos)
      << plain.err;

  // With --quiet, neither the bar nor the "pairs/s," progress text appears on the terminal.
  const std::string quiet = run_video_on_terminal({"--quiet", input, "-o", out_.file("quiet")},
                                                  &status);
  EXPECT_EQ(status, 0) << quiet;
  EXPECT_EQ(quiet.find("pairs/s,"), std::string::npos) << quiet;
  EXPECT_EQ(quiet.find('['), std::string::npos) << quiet;
  // The closing line is on standard output, kept with --quiet.
  EXPECT_NE(quiet.find("flow pairs/s"), std::string::npos) << quiet;
}

// ------------------------------------------------------------ command line

// A wrong command line, wherever the mistake is on it: status 2, a message
// naming the option, the usage, and nothing written.
TEST_F(VideoTest, ACommandLineMistakeIsAUsageError) {
  const std::string input = dir_->file("seq");
  const std::string out = out_.file("out");
  // Mistakes at the end of the line (an option missing its value), bad values, an unknown option
  // and a missing -o, each with its message.
  const struct {
    std::vector<std::string> args;
    std::string expect;
  } cases[] = {
      {{input, "-o", out, "--threads"}, "pmflow_video: --threads needs a value"},
      {{input, "-o", out, "--jobs"}, "pmflow_video: --jobs needs a value"},
      {{input, "-o", out, "--estimators"}, "pmflow_video: --estimators needs a value"},
      {{input, "-o", out, "--shard"}, "pmflow_video: --shard needs a value"},
      {{input, "-o", out, "--step"}, "pmflow_video: --step needs a value"},
      {{input, "-o"}, "pmflow_video: -o needs a value"},
      {{"--jobs", "x", input, "-o", out}, "pmflow_video: bad value for --jobs: x"},
      {{"--step", "0", input, "-o", out}, "pmflow_video: bad value for --step: 0"},
      {{"--colour", input, "-o", out}, "pmflow_video: unknown option --colour"},
      {{input}, "usage: pmflow_video"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += " " + a;
    SCOPED_TRACE("pmflow_video" + line);
    const rux_command_result r = run_video(c.args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(c.expect), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage: pmflow_video [options] INPUT... -o OUT_DIR"), std::string::npos)
        << r.err;
    // The output folder must not exist after any of these refusals.
    EXPECT_FALSE(fs::exists(out)) << "something was written";
  }
  // A PMFLOW_SIMD that names no path of this CPU, as pmflow refuses it.
  const rux_command_result r = rux_run_command({PMFLOW_VIDEO_BIN, input, "-o", out},
                                               rux_pmflow_env({{"PMFLOW_SIMD", "bogus"}}));
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("pmflow_video: PMFLOW_SIMD=bogus is not a code path this CPU runs"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(out)) << "something was written";
}

// ------------------------------------------------------------ resume and markers

struct kill_case {
  // name gives the test's name, signal is the one sent to the command, and jobs is empty for the
  // default.
  const char* name;
  int signal;
  const char* jobs;  // as input_case::jobs
  bool seed_previous = false;  // --seed-previous: each pair seeded with the one before
};

class VideoResumeTest : public VideoTest, public ::testing::WithParamInterface<kill_case> {};

TEST_P(VideoResumeTest, StoppedPartWayThenRerunGivesTheSameFiles) {
  const kill_case& c = GetParam();
  // Frames large enough that the run is still going when the first pair
  // appears.
  const std::string seq = out_.file("long");
  // Ten frames of 160 x 120 give nine pairs, each slower than the 64 x 48 ones.
  write_sequence(seq, 10, 160, 120);
  std::vector<std::string> args = {"--format", "flo,kitti", seq};
  if (c.seed_previous) args.insert(args.begin(), "--seed-previous");
  // With --jobs given, --threads takes the same number; the default case uses 2 threads.
  if (*c.jobs != '\0') {
    args.insert(args.begin(), {"--jobs", c.jobs, "--threads", c.jobs});
  } else {
    args.insert(args.begin(), {"--threads", "2"});
  }
  // A run left to finish gives the bytes every stopped and resumed run must end with.
  std::vector<std::string> whole = {PMFLOW_VIDEO_BIN};
  whole.insert(whole.end(), args.begin(), args.end());
  whole.insert(whole.end(), {"-o", out_.file("whole")});
  ASSERT_EQ(rux_run_command(whole, rux_pmflow_env()).status, 0);

  std::vector<std::string> cut = {PMFLOW_VIDEO_BIN};
  cut.insert(cut.end(), args.begin(), args.end());
  cut.insert(cut.end(), {"-o", out_.file("cut")});
  const std::string dir = out_.file("cut/long");
  {
    // Starts the command without waiting, so it can be signalled while it runs.
    rux_running_command run(cut, rux_command_options{rux_pmflow_env(), "", false, 120.0});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits up to 60 s, polling every 2 ms, for pair 2 to appear, so the signal comes part-way
    // through the run.
    while (!rux_file_exists(dir + "/flow_00002.flo") && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // To the command alone: it passes SIGINT on to its workers.
    if (c.signal == SIGINT) {
      ::kill(run.pid(), SIGINT);
    } else {
      ::kill(run.pid(), SIGKILL);
    }
    // finish collects the stopped process's status and output.
    const rux_command_result r = run.finish();
    // A .done file would mean the run finished before the signal, and then nothing about resuming
    // is tested.
    ASSERT_FALSE(rux_file_exists(dir + "/.done")) << "the run ended before it was stopped";
    if (c.signal == SIGINT) {
      // 130 is 128 + 2, the usual status for an exit on SIGINT.
      EXPECT_EQ(r.status, 130) << r.out << r.err;
      EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("stopped before pair"), std::string::npos) << r.err;
      // An interrupted run removes its temporary files; only the SIGINT case checks this.
      for (const std::string& name : rux_list_dir(dir)) {
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name << " left behind";
      }
    } else {
      EXPECT_EQ(r.signal, SIGKILL);
    }
  }
  // Workers of a killed parent finish their pair and see no reader; wait
  // until nothing changes in the folder before re-running.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The same command line, on the same output folder, must complete what was left.
  const rux_command_result again = rux_run_command(cut, rux_pmflow_env());
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  const std::vector<std::string> names = rux_list_dir(out_.file("whole/long"));
  // The resumed folder must hold the same names, the records included, and the same bytes as the
  // run that was never stopped.
  EXPECT_EQ(rux_list_dir(dir), names);
  for (const std::string& name : names) {
    EXPECT_TRUE(rux_read_file(dir + "/" + name) == rux_read_file(out_.file("whole/long/" + name)))
        << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, VideoResumeTest,
    ::testing::Values(kill_case{"sigkill_one_job", SIGKILL, "1"},
                      kill_case{"sigkill_two_jobs", SIGKILL, "2"},
                      kill_case{"sigint_one_job", SIGINT, "1"},
                      kill_case{"sigint_two_jobs", SIGINT, "2"},
                      kill_case{"sigkill_default", SIGKILL, ""},
                      kill_case{"sigint_default", SIGINT, ""},
                      kill_case{"sigkill_seed_previous", SIGKILL, "", true},
                      kill_case{"sigint_seed_previous", SIGINT, "", true}),
    [](const ::testing::TestParamInfo<kill_case>& i) { return std::string(i.param.name); });

TEST_F(VideoTest, ParameterChangeAgainstAMarkerIsRefused) {
  const std::string input = dir_->file("seq");
  // A complete folder is made first, with the default parameters.
  ASSERT_EQ(run_video({"--jobs", "1", input, "-o", out_.path()}).status, 0);
  const std::vector<unsigned char> before = rux_read_file(out_.file("seq/flow_00001.flo"));
  // The same command skips the complete folder.
  rux_command_result r = run_video({"--jobs", "1", input, "-o", out_.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("complete already"), std::string::npos) << r.err;
  // Each change of parameters is refused with status 1: the step, the formats, the size, the
  // preset and seeding.
  for (const std::vector<std::string>& change :
       {std::vector<std::string>{"--step", "2"}, std::vector<std::string>{"--format", "flo,npy"},
        std::vector<std::string>{"--resize", "32x24"},
        std::vector<std::string>{"--preset", "accurate"},
        std::vector<std::string>{"--seed-previous"}}) {
    std::vector<std::string> args = change;
    args.insert(args.end(), {input, "-o", out_.path()});
    r = run_video(args);
    EXPECT_EQ(r.status, 1) << change[0];
    EXPECT_NE(r.err.find("other parameters"), std::string::npos) << r.err;
  }
  // The refusals left the earlier flow unchanged and wrote no npy file.
  EXPECT_TRUE(rux_read_file(out_.file("seq/flow_00001.flo")) == before);
  EXPECT_FALSE(rux_file_exists(out_.file("seq/flow_00001.npy")));
  // A started, unfinished run's parameters are kept as well.
  ASSERT_EQ(std::remove(out_.file("seq/.done").c_str()), 0);
  r = run_video({"--step", "2", input, "-o", out_.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("other parameters"), std::string::npos) << r.err;
}

// ------------------------------------------------------------ bad inputs

struct bad_case {
  const char* name;
  // Two parts that must both appear in the message, such as the file's name and the frame.
  const char* expect1;  // both in the message
  const char* expect2;
};

class VideoBadInputTest : public VideoTest, public ::testing::WithParamInterface<bad_case> {
 protected:
  // Makes the bad input of case `name`; returns its path ("" to skip).
  std::string make(const std::string& name) {
    const std::string seq = dir_->file("seq");
    // Only the video cases need ffmpeg, and they give "" when it is missing, so the test skips.
    if (name == "truncated_video" || name == "one_frame_video") {
      if (!have_ffmpeg()) return "";
      if (name == "one_frame_video") {
        const std::string v = out_.file("single.mkv");
        EXPECT_TRUE(encode_video(seq, v, 1));
        return v;
      }
      // Keeps the first 60% of the clip's bytes, so decoding fails part-way through the video.
      std::vector<unsigned char> bytes = rux_read_file(video());
      bytes.resize(bytes.size() * 6 / 10);
      EXPECT_TRUE(rux_write_bytes(out_.file("cut.mkv"), bytes));
      return out_.file("cut.mkv");
    }
    if (name == "not_a_video") {
      EXPECT_TRUE(rux_write_text_file(out_.file("notes.mp4"), "these are not frames\n"));
      return out_.file("notes.mp4");
    }
    // The other cases start from a folder of four good frames.
    const std::string folder = out_.file("frames");
    fs::create_directories(folder);
    for (int i = 1; i <= 4; ++i) {
      char n[32];
      std::snprintf(n, sizeof n, "/frame_%05d.png", i);
      fs::copy_file(seq + n, folder + n);
    }
    if (name == "corrupt_frame") {
      // Halving frame 3's file leaves a PNG that cannot be read, and the message must name frame
      // 3.
      std::vector<unsigned char> bytes = rux_read_file(folder + "/frame_00003.png");
      bytes.resize(bytes.size() / 2);
      EXPECT_TRUE(rux_write_bytes(folder + "/frame_00003.png", bytes));
    } else if (name == "frame_sizes_differ") {
      // Frame 3 is replaced with a 32 x 24 picture among 64 x 48 ones.
      const std::vector<unsigned char> small = sequence_frame(2, 32, 24);
      EXPECT_TRUE(yv_png_save((folder + "/frame_00003.png").c_str(), small.data(), 24, 32, 3));
    }
    // Also the input of unwritable_output, whose fault is in the output path and not in the
    // frames.
    return folder;
  }
};

TEST_P(VideoBadInputTest, ReportedWithFileAndFrameWhileOtherInputsGoOn) {
  const bad_case& c = GetParam();
  const std::string bad = make(c.name);
  if (bad.empty()) GTEST_SKIP() << "no ffmpeg command";
  std::string out = out_.file("out");
  if (std::string(c.name) == "unwritable_output") {
    // A folder cannot be made under a regular file, whoever runs the test.
    ASSERT_TRUE(rux_write_text_file(out_.file("blocker"), "x"));
    out = out_.file("blocker/out");
  }
  // The bad input comes first, so the good one after it shows that the run goes on after a
  // failure.
  const rux_command_result r = run_video({bad, dir_->file("seq"), "-o", out});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find(c.expect1), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(c.expect2), std::string::npos) << r.err;
  // The run ends with a summary that counts the failed inputs.
  EXPECT_NE(r.err.find("inputs failed"), std::string::npos) << r.err;
  // With an unwritable output even the good input cannot complete, so the summary check is
  // skipped.
  if (std::string(c.name) != "unwritable_output") {
    // The good input after the bad one is complete.
    EXPECT_TRUE(rux_file_exists(out + "/seq/.done")) << r.err;
    EXPECT_NE(r.out.find("1 of 2 videos complete"), std::string::npos) << r.out;
  }
  if (std::string(c.name) == "not_a_video") {
    EXPECT_FALSE(fs::exists(out + "/notes")) << "a folder for an input that cannot be opened";
  }
  // The library says the same without throwing.
  const pmflow::video::result lib = pmflow::video::extract(bad, out, pmflow::video::options());
  EXPECT_FALSE(lib.ok);
  EXPECT_NE(lib.error.find(c.expect1), std::string::npos) << lib.error;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VideoBadInputTest,
    ::testing::Values(bad_case{"truncated_video", "cut.mkv", "frame "},
                      bad_case{"not_a_video", "notes.mp4", "cannot open"},
                      bad_case{"corrupt_frame", "frame_00003.png", "(frame 3)"},
                      bad_case{"frame_sizes_differ", "frame_00003.png", "is 32 x 24"},
                      bad_case{"one_frame_video", "single.mkv", "1 frame: no pairs"},
                      bad_case{"unwritable_output", "blocker/out", "cannot create"}),
    [](const ::testing::TestParamInfo<bad_case>& i) { return std::string(i.param.name); });

// ------------------------------------------------------------ what a folder was made from

// Every file under a folder (hidden ones included) and its bytes.
std::map<std::string, std::vector<unsigned char>> snapshot(const std::string& dir) {
  // The error_code overload does not throw, so a missing folder gives an empty map. Folders map to
  // an empty vector, so an added or removed folder also changes the snapshot.
  std::map<std::string, std::vector<unsigned char>> files;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    files[rel] = e.is_regular_file() ? rux_read_file(e.path().string()) : std::vector<unsigned char>();
  }
  return files;
}

// A 10 x 10 .flo of zeros: a flow file of the right name and the wrong source.
void write_small_flo(const std::string& path) {
  // 10 * 10 vectors make a .flo of 12 + 8 * 100 = 812 bytes, the size quoted in the
  // replaced_flo_complete message.
  const std::vector<float> zeros(10 * 10 * 2, 0.0f);
  pmflow::video::write_flo(path, zeros.data(), 10, 10);
}

struct record_case {
  const char* name;
  // Part of the refusal message; the test also checks that the message names the folder.
  const char* expect;  // in the refusal message, with the folder's path
};

class VideoRecordTest : public VideoTest, public ::testing::WithParamInterface<record_case> {
 protected:
  // Input a: the sequence; input b: the same frames in reverse order, in
  // a folder of the same name.
  void SetUp() override {
    // Both inputs are folders named seq, so both map to the one output folder out/seq.
    for (const char* side : {"a", "b"}) fs::create_directories(out_.file(std::string(side) + "/seq"));
    for (int i = 1; i <= kFrames; ++i) {
      char from[64];
      char to[64];
      std::snprintf(from, sizeof from, "/frame_%05d.png", i);
      std::snprintf(to, sizeof to, "/frame_%05d.png", kFrames + 1 - i);
      fs::copy_file(dir_->file("seq") + from, out_.file("a/seq") + from);
      // Frame i of a becomes frame kFrames + 1 - i of b: the same pictures, with the order
      // reversed.
      fs::copy_file(dir_->file("seq") + from, out_.file("b/seq") + to);
    }
  }
  rux_command_result run(const std::string& side) {
    // Both sides write into the same output folder.
    return run_video({"--jobs", "1", out_.file(side + "/seq"), "-o", out_.file("out")});
  }
  // The first two pairs of input a, then a stop: a folder part-way.
  void part_way() {
    pmflow::video::options o;
    // The progress callback sets the stop flag once two pairs are done, and extract, given the
    // same flag, returns stopped. Pair 3 may or may not exist, so the foreign file goes at pair 4.
    std::atomic<bool> stop{false};
    const pmflow::video::result r = pmflow::video::extract(
        out_.file("a/seq"), out_.file("out"), o,
        [&](long done, long) {
          if (done >= 2) stop = true;
        },
        &stop);
    ASSERT_TRUE(r.stopped) << r.error;
    ASSERT_TRUE(rux_file_exists(out_.file("out/seq/flow_00002.flo")));
    ASSERT_FALSE(rux_file_exists(out_.file("out/seq/flow_00004.flo")));
  }
};

// A file with an output's name counts only when a run of that folder, on
// that input, wrote it; anything else is refused and the folder is left
// as it is.
TEST_P(VideoRecordTest, FilesNotWrittenByARunOfTheFolderAreRefused) {
  const std::string c = GetParam().name;
  const std::string folder = out_.file("out/seq");
  std::string input_side = "a";
  // Each case prepares the folder, then the run of input_side must refuse it.
  if (c == "foreign_flo_part_way") {
    part_way();
    write_small_flo(folder + "/flow_00004.flo");
  } else if (c == "foreign_flo_fresh_folder") {
    fs::create_directories(folder);
    write_small_flo(folder + "/flow_00004.flo");
  } else if (c == "replaced_flo_complete") {
    ASSERT_EQ(run("a").status, 0);
    // Overwrites pair 2 of a complete folder with a small file of the same name.
    write_small_flo(folder + "/flow_00002.flo");
  } else if (c == "other_input_part_way") {
    part_way();
    // The folder was started from a, and b now asks to continue it.
    input_side = "b";
  } else if (c == "other_input_complete") {
    ASSERT_EQ(run("a").status, 0);
    input_side = "b";
  } else if (c == "input_changed_since") {
    ASSERT_EQ(run("a").status, 0);
    const std::vector<unsigned char> f = sequence_frame(0, kW, kH);
    // Frame 3 of input a now holds frame 1's picture, so the input differs from the one the folder
    // was made from.
    ASSERT_TRUE(yv_png_save(out_.file("a/seq/frame_00003.png").c_str(), f.data(), kH, kW, 3));
  } else if (c == "earlier_version_complete") {
    ASSERT_EQ(run("a").status, 0);
    // Without .input and .journal the folder looks like one made by an earlier version of the
    // tool.
    ASSERT_EQ(std::remove((folder + "/.input").c_str()), 0);
    ASSERT_EQ(std::remove((folder + "/.journal").c_str()), 0);
  } else {
    FAIL() << c;
  }
  // Taken after the case's setup, so the refusals must leave this exact state.
  const auto before = snapshot(out_.file("out"));
  const rux_command_result r = run(input_side);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find(folder), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(GetParam().expect), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("nothing in the folder is changed"), std::string::npos) << r.err;
  // A refused folder must not be reported as complete.
  EXPECT_EQ(r.err.find("complete already"), std::string::npos) << r.err;
  EXPECT_TRUE(snapshot(out_.file("out")) == before) << "the folder was changed";
  // The library says the same.
  const pmflow::video::result lib = pmflow::video::extract(
      out_.file(input_side + "/seq"), out_.file("out"), pmflow::video::options());
  EXPECT_FALSE(lib.ok);
  EXPECT_NE(lib.error.find(GetParam().expect), std::string::npos) << lib.error;
  // The library's refusal also leaves the folder untouched.
  EXPECT_TRUE(snapshot(out_.file("out")) == before) << "the folder was changed";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VideoRecordTest,
    ::testing::Values(
        record_case{"foreign_flo_part_way", "flow_00004.flo was not written by a run of this folder"},
        record_case{"foreign_flo_fresh_folder",
                    "flow_00004.flo was not written by a run of this folder"},
        record_case{"replaced_flo_complete", "flow_00002.flo is 812 bytes, the run that wrote it"},
        record_case{"other_input_part_way", "made from another input"},
        record_case{"other_input_complete", "made from another input"},
        record_case{"input_changed_since", "made from another input (recorded \"fingerprint"},
        record_case{"earlier_version_complete", "made by an earlier pmflow_video"}),
    [](const ::testing::TestParamInfo<record_case>& i) { return std::string(i.param.name); });

// A file removed from a complete folder is noticed and computed again, to
// the same bytes, with one process or several; the records end as they
// were.
TEST_F(VideoTest, AFileRemovedFromACompleteFolderIsComputedAgain) {
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(std::string("jobs ") + jobs);
    const std::string out = out_.file(std::string("jobs") + jobs);
    // npy-video writes flows.npy, which holds every pair; it must end with the same bytes after
    // pair 3 is redone.
    const std::vector<std::string> args = {"--jobs", jobs, "--format", "flo,npy-video",
                                           dir_->file("seq"), "-o", out};
    ASSERT_EQ(run_video(args).status, 0);
    const auto before = snapshot(out);
    // Only one flow is removed; .done stays in place.
    ASSERT_EQ(std::remove((out + "/seq/flow_00003.flo").c_str()), 0);
    const rux_command_result r = run_video(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("complete already"), std::string::npos) << r.err;
    // Only the missing pair is computed again.
    EXPECT_NE(r.out.find(" 1 flows"), std::string::npos) << r.out;
    // Every file is compared, the records included, so the rerun must not rewrite them to other
    // bytes.
    EXPECT_TRUE(snapshot(out) == before);
    EXPECT_TRUE(rux_read_file(out + "/seq/flow_00003.flo") == reference(1, 3));
    // After the repair, a third run finds the folder complete.
    const rux_command_result skip = run_video(args);
    EXPECT_NE(skip.err.find("complete already"), std::string::npos) << skip.err;
  }
}

// ------------------------------------------------------------ output folders and inputs

struct overlap_case {
  const char* name;
  // The input's folder and the output parent are given relative to the test's own folder.
  const char* input;  // under the test folder; frames are at frames/clip and work/clip/clip
  const char* out;
  const char* expect;
};

class VideoOverlapTest : public VideoTest, public ::testing::WithParamInterface<overlap_case> {};

TEST_P(VideoOverlapTest, AnOutputFolderThatOverlapsAnInputIsRefused) {
  const overlap_case& c = GetParam();
  // Two frame folders, three frames each: frames/clip and work/clip/clip.
  for (const char* folder : {"frames/clip", "work/clip/clip"}) {
    fs::create_directories(out_.file(folder));
    for (int i = 1; i <= 3; ++i) {
      char n[32];
      std::snprintf(n, sizeof n, "/frame_%05d.png", i);
      fs::copy_file(dir_->file("seq") + n, out_.file(folder) + n);
    }
  }
  const auto before = snapshot(out_.path());
  // The output folder is OUT/<input name>. For "frames/clip" with -o frames that is frames/clip,
  // the input itself; with -o frames/clip/flows it lies inside the input; with -o work, for
  // work/clip/clip, it is work/clip, which holds the input.
  const rux_command_result r = run_video({out_.file(c.input), "-o", out_.file(c.out)});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.err.find(std::string("the output folder ") + c.expect + " the input"),
            std::string::npos)
      << r.err;
  // Nothing may be written, not even an empty folder.
  EXPECT_TRUE(snapshot(out_.path()) == before) << "something was written";
  const pmflow::video::result lib =
      pmflow::video::extract(out_.file(c.input), out_.file(c.out), pmflow::video::options());
  EXPECT_FALSE(lib.ok);
  EXPECT_NE(lib.error.find(c.expect), std::string::npos) << lib.error;
  EXPECT_TRUE(snapshot(out_.path()) == before) << "something was written";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VideoOverlapTest,
    ::testing::Values(overlap_case{"is_the_input", "frames/clip", "frames", "is"},
                      overlap_case{"is_the_input_by_another_path", "frames/clip",
                                   "work/../frames/./", "is"},
                      overlap_case{"is_the_pattern_folder", "frames/clip/frame_%05d.png", "frames",
                                   "is"},
                      overlap_case{"inside_the_input", "frames/clip", "frames/clip/flows",
                                   "lies inside"},
                      overlap_case{"holds_the_input", "work/clip/clip", "work", "holds"}),
    [](const ::testing::TestParamInfo<overlap_case>& i) { return std::string(i.param.name); });

// Another input's output folder inside this one is refused before anything
// starts.
TEST_F(VideoTest, AnOutputFolderInsideAnotherInputIsRefused) {
  const std::string a = out_.file("a");
  // A folder of two frames named "a", next to the good sequence.
  fs::create_directories(a);
  fs::copy_file(dir_->file("seq/frame_00001.png"), a + "/frame_00001.png");
  fs::copy_file(dir_->file("seq/frame_00002.png"), a + "/frame_00002.png");
  // The output parent a/flows lies inside input a, so seq's output a/flows/seq would too.
  const rux_command_result r = run_video({a, dir_->file("seq"), "-o", a + "/flows"});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("lies inside the input " + a), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(a + "/flows"));
}

// Hidden files and files named as this tool's outputs are never frames.
TEST_F(VideoTest, FrameFoldersSkipTheToolsOwnFileNamesAndHiddenFiles) {
  const std::string folder = out_.file("in/seq");
  fs::create_directories(folder);
  for (int i = 1; i <= kFrames; ++i) {
    char n[32];
    std::snprintf(n, sizeof n, "/frame_%05d.png", i);
    fs::copy_file(dir_->file("seq") + n, folder + n);
  }
  // Copies of a real frame under names this tool writes, and a hidden file, none of which may be
  // read as frames.
  for (const char* name : {"flow_00001.png", "preview_00001.png", "mask_00002.png",
                           "x_00001.jpg", "y_00001.jpg", ".hidden.png"}) {
    fs::copy_file(dir_->file("seq/frame_00001.png"), folder + "/" + name);
  }
  const rux_command_result r = run_video({"--jobs", "1", folder, "-o", out_.file("out")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Only the six frame_ files count: "6 frames, 5 flows".
  EXPECT_NE(r.out.find(std::to_string(kFrames) + " frames, " + std::to_string(kFrames - 1) +
                       " flows"),
            std::string::npos)
      << r.out;
  for (int i = 1; i < kFrames; ++i) {
    EXPECT_TRUE(rux_read_file(out_.file("out/seq/" + flo_name(i))) == reference(1, i)) << i;
  }
}

// ------------------------------------------------------------ names and lists

// A list's relative lines are relative to its folder, from any working
// folder; lines are trimmed.
TEST_F(VideoTest, ListLinesAreRelativeToTheListsFolder) {
  fs::create_directories(out_.file("lists"));
  // The line is tab-indented, space-padded and ends in CR, and "../frames/seq" must be taken from
  // the lists folder.
  ASSERT_TRUE(rux_write_text_file(out_.file("lists/inputs.txt"),
                                  "\t# the sequence\n  ../frames/seq  \r\n\n"));
  fs::create_directories(out_.file("frames"));
  fs::copy(dir_->file("seq"), out_.file("frames/seq"));
  // The command runs with / as its working folder, so the relative line can only be found through
  // the list's own folder.
  const rux_command_result r = rux_run_command(
      {"/bin/sh", "-c",
       "cd / && exec '" + std::string(PMFLOW_VIDEO_BIN) + "' --jobs 1 '@" +
           out_.file("lists/inputs.txt") + "' -o '" + out_.file("out") + "'"},
      rux_pmflow_env());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (int i = 1; i < kFrames; ++i) {
    EXPECT_TRUE(rux_read_file(out_.file("out/seq/" + flo_name(i))) == reference(1, i)) << i;
  }
}

// A file or folder whose name holds '%' is that file or folder, not a
// pattern.
TEST_F(VideoTest, AnExistingFileOrFolderWinsOverAPattern) {
  std::vector<std::string> args = {"--jobs", "1"};
  // Output folder names expected under out, one per input.
  std::vector<std::string> names = {"frames 50%"};
  fs::copy(dir_->file("seq"), out_.file("frames 50%"));
  args.push_back(out_.file("frames 50%"));
  if (have_ffmpeg()) {
    // "clip_%d" would be a valid pattern, but the file exists, so it is read as a video.
    for (const char* v : {"100% done", "clip_%d"}) {
      fs::copy_file(video(), out_.file(std::string(v) + ".mkv"));
      args.push_back(out_.file(std::string(v) + ".mkv"));
      names.push_back(v);
    }
  }
  args.insert(args.end(), {"-o", out_.file("out")});
  const rux_command_result r = run_video(args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const std::string& name : names) {
    for (int i = 1; i < kFrames; ++i) {
      EXPECT_TRUE(rux_read_file(out_.file("out/" + name + "/" + flo_name(i))) == reference(1, i))
          << name << " " << i;
    }
  }
}

// ------------------------------------------------------------ resources

// Threads that cannot start (too little address space for their stacks)
// end in a message naming the input, status 1, no abort; the folder is
// resumable and a normal run then completes with the same bytes.
TEST_F(VideoTest, ThreadsThatCannotStartAreReportedAndTheFolderResumes) {
  // Sanitized builds reserve much more address space, so the limits below do not apply to them.
  if (rux_sanitized_build()) GTEST_SKIP() << "the sanitizer needs more address space";
  const std::string input = dir_->file("seq");
  // Estimator threads are the command's own; with --jobs 1 the 128 threads
  // are the OpenMP runtime's, which ends the process itself when it cannot
  // start them: the command then still names the input.
  struct {
    const char* limit_kb;
    const char* options;
    const char* message;
  } cases[] = {{"1000000", "--threads 128", ": cannot start estimator thread"},
               {"3000000", "--estimators 1000", ": cannot start estimator thread"},
               {"1000000", "--jobs 1 --threads 128",
                ": stopped before its pairs were done: the process could not go on (see above)"}};
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string out = out_.file("out" + std::to_string(k++));
    const rux_command_result r = rux_run_command(
        {"/bin/sh", "-c",
         std::string("ulimit -s 8192 && ulimit -v ") + c.limit_kb + " && exec '" +
             PMFLOW_VIDEO_BIN + "' " + c.options + " '" + input + "' -o '" + out + "'"},
        rux_pmflow_env());
    // Status 1 and no signal: the failure is reported as a run failure, not an abort.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.signal, 0) << r.err;
    // No "terminate" text, so no exception escaped to std::terminate.
    EXPECT_EQ(r.err.find("terminate"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(input + c.message), std::string::npos) << r.err;
    EXPECT_FALSE(rux_file_exists(out + "/seq/.done"));
    // Without the limits, the same folder is resumed and must end with pmflow's bytes for every
    // pair.
    const rux_command_result again = run_video({input, "-o", out});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    for (int i = 1; i < kFrames; ++i) {
      EXPECT_TRUE(rux_read_file(out + "/seq/" + flo_name(i)) == reference(1, i)) << i;
    }
  }
}

}  // namespace
