#include "kfpbm/batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <tuple>

#include <fmt/format.h>

#include "kfpbm/messages.h"
#include "kfpbm/progress.h"

namespace kfpbm {
namespace {

namespace fs = std::filesystem;

// A Netpbm file begins with P (or p, as the filter allows), a digit 1 to 6 and a
// separator.
bool HasNetpbmMagic(const fs::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  unsigned char head[3] = {};
  ssize_t n = read(fd, head, sizeof head);
  close(fd);
  if (n != 3) return false;
  bool separator = head[2] == ' ' || head[2] == '\t' || head[2] == '\n' || head[2] == '\r' ||
                   head[2] == '#';
  return (head[0] == 'P' || head[0] == 'p') && head[1] >= '1' && head[1] <= '6' && separator;
}

std::string StemOf(const std::string& path) {
  if (path == "-") return "stdin";
  fs::path p(path);
  std::string stem = p.stem().string();
  return stem.empty() ? p.filename().string() : stem;
}

std::string NameOf(const std::string& path) {
  return path == "-" ? "stdin" : fs::path(path).filename().string();
}

std::string DirOf(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

using FolderId = std::pair<dev_t, ino_t>;

FolderId IdOf(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0)
    throw std::runtime_error(fmt::format("cannot use the folder {}: {}", dir, SystemText(errno)));
  return {st.st_dev, st.st_ino};
}

}  // namespace

std::vector<BatchItem> FindInputs(const std::vector<std::string>& args, bool recursive,
                                  size_t* unreadable) {
  std::vector<BatchItem> items;
  for (const std::string& arg : args) {
    std::error_code ec;
    if (!recursive || arg == "-" || !fs::is_directory(arg, ec)) {
      items.push_back({arg, ""});
      continue;
    }
    std::vector<BatchItem> found;
    fs::recursive_directory_iterator it(arg, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // Only regular files are looked at: a named pipe or a device below the folder is
      // never opened, so the walk cannot wait on one.
      if (!it->is_regular_file(ec) || !HasNetpbmMagic(it->path())) continue;
      fs::path rel = it->path().parent_path().lexically_relative(arg);
      found.push_back({it->path().string(), rel == "." ? "" : rel.string()});
    }
    if (ec) {
      Say(fmt::format("kfpbm: {}: cannot read the folder: {}", arg, SystemText(ec.value())));
      ++*unreadable;
    }
    std::sort(found.begin(), found.end(),
              [](const BatchItem& a, const BatchItem& b) { return a.path < b.path; });
    items.insert(items.end(), found.begin(), found.end());
  }
  return items;
}

std::vector<OutputName> NameOutputs(const std::vector<BatchItem>& items,
                                    const std::string& outDir) {
  std::vector<OutputName> names;
  std::vector<FolderId> ids;
  for (const BatchItem& item : items) {
    std::string dir = outDir.empty() ? DirOf(item.path)
                      : item.subdir.empty() ? outDir
                                            : (fs::path(outDir) / item.subdir).string();
    if (!outDir.empty()) {
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) throw std::runtime_error(fmt::format("cannot make the folder {}: {}", dir, SystemText(ec.value())));
    }
    names.push_back({dir, StemOf(item.path)});
    ids.push_back(IdOf(dir));
  }
  // Inputs that would write the same output are named by their whole file name.
  std::map<std::tuple<dev_t, ino_t, std::string>, size_t> count;
  for (size_t i = 0; i < names.size(); ++i) ++count[{ids[i].first, ids[i].second, names[i].stem}];
  for (size_t i = 0; i < names.size(); ++i)
    if (count[{ids[i].first, ids[i].second, names[i].stem}] > 1) names[i].stem = NameOf(items[i].path);
  // Names that still clash (one file given twice, equal names from two folders under -d)
  // are numbered in the order of the inputs.
  std::set<std::tuple<dev_t, ino_t, std::string>> taken;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string stem = names[i].stem;
    for (int n = 2; !taken.insert({ids[i].first, ids[i].second, stem}).second; ++n)
      stem = fmt::format("{}-{}", names[i].stem, n);
    names[i].stem = stem;
  }
  return names;
}

InputFiles::InputFiles(const std::vector<BatchItem>& items) {
  for (const BatchItem& item : items) {
    struct stat st {};
    if (item.path != "-" && stat(item.path.c_str(), &st) == 0) files_.insert({st.st_dev, st.st_ino});
  }
}

bool InputFiles::Contains(const std::string& path) const {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && files_.count({st.st_dev, st.st_ino}) != 0;
}

}  // namespace kfpbm
