// kfpbm: turns Netpbm files into pictures and facts by loading the filter module the way
// a host application does. This file is its command line; commands.h does the work.
#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "kfpbm/bound.h"
#include "kfpbm/commands.h"
#include "kfpbm/module.h"
#include "kfpbm/output.h"
#include "kfpbm/progress.h"

namespace kfpbm {
namespace {

// The command line: every option and where its value goes.
struct CommandLine {
  CLI::App app{"kfpbm: converts Netpbm images (PBM, PGM, PPM; plain P1-P3 and raw P4-P6) to PNG "
               "or raw PNM, describes and dumps them, through the kf_pbm filter module.",
               "kfpbm"};
  Settings s;
  ConvertJob convertJob;
  ConvertJob checkJob;
  InfoJob infoJob;
  std::string dumpIn, to = "png";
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
      "Input '-' is standard input; named pipes, /dev/stdin and <(...) are read the same "
      "way, as far as needed.\n"
      "Output names: NAME.png (or NAME.pbm/.pgm/.ppm with --to pnm) after each input NAME.EXT, "
      "in the -d folder (mirroring the tree below a -r folder) or beside the input. When two "
      "inputs would write the same output (same folder, same name), each is named after its "
      "whole file name instead (same.pgm.png, same.ppm.png); names that still clash get -2, "
      "-3 ... in input order. No output replaces another output of the run or an input.\n"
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
                                         ".pgm .ppm (or .pnm) raw PNM; - writes to standard "
                                         "output (PNG, or PNM with --to pnm) as it is made");
  convert->add_flag("-r,--recursive", convertJob.recursive,
                    "Convert every Netpbm file below each folder given, found by its magic "
                    "number; under -d the tree below the folder is mirrored");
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
  convert->add_flag("--all-images", convertJob.allImages,
                    "Convert every image of a file that holds several, as NAME-1.png, NAME-2.png "
                    "and so on (NAME-1.pgm ... with --to pnm)");
  convert->add_flag("--strict", convertJob.strict,
                    "Fail a file for anything that would only be a warning");

  info = app.add_subcommand(
      "info", "Print type, format, size, maximum value, bits per pixel and raster flags (reads "
              "the header only)");
  info->add_option("inputs", infoJob.inputs, "Netpbm files, or - for standard input")->required();
  info->add_flag("--json", infoJob.json, "Print a JSON array with one object per file");
  info->add_flag("-r,--recursive", infoJob.recursive,
                 "Describe every Netpbm file below each folder given, found by its magic number");
  info->add_flag("--long", infoJob.longForm,
                 "Print every fact of the image as the filter reports it, a line each");
  info->add_flag("--all-images", infoJob.allImages,
                 "Describe every image of a file that holds several (decodes each to find the "
                 "next)");

  dump = app.add_subcommand(
      "dump", "Print the decoded lines in hexadecimal, one raster line per text line");
  dump->add_option("input", dumpIn, "A Netpbm file, or - for standard input")->required();

  check = app.add_subcommand(
      "check", "Decode files completely and report any that fail, writing nothing");
  check->add_option("inputs", checkJob.inputs, "Netpbm files, or - for standard input")
      ->required();
  check->add_flag("--all-images", checkJob.allImages, "Check every image of a file that holds several");
  check->add_flag("-r,--recursive", checkJob.recursive,
                  "Check every Netpbm file below each folder given, found by its magic number");
  check->add_flag("--strict", checkJob.strict,
                  "Fail a file for anything that would only be a warning, so that only clean "
                  "files pass");
}

// Runs the command that was parsed; usage errors found on the way exit with 2.
int Run(CommandLine& cl) {
  try {
    if (cl.convert->parsed()) {
      cl.convertJob.toPnm = cl.to == "pnm";
      return Convert(cl.s, cl.convertJob);
    }
    if (cl.check->parsed()) return Convert(cl.s, cl.checkJob);
    if (cl.info->parsed()) return Info(cl.s, cl.infoJob);
    if (cl.dump->parsed()) return Dump(cl.s, cl.dumpIn);
  } catch (const UsageError& e) {
    Say(fmt::format("kfpbm: {}", e.what()));
    Say("Run with --help for more information.");
    return 2;
  } catch (const std::invalid_argument& e) {
    Say(fmt::format("kfpbm: {}", e.what()));
    return 2;
  } catch (const std::bad_alloc&) {
    Say("kfpbm: out of memory");
    return 1;
  } catch (const std::exception& e) {
    Say(fmt::format("kfpbm: {}", e.what()));
    return 1;
  }
  return 2;
}

int Main(int argc, char** argv) {
  TakeWriteFailuresAsErrors();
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
