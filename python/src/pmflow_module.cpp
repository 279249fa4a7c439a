// _pmflow: the compiled half of the Python package pmflow.  The checks that
// give Python's own messages (types, shapes, layouts) are made by the
// wrappers in pmflow/__init__.py; the functions here check again what their
// memory accesses rely on and throw std::invalid_argument (ValueError)
// otherwise.  The files, the preview and the scores are the library's
// (pmflow/files.h, pmflow/scores.h); its file failures raise OSError with
// its message and errno.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "basic/rux_simd.h"
#include "basic/yv_png_file.h"
#include "pmflow/files.h"
#include "pmflow/pmflow.h"
#include "pmflow/scores.h"
#include "video/pmflow_video.h"
#include "video/pmflow_video_options.h"

namespace nb = nanobind;

namespace {

using frame_array = nb::ndarray<const std::uint8_t, nb::device::cpu>;
using flow_in = nb::ndarray<const float, nb::ndim<3>, nb::c_contig, nb::device::cpu>;
using flow_out = nb::ndarray<float, nb::ndim<3>, nb::c_contig, nb::device::cpu>;
using bytes_in = nb::ndarray<const std::uint8_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using rgb_out = nb::ndarray<std::uint8_t, nb::ndim<3>, nb::c_contig, nb::device::cpu>;

// OSError("<path>: <reason>").  With err, the errno the reason came from
// (the message ends with its strerror text), the exception carries it as
// errno and is of its subclass (FileNotFoundError for ENOENT, ...), as
// Python's own file functions raise them; a reason that is no system error
// (a malformed file) gives a plain OSError without errno.
[[noreturn]] void raise_os_error(const std::string& message, int err = 0) {
  const std::string reason = err != 0 ? std::strerror(err) : "";
  const bool from_errno =
      err != 0 && message.size() >= reason.size() &&
      message.compare(message.size() - reason.size(), reason.size(), reason) == 0;
  if (!from_errno) {
    PyErr_SetString(PyExc_OSError, message.c_str());
    throw nb::python_error();
  }
  // OSError(errno, text) makes the errno's subclass.
  nb::object error = nb::borrow(PyExc_OSError)(err, message);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw nb::python_error();
}

std::string shape_text(size_t h, size_t w) {
  return "(" + std::to_string(h) + ", " + std::to_string(w) + ")";
}

// A frame array as the estimator's view: rows may lie any positive number
// of bytes apart, the pixels of a row must be packed.
pmflow::image_view view_of(const frame_array& a, const char* name, bool bgr) {
  if (a.ndim() != 2 && a.ndim() != 3) {
    throw std::invalid_argument(std::string(name) + ": expected 2 or 3 dimensions");
  }
  const int channels = a.ndim() == 2 ? 1 : static_cast<int>(a.shape(2));
  if (channels != 1 && channels != 3 && channels != 4) {
    throw std::invalid_argument(std::string(name) + ": expected 1, 3 or 4 channels");
  }
  if (a.shape(0) > static_cast<size_t>(pmflow::max_side) ||
      a.shape(1) > static_cast<size_t>(pmflow::max_side)) {
    throw std::invalid_argument(std::string(name) + ": frames wider or higher than " +
                                std::to_string(pmflow::max_side) + " pixels are not supported");
  }
  const bool packed_pixels =
      (a.shape(1) <= 1 || a.stride(1) == channels) && (a.ndim() == 2 || a.stride(2) == 1);
  if (!packed_pixels || a.stride(0) <= 0) {
    throw std::invalid_argument(std::string(name) +
                                ": the pixels of a row must be packed and rows ascending");
  }
  pmflow::image_view v;
  v.data = a.data();
  v.height = static_cast<int>(a.shape(0));
  v.width = static_cast<int>(a.shape(1));
  v.stride = static_cast<std::ptrdiff_t>(a.stride(0));
  v.channels = channels;
  v.order = bgr ? pmflow::channel_order::bgr : pmflow::channel_order::rgb;
  return v;
}

// One estimator per Python object; `busy` keeps two Python threads from
// running the same one at once while the interpreter lock is released.
struct py_estimator {
  pmflow::estimator est;
  std::mutex busy;
  py_estimator(int width, int height, int threads, const std::string& preset)
      : est(width, height, threads, pmflow::parse_preset(preset)) {}
};

void compute(py_estimator& self, const frame_array& img1, const frame_array& img2, flow_out out,
             bool bgr) {
  const pmflow::image_view v1 = view_of(img1, "img1", bgr);
  const pmflow::image_view v2 = view_of(img2, "img2", bgr);
  if (out.shape(0) != static_cast<size_t>(self.est.height()) ||
      out.shape(1) != static_cast<size_t>(self.est.width()) || out.shape(2) != 2) {
    throw std::invalid_argument("out: expected shape (" + std::to_string(self.est.height()) + ", " +
                                std::to_string(self.est.width()) + ", 2)");
  }
  const pmflow::float_span flow(out.data(), out.size());
  // img1, img2 and out stay referenced by this call's arguments while the
  // lock is released.
  nb::gil_scoped_release release;
  const std::lock_guard<std::mutex> lock(self.busy);
  self.est.compute(v1, v2, flow);
}

// A new NumPy array that owns `values` (moved to the heap).
template <typename T>
nb::ndarray<nb::numpy, T> owned_array(std::vector<T>&& values,
                                      std::initializer_list<size_t> shape) {
  auto* held = new std::vector<T>(std::move(values));
  nb::capsule owner(held, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
  return nb::ndarray<nb::numpy, T>(held->data(), shape, owner);
}

// A field of the library as a new (H, W, 2) array (its floats moved).
nb::ndarray<nb::numpy, float> flow_array(pmflow::flow_field&& f) {
  const size_t h = static_cast<size_t>(f.height);
  const size_t w = static_cast<size_t>(f.width);
  return owned_array(std::move(f.data), {h, w, 2});
}

// The library's file function `fn`, its std::runtime_error ("<path>:
// <reason>") raised as OSError with the errno it left.
template <typename F>
auto os_errors(F&& fn) -> decltype(fn()) {
  errno = 0;
  try {
    return fn();
  } catch (const std::runtime_error& e) {
    const int err = errno;
    raise_os_error(e.what(), err);
  }
}

// A checked (H, W, 2) array as the library's field (a copy).
pmflow::flow_field flow_field_of(const flow_in& a) {
  pmflow::flow_field f;
  f.height = static_cast<int>(a.shape(0));
  f.width = static_cast<int>(a.shape(1));
  f.data.assign(a.data(), a.data() + a.size());
  return f;
}

void check_flow_size(const flow_in& a, const char* name) {
  if (a.shape(2) != 2 || a.shape(0) < 1 || a.shape(1) < 1 ||
      a.shape(0) > static_cast<size_t>(pmflow::max_side) ||
      a.shape(1) > static_cast<size_t>(pmflow::max_side)) {
    throw std::invalid_argument(std::string(name) + ": expected (H, W, 2) with 1 <= H, W <= " +
                                std::to_string(pmflow::max_side));
  }
}

using cost_out = nb::ndarray<float, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using floats_in = nb::ndarray<const float, nb::c_contig, nb::device::cpu>;
using floats_out = nb::ndarray<float, nb::c_contig, nb::device::cpu>;
using bytes_out = nb::ndarray<std::uint8_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using image_out = nb::ndarray<std::uint8_t, nb::c_contig, nb::device::cpu>;

void compute_with_cost(py_estimator& self, const frame_array& img1, const frame_array& img2,
                       flow_out out, cost_out cost, bool bgr) {
  const pmflow::image_view v1 = view_of(img1, "img1", bgr);
  const pmflow::image_view v2 = view_of(img2, "img2", bgr);
  if (out.shape(0) != static_cast<size_t>(self.est.height()) ||
      out.shape(1) != static_cast<size_t>(self.est.width()) || out.shape(2) != 2 ||
      cost.shape(0) != out.shape(0) || cost.shape(1) != out.shape(1)) {
    throw std::invalid_argument("out, cost: expected shapes (" + std::to_string(self.est.height()) +
                                ", " + std::to_string(self.est.width()) + ", 2) and (H, W)");
  }
  const pmflow::float_span flow(out.data(), out.size());
  const pmflow::float_span c(cost.data(), cost.size());
  nb::gil_scoped_release release;
  const std::lock_guard<std::mutex> lock(self.busy);
  self.est.compute_with_cost(v1, v2, flow, c);
}

void consistency(const flow_in& forward, const flow_in& backward, double alpha, double beta,
                 bytes_out mask, cost_out residual) {
  check_flow_size(forward, "forward");
  check_flow_size(backward, "backward");
  const size_t h = forward.shape(0);
  const size_t w = forward.shape(1);
  if (backward.shape(0) != h || backward.shape(1) != w) {
    throw std::invalid_argument("backward: expected the shape of forward");
  }
  if (mask.shape(0) != h || mask.shape(1) != w || residual.shape(0) != h ||
      residual.shape(1) != w) {
    throw std::invalid_argument("mask, residual: expected shape " + shape_text(h, w));
  }
  pmflow::consistency(forward.data(), backward.data(), static_cast<int>(w), static_cast<int>(h),
                      mask.data(), residual.data(), alpha, beta);
}

// image: (H, W) or (H, W, C) float32 or uint8 (the same type as out).
template <typename T>
void warp_any(const nb::ndarray<const T, nb::c_contig, nb::device::cpu>& image, const flow_in& flow,
              nb::ndarray<T, nb::c_contig, nb::device::cpu> out, bytes_out valid) {
  check_flow_size(flow, "flow");
  const size_t h = flow.shape(0);
  const size_t w = flow.shape(1);
  if ((image.ndim() != 2 && image.ndim() != 3) || image.shape(0) != h || image.shape(1) != w) {
    throw std::invalid_argument("image: expected shape (H, W) or (H, W, C) of the flow");
  }
  const size_t channels = image.ndim() == 3 ? image.shape(2) : 1;
  if (channels < 1 || channels > 4096 || out.size() != image.size() || valid.shape(0) != h ||
      valid.shape(1) != w) {
    throw std::invalid_argument("out, valid: expected the image's shape and (H, W)");
  }
  if constexpr (std::is_same_v<T, float>) {
    pmflow::warp(image.data(), static_cast<int>(w), static_cast<int>(h), static_cast<int>(channels),
                 flow.data(), out.data(), valid.data());
  } else {
    pmflow::image_view v;
    v.data = image.data();
    v.width = static_cast<int>(w);
    v.height = static_cast<int>(h);
    v.channels = static_cast<int>(channels);
    v.stride = static_cast<std::ptrdiff_t>(w * channels);
    pmflow::warp(v, flow.data(), out.data(), valid.data());
  }
}

// The curves and areas of pmflow::sparsify for one error map and signals.
nb::dict sparsification(const floats_in& error, const std::vector<floats_in>& signals, int steps) {
  const size_t n = error.size();
  std::vector<float> epe(error.data(), error.data() + n);
  std::vector<std::vector<float>> s;
  for (const floats_in& a : signals) {
    if (a.size() != n) throw std::invalid_argument("confidence: expected the shape of error");
    s.emplace_back(a.data(), a.data() + n);
  }
  if (steps < 1 || steps > 1000) throw std::invalid_argument("steps: expected 1 to 1000");
  const pmflow::sparsification r = pmflow::sparsify(epe, s, steps);
  nb::dict d;
  d["pixels"] = r.pixels;
  d["fractions"] = r.fractions;
  d["oracle"] = r.oracle.mean_epe_px;
  d["random"] = r.random.mean_epe_px;
  d["oracle_area"] = r.oracle.area;
  d["random_area"] = r.random.area;
  nb::list curves;
  nb::list areas;
  for (const pmflow::sparsification_curve& c : r.signals) {
    curves.append(nb::cast(c.mean_epe_px));
    areas.append(c.area);
  }
  d["curves"] = curves;
  d["areas"] = areas;
  return d;
}

nb::ndarray<nb::numpy, float> read_flo(const std::string& path) {
  return flow_array(os_errors([&] { return pmflow::read_flo(path); }));
}

// (flow, valid): the field and its (H, W) validity bytes, 1 or 0.
nb::tuple read_kitti(const std::string& path) {
  pmflow::kitti_flow k = os_errors([&] { return pmflow::read_kitti(path); });
  const size_t h = static_cast<size_t>(k.flow.height);
  const size_t w = static_cast<size_t>(k.flow.width);
  return nb::make_tuple(flow_array(std::move(k.flow)), owned_array(std::move(k.valid), {h, w}));
}

void write_flo(const std::string& path, const flow_in& flow) {
  check_flow_size(flow, "flow");
  const pmflow::flow_field field = flow_field_of(flow);
  os_errors([&] { pmflow::write_flo(path, field); });
}

void write_kitti(const std::string& path, const flow_in& flow, const bytes_in& valid) {
  check_flow_size(flow, "flow");
  if (valid.shape(0) != flow.shape(0) || valid.shape(1) != flow.shape(1)) {
    throw std::invalid_argument("valid: expected shape " +
                                shape_text(flow.shape(0), flow.shape(1)));
  }
  const pmflow::flow_field field = flow_field_of(flow);
  const std::vector<std::uint8_t> v(valid.data(), valid.data() + valid.size());
  os_errors([&] { pmflow::write_kitti(path, field, v); });
}

void flow_preview(const flow_in& flow, float max_motion, rgb_out out) {
  check_flow_size(flow, "flow");
  if (out.shape(0) != flow.shape(0) || out.shape(1) != flow.shape(1) || out.shape(2) != 3) {
    throw std::invalid_argument("out: expected shape (H, W, 3) of the flow");
  }
  const std::vector<std::uint8_t> rgb = pmflow::flow_to_color(flow_field_of(flow), max_motion);
  std::memcpy(out.data(), rgb.data(), rgb.size());
}

nb::dict score(const flow_in& estimate, const flow_in& truth, const std::optional<bytes_in>& mask) {
  check_flow_size(estimate, "estimate");
  check_flow_size(truth, "truth");
  if (estimate.shape(0) != truth.shape(0) || estimate.shape(1) != truth.shape(1)) {
    throw std::invalid_argument("truth: expected the shape of estimate");
  }
  std::vector<std::uint8_t> m;
  if (mask) {
    if (mask->shape(0) != truth.shape(0) || mask->shape(1) != truth.shape(1)) {
      throw std::invalid_argument("mask: expected shape " +
                                  shape_text(truth.shape(0), truth.shape(1)));
    }
    m.assign(mask->data(), mask->data() + mask->shape(0) * mask->shape(1));
  }
  const pmflow::flow_scores s = pmflow::evaluate(flow_field_of(estimate), flow_field_of(truth), m);
  nb::dict d;
  d["size"] = nb::make_tuple(static_cast<int>(truth.shape(1)), static_cast<int>(truth.shape(0)));
  // The library's names and units (fractions, not percent).
  d["scored_pixels"] = s.scored_pixels;
  d["unknown_estimates"] = s.unknown_estimates;
  d["epe_px"] = s.epe_px;
  d["aae_deg"] = s.aae_deg;
  d["outliers_fraction"] = s.outliers_fraction;
  d["above1_fraction"] = s.above1_fraction;
  d["above3_fraction"] = s.above3_fraction;
  d["above5_fraction"] = s.above5_fraction;
  return d;
}

// Any image file the command can read, as packed 8-bit (H, W, 3) r, g, b:
// the command's own loader, for the tests.
nb::ndarray<nb::numpy, std::uint8_t> read_image(const std::string& path) {
  int h = 0;
  int w = 0;
  if (!yv_png_size(path.c_str(), &h, &w)) raise_os_error(path + ": cannot read the image");
  std::vector<std::uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  if (!yv_png_load(rgb.data(), path.c_str(), h, w)) {
    raise_os_error(path + ": cannot read the image");
  }
  return owned_array(std::move(rgb), {static_cast<size_t>(h), static_cast<size_t>(w), 3});
}

// True for bool and NumPy's bool: never a number here.
bool is_bool(nb::handle v) {
  return PyBool_Check(v.ptr()) || std::strstr(Py_TYPE(v.ptr())->tp_name, "bool") != nullptr;
}

[[noreturn]] void raise_option_type(const std::string& key, const char* expected, nb::handle v) {
  PyErr_Format(PyExc_TypeError, "%s: expected %s, got %s", key.c_str(), expected,
               Py_TYPE(v.ptr())->tp_name);
  throw nb::python_error();
}

// An integer option: an int or a NumPy integer (not a bool, not a float:
// nothing is truncated); TypeError naming the option otherwise.  *overflow
// set for one beyond a long long.
long long integer_value(const std::string& key, nb::handle v, bool* overflow) {
  if (is_bool(v) || !PyIndex_Check(v.ptr())) raise_option_type(key, "an integer", v);
  nb::object i = nb::steal(PyNumber_Index(v.ptr()));
  if (!i.is_valid()) throw nb::python_error();
  int over = 0;
  const long long x = PyLong_AsLongLongAndOverflow(i.ptr(), &over);
  *overflow = over != 0;
  return x;
}

// A number option: an int or a float, NumPy's included (not a bool, not a
// str).
double number_value(const std::string& key, nb::handle v) {
  if (is_bool(v) || PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) ||
      !(PyIndex_Check(v.ptr()) || PyFloat_Check(v.ptr()) ||
        (Py_TYPE(v.ptr())->tp_as_number != nullptr &&
         Py_TYPE(v.ptr())->tp_as_number->nb_float != nullptr))) {
    raise_option_type(key, "a number", v);
  }
  const double x = PyFloat_AsDouble(v.ptr());
  if (x == -1.0 && PyErr_Occurred() != nullptr) throw nb::python_error();
  return x;
}

// A numeric option's value from Python, in the row's range (the table of
// video/pmflow_video_options.h); TypeError or ValueError naming the option
// (`key`) otherwise.
double number_option(const pmflow::video::option_row& row, const std::string& key,
                     nb::handle v) {
  double x = 0.0;
  bool overflow = false;
  if (row.kind == pmflow::video::option_kind::number) {
    x = number_value(key, v);
  } else {
    x = static_cast<double>(integer_value(key, v, &overflow));
  }
  std::string bad = pmflow::video::check_option_number(row, x);
  if (overflow && bad.empty()) bad = "expected " + pmflow::video::option_range_text(row);
  if (!bad.empty()) throw std::invalid_argument(key + ": " + bad + ", got " + nb::str(v).c_str());
  return x;
}

// The extraction options of pmflow_video from a dict of Python values
// (pmflow.batch builds it): keys as the names of the option table
// (video/pmflow_video_options.h), the size as resize_w and resize_h,
// formats as the command's list ("flo,jpg"), and quiet.  Values the command
// would refuse raise ValueError here (TypeError for a value of the wrong
// type), before any work is sent out; the ranges are the table's.
pmflow::video::options video_options(const nb::dict& d) {
  pmflow::video::options o;
  bool resized = false;
  for (auto [k, v] : d) {
    const std::string key = nb::cast<std::string>(k);
    if (key == "quiet") {
      if (!PyBool_Check(v.ptr())) raise_option_type(key, "a bool", v);
      o.quiet = v.ptr() == Py_True;
      continue;
    }
    const bool side = key == "resize_w" || key == "resize_h";
    const pmflow::video::option_row* row = pmflow::video::find_option(side ? "resize" : key);
    // The size is two keys here (a dict of the fields), "resize" in the table.
    if (row == nullptr || (!side && (key != row->name ||
                                     row->kind == pmflow::video::option_kind::size))) {
      throw std::invalid_argument("unknown extraction option: " + key);
    }
    pmflow::video::option_value value;
    switch (row->kind) {
      case pmflow::video::option_kind::formats:
      case pmflow::video::option_kind::preset: {
        if (!nb::isinstance<nb::str>(v)) raise_option_type(key, "a str", v);
        value.text = nb::cast<std::string>(v);
        const std::string bad = pmflow::video::parse_option_text(*row, value.text, &value);
        if (!bad.empty()) {
          throw std::invalid_argument(
              row->kind == pmflow::video::option_kind::formats ? key + ": " + bad : bad);
        }
        break;
      }
      case pmflow::video::option_kind::toggle:
        // True or False, as the quiet key: not 1, 0 or "on".
        if (!PyBool_Check(v.ptr())) raise_option_type(key, "a bool", v);
        value.number = v.ptr() == Py_True ? 1.0 : 0.0;
        break;
      case pmflow::video::option_kind::size:
        resized = true;
        (key == "resize_w" ? o.resize_w : o.resize_h) =
            static_cast<int>(number_option(*row, "resize", v));
        continue;
      default:
        value.number = number_option(*row, key, v);
    }
    const std::string bad = pmflow::video::set_option(*row, value, &o);
    if (!bad.empty()) throw std::invalid_argument(key + ": " + bad);
  }
  if (resized && (o.resize_w == 0 || o.resize_h == 0)) {
    throw std::invalid_argument("resize: expected a width and a height");
  }
  const std::string bad = pmflow::video::check_options(o);
  if (!bad.empty()) throw std::invalid_argument(bad);
  return o;
}

// The option table as Python values: one dict per option, in the
// command's order (pmflow.batch builds its arguments from it).
nb::list video_option_table() {
  nb::list rows;
  for (const pmflow::video::option_row& row : pmflow::video::option_table()) {
    static const char* const kinds[] = {"integer", "number", "size", "formats", "preset",
                                        "toggle"};
    nb::dict d;
    d["name"] = row.name;
    d["flag"] = row.flag;
    d["alias"] = row.alias != nullptr ? nb::object(nb::str(row.alias)) : nb::none();
    d["kind"] = kinds[static_cast<int>(row.kind)];
    d["range"] = pmflow::video::option_range_text(row);
    d["default"] = row.default_text;
    d["metavar"] = row.metavar;
    d["help"] = row.help;
    rows.append(d);
  }
  return rows;
}

// The command's text of an option's value as the Python value of the
// option dict: int, float, str, (w, h) for the size, or a bool for a toggle
// ("on", "off"); ValueError with the
// reason (the option's range) when the command would refuse it.
nb::object video_option_value(const std::string& name, const std::string& text) {
  const pmflow::video::option_row* row = pmflow::video::find_option(name);
  if (row == nullptr) throw std::invalid_argument("unknown extraction option: " + name);
  pmflow::video::option_value v;
  const std::string bad = pmflow::video::parse_option_text(*row, text, &v);
  if (!bad.empty()) throw std::invalid_argument(bad);
  switch (row->kind) {
    case pmflow::video::option_kind::integer: return nb::int_(static_cast<long long>(v.number));
    case pmflow::video::option_kind::number: return nb::float_(v.number);
    case pmflow::video::option_kind::size: return nb::make_tuple(v.w, v.h);
    case pmflow::video::option_kind::toggle: return nb::bool_(v.number != 0.0);
    default: return nb::str(v.text.c_str());
  }
}

// One input into out_root/<name>/ (pmflow::video::extract), without the
// interpreter lock.  progress(pairs_done, pairs_total), when given, is
// called with the lock taken again after each pair; if it raises (or a
// signal handler does, for a call from the main thread), the extraction
// stops after the pairs in flight (their files are kept, as for any stop)
// and the exception propagates.  A bad input or output is not an
// exception: the result says ok = False and why.
//
// FFmpeg's own log is set here, in the process that decodes and encodes (a
// Dask worker's), to the level pmflow_video sets: its errors only, none when
// `quiet`.  Left at FFmpeg's default, its encoders print their settings
// (libx264 about 16 lines per video with the mp4 format).  The level is the
// process's, for every extraction in it.
nb::dict extract_video(const std::string& input, const std::string& out_root,
                       const nb::dict& options, const nb::object& progress) {
  const pmflow::video::options opt = video_options(options);
  av_log_set_level(opt.quiet ? AV_LOG_FATAL : AV_LOG_ERROR);
  std::atomic<bool> stop{false};
  std::unique_ptr<nb::python_error> raised;
  std::function<void(long, long)> report;
  if (!progress.is_none()) {
    report = [&](long done, long total) {
      if (stop.load()) return;
      nb::gil_scoped_acquire acquire;
      try {
        progress(done, total);
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
      } catch (nb::python_error& e) {
        raised = std::make_unique<nb::python_error>(std::move(e));
        stop = true;
      }
    };
  }
  pmflow::video::result r;
  {
    nb::gil_scoped_release release;
    r = pmflow::video::extract(input, out_root, opt, report, &stop);
  }
  if (raised) {
    raised->restore();
    throw nb::python_error();
  }
  nb::dict d;
  d["input"] = r.input;
  d["output_dir"] = r.output_dir;
  d["ok"] = r.ok;
  d["skipped_complete"] = r.skipped_complete;
  d["stopped"] = r.stopped;
  d["error"] = r.error;
  d["frames"] = r.frames;
  d["flows"] = r.flows;
  d["flows_skipped"] = r.flows_skipped;
  d["next_pair"] = r.next_pair;
  d["seconds"] = r.seconds;
  return d;
}

std::vector<std::string> video_expand_inputs(const std::vector<std::string>& args) {
  std::vector<std::string> inputs;
  std::string error;
  if (!pmflow::video::expand_inputs(args, &inputs, &error)) throw std::invalid_argument(error);
  return inputs;
}

}  // namespace

NB_MODULE(_pmflow, m) {
  m.attr("min_side") = pmflow::min_side;
  m.attr("max_side") = pmflow::max_side;

  nb::class_<py_estimator>(m, "Estimator")
      .def(nb::init<int, int, int, const std::string&>(), nb::arg("width"), nb::arg("height"),
           nb::arg("threads"), nb::arg("preset"))
      .def_prop_ro("width", [](const py_estimator& e) { return e.est.width(); })
      .def_prop_ro("height", [](const py_estimator& e) { return e.est.height(); })
      .def_prop_ro("threads", [](const py_estimator& e) { return e.est.threads(); })
      .def_prop_ro("preset",
                   [](const py_estimator& e) { return std::string(pmflow::preset_name(e.est.preset())); })
      .def("compute", &compute, nb::arg("img1"), nb::arg("img2"), nb::arg("out"), nb::arg("bgr"))
      .def("compute_with_cost", &compute_with_cost, nb::arg("img1"), nb::arg("img2"),
           nb::arg("out"), nb::arg("cost"), nb::arg("bgr"));

  m.def("read_flo", &read_flo, nb::arg("path"));
  m.def("read_kitti", &read_kitti, nb::arg("path"));
  m.def("write_flo", &write_flo, nb::arg("path"), nb::arg("flow"));
  m.def("write_kitti", &write_kitti, nb::arg("path"), nb::arg("flow"), nb::arg("valid"));
  m.def("flow_preview", &flow_preview, nb::arg("flow"), nb::arg("max_motion"), nb::arg("out"));
  m.def("score", &score, nb::arg("estimate"), nb::arg("truth"), nb::arg("mask").none());
  m.def("read_image", &read_image, nb::arg("path"));
  m.def("consistency", &consistency, nb::arg("forward"), nb::arg("backward"), nb::arg("alpha"),
        nb::arg("beta"), nb::arg("mask"), nb::arg("residual"));
  m.def("warp", &warp_any<float>, nb::arg("image"), nb::arg("flow"), nb::arg("out"),
        nb::arg("valid"));
  m.def("warp", &warp_any<std::uint8_t>, nb::arg("image"), nb::arg("flow"), nb::arg("out"),
        nb::arg("valid"));
  m.def("sparsification", &sparsification, nb::arg("error"), nb::arg("signals"), nb::arg("steps"));

  // The video extraction, for pmflow.batch.
  m.def("extract_video", &extract_video, nb::arg("input"), nb::arg("out_root"), nb::arg("options"),
        nb::arg("progress").none() = nb::none());
  m.def(
      "video_parameters",
      [](const nb::dict& options) {
        return pmflow::video::parameters_text(video_options(options));
      },
      nb::arg("options"));
  m.def("video_output_name", &pmflow::video::output_name, nb::arg("input"));
  m.def("video_option_table", &video_option_table);
  m.def("video_option_value", &video_option_value, nb::arg("name"), nb::arg("text"));
  // PMFLOW_SIMD as the commands check it: "" or why it names no path here.
  m.def("simd_environment", [] { return rux_simd::apply_environment(); });
  m.def("video_expand_inputs", &video_expand_inputs, nb::arg("args"));
}
