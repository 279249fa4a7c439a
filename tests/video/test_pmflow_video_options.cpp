// The option table of pmflow_video (video/pmflow_video_options.cpp): its
// defaults are those of pmflow::video::options, the command and extract's
// own check accept and refuse the same values, and the usage text is the
// table's.  (tests/python/test_batch.py holds the Python dict and
// pmflow-batch to the command on the same kind of table.)
#include "video/pmflow_video_options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/rux_test_files.h"
#include "support/rux_test_process.h"

namespace {

TEST(VideoOptionTable, DefaultsAreThoseOfTheOptions) {
  const pmflow::video::options defaults;
  for (const pmflow::video::option_row& row : pmflow::video::option_table()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(pmflow::video::find_option(row.name), &row);
    EXPECT_EQ(pmflow::video::find_option(row.flag), &row);
    if (row.default_text[0] == '\0') {
      // No default: the option is off unless given (the size).
      const pmflow::video::option_value v = pmflow::video::option_of(row, defaults);
      EXPECT_EQ(v.w, 0);
      EXPECT_EQ(v.h, 0);
      continue;
    }
    pmflow::video::option_value v;
    ASSERT_EQ(pmflow::video::parse_option_text(row, row.default_text, &v), "");
    pmflow::video::options set;
    set.formats = pmflow::video::format_kitti;
    set.preset = pmflow::preset::fast;
    set.step = set.short_side = set.jpeg_quality = set.threads = 7;
    set.bound = set.max_flow = 7.0f;
    set.alpha = set.beta = 7.0;
    set.seed_previous = true;
    ASSERT_EQ(pmflow::video::set_option(row, v, &set), "");
    if (row.kind == pmflow::video::option_kind::formats) {
      EXPECT_EQ(set.formats, defaults.formats);
    } else if (row.kind == pmflow::video::option_kind::preset) {
      EXPECT_EQ(set.preset, defaults.preset);
    } else {
      EXPECT_EQ(pmflow::video::option_of(row, set).number,
                pmflow::video::option_of(row, defaults).number);
    }
  }
  EXPECT_EQ(pmflow::video::check_options(defaults), "");
  // The older spelling of the preview scale is the same option.
  EXPECT_EQ(pmflow::video::find_option("--max"), pmflow::video::find_option("max_flow"));
  EXPECT_EQ(pmflow::video::find_option("--colour"), nullptr);
}

// Option `name` of o set to `text` as a C++ caller would set the field,
// without the table's parser: what extract's own check then sees.
pmflow::video::options set_field(const std::string& name, const std::string& text) {
  pmflow::video::options o;
  o.formats = pmflow::video::format_flo | pmflow::video::format_jpg |
              pmflow::video::format_preview_png | pmflow::video::format_mask;
  const double x = std::strtod(text.c_str(), nullptr);
  if (name == "step") o.step = static_cast<int>(x);
  if (name == "short_side") o.short_side = static_cast<int>(x);
  if (name == "jpeg_quality") o.jpeg_quality = static_cast<int>(x);
  if (name == "threads") o.threads = static_cast<int>(x);
  if (name == "bound") o.bound = static_cast<float>(x);
  if (name == "max_flow") o.max_flow = static_cast<float>(x);
  if (name == "alpha") o.alpha = x;
  if (name == "beta") o.beta = x;
  if (name == "resize") std::sscanf(text.c_str(), "%dx%d", &o.resize_w, &o.resize_h);
  if (name == "seed_previous") o.seed_previous = true;
  return o;
}

TEST(VideoOptionTable, CommandAndExtractAcceptAndRefuseTheSameValues) {
  struct {
    const char* flag;
    const char* value;
    bool accepted;
  } cases[] = {
      // The short side: 0 is off, 1 to 3 too small (extract took them before).
      {"--short-side", "0", true},     {"--short-side", "2", false},
      {"--short-side", "4", true},     {"--short-side", "-4", false},
      // The preview scale: 0 is automatic (the command refused it before).
      {"--max-flow", "0", true},       {"--max", "0", true},
      {"--max-flow", "-1", false},     {"--max-flow", "2e6", false},
      // The mask's constants: 0 to 1e6 in every front door.
      {"--alpha", "0", true},          {"--alpha", "1e7", false},
      {"--beta", "-0.5", false},       {"--bound", "0", false},
      {"--bound", "0.25", true},       {"--step", "0", false},
      {"--jpeg-quality", "100", true}, {"--jpeg-quality", "101", false},
      {"--threads", "0", true},        {"--threads", "-1", false},
      {"--resize", "8x8", true},       {"--resize", "3x8", false},
  };
  rux_temp_dir dir;
  const std::string out = dir.file("out");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.flag) + " " + c.value);
    // The command: a refused value is a usage error (2) before anything
    // else; an accepted one gets as far as the missing input (1).
    const rux_command_result r = rux_run_command(
        {PMFLOW_VIDEO_BIN, c.flag, c.value, dir.file("none.mkv"), "-o", out}, rux_pmflow_env());
    const std::string refusal = std::string("bad value for ") + c.flag + ": " + c.value + " (";
    EXPECT_EQ(r.status, c.accepted ? 1 : 2) << r.err;
    EXPECT_EQ(r.err.find(refusal) == std::string::npos, c.accepted) << r.err;
    // extract's check, on the field set directly.
    const pmflow::video::option_row* row = pmflow::video::find_option(c.flag);
    ASSERT_NE(row, nullptr);
    const std::string why = pmflow::video::check_options(set_field(row->name, c.value));
    EXPECT_EQ(why.empty(), c.accepted) << why;
    if (!c.accepted) {
      EXPECT_EQ(why.rfind(std::string(row->name) + ": expected " +
                              (row->kind == pmflow::video::option_kind::size ? "WxH, each side " : "") +
                              pmflow::video::option_range_text(*row),
                          0),
                0u)
          << why;
    }
  }
}

TEST(VideoOptionTable, UsageListsEveryOptionWithItsRange) {
  const rux_command_result r = rux_run_command({PMFLOW_VIDEO_BIN, "--help"}, rux_pmflow_env());
  ASSERT_EQ(r.status, 0) << r.err;
  // The usage's lines joined, so that a range broken over two lines reads
  // as one.
  std::string text;
  for (char ch : r.out) text += ch == '\n' ? ' ' : ch;
  std::string joined;
  for (char ch : text) {
    if (ch != ' ' || joined.empty() || joined.back() != ' ') joined += ch;
  }
  for (const pmflow::video::option_row& row : pmflow::video::option_table()) {
    SCOPED_TRACE(row.name);
    // A toggle has no metavar: its flag stands alone.
    const std::string metavar = row.metavar[0] != '\0' ? std::string(" ") + row.metavar : "";
    EXPECT_NE(joined.find(std::string(row.flag) + metavar + " "), std::string::npos);
    EXPECT_NE(joined.find(pmflow::video::option_range_text(row)), std::string::npos);
    if (row.default_text[0] != '\0') {
      EXPECT_NE(joined.find(std::string("default ") + row.default_text), std::string::npos);
    }
  }
  EXPECT_NE(joined.find("also --max"), std::string::npos);
}

// A toggle of the table (--seed-previous) is its flag alone: the command
// takes it without a value and refuses one given with it, extract's check
// keeps what the toggle needs of the other options, and the table's text of
// it is on or off.
TEST(VideoOptionTable, ToggleIsAFlagWithoutAValue) {
  const pmflow::video::option_row* row = pmflow::video::find_option("--seed-previous");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->kind, pmflow::video::option_kind::toggle);
  EXPECT_EQ(pmflow::video::find_option("seed_previous"), row);
  struct {
    std::vector<std::string> args;
    int status;          // 1: accepted (as far as the missing input), 2: refused
    const char* message; // in the refusal
  } cases[] = {
      {{"--seed-previous"}, 1, ""},
      {{"--seed-previous", "--format", "flo,jpg"}, 1, ""},
      {{"--seed-previous=on"}, 2, "--seed-previous takes no value (got --seed-previous=on)"},
      {{"--seed-previous="}, 2, "--seed-previous takes no value"},
      {{"--seed-previous", "--jobs", "2"}, 2, "--seed-previous computes the pairs in order"},
      {{"--seed-previous", "--estimators", "2"}, 2, "--seed-previous computes the pairs in order"},
  };
  rux_temp_dir dir;
  for (const auto& c : cases) {
    std::vector<std::string> argv = {PMFLOW_VIDEO_BIN};
    std::string given;
    for (const std::string& a : c.args) {
      argv.push_back(a);
      given += a + " ";
    }
    SCOPED_TRACE(given);
    for (const std::string& rest : {dir.file("none.mkv"), std::string("-o"), dir.file("out")}) {
      argv.push_back(rest);
    }
    const rux_command_result r = rux_run_command(argv, rux_pmflow_env());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // extract's check: on, as the Python dict and pmflow-batch set it, needs
  // the flo format and one estimator.
  pmflow::video::options o;
  pmflow::video::option_value v;
  ASSERT_EQ(pmflow::video::parse_option_text(*row, "on", &v), "");
  ASSERT_EQ(pmflow::video::set_option(*row, v, &o), "");
  EXPECT_TRUE(o.seed_previous);
  EXPECT_EQ(pmflow::video::option_of(*row, o).number, 1.0);
  EXPECT_EQ(pmflow::video::check_options(o), "");
  o.formats = pmflow::video::format_jpg;
  EXPECT_NE(pmflow::video::check_options(o).find("needs the flo format"), std::string::npos);
  o.formats = pmflow::video::format_flo;
  o.estimators = 2;
  EXPECT_NE(pmflow::video::check_options(o).find("one estimator"), std::string::npos);
  EXPECT_EQ(pmflow::video::parse_option_text(*row, "yes", &v), "expected on or off");
  ASSERT_EQ(pmflow::video::parse_option_text(*row, "off", &v), "");
  ASSERT_EQ(pmflow::video::set_option(*row, v, &o), "");
  EXPECT_FALSE(o.seed_previous);
}

}  // namespace
