#include "kfpbm/batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <tuple>

#include <fmt/format.h>

#include "kfpbm/messages.h"
#include "kfpbm/names.h"
#include "kfpbm/progress.h"

namespace kfpbm {
namespace {

namespace fs = std::filesystem;

// What the first bytes of a file below a -r folder say it is.
enum class Sniffed { kOther, kNetpbm, kPam, kUnreadable };

// A Netpbm file begins with P (or p, as the filter allows), a digit 1 to 6 and a
// separator; a PAM file with P7. A file that cannot be opened or read is said on
// standard error, as `find` says it.
Sniffed Sniff(const fs::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    Say(fmt::format("kfpbm: {}: cannot open it: {}", ShownName(path.string()), SystemText(errno)));
    return Sniffed::kUnreadable;
  }
  unsigned char head[3] = {};
  ssize_t n;
  do n = read(fd, head, sizeof head);
  while (n < 0 && errno == EINTR);
  int e = errno;
  close(fd);
  if (n < 0) {
    Say(fmt::format("kfpbm: {}: cannot read it: {}", ShownName(path.string()), SystemText(e)));
    return Sniffed::kUnreadable;
  }
  if (n != 3) return Sniffed::kOther;
  bool separator = head[2] == ' ' || head[2] == '\t' || head[2] == '\n' || head[2] == '\r' ||
                   head[2] == '#';
  if ((head[0] != 'P' && head[0] != 'p') || !separator) return Sniffed::kOther;
  if (head[1] >= '1' && head[1] <= '6') return Sniffed::kNetpbm;
  return head[1] == '7' ? Sniffed::kPam : Sniffed::kOther;
}

// The temporary name kfpbm writes an output under (.NAME.kfpbm-XXXXXX), which a kill
// may leave behind: never an input.
bool IsOwnTemporary(const std::string& name) {
  static const std::string kMark = ".kfpbm-";
  size_t at = name.size() >= kMark.size() + 6 ? name.size() - kMark.size() - 6 : std::string::npos;
  if (name.empty() || name[0] != '.' || at == std::string::npos || at == 0 ||
      name.compare(at, kMark.size(), kMark) != 0)
    return false;
  for (size_t i = at + kMark.size(); i < name.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

using FolderId = std::pair<dev_t, ino_t>;

std::string StemOf(const std::string& path);

// Walks one -r folder: every Netpbm or PAM file below it, in no particular order. Folders
// and files that cannot be read are said and counted; the folder `skip` (the outputs'
// folder) and folders reached through a symbolic link are not entered.
class Walk {
 public:
  Walk(const std::string& root, const std::optional<FolderId>& skip, size_t* unreadable,
       const WalkFilter& take)
      : root_(root), skip_(skip), unreadable_(unreadable), take_(take) {}

  std::vector<BatchItem> Run() {
    Folder(root_);
    return std::move(found_);
  }

 private:
  void Unreadable(const fs::path& folder, const std::error_code& ec) {
    Say(fmt::format("kfpbm: {}: cannot read the folder: {}", ShownName(folder.string()),
                    SystemText(ec.value())));
    ++*unreadable_;
  }

  void Folder(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return Unreadable(folder, ec);
    std::vector<fs::path> files;  // with take_: the folder's files, judged once all are known
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      Entry(*it, take_ ? &files : nullptr);
    }
    if (ec) Unreadable(folder, ec);
    if (files.empty()) return;
    // Only a file taken, or one whose output could clash with a taken one's (the same
    // folder and stem), is opened: the others are never read.
    std::set<std::string> stems;
    for (const fs::path& file : files)
      if (take_(Relative(file))) stems.insert(StemOf(file.string()));
    for (const fs::path& file : files)
      if (stems.count(StemOf(file.string())) != 0) File(file);
  }

  std::string Relative(const fs::path& file) const {
    fs::path rel = file.parent_path().lexically_relative(root_);
    return (rel == "." ? file.filename() : rel / file.filename()).string();
  }

  void Entry(const fs::directory_entry& entry, std::vector<fs::path>* files) {
    std::error_code ec;
    if (entry.is_symlink(ec)) {
      // A link is followed to a file, never to a folder (the walk stays in its tree).
      if (!fs::is_regular_file(entry.path(), ec)) return;
    } else if (entry.is_directory(ec)) {
      struct stat st {};
      if (skip_ && stat(entry.path().c_str(), &st) == 0 &&
          FolderId{st.st_dev, st.st_ino} == *skip_)
        return;
      return Folder(entry.path());
    } else if (!entry.is_regular_file(ec)) {
      // A named pipe or a device below the folder is never opened, so the walk cannot
      // wait on one.
      return;
    }
    if (IsOwnTemporary(entry.path().filename().string())) return;
    if (files != nullptr) files->push_back(entry.path());
    else File(entry.path());
  }

  void File(const fs::path& path) {
    Sniffed kind = Sniff(path);
    if (kind == Sniffed::kUnreadable) ++*unreadable_;
    if (kind != Sniffed::kNetpbm && kind != Sniffed::kPam) return;
    // A PAM file is taken too, so that it is reported like any file that fails.
    fs::path rel = path.parent_path().lexically_relative(root_);
    found_.push_back({path.string(), rel == "." ? "" : rel.string(), true});
  }

  fs::path root_;
  std::optional<FolderId> skip_;
  size_t* unreadable_;
  const WalkFilter& take_;
  std::vector<BatchItem> found_;
};

std::string StemOf(const std::string& path) {
  if (HasNoNameToWriteBeside(path)) return "stdin";
  fs::path p(path);
  std::string stem = p.stem().string();
  return stem.empty() ? p.filename().string() : stem;
}

std::string NameOf(const std::string& path) {
  return HasNoNameToWriteBeside(path) ? "stdin" : fs::path(path).filename().string();
}

std::string DirOf(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

// The folder's device and inode; false with errno when it cannot be reached.
bool IdOf(const std::string& dir, FolderId* id) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return false;
  *id = {st.st_dev, st.st_ino};
  return true;
}

}  // namespace

bool HasNoNameToWriteBeside(const std::string& path) {
  return path == "-" || IsDescriptorPath(path);
}

std::vector<BatchItem> FindInputs(const std::vector<std::string>& args, bool recursive,
                                  size_t* unreadable, const std::string& outDir,
                                  const WalkFilter& take) {
  std::optional<FolderId> skip;
  struct stat st {};
  if (!outDir.empty() && stat(outDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    skip = FolderId{st.st_dev, st.st_ino};
  std::vector<BatchItem> items;
  for (const std::string& arg : args) {
    std::error_code ec;
    if (!recursive || arg == "-" || !fs::is_directory(arg, ec)) {
      items.push_back({arg, "", false});
      continue;
    }
    std::vector<BatchItem> found = Walk(arg, skip, unreadable, take).Run();
    std::sort(found.begin(), found.end(),
              [](const BatchItem& a, const BatchItem& b) { return a.path < b.path; });
    items.insert(items.end(), found.begin(), found.end());
  }
  return items;
}

std::vector<OutputName> NameOutputs(const std::vector<BatchItem>& items,
                                    const std::string& outDir) {
  std::vector<OutputName> names;
  std::vector<FolderId> ids(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const BatchItem& item = items[i];
    OutputName name;
    name.dir = outDir.empty() ? DirOf(item.path)
               : item.subdir.empty() ? outDir
                                     : (fs::path(outDir) / item.subdir).string();
    name.stem = StemOf(item.path);
    std::error_code ec;
    if (!outDir.empty()) fs::create_directories(name.dir, ec);
    if (ec)
      name.error = fmt::format("cannot make the folder {}: {}", ShownName(name.dir), SystemText(ec.value()));
    else if (!IdOf(name.dir, &ids[i]))
      name.error = fmt::format("cannot use the folder {}: {}", ShownName(name.dir), SystemText(errno));
    names.push_back(std::move(name));
  }
  // An output whose folder cannot be used is not written, so it takes no name.
  auto key = [&](size_t i) { return std::make_tuple(ids[i].first, ids[i].second, names[i].stem); };
  // Inputs that would write the same output are named by their whole file name.
  std::map<std::tuple<dev_t, ino_t, std::string>, std::vector<size_t>> sharing;
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i].error.empty()) sharing[key(i)].push_back(i);
  for (const auto& [k, group] : sharing) {
    if (group.size() < 2) continue;
    for (size_t i : group) {
      names[i].naturalStem = names[i].stem;
      names[i].clashWith = group[0] == i ? group[1] : group[0];
      names[i].stem = NameOf(items[i].path);
    }
  }
  // Names that still clash (one file given twice, equal names from two folders under -d)
  // are numbered in the order of the inputs.
  std::map<std::tuple<dev_t, ino_t, std::string>, size_t> taken;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!names[i].error.empty()) continue;
    std::string stem = names[i].stem;
    for (int n = 2; !taken.insert({{ids[i].first, ids[i].second, stem}, i}).second; ++n) {
      if (n == 2) {
        names[i].numbered = true;
        names[i].naturalStem = names[i].stem;
        names[i].clashWith = taken[{ids[i].first, ids[i].second, stem}];
      }
      stem = fmt::format("{}-{}", names[i].stem, n);
    }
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
