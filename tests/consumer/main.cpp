// Flow of a textured frame against itself shifted by (3, -2) pixels: the
// middle of the frame must move by that, to a tenth of a pixel.  Prints the
// flow there.  Given a folder, also writes the flow there as a .flo file,
// reads it back (the same floats), colours it (3 bytes a pixel) and scores
// it against itself (no error).
#include <pmflow/files.h>
#include <pmflow/pmflow.h>
#include <pmflow/scores.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const int w = 64, h = 48, dx = 3, dy = -2;
  auto texel = [](int x, int y, int c) {
    unsigned v = static_cast<unsigned>(x * 73856093) ^ static_cast<unsigned>(y * 19349663) ^
                 static_cast<unsigned>(c * 83492791);
    v ^= v >> 13;
    v *= 0x5bd1e995u;
    return static_cast<std::uint8_t>(v >> 24);
  };
  std::vector<std::uint8_t> f1(w * h * 3), f2(w * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        f1[(y * w + x) * 3 + c] = texel(x, y, c);
        f2[(y * w + x) * 3 + c] = texel(x - dx, y - dy, c);
      }
    }
  }
  pmflow::estimator est(w, h);
  std::vector<float> flow(w * h * 2);
  est.compute(pmflow::rgb(f1.data(), w, h), pmflow::rgb(f2.data(), w, h), flow.data());
  const float u = flow[2 * (h / 2 * w + w / 2)];
  const float v = flow[2 * (h / 2 * w + w / 2) + 1];
  std::printf("flow at the centre: %.6f %.6f\n", u, v);
  if (!(std::fabs(u - dx) < 0.1f && std::fabs(v - dy) < 0.1f)) return 1;
  if (argc > 1) {
    const std::string path = std::string(argv[1]) + "/flow.flo";
    pmflow::write_flo(path, pmflow::flow_field{w, h, flow});
    const pmflow::flow_field back = pmflow::read_flo(path);
    const bool same = back.width == w && back.height == h && back.data.size() == flow.size() &&
                      std::memcmp(back.data.data(), flow.data(), flow.size() * sizeof(float)) == 0;
    const bool coloured = pmflow::flow_to_color(back).size() == flow.size() / 2 * 3;
    const pmflow::flow_scores scores = pmflow::evaluate(back, back);
    const bool scored = scores.scored_pixels == w * h && scores.epe_px == 0.0;
    std::printf("flo round trip: %s, colour picture: %s, self-score: %s\n",
                same ? "same" : "DIFFERENT", coloured ? "ok" : "WRONG SIZE",
                scored ? "ok" : "WRONG");
    if (!same || !coloured || !scored) return 1;
  }
  return 0;
}
