// kfpbm: turns Netpbm files into pictures and facts by loading the filter module the way
// a host application does.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kfpbm/bound.h"
#include "kfpbm/decode.h"
#include "kfpbm/header.h"
#include "kfpbm/input.h"
#include "kfpbm/messages.h"
#include "kfpbm/module.h"
#include "kfpbm/output.h"
#include "kfpbm/progress.h"
#include "standin/host_control.h"

namespace kfpbm {
namespace {

constexpr uint32_t kDefaultBufferKiB = 256;

struct Settings {
  std::string format = "auto";
  std::string modulePath;
  uint32_t bufferKiB = kDefaultBufferKiB;
  uint32_t yieldEvery = 0;
  bool verifyResume = false;
  unsigned jobs = 0;
  bool noProgress = false;
  std::string maxMemory;  // empty: the input's size rule
};

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string Shown(const std::string& path) { return path == "-" ? "standard input" : path; }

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

// Runs work(i) for every i below n on up to `jobs` threads.
template <typename Work>
void ForEach(size_t n, unsigned jobs, Work work) {
  unsigned threads = static_cast<unsigned>(std::min<size_t>(n, std::max(1u, jobs)));
  if (threads <= 1) {
    for (size_t i = 0; i < n; ++i) work(i);
    return;
  }
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (size_t i = next++; i < n; i = next++) work(i);
    });
  for (std::thread& t : pool) t.join();
}

std::string StemOf(const std::string& path) {
  if (path == "-") return "stdin";
  std::filesystem::path p(path);
  std::string stem = p.stem().string();
  return stem.empty() ? p.filename().string() : stem;
}

std::string DirOf(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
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

// ------------------------------------------------------------------ convert, check
// What convert (or check, which writes nothing) is asked to do.
struct ConvertJob {
  std::vector<std::string> inputs;
  std::string outPath;  // -o: the one output file
  std::string outDir;   // -d: the folder for the outputs; "" beside each input
  bool toPnm = false;   // --to pnm
  int pngLevel = 6;
  unsigned pngThreads = 0;  // --threads; 0: the cores, shared among the files done at once
  bool checkOnly = false;
};

// Refuses what cannot be done before any file is touched, and makes the output folder.
void PrepareOutputs(const ConvertJob& job) {
  const std::vector<std::string>& inputs = job.inputs;
  const std::string& outPath = job.outPath;
  const std::string& outDir = job.outDir;
  if (!outPath.empty() && inputs.size() != 1)
    throw UsageError("-o names one output file; use -d DIR for several inputs");
  if (!outPath.empty()) KindOfPath(outPath);  // refuses an unknown extension up front
  if (!job.checkOnly && outPath.empty()) {
    std::set<std::string> seen;
    for (const std::string& in : inputs) {
      if (in == "-" && outDir.empty())
        throw UsageError("standard input has no name to write beside: give -o FILE or -d DIR");
      std::string key = (outDir.empty() ? DirOf(in) : outDir) + "/" + StemOf(in);
      if (!seen.insert(key).second)
        throw UsageError(fmt::format("two inputs would write the same output {}.*; convert them "
                                     "separately or give them different names", key));
    }
    if (!outDir.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(outDir, ec);
      if (ec) throw std::runtime_error(fmt::format("cannot make the folder {}: {}", outDir, ec.message()));
    }
  }
  if (std::count(inputs.begin(), inputs.end(), "-") > 1)
    throw UsageError("standard input can be given only once");
}

// Where the picture of `in` goes, once its type is known.
std::string OutputPathOf(const ConvertJob& job, const std::string& in, const ImageFacts& facts) {
  std::string path = job.outPath;
  if (path.empty()) {
    std::string ext = job.toPnm ? PnmExtension(facts) : ".png";
    path = (job.outDir.empty() ? DirOf(in) : job.outDir) + "/" + StemOf(in) + ext;
  }
  if (SameFile(in, path))
    throw std::runtime_error(fmt::format("the output {} would replace the input", path));
  return path;
}

int Convert(const Settings& s, const ConvertJob& job) {
  PrepareOutputs(job);
  const std::vector<std::string>& inputs = job.inputs;
  Module module(s.modulePath);
  SetUpHost(s);
  if (!job.checkOnly) RemoveTemporariesOnSignals();
  DecodeOptions options = OptionsOf(s);
  uint64_t totalBytes = 0;
  for (const std::string& in : inputs) totalBytes += SizeOf(in);
  Progress progress(!s.noProgress, inputs.size(), totalBytes);
  std::atomic<size_t> failures{0};
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  size_t atOnce = std::min<size_t>(inputs.size(), std::max(1u, s.jobs));
  unsigned pngThreads = job.pngThreads != 0
                            ? job.pngThreads
                            : static_cast<unsigned>(std::max<size_t>(1, cores / atOnce));

  ForEach(inputs.size(), s.jobs, [&](size_t i) {
    const std::string& in = inputs[i];
    std::string error;
    try {
      std::unique_ptr<Input> input = Input::Open(in, &progress.bytesDone);
      std::unique_ptr<LineSink> sink;
      if (job.checkOnly) {
        sink = MakeNullSink();
      } else {
        sink = MakeFileSink(
            [&](const ImageFacts& facts) { return OutputPathOf(job, in, facts); }, job.pngLevel,
            pngThreads);
      }
      DecodeResult r = Decode(module, *input, options, sink.get());
      error = FailureText(r);
    } catch (const std::exception& e) {
      error = e.what();
    }
    progress.filesDone++;
    if (!error.empty()) {
      failures++;
      Say(fmt::format("kfpbm: {}: {}", Shown(in), error));
    }
  });
  if (failures > 0 && inputs.size() > 1)
    Say(fmt::format("kfpbm: {} of {} files failed", failures.load(), inputs.size()));
  return failures > 0 ? 1 : 0;
}

// ------------------------------------------------------------------ info
const char* LayoutOf(const ImageFacts& f) {
  switch (f.flags) {
    case 0x44: return "bilevel, 1 bit per pixel, 1 is black";
    case 0x04: return "gray, 1 bit per pixel, 0 is black";
    case 0x02: return f.bitsPerPixel == 4 ? "gray, 4 bits per pixel" : "gray, 8 bits per pixel";
    case 0x10: return "RGB, 8 bits per channel";
    default: return "unknown";
  }
}

int Info(const Settings& s, const std::vector<std::string>& inputs, bool json) {
  if (std::count(inputs.begin(), inputs.end(), "-") > 1)
    throw UsageError("standard input can be given only once");
  Module module(s.modulePath);
  SetUpHost(s);
  DecodeOptions options = OptionsOf(s);
  std::vector<DecodeResult> results(inputs.size());
  ForEach(inputs.size(), s.jobs, [&](size_t i) {
    try {
      std::unique_ptr<Input> input = Input::Open(inputs[i]);
      results[i] = Decode(module, *input, options, nullptr);
    } catch (const std::exception& e) {
      results[i].Fail(e.what());
    }
  });

  size_t failures = 0;
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  for (size_t i = 0; i < inputs.size(); ++i) {
    const DecodeResult& r = results[i];
    const ImageFacts& f = r.facts;
    bool described = r.opened && f.width != 0;  // what is known even of an unusable size
    if (!r.ok()) {
      failures++;
      Say(fmt::format("kfpbm: {}: {}", Shown(inputs[i]), FailureText(r)));
    }
    if (json) {
      nlohmann::ordered_json j;
      j["file"] = inputs[i];
      if (r.ok() || described) {
        j["type"] = fmt::format("P{}", f.type);
        j["encoding"] = f.type <= 3 ? "plain" : "raw";
        j["format"] = f.formatName;
        j["width"] = f.width;
        j["height"] = f.height;
        j["max_value"] = f.maxval;
        j["bits_per_pixel"] = f.bitsPerPixel;
        j["raster_flags"] = f.flags;
        j["layout"] = LayoutOf(f);
        j["bytes_per_line"] = f.bytesPerLine;
      }
      if (!r.ok()) j["error"] = FailureText(r);
      all.push_back(std::move(j));
    } else if (r.ok()) {
      std::fputs(fmt::format("{}\n"
                             "  type            P{} ({})\n"
                             "  format          {}\n"
                             "  width           {}\n"
                             "  height          {}\n"
                             "  maximum value   {}\n"
                             "  bits per pixel  {}\n"
                             "  raster flags    0x{:02X} ({})\n",
                             Shown(inputs[i]), f.type, f.type <= 3 ? "plain" : "raw",
                             f.formatName, f.width, f.height, f.maxval, f.bitsPerPixel, f.flags,
                             LayoutOf(f))
                     .c_str(),
                 stdout);
    }
  }
  if (json) std::fputs((all.dump(2) + "\n").c_str(), stdout);
  std::fflush(stdout);
  return failures > 0 ? 1 : 0;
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
  } catch (const std::exception& e) {
    error = e.what();
  }
  std::fflush(stdout);
  if (error.empty()) return 0;
  Say(fmt::format("kfpbm: {}: {}", Shown(in), error));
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

// The command line: every option and where its value goes.
struct CommandLine {
  CLI::App app{"kfpbm: converts Netpbm images (PBM, PGM, PPM; plain P1-P3 and raw P4-P6) to PNG "
               "or raw PNM, describes and dumps them, through the kf_pbm filter module.",
               "kfpbm"};
  Settings s;
  ConvertJob convertJob;
  ConvertJob checkJob;
  std::vector<std::string> infoIn;
  std::string dumpIn, to = "png";
  bool json = false;
  CLI::App* convert = nullptr;
  CLI::App* info = nullptr;
  CLI::App* dump = nullptr;
  CLI::App* check = nullptr;

  CommandLine();
  void AddCommonOptions();
  void AddCommands();
};

CommandLine::CommandLine() {
  s.modulePath = Module::DefaultPath();
  s.jobs = std::max(1u, std::thread::hardware_concurrency());
  checkJob.checkOnly = true;
  app.fallthrough();
  app.require_subcommand(1);
  AddCommonOptions();
  AddCommands();
}

void CommandLine::AddCommonOptions() {
  app.set_version_flag("--version", [this] { return VersionText(s.modulePath); },
                       "Print the versions of kfpbm and of the filter module, then exit");
  app.add_option("--format", s.format,
                 "Format to open the inputs as; auto chooses it from each file's magic number")
      ->check(CLI::IsMember({"auto", "pbm", "pgm", "ppm"}))
      ->default_str("auto");
  app.add_option("--module", s.modulePath, "The filter module to load")
      ->default_str("libkf_pbm.so beside kfpbm, or in " KFPBM_MODULE_DIR " from it");
  app.add_option("--buffer-kib", s.bufferKiB,
                 fmt::format("Input buffer of the filter in KiB (host option 112); the default "
                             "of {} KiB suits large files", kDefaultBufferKiB))
      ->check(CLI::Range(1u, 2097151u))
      ->default_val(kDefaultBufferKiB);
  app.add_option("--yield-every", s.yieldEvery,
                 "Have the filter return to kfpbm after every N lines (0: never)")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--verify-resume", s.verifyResume,
               "At every return, save the position, decode a few lines on, go back, and check "
               "that the same lines come again (returns after every line unless --yield-every "
               "says otherwise)");
  app.add_option("-j,--jobs", s.jobs, "Files decoded at the same time (default: the number of cores)")
      ->check(CLI::Range(1u, 1024u));
  app.add_flag("--no-progress", s.noProgress, "Never draw the progress bar");
  app.add_option("--max-memory", s.maxMemory,
                 "Largest memory block the filter may have for one document, such as 64M or "
                 "2G; by default a block may be no larger than the input itself (plus 64 KiB), "
                 "since no line of an image needs more")
      ->check([](const std::string& v) {
        try {
          ParseSize(v);
          return std::string();
        } catch (const std::exception& e) {
          return std::string(e.what());
        }
      });
  app.footer(
      "Examples:\n"
      "  kfpbm convert scan.pbm                 writes scan.png beside it\n"
      "  kfpbm convert -d pictures *.pgm *.ppm  one PNG each in pictures/\n"
      "  kfpbm convert scan.pbm -o copy.pbm     raw PNM, by the extension\n"
      "  cat photo.ppm | kfpbm convert - -o photo.png\n"
      "  kfpbm info --json *.pgm\n"
      "\n"
      "Input '-' is standard input.\n"
      "Exit status: 0 when every file decoded, 1 when any file failed (the others are still "
      "done), 2 for a usage error.\n"
      "The progress bar appears only when standard error is a terminal.");
}

void CommandLine::AddCommands() {
  convert = app.add_subcommand(
      "convert", "Convert files to PNG (or raw PNM); by default each picture is written beside its "
                 "input, with the extension .png");
  convert->add_option("inputs", convertJob.inputs, "Netpbm files, or - for standard input")
      ->required();
  CLI::Option* o = convert->add_option(
      "-o,--output", convertJob.outPath, "Output file for a single input; .png writes PNG, .pbm "
                                         ".pgm .ppm (or .pnm) raw PNM");
  convert->add_option("-d,--dir", convertJob.outDir, "Folder for the outputs (made if missing)")
      ->excludes(o);
  convert->add_option("--to", to, "Kind of output when no -o names it: png, or pnm for raw "
                                  ".pbm/.pgm/.ppm")
      ->check(CLI::IsMember({"png", "pnm"}))
      ->default_str("png");
  convert->add_option("--png-level", convertJob.pngLevel,
                      "PNG compression, 0 (none) and 1 (fastest) to 9 (smallest)")
      ->check(CLI::Range(0, 9))
      ->default_val(6);
  convert->add_option("--threads", convertJob.pngThreads,
                      "Threads compressing each PNG; 1 leaves it all to libpng (default: the "
                      "number of cores, shared among the files converted at once)")
      ->check(CLI::Range(1u, 1024u));

  info = app.add_subcommand(
      "info", "Print type, format, size, maximum value, bits per pixel and raster flags (reads "
              "the header only)");
  info->add_option("inputs", infoIn, "Netpbm files, or - for standard input")->required();
  info->add_flag("--json", json, "Print a JSON array with one object per file");

  dump = app.add_subcommand(
      "dump", "Print the decoded lines in hexadecimal, one raster line per text line");
  dump->add_option("input", dumpIn, "A Netpbm file, or - for standard input")->required();

  check = app.add_subcommand(
      "check", "Decode files completely and report any that fail, writing nothing");
  check->add_option("inputs", checkJob.inputs, "Netpbm files, or - for standard input")
      ->required();
}

// Runs the command that was parsed; usage errors found on the way exit with 2.
int Run(CommandLine& cl) {
  try {
    if (cl.convert->parsed()) {
      cl.convertJob.toPnm = cl.to == "pnm";
      return Convert(cl.s, cl.convertJob);
    }
    if (cl.check->parsed()) return Convert(cl.s, cl.checkJob);
    if (cl.info->parsed()) return Info(cl.s, cl.infoIn, cl.json);
    if (cl.dump->parsed()) return Dump(cl.s, cl.dumpIn);
  } catch (const UsageError& e) {
    Say(fmt::format("kfpbm: {}", e.what()));
    Say("Run with --help for more information.");
    return 2;
  } catch (const std::invalid_argument& e) {
    Say(fmt::format("kfpbm: {}", e.what()));
    return 2;
  } catch (const std::exception& e) {
    Say(fmt::format("kfpbm: {}", e.what()));
    return 1;
  }
  return 2;
}

int Main(int argc, char** argv) {
  CommandLine cl;
  try {
    cl.app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return cl.app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return cl.app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return cl.app.exit(e);
  } catch (const CLI::ParseError& e) {
    cl.app.exit(e);
    return 2;
  }
  return Run(cl);
}

}  // namespace
}  // namespace kfpbm

int main(int argc, char** argv) {
  try {
    return kfpbm::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kfpbm: %s\n", e.what());
    return 1;
  }
}
