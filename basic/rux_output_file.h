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
// killed in the middle can leave a temporary; the target is still whole.
//
// The renamed file gets the old target's permission bits when it replaces a
// regular file, else the usual 0666 less the umask (what fopen would give).
//
// Targets that cannot be replaced by a rename are handled so:
//   - a folder: open() fails (errno EISDIR);
//   - a device or a named pipe (/dev/null, /dev/full, a FIFO), directly or
//     through a symbolic link: written in place, as fopen(path, "wb") would;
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
  // over the target.  False if any of that fails; the temporary file is then
  // removed and the target left as it was.
  bool commit();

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
};
