// Conformance support: reference runs, plain-output parsing, the module's output rules
// applied to reference samples, and the module driven through the test host.
#include "tests/conformance/conform.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "standin/host_control.h"
#include "tests/support/harness.h"

// Compares the module's decoding with that of external reference tools. One path spawns a
// reference tool on a file, parses the plain text it prints into samples and packs those into the
// lines the module should give. The other runs the same bytes through the test host and flattens
// the outcome into a Decoded, so both ends meet as Lines. A Decoded can also be written as one
// tab-separated golden row whose last column hashes the line bytes. Corpus listing and temporary
// files serve the tests around these paths.
extern char** environ;

namespace kfconf {

// ------------------------------------------------------------------ processes
namespace {
// Answers the exit status, 128 plus the signal number for a killed child (signal 9 gives 137), or
// -1 when pipes, spawn or wait fail. Standard input comes from the input path, by default
// /dev/null, so a child that reads it never waits on a terminal.
int Run(const std::vector<std::string>& argv, std::string* out, std::string* err,
        const std::string& input = "/dev/null") {
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0) return -1;
  if (pipe(errPipe) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // The closes come after both dup2 actions, which still need the write ends.
  posix_spawn_file_actions_addclose(&actions, outPipe[0]);
  posix_spawn_file_actions_addclose(&actions, errPipe[0]);
  posix_spawn_file_actions_addclose(&actions, outPipe[1]);
  posix_spawn_file_actions_addclose(&actions, errPipe[1]);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the pipes would never report end of data and the loop
  // below would not finish.
  close(outPipe[1]);
  close(errPipe[1]);
  std::string sink[2];
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  char chunk[65536];
  // Both pipes are drained together: reading one to its end first could deadlock once the child
  // fills the other.
  while (spawned == 0 && open > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int k = 0; k < 2; ++k) {
      // Tests for any event, not just POLLIN, since a closed pipe may report only POLLHUP; the
      // read then answers 0 and retires the pipe.
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      ssize_t got = read(fds[k].fd, chunk, sizeof chunk);
      if (got > 0) {
        sink[k].append(chunk, static_cast<size_t>(got));
      } else {
        close(fds[k].fd);
        // poll skips negative descriptors, and the cleanup after the loop uses the same mark to
        // avoid a second close.
        fds[k].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& f : fds)
    if (f.fd >= 0) close(f.fd);
  if (out != nullptr) *out = std::move(sink[0]);
  if (err != nullptr) *err = std::move(sink[1]);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
}  // namespace

int Shell(const std::string& command, std::string* out, std::string* err) {
  return Run({"/bin/sh", "-c", command}, out, err);
}

bool ReferenceAvailable() {
  // Checked once per process; all three tools must be found.
  static const bool available = Shell("command -v pamtopnm && command -v pgmtopgm && command -v ppmtoppm") == 0;
  return available;
}

Reference RunReference(const std::string& path) {
  Reference ref;
  char magic[2] = {0, 0};
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    size_t got = std::fread(magic, 1, 2, f);
    std::fclose(f);
    // A file shorter than two bytes matches no magic below and goes to pamtopnm.
    if (got < 2) magic[0] = 0;
  }
  // Each kind through the tool that keeps it: the general converter would turn a grey
  // file with maximum value 1 into a bilevel one.
  std::string tool = "pamtopnm";
  if (magic[0] == 'P' && (magic[1] == '2' || magic[1] == '5')) tool = "pgmtopgm";
  if (magic[0] == 'P' && (magic[1] == '3' || magic[1] == '6')) tool = "ppmtoppm";
  ref.status = Run({tool, "-plain"}, &ref.out, &ref.err, path);  // these tools read stdin only
  // A failed exec may surface as a spawn error (-1) or as a child that exits with 127; both mean
  // the tool did not run.
  ref.ran = ref.status >= 0 && ref.status != 127;
  ref.rows = ParsePlain(ref.out, &ref.picture);
  return ref;
}

// ------------------------------------------------------------------ plain output
long ParsePlain(const std::string& text, Picture* picture) {
  size_t at = 0;
  auto skip = [&] {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  };
  auto number = [&](uint32_t* value) {
    skip();
    if (at >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at]))) return false;
    uint64_t v = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
      v = v * 10 + static_cast<uint64_t>(text[at++] - '0');
      // Checking after each digit keeps v below 2^32 before the next multiplication, so the 64-bit
      // value cannot overflow.
      if (v > UINT32_MAX) return false;
    }
    *value = static_cast<uint32_t>(v);
    return true;
  };
  *picture = Picture{};
  if (text.size() < 2 || text[0] != 'P' || text[1] < '1' || text[1] > '3') return -1;
  picture->kind = text[1] - '0';
  at = 2;
  if (!number(&picture->width) || !number(&picture->height)) return -1;
  // P1 has no maximum value in its header, so the default of 1 stands.
  if (picture->kind != 1 && !number(&picture->maxval)) return -1;
  uint64_t perRow = static_cast<uint64_t>(picture->width) * (picture->kind == 3 ? 3 : 1);
  for (;;) {
    uint32_t sample;
    // P1 samples are single characters that need no space between them: "10" is two samples here
    // but the number ten in P2.
    if (picture->kind == 1) {
      skip();
      if (at >= text.size() || (text[at] != '0' && text[at] != '1')) break;
      sample = static_cast<uint32_t>(text[at++] - '0');
    } else if (!number(&sample)) {
      break;
    }
    picture->samples.push_back(sample);
  }
  // Width 0 leaves no samples to count and would divide by zero below, so the header's height is
  // taken as the row count.
  if (perRow == 0) return picture->height;
  uint64_t rows = picture->samples.size() / perRow;
  // Drops a partial last row: colour at width 2 has 6 samples per row, so 14 samples give 2 rows
  // and keep 12.
  picture->samples.resize(rows * perRow);
  return static_cast<long>(rows);
}

// The picture must hold at least rows * width * channels samples, as they are read without a
// bounds check. Colour always gets 8 bits; only grey picks its depth from the maximum value.
Lines ExpectedLines(const Picture& picture, int inputType, uint32_t rows) {
  bool bilevel = inputType == 1 || inputType == 4;
  bool colour = inputType == 3 || inputType == 6;
  uint32_t maxval = bilevel ? 1 : picture.maxval;
  uint32_t outMax = 255, bits = 8;
  if (bilevel || (!colour && maxval <= 1)) {
    outMax = 1;
    bits = 1;
  } else if (!colour && maxval <= 15) {
    outMax = 15;
    bits = 4;
  }
  uint32_t channels = colour ? 3 : 1;
  // Packed lines round up to whole bytes: 10 pixels at 1 bit take (10 + 7) / 8 = 2 bytes.
  uint32_t perLine = bits == 8 ? picture.width * channels : (picture.width * bits + 7) / 8;
  Lines lines;
  size_t next = 0;
  for (uint32_t row = 0; row < rows; ++row) {
    std::vector<uint8_t> line(perLine, 0);
    for (uint32_t k = 0; k < picture.width * channels; ++k) {
      uint32_t sample = picture.samples[next++];
      uint32_t value = maxval == 0 ? 0 : static_cast<uint32_t>(sample * outMax) / maxval;
      if (bits == 8) {
        line[k] = static_cast<uint8_t>(value);
      } else {
        uint32_t bit = k * bits;
        // The first sample lands in the highest bits. At 4 bits, samples 1 and 2 are shifted by 4
        // and 0 and give 0x12.
        line[bit / 8] = static_cast<uint8_t>(line[bit / 8] | value << (8 - bits - bit % 8));
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// ------------------------------------------------------------------ the module
Decoded DecodeWithModule(const std::vector<uint8_t>& bytes, const Feed& feed) {
  kit::Plan plan;
  plan.maxPerRead = feed.maxPerRead;
  plan.option112 = feed.bufferKib >= 0 ? feed.bufferKib : kit::kOptionUnchanged;
  plan.resumeEveryLine = feed.resumeEveryLine;
  kit::Outcome got = kit::RunDocument(kftest::M(), bytes, plan);
  // The buffer asked for holds for this document alone.
  if (feed.bufferKib >= 0) KfHostClearOption112();
  Decoded out;
  // Without an entry point or reader the defaults stay, so open is -1 and Failed() is true.
  if (got.end == kit::End::kNoProc || got.end == kit::End::kNoReader) return out;
  out.open = got.openAnswer;
  if (out.open == 0) {
    out.sectioned = true;
    if (!got.headers.empty()) {
      out.width = got.headers[0].dwWidth;
      out.height = got.headers[0].dwHeight;
      out.bitsPerPixel = got.headers[0].dwBitsPerPixel;
    }
    out.readCalled = true;
    out.read = got.readAnswer;
    out.resumeMismatches = got.resumeMismatches;
  }
  out.fails = std::move(got.fails);
  // The index is dropped; lines keep the order in which the outcome holds them.
  for (auto& [index, line] : got.lines) out.lines.push_back(std::move(line));
  return out;
}

// Line boundaries do not enter the hash, and no lines at all give the starting value.
uint64_t Fnv1a64(const Lines& lines) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (const auto& line : lines)
    for (uint8_t byte : line) {
      hash ^= byte;
      hash *= 0x100000001b3ull;
    }
  return hash;
}

std::string Hex64(uint64_t value) {
  // Sixteen digits and the terminating NUL.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

std::string GoldenHeader() { return "file\topen\tread\tfails\twidth\theight\tbpp\tlines\tfnv1a64"; }

// Columns must stay in GoldenHeader's order. A dash marks a value never reached, which keeps it
// apart from a real 0.
std::string GoldenRow(const std::string& name, const Decoded& d) {
  std::string fails;
  // Puts a comma before every code but the first: 9 and 3 become "9,3".
  for (intptr_t code : d.fails) (fails += fails.empty() ? "" : ",") += std::to_string(code);
  if (fails.empty()) fails = "-";
  std::string row = name + "\t" + std::to_string(d.open) + "\t" + (d.readCalled ? std::to_string(d.read) : "-") +
                    "\t" + fails + "\t";
  if (d.sectioned) {
    row += std::to_string(d.width) + "\t" + std::to_string(d.height) + "\t" + std::to_string(d.bitsPerPixel);
  } else {
    row += "-\t-\t-";
  }
  return row + "\t" + std::to_string(d.lines.size()) + "\t" + Hex64(Fnv1a64(d.lines));
}

std::vector<std::string> CorpusFiles(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".md") continue;
    names.push_back(fs::relative(entry.path(), dir).generic_string());
  }
  // Directory iteration has no fixed order, so sorting keeps the list the same between runs.
  std::sort(names.begin(), names.end());
  return names;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kfconf.XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp replaces the X's in the buffer itself, hence the writable copy. On failure path stays
  // empty, which callers can test and the destructor respects.
  if (mkdtemp(buffer.data()) != nullptr) path = buffer.data();
}

TempDir::~TempDir() {
  if (path.empty()) return;
  std::error_code ignored;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(path, ignored);
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace kfconf
