// kfpbm end to end (cli_test): PNG output against dump, pixel for pixel; levels, threads and the fast engine; gray levels.
#include "tests/cli/cli_support.h"

namespace {

using namespace kfcli;

// One fixture for the whole program: its tests are in several files.
using Cli = KfpbmTest;

// ---------------------------------------------------------------- PNG against dump
TEST_F(Cli, PngEqualsDumpPixelByPixelForAllSixTypes) {
  for (const SampleCase& c : kSamples) {
    SCOPED_TRACE(c.file);
    Lines lines = Dump(Sample(c.file));
    ASSERT_EQ(lines.size(), c.height);
    Result r = Run("convert " + Quote(Sample(c.file)) + " -o out.png");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    Png png = ReadPng(P("out.png"));
    ASSERT_EQ(png.width, c.width);
    ASSERT_EQ(png.height, c.height);
    EXPECT_EQ(png.depth, c.pngDepth);
    EXPECT_EQ(png.colour, c.pngColour);
    size_t samples = c.width * (c.bpp == 24 ? 3u : 1u);
    int dumpDepth = c.bpp == 24 ? 8 : static_cast<int>(c.bpp);
    unsigned top = (1u << png.depth) - 1u;
    for (uint32_t y = 0; y < c.height; ++y) {
      ASSERT_EQ(lines[y].size(), (samples * static_cast<size_t>(dumpDepth) + 7) / 8) << "line " << y;
      for (size_t i = 0; i < samples; ++i) {
        unsigned d = SampleAt(lines[y], dumpDepth, i);
        unsigned p = SampleAt(png.rows[y], png.depth, i);
        ASSERT_EQ(p, c.inverted ? top - d : d) << "line " << y << " sample " << i;
      }
    }
  }
}

// The raw samples' rasters are the expected pictures themselves, with no module involved:
// this catches an inversion or a channel swap that a dump would share.
TEST_F(Cli, PngOfRawSamplesMatchesTheFileBytes) {
  struct Raw {
    const char* file;
    int tokens;
    bool bits;
  } raws[] = {{"checks.pbm", 3, true}, {"shade.pgm", 4, false}, {"blend.ppm", 4, false}};
  for (const Raw& raw : raws) {
    SCOPED_TRACE(raw.file);
    Bytes raster = RawRaster(ReadText(Sample(raw.file)), raw.tokens);
    ASSERT_EQ(Run("convert " + Quote(Sample(raw.file)) + " -o out.png").code, 0);
    Png png = ReadPng(P("out.png"));
    size_t rowBytes = png.rows.empty() ? 0 : png.rows[0].size();
    ASSERT_EQ(raster.size(), rowBytes * png.height);
    size_t samples = raw.bits ? png.width : rowBytes;
    for (uint32_t y = 0; y < png.height; ++y) {
      Bytes fileRow(raster.begin() + static_cast<long>(y * rowBytes),
                    raster.begin() + static_cast<long>((y + 1) * rowBytes));
      for (size_t i = 0; i < samples; ++i) {
        unsigned want = raw.bits ? 1u - SampleAt(fileRow, 1, i) : fileRow[i];
        ASSERT_EQ(SampleAt(png.rows[y], raw.bits ? 1 : 8, i), want) << "line " << y << " " << i;
      }
    }
  }
}

// The compression level changes the file, never the pixels.
TEST_F(Cli, PngLevelKeepsThePixels) {
  ASSERT_EQ(Run("convert " + Quote(Sample("blend.ppm")) + " -o default.png").code, 0);
  Png want = ReadPng(P("default.png"));
  for (const char* level : {"0", "1", "9"}) {
    SCOPED_TRACE(level);
    ASSERT_EQ(Run(std::string("convert --png-level ") + level + " " + Quote(Sample("blend.ppm")) +
                  " -o level.png").code, 0);
    EXPECT_EQ(ReadPng(P("level.png")).rows, want.rows);
  }
  EXPECT_GT(fs::file_size(P("level.png")), 0u);
  EXPECT_EQ(Run("convert --png-level 10 " + Quote(Sample("blend.ppm")) + " -o x.png").code, 2);
}

// A raw picture of noise over ramps, of several bands for the threaded compressor.
struct Picture {
  const char* name;
  const char* magic;
  uint32_t width, height, maxval;
  size_t rowBytes;
  uint32_t period = 0;  // rows repeat every `period` rows; 0: never
};

// The file of picture `p`, its samples drawn from `noise`.
std::string PictureFile(const Picture& p, uint32_t& noise) {
  std::string file = std::string(p.magic) + "\n" + std::to_string(p.width) + " " + std::to_string(p.height) +
                     "\n" + (p.maxval == 1 ? "" : std::to_string(p.maxval) + "\n");
  size_t header = file.size();
  for (uint32_t y = 0; y < p.height; ++y) {
    if (p.period != 0 && y >= p.period) {
      file += file.substr(header + (y % p.period) * p.rowBytes, p.rowBytes);
      continue;
    }
    for (size_t i = 0; i < p.rowBytes; ++i) {
      noise = noise * 1103515245u + 12345u;
      unsigned v = static_cast<unsigned>(i / 3 + y * 2 + (noise >> 28));
      file += static_cast<char>(p.maxval == 1 ? (noise >> 24) & 0x81 : v % (p.maxval + 1));
    }
  }
  return file;
}

// The rows of `file`'s raster: what the PNG of a picture of maximum value 255 holds.
Lines RasterRows(const std::string& file, const Picture& p) {
  Lines rows;
  size_t at = file.size() - p.height * p.rowBytes;
  for (uint32_t y = 0; y < p.height; ++y, at += p.rowBytes)
    rows.emplace_back(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + p.rowBytes));
  return rows;
}

// Pictures of several bands, compressed on several threads, have the pixels of the one-thread
// PNG (libpng's own) and about its size.
TEST_F(Cli, ThreadsKeepThePixelsAndTheSize) {
  const Picture pictures[] = {
      {"rgb.ppm", "P6", 400, 300, 255, 1200},
      {"gray.pgm", "P5", 700, 500, 255, 700},
      {"levels.pgm", "P5", 1500, 400, 15, 1500},  // 4 bits a sample
      {"bits.pbm", "P4", 3000, 900, 1, 375},
      {"row.ppm", "P6", 100000, 1, 255, 300000},  // one row of several bands
  };
  uint32_t noise = 1;
  for (const Picture& p : pictures) {
    SCOPED_TRACE(p.name);
    std::string file = PictureFile(p, noise);
    WriteFile(P(p.name), file);
    ASSERT_EQ(Run(std::string("convert --threads 1 ") + p.name + " -o one.png").code, 0);
    Png one = ReadPng(P("one.png"));
    if (p.maxval == 255) {
      ASSERT_EQ(one.rows, RasterRows(file, p));
    }
    for (const char* threads : {"2", "3"}) {
      Result r = Run(std::string("convert --threads ") + threads + " " + p.name + " -o many.png");
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.err, "");
      Png many = ReadPng(P("many.png"));
      EXPECT_EQ(many.depth, one.depth);
      EXPECT_EQ(many.rows, one.rows) << threads << " threads";
      EXPECT_LE(fs::file_size(P("many.png")), fs::file_size(P("one.png")) * 101 / 100);
      // Not libpng's file: its image data comes in chunks of a band each.
      EXPECT_NE(ReadText(P("many.png")), ReadText(P("one.png")));
    }
  }
  EXPECT_EQ(Run("convert --threads 0 rgb.ppm -o x.png").code, 2);
}

// The fast engine's PNG holds the pixels libpng's holds, on one thread or several, for a
// picture of one band or many, of 1, 4 (written as 8) and 8 bits and RGB, and rows that
// repeat across bands; --png-level is zlib's alone.
TEST_F(Cli, FastPngEngineKeepsThePixels) {
  const Picture pictures[] = {
      {"small.pgm", "P5", 30, 20, 255, 30, 0},      // one band
      {"rgb.ppm", "P6", 400, 300, 255, 1200, 0},
      {"gray.pgm", "P5", 700, 500, 255, 700, 0},
      {"levels.pgm", "P5", 1500, 400, 15, 1500, 0},
      {"bits.pbm", "P4", 3000, 900, 1, 375, 0},
      {"repeat.ppm", "P6", 1000, 900, 255, 3000, 7},  // the same 7 rows, band after band
      {"row.ppm", "P6", 100000, 1, 255, 300000, 0},   // one row of several bands
  };
  uint32_t noise = 3;
  for (const Picture& p : pictures) {
    SCOPED_TRACE(p.name);
    std::string file = PictureFile(p, noise);
    WriteFile(P(p.name), file);
    ASSERT_EQ(Run(std::string("convert --threads 1 ") + p.name + " -o one.png").code, 0);
    Png one = ReadPng(P("one.png"));
    if (p.maxval == 255) {
      ASSERT_EQ(one.rows, RasterRows(file, p));
    }
    for (const char* threads : {"1", "3"}) {
      Result r = Run(std::string("convert --png-engine fast --threads ") + threads + " " +
                     p.name + " -o fast.png");
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.err, "");
      Png fast = ReadPng(P("fast.png"));
      EXPECT_EQ(fast.depth, one.depth);
      EXPECT_EQ(fast.rows, one.rows) << threads << " threads";
      // ISA-L's stream, not libpng's, on one thread and for a picture of one band too.
      EXPECT_NE(ReadText(P("fast.png")), ReadText(P("one.png")));
    }
  }
  // A narrow picture, whose filtered rows take twice its input, has smaller bands. Where
  // even the smallest bands' blocks (48 KiB) do not pass the memory bound, libpng writes
  // the picture with zlib, as it does on one thread, and says so.
  std::string narrow = "P4\n8 60000\n";  // rows of 8 pixels: no padding bits to compare
  for (int y = 0; y < 60000; ++y) narrow += static_cast<char>(y % 3 == 0 ? 0x81 : y % 7);
  WriteFile(P("narrow.pbm"), narrow);
  ASSERT_EQ(Run("convert --threads 1 narrow.pbm -o one.png").code, 0);
  Result small = Run("convert --png-engine fast narrow.pbm -o fast.png");
  ASSERT_EQ(small.code, 0) << small.err;
  EXPECT_EQ(small.err, "");
  EXPECT_EQ(ReadPng(P("fast.png")).rows, ReadPng(P("one.png")).rows);
  EXPECT_NE(ReadText(P("fast.png")), ReadText(P("one.png")));
  ASSERT_EQ(Run("convert --threads 1 rgb.ppm -o one.png").code, 0);
  Result capped = Run("convert --png-engine fast --max-memory 40K rgb.ppm -o capped.png");
  ASSERT_EQ(capped.code, 0) << capped.err;
  EXPECT_NE(capped.err.find("libpng compressed the picture with zlib"), std::string::npos)
      << capped.err;
  EXPECT_EQ(ReadText(P("capped.png")), ReadText(P("one.png")));
  Result r = Run("convert --png-engine fast --png-level 1 rgb.ppm -o x.png");
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("--png-level sets zlib's level"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(P("x.png")));
  EXPECT_EQ(Run("convert --png-engine zlib --png-level 1 rgb.ppm -o x.png").code, 0);
}

// The picture is written while its input still comes: with half of a 6 MB P6 sent down a
// pipe, several bands are in the file before the rest is sent.
TEST_F(Cli, ThreadedPngGrowsWhileTheInputStillComes) {
  const uint32_t width = 2000, height = 1000;
  std::string file = "P6\n2000 1000\n255\n";
  uint32_t noise = 7;
  for (size_t i = 0; i < size_t{width} * height * 3; ++i) {
    noise = noise * 1103515245u + 12345u;
    file += static_cast<char>(noise >> 24);
  }
  signal(SIGPIPE, SIG_IGN);  // a kfpbm that failed early must not end the test too
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t pid = Start({"convert", "--no-progress", "--threads", "2", "--png-level", "1", "-", "-o", "out.png"},
                    pipeFds[0]);
  ASSERT_GE(pid, 0);
  close(pipeFds[0]);
  auto send = [&](size_t from, size_t to) {
    for (size_t at = from; at < to;) {
      ssize_t n = write(pipeFds[1], file.data() + at, to - at);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  };
  ASSERT_TRUE(send(0, file.size() / 2));
  uintmax_t written = 0;
  for (int i = 0; i < 4000 && written < 1024 * 1024; ++i) {
    std::error_code ec;
    std::string output = FileBeingWritten(pid, dir_);
    uintmax_t size = output.empty() ? 0 : fs::file_size(output, ec);
    if (!ec) written = std::max(written, size);
    if (written < 1024 * 1024) usleep(5000);
  }
  EXPECT_GE(written, 1024u * 1024u) << "the output did not grow before the input ended";
  ASSERT_TRUE(send(file.size() / 2, file.size()));
  close(pipeFds[1]);
  int status = Ended(pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Png png = ReadPng(P("out.png"));
  ASSERT_EQ(png.rows.size(), height);
  for (uint32_t y = 0; y < height; ++y)
    ASSERT_EQ(png.rows[y], Bytes(file.begin() + 17 + y * width * 3, file.begin() + 17 + (y + 1) * width * 3))
        << "row " << y;
}

// A 1-bit PGM keeps its values (0 black, 1 white); the same digits as PBM are inverted.
TEST_F(Cli, OneBitGrayIsNotInvertedButBilevelIs) {
  WriteFile(P("gray.pgm"), "P2\n5 2\n1\n1 0 1 1 0\n0 1 0 0 1\n");
  WriteFile(P("bits.pbm"), "P1\n5 2\n1 0 1 1 0\n0 1 0 0 1\n");
  ASSERT_EQ(Run("convert gray.pgm bits.pbm -d pngs").code, 0);
  Png gray = ReadPng(P("pngs/gray.png"));
  Png bits = ReadPng(P("pngs/bits.png"));
  const unsigned file[2][5] = {{1, 0, 1, 1, 0}, {0, 1, 0, 0, 1}};
  for (const Png* png : {&gray, &bits}) {
    ASSERT_EQ(png->depth, 1);
    ASSERT_EQ(png->colour, PNG_COLOR_TYPE_GRAY);
    ASSERT_EQ(png->rows.size(), 2u);
  }
  for (size_t y = 0; y < 2; ++y)
    for (size_t x = 0; x < 5; ++x) {
      EXPECT_EQ(SampleAt(gray.rows[y], 1, x), file[y][x]) << y << "," << x;
      EXPECT_EQ(SampleAt(bits.rows[y], 1, x), 1 - file[y][x]) << y << "," << x;
    }
}

// A PGM of maximum value 2 to 14 arrives as 4-bit values; the PNG gets the file's own
// levels at 8 bits, round(s * 255 / m), and the PNM the file's samples and maximum value.
// Two lines: every sample rising, then falling, so the last byte of an odd width counts.
TEST_F(Cli, GrayLevelsOfSmallMaximumValuesAreTheFilesOwn) {
  for (unsigned m : {2u, 7u, 14u}) {
    std::vector<unsigned> samples;
    for (unsigned s = 0; s <= m; ++s) samples.push_back(s);
    for (unsigned s = 0; s <= m; ++s) samples.push_back(m - s);
    std::string header = "P5\n" + std::to_string(m + 1) + " 2\n" + std::to_string(m) + "\n";
    std::string raw = header, plain = "P2\n" + std::to_string(m + 1) + " 2\n" + std::to_string(m) + "\n";
    for (unsigned s : samples) {
      raw.push_back(static_cast<char>(s));
      plain += std::to_string(s) + " ";
    }
    WriteFile(P("raw.pgm"), raw);
    WriteFile(P("plain.pgm"), plain + "\n");
    for (const char* in : {"raw.pgm", "plain.pgm"}) {
      SCOPED_TRACE(std::string(in) + " maxval " + std::to_string(m));
      ASSERT_EQ(Run(std::string("convert ") + in + " -o out.png").code, 0);
      Png png = ReadPng(P("out.png"));
      ASSERT_EQ(png.depth, 8);
      ASSERT_EQ(png.rows.size(), 2u);
      for (size_t i = 0; i < samples.size(); ++i)
        EXPECT_EQ(png.rows[i / (m + 1)].at(i % (m + 1)), (samples[i] * 510 + m) / (2 * m)) << i;
      ASSERT_EQ(Run(std::string("convert ") + in + " -o out.pgm").code, 0);
      EXPECT_EQ(ReadText(P("out.pgm")), raw);
    }
  }
  // The levels named as an example: 1 3 6 of 7.
  WriteFile(P("seven.pgm"), "P2 3 1 7 1 3 6\n");
  ASSERT_EQ(Run("convert seven.pgm -o seven.png").code, 0);
  EXPECT_EQ(ReadPng(P("seven.png")).rows.at(0), (Bytes{36, 109, 219}));
}

}  // namespace
