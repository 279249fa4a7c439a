// extract(): a reader thread decodes frames into a bounded queue, the
// calling thread prepares the frames and estimates each pair (or hands the
// pairs to options::estimators threads), a writer thread writes the files
// of each pair from a second bounded queue.  Decoding, estimation and writing
// of neighbouring pairs thus overlap; the queues keep the memory to a few
// frames and flows.
#include "video/pmflow_video.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "basic/rux_output_file.h"
#include "basic/yv_png_file.h"
#include "pmflow/files.h"
#include "pmflow/pmflow.h"
#include "video/pmflow_video_options.h"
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
// With `seed` (the flow of the pair before, w * h (u, v) pairs), the
// forward search starts from it (estimator::seed).
void compute_pair(estimator* est, const frame& a, const frame& b, int w, int h, unsigned formats,
                  const std::vector<float>* seed, pair_flow* p) {
  const size_t n = static_cast<size_t>(w) * h;
  if (seed != nullptr) est->seed(seed->data());
  if (formats & kForwardFormats) {
    p->flow.resize(n * 2);
    if (formats & format_cost) {
      p->cost.resize(n);
      est->compute_with_cost(a, b, p->flow, p->cost);
    } else {
      est->compute(a, b, p->flow);
    }
  }
  if (formats & (format_backward | format_mask)) {
    p->backward.resize(n * 2);
    est->compute(b, a, p->backward);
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

// ------------------------------------------------------------ the input record
//
// ".input" says what a folder was made from: the input's canonical path,
// and for a video file its size and modification time, for frames (a
// folder or a pattern) their number and a fingerprint (64-bit FNV-1a) of
// each frame file's name, size and modification time, in reading order.
// Only a run on the same input, unchanged, resumes or skips the folder.

void fnv1a(std::uint64_t* h, const std::string& text) {
  for (unsigned char c : text) {
    *h ^= c;
    *h *= 1099511628211ull;
  }
}

std::string modified_text(const struct stat& st) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld.%09ld", static_cast<long long>(st.st_mtim.tv_sec),
                static_cast<long>(st.st_mtim.tv_nsec));
  return buf;
}

bool input_record(const std::string& input, std::string* text, std::string* error) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  bool video = false;
  if (!list_input(input, &files, &video, error)) return false;
  std::error_code ec;
  fs::path where;
  if (video || fs::is_directory(input, ec)) {
    where = fs::canonical(input, ec);
  } else {  // a pattern: its folder's canonical path and the pattern
    const fs::path p(input);
    where = fs::canonical(fs::absolute(p).parent_path(), ec) / p.filename();
  }
  if (ec) {
    *error = input + ": cannot resolve its path: " + ec.message();
    return false;
  }
  std::ostringstream s;
  s << "input " << where.string() << "\n";
  struct stat st;
  if (video) {
    if (::stat(input.c_str(), &st) != 0) {
      *error = input + ": " + std::strerror(errno);
      return false;
    }
    s << "bytes " << static_cast<long long>(st.st_size) << "\n";
    s << "modified " << modified_text(st) << "\n";
  } else {
    std::uint64_t h = 14695981039346656037ull;
    for (const std::string& f : files) {
      if (::stat(f.c_str(), &st) != 0) {
        *error = f + ": " + std::strerror(errno);
        return false;
      }
      fnv1a(&h, fs::path(f).filename().string() + "\t" +
                    std::to_string(static_cast<long long>(st.st_size)) + "\t" + modified_text(st) +
                    "\n");
    }
    char hex[32];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    s << "frames " << files.size() << "\n";
    s << "fingerprint " << hex << "\n";
  }
  *text = s.str();
  return true;
}

// ------------------------------------------------------------ the journal
//
// Each process appends to its own journal (".journal" for a run of every
// pair, ".journal-K-N" for shard K of N), one line per record, each line
// one write() to a file opened with O_APPEND:
//   begin KEY                     before the first file of KEY is written
//   done KEY NAME SIZE [NAME SIZE]...   after its last file is in place
// KEY is a pair's number as in its file names ("00007") or the name of a
// file made from all pairs ("preview.mp4", "flows.npy").  A file with an
// output's name counts only when a journal records it: done, with its size
// (the pair is finished if every file is there with that size), or begun
// (a run was killed while writing it: written again).  The call that
// completes the folder merges the journals into one ".journal", in pair
// order with "done" lines only, before ".done".

constexpr char kJournal[] = ".journal";

bool is_journal_name(const std::string& name) {
  if (name == kJournal) return true;
  if (name.compare(0, 9, ".journal-") != 0) return false;
  int k = 0;
  int n = 0;
  char rest = 0;
  return std::sscanf(name.c_str() + 9, "%d-%d%c", &k, &n, &rest) == 2;
}

std::string journal_name(const options& o) {
  if (o.shard_count <= 1) return kJournal;
  return std::string(kJournal) + "-" + std::to_string(o.shard_index) + "-" +
         std::to_string(o.shard_count);
}

struct journal {
  std::map<std::string, std::vector<std::pair<std::string, long long>>> done;
  std::set<std::string> begun;
};

// Every journal of the folder; lines that are not whole records (a write
// cut short) are ignored.
journal read_journals(const std::string& dir) {
  journal j;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!is_journal_name(name)) continue;
    std::string text;
    if (!read_text(entry.path().string(), &text)) continue;
    size_t at = 0;
    for (size_t eol; (eol = text.find('\n', at)) != std::string::npos; at = eol + 1) {
      std::istringstream line(text.substr(at, eol - at));
      std::string kind;
      std::string key;
      if (!(line >> kind >> key)) continue;
      if (kind == "begin") {
        std::string extra;
        if (!(line >> extra)) j.begun.insert(key);
      } else if (kind == "done") {
        std::vector<std::pair<std::string, long long>> files;
        std::string file;
        long long size = 0;
        while (line >> file >> size) files.emplace_back(file, size);
        if (line.eof() && !files.empty()) j.done[key] = std::move(files);
      }
    }
  }
  return j;
}

// This process's journal, appended a whole line at a time.
class journal_writer {
 public:
  ~journal_writer() { close(); }
  void open(const std::string& path) {
    path_ = path;
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) throw std::runtime_error(path + ": cannot write: " + std::strerror(errno));
    // A line a failed run cut short is ended, so that the next is whole.
    struct stat st;
    if (::fstat(fd_, &st) == 0 && st.st_size > 0) {
      char last = '\n';
      const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (in >= 0) {
        if (::pread(in, &last, 1, st.st_size - 1) != 1) last = '\n';
        ::close(in);
      }
      if (last != '\n') append("\n");
    }
  }
  void append(const std::string& line) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error(path_ + ": cannot write: " +
                               (n < 0 ? std::strerror(errno) : "the disk is full"));
    }
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// The "done" line of `key`, whose files (names in dir) are in place.
std::string done_line(const std::string& dir, const std::string& key,
                      const std::vector<std::string>& names) {
  std::string line = "done " + key;
  for (const std::string& name : names) {
    struct stat st;
    if (::stat((dir + "/" + name).c_str(), &st) != 0) {
      throw std::runtime_error(dir + "/" + name + ": written but not found: " +
                               std::strerror(errno));
    }
    line += " " + name + " " + std::to_string(static_cast<long long>(st.st_size));
  }
  return line + "\n";
}

std::vector<std::string> base_names(const std::vector<std::string>& paths) {
  std::vector<std::string> names;
  for (const std::string& p : paths) names.push_back(std::filesystem::path(p).filename().string());
  return names;
}

// The key of a file with an output's name under these formats ("00007",
// "preview.mp4"), or "" for any other name.
std::string output_key(const std::string& name, unsigned formats) {
  if ((formats & format_preview_mp4) && name == "preview.mp4") return name;
  if ((formats & format_npy_video) && name == "flows.npy") return name;
  if (!is_output_name(name)) return "";
  const size_t d = name.find_first_of("0123456789");
  const long number = std::atol(name.c_str() + d);
  if (number < 1) return "";
  for (const std::string& f : base_names(pair_files("", number - 1, formats))) {
    if (f == name) return number_text(number - 1);
  }
  return "";
}

// The files of the folder (not hidden ones) and their sizes.
std::map<std::string, long long> folder_files(const std::string& dir) {
  std::map<std::string, long long> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::error_code size_ec;
    const auto size = entry.file_size(size_ec);
    files[name] = size_ec ? -1 : static_cast<long long>(size);
  }
  return files;
}

// Which of the folder's pairs are finished (*done, pairs from 0); "" when
// every file with an output's name is accounted for by a journal, else why
// not (the folder is then not to be touched).
std::string check_folder(const std::string& dir, unsigned formats, std::set<long>* done) {
  // Listed before the journals are read: a file another process renames
  // into place later is not seen, and one that is seen was begun in a
  // journal before.
  const std::map<std::string, long long> files = folder_files(dir);
  const journal j = read_journals(dir);
  std::map<std::string, long long> recorded;
  for (const auto& [key, list] : j.done) {
    for (const auto& [name, size] : list) recorded[name] = size;
  }
  for (const auto& [name, size] : files) {
    const std::string key = output_key(name, formats);
    if (key.empty()) continue;
    const auto it = recorded.find(name);
    if (it != recorded.end()) {
      if (it->second != size) {
        return dir + "/" + name + " is " + std::to_string(size) + " bytes, the run that wrote it " +
               "recorded " + std::to_string(it->second) + ": changed since";
      }
    } else if (j.begun.count(key) == 0) {
      return dir + "/" + name + " was not written by a run of this folder" +
             (j.done.empty() && j.begun.empty() ? " (no journal records any file here)" : "");
    }
  }
  done->clear();
  for (const auto& [key, list] : j.done) {
    if (key.find('.') != std::string::npos) continue;  // a file of all pairs
    const long pair = std::atol(key.c_str()) - 1;
    if (pair < 0) continue;
    bool all = base_names(pair_files("", pair, formats)).size() == list.size();
    for (const auto& [name, size] : list) {
      const auto f = files.find(name);
      all = all && f != files.end() && f->second == size;
    }
    if (all) done->insert(pair);
  }
  return "";
}

// True when every file ".done" counts (pairs 1 .. flows and the files of
// all pairs) is there as its journal records it.
bool complete_as_recorded(const std::string& dir, unsigned formats, long flows) {
  const std::map<std::string, long long> files = folder_files(dir);
  const journal j = read_journals(dir);
  std::vector<std::string> keys;
  for (long p = 0; p < flows; ++p) keys.push_back(number_text(p));
  if (formats & format_preview_mp4) keys.push_back("preview.mp4");
  if (formats & format_npy_video) keys.push_back("flows.npy");
  for (const std::string& key : keys) {
    const auto it = j.done.find(key);
    if (it == j.done.end()) return false;
    for (const auto& [name, size] : it->second) {
      const auto f = files.find(name);
      if (f == files.end() || f->second != size) return false;
    }
  }
  return flows > 0;
}

// One ".journal" of the finished folder: the "done" line of every key, in
// order, from all the journals; the shards' journals are then removed.
void merge_journals(const std::string& dir, unsigned formats, long flows) {
  const journal j = read_journals(dir);
  std::vector<std::string> keys;
  for (long p = 0; p < flows; ++p) keys.push_back(number_text(p));
  if (formats & format_preview_mp4) keys.push_back("preview.mp4");
  if (formats & format_npy_video) keys.push_back("flows.npy");
  std::string text;
  for (const std::string& key : keys) {
    const auto it = j.done.find(key);
    if (it == j.done.end()) {
      throw std::runtime_error(dir + ": no journal records the files of " + key);
    }
    text += "done " + key;
    for (const auto& [name, size] : it->second) text += " " + name + " " + std::to_string(size);
    text += "\n";
  }
  write_text(dir + "/" + kJournal, text);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name != kJournal && is_journal_name(name)) std::filesystem::remove(entry.path(), ec);
  }
}

// ------------------------------------------------------------ output and input folders

std::filesystem::path resolved(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(path), ec);
  if (ec) p = std::filesystem::absolute(path).lexically_normal();
  return p;
}

// Where an input is: a folder, a pattern's folder, or the video file
// itself, as a canonical path.
std::filesystem::path input_place(const std::string& input) {
  std::error_code ec;
  if (input.find('%') != std::string::npos && !std::filesystem::exists(input, ec)) {
    return resolved(std::filesystem::absolute(input).parent_path().string());
  }
  return resolved(input);
}

void write_pair(const std::string& dir, const pair_flow& p, int w, int h, const options& opt) {
  const std::string n = number_text(p.pair);
  const float* flow = p.flow.data();
  if (opt.formats & format_flo) write_flo(dir + "/flow_" + n + ".flo", flow, w, h);
  if (opt.formats & format_kitti) write_kitti(dir + "/flow_" + n + ".png", flow, w, h);
  // (h, w, 2) float32 flows, (h, w) costs (NaN where unknown), as numpy.save writes them.
  if (opt.formats & (format_npy | format_npy_video)) pmflow::write_npy(dir + "/flow_" + n + ".npy", flow, {h, w, 2});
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
  if (opt.formats & format_cost) pmflow::write_npy(dir + "/cost_" + n + ".npy", p.cost.data(), {h, w});
}

// Width and height of a flow .npy written by pmflow::write_npy, from its shape.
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

// The lines of ".done" below the parameters.
std::string done_text(const std::string& params, long frames, long flows, int w, int h) {
  return params + "frames " + std::to_string(frames) + "\nflows " + std::to_string(flows) +
         "\nsize " + std::to_string(w) + "x" + std::to_string(h) + "\n";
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
  // Folders of the default preset keep the text they always had.
  if (o.preset != pmflow::preset::classic) s << "preset " << pmflow::preset_name(o.preset) << "\n";
  // The rounds of a seeded search decide the bytes too.
  if (o.seed_previous) s << "seed_previous " << estimator::seeded_search_iterations << "\n";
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
  std::error_code ec;
  // An existing file or folder wins over a pattern ("100% done.mp4").
  if (input.find('%') != std::string::npos && !std::filesystem::exists(p, ec)) {
    p = std::filesystem::absolute(p).parent_path();
    return p.filename().string();
  }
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
      // Relative lines are relative to the list's own folder, so that a
      // list means the same files from any working folder.
      const std::filesystem::path base = std::filesystem::path(list).parent_path();
      std::string line;
      while (std::getline(in, line)) {
        const size_t first = line.find_first_not_of(" \t\r\f\v");
        if (first == std::string::npos) continue;
        line = line.substr(first, line.find_last_not_of(" \t\r\f\v") + 1 - first);
        if (line[0] == '#') continue;
        const std::filesystem::path p(line);
        all.push_back(p.is_absolute() || base.empty() ? line : (base / p).string());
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

bool check_output_folders(const std::vector<std::string>& inputs, const std::string& out_root,
                          std::string* error) {
  // The inputs' places; each output folder is looked up with its parents
  // (it is or lies inside an input) and the places below it (it holds one).
  std::map<std::string, std::string> places;
  for (const std::string& in : inputs) places.emplace(input_place(in).string(), in);
  for (const std::string& in : inputs) {
    const std::string dir = (std::filesystem::path(out_root) / output_name(in)).string();
    const std::filesystem::path d = resolved(dir);
    std::string why;
    std::string other;
    for (std::filesystem::path a = d;; a = a.parent_path()) {
      const auto it = places.find(a.string());
      if (it != places.end()) {
        why = a == d ? "is" : "lies inside";
        other = it->second;
        break;
      }
      if (a == a.parent_path()) break;
    }
    if (why.empty()) {
      std::string prefix = d.string();
      if (prefix.empty() || prefix.back() != '/') prefix += '/';
      const auto it = places.lower_bound(prefix);
      if (it != places.end() && it->first.compare(0, prefix.size(), prefix) == 0) {
        why = "holds";
        other = it->second;
      }
    }
    if (!why.empty()) {
      *error = dir + ": the output folder " + why + " the input " + other +
               "; nothing written: choose an output folder outside the inputs";
      return false;
    }
  }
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

namespace {

// A thread started for `what`; std::thread's std::system_error (no more
// threads, no memory for a stack) becomes a message that names it.
template <typename F>
std::thread start_thread(const std::string& what, F&& fn) {
  try {
    return std::thread(std::forward<F>(fn));
  } catch (const std::system_error& e) {
    throw std::runtime_error("cannot start " + what + ": " + e.what() +
                             " (too little memory or too many threads)");
  }
}

// What an exception says; "out of memory" for std::bad_alloc (whose own
// text is the name of the class).
std::string failure_text(const std::exception& e) {
  return dynamic_cast<const std::bad_alloc*>(&e) != nullptr ? "out of memory" : e.what();
}

// Runs fn when the scope ends, however it ends.
class on_exit {
 public:
  explicit on_exit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~on_exit() { fn_(); }
  on_exit(const on_exit&) = delete;
  on_exit& operator=(const on_exit&) = delete;

 private:
  std::function<void()> fn_;
};

// The "flows N" of a ".done" text, or -1.
long done_flows(const std::string& done) {
  const size_t at = done.find("\nflows ");
  return at == std::string::npos ? -1 : std::atol(done.c_str() + at + 7);
}

// What a run finds in an input's output folder before it changes anything.
struct folder_state {
  std::string error;        // refused: why (naming the folder)
  bool skip = false;        // complete, every file there as recorded
  bool complete = false;    // ".done" is there (files are missing when !skip)
  bool has_source = false;  // ".input" is there (and matches)
  bool has_params = false;  // ".params" is there (and matches)
  std::string source_text;  // the input's record
  std::string params;       // parameters_text
  std::set<long> done_pairs;
};

folder_state inspect_folder(const std::string& input, const std::string& out_root,
                            const std::string& dir, const options& opt) {
  folder_state st;
  const auto refuse = [&](const std::string& why, const char* remedy) {
    st.error = why + "; nothing in the folder is changed: " + remedy;
    return st;
  };
  const char* const kRemove = "remove the folder or choose another output folder";
  if (!check_output_folders({input}, out_root, &st.error)) return st;
  // What the folder is made from; an input that cannot be listed is
  // reported before there is any folder.
  if (!input_record(input, &st.source_text, &st.error)) return st;
  st.params = parameters_text(opt);
  std::string recorded;
  st.has_source = read_text(dir + "/.input", &recorded);
  if (st.has_source && recorded != st.source_text) {
    return refuse(dir + ": made from another input (" +
                      first_difference(recorded, st.source_text) + ")",
                  kRemove);
  }
  st.complete = read_text(dir + "/.done", &recorded);
  if (st.complete) {
    if (recorded.compare(0, st.params.size(), st.params) != 0 ||
        recorded.find("frames ", st.params.size()) != st.params.size()) {
      return refuse(dir + ": complete, made with other parameters (" +
                        first_difference(recorded, st.params) + "); not mixed",
                    kRemove);
    }
    if (!st.has_source) {
      return refuse(dir + ": complete, but made by an earlier pmflow_video that recorded neither "
                          "its input nor its files",
                    kRemove);
    }
    if (complete_as_recorded(dir, opt.formats, done_flows(recorded))) {
      st.skip = true;
      return st;
    }
    // Files are missing: checked below, and computed again.
  }
  st.has_params = read_text(dir + "/.params", &recorded);
  if (st.has_params && !st.has_source) {
    // ".input" is written before ".params": a process sharing the input
    // may have written both since ".input" was read above.
    std::string again;
    st.has_source = read_text(dir + "/.input", &again);
    if (st.has_source && again != st.source_text) {
      return refuse(dir + ": made from another input (" + first_difference(again, st.source_text) +
                        ")",
                    kRemove);
    }
  }
  if (st.has_params) {
    if (!st.has_source) {
      return refuse(dir + ": started by an earlier pmflow_video that recorded neither its input "
                          "nor its files",
                    kRemove);
    }
    if (recorded != st.params) {
      return refuse(dir + ": a run with other parameters was started here (" +
                        first_difference(recorded, st.params) + "); not mixed",
                    kRemove);
    }
  }
  const std::string unaccounted = check_folder(dir, opt.formats, &st.done_pairs);
  if (!unaccounted.empty()) {
    return refuse(unaccounted, "remove that file (or the folder) or choose another output folder");
  }
  return st;
}

}  // namespace

std::string check_output(const std::string& input, const std::string& out_root,
                         const options& opt) {
  const std::string bad = check_options(opt);
  if (!bad.empty()) return input + ": " + bad;
  const std::string dir = (std::filesystem::path(out_root) / output_name(input)).string();
  return inspect_folder(input, out_root, dir, opt).error;
}

namespace {

// Whether pair `pair` is this call's: every pair, or those of its shard.
bool is_mine(const options& opt, long pair) {
  return opt.shard_count <= 1 || (pair / opt.shard_chunk) % opt.shard_count == opt.shard_index;
}

// The pairs this call computes or skips, from the frames the input
// declares (-1: it does not say, and neither is the count known).
long pairs_of_call(const options& opt, long declared) {
  long total = declared > opt.step ? declared - opt.step : (declared >= 0 ? 0 : -1);
  if (total > 0 && opt.shard_count > 1) {
    long own = 0;
    for (long p = 0; p < total; ++p) own += is_mine(opt, p) ? 1 : 0;
    total = own;
  }
  return total;
}

// The output folder made ready for this call, as inspect_folder found it:
// created, the input and the parameters recorded, a ".done" whose files
// are missing removed, an earlier run's temporaries removed.  False with
// *error when the folder cannot be created.
bool ready_folder(const std::string& dir, const folder_state& state, const options& opt,
                  std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    *error = dir + ": cannot create the output folder: " + ec.message();
    return false;
  }
  if (!state.has_source) write_text(dir + "/.input", state.source_text);
  if (!state.has_params) write_text(dir + "/.params", state.params);
  if (state.complete) std::filesystem::remove(dir + "/.done");  // files are computed again
  if (opt.shard_count <= 1) remove_temporaries(dir);
  return true;
}

// One call of extract once its folder is ready: the reader thread, the
// lanes that compute the pairs, the writer thread, the last files, and the
// state they share.  Whatever ends it (an exception included), the queues
// are closed and every started thread is joined before any of that state
// goes.
class extraction {
 public:
  extraction(const std::string& input, const std::string& dir, const options& opt,
             const folder_state& state, frame_source* source,
             const std::function<void(long, long)>& progress, const std::atomic<bool>* stop,
             result* r)
      : input_(input),
        dir_(dir),
        opt_(opt),
        state_(state),
        source_(*source),
        progress_(progress),
        stop_(stop),
        r_(*r),
        step_(opt.step),
        lanes_(std::max(1, opt.estimators)),
        lane_threads_(lanes_ > 1 ? std::max(1, all_threads(opt) / lanes_) : opt.threads),
        frames_(static_cast<size_t>(step_) + 2),
        flows_(static_cast<size_t>(lanes_) + 1),
        jobs_(static_cast<size_t>(lanes_)) {}

  ~extraction() {
    jobs_.abandon();
    frames_.abandon();
    flows_.abandon();
    for (std::thread& t : lane_threads_list_) {
      if (t.joinable()) t.join();
    }
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
  }

  extraction(const extraction&) = delete;
  extraction& operator=(const extraction&) = delete;

  // The whole call: threads started, every pair handed out, threads ended,
  // then the outcome in r (and the last files when it is complete).
  void run() {
    journal_out_.open(dir_ + "/" + journal_name(opt_));
    bool exact = false;
    pairs_total_ = pairs_of_call(opt_, source_.frame_count(&exact));
    reader_ = start_thread("the reader thread", [this] { read_frames(); });
    writer_ = start_thread("the writer thread", [this] { write_pairs(); });
    start_lanes();
    feed_lanes();
    end_threads();
    if (set_outcome() && opt_.shard_count <= 1) finish_folder();
  }

 private:
  static int all_threads(const options& opt) {
    return opt.threads > 0 ? opt.threads
                           : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  }

  // Reader: decides for each pair whether it is to be computed (this
  // call's, and not finished) and converts only the frames such pairs use.
  void read_frames() {
    try {
      std::deque<bool> todo;  // pairs i - step .. i - 1
      for (long i = 0;; ++i) {
        const bool todo_i = is_mine(opt_, i) && state_.done_pairs.count(i) == 0;
        const bool needed = todo_i || (i >= step_ && todo.front());
        auto image = std::make_shared<rgb_frame>();
        const auto t0 = std::chrono::steady_clock::now();
        const bool got = source_.next(image.get(), &read_error_, needed);
        r_.read_seconds += seconds_since(t0);
        if (!got) break;
        if (!needed) image.reset();
        todo.push_back(todo_i);
        if (todo.size() > static_cast<size_t>(step_)) todo.pop_front();
        if (!frames_.push(decoded_frame{i, std::move(image), nullptr, todo_i})) break;
      }
    } catch (const std::exception& e) {
      read_error_ = input_ + ": " + failure_text(e);
    }
    frames_.close();
  }

  // Writer: each pair's files between its "begin" and "done" records.
  void write_pairs() {
    while (std::optional<pair_flow> p = flows_.pop()) {
      try {
        const auto t0 = std::chrono::steady_clock::now();
        const std::string key = number_text(p->pair);
        journal_out_.append("begin " + key + "\n");
        write_pair(dir_, *p, width_, height_, opt_);
        journal_out_.append(
            done_line(dir_, key, base_names(pair_files(dir_, p->pair, opt_.formats))));
        r_.write_seconds += seconds_since(t0);
      } catch (const std::exception& e) {
        write_error_ =
            dynamic_cast<const std::bad_alloc*>(&e) ? input_ + ": " + failure_text(e) : e.what();
        write_failed_ = true;
        flows_.abandon();
        break;
      }
    }
  }

  // The first failure of a lane (or of the frames it needs) is the one
  // reported; the lanes stop taking pairs.
  void lane_failed(const std::string& what) {
    {
      const std::lock_guard<std::mutex> lock(compute_mutex_);
      if (compute_error_.empty()) compute_error_ = what;
    }
    compute_failed_ = true;
    jobs_.abandon();
  }

  // The lanes: `lanes_` estimators, each computing one pair at a time
  // (frames prepared by one estimator serve another of the same size).
  // With one lane the pairs are computed on this thread between the
  // preparations, with the estimator that prepares the frames: no second
  // estimator, and preparing and computing never compete for the cores
  // (--jobs 1: one pair at a time on all of them).  With several, each lane
  // is a thread with its own estimator, taking pairs from the job queue.
  bool lanes_on_threads() const { return lanes_ > 1; }

  void start_lanes() {
    if (!lanes_on_threads()) return;
    lane_threads_list_.reserve(static_cast<size_t>(lanes_));
    for (int l = 0; l < lanes_; ++l) {
      lane_threads_list_.push_back(start_thread(
          "estimator thread " + std::to_string(l + 1) + " of " + std::to_string(lanes_),
          [this] { run_lane(); }));
    }
  }

  // Pair j on a lane's estimator: its flows computed (the time added to
  // *spent) and handed to the writer.  False when the writer has failed
  // (the flows are dropped); throws what the estimator throws.
  bool compute_job(estimator* est, const pair_job& j, double* spent) {
    pair_flow p;
    p.pair = j.pair;
    const std::vector<float>* seed = opt_.seed_previous ? seed_of(j.pair) : nullptr;
    const auto t0 = std::chrono::steady_clock::now();
    compute_pair(est, *j.a, *j.b, width_, height_, opt_.formats, seed, &p);
    *spent += seconds_since(t0);
    if (opt_.seed_previous) keep_flow(p);
    if (!flows_.push(std::move(p))) return false;
    ++lane_pairs_done_;
    return true;
  }

  // The flows the next pairs are seeded with (options::seed_previous):
  // those of the last `step` pairs, by pair.  One lane computes the pairs
  // in order, so pair i - step is computed (and kept) before pair i, or it
  // was done by an earlier run and its .flo file is read.  Either way the
  // seed is the same float32 values: the .flo file holds the flow's bytes.
  const std::vector<float>* seed_of(long pair) {
    const long before = pair - step_;
    if (before < 0) return nullptr;
    auto it = seeds_.find(before);
    if (it == seeds_.end()) {
      const std::string path = dir_ + "/flow_" + number_text(before) + ".flo";
      flow_field f;
      try {
        f = read_flo(path);
      } catch (const std::exception& e) {
        throw std::runtime_error("the flow of pair " + std::to_string(before + 1) +
                                 ", which seeds it, cannot be read: " + e.what());
      }
      if (f.width != width_ || f.height != height_) {
        throw std::runtime_error("the flow of pair " + std::to_string(before + 1) + " (" + path +
                                 "), which seeds it, is " + std::to_string(f.width) + "x" +
                                 std::to_string(f.height) + ", the frames " +
                                 std::to_string(width_) + "x" + std::to_string(height_));
      }
      it = seeds_.emplace(before, std::move(f.data)).first;
    }
    return &it->second;
  }

  void keep_flow(const pair_flow& p) {
    seeds_[p.pair] = p.flow;
    while (!seeds_.empty() && seeds_.begin()->first <= p.pair - step_) seeds_.erase(seeds_.begin());
  }

  // Hands pair j to the lanes: computed now on `preparer` with one lane,
  // queued for a lane thread with several.  False when it is not taken (the
  // writer or a lane failed).
  bool hand_out(pair_job j, estimator* preparer) {
    if (!lanes_on_threads()) return compute_job(preparer, j, &r_.estimate_seconds);
    return jobs_.push(std::move(j));
  }

  // A lane thread: pairs from the job queue on its own estimator (made for
  // the first), until the queue ends or a pair fails.
  void run_lane() {
    std::unique_ptr<estimator> lane_est;
    double spent = 0.0;
    while (std::optional<pair_job> j = jobs_.pop()) {
      try {
        if (!lane_est) {
          lane_est = std::make_unique<estimator>(width_, height_, lane_threads_, opt_.preset);
        }
        if (!compute_job(lane_est.get(), *j, &spent)) {  // the writer failed
          jobs_.abandon();
          break;
        }
      } catch (const std::exception& e) {
        lane_failed(input_ + ": pair " + std::to_string(j->pair + 1) + ": " + failure_text(e));
        break;
      }
    }
    const std::lock_guard<std::mutex> lock(compute_mutex_);
    r_.estimate_seconds += spent;
  }

  // This thread: each frame is prepared once (pyramid and census images)
  // and used by both pairs it belongs to; each pair of this call is handed
  // to the lanes, or skipped when it is finished already.  Ends at the last
  // frame, at a failure (one of the one lane included: reported with the
  // frame), or when *stop_ is set.
  void feed_lanes() {
    try {
      std::unique_ptr<estimator> est;
      std::deque<decoded_frame> window;
      const auto prepared = [&](decoded_frame& f) -> const std::shared_ptr<frame>& {
        if (!f.prepared) {
          const rgb_frame& im = *f.image;
          if (!est) {
            width_ = im.width;
            height_ = im.height;
            est = std::make_unique<estimator>(width_, height_, lane_threads_, opt_.preset);
          }
          const auto t0 = std::chrono::steady_clock::now();
          f.prepared =
              std::make_shared<frame>(est->prepare(rgb(im.pixels.data(), im.width, im.height)));
          r_.prepare_seconds += seconds_since(t0);
        }
        return f.prepared;
      };
      while (std::optional<decoded_frame> f = frames_.pop()) {
        ++seen_;
        window.push_back(std::move(*f));
        if (window.size() > static_cast<size_t>(step_) + 1) window.pop_front();
        if (window.size() == static_cast<size_t>(step_) + 1) {
          decoded_frame& a = window.front();
          const long pair = a.index;
          if (is_mine(opt_, pair)) {
            if (!a.todo) {
              ++r_.flows_skipped;
              ++skipped_;
            } else {
              // (prepared() makes est, which one lane computes on.)
              pair_job j{pair, prepared(a), prepared(window.back())};
              if (!hand_out(std::move(j), est.get())) break;
              ++r_.flows;
            }
            if (progress_) progress_(skipped_ + lane_pairs_done_, pairs_total_);
          }
          next_pair_ = pair + 1;
        }
        if (write_failed_ || compute_failed_) break;
        if (stop_ != nullptr && stop_->load()) {
          stopped_ = true;
          break;
        }
      }
    } catch (const std::exception& e) {
      lane_failed(input_ + ": frame " + std::to_string(seen_) + ": " + failure_text(e));
    }
  }

  // The pairs handed out are finished (the "current pairs" of a stop), then
  // the reader and the writer end.
  void end_threads() {
    jobs_.close();
    for (std::thread& t : lane_threads_list_) t.join();
    // (Lane threads finish pairs after the last report.)
    if (lanes_on_threads() && progress_ && !compute_failed_ && !write_failed_) {
      progress_(skipped_ + lane_pairs_done_, pairs_total_);
    }
    frames_.abandon();
    reader_.join();
    flows_.close();
    if (writer_.joinable()) writer_.join();
    r_.frames = seen_;
  }

  // The outcome in r_ from what the threads met, the first of: a failed
  // write, a failed estimate, a stop, a failed read, too few frames.  True
  // when every pair of this call is there.
  bool set_outcome() {
    if (!write_error_.empty()) {
      r_.error = write_error_;
    } else if (!compute_error_.empty()) {
      r_.error = compute_error_;
    } else if (stopped_) {
      r_.stopped = true;
      r_.next_pair = next_pair_ + 1;
    } else if (!read_error_.empty()) {
      r_.error = read_error_;
    } else if (seen_ <= opt_.step) {
      r_.error = input_ + ": " + std::to_string(seen_) + (seen_ == 1 ? " frame" : " frames") +
                 ": no pairs (step " + std::to_string(opt_.step) + " needs at least " +
                 std::to_string(opt_.step + 1) + " frames)";
    } else {
      r_.ok = true;
    }
    return r_.ok;
  }

  // A file made from every pair's, written by `write` between its journal
  // records.
  template <typename F>
  void write_whole_file(const std::string& name, F&& write) {
    const auto t0 = std::chrono::steady_clock::now();
    journal_out_.append("begin " + name + "\n");
    write(dir_ + "/" + name);
    journal_out_.append(done_line(dir_, name, {name}));
    r_.write_seconds += seconds_since(t0);
  }

  // The files made from every pair (preview.mp4, flows.npy), then the
  // journals merged into one and ".done" written: the folder is complete.
  // Only for a run of every pair (shards leave it to the last pass).
  void finish_folder() {
    const long pairs = seen_ - opt_.step;
    if (opt_.formats & format_preview_mp4) {
      std::vector<std::string> previews;
      for (long p = 0; p < pairs; ++p) {
        previews.push_back(dir_ + "/preview_" + number_text(p) + ".png");
      }
      int pw = 0;
      int ph = 0;
      if (!yv_png_size(previews[0].c_str(), &ph, &pw)) {
        throw std::runtime_error(previews[0] + ": cannot be read back for preview.mp4");
      }
      int num = 25;
      int den = 1;
      source_.frame_rate(&num, &den);
      write_whole_file("preview.mp4", [&](const std::string& path) {
        write_preview_mp4(path, previews, pw, ph, num, den);
      });
    }
    if (opt_.formats & format_npy_video) {
      std::vector<std::string> npys;
      for (long p = 0; p < pairs; ++p) npys.push_back(dir_ + "/flow_" + number_text(p) + ".npy");
      int pw = 0;
      int ph = 0;
      source_size(npys[0], &pw, &ph);
      write_whole_file("flows.npy",
                       [&](const std::string& path) { write_npy_stack(path, npys, pw, ph); });
    }
    journal_out_.close();
    merge_journals(dir_, opt_.formats, pairs);
    int fw = 0;
    int fh = 0;
    if (!source_.frame_size(&fw, &fh)) fw = fh = 0;
    write_text(dir_ + "/.done", done_text(state_.params, seen_, pairs, fw, fh));
  }

  const std::string& input_;
  const std::string& dir_;
  const options& opt_;
  const folder_state& state_;
  frame_source& source_;
  const std::function<void(long, long)>& progress_;
  const std::atomic<bool>* stop_;
  result& r_;

  const int step_;
  const int lanes_;         // estimators computing pairs side by side
  const int lane_threads_;  // threads of each estimator
  long pairs_total_ = -1;   // for progress_
  journal_writer journal_out_;

  // Reader -> this thread -> lanes -> writer.
  bounded_queue<decoded_frame> frames_;
  std::string read_error_;
  bounded_queue<pair_flow> flows_;
  std::string write_error_;
  std::atomic<bool> write_failed_{false};
  int width_ = 0;  // of the frames, set before the first pair is handed out
  int height_ = 0;
  std::string compute_error_;
  std::mutex compute_mutex_;
  std::atomic<bool> compute_failed_{false};
  std::atomic<long> lane_pairs_done_{0};  // pairs computed and handed to the writer
  bounded_queue<pair_job> jobs_;
  std::map<long, std::vector<float>> seeds_;  // seed_of, keep_flow (one lane only)
  std::thread reader_;
  std::thread writer_;
  std::vector<std::thread> lane_threads_list_;

  // What this thread saw.
  long seen_ = 0;       // frames
  long skipped_ = 0;    // pairs of this call finished already
  long next_pair_ = 0;  // after the last pair handed out or skipped
  bool stopped_ = false;
};

// extract() but for the time and the last catch: fills *r.  Nothing is
// created or changed before the options, the folder and the input are
// checked.
void extract_into(const std::string& input, const std::string& out_root, const options& opt,
                  const std::function<void(long, long)>& progress, const std::atomic<bool>* stop,
                  result* r) {
  const std::string bad = check_options(opt);
  if (!bad.empty()) {
    r->error = input + ": " + bad;
    return;
  }
  const std::string dir = (std::filesystem::path(out_root) / output_name(input)).string();
  r->output_dir = dir;
  const folder_state state = inspect_folder(input, out_root, dir, opt);
  if (!state.error.empty()) {
    r->error = state.error;
    return;
  }
  if (state.skip) {
    r->ok = true;
    r->skipped_complete = true;
    return;
  }
  // An input that cannot be opened leaves no folder behind.
  std::string error;
  std::unique_ptr<frame_source> source =
      open_source(input, opt.resize_w, opt.resize_h, opt.short_side, &error);
  if (!source) {
    r->error = error;
    return;
  }
  if (!ready_folder(dir, state, opt, &r->error)) return;
  extraction call(input, dir, opt, state, source.get(), progress, stop, r);
  call.run();
}

}  // namespace

result extract(const std::string& input, const std::string& out_root, const options& opt,
               const std::function<void(long, long)>& progress, const std::atomic<bool>* stop) {
  const auto start = std::chrono::steady_clock::now();
  result r;
  r.input = input;
  try {
    extract_into(input, out_root, opt, progress, stop, &r);
  } catch (const std::exception& e) {
    r.ok = false;
    r.error = input + ": " + failure_text(e);
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return r;
}

}  // namespace video
}  // namespace pmflow
