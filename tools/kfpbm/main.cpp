// kfpbm: turns Netpbm files into pictures and facts by loading the filter module the way
// a host application does. This file is its command line; commands.h does the work.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "kfpbm/bound.h"
#include "kfpbm/commands.h"
#include "kfpbm/module.h"
#include "kfpbm/names.h"
#include "kfpbm/output.h"
#include "kfpbm/progress.h"
#include "kfpbm/usage.h"

namespace kfpbm {
namespace {

// The command line: every option and where its value goes.
struct CommandLine {
  // The options added to this parser keep references to the members below, and the --version
  // lambda captures `this`. A CommandLine must therefore stay where it was built for as long as
  // the parser is used: Main makes one and hands it on by reference.
  CLI::App app{"kfpbm: converts Netpbm images (PBM, PGM, PPM; plain P1-P3 and raw P4-P6) to PNG "
               "or raw PNM, describes and dumps them, through the kf_pbm filter module.",
               "kfpbm"};
  Settings s;
  ConvertJob convertJob;
  ConvertJob checkJob;
  InfoJob infoJob;
  // `to` and `pngEngine` take the option's text as typed, and Run turns them into the job's fields
  // after the parse. Their initial values need to be names the options accept, because Run
  // converts them whether or not the option was given.
  std::string dumpIn, to = "png", pngEngine = "zlib";
  // The parser owns the commands; these are plain pointers to them. They are null until AddConvert
  // and AddCommands have run, and Parsed, Run and Help use them without a null test, so a command
  // added here must be created by the constructor.
  CLI::App* convert = nullptr;
  CLI::App* info = nullptr;
  CLI::App* dump = nullptr;
  CLI::App* check = nullptr;
  CLI::App* help = nullptr;
  std::string helpTopic;  // the command `kfpbm help COMMAND` names

  CommandLine();
  void AddCommonOptions();
  void AddHostTestingOptions();
  void AddConvert();
  void AddCommands();
  const CLI::App* Parsed() const;
};

CommandLine::CommandLine() {
  s.modulePath = Module::DefaultPath();
  // hardware_concurrency may answer 0 when the number of cores is unknown, and the maximum with 1
  // then still gives one job. The range check on -j looks at values given on the command line, not
  // at this default.
  s.jobs = std::max(1u, std::thread::hardware_concurrency());
  checkJob.checkOnly = true;
  // A command copies this setting from its parent when it is created, and it is the command's copy
  // that sends an option it does not know up to the parser above. Set after AddCommands, it would
  // leave `kfpbm convert -q x.pbm` refused.
  app.fallthrough();
  // Exactly one command: none at all is a parse error, which Main answers with exit status 2. The
  // limit also lets the second word of `kfpbm help convert` be read as the argument of `help` and
  // not as another command.
  app.require_subcommand(1);
  // These come before the commands because a new command also inherits the help flag and the
  // footer. That is how -h works after `convert`, and why `help`, which sets no footer, shows the
  // general one.
  AddCommonOptions();
  AddCommands();
}

// The end of a command's help: examples, and where the options of every command are.
std::string CommandFooter(const std::string& examples) {
  return "Examples:\n" + examples +
         "\nThe options every command takes (-q, --format, -j, --max-memory ...): kfpbm --help";
}

// Choices are taken in any case (--to PNG); the help shows them as a|b|c.
CLI::Validator OneOf(std::vector<std::string> names) {
  // The empty description removes the validator's own text from the help, leaving what type_name
  // gives. An option's check() tests a copy of the value, so the variable keeps the case the user
  // typed (PNG stays PNG) and code that compares it later has to allow for that.
  return CLI::IsMember(std::move(names), CLI::ignore_case).description("");
}
template <typename T>
CLI::Validator Between(T low, T high) {
  // Both ends are accepted, and the text is read as a T first. Both arguments must have the same
  // type, hence the u on the bounds of unsigned options.
  return CLI::Range(low, high).description("");
}

// Options for everyone first; those that test the filter as a host does come under their
// own heading.
void CommandLine::AddCommonOptions() {
  app.set_help_flag("-h,--help", "Print this help and exit; 'kfpbm help COMMAND' or "
                                 "'kfpbm COMMAND --help' for a command's options");
  app.set_version_flag("--version", [this] { return VersionText(s.modulePath); },
                       "Print the versions of kfpbm and of the filter module, then exit");
  app.add_flag("-q,--quiet", s.quiet, "Say nothing but errors: no warnings, progress or summary");
  app.add_option("--format", s.format,
                 "Format to open the inputs as; auto chooses it from each file's magic number")
      ->check(OneOf({"auto", "pbm", "pgm", "ppm"}))
      ->type_name("auto|pbm|pgm|ppm")
      ->default_str("auto");
  app.add_option("-j,--jobs", s.jobs, "Files decoded at the same time (default: the number of cores)")
      ->check(Between(1u, 1024u))
      ->type_name("N");
  app.add_option("--max-memory", s.maxMemory,
                 "Largest memory block the filter may have for one document, such as 64M or "
                 "2G; by default a block may be no larger than the input itself (plus 64 KiB), "
                 "since no line of an image needs more")
      ->type_name("SIZE")
      ->check([](const std::string& v) {
        // CLI11 takes a validator's answer as its error message: an empty string accepts the
        // value, and other text refuses it. ParseSize is called here just to see whether it
        // throws, and the number it returns is dropped.
        try {
          ParseSize(v);
          return std::string();
        } catch (const std::exception& e) {
          return std::string(e.what());
        }
      });
  app.add_flag("--no-progress", s.noProgress, "Never draw the progress bar");
  app.add_option("--files-from", s.filesFrom,
                 "Take the inputs from FILE (- for standard input), one name a line, in place "
                 "of arguments; read as the batch goes, so a list of any length takes no more "
                 "memory")
      ->type_name("FILE");
  // The short form does not reach the parser as typed: Main rewrites a lone -0 to --null before
  // parsing, so renaming the long form here means changing it there too.
  app.add_flag("-0,--null", s.nulSeparated,
               "The names of --files-from end with a NUL byte (find -print0), not a line end");
  app.add_option("--shard", s.shard,
                 "Take only shard K of N (K from 1): the inputs whose FNV-1a 64 hash of the "
                 "name (below a -r folder: of the path relative to it) modulo N is K-1, so "
                 "that N machines running one command with K = 1..N share the inputs")
      ->type_name("K/N");
  AddHostTestingOptions();
  app.footer(
      "Examples:\n"
      "  kfpbm convert scan.pbm                 writes scan.png beside it\n"
      "  kfpbm convert -d pictures *.pgm *.ppm  one PNG each in pictures/\n"
      "  kfpbm convert scan.pbm -o copy.pbm     raw PNM, by the extension\n"
      "  cat photo.ppm | kfpbm convert - -o photo.png\n"
      "  kfpbm info *.pgm                       one line per file\n"
      "  kfpbm check --strict *.ppm             only clean files pass\n"
      "\n"
      "Input '-' is standard input; named pipes, /dev/stdin and <(...) are read the same "
      "way, as far as needed.\n"
      "Output names: NAME.png (or NAME.pbm/.pgm/.ppm with --to pnm) after each input NAME.EXT, "
      "in the -d folder (mirroring the tree below a -r folder) or beside the input. When two "
      "inputs would write the same output (same folder, same name), each is named after its "
      "whole file name instead (same.pgm.png, same.ppm.png); names that still clash get -2, "
      "-3 ... in input order. No output replaces another output of the run or an input.\n"
      "'kfpbm help COMMAND' shows the options of a command.\n"
      "Exit status: 0 when every file decoded, 1 when any file failed (the others are still "
      "done), 2 for a usage error.\n"
      "The progress bar, and a summary after a batch, appear only when standard error is a "
      "terminal.");
}

void CommandLine::AddHostTestingOptions() {
  const char* group = "Options for testing the filter as a host";
  app.add_option("--module", s.modulePath, "The filter module to load")
      ->type_name("PATH")
      ->default_str("libkf_pbm.so beside kfpbm, or in " KFPBM_MODULE_DIR " from it")
      ->group(group);
  // The upper bound is the largest number of KiB that stays below 2^31 bytes: 2097151 * 1024 is
  // 2147482624, while 2097152 would make 2147483648. default_val stores the default in the
  // variable as well as in the help, whereas default_str changes the help alone.
  app.add_option("--buffer-kib", s.bufferKiB,
                 fmt::format("Input buffer of the filter in KiB (host option 112); the default "
                             "of {} KiB suits large files", kDefaultBufferKiB))
      ->check(Between(1u, 2097151u))
      ->type_name("KIB")
      ->default_val(kDefaultBufferKiB)
      ->group(group);
  // The range is that of a 32-bit unsigned number, so a larger count is refused at the parse and
  // cannot wrap round to a small one.
  app.add_option("--yield-every", s.yieldEvery,
                 "Have the filter return to kfpbm after every N lines (0: never)")
      ->check(Between(0u, 4294967295u))
      ->type_name("N")
      ->group(group);
  app.add_flag("--verify-resume", s.verifyResume,
               "At every return, save the position, decode a few lines on, go back, and check "
               "that the same lines come again (returns after every line unless --yield-every "
               "says otherwise)")
      ->group(group);
}

void CommandLine::AddConvert() {
  convert = app.add_subcommand(
      "convert", "Convert files to PNG (or raw PNM); by default each picture is written beside its "
                 "input, with the extension .png");
  // The inputs are not marked as required, because --files-from may supply them instead. A command
  // line with neither gets through the parser and is left to the command itself.
  convert->add_option("inputs", convertJob.inputs,
                      "Netpbm files, or - for standard input (or --files-from LIST)")
      ->type_name("FILE");
  // Kept in a variable so that -d below can name it as the option it cannot be combined with.
  CLI::Option* o = convert->add_option(
      "-o,--output", convertJob.outPath, "Output file for a single input; .png writes PNG, .pbm "
                                         ".pgm .ppm (or .pnm) raw PNM; - writes to standard "
                                         "output (PNG, or PNM with --to pnm) as it is made")
      ->type_name("FILE");
  convert->add_flag("-r,--recursive", convertJob.recursive,
                    "Convert every Netpbm file below each folder given, found by its magic "
                    "number; under -d the tree below the folder is mirrored");
  // The exclusion works in both directions, so -o together with -d is a parse error in whichever
  // order they stand.
  convert->add_option("-d,--dir", convertJob.outDir, "Folder for the outputs (made if missing)")
      ->type_name("DIR")
      ->excludes(o);
  // The choices come from OutputKinds, so the check and the text in the help follow that table
  // when a kind is added.
  std::vector<std::string> kinds;
  for (const OutputKindInfo& kind : OutputKinds()) kinds.push_back(kind.to);
  std::string kindChoices;
  // The bar goes before every name but the first: png gives "png", and pnm after it makes
  // "png|pnm".
  for (const std::string& kind : kinds) kindChoices += (kindChoices.empty() ? "" : "|") + kind;
  convert->add_option("--to", to, "Kind of output: png, or pnm for raw .pbm/.pgm/.ppm; given, "
                                  "it also decides the kind of -o's file, whatever its name")
      ->check(OneOf(kinds))
      ->type_name(kindChoices)
      ->default_str(InfoOf(OutputKind::kPng).to);
  // The default is written into the job, so pngLevel reads 6 both when nothing was said and when
  // the user typed 6. Run has to count the option to tell the two apart.
  convert->add_option("--png-level", convertJob.pngLevel,
                      "PNG compression, 0 (none) and 1 (fastest) to 9 (smallest)")
      ->check(Between(0, 9))
      ->type_name("0-9")
      ->default_val(6);
  convert->add_option("--png-engine", pngEngine,
                      "PNG compressor: zlib, or fast (ISA-L: several times the speed for a "
                      "slightly larger file; takes no --png-level)")
      ->check(OneOf({"zlib", "fast"}))
      ->type_name("zlib|fast")
      ->default_str("zlib");
  // No default is stored here: without the option the job keeps its own initial value, and 0
  // cannot be given by hand.
  convert->add_option("--threads", convertJob.pngThreads,
                      "Threads compressing each PNG; 1 leaves it all to libpng with zlib (default: "
                      "the number of cores, shared among the files converted at once)")
      ->check(Between(1u, 1024u))
      ->type_name("N");
  convert->add_flag("--no-sync", convertJob.noSync,
                    "Leave the outputs to the system's cache instead of syncing each to disk "
                    "before it takes its name (faster for many small files; after a crash an "
                    "output may be empty or missing)");
  convert->add_flag("--skip-existing", convertJob.skipExisting,
                    "Rerun: keep an output that exists, is not empty and is no older than its "
                    "input, and skip that input unopened (outputs take their names only once "
                    "complete)");
  convert->add_flag("--verify", convertJob.verify,
                    "Read each PNG back with libpng before it takes its name, and fail the file "
                    "when its pixels are not the lines decoded; the report gets their digest");
  convert->add_option("--report", convertJob.reportPath,
                      "Append one JSON line per input to FILE: input, outputs, status, "
                      "warnings, bytes in and out, time, the output's id; each line written "
                      "whole, a converted one before its output takes its name")
      ->type_name("FILE");
  convert->add_flag("--all-images", convertJob.allImages,
                    "Convert every image of a file that holds several, as NAME-1.png, NAME-2.png "
                    "and so on (NAME-1.pgm ... with --to pnm), numbered even when there is one");
  convert->add_flag("--strict", convertJob.strict,
                    "Fail a file for anything that would only be a warning");
  convert->footer(CommandFooter(
      "  kfpbm convert scan.pbm                 writes scan.png beside it\n"
      "  kfpbm convert -d pictures *.pgm *.ppm  one PNG each in pictures/\n"
      "  kfpbm convert scan.pbm -o copy.pbm     raw PNM, by the extension\n"
      "  kfpbm convert --all-images film.ppm    film-1.png, film-2.png ... beside it\n"));
}

void CommandLine::AddCommands() {
  AddConvert();
  info = app.add_subcommand(
      "info", "Describe files, one line each: format, encoding, size and maximum value (reads "
              "the header only)");
  info->add_option("inputs", infoJob.inputs,
                   "Netpbm files, or - for standard input (or --files-from LIST)")
      ->type_name("FILE");
  info->add_flag("-r,--recursive", infoJob.recursive,
                 "Describe every Netpbm file below each folder given, found by its magic number");
  // Kept for --json below, which excludes it: the two are different forms of the same output, and
  // asking for both is a parse error.
  CLI::Option* longForm = info->add_flag(
      "--long", infoJob.longForm,
      "Print the facts of each image a line each: its type, size and maximum value, the "
      "file's depth and the depth the filter delivers, the filter's format name and raster "
      "flags");
  info->add_flag("--json", infoJob.json, "Print a JSON array with one object per file")
      ->excludes(longForm);
  info->add_flag("--all-images", infoJob.allImages,
                 "Describe every image of a file that holds several (decodes each to find the "
                 "next)");
  info->footer(CommandFooter("  kfpbm info *.pgm             a.pgm: PGM raw, 640 by 480, maxval 255\n"
                             "  kfpbm info --json scan.pbm   the facts as JSON\n"));

  dump = app.add_subcommand(
      "dump", "Print the decoded lines in hexadecimal, one raster line per text line");
  // This is a single string, not a list, so a second file name on the command line is a parse
  // error. It stays empty when no name is given, and Run passes it to Dump that way.
  dump->add_option("input", dumpIn,
                   "A Netpbm file, or - for standard input (or --files-from LIST: each in turn)")
      ->type_name("FILE");
  dump->footer(CommandFooter("  kfpbm dump ring.pbm | head -n 3\n"));

  check = app.add_subcommand(
      "check", "Decode files completely and report any that fail, writing nothing");
  // These options fill checkJob, a ConvertJob whose checkOnly the constructor has set. What
  // `check` does not offer, such as -o, -d or --to, keeps the defaults of ConvertJob.
  check->add_option("inputs", checkJob.inputs,
                    "Netpbm files, or - for standard input (or --files-from LIST)")
      ->type_name("FILE");
  check->add_flag("--all-images", checkJob.allImages, "Check every image of a file that holds several");
  check->add_flag("-r,--recursive", checkJob.recursive,
                  "Check every Netpbm file below each folder given, found by its magic number");
  check->add_option("--report", checkJob.reportPath,
                    "Append one JSON line per input to FILE: input, status, warnings, bytes "
                    "read, time; each line written whole")
      ->type_name("FILE");
  check->add_flag("--strict", checkJob.strict,
                  "Fail a file for anything that would only be a warning, so that only clean "
                  "files pass");
  check->footer(CommandFooter("  kfpbm check --strict *.ppm          only clean files pass\n"
                              "  kfpbm check *.pbm || echo failures  the exit status tells\n"));

  // A command of its own, so that the options of every command may stand before it too.
  help = app.add_subcommand("help", "Print this help, or with a command's name that command's");
  // The name is not checked here: Help looks it up and words the refusal of an unknown one itself.
  help->add_option("command", helpTopic, "convert, info, dump or check")->type_name("COMMAND");
}

// The command that was parsed, nullptr when none was.
const CLI::App* CommandLine::Parsed() const {
  // At most one command can have been parsed, so the order does not matter. A command counts as
  // parsed from the moment its name is read, so after an error in its options this still finds it
  // for the usage message. An error before any command leaves nullptr.
  for (const CLI::App* command : {convert, info, dump, check, help})
    if (command->parsed()) return command;
  return nullptr;
}

// Runs the command that was parsed; usage errors found on the way exit with 2.
int Run(CommandLine& cl) {
  // The check on --format ignores case but leaves the value as typed, so PGM is made pgm here,
  // before any command sees it.
  cl.s.format = AsciiLower(cl.s.format);
  try {
    if (cl.convert->parsed()) {
      cl.convertJob.to = *KindNamed(cl.to);  // the option's check took only these names
      // `to` is "png" by default, so its value cannot show whether the user asked for it. In
      // `convert a.pbm -o b.pgm` it is "png" but toGiven is false, which leaves the choice to the
      // extension of -o; with --to png the option decides.
      cl.convertJob.toGiven = cl.convert->count("--to") > 0;
      cl.convertJob.pngFast = AsciiLower(cl.pngEngine) == "fast";
      // Counting the option, not comparing the level, refuses `--png-engine fast --png-level 6` as
      // well, although 6 is the default. The throw lands in the first handler below and ends with
      // status 2.
      if (cl.convertJob.pngFast && cl.convert->count("--png-level") > 0)
        throw UsageError("--png-level sets zlib's level; the fast engine has one level of its own");
      return Convert(cl.s, cl.convertJob);
    }
    // The same function as for `convert`, given the job whose checkOnly is set.
    if (cl.check->parsed()) return Convert(cl.s, cl.checkJob);
    if (cl.info->parsed()) return Info(cl.s, cl.infoJob);
    if (cl.dump->parsed()) return Dump(cl.s, cl.dumpIn);
  } catch (const UsageError& e) {
    Say(UsageLines(e.what(), cl.Parsed()));
    return 2;
  } catch (const std::invalid_argument& e) {  // a value found wrong only once it is used
    // std::invalid_argument is itself a std::exception, so this handler has to stand before the
    // last one; behind it, a wrong value would exit with 1 instead of 2.
    Say(UsageLines(e.what(), cl.Parsed()));
    return 2;
  } catch (const std::bad_alloc&) {
    // Caught apart from the general handler, which formats its message and would need more memory
    // to do so.
    Say("kfpbm: out of memory");
    return 1;
  } catch (const std::exception& e) {
    Say(fmt::format("kfpbm: {}", e.what()));
    return 1;
  }
  // Main sends `help` elsewhere and the parser demands a command, so this is reached only by a
  // command that was added to the parser without a branch above.
  return 2;
}

// Help and version texts go to standard output like any other: a write that fails there
// is said, and fails the run.
int Print(const std::string& text) {
  // Standard output is buffered, so a full disk or a closed descriptor may not show in the result
  // of fputs. The outcome is taken from StandardOutputError afterwards.
  std::fputs(text.c_str(), stdout);
  if (std::string e = StandardOutputError(); !e.empty()) {
    Say("kfpbm: " + e);
    return 1;
  }
  return 0;
}

// `kfpbm help [COMMAND]`: the help of kfpbm or of that command.
int Help(const CommandLine& cl) {
  // The formatter is called directly because App::help passes the request on to the command that
  // was parsed. Here that is `help` itself, so its own short text would be printed in place of the
  // general one.
  if (cl.helpTopic.empty())
    return Print(cl.app.get_formatter()->make_help(&cl.app, "kfpbm", CLI::AppFormatMode::Normal));
  // These commands were not parsed, so help() describes each of them directly, with "kfpbm" put
  // before its name in the usage line. `help` is not in the list: `kfpbm help help` is answered as
  // an unknown command.
  for (const CLI::App* command : {cl.convert, cl.info, cl.dump, cl.check})
    if (command->get_name() == AsciiLower(cl.helpTopic)) return Print(command->help("kfpbm"));
  Say(UnknownCommandText(cl.helpTopic, cl.app));
  return 2;
}

// A standard descriptor that kfpbm was started without (kfpbm >&-) is taken by /dev/null,
// opened the wrong way round, before anything else is opened: no file kfpbm opens can then
// become descriptor 0, 1 or 2 and take in what was meant for the closed stream, and every
// use of it fails as on a closed descriptor (EBADF).
void HoldClosedStandardDescriptors() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    // Anything but EBADF means the descriptor exists, and it is left alone.
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int held = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    // open answers the lowest free descriptor, and the loop goes upward, so `held` is normally
    // `fd` already and must stay open: with 0 open and 1 closed, open gives 1. Should it be
    // another number, it is moved into place and the spare closed. If open fails, the descriptor
    // stays closed.
    if (held >= 0 && held != fd) {
      dup2(held, fd);
      close(held);
    }
  }
}

int Main(int argc, char** argv) {
  // Process-wide state, read or set while this is the only thread.
  HoldClosedStandardDescriptors();
  ReadFileCreationMask();
  TakeWriteFailuresAsErrors();
  CommandLine cl;
  // CLI11 takes "-0" for a negative number, a positional argument; kfpbm has no numeric
  // positional, so before any "--" it is the short form of --null, as in xargs -0.
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::string& arg : args) {
    // What follows "--" is a file name even when it looks like an option, so `kfpbm convert -- -0`
    // still converts a file called -0.
    if (arg == "--") break;
    if (arg == "-0") arg = "--null";
  }
  std::reverse(args.begin(), args.end());  // CLI11 takes the vector from its back
  try {
    cl.app.parse(args);
  } catch (const CLI::CallForHelp&) {
    return Print(cl.app.help());  // of the command given, if any
  } catch (const CLI::CallForAllHelp&) {
    return Print(cl.app.help("", CLI::AppFormatMode::All));
  } catch (const CLI::CallForVersion& e) {
    // The exception carries the version text as its message, without the line end that is added
    // here.
    return Print(std::string(e.what()) + "\n");
  } catch (const CLI::ParseError& e) {
    // The help and version exceptions above derive from ParseError too. This handler has to come
    // last, or --help would be reported as a usage error with status 2.
    Say(UsageText(e, cl.app, cl.Parsed()));
    return 2;
  }
  // Run has no branch for `help` and would return 2 without a word.
  if (cl.help->parsed()) return Help(cl);
  return Run(cl);
}

}  // namespace
}  // namespace kfpbm

int main(int argc, char** argv) {
  // Run turns its own exceptions into a message and a status; this catches those thrown outside
  // it, such as while the command line is being built or a help text printed. Uncaught, they would
  // end the program through std::terminate and not with status 1.
  try {
    return kfpbm::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kfpbm: %s\n", e.what());
    return 1;
  }
}
