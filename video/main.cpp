// pmflow_video: optical flow of whole videos and frame folders.
//
//   pmflow_video [options] INPUT... -o OUT_DIR
//
// Each INPUT (a video file, a folder of frames, a printf pattern such as
// frames/%05d.png, or @list.txt with one input per line) goes into
// OUT_DIR/<name>/ (see video/pmflow_video.h and docs/video.md).  Exit
// status: 0 when every input is complete, 1 when any failed, 2 for a wrong
// command line, 130 when stopped by SIGINT.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "basic/rux_output_file.h"
#include "video/pmflow_video.h"

namespace {

std::atomic<bool> g_stop{false};

void on_interrupt(int) { g_stop = true; }

void print_usage(FILE* to) {
  std::fprintf(to,
               "usage: pmflow_video [options] INPUT... -o OUT_DIR\n"
               "  INPUT: a video file, a folder of PNG/JPEG frames, a pattern (frames/%%05d.png)\n"
               "         or @list.txt (one input per line)\n"
               "  -o OUT_DIR          one folder OUT_DIR/<input name> per input\n"
               "  --format LIST       flo,kitti,npy,jpg,png (default flo)\n"
               "  --step K            pairs (i, i + K) (default 1)\n"
               "  --resize WxH        resize the frames first\n"
               "  --short-side N      resize so that the shorter side is N\n"
               "  --bound B           jpg: components clipped to +-B (default 20)\n"
               "  --max-flow M        png preview: length fully saturated (default 10)\n"
               "  --jpeg-quality Q    jpg quality 1..100 (default 95)\n"
               "  --threads N         estimator threads (default 0: all cores)\n"
               "  --quiet             no progress output\n");
}

bool parse_int(const char* text, int lo, int* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < lo || v > 1000000) return false;
  *out = static_cast<int>(v);
  return true;
}

bool parse_float(const char* text, float* out) {
  char* end = nullptr;
  const float v = std::strtof(text, &end);
  if (end == text || *end != '\0' || !(v > 0.0f) || v > 1e6f) return false;
  *out = v;
  return true;
}

// Progress: a bar redrawn in place on a terminal, a line every few seconds
// otherwise.
struct progress_printer {
  bool quiet = false;
  bool terminal = false;
  int video = 0;
  int videos = 0;
  std::string name;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point last;

  void begin(int index, int count, const std::string& input) {
    video = index;
    videos = count;
    name = input;
    start = last = std::chrono::steady_clock::now();
  }

  void update(long done, long total) {
    if (quiet) return;
    const auto now = std::chrono::steady_clock::now();
    const double since = std::chrono::duration<double>(now - last).count();
    const bool end = total >= 0 && done >= total;
    if (since < (terminal ? 0.2 : 5.0) && !end) return;
    last = now;
    const double seconds = std::chrono::duration<double>(now - start).count();
    const double rate = seconds > 0.0 ? done / seconds : 0.0;
    char eta[32] = "?";
    if (total >= 0 && rate > 0.0) {
      std::snprintf(eta, sizeof eta, "%.0f s", (total - done) / rate);
    }
    char total_text[32] = "?";
    if (total >= 0) std::snprintf(total_text, sizeof total_text, "%ld", total);
    if (terminal) {
      const int width = 30;
      const int filled =
          total > 0 ? static_cast<int>(width * static_cast<double>(done) / total) : 0;
      std::string bar(static_cast<size_t>(filled > width ? width : filled), '#');
      bar.resize(width, '.');
      std::fprintf(stderr, "\r[%d/%d] %s [%s] %ld/%s pairs %.2f pairs/s, %s left   ", video,
                   videos, name.c_str(), bar.c_str(), done, total_text, rate, eta);
    } else {
      std::fprintf(stderr, "pmflow_video: [%d/%d] %s: %ld/%s pairs, %.2f pairs/s, %s left\n",
                   video, videos, name.c_str(), done, total_text, rate, eta);
    }
    std::fflush(stderr);
  }

  void end_line() {
    if (!quiet && terminal) std::fprintf(stderr, "\n");
  }
};

int run(int argc, char** argv) {
  pmflow::video::options opt;
  std::vector<std::string> args;
  std::string out_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "pmflow_video: %s needs a value\n", name);
        return nullptr;
      }
      return argv[++i];
    };
    const char* v = nullptr;
    bool ok = true;
    if (a == "-h" || a == "--help") {
      print_usage(stdout);
      return 0;
    } else if (a == "-o") {
      ok = (v = value("-o")) != nullptr;
      if (ok) out_dir = v;
    } else if (a == "--format") {
      ok = (v = value("--format")) != nullptr;
      std::string error;
      if (ok && !pmflow::video::parse_formats(v, &opt.formats, &error)) {
        std::fprintf(stderr, "pmflow_video: --format: %s\n", error.c_str());
        return 2;
      }
    } else if (a == "--step") {
      ok = (v = value("--step")) != nullptr && parse_int(v, 1, &opt.step);
    } else if (a == "--resize") {
      ok = (v = value("--resize")) != nullptr &&
           std::sscanf(v, "%dx%d", &opt.resize_w, &opt.resize_h) == 2 && opt.resize_w >= 4 &&
           opt.resize_h >= 4;
    } else if (a == "--short-side") {
      ok = (v = value("--short-side")) != nullptr && parse_int(v, 4, &opt.short_side);
    } else if (a == "--bound") {
      ok = (v = value("--bound")) != nullptr && parse_float(v, &opt.bound);
    } else if (a == "--max-flow") {
      ok = (v = value("--max-flow")) != nullptr && parse_float(v, &opt.max_flow);
    } else if (a == "--jpeg-quality") {
      ok = (v = value("--jpeg-quality")) != nullptr && parse_int(v, 1, &opt.jpeg_quality) &&
           opt.jpeg_quality <= 100;
    } else if (a == "--threads") {
      ok = (v = value("--threads")) != nullptr && parse_int(v, 0, &opt.threads);
    } else if (a == "--quiet" || a == "-q") {
      opt.quiet = true;
    } else if (a.size() > 1 && a[0] == '-' && a.compare(0, 2, "--") == 0) {
      std::fprintf(stderr, "pmflow_video: unknown option %s\n", a.c_str());
      print_usage(stderr);
      return 2;
    } else {
      args.push_back(a);
    }
    if (!ok) {
      if (v != nullptr) std::fprintf(stderr, "pmflow_video: bad value for %s: %s\n", a.c_str(), v);
      print_usage(stderr);
      return 2;
    }
  }
  if (args.empty() || out_dir.empty()) {
    print_usage(stderr);
    return 2;
  }
  std::vector<std::string> inputs;
  std::string error;
  if (!pmflow::video::expand_inputs(args, &inputs, &error)) {
    std::fprintf(stderr, "pmflow_video: %s\n", error.c_str());
    return 2;
  }

  // SIGTERM and SIGHUP remove the temporaries and end the run at once;
  // SIGINT asks for a clean stop after the pairs in flight.
  rux_remove_temporaries_on_signals();
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  std::signal(SIGXFSZ, SIG_IGN);

  progress_printer printer;
  printer.quiet = opt.quiet;
  printer.terminal = ::isatty(2) != 0;
  const auto start = std::chrono::steady_clock::now();
  long frames = 0;
  long flows = 0;
  int complete = 0;
  std::vector<pmflow::video::result> failed;
  bool stopped = false;
  for (size_t i = 0; i < inputs.size(); ++i) {
    printer.begin(static_cast<int>(i) + 1, static_cast<int>(inputs.size()), inputs[i]);
    const pmflow::video::result r = pmflow::video::extract(
        inputs[i], out_dir, opt, [&](long done, long total) { printer.update(done, total); },
        &g_stop);
    printer.end_line();
    frames += r.frames;
    flows += r.flows;
    if (r.stopped) {
      std::fprintf(stderr,
                   "pmflow_video: interrupted: %s stopped before pair %05ld; its finished pairs "
                   "are kept in %s, run the same command again to go on\n",
                   r.input.c_str(), r.next_pair, r.output_dir.c_str());
      stopped = true;
      break;
    }
    if (!r.ok) {
      std::fprintf(stderr, "pmflow_video: FAILED %s\n", r.error.c_str());
      failed.push_back(r);
      continue;
    }
    ++complete;
    if (!opt.quiet) {
      if (r.skipped_complete) {
        std::fprintf(stderr, "pmflow_video: %s: complete already, skipped\n", r.output_dir.c_str());
      } else {
        std::fprintf(stderr, "pmflow_video: %s: %ld frames, %ld flows computed, %ld existed\n",
                     r.output_dir.c_str(), r.frames, r.flows, r.flows_skipped);
      }
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double s = seconds > 0.0 ? seconds : 1e-9;
  std::printf("pmflow_video: %d of %zu videos complete, %ld frames, %ld flows, %.2f s, %.1f decode "
              "frames/s, %.2f flow pairs/s\n",
              complete, inputs.size(), frames, flows, seconds, frames / s, flows / s);
  std::fflush(stdout);
  if (!failed.empty()) {
    std::fprintf(stderr, "pmflow_video: %zu of %zu inputs failed:\n", failed.size(), inputs.size());
    for (const auto& r : failed) std::fprintf(stderr, "  %s\n", r.error.c_str());
    return 1;
  }
  return stopped ? 130 : 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
