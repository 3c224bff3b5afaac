#include "kfpbm/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// ------------------------------------------------------------------ report
std::string ReportJson(const ReportLine& line) {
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

Report::Report(const std::string& path) : path_(path) {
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

Report::~Report() { close(fd_); }

std::string Report::Write(const ReportLine& line) {
  std::string text = ReportJson(line) + "\n";
  std::lock_guard<std::mutex> lock(mutex_);
  // One write for the line, so that a kill leaves it whole or not at all; a short write
  // (a full disk) is finished or said.
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fmt::format("cannot write the report {}: {}", ShownName(path_), SystemText(n < 0 ? errno : ENOSPC));
    done += static_cast<size_t>(n);
  }
  return "";
}

}  // namespace kfpbm
