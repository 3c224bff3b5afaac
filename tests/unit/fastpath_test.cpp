// The bulk decoding paths (whole lines or runs of pixels taken straight from the reader's
// buffer) against the general per-pixel path: the same file read one byte per host read,
// where no token and no pixel ever lies whole in the buffer, must give the same lines,
// results and reports as with a large buffer. Files are generated from a fixed seed and
// cover every type, depth and layout, with comments, odd separators and token bytes that
// are not digits.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/support/harness.h"

using namespace kftest;

namespace {

struct Outcome {
  int32_t open = 0;
  int32_t last = 0;
  std::vector<std::vector<uint8_t>> lines;
  std::vector<intptr_t> fails, notifies;
};

Outcome Decode(const std::vector<uint8_t>& file, uint32_t maxPerRead, int64_t bufferKiB) {
  if (bufferKiB >= 0) KfHostSetOption112(static_cast<uint32_t>(bufferKiB));
  Outcome o;
  {
    Document doc(file);
    doc.stream.maxPerRead = maxPerRead;
    EXPECT_TRUE(doc.Up());
    o.open = doc.Open(FileIdForMagic(file));
    if (o.open == 0) {
      doc.Section();
      o.last = doc.ReadAll();
    }
    o.lines = doc.recorder.lines;
    o.fails = doc.recorder.fails;
    o.notifies = doc.recorder.notifies;
  }
  KfHostClearOption112();
  return o;
}

// A random separator run: mostly one space, sometimes newlines, tabs, CR or a comment.
std::string Separator(std::mt19937& rng, bool comments) {
  switch (rng() % 16) {
    case 0: return "\n";
    case 1: return "\t";
    case 2: return " \r\n";
    case 3: return comments ? " # note\n" : "  ";
    default: return " ";
  }
}

// The header, written by appending: g++ 12 at -O3 sees a false overlap (-Wrestrict) in
// the insertion at the front that "P" + std::string would make.
std::string HeaderText(int type, uint32_t width, uint32_t height, uint32_t maxval, bool comment) {
  std::string head = "P";
  head += std::to_string(type);
  head += comment ? "\n# generated\n" : "\n";
  head += std::to_string(width);
  head += ' ';
  head += std::to_string(height);
  head += '\n';
  if (type != 1 && type != 4) {
    head += std::to_string(maxval);
    head += '\n';
  }
  return head;
}

std::vector<uint8_t> MakeFile(std::mt19937& rng, int type, uint32_t width, uint32_t height, uint32_t maxval) {
  bool comments = rng() % 2 == 0;
  std::string head = HeaderText(type, width, height, maxval, comments);
  std::vector<uint8_t> file(head.begin(), head.end());
  uint32_t channels = (type == 3 || type == 6) ? 3 : 1;
  uint64_t samples = uint64_t{width} * height * channels;
  auto sample = [&] {
    // Now and then a sample above the maximum, which reaches into neighbouring bits.
    uint64_t top = maxval == 0 ? 1 : maxval;
    uint64_t draw = uint64_t{rng()} << 32 | rng();
    return static_cast<uint32_t>(rng() % 23 == 0 ? draw % (2 * top + 2) : draw % (top + 1));
  };
  if (type == 1) {
    for (uint64_t k = 0; k < samples; ++k) {
      file.push_back(static_cast<uint8_t>('0' + (rng() % 9 == 0 ? rng() % 3 : rng() % 2)));
      if (rng() % 3 == 0) {
        std::string sep = Separator(rng, comments);
        file.insert(file.end(), sep.begin(), sep.end());
      }
    }
  } else if (type == 2 || type == 3) {
    for (uint64_t k = 0; k < samples; ++k) {
      std::string text = std::to_string(sample());
      if (rng() % 97 == 0) text += "#";  // folds into the number
      file.insert(file.end(), text.begin(), text.end());
      std::string sep = Separator(rng, comments);
      file.insert(file.end(), sep.begin(), sep.end());
    }
  } else if (type == 4) {
    uint64_t bytes = uint64_t{(width + 7) / 8} * height;
    for (uint64_t k = 0; k < bytes; ++k) file.push_back(static_cast<uint8_t>(rng()));
  } else {
    bool wide = maxval > 255;
    for (uint64_t k = 0; k < samples; ++k) {
      uint32_t value = wide ? sample() & 0xFFFF : (rng() % 5 == 0 ? rng() & 0xFF : sample() & 0xFF);
      if (wide) file.push_back(static_cast<uint8_t>(value >> 8));
      file.push_back(static_cast<uint8_t>(value));
    }
  }
  return file;
}

}  // namespace

TEST(FastPath, BulkDecodingMatchesOneByteReads) {
  std::mt19937 rng(20261222);
  const uint32_t maxvals[] = {0, 1, 2, 3, 7, 15, 16, 100, 255, 256, 300, 1023, 65535, 65536, 4294967295u};
  int cases = 0;
  for (int type = 1; type <= 6; ++type) {
    for (int round = 0; round < 24; ++round) {
      uint32_t width = round < 9 ? round : 1 + rng() % 300;  // 0 to 8, then any
      uint32_t height = 1 + rng() % 6;
      uint32_t maxval = maxvals[rng() % (sizeof maxvals / sizeof *maxvals)];
      if ((type == 5 || type == 6) && maxval > 65535) maxval = 65535;
      std::vector<uint8_t> file = MakeFile(rng, type, width, height, maxval);
      // Complete files, and files cut at a random place inside the raster.
      for (int cut = 0; cut < 2; ++cut) {
        std::vector<uint8_t> input = file;
        if (cut == 1) input.resize(input.size() - 1 - rng() % (input.size() / 3 + 1));
        SCOPED_TRACE("type " + std::to_string(type) + " width " + std::to_string(width) + " height " +
                     std::to_string(height) + " maxval " + std::to_string(maxval) + " bytes " +
                     std::to_string(input.size()));
        Outcome reference = Decode(input, 1, -1);
        for (int64_t kib : {int64_t{-1}, int64_t{1}, int64_t{256}}) {
          Outcome bulk = Decode(input, UINT32_MAX, kib);
          EXPECT_EQ(bulk.open, reference.open);
          EXPECT_EQ(bulk.last, reference.last);
          EXPECT_EQ(JoinLines(bulk.lines), JoinLines(reference.lines)) << "buffer KiB " << kib;
          EXPECT_EQ(bulk.fails, reference.fails);
          EXPECT_EQ(bulk.notifies, reference.notifies);
        }
        ++cases;
      }
    }
  }
  EXPECT_EQ(cases, 6 * 24 * 2);
}

// Raw samples are scaled by multiplication instead of division: every sample value, at
// every narrow maximum value and a spread of wide ones, against the quotient itself.
TEST(FastPath, RawScalingIsExactForEverySample) {
  auto check = [](uint32_t maxval, int type) {
    bool wide = maxval > 255;
    uint32_t count = wide ? 65536 : 256;
    uint32_t outMax = (type == 6 || maxval > 15) ? 255 : maxval >= 2 ? 15 : 1;
    if (outMax != 255) return;  // packed depths are covered by the bulk/one-byte comparison
    std::string head = HeaderText(type, type == 6 ? 1 : count, type == 6 ? count / 3 + 1 : 1, maxval, false);
    std::vector<uint8_t> file(head.begin(), head.end());
    uint32_t samples = type == 6 ? (count / 3 + 1) * 3 : count;
    for (uint32_t s = 0; s < samples; ++s) {
      uint32_t value = s % count;
      if (wide) file.push_back(static_cast<uint8_t>(value >> 8));
      file.push_back(static_cast<uint8_t>(value));
    }
    Document doc(file);
    ASSERT_TRUE(doc.Up());
    ASSERT_EQ(doc.Open(type == 6 ? kFileIdPpm : kFileIdPgm), 0);
    doc.Section();
    ASSERT_EQ(doc.ReadAll(), 0);
    std::vector<uint8_t> got;
    for (const auto& line : doc.recorder.lines) got.insert(got.end(), line.begin(), line.end());
    ASSERT_EQ(got.size(), samples);
    for (uint32_t s = 0; s < samples; ++s) {
      uint32_t value = s % count;
      uint32_t scaled = maxval == 0 ? 0 : value * outMax / maxval;
      uint8_t expected = static_cast<uint8_t>(scaled > outMax ? outMax : scaled);  // above maxval: outMax
      if (got[s] != expected) {
        ADD_FAILURE() << "type " << type << " maxval " << maxval << " sample " << value << ": got "
                      << int(got[s]) << ", want " << int(expected);
        return;
      }
    }
  };
  for (uint32_t maxval = 16; maxval <= 255; ++maxval) check(maxval, 5);
  for (uint32_t maxval = 0; maxval <= 255; ++maxval) check(maxval, 6);
  for (uint32_t maxval : {256u, 257u, 300u, 511u, 1000u, 1023u, 4095u, 4096u, 32767u, 65534u, 65535u, 65536u,
                          100000u, 16777215u, 4294967295u}) {
    check(maxval, 5);
    check(maxval, 6);
  }
}

// A sample above the maximum value is stored as the output depth's maximum (0 where the
// maximum value is 0), on every path that can meet one: the per-pixel path (one byte per
// host read), the bulk paths and the vector kernels of the set this program runs on. Packed
// lines show whether it spilled into the pixel before it; 8-bit ones whether it wrapped.
TEST(FastPath, SampleAboveTheMaximumChangesNoOtherPixel) {
  struct Case {
    int type;
    uint32_t maxval;
    std::vector<uint32_t> above;  // samples above maxval, or for P1 and maximum value 0 or 1 characters
  };
  const Case cases[] = {
      {1, 1, {'2', '9', 'x', '~'}},                       // P1: one character a sample
      {2, 1, {'2', '9', 'x'}},                            // P2 at 1 bit: the same
      {2, 0, {'1', '5'}},                                 // maximum value 0: every sample 0
      {2, 2, {3, 15, 4294967295u}},                       // 4 bits, scaled
      {2, 15, {16, 20, 255, 99999, 4294967295u}},         // 4 bits, unscaled
      {2, 100, {101, 255, 300, 99999, 4294967295u}},      // 8 bits, scaled
      {2, 255, {256, 300, 999, 1000, 99999, 1000000}},    // 8 bits, the token kernels and quick tokens
      {3, 255, {256, 999, 99999}},
      {3, 1000, {1001, 65535, 4294967295u}},
      {5, 1, {2, 255}},                                   // raw, 1 bit
      {5, 15, {16, 200, 255}},                            // raw, 4 bits
      {5, 100, {101, 255}},                               // raw narrow, scaled by the kernels
      {5, 1000, {1001, 40000, 65535}},                    // raw wide
      {6, 100, {101, 255}},
      {6, 300, {301, 65535}},
  };
  for (const Case& c : cases) {
    bool single = c.type <= 2 && c.maxval <= 1;  // plain samples of one character
    uint32_t channels = c.type == 3 || c.type == 6 ? 3 : 1;
    uint32_t outMax = c.type == 1 ? 1 : channels == 3 || c.maxval > 15 ? 255 : c.maxval >= 2 ? 15 : 1;
    uint32_t bits = outMax == 255 ? 8 : outMax == 15 ? 4 : 1;
    const uint32_t width = 300, height = 2;
    std::string head = HeaderText(c.type, width, height, c.maxval, false);
    std::vector<uint8_t> file(head.begin(), head.end());
    std::vector<uint32_t> want;  // the output samples, in order
    size_t next = 0;
    for (uint32_t k = 0; k < width * height * channels; ++k) {
      // Every fifth sample above the maximum; the others valid, in runs the bulk paths take.
      bool above = k % 5 == 3;
      uint32_t value = above ? c.above[next++ % c.above.size()] : (k * 7) % (c.maxval + 1);
      if (single) {
        file.push_back(static_cast<uint8_t>(above ? value : '0' + value));
        if (k % 7 == 6) file.push_back(' ');
      } else if (c.type == 2 || c.type == 3) {
        std::string text = std::to_string(value) + (k % 9 == 8 ? "\n" : " ");
        file.insert(file.end(), text.begin(), text.end());
      } else {
        if (c.maxval > 255) file.push_back(static_cast<uint8_t>(value >> 8));
        file.push_back(static_cast<uint8_t>(value));
      }
      uint32_t out = above ? (c.maxval == 0 ? 0 : outMax)
                           : c.maxval == 0 ? 0 : static_cast<uint32_t>(uint64_t{value} * outMax / c.maxval);
      want.push_back(out);
    }
    std::vector<std::vector<uint8_t>> lines(height);
    for (uint32_t y = 0; y < height; ++y) {
      lines[y].assign((width * channels * bits + 7) / 8, 0);
      for (uint32_t x = 0; x < width * channels; ++x) {
        uint32_t bit = x * bits;
        lines[y][bit / 8] = static_cast<uint8_t>(lines[y][bit / 8] | want[y * width * channels + x] << (8 - bits - bit % 8));
      }
    }
    std::string trace = "P";  // appended, not inserted in front: g++ 12 -O3 flags that under -Wrestrict
    trace += std::to_string(c.type);
    trace += " maxval ";
    trace += std::to_string(c.maxval);
    SCOPED_TRACE(trace);
    for (uint32_t perRead : {1u, UINT32_MAX}) {
      Outcome got = Decode(file, perRead, -1);
      EXPECT_EQ(got.open, 0);
      EXPECT_EQ(got.last, 0);
      EXPECT_EQ(JoinLines(got.lines), JoinLines(lines)) << "bytes per read " << perRead;
    }
  }
}
