// pmflow_sparsification: the sparsification plot of one or more results.
//
//   pmflow_sparsification out.png [--title TEXT] eval.txt...
//
// Each eval.txt is what pmflow_eval prints with --cost and/or --backward.
// The curves present in every file (oracle, random, cost, consistency,
// combined) are averaged over the files, unweighted, and drawn as mean
// end-point error of the remaining pixels against the percentage removed,
// with a legend giving each curve's mean area.  The mean areas are also
// printed, one "area_<curve>: value" line each (the mean of the files'
// areas, which is the area of the mean curve: the trapezoid rule is linear).
//
// Exit status: 0 when written; 1 when a file cannot be read, holds no
// sparsification or another list of fractions, or the picture cannot be
// written; 2 on a usage error.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "rux_montage.h"
#include "rux_plot.h"
#include "rux_tool_files.h"

namespace {

void print_usage() {
  std::printf("Usage: pmflow_sparsification out.png [--title TEXT] eval.txt...\n");
}

int fail(const std::string& message) {
  std::fprintf(stderr, "pmflow_sparsification: %s\n", message.c_str());
  return 1;
}

// The curves of one pmflow_eval report: "sparsification_<name>: v v v" and
// "area_<name>: v".
struct report {
  std::vector<double> fractions;
  std::map<std::string, std::vector<double>> curves;
  std::map<std::string, double> areas;
};

bool read_report(const std::string& path, report* r, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = path + ": cannot open";
    return false;
  }
  std::string text;
  while (std::getline(in, text)) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = text.substr(0, colon);
    std::istringstream values(text.substr(colon + 1));
    std::vector<double> v;
    std::string word;
    while (values >> word) v.push_back(std::strtod(word.c_str(), nullptr));
    if (key == "sparsification_fractions") {
      r->fractions = v;
    } else if (key.rfind("sparsification_", 0) == 0 && key != "sparsification_pixels") {
      r->curves[key.substr(15)] = v;
    } else if (key.rfind("area_", 0) == 0 && v.size() == 1) {
      r->areas[key.substr(5)] = v[0];
    }
  }
  if (r->fractions.empty() || r->curves.empty()) {
    *error = path + ": no sparsification lines (run pmflow_eval with --cost or --backward)";
    return false;
  }
  for (const auto& c : r->curves) {
    if (c.second.size() != r->fractions.size()) {
      *error = path + ": curve " + c.first + " has " + std::to_string(c.second.size()) +
               " values for " + std::to_string(r->fractions.size()) + " fractions";
      return false;
    }
  }
  return true;
}

int run(int argc, char** argv) {
  std::vector<std::string> positional;
  std::string title = "SPARSIFICATION";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--title" && i + 1 < argc) {
      title = argv[++i];
    } else if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      print_usage();
      return 2;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() < 2) {
    print_usage();
    return 2;
  }
  const std::vector<std::string> inputs(positional.begin() + 1, positional.end());
  const int files = rux_check_tool_files("pmflow_sparsification", inputs, {positional[0]});
  if (files != 0) return files;

  std::vector<report> reports(inputs.size());
  std::string error;
  for (size_t k = 0; k < inputs.size(); ++k) {
    if (!read_report(inputs[k], &reports[k], &error)) return fail(error);
    if (reports[k].fractions != reports[0].fractions) {
      return fail(inputs[k] + ": other fractions than " + inputs[0]);
    }
  }
  // Curves in every report, in a fixed order and colour.
  struct known {
    const char* name;
    const char* label;
    rux_rgb colour;
  };
  const known order[] = {{"oracle", "ORACLE (TRUE ERROR)", {0, 0, 0}},
                         {"random", "RANDOM ORDER", {150, 150, 150}},
                         {"cost", "COST", {31, 119, 180}},
                         {"consistency", "CONSISTENCY RESIDUAL", {255, 127, 14}},
                         {"combined", "COST + CONSISTENCY (RANK MEAN)", {44, 160, 44}}};
  rux_plot_layout plot;
  plot.title = title;
  plot.x_label = "PIXELS REMOVED, LEAST CONFIDENT FIRST (%)";
  plot.y_label = "MEAN EPE OF THE REST (PX)";
  plot.x = reports[0].fractions;
  plot.x_tick_scale = 100.0;
  for (const known& c : order) {
    bool everywhere = true;
    for (const report& r : reports) everywhere = everywhere && r.curves.count(c.name) != 0;
    if (!everywhere) continue;
    rux_plot_series s;
    s.colour = c.colour;
    s.y.assign(plot.x.size(), 0.0);
    double area = 0.0;
    for (const report& r : reports) {
      const std::vector<double>& v = r.curves.at(c.name);
      for (size_t k = 0; k < v.size(); ++k) s.y[k] += v[k] / static_cast<double>(reports.size());
      const auto a = r.areas.find(c.name);
      area += (a != r.areas.end() ? a->second : NAN) / static_cast<double>(reports.size());
    }
    char text[64];
    std::snprintf(text, sizeof text, " AREA %.3f", area);
    s.label = std::string(c.label) + text;
    plot.series.push_back(s);
    std::printf("area_%s: %.4f\n", c.name, area);
  }
  const rux_rgb_image image = rux_plot_lines(plot);
  if (!rux_save_rgb(positional[0], image)) return fail(positional[0] + ": cannot write");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!rux_tool_simd_ok("pmflow_sparsification")) return 2;
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    return rux_report_out_of_memory("pmflow_sparsification", "for the curves");
  }
}
