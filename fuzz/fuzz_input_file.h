// The fuzz targets hand each input to readers that take a file name: the
// bytes are written to one private temporary file, rewritten for every input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Writes data to this process's input file (created on first use, with the
// given ending, under $TMPDIR or /tmp) and returns its path.  Aborts if the
// file cannot be written: a fuzzer that silently tests nothing is worse.
// With PMFLOW_FUZZ_SAVE_AS set, the bytes are also written to that path:
// the file exactly as the reader got it (after fuzz_fix_png_crcs), which is
// what a regression fixture must hold.
const std::string& fuzz_input_file(const uint8_t* data, size_t size, const char* ending);

// The bytes with every PNG chunk's CRC recomputed, walking the chunks after
// the 8-byte signature as far as their lengths allow.  Mutations almost
// always break a CRC, and the decoder stops at the first bad one; fixing them
// lets half of the inputs (the targets choose by length) reach the chunk
// contents.
std::vector<uint8_t> fuzz_fix_png_crcs(const uint8_t* data, size_t size);
