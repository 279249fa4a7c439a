// What every tool program (tools/pmflow_*.cpp, tools/CMakeLists.txt) does
// alike, run as subprocesses from the build's tool folder: outputs that are
// inputs, inputs that are not regular files, too little memory, and output
// to a pipe.  Each program's own behaviour is checked in the file named
// after it (test_pmflow_eval.cpp, test_pmflow_color.cpp, ...).
#include <gtest/gtest.h>
#include <png.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "basic/rux_flow_reader.h"
#include "support/rux_test_files.h"
#include "support/rux_test_process.h"
#include "support/rux_test_tools.h"
#include "support/rux_test_values.h"

using namespace rux_tool_tests;  // NOLINT(build/namespaces)

// ---------------------------------------------------------------- every tool

TEST(PmflowTools, AnOutputThatIsAnInputIsRefusedAndLeftAlone) {
  rux_temp_dir dir;
  write_field(dir.file("est.flo"), six_estimate());
  write_field(dir.file("gt.flo"), six_truth());
  ASSERT_TRUE(write_grey_mask(dir.file("mask.png"), 3, 2, {1, 1, 1, 1, 1, 1}));
  ASSERT_TRUE(write_grey_mask(dir.file("frame.png"), 3, 2, {9, 9, 9, 9, 9, 9}));
  // The folder "sub" exists only so that "sub/../est.flo" can name est.flo by a different
  // spelling; it is taken out of every listing below because it holds no bytes to compare.
  ASSERT_EQ(0, ::mkdir(dir.file("sub").c_str(), 0700));
  // The link target is relative, so it resolves against the link's own folder: link_to_gt.png
  // names gt.flo despite its .png ending, and the refusal has to follow the link rather than
  // compare paths.
  ASSERT_EQ(0, ::symlink("gt.flo", dir.file("link_to_gt.png").c_str()));
  // A hard link shares the file itself with frame.png, so only a check of file identity, not of
  // names, can see that this output is an input.
  ASSERT_EQ(0, ::link(dir.file("frame.png").c_str(), dir.file("hard_frame.png").c_str()));
  const std::string est = dir.file("est.flo");
  const std::string gt = dir.file("gt.flo");
  const std::string mask = dir.file("mask.png");
  const std::string frame = dir.file("frame.png");
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::string message;  // standard error
  };
  const std::string color = tool("pmflow_color");
  const std::string montage = tool("pmflow_montage");
  // Every message quotes the output exactly as it was given and the input as it was given, so the
  // tool must not print a resolved path in place of the argument.
  const Case cases[] = {
      {"preview over its flow", {color, est, est},
       "pmflow_color: output " + est + " is the input " + est + "; it is not overwritten\n"},
      {"preview over its flow spelt another way", {color, est, dir.file("sub/../est.flo"), "--max", "2"},
       "pmflow_color: output " + dir.file("sub/../est.flo") + " is the input " + est +
           "; it is not overwritten\n"},
      {"error map over the truth", {color, "--error", est, gt, gt},
       "pmflow_color: output " + gt + " is the input " + gt + "; it is not overwritten\n"},
      {"error map over the truth through a link", {color, "--error", est, gt, dir.file("link_to_gt.png")},
       "pmflow_color: output " + dir.file("link_to_gt.png") + " is the input " + gt +
           "; it is not overwritten\n"},
      {"error map over the mask", {color, "--error", est, gt, mask, mask},
       "pmflow_color: output " + mask + " is the input " + mask + "; it is not overwritten\n"},
      {"montage over the frame", {montage, frame, frame, est, gt},
       "pmflow_montage: output " + frame + " is the input " + frame + "; it is not overwritten\n"},
      {"montage over a hard link of the frame", {montage, dir.file("hard_frame.png"), frame, est, gt},
       "pmflow_montage: output " + dir.file("hard_frame.png") + " is the input " + frame +
           "; it is not overwritten\n"},
      {"montage over the estimate", {montage, est, frame, est, gt, "--name", "x"},
       "pmflow_montage: output " + est + " is the input " + est + "; it is not overwritten\n"},
      {"montage over the mask", {montage, mask, frame, est, gt, mask},
       "pmflow_montage: output " + mask + " is the input " + mask + "; it is not overwritten\n"},
  };
  // The bytes of every file are taken once, before any case runs. Each case then checks both the
  // listing and the contents, so a tool that created, truncated or replaced a file before refusing
  // would fail.
  std::vector<std::string> names = rux_list_dir(dir.path());
  names.erase(std::find(names.begin(), names.end(), "sub"));
  std::vector<std::vector<unsigned char>> before;
  for (const std::string& name : names) before.push_back(rux_read_file(dir.file(name)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const rux_command_result r = rux_run_command(c.argv);
    // Status 2 marks this refusal; the file and memory tests below expect status 1.
    EXPECT_EQ(2, r.status);
    EXPECT_EQ(c.message, r.err);
    std::vector<std::string> now = rux_list_dir(dir.path());
    now.erase(std::find(now.begin(), now.end(), "sub"));
    EXPECT_EQ(names, now) << "no file appeared or went";
    // before was filled in the order of names, so index i pairs each file with its own saved
    // bytes; the hard link is read under both of its names.
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_TRUE(before[i] == rux_read_file(dir.file(names[i]))) << names[i] << " changed";
    }
  }
}

TEST(PmflowTools, InputsThatAreNotRegularFilesAreRefusedWithoutWaiting) {
  rux_temp_dir dir;
  write_field(dir.file("est.flo"), six_estimate());
  write_field(dir.file("gt.flo"), six_truth());
  ASSERT_TRUE(write_grey_mask(dir.file("frame.png"), 3, 2, {9, 9, 9, 9, 9, 9}));
  // A named pipe nobody writes to would block an open() for ever.
  ASSERT_EQ(0, ::mkfifo(dir.file("fifo.flo").c_str(), 0600));
  ASSERT_EQ(0, ::mkfifo(dir.file("fifo.png").c_str(), 0600));
  // A folder with a .flo ending checks that the kind of file, not its extension, decides the
  // refusal.
  ASSERT_EQ(0, ::mkdir(dir.file("folder.flo").c_str(), 0700));
  const std::string est = dir.file("est.flo");
  const std::string gt = dir.file("gt.flo");
  const std::string frame = dir.file("frame.png");
  const std::string fifo = dir.file("fifo.flo");
  const std::string fifo_png = dir.file("fifo.png");
  const std::string out = dir.file("out.png");
  // The suffix shared by every named-pipe message; only the path and program prefix differ from
  // case to case.
  const std::string pipe = ": is a named pipe, not a regular file\n";
  struct Case {
    std::vector<std::string> argv;
    std::string message;  // standard error
  };
  const std::string eval = tool("pmflow_eval");
  const std::string color = tool("pmflow_color");
  const std::string montage = tool("pmflow_montage");
  const Case cases[] = {
      {{eval, fifo, gt}, "pmflow_eval: " + fifo + pipe},
      {{eval, est, fifo}, "pmflow_eval: " + fifo + pipe},
      {{eval, est, fifo_png}, "pmflow_eval: " + fifo_png + pipe},
      {{eval, est, gt, fifo_png}, "pmflow_eval: " + fifo_png + pipe},
      {{eval, est, dir.file("folder.flo")}, "pmflow_eval: " + dir.file("folder.flo") + ": is a folder, not a file\n"},
      {{eval, est, "/dev/zero"}, "pmflow_eval: /dev/zero: is a device, not a regular file\n"},
      {{color, fifo, out}, "pmflow_color: " + fifo + pipe},
      {{color, "--error", est, fifo, out}, "pmflow_color: " + fifo + pipe},
      {{color, "--error", est, gt, out, fifo_png}, "pmflow_color: " + fifo_png + pipe},
      {{montage, out, fifo_png, est, gt}, "pmflow_montage: " + fifo_png + pipe},
      {{montage, out, frame, fifo, gt}, "pmflow_montage: " + fifo + pipe},
      {{montage, out, frame, est, gt, fifo_png}, "pmflow_montage: " + fifo_png + pipe},
  };
  for (const Case& c : cases) {
    // Every case has at least three arguments, so the trace shows the program, and also the first
    // two arguments, which tell the cases apart.
    SCOPED_TRACE(c.argv[0] + " " + c.argv[1] + " " + c.argv[2]);
    rux_command_options options;
    // An open() that blocked on a fifo would end in a timeout after 20 s rather than hang the
    // suite, and timed_out then reports it.
    options.time_limit_s = 20;
    const rux_command_result r = rux_run_command(c.argv, options);
    EXPECT_FALSE(r.timed_out) << "waited on a named pipe";
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(c.message, r.err);
    // No case may leave out.png behind, so each refusal must come before the output is created.
    EXPECT_FALSE(rux_file_exists(out));
  }
  // The readers themselves refuse a pipe without waiting as well.
  rux_flow_field field;
  // The readers report through this string; each message equals the tool's message without the
  // program prefix and the newline.
  std::string error;
  EXPECT_FALSE(rux_read_flo(fifo, &field, &error));
  EXPECT_EQ(fifo + ": is a named pipe, not a regular file", error);
  EXPECT_FALSE(rux_read_kitti_flow_png(fifo_png, &field, &error));
  EXPECT_EQ(fifo_png + ": is a named pipe, not a regular file", error);
}

TEST(PmflowTools, TooLittleMemoryEndsWithStatusOneAndSaysForWhat) {
  if (rux_sanitized_build()) {
    GTEST_SKIP() << "the sanitizers reserve more address space than any such limit";
  }
  // A KITTI truth of 4000 x 3000 pixels (72 MB of samples, 96 MB as a
  // field) in a few hundred kilobytes, read under a 100 MB address space.
  rux_temp_dir dir;
  const int w = 4000;
  const int h = 3000;
  // Each PNG row is one filter byte plus 4000 pixels x 3 channels x 2 bytes, so 24001 bytes; 3000
  // rows make about 72 MB. Because they are all zeros, they compress to a small file.
  const std::vector<unsigned char> rows(size_t(w * 6 + 1) * h, 0);
  ASSERT_TRUE(rux_write_bytes(dir.file("big.png"), rux_png_bytes(w, h, 16, PNG_COLOR_TYPE_RGB, rows, 1)));
  const std::string big = dir.file("big.png");
  const std::vector<std::vector<std::string>> runs = {
      {tool("pmflow_eval"), big, big},
      {tool("pmflow_color"), big, dir.file("out.png")},
      {tool("pmflow_color"), "--error", big, big, dir.file("out.png")},
  };
  for (const std::vector<std::string>& run : runs) {
    SCOPED_TRACE(run[0]);
    // The shell sets a virtual memory limit of 100000 KiB and then execs the tool, so the limit
    // applies to the tool itself. "$0" receives the tool path and "$@" the arguments after it.
    std::vector<std::string> argv = {"/bin/sh", "-c", "ulimit -v 100000 && exec \"$0\" \"$@\""};
    argv.insert(argv.end(), run.begin(), run.end());
    const rux_command_result r = rux_run_command(argv);
    // Signal 0 shows that the tool ended on its own and was not stopped by an abort or a kill
    // after a failed allocation.
    EXPECT_EQ(0, r.signal) << "no abort";
    EXPECT_EQ(1, r.status) << r.err;
    // Two wordings are accepted, one for decoding the PNG and one for building the field. escape
    // makes the path match literally inside the pattern.
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex(".*: " + escape(big) + ": not enough memory (to decode|for a) 4000 x 3000 .*\n")))
        << r.err;
    // A run that fails for lack of memory must not leave a partial image.
    EXPECT_FALSE(rux_file_exists(dir.file("out.png")));
  }
}

TEST(PmflowTools, OutputLinkedToAStandardOutputThatIsAPipeIsWrittenInOrder) {
  // /dev/stdout is /proc/self/fd/1, a link to "pipe:[...]" that names no
  // file: the output is written straight into the pipe.
  rux_temp_dir dir;
  write_field(dir.file("f.flo"), six_truth());
  ASSERT_EQ(0, ::symlink("/dev/stdout", dir.file("stdout.png").c_str()));
  // Piping through cat makes the tool's standard output a pipe, and r.out collects what cat passes
  // on. pipefail makes the status that of the tool, not only that of cat.
  const rux_command_result r = rux_run_command(
      {"/bin/bash", "-c", "set -o pipefail; \"$0\" \"$@\" | cat", tool("pmflow_color"),
       dir.file("f.flo"), dir.file("stdout.png")});
  ASSERT_EQ(0, r.status) << r.err;
  // The same field written to a regular file gives the reference bytes that the piped output must
  // equal.
  ASSERT_EQ(0, rux_run_command({tool("pmflow_color"), dir.file("f.flo"), dir.file("file.png")}).status);
  const std::vector<unsigned char> expected = rux_read_file(dir.file("file.png"));
  ASSERT_FALSE(expected.empty());
  EXPECT_TRUE(std::vector<unsigned char>(r.out.begin(), r.out.end()) == expected)
      << r.out.size() << " bytes through the pipe, " << expected.size() << " in the file";
  // Only these three names remain, so no temporary file was left and stdout.png was not replaced
  // by a regular file.
  EXPECT_EQ((std::vector<std::string>{"f.flo", "file.png", "stdout.png"}), rux_list_dir(dir.path()));
}
