/*
 * Runs programs for tests: fork and execve with an adjusted environment, stdout and stderr sent to
 * files in a temporary folder, stdin fed from a pipe filled before the start, and a polling wait
 * that kills the child at its deadline. rux_running_command keeps its state behind a heap pointer;
 * finish() collects status, output and unread input, and the destructor kills and reaps a child
 * that was never collected. It also captures this process's own stdout or stderr through a file,
 * and reads OpenMP display text.
 */
#include "rux_test_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ctime>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "rux_test_files.h"

extern char** environ;

// As a value in an env list, this marker removes the variable instead of setting it.
const char* const RUX_UNSET_ENV = "\x01unset";

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Environment of this process with `env` applied, as NAME=value strings.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& env) {
  // An inherited entry is dropped if env names it anywhere, even when env only unsets it.
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& kv : env) replaced = replaced || kv.first == name;
    if (!replaced) out.push_back(entry);
  }
  // The last entry of a name counts.
  for (size_t i = 0; i < env.size(); ++i) {
    bool later = false;
    for (size_t j = i + 1; j < env.size(); ++j) later = later || env[j].first == env[i].first;
    if (!later && env[i].second != RUX_UNSET_ENV) out.push_back(env[i].first + "=" + env[i].second);
  }
  return out;
}

// Redirects file descriptor fd into a temporary file while fn runs.
std::string capture_fd(int fd, FILE* stream, const std::function<void()>& fn) {
  rux_temp_dir dir;
  const std::string path = dir.file("captured");
  // Flushing before and after keeps earlier buffered text on the old target and puts fn's buffered
  // text in the file.
  std::fflush(stream);
  const int saved = ::dup(fd);
  const int target = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (saved < 0 || target < 0) throw std::runtime_error("cannot redirect output");
  ::dup2(target, fd);
  ::close(target);
  fn();
  std::fflush(stream);
  ::dup2(saved, fd);
  ::close(saved);
  return read_text(path);
}

void sleep_ms(int ms) {
  // ms must stay below 1000, since tv_nsec has to be under one second.
  struct timespec t {0, ms * 1000000L};
  ::nanosleep(&t, nullptr);
}

double now_s() {
  struct timespec t;
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  // Monotonic, so changes to the wall clock do not move deadlines.
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

}  // namespace

struct rux_running_command::state {
  rux_temp_dir dir;
  std::string out_path;
  std::string err_path;
  int input_read = -1;   // kept to collect what the program left unread
  int input_write = -1;  // open while the program should see no end of input
  double deadline = 0.0;
  // Also set when the start fails, so finish() and the destructor wait for no child.
  bool reaped = false;
  int wstatus = 0;
  bool timed_out = false;
};

rux_running_command::rux_running_command(const std::vector<std::string>& argv,
                                         const rux_command_options& options)
    : s_(new state) {
  s_->out_path = s_->dir.file("stdout");
  s_->err_path = s_->dir.file("stderr");
  // The deadline counts from construction, not from finish().
  s_->deadline = now_s() + options.time_limit_s;
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> env_strings = child_environment(options.env);
  std::vector<char*> envp;
  // execve needs mutable char pointers; the strings stay alive until the constructor returns.
  for (auto& s : env_strings) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(&s[0]);
  argp.push_back(nullptr);
  // O_CLOEXEC keeps these descriptors out of the program; the copies made by dup2 onto 1 and 2 do
  // not carry the flag.
  const int out_fd = ::open(s_->out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open(s_->err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int input[2] = {-1, -1};
  // The text must fit in the pipe's buffer: it is written before the start.
  if (options.input.size() > 60000 || out_fd < 0 || err_fd < 0 ||
      ::pipe2(input, O_CLOEXEC) != 0) {
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
    s_->reaped = true;
    return;
  }
  if (!options.input.empty() &&
      ::write(input[1], options.input.data(), options.input.size()) !=
          static_cast<ssize_t>(options.input.size())) {
    // A short write counts as a failed start, so no child is forked.
    s_->reaped = true;
  }
  s_->input_read = input[0];
  s_->input_write = input[1];
  std::fflush(nullptr);
  if (!s_->reaped) pid_ = ::fork();
  // In the child, 127 reports that execve failed.
  if (pid_ == 0) {
    // The program starts with the usual signal dispositions, whatever the
    // test runner ignores (nohup, say).
    for (const int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) ::signal(sig, SIG_DFL);
    ::dup2(input[0], 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  if (pid_ < 0) s_->reaped = true;
  // Closing the writing end lets the program see the end of input after the text; keep_input_open
  // leaves it waiting for more.
  if (!options.keep_input_open && s_->input_write >= 0) {
    ::close(s_->input_write);
    s_->input_write = -1;
  }
}

rux_running_command::~rux_running_command() {
  if (!s_->reaped && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (s_->input_read >= 0) ::close(s_->input_read);
  if (s_->input_write >= 0) ::close(s_->input_write);
  delete s_;
}

// Polls the stderr file every 10 ms, checking the text before exit, so text written just before
// the program ends is still found.
bool rux_running_command::wait_for_stderr(const std::string& text, double seconds) {
  const double until = now_s() + seconds;
  while (now_s() < until) {
    if (read_text(s_->err_path).find(text) != std::string::npos) return true;
    if (s_->reaped) return false;
    if (::waitpid(pid_, &s_->wstatus, WNOHANG) == pid_) s_->reaped = true;
    sleep_ms(10);
  }
  return false;
}

rux_command_result rux_running_command::finish() {
  rux_command_result result;
  // Polls every 5 ms; EINTR retries, and any other waitpid error returns the default result.
  while (!s_->reaped && pid_ > 0) {
    const pid_t waited = ::waitpid(pid_, &s_->wstatus, WNOHANG);
    if (waited == pid_) {
      s_->reaped = true;
    } else if (waited < 0 && errno != EINTR) {
      return result;
    } else if (now_s() > s_->deadline) {
      ::kill(pid_, SIGKILL);
      s_->timed_out = true;
      // After SIGKILL a blocking wait reaps the child, retried on EINTR.
      while (::waitpid(pid_, &s_->wstatus, 0) < 0 && errno == EINTR) {
      }
      s_->reaped = true;
    } else {
      sleep_ms(5);
    }
  }
  // No child was started: the default result.
  if (pid_ <= 0) return result;
  result.timed_out = s_->timed_out;
  // status is -1 when a signal ended the program, and signal is 0 when it exited.
  result.status = WIFEXITED(s_->wstatus) ? WEXITSTATUS(s_->wstatus) : -1;
  result.signal = WIFSIGNALED(s_->wstatus) ? WTERMSIG(s_->wstatus) : 0;
  result.out = read_text(s_->out_path);
  result.err = read_text(s_->err_path);
  // What is left in the input pipe: with the writing end closed, a read
  // ends at the end of the text.
  if (s_->input_write >= 0) {
    ::close(s_->input_write);
    s_->input_write = -1;
  }
  if (s_->input_read >= 0) {
    char buf[4096];
    ssize_t n = 0;
    // The program held only the reading end, so once the writing end is closed this loop stops at
    // the end of the text.
    while ((n = ::read(s_->input_read, buf, sizeof buf)) > 0) {
      result.unread_input.append(buf, static_cast<size_t>(n));
    }
  }
  return result;
}

rux_command_result rux_run_command(const std::vector<std::string>& argv,
                                   const rux_command_options& options) {
  rux_running_command command(argv, options);
  return command.finish();
}

rux_command_result rux_run_command(const std::vector<std::string>& argv, const rux_env& env) {
  rux_command_options options;
  options.env = env;
  return rux_run_command(argv, options);
}

std::string rux_capture_stdout(const std::function<void()>& fn) {
  return capture_fd(STDOUT_FILENO, stdout, fn);
}

std::string rux_capture_stderr(const std::function<void()>& fn) {
  return capture_fd(STDERR_FILENO, stderr, fn);
}

rux_env rux_pmflow_env(const rux_env& env) {
  // The unset entry comes first, so a caller's own PMFLOW_HIDE_DEVICE, later in the list, wins.
  rux_env out = {{"PMFLOW_HIDE_DEVICE", RUX_UNSET_ENV}};
  out.insert(out.end(), env.begin(), env.end());
  return out;
}

rux_command_result rux_run_pmflow(const std::vector<std::string>& args, const rux_env& env) {
  // execve does not search PATH, so PMFLOW_BIN must be a path to the program.
  std::vector<std::string> argv = {PMFLOW_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return rux_run_command(argv, rux_pmflow_env(env));
}

bool rux_sanitized_build() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

rux_openmp_display rux_read_openmp_display(const std::string& err, const std::string& name) {
  rux_openmp_display d;
  const std::string begin = "OPENMP DISPLAY ENVIRONMENT BEGIN";
  // Counts every display banner in the text.
  for (size_t at = err.find(begin); at != std::string::npos; at = err.find(begin, at + 1)) {
    ++d.shown;
  }
  const std::string key = "  " + name + " = '";
  // The last occurrence counts: "  OMP_NUM_THREADS = '4'" gives "4"; without a closing quote the
  // value stays empty.
  const size_t at = err.rfind(key);
  if (at == std::string::npos) return d;
  const size_t from = at + key.size();
  const size_t to = err.find('\'', from);
  if (to != std::string::npos) d.value = err.substr(from, to - from);
  return d;
}
