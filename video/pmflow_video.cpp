// extract(): a reader thread decodes frames into a bounded queue, the
// calling thread prepares the frames and estimates each pair (or hands the
// pairs to options::estimators threads), a writer thread writes the files
// of each pair from a second bounded queue.  Decoding, estimation and writing
// of neighbouring pairs thus overlap; the queues keep the memory to a few
// frames and flows.
#include "video/pmflow_video.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "basic/rux_output_file.h"
#include "basic/yv_png_file.h"
#include "pmflow/pmflow.h"
#include "video/pmflow_video_output.h"
#include "video/pmflow_video_source.h"

namespace pmflow {
namespace video {
namespace {

// A queue of at most `capacity` items; close() ends it for both sides.
template <typename T>
class bounded_queue {
 public:
  explicit bounded_queue(size_t capacity) : capacity_(capacity) {}

  // False when the queue was closed (the item is dropped).
  bool push(T item) {
    std::unique_lock<std::mutex> lock(m_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // The next item; nothing when the queue is closed and empty.
  std::optional<T> pop() {
    std::unique_lock<std::mutex> lock(m_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  // Producers stop; what is queued can still be popped.
  void close() {
    std::lock_guard<std::mutex> lock(m_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  // Closes and drops what is queued.
  void abandon() {
    std::lock_guard<std::mutex> lock(m_);
    closed_ = true;
    items_.clear();
    not_full_.notify_all();
    not_empty_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  size_t capacity_;
  bool closed_ = false;
};

struct decoded_frame {
  long index = 0;                     // from 0
  std::shared_ptr<rgb_frame> image;   // null for a frame no pair to compute uses
  std::shared_ptr<frame> prepared;    // made when a pair first needs it
  bool todo = false;                  // the pair (index, index + step) is to be computed
};

struct pair_job {
  long pair = 0;
  std::shared_ptr<frame> a;
  std::shared_ptr<frame> b;
};

struct pair_flow {
  long pair = 0;  // first frame of the pair, from 0
  std::vector<float> flow;      // empty when no format needs it
  std::vector<float> backward;  // for format_backward and format_mask
  std::vector<float> cost;      // for format_cost
};

// Formats that need the forward flow (all but the backward flow alone).
constexpr unsigned kForwardFormats = ~static_cast<unsigned>(format_backward);

// The flows of one pair on prepared frames: the forward flow a -> b (with
// its cost when asked; compute_with_cost gives the same flow bytes), and
// the backward flow b -> a from the same frames.
void compute_pair(estimator* est, const frame& a, const frame& b, int w, int h, unsigned formats,
                  pair_flow* p) {
  const size_t n = static_cast<size_t>(w) * h;
  if (formats & kForwardFormats) {
    p->flow.resize(n * 2);
    if (formats & format_cost) {
      p->cost.resize(n);
      est->compute_with_cost(a, b, p->flow.data(), p->cost.data());
    } else {
      est->compute(a, b, p->flow.data());
    }
  }
  if (formats & (format_backward | format_mask)) {
    p->backward.resize(n * 2);
    est->compute(b, a, p->backward.data());
  }
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string number_text(long pair) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%05ld", pair + 1);
  return buf;
}

// The files of one pair, in the order they are written.
std::vector<std::string> pair_files(const std::string& dir, long pair, unsigned formats) {
  const std::string n = number_text(pair);
  std::vector<std::string> files;
  if (formats & format_flo) files.push_back(dir + "/flow_" + n + ".flo");
  if (formats & format_kitti) files.push_back(dir + "/flow_" + n + ".png");
  if (formats & (format_npy | format_npy_video)) files.push_back(dir + "/flow_" + n + ".npy");
  if (formats & format_jpg) {
    files.push_back(dir + "/x_" + n + ".jpg");
    files.push_back(dir + "/y_" + n + ".jpg");
  }
  if (formats & (format_preview_png | format_preview_mp4)) {
    files.push_back(dir + "/preview_" + n + ".png");
  }
  if (formats & format_backward) files.push_back(dir + "/flow_bwd_" + n + ".flo");
  if (formats & format_mask) files.push_back(dir + "/mask_" + n + ".png");
  if (formats & format_cost) files.push_back(dir + "/cost_" + n + ".npy");
  return files;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool pair_complete(const std::string& dir, long pair, unsigned formats) {
  for (const std::string& f : pair_files(dir, pair, formats)) {
    if (!exists(f)) return false;
  }
  return true;
}

void write_pair(const std::string& dir, const pair_flow& p, int w, int h, const options& opt) {
  const std::string n = number_text(p.pair);
  const float* flow = p.flow.data();
  if (opt.formats & format_flo) write_flo(dir + "/flow_" + n + ".flo", flow, w, h);
  if (opt.formats & format_kitti) write_kitti(dir + "/flow_" + n + ".png", flow, w, h);
  if (opt.formats & (format_npy | format_npy_video)) write_npy(dir + "/flow_" + n + ".npy", flow, w, h);
  if (opt.formats & format_jpg) {
    write_component_jpeg(dir + "/x_" + n + ".jpg", flow, w, h, 0, opt.bound, opt.jpeg_quality);
    write_component_jpeg(dir + "/y_" + n + ".jpg", flow, w, h, 1, opt.bound, opt.jpeg_quality);
  }
  if (opt.formats & (format_preview_png | format_preview_mp4)) {
    write_preview_png(dir + "/preview_" + n + ".png", flow, w, h, opt.max_flow);
  }
  if (opt.formats & format_backward) {
    write_flo(dir + "/flow_bwd_" + n + ".flo", p.backward.data(), w, h);
  }
  if (opt.formats & format_mask) {
    std::vector<std::uint8_t> mask(static_cast<size_t>(w) * h);
    consistency(flow, p.backward.data(), w, h, mask.data(), nullptr, opt.alpha, opt.beta);
    write_mask_png(dir + "/mask_" + n + ".png", mask.data(), w, h);
  }
  if (opt.formats & format_cost) write_cost_npy(dir + "/cost_" + n + ".npy", p.cost.data(), w, h);
}

// Width and height of a flow .npy written by write_npy, from its shape.
void source_size(const std::string& npy, int* w, int* h) {
  std::string head;
  std::ifstream in(npy, std::ios::binary);
  head.resize(128);
  in.read(&head[0], 128);
  const size_t at = head.find("'shape': (");
  if (!in || at == std::string::npos ||
      std::sscanf(head.c_str() + at + 10, "%d, %d, 2)", h, w) != 2) {
    throw std::runtime_error(npy + ": cannot be read back for flows.npy");
  }
}

bool read_text(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *text = s.str();
  return true;
}

void write_text(const std::string& path, const std::string& text) {
  rux_output_file out;
  if (!out.open(path.c_str()) ||
      std::fwrite(text.data(), 1, text.size(), out.stream()) != text.size() || !out.commit()) {
    throw std::runtime_error(path + ": cannot write: " + std::strerror(errno));
  }
}

// The first line where two parameter texts differ, for the refusal message.
std::string first_difference(const std::string& recorded, const std::string& now) {
  std::istringstream a(recorded);
  std::istringstream b(now);
  std::string la;
  std::string lb;
  while (true) {
    const bool ga = static_cast<bool>(std::getline(a, la));
    const bool gb = static_cast<bool>(std::getline(b, lb));
    if (!ga && !gb) return "";
    if (!ga) la.clear();
    if (!gb) lb.clear();
    if (la != lb) return "recorded \"" + la + "\", now \"" + lb + "\"";
  }
}

std::string check_options(const options& o) {
  if (o.formats == 0) return "no output format";
  if (o.step < 1) return "step must be at least 1";
  if ((o.resize_w > 0) != (o.resize_h > 0) || o.resize_w < 0 || o.resize_h < 0) {
    return "resize needs a width and a height, both positive";
  }
  if (o.short_side < 0) return "short side must be positive";
  if (!(o.bound > 0.0f)) return "bound must be positive";
  if (!(o.max_flow > 0.0f)) return "max flow must be positive";
  if (o.jpeg_quality < 1 || o.jpeg_quality > 100) return "JPEG quality must be 1 to 100";
  if (!(o.alpha >= 0.0 && o.alpha <= 1e6) || !(o.beta >= 0.0 && o.beta <= 1e6)) {
    return "alpha and beta must be 0 or more (and finite)";
  }
  if (o.threads < 0) return "threads must be 0 (all cores) or more";
  if (o.estimators < 1) return "estimators must be 1 or more";
  if (o.shard_count < 1 || o.shard_index < 0 || o.shard_index >= o.shard_count ||
      o.shard_chunk < 1) {
    return "shard index, count or chunk out of range";
  }
  return "";
}

// The lines of ".done" below the parameters.
std::string done_text(const std::string& params, long frames, long flows) {
  return params + "frames " + std::to_string(frames) + "\nflows " + std::to_string(flows) + "\n";
}

std::string format_names(unsigned f) {
  std::string s;
  auto add = [&s](const char* n) { s += s.empty() ? n : std::string(",") + n; };
  if (f & format_flo) add("flo");
  if (f & format_kitti) add("kitti");
  if (f & format_npy) add("npy");
  if (f & format_jpg) add("jpg");
  if (f & format_preview_png) add("png");
  if (f & format_preview_mp4) add("mp4");
  if (f & format_npy_video) add("npy-video");
  if (f & format_backward) add("backward");
  if (f & format_mask) add("mask");
  if (f & format_cost) add("cost");
  return s;
}

}  // namespace

std::string parameters_text(const options& o) {
  std::ostringstream s;
  s << "pmflow_video 1\n";
  s << "formats " << format_names(o.formats) << "\n";
  s << "step " << o.step << "\n";
  s << "resize " << o.resize_w << "x" << o.resize_h << "\n";
  s << "short_side " << o.short_side << "\n";
  if (o.formats & format_jpg) {
    s << "bound " << o.bound << "\n";
    s << "jpeg_quality " << o.jpeg_quality << "\n";
  }
  if (o.formats & (format_preview_png | format_preview_mp4)) {
    s << "max_flow " << o.max_flow << "\n";
  }
  if (o.formats & format_mask) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "alpha %.9g\nbeta %.9g\n", o.alpha, o.beta);
    s << buf;
  }
  return s.str();
}

bool parse_formats(const std::string& list, unsigned* formats, std::string* error) {
  unsigned f = 0;
  std::istringstream s(list);
  std::string name;
  while (std::getline(s, name, ',')) {
    if (name == "flo") {
      f |= format_flo;
    } else if (name == "kitti") {
      f |= format_kitti;
    } else if (name == "npy") {
      f |= format_npy;
    } else if (name == "jpg") {
      f |= format_jpg;
    } else if (name == "png" || name == "preview") {
      f |= format_preview_png;
    } else if (name == "mp4") {
      f |= format_preview_mp4;
    } else if (name == "npy-video") {
      f |= format_npy_video;
    } else if (name == "backward") {
      f |= format_backward;
    } else if (name == "mask") {
      f |= format_mask;
    } else if (name == "cost") {
      f |= format_cost;
    } else {
      *error = "unknown format \"" + name +
               "\" (flo, kitti, npy, npy-video, jpg, png, mp4, backward, mask, cost)";
      return false;
    }
  }
  if (f == 0) {
    *error = "no format in \"" + list + "\"";
    return false;
  }
  *formats = f;
  return true;
}

std::string output_name(const std::string& input) {
  std::filesystem::path p(input);
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();  // trailing '/'
  if (input.find('%') != std::string::npos) {
    p = std::filesystem::absolute(p).parent_path();
    return p.filename().string();
  }
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) {
    std::string n = p.filename().string();
    if (n.empty() || n == "." || n == "..") n = std::filesystem::absolute(p).lexically_normal().parent_path().filename().string();
    return n;
  }
  return p.stem().string();
}

bool expand_inputs(const std::vector<std::string>& args, std::vector<std::string>* inputs,
                   std::string* error) {
  std::vector<std::string> all;
  for (const std::string& a : args) {
    if (a.size() > 1 && a[0] == '@') {
      const std::string list = a.substr(1);
      std::ifstream in(list);
      if (!in) {
        *error = list + ": cannot read the list of inputs";
        return false;
      }
      std::string line;
      while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        all.push_back(line);
      }
    } else {
      all.push_back(a);
    }
  }
  std::map<std::string, std::string> owner;
  for (const std::string& in : all) {
    const std::string name = output_name(in);
    if (name.empty()) {
      *error = in + ": no name for its output folder";
      return false;
    }
    auto it = owner.find(name);
    if (it != owner.end()) {
      *error = "inputs " + it->second + " and " + in + " would both write into the folder " + name +
               "; rename one";
      return false;
    }
    owner.emplace(name, in);
  }
  *inputs = std::move(all);
  return true;
}

void remove_temporaries(const std::string& output_dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(output_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 1 && name[0] == '.' && name.find(".tmp-") != std::string::npos) {
      std::filesystem::remove(entry.path(), ec);
    }
  }
}

long declared_frames(const std::string& input) {
  std::string error;
  std::unique_ptr<frame_source> source = open_source(input, 0, 0, 0, &error);
  if (!source) return -1;
  bool exact = false;
  return source->frame_count(&exact);
}

result extract(const std::string& input, const std::string& out_root, const options& opt,
               const std::function<void(long, long)>& progress, const std::atomic<bool>* stop) {
  const auto start = std::chrono::steady_clock::now();
  result r;
  r.input = input;
  auto finish = [&]() -> result {
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
  };
  try {
    const std::string bad = check_options(opt);
    if (!bad.empty()) {
      r.error = input + ": " + bad;
      return finish();
    }
    const std::string dir = (std::filesystem::path(out_root) / output_name(input)).string();
    r.output_dir = dir;
    const std::string params = parameters_text(opt);
    std::string recorded;
    if (read_text(dir + "/.done", &recorded)) {
      if (recorded.compare(0, params.size(), params) == 0 &&
          recorded.find("frames ", params.size()) == params.size()) {
        r.ok = true;
        r.skipped_complete = true;
        return finish();
      }
      r.error = dir + ": complete, made with other parameters (" +
                first_difference(recorded, params) +
                "); not mixed: remove the folder or choose another output folder";
      return finish();
    }
    // An input that cannot be opened leaves no folder behind.
    std::string error;
    std::unique_ptr<frame_source> source =
        open_source(input, opt.resize_w, opt.resize_h, opt.short_side, &error);
    if (!source) {
      r.error = error;
      return finish();
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      r.error = dir + ": cannot create the output folder: " + ec.message();
      return finish();
    }
    if (opt.shard_count <= 1) remove_temporaries(dir);
    if (read_text(dir + "/.params", &recorded)) {
      if (recorded != params) {
        r.error = dir + ": a run with other parameters was started here (" +
                  first_difference(recorded, params) +
                  "); not mixed: remove the folder or choose another output folder";
        return finish();
      }
    } else {
      write_text(dir + "/.params", params);
    }

    bool exact = false;
    const long declared = source->frame_count(&exact);

    const int step = opt.step;
    const auto mine = [&opt](long pair) {
      return opt.shard_count <= 1 || (pair / opt.shard_chunk) % opt.shard_count == opt.shard_index;
    };
    long pairs_total = declared > step ? declared - step : (declared >= 0 ? 0 : -1);
    if (pairs_total > 0 && opt.shard_count > 1) {
      long own = 0;
      for (long p = 0; p < pairs_total; ++p) own += mine(p) ? 1 : 0;
      pairs_total = own;
    }

    // Reader: decides for each pair whether it is to be computed (this
    // call's, and not all of its files there) and converts only the frames
    // such pairs use.
    bounded_queue<decoded_frame> frames(static_cast<size_t>(step) + 2);
    std::string read_error;
    std::thread reader([&] {
      try {
        std::deque<bool> todo;  // pairs i - step .. i - 1
        for (long i = 0;; ++i) {
          const bool todo_i = mine(i) && !pair_complete(dir, i, opt.formats);
          const bool needed = todo_i || (i >= step && todo.front());
          auto image = std::make_shared<rgb_frame>();
          const auto t0 = std::chrono::steady_clock::now();
          const bool got = source->next(image.get(), &read_error, needed);
          r.read_seconds += seconds_since(t0);
          if (!got) break;
          if (!needed) image.reset();
          todo.push_back(todo_i);
          if (todo.size() > static_cast<size_t>(step)) todo.pop_front();
          if (!frames.push(decoded_frame{i, std::move(image), nullptr, todo_i})) break;
        }
      } catch (const std::exception& e) {
        read_error = input + ": " + e.what();
      }
      frames.close();
    });

    // Writer.
    bounded_queue<pair_flow> flows(static_cast<size_t>(std::max(1, opt.estimators)) + 1);
    std::string write_error;
    std::atomic<bool> write_failed{false};
    int width = 0;
    int height = 0;
    std::thread writer([&] {
      while (std::optional<pair_flow> p = flows.pop()) {
        try {
          const auto t0 = std::chrono::steady_clock::now();
          write_pair(dir, *p, width, height, opt);
          r.write_seconds += seconds_since(t0);
        } catch (const std::exception& e) {
          write_error = e.what();
          write_failed = true;
          flows.abandon();
          break;
        }
      }
    });

    // Estimators: each frame is prepared once (pyramid and census images)
    // and used by both pairs it belongs to.  With one lane the pairs are
    // computed here; with several, this thread prepares the frames and
    // hands the pairs to `lanes` threads with an estimator each, which
    // compute them side by side (frames prepared by one estimator serve
    // another of the same size).
    const int lanes = std::max(1, opt.estimators);
    const int all_threads =
        opt.threads > 0 ? opt.threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const int lane_threads = lanes > 1 ? std::max(1, all_threads / lanes) : opt.threads;
    std::string compute_error;
    std::mutex compute_mutex;
    std::atomic<bool> compute_failed{false};
    std::atomic<long> lane_pairs_done{0};
    bounded_queue<pair_job> jobs(static_cast<size_t>(lanes));
    std::vector<std::thread> lane_threads_list;
    const auto lane_failed = [&](const std::string& what) {
      {
        const std::lock_guard<std::mutex> lock(compute_mutex);
        if (compute_error.empty()) compute_error = what;
      }
      compute_failed = true;
      jobs.abandon();
    };
    if (lanes > 1) {
      for (int l = 0; l < lanes; ++l) {
        lane_threads_list.emplace_back([&] {
          std::unique_ptr<estimator> lane_est;
          double spent = 0.0;
          while (std::optional<pair_job> j = jobs.pop()) {
            try {
              if (!lane_est) lane_est = std::make_unique<estimator>(width, height, lane_threads);
              pair_flow p;
              p.pair = j->pair;
              const auto t0 = std::chrono::steady_clock::now();
              compute_pair(lane_est.get(), *j->a, *j->b, width, height, opt.formats, &p);
              spent += seconds_since(t0);
              if (!flows.push(std::move(p))) {  // the writer failed
                jobs.abandon();
                break;
              }
              ++lane_pairs_done;
            } catch (const std::exception& e) {
              lane_failed(input + ": pair " + std::to_string(j->pair + 1) + ": " + e.what());
              break;
            }
          }
          const std::lock_guard<std::mutex> lock(compute_mutex);
          r.estimate_seconds += spent;
        });
      }
    }
    long seen = 0;
    long skipped_or_done = 0;  // pairs of this call handled here (one lane) or skipped
    long next_pair = 0;
    bool stopped = false;
    try {
      std::unique_ptr<estimator> est;
      std::deque<decoded_frame> window;
      const auto prepared = [&](decoded_frame& f) -> const std::shared_ptr<frame>& {
        if (!f.prepared) {
          const rgb_frame& im = *f.image;
          if (!est) {
            width = im.width;
            height = im.height;
            est = std::make_unique<estimator>(width, height, lane_threads);
          }
          const auto t0 = std::chrono::steady_clock::now();
          f.prepared =
              std::make_shared<frame>(est->prepare(rgb(im.pixels.data(), im.width, im.height)));
          r.prepare_seconds += seconds_since(t0);
        }
        return f.prepared;
      };
      while (std::optional<decoded_frame> f = frames.pop()) {
        ++seen;
        window.push_back(std::move(*f));
        if (window.size() > static_cast<size_t>(step) + 1) window.pop_front();
        if (window.size() == static_cast<size_t>(step) + 1) {
          decoded_frame& a = window.front();
          const long pair = a.index;
          if (mine(pair)) {
            if (!a.todo) {
              ++r.flows_skipped;
              ++skipped_or_done;
            } else if (lanes > 1) {
              pair_job j{pair, prepared(a), prepared(window.back())};
              if (!jobs.push(std::move(j))) break;  // a lane failed
              ++r.flows;
            } else {
              const frame& fa = *prepared(a);
              const frame& fb = *prepared(window.back());
              pair_flow p;
              p.pair = pair;
              const auto t0 = std::chrono::steady_clock::now();
              compute_pair(est.get(), fa, fb, width, height, opt.formats, &p);
              r.estimate_seconds += seconds_since(t0);
              if (!flows.push(std::move(p))) break;  // the writer failed
              ++r.flows;
              ++skipped_or_done;
            }
            if (progress) progress(skipped_or_done + lane_pairs_done, pairs_total);
          }
          next_pair = pair + 1;
        }
        if (write_failed || compute_failed) break;
        if (stop != nullptr && stop->load()) {
          stopped = true;
          break;
        }
      }
    } catch (const std::exception& e) {
      lane_failed(input + ": frame " + std::to_string(seen) + ": " + e.what());
    }
    // The pairs handed out are finished (the "current pairs" of a stop).
    jobs.close();
    for (std::thread& t : lane_threads_list) t.join();
    if (lanes > 1 && progress && !compute_failed && !write_failed) {
      progress(skipped_or_done + lane_pairs_done, pairs_total);
    }
    frames.abandon();
    reader.join();
    flows.close();
    if (writer.joinable()) writer.join();
    r.frames = seen;

    if (!write_error.empty()) {
      r.error = write_error;
    } else if (!compute_error.empty()) {
      r.error = compute_error;
    } else if (stopped) {
      r.stopped = true;
      r.next_pair = next_pair + 1;
    } else if (!read_error.empty()) {
      r.error = read_error;
    } else if (seen <= opt.step) {
      r.error = input + ": " + std::to_string(seen) + (seen == 1 ? " frame" : " frames") +
                ": no pairs (step " + std::to_string(opt.step) + " needs at least " +
                std::to_string(opt.step + 1) + " frames)";
    } else {
      if (opt.shard_count <= 1) {
        const long pairs = seen - opt.step;
        if (opt.formats & format_preview_mp4) {
          std::vector<std::string> previews;
          for (long p = 0; p < pairs; ++p) {
            previews.push_back(dir + "/preview_" + number_text(p) + ".png");
          }
          int pw = 0;
          int ph = 0;
          if (!yv_png_size(previews[0].c_str(), &ph, &pw)) {
            throw std::runtime_error(previews[0] + ": cannot be read back for preview.mp4");
          }
          int num = 25;
          int den = 1;
          source->frame_rate(&num, &den);
          const auto t0 = std::chrono::steady_clock::now();
          write_preview_mp4(dir + "/preview.mp4", previews, pw, ph, num, den);
          r.write_seconds += seconds_since(t0);
        }
        if (opt.formats & format_npy_video) {
          std::vector<std::string> npys;
          for (long p = 0; p < pairs; ++p) npys.push_back(dir + "/flow_" + number_text(p) + ".npy");
          int pw = 0;
          int ph = 0;
          source_size(npys[0], &pw, &ph);
          const auto t0 = std::chrono::steady_clock::now();
          write_npy_stack(dir + "/flows.npy", npys, pw, ph);
          r.write_seconds += seconds_since(t0);
        }
        write_text(dir + "/.done", done_text(params, seen, pairs));
      }
      r.ok = true;
    }
  } catch (const std::exception& e) {
    r.ok = false;
    r.error = input + ": " + e.what();
  }
  return finish();
}

}  // namespace video
}  // namespace pmflow
