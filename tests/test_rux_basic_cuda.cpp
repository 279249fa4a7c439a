// Status names, the device-error line, the timer's report and the
// device-buffer helpers (their results and the reports of failing calls).
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "basic/rux_basic_cuda.h"
#include "support/rux_test_process.h"

namespace {

// Names are pinned for chosen statuses, including the gaps at 52, 53 and 59, the values from 126
// to 128, the large 9999 and 10000, and a negative one; any status without a name comes back as
// "<unknown>".
TEST(CudaErrorName, NamesTheWholeEnumerationAndNothingElse) {
  struct Case {
    int status;
    const char* name;
  };
  const Case cases[] = {
      {0, "cudaSuccess"},
      {1, "cudaErrorMissingConfiguration"},
      {2, "cudaErrorMemoryAllocation"},
      {11, "cudaErrorInvalidValue"},
      {12, "cudaErrorInvalidPitchValue"},
      {17, "cudaErrorInvalidDevicePointer"},
      {20, "cudaErrorInvalidChannelDescriptor"},
      {30, "cudaErrorUnknown"},
      {38, "cudaErrorNoDevice"},
      {51, "cudaErrorPeerAccessNotEnabled"},
      {52, "<unknown>"},
      {53, "<unknown>"},
      {54, "cudaErrorDeviceAlreadyInUse"},
      {58, "cudaErrorProfilerAlreadyStopped"},
      {59, "<unknown>"},
      {126, "<unknown>"},
      {127, "cudaErrorStartupFailure"},
      {128, "<unknown>"},
      {9999, "<unknown>"},
      {10000, "cudaErrorApiFailureBase"},
      {-1, "<unknown>"},
  };
  // The status is streamed on failure so that the failing value shows in the message.
  for (const Case& c : cases) EXPECT_STREQ(c.name, cuda_error_name(c.status)) << c.status;
  // Every value from 0 to 51 and from 54 to 58 has a real name.
  for (int s = 0; s <= 58; ++s) {
    // These two are skipped because the table above expects them to be unnamed.
    if (s == 52 || s == 53) continue;
    EXPECT_STRNE("<unknown>", cuda_error_name(s)) << s;
  }
}

// Status 0 writes nothing; any other status writes one line to standard error as "CUDA error at
// FILE:LINE code=N(NAME) "CALL" " with a space before the newline, and an unnamed status such as
// 52 still gets "<unknown>".
TEST(CheckCuda, ReportLine) {
  EXPECT_EQ("", rux_capture_stderr([] { check_cuda(0, "cudaFree(p)", "x.cpp", 3); }));
  EXPECT_EQ("CUDA error at x.cpp:12 code=2(cudaErrorMemoryAllocation) \"cudaMalloc(&p, n)\" \n",
            rux_capture_stderr([] { check_cuda(2, "cudaMalloc(&p, n)", "x.cpp", 12); }));
  EXPECT_EQ("CUDA error at y.h:7 code=52(<unknown>) \"call()\" \n",
            rux_capture_stderr([] { check_cuda(52, "call()", "y.h", 7); }));
  // Only the report goes out: nothing on standard output.
  EXPECT_EQ("", rux_capture_stdout([] { check_cuda(17, "cudaFree(p)", "x.cpp", 1); }));
}

TEST(CheckCuda, MacroQuotesTheCallAsWrittenAndRunsOn) {
  // The pointer is host memory from a vector, so the runtime refuses to free it with status 17
  // (cudaErrorInvalidDevicePointer).
  std::vector<char> not_device(16);
  char* bad = not_device.data();
  int line = 0;
  int after = 0;
  const std::string err = rux_capture_stderr([&] {
    // __LINE__ is taken on the same line as the macro, so it equals the line the macro reports;
    // moving either to its own line would shift the expected text by one.
    line = __LINE__; CHECK_CUDA(cudaFree(bad));
    // This line runs only if the macro reports and returns instead of ending the process.
    after = 1;
  });
  EXPECT_EQ(1, after);
  // The report names the file by its base name only, and quotes the call text exactly as written
  // in the macro.
  EXPECT_EQ("CUDA error at test_rux_basic_cuda.cpp:" + std::to_string(line) +
                " code=17(cudaErrorInvalidDevicePointer) \"cudaFree(bad)\" \n",
            err);
  // A call that succeeds leaves standard error empty.
  EXPECT_EQ("", rux_capture_stderr([] { CHECK_CUDA(cudaDeviceSynchronize()); }));
  // Directories are stripped at either kind of separator, '/' or '\\', and a name with no
  // separator comes back whole.
  EXPECT_STREQ("a.cpp", rux_file_name("/x/y/a.cpp"));
  EXPECT_STREQ("b.h", rux_file_name("c:\\src\\b.h"));
  EXPECT_STREQ("plain.cpp", rux_file_name("plain.cpp"));
}

// The report line of a helper: file rux_basic_cuda.h, any line, the status
// and the call text quoted.
std::regex helper_report(int status, const std::string& name, const std::string& call) {
  // Each regex metacharacter of the call text gets a backslash, so that "cudaFree(ptr)" or
  // "sizeof(T)*w" match only literally.
  std::string escaped;
  for (char ch : call) {
    if (std::string("()[]{}*+?.\\^$|&").find(ch) != std::string::npos) escaped += '\\';
    escaped += ch;
  }
  // The line number is matched as any positive integer, so the expectation does not depend on
  // where in the header the helper sits.
  return std::regex("CUDA error at rux_basic_cuda\\.h:[1-9][0-9]* code=" + std::to_string(status) +
                    "\\(" + name + "\\) \"" + escaped + "\" \n");
}

TEST(RuxCudaHelpers, RoundTripThroughPitchedAndPackedBuffers) {
  // The count before the test lets the last check show that every buffer made here was freed.
  const size_t live = rux_runtime::live_allocations();
  const int w = 7;
  const int h = 5;
  // 7 x 5 = 35 float2 elements, each with distinct values so that a misplaced row or element is
  // visible in the comparison.
  std::vector<float2> host(w * h);
  for (int i = 0; i < w * h; ++i) host[i] = make_float2(i * 0.5f, -i * 1.25f);
  std::vector<float2> back(w * h, make_float2(0, 0));
  const std::string err = rux_capture_stderr([&] {
    size_t pitch_a = 0;
    size_t pitch_b = 0;
    float2* a = rux_cuda_malloc_pitch<float2>(w, h, pitch_a);
    float2* b = rux_cuda_malloc_pitch<float2>(w, h, pitch_b);
    float2* packed = rux_cuda_malloc<float2>(w, h);
    // A row of 7 float2 is 56 bytes, which is rounded up to a pitch of 256.
    EXPECT_EQ(256u, pitch_a);
    rux_cuda_upload<float2>(a, pitch_a, host.data(), w, h);
    rux_cuda_copy_2d<float2>(b, pitch_b, a, pitch_a, w, h);
    // The destination pitch is the bare row width, 56 bytes, so the rows land contiguous, as the
    // download below needs.
    rux_cuda_copy_2d<float2>(packed, w * sizeof(float2), b, pitch_b, w, h);
    rux_cuda_download<float2>(back.data(), packed, w, h);
    rux_cuda_free(a);
    rux_cuda_free(b);
    rux_cuda_free(packed);
    // rux_cuda_free takes the pointer by reference and sets it to null after freeing.
    EXPECT_EQ(nullptr, a);
    EXPECT_EQ(nullptr, packed);
  });
  // An empty capture means that none of the helpers reported a failing call.
  EXPECT_EQ("", err);
  for (int i = 0; i < w * h; ++i) {
    EXPECT_EQ(host[i].x, back[i].x);
    EXPECT_EQ(host[i].y, back[i].y);
  }
  // Equal counts mean all three device buffers were released.
  EXPECT_EQ(live, rux_runtime::live_allocations());
}

// Each case passes the helper an argument the runtime refuses; the helper prints one report,
// matched against a whole-string regex, and returns normally, so every later case still runs.
TEST(RuxCudaHelpers, FailingCallsAreReportedAndTheRunGoesOn) {
  std::vector<float> host(64, 1.0f);
  // The pointer lies inside host memory, so any call that names it as device memory fails.
  float* not_device = host.data() + 32;
  struct Case {
    const char* what;
    std::function<void()> call;
    std::regex report;
  };
  const std::vector<Case> cases = {
      {"free", [&] { float* p = not_device; rux_cuda_free(p); EXPECT_EQ(nullptr, p); },
       helper_report(17, "cudaErrorInvalidDevicePointer", "cudaFree(ptr)")},
      {"upload", [&] { rux_cuda_upload<float>(not_device, 16, host.data(), 4, 2); },
       helper_report(11, "cudaErrorInvalidValue",
                     "cudaMemcpy2D(dev_ptr, dev_pitch, host_ptr, sizeof(T)*w, sizeof(T)*w, h, cudaMemcpyHostToDevice)")},
      {"upload with a pitch smaller than the row",
       [&] {
         // 8 floats are 32 bytes, so the pitch comes back as 256; passing 16 below instead
         // declares a pitch smaller than the 32-byte row, which gives status 12.
         size_t pitch = 0;
         float* d = rux_cuda_malloc_pitch<float>(8, 2, pitch);
         rux_cuda_upload<float>(d, 16, host.data(), 8, 2);
         rux_cuda_free(d);
       },
       helper_report(12, "cudaErrorInvalidPitchValue",
                     "cudaMemcpy2D(dev_ptr, dev_pitch, host_ptr, sizeof(T)*w, sizeof(T)*w, h, cudaMemcpyHostToDevice)")},
      {"download", [&] { rux_cuda_download<float>(host.data(), not_device, 4, 2); },
       helper_report(11, "cudaErrorInvalidValue",
                     "cudaMemcpy(host_ptr, dev_ptr, sizeof(T)*w*h, cudaMemcpyDeviceToHost)")},
      {"copy", [&] { rux_cuda_copy_2d<float>(not_device, 16, not_device, 16, 4, 2); },
       helper_report(11, "cudaErrorInvalidValue",
                     "cudaMemcpy2D(dev_ptr1, dev_pitch1, dev_ptr2, dev_pitch2, sizeof(T)*w, h, cudaMemcpyDeviceToDevice)")},
      {"malloc", [&] { EXPECT_EQ(nullptr, rux_cuda_malloc<float>(1 << 30, 1 << 20)); },
       helper_report(2, "cudaErrorMemoryAllocation", "cudaMalloc(&img_ptr, sizeof(T)*w*h)")},
      {"malloc pitch",
       [&] {
         // 2^30 x 2^20 floats are 2^52 bytes, which cannot be allocated, so the helper reports
         // status 2 and returns null.
         size_t pitch = 0;
         EXPECT_EQ(nullptr, rux_cuda_malloc_pitch<float>(1 << 30, 1 << 20, pitch));
       },
       helper_report(2, "cudaErrorMemoryAllocation", "cudaMallocPitch(&img_ptr, &pitchOut, sizeof(T)*w, h)")},
  };
  for (const Case& c : cases) {
    // The call runs while standard error is captured, and the case name and captured text are
    // printed if the report does not match.
    const std::string err = rux_capture_stderr(c.call);
    EXPECT_TRUE(std::regex_match(err, c.report)) << c.what << ": " << err;
  }
}

TEST(RuxCudaHelpers, PerLevelBuffers) {
  const size_t live = rux_runtime::live_allocations();
  // Three levels, each roughly half the size of the one before it.
  const int heights[3] = {40, 20, 10};
  const int widths[3] = {70, 35, 17};
  size_t pitches[3] = {0, 0, 0};
  const std::string err = rux_capture_stderr([&] {
    // The colour pitches written into pitches are overwritten by the census call on the next line,
    // so the checks below see the census pitches: rows of 70, 35 and 17 bytes all round up to 256.
    uchar4** img = rux_cuda_malloc_pitch_levels<uchar4>(heights, 3, pitches, widths);
    unsigned char** census = rux_cuda_malloc_pitch_levels<unsigned char>(heights, 3, pitches, widths);
    // Flow levels are packed, without a pitch, each of exactly width x height elements.
    float2** flow = rux_cuda_malloc_levels<float2>(heights, 3, widths);
    for (int i = 0; i < 3; ++i) {
      // The range is valid for exactly w x h x 8 bytes and not one more, so no padding follows a
      // packed level.
      EXPECT_TRUE(rux_runtime::device_range_ok(flow[i], sizeof(float2) * widths[i] * heights[i]));
      EXPECT_FALSE(rux_runtime::device_range_ok(flow[i], sizeof(float2) * widths[i] * heights[i] + 1));
      EXPECT_EQ(256u, pitches[i]) << "census rows of up to 256 bytes";
      EXPECT_TRUE(rux_runtime::device_range_ok(census[i], pitches[i] * heights[i]));
      EXPECT_NE(nullptr, img[i]);
    }
    // Three arrays of three levels make nine device allocations.
    EXPECT_EQ(live + 9, rux_runtime::live_allocations());
    rux_cuda_free_levels(img, 3);
    rux_cuda_free_levels(census, 3);
    rux_cuda_free_levels(flow, 3);
    // rux_cuda_free_levels frees each level and sets the outer pointer to null.
    EXPECT_EQ(nullptr, img);
    EXPECT_EQ(nullptr, flow);
    float** none = nullptr;
    rux_cuda_free_levels(none, 3);  // null: nothing to do
    EXPECT_EQ(nullptr, none);
  });
  EXPECT_EQ("", err);
  // Back to the starting count, so freeing all three arrays released every level.
  EXPECT_EQ(live, rux_runtime::live_allocations());
  // The colour pitch of level 0: 70 * 4 = 280 bytes -> 512.
  size_t colour_pitches[3];
  // This allocation runs outside any capture; level 1 has 35 x 4 = 140 bytes per row, so its pitch
  // is 256.
  uchar4** img = rux_cuda_malloc_pitch_levels<uchar4>(heights, 3, colour_pitches, widths);
  EXPECT_EQ(512u, colour_pitches[0]);
  EXPECT_EQ(256u, colour_pitches[1]);
  rux_cuda_free_levels(img, 3);
}

TEST(RuxTimer, ReportLineAndElapsedSeconds) {
  rux_timer timer;
  // Starting the timer prints nothing to standard error.
  std::string err = rux_capture_stderr([&] { timer.start(); });
  EXPECT_EQ("", err);
  // A frequency of 1e9 ticks per second means the timer counts nanoseconds.
  EXPECT_EQ(1e9, timer.frequency);
  const double first = timer.elapsed();
  const double second = timer.elapsed();
  // Elapsed time is non-negative and does not decrease between two reads.
  EXPECT_GE(first, 0.0);
  EXPECT_GE(second, first);
  double reported = -1.0;
  // report prints one line to standard output and returns the seconds it measured.
  const std::string out = rux_capture_stdout([&] { reported = timer.report("KWPF"); });
  std::smatch m;
  // The regex captures the printed value, which must carry exactly five decimals.
  ASSERT_TRUE(std::regex_match(out, m, std::regex("Running time \\(KWPF\\) is: ([0-9]+\\.[0-9]{5}) Seconds\\.\n")))
      << out;
  // The report is taken after the second reading, so its value is at least as large.
  EXPECT_GE(reported, second);
  EXPECT_NEAR(reported, std::stod(m[1].str()), 0.5e-5) << "printed with five decimals";
}

}  // namespace
