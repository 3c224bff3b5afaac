// What the end-to-end suites of kfpbm share: a folder of their own for each test, and
// running the built program in it through the shell, as a user would, with its exit
// status and both of its texts kept.
#ifndef KF_TESTS_CLI_SUPPORT_H
#define KF_TESTS_CLI_SUPPORT_H

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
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

// Whether this build runs kfpbm under AddressSanitizer, whose run-time reads its options
// and the process's threads from /proc: a kfpbm run with /proc hidden cannot work there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitized = true;
#else
inline constexpr bool kAddressSanitized = false;
#endif
#else
inline constexpr bool kAddressSanitized = false;
#endif

// Prefix for a kfpbm run under strace: LeakSanitizer cannot work under ptrace and aborts
// the traced program, so the sanitizer builds check leaks in every other run but that one.
inline const char kTracedRun[] = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" ";

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string Sample(const std::string& name) {
  return std::string(KF_SAMPLES_DIR) + "/" + name;
}

struct Result {
  int code = -1;  // the exit status, or 128 + the signal that ended the shell's command
  std::string out, err;
};

// The user and group "nobody" on Debian.
constexpr uid_t kNobody = 65534;

class KfpbmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/kfpbm-cli-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    // Give back what a test took away, so that the folder can be removed.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_);
  }

  fs::path P(const std::string& name) const { return dir_ / name; }

  // Runs a bash script in the test's folder, with $KFPBM naming the program.
  Result Shell(const std::string& script) const { return ShellAs(script, geteuid()); }

  // The same as the user `uid` (with its group of the same number and no other): to
  // meet a permission that root would pass by. Only root can become another user.
  Result ShellAs(const std::string& script, uid_t uid) const {
    fs::path out = dir_ / ".stdout", err = dir_ / ".stderr";
    std::string inner = "cd " + Quote(dir_.string()) + " && export KFPBM=" + Quote(KFPBM_PATH) +
                        " && ( " + script + " ) >" + Quote(out.string()) + " 2>" + Quote(err.string());
    pid_t pid = fork();
    if (pid == 0) {
      if (uid != geteuid() && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
        _exit(126);
      execl("/bin/bash", "bash", "-c", inner.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    Result r;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = ReadText(out);
    r.err = ReadText(err);
    fs::remove(out);
    fs::remove(err);
    return r;
  }

  // `kfpbm ARGS` in the test's folder.
  Result Run(const std::string& args) const { return Shell("\"$KFPBM\" " + args); }

  // The folder's files, temporary ones included.
  std::set<std::string> Listing(const fs::path& folder) const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
  }

  fs::path dir_;
};

}  // namespace kfcli

#endif
