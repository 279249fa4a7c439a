// pmflow_video: the flow of every frame pair of a video, a folder of frames
// or a printf pattern of frame files, into one output folder per input.
//
//   pmflow::video::options o;                       // .flo files, step 1
//   pmflow::video::result r = pmflow::video::extract("clip.mkv", "out", o);
//   // r.ok, r.error, r.output_dir == "out/clip", r.flows, ...
//
// Pairs are (i, i + step) over the frames 0 .. n - 1, so n frames give
// n - step flows.  Files are numbered by the first frame of their pair,
// counting frames from 1, five digits (more when needed):
// flow_00001.flo is the flow from frame 1 to frame 1 + step.
//
// Every file is written whole or not at all (a temporary beside it, then a
// rename).  Each output folder records what it is made from and what was
// written into it:
//   .input    the input: its canonical path, and for a video file its size
//             and modification time, for frames (a folder or a pattern)
//             their number and a fingerprint of each frame file's name,
//             size and modification time;
//   .params   the parameters that decide the bytes (parameters_text);
//   .journal  (and .journal-K-N of shard K of N while shards run) one line
//             per pair: "begin" before its first file, "done" with every
//             file's name and size after its last;
//   .done     written last: the parameters, the frame and flow counts and
//             the frame size.
// A run goes on only in a folder made from the same input, unchanged, with
// the same parameters; a pair counts as done only when a journal records
// all its files with their sizes and they are there.  A folder made from
// another input (complete or not), with other parameters, by an earlier
// version that kept no record, or holding a file with an output's name
// that no journal records (or that changed size since) is refused with a
// message naming the folder and the reason, and nothing in it is changed.
// A complete folder is skipped when every recorded file is there; files
// removed from it are computed again.  (Sizes are checked, not contents.)
// The output folder may not be, hold or lie inside an input folder
// (check_output_folders).
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "pmflow/pmflow.h"

namespace pmflow {
namespace video {

// Output formats; any combination.
enum format : unsigned {
  format_flo = 1u << 0,          // flow_NNNNN.flo
  format_kitti = 1u << 1,        // flow_NNNNN.png, 16-bit KITTI encoding
  format_npy = 1u << 2,          // flow_NNNNN.npy, H x W x 2 float32
  format_jpg = 1u << 3,          // x_NNNNN.jpg, y_NNNNN.jpg, grey, clipped to +-bound
  format_preview_png = 1u << 4,  // preview_NNNNN.png, colour, one scale (max_flow)
  format_preview_mp4 = 1u << 5,  // preview.mp4 of every pair's preview, made last from
                                 // preview_NNNNN.png (written for it too)
  format_npy_video = 1u << 6,    // flows.npy, N x H x W x 2 float32, made last from
                                 // flow_NNNNN.npy (written for it too)
  format_backward = 1u << 7,     // flow_bwd_NNNNN.flo, the flow from frame i + step to i
  format_mask = 1u << 8,         // mask_NNNNN.png, grey: forward-backward consistency
                                 // (255 consistent, 0 not, 128 leaves the frame)
  format_cost = 1u << 9,         // cost_NNNNN.npy, H x W float32, NaN where unknown
};

// The range, default and help of each option are in one table,
// video/pmflow_video_options.h, which extract checks them against.
struct options {
  unsigned formats = format_flo;
  int step = 1;            // pairs (i, i + step)
  int resize_w = 0;        // both > 0: frames resized to resize_w x resize_h
  int resize_h = 0;
  int short_side = 0;      // > 0: frames resized so that the shorter side is this
  float bound = 20.0f;     // the jpg mapping: 255 * (v + bound) / (2 * bound), v clipped
  float max_flow = 10.0f;  // the preview: this length (pixels) is fully saturated;
                           // 0: each preview's own longest vector (pmflow's preview)
  int jpeg_quality = 95;   // the x/y JPEG files (libjpeg quality 1..100)
  // What the estimators compute (pmflow::preset); recorded in ".params"
  // when it is not classic, so a folder of one preset is not resumed with
  // another.
  pmflow::preset preset = pmflow::preset::classic;
  // Each pair's search starts from the flow of the pair before it (pair
  // i - step, whose second frame is pair i's first; estimator::seed), with
  // estimator::seeded_search_iterations rounds.  The pairs are then
  // computed in order, one at a time (estimators 1, one shard); a resumed
  // run reads the flow of a pair done before from its .flo file, so "flo"
  // must be among the formats.  Recorded in ".params" when set.
  bool seed_previous = false;
  double alpha = 0.01;     // the mask: pmflow::consistency's alpha and beta (>= 0)
  double beta = 0.5;
  int threads = 0;         // cores to use, 0: all
  // Pairs computed side by side, each by its own estimator on threads /
  // estimators threads (at least 1); 1: one pair at a time on all threads.
  int estimators = 1;
  bool quiet = false;      // extract itself prints nothing in any case
  // One input shared by several processes: this call computes only the
  // pairs p with (p / shard_chunk) % shard_count == shard_index, and writes
  // no ".done"; a last call with shard_count 1 finds every pair done and
  // writes it.  Not part of the parameters (the bytes do not change).
  // Each shard keeps its own journal (.journal-K-N); the last call merges
  // them into .journal.
  int shard_index = 0;
  int shard_count = 1;
  int shard_chunk = 8;
};

struct result {
  std::string input;
  std::string output_dir;
  bool ok = false;
  bool skipped_complete = false;  // ".done" found with the same parameters and
                                  // input, every recorded file there
  bool stopped = false;           // *stop was set; the pairs done so far are kept
  std::string error;              // when !ok: names the file and the frame index
  long frames = 0;                // frames read (decoded) in this call
  long flows = 0;                 // pairs computed in this call
  long flows_skipped = 0;         // pairs a journal records as done, files there
  long next_pair = 0;             // when stopped: the first pair not written (from 1)
  double seconds = 0.0;
  // Time spent per stage in this call (the stages overlap: reading and
  // writing run on their own threads): reading (decoding, converting,
  // resizing), preparing frames, estimating pairs, writing files.
  double read_seconds = 0.0;
  double prepare_seconds = 0.0;
  double estimate_seconds = 0.0;
  double write_seconds = 0.0;
};

// One input (video file, folder of frames, or a printf pattern such as
// "frames/%05d.png") into out_root/<name>/, name = output_name(input).
// Never throws for a bad input or output, nor when its threads cannot
// start or memory runs out: returns ok = false with a message naming the
// input (the folder stays resumable).  An existing file or folder wins
// over a pattern ("100% done.mp4" is that video).  progress (if set) is called from the calling thread after each
// pair with the pairs done and the total (-1 when a video does not say how
// many frames it has).  When *stop becomes true the call finishes the
// pairs in flight, writes them and returns with stopped = true.
result extract(const std::string& input, const std::string& out_root, const options& opt,
               const std::function<void(long pairs_done, long pairs_total)>& progress = {},
               const std::atomic<bool>* stop = nullptr);

// Why extract would refuse the input's output folder without computing
// anything (the folder is another input's, holds files no run of it
// recorded, was made with other parameters, overlaps the input...), or ""
// when it would go ahead or skip it as complete.  Changes nothing.
std::string check_output(const std::string& input, const std::string& out_root,
                         const options& opt);

// The number of frames an input holds, as its container or listing says
// (a video's may be an estimate from its duration), or -1 if unknown or it
// cannot be opened.
long declared_frames(const std::string& input);

// Removes the temporaries (".<name>.tmp-XXXXXX") a killed run left in an
// output folder.  extract does it itself unless it runs as one shard of
// several; the caller that starts the shards does it first.
void remove_temporaries(const std::string& output_dir);

// The output folder name of an input: its last path component without the
// extension (a folder: its name; a pattern: the name of its folder).
std::string output_name(const std::string& input);

// The inputs of a command line: each "@list.txt" replaced by its lines,
// the others kept.  Each line is trimmed of surrounding white space and
// then taken literally (no quotes, "~" or "$VAR"); blank lines and lines
// starting with '#' are skipped; a relative path is relative to the list
// file's folder (not the working folder), so a list means the same files
// from anywhere.  Returns false
// with *error set when a list cannot be read or two inputs would share an
// output folder.
bool expand_inputs(const std::vector<std::string>& args, std::vector<std::string>* inputs,
                   std::string* error);

// Refuses (false, *error set) an input's output folder, out_root/<name>,
// that is one of the inputs (a frame folder, a pattern's folder, a video
// file), lies inside one or holds one; paths are compared canonical, the
// output folder need not exist.  extract checks its own input.
bool check_output_folders(const std::vector<std::string>& inputs, const std::string& out_root,
                          std::string* error);

// "flo,kitti,npy,jpg,png,mp4,npy-video,backward,mask,cost" into a format set; false (error set) for an
// unknown name.
bool parse_formats(const std::string& list, unsigned* formats, std::string* error);

// The parameters that decide the output bytes, as written into ".params"
// and ".done".
std::string parameters_text(const options& opt);

}  // namespace video
}  // namespace pmflow
