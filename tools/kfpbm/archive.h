// What a batch over a whole archive needs beyond the walk: names read from a list as the
// batch takes them, the stable hash that splits inputs among machines, the test that an
// existing output may stand, and the report of one JSON line per input.
#ifndef KFPBM_ARCHIVE_H
#define KFPBM_ARCHIVE_H

#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kfpbm {

// The names of a list file ("-": standard input), one per line or separated by NUL bytes,
// read a block at a time as they are asked for: memory stays the same whatever the
// length of the list. Empty names are skipped. Not thread-safe; its user locks.
class NameList {
 public:
  // The longest name taken; a longer one is skipped to its separator and said (no file
  // name on Linux is longer: PATH_MAX counts the final NUL).
  static constexpr size_t kMaxName = 4095;
  enum class Got { kName, kEnd, kTooLong, kError };

  // Throws std::runtime_error when the list cannot be opened.
  NameList(const std::string& path, char separator);
  ~NameList();
  NameList(const NameList&) = delete;
  NameList& operator=(const NameList&) = delete;

  // The next name in `name`. kTooLong: a name beyond kMaxName was skipped (`name` holds
  // its first kMaxName bytes); kError: the list could not be read (error() says why),
  // and nothing more comes.
  Got Next(std::string* name);
  const std::string& error() const { return error_; }
  // The number of the name last returned, counting from 1 (for messages).
  uint64_t number() const { return number_; }

 private:
  bool Fill();  // false at the end of the data or on an error

  int fd_ = -1;
  bool own_ = false;
  char separator_;
  std::vector<char> buffer_;
  size_t at_ = 0, end_ = 0;
  bool ended_ = false;
  uint64_t number_ = 0;
  std::string error_;
};

// FNV-1a, 64 bits, of the bytes: offset basis 14695981039346656037, prime 1099511628211.
// The shard hash; it must never change, or machines of two versions would split one tree
// differently. `from` continues a hash: Fnv1a64(b, Fnv1a64(a)) is the hash of a then b,
// so that a walk hashes a folder's path once for all its files.
constexpr uint64_t kFnvOffsetBasis = 14695981039346656037ull;
uint64_t Fnv1a64(std::string_view bytes, uint64_t from = kFnvOffsetBasis);

// --shard K/N: shard K (from 1) of N takes a name whose Fnv1a64 modulo N is K - 1.
struct Shard {
  uint64_t k = 1, n = 1;
  bool Takes(std::string_view key) const { return TakesHash(Fnv1a64(key)); }
  bool TakesHash(uint64_t hash) const { return n <= 1 || hash % n == k - 1; }
};
// "K/N" with 1 <= K <= N; throws std::invalid_argument for anything else.
Shard ParseShard(const std::string& text);

// True when `output` may stand for `input` in a rerun: it is a regular file (a symbolic
// link is followed), not empty, not the input itself, and modified no earlier than the
// input. Outputs are
// named only once complete (and synced, unless --no-sync), so one that has its name is
// whole. Standard input is never up to date.
bool UpToDate(const std::string& output, const std::string& input);
// The same rule on the two files' status (as stat gives it), for a caller that has them.
bool UpToDate(const struct stat& output, const struct stat& input);

// stat(2) of files that come folder by folder, asked relative to the folder of the file
// asked last, which is held open (O_PATH) until a file of another folder is asked: the
// kernel then looks up one name for each file, not each folder of its path again. The
// answer is stat's of the whole path, a symbolic link followed; a folder that cannot be
// opened is left to stat. One for each thread.
class FolderStat {
 public:
  FolderStat() = default;
  ~FolderStat();
  FolderStat(const FolderStat&) = delete;
  FolderStat& operator=(const FolderStat&) = delete;
  // As stat(path.c_str(), st): 0, or -1 with errno set.
  int Stat(const std::string& path, struct stat* st);
  // Lets the folder go (a job thread that goes on to convert a file holds no more
  // descriptors than it did without this); the next Stat opens one again.
  void Release();

 private:
  std::string folder_;  // the folder held, or tried
  bool tried_ = false;  // folder_ says which folder fd_ is (-1: it could not be opened)
  int fd_ = -1;
};

// One input's line of the report.
struct ReportLine {
  std::string input;
  std::vector<std::string> outputs;  // as published, one per image
  std::string status;                // converted, checked, skipped or failed
  std::vector<std::string> warnings;
  std::string error;                 // why it failed
  uint64_t bytesIn = 0, bytesOut = 0;
  double seconds = 0;
  std::string digest;                // with --verify: the lines' digest, hexadecimal
  // The first output's FileIdText: of the file about to take its name (converted), or of
  // the one that stood (skipped); "" for none.
  std::string outputId;
  // Converted: the FileIdText of what held that name as the line was written, "" for
  // nothing (null in the line); absent elsewhere.
  std::optional<std::string> replaces;
};

// The line as JSON, without its line end. Names that are not UTF-8 are written as
// messages show them, with their exact bytes in hexadecimal beside (input_bytes,
// outputs_bytes), as info --json writes them.
std::string ReportJson(const ReportLine& line);
// The same text appended to `out`. A line whose strings JSON writes as they are is
// written directly (no tree, nothing allocated once `out` has grown to a line's size);
// ReportJsonOfTree builds the JSON tree and dumps it, for any line, with the same bytes.
void AppendReportJson(const ReportLine& line, std::string& out);
std::string ReportJsonOfTree(const ReportLine& line);

// --report FILE: lines appended, so that a run killed at any moment leaves whole lines,
// and reruns of one job gather in one file. A file that does not end in a line end (a kill
// cut its last write) is given one first.
//
// A converted line reaches the kernel (its write returned) before Write returns, since its
// outputs take their names next. With `gather`, every other line (skipped, checked,
// failed), which precedes no naming, is gathered in a buffer of kGathered bytes instead,
// written in one write when the next line would not fit, together with a converted line
// ahead of it, and by Flush: the file keeps the order in which the lines were written,
// and what a kill loses is a tail of lines that named nothing, which a rerun writes again.
// Without `gather` every line is written as it comes, in one write.
class Report {
 public:
  static constexpr size_t kGathered = 64 * 1024;
  // Throws std::runtime_error when the file cannot be opened.
  explicit Report(const std::string& path, bool gather = false);
  ~Report();  // writes what is gathered; Flush first to learn whether it was written
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;
  // Thread-safe. "" when written (or gathered), else why not: the line, or gathered lines
  // written with it, could not be written.
  std::string Write(const ReportLine& line);
  // Writes the gathered lines. Thread-safe; "" when written, else why not.
  std::string Flush();

 private:
  std::string WriteLocked(const char* data, size_t size);
  std::string FlushLocked();

  std::string path_;
  int fd_ = -1;
  bool gather_ = false;
  std::mutex mutex_;
  std::string gathered_;  // capacity kGathered, whole lines
};

}  // namespace kfpbm

#endif
