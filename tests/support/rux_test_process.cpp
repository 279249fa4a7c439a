#include "rux_test_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "rux_test_files.h"

extern char** environ;

const char* const RUX_UNSET_ENV = "\x01unset";

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Environment of this process with `env` applied, as NAME=value strings.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& kv : env) replaced = replaced || kv.first == name;
    if (!replaced) out.push_back(entry);
  }
  for (const auto& kv : env) {
    if (kv.second != RUX_UNSET_ENV) out.push_back(kv.first + "=" + kv.second);
  }
  return out;
}

// Redirects file descriptor fd into a temporary file while fn runs.
std::string capture_fd(int fd, FILE* stream, const std::function<void()>& fn) {
  rux_temp_dir dir;
  const std::string path = dir.file("captured");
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

}  // namespace

rux_command_result rux_run_command(const std::vector<std::string>& argv,
                                   const std::vector<std::pair<std::string, std::string>>& env) {
  rux_temp_dir dir;
  const std::string out_path = dir.file("stdout");
  const std::string err_path = dir.file("stderr");
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> env_strings = child_environment(env);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(&s[0]);
  argp.push_back(nullptr);
  const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int in_fd = ::open("/dev/null", O_RDONLY);
  rux_command_result result;
  if (out_fd < 0 || err_fd < 0 || in_fd < 0) return result;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  ::close(in_fd);
  if (pid < 0) return result;
  int wstatus = 0;
  pid_t waited = -1;
  do {
    waited = ::waitpid(pid, &wstatus, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return result;
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  result.out = read_text(out_path);
  result.err = read_text(err_path);
  return result;
}

std::string rux_capture_stdout(const std::function<void()>& fn) {
  return capture_fd(STDOUT_FILENO, stdout, fn);
}

std::string rux_capture_stderr(const std::function<void()>& fn) {
  return capture_fd(STDERR_FILENO, stderr, fn);
}

rux_command_result rux_run_pmflow(const std::vector<std::string>& args,
                                  const std::string& visible_devices) {
  std::vector<std::string> argv = {PMFLOW_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return rux_run_command(argv, {{"CUDA_VISIBLE_DEVICES", visible_devices}});
}
