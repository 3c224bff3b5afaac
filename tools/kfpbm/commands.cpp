// convert, check, info and dump: each file through the module, and what is said of it.
#include "kfpbm/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kfpbm/batch.h"
#include "kfpbm/bound.h"
#include "kfpbm/decode.h"
#include "kfpbm/header.h"
#include "kfpbm/images.h"
#include "kfpbm/input.h"
#include "kfpbm/messages.h"
#include "kfpbm/module.h"
#include "kfpbm/names.h"
#include "kfpbm/output.h"
#include "kfpbm/progress.h"
#include "standin/host_control.h"

namespace kfpbm {
namespace {

// The file, and the image when a file's images are counted, as messages name them.
std::string Named(const std::string& path, int image) {
  return image == 0 ? ShownInput(path) : fmt::format("{} (image {})", ShownInput(path), image);
}

// A warning or failure of a file as standard error says it.
std::string NoticeLine(const std::string& path, const Notice& n) {
  return fmt::format("kfpbm: {}: {}{}", Named(path, n.image), n.failure ? "" : "warning: ", n.text);
}

DecodeOptions OptionsOf(const Settings& s) {
  DecodeOptions o;
  if (s.format == "pbm") o.identifier = kFileIdPbm;
  if (s.format == "pgm") o.identifier = kFileIdPgm;
  if (s.format == "ppm") o.identifier = kFileIdPpm;
  o.yieldEvery = s.yieldEvery;
  o.verifyResume = s.verifyResume;
  if (o.verifyResume && o.yieldEvery == 0) o.yieldEvery = 1;
  if (!s.maxMemory.empty()) o.maxMemory = ParseSize(s.maxMemory);
  return o;
}

// Runs work(i) for every i below n on up to `jobs` threads. Threads the system will not
// start (out of memory for their stacks, or over the process limit) are done without:
// the work goes on, on the calling thread too, with a note unless `quiet`. An exception
// that leaves work(i) (out of memory even for its message) is thrown again once every
// thread has ended.
template <typename Work>
void ForEach(size_t n, unsigned jobs, bool quiet, Work work) {
  unsigned threads = static_cast<unsigned>(std::min<size_t>(n, std::max(1u, jobs)));
  if (threads <= 1) {
    for (size_t i = 0; i < n; ++i) work(i);
    return;
  }
  std::atomic<size_t> next{0};
  std::mutex thrownMutex;
  std::exception_ptr thrown;
  auto worker = [&] {
    for (size_t i = next++; i < n; i = next++) {
      try {
        work(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(thrownMutex);
        if (thrown == nullptr) thrown = std::current_exception();
      }
    }
  };
  std::vector<std::thread> pool;
  std::string refused;
  try {
    pool.reserve(threads);
    while (pool.size() < threads) pool.emplace_back(worker);
  } catch (const std::system_error& e) {
    refused = SystemText(e.code().value());
  } catch (const std::bad_alloc&) {
    refused = SystemText(ENOMEM);
  }
  if (!refused.empty()) {
    if (!quiet)
      Say(fmt::format("kfpbm: note: only {} of {} job threads could be started ({}); going on "
                      "with fewer", pool.size() + 1, threads, refused));
    worker();
  }
  for (std::thread& t : pool) t.join();
  if (thrown != nullptr) std::rethrow_exception(thrown);
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return a != "-" && stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

uint64_t SizeOf(const std::string& path) {
  struct stat st {};
  return path != "-" && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)
             ? static_cast<uint64_t>(st.st_size) : 0;
}

// The filter's input buffer counts against --max-memory like any other allocation.
void SetUpHost(const Settings& s) {
  uint64_t kib = s.bufferKiB;
  if (!s.maxMemory.empty()) kib = std::max<uint64_t>(1, std::min(kib, ParseSize(s.maxMemory) / 1024));
  KfHostSetOption112(static_cast<uint32_t>(kib));
}

std::string ShownList(const std::vector<std::string>& paths) {
  std::string text;
  for (const std::string& path : paths) text += (text.empty() ? "" : ", ") + ShownInput(path);
  return text;
}

void RefuseStandardInputTwice(const std::vector<std::string>& inputs) {
  if (std::count(inputs.begin(), inputs.end(), "-") > 1)
    throw UsageError("standard input can be given only once");
}

// ------------------------------------------------------------------ convert, check
// The files of a convert or check run and the names of their outputs.
struct Batch {
  std::vector<BatchItem> items;
  std::vector<OutputName> names;  // one for each item when outputs are named after inputs
  std::unique_ptr<InputFiles> inputFiles;
  size_t unreadable = 0;          // -r folders that could not be read
  bool quiet = false;             // say nothing but errors
};

// -o names a file, of the kind --to says when given, else of the kind its extension says.
void RefuseOutputPath(const ConvertJob& job) {
  const std::string& path = job.outPath;
  std::string shown = ShownName(path);
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    throw UsageError(fmt::format("-o {0}: {0} is a folder; use -d {0} to write into it", shown));
  std::optional<OutputKind> named = KindOfExtension(path);
  if (!job.toGiven) {
    KindOfPath(path);  // refuses a name without a known extension
    return;
  }
  OutputKind to = job.toPnm ? OutputKind::kPnm : OutputKind::kPng;
  if (named && *named != to)
    throw UsageError(to == OutputKind::kPnm
                         ? fmt::format("--to pnm writes raw PNM, but -o {} names a PNG file: name "
                                       "it .pbm, .pgm, .ppm or .pnm, or leave out --to", shown)
                         : fmt::format("--to png writes PNG, but -o {} names a PNM file: name it "
                                       ".png, or leave out --to", shown));
}

// Refuses what cannot be done before any file is touched, finds the inputs, makes the
// output folders and names the outputs.
Batch PrepareOutputs(const ConvertJob& job) {
  Batch batch;
  batch.items = FindInputs(job.inputs, job.recursive, &batch.unreadable, job.outDir);
  const std::vector<BatchItem>& items = batch.items;
  const std::string& outPath = job.outPath;
  const std::string& outDir = job.outDir;
  if (outPath == "-" && items.size() != 1)
    throw UsageError("-o - writes one picture to standard output: give one input, or -d DIR "
                     "for several");
  if (!outPath.empty() && items.size() != 1)
    throw UsageError("-o names one output file; use -d DIR for several inputs");
  // Raw PNM images one after another are one stream; PNG files are not.
  if (outPath == "-" && job.allImages && !job.toPnm)
    throw UsageError("-o - with --all-images would run several PNG files together: give "
                     "--to pnm for one stream of PNM images, or -d DIR");
  if (!outPath.empty() && outPath != "-") RefuseOutputPath(job);
  std::vector<std::string> paths;
  for (const BatchItem& item : items) paths.push_back(item.path);
  RefuseStandardInputTwice(paths);
  if (!job.checkOnly && outPath.empty()) {
    for (const BatchItem& item : items)
      if (HasNoNameToWriteBeside(item.path) && outDir.empty())
        throw UsageError(fmt::format("{} has no name to write beside: give -o FILE or -d DIR",
                                     ShownInput(item.path)));
    if (!outDir.empty()) {
      std::error_code ec;
      if (std::filesystem::exists(outDir, ec) && !std::filesystem::is_directory(outDir, ec))
        throw UsageError(fmt::format("{} is a file: -d names the folder for the outputs "
                                     "(-o FILE names one output)", ShownName(outDir)));
      std::filesystem::create_directories(outDir, ec);
      if (ec) throw std::runtime_error(fmt::format("cannot make the folder {}: {}", ShownName(outDir), SystemText(ec.value())));
    }
    batch.names = NameOutputs(items, outDir);
  }
  batch.inputFiles = std::make_unique<InputFiles>(items);
  return batch;
}

// `path` with "-N" before its extension: the name of image N of a file.
std::string Numbered(const std::string& path, int image) {
  if (image == 0) return path;
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
      dot == (slash == std::string::npos ? 0 : slash + 1))
    return fmt::format("{}-{}", path, image);
  return fmt::format("{}-{}{}", path.substr(0, dot), image, path.substr(dot));
}

// Why item i's output is not named after its stem alone: which other input clashed.
std::string RenameNotice(const Batch& batch, size_t i, const std::string& path) {
  const OutputName& name = batch.names[i];
  std::string other = ShownInput(batch.items[name.clashWith].path);
  return name.numbered
             ? fmt::format("kfpbm: {}: written as {}, since {}, an earlier input, is named {} there",
                           ShownInput(batch.items[i].path), ShownName(path), other,
                           ShownName(name.naturalStem))
             : fmt::format("kfpbm: {}: written as {}, since {} would also be named {} there",
                           ShownInput(batch.items[i].path), ShownName(path), other,
                           ShownName(name.naturalStem));
}

// Where the picture of item i (its image number `image`, 0 when not counted) goes, once
// its type is known.
std::string OutputPathOf(const ConvertJob& job, const Batch& batch, size_t i, int image,
                         const ImageFacts& facts) {
  std::string path = job.outPath;
  if (path == "-") return path;
  if (path.empty()) {
    std::string ext = job.toPnm ? PnmExtension(facts) : ".png";
    path = batch.names[i].dir + "/" + batch.names[i].stem + ext;
  }
  path = Numbered(path, image);
  if (job.outPath.empty() && !batch.names[i].naturalStem.empty() && !batch.quiet)
    Say(RenameNotice(batch, i, path));
  if (SameFile(batch.items[i].path, path))
    throw std::runtime_error(fmt::format("the output {} would replace the input", ShownName(path)));
  if (batch.inputFiles->Contains(path))
    throw std::runtime_error(fmt::format("the output {} would replace another input", ShownName(path)));
  return path;
}

// Converts (or checks) item i and says what happened; false when it failed.
bool ConvertOne(const Module& module, const DecodeOptions& options, const ConvertJob& job,
                const Batch& batch, size_t i, unsigned pngThreads, Progress& progress) {
  const std::string& in = batch.items[i].path;
  FilePlan plan;
  plan.allImages = job.allImages;
  plan.strict = job.strict;
  plan.moreImages = job.checkOnly ? "checks" : "converts";
  // --to decides the kind of -o's file when given, and always that of standard output.
  std::optional<OutputKind> kind;
  if (job.outPath == "-" || (!job.outPath.empty() && job.toGiven))
    kind = job.toPnm ? OutputKind::kPnm : OutputKind::kPng;
  // The outputs of a file appear together once it has succeeded, or not at all.
  OutputSet outputs;
  if (!job.checkOnly)
    plan.sinkFor = [&](int image) {
      return MakeFileSink(
          [&, image](const ImageFacts& facts) { return OutputPathOf(job, batch, i, image, facts); },
          job.pngLevel, pngThreads, kind, &outputs, !job.noSync, job.pngFast);
    };
  // Each warning and failure is said as it arises: a file of a million images keeps none.
  plan.notice = [&](const Notice& n) {
    if (n.failure || !batch.quiet) Say(NoticeLine(in, n));
  };
  FileOutcome out;
  try {
    std::unique_ptr<Input> input = Input::Open(in, &progress.bytesDone);
    // An input that opens but whose output folder cannot be used fails without being read.
    if (!batch.names.empty() && !batch.names[i].error.empty())
      throw std::runtime_error(batch.names[i].error);
    out = RunFile(module, *input, options, plan);
    if (!out.failed) outputs.Publish();
  } catch (const std::bad_alloc&) {
    out.failed = true;
    Say(NoticeLine(in, {0, true, "out of memory"}));
  } catch (const std::exception& e) {
    out.failed = true;
    Say(NoticeLine(in, {0, true, e.what()}));
  }
  return !out.failed;
}

// After a batch: on a terminal a summary, elsewhere how many files failed, if any.
void SayBatchEnd(const ConvertJob& job, size_t files, const Progress& progress, size_t failures) {
  if (isatty(STDERR_FILENO) == 1) {
    Say(fmt::format("kfpbm: {} {}, {} failed, {} in {:.1f} s", files - failures,
                    job.checkOnly ? "checked" : "converted", failures,
                    HumanSize(progress.bytesDone.load()), progress.seconds()));
  } else if (failures > 0) {
    Say(fmt::format("kfpbm: {} of {} files failed", failures, files));
  }
}

// ------------------------------------------------------------------ info
const char* LayoutOf(const ImageFacts& f) {
  switch (f.flags) {
    case kRasterFlagsBilevel: return "bilevel, 1 bit per pixel, 1 is black";
    case kRasterFlagsGray1: return "gray, 1 bit per pixel, 0 is black";
    case kRasterFlagsGray: return f.bitsPerPixel == 4 ? "gray, 4 bits per pixel" : "gray, 8 bits per pixel";
    case kRasterFlagsRgb: return "RGB, 8 bits per channel";
    default: return "unknown";
  }
}

const char* EncodingOf(const ImageFacts& f) { return f.type <= 3 ? "plain" : "raw"; }

// One line: "a.pgm: PGM raw, 640 by 480, maxval 255".
std::string InfoLine(const std::string& name, const ImageFacts& f) {
  std::string line = fmt::format("{}: {} {}, {} by {}", name, FormatOfType(f.type),
                                 EncodingOf(f), f.width, f.height);
  if (f.type != 1 && f.type != 4) line += fmt::format(", maxval {}", f.maxval);
  return line + "\n";
}

// The bits a pixel takes in the file: every sample as wide as its maximum value needs (1
// bit for PBM), three samples for PPM. What the filter delivers may be narrower (16-bit
// samples come as 8) or wider (a maximum value of 100, 7 bits, comes as 8).
uint32_t FileBitsPerPixel(const ImageFacts& f) {
  if (f.type == 1 || f.type == 4) return 1;
  uint32_t bits = std::max(1u, static_cast<uint32_t>(std::bit_width(f.maxval)));
  return f.type == 3 || f.type == 6 ? 3 * bits : bits;
}

std::string FileDepth(const ImageFacts& f) {
  uint32_t bits = FileBitsPerPixel(f);
  std::string text = fmt::format("{} bit{} per pixel", bits, bits == 1 ? "" : "s");
  if (f.type == 3 || f.type == 6) text += fmt::format(" (3 samples of {} bits)", bits / 3);
  return text;
}

std::string InfoBlock(const std::string& name, const ImageFacts& f) {
  return fmt::format("{}\n"
                     "  type             P{} ({} {})\n"
                     "  width            {}\n"
                     "  height           {}\n"
                     "  maximum value    {}\n"
                     "  depth in file    {}\n"
                     "  depth delivered  {} bit{} per pixel\n"
                     "  raster flags     0x{:02X} ({})\n"
                     "  format name      {}, as the filter names it\n",
                     name, f.type, FormatOfType(f.type), EncodingOf(f), f.width, f.height,
                     f.maxval, FileDepth(f), f.bitsPerPixel, f.bitsPerPixel == 1 ? "" : "s",
                     f.flags, LayoutOf(f), f.formatName);
}

nlohmann::ordered_json InfoJson(const std::string& path, int image, const DecodeResult& r) {
  const ImageFacts& f = r.facts;
  bool described = r.opened && f.width != 0;  // what is known even of an unusable size
  nlohmann::ordered_json j;
  // JSON holds text: a name that is not UTF-8 is shown escaped, with its exact bytes beside.
  if (path == "-") {
    j["file"] = ShownInput(path);  // "standard input", as messages and info's text say
  } else if (IsUtf8(path)) {
    j["file"] = path;
  } else {
    j["file"] = ShownName(path);
    j["file_bytes"] = HexBytes(path);
  }
  if (image != 0) j["image"] = image;
  if (r.ok() || described) {
    j["type"] = fmt::format("P{}", f.type);
    j["encoding"] = EncodingOf(f);
    j["format"] = FormatOfType(f.type);  // PGM, as the text says it
    j["format_name"] = f.formatName;     // Pgm, as the filter names it
    j["width"] = f.width;
    j["height"] = f.height;
    j["max_value"] = f.maxval;
    j["bits_per_pixel"] = f.bitsPerPixel;
    j["file_bits_per_pixel"] = FileBitsPerPixel(f);
    j["raster_flags"] = f.flags;
    j["layout"] = LayoutOf(f);
    j["bytes_per_line"] = f.bytesPerLine;
  }
  if (!r.ok()) j["error"] = FailureText(r);
  return j;
}

// What info writes, in the order of the inputs although several files are described at
// once: the file whose turn it is writes straight through, the others hold what they have
// until their turn, and once they hold kHeldBytes wait for it. Nothing is kept per image,
// so memory stays flat whatever the number of images; --json is one array, written as
// its records come.
class InOrder {
 public:
  static constexpr size_t kHeldBytes = 256 * 1024;

  InOrder(size_t files, bool json) : held_(files), done_(files, false), json_(json) {
    if (json_) std::fputs("[\n", stdout);
  }
  ~InOrder() {
    if (json_) std::fputs(records_ == 0 ? "]\n" : "\n]\n", stdout);
  }
  InOrder(const InOrder&) = delete;
  InOrder& operator=(const InOrder&) = delete;

  // A line for standard error, or a record (a line, a block, a JSON object) for standard
  // output, from file `file`.
  void Message(size_t file, std::string line) { Put(file, {true, std::move(line)}); }
  void Record(size_t file, std::string text) { Put(file, {false, std::move(text)}); }

  // File `file` has said everything: the turn passes on.
  void Done(size_t file) {
    std::lock_guard<std::mutex> lock(mutex_);
    done_[file] = true;
    while (turn_ < done_.size()) {
      Flush(turn_);
      if (!done_[turn_]) break;
      ++turn_;
    }
    turnMoved_.notify_all();
  }

 private:
  struct Piece {
    bool message;
    std::string text;
  };
  struct Held {
    std::vector<Piece> pieces;
    size_t bytes = 0;
  };

  void Put(size_t file, Piece piece) {
    std::unique_lock<std::mutex> lock(mutex_);
    Held& held = held_[file];
    if (file != turn_ && held.bytes + piece.text.size() > kHeldBytes)
      turnMoved_.wait(lock, [&] { return turn_ == file; });
    if (file == turn_) {
      Flush(file);
      Write(piece);
    } else {
      held.bytes += piece.text.size();
      held.pieces.push_back(std::move(piece));
    }
  }

  void Flush(size_t file) {
    Held& held = held_[file];
    for (const Piece& piece : held.pieces) Write(piece);
    held = Held();
  }

  void Write(const Piece& piece) {
    if (piece.message) {
      Say(piece.text);
      return;
    }
    if (json_ && records_ != 0) std::fputs(",\n", stdout);
    std::fputs(piece.text.c_str(), stdout);
    records_++;
  }

  std::mutex mutex_;
  std::condition_variable turnMoved_;
  std::vector<Held> held_;
  std::vector<bool> done_;
  size_t turn_ = 0;
  bool json_;
  uint64_t records_ = 0;
};

// The record info writes of one image: a JSON object indented as an element of the
// array, a block, or a line; empty when a failed image has no line.
std::string InfoRecord(const InfoJob& job, const std::string& path, int image,
                       const DecodeResult& r) {
  if (job.json) {
    // Every string is valid UTF-8; should one not be, it is written with U+FFFD in place
    // of the bad bytes rather than losing the record.
    std::string object =
        InfoJson(path, image, r).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::string text = "  ";
    for (char c : object) {
      text += c;
      if (c == '\n') text += "  ";  // JSON strings hold no raw line end
    }
    return text;
  }
  if (!r.ok()) return "";
  return job.longForm ? InfoBlock(Named(path, image), r.facts) : InfoLine(Named(path, image), r.facts);
}

// Describes file i through `out`; false when it failed.
bool Describe(const Module& module, const DecodeOptions& options, const InfoJob& job,
              bool quiet, size_t i, InOrder& out) {
  const std::string& in = job.inputs[i];
  FilePlan plan;
  plan.allImages = job.allImages;
  plan.decode = job.allImages;  // the next image is found only past the one before
  plan.warn = false;
  plan.notice = [&](const Notice& n) {
    if (n.failure || !quiet) out.Message(i, NoticeLine(in, n));
  };
  plan.described = [&](int image, const DecodeResult& r) {
    std::string record = InfoRecord(job, in, image, r);
    if (!record.empty()) out.Record(i, std::move(record));
  };
  bool failed = false;
  try {
    std::unique_ptr<Input> input = Input::Open(in);
    failed = RunFile(module, *input, options, plan).failed;
  } catch (const std::exception& e) {
    std::string why = dynamic_cast<const std::bad_alloc*>(&e) != nullptr ? "out of memory" : e.what();
    failed = true;
    plan.notice({0, true, why});
    DecodeResult r;
    r.Fail(why);
    plan.described(job.allImages ? 1 : 0, r);
  }
  out.Done(i);
  return failed;
}

}  // namespace

int Convert(const Settings& s, const ConvertJob& job) {
  Batch batch = PrepareOutputs(job);
  batch.quiet = s.quiet;
  std::vector<std::string> inputs;
  for (const BatchItem& item : batch.items) inputs.push_back(item.path);
  if (inputs.empty()) {
    Say(fmt::format("kfpbm: found no Netpbm file below {}", ShownList(job.inputs)));
    return 1;
  }
  Module module(s.modulePath);
  SetUpHost(s);
  std::optional<SignalWatch> watch;
  if (!job.checkOnly) watch.emplace();
  DecodeOptions options = OptionsOf(s);
  uint64_t totalBytes = 0;
  for (const std::string& in : inputs) totalBytes += SizeOf(in);
  Progress progress(!s.noProgress && !s.quiet, inputs.size(), totalBytes);
  std::atomic<size_t> failures{0};
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  size_t atOnce = std::min<size_t>(inputs.size(), std::max(1u, s.jobs));
  unsigned pngThreads = job.pngThreads != 0
                            ? job.pngThreads
                            : static_cast<unsigned>(std::max<size_t>(1, cores / atOnce));
  ForEach(inputs.size(), s.jobs, s.quiet, [&](size_t i) {
    if (!ConvertOne(module, options, job, batch, i, pngThreads, progress)) failures++;
    progress.filesDone++;
  });
  if (!s.quiet && inputs.size() > 1) SayBatchEnd(job, inputs.size(), progress, failures);
  return failures > 0 || batch.unreadable > 0 ? 1 : 0;
}

int Info(const Settings& s, const InfoJob& given) {
  InfoJob job = given;
  size_t unreadable = 0;
  job.inputs.clear();
  for (const BatchItem& item : FindInputs(given.inputs, given.recursive, &unreadable))
    job.inputs.push_back(item.path);
  if (job.inputs.empty()) {
    Say(fmt::format("kfpbm: found no Netpbm file below {}", ShownList(given.inputs)));
    return 1;
  }
  RefuseStandardInputTwice(job.inputs);
  Module module(s.modulePath);
  SetUpHost(s);
  DecodeOptions options = OptionsOf(s);
  std::atomic<size_t> failures{0};
  {
    InOrder out(job.inputs.size(), job.json);
    ForEach(job.inputs.size(), s.jobs, s.quiet, [&](size_t i) {
      try {
        if (Describe(module, options, job, s.quiet, i, out)) failures++;
      } catch (...) {
        // Out of memory even for the message: the turn still passes on, so that no other
        // file waits for this one, and ForEach says what happened at the end.
        failures++;
        out.Done(i);
        throw;
      }
    });
  }
  if (std::string e = StandardOutputError(); !e.empty()) {
    Say("kfpbm: " + e);
    return 1;
  }
  return failures > 0 || unreadable > 0 ? 1 : 0;
}

// ------------------------------------------------------------------ dump
int Dump(const Settings& s, const std::string& in) {
  Module module(s.modulePath);
  SetUpHost(s);
  std::string error;
  try {
    std::unique_ptr<Input> input = Input::Open(in);
    std::unique_ptr<LineSink> sink = MakeHexSink(stdout);
    DecodeResult r = Decode(module, *input, OptionsOf(s), sink.get());
    error = FailureText(r);
  } catch (const std::bad_alloc&) {
    error = "out of memory";
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (std::string e = StandardOutputError(); !e.empty()) {
    Say("kfpbm: " + e);
    return 1;
  }
  if (error.empty()) return 0;
  Say(fmt::format("kfpbm: {}: {}", ShownInput(in), error));
  return 1;
}

std::string VersionText(const std::string& modulePath) {
  std::string text = fmt::format("kfpbm {}", KFPBM_VERSION);
  try {
    Module module(modulePath);
    std::string v = module.VersionText();
    std::string stamp = module.BuildStamp();
    text += fmt::format("\nfilter module {}{}{}", module.path(), v.empty() ? "" : ", version " + v,
                        stamp.empty() ? "" : ", built " + stamp);
  } catch (const std::exception& e) {
    text += fmt::format("\n({})", e.what());
  }
  return text;
}

}  // namespace kfpbm
