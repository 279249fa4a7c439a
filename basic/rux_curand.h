// Per-block random streams for the search kernels.
//
// The search draws its random positions from one generator state per thread
// block.  The generator is Marsaglia's xorwow (five xorshift words plus a Weyl
// sequence), which produces uniform 32-bit integers.  Each stream is
// identified by a seed and a subsequence number (the block index); the state
// words are derived from both through splitmix64, so streams of different
// blocks start far apart and every stream is reproducible from (seed,
// subsequence, offset) alone.
#pragma once

#include <cstdint>

struct curandStateXORWOW {
  uint32_t d;
  uint32_t v[5];
};
using curandState = curandStateXORWOW;

namespace rux_runtime {
inline uint64_t splitmix64(uint64_t& x) {
  uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
}  // namespace rux_runtime

// Uniform 32-bit integer; advances the state by one step.
inline uint32_t curand(curandStateXORWOW* state) {
  uint32_t t = state->v[0] ^ (state->v[0] >> 2);
  state->v[0] = state->v[1];
  state->v[1] = state->v[2];
  state->v[2] = state->v[3];
  state->v[3] = state->v[4];
  state->v[4] = (state->v[4] ^ (state->v[4] << 4)) ^ (t ^ (t << 1));
  state->d += 362437u;
  return state->v[4] + state->d;
}

// Starts stream `subsequence` of `seed`, then skips `offset` draws.
inline void curand_init(unsigned long long seed, unsigned long long subsequence,
                        unsigned long long offset, curandStateXORWOW* state) {
  uint64_t mix = seed ^ (subsequence * 0xD1B54A32D192ED03ull);
  const uint64_t a = rux_runtime::splitmix64(mix);
  const uint64_t b = rux_runtime::splitmix64(mix);
  const uint64_t c = rux_runtime::splitmix64(mix);
  state->v[0] = static_cast<uint32_t>(a);
  state->v[1] = static_cast<uint32_t>(a >> 32);
  state->v[2] = static_cast<uint32_t>(b);
  state->v[3] = static_cast<uint32_t>(b >> 32);
  state->v[4] = static_cast<uint32_t>(c);
  state->d = static_cast<uint32_t>(c >> 32);
  if ((state->v[0] | state->v[1] | state->v[2] | state->v[3] | state->v[4]) == 0) state->v[0] = 1;
  for (unsigned long long i = 0; i < offset; ++i) curand(state);
}
