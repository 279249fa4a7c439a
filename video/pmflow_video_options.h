// pmflow_video's extraction options, in one table: name, kind, range,
// default and help of each.  Every front door takes its options from here:
// the command's parser and usage text (video/main.cpp), extract's own
// check (check_options), the Python option dict (python/src) and
// pmflow-batch's arguments (python/pmflow/batch.py, through
// _pmflow.video_option_table and _pmflow.video_option_value).  A value one
// of them accepts, the others accept; a value one refuses, the others
// refuse with the same range in the message.
//
// The command's own process options (-o, --jobs, --estimators, --quiet,
// --stats and the workers' --shard) are not extraction options and stay in
// video/main.cpp.
#pragma once

#include <string>
#include <vector>

#include "video/pmflow_video.h"

namespace pmflow {
namespace video {

enum class option_kind {
  integer,  // a whole number, decimal
  number,   // a finite number
  size,     // "WxH", both sides integers in the range
  formats,  // a comma list of format names (parse_formats)
  preset,   // a preset name (pmflow::parse_preset)
  toggle,   // on or off: the command's flag alone turns it on (no value),
            // Python takes a bool, pmflow-batch a flag without a value
};

struct option_row {
  const char* name;   // the field of `options` and the Python key: "short_side"
  const char* flag;   // the command's and pmflow-batch's spelling: "--short-side"
  const char* alias;  // an older spelling both still take, or nullptr
  option_kind kind;
  // integer, number, size: the range lo .. hi, lo itself refused when
  // lo_open; zero (when not nullptr) also takes 0 and says what it means.
  double lo;
  double hi;
  bool lo_open;
  const char* zero;
  const char* default_text;  // as the command would take it: "95", "flo"; "off" (toggle)
  const char* metavar;       // "Q"; "" for a toggle
  const char* help;          // one sentence, no default or range (the usage adds them)
};

// Every extraction option, in the order of the command's usage text.
const std::vector<option_row>& option_table();

// The row named `name` (its name, flag or alias), or nullptr.
const option_row* find_option(const std::string& name);

// The range of an integer, number or size row in words, as messages give
// it: "1 to 1000000", "0 (off) or 4 to 1000000", "a number above 0, at
// most 1e6"; "" for the other kinds.
std::string option_range_text(const option_row& row);

// "" when x is in the row's range, else "expected <range>".
std::string check_option_number(const option_row& row, double x);

// A value of an option: number for integer and number rows (1 or 0 for a
// toggle), w and h for size rows, text for formats and preset (as given).
struct option_value {
  double number = 0.0;
  int w = 0;
  int h = 0;
  std::string text;
};

// The command's text of a value (strtol/strtod on the whole text, "WxH";
// "on" or "off" for a toggle, whose flag alone is "on") into *v: "" or why
// not ("expected <range>").
std::string parse_option_text(const option_row& row, const std::string& text, option_value* v);

// *v, already parsed and in range, into its field of *o (formats and
// preset are parsed here): "" or why not.
std::string set_option(const option_row& row, const option_value& v, options* o);

// The value of the row's field in o, as set_option would take it.
option_value option_of(const option_row& row, const options& o);

// Why extract would refuse o ("short_side: expected 0 (off) or 4 to
// 1000000, got 2"), or "" when every option is in range.  The command-only
// fields (estimators, shards) are checked too.
std::string check_options(const options& o);

// The lines of the command's usage text for the table's options.
std::string options_usage();

}  // namespace video
}  // namespace pmflow
