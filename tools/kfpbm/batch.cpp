#include "kfpbm/batch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <stdexcept>
#include <tuple>

#include <fmt/format.h>

#include "kfpbm/messages.h"
#include "kfpbm/names.h"
#include "kfpbm/progress.h"

namespace kfpbm {
namespace {

namespace fs = std::filesystem;

// The temporary name kfpbm writes an output under (.NAME.kfpbm-XXXXXX), which a kill
// may leave behind: never an input.
bool IsOwnTemporary(std::string_view name) {
  constexpr std::string_view kMark = ".kfpbm-";
  size_t at = name.size() >= kMark.size() + 6 ? name.size() - kMark.size() - 6 : std::string::npos;
  if (name.empty() || name[0] != '.' || at == std::string::npos || at == 0 ||
      name.compare(at, kMark.size(), kMark) != 0)
    return false;
  for (size_t i = at + kMark.size(); i < name.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

using FolderId = std::pair<dev_t, ino_t>;

// `name` in `folder`, joined as std::filesystem joins them.
std::string Joined(const std::string& folder, const std::string& name) {
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  return path += name;
}

// The stem of a file's name, as std::filesystem::path::stem gives it: up to its last dot,
// unless the name begins with its only dot (".profile").
std::string_view StemOfName(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return name;
  return name.substr(0, dot);
}

bool HasNetpbmExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.size() - dot != 4) return false;
  char ext[4];
  for (size_t i = 0; i < 4; ++i) {
    char c = name[dot + i];
    ext[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view lower(ext, 4);
  return lower == ".pbm" || lower == ".pgm" || lower == ".ppm" || lower == ".pnm";
}

bool ByPath(const BatchItem& a, const BatchItem& b) { return a.path < b.path; }

// Walks one -r folder: every Netpbm or PAM file below it, in the order of their paths
// (each thread sorts what it found, and the sorted parts are merged). Folders
// and files that cannot be read are said and counted; the folder `skip` (the outputs'
// folder) and folders reached through a symbolic link are not entered. A file is told
// from a folder by the type the folder's listing gives, so that a file is not looked at
// before it is needed. With several threads each lists and judges folders of its own.
class Walk {
 public:
  Walk(const std::string& root, const std::optional<FolderId>& skip, const Shard* shard,
       bool leaveUnopened)
      : root_(root), skip_(skip), shard_(shard), leaveUnopened_(leaveUnopened) {}

  std::vector<BatchItem> Run(unsigned threads, size_t* unreadable) {
    std::vector<Part> parts(std::max(1u, threads));
    pending_.push_back({root_, ""});
    std::vector<std::thread> pool;
    try {
      pool.reserve(parts.size() - 1);
      while (pool.size() + 1 < parts.size()) {
        Part* part = &parts[pool.size() + 1];
        pool.emplace_back([this, part] { Work(*part); });
      }
    } catch (const std::system_error&) {
      // Threads the system will not start are done without.
    } catch (const std::bad_alloc&) {
    }
    Work(parts[0]);
    for (std::thread& t : pool) t.join();
    if (thrown_ != nullptr) std::rethrow_exception(thrown_);
    std::vector<BatchItem> found = std::move(parts[0].found);
    for (size_t i = 1; i < parts.size(); ++i) {
      std::vector<BatchItem> merged;
      merged.reserve(found.size() + parts[i].found.size());
      std::merge(std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()),
                 std::make_move_iterator(parts[i].found.begin()),
                 std::make_move_iterator(parts[i].found.end()), std::back_inserter(merged), ByPath);
      found = std::move(merged);
    }
    for (const Part& part : parts) *unreadable += part.unreadable;
    return found;
  }

 private:
  struct Task {
    std::string folder;
    std::string relative;  // the folder's path below the root ("" for the root)
  };
  // What one thread found.
  struct Part {
    std::vector<BatchItem> found;
    size_t unreadable = 0;
    std::vector<Task> folders;  // below the folder listed last
  };

  // Takes folders until none is left and no thread is listing one that may hold more,
  // then sorts what it found.
  void Work(Part& part) {
    Take(part);
    std::sort(part.found.begin(), part.found.end(), ByPath);
  }

  void Take(Part& part) {
    for (;;) {
      Task task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !pending_.empty() || busy_ == 0 || thrown_ != nullptr; });
        if (pending_.empty() || thrown_ != nullptr) return;
        task = std::move(pending_.back());
        pending_.pop_back();
        ++busy_;
      }
      part.folders.clear();
      try {
        Folder(task, part);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (thrown_ == nullptr) thrown_ = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Task& t : part.folders) pending_.push_back(std::move(t));
        --busy_;
      }
      changed_.notify_all();
    }
  }

  void Unreadable(const std::string& folder, int error, Part& part) {
    Say(fmt::format("kfpbm: {}: cannot read the folder: {}", ShownName(folder), SystemText(error)));
    ++part.unreadable;
  }

  void Folder(const Task& task, Part& part) {
    const std::string& folder = task.folder;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return Unreadable(folder, errno, part);
    std::vector<std::string> files;
    int fd = dirfd(dir);
    errno = 0;
    while (const dirent* entry = readdir(dir)) {
      std::string_view name = entry->d_name;
      unsigned char type = entry->d_type;
      struct stat st {};
      if (name == "." || name == "..") {
        errno = 0;
        continue;
      }
      if (type == DT_UNKNOWN) {
        // A file system that does not say the type in its listing.
        type = fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ? DT_UNKNOWN
               : S_ISLNK(st.st_mode)                                   ? DT_LNK
               : S_ISDIR(st.st_mode)                                   ? DT_DIR
               : S_ISREG(st.st_mode)                                   ? DT_REG
                                                                       : DT_UNKNOWN;
      }
      if (type == DT_LNK) {
        // A link is followed to a file, never to a folder (the walk stays in its tree).
        if (fstatat(fd, entry->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) type = DT_REG;
      } else if (type == DT_DIR) {
        if (!skip_ || fstatat(fd, entry->d_name, &st, 0) != 0 ||
            FolderId{st.st_dev, st.st_ino} != *skip_)
          part.folders.push_back({Joined(folder, std::string(name)),
                                  task.relative.empty() ? std::string(name)
                                                        : task.relative + "/" + std::string(name)});
      }
      // A named pipe or a device below the folder is never opened, so the walk cannot
      // wait on one.
      if (type == DT_REG && !IsOwnTemporary(name)) files.emplace_back(name);
      errno = 0;
    }
    int error = errno;
    closedir(dir);
    if (error != 0) Unreadable(folder, error, part);
    Files(folder, task.relative, files, part);
  }

  // The files of one folder. Without a shard or leaveUnopened each is opened. Else they
  // are judged by stem, since only files of one stem can clash.
  void Files(const std::string& folder, const std::string& relative,
             const std::vector<std::string>& files, Part& part) {
    if (shard_ == nullptr && !leaveUnopened_) {
      for (const std::string& name : files) File(folder, relative, name, part);
      return;
    }
    struct Entry {
      uint64_t key;  // the stem's hash, so that sorting seldom compares names
      std::string_view stem;
      const std::string* name;
      bool taken;
    };
    // The shard's hash of a file's path below the root: the folder's part once.
    uint64_t prefix = relative.empty() ? kFnvOffsetBasis : Fnv1a64("/", Fnv1a64(relative));
    // Below a folder of descriptors every output would be named stdin.
    bool descriptors = HasNoNameToWriteBeside(Joined(folder, "x"));
    std::vector<Entry> entries;
    entries.reserve(files.size());
    for (const std::string& name : files) {
      std::string_view stem = descriptors ? std::string_view("stdin") : StemOfName(name);
      entries.push_back({Fnv1a64(stem), stem, &name,
                         shard_ == nullptr || shard_->TakesHash(Fnv1a64(name, prefix))});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      return a.key != b.key ? a.key < b.key : a.stem < b.stem;
    });
    for (size_t from = 0, to; from < entries.size(); from = to) {
      bool taken = false;
      for (to = from; to < entries.size() && entries[to].stem == entries[from].stem; ++to)
        taken = taken || entries[to].taken;
      if (!taken) continue;  // no file of this stem is the shard's: none is opened
      if (!leaveUnopened_) {
        for (size_t i = from; i < to; ++i) File(folder, relative, *entries[i].name, part);
        continue;
      }
      // One file is left unopened: a taken one, a Netpbm name first (beside its PNG, the
      // PNG is opened and the input is not). It keeps its stem's name unless another of
      // them is a Netpbm file too, and then it is opened as well.
      size_t left = to;
      for (size_t i = from; i < to; ++i)
        if (entries[i].taken && (left == to || (HasNetpbmExtension(*entries[i].name) &&
                                                !HasNetpbmExtension(*entries[left].name))))
          left = i;
      bool clash = false;
      for (size_t i = from; i < to; ++i)
        if (i != left) clash = File(folder, relative, *entries[i].name, part) || clash;
      if (clash) File(folder, relative, *entries[left].name, part);
      else part.found.push_back({Joined(folder, *entries[left].name), relative, true, false});
    }
  }

  // Opens the file: true (and an item) when it is a Netpbm or PAM file.
  bool File(const std::string& folder, const std::string& relative, const std::string& name,
            Part& part) {
    std::string path = Joined(folder, name);
    FileKind kind = KindOfFile(path);
    if (kind == FileKind::kUnreadable) ++part.unreadable;
    if (kind != FileKind::kNetpbm && kind != FileKind::kPam) return false;
    // A PAM file is taken too, so that it is reported like any file that fails.
    part.found.push_back({std::move(path), relative, true, true});
    return true;
  }

  std::string root_;
  std::optional<FolderId> skip_;
  const Shard* shard_;
  bool leaveUnopened_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Task> pending_;   // folders to list
  size_t busy_ = 0;             // threads listing one
  std::exception_ptr thrown_;
};

std::string StemOf(const std::string& path) {
  if (HasNoNameToWriteBeside(path)) return "stdin";
  size_t slash = path.rfind('/');
  return std::string(StemOfName(std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1)));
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

FileKind KindOfFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    Say(fmt::format("kfpbm: {}: cannot open it: {}", ShownName(path), SystemText(errno)));
    return FileKind::kUnreadable;
  }
  unsigned char head[3] = {};
  ssize_t n;
  do n = read(fd, head, sizeof head);
  while (n < 0 && errno == EINTR);
  int e = errno;
  close(fd);
  if (n < 0) {
    Say(fmt::format("kfpbm: {}: cannot read it: {}", ShownName(path), SystemText(e)));
    return FileKind::kUnreadable;
  }
  if (n != 3) return FileKind::kOther;
  bool separator = head[2] == ' ' || head[2] == '\t' || head[2] == '\n' || head[2] == '\r' ||
                   head[2] == '#';
  if ((head[0] != 'P' && head[0] != 'p') || !separator) return FileKind::kOther;
  if (head[1] >= '1' && head[1] <= '6') return FileKind::kNetpbm;
  return head[1] == '7' ? FileKind::kPam : FileKind::kOther;
}

bool HasNoNameToWriteBeside(const std::string& path) {
  return path == "-" || IsDescriptorPath(path);
}

std::vector<BatchItem> FindInputs(const std::vector<std::string>& args, bool recursive,
                                  size_t* unreadable, const WalkRules& rules) {
  std::optional<FolderId> skip;
  struct stat st {};
  if (!rules.outDir.empty() && stat(rules.outDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    skip = FolderId{st.st_dev, st.st_ino};
  bool alone = args.size() == 1;
  std::vector<BatchItem> items;
  for (const std::string& arg : args) {
    std::error_code ec;
    if (!recursive || arg == "-" || !fs::is_directory(arg, ec)) {
      items.push_back({arg, "", false});
      continue;
    }
    std::vector<BatchItem> found = Walk(arg, skip, alone ? rules.shard : nullptr,
                                        alone && rules.leaveUnopened).Run(rules.threads, unreadable);
    items.insert(items.end(), std::make_move_iterator(found.begin()),
                 std::make_move_iterator(found.end()));
  }
  return items;
}

namespace {
// True when `a` and `b` are in the same folder, as their spelling says (the part up to
// the last slash), and found at the same place below a -r folder.
bool SameFolderPart(const BatchItem& a, const BatchItem& b) {
  size_t slash = a.path.rfind('/');
  if (slash == std::string::npos) return b.path.find('/') == std::string::npos && a.subdir == b.subdir;
  return b.path.size() > slash && b.path.compare(0, slash + 1, a.path, 0, slash + 1) == 0 &&
         b.path.find('/', slash + 1) == std::string::npos && a.subdir == b.subdir;
}
}  // namespace

std::vector<OutputName> NameOutputs(const std::vector<BatchItem>& items,
                                    const std::string& outDir) {
  std::vector<OutputName> names(items.size());
  std::vector<FolderId> ids(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const BatchItem& item = items[i];
    OutputName& name = names[i];
    name.stem = StemOf(item.path);
    // Inputs come folder by folder: the folder of the one before is not made or looked
    // at again.
    if (i > 0 && !HasNoNameToWriteBeside(item.path) && !HasNoNameToWriteBeside(items[i - 1].path) &&
        SameFolderPart(items[i - 1], item)) {
      name.dir = names[i - 1].dir;
      name.error = names[i - 1].error;
      ids[i] = ids[i - 1];
      continue;
    }
    name.dir = outDir.empty() ? DirOf(item.path)
               : item.subdir.empty() ? outDir
                                     : (fs::path(outDir) / item.subdir).string();
    std::error_code ec;
    if (!outDir.empty()) fs::create_directories(name.dir, ec);
    if (ec)
      name.error = fmt::format("cannot make the folder {}: {}", ShownName(name.dir), SystemText(ec.value()));
    else if (!IdOf(name.dir, &ids[i]))
      name.error = fmt::format("cannot use the folder {}: {}", ShownName(name.dir), SystemText(errno));
  }
  // An output whose folder cannot be used is not written, so it takes no name. The
  // others are put in an order that brings the inputs of one name in one folder
  // together, in their order. The sort compares numbers: the folder's number (in the
  // order the folders first come), the top half of the stem's hash, and the place; a run
  // of one folder and half hash (one stem, or others of that half hash) is then put in
  // the order of its stems and places.
  std::vector<size_t> order;
  std::vector<uint64_t> stemKeys(items.size());
  std::vector<uint32_t> folderNumbers(items.size());
  std::map<FolderId, uint32_t> numberOf;
  order.reserve(items.size());
  for (size_t i = 0, last = items.size(); i < names.size(); ++i) {
    if (!names[i].error.empty()) continue;
    order.push_back(i);
    stemKeys[i] = Fnv1a64(names[i].stem);
    // Inputs come folder by folder: a folder's number is looked up where the folder changes.
    folderNumbers[i] = last != items.size() && ids[last] == ids[i]
                           ? folderNumbers[last]
                           : numberOf.emplace(ids[i], static_cast<uint32_t>(numberOf.size())).first->second;
    last = i;
  }
  auto sameName = [&](size_t a, size_t b) { return ids[a] == ids[b] && names[a].stem == names[b].stem; };
  auto sortByName = [&] {
    std::vector<std::pair<uint64_t, size_t>> keys;
    keys.reserve(order.size());
    for (size_t i : order) keys.push_back({uint64_t{folderNumbers[i]} << 32 | stemKeys[i] >> 32, i});
    std::sort(keys.begin(), keys.end());
    for (size_t at = 0; at < keys.size(); ++at) order[at] = keys[at].second;
    for (size_t from = 0, to; from < keys.size(); from = to) {
      for (to = from + 1; to < keys.size() && keys[to].first == keys[from].first; ++to) {}
      if (to - from < 2) continue;
      std::sort(order.begin() + static_cast<ptrdiff_t>(from), order.begin() + static_cast<ptrdiff_t>(to),
                [&](size_t a, size_t b) {
                  int c = names[a].stem.compare(names[b].stem);
                  return c != 0 ? c < 0 : a < b;
                });
    }
  };
  sortByName();
  // Inputs that would write the same output are named by their whole file name.
  bool renamed = false;
  for (size_t from = 0, to; from < order.size(); from = to) {
    for (to = from + 1; to < order.size() && sameName(order[from], order[to]); ++to) {}
    if (to - from < 2) continue;
    renamed = true;
    for (size_t at = from; at < to; ++at) {
      size_t i = order[at];
      names[i].naturalStem = names[i].stem;
      names[i].clashWith = at == from ? order[from + 1] : order[from];
    }
  }
  if (!renamed) return names;
  for (size_t i : order) {
    if (names[i].naturalStem.empty()) continue;
    names[i].stem = NameOf(items[i].path);
    stemKeys[i] = Fnv1a64(names[i].stem);
  }
  // Names that still clash (one file given twice, equal names from two folders under -d)
  // are numbered in the order of the inputs.
  sortByName();
  bool again = false;
  for (size_t at = 1; at < order.size() && !again; ++at) again = sameName(order[at - 1], order[at]);
  if (!again) return names;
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

bool InputFiles::Contains(const std::string& path) const {
  std::call_once(looked_, [this] {
    for (const BatchItem& item : *items_) {
      struct stat st {};
      if (item.path != "-" && stat(item.path.c_str(), &st) == 0) files_.insert({st.st_dev, st.st_ino});
    }
  });
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && files_.count({st.st_dev, st.st_ino}) != 0;
}

}  // namespace kfpbm
