// `check --strict` as a verdict on a file: it fails exactly where a strict reader (the
// Debian netpbm package's pamtopnm, run as a black box) refuses the file, over a matrix of
// every class of docs/differences.md and over the shared corpus, except for the classes
// marked below, where the strict reader is the lenient one (docs/differences.md says why
// for each). Each class is said in one warning that names it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/cli/cli_support.h"
#include "tests/support/harness.h"

namespace {

using namespace kfcli;

bool HaveReference() { return std::system("command -v pamtopnm >/dev/null 2>&1") == 0; }

class Strict : public KfpbmTest {
 protected:
  // 0 when the file is accepted, 1 when not, by the strict reader and by check --strict.
  int Reference(const std::string& name) const {
    return Shell("pamtopnm " + Quote(name) + " >/dev/null 2>&1").code == 0 ? 0 : 1;
  }
  Result Check(const std::string& name) const { return Run("check --strict " + Quote(name)); }
};

struct MatrixCase {
  const char* klass;  // the class of docs/differences.md, "valid", or "later-image"
  std::string file;
  std::string said;   // what the one line on standard error holds ("" for none)
  // The strict reader accepts what check --strict refuses: the module reads the file
  // otherwise, so its picture is not the one the strict reader sees. The class's entry in
  // docs/differences.md says so, under "`check --strict`".
  bool lenient = false;
};

std::string S(const char* bytes, size_t n) { return std::string(bytes, n); }

// Whether the entry of `klass` in docs/differences.md says why check --strict refuses
// such a file although the strict reader accepts it.
bool LenientInDoc(const std::string& doc, const std::string& klass) {
  size_t at = doc.find("\n## `" + klass + "`");
  if (at == std::string::npos) return false;
  size_t next = doc.find("\n## ", at + 1);
  return doc.substr(at, next - at).find("- `check --strict`:") != std::string::npos;
}

std::vector<MatrixCase> Matrix() {
  std::string tall = "P5 1 65536 255\n" + std::string(65536, '\x10');
  std::string raw16 = S("P5 2 1 1000\n\x03\xE8\x03\xE9", 16);
  return {
      // Files both accept.
      {"valid", "P1\n2 1\n10", ""},
      {"valid", "P2\n2 1\n255\n007 3\n", ""},
      {"valid", "P2\n3 1\n1\n1 0 1\n", ""},
      {"valid", "P3 1 1 1\n1 0 1\n", ""},
      {"valid", "P2 2 1 65535\n65535 0\n", ""},
      {"valid", S("P5 2 1 65535\n\x01\x02\x03\x04", 17), ""},
      {"valid", S("P5 2 1 1000\n\x03\xE8\x00\x01", 16), ""},
      {"valid", "P5 3 1 100\n\x01\x02\x64", ""},
      {"valid", "P4 8 1\n\x01\n\n", ""},
      {"valid", "P2 1 1 255 1\n\nP2 1 1 255 2\n", "more images follow the first"},
      {"valid", "P2 1 1 255\n1\r", ""},
      // Header classes.
      {"leading-whitespace", " P2 1 1 1 1\n", "whitespace comes before the P"},
      {"leading-whitespace", "# c\nP2 1 1 1 1\n", "a comment comes before the P"},
      {"leading-whitespace", "P2 1 1 255 1\n# c\nP2 1 1 255 2\n", "a comment comes before its magic number"},
      {"lower-case-p", "p2 1 1 1 1\n", "lower-case p"},
      {"magic-token", "P05 1 1 1 1\n", "\"P05\" is not P and one digit"},
      {"magic-token", S("P 5 1 1 1\n\x01", 11), "between the P and the digit"},
      {"hash-after-digit", "P2\n2 1\n15#c\n1 2\n", "has a '#' after a digit", true},
      {"vt-ff-token-bytes", "P2 2 1 15\f 1 2\n", "vertical tab or form feed", true},
      {"non-digit-folded", "P2 2 1 2x5\n1000 925\n", "holds a byte that is not a digit"},
      {"number-wraps", "P2\n2 1\n4294967551\n0 1\n", "2^32 or more"},
      {"maxval-zero", "P2 1 1 0 0\n", "maximum value is 0"},
      {"maxval-above-65535", "P2 1 1 70000 0\n", "the picture will not be the file's"},
      // Raster classes.
      {"sample-above-maxval", "P2\n2 1\n15\n0 20\n", "samples above its maximum value 15"},
      {"sample-above-maxval", "P3 2 1 255\n0 0 0 1 256 999\n", "samples above its maximum value 255"},
      {"sample-above-maxval", "P5 3 1 100\n\x01\x02\xFF", "samples above its maximum value 100"},
      {"sample-above-maxval", raw16, "samples above its maximum value 1000"},
      {"sample-above-maxval", S("P6 1 1 300\n\x00\x00\x01\x2D\x00\x00", 17), "samples above its maximum value 300"},
      {"sample-above-maxval", "P2 1 1 255 1\nP2 1 1 255 256\n", "samples above its maximum value 255"},
      {"non-digit-folded", "P2\n2 1\n255\n+5 3\n", "holds a byte that is not a digit"},
      {"non-digit-folded", "P2\n2 1\n255\n1x5 3\n", "holds a byte that is not a digit"},
      {"non-digit-folded", "P2\n2 1\n255\n1x5\n", "the data ended early", true},
      {"non-digit-folded", S("P2\n3 1\n255\n1\0002 3\n", 17), "the data ended early", true},
      {"hash-after-digit", "P2\n2 1\n255\n10#c\n11\n", "has a '#' after a digit", true},
      {"vt-ff-token-bytes", "P2\n2 1\n255\n1\v 2\n", "vertical tab or form feed", true},
      {"vt-ff-token-bytes", "P2 1 1 255 1\n\v", "the bytes after the image", true},
      {"number-wraps", "P2\n2 1\n255\n4294967296 3\n", "2^32 or more"},
      {"p1-other-characters", "P1\n2 1\n1 2\n", "characters other than 0 and 1"},
      {"p2-single-character", "P2\n3 1\n1\n1 01 0\n", "read one character each", true},
      {"p2-single-character", "P2\n3 1\n1\n101\n", "read one character each"},
      {"plain-end-of-data", "P2\n2 1\n255\n1 2", "ended by the end of the data"},
      {"plain-end-of-data", "P3 1 1 255\n1 2 3", "ended by the end of the data"},
      {"plain-end-of-data", "P2\n1 1\n1\n1", "ended by the end of the data"},
      {"trailing-data", "P5 2 1 255\n\x01\x02junk", "the bytes after the image"},
      {"trailing-data", "P2\n2 1\n255\n1 2\n# c\n", "the bytes after the image"},
      {"zero-size", "P5\n0 2\n255\n", "its width is 0"},
      {"height-above-65535", tall, "more than the 65535", true},
      {"pam", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n\x01", "P7 (PAM)", true},
      // A later image that fails fails the file, without --all-images.
      {"later-image", "P5 2 1 255\n\x01\x02P5 4 2 255\n\x01\x02\x03", "(image 2): the data ended early"},
  };
}

// Every case: the verdict agrees with the strict reader's, except in the lenient classes,
// where it must not (so that the list stays true); and what was said is one line naming
// the class.
TEST_F(Strict, VerdictIsTheStrictReadersOverEveryClass) {
  if (!HaveReference()) GTEST_SKIP() << "pamtopnm (Debian package netpbm) is not installed";
  std::string doc = ReadText(fs::path(KF_SOURCE_DIR) / "docs/differences.md");
  std::set<std::string> classes;
  for (const MatrixCase& c : Matrix()) {
    SCOPED_TRACE(std::string(c.klass) + ": " + c.file.substr(0, 40));
    WriteFile(P("f.pnm"), c.file);
    Result check = Check("f.pnm");
    int reference = Reference("f.pnm");
    if (c.lenient) {
      EXPECT_EQ(reference, 0) << "the strict reader now refuses this file";
      EXPECT_EQ(check.code, 1);
      EXPECT_TRUE(LenientInDoc(doc, c.klass)) << "docs/differences.md does not say why";
    } else {
      EXPECT_EQ(check.code, reference) << check.err;
    }
    if (c.said.empty()) {
      EXPECT_EQ(check.err, "");
    } else {
      EXPECT_NE(check.err.find(c.said), std::string::npos) << check.err;
      EXPECT_EQ(std::count(check.err.begin(), check.err.end(), '\n'), 1) << check.err;
    }
    classes.insert(c.klass);
  }
  // Every class of docs/differences.md is in the matrix.
  for (size_t at = doc.find("\n## `"); at != std::string::npos; at = doc.find("\n## `", at + 1)) {
    size_t from = at + 5, to = doc.find('`', from);
    EXPECT_EQ(classes.count(doc.substr(from, to - from)), 1u) << doc.substr(from, to - from);
  }
}

// Every corpus file: check --strict agrees with the strict reader, except those listed.
TEST_F(Strict, VerdictIsTheStrictReadersOverTheCorpus) {
  std::string corpus = kftest::CorpusDir();
  if (corpus.empty()) GTEST_SKIP() << "no shared corpus";
  if (!HaveReference()) GTEST_SKIP() << "pamtopnm (Debian package netpbm) is not installed";
  // The files where the strict reader is the lenient one, with their class.
  const std::map<std::string, std::string> kListed = {{"image-rs/tests/l8.pam", "pam"}};
  std::string doc = ReadText(fs::path(KF_SOURCE_DIR) / "docs/differences.md");
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".md") continue;
    std::string name = fs::relative(entry.path(), corpus).string();
    SCOPED_TRACE(name);
    Result check = Check(entry.path().string());
    int reference = Reference(entry.path().string());
    auto listed = kListed.find(name);
    if (listed != kListed.end()) {
      EXPECT_TRUE(LenientInDoc(doc, listed->second)) << listed->second;
      EXPECT_NE(check.code, reference) << "listed as " << listed->second << " but agrees now";
    } else {
      EXPECT_EQ(check.code, reference) << check.err;
    }
    ++files;
  }
  EXPECT_GE(files, 100);
  // A maximum value above 65535 (2147483647, samples of four bytes): the filter reads two
  // bytes a sample, and the warning says that the picture is not the file's.
  Result hopper = Run("convert " + Quote(corpus + "/pillow/hopper_32bit.pgm") + " -o h.png");
  EXPECT_EQ(hopper.code, 0);
  EXPECT_NE(hopper.err.find("its maximum value 2147483647 is above 65535, the largest Netpbm allows; "
                            "the filter does not read such samples as they are, so the picture will "
                            "not be the file's"), std::string::npos) << hopper.err;
}

// What the written picture loses is said by convert, fails convert --strict, and is no
// fault of the file: check says nothing of it.
TEST_F(Strict, AReductionFailsOnlyConvertStrict) {
  WriteFile(P("d16.pgm"), S("P5 2 1 65535\n\x01\x02\xFF\xFF", 17));
  EXPECT_EQ(Check("d16.pgm").code, 0);
  EXPECT_EQ(Run("check d16.pgm").err, "");
  Result convert = Run("convert --strict d16.pgm");
  EXPECT_EQ(convert.code, 1);
  EXPECT_EQ(convert.err, "kfpbm: d16.pgm: its samples (maximum value 65535) are reduced to 8 bits "
                         "in the picture written (--strict)\n");
  EXPECT_FALSE(fs::exists(P("d16.png")));
  // Maximum values below 256 are written at 8 bits or their own levels: no reduction.
  WriteFile(P("m100.pgm"), "P2 2 1 100 0 100\n");
  EXPECT_EQ(Run("convert --strict m100.pgm").code, 0);
}

// Under --strict the images after the first are judged too; the first is written only
// when they all pass, and only the first is written.
TEST_F(Strict, ALaterImageIsJudgedBeforeTheFirstIsWritten) {
  WriteFile(P("m.pgm"), "P2 1 1 255 1\nP2 1 1 255 2\nP2 1 1 255 256\n");
  Result convert = Run("convert --strict m.pgm");
  EXPECT_EQ(convert.code, 1);
  EXPECT_EQ(convert.err, "kfpbm: m.pgm (image 3): it holds samples above its maximum value 255 (the "
                         "first, 256, in line 1); the filter reads each as the maximum (--strict)\n");
  EXPECT_FALSE(fs::exists(P("m.png")));
  WriteFile(P("m.pgm"), "P2 1 1 255 1\nP2 1 1 255 2\n");
  Result good = Run("convert --strict m.pgm");
  EXPECT_EQ(good.code, 0);
  EXPECT_EQ(good.err, "kfpbm: m.pgm: warning: more images follow the first; --all-images converts "
                      "them all\n");
  EXPECT_TRUE(fs::exists(P("m.png")));
  EXPECT_EQ(Listing(dir_), (std::set<std::string>{"m.pgm", "m.png"}));
}

// A P2 of maximum value 1 read one character a sample names that, not the bytes after it.
TEST_F(Strict, ASingleCharacterReadingIsNamedNotTheBytesAfterIt) {
  WriteFile(P("one.pgm"), "P2\n3 1\n1\n1 01 0\n");
  Result check = Run("check one.pgm");
  EXPECT_EQ(check.code, 0);
  EXPECT_EQ(check.err, "kfpbm: one.pgm: warning: its samples are read one character each, as its "
                       "maximum value is 1, but it holds longer numbers (the first, \"01\", in line "
                       "1), so the picture will not be the file's\n");
}

}  // namespace

// A raw sample above the maximum is seen as the module reads the raster, whatever the
// reads' sizes: in the first buffer the open read, split between two reads (an odd header
// length before two-byte samples), or near the end of a large raster.
TEST_F(Strict, ARawSampleAboveIsFoundWhereverTheReadsFall) {
  for (bool wide : {false, true}) {
    std::string head = wide ? "P5 3000 100 1000\n" : "P5 3000 100 100\n";  // 17 and 16 bytes
    size_t bytes = 3000 * 100 * (wide ? 2 : 1);
    for (size_t at : {size_t{0}, size_t{1024} - head.size() - 1, size_t{70000}, bytes / (wide ? 2 : 1) - 1}) {
      std::string raster(bytes, '\0');
      size_t sample = wide ? at / 2 * 2 : at;
      raster[sample] = wide ? '\x03' : '\x65';  // 1001 at the high byte 3 with low 0xE9, or 101
      if (wide) raster[sample + 1] = '\xE9';
      WriteFile(P("r.pgm"), head + raster);
      for (const char* options : {"", "--buffer-kib 1 ", "--buffer-kib 1 --verify-resume "}) {
        SCOPED_TRACE(std::string(options) + (wide ? "16-bit" : "8-bit") + " at " + std::to_string(sample));
        Result check = Run(std::string("check --strict ") + options + "r.pgm");
        EXPECT_EQ(check.code, 1);
        uint64_t line = (wide ? sample / 2 : sample) / 3000 + 1;
        EXPECT_NE(check.err.find(std::string(wide ? "1001" : "101") + ", in line " + std::to_string(line)),
                  std::string::npos) << check.err;
      }
    }
    WriteFile(P("r.pgm"), head + std::string(bytes, '\x01'));
    EXPECT_EQ(Run("check --strict --buffer-kib 1 r.pgm").code, 0);
  }
}
