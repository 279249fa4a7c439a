// pmflow against bad input, run as a subprocess: every broken or unusual
// frame, every output path that cannot be written, and outputs that would
// overwrite an input.  Each case states the exact exit status and messages,
// and that no output (and no temporary file) is left where none belongs.
// Also the regression fixtures of tests/fixtures/: inputs that once broke a
// reader, fed to it again.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "basic/rux_flow_reader.h"
#include "basic/yv_png_file.h"
#include "rux_sample_pair.h"
#include "support/rux_test_files.h"
#include "support/rux_test_process.h"

namespace {

std::string escape_regex(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

// Frames as packed 8-bit r g b, row-major.
struct rgb_frame {
  int w = 0;
  int h = 0;
  std::vector<unsigned char> rgb;
};

rux_test_png rgb_png(const rgb_frame& f) {
  rux_test_png p;
  p.width = f.w;
  p.height = f.h;
  p.color_type = PNG_COLOR_TYPE_RGB;
  p.samples.assign(f.rgb.begin(), f.rgb.end());
  return p;
}

void write_png(const std::string& path, const rux_test_png& p) {
  ASSERT_TRUE(rux_write_test_png(path, p)) << path;
}

void write_rgb(const std::string& path, const rgb_frame& f) { write_png(path, rgb_png(f)); }

// A textured pair with known motion (frame 2 is frame 1 moved).
std::pair<rgb_frame, rgb_frame> sample_frames(int w, int h) {
  rux_sample_options o;
  o.w = w;
  o.h = h;
  const rux_sample_pair pair = rux_make_sample_pair(o);
  return {{w, h, pair.frame1}, {w, h, pair.frame2}};
}

// Noise: incompressible, so a cut anywhere in the pixel data loses pixels.
rgb_frame noise_frame(int w, int h) {
  rgb_frame f{w, h, std::vector<unsigned char>(size_t(w) * h * 3)};
  uint32_t s = 12345u;
  for (unsigned char& b : f.rgb) {
    s = s * 1664525u + 1013904223u;
    b = static_cast<unsigned char>(s >> 24);
  }
  return f;
}

// Frames shared by the tests of this file, written once.
class PmflowBadInput : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new rux_temp_dir;
    const auto pair = sample_frames(32, 24);
    write_rgb(file("good1.png"), pair.first);
    write_rgb(file("good2.png"), pair.second);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string file(const std::string& name) { return dir_->file(name); }
  static rux_temp_dir* dir_;
};
rux_temp_dir* PmflowBadInput::dir_ = nullptr;

// ------------------------------------------------------------------ frames

TEST_F(PmflowBadInput, FramesThatCannotBeReadEndWithStatusOneAndNoOutput) {
  const std::string good = file("good1.png");
  // Frame files that are broken in one way each, and the reason given for
  // each on standard error.
  std::map<std::string, std::vector<unsigned char>> broken;
  std::map<std::string, std::string> reason;
  const std::string truncated = "truncated: the file ends before the image data does";
  const std::string no_signature = "not a PNG file (no PNG signature)";
  broken["empty.png"] = {};
  reason["empty.png"] = "empty file";
  const std::vector<unsigned char> noise = [&] {
    write_rgb(file("noise.png"), noise_frame(32, 24));
    return rux_read_file(file("noise.png"));
  }();
  const size_t iend = noise.size() - 12;
  // Inside the signature, right after it, inside IHDR, right after IHDR,
  // inside the IDAT header, in the middle of the pixels, one byte short.
  for (const size_t cut : {size_t(4), size_t(8), size_t(20), size_t(33), size_t(37), iend / 2,
                           iend - 1}) {
    const std::string name = "cut_at_" + std::to_string(cut) + ".png";
    broken[name] = std::vector<unsigned char>(noise.begin(), noise.begin() + cut);
    reason[name] = cut < 8 ? "not a PNG file (" + std::to_string(cut) +
                                 " bytes, fewer than its signature)"
                           : truncated;
  }
  const std::string text = "P6\n32 24\n255\nnot a png at all";
  broken["text.png"] = std::vector<unsigned char>(text.begin(), text.end());
  reason["text.png"] = no_signature;
  // Real images in other formats under a .png name (the saver picks the
  // encoder from "jpg"/"bmp" anywhere in the name).
  for (const char* other : {"jpg", "bmp"}) {
    const std::string path = file(std::string("photo.") + other + ".png");
    const rgb_frame f = noise_frame(32, 24);
    ASSERT_TRUE(yv_png_save(path.c_str(), f.rgb.data(), 24, 32, 3));
    broken[std::string("photo.") + other + ".png"] = rux_read_file(path);
    reason[std::string("photo.") + other + ".png"] = no_signature;
  }
  // Headers declaring sizes the file cannot hold: refused by the size query
  // before anything is allocated (a 32767 x 32767 frame would take ~40 GB).
  const std::vector<unsigned char> few_rows(4 * 65, 0);
  broken["declares_100000x100000.png"] = rux_png_bytes(100000, 100000, 8, PNG_COLOR_TYPE_RGB, few_rows);
  broken["declares_2147483647_wide.png"] = rux_png_bytes(0x7fffffffu, 4, 8, PNG_COLOR_TYPE_GRAY, few_rows);
  broken["declares_32767x32767.png"] = rux_png_bytes(32767, 32767, 8, PNG_COLOR_TYPE_RGB, few_rows);
  reason["declares_100000x100000.png"] =
      "the header declares 100000 x 100000 pixels, more than the file can hold";
  reason["declares_2147483647_wide.png"] = "PNG decoding failed: Invalid IHDR data";
  reason["declares_32767x32767.png"] =
      "the header declares 32767 x 32767 pixels, more than the file can hold";
  // A chunk whose checksum is wrong.
  std::vector<unsigned char> bad_crc = rux_read_file(file("good1.png"));
  bad_crc[29] ^= 0xFF;  // a byte of IHDR's CRC
  broken["bad_crc.png"] = bad_crc;
  reason["bad_crc.png"] = "PNG decoding failed: IHDR: CRC error";
  for (const auto& entry : broken) ASSERT_TRUE(rux_write_bytes(file(entry.first), entry.second));
  // Not regular files: refused before they are opened, so a named pipe
  // without a writer cannot make the run wait for ever.
  const std::string folder = file("folder.png");
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
  ASSERT_EQ(0, ::mkfifo(file("fifo.png").c_str(), 0600));
  ASSERT_EQ(0, ::symlink("/dev/zero", file("zero.png").c_str()));
  reason["folder.png"] = "is a folder, not a file";
  reason["fifo.png"] = "is a named pipe, not a regular file";
  reason["zero.png"] = "is a device, not a regular file";
  reason["missing.png"] = "No such file or directory";
  std::vector<std::string> names;
  for (const auto& entry : broken) names.push_back(entry.first);
  names.insert(names.end(), {"folder.png", "fifo.png", "zero.png", "missing.png"});

  for (const std::string& name : names) {
    for (const int position : {1, 2}) {
      SCOPED_TRACE(testing::Message() << name << " as frame " << position);
      const std::string bad = file(name);
      const std::string flo = file("out.flo");
      const std::string preview = file("out.png");
      const rux_command_result r =
          rux_run_pmflow({position == 1 ? bad : good, position == 1 ? good : bad, flo, preview});
      EXPECT_EQ(1, r.status);
      EXPECT_EQ("LoadImage:: Unable to load image " + bad + "\n", r.out);
      ASSERT_EQ(1u, reason.count(name));
      EXPECT_EQ("LoadImage:: " + bad + ": " + reason[name] + "\n", r.err);
      EXPECT_FALSE(rux_file_exists(flo));
      EXPECT_FALSE(rux_file_exists(preview));
    }
  }
}

TEST_F(PmflowBadInput, FramesOfUnusableSizeEndWithStatusOneAndNoOutput) {
  struct Case {
    const char* what;
    int w1, h1;  // frame 1
    int w2, h2;  // frame 2
    std::string out;  // regex; F1 / F2 stand for the frames' paths
    std::string err = "";  // the same, for standard error
  };
  const std::string too_small = "pmflow: frames must be at least 4 x 4 pixels; F1 is ";
  const std::string lock = "error locking bits in yv_png_file\\.cpp, [0-9]+\n";
  const std::string smaller = "pmflow: frame 2 F2 is ([0-9]+ x [0-9]+), smaller than frame 1 F1, ";
  const Case cases[] = {
      // The coarsest pyramid level (a quarter of the frame) would be empty.
      {"1 x 1", 1, 1, 1, 1, too_small + "1 x 1\n"},
      {"2 x 2", 2, 2, 2, 2, too_small + "2 x 2\n"},
      {"3 x 3", 3, 3, 3, 3, too_small + "3 x 3\n"},
      {"1 x 64", 1, 64, 1, 64, too_small + "1 x 64\n"},
      {"64 x 3", 64, 3, 64, 3, too_small + "64 x 3\n"},
      {"3 x 3 second frame larger", 3, 3, 32, 24, too_small + "3 x 3\n"},
      {"second frame narrower", 32, 24, 31, 24, lock, smaller + "32 x 24\n"},
      {"second frame lower", 32, 24, 32, 23, lock, smaller + "32 x 24\n"},
      {"second frame 4 x 4", 7, 5, 4, 4, lock, smaller + "7 x 5\n"},
      {"second frame 1 x 1", 32, 24, 1, 1, lock, smaller + "32 x 24\n"},
      {"too wide", 32768, 4, 32768, 4,
       "pmflow: frames wider or higher than 32767 pixels are not supported; F1 is 32768 x 4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string f1 = file("size1.png");
    const std::string f2 = file("size2.png");
    write_rgb(f1, noise_frame(c.w1, c.h1));
    write_rgb(f2, noise_frame(c.w2, c.h2));
    const std::string flo = file("out.flo");
    const std::string preview = file("out.png");
    const rux_command_result r = rux_run_pmflow({f1, f2, flo, preview});
    EXPECT_EQ(1, r.status);
    // One pass over the pattern: a frame's path may itself contain "F1" or
    // "F2" (the temporary folder's name is random), which a second
    // replacement would rewrite.
    auto with_names = [&](const std::string& pattern) {
      std::string out;
      for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern.compare(i, 2, "F1") == 0 || pattern.compare(i, 2, "F2") == 0) {
          out += escape_regex(pattern[i + 1] == '1' ? f1 : f2);
          ++i;
        } else {
          out += pattern[i];
        }
      }
      return std::regex(out);
    };
    EXPECT_TRUE(std::regex_match(r.out, with_names(c.out))) << r.out;
    std::smatch m;
    EXPECT_TRUE(std::regex_match(r.err, m, with_names(c.err))) << r.err;
    if (!c.err.empty()) {
      EXPECT_EQ(std::to_string(c.w2) + " x " + std::to_string(c.h2), m[1].str());
    }
    EXPECT_FALSE(rux_file_exists(flo));
    EXPECT_FALSE(rux_file_exists(preview));
  }
}

TEST_F(PmflowBadInput, SmallestUsableFramesGiveAWholeFiniteFlow) {
  // 4 x 4 is the smallest frame whose coarsest level has a pixel (1 x 1);
  // 7 x 5 gives levels of 3 x 2 and 1 x 1; odd sizes lose a column or row
  // per level that the upsampling must still cover.
  struct Case {
    int w, h;
    int w2, h2;  // second frame, at least as large
  };
  const Case cases[] = {{4, 4, 4, 4}, {7, 5, 7, 5}, {4, 9, 4, 9}, {9, 4, 9, 4}, {5, 5, 40, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << ", second frame " << c.w2 << " x " << c.h2);
    const auto pair = sample_frames(std::max(c.w, c.w2), std::max(c.h, c.h2));
    rgb_frame f1{c.w, c.h, {}};
    for (int y = 0; y < c.h; ++y) {
      const auto row = pair.first.rgb.begin() + size_t(y) * pair.first.w * 3;
      f1.rgb.insert(f1.rgb.end(), row, row + size_t(c.w) * 3);
    }
    rgb_frame f2 = pair.second;
    f2.rgb.resize(size_t(c.w2) * c.h2 * 3);
    for (int y = 0; y < c.h2; ++y) {
      std::copy_n(pair.second.rgb.begin() + size_t(y) * pair.second.w * 3, size_t(c.w2) * 3,
                  f2.rgb.begin() + size_t(y) * c.w2 * 3);
    }
    f2.w = c.w2;
    f2.h = c.h2;
    write_rgb(file("small1.png"), f1);
    write_rgb(file("small2.png"), f2);
    const std::string flo = file("small.flo");
    const std::string preview = file("small.png");
    const rux_command_result r =
        rux_run_pmflow({file("small1.png"), file("small2.png"), flo, preview});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    if (c.w2 > c.w || c.h2 > c.h) {
      EXPECT_EQ("pmflow: warning: frame 2 " + file("small2.png") + " is " + std::to_string(c.w2) +
                    " x " + std::to_string(c.h2) + ", larger than frame 1 " + file("small1.png") +
                    ", " + std::to_string(c.w) + " x " + std::to_string(c.h) + "; its top-left " +
                    std::to_string(c.w) + " x " + std::to_string(c.h) + " pixels are used\n",
                r.err);
    } else {
      EXPECT_EQ("", r.err);
    }
    ASSERT_EQ(12u + 8u * c.w * c.h, rux_read_file(flo).size());
    const rux_test_flo f = rux_read_test_flo(flo);
    EXPECT_EQ(c.w, f.w);
    EXPECT_EQ(c.h, f.h);
    int bad = 0;
    for (const float x : f.uv) bad += !std::isfinite(x);
    EXPECT_EQ(0, bad) << "values that are not finite numbers";
    const rux_read_png_result png = rux_read_test_png(preview);
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(yv_padded_width(c.w), png.width);
    EXPECT_EQ(c.h, png.height);
    std::remove(flo.c_str());
    std::remove(preview.c_str());
  }
}

// Every kind of PNG a frame may be: the flow is the one of the same pixels
// given as 8-bit RGB, byte for byte.
TEST_F(PmflowBadInput, EveryKindOfPngGivesTheFlowOfItsRgbPixels) {
  const auto pair = sample_frames(32, 24);
  const int w = 32;
  const int h = 24;
  // One kind: how to store a frame, and the 8-bit RGB pixels it decodes to.
  struct kind {
    const char* name;
    rux_test_png (*store)(const rgb_frame&);
    rgb_frame (*decoded)(const rgb_frame&);
  };
  // Grey frames are compared with RGB frames of equal channels.
  auto to_grey_rgb = [](const rgb_frame& f) {
    rgb_frame g = f;
    for (size_t i = 0; i < g.rgb.size(); i += 3) {
      const unsigned char v = static_cast<unsigned char>((2 * f.rgb[i] + 5 * f.rgb[i + 1] + f.rgb[i + 2]) / 8);
      g.rgb[i] = g.rgb[i + 1] = g.rgb[i + 2] = v;
    }
    return g;
  };
  static rgb_frame (*grey_rgb)(const rgb_frame&) = +to_grey_rgb;
  const kind kinds[] = {
      {"grey 8-bit",
       [](const rgb_frame& f) {
         rux_test_png p = rgb_png(grey_rgb(f));
         p.color_type = PNG_COLOR_TYPE_GRAY;
         std::vector<uint16_t> s;
         for (size_t i = 0; i < p.samples.size(); i += 3) s.push_back(p.samples[i]);
         p.samples = s;
         return p;
       },
       [](const rgb_frame& f) { return grey_rgb(f); }},
      {"grey 16-bit",
       [](const rgb_frame& f) {
         rux_test_png p = rgb_png(grey_rgb(f));
         p.color_type = PNG_COLOR_TYPE_GRAY;
         p.bit_depth = 16;
         std::vector<uint16_t> s;
         for (size_t i = 0; i < p.samples.size(); i += 3) s.push_back(uint16_t(p.samples[i] * 257));
         p.samples = s;
         return p;
       },
       [](const rgb_frame& f) { return grey_rgb(f); }},
      {"grey 1-bit",
       [](const rgb_frame& f) {
         rux_test_png p = rgb_png(grey_rgb(f));
         p.color_type = PNG_COLOR_TYPE_GRAY;
         p.bit_depth = 1;
         std::vector<uint16_t> s;
         for (size_t i = 0; i < p.samples.size(); i += 3) s.push_back(p.samples[i] > 110 ? 1 : 0);
         p.samples = s;
         return p;
       },
       [](const rgb_frame& f) {
         rgb_frame g = grey_rgb(f);
         for (unsigned char& b : g.rgb) b = b > 110 ? 255 : 0;
         return g;
       }},
      {"grey and alpha",
       [](const rgb_frame& f) {
         rux_test_png p = rgb_png(grey_rgb(f));
         p.color_type = PNG_COLOR_TYPE_GRAY_ALPHA;
         std::vector<uint16_t> s;
         for (size_t i = 0; i < p.samples.size(); i += 3) {
           s.push_back(p.samples[i]);
           s.push_back(uint16_t((i * 7) % 256));  // alpha is dropped, not blended
         }
         p.samples = s;
         return p;
       },
       [](const rgb_frame& f) { return grey_rgb(f); }},
      {"palette",
       [](const rgb_frame& f) {
         rux_test_png p;
         p.width = f.w;
         p.height = f.h;
         p.color_type = PNG_COLOR_TYPE_PALETTE;
         for (int i = 0; i < 216; ++i) {
           p.palette.push_back({uint8_t(i / 36 * 51), uint8_t(i / 6 % 6 * 51), uint8_t(i % 6 * 51)});
         }
         for (size_t i = 0; i < f.rgb.size(); i += 3) {
           p.samples.push_back(uint16_t((f.rgb[i] + 25) / 51 * 36 + (f.rgb[i + 1] + 25) / 51 * 6 +
                                        (f.rgb[i + 2] + 25) / 51));
         }
         return p;
       },
       [](const rgb_frame& f) {
         rgb_frame q = f;
         for (unsigned char& b : q.rgb) b = static_cast<unsigned char>((b + 25) / 51 * 51);
         return q;
       }},
      {"rgb 16-bit",
       [](const rgb_frame& f) {
         rux_test_png p = rgb_png(f);
         p.bit_depth = 16;
         for (uint16_t& s : p.samples) s = uint16_t(s * 257);
         return p;
       },
       [](const rgb_frame& f) { return f; }},
      {"rgb and alpha",
       [](const rgb_frame& f) {
         rux_test_png p = rgb_png(f);
         p.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
         std::vector<uint16_t> s;
         for (size_t i = 0; i < f.rgb.size(); i += 3) {
           s.insert(s.end(), {f.rgb[i], f.rgb[i + 1], f.rgb[i + 2], uint16_t(i % 256)});
         }
         p.samples = s;
         return p;
       },
       [](const rgb_frame& f) { return f; }},
      {"rgb and alpha 16-bit",
       [](const rgb_frame& f) {
         rux_test_png p = rgb_png(f);
         p.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
         p.bit_depth = 16;
         std::vector<uint16_t> s;
         for (size_t i = 0; i < f.rgb.size(); i += 3) {
           s.insert(s.end(), {uint16_t(f.rgb[i] * 257), uint16_t(f.rgb[i + 1] * 257),
                              uint16_t(f.rgb[i + 2] * 257), uint16_t(i * 101 % 65536)});
         }
         p.samples = s;
         return p;
       },
       [](const rgb_frame& f) { return f; }},
      {"rgb interlaced",
       [](const rgb_frame& f) {
         rux_test_png p = rgb_png(f);
         p.interlaced = true;
         return p;
       },
       [](const rgb_frame& f) { return f; }},
  };
  const std::string ref1 = file("ref1.png");
  const std::string ref2 = file("ref2.png");
  const std::string kind1 = file("kind1.png");
  const std::string kind2 = file("kind2.png");
  for (const kind& k : kinds) {
    SCOPED_TRACE(k.name);
    write_png(kind1, k.store(pair.first));
    write_png(kind2, k.store(pair.second));
    write_rgb(ref1, k.decoded(pair.first));
    write_rgb(ref2, k.decoded(pair.second));
    const rux_command_result r_kind =
        rux_run_pmflow({kind1, kind2, file("kind.flo"), file("kind_c.png")});
    const rux_command_result r_ref =
        rux_run_pmflow({ref1, ref2, file("ref.flo"), file("ref_c.png")});
    ASSERT_EQ(0, r_kind.status) << r_kind.out << r_kind.err;
    ASSERT_EQ(0, r_ref.status) << r_ref.out << r_ref.err;
    const std::vector<unsigned char> flow = rux_read_file(file("kind.flo"));
    ASSERT_EQ(12u + 8u * w * h, flow.size());
    EXPECT_TRUE(flow == rux_read_file(file("ref.flo"))) << "flow differs from that of the RGB pixels";
    EXPECT_TRUE(rux_read_file(file("kind_c.png")) == rux_read_file(file("ref_c.png")));
  }
  {
    SCOPED_TRACE("grey first frame, rgb second frame of the same pixels");
    write_png(kind1, kinds[0].store(pair.first));
    write_rgb(ref1, grey_rgb(pair.first));
    write_rgb(ref2, grey_rgb(pair.second));
    ASSERT_EQ(0, rux_run_pmflow({kind1, ref2, file("kind.flo"), file("kind_c.png")}).status);
    ASSERT_EQ(0, rux_run_pmflow({ref1, ref2, file("ref.flo"), file("ref_c.png")}).status);
    EXPECT_TRUE(rux_read_file(file("kind.flo")) == rux_read_file(file("ref.flo")));
  }
}

// ------------------------------------------------------------------ outputs

TEST_F(PmflowBadInput, OutputsThatCannotBeWrittenEndWithStatusOne) {
  const std::string f1 = file("good1.png");
  const std::string f2 = file("good2.png");
  rux_temp_dir out;
  ASSERT_TRUE(rux_write_text_file(out.file("plain"), "a regular file"));
  ASSERT_EQ(0, ::mkdir(out.file("folder.flo").c_str(), 0700));
  ASSERT_EQ(0, ::mkdir(out.file("folder.png").c_str(), 0700));
  const std::string good_flo = out.file("flow.flo");
  const std::string good_png = out.file("flow.png");
  // 256 bytes: one more than the file system takes.  The temporary file's
  // name is shorter, so the name is refused only at the final rename.
  const std::string long_flo = out.file(std::string(252, 'f') + ".flo");
  const std::string long_png = out.file(std::string(252, 'p') + ".png");
  const std::string open_failed = "WriteFlowFile: could not open ";
  struct Case {
    const char* what;
    std::string flo, preview;
    bool flo_fails;  // else the preview fails, after the flow file is written
    std::string err;  // standard error
  };
  const Case cases[] = {
      {"flow file in a folder that does not exist", out.file("missing/flow.flo"), good_png, true,
       open_failed + out.file("missing/flow.flo") + "\n"},
      {"flow file under a regular file (binds root too)", out.file("plain/flow.flo"), good_png,
       true, open_failed + out.file("plain/flow.flo") + "\n"},
      {"flow file name is a folder", out.file("folder.flo"), good_png, true,
       open_failed + out.file("folder.flo") + "\n"},
      {"flow file name of 256 bytes", long_flo, good_png, true,
       "WriteFlowFile(" + long_flo + "): cannot give the written file its name: File name too long\n"},
      {"preview in a folder that does not exist", good_flo, out.file("missing/flow.png"), false,
       "SaveImage:: Unable to save image " + out.file("missing/flow.png") +
           ": No such file or directory\n"},
      {"preview under a regular file", good_flo, out.file("plain/flow.png"), false,
       "SaveImage:: Unable to save image " + out.file("plain/flow.png") + ": Not a directory\n"},
      {"preview name is a folder", good_flo, out.file("folder.png"), false,
       "SaveImage:: Unable to save image " + out.file("folder.png") + ": Is a directory\n"},
      {"preview name of 256 bytes", good_flo, long_png, false,
       "SaveImage:: Unable to save image " + long_png + ": File name too long\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(good_flo.c_str());
    std::remove(good_png.c_str());
    const rux_command_result r = rux_run_pmflow({f1, f2, c.flo, c.preview});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.out.find("Running time (KWPF)")) << "the flow was computed";
    EXPECT_EQ(c.err, r.err);
    if (c.flo_fails) {
      EXPECT_FALSE(rux_file_exists(c.preview)) << "no preview after a failed flow file";
    } else {
      EXPECT_NE(std::string::npos,
                r.out.find("fail in final step! [24, 32][" + std::to_string(c.preview.size()) +
                           ": " + c.preview + "]\n"))
          << r.out;
      EXPECT_EQ(12u + 8u * 32u * 24u, rux_read_file(c.flo).size());
    }
  }
  // Nothing else appeared anywhere: no temporary files, the folders empty.
  EXPECT_EQ((std::vector<std::string>{"flow.flo", "folder.flo", "folder.png", "plain"}),
            rux_list_dir(out.path()));
  EXPECT_EQ(std::vector<std::string>{}, rux_list_dir(out.file("folder.flo")));
  EXPECT_EQ(std::vector<std::string>{}, rux_list_dir(out.file("folder.png")));
}

TEST_F(PmflowBadInput, ReadOnlyOutputFolder) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "running as root, which may write into read-only folders; the rows "
                    "'under a regular file' of OutputsThatCannotBeWrittenEndWithStatusOne "
                    "cover an unwritable place for root";
  }
  rux_temp_dir out;
  ASSERT_EQ(0, ::chmod(out.path().c_str(), 0500));
  const std::string flo = out.file("flow.flo");
  const rux_command_result r =
      rux_run_pmflow({file("good1.png"), file("good2.png"), flo, out.file("flow.png")});
  ::chmod(out.path().c_str(), 0700);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("WriteFlowFile: could not open " + flo + "\n", r.err);
  EXPECT_EQ(std::vector<std::string>{}, rux_list_dir(out.path()));
}

TEST_F(PmflowBadInput, OutputThatIsAnInputFrameIsRefusedBeforeAnythingIsRead) {
  // The endings make the flow file and the preview different names, but the
  // preview (or a link named like a flow file) can name an input frame.
  rux_temp_dir d;
  const auto pair = sample_frames(32, 24);
  const std::string f1 = d.file("f1.png");
  const std::string f2 = d.file("f2.png");
  write_rgb(f1, pair.first);
  write_rgb(f2, pair.second);
  const std::vector<unsigned char> f1_bytes = rux_read_file(f1);
  const std::vector<unsigned char> f2_bytes = rux_read_file(f2);
  ASSERT_EQ(0, ::mkdir(d.file("sub").c_str(), 0700));
  ASSERT_EQ(0, ::symlink("f1.png", d.file("link_to_f1.png").c_str()));
  ASSERT_EQ(0, ::symlink("f1.png", d.file("link_to_f1.flo").c_str()));
  ASSERT_EQ(0, ::link(f2.c_str(), d.file("hard_f2.png").c_str()));
  const std::string flo = d.file("flow.flo");
  struct Case {
    const char* what;
    std::string flo, preview;
    std::string named_output, named_input;  // as the message gives them
  };
  const Case cases[] = {
      {"preview is frame 1", flo, f1, f1, f1},
      {"preview is frame 2", flo, f2, f2, f2},
      {"preview is frame 1 spelt another way", flo, d.file("sub/../f1.png"), d.file("sub/../f1.png"), f1},
      {"preview is a link to frame 1", flo, d.file("link_to_f1.png"), d.file("link_to_f1.png"), f1},
      {"preview is a hard link of frame 2", flo, d.file("hard_f2.png"), d.file("hard_f2.png"), f2},
      {"flow file is a link to frame 1", d.file("link_to_f1.flo"), d.file("p.png"),
       d.file("link_to_f1.flo"), f1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const rux_command_result r = rux_run_pmflow({f1, f2, c.flo, c.preview});
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("pmflow: output " + c.named_output + " is the input frame " + c.named_input +
                  "; it is not overwritten\n",
              r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(f1_bytes, rux_read_file(f1));
    EXPECT_EQ(f2_bytes, rux_read_file(f2));
    EXPECT_FALSE(rux_file_exists(flo));
    EXPECT_FALSE(rux_file_exists(d.file("p.png")));
  }
  {
    SCOPED_TRACE("the same frame twice is a valid pair");
    const rux_command_result r = rux_run_pmflow({f1, f1, flo, d.file("p.png")});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(12u + 8u * 32u * 24u, rux_read_file(flo).size());
  }
}

TEST_F(PmflowBadInput, FailedRunKeepsOlderOutputsByteForByte) {
  // A disk that fills up while the flow file is written: a file size limit
  // of 8 KiB (which binds root too) under a flow file of 9612 bytes.  pmflow
  // ignores SIGXFSZ, so the write fails with EFBIG instead of killing it.
  rux_temp_dir d;
  const auto pair = sample_frames(40, 30);
  write_rgb(d.file("f1.png"), pair.first);
  write_rgb(d.file("f2.png"), pair.second);
  const std::string flo = d.file("flow.flo");
  const std::string preview = d.file("flow.png");
  const std::vector<unsigned char> older_flo(20000, 0x5A);
  const std::vector<unsigned char> older_png = rux_read_file(d.file("f2.png"));
  ASSERT_TRUE(rux_write_bytes(flo, older_flo));
  ASSERT_TRUE(rux_write_bytes(preview, older_png));
  const rux_command_result r = rux_run_command(
      {"/bin/sh", "-c", "ulimit -f 8 && exec \"$0\" \"$@\"", PMFLOW_BIN, d.file("f1.png"),
       d.file("f2.png"), flo, preview},
      rux_pmflow_env());
  EXPECT_EQ(1, r.status) << r.out;
  EXPECT_EQ("WriteFlowFile(" + flo + "): problem writing data\n", r.err);
  EXPECT_EQ(older_flo, rux_read_file(flo));
  EXPECT_EQ(older_png, rux_read_file(preview)) << "the preview is not written after a failed flow file";
  EXPECT_EQ((std::vector<std::string>{"f1.png", "f2.png", "flow.flo", "flow.png"}), rux_list_dir(d.path()));
}

TEST_F(PmflowBadInput, SignalInTheWritePhaseRemovesTheTemporariesAndEndsTheRunBySignal) {
  // The test hook stops the run once both temporaries are complete, before
  // either is renamed: both must be there then, and gone after the signal,
  // with the older outputs as they were.
  rux_temp_dir d;
  const std::string flo = d.file("flow.flo");
  const std::string preview = d.file("flow.png");
  const std::vector<unsigned char> older_flo(100, 0x5A);
  const std::vector<unsigned char> older_png(100, 0xA5);
  ASSERT_TRUE(rux_write_bytes(flo, older_flo));
  ASSERT_TRUE(rux_write_bytes(preview, older_png));
  const std::regex temporaries(R"(\.flow\.flo\.tmp-[A-Za-z0-9]{6} \.flow\.png\.tmp-[A-Za-z0-9]{6} )");
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    rux_command_options options;
    options.env = rux_pmflow_env({{"PMFLOW_TEST_PAUSE_BEFORE_RENAME", "60"}});
    rux_running_command run({PMFLOW_BIN, file("good1.png"), file("good2.png"), flo, preview},
                            options);
    ASSERT_TRUE(run.wait_for_stderr("paused before renaming", 60)) << run.finish().err;
    std::string listed;
    for (const std::string& name : rux_list_dir(d.path())) {
      if (name[0] == '.') listed += name + " ";
    }
    EXPECT_TRUE(std::regex_match(listed, temporaries)) << listed;
    ASSERT_EQ(0, ::kill(run.pid(), sig));
    const rux_command_result r = run.finish();
    EXPECT_EQ(sig, r.signal) << r.out << r.err;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ((std::vector<std::string>{"flow.flo", "flow.png"}), rux_list_dir(d.path()));
    EXPECT_EQ(older_flo, rux_read_file(flo));
    EXPECT_EQ(older_png, rux_read_file(preview));
  }
  {
    SCOPED_TRACE("the hook's pause ends and the run goes on");
    const rux_command_result r =
        rux_run_pmflow({file("good1.png"), file("good2.png"), flo, preview},
                       {{"PMFLOW_TEST_PAUSE_BEFORE_RENAME", "1"}});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(12u + 8u * 32u * 24u, rux_read_file(flo).size());
    EXPECT_EQ((std::vector<std::string>{"flow.flo", "flow.png"}), rux_list_dir(d.path()));
  }
}

// ------------------------------------------------------------------ fixtures

// Inputs kept in tests/fixtures/<kind>/ because they once broke a reader (or
// stand for a class of input that could): each is fed to its reader again,
// which must answer true or false without crashing, and on false leave its
// output alone.  AddressSanitizer builds catch what a plain run would not.
std::string fixtures_dir() {
  const std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/fixtures";
}

std::vector<std::string> fixtures(const std::string& kind) {
  std::vector<std::string> paths;
  for (const std::string& name : rux_list_dir(fixtures_dir() + "/" + kind)) {
    if (name != "README.md") paths.push_back(fixtures_dir() + "/" + kind + "/" + name);
  }
  return paths;
}

TEST(ReaderFixtures, PngLoaderAnswersEveryKeptInput) {
  const std::vector<std::string> paths = fixtures("png");
  ASSERT_FALSE(paths.empty()) << "no fixtures in " << fixtures_dir() << "/png";
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    int h = -1, w = -1;
    bool sized = false;
    // Both messages of a refusal (the line and its reason) are captured.
    rux_capture_stdout([&] { rux_capture_stderr([&] { sized = yv_png_size(path.c_str(), &h, &w); }); });
    if (!sized) {
      EXPECT_EQ(0, h);
      EXPECT_EQ(0, w);
      continue;
    }
    ASSERT_LE(int64_t(w) * h, int64_t(1) << 24) << "fixtures are small";
    std::vector<unsigned char> dst(size_t(w) * h * 3, 0xA5);
    bool loaded = false;
    rux_capture_stdout(
        [&] { rux_capture_stderr([&] { loaded = yv_png_load(dst.data(), path.c_str(), h, w); }); });
    if (!loaded) {
      EXPECT_EQ(std::vector<unsigned char>(dst.size(), 0xA5), dst);
    }
  }
}

TEST(ReaderFixtures, FlowReadersAnswerEveryKeptInput) {
  const std::vector<std::string> paths = fixtures("flo");
  ASSERT_FALSE(paths.empty()) << "no fixtures in " << fixtures_dir() << "/flo";
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    rux_flow_field field;
    std::string error;
    const bool read = rux_read_flo(path, &field, &error);
    if (read) {
      EXPECT_EQ(size_t(field.w) * field.h, field.u.size());
      EXPECT_EQ(size_t(field.w) * field.h, field.v.size());
    } else {
      EXPECT_TRUE(field.u.empty());
      EXPECT_EQ(0u, error.rfind(path + ": ", 0)) << error;
    }
  }
}

TEST(ReaderFixtures, KittiFlowReaderAnswersEveryKeptInput) {
  // oom_header_26368x11008_rgba16.png (52 bytes) was found by fuzz_kitti_read:
  // the reader used to allocate the whole field from the header, 2.3 GB
  // here, before finding the data missing.  Files named oom_* must now be
  // refused from their header alone, before anything is allocated.
  const std::vector<std::string> paths = fixtures("kitti");
  ASSERT_FALSE(paths.empty()) << "no fixtures in " << fixtures_dir() << "/kitti";
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    rux_flow_field field;
    std::string error;
    const bool read = rux_read_kitti_flow_png(path, &field, &error);
    if (path.find("/oom_") != std::string::npos) {
      EXPECT_FALSE(read);
      EXPECT_NE(std::string::npos, error.find("more than the file can hold")) << error;
    }
    if (read) {
      EXPECT_EQ(size_t(field.w) * field.h, field.u.size());
      EXPECT_EQ(size_t(field.w) * field.h, field.v.size());
    } else {
      EXPECT_TRUE(field.u.empty());
      EXPECT_EQ(0u, error.rfind(path + ": ", 0)) << error;
    }
  }
}

// Peak resident memory, in KiB, of one pmflow run with `args` (stdout and
// stderr discarded), and its exit status.
std::pair<long, int> pmflow_peak_kib(const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    std::string bin = PMFLOW_BIN;
    argv.push_back(bin.data());
    std::vector<std::string> copies(args);
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(127);
    if (std::freopen("/dev/null", "w", stderr) == nullptr) _exit(127);
    ::unsetenv("PMFLOW_HIDE_DEVICE");
    ::execv(bin.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return {-1, -1};
  return {usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(ReaderFixtures, HugeAncillaryChunkIsRefusedWithoutAllocatingIt) {
  // The 50-byte file's tEXt chunk claims 1,741,750,315 bytes; reading it
  // used to take 1.7 GB of memory before the frame was refused.  The bound
  // leaves room for a sanitizer build's own overhead.
  const std::string frame = fixtures_dir() + "/png/text_chunk_claiming_1741750315_bytes.png";
  rux_temp_dir d;
  const auto [peak_kib, status] =
      pmflow_peak_kib({frame, frame, d.file("flow.flo"), d.file("flow.png")});
  EXPECT_EQ(1, status);
  EXPECT_GT(peak_kib, 0);
  EXPECT_LT(peak_kib, 400 * 1024) << "peak resident memory " << peak_kib << " KiB";
  EXPECT_FALSE(rux_file_exists(d.file("flow.flo")));
}

}  // namespace
