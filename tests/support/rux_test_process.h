// Running programs and capturing output in tests.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

struct rux_command_result {
  int status = -1;         // exit status, or -1 if the program did not exit normally
  int signal = 0;          // the signal that ended the program, 0 if none
  bool timed_out = false;  // killed (SIGKILL) by the runner after its time limit
  std::string out;         // everything written to standard output
  std::string err;         // everything written to standard error
  std::string unread_input;  // what the program left unread of its standard input
};

using rux_env = std::vector<std::pair<std::string, std::string>>;

// How a program is started: `env` entries are added to (or replace in) the
// environment; an entry whose value is RUX_UNSET_ENV removes that variable
// instead.  Standard input is a pipe holding `input`, closed after it unless
// `keep_input_open` (then the program sees no end of input while it runs).
// A program still running after `time_limit_s` seconds is killed.
struct rux_command_options {
  rux_env env;
  std::string input;
  bool keep_input_open = false;
  double time_limit_s = 120.0;
};
extern const char* const RUX_UNSET_ENV;

// A program started in the background (no shell).
class rux_running_command {
 public:
  rux_running_command(const std::vector<std::string>& argv, const rux_command_options& options);
  ~rux_running_command();  // kills and reaps the program if finish() was not called
  rux_running_command(const rux_running_command&) = delete;
  rux_running_command& operator=(const rux_running_command&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until the program's standard error holds `text` (true), or it
  // ended or `seconds` passed (false).
  bool wait_for_stderr(const std::string& text, double seconds);
  // Waits for the end (killing it after the time limit) and collects all.
  rux_command_result finish();

 private:
  struct state;
  state* s_;
  pid_t pid_ = -1;
};

// Runs argv[0] with the arguments argv[1..] and waits for it.
rux_command_result rux_run_command(const std::vector<std::string>& argv,
                                   const rux_command_options& options);
// Standard input empty.
rux_command_result rux_run_command(const std::vector<std::string>& argv, const rux_env& env = {});

// Standard output / standard error written by fn in this process (both the
// C stdio and the file descriptor level are captured).
std::string rux_capture_stdout(const std::function<void()>& fn);
std::string rux_capture_stderr(const std::function<void()>& fn);

// The environment of a pmflow run in the tests: the device visible
// (PMFLOW_HIDE_DEVICE removed whatever the test environment says), then
// `env` applied.
rux_env rux_pmflow_env(const rux_env& env = {});

// Runs the pmflow program with `args` in rux_pmflow_env(env).
rux_command_result rux_run_pmflow(const std::vector<std::string>& args, const rux_env& env = {});

// True in a build with AddressSanitizer, whose shadow memory needs more
// address space than a test's `ulimit -v` leaves.
bool rux_sanitized_build();

// What a program's OpenMP runtime showed of its settings on standard error
// (the environment held OMP_DISPLAY_ENV=verbose): how many times it showed
// them, once per start of the runtime, and the value of `name` (for example
// GOMP_SPINCOUNT) in the last showing, without its quotes; "" when no
// showing has it (a runtime other than GCC's shows other names).
struct rux_openmp_display {
  int shown = 0;
  std::string value;
};
rux_openmp_display rux_read_openmp_display(const std::string& err, const std::string& name);
