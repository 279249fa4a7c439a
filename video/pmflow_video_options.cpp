/*
 * Holds pmflow_video's options in one table and drives their parsing, checking, storing and help
 * text from it. Each row gives an option's name, flag and optional alias, its kind, its range
 * lo..hi (lo excluded when lo_open), a text for a special value 0, a default and a help line.
 * fields_of maps a row to the members of `options` it fills. parse_option_text turns a
 * command-line word into an option_value, set_option checks it again and stores it, and option_of
 * reads it back so check_options can hold a whole `options` to the same ranges. options_usage
 * formats the table as wrapped help.
 */
#include "video/pmflow_video_options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace pmflow {
namespace video {
namespace {

// Printed as 1000000 in an integer row's range and as 1e6 in a number row's range (number_text).
constexpr double kMost = 1e6;  // the bound on every count and length

// The table.  The defaults are those of `options` (a test holds them to it).
const std::vector<option_row> kTable = {
    {"formats", "--format", nullptr, option_kind::formats, 0, 0, false, nullptr, "flo", "LIST",
     "flo,kitti,npy,npy-video,jpg,png,mp4,backward,mask,cost; backward: flow_bwd_N.flo, frame "
     "i + K to i; mask: mask_N.png, forward-backward consistency (255 consistent, 0 not, 128 "
     "leaves the frame); cost: cost_N.npy, float32 H x W matching cost, NaN unknown"},
    {"preset", "--preset", nullptr, option_kind::preset, 0, 0, false, nullptr, "classic", "NAME",
     "classic, accurate or fast: what the estimator computes (pmflow --preset); recorded, a "
     "folder of another preset is refused"},
    {"step", "--step", nullptr, option_kind::integer, 1, kMost, false, nullptr, "1", "K",
     "pairs (i, i + K)"},
    {"resize", "--resize", nullptr, option_kind::size, 4, kMost, false, nullptr, "", "WxH",
     "resize the frames first"},
    {"short_side", "--short-side", nullptr, option_kind::integer, 4, kMost, false, "off", "0", "N",
     "resize so that the shorter side is N"},
    {"bound", "--bound", nullptr, option_kind::number, 0, kMost, true, nullptr, "20", "B",
     "jpg: components clipped to +-B"},
    {"max_flow", "--max-flow", "--max", option_kind::number, 0, kMost, true, "automatic", "10", "M",
     "png and mp4 previews: the length (pixels) drawn fully saturated; 0: each preview scaled by "
     "its own longest vector, as pmflow's preview"},
    {"jpeg_quality", "--jpeg-quality", nullptr, option_kind::integer, 1, 100, false, nullptr, "95",
     "Q", "jpg quality"},
    {"alpha", "--alpha", nullptr, option_kind::number, 0, kMost, false, nullptr, "0.01", "A",
     "mask: consistent when |F + B|^2 <= A (|F|^2 + |B|^2) + B0"},
    {"beta", "--beta", nullptr, option_kind::number, 0, kMost, false, nullptr, "0.5", "B0",
     "mask: see --alpha"},
    {"threads", "--threads", nullptr, option_kind::integer, 1, kMost, false, "all cores", "0", "N",
     "cores to use"},
    {"seed_previous", "--seed-previous", nullptr, option_kind::toggle, 0, 0, false, nullptr, "off",
     "",
     "start each pair's search from the previous pair's flow (fewer search rounds); an "
     "input's pairs are then computed in order, one at a time; needs the flo format; recorded"},
};

// A number as the messages write it: 20, 0.01, 1e6 (integers in full:
// 1000000).
std::string number_text(double x, bool integer = false) {
  char buf[64];
  // %.0f writes integers in full (1e6 -> "1000000"); %g may use an exponent ("1e+06").
  std::snprintf(buf, sizeof buf, integer ? "%.0f" : "%g", x);
  std::string s = buf;
  const size_t e = s.find('e');
  // No exponent: "20" and "0.01" come back as snprintf wrote them.
  if (e == std::string::npos) return s;
  // 1e+06 -> 1e6, 1e-07 -> 1e-7
  std::string exponent = s.substr(e + 1);
  std::string sign;
  // A plus sign is dropped and a minus sign kept.
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    if (exponent[0] == '-') sign = "-";
    exponent.erase(0, 1);
  }
  while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
  return s.substr(0, e) + "e" + sign + exponent;
}

// The fields of `options` a row sets (one of them, two for a size).
struct fields {
  // Member pointers into `options`; the ones left null are not written. A resize row sets i
  // (width) and i2 (height); every other row sets at most one.
  int options::*i = nullptr;
  int options::*i2 = nullptr;
  float options::*f = nullptr;
  double options::*d = nullptr;
  bool options::*b = nullptr;
};

// Rows of kind formats or preset get no fields; set_option and option_of handle them before
// calling this. An unknown name yields all nulls, so nothing is stored.
fields fields_of(const option_row& row) {
  const std::string n = row.name;
  fields r;
  if (n == "step") r.i = &options::step;
  if (n == "resize") {
    r.i = &options::resize_w;
    r.i2 = &options::resize_h;
  }
  if (n == "short_side") r.i = &options::short_side;
  if (n == "bound") r.f = &options::bound;
  if (n == "max_flow") r.f = &options::max_flow;
  if (n == "jpeg_quality") r.i = &options::jpeg_quality;
  if (n == "alpha") r.d = &options::alpha;
  if (n == "beta") r.d = &options::beta;
  if (n == "threads") r.i = &options::threads;
  if (n == "seed_previous") r.b = &options::seed_previous;
  return r;
}

// A whole decimal number (strtol on all of it), false otherwise.
bool whole_number(const char* text, double* out) {
  char* end = nullptr;
  // Cleared first so that ERANGE can only come from this strtoll.
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  // Refuses empty text, trailing characters ("3x", "2.5") and values outside long long.
  if (end == text || *end != '\0' || errno == ERANGE) return false;
  *out = static_cast<double>(v);
  return true;
}

// A side of "WxH": digits only.
bool side(const std::string& text, int* out) {
  // At most nine digits keeps atoi within int (999999999 fits); the lo..hi range is checked by the
  // caller.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != text.npos) {
    return false;
  }
  *out = std::atoi(text.c_str());
  return true;
}

}  // namespace

const std::vector<option_row>& option_table() { return kTable; }

const option_row* find_option(const std::string& name) {
  for (const option_row& row : kTable) {
    // Matches the internal name, the flag or the alias; the first row in table order wins.
    if (name == row.name || name == row.flag || (row.alias != nullptr && name == row.alias)) {
      return &row;
    }
  }
  return nullptr;
}

// Examples: jpeg_quality gives "1 to 100", threads "0 (all cores) or 1 to 1000000", max_flow "0
// (automatic) or a number above 0, at most 1e6". Formats, preset and toggle rows have no range and
// give "".
std::string option_range_text(const option_row& row) {
  std::string range;
  switch (row.kind) {
    case option_kind::integer:
    case option_kind::size:
      range = number_text(row.lo, true) + " to " + number_text(row.hi, true);
      break;
    case option_kind::number:
      range = row.lo_open
                  ? "a number above " + number_text(row.lo) + ", at most " + number_text(row.hi)
                  : "a number from " + number_text(row.lo) + " to " + number_text(row.hi);
      break;
    default: return "";
  }
  if (row.zero != nullptr) range = std::string("0 (") + row.zero + ") or " + range;
  return range;
}

std::string check_option_number(const option_row& row, double x) {
  // A row with a zero text takes 0 even below lo: threads 0 passes though its lo is 1.
  if (row.zero != nullptr && x == 0.0) return "";
  // Written as a negated test so that a NaN fails too.
  if (!(x >= row.lo && x <= row.hi) || (row.lo_open && x == row.lo)) {
    return "expected " + option_range_text(row);
  }
  return "";
}

std::string parse_option_text(const option_row& row, const std::string& text, option_value* v) {
  const std::string expected = "expected " + option_range_text(row);
  switch (row.kind) {
    case option_kind::integer: {
      double x = 0.0;
      // An integer row takes only whole decimal text, so "2.5" or "1e3" is refused.
      if (!whole_number(text.c_str(), &x)) return expected;
      const std::string bad = check_option_number(row, x);
      if (!bad.empty()) return bad;
      v->number = x;
      return "";
    }
    case option_kind::number: {
      char* end = nullptr;
      const double x = std::strtod(text.c_str(), &end);
      // strtod reads "inf" and "nan"; isfinite refuses them.
      if (end == text.c_str() || *end != '\0' || !std::isfinite(x)) return expected;
      const std::string bad = check_option_number(row, x);
      if (!bad.empty()) return bad;
      v->number = x;
      return "";
    }
    case option_kind::size: {
      // Split at the first 'x': in "640x480x2" the height text "480x2" fails the digit test.
      const size_t x = text.find('x');
      const std::string what = "expected WxH, each side " + option_range_text(row);
      int w = 0;
      int h = 0;
      if (x == std::string::npos || !side(text.substr(0, x), &w) || !side(text.substr(x + 1), &h) ||
          !check_option_number(row, w).empty() || !check_option_number(row, h).empty()) {
        return what;
      }
      v->w = w;
      v->h = h;
      return "";
    }
    case option_kind::formats: {
      unsigned f = 0;
      std::string error;
      // The text is only validated here and kept as text; set_option parses it again into the flag
      // set.
      if (!parse_formats(text, &f, &error)) return error;
      v->text = text;
      return "";
    }
    // The parsed preset is discarded: this only validates, and the exception's message becomes the
    // error.
    case option_kind::preset: try { pmflow::parse_preset(text);
      } catch (const std::invalid_argument& e) {
        return e.what();
      }
      v->text = text;
      return "";
    case option_kind::toggle:
      // Only the exact words "on" and "off".
      if (text != "on" && text != "off") return "expected on or off";
      v->number = text == "on" ? 1.0 : 0.0;
      return "";
  }
  // Reached only for a kind no case above handles.
  return expected;
}

// Checks the value again against the row before storing, so a value not made by parse_option_text
// is held to the same range.
std::string set_option(const option_row& row, const option_value& v, options* o) {
  if (row.kind == option_kind::formats) {
    std::string error;
    return parse_formats(v.text, &o->formats, &error) ? "" : error;
  }
  if (row.kind == option_kind::preset) {
    try {
      o->preset = pmflow::parse_preset(v.text);
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "";
  }
  if (row.kind == option_kind::size) {
    // The width is checked first; the first failing side gives the message.
    const std::string bad = check_option_number(row, v.w).empty() ? check_option_number(row, v.h)
                                                                  : check_option_number(row, v.w);
    if (!bad.empty()) return bad;
  } else if (row.kind == option_kind::toggle) {
    if (v.number != 0.0 && v.number != 1.0) return "expected on or off";
  } else {
    const std::string bad = check_option_number(row, v.number);
    if (!bad.empty()) return bad;
  }
  // Nothing is stored for a row fields_of does not know.
  const fields f = fields_of(row);
  if (f.i2 != nullptr) {
    o->*f.i = v.w;
    o->*f.i2 = v.h;
  } else if (f.i != nullptr) {
    // The range keeps the value within int; integer rows already hold whole numbers, so the cast
    // drops nothing.
    o->*f.i = static_cast<int>(v.number);
  } else if (f.f != nullptr) {
    o->*f.f = static_cast<float>(v.number);
  } else if (f.d != nullptr) {
    o->*f.d = v.number;
  } else if (f.b != nullptr) {
    o->*f.b = v.number != 0.0;
  }
  return "";
}

option_value option_of(const option_row& row, const options& o) {
  option_value v;
  if (row.kind == option_kind::formats) {
    // Left empty, so check_options tests formats == 0 on its own.
    v.text = "";  // a set of flags; parameters_text names them
    return v;
  }
  if (row.kind == option_kind::preset) {
    v.text = pmflow::preset_name(o.preset);
    return v;
  }
  const fields f = fields_of(row);
  if (f.i2 != nullptr) {
    v.w = o.*f.i;
    v.h = o.*f.i2;
  } else if (f.i != nullptr) {
    v.number = o.*f.i;
  } else if (f.f != nullptr) {
    v.number = o.*f.f;
  } else if (f.d != nullptr) {
    v.number = o.*f.d;
  } else if (f.b != nullptr) {
    v.number = o.*f.b ? 1.0 : 0.0;
  }
  return v;
}

// Rows are checked in table order and the first failure is returned, e.g. step 0 gives "step:
// expected 1 to 1000000, got 0".
std::string check_options(const options& o) {
  if (o.formats == 0) return "no output format";
  for (const option_row& row : kTable) {
    const option_value v = option_of(row, o);
    if (row.kind == option_kind::size) {
      // Only both sides 0 means off; 640x0 is refused.
      if (v.w == 0 && v.h == 0) continue;  // not resized
      if (!check_option_number(row, v.w).empty() || !check_option_number(row, v.h).empty()) {
        return std::string(row.name) + ": expected WxH, each side " + option_range_text(row) +
               ", got " + std::to_string(v.w) + "x" + std::to_string(v.h);
      }
    } else if (row.kind == option_kind::integer || row.kind == option_kind::number) {
      const std::string bad = check_option_number(row, v.number);
      if (!bad.empty()) {
        char got[64];
        // %.9g shows the value as held, e.g. a bound of -1 prints "got -1".
        std::snprintf(got, sizeof got, "%.9g", v.number);
        return std::string(row.name) + ": " + bad + ", got " + got;
      }
    }
  }
  // estimators and the shard fields have no table rows, so they are checked here by hand.
  if (o.estimators < 1) return "estimators must be 1 or more";
  // Seeding reads a resumed pair's predecessor from its .flo file and needs the pairs in order,
  // hence these two conditions.
  if (o.seed_previous) {
    if (!(o.formats & format_flo)) {
      return "seeding each pair with the previous one needs the flo format (a resumed run "
             "reads the previous pair's flow from it)";
    }
    if (o.estimators > 1 || o.shard_count > 1) {
      return "seeding each pair with the previous one computes the pairs in order: one "
             "estimator and one process (not with several estimators or jobs)";
    }
  }
  // Needs 0 <= shard_index < shard_count and a chunk of at least 1.
  if (o.shard_count < 1 || o.shard_index < 0 || o.shard_index >= o.shard_count ||
      o.shard_chunk < 1) {
    return "shard index, count or chunk out of range";
  }
  return "";
}

std::string options_usage() {
  // Help text starts at column 22 and lines wrap before column 79.
  constexpr size_t kIndent = 22;
  constexpr size_t kWidth = 79;
  std::string out;
  for (const option_row& row : kTable) {
    std::string head = std::string("  ") + row.flag;
    // Toggle rows have an empty metavar and show the flag alone.
    if (row.metavar[0] != '\0') head += std::string(" ") + row.metavar;
    std::string text = row.help;
    std::string notes;
    // Notes join default, range and alias, e.g. max_flow: "(default 10; 0 (automatic) or a number
    // above 0, at most 1e6; also --max)".
    if (row.default_text[0] != '\0') notes = std::string("default ") + row.default_text;
    const std::string range = option_range_text(row);
    if (!range.empty()) notes += (notes.empty() ? "" : "; ") + range;
    if (row.alias != nullptr) notes += std::string(notes.empty() ? "" : "; ") + "also " + row.alias;
    if (!notes.empty()) text += " (" + notes + ")";
    std::string line = head;
    // A head of 21 characters or more gets a line of its own, and the help starts on the next line
    // at the indent.
    if (line.size() + 1 > kIndent) {
      out += line + "\n";
      line.clear();
    }
    // Pads a short head out to the help column.
    line.resize(kIndent, ' ');
    size_t column = kIndent;
    size_t at = 0;
    bool first = true;
    while (at < text.size()) {
      // Words are split at single spaces; a word wider than the room left still goes alone on a
      // fresh line.
      size_t end = text.find(' ', at);
      if (end == std::string::npos) end = text.size();
      const std::string word = text.substr(at, end - at);
      at = end + 1;
      // The first word of a line never wraps, so a line always gains at least one word.
      if (!first && column + 1 + word.size() > kWidth) {
        out += line + "\n";
        line.assign(kIndent, ' ');
        column = kIndent;
        first = true;
      }
      if (!first) {
        line += ' ';
        ++column;
      }
      line += word;
      column += word.size();
      first = false;
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace video
}  // namespace pmflow
