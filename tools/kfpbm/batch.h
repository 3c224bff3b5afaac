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

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kfpbm {

struct BatchItem {
  std::string path;     // the input, as given or as found below a -r folder
  std::string subdir;   // where it was found below its -r folder ("" for a given file)
  bool found = false;   // found below a -r folder, not given itself
};

// The inputs of a command: every argument, and with `recursive` the Netpbm files (and
// the PAM files, which fail as inputs) below each argument that is a folder, in name
// order. Each folder and file below it that cannot be read is said on standard error and
// counted in `unreadable`. Never taken from below a folder: the folder `outDir` (the -d
// folder, however it is spelt), folders reached through symbolic links, and kfpbm's own
// temporary files (.NAME.kfpbm-XXXXXX) that a killed run left.
// With `take`, a file below a -r folder is opened (to read its magic number) only when
// take(its path relative to the folder) is true, or when a file of the same folder and
// stem is taken (so that output names clash as they would with every file found): a
// shard reads only its own files, and says only theirs that cannot be read.
using WalkFilter = std::function<bool(const std::string& relative)>;
std::vector<BatchItem> FindInputs(const std::vector<std::string>& args, bool recursive,
                                  size_t* unreadable, const std::string& outDir = "",
                                  const WalkFilter& take = nullptr);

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
std::vector<OutputName> NameOutputs(const std::vector<BatchItem>& items,
                                    const std::string& outDir);

// The files of a run's inputs, by device and inode, so that no output replaces one.
class InputFiles {
 public:
  explicit InputFiles(const std::vector<BatchItem>& items);
  // True when `path` exists and is one of the inputs.
  bool Contains(const std::string& path) const;

 private:
  std::set<std::pair<dev_t, ino_t>> files_;
};

}  // namespace kfpbm

#endif
