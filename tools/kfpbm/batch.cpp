#include "kfpbm/batch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
  path += name;
  return path;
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

// True when two of the hashes are equal, and perhaps when two differ in their lowest bit
// alone (a caller then sorts what it need not have): each is put in a table of twice
// their number (open addressing, the hash's low bits its place, 0 an empty place).
bool AnyTwoEqual(const std::vector<uint64_t>& hashes) {
  size_t size = 16;
  while (size < 2 * hashes.size()) size *= 2;
  std::vector<uint64_t> table(size, 0);
  for (uint64_t hash : hashes) {
    hash |= 1;
    for (size_t at = hash & (size - 1);; at = (at + 1) & (size - 1)) {
      if (table[at] == hash) return true;
      if (table[at] == 0) {
        table[at] = hash;
        break;
      }
    }
  }
  return false;
}

// Runs work(0) ... work(parts - 1), each part on a thread of its own but the first,
// which the caller runs (and so those no thread would take); the first exception any
// part threw is thrown again once all have ended.
template <typename Work>
void InParallel(size_t parts, const Work& work) {
  std::exception_ptr thrown;
  std::mutex thrownMutex;
  auto run = [&](size_t k) {
    try {
      work(k);
    } catch (...) {
      std::lock_guard<std::mutex> lock(thrownMutex);
      if (thrown == nullptr) thrown = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  size_t started = 1;
  try {
    pool.reserve(parts > 0 ? parts - 1 : 0);
    for (; started < parts; ++started) pool.emplace_back(run, started);
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  if (parts > 0) run(0);
  for (size_t k = started; k < parts; ++k) run(k);
  for (std::thread& t : pool) t.join();
  if (thrown != nullptr) std::rethrow_exception(thrown);
}

// Up to `parts` + 1 places that cut 0 ... size into stretches of about the same length,
// each cut moved on to a place that `cuttable` allows; the first 0, the last size.
template <typename Cuttable>
std::vector<size_t> Cuts(size_t size, size_t parts, const Cuttable& cuttable) {
  std::vector<size_t> cuts{0};
  for (size_t k = 1; k < parts; ++k) {
    size_t at = std::max(cuts.back(), size * k / parts);
    while (at < size && !cuttable(at)) ++at;
    if (at < size && at > cuts.back()) cuts.push_back(at);
  }
  cuts.push_back(size);
  return cuts;
}

// Reserves room in `v` (empty) for `count` elements and, for a long one, touches each
// page of it on up to `threads` threads before any element is made: a page's first touch
// is what costs (3 to 4 microseconds here; 15 ms for the 14 MB of names of 100,000 inputs,
// which the elements' constructors would pay one after another on one thread).
template <typename T>
void ReserveTouched(std::vector<T>& v, size_t count, unsigned threads) {
  v.reserve(count);
  constexpr size_t kBytesForAThread = size_t{1} << 20;
  size_t bytes = count * sizeof(T);
  size_t parts = std::min<size_t>(threads, bytes / kBytesForAThread);
  if (parts < 2) return;
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Storage from the allocator, which holds no object yet: its bytes may be written.
  unsigned char* base = reinterpret_cast<unsigned char*>(v.data());
  auto start = [&](size_t k) { return k == parts ? bytes : bytes * k / parts / page * page; };
  InParallel(parts, [&](size_t k) {
    for (size_t at = start(k); at < start(k + 1); at += page) base[at] = 0;
  });
}

// Walks one -r folder: every Netpbm or PAM file below it, in the order of their paths
// (each folder's files are sorted as it is listed, and the folders merged). Folders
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
        pool.emplace_back([this, part] { Take(*part); });
      }
    } catch (const std::system_error&) {
      // Threads the system will not start are done without.
    } catch (const std::bad_alloc&) {
    }
    Take(parts[0]);
    for (std::thread& t : pool) t.join();
    if (thrown_ != nullptr) std::rethrow_exception(thrown_);
    for (const Part& part : parts) *unreadable += part.unreadable;
    return Merged(parts);
  }

 private:
  struct Task {
    std::string folder;
    std::string relative;  // the folder's path below the root ("" for the root)
  };
  // What one thread found: folder after folder, each folder's files in a stretch of
  // their own (ends[i] is where the i-th ends).
  struct Part {
    std::vector<BatchItem> found;
    std::vector<size_t> ends;
    size_t unreadable = 0;
    std::vector<Task> folders;  // below the folder listed last
  };
  // A folder's files as one thread found them, in the order of their paths.
  struct Block {
    BatchItem* at;
    BatchItem* end;
  };

  // Every part's folders merged into one list in the order of the paths. Where a
  // folder's subfolder sorts among its files, the blocks are merged: the block with the
  // least path is taken from while its next file comes before every other block's first,
  // so that a file costs one comparison and only a change of block costs the heap its
  // steps.
  static std::vector<BatchItem> Merged(std::vector<Part>& parts) {
    std::vector<Block> blocks;
    size_t total = 0;
    for (Part& part : parts) {
      total += part.found.size();
      size_t from = 0;
      for (size_t end : part.ends) {
        if (end > from) blocks.push_back({part.found.data() + from, part.found.data() + end});
        from = end;
      }
    }
    std::vector<BatchItem> found;
    unsigned threads = static_cast<unsigned>(parts.size());
    ReserveTouched(found, total, threads);
    // Most often each block's paths all come before the next's (no folder's subfolder
    // sorts among its files): the blocks are then moved into place at once, on the
    // threads, with no file compared.
    std::sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) { return a.at->path < b.at->path; });
    bool apart = true;
    for (size_t i = 1; i < blocks.size() && apart; ++i) apart = (blocks[i - 1].end - 1)->path < blocks[i].at->path;
    if (apart) {
      std::vector<size_t> starts{0};  // of each block in `found`
      for (const Block& block : blocks) starts.push_back(starts.back() + static_cast<size_t>(block.end - block.at));
      found.resize(total);
      std::vector<size_t> cuts = Cuts(blocks.size(), std::min<size_t>(threads, total / 4096 + 1),
                                      [](size_t) { return true; });
      InParallel(cuts.size() - 1, [&](size_t k) {
        for (size_t b = cuts[k]; b < cuts[k + 1]; ++b)
          std::move(blocks[b].at, blocks[b].end, found.begin() + static_cast<ptrdiff_t>(starts[b]));
      });
      return found;
    }
    auto later = [](const Block& a, const Block& b) { return b.at->path < a.at->path; };
    std::make_heap(blocks.begin(), blocks.end(), later);
    while (!blocks.empty()) {
      std::pop_heap(blocks.begin(), blocks.end(), later);
      Block& block = blocks.back();
      const std::string* next = blocks.size() > 1 ? &blocks.front().at->path : nullptr;
      do found.push_back(std::move(*block.at++));
      while (block.at != block.end && (next == nullptr || block.at->path < *next));
      if (block.at == block.end) blocks.pop_back();
      else std::push_heap(blocks.begin(), blocks.end(), later);
    }
    return found;
  }

  // Takes folders until none is left and no thread is listing one that may hold more.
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
    size_t from = part.found.size();
    Files(folder, task.relative, files, part);
    SortByName(part.found, from, Joined(folder, "").size());
    part.ends.push_back(part.found.size());
  }

  // Puts found[from...] in the order of their paths, which begin with the same `shared`
  // bytes (the folder's): by the first eight bytes of the rest, read as a number, and
  // by the whole rest where those are equal.
  static void SortByName(std::vector<BatchItem>& found, size_t from, size_t shared) {
    size_t n = found.size() - from;
    if (n < 2) return;
    std::vector<std::pair<uint64_t, uint32_t>> order(n);
    for (size_t i = 0; i < n; ++i) {
      std::string_view name = std::string_view(found[from + i].path).substr(shared);
      uint64_t key = 0;
      for (size_t b = 0; b < 8; ++b)
        key = key << 8 | (b < name.size() ? static_cast<unsigned char>(name[b]) : 0u);
      order[i] = {key, static_cast<uint32_t>(i)};
    }
    std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      return found[from + a.second].path < found[from + b.second].path;
    });
    std::vector<BatchItem> sorted;
    sorted.reserve(n);
    for (const auto& [key, at] : order) sorted.push_back(std::move(found[from + at]));
    std::move(sorted.begin(), sorted.end(), found.begin() + static_cast<ptrdiff_t>(from));
  }

  // The files of one folder. Without a shard or leaveUnopened each is opened. Else they
  // are judged by stem, since only files of one stem can clash.
  void Files(const std::string& folder, const std::string& relative,
             const std::vector<std::string>& files, Part& part) {
    if (shard_ == nullptr && !leaveUnopened_) {
      for (const std::string& name : files) File(folder, relative, name, std::nullopt, part);
      return;
    }
    struct Entry {
      std::string_view stem;
      const std::string* name;
      std::optional<uint64_t> hash;  // the shard's, with a shard
      bool taken;
    };
    // The shard's hash of a file's path below the root: the folder's part once.
    uint64_t prefix = relative.empty() ? kFnvOffsetBasis : Fnv1a64("/", Fnv1a64(relative));
    // Below a folder of descriptors every output would be named stdin.
    bool descriptors = HasNoNameToWriteBeside(Joined(folder, "x"));
    std::vector<Entry> entries;
    entries.reserve(files.size());
    // A hash of each file's stem: the shard's as it stands after the stem, so that each
    // name is hashed once.
    std::vector<uint64_t> keys;
    keys.reserve(files.size());
    for (const std::string& name : files) {
      std::string_view stem = descriptors ? std::string_view("stdin") : StemOfName(name);
      uint64_t key = Fnv1a64(stem, prefix);
      std::optional<uint64_t> hash;
      if (shard_ != nullptr)
        hash = descriptors ? Fnv1a64(name, prefix) : Fnv1a64(std::string_view(name).substr(stem.size()), key);
      keys.push_back(key);
      entries.push_back({stem, &name, hash, !hash || shard_->TakesHash(*hash)});
    }
    // Files of one stem are brought together. Most folders have none that share a stem
    // (no two share a key), and their files stay in the order listed.
    bool shared = AnyTwoEqual(keys);
    if (shared) {
      std::vector<uint32_t> order(entries.size());
      for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
      std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return keys[a] != keys[b] ? keys[a] < keys[b] : entries[a].stem < entries[b].stem;
      });
      std::vector<Entry> grouped;
      grouped.reserve(entries.size());
      for (uint32_t at : order) grouped.push_back(entries[at]);
      entries = std::move(grouped);
    }
    for (size_t from = 0, to; from < entries.size(); from = to) {
      bool taken = false;
      for (to = from; to < entries.size() && (to == from || (shared && entries[to].stem == entries[from].stem)); ++to)
        taken = taken || entries[to].taken;
      if (!taken) continue;  // no file of this stem is the shard's: none is opened
      if (!leaveUnopened_) {
        for (size_t i = from; i < to; ++i) File(folder, relative, *entries[i].name, entries[i].hash, part);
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
        if (i != left) clash = File(folder, relative, *entries[i].name, entries[i].hash, part) || clash;
      if (clash) File(folder, relative, *entries[left].name, entries[left].hash, part);
      else part.found.push_back({Joined(folder, *entries[left].name), relative, true, false, entries[left].hash});
    }
  }

  // Opens the file: true (and an item) when it is a Netpbm or PAM file.
  bool File(const std::string& folder, const std::string& relative, const std::string& name,
            std::optional<uint64_t> hash, Part& part) {
    std::string path = Joined(folder, name);
    FileKind kind = KindOfFile(path);
    if (kind == FileKind::kUnreadable) ++part.unreadable;
    if (kind != FileKind::kNetpbm && kind != FileKind::kPam) return false;
    // A PAM file is taken too, so that it is reported like any file that fails.
    part.found.push_back({std::move(path), relative, true, true, hash});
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

// The stem of a path that has a name to write beside.
std::string_view StemOfPath(const std::string& path) {
  size_t slash = path.rfind('/');
  return StemOfName(std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1));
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
    if (items.empty()) items = std::move(found);
    else items.insert(items.end(), std::make_move_iterator(found.begin()),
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
                                    const std::string& outDir, unsigned threads) {
  std::vector<OutputName> names;
  ReserveTouched(names, items.size(), threads);
  names.resize(items.size());
  std::vector<FolderId> ids(items.size());
  // True when item i is in the folder of the one before: its folder is not made or
  // looked at again.
  auto inFolderBefore = [&](size_t i) {
    return i > 0 && !HasNoNameToWriteBeside(items[i].path) &&
           !HasNoNameToWriteBeside(items[i - 1].path) && SameFolderPart(items[i - 1], items[i]);
  };
  std::vector<uint64_t> stemKeys(items.size());  // a hash of each stem
  // Items from..to, the first of them in a folder of its own.
  auto nameStretch = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const BatchItem& item = items[i];
      OutputName& name = names[i];
      if (HasNoNameToWriteBeside(item.path)) name.stem = "stdin";
      else name.stem = StemOfPath(item.path);
      stemKeys[i] = Fnv1a64(name.stem);
      if (i > from && inFolderBefore(i)) {
        name.dir = names[i - 1].dir;
        name.error = names[i - 1].error;
        ids[i] = ids[i - 1];
        continue;
      }
      name.dir = outDir.empty() ? DirOf(item.path)
                 : item.subdir.empty() ? outDir
                                       : (fs::path(outDir) / item.subdir).string();
      std::error_code ec;
      // Made by several threads at once, a folder's parents are made by whichever comes
      // first: the others find them there.
      if (!outDir.empty()) fs::create_directories(name.dir, ec);
      if (ec)
        name.error = fmt::format("cannot make the folder {}: {}", ShownName(name.dir), SystemText(ec.value()));
      else if (!IdOf(name.dir, &ids[i]))
        name.error = fmt::format("cannot use the folder {}: {}", ShownName(name.dir), SystemText(errno));
    }
  };
  // A long batch is named in stretches of whole folders, one on each thread.
  constexpr size_t kItemsForAThread = 4096;
  size_t parts = std::max<size_t>(1, std::min<size_t>(threads, items.size() / kItemsForAThread));
  std::vector<size_t> stretches = Cuts(items.size(), parts, [&](size_t i) { return !inFolderBefore(i); });
  InParallel(stretches.size() - 1, [&](size_t k) { nameStretch(stretches[k], stretches[k + 1]); });
  // An output whose folder cannot be used is not written, so it takes no name. The
  // others are put in an order that brings the inputs of one name in one folder
  // together, in their order. The sort compares numbers: the folder's number (in the
  // order the folders first come), the top half of the stem's hash, and the place; a run
  // of one folder and half hash (one stem, or others of that half hash) is then put in
  // the order of its stems and places.
  std::vector<size_t> order;
  std::vector<uint32_t> folderNumbers(items.size());
  std::map<FolderId, uint32_t> numberOf;
  order.reserve(items.size());
  for (size_t i = 0, last = items.size(); i < names.size(); ++i) {
    if (!names[i].error.empty()) continue;
    order.push_back(i);
    // Inputs come folder by folder: a folder's number is looked up where the folder changes.
    folderNumbers[i] = last != items.size() && ids[last] == ids[i]
                           ? folderNumbers[last]
                           : numberOf.emplace(ids[i], static_cast<uint32_t>(numberOf.size())).first->second;
    last = i;
  }
  auto sameName = [&](size_t a, size_t b) { return ids[a] == ids[b] && names[a].stem == names[b].stem; };
  // Places in `order` where the folder changes: the sorts and the search for clashes, which
  // never cross them, are shared out among the threads in stretches between them.
  std::vector<size_t> cuts;
  auto sortByName = [&] {
    std::vector<std::pair<uint64_t, size_t>> keys(order.size());
    for (size_t at = 0; at < order.size(); ++at)
      keys[at] = {uint64_t{folderNumbers[order[at]]} << 32 | stemKeys[order[at]] >> 32, order[at]};
    auto folderAt = [&](size_t at) { return keys[at].first >> 32; };
    // Inputs come folder by folder: when no folder comes back after another, each
    // folder's run of keys is sorted on its own, which puts them in the order of the
    // whole (the folder's number leads the key).
    bool eachOnce = true;
    for (size_t at = 1; at < keys.size() && eachOnce; ++at) eachOnce = folderAt(at) >= folderAt(at - 1);
    if (!eachOnce) std::sort(keys.begin(), keys.end());
    cuts = Cuts(keys.size(), parts, [&](size_t at) { return at == 0 || folderAt(at) != folderAt(at - 1); });
    InParallel(cuts.size() - 1, [&](size_t k) {
      for (size_t from = cuts[k], to; eachOnce && from < cuts[k + 1]; from = to) {
        for (to = from + 1; to < cuts[k + 1] && folderAt(to) == folderAt(from); ++to) {}
        std::sort(keys.begin() + static_cast<ptrdiff_t>(from), keys.begin() + static_cast<ptrdiff_t>(to));
      }
      for (size_t at = cuts[k]; at < cuts[k + 1]; ++at) order[at] = keys[at].second;
      for (size_t from = cuts[k], to; from < cuts[k + 1]; from = to) {
        for (to = from + 1; to < cuts[k + 1] && keys[to].first == keys[from].first; ++to) {}
        if (to - from < 2) continue;
        std::sort(order.begin() + static_cast<ptrdiff_t>(from), order.begin() + static_cast<ptrdiff_t>(to),
                  [&](size_t a, size_t b) {
                    int c = names[a].stem.compare(names[b].stem);
                    return c != 0 ? c < 0 : a < b;
                  });
      }
    });
  };
  sortByName();
  // Inputs that would write the same output are named by their whole file name.
  std::atomic<bool> renamed{false};
  InParallel(cuts.size() - 1, [&](size_t k) {
    for (size_t from = cuts[k], to; from < cuts[k + 1]; from = to) {
      for (to = from + 1; to < cuts[k + 1] && sameName(order[from], order[to]); ++to) {}
      if (to - from < 2) continue;
      renamed = true;
      for (size_t at = from; at < to; ++at) {
        size_t i = order[at];
        names[i].naturalStem = names[i].stem;
        names[i].clashWith = at == from ? order[from + 1] : order[from];
      }
    }
  });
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
