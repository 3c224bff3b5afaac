// Conformance support: runs the reference tools as a black box, reads their plain output,
// turns reference samples into the lines this module must deliver, and decodes files with
// the module through the test host in the ways the conformance suites compare.
#ifndef KF_TESTS_CONFORMANCE_CONFORM_H
#define KF_TESTS_CONFORMANCE_CONFORM_H

#include <cstdint>
#include <string>
#include <vector>

namespace kfconf {

using Lines = std::vector<std::vector<uint8_t>>;

// A picture as the reference tools print it in plain form.
struct Picture {
  int kind = 0;  // 1 bilevel, 2 grey, 3 colour (the digit of the plain magic)
  uint32_t width = 0, height = 0, maxval = 1;
  std::vector<uint32_t> samples;  // row by row; 3 per pixel for colour
};

// Parses plain output (P1, P2 or P3). Answers the number of complete rows found, or -1
// when the text does not even hold a header. A text cut short keeps its complete rows.
long ParsePlain(const std::string& text, Picture* picture);

// The lines the module must deliver for a picture of the given input type (1..6):
// depth from the maximum value, samples scaled as sample * outMax / maxVal in unsigned
// 32-bit arithmetic, packed from the most significant bit.
Lines ExpectedLines(const Picture& picture, int inputType, uint32_t rows);

struct Reference {
  bool ran = false;    // the tool could be started at all
  int status = -1;     // exit status (0: accepted)
  std::string out, err;
  Picture picture;
  long rows = -1;      // complete rows in the output
  bool Accepted() const { return ran && status == 0 && rows >= 0 && static_cast<uint32_t>(rows) == picture.height; }
};

// Decodes a file with the reference tools: the tool that keeps the file's own kind
// (a grey file with maximum value 1 stays grey), chosen from the first two bytes.
Reference RunReference(const std::string& path);
// True when the reference tools are installed.
bool ReferenceAvailable();

// Runs a shell command; answers its exit status and what it printed on stdout.
int Shell(const std::string& command, std::string* out = nullptr, std::string* err = nullptr);

// How the module is fed.
struct Feed {
  uint32_t maxPerRead = UINT32_MAX;  // bytes per host read
  int64_t bufferKib = -1;            // option 112 (KiB) when >= 0; default buffer otherwise
  bool resumeEveryLine = false;      // one line per call; each line is read twice, from a saved position
};

struct Decoded {
  int32_t open = -1;
  int32_t read = 0;           // last VwStreamRead result (0 when not reached)
  bool readCalled = false;
  std::vector<intptr_t> fails;  // SoFail codes in order (open, section and read)
  Lines lines;
  uint32_t width = 0, height = 0, bitsPerPixel = 0;
  bool sectioned = false;
  uint32_t resumeMismatches = 0;  // lines that differed when read again from a saved position
  bool Failed() const { return open != 0 || read != 0 || !fails.empty(); }
};

// Opens with the identifier that the file's magic names, declares the section, reads
// every line and closes.
Decoded DecodeWithModule(const std::vector<uint8_t>& bytes, const Feed& feed = {});

uint64_t Fnv1a64(const Lines& lines);
std::string Hex64(uint64_t value);

// One row of the corpus golden table (tab-separated, no line end) and its header.
std::string GoldenHeader();
std::string GoldenRow(const std::string& name, const Decoded& decoded);

// Files of the corpus, as paths relative to it, sorted; the notes (*.md) left out.
std::vector<std::string> CorpusFiles(const std::string& dir);

// A fresh temporary folder, removed with everything in it by the destructor.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
};

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace kfconf

#endif
