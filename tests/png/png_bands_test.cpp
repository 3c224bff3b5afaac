// kfpbm's PNG band compressor, linked in directly: its row filtering against libpng's own,
// and its band-by-band zlib stream, inflated with zlib, against the rows it was given, with
// either engine and the rows filtered on the workers or on the caller's thread.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kfpbm/png_bands.h"

namespace {

using kfpbm::PngBandCompressor;
using kfpbm::PngBandSettings;
using kfpbm::PngEngine;
using kfpbm::PngRowFilter;
using kfpbm::PngRowLayout;
using Bytes = std::vector<uint8_t>;

PngRowLayout Layout(uint32_t width, uint32_t height, int depth, int channels) {
  PngRowLayout l;
  l.width = width;
  l.height = height;
  l.bitDepth = depth;
  l.channels = channels;
  return l;
}

// Rows that make every filter win somewhere: stretches of flat colour, of horizontal and
// vertical ramps, of both, and of noise, each with a little noise of its own.
std::vector<Bytes> Picture(const PngRowLayout& l, uint32_t seed) {
  std::mt19937 rng(seed);
  size_t n = l.RowBytes();
  std::vector<Bytes> rows(l.height, Bytes(n));
  for (uint32_t y = 0; y < l.height; ++y) {
    unsigned kind = (y / 3 + seed) % 5;
    for (size_t i = 0; i < n; ++i) {
      unsigned x = static_cast<unsigned>(i);
      unsigned noise = rng() % 4;
      unsigned v = 0;
      switch (kind) {
        case 0: v = 90 + noise; break;
        case 1: v = x * 3 + noise; break;
        case 2: v = y * 5 + noise; break;
        case 3: v = x * 2 + y * 7 + (rng() % 16); break;
        default: v = rng(); break;
      }
      rows[y][i] = static_cast<uint8_t>(v);
    }
  }
  return rows;
}

// ---- libpng's own output, in memory ----
struct Memory {
  Bytes bytes;
};
void Append(png_structp png, png_bytep data, size_t n) {
  auto* m = static_cast<Memory*>(png_get_io_ptr(png));
  m->bytes.insert(m->bytes.end(), data, data + n);
}
void NoFlush(png_structp) {}

// Plain C locals only: libpng's longjmp must skip no destructor.
bool EncodeWithLibpng(const PngRowLayout& l, const std::vector<Bytes>& rows, int level,
                      Memory* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, Append, NoFlush);
  png_set_compression_level(png, level);
  png_set_IHDR(png, info, l.width, l.height, l.bitDepth,
               l.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (const Bytes& row : rows) png_write_row(png, row.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The zlib stream of a PNG: its IDAT chunks' data, end to end.
Bytes IdatStream(const Bytes& png) {
  Bytes stream;
  for (size_t at = 8; at + 12 <= png.size();) {
    uint32_t length = Be32(&png[at]);
    if (std::memcmp(&png[at + 4], "IDAT", 4) == 0)
      stream.insert(stream.end(), png.begin() + at + 8, png.begin() + at + 8 + length);
    at += 12 + length;
  }
  return stream;
}

// Inflates a whole zlib stream; fails the test unless it is valid (header, data, Adler-32)
// and ends exactly at the end of the bytes.
Bytes Inflate(const Bytes& stream) {
  z_stream s{};
  EXPECT_EQ(inflateInit(&s), Z_OK);
  Bytes out;
  uint8_t buffer[65536];
  s.next_in = const_cast<Bytef*>(stream.data());
  s.avail_in = static_cast<uInt>(stream.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    s.next_out = buffer;
    s.avail_out = sizeof buffer;
    rc = inflate(&s, Z_NO_FLUSH);
    out.insert(out.end(), buffer, buffer + (sizeof buffer - s.avail_out));
    if (rc == Z_BUF_ERROR && s.avail_in == 0) break;
  }
  EXPECT_EQ(rc, Z_STREAM_END) << (s.msg != nullptr ? s.msg : "");
  EXPECT_EQ(s.avail_in, 0u) << "bytes after the end of the zlib stream";
  inflateEnd(&s);
  return out;
}

Bytes LibpngFiltered(const PngRowLayout& l, const std::vector<Bytes>& rows, int level = 6) {
  Memory m;
  EXPECT_TRUE(EncodeWithLibpng(l, rows, level, &m));
  return Inflate(IdatStream(m.bytes));
}

Bytes OurFiltered(const PngRowLayout& l, const std::vector<Bytes>& rows) {
  PngRowFilter filter(l);
  Bytes all;
  for (const Bytes& row : rows) {
    const uint8_t* f = filter.Next(row.data());
    all.insert(all.end(), f, f + filter.filteredRowBytes());
  }
  return all;
}

struct Compressed {
  Bytes stream;
  size_t writesBeforeFinish = 0;
};

Compressed Compress(const PngRowLayout& l, const std::vector<Bytes>& rows,
                    const PngBandSettings& settings) {
  Compressed c;
  bool finishing = false;
  PngBandCompressor bands(l, settings, [&](const uint8_t* bytes, size_t n) {
    c.stream.insert(c.stream.end(), bytes, bytes + n);
    if (!finishing) c.writesBeforeFinish++;
  });
  for (const Bytes& row : rows) bands.Row(row.data());
  finishing = true;
  bands.Finish();
  return c;
}

TEST(PngRowFilter, ChoosesTheFiltersLibpngChooses) {
  unsigned used[5] = {};
  uint32_t seed = 1;
  for (int channels : {1, 3})
    for (uint32_t width : {1u, 2u, 3u, 5u, 17u, 64u, 301u})
      for (uint32_t height : {1u, 2u, 9u, 40u}) {
        PngRowLayout l = Layout(width, height, 8, channels);
        std::vector<Bytes> rows = Picture(l, seed++);
        SCOPED_TRACE(testing::Message() << width << "x" << height << "x" << channels);
        Bytes ours = OurFiltered(l, rows);
        ASSERT_EQ(ours, LibpngFiltered(l, rows));
        for (size_t at = 0; at < ours.size(); at += l.RowBytes() + 1) used[ours[at]]++;
      }
  // The pictures are varied enough that every filter type is chosen somewhere.
  for (unsigned type = 0; type < 5; ++type) EXPECT_GT(used[type], 0u) << "filter " << type;
}

TEST(PngRowFilter, LeavesRowsBelowEightBitsUnfiltered) {
  for (int depth : {1, 2, 4}) {
    PngRowLayout l = Layout(37, 12, depth, 1);
    std::vector<Bytes> rows = Picture(l, 7);
    Bytes ours = OurFiltered(l, rows);
    EXPECT_EQ(ours, LibpngFiltered(l, rows)) << depth << " bits";
    for (size_t at = 0; at < ours.size(); at += l.RowBytes() + 1) EXPECT_EQ(ours[at], 0);
  }
}

uint32_t Adler32(const Bytes& bytes) {
  return static_cast<uint32_t>(adler32(1, bytes.data(), static_cast<uInt>(bytes.size())));
}

// Inflated, the band compressor's stream must be exactly what libpng compressed, with
// either engine. Filtered on the workers, each engine's stream is byte for byte the one
// made when the caller's thread filters; it ends with the Adler-32 of the filtered rows.
void ExpectRoundTrip(const PngRowLayout& l, const PngBandSettings& settings, uint32_t seed) {
  SCOPED_TRACE(testing::Message() << l.width << "x" << l.height << ", " << l.bitDepth
                                  << " bits x " << l.channels << ", " << settings.threads
                                  << " threads, bands of " << settings.bandBytes
                                  << ", level " << settings.level);
  std::vector<Bytes> rows = Picture(l, seed);
  Bytes filtered = LibpngFiltered(l, rows);
  for (PngEngine engine : {PngEngine::kZlib, PngEngine::kFast}) {
    SCOPED_TRACE(engine == PngEngine::kFast ? "fast engine" : "zlib engine");
    PngBandSettings s = settings;
    s.engine = engine;
    s.filterOnWorkers = true;
    Bytes onWorkers = Compress(l, rows, s).stream;
    s.filterOnWorkers = false;
    Bytes onCaller = Compress(l, rows, s).stream;
    EXPECT_EQ(Inflate(onWorkers), filtered);
    EXPECT_TRUE(onWorkers == onCaller) << "the streams differ";
    ASSERT_GE(onWorkers.size(), 6u);
    EXPECT_EQ(Be32(&onWorkers[onWorkers.size() - 4]), Adler32(filtered));
  }
}

TEST(PngBandCompressor, RoundTrips) {
  struct Case {
    PngRowLayout layout;
    unsigned threads;
    size_t band;
    int level;
  } cases[] = {
      {Layout(300, 40, 8, 3), 1, 4096, 6},      // one thread
      {Layout(300, 40, 8, 3), 2, 4096, 6},      // two threads
      {Layout(300, 40, 8, 3), 2, 901, 6},       // bands end inside rows, mostly
      {Layout(1000, 7, 8, 3), 3, 1777, 6},      // bands shorter than a row
      {Layout(97, 50, 8, 1), 2, 1, 6},          // a band of every single byte
      {Layout(97, 50, 8, 1), 4, 99000, 6},      // smaller than one band
      {Layout(5000, 1, 8, 3), 2, 3001, 6},      // one row, in several bands
      {Layout(1, 300, 8, 1), 2, 13, 6},         // one sample a row
      {Layout(1, 1, 8, 1), 2, 1, 6},            // one sample
      {Layout(1, 60000, 1, 1), 4, 65536, 6},    // many rows of one byte, few bands
      {Layout(131, 64, 1, 1), 2, 333, 6},       // 1-bit gray
      {Layout(131, 64, 4, 1), 2, 333, 6},       // 4-bit gray
      {Layout(500, 200, 8, 3), 2, 40000, 6},    // dictionaries of a whole window
      {Layout(500, 200, 8, 3), 2, 70001, 0},    // stored blocks
      {Layout(500, 200, 8, 3), 3, 20000, 1},
      {Layout(500, 200, 8, 1), 3, 20000, 9},
  };
  uint32_t seed = 11;
  for (const Case& c : cases) {
    PngBandSettings s;
    s.threads = c.threads;
    s.bandBytes = c.band;
    s.level = c.level;
    ExpectRoundTrip(c.layout, s, seed++);
  }
}

TEST(PngBandCompressor, RoundTripsRandomShapes) {
  std::mt19937 rng(20261224);
  const int depths[] = {1, 4, 8, 8};
  for (int i = 0; i < 40; ++i) {
    int depth = depths[rng() % 4];
    int channels = depth == 8 && rng() % 2 ? 3 : 1;
    PngRowLayout l = Layout(1 + rng() % 700, 1 + rng() % 90, depth, channels);
    PngBandSettings s;
    s.threads = 1 + rng() % 4;
    s.bandBytes = 1 + rng() % (2 * l.FilteredBytes());
    s.level = static_cast<int>(rng() % 10);
    ExpectRoundTrip(l, s, static_cast<uint32_t>(rng()));
  }
}

TEST(PngBandCompressor, CostsLittleOverOneStream) {
  PngRowLayout l = Layout(1200, 400, 8, 3);  // 1.4 MB filtered, 22 bands
  std::vector<Bytes> rows = Picture(l, 5);
  Memory whole;
  ASSERT_TRUE(EncodeWithLibpng(l, rows, 6, &whole));
  PngBandSettings s;
  s.threads = 4;
  s.bandBytes = 64 * 1024;
  size_t ours = Compress(l, rows, s).stream.size();
  size_t theirs = IdatStream(whole.bytes).size();
  EXPECT_LE(ours, theirs + theirs / 100) << "libpng's stream is " << theirs << " bytes";
}

// The fast engine's stream is one zlib stream: one header, at the start (32 KiB window,
// deflate), and one end. Rows that repeat across bands compress to little, as they can
// only when each band is primed with the data before it.
TEST(PngBandCompressor, FastEngineMakesOneStreamPrimedAcrossBands) {
  PngRowLayout l = Layout(512, 600, 8, 1);  // 513 filtered bytes a row
  std::mt19937 rng(42);
  std::vector<Bytes> rows(l.height, Bytes(l.RowBytes()));
  for (uint32_t y = 0; y < 16; ++y)
    for (uint8_t& b : rows[y]) b = static_cast<uint8_t>(rng());
  for (uint32_t y = 16; y < l.height; ++y) rows[y] = rows[y % 16];  // every 8 KiB again
  PngBandSettings s;
  s.engine = PngEngine::kFast;
  s.threads = 3;
  s.bandBytes = 16 * 1024;  // 19 bands
  Bytes stream = Compress(l, rows, s).stream;
  ASSERT_GE(stream.size(), 6u);
  EXPECT_EQ(stream[0], 0x78);
  EXPECT_EQ((stream[0] * 256 + stream[1]) % 31, 0);
  EXPECT_EQ(stream[1] & 0x20, 0) << "no preset dictionary";
  EXPECT_EQ(Inflate(stream), LibpngFiltered(l, rows));
  // Filtered, the noise takes 16 KiB before it repeats (row 16 differs from row 0 by the
  // row above it); unprimed, each of the 19 bands would take 8 KiB or more of its own.
  EXPECT_LT(stream.size(), 24u * 1024) << "bands do not refer back to the one before";
}

TEST(PngBandCompressor, WritesWhileRowsStillComeAndHoldsFewBands) {
  PngRowLayout l = Layout(256, 300, 8, 1);
  std::vector<Bytes> rows = Picture(l, 3);
  PngBandSettings s;
  s.threads = 2;
  s.bandBytes = 1024;  // 75 bands, of which at most 4 are held at once
  bool finishing = false;
  size_t before = 0, bytesBefore = 0;
  size_t fed = 0, maxAhead = 0;  // filtered bytes taken, and how far they ran ahead
  Bytes stream;
  PngBandCompressor bands(l, s, [&](const uint8_t* bytes, size_t n) {
    stream.insert(stream.end(), bytes, bytes + n);
    if (!finishing) {
      before++;
      bytesBefore += n;
    }
  });
  ASSERT_EQ(bands.bandsInFlight(), 4u);
  for (const Bytes& row : rows) {
    bands.Row(row.data());
    fed += l.RowBytes() + 1;
    // Everything written so far inflates to a prefix of the rows; what is still held is
    // bounded by the bands in flight and the one being filled.
    Bytes prefix;
    if (bytesBefore > 0) {
      z_stream z{};
      ASSERT_EQ(inflateInit(&z), Z_OK);
      Bytes out(fed);
      z.next_in = stream.data();
      z.avail_in = static_cast<uInt>(stream.size());
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      inflate(&z, Z_SYNC_FLUSH);
      maxAhead = std::max(maxAhead, fed - z.total_out);
      inflateEnd(&z);
    }
  }
  finishing = true;
  bands.Finish();
  EXPECT_GT(before, 0u);
  EXPECT_LE(maxAhead, (bands.bandsInFlight() + 1) * s.bandBytes);
  EXPECT_EQ(Inflate(stream), LibpngFiltered(l, rows));
}

TEST(PngBandCompressor, AFailedWriteLeavesRowOrFinish) {
  for (int failAt : {1, 3}) {
    PngRowLayout l = Layout(200, 100, 8, 3);
    std::vector<Bytes> rows = Picture(l, 9);
    PngBandSettings s;
    s.threads = 3;
    s.bandBytes = 2000;
    int writes = 0;
    std::string message;
    {
      PngBandCompressor bands(l, s, [&](const uint8_t*, size_t) {
        if (++writes == failAt) throw std::runtime_error("disk full");
      });
      try {
        for (const Bytes& row : rows) bands.Row(row.data());
        bands.Finish();
      } catch (const std::runtime_error& e) {
        message = e.what();
      }
    }  // the workers stop with bands still queued
    EXPECT_EQ(message, "disk full");
    EXPECT_EQ(writes, failAt);
  }
}

}  // namespace
