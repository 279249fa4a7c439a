// pmflow_video: optical flow of whole videos and frame folders.
//
//   pmflow_video [options] INPUT... -o OUT_DIR
//
// Each INPUT (a video file, a folder of frames, a printf pattern such as
// frames/%05d.png, or @list.txt with one input per line) goes into
// OUT_DIR/<name>/ (see video/pmflow_video.h and docs/video.md).  Exit
// status: 0 when every input is complete, 1 when any failed, 2 for a wrong
// command line, 130 when stopped by SIGINT.
//
// With --jobs J > 1 the command starts J worker processes of itself per
// input (--worker --shard K/J/CHUNK, reporting on a pipe), then checks the
// input in a last pass of its own that writes the ".done" marker.
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "basic/rux_cuda_runtime.h"
#include "basic/rux_output_file.h"
#include "basic/rux_simd.h"
#include "video/pmflow_video.h"
#include "video/pmflow_video_options.h"

namespace {

std::atomic<bool> g_stop{false};

void on_interrupt(int) { g_stop = true; }

// The input being worked on, for the exit handler below.  The OpenMP
// runtime ends the process itself (status 1, after its own message) when
// it cannot start its worker threads, e.g. under a low ulimit -v; the
// handler then names the input and says that its folder is kept.  Written
// by the main thread only.
std::string g_working_on;

void note_unfinished_input() {
  if (g_working_on.empty()) return;
  std::fflush(stdout);
  std::fprintf(stderr,
               "pmflow_video: %s: stopped before its pairs were done: the process could not go "
               "on (see above); its folder is kept, and a new run resumes it\n",
               g_working_on.c_str());
}

// Marks `input` as being worked on for the lifetime of the object.
struct working_on {
  explicit working_on(const std::string& input) { g_working_on = input; }
  ~working_on() { g_working_on.clear(); }
  working_on(const working_on&) = delete;
  working_on& operator=(const working_on&) = delete;
};

void print_usage(FILE* to) {
  std::fprintf(to,
               "usage: pmflow_video [options] INPUT... -o OUT_DIR\n"
               "  INPUT: a video file, a folder of PNG/JPEG frames, a pattern (frames/%%05d.png)\n"
               "         or @list.txt (one input per line, taken literally: no quotes, ~ or\n"
               "         $VAR; surrounding spaces trimmed; relative to the list's folder)\n"
               "  -o OUT_DIR          one folder OUT_DIR/<input name> per input\n");
  // The extraction options, from their table (video/pmflow_video_options.h).
  std::fputs(pmflow::video::options_usage().c_str(), to);
  std::fprintf(to,
               "  --estimators E      E pairs side by side in one process, one thread\n"
               "                      each, the input decoded once (default: one per core)\n"
               "  --jobs J            J processes side by side on an input instead, sharing\n"
               "                      the cores; --jobs 1: one pair at a time on all cores\n"
               "  --quiet             no progress output\n"
               "  --stats             time of each stage (not with --jobs 2 or more)\n");
}

bool parse_int(const char* text, int lo, int* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < lo || v > 1000000) return false;
  *out = static_cast<int>(v);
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
  long last_done = -1;

  void begin(int index, int count, const std::string& input) {
    video = index;
    videos = count;
    name = input;
    start = last = std::chrono::steady_clock::now();
    last_done = -1;
  }

  void update(long done, long total) {
    if (quiet) return;
    const auto now = std::chrono::steady_clock::now();
    const double since = std::chrono::duration<double>(now - last).count();
    const bool end = total >= 0 && done >= total;
    if (end && done == last_done) return;
    if (since < (terminal ? 0.2 : 5.0) && !end) return;
    last_done = done;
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

// ------------------------------------------------------------ worker processes
//
// A worker (--worker --shard K/N, one input) runs extract on its share of
// the pairs and reports on standard output, one line each:
//   progress DONE TOTAL
//   result OK STOPPED FRAMES FLOWS NEXT_PAIR
//   error MESSAGE            (after result, when OK is 0)

int run_worker(const std::vector<std::string>& inputs, const std::string& out_dir,
               const pmflow::video::options& opt) {
  if (inputs.size() != 1) {
    std::fprintf(stderr, "pmflow_video: a worker takes one input\n");
    return 2;
  }
  const working_on note(inputs[0]);
  const pmflow::video::result r = pmflow::video::extract(
      inputs[0], out_dir, opt,
      [](long done, long total) {
        std::printf("progress %ld %ld\n", done, total);
        std::fflush(stdout);
      },
      &g_stop);
  std::printf("result %d %d %ld %ld %ld\n", r.ok ? 1 : 0, r.stopped ? 1 : 0, r.frames, r.flows,
              r.next_pair);
  if (!r.ok && !r.stopped) {
    std::string e = r.error;
    for (char& c : e) {
      if (c == '\n') c = ' ';
    }
    std::printf("error %s\n", e.c_str());
  }
  std::fflush(stdout);
  return r.ok ? 0 : (r.stopped ? 130 : 1);
}

struct worker_process {
  pid_t pid = -1;
  int fd = -1;
  std::string buffer;
  long done = 0;
  bool reported = false;
  bool ok = false;
  bool stopped = false;
  long frames = 0;
  long flows = 0;
  long next_pair = 0;
  std::string error;

  void take_line(const std::string& line) {
    if (line.compare(0, 9, "progress ") == 0) {
      done = std::atol(line.c_str() + 9);
    } else if (line.compare(0, 7, "result ") == 0) {
      int a = 0;
      int b = 0;
      if (std::sscanf(line.c_str() + 7, "%d %d %ld %ld %ld", &a, &b, &frames, &flows,
                      &next_pair) == 5) {
        reported = true;
        ok = a != 0;
        stopped = b != 0;
      }
    } else if (line.compare(0, 6, "error ") == 0) {
      error = line.substr(6);
    }
  }
};

pid_t start_worker(const std::vector<std::string>& args, int* read_fd) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A worker ends with the process that started it, whatever ends that.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1) ::_exit(1);
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    std::fprintf(stderr, "pmflow_video: cannot start a worker process: %s\n", std::strerror(errno));
    ::_exit(1);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return -1;
  }
  *read_fd = fds[0];
  return pid;
}

// One input: in this process when jobs is 1 or the folder is complete
// already; else `jobs` worker processes share its pairs, and a last pass
// here checks that every pair is there and writes the ".done" marker.
pmflow::video::result run_input(const std::string& input, const std::string& out_dir,
                                pmflow::video::options opt, int total_threads, int jobs,
                                const std::vector<std::string>& passed,
                                progress_printer* printer) {
  auto update = [printer](long done, long total) { printer->update(done, total); };
  const working_on note(input);
  const std::string dir = out_dir + "/" + pmflow::video::output_name(input);
  struct stat st;
  if (jobs <= 1 || opt.estimators > 1 || ::stat((dir + "/.done").c_str(), &st) == 0) {
    opt.threads = total_threads;
    return pmflow::video::extract(input, out_dir, opt, update, &g_stop);
  }
  // The folder is checked before anything in it changes (the workers
  // check it again, each before its first file).
  const std::string refused = pmflow::video::check_output(input, out_dir, opt);
  if (!refused.empty()) {
    pmflow::video::result r;
    r.input = input;
    r.output_dir = dir;
    r.error = refused;
    return r;
  }
  pmflow::video::remove_temporaries(dir);
  const long declared = pmflow::video::declared_frames(input);
  const long total = declared > opt.step ? declared - opt.step : (declared >= 0 ? 0 : -1);
  std::vector<worker_process> workers(static_cast<size_t>(jobs));
  const int threads_each = std::max(1, total_threads / jobs);
  // Chunks of 8 pairs (a chunk's first frame is prepared by two workers),
  // smaller when the input has too few pairs to give every worker a few.
  int chunk = 8;
  if (total > 0) chunk = static_cast<int>(std::clamp<long>(total / (2L * jobs), 1, 8));
  for (int k = 0; k < jobs; ++k) {
    std::vector<std::string> args = {"pmflow_video", "--worker", "--quiet", "--shard",
                                     std::to_string(k) + "/" + std::to_string(jobs) + "/" +
                                         std::to_string(chunk),
                                     "--threads",
                                     std::to_string(threads_each)};
    args.insert(args.end(), passed.begin(), passed.end());
    args.push_back(input);
    args.push_back("-o");
    args.push_back(out_dir);
    workers[k].pid = start_worker(args, &workers[k].fd);
  }
  bool forwarded = false;
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<worker_process*> owners;
    for (worker_process& w : workers) {
      if (w.fd >= 0) {
        fds.push_back(pollfd{w.fd, POLLIN, 0});
        owners.push_back(&w);
      }
    }
    if (fds.empty()) break;
    ::poll(fds.data(), fds.size(), 200);
    if (g_stop && !forwarded) {
      // A SIGINT from a terminal reaches the workers too; one sent to this
      // process alone is passed on.
      for (worker_process& w : workers) {
        if (w.pid > 0) ::kill(w.pid, SIGINT);
      }
      forwarded = true;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      worker_process& w = *owners[i];
      char buf[4096];
      const ssize_t n = ::read(w.fd, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        ::close(w.fd);
        w.fd = -1;
        continue;
      }
      w.buffer.append(buf, static_cast<size_t>(n));
      size_t eol;
      while ((eol = w.buffer.find('\n')) != std::string::npos) {
        w.take_line(w.buffer.substr(0, eol));
        w.buffer.erase(0, eol + 1);
      }
    }
    long done = 0;
    for (const worker_process& w : workers) done += w.done;
    update(done, total);
  }
  pmflow::video::result r;
  r.input = input;
  r.output_dir = dir;
  bool any_stopped = false;
  long next_pair = -1;
  for (worker_process& w : workers) {
    int status = 0;
    if (w.pid > 0) {
      while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    r.flows += w.flows;
    r.frames = std::max(r.frames, w.frames);
    if (w.pid <= 0 || !w.reported) {
      if (r.error.empty()) r.error = input + ": a worker process ended without a result";
    } else if (w.stopped) {
      any_stopped = true;
      if (next_pair < 0 || w.next_pair < next_pair) next_pair = w.next_pair;
    } else if (!w.ok && r.error.empty()) {
      r.error = w.error;
    }
  }
  if (!r.error.empty()) return r;
  if (any_stopped) {
    r.stopped = true;
    r.next_pair = next_pair;
    return r;
  }
  opt.threads = total_threads;
  const long computed = r.flows;
  r = pmflow::video::extract(input, out_dir, opt, {}, &g_stop);
  r.flows += computed;
  r.flows_skipped -= computed;
  return r;
}

// ------------------------------------------------------------ the command

// What the command line asks for.
struct command_line {
  pmflow::video::options opt;
  std::vector<std::string> args;    // the inputs as given
  std::vector<std::string> passed;  // the options a worker process gets too
  std::string out_dir;
  int jobs = 0;
  int estimators = 0;
  bool worker = false;
  bool stats = false;
};

// The table's row of a flag (its flag or alias, not its name), or nullptr.
const pmflow::video::option_row* table_flag(const std::string& a) {
  return a.compare(0, 2, "--") == 0 ? pmflow::video::find_option(a) : nullptr;
}

// The options that take a value: the table's (but its toggles) and the
// command's own.
bool takes_value(const std::string& a) {
  const pmflow::video::option_row* row = table_flag(a);
  if (row != nullptr) return row->kind != pmflow::video::option_kind::toggle;
  for (const char* name : {"-o", "--jobs", "--estimators", "--shard"}) {
    if (a == name) return true;
  }
  return false;
}

// The options with a value that a worker process does not get as they are
// (it has its own output folder argument, threads and shard).
bool is_own_option(const std::string& a) {
  return a == "-o" || a == "--threads" || a == "--jobs" || a == "--estimators" || a == "--shard";
}

// Option a's value v into *c: "" or why not (the option's range, or the
// reason of a format list or preset name).
std::string take_value(const std::string& a, const char* v, command_line* c) {
  if (a == "-o") {
    c->out_dir = v;
    return "";
  }
  if (a == "--jobs") return parse_int(v, 0, &c->jobs) ? "" : "expected 0 or more";
  if (a == "--estimators") return parse_int(v, 1, &c->estimators) ? "" : "expected 1 or more";
  pmflow::video::options& o = c->opt;
  if (a == "--shard") {
    const bool ok =
        std::sscanf(v, "%d/%d/%d", &o.shard_index, &o.shard_count, &o.shard_chunk) >= 2 &&
        o.shard_count >= 1 && o.shard_index >= 0 && o.shard_index < o.shard_count &&
        o.shard_chunk >= 1;
    return ok ? "" : "expected K/N/CHUNK";
  }
  const pmflow::video::option_row& row = *pmflow::video::find_option(a);
  pmflow::video::option_value value;
  std::string why = pmflow::video::parse_option_text(row, v, &value);
  if (why.empty()) why = pmflow::video::set_option(row, value, &o);
  return why;
}

// Argument *i into *c (with its value, *i then at the value): -1 to go on,
// else the status to end with (0 after --help, 2 after a message).
int take_argument(int argc, char** argv, int* i, command_line* c) {
  const std::string a = argv[*i];
  if (a == "-h" || a == "--help") {
    print_usage(stdout);
    return 0;
  }
  const pmflow::video::option_row* toggle = table_flag(a.substr(0, a.find('=')));
  if (toggle != nullptr && toggle->kind == pmflow::video::option_kind::toggle) {
    // The flag alone turns it on; it takes no value, not even --flag=on.
    if (a.find('=') != std::string::npos) {
      std::fprintf(stderr, "pmflow_video: %s takes no value (got %s)\n", toggle->flag, a.c_str());
      print_usage(stderr);
      return 2;
    }
    pmflow::video::option_value on;
    std::string why = pmflow::video::parse_option_text(*toggle, "on", &on);
    if (why.empty()) why = pmflow::video::set_option(*toggle, on, &c->opt);
    if (!why.empty()) {
      std::fprintf(stderr, "pmflow_video: %s: %s\n", a.c_str(), why.c_str());
      return 2;
    }
    c->passed.push_back(a);
    return -1;
  }
  if (takes_value(a)) {
    if (*i + 1 >= argc) {
      std::fprintf(stderr, "pmflow_video: %s needs a value\n", a.c_str());
      print_usage(stderr);
      return 2;
    }
    const char* v = argv[++*i];
    if (!is_own_option(a)) {
      c->passed.push_back(a);
      c->passed.push_back(v);
    }
    const std::string why = take_value(a, v, c);
    if (why.empty()) return -1;
    const pmflow::video::option_row* row = pmflow::video::find_option(a);
    if (row != nullptr && (row->kind == pmflow::video::option_kind::formats ||
                           row->kind == pmflow::video::option_kind::preset)) {
      // The reason names the list's or the preset's mistake itself.
      std::fprintf(stderr, "pmflow_video: %s: %s\n", a.c_str(), why.c_str());
      return 2;
    }
    std::fprintf(stderr, "pmflow_video: bad value for %s: %s (%s)\n", a.c_str(), v, why.c_str());
    print_usage(stderr);
    return 2;
  }
  if (a == "--worker") {
    c->worker = true;
  } else if (a == "--stats") {
    c->stats = true;
  } else if (a == "--quiet" || a == "-q") {
    c->opt.quiet = true;
  } else if (a.compare(0, 2, "--") == 0) {
    std::fprintf(stderr, "pmflow_video: unknown option %s\n", a.c_str());
    print_usage(stderr);
    return 2;
  } else {
    c->args.push_back(a);
  }
  return -1;
}

// The command line into *c: -1 to go on, else the status to end with.
int parse_command_line(int argc, char** argv, command_line* c) {
  for (int i = 1; i < argc; ++i) {
    const int status = take_argument(argc, argv, &i, c);
    if (status >= 0) return status;
  }
  if (c->args.empty() || c->out_dir.empty()) {
    print_usage(stderr);
    return 2;
  }
  return -1;
}

// SIGTERM and SIGHUP remove the temporaries and end the run at once;
// SIGINT asks for a clean stop after the pairs in flight.  FFmpeg's own
// messages: its errors only (every failure is reported here with the file
// and the frame); none when quiet.
void set_up_signals_and_logging(bool quiet) {
  rux_remove_temporaries_on_signals();
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  std::signal(SIGXFSZ, SIG_IGN);
  av_log_set_level(quiet ? AV_LOG_FATAL : AV_LOG_ERROR);
}

// How the cores are used: `threads` cores in all (0: every core).  The
// default is one estimator per core in this process, each computing its
// own pairs on one thread, with the input decoded and every frame
// prepared once (options::estimators).  --jobs J starts J processes side
// by side instead, each decoding the input and computing every J-th
// chunk of pairs on threads / J threads; --jobs 1 computes one pair at a
// time on all the cores.  Measured with bench/bench_video.sh (every mode
// interleaved in one run, idle 2-core Xeon, AVX-512): pairs side by side
// took less wall time than each pair on both cores (the estimator's
// parallel loops wait for each other at every step, the more so when
// other programs share the cores), and estimators in one process less
// than the same number of processes, which decode the input once each:
// on 1024x436 FFV1, 6.0-6.2 s against 6.7-7.0 s (processes) and
// 6.4 s (one pair at a time) for 20 pairs.  The bytes are the same in
// every case.
// Sets c->jobs and c->opt.estimators; the cores in all.
int share_cores(command_line* c) {
  const int cores = std::max(1u, std::thread::hardware_concurrency());
  const int total_threads = c->opt.threads > 0 ? c->opt.threads : cores;
  if (c->opt.seed_previous && c->jobs <= 0 && c->estimators <= 0) {
    // Each pair waits for the one before it: one at a time on all cores.
    c->jobs = 1;
    c->opt.estimators = 1;
  } else if (c->jobs <= 0 && c->estimators <= 0) {
    c->jobs = 1;
    c->opt.estimators = total_threads;
  } else if (c->estimators > 0) {
    c->jobs = 1;
    c->opt.estimators = c->estimators;
  }
  if (c->jobs <= 0) c->jobs = total_threads;
  if (c->jobs > total_threads) c->jobs = total_threads;
  return total_threads;
}

// What the inputs of a run came to.
struct run_totals {
  long frames = 0;
  long flows = 0;
  int complete = 0;
  std::vector<pmflow::video::result> failed;
  bool stopped = false;
};

// One input's outcome on standard error, counted in *t.  False when the
// input was stopped: the run ends there.
bool count_result(const pmflow::video::result& r, const command_line& c, run_totals* t) {
  t->frames += r.frames;
  t->flows += r.flows;
  if (r.stopped) {
    std::fprintf(stderr,
                 "pmflow_video: interrupted: %s stopped before pair %05ld; its finished pairs "
                 "are kept in %s, run the same command again to go on\n",
                 r.input.c_str(), r.next_pair, r.output_dir.c_str());
    t->stopped = true;
    return false;
  }
  if (!r.ok) {
    std::fprintf(stderr, "pmflow_video: FAILED %s\n", r.error.c_str());
    t->failed.push_back(r);
    return true;
  }
  ++t->complete;
  if (c.stats && !r.skipped_complete) {
    std::fprintf(stderr,
                 "pmflow_video: %s: stages (this process): read %.2f s, prepare %.2f s, "
                 "estimate %.2f s, write %.2f s\n",
                 r.output_dir.c_str(), r.read_seconds, r.prepare_seconds, r.estimate_seconds,
                 r.write_seconds);
  }
  if (!c.opt.quiet) {
    if (r.skipped_complete) {
      std::fprintf(stderr, "pmflow_video: %s: complete already, skipped\n", r.output_dir.c_str());
    } else {
      std::fprintf(stderr, "pmflow_video: %s: %ld frames, %ld flows computed, %ld existed\n",
                   r.output_dir.c_str(), r.frames, r.flows, r.flows_skipped);
    }
  }
  return true;
}

// The closing line on standard output (kept with --quiet), the failures
// again on standard error; the exit status.
int report_run(const run_totals& t, size_t inputs, double seconds) {
  const double s = seconds > 0.0 ? seconds : 1e-9;
  std::printf(
      "pmflow_video: %d of %zu videos complete, %ld frames, %ld flows, %.2f s, %.1f decode "
      "frames/s, %.2f flow pairs/s\n",
      t.complete, inputs, t.frames, t.flows, seconds, t.frames / s, t.flows / s);
  std::fflush(stdout);
  if (!t.failed.empty()) {
    std::fprintf(stderr, "pmflow_video: %zu of %zu inputs failed:\n", t.failed.size(), inputs);
    for (const auto& r : t.failed) std::fprintf(stderr, "  %s\n", r.error.c_str());
    return 1;
  }
  return t.stopped ? 130 : 0;
}

int run(int argc, char** argv) {
  const std::string simd_error = rux_simd::apply_environment();
  if (!simd_error.empty()) {
    std::fprintf(stderr, "pmflow_video: %s\n", simd_error.c_str());
    return 2;
  }
  command_line c;
  const int status = parse_command_line(argc, argv, &c);
  if (status >= 0) return status;
  std::vector<std::string> inputs;
  std::string error;
  if (!pmflow::video::expand_inputs(c.args, &inputs, &error) ||
      !pmflow::video::check_output_folders(inputs, c.out_dir, &error)) {
    std::fprintf(stderr, "pmflow_video: %s\n", error.c_str());
    return 2;
  }
  set_up_signals_and_logging(c.opt.quiet);
  if (c.worker) return run_worker(c.args, c.out_dir, c.opt);

  if (c.opt.seed_previous && (c.jobs > 1 || c.estimators > 1)) {
    std::fprintf(stderr,
                 "pmflow_video: --seed-previous computes the pairs in order, one at a time on all "
                 "cores: not with --jobs or --estimators above 1\n");
    return 2;
  }
  const int total_threads = share_cores(&c);
  progress_printer printer;
  printer.quiet = c.opt.quiet;
  printer.terminal = ::isatty(2) != 0;
  const auto start = std::chrono::steady_clock::now();
  run_totals totals;
  for (size_t i = 0; i < inputs.size(); ++i) {
    printer.begin(static_cast<int>(i) + 1, static_cast<int>(inputs.size()), inputs[i]);
    const pmflow::video::result r =
        run_input(inputs[i], c.out_dir, c.opt, total_threads, c.jobs, c.passed, &printer);
    printer.end_line();
    if (!count_result(r, c, &totals)) break;
  }
  return report_run(
      totals, inputs.size(),
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

int main(int argc, char** argv) {
  // Workers that sleep when idle unless the user chose (OMP_WAIT_POLICY,
  // GOMP_SPINCOUNT): a new start of the program when it has to set it.
  rux_runtime::start_with_default_wait(argv);
  std::atexit(note_unfinished_input);
  // extract reports its own failures; anything else (memory for the list
  // of inputs, a worker's pipe) ends in a message too, never an abort.
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "pmflow_video: out of memory\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pmflow_video: %s\n", e.what());
  }
  return 1;
}
