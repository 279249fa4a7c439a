// Output files that appear whole or not at all.
//
// A writer opens a rux_output_file for the path it was asked to write, writes
// through stream() and calls commit() once everything is written.  The bytes
// go to a temporary file in the target's own folder (".<name>.tmp-XXXXXX",
// created with mkstemp); commit() flushes it to the disk, closes it and
// renames it over the target in one step.  Until then an older file of that
// name is untouched, and a failure at any point (or an object destroyed
// without commit) removes the temporary file, so a failed write leaves
// neither a half-written target nor a stray temporary behind.  A process
// ended by SIGINT, SIGTERM or SIGHUP removes its temporaries when the program
// has called rux_remove_temporaries_on_signals(); one killed otherwise
// (SIGKILL, a crash) can leave a temporary behind, and the target is still
// whole.
//
// Two processes writing the same target at once each write their own
// temporary; each rename is atomic, so the target is always one whole file,
// the one renamed last.  Outputs are not locked: two such runs writing two
// targets each can leave one target from each run.
//
// The renamed file gets the old target's permission bits when it replaces a
// regular file, else the usual 0666 less the umask (what fopen would give).
//
// Targets that cannot be replaced by a rename are handled so:
//   - a folder: open() fails (errno EISDIR);
//   - a device or a named pipe (/dev/null, /dev/full, a FIFO, /dev/stdout
//     when that is a pipe), directly or through a symbolic link: written in
//     place and in order, as fopen(path, "wb") would (nothing seeks);
//   - a symbolic link to a regular file, or a dangling one: the file the
//     link names is replaced and the link itself kept.
#pragma once

#include <cstdio>
#include <string>

class rux_output_file {
 public:
  rux_output_file() = default;
  ~rux_output_file();
  rux_output_file(const rux_output_file&) = delete;
  rux_output_file& operator=(const rux_output_file&) = delete;

  // Starts writing `target`; false (errno says why) if the target is a
  // folder or the temporary file cannot be created.
  bool open(const char* target);

  // The stream to write to; null when not open.
  FILE* stream() const { return file_; }

  // Flushes, syncs and closes the stream, then renames the temporary file
  // over the target.  False if any of that fails (errno says why, and
  // failed_at_rename() whether it was the rename); the temporary file is
  // then removed and the target left as it was.
  bool commit();

  // True when the last commit() failed at the final rename (for example
  // ENAMETOOLONG for a name the file system refuses), after every byte had
  // been written.
  bool failed_at_rename() const { return failed_at_rename_; }

  // Abandons the write: closes and removes the temporary file.  The target
  // is left as it was.  Does nothing when not open.
  void discard();

  // The file written to: the temporary file, or the target itself when it
  // is written in place.  Empty when not open.
  const std::string& written_path() const { return written_; }

 private:
  FILE* file_ = nullptr;
  std::string target_;   // what commit() renames onto (links resolved)
  std::string written_;  // the temporary file, or the target itself
  bool in_place_ = false;
  bool failed_at_rename_ = false;
  int slot_ = -1;  // entry of the signal clean-up table, -1 when none
};

// Installs handlers for SIGINT, SIGTERM and SIGHUP that remove the
// temporaries of the rux_output_file objects open at that moment, then end
// the process by the same signal (default handler restored and the signal
// raised again), so the parent sees the usual signal status.  A signal that
// was ignored when the program started stays ignored.  The handler makes
// async-signal-safe calls only: it unlinks names registered beforehand in a
// fixed table (kRuxMaxTemporaries names of fewer than PATH_MAX bytes; a
// temporary that does not fit is not removed).
void rux_remove_temporaries_on_signals();
constexpr int kRuxMaxTemporaries = 8;

// True when both names lead to one file: the same text, or one existing file
// reached through different paths, symbolic or hard links.  An output for
// which this holds with an input would overwrite that input.
bool rux_same_file(const char* a, const char* b);
