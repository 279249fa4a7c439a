// Seeding each pair's search with the previous pair's flow (estimator::seed)
// against the plain search, on sequences with known motion.
//
//   pmflow_video_seed [-f FRAMES] [-t THREADS] [-k LIST] [-p PRESETS] [IMAGE.png ...]
//   pmflow_video_seed -o FOLDER [-f FRAMES]
//   pmflow_video_seed -r DATA_DIR [-t THREADS] [-k LIST] [-p PRESETS]
//
// Sequences: a generated one (a procedural texture turning and sliding,
// with a textured ellipse in front moving on its own, speeding up), and one
// per IMAGE: that real frame turning and sliding as the generated
// background does (bilinear look-ups, borders clamped).  FRAMES frames each
// (default 10).  For each preset (default classic,fast) it runs the plain
// search and the seeded one with each round count of LIST (default 1,2,3),
// interleaved pair by pair: every variant computes pair i before any
// computes pair i + 1, a seeded variant from its own flow of pair i - 1.
// Per sequence and variant it prints the mean EPE (pixels whose true target
// lies inside the frame), the wall and CPU seconds of the estimations of
// the pairs after the first (the first pair has no previous flow: the same
// for every variant) and the pairs/s of that wall time.  THREADS: the
// estimators' threads (default 1; then CPU seconds are the estimation's
// alone, whatever else runs on the machine).  With -o it only writes the
// generated sequence's frames as FOLDER/frame_00001.png ..., for timing
// pmflow_video on it.  With -r it runs every DATA_DIR/<dataset>/<case>
// pair (frame1.png, frame2.png, gt.flo) plainly and seeded with a wrong
// guess, zero motion everywhere (the pair before was still, or a cut):
// what a seed costs when it does not fit.
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "basic/yv_png_file.h"
#include "pmflow/files.h"
#include "pmflow/pmflow.h"
#include "rux_sample_pair.h"

namespace {

struct image {
  int w = 0;
  int h = 0;
  std::vector<unsigned char> rgb;
};

void texture(double x, double y, uint32_t seed, unsigned char* rgb) {
  rux_sample_texture(x, y, 6.0, seed, rgb);
}

// The background's placement at frame t: scene point q shows at
// p = c + R(angle) (q - c) + shift.
struct placement {
  double angle, sx, sy;
};
placement background_at(int t) {
  return {0.004 * t + 0.0004 * t * t, 5.0 * t + 0.3 * t * t, -2.0 * t};
}
// The ellipse's shift at frame t (it does not turn).
void layer_at(int t, double* lx, double* ly) {
  *lx = -7.0 * t - 0.5 * t * t;
  *ly = 3.0 * t;
}

void to_scene(const placement& a, double cx, double cy, double px, double py, double* qx,
              double* qy) {
  const double dx = px - a.sx - cx;
  const double dy = py - a.sy - cy;
  const double c = std::cos(a.angle);
  const double s = std::sin(a.angle);
  *qx = cx + c * dx + s * dy;
  *qy = cy - s * dx + c * dy;
}
void to_frame(const placement& a, double cx, double cy, double qx, double qy, double* px,
              double* py) {
  const double dx = qx - cx;
  const double dy = qy - cy;
  const double c = std::cos(a.angle);
  const double s = std::sin(a.angle);
  *px = cx + c * dx - s * dy + a.sx;
  *py = cy + s * dx + c * dy + a.sy;
}

bool in_ellipse(double x, double y, int w, int h) {
  const double dx = (x - 0.5 * w) / (0.2 * w);
  const double dy = (y - 0.5 * h) / (0.25 * h);
  return dx * dx + dy * dy <= 1.0;
}

void bilinear(const image& src, double x, double y, unsigned char* rgb) {
  x = std::fmin(std::fmax(x, 0.0), src.w - 1.0);
  y = std::fmin(std::fmax(y, 0.0), src.h - 1.0);
  const int x0 = static_cast<int>(x);
  const int y0 = static_cast<int>(y);
  const int x1 = std::min(x0 + 1, src.w - 1);
  const int y1 = std::min(y0 + 1, src.h - 1);
  const double fx = x - x0;
  const double fy = y - y0;
  for (int c = 0; c < 3; ++c) {
    auto at = [&](int xx, int yy) { return src.rgb[(static_cast<size_t>(yy) * src.w + xx) * 3 + c]; };
    const double v = (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) +
                     (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
    rgb[c] = static_cast<unsigned char>(std::lround(v));
  }
}

struct sequence {
  std::string name;
  int w = 0;
  int h = 0;
  std::vector<image> frames;
  std::vector<std::vector<float>> truth;  // pair t: (u, v) pairs, NaN where the target leaves
};

// source null: the generated sequence (with the ellipse); else that image.
sequence make_sequence(const std::string& name, const image* source, int w, int h, int count) {
  sequence s;
  s.name = name;
  s.w = w;
  s.h = h;
  const double cx = 0.5 * w;
  const double cy = 0.5 * h;
  for (int t = 0; t < count; ++t) {
    image f;
    f.w = w;
    f.h = h;
    f.rgb.resize(static_cast<size_t>(w) * h * 3);
    const placement a = background_at(t);
    double lx, ly;
    layer_at(t, &lx, &ly);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        unsigned char* out = &f.rgb[(static_cast<size_t>(y) * w + x) * 3];
        if (source == nullptr && in_ellipse(x - lx, y - ly, w, h)) {
          texture(x - lx, y - ly, 4242u, out);
          continue;
        }
        double qx, qy;
        to_scene(a, cx, cy, x, y, &qx, &qy);
        if (source == nullptr) {
          texture(qx, qy, 7u, out);
        } else {
          bilinear(*source, qx, qy, out);
        }
      }
    }
    s.frames.push_back(std::move(f));
  }
  for (int t = 0; t + 1 < count; ++t) {
    std::vector<float> g(static_cast<size_t>(w) * h * 2);
    const placement a = background_at(t);
    const placement b = background_at(t + 1);
    double lx, ly, nx, ny;
    layer_at(t, &lx, &ly);
    layer_at(t + 1, &nx, &ny);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        double px, py;
        if (source == nullptr && in_ellipse(x - lx, y - ly, w, h)) {
          px = x + nx - lx;
          py = y + ny - ly;
        } else {
          double qx, qy;
          to_scene(a, cx, cy, x, y, &qx, &qy);
          to_frame(b, cx, cy, qx, qy, &px, &py);
          // Hidden in frame t + 1 behind the ellipse: no known target.
          if (source == nullptr && in_ellipse(px - nx, py - ny, w, h)) px = -1e9;
        }
        const size_t k = (static_cast<size_t>(y) * w + x) * 2;
        const bool inside = px >= 0 && py >= 0 && px <= w - 1 && py <= h - 1;
        g[k] = inside ? static_cast<float>(px - x) : NAN;
        g[k + 1] = inside ? static_cast<float>(py - y) : NAN;
      }
    }
    s.truth.push_back(std::move(g));
  }
  return s;
}

double epe(const std::vector<float>& flow, const std::vector<float>& truth) {
  double sum = 0;
  long n = 0;
  for (size_t k = 0; k < truth.size(); k += 2) {
    if (std::isnan(truth[k])) continue;
    const double du = flow[k] - truth[k];
    const double dv = flow[k + 1] - truth[k + 1];
    sum += std::sqrt(du * du + dv * dv);
    ++n;
  }
  return n > 0 ? sum / n : 0.0;
}

std::vector<int> parse_list(const char* text) {
  std::vector<int> out;
  std::string s(text);
  size_t at = 0;
  while (at <= s.size()) {
    const size_t comma = s.find(',', at);
    const std::string item = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (!item.empty()) out.push_back(std::atoi(item.c_str()));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

// CPU seconds of the whole process (every worker thread).
double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct variant {
  pmflow::preset p;
  int rounds;  // -1: plain
  std::vector<float> previous;
  double seconds = 0;
  double cpu = 0;
  double epe_sum = 0;
  int pairs = 0;
};

// -r: the real pairs, plain and seeded with zero motion; mean EPE per
// dataset (every pixel whose true vector is known) and CPU seconds.
int wrong_seeds(const std::string& data, int threads, const std::vector<int>& rounds,
                const std::vector<std::string>& presets) {
  namespace fs = std::filesystem;
  std::vector<fs::path> cases;
  for (const auto& set : fs::directory_iterator(data)) {
    if (!set.is_directory()) continue;
    for (const auto& c : fs::directory_iterator(set.path())) {
      if (fs::exists(c.path() / "gt.flo")) cases.push_back(c.path());
    }
  }
  std::sort(cases.begin(), cases.end());
  std::printf("%-14s %-8s %-14s %8s %9s  (pairs)\n", "dataset", "preset", "search", "EPE", "CPU s");
  for (const std::string& name : presets) {
    const pmflow::preset p = pmflow::parse_preset(name);
    // dataset -> variant -> (EPE sum, pairs, CPU)
    std::map<std::string, std::vector<std::array<double, 3>>> sums;
    for (const fs::path& c : cases) {
      const std::string dataset = c.parent_path().filename().string();
      image f1, f2;
      for (image* im : {&f1, &f2}) {
        const std::string path = (c / (im == &f1 ? "frame1.png" : "frame2.png")).string();
        if (!yv_png_size(path.c_str(), &im->h, &im->w)) return 1;
        im->rgb.resize(static_cast<size_t>(im->w) * im->h * 3);
        if (!yv_png_load(im->rgb.data(), path.c_str(), im->h, im->w)) return 1;
      }
      const pmflow::flow_field gt = pmflow::read_flo((c / "gt.flo").string());
      pmflow::estimator est(f1.w, f1.h, threads, p);
      const std::vector<float> zero(static_cast<size_t>(f1.w) * f1.h * 2, 0.0f);
      std::vector<float> truth = gt.data;
      for (size_t k = 0; k < truth.size(); k += 2) {
        if (std::fabs(truth[k]) > 1e9f || std::fabs(truth[k + 1]) > 1e9f) truth[k] = NAN;
      }
      auto& row = sums[dataset];
      row.resize(1 + rounds.size(), {0.0, 0.0, 0.0});
      for (size_t v = 0; v <= rounds.size(); ++v) {
        std::vector<float> flow(zero.size());
        const double cpu0 = cpu_seconds();
        if (v > 0) est.seed(zero.data(), rounds[v - 1]);
        est.compute(pmflow::rgb(f1.rgb.data(), f1.w, f1.h), pmflow::rgb(f2.rgb.data(), f2.w, f2.h),
                    flow.data());
        row[v][2] += cpu_seconds() - cpu0;
        row[v][0] += epe(flow, truth);
        row[v][1] += 1;
      }
    }
    for (const auto& [dataset, row] : sums) {
      for (size_t v = 0; v < row.size(); ++v) {
        const std::string search =
            v == 0 ? "plain 5" : "zero seed " + std::to_string(rounds[v - 1]);
        std::printf("%-14s %-8s %-14s %8.3f %9.3f  (%d)\n", dataset.c_str(), name.c_str(),
                    search.c_str(), row[v][0] / row[v][1], row[v][2],
                    static_cast<int>(row[v][1]));
      }
    }
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 10;
  int threads = 1;
  std::vector<int> rounds = {1, 2, 3};
  std::vector<std::string> presets = {"classic", "fast"};
  std::vector<std::string> images;
  std::string folder;
  std::string data;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-r" && i + 1 < argc) {
      data = argv[++i];
    } else if (a == "-o" && i + 1 < argc) {
      folder = argv[++i];
    } else if (a == "-f" && i + 1 < argc) {
      count = std::atoi(argv[++i]);
    } else if (a == "-t" && i + 1 < argc) {
      threads = std::atoi(argv[++i]);
    } else if (a == "-k" && i + 1 < argc) {
      rounds = parse_list(argv[++i]);
    } else if (a == "-p" && i + 1 < argc) {
      presets.clear();
      std::string s = argv[++i];
      size_t at = 0;
      while (true) {
        const size_t c = s.find(',', at);
        presets.push_back(s.substr(at, c == std::string::npos ? std::string::npos : c - at));
        if (c == std::string::npos) break;
        at = c + 1;
      }
    } else if (!a.empty() && a[0] != '-') {
      images.push_back(a);
    } else {
      std::fprintf(stderr,
                   "usage: pmflow_video_seed [-f FRAMES] [-t THREADS] [-k LIST] [-p PRESETS] "
                   "[IMAGE.png ...]\n       pmflow_video_seed -o FOLDER [-f FRAMES]\n"
                   "       pmflow_video_seed -r DATA_DIR [-t THREADS] [-k LIST] [-p PRESETS]\n");
      return 2;
    }
  }
  if (count < 3) {
    std::fprintf(stderr, "pmflow_video_seed: at least 3 frames\n");
    return 2;
  }
  if (!data.empty()) return wrong_seeds(data, threads, rounds, presets);
  std::vector<sequence> seqs;
  seqs.push_back(make_sequence("generated 1024x436", nullptr, 1024, 436, count));
  if (!folder.empty()) {
    for (int t = 0; t < count; ++t) {
      char name[64];
      std::snprintf(name, sizeof name, "/frame_%05d.png", t + 1);
      const image& f = seqs[0].frames[static_cast<size_t>(t)];
      if (!yv_png_save((folder + name).c_str(), f.rgb.data(), f.h, f.w, 3)) {
        std::fprintf(stderr, "pmflow_video_seed: cannot write %s%s\n", folder.c_str(), name);
        return 1;
      }
    }
    return 0;
  }
  for (const std::string& path : images) {
    image src;
    if (!yv_png_size(path.c_str(), &src.h, &src.w)) {
      std::fprintf(stderr, "pmflow_video_seed: cannot read %s\n", path.c_str());
      return 1;
    }
    src.rgb.resize(static_cast<size_t>(src.w) * src.h * 3);
    if (!yv_png_load(src.rgb.data(), path.c_str(), src.h, src.w)) {
      std::fprintf(stderr, "pmflow_video_seed: cannot read %s\n", path.c_str());
      return 1;
    }
    // "dataset/case" of .../dataset/case/frame1.png
    std::string name = path;
    const size_t last = name.find_last_of('/');
    if (last != std::string::npos) {
      name = name.substr(0, last);
      const size_t case_at = name.find_last_of('/');
      const size_t set_at = case_at == std::string::npos ? std::string::npos
                                                         : name.find_last_of('/', case_at - 1);
      if (set_at != std::string::npos) name = name.substr(set_at + 1);
    }
    seqs.push_back(make_sequence(name, &src, src.w, src.h, count));
  }
  std::printf("%-24s %-8s %-8s %8s %9s %9s %8s\n", "sequence", "preset", "search", "EPE",
              "wall s", "CPU s", "pairs/s");
  for (const sequence& s : seqs) {
    std::vector<variant> vars;
    for (const std::string& name : presets) {
      const pmflow::preset p = pmflow::parse_preset(name);
      vars.push_back({p, -1, {}, 0, 0, 0, 0});
      for (int k : rounds) vars.push_back({p, k, {}, 0, 0, 0, 0});
    }
    std::vector<pmflow::estimator> ests;
    std::vector<std::vector<pmflow::frame>> frames;
    for (const variant& v : vars) {
      ests.emplace_back(s.w, s.h, threads, v.p);
    }
    // Frames prepared once per preset's estimator (a frame serves its preset).
    for (size_t e = 0; e < ests.size(); ++e) {
      std::vector<pmflow::frame> f;
      if (e > 0 && vars[e].p == vars[e - 1].p) {
        frames.emplace_back();
        continue;
      }
      for (const image& im : s.frames) f.push_back(ests[e].prepare(pmflow::rgb(im.rgb.data(), im.w, im.h)));
      frames.push_back(std::move(f));
    }
    const size_t n = static_cast<size_t>(s.w) * s.h * 2;
    for (int t = 0; t + 1 < count; ++t) {
      for (size_t e = 0; e < vars.size(); ++e) {
        size_t owner = e;
        while (frames[owner].empty()) --owner;
        variant& v = vars[e];
        std::vector<float> flow(n);
        const auto start = std::chrono::steady_clock::now();
        const double cpu0 = cpu_seconds();
        if (v.rounds >= 0 && t > 0) ests[e].seed(v.previous.data(), v.rounds);
        ests[e].compute(frames[owner][t], frames[owner][t + 1], flow.data());
        const double cpu = cpu_seconds() - cpu0;
        const double sec =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (t > 0) {
          v.seconds += sec;
          v.cpu += cpu;
          v.epe_sum += epe(flow, s.truth[t]);
          ++v.pairs;
        }
        v.previous = std::move(flow);
      }
    }
    for (const variant& v : vars) {
      const std::string search = v.rounds < 0 ? "plain 5" : "seed " + std::to_string(v.rounds);
      std::printf("%-24s %-8s %-8s %8.3f %9.3f %9.3f %8.2f\n", s.name.c_str(),
                  pmflow::preset_name(v.p), search.c_str(), v.epe_sum / v.pairs, v.seconds, v.cpu,
                  v.pairs / v.seconds);
    }
    std::fflush(stdout);
  }
  return 0;
}
