// The commands of kfpbm, as the command line (main.cpp) hands them over: the settings
// every command shares, and one record for each command's own job.
#ifndef KFPBM_COMMANDS_H
#define KFPBM_COMMANDS_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "kfpbm/output.h"

namespace kfpbm {

constexpr uint32_t kDefaultBufferKiB = 256;

// Options of every command.
struct Settings {
  std::string format = "auto";
  std::string modulePath;
  uint32_t bufferKiB = kDefaultBufferKiB;
  uint32_t yieldEvery = 0;
  bool verifyResume = false;
  unsigned jobs = 0;
  bool noProgress = false;
  bool quiet = false;     // nothing but errors on standard error
  std::string maxMemory;  // empty: the input's size rule
  std::string filesFrom;  // --files-from: the list of inputs ("-": standard input)
  bool nulSeparated = false;  // -0: the list's names end with NUL, not a line end
  std::string shard;      // --shard K/N; "" for every input
};

// A command line that cannot be carried out as given; exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What convert (or check, which writes nothing) is asked to do.
struct ConvertJob {
  std::vector<std::string> inputs;
  std::string outPath;     // -o: the one output file
  std::string outDir;      // -d: the folder for the outputs; "" beside each input
  OutputKind to = OutputKind::kPng;  // --to
  bool toGiven = false;    // --to was given: it decides the kind of -o's file
  int pngLevel = 6;
  bool pngFast = false;     // --png-engine fast: ISA-L rather than zlib
  unsigned pngThreads = 0;  // --threads; 0: the cores, shared among the files done at once
  bool checkOnly = false;
  bool allImages = false;  // every image of a file, as NAME-1, NAME-2 ...
  bool strict = false;     // warnings fail the file
  bool recursive = false;  // -r: a folder stands for the Netpbm files below it
  bool noSync = false;     // --no-sync: outputs left to the cache, not synced at their rename
  bool skipExisting = false;  // --skip-existing: an up-to-date output is kept, its input skipped
  std::string reportPath;     // --report: one JSON line per input
  bool verify = false;        // --verify: each PNG read back and its pixels compared
};

struct InfoJob {
  std::vector<std::string> inputs;
  bool json = false;
  bool longForm = false;   // the block of facts rather than one line
  bool allImages = false;  // every image of a file, decoded to find the next
  bool recursive = false;  // -r: a folder stands for the Netpbm files below it
};

int Convert(const Settings& s, const ConvertJob& job);
int Info(const Settings& s, const InfoJob& job);
int Dump(const Settings& s, const std::string& in);  // "" with a list: each of its names
// kfpbm's version and the module's, for --version.
std::string VersionText(const std::string& modulePath);

}  // namespace kfpbm

#endif
