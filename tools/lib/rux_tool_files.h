// Checks every tool makes of its files before it reads or writes any, the
// signal clean-up of its outputs, and the mask images the scoring tools
// read.
#pragma once

#include <string>
#include <vector>

// Refuses, with a message "<tool>: ..." on standard error:
//   - an output that is one of the inputs (the same text, another spelling,
//     a symbolic or hard link; see rux_same_file): status 2, nothing is
//     touched;
//   - an input that is not an existing regular file (missing, a folder, a
//     named pipe, a device), named in the message: status 1.
// Returns 0 when the files pass.  Empty names (optional arguments not
// given) are skipped.
int rux_check_tool_files(const char* tool, const std::vector<std::string>& inputs,
                         const std::vector<std::string>& outputs);

// The message for an allocation that failed while doing `what`:
// "<tool>: not enough memory <what>", on standard error; returns 1.
int rux_report_out_of_memory(const char* tool, const std::string& what);

// PMFLOW_SIMD checked as pmflow checks it: false, after "<tool>: <message>"
// on standard error, when it names a code path this CPU cannot run or no
// path at all (the tool then exits with status 2, as pmflow does).
bool rux_tool_simd_ok(const char* tool);

// Reads an 8-bit mask image (grey or colour PNG) of the given size into w * h
// bytes, 1 where any channel is non-zero.  False with a message on failure or
// when the size differs.
bool rux_read_mask(const std::string& path, int w, int h, std::vector<unsigned char>* mask,
                   std::string* error);
