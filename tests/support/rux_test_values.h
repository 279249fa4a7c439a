// Small value generators shared by tests: a coordinate hash for
// pseudo-random images, a flow field built from its components, a bitwise
// comparison of float buffers; and a check of the message a call throws.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "basic/rux_flow_reader.h"

// A well-mixed 32-bit hash of a pixel position and a seed.
uint32_t rux_test_hash(uint32_t x, uint32_t y, uint32_t seed);

// True when a and b hold the same floats, bit for bit (NaNs and signed
// zeros included).
bool rux_same_bytes(const std::vector<float>& a, const std::vector<float>& b);

// pmflow's own preview of w x h interleaved (u, v) vectors, r g b bytes:
// rux_convert_flow_to_colorshow on their planes, scaled by the longest known
// vector.
std::vector<unsigned char> rux_test_estimator_preview(const std::vector<float>& flow, int w,
                                                      int h);

// A w x h field with the given row-major components.
rux_flow_field rux_test_field(int w, int h, const std::vector<float>& u,
                              const std::vector<float>& v);

// True when fn throws std::invalid_argument whose message holds `part`; a
// test failure naming the message when it holds something else.
bool rux_throws_invalid_argument_with(const std::function<void()>& fn, const std::string& part);
