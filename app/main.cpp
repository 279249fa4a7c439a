// pmflow: dense optical flow between two frames.
//
//   pmflow img1.png img2.png flow.flo preview.png
//   pmflow --preset accurate img1.png img2.png flow.flo preview.png
//   pmflow --preset fast img1.png img2.png flow.flo preview.png
//
// --preset NAME (or --preset=NAME), before the four files, chooses what the
// estimator computes (pmflow::preset: classic, the default, accurate or fast).
// Checks the device and the arguments, loads both frames at the first
// frame's size, runs the estimator under the timer, writes the flow file and
// a colour preview of the flow.  Exit status: 0 on success, 2 for a wrong
// command line (argument count, length or ending, or an output that is one
// of the input frames), 1 for every other failure.  Outputs are written
// whole or not at all: a failed write leaves an older file untouched.
//
// Both outputs are written completely into temporary files beside their
// targets before either is renamed into place, the flow file first; SIGINT,
// SIGTERM and SIGHUP remove the temporaries and end the run by that signal.
// A preview that cannot be written still leaves the new flow file (status 1).
//
// Test hook: with PMFLOW_TEST_PAUSE_BEFORE_RENAME=<seconds> in the
// environment, the run prints "pmflow: test hook: outputs written, paused
// before renaming" on standard error once both temporaries are complete and
// sleeps that long (at most 600 s) before the renames, so that a test can
// signal it in the write phase.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string>

#include "basic/rux_alloc.h"
#include "basic/rux_basic_cuda.h"
#include "basic/rux_cuda_runtime.h"
#include "basic/rux_flo_file.h"
#include "basic/rux_flow_color.h"
#include "basic/rux_output_file.h"
#include "basic/rux_simd.h"
#include "basic/yv_png_file.h"
#include "pmflow/pmflow.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The coarsest pyramid level is a quarter of the frame in each direction,
// so smaller frames leave it empty.
constexpr int kMinFrameSide = 4;
// Match positions are stored as 16-bit signed integers.
constexpr int kMaxFrameSide = 32767;

void print_usage() {
  std::printf("Usage:\n");
  std::printf("--------------------------------------------------------------------\n\n");
  std::printf("*.exe img1 img2 flo_output flow_color \n\n");
  std::printf("img1 -- input frame 1 (*.png)\n");
  std::printf("img2 -- input frame 2 (*.png)\n");
  std::printf("flo_output -- output flow result (*.flo)\n");
  std::printf("flow_color -- color preview for flow result (*.png)\n");
  std::printf("--------------------------------------------------------------------\n");
}

void print_format_error() {
  std::printf("\n");
  std::printf("Error: file format incorrect!\n\n");
  print_usage();
}

// True when the last four characters of arg are exactly `ending` (4 chars).
bool ends_with4(const char* arg, const char* ending) {
  const size_t n = std::strlen(arg);
  return n >= 4 && std::memcmp(arg + n - 4, ending, 4) == 0;
}

// The test hook of the write phase (see the top of this file).
void pause_before_renames() {
  const char* value = std::getenv("PMFLOW_TEST_PAUSE_BEFORE_RENAME");
  if (value == nullptr || value[0] == '\0') return;
  const int seconds = std::atoi(value);
  std::fflush(stdout);
  std::fprintf(stderr, "pmflow: test hook: outputs written, paused before renaming\n");
  std::fflush(stderr);
  unsigned left = static_cast<unsigned>(seconds < 0 ? 0 : (seconds > 600 ? 600 : seconds));
  while (left > 0) left = ::sleep(left);
}

// Host arrays of one run, packed with a pointer per row (rux_alloc_2): the
// frames and the preview h rows of w r, g, b pixels.  Whoever allocates
// releases.
struct run_arrays {
  unsigned char** img1 = nullptr;
  unsigned char** img2 = nullptr;
  unsigned char** preview = nullptr;

  ~run_arrays() {
    rux_free_2(img1);
    rux_free_2(img2);
    rux_free_2(preview);
  }
};

// What the run is doing, for the message of an allocation that fails.
const char* g_stage = "starting";
int g_w = 0;
int g_h = 0;

int run(int argc, char** argv) {
  // A file size limit (ulimit -f) then fails the write with EFBIG, which the
  // writers report and clean up after, instead of killing the process
  // half-way through a file.
  std::signal(SIGXFSZ, SIG_IGN);
  // An interrupted write phase leaves no temporary file behind.
  rux_remove_temporaries_on_signals();

  const std::string simd_error = rux_simd::apply_environment();
  if (!simd_error.empty()) {
    std::fprintf(stderr, "pmflow: %s\n", simd_error.c_str());
    return kExitUsage;
  }

  int device_count = 0;
  cudaGetDeviceCount(&device_count);  // the status is not needed: the count says it all
  if (device_count <= 0) {
    std::printf("Cannot find CUDA-capable GPU device!\n");
    return kExitFailure;
  }

  pmflow::preset preset = pmflow::preset::classic;
  if (argc >= 2 && std::strncmp(argv[1], "--preset", 8) == 0 &&
      (argv[1][8] == '\0' || argv[1][8] == '=')) {
    const bool joined = argv[1][8] == '=';
    if (!joined && argc < 3) {
      print_usage();
      return kExitUsage;
    }
    const std::string name = joined ? std::string(argv[1] + 9) : std::string(argv[2]);
    try {
      preset = pmflow::parse_preset(name);
    } catch (const std::invalid_argument& e) {
      std::printf("%s\n", e.what());
      return kExitUsage;
    }
    const int used = joined ? 1 : 2;
    argv += used;
    argc -= used;
  }
  if (argc != 5) {
    print_usage();
    return kExitUsage;
  }
  for (int i = 1; i <= 4; ++i) {
    if (std::strlen(argv[i]) < 4) {
      print_format_error();
      return kExitUsage;
    }
  }
  const char* endings[4] = {".png", ".png", ".flo", ".png"};
  for (int i = 1; i <= 4; ++i) {
    if (!ends_with4(argv[i], endings[i - 1])) {
      print_format_error();
      return kExitUsage;
    }
  }
  const char* img1_path = argv[1];
  const char* img2_path = argv[2];
  const char* flo_path = argv[3];
  const char* color_path = argv[4];
  for (const char* out : {flo_path, color_path}) {
    for (const char* in : {img1_path, img2_path}) {
      if (rux_same_file(out, in)) {
        std::printf("pmflow: output %s is the input frame %s; it is not overwritten\n", out, in);
        return kExitUsage;
      }
    }
  }

  int h = 0;
  int w = 0;
  if (!yv_png_size(img1_path, &h, &w)) return kExitFailure;
  if (w < kMinFrameSide || h < kMinFrameSide) {
    std::printf("pmflow: frames must be at least %d x %d pixels; %s is %d x %d\n", kMinFrameSide,
                kMinFrameSide, img1_path, w, h);
    return kExitFailure;
  }
  if (w > kMaxFrameSide || h > kMaxFrameSide) {
    std::printf("pmflow: frames wider or higher than %d pixels are not supported; %s is %d x %d\n",
                kMaxFrameSide, img1_path, w, h);
    return kExitFailure;
  }

  // A frame that cannot be loaded ends the run: its message is printed by
  // the loader and nothing is computed from the unset array.  Both frames
  // are loaded before the flow arrays are made, so a bad file costs little.
  g_w = w;
  g_h = h;
  g_stage = "loading the frames";
  run_arrays a;
  a.img1 = rux_alloc_2<unsigned char>(h, 3 * w);
  if (!yv_png_load(a.img1[0], img1_path, h, w)) return kExitFailure;
  int h2 = 0;
  int w2 = 0;
  if (!yv_png_size(img2_path, &h2, &w2)) return kExitFailure;
  a.img2 = rux_alloc_2<unsigned char>(h, 3 * w);
  if (!yv_png_load(a.img2[0], img2_path, h, w)) {
    if (w2 < w || h2 < h) {
      std::fflush(stdout);
      std::fprintf(stderr, "pmflow: frame 2 %s is %d x %d, smaller than frame 1 %s, %d x %d\n",
                   img2_path, w2, h2, img1_path, w, h);
    }
    return kExitFailure;
  }
  if (w2 > w || h2 > h) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "pmflow: warning: frame 2 %s is %d x %d, larger than frame 1 %s, %d x %d; its "
                 "top-left %d x %d pixels are used\n",
                 img2_path, w2, h2, img1_path, w, h, w, h);
  }
  std::printf("Loading images (%s, %s)...\n", img1_path, img2_path);

  g_stage = "estimating the flow";
  // Threads: OMP_NUM_THREADS, else all cores.
  pmflow::estimator estimator(w, h, 0, preset);
  rux_timer timer;
  timer.start();
  // Each frame is prepared (staged, its pyramid and census codes made) and
  // freed before the next is: the estimator never holds a copy of both
  // decoded frames beside their levels.  The same bytes as computing on the
  // two images.
  const float* flow = nullptr;
  {
    const pmflow::frame f1 = estimator.prepare(pmflow::rgb(a.img1[0], w, h));
    rux_free_2(a.img1);
    const pmflow::frame f2 = estimator.prepare(pmflow::rgb(a.img2[0], w, h));
    rux_free_2(a.img2);
    // The flow stays in the estimator's buffer, h rows of w (u, v) pairs,
    // the layout of the .flo file: the outputs are written from there.  It
    // outlives the prepared frames, which the outputs do not need.
    flow = estimator.compute_view(f1, f2);
    timer.report("KWPF");
  }
  a.preview = rux_alloc_2<unsigned char>(h, 3 * w);

  // Write phase: both files are written whole into their temporaries, then
  // renamed, the flow file first.  A flow file that cannot be written stops
  // the run before the preview; a preview that cannot be written leaves the
  // new flow file in place.
  g_stage = "writing the outputs";
  int status = kExitOk;
  rux_output_file flo_out;
  rux_output_file color_out;
  try {
    rux_write_flo_begin(&flo_out, flo_path, flow, h, w);
    rux_flow_preview_rgb(flow, w, h, 0.0f, a.preview[0]);
    const bool preview_written = yv_png_save_begin(&color_out, color_path, a.preview[0], h, w, 3);
    if (!preview_written) status = kExitFailure;
    pause_before_renames();
    WriteFlowFileFinish(flo_path, &flo_out);
    if (preview_written && !yv_png_save_finish(&color_out, color_path, h, w)) status = kExitFailure;
  } catch (const CError& e) {
    color_out.discard();
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", e.what());
    status = kExitFailure;
  }

  std::fflush(stdout);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Workers that sleep when idle unless the user chose (OMP_WAIT_POLICY,
  // GOMP_SPINCOUNT): a new start of the program when it has to set it.
  rux_runtime::start_with_default_wait(argv);
  try {
    return run(argc, argv);
  } catch (const rux_host::allocation_error& e) {
    // The estimator's buffers, allocated under the library's rule (throw),
    // reported as every other array of the run is.
    rux_host::allocation_failed(e.name, e.bytes);
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    std::fprintf(stderr, "pmflow: not enough memory while %s (frames of %d x %d pixels)\n",
                 g_stage, g_w, g_h);
    return kExitFailure;
  }
}
