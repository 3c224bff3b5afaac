// The test suites' module and the test files.
#include "tests/support/harness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace kftest {

// ------------------------------------------------------------------ module
std::string ModulePath() {
  const char* over = std::getenv("KF_TEST_MODULE");
  // A variable that is set but empty still counts as an override, so the path is then empty.
  return over != nullptr ? over : KF_MODULE_PATH;
}

const Module& M() { return kit::LoadModule(ModulePath()); }

// ------------------------------------------------------------------ files
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, just as an empty file does.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string CorpusDir() {
  const char* over = std::getenv("KF_CORPUS_DIR");
  std::string dir = over != nullptr ? over : KF_CORPUS_DIR;
  struct stat info;
  // An override that names no directory gives "", without falling back to KF_CORPUS_DIR; stat
  // follows links, so a link to a directory passes.
  if (stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return "";
  return dir;
}

}  // namespace kftest
