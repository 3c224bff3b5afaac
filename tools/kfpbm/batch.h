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

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kfpbm {

struct BatchItem {
  std::string path;     // the input, as given or as found below a -r folder
  std::string subdir;   // where it was found below its -r folder ("" for a given file)
};

// The inputs of a command: every argument, and with `recursive` the Netpbm files below
// each argument that is a folder, in name order. A folder that cannot be read is said
// on standard error and counted in `unreadable`.
std::vector<BatchItem> FindInputs(const std::vector<std::string>& args, bool recursive,
                                  size_t* unreadable);

// Where each item's output goes: folder and the name before the extension.
struct OutputName {
  std::string dir;
  std::string stem;
};

// Names the outputs of `items` (-d `outDir`, or "" for beside each input); makes the
// folders that are missing below `outDir`. Throws std::runtime_error when one cannot be
// made.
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
