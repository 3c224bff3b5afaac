// kfpbm end to end (cli_test): PNM output, info, files of several images, warnings and --strict, failures.
#include <nlohmann/json.hpp>

#include "tests/cli/cli_support.h"

namespace {

using namespace kfcli;

// One fixture for the whole program: its tests are in several files.
using Cli = KfpbmTest;

// ---------------------------------------------------------------- PNM output
TEST_F(Cli, RawPnmOutputHoldsTheDecodedSamples) {
  // A depth of 0 means the dumped line goes into the file byte for byte. Any other depth is the
  // number of bits a sample takes in the dump, and each sample is then widened to a byte of its
  // own, as a raw PGM stores it.
  struct Case {
    const char* file;
    const char* out;
    const char* header;
    int depth;
  } cases[] = {{"ring.pbm", "o.pbm", "P4\n40 30\n", 0},
               {"steps.pgm", "o.pgm", "P5\n33 20\n15\n", 4},
               {"shade.pgm", "o.pnm", "P5\n50 36\n255\n", 0},
               {"bars.ppm", "o.ppm", "P6\n28 16\n255\n", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The expected raster comes from kfpbm's own dump of the same sample, so this test compares
    // two ways out of the program and would not notice a decoding error that both share.
    Lines lines = Dump(Sample(c.file));
    ASSERT_EQ(Run("convert " + Quote(Sample(c.file)) + " -o " + c.out).code, 0);
    std::string want = c.header;
    for (const Bytes& line : lines) {
      if (c.depth == 0) {
        want.append(line.begin(), line.end());
      } else {
        // The 33 is the width of steps.pgm, the only case with a depth. Its 33 samples of 4 bits
        // fill 17 bytes, whose last half byte is padding, so a loop over the bytes would add a
        // 34th sample to every line.
        for (size_t i = 0; i < 33; ++i) want.push_back(static_cast<char>(SampleAt(line, c.depth, i)));
      }
    }
    EXPECT_EQ(ReadText(P(c.out)), want);
  }
  // A PGM cannot be written as PPM: refused, and nothing is left behind.
  Result r = Run("convert " + Quote(Sample("shade.pgm")) + " -o wrong.ppm");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("cannot be written as .ppm"), std::string::npos) << r.err;
  // The whole folder is compared, so a wrong.ppm or a temporary file left by the refused run would
  // show. A case added above needs its output name here too.
  EXPECT_EQ(Listing(dir_), (std::set<std::string>{"o.pbm", "o.pgm", "o.pnm", "o.ppm"}));
}

// ---------------------------------------------------------------- info
TEST_F(Cli, InfoJsonDescribesEverySample) {
  std::string args = "info --json";
  // All samples go into one command, so the array that comes back must follow the order of
  // kSamples; the loop below pairs the two by index.
  for (const SampleCase& c : kSamples) (args += ' ') += Quote(Sample(c.file));
  Result r = Run(args);
  ASSERT_EQ(r.code, 0) << r.err;
  nlohmann::json all = nlohmann::json::parse(r.out);
  ASSERT_TRUE(all.is_array());
  ASSERT_EQ(all.size(), std::size(kSamples));
  for (size_t i = 0; i < std::size(kSamples); ++i) {
    const SampleCase& c = kSamples[i];
    const nlohmann::json& j = all[i];
    SCOPED_TRACE(c.file);
    EXPECT_EQ(j.at("file"), Sample(c.file));
    EXPECT_EQ(j.at("type"), c.type);
    EXPECT_EQ(j.at("format_name"), c.format);
    EXPECT_EQ(j.at("width"), c.width);
    EXPECT_EQ(j.at("height"), c.height);
    EXPECT_EQ(j.at("max_value"), c.maxval);
    EXPECT_EQ(j.at("bits_per_pixel"), c.bpp);
    EXPECT_EQ(j.at("raster_flags"), c.flags);
    EXPECT_FALSE(j.contains("error"));
  }
  // The text form says the same: one line a file, with no maximum value for PBM ...
  Result lines = Run("info " + Quote(Sample("ring.pbm")) + " " + Quote(Sample("blend.ppm")));
  ASSERT_EQ(lines.code, 0);
  EXPECT_EQ(lines.out, Sample("ring.pbm") + ": PBM plain, 40 by 30\n" + Sample("blend.ppm") +
                           ": PPM raw, 48 by 32, maxval 255\n");
  // ... and every fact with --long.
  Result text = Run("info --long " + Quote(Sample("steps.pgm")));
  ASSERT_EQ(text.code, 0);
  for (const char* want : {"P2 (PGM plain)", "Pgm", "33", "20", "maximum value    15",
                           "depth delivered  4 bits per pixel", "0x02"})
    EXPECT_NE(text.out.find(want), std::string::npos) << want << "\n" << text.out;
}

// ---------------------------------------------------------------- several images
// Three images one after another, each of another type and encoding; a plain one in the
// middle, whose end the filter finds only by its last sample.
TEST_F(Cli, EveryImageOfAFileWithAllImages) {
  std::string second = "P1 3 1 101\n";
  // Each raster ends exactly where the next header starts. The P4 image is a single byte, since 8
  // pixels of one bit fill it.
  WriteFile(P("multi.pbm"), std::string("P4 8 1\n\xA5") + second + "P6 1 1 255\n\x01\x02\x03");
  Result first = Run("convert multi.pbm");
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(first.err, "kfpbm: multi.pbm: warning: more images follow the first; --all-images "
                       "converts them all\n");
  // PBM counts 1 as black and a gray PNG counts 1 as white, so every bit is flipped: 0xA5 is
  // 10100101 and becomes 01011010, which is 0x5A.
  EXPECT_EQ(ReadPng(P("multi.png")).rows.at(0), (Bytes{0x5A}));
  for (const char* options : {"", "--verify-resume --buffer-kib 1"}) {
    SCOPED_TRACE(options);
    Result all = Run(std::string("convert --all-images -d out ") + options + " multi.pbm");
    EXPECT_EQ(all.code, 0) << all.err;
    EXPECT_EQ(all.err, "");
    EXPECT_EQ(Listing(P("out")), (std::set<std::string>{"multi-1.png", "multi-2.png", "multi-3.png"}));
    EXPECT_EQ(ReadPng(P("out/multi-1.png")).rows.at(0), (Bytes{0x5A}));
    Png plain = ReadPng(P("out/multi-2.png"));
    ASSERT_EQ(plain.width, 3u);
    // The plain digits 101 are inverted as well, to 0 1 0: even columns hold 0 and odd ones 1.
    for (size_t x = 0; x < 3; ++x) EXPECT_EQ(SampleAt(plain.rows.at(0), 1, x), x % 2 == 0 ? 0u : 1u);
    EXPECT_EQ(ReadPng(P("out/multi-3.png")).rows.at(0), (Bytes{1, 2, 3}));
    // Without this the second pass could find the pictures of the first and pass without writing
    // its own.
    fs::remove_all(P("out"));
  }
  // To standard output the images follow one another as a PNM stream; PNG files cannot.
  Result stream = Run("convert --all-images --to pnm multi.pbm -o -");
  EXPECT_EQ(stream.code, 0) << stream.err;
  // PNM output keeps the PBM bits as they are, so 0xA5 returns unchanged. The plain image comes
  // out raw: 101 is packed from the high bit down and padded with zeros, 10100000 or 0xA0.
  EXPECT_EQ(stream.out, std::string("P4\n8 1\n\xA5P4\n3 1\n\xA0P6\n1 1\n255\n\x01\x02\x03"));
  // Exit code 2 stands for a command line that is refused, against 1 for a file that fails.
  EXPECT_EQ(Run("convert --all-images multi.pbm -o -").code, 2);
  Result info = Run("info --all-images multi.pbm");
  EXPECT_EQ(info.out, "multi.pbm (image 1): PBM raw, 8 by 1\nmulti.pbm (image 2): PBM plain, "
                      "3 by 1\nmulti.pbm (image 3): PPM raw, 1 by 1, maxval 255\n");
  // The array has one entry for each image, not for each file. Its index starts at 0 while "image"
  // counts from 1, so entry 2 is image 3.
  nlohmann::json json = nlohmann::json::parse(Run("info --json --all-images multi.pbm").out);
  ASSERT_EQ(json.size(), 3u);
  EXPECT_EQ(json[2].at("image"), 3);
  EXPECT_EQ(json[2].at("type"), "P6");
  EXPECT_EQ(Run("info multi.pbm").out, "multi.pbm: PBM raw, 8 by 1\n");
}

// An image after the first that does not decode fails the file under --all-images, and
// then none of its images is written.
TEST_F(Cli, ABrokenLaterImageFailsOnlyWithAllImages) {
  std::string big = "P5 40 40 255\n" + std::string(1600, '\x7F');  // more than 1 KiB
  WriteFile(P("two.pgm"), big + "P5 4 2 255\n\x01\x02\x03");
  Result check = Run("check two.pgm");
  // Only the first image is decoded here, so the cut one behind it earns a warning and not a
  // failure.
  EXPECT_EQ(check.code, 0);
  EXPECT_EQ(check.err, "kfpbm: two.pgm: warning: more images follow the first; --all-images "
                       "checks them all\n");
  for (const char* options : {"", "--verify-resume --buffer-kib 1 "}) {
    Result all = Run(std::string("check --all-images ") + options + "two.pgm");
    EXPECT_EQ(all.code, 1);
    EXPECT_EQ(all.err, "kfpbm: two.pgm (image 2): the data ended early at line 1 of 2\n");
  }
  Result convert = Run("convert --all-images --to pnm two.pgm");
  EXPECT_EQ(convert.code, 1);
  // The first image is whole, yet its file must be missing too: a failure in a later image holds
  // back the earlier ones.
  EXPECT_FALSE(fs::exists(P("two-1.pgm")));
  EXPECT_FALSE(fs::exists(P("two-2.pgm")));
}

// ---------------------------------------------------------------- warnings and --strict
TEST_F(Cli, WarningsNameTheFileAndStrictMakesThemFailures) {
  // An empty warning marks a file that must pass in silence, as newlines alone after the raster
  // do. Offset 13 is the 11 bytes of "P5 2 1 255\n" plus 2 samples. The 237 follows from taking
  // '#' (ASCII 35) for a digit: 25 x 10 + (35 - 48).
  struct Case {
    std::string file, warning;
    bool aboutOutput = false;  // about the picture written: check says nothing of it
  } cases[] = {
      {"P2 2 1 0 0 0\n", "its maximum value is 0, so every pixel is black"},
      {"P5 2 1 65535\n\x01\x02\x03\x04", "its samples (maximum value 65535) are reduced to 8 bits "
                                        "in the picture written", true},
      {"P2 1 1 70000 5\n", "its maximum value 70000 is above 65535, the largest Netpbm allows; the "
                           "filter does not read such samples as they are, so the picture will "
                           "not be the file's"},
      {"P2 2 1 25# 0 0\n", "its maximum value \"25#\" has a '#' after a digit, where a strict "
                           "reader starts a comment; the filter reads it as part of the number, "
                           "as 237"},
      {"P5 2 1 255\n\x01\x02junk", "the bytes after the image, from offset 13 on, are not "
                                   "another image"},
      {"P5 2 1 255\n\x01\x02P7\n", "the bytes after the image, from offset 13 on, are not "
                                   "another image"},
      {"P5 2 1 255\n\x01\x02\n# the end\n", "the bytes after the image, from offset 13 on, are not "
                                           "another image"},
      {"P5 2 1 255\n\x01\x02\n\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    WriteFile(P("f.pgm"), c.file);
    Result loose = Run("convert f.pgm");
    EXPECT_EQ(loose.code, 0);
    EXPECT_EQ(loose.err, c.warning.empty() ? "" : "kfpbm: f.pgm: warning: " + c.warning + "\n");
    EXPECT_TRUE(fs::exists(P("f.png")));
    // The picture has to go before the strict runs, which judge by its presence whether they wrote
    // one.
    fs::remove(P("f.png"));
    Result check = Run("check f.pgm");
    EXPECT_EQ(check.code, 0);
    EXPECT_EQ(check.err, c.warning.empty() || c.aboutOutput ? "" : "kfpbm: f.pgm: warning: " + c.warning + "\n");
    for (const char* command : {"convert --strict f.pgm", "check --strict f.pgm"}) {
      // The second letter tells the commands apart: "convert" has an 'o' there and "check" an 'h'.
      bool convert = command[1] == 'o';
      // For the 65535 case convert fails under --strict but check still returns 0, because
      // reducing samples to 8 bits concerns only a picture being written.
      bool fails = !c.warning.empty() && (convert || !c.aboutOutput);
      Result strict = Run(command);
      EXPECT_EQ(strict.code, fails ? 1 : 0) << command;
      EXPECT_EQ(strict.err, fails ? "kfpbm: f.pgm: " + c.warning + " (--strict)\n" : "") << command;
      EXPECT_EQ(fs::exists(P("f.png")), !fails && convert) << command;
      // Removing a file that does not exist is no error, so this also serves the runs that wrote
      // nothing.
      fs::remove(P("f.png"));
    }
  }
}

// ---------------------------------------------------------------- failures
TEST_F(Cli, FailuresNameTheFileAndSayWhatHappened) {
  std::string shade = ReadText(Sample("shade.pgm"));
  // The header length is what remains of the file after 36 lines of 50 one-byte samples. This
  // holds only while the sample is raw and has nothing after its raster.
  size_t header = shade.size() - 50 * 36;
  WriteFile(P("cut.pgm"), shade.substr(0, 1000));
  uint32_t whole = static_cast<uint32_t>((1000 - header) / 50);
  WriteFile(P("picture.gif"), "GIF89a\x01\x00\x01\x00\x00\x00\x00;");
  WriteFile(P("seven.pam"), "P7\nWIDTH 1\n");
  WriteFile(P("flat.pgm"), "P5\n0 4\n255\n");
  WriteFile(P("head.ppm"), "P6\n4 4");
  struct Case {
    std::string args, file, message;
  } cases[] = {
      {"", "cut.pgm", "the data ended early at line " + std::to_string(whole + 1) + " of 36"},
      {"--format pbm", Sample("shade.pgm"), "a PGM file opened as PBM"},
      {"--format ppm", Sample("checks.pbm"), "a PBM file opened as PPM"},
      {"", "picture.gif", "not a Netpbm file"},
      {"", "missing.pgm", "cannot open it: there is no such file or folder"},
      {"", "seven.pam", "P7 (PAM) is not supported; pamtopnm converts it"},
      {"", "flat.pgm", "not a usable image: its width is 0"},
      {"", "head.ppm", "the data ended inside the header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Result r = Run("convert " + c.args + " " + Quote(c.file) + " -o result.png");
    EXPECT_EQ(r.code, 1);
    // The match is exact, so a single failing file must give this one line and no count of failed
    // files after it.
    EXPECT_EQ(r.err, "kfpbm: " + c.file + ": " + c.message + "\n");
    EXPECT_FALSE(fs::exists(P("result.png")));
  }
  // The dump of the cut file shows every whole line before it fails.
  Result dump = Run("dump cut.pgm");
  EXPECT_EQ(dump.code, 1);
  // The lines decoded before the cut must still reach standard output, although the command ends
  // with code 1.
  EXPECT_EQ(ParseDump(dump.out).size(), whole);
  EXPECT_EQ(Run("info --format pgm " + Quote(Sample("bars.ppm"))).err,
            "kfpbm: " + Sample("bars.ppm") + ": a PPM file opened as PGM\n");
  // Only the test's own files remain: no temporary output was left.
  EXPECT_EQ(Listing(dir_), (std::set<std::string>{"cut.pgm", "picture.gif", "seven.pam",
                                                  "flat.pgm", "head.ppm"}));
}

}  // namespace
