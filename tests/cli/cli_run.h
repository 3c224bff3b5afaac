// What the kfpbm test programs beside cli_test share: a fresh folder per test, kfpbm run
// through the shell in it, and small file helpers.
#ifndef KF_TESTS_CLI_CLI_RUN_H
#define KF_TESTS_CLI_CLI_RUN_H

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace kfcli {

namespace fs = std::filesystem;

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

struct Result {
  int code = -1;
  std::string out, err;
};

// A test in a folder of its own under /tmp, removed afterwards.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/kfpbm-cli-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path P(const std::string& name) const { return dir_ / name; }

  // Runs a bash script in the test's folder, with $KFPBM naming the program; what the
  // script writes to its standard output and error is the result's.
  Result Shell(const std::string& script) const {
    fs::path out = dir_ / ".stdout", err = dir_ / ".stderr";
    std::string inner = "cd " + Quote(dir_.string()) + " && export KFPBM=" + Quote(KFPBM_PATH) +
                        " && ( " + script + " ) >" + Quote(out.string()) + " 2>" +
                        Quote(err.string());
    int status = std::system(("bash -c " + Quote(inner)).c_str());
    Result r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = ReadText(out);
    r.err = ReadText(err);
    fs::remove(out);
    fs::remove(err);
    return r;
  }
  // kfpbm with these arguments (shell words), in the test's folder.
  Result Run(const std::string& args) const { return Shell("\"$KFPBM\" " + args); }

  // The folder's files, hidden (temporary) ones included.
  std::set<std::string> Listing(const fs::path& folder) const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
  }

  fs::path dir_;
};

}  // namespace kfcli

#endif
