// Plain main for the fuzz target: runs each file named on the command line once, so a
// finding replays under AddressSanitizer without libFuzzer. Folders are walked one level.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {
int RunFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // On stderr, unbuffered: a crash report follows the name of the input that caused it.
  std::fprintf(stderr, "running %s (%zu bytes)\n", path.c_str(), bytes.size());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  LLVMFuzzerInitialize(&argc, &argv);
  int failures = 0, runs = 0;
  for (int k = 1; k < argc; ++k) {
    struct stat info;
    if (stat(argv[k], &info) == 0 && S_ISDIR(info.st_mode)) {
      DIR* dir = opendir(argv[k]);
      while (dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
        std::string path = std::string(argv[k]) + "/" + entry->d_name;
        if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
          failures += RunFile(path);
          ++runs;
        }
      }
      if (dir != nullptr) closedir(dir);
    } else {
      failures += RunFile(argv[k]);
      ++runs;
    }
  }
  std::printf("%d input(s) ran, %d unreadable\n", runs, failures);
  return failures == 0 ? 0 : 1;
}
