// The files of a batch and the names of their outputs. With -r a folder stands for every
// Netpbm file below it, found by its magic number rather than its name. Outputs are named
// NAME.png (or NAME.pbm/.pgm/.ppm) after their input, in the -d folder (mirroring the tree
// below a -r folder) or beside the input. Two outputs are the same when their folders are
// the same folder (device and inode, however they are spelt) and their names are equal;
// then each of the inputs concerned is named by its whole file name (same.pgm.png and
// same.ppm.png), and should that still clash, the later ones get -2, -3 ... in the order
// of the inputs (x.pgm-2.png). So no output of a run replaces another.
#ifndef KFPBM_BATCH_H
#define KFPBM_BATCH_H

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kfpbm/archive.h"

namespace kfpbm {

struct BatchItem {
  std::string path;     // the input, as given or as found below a -r folder
  std::string subdir;   // where it was found below its -r folder ("" for a given file)
  bool found = false;   // found below a -r folder, not given itself
  // False for a file found below a -r folder that the walk did not open (WalkRules::
  // leaveUnopened): whether it is a Netpbm file at all is read once it is taken, and only
  // if it is to be converted.
  bool opened = true;
  // The shard's hash of its path below the -r folder, when the walk for a shard worked it
  // out; else it is worked out when the batch is shared.
  std::optional<uint64_t> shardHash = std::nullopt;
};

// What the first bytes of a file say it is: a Netpbm file begins with P (or p, as the
// filter allows), a digit 1 to 6 and a separator; a PAM file with P7. A file that cannot
// be opened or read is said on standard error, as `find` says it.
enum class FileKind { kOther, kNetpbm, kPam, kUnreadable };
FileKind KindOfFile(const std::string& path);

// How a -r folder is walked.
struct WalkRules {
  std::string outDir;             // the -d folder, however it is spelt: never walked
  // The next two apply when the only argument is a folder (several could write outputs
  // of one name, so then every file is opened). A file of a folder is named after its
  // stem, and only files of one folder and one stem can clash, so both decide by name.
  // With `shard`, a file is opened only when the shard takes it (its path relative to
  // the folder), or when a file of the same folder and stem is taken: a shard reads only
  // its own files, and says only theirs that cannot be read.
  const Shard* shard = nullptr;
  // With `leaveUnopened` (--skip-existing), a file that would be opened is not, when no
  // other file of its folder has its stem, or when every other one that does proves not
  // to be a Netpbm file: its output's name is then its stem's whatever it holds, and a
  // rerun can skip it on the status of it and its output alone. Its item has opened =
  // false; items of files that prove to be no Netpbm file are the caller's to drop.
  bool leaveUnopened = false;
  // Threads that list folders and open files at once (each folder on one of them).
  unsigned threads = 1;
};

// The inputs of a command: every argument, and with `recursive` the Netpbm files (and
// the PAM files, which fail as inputs) below each argument that is a folder, in name
// order. Each folder and file below it that cannot be read is said on standard error and
// counted in `unreadable`. Never taken from below a folder: the -d folder, folders
// reached through symbolic links, and kfpbm's own temporary files (.NAME.kfpbm-XXXXXX)
// that a killed run left.
std::vector<BatchItem> FindInputs(const std::vector<std::string>& args, bool recursive,
                                  size_t* unreadable, const WalkRules& rules = {});

// Where each item's output goes: folder and the name before the extension.
struct OutputName {
  std::string dir;
  std::string stem;
  std::string error;        // why no output can go there (its folder cannot be made or used)
  std::string naturalStem;  // the stem it would have had but for a clash; "" when not renamed
  size_t clashWith = 0;     // when renamed: an input whose output would have had that name
  bool numbered = false;    // renamed with -2, -3 ... after an earlier input of that name
};

// True for an input whose path gives no name to write beside: standard input ("-") and a
// path naming a descriptor (/dev/stdin, process substitution's /dev/fd/N, /proc/...).
// Under -d their outputs are named stdin, as standard input's is.
bool HasNoNameToWriteBeside(const std::string& path);

// Names the outputs of `items` (-d `outDir`, or "" for beside each input); makes the
// folders that are missing below `outDir`. An item whose folder cannot be made or used
// gets an error instead of a name, and the others are named as if it were not there.
// A long batch has its folders looked at on up to `threads` threads.
std::vector<OutputName> NameOutputs(const std::vector<BatchItem>& items,
                                    const std::string& outDir, unsigned threads = 1);

// The files of a run's inputs, by device and inode, so that no output replaces one. They
// are looked up when the first output is named, not before: a rerun with nothing to do
// never looks at them. Items the walk did not open count as inputs (an output replaces
// none of them either). Thread-safe.
class InputFiles {
 public:
  // `items` must outlive it.
  explicit InputFiles(const std::vector<BatchItem>& items) : items_(&items) {}
  // True when `path` exists and is one of the inputs.
  bool Contains(const std::string& path) const;

 private:
  const std::vector<BatchItem>* items_;
  mutable std::once_flag looked_;
  mutable std::set<std::pair<dev_t, ino_t>> files_;
};

}  // namespace kfpbm

#endif
