#include "kfpbm/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kfpbm/messages.h"
#include "kfpbm/names.h"

namespace kfpbm {

// ------------------------------------------------------------------ NameList
NameList::NameList(const std::string& path, char separator)
    : separator_(separator), buffer_(64 * 1024) {
  if (path == "-") {
    fd_ = STDIN_FILENO;
    return;
  }
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd_ < 0)
    throw std::runtime_error(fmt::format("cannot open the list {}: {}", ShownName(path), SystemText(errno)));
  own_ = true;
}

NameList::~NameList() {
  if (own_) close(fd_);
}

bool NameList::Fill() {
  if (ended_) return false;
  ssize_t n;
  do n = read(fd_, buffer_.data(), buffer_.size());
  while (n < 0 && errno == EINTR);
  if (n <= 0) {
    ended_ = true;
    if (n < 0) error_ = fmt::format("cannot read the list: {}", SystemText(errno));
    return false;
  }
  at_ = 0;
  end_ = static_cast<size_t>(n);
  return true;
}

NameList::Got NameList::Next(std::string* name) {
  name->clear();
  bool tooLong = false, any = false;
  for (;;) {
    if (at_ == end_ && !Fill()) {
      if (!error_.empty()) return Got::kError;
      if (!any) return Got::kEnd;
      break;  // the last name needs no separator after it
    }
    const char* from = buffer_.data() + at_;
    const void* sep = std::memchr(from, separator_, end_ - at_);
    size_t n = sep == nullptr ? end_ - at_ : static_cast<size_t>(static_cast<const char*>(sep) - from);
    size_t room = kMaxName - name->size();
    if (n > room) tooLong = true;
    name->append(from, std::min(n, room));
    any = any || n != 0;
    at_ += n;
    if (sep == nullptr) continue;
    ++at_;  // the separator
    if (!any) continue;  // an empty name
    break;
  }
  ++number_;
  return tooLong ? Got::kTooLong : Got::kName;
}

// ------------------------------------------------------------------ shard
uint64_t Fnv1a64(std::string_view bytes, uint64_t from) {
  uint64_t h = from;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

Shard ParseShard(const std::string& text) {
  auto bad = [&] {
    return std::invalid_argument(fmt::format(
        "--shard {}: give K/N, shard K of N with 1 <= K <= N (such as 1/4)", ShownName(text)));
  };
  size_t slash = text.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == text.size()) throw bad();
  auto number = [&](const std::string& digits) {
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) throw bad();
    return std::stoull(digits);
  };
  Shard s{number(text.substr(0, slash)), number(text.substr(slash + 1))};
  if (s.k < 1 || s.n < 1 || s.k > s.n) throw bad();
  return s;
}

// ------------------------------------------------------------------ rerun
bool UpToDate(const struct stat& out, const struct stat& in) {
  // The input itself (--to pnm beside it names its own type) is no output of it.
  if (!S_ISREG(out.st_mode) || out.st_size == 0 || (out.st_dev == in.st_dev && out.st_ino == in.st_ino))
    return false;
  if (out.st_mtim.tv_sec != in.st_mtim.tv_sec) return out.st_mtim.tv_sec > in.st_mtim.tv_sec;
  return out.st_mtim.tv_nsec >= in.st_mtim.tv_nsec;
}

bool UpToDate(const std::string& output, const std::string& input) {
  struct stat out {}, in {};
  return input != "-" && stat(output.c_str(), &out) == 0 && stat(input.c_str(), &in) == 0 &&
         UpToDate(out, in);
}

FolderStat::~FolderStat() { Release(); }

void FolderStat::Release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  tried_ = false;
}

int FolderStat::Stat(const std::string& path, struct stat* st) {
  size_t slash = path.rfind('/');
  // A name in the working folder, or a path ending in a slash (a folder's), as they are.
  if (slash == std::string::npos || slash + 1 == path.size()) return stat(path.c_str(), st);
  std::string_view folder(path.data(), slash == 0 ? 1 : slash);  // "/NAME": in "/"
  if (!tried_ || folder != folder_) {
    if (fd_ >= 0) close(fd_);
    folder_.assign(folder);
    fd_ = open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    tried_ = true;
  }
  if (fd_ < 0) return stat(path.c_str(), st);
  return fstatat(fd_, path.c_str() + slash + 1, st, 0);
}

// ------------------------------------------------------------------ report
std::string ReportJsonOfTree(const ReportLine& line) {
  nlohmann::ordered_json j;
  JsonName input = line.input == "-" ? JsonName{"standard input", ""} : JsonNameOf(line.input);
  j["input"] = input.text;
  if (!input.bytes.empty()) j["input_bytes"] = input.bytes;
  j["outputs"] = nlohmann::ordered_json::array();
  nlohmann::ordered_json outputBytes = nlohmann::ordered_json::array();
  bool exact = true;
  for (const std::string& output : line.outputs) {
    JsonName name = JsonNameOf(output);
    j["outputs"].push_back(name.text);
    outputBytes.push_back(name.bytes.empty() ? HexBytes(output) : name.bytes);
    exact = exact && name.bytes.empty();
  }
  if (!exact) j["outputs_bytes"] = outputBytes;
  j["status"] = line.status;
  j["warnings"] = line.warnings;
  if (!line.error.empty()) j["error"] = line.error;
  j["bytes_in"] = line.bytesIn;
  j["bytes_out"] = line.bytesOut;
  j["seconds"] = static_cast<double>(static_cast<int64_t>(line.seconds * 1e6)) / 1e6;
  if (!line.digest.empty()) j["digest"] = line.digest;
  if (!line.outputId.empty()) j["output_id"] = line.outputId;
  if (line.replaces) {
    if (line.replaces->empty()) j["replaces"] = nullptr;
    else j["replaces"] = *line.replaces;
  }
  // Messages hold names as ShownName shows them, so every string is valid UTF-8; should
  // one not be, its bad bytes become U+FFFD rather than losing the line.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// True when JSON writes `text` as it is, between its quotes: no byte below 0x20, no quote
// or backslash, and UTF-8 throughout (with bytes above 0x7F).
constexpr std::array<bool, 256> kJsonEscaped = [] {
  std::array<bool, 256> escaped{};
  for (int b = 0; b < 0x20; ++b) escaped[static_cast<size_t>(b)] = true;
  escaped['"'] = escaped['\\'] = true;
  return escaped;
}();

bool JsonVerbatim(std::string_view text) {
  bool escaped = false;
  unsigned char bits = 0;  // the high bit set when a byte is above 0x7F
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    escaped |= kJsonEscaped[b];
    bits |= b;
  }
  return !escaped && (bits < 0x80 || IsUtf8(std::string(text)));
}

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  out += text;
  out += '"';
}

void AppendNumber(std::string& out, uint64_t value) {
  fmt::format_int digits(value);
  out.append(digits.data(), digits.size());
}

// A JSON array of strings that JSON writes as they are.
void AppendQuotedList(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out += ',';
    AppendQuoted(out, list[i]);
  }
  out += ']';
}

}  // namespace

void AppendReportJson(const ReportLine& line, std::string& out) {
  // A line of plain names and texts, as nearly all are, is written as the tree would
  // write it, field by field into `out`, which keeps its memory from line to line; any
  // other goes by way of the tree, whose escapes are the library's.
  bool verbatim = line.input != "-" && JsonVerbatim(line.input) && JsonVerbatim(line.status) &&
                  JsonVerbatim(line.error) && JsonVerbatim(line.digest) && JsonVerbatim(line.outputId) &&
                  (!line.replaces || JsonVerbatim(*line.replaces));
  for (const std::string& output : line.outputs) verbatim = verbatim && JsonVerbatim(output);
  for (const std::string& warning : line.warnings) verbatim = verbatim && JsonVerbatim(warning);
  if (!verbatim) {
    out += ReportJsonOfTree(line);
    return;
  }
  out += "{\"input\":";
  AppendQuoted(out, line.input);
  out += ",\"outputs\":";
  AppendQuotedList(out, line.outputs);
  out += ",\"status\":";
  AppendQuoted(out, line.status);
  out += ",\"warnings\":";
  AppendQuotedList(out, line.warnings);
  if (!line.error.empty()) {
    out += ",\"error\":";
    AppendQuoted(out, line.error);
  }
  out += ",\"bytes_in\":";
  AppendNumber(out, line.bytesIn);
  out += ",\"bytes_out\":";
  AppendNumber(out, line.bytesOut);
  out += ",\"seconds\":";
  // In whole microseconds, as the tree holds them; the tree's shortest form of a number
  // of seconds is its library's, so any but 0 is asked of it.
  double seconds = static_cast<double>(static_cast<int64_t>(line.seconds * 1e6)) / 1e6;
  if (seconds == 0) out += "0.0";
  else out += nlohmann::ordered_json(seconds).dump();
  if (!line.digest.empty()) {
    out += ",\"digest\":";
    AppendQuoted(out, line.digest);
  }
  if (!line.outputId.empty()) {
    out += ",\"output_id\":";
    AppendQuoted(out, line.outputId);
  }
  if (line.replaces) {
    out += ",\"replaces\":";
    if (line.replaces->empty()) out += "null";
    else AppendQuoted(out, *line.replaces);
  }
  out += '}';
}

std::string ReportJson(const ReportLine& line) {
  std::string out;
  AppendReportJson(line, out);
  return out;
}

Report::Report(const std::string& path, bool gather) : path_(path), gather_(gather) {
  if (gather_) gathered_.reserve(kGathered);
  fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd_ < 0)
    throw std::runtime_error(fmt::format("cannot open the report {}: {}", ShownName(path), SystemText(errno)));
  // A kill that fell in the midst of a line's write (one that spans two pages of the
  // cache can be cut between them) left a part of a line with no end, whose output was
  // never named: it is ended, so that it stays a line of its own, which no reader takes
  // for JSON, and the lines after it are whole.
  struct stat st {};
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return;
  int reader = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  char last = '\n';
  if (reader >= 0) {
    if (pread(reader, &last, 1, st.st_size - 1) != 1) last = '\n';
    close(reader);
  }
  if (last != '\n') {
    ssize_t n;
    do n = write(fd_, "\n", 1);
    while (n < 0 && errno == EINTR);
  }
}

Report::~Report() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    FlushLocked();
  }
  close(fd_);
}

std::string Report::WriteLocked(const char* data, size_t size) {
  // One write for the data, so that a kill leaves its lines whole or cuts one of them at
  // most; a short write (a full disk) is finished or said.
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd_, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fmt::format("cannot write the report {}: {}", ShownName(path_), SystemText(n < 0 ? errno : ENOSPC));
    done += static_cast<size_t>(n);
  }
  return "";
}

std::string Report::FlushLocked() {
  if (gathered_.empty()) return "";
  std::string error = WriteLocked(gathered_.data(), gathered_.size());
  gathered_.clear();  // written or lost: the error is said once, and the run fails
  return error;
}

std::string Report::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  return FlushLocked();
}

std::string Report::Write(const ReportLine& line) {
  // Made outside the lock, in memory each thread keeps from line to line.
  thread_local std::string text;
  text.clear();
  AppendReportJson(line, text);
  text += '\n';
  bool beforeNaming = !gather_ || line.status == "converted";
  std::lock_guard<std::mutex> lock(mutex_);
  if (gathered_.size() + text.size() <= kGathered) {
    gathered_ += text;
    return beforeNaming ? FlushLocked() : "";
  }
  std::string error = FlushLocked();
  if (!error.empty()) return error;
  if (!beforeNaming && text.size() <= kGathered) {
    gathered_ = text;
    return "";
  }
  return WriteLocked(text.data(), text.size());
}

}  // namespace kfpbm
