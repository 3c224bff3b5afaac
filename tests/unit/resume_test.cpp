// Resuming at a saved line, and lines that do not depend on how the input arrives. Each
// fixture is generated together with the lines a correct decoder gives for it, for all six
// types (odd widths, comments in the plain ones, a 16-bit raw one), at more than 1 KiB so
// a 1 KiB reader buffer refills inside the raster. Every fixture is decoded under several
// buffer sizes and read sizes; the resume test saves at every line boundary and restores
// every saved point.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "reader/reader.h"
#include "tests/support/harness.h"

using namespace kftest;

namespace {

struct Fixture {
  std::string name;
  std::vector<uint8_t> data;
  std::vector<std::vector<uint8_t>> lines;  // what the host must receive
};

struct Random {
  uint32_t state;
  uint32_t Next() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }
  uint32_t Below(uint32_t n) { return n == 0 ? 0 : Next() % n; }
};

uint32_t OutMaxOf(int type, uint32_t maxVal) {
  if (type == 1 || type == 4) return 1;
  if (type == 3 || type == 6 || maxVal > 15) return 255;
  return maxVal >= 2 ? 15 : 1;
}
uint32_t BitsOf(uint32_t outMax) { return outMax == 1 ? 1 : outMax == 15 ? 4 : 8; }
uint32_t Scaled(uint32_t sample, uint32_t maxVal, uint32_t outMax) {
  return maxVal == 0 ? 0 : sample * outMax / maxVal;
}

// Packs one line of scaled samples (three to a pixel for RGB) into the output layout.
std::vector<uint8_t> Pack(const std::vector<uint32_t>& values, uint32_t bits, bool rgb) {
  std::vector<uint8_t> line;
  if (rgb || bits == 8) {
    for (uint32_t v : values) line.push_back(static_cast<uint8_t>(v));
    return line;
  }
  uint32_t perByte = 8 / bits;
  line.assign((values.size() + perByte - 1) / perByte, 0);
  for (size_t k = 0; k < values.size(); ++k)
    line[k / perByte] |= static_cast<uint8_t>(values[k] << (8 - bits * (k % perByte + 1)));
  return line;
}

// A plain separator between two samples. Single-digit samples may also stand side by side
// or be followed directly by a comment; whole-number samples need a separator first.
std::string Separator(Random& random, bool singleDigit) {
  switch (random.Below(singleDigit ? 7 : 5)) {
    case 0: return " ";
    case 1: return "\n";
    case 2: return "\n# a comment line\n";
    case 3: return "\t";
    case 4: return "\r\n";
    case 5: return "";
    default: return "#c\n";
  }
}

Fixture Plain(int type, uint32_t width, uint32_t height, uint32_t maxVal, uint32_t seed) {
  Random random{seed};
  Fixture f;
  f.name = "P" + std::to_string(type) + " " + std::to_string(width) + "x" + std::to_string(height) + " max " +
           std::to_string(maxVal);
  std::string text = "P" + std::to_string(type) + "\n# fixture\n" + std::to_string(width) + " " +
                     std::to_string(height) + "\n";
  if (type != 1) text += std::to_string(maxVal) + "\n";
  uint32_t outMax = OutMaxOf(type, maxVal), bits = BitsOf(outMax);
  bool singleDigit = bits == 1;
  uint32_t perPixel = type == 3 ? 3 : 1;
  for (uint32_t y = 0; y < height; ++y) {
    std::vector<uint32_t> values;
    for (uint32_t x = 0; x < width * perPixel; ++x) {
      uint32_t sample = random.Below(maxVal + 1);
      text += std::to_string(sample);
      bool last = y + 1 == height && x + 1 == width * perPixel;
      text += last ? "\n" : Separator(random, singleDigit);
      values.push_back(Scaled(sample, maxVal, outMax));
    }
    f.lines.push_back(Pack(values, bits, type == 3));
  }
  f.data = Bytes(text);
  return f;
}

Fixture RawPbm(uint32_t width, uint32_t height, uint32_t seed) {
  Random random{seed};
  Fixture f;
  f.name = "P4 " + std::to_string(width) + "x" + std::to_string(height);
  f.data = Bytes("P4\n" + std::to_string(width) + " " + std::to_string(height) + "\n");
  uint32_t bytes = (width + 7) / 8;
  for (uint32_t y = 0; y < height; ++y) {
    std::vector<uint8_t> line;
    for (uint32_t k = 0; k < bytes; ++k) line.push_back(static_cast<uint8_t>(random.Next()));
    f.data.insert(f.data.end(), line.begin(), line.end());
    if (width % 8 != 0) line.back() = static_cast<uint8_t>(line.back() & (0xFF00u >> (width % 8)));
    f.lines.push_back(line);
  }
  return f;
}

Fixture RawMap(int type, uint32_t width, uint32_t height, uint32_t maxVal, uint32_t seed) {
  Random random{seed};
  Fixture f;
  f.name = "P" + std::to_string(type) + " " + std::to_string(width) + "x" + std::to_string(height) + " max " +
           std::to_string(maxVal);
  f.data = Bytes("P" + std::to_string(type) + "\n" + std::to_string(width) + " " + std::to_string(height) +
                 "\n" + std::to_string(maxVal) + "\n");
  uint32_t outMax = OutMaxOf(type, maxVal), bits = BitsOf(outMax);
  uint32_t perPixel = type == 6 ? 3 : 1;
  for (uint32_t y = 0; y < height; ++y) {
    std::vector<uint32_t> values;
    for (uint32_t x = 0; x < width * perPixel; ++x) {
      uint32_t sample = random.Below(maxVal + 1);
      if (maxVal > 255) f.data.push_back(static_cast<uint8_t>(sample >> 8));
      f.data.push_back(static_cast<uint8_t>(sample));
      values.push_back(Scaled(sample, maxVal, outMax));
    }
    f.lines.push_back(Pack(values, bits, type == 6));
  }
  return f;
}

const std::vector<Fixture>& Fixtures() {
  static const std::vector<Fixture> fixtures = [] {
    std::vector<Fixture> all = {
        Plain(1, 41, 25, 1, 1),          Plain(2, 47, 22, 1, 2),       Plain(2, 29, 28, 9, 3),
        Plain(2, 23, 20, 255, 4),        Plain(2, 9, 25, 60000, 5),    Plain(3, 7, 20, 1000, 6),
        Plain(3, 3, 30, 255, 7),         RawPbm(155, 60, 8),           RawPbm(8, 300, 9),
        RawMap(5, 41, 30, 255, 10),      RawMap(5, 41, 30, 15, 11),    RawMap(5, 37, 30, 1, 12),
        RawMap(5, 23, 25, 65535, 13),    RawMap(5, 3, 40, 300, 14),    RawMap(6, 13, 30, 255, 15),
        RawMap(6, 7, 30, 4095, 16),      RawMap(6, 11, 35, 100, 17),
    };
    for (const Fixture& f : all) {
      if (f.data.size() < 240) std::abort();  // every fixture spans many small buffers
    }
    return all;
  }();
  return fixtures;
}

// How the input arrives: the reader's buffer (option 112 in KiB, 0 for the default 2 KiB,
// or a capacity cut down by hand below 1 KiB) and the most bytes one host read delivers.
struct Feed {
  const char* name;
  uint32_t kib;
  uint32_t capacity;  // 0: as the option gives it
  uint32_t perRead;
};
const Feed kFeeds[] = {
    {"default buffer", 0, 0, UINT32_MAX}, {"1 KiB buffer", 1, 0, UINT32_MAX}, {"default buffer, 1-byte reads", 0, 0, 1},
    {"1 KiB buffer, 1-byte reads", 1, 0, 1}, {"1 KiB buffer, 7-byte reads", 1, 0, 7},
    {"4-byte buffer, 1-byte reads", 0, 4, 1}, {"5-byte buffer", 0, 5, UINT32_MAX},
};

struct Session {
  Document doc;
  Session(const Fixture& f, const Feed& feed) : doc(f.data) {
    doc.stream.maxPerRead = feed.perRead;
    if (feed.kib != 0) KfHostSetOption112(feed.kib);
    bool up = doc.Up();
    KfHostClearOption112();
    if (!up) return;
    if (feed.capacity != 0) doc.reader->dwSize = feed.capacity;
  }
  bool Open() {
    if (doc.reader == nullptr || doc.Open(FileIdForMagic(doc.stream.bytes)) != 0) return false;
    doc.Section();
    return true;
  }
};

std::string Where(const Fixture& f, const Feed& feed) { return f.name + ", " + feed.name; }

TEST(Feeds, LinesDoNotDependOnHowTheInputArrives) {
  for (const Fixture& f : Fixtures()) {
    for (const Feed& feed : kFeeds) {
      Session run(f, feed);
      ASSERT_TRUE(run.Open()) << Where(f, feed);
      EXPECT_EQ(run.doc.ReadAll(), 0) << Where(f, feed);
      EXPECT_TRUE(run.doc.recorder.lines == f.lines) << Where(f, feed) << ": " << run.doc.recorder.lines.size()
                                                     << " lines of " << f.lines.size();
      EXPECT_TRUE(run.doc.recorder.fails.empty()) << Where(f, feed);
    }
  }
}

// A fixture cut short anywhere in its raster delivers the lines before the cut and then
// reports the end of the data, whatever the buffer.
TEST(Feeds, CutShortDeliversTheLinesBefore) {
  for (const Fixture& f : Fixtures()) {
    for (const Feed& feed : {kFeeds[0], kFeeds[5]}) {
      // Cut the data inside the line at two thirds of the image, after its first byte (at
      // its start when one byte holds the whole line).
      Fixture cut = f;
      Session whole(f, feed);
      ASSERT_TRUE(whole.Open());
      size_t target = f.lines.size() * 2 / 3;
      whole.doc.recorder.answerLineDone = [](size_t) { return 1; };
      for (size_t k = 0; k < target; ++k) ASSERT_EQ(whole.doc.Read(), 0);
      M().StreamTell(nullptr, whole.doc.proc);
      uint32_t at = whole.doc.proc->data.save.dwPosition;
      cut.data.resize(at + (f.lines[target].size() > 1 ? 1 : 0));
      Session run(cut, feed);
      ASSERT_TRUE(run.Open()) << Where(f, feed);
      EXPECT_EQ(run.doc.ReadAll(), -1) << Where(f, feed);
      std::vector<std::vector<uint8_t>> before(f.lines.begin(), f.lines.begin() + static_cast<long>(target));
      EXPECT_TRUE(run.doc.recorder.lines == before) << Where(f, feed) << ": " << run.doc.recorder.lines.size();
      EXPECT_EQ(run.doc.recorder.fails, std::vector<intptr_t>{kFailDataEnded}) << Where(f, feed);
    }
  }
}

// Documents of arbitrary bytes after a valid header: whatever the tokens hold (bytes below
// '0', folded '#', vertical tabs, bytes above 0x7F) and wherever the data ends, every feed
// gives the same lines, the same result and the same reports as one-byte reads, which
// take every byte through the general fetch.
struct Outcome {
  int32_t result = -9;
  std::vector<std::vector<uint8_t>> lines;
  std::vector<intptr_t> fails;
  bool operator==(const Outcome&) const = default;
};

Outcome Decode(const std::vector<uint8_t>& data, const Feed& feed) {
  Fixture f{"", data, {}};
  Session run(f, feed);
  Outcome out;
  if (!run.Open()) return out;
  run.doc.recorder.fails.clear();
  out.result = run.doc.ReadAll();
  out.lines = run.doc.recorder.lines;
  out.fails = run.doc.recorder.fails;
  return out;
}

TEST(Feeds, ArbitraryBytesDecodeAlikeUnderEveryFeed) {
  const char* plainHeaders[] = {"P1 %u %u\n",      "P2 %u %u 1\n",   "P2 %u %u 0\n",   "P2 %u %u 15\n",
                                "P2 %u %u 255\n",  "P2 %u %u 1000\n", "P3 %u %u 255\n", "P3 %u %u 100\n",
                                "P2 %u %u 65535\n"};
  const char* rawHeaders[] = {"P4 %u %u\n",     "P5 %u %u 255\n", "P5 %u %u 15\n",    "P5 %u %u 1\n",
                              "P5 %u %u 100\n", "P5 %u %u 300\n", "P5 %u %u 65535\n", "P6 %u %u 255\n",
                              "P6 %u %u 200\n", "P6 %u %u 4095\n"};
  const std::string alphabet = std::string("0123456789012345678901010101  \n\n\t\r#!\v\fAz\x7f\xff") + '\0';
  const Feed reference = {"one-byte reads", 0, 0, 1};
  const Feed others[] = {kFeeds[0], kFeeds[1], kFeeds[4], kFeeds[6]};
  Random random{2024};
  int differences = 0;
  for (int doc = 0; doc < 600 && differences < 5; ++doc) {
    bool plain = doc % 2 == 0;
    const char* format = plain ? plainHeaders[random.Below(9)] : rawHeaders[random.Below(10)];
    uint32_t width = 1 + random.Below(40), height = 1 + random.Below(4);
    char header[64];
    std::snprintf(header, sizeof header, format, width, height);
    std::vector<uint8_t> data = Bytes(header);
    uint32_t size = random.Below(plain ? 300 : 500);
    for (uint32_t k = 0; k < size; ++k)
      data.push_back(plain ? static_cast<uint8_t>(alphabet[random.Below(static_cast<uint32_t>(alphabet.size()))])
                           : static_cast<uint8_t>(random.Next()));
    Outcome expected = Decode(data, reference);
    ASSERT_NE(expected.result, -9) << header;
    for (const Feed& feed : others) {
      Outcome got = Decode(data, feed);
      if (got == expected) continue;
      ++differences;
      std::string lines = JoinLines(expected.lines), gotLines = JoinLines(got.lines);
      ADD_FAILURE() << "document " << doc << " (" << header << "), " << feed.name << ":\n  data    "
                    << Hex(data) << "\n  one-byte reads: " << expected.result << " [" << lines << "]\n  this feed:      "
                    << got.result << " [" << gotLines << "]";
      break;
    }
  }
}

TEST(Resume, EveryLineBoundary) {
  for (const Fixture& f : Fixtures()) {
    for (const Feed& feed : kFeeds) {
      Session run(f, feed);
      Document& doc = run.doc;
      ASSERT_TRUE(run.Open()) << Where(f, feed);
      doc.recorder.answerLineDone = [](size_t) { return 1; };
      const Module& m = M();

      // First pass: one line per call, saving before every call.
      std::vector<SaveData> saves;
      for (size_t guard = 0; guard <= f.lines.size() + 1; ++guard) {
        ASSERT_EQ(m.StreamTell(nullptr, doc.proc), 0);
        SaveData save;
        m.GetData(&save, doc.proc);
        saves.push_back(save);
        ASSERT_EQ(doc.Read(), 0) << Where(f, feed) << " line " << guard;
        if (doc.recorder.notifies.back() == kNotifyImageDone) break;
      }
      ASSERT_EQ(saves.size(), f.lines.size() + 1) << Where(f, feed);
      ASSERT_TRUE(doc.recorder.lines == f.lines) << Where(f, feed);
      for (size_t k = 0; k < saves.size(); ++k) ASSERT_EQ(saves[k].wLine, k) << "saved wLine";

      // Every saved point, decoded on to the end from there.
      for (size_t k = 0; k < saves.size(); ++k) {
        doc.stream.calls.clear();
        m.SetData(&saves[k], doc.proc);
        ASSERT_EQ(m.StreamSeek(nullptr, doc.proc), 0) << Where(f, feed) << " point " << k;
        size_t from = doc.recorder.lines.size();
        ASSERT_EQ(doc.ReadAll(), 0) << Where(f, feed) << " point " << k;
        std::vector<std::vector<uint8_t>> again(doc.recorder.lines.begin() + static_cast<long>(from),
                                                doc.recorder.lines.end());
        std::vector<std::vector<uint8_t>> expected(f.lines.begin() + static_cast<long>(k), f.lines.end());
        ASSERT_TRUE(again == expected) << Where(f, feed) << " point " << k << ": " << again.size() << " lines";
        ASSERT_TRUE(doc.recorder.fails.empty());
      }

      // Hops between points, forwards and backwards, one line each.
      Random random{static_cast<uint32_t>(f.data.size())};
      for (int hop = 0; hop < 40; ++hop) {
        size_t k = random.Below(static_cast<uint32_t>(f.lines.size()));
        m.SetData(&saves[k], doc.proc);
        ASSERT_EQ(m.StreamSeek(nullptr, doc.proc), 0);
        size_t from = doc.recorder.lines.size();
        ASSERT_EQ(doc.Read(), 0);
        ASSERT_EQ(doc.recorder.lines.size(), from + 1);
        ASSERT_TRUE(doc.recorder.lines.back() == f.lines[k]) << Where(f, feed) << " hop to " << k;
      }
    }
  }
}

}  // namespace
