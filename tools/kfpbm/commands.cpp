// convert, check, info and dump: each file through the module, and what is said of it.
#include "kfpbm/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kfpbm/archive.h"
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
#include "kfpbm/verify.h"
#include "pbm/netpbm.h"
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

// Runs work(t) for every input `next` hands out, on up to `jobs` threads (no more than
// `known` when the number of inputs is known). Threads the system will not start (out of
// memory for their stacks, or over the process limit) are done without: the work goes
// on, on the calling thread too, with a note unless `quiet`. An exception that leaves
// work(t) (out of memory even for its message) is thrown again once every thread has
// ended. Each thread has a State of its own, which next(&t, state) and work(t, state) are
// given for every input the thread takes (what it keeps from one to the next).
struct NoState {};
template <typename Item, typename State = NoState, typename Next, typename Work>
void ForEach(size_t known, unsigned jobs, bool quiet, Next next, Work work) {
  unsigned threads = static_cast<unsigned>(std::min<size_t>(known, std::max(1u, jobs)));
  if (threads <= 1) {
    State state;
    for (Item t; next(&t, state);) work(t, state);
    return;
  }
  std::mutex thrownMutex;
  std::exception_ptr thrown;
  auto worker = [&] {
    State state;
    for (;;) {
      try {
        Item t;
        if (!next(&t, state)) return;
        work(t, state);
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

void RefuseStandardInputTwice(const std::vector<BatchItem>& items) {
  if (std::count_if(items.begin(), items.end(), [](const BatchItem& item) { return item.path == "-"; }) > 1)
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
  const OutputKindInfo& to = InfoOf(job.to);
  if (named && *named != to.kind)
    throw UsageError(fmt::format("--to {} writes {}, but -o {} names a {} file: name it {}, or leave out --to",
                                 to.to, to.title, shown, InfoOf(*named).fileTitle, JoinedWithOr(to.extensions)));
}

// Refuses what cannot be done before any file is touched, finds the inputs, makes the
// output folders and names the outputs.
Batch PrepareOutputs(const ConvertJob& job, const WalkRules& rules) {
  Batch batch;
  batch.items = FindInputs(job.inputs, job.recursive, &batch.unreadable, rules);
  const std::vector<BatchItem>& items = batch.items;
  const std::string& outPath = job.outPath;
  const std::string& outDir = job.outDir;
  if (outPath == "-" && items.size() != 1)
    throw UsageError("-o - writes one picture to standard output: give one input, or -d DIR "
                     "for several");
  if (!outPath.empty() && items.size() != 1)
    throw UsageError("-o names one output file; use -d DIR for several inputs");
  // Raw PNM images one after another are one stream; PNG files are not.
  if (outPath == "-" && job.allImages && !InfoOf(job.to).imagesInOneStream)
    throw UsageError("-o - with --all-images would run several PNG files together: give "
                     "--to pnm for one stream of PNM images, or -d DIR");
  if (!outPath.empty() && outPath != "-") RefuseOutputPath(job);
  RefuseStandardInputTwice(items);
  if (!job.checkOnly && outPath.empty()) {
    for (const BatchItem& item : items)
      if (outDir.empty() && HasNoNameToWriteBeside(item.path))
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
    batch.names = NameOutputs(items, outDir, rules.threads);
  }
  return batch;
}

// One input as a job thread takes it: the batch's item and name, or a list's own.
struct Taken {
  size_t index = 0;                  // in the order the inputs are taken, from 0
  const BatchItem* item = nullptr;
  const OutputName* name = nullptr;  // an empty one when outputs are not named after inputs
  std::string clashPath;             // the input that name->clashWith stands for
  BatchItem listItem;                // a list's name, as read
  OutputName listName;
};

const OutputName kNoName;

// What a list's names become: -r walks a name that is a folder; under -d a relative name
// keeps its folders (a/b.pgm is written as DIR/a/b.png), one with .. or an absolute one
// goes into DIR by its name alone.
struct ListRules {
  bool recursive = false;
  bool named = false;     // outputs are named after their inputs
  std::string outDir;
};

// A run of neighbouring inputs of a batch that one job thread takes in turn.
struct Stretch {
  size_t at = 0, end = 0;  // in the chosen inputs
};

// The inputs of a batch, handed out one at a time to the job threads (thread-safe), in
// the shard that --shard takes. From the command line they are all found, and their
// outputs named, first (so that every clash is seen whatever the shard); from a list they
// are read as they are taken, so that memory does not grow with the list, and each
// output is named on its own.
class InputQueue {
 public:
  InputQueue(const Batch& batch, const Shard& shard) : batch_(&batch) {
    chosen_.reserve(batch.items.size());
    for (size_t i = 0; i < batch.items.size(); ++i) {
      const BatchItem& item = batch.items[i];
      // A name below a -r folder is hashed as a path relative to that folder (SUBDIR/NAME),
      // so that machines that mount the tree in different places split it alike.
      if (shard.n <= 1) {
        chosen_.push_back(i);
        continue;
      }
      uint64_t hash = kFnvOffsetBasis;
      if (item.shardHash) {
        hash = *item.shardHash;
      } else if (!item.found) {
        hash = Fnv1a64(item.path);
      } else {
        if (!item.subdir.empty()) hash = Fnv1a64("/", Fnv1a64(item.subdir));
        size_t slash = item.path.rfind('/');
        hash = Fnv1a64(std::string_view(item.path).substr(slash == std::string::npos ? 0 : slash + 1), hash);
      }
      if (shard.TakesHash(hash)) chosen_.push_back(i);
    }
  }
  InputQueue(NameList& list, const ListRules& rules, const Shard& shard)
      : list_(&list), rules_(rules), shard_(shard) {}

  // The number of inputs when known in advance (from the command line).
  size_t known() const { return list_ == nullptr ? chosen_.size() : std::numeric_limits<size_t>::max(); }
  const std::vector<size_t>& chosen() const { return chosen_; }
  // Names of the list that could not be taken, and folders below -r that could not be read.
  size_t unreadable() const { return unreadable_; }

  // With `stretch`, the job thread's own, inputs known in advance are taken a stretch of
  // neighbours at a time, the stretches shrinking as the batch runs out (each is half
  // of what is left, shared by `threads`): the threads then work in different folders,
  // where one folder names one file at a time, and the last inputs still go one by one
  // to whichever thread is free.
  bool Next(Taken* t, Stretch* stretch = nullptr, unsigned threads = 1) {
    if (list_ == nullptr) {
      // The inputs are known and stay as they are: a count hands them out, with no lock.
      size_t at;
      if (stretch == nullptr) {
        at = taken_.fetch_add(1, std::memory_order_relaxed);
      } else {
        if (stretch->at == stretch->end) {
          size_t n = chosen_.size();
          size_t left = n - std::min(n, taken_.load(std::memory_order_relaxed));
          size_t size = std::max<size_t>(1, left / (2 * std::max(1u, threads)));
          size_t from = taken_.fetch_add(size, std::memory_order_relaxed);
          if (from >= n) return false;
          *stretch = {from, std::min(n, from + size)};
        }
        at = stretch->at++;
      }
      if (at >= chosen_.size()) return false;
      size_t i = chosen_[at];
      t->index = at;
      t->item = &batch_->items[i];
      t->name = batch_->names.empty() ? &kNoName : &batch_->names[i];
      if (!t->name->naturalStem.empty()) t->clashPath = batch_->items[t->name->clashWith].path;
      return true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    BatchItem item;
    while (FromList(&item)) {
      if (!shard_.Takes(item.path)) continue;
      t->index = next_++;
      t->listItem = std::move(item);
      t->item = &t->listItem;
      t->listName = OutputName();
      t->name = &t->listName;
      if (rules_.named) {
        if (HasNoNameToWriteBeside(t->item->path) && rules_.outDir.empty())
          t->listName.error = fmt::format("{} has no name to write beside: give -d DIR",
                                          ShownInput(t->item->path));
        else
          t->listName = NameOutputs({*t->item}, rules_.outDir)[0];
      }
      return true;
    }
    return false;
  }

 private:
  // The next input from the list, a folder's files (with -r) one at a time.
  bool FromList(BatchItem* item) {
    namespace fs = std::filesystem;
    for (;;) {
      if (!pending_.empty()) {
        *item = std::move(pending_.front());
        pending_.pop_front();
        return true;
      }
      std::string name;
      NameList::Got got = list_->Next(&name);
      if (got == NameList::Got::kEnd) return false;
      if (got == NameList::Got::kError) {
        Say("kfpbm: " + list_->error());
        ++unreadable_;
        return false;
      }
      if (got == NameList::Got::kTooLong) {
        Say(fmt::format("kfpbm: the list's name {} is longer than {} bytes ({}...); skipped",
                        list_->number(), NameList::kMaxName, ShownName(name.substr(0, 40))));
        ++unreadable_;
        continue;
      }
      if (name == "-") {
        Say(fmt::format("kfpbm: the list's name {} is -: a list names files, and standard "
                        "input is none; skipped", list_->number()));
        ++unreadable_;
        continue;
      }
      fs::path line(name);
      fs::path kept;  // the folders a relative name keeps under -d
      bool keeps = !rules_.outDir.empty() && line.is_relative() &&
                   std::find(line.begin(), line.end(), "..") == line.end();
      std::error_code ec;
      if (rules_.recursive && fs::is_directory(line, ec)) {
        if (keeps) kept = line.lexically_normal();
        for (BatchItem& found : FindInputs({name}, true, &unreadable_, WalkRules{rules_.outDir})) {
          found.subdir = (kept / found.subdir).lexically_normal().string();
          if (found.subdir == ".") found.subdir.clear();
          pending_.push_back(std::move(found));
        }
        continue;
      }
      if (keeps) kept = line.lexically_normal().parent_path();
      item->path = name;
      item->subdir = kept.string();
      return true;
    }
  }

  std::mutex mutex_;
  const Batch* batch_ = nullptr;
  std::vector<size_t> chosen_;
  NameList* list_ = nullptr;
  ListRules rules_;
  Shard shard_;
  std::deque<BatchItem> pending_;
  std::atomic<size_t> taken_{0};  // of chosen_
  size_t next_ = 0;               // of the list's names
  size_t unreadable_ = 0;
};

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

// Why an input's output is not named after its stem alone: which other input clashed.
std::string RenameNotice(const Taken& t, const std::string& path) {
  const OutputName& name = *t.name;
  std::string other = ShownInput(t.clashPath);
  return name.numbered
             ? fmt::format("kfpbm: {}: written as {}, since {}, an earlier input, is named {} there",
                           ShownInput(t.item->path), ShownName(path), other,
                           ShownName(name.naturalStem))
             : fmt::format("kfpbm: {}: written as {}, since {} would also be named {} there",
                           ShownInput(t.item->path), ShownName(path), other,
                           ShownName(name.naturalStem));
}

// What a convert or check run shares among its job threads.
struct RunContext {
  const Module* module;
  DecodeOptions options;
  const ConvertJob* job;
  const InputFiles* inputFiles = nullptr;  // null for a list: its names are not kept
  bool quiet = false;
  unsigned pngThreads = 1;
  Progress* progress;
  Report* report = nullptr;
  std::atomic<bool> reportFailed{false};
  std::atomic<size_t> skipped{0};  // --skip-existing
  std::atomic<size_t> unreadable{0};  // files left unopened by the walk that cannot be read
};

// Where the picture of input t (its image number `image`, 0 when not counted) goes, once
// its type is known.
std::string OutputPathOf(const RunContext& run, const Taken& t, int image, const ImageFacts& facts) {
  const ConvertJob& job = *run.job;
  std::string path = job.outPath;
  if (path == "-") return path;
  if (path.empty()) {
    std::string ext = InfoOf(job.to).naturalExtension(facts);
    path = t.name->dir + "/" + t.name->stem + ext;
  }
  path = Numbered(path, image);
  if (job.outPath.empty() && !t.name->naturalStem.empty() && !run.quiet) Say(RenameNotice(t, path));
  if (SameFile(t.item->path, path))
    throw std::runtime_error(fmt::format("the output {} would replace the input", ShownName(path)));
  if (run.inputFiles != nullptr && run.inputFiles->Contains(path))
    throw std::runtime_error(fmt::format("the output {} would replace another input", ShownName(path)));
  return path;
}

// True when `path` ends in `ext`, whatever the case of its letters.
bool EndsWithNoCase(const std::string& path, const std::string& ext) {
  if (path.size() < ext.size()) return false;
  for (size_t i = 0; i < ext.size(); ++i) {
    char c = path[path.size() - ext.size() + i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != ext[i]) return false;
  }
  return true;
}

// What a job thread keeps from one input to the next: the folders of the last input and
// output it looked at (inputs come folder by folder), and memory.
struct JobScratch {
  Stretch stretch;  // of the inputs it takes in turn
  FolderStat inputs, outputs;
  std::string standing;   // the name of an output that stands
  ReportLine skippedLine;  // a skipped input's line: only its names, sizes and id change
};

// --skip-existing: true when an earlier run wrote input t's output and it may stand;
// `path` then names it, and `out` and `in` hold the status of it and of the input. Only
// the two are looked at (a stat each, relative to the folder of the last one the thread
// looked at), the input is never opened, and the name is made in `path`, whose memory the
// caller keeps from file to file. With --all-images the first
// image's output stands for the file, since a file's outputs are named last to first.
// With --to pnm the extension follows the image's type, which only its header says: any
// of the three may stand, the input's own extension tried first.
bool FindStanding(const RunContext& run, const Taken& t, JobScratch& scratch, struct stat& out,
                  struct stat& in) {
  std::string& path = scratch.standing;
  const ConvertJob& job = *run.job;
  const std::string& input = t.item->path;
  if (!job.skipExisting || job.checkOnly || job.outPath == "-" || input == "-") return false;
  int inputLooked = 0;  // 1 when `in` holds the input's status, -1 when it has none
  auto stands = [&] {
    if (scratch.outputs.Stat(path, &out) != 0) return false;
    if (inputLooked == 0) inputLooked = scratch.inputs.Stat(input, &in) == 0 ? 1 : -1;
    return inputLooked == 1 && UpToDate(out, in);
  };
  int image = job.allImages ? 1 : 0;
  if (!job.outPath.empty()) {
    path = Numbered(job.outPath, image);
    return stands();
  }
  if (!t.name->error.empty()) return false;
  const std::vector<std::string>& extensions = InfoOf(job.to).naturalExtensions;
  size_t first = 0;
  while (first + 1 < extensions.size() && !EndsWithNoCase(input, extensions[first])) ++first;
  if (!EndsWithNoCase(input, extensions[first])) first = 0;
  for (size_t n = 0; n < extensions.size(); ++n) {
    const std::string& ext = extensions[(first + n) % extensions.size()];
    path.assign(t.name->dir);
    path += '/';
    path += t.name->stem;
    if (image != 0) path += "-1";  // as Numbered names image 1
    path += ext;
    if (stands()) return true;
    if (inputLooked == -1) return false;
  }
  return false;
}

// False when the line could not be written.
bool WriteReport(RunContext& run, const ReportLine& line) {
  if (run.report == nullptr) return true;
  std::string error = run.report->Write(line);
  // Said once; the run fails, since its report is not whole.
  if (!error.empty() && !run.reportFailed.exchange(true)) Say("kfpbm: " + error);
  return error.empty();
}

// What comes of input t before it is converted.
enum class Before { kConvert, kSkipped, kNoInput };

// Skips input t when its output may stand (--skip-existing), saying so in the report;
// else opens an input the walk left unopened, which may prove to be no Netpbm file.
Before BeforeConverting(RunContext& run, const Taken& t, JobScratch& scratch) {
  struct stat out {}, in {};
  if (FindStanding(run, t, scratch, out, in)) {
    run.skipped++;
    if (run.report != nullptr) {
      ReportLine& line = scratch.skippedLine;
      line.input.assign(t.item->path);
      line.status.assign("skipped");
      line.outputs.resize(1);
      line.outputs[0].assign(scratch.standing);
      line.bytesIn = S_ISREG(in.st_mode) ? static_cast<uint64_t>(in.st_size) : 0;
      line.bytesOut = static_cast<uint64_t>(out.st_size);
      line.outputId.clear();
      AppendFileIdText(out, line.outputId);
      WriteReport(run, line);
    }
    return Before::kSkipped;
  }
  // A file to convert: the folders held for the skips are let go, so that a thread holds
  // no more descriptors while it converts than without them.
  scratch.inputs.Release();
  scratch.outputs.Release();
  if (!t.item->opened) {
    FileKind kind = KindOfFile(t.item->path);
    if (kind == FileKind::kUnreadable) run.unreadable++;
    if (kind != FileKind::kNetpbm && kind != FileKind::kPam) return Before::kNoInput;
  }
  return Before::kConvert;
}

// A converted line that could not be written: its outputs are not named, and the file
// fails without a message of its own (the report's failure is said once).
struct ReportUnwritten {};

// Converts (or checks) input t and says what happened; false when it failed.
bool ConvertOne(RunContext& run, const Taken& t) {
  const ConvertJob& job = *run.job;
  const std::string& in = t.item->path;
  auto started = std::chrono::steady_clock::now();
  ReportLine line;
  line.input = in;
  FilePlan plan;
  plan.allImages = job.allImages;
  plan.strict = job.strict;
  plan.moreImages = job.checkOnly ? "checks" : "converts";
  // --to decides the kind of -o's file when given, and always that of standard output.
  std::optional<OutputKind> kind;
  if (job.outPath == "-" || (!job.outPath.empty() && job.toGiven))
    kind = job.to;
  // The outputs of a file appear together once it has succeeded, or not at all.
  OutputSet outputs;
  std::mutex lineMutex;  // the sink and the notices may come from the compressor's threads
  std::string lastOutput;  // the image's output, for --verify's messages
  FileDigest fileDigest;
  if (!job.checkOnly)
    plan.sinkFor = [&](int image) -> std::unique_ptr<LineSink> {
      std::unique_ptr<LineSink> sink = MakeFileSink(
          [&, image](const ImageFacts& facts) {
            std::string path = OutputPathOf(run, t, image, facts);
            std::lock_guard<std::mutex> lock(lineMutex);
            line.outputs.push_back(path);
            lastOutput = path;
            return path;
          },
          job.pngLevel, run.pngThreads, kind, &outputs, !job.noSync, job.pngFast);
      if (!job.verify) return sink;
      return MakeVerifiedSink(std::move(sink), outputs, lastOutput, fileDigest);
    };
  // Each warning and failure is said as it arises: a file of a million images keeps none,
  // but for the report's first few.
  constexpr size_t kReportedWarnings = 100;
  plan.notice = [&](const Notice& n) {
    if (n.failure || !run.quiet) Say(NoticeLine(in, n));
    if (run.report == nullptr) return;
    std::lock_guard<std::mutex> lock(lineMutex);
    std::string text = n.image == 0 ? n.text : fmt::format("image {}: {}", n.image, n.text);
    if (n.failure && line.error.empty()) line.error = text;
    else if (!n.failure && line.warnings.size() < kReportedWarnings) line.warnings.push_back(text);
  };
  FileOutcome out;
  std::atomic<uint64_t> bytesRead{0};
  // The converted line is written before the outputs take their names (in the set's
  // announce), so that a kill at any moment leaves no output named without its line; a
  // line whose outputs never got their names is told by the next run's (see README).
  bool claimed = false;
  auto claim = [&] {
    if (run.report == nullptr) return;
    std::lock_guard<std::mutex> lock(lineMutex);
    line.status = "converted";
    if (line.outputs.size() == 1 && line.outputs[0] == "-") line.outputs = {"standard output"};
    line.bytesIn = bytesRead.load();
    line.bytesOut = outputs.Bytes();
    line.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (job.verify) line.digest = fileDigest.Text();
    line.outputId = outputs.FirstId();
    if (!line.outputId.empty()) line.replaces = outputs.FirstIdUnderFinalName();
    if (!WriteReport(run, line)) throw ReportUnwritten{};
    claimed = true;
  };
  try {
    std::unique_ptr<Input> input = Input::Open(in, run.report != nullptr ? &bytesRead : &run.progress->bytesDone);
    // An input that opens but whose output folder cannot be used fails without being read.
    if (!t.name->error.empty()) throw std::runtime_error(t.name->error);
    out = RunFile(*run.module, *input, run.options, plan);
    if (!out.failed && !job.checkOnly) outputs.Publish(claim);
  } catch (const ReportUnwritten&) {
    out.failed = true;
  } catch (const std::bad_alloc&) {
    out.failed = true;
    plan.notice({0, true, "out of memory"});
  } catch (const std::exception& e) {
    out.failed = true;
    plan.notice({0, true, e.what()});
  }
  if (run.report != nullptr) {
    run.progress->bytesDone += bytesRead.load();
    // A converted line stands alone; one whose naming then failed is followed by the
    // failed line, with no outputs, that a file which failed earlier gets.
    if (!claimed || out.failed) {
      line.status = out.failed ? "failed" : "checked";
      line.outputs.clear();
      line.bytesIn = bytesRead.load();
      line.bytesOut = 0;
      line.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      line.digest.clear();
      line.outputId.clear();
      line.replaces.reset();
      if (out.failed && line.error.empty()) line.error = "failed";
      WriteReport(run, line);
    }
  }
  return !out.failed;
}

// After a batch: on a terminal a summary, elsewhere how many files failed, if any.
// Inputs skipped by --skip-existing are counted apart from those converted.
void SayBatchEnd(const ConvertJob& job, size_t files, const Progress& progress, size_t failures,
                 size_t skipped) {
  if (isatty(STDERR_FILENO) == 1) {
    Say(fmt::format("kfpbm: {} {}, {}{} failed, {} in {:.1f} s", files - failures - skipped,
                    job.checkOnly ? "checked" : "converted",
                    skipped == 0 ? "" : fmt::format("{} skipped (up to date), ", skipped), failures,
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
  if (!pbm::IsBilevel(static_cast<uint32_t>(f.type))) line += fmt::format(", maxval {}", f.maxval);
  return line + "\n";
}

// The bits a pixel takes in the file: every sample as wide as its maximum value needs (1
// bit for PBM), three samples for PPM. What the filter delivers may be narrower (16-bit
// samples come as 8) or wider (a maximum value of 100, 7 bits, comes as 8).
uint32_t FileBitsPerPixel(const ImageFacts& f) {
  if (pbm::IsBilevel(static_cast<uint32_t>(f.type))) return 1;
  uint32_t bits = std::max(1u, static_cast<uint32_t>(std::bit_width(f.maxval)));
  return pbm::IsRgb(static_cast<uint32_t>(f.type)) ? 3 * bits : bits;
}

std::string FileDepth(const ImageFacts& f) {
  uint32_t bits = FileBitsPerPixel(f);
  std::string text = fmt::format("{} bit{} per pixel", bits, bits == 1 ? "" : "s");
  if (pbm::IsRgb(static_cast<uint32_t>(f.type))) text += fmt::format(" (3 samples of {} bits)", bits / 3);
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
  } else {
    JsonName name = JsonNameOf(path);
    j["file"] = name.text;
    if (!name.bytes.empty()) j["file_bytes"] = name.bytes;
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

  explicit InOrder(bool json) : json_(json) {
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
    done_.insert(file);
    for (;;) {
      Flush(turn_);
      if (done_.erase(turn_) == 0) break;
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
    auto it = held_.find(file);
    if (it == held_.end()) return;
    for (const Piece& piece : it->second.pieces) Write(piece);
    held_.erase(it);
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
  // Only the files being described, and those done before their turn, are held: a list
  // of any length keeps no more than the job threads' files.
  std::map<size_t, Held> held_;
  std::set<size_t> done_;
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
              bool quiet, const Taken& t, InOrder& out) {
  const std::string& in = t.item->path;
  size_t i = t.index;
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

namespace {
// The list --files-from names, and what may not go with it.
std::unique_ptr<NameList> OpenList(const Settings& s, const std::vector<std::string>& inputs,
                                   const char* command) {
  if (s.filesFrom.empty()) {
    if (s.nulSeparated) throw UsageError("-0 says how the names of --files-from end: give --files-from FILE");
    if (inputs.empty())
      throw UsageError(fmt::format("{} needs an input: a Netpbm file, or - for standard input",
                                   command));
    return nullptr;
  }
  if (!inputs.empty())
    throw UsageError("give the inputs either as arguments or in --files-from, not both");
  return std::make_unique<NameList>(s.filesFrom, s.nulSeparated ? '\0' : '\n');
}

Shard ShardOf(const Settings& s) { return s.shard.empty() ? Shard() : ParseShard(s.shard); }

// With --shard over one -r folder, the walk opens only the shard's files (and those that
// share a folder and stem with one of them, whose outputs' names they could change). It
// lists folders on as many threads as the batch has jobs; they have all ended before the
// batch's own threads (and the signal watcher of convert) start.
WalkRules ShardWalk(const Settings& s, const Shard& shard, const std::string& outDir) {
  WalkRules rules;
  rules.outDir = outDir;
  rules.threads = std::max(1u, s.jobs);
  if (shard.n > 1) rules.shard = &shard;
  return rules;
}

// Says that a batch holds no Netpbm file, or that a shard takes none (no failure: a
// shard may hold nothing of a small tree); the exit status.
int NothingFound(const Settings& s, const Shard& shard, const std::vector<std::string>& inputs,
                 size_t unreadable) {
  if (shard.n > 1) {
    if (!s.quiet)
      Say(fmt::format("kfpbm: note: shard {}/{} takes no Netpbm file below {}", shard.k, shard.n,
                      ShownList(inputs)));
    return unreadable > 0 ? 1 : 0;
  }
  Say(fmt::format("kfpbm: found no Netpbm file below {}", ShownList(inputs)));
  return 1;
}
}  // namespace

int Convert(const Settings& s, const ConvertJob& job) {
  Shard shard = ShardOf(s);
  std::unique_ptr<NameList> list = OpenList(s, job.inputs, job.checkOnly ? "check" : "convert");
  if (list != nullptr && !job.outPath.empty())
    throw UsageError("-o names one output file; with --files-from use -d DIR, or none");
  if (job.verify && (job.checkOnly || job.outPath == "-" || job.to != OutputKind::kPng ||
                     (!job.outPath.empty() && !job.toGiven && KindOfPath(job.outPath) != OutputKind::kPng)))
    throw UsageError("--verify reads PNG outputs back: it does not go with --to pnm, a PNM "
                     "-o file or -o -");
  if (job.skipExisting && job.outPath == "-")
    throw UsageError("--skip-existing keeps outputs that exist; standard output is none");
  Batch batch;
  std::optional<InputQueue> queue;
  if (list == nullptr) {
    WalkRules rules = ShardWalk(s, shard, job.outDir);
    // A rerun decides on a file by its output's status and its own before opening it.
    rules.leaveUnopened = job.skipExisting && !job.checkOnly && job.outPath.empty();
    batch = PrepareOutputs(job, rules);
    if (batch.items.empty()) return NothingFound(s, shard, job.inputs, batch.unreadable);
    batch.inputFiles = std::make_unique<InputFiles>(batch.items);
    queue.emplace(batch, shard);
  } else {
    if (!job.checkOnly && !job.outDir.empty()) {
      std::error_code ec;
      if (std::filesystem::exists(job.outDir, ec) && !std::filesystem::is_directory(job.outDir, ec))
        throw UsageError(fmt::format("{} is a file: -d names the folder for the outputs",
                                     ShownName(job.outDir)));
      std::filesystem::create_directories(job.outDir, ec);
      if (ec) throw std::runtime_error(fmt::format("cannot make the folder {}: {}", job.outDir, SystemText(ec.value())));
    }
    queue.emplace(*list, ListRules{job.recursive, !job.checkOnly, job.outDir}, shard);
  }
  batch.quiet = s.quiet;
  std::unique_ptr<Report> report;
  // A convert run gathers the lines that precede no naming and writes them on an interrupt
  // too; a check run, which has no watcher for the signals, writes each as it comes.
  if (!job.reportPath.empty()) report = std::make_unique<Report>(job.reportPath, !job.checkOnly);
  Module module(s.modulePath);
  SetUpHost(s);
  std::optional<SignalWatch> watch;
  if (!job.checkOnly)
    watch.emplace([&report] {
      if (report != nullptr) report->Flush();
    });
  // A list's length is not known ahead, so it has no bar to fill. The sizes are looked at
  // only for a bar that is drawn.
  bool bar = !s.noProgress && !s.quiet && list == nullptr;
  uint64_t totalBytes = 0;
  if (bar && isatty(STDERR_FILENO) == 1)
    for (size_t i : queue->chosen()) totalBytes += SizeOf(batch.items[i].path);
  Progress progress(bar, queue->known(), totalBytes);
  RunContext run;
  run.module = &module;
  run.options = OptionsOf(s);
  run.job = &job;
  run.inputFiles = batch.inputFiles.get();
  run.quiet = s.quiet;
  run.progress = &progress;
  run.report = report.get();
  std::atomic<size_t> failures{0}, files{0};
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  size_t atOnce = std::max<size_t>(1, std::min<size_t>(queue->known(), std::max(1u, s.jobs)));
  run.pngThreads = job.pngThreads != 0 ? job.pngThreads
                                       : static_cast<unsigned>(std::max<size_t>(1, cores / atOnce));
  unsigned threads = static_cast<unsigned>(atOnce);
  ForEach<Taken, JobScratch>(queue->known(), s.jobs, s.quiet,
                 [&](Taken* t, JobScratch& scratch) { return queue->Next(t, &scratch.stretch, threads); },
                 [&](const Taken& t, JobScratch& scratch) {
                   Before before = BeforeConverting(run, t, scratch);
                   if (before == Before::kConvert && !ConvertOne(run, t)) failures++;
                   if (before != Before::kNoInput) files++;
                   progress.filesDone++;
                 });
  if (report != nullptr) {
    std::string error = report->Flush();
    if (!error.empty() && !run.reportFailed.exchange(true)) Say("kfpbm: " + error);
  }
  // Every file the walk left unopened may have proved to be no Netpbm file.
  if (files == 0 && list == nullptr) return NothingFound(s, shard, job.inputs, batch.unreadable + run.unreadable);
  if (!s.quiet && (files > 1 || list != nullptr)) SayBatchEnd(job, files, progress, failures, run.skipped);
  return failures > 0 || batch.unreadable > 0 || queue->unreadable() > 0 || run.unreadable > 0 ||
                 run.reportFailed
             ? 1
             : 0;
}

int Info(const Settings& s, const InfoJob& given) {
  InfoJob job = given;
  Shard shard = ShardOf(s);
  std::unique_ptr<NameList> list = OpenList(s, given.inputs, "info");
  Batch batch;
  std::optional<InputQueue> queue;
  if (list == nullptr) {
    batch.items = FindInputs(given.inputs, given.recursive, &batch.unreadable, ShardWalk(s, shard, ""));
    if (batch.items.empty()) {
      if (given.json && shard.n > 1) std::fputs("[\n]\n", stdout);
      return NothingFound(s, shard, given.inputs, batch.unreadable);
    }
    RefuseStandardInputTwice(batch.items);
    queue.emplace(batch, shard);
  } else {
    queue.emplace(*list, ListRules{given.recursive, false, ""}, shard);
  }
  Module module(s.modulePath);
  SetUpHost(s);
  DecodeOptions options = OptionsOf(s);
  std::atomic<size_t> failures{0};
  {
    InOrder out(job.json);
    ForEach<Taken>(queue->known(), s.jobs, s.quiet, [&](Taken* t, NoState&) { return queue->Next(t); },
                   [&](const Taken& t, NoState&) {
                     try {
                       if (Describe(module, options, job, s.quiet, t, out)) failures++;
                     } catch (...) {
                       // Out of memory even for the message: the turn still passes on, so
                       // that no other file waits for this one, and ForEach says what
                       // happened at the end.
                       failures++;
                       out.Done(t.index);
                       throw;
                     }
                   });
  }
  if (std::string e = StandardOutputError(); !e.empty()) {
    Say("kfpbm: " + e);
    return 1;
  }
  return failures > 0 || batch.unreadable > 0 || queue->unreadable() > 0 ? 1 : 0;
}

// ------------------------------------------------------------------ dump
namespace {
// Dumps one input; "" when it decoded, else why not.
std::string DumpOne(const Module& module, const Settings& s, const std::string& in) {
  try {
    std::unique_ptr<Input> input = Input::Open(in);
    std::unique_ptr<LineSink> sink = MakeHexSink(stdout);
    DecodeResult r = Decode(module, *input, OptionsOf(s), sink.get());
    return FailureText(r);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  }
}
}  // namespace

int Dump(const Settings& s, const std::string& in) {
  std::unique_ptr<NameList> list = OpenList(s, in.empty() ? std::vector<std::string>{} : std::vector<std::string>{in}, "dump");
  Module module(s.modulePath);
  SetUpHost(s);
  size_t failures = 0;
  auto one = [&](const std::string& path) {
    std::string error = DumpOne(module, s, path);
    if (!error.empty()) {
      Say(fmt::format("kfpbm: {}: {}", ShownInput(path), error));
      ++failures;
    }
  };
  if (list == nullptr) {
    // A standard output that cannot take the dump is what went wrong, not the file.
    std::string error = DumpOne(module, s, in);
    if (std::string e = StandardOutputError(); !e.empty()) {
      Say("kfpbm: " + e);
      return 1;
    }
    if (error.empty()) return 0;
    Say(fmt::format("kfpbm: {}: {}", ShownInput(in), error));
    return 1;
  } else {
    // The list's names one after another, in its order; a shard takes its part.
    InputQueue queue(*list, ListRules{}, ShardOf(s));
    for (Taken t; queue.Next(&t);) one(t.item->path);
    failures += queue.unreadable();
  }
  if (std::string e = StandardOutputError(); !e.empty()) {
    Say("kfpbm: " + e);
    return 1;
  }
  return failures == 0 ? 0 : 1;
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
