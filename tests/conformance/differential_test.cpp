// Differential test: every corpus file and a generated matrix of pictures, decoded by the
// module and by the reference tools. The reference's samples, put through the module's
// output rules, must give the module's lines exactly; where the reference rejects a file
// the module must fail too. Every corpus file where the two part on purpose is listed
// below with its class, and each class is written up in docs/differences.md.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "tests/conformance/conform.h"
#include "tests/support/harness.h"

using namespace kfconf;

namespace {

#define KF_NEED_REFERENCE()                                                            \
  do {                                                                                 \
    if (!ReferenceAvailable()) GTEST_SKIP() << "the reference tools are not installed"; \
  } while (0)

std::string JoinLinesShort(const Lines& lines) {
  std::string all = kftest::JoinLines(lines);
  return all.size() > 80 ? all.substr(0, 80) + "..." : all;
}

int InputType(const std::vector<uint8_t>& bytes) {
  if (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '6') return bytes[1] - '0';
  return 0;
}

// How the module and the reference compare on one file.
enum class Verdict {
  kAgree,             // both accept, identical lines
  kBothReject,        // both fail (lines that both delivered before that are identical)
  kLinesDiffer,       // both accept, different lines
  kOnlyModuleFails,   // the reference accepts, the module fails
  kOnlyModuleAccepts, // the reference rejects, the module decodes the whole image
  kFirstImageOnly,    // the reference fails on bytes after a first image that agrees
};

const char* Name(Verdict v) {
  switch (v) {
    case Verdict::kAgree: return "agree";
    case Verdict::kBothReject: return "both reject";
    case Verdict::kLinesDiffer: return "lines differ";
    case Verdict::kOnlyModuleFails: return "only the module fails";
    case Verdict::kOnlyModuleAccepts: return "only the module accepts";
    case Verdict::kFirstImageOnly: return "reference fails after an agreeing first image";
  }
  return "?";
}

struct Comparison {
  Verdict verdict;
  std::string detail;
};

Comparison Compare(const std::string& path, const std::vector<uint8_t>& bytes) {
  Decoded d = DecodeWithModule(bytes);
  Reference ref = RunReference(path);
  int type = InputType(bytes);
  std::string err = ref.err.substr(0, ref.err.find('\n'));
  if (ref.Accepted()) {
    if (d.Failed()) return {Verdict::kOnlyModuleFails, "open " + std::to_string(d.open) + ", read " + std::to_string(d.read)};
    Lines expected = ExpectedLines(ref.picture, type, ref.picture.height);
    if (expected == d.lines) return {Verdict::kAgree, ""};
    return {Verdict::kLinesDiffer, "reference " + JoinLinesShort(expected) + " module " + JoinLinesShort(d.lines)};
  }
  // The reference rejected the file; compare the rows it finished before it stopped.
  bool sameShape = ref.rows >= 0 && d.open == 0 && ref.picture.width == d.width && ref.picture.height == d.height;
  if (sameShape) {
    size_t both = std::min(static_cast<size_t>(ref.rows), d.lines.size());
    Lines expected = ExpectedLines(ref.picture, type, static_cast<uint32_t>(both));
    Lines prefix(d.lines.begin(), d.lines.begin() + static_cast<long>(both));
    if (expected != prefix) return {Verdict::kLinesDiffer, "in the rows before the reference stopped: " + err};
    if (!d.Failed() && static_cast<uint32_t>(ref.rows) == ref.picture.height)
      return {Verdict::kFirstImageOnly, err};
  }
  if (d.Failed()) return {Verdict::kBothReject, err};
  return {Verdict::kOnlyModuleAccepts, err};
}

// Corpus files on which the module and the reference part on purpose: the class (a
// heading of docs/differences.md) and what the comparison shows.
struct Listed {
  const char* cls;
  Verdict verdict;
};
const std::map<std::string, Listed>& ListedCorpusFiles() {
  static const std::map<std::string, Listed> listed = {
      {"image-rs/fuzz-afl-in/id_000016,src_000000,op_flip1,pos_7", {"trailing-data", Verdict::kFirstImageOnly}},
      {"image-rs/fuzz-afl-in/id_000057,src_000000,op_havoc,rep_2", {"trailing-data", Verdict::kFirstImageOnly}},
      {"image-rs/fuzz-afl-in/id_000063,src_000000,op_havoc,rep_8", {"trailing-data", Verdict::kFirstImageOnly}},
      {"image-rs/fuzz-afl-in/id_000234,src_000159,op_flip2,pos_1,+cov", {"maxval-zero", Verdict::kOnlyModuleAccepts}},
      {"image-rs/fuzz-afl-in/id_000238,src_000159,op_havoc,rep_32", {"maxval-zero", Verdict::kOnlyModuleAccepts}},
      {"image-rs/fuzz-afl-in/id_000236,src_000159,op_flip2,pos_7,+cov", {"sample-above-maxval", Verdict::kOnlyModuleAccepts}},
      {"image-rs/fuzz-afl-in/id_000327,src_000234,op_flip2,pos_7", {"sample-above-maxval", Verdict::kOnlyModuleAccepts}},
      {"image-rs/fuzz-afl-in/id_000329,src_000236,op_havoc,rep_2", {"sample-above-maxval", Verdict::kOnlyModuleAccepts}},
      {"image-rs/fuzz-afl-in/id_000379,src_000244,op_flip2,pos_1", {"p1-other-characters", Verdict::kOnlyModuleAccepts}},
      {"image-rs/fuzz-afl-in/id_000390,src_000332,op_flip2,pos_1", {"p1-other-characters", Verdict::kOnlyModuleAccepts}},
      {"image-rs/fuzz-afl-in/id_000328,src_000236,op_flip1,pos_3,+cov", {"zero-size", Verdict::kOnlyModuleFails}},
      {"image-rs/tests/l8.pam", {"pam", Verdict::kOnlyModuleFails}},
      {"pillow/hopper_32bit.pgm", {"maxval-above-65535", Verdict::kOnlyModuleAccepts}},
      {"pillow/hopper_32bit_plain.pgm", {"maxval-above-65535", Verdict::kOnlyModuleAccepts}},
  };
  return listed;
}

std::string DifferencesDoc() {
  std::ifstream in(std::string(KF_SOURCE_DIR) + "/docs/differences.md");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TEST(CorpusDifferential, EveryFileAgreesOrItsDifferenceIsListed) {
  KF_NEED_REFERENCE();
  std::string dir = kftest::CorpusDir();
  if (dir.empty()) GTEST_SKIP() << "the shared corpus is not there (expected beside the checkout)";
  std::string doc = DifferencesDoc();
  std::map<Verdict, int> counts;
  size_t files = 0;
  for (const std::string& name : CorpusFiles(dir)) {
    ++files;
    Comparison c = Compare(dir + "/" + name, kftest::ReadFile(dir + "/" + name));
    ++counts[c.verdict];
    auto listed = ListedCorpusFiles().find(name);
    bool agrees = c.verdict == Verdict::kAgree || c.verdict == Verdict::kBothReject;
    if (listed == ListedCorpusFiles().end()) {
      EXPECT_TRUE(agrees) << name << ": " << Name(c.verdict) << " (" << c.detail << ") and not listed";
      continue;
    }
    EXPECT_EQ(Name(c.verdict), std::string(Name(listed->second.verdict)))
        << name << " is listed under " << listed->second.cls << " (" << c.detail << ")";
    EXPECT_NE(doc.find(std::string("## `") + listed->second.cls + "`"), std::string::npos)
        << "docs/differences.md has no section for " << listed->second.cls;
  }
  EXPECT_EQ(files, 117u) << "the corpus changed; review the listed files and the golden table";
  std::printf("corpus: %zu files, %d agree, %d both reject, %zu on the list of differences\n", files,
              counts[Verdict::kAgree], counts[Verdict::kBothReject], ListedCorpusFiles().size());
}

// ---------------------------------------------------------------- generated matrix
namespace {

// One generated picture: the command writes a raw file with the reference generators.
struct Case {
  std::string label;
  std::string command;  // shell command; {out} is replaced by the output path
  int type;             // 4, 5 or 6 (the raw type written)
};

struct MatrixRun {
  TempDir tmp;
  int cases = 0;
  int files = 0;
};

std::string Replace(std::string text, const std::string& key, const std::string& value) {
  for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  return text;
}

// The header the reference tools write for a raw file, so its raster can be cut out.
std::string RawHeader(int type, const Picture& p) {
  std::string h = std::string{'P', static_cast<char>('0' + type)} + "\n" + std::to_string(p.width) + " " + std::to_string(p.height) + "\n";
  if (type != 1 && type != 4) h += std::to_string(p.maxval) + "\n";
  return h;
}

// The same header with comment lines where the format allows them: after the magic,
// between the numbers (each after a whitespace byte), and one with CR LF.
std::string CommentedHeader(int type, const Picture& p) {
  std::string h = std::string{'P', static_cast<char>('0' + type)} + "\n# made by the conformance matrix\n" + std::to_string(p.width) +
                  " #width\r\n\t" + std::to_string(p.height) + "\n";
  // The byte after the last number starts the raster, so no comment can follow it.
  if (type != 1 && type != 4) h += "#\n# maximum value next\n" + std::to_string(p.maxval) + "\n";
  return h;
}

// A plain raster with a comment line after the first whitespace of the raster and blank
// lines; sample order is unchanged.
std::string CommentPlainRaster(const std::string& raster) {
  size_t at = raster.find('\n');
  if (at == std::string::npos) return raster + "\n";
  return raster.substr(0, at + 1) + "# a comment inside the raster\n\n" + raster.substr(at + 1);
}

void CheckDecodes(const std::string& label, const std::vector<uint8_t>& bytes, const Lines& expected) {
  Decoded d = DecodeWithModule(bytes);
  EXPECT_EQ(d.open, 0) << label;
  EXPECT_EQ(d.read, 0) << label;
  EXPECT_TRUE(d.fails.empty()) << label;
  EXPECT_TRUE(d.lines == expected) << label << "\n expected " << JoinLinesShort(expected) << "\n module   "
                                   << JoinLinesShort(d.lines);
}

// Generates the raw file, has the reference decode it, and checks the module on the raw
// file, on the reference's plain form of it, and (when asked) on both with comments.
void RunCase(MatrixRun& run, const Case& c, bool comments) {
  SCOPED_TRACE(c.label);
  std::string raw = run.tmp.path + "/c" + std::to_string(run.cases++) + ".pnm";
  std::string err;
  ASSERT_EQ(Shell(Replace(c.command, "{out}", raw), nullptr, &err), 0) << c.command << ": " << err;
  Reference ref = RunReference(raw);
  ASSERT_TRUE(ref.Accepted()) << c.label << ": " << ref.err;
  std::vector<uint8_t> rawBytes = kftest::ReadFile(raw);
  ASSERT_EQ(InputType(rawBytes), c.type);
  Lines expected = ExpectedLines(ref.picture, c.type, ref.picture.height);
  CheckDecodes(c.label + " raw", rawBytes, expected);
  // The reference's plain output is the plain encoding of the same picture.
  std::vector<uint8_t> plainBytes = kftest::Bytes(ref.out);
  ASSERT_EQ(InputType(plainBytes), c.type - 3) << c.label;
  CheckDecodes(c.label + " plain", plainBytes, expected);
  run.files += 2;
  if (!comments) return;

  std::string header = RawHeader(c.type, ref.picture);
  ASSERT_EQ(std::string(rawBytes.begin(), rawBytes.begin() + static_cast<long>(std::min(header.size(), rawBytes.size()))), header);
  std::vector<uint8_t> rawCommented =
      kftest::Cat(kftest::Bytes(CommentedHeader(c.type, ref.picture)),
                  std::vector<uint8_t>(rawBytes.begin() + static_cast<long>(header.size()), rawBytes.end()));
  std::string plainHeader = RawHeader(c.type - 3, ref.picture);
  ASSERT_EQ(ref.out.compare(0, plainHeader.size(), plainHeader), 0) << ref.out.substr(0, 40);
  std::vector<uint8_t> plainCommented = kftest::Bytes(CommentedHeader(c.type - 3, ref.picture) +
                                                      CommentPlainRaster(ref.out.substr(plainHeader.size())));
  for (const auto* bytes : {&rawCommented, &plainCommented}) {
    // The reference reads the commented forms as the same picture...
    std::string path = raw + (bytes == &rawCommented ? ".craw" : ".cplain");
    WriteFile(path, *bytes);
    Reference again = RunReference(path);
    ASSERT_TRUE(again.Accepted()) << path << ": " << again.err;
    EXPECT_EQ(again.picture.samples, ref.picture.samples) << path;
    // ...and so must the module.
    CheckDecodes(c.label + (bytes == &rawCommented ? " raw with comments" : " plain with comments"), *bytes, expected);
    ++run.files;
  }
}

std::string Seed(int k) { return " -randomseed " + std::to_string(k + 1) + " "; }

Case Bilevel(uint32_t w, uint32_t h, int seed) {
  return {"P4 " + std::to_string(w) + "x" + std::to_string(h),
          "pbmnoise" + Seed(seed) + std::to_string(w) + " " + std::to_string(h) + " > {out}", 4};
}

Case Grey(uint32_t w, uint32_t h, uint32_t maxval, int seed) {
  return {"P5 " + std::to_string(w) + "x" + std::to_string(h) + " maxval " + std::to_string(maxval),
          "pgmnoise -maxval " + std::to_string(maxval) + Seed(seed) + std::to_string(w) + " " + std::to_string(h) +
              " > {out}",
          5};
}

// Colour noise: three grey planes stacked into an RGB picture by the reference tools.
Case Colour(uint32_t w, uint32_t h, uint32_t maxval, int seed) {
  std::string size = std::to_string(w) + " " + std::to_string(h);
  std::string m = "pgmnoise -maxval " + std::to_string(maxval);
  return {"P6 " + std::to_string(w) + "x" + std::to_string(h) + " maxval " + std::to_string(maxval),
          m + Seed(seed) + size + " > {out}.r && " + m + Seed(seed + 100) + size + " > {out}.g && " + m +
              Seed(seed + 200) + size + " > {out}.b && pamstack -tupletype=RGB {out}.r {out}.g {out}.b 2>/dev/null" +
              " | pamtopnm > {out}",
          6};
}

const uint32_t kMaxvals[] = {1, 2, 3, 7, 15, 16, 100, 255, 256, 1023, 4095, 65535};

}  // namespace

TEST(MatrixDifferential, EveryWidthFrom1To70) {
  KF_NEED_REFERENCE();
  MatrixRun run;
  ASSERT_FALSE(run.tmp.path.empty());
  // Widths 1..70 at height 3: bilevel, grey at maxval 255 and colour at maxval 255 (the
  // commented forms at every seventh width); grey at maxval 15 (4-bit) and 1 (1-bit) too.
  for (uint32_t w = 1; w <= 70; ++w) {
    bool comments = w % 7 == 0;
    RunCase(run, Bilevel(w, 3, static_cast<int>(w)), comments);
    RunCase(run, Grey(w, 3, 255, static_cast<int>(w)), comments);
    RunCase(run, Colour(w, 3, 255, static_cast<int>(w)), comments);
    if (w <= 20) {
      RunCase(run, Grey(w, 2, 15, static_cast<int>(w)), false);
      RunCase(run, Grey(w, 2, 1, static_cast<int>(w)), false);
    }
    if (HasFatalFailure()) return;
  }
  std::printf("widths: %d pictures, %d files decoded\n", run.cases, run.files);
}

TEST(MatrixDifferential, EveryMaxvalAcrossWidthsAndHeights) {
  KF_NEED_REFERENCE();
  MatrixRun run;
  ASSERT_FALSE(run.tmp.path.empty());
  // Each maximum value at three shapes, with comments on one of them; grey and colour.
  const uint32_t shapes[][2] = {{1, 1}, {13, 2}, {70, 7}};
  int seed = 0;
  for (uint32_t maxval : kMaxvals) {
    for (int s = 0; s < 3; ++s) {
      bool comments = s == (seed / 3) % 3;
      RunCase(run, Grey(shapes[s][0], shapes[s][1], maxval, ++seed), comments);
      RunCase(run, Colour(shapes[s][0], shapes[s][1], maxval, ++seed), comments);
      if (HasFatalFailure()) return;
    }
  }
  std::printf("maxvals: %d pictures, %d files decoded\n", run.cases, run.files);
}

TEST(MatrixDifferential, TallAndWidePictures) {
  KF_NEED_REFERENCE();
  MatrixRun run;
  ASSERT_FALSE(run.tmp.path.empty());
  // A few hundred lines at narrow and odd widths, and a few large widths (65535 is the
  // last width a 16-bit pixel index counts; the module decodes wider lines as well).
  const uint32_t tall[][2] = {{1, 300}, {9, 257}, {33, 400}};
  int seed = 500;
  for (const auto& s : tall) {
    RunCase(run, Bilevel(s[0], s[1], ++seed), s[0] == 9);
    RunCase(run, Grey(s[0], s[1], 4095, ++seed), s[0] == 9);
    RunCase(run, Colour(s[0], s[1], 100, ++seed), s[0] == 9);
  }
  const uint32_t wide[][2] = {{1021, 3}, {4099, 2}, {65535, 1}, {65537, 1}};
  for (const auto& s : wide) {
    RunCase(run, Bilevel(s[0], s[1], ++seed), s[0] == 1021);
    RunCase(run, Grey(s[0], s[1], s[0] == 4099 ? 7 : 65535, ++seed), false);
    RunCase(run, Colour(s[0], s[1], 255, ++seed), false);
  }
  std::printf("tall and wide: %d pictures, %d files decoded\n", run.cases, run.files);
}

TEST(MatrixDifferential, ReferencePatternGenerators) {
  KF_NEED_REFERENCE();
  MatrixRun run;
  ASSERT_FALSE(run.tmp.path.empty());
  // Patterns rather than noise: a grey checkerboard, ramps and ginghams, rescaled to
  // other maximum values by the reference's own depth converter.
  const Case cases[] = {
      {"pbmmake -gray 37x5", "pbmmake -gray 37 5 > {out}", 4},
      {"pbmmake -black 9x2", "pbmmake -black 9 2 > {out}", 4},
      {"pgmramp -lr 64x3", "pgmramp -lr 64 3 > {out}", 5},
      {"pgmramp -diagonal 31x9 depth 3", "pgmramp -diagonal 31 9 | pamdepth 3 > {out}", 5},
      {"pgmramp -rect 17x17 depth 1023", "pgmramp -rect 17 17 | pamdepth 1023 > {out}", 5},
      {"ppmpat -gingham2 23x11", "ppmpat -gingham2 -randomseed 7 23 11 > {out}", 6},
      {"ppmpat -gingham3 40x6 depth 15", "ppmpat -gingham3 -randomseed 8 40 6 | pamdepth 15 > {out}", 6},
      {"ppmpat -madras 30x30 depth 65535", "ppmpat -madras -randomseed 9 30 30 | pamdepth 65535 > {out}", 6},
  };
  for (const Case& c : cases) RunCase(run, c, true);
  std::printf("patterns: %d pictures, %d files decoded\n", run.cases, run.files);
}

namespace {

// Whitespace of the published format between two tokens: at least one of space, tab,
// line feed and carriage return, sometimes with comment lines after it.
std::string Separator(std::mt19937& rng, bool comments) {
  static const char kSpace[] = {' ', '\t', '\n', '\r'};
  std::string out(1, kSpace[rng() % 4]);
  for (unsigned n = rng() % 3; n > 0; --n) out += kSpace[rng() % 4];
  if (comments && rng() % 3 == 0) out += std::string("# note") + (rng() % 2 ? "\n" : "\r") + kSpace[rng() % 4];
  return out;
}

}  // namespace

TEST(MatrixDifferential, PublishedHeaderAndRasterLayouts) {
  KF_NEED_REFERENCE();
  MatrixRun run;
  ASSERT_FALSE(run.tmp.path.empty());
  // Headers and plain rasters laid out in other ways that the published format allows:
  // any run of the four whitespace bytes between tokens, comments after whitespace, CR
  // line ends, P1 digits with or without whitespace, leading zeros on plain samples. Both
  // must read the same picture.
  std::mt19937 rng(20261222);
  const Case sources[] = {Bilevel(13, 3, 901), Grey(11, 3, 13, 902), Grey(9, 2, 1000, 903), Colour(7, 3, 99, 904)};
  int variants = 0;
  for (const Case& c : sources) {
    std::string raw = run.tmp.path + "/s" + std::to_string(run.cases++) + ".pnm";
    ASSERT_EQ(Shell(Replace(c.command, "{out}", raw)), 0) << c.command;
    Reference ref = RunReference(raw);
    ASSERT_TRUE(ref.Accepted()) << ref.err;
    std::vector<uint8_t> rawBytes = kftest::ReadFile(raw);
    const Picture& p = ref.picture;
    Lines expected = ExpectedLines(p, c.type, p.height);
    size_t rasterAt = RawHeader(c.type, p).size();
    for (int v = 0; v < 8; ++v) {
      bool plain = v % 2 == 1;
      int type = plain ? c.type - 3 : c.type;
      std::string text = std::string{'P', static_cast<char>('0' + type)} + Separator(rng, true) + std::to_string(p.width) +
                         Separator(rng, true) + std::to_string(p.height);
      if (type != 1 && type != 4) text += Separator(rng, true) + std::to_string(p.maxval);
      std::vector<uint8_t> bytes;
      if (!plain) {
        text += std::string(1, " \t\n\r"[rng() % 4]);  // exactly one byte before the raster
        bytes = kftest::Cat(kftest::Bytes(text), std::vector<uint8_t>(rawBytes.begin() + static_cast<long>(rasterAt), rawBytes.end()));
      } else {
        for (size_t k = 0; k < p.samples.size(); ++k) {
          uint32_t sample = p.samples[k];
          bool glued = type == 1 && k > 0 && rng() % 2 == 0;  // P1 digits need no whitespace between them
          std::string zeros = type != 1 && rng() % 5 == 0 ? "00" : "";  // leading zeros are allowed
          text += (glued ? std::string() : Separator(rng, true)) + zeros + std::to_string(sample);
        }
        text += "\n";
        bytes = kftest::Bytes(text);
      }
      std::string path = raw + "." + std::to_string(v);
      WriteFile(path, bytes);
      Reference again = RunReference(path);
      ASSERT_TRUE(again.Accepted()) << c.label << " variant " << v << ": " << again.err << kftest::Hex(bytes);
      EXPECT_EQ(again.picture.samples, p.samples) << c.label << " variant " << v;
      CheckDecodes(c.label + " variant " + std::to_string(v) + " " + kftest::Hex(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(std::min<size_t>(24, bytes.size())))), bytes, expected);
      ++variants;
    }
  }
  std::printf("layouts: %d variants\n", variants);
}

TEST(MatrixDifferential, EveryTruncationFailsOnBothSides) {
  KF_NEED_REFERENCE();
  MatrixRun run;
  ASSERT_FALSE(run.tmp.path.empty());
  // Every prefix of a small file of each type: the reference rejects all of them but the
  // whole file, and the module must fail on each too. The one listed exception
  // (plain-end-of-data): a P2 or P3 prefix that ends inside or right after the last
  // sample, which the module delivers with that sample as far as it goes.
  const Case sources[] = {Bilevel(11, 3, 951), Grey(5, 3, 12, 952), Grey(3, 2, 300, 953), Colour(2, 2, 255, 954)};
  int prefixes = 0;
  for (const Case& c : sources) {
    std::string raw = run.tmp.path + "/t" + std::to_string(run.cases++) + ".pnm";
    ASSERT_EQ(Shell(Replace(c.command, "{out}", raw)), 0) << c.command;
    Reference ref = RunReference(raw);
    ASSERT_TRUE(ref.Accepted()) << ref.err;
    std::vector<uint8_t> rawBytes = kftest::ReadFile(raw);
    for (const std::string& whole : {std::string(rawBytes.begin(), rawBytes.end()), ref.out}) {
      for (size_t cut = 0; cut < whole.size(); ++cut) {
        int type = whole[1] - '0';
        // Where the last sample starts; a plain cut after that leaves a shorter last sample.
        size_t end = whole.find_last_not_of(" \t\r\n") + 1;
        size_t lastStart = whole.find_last_of(" \t\r\n", end - 1) + 1;
        bool onlyWhitespaceCut = type == 1 ? cut >= end : cut > lastStart;
        std::string path = raw + ".cut";
        std::vector<uint8_t> bytes(whole.begin(), whole.begin() + static_cast<long>(cut));
        WriteFile(path, bytes);
        Comparison got = Compare(path, bytes);
        ++prefixes;
        if (onlyWhitespaceCut && (type == 1 || type == 2 || type == 3)) {
          // Cut after the last digit, P1 agrees (both accept); cut inside or after the last
          // sample, P2 and P3 are the listed difference (only the module accepts).
          Verdict want = type == 1 ? Verdict::kAgree : Verdict::kOnlyModuleAccepts;
          EXPECT_EQ(Name(got.verdict), std::string(Name(want))) << c.label << " type " << type << " cut at " << cut;
          continue;
        }
        EXPECT_EQ(Name(got.verdict), std::string(Name(Verdict::kBothReject)))
            << c.label << " type " << type << " cut at " << cut << " of " << whole.size() << ": " << got.detail
            << "\n" << kftest::Hex(bytes);
      }
    }
  }
  std::printf("truncations: %d prefixes\n", prefixes);
}
