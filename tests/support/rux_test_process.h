// Running programs and capturing output in tests.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

struct rux_command_result {
  int status = -1;      // exit status, or -1 if the program did not exit normally
  std::string out;      // everything written to standard output
  std::string err;      // everything written to standard error
};

// Runs argv[0] with the arguments argv[1..] (no shell), standard input empty.
// `env` entries are added to (or replace in) the environment; an entry whose
// value is RUX_UNSET_ENV removes that variable instead.
rux_command_result rux_run_command(
    const std::vector<std::string>& argv,
    const std::vector<std::pair<std::string, std::string>>& env = {});
extern const char* const RUX_UNSET_ENV;

// Standard output / standard error written by fn in this process (both the
// C stdio and the file descriptor level are captured).
std::string rux_capture_stdout(const std::function<void()>& fn);
std::string rux_capture_stderr(const std::function<void()>& fn);

// Runs the pmflow program with `args`, with CUDA_VISIBLE_DEVICES set to
// `visible_devices` (by default removed, so a device is visible whatever the
// test environment says).
rux_command_result rux_run_pmflow(const std::vector<std::string>& args,
                                  const std::string& visible_devices = RUX_UNSET_ENV);
