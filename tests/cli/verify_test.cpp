// --verify's parts, linked in directly: the digest of the lines the filter delivers, the
// PNG read back with libpng and taken to the same form, for every layout kfpbm writes,
// and the sink that fails a file whose PNG holds other pixels before it has its name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kfpbm/output.h"
#include "kfpbm/verify.h"
#include "tests/cli/cli_support.h"

namespace {

namespace fs = std::filesystem;
using kfpbm::ImageFacts;
using kfpbm::LineDigest;
using kfpbm::LineSink;

ImageFacts Facts(int type, uint32_t width, uint32_t height, uint32_t maxval, uint32_t bits, uint32_t flags) {
  ImageFacts f;
  f.type = type;
  f.width = width;
  f.height = height;
  f.maxval = maxval;
  f.bitsPerPixel = bits;
  f.flags = flags;
  // The filter's lines may be longer than their pixels (padded to 4 bytes, say).
  f.bytesPerLine = ((static_cast<uint64_t>(width) * bits + 7) / 8 + 3) / 4 * 4;
  return f;
}

// Lines of random pixels, with random bits in the padding too; for gray levels of a
// maximum value of 2 to 14 only the 4-bit values the filter delivers, floor(s * 15 / m).
std::vector<std::vector<uint8_t>> Lines(const ImageFacts& f, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::vector<uint8_t>> lines(f.height, std::vector<uint8_t>(f.bytesPerLine));
  for (auto& line : lines) {
    for (uint8_t& b : line) b = static_cast<uint8_t>(random());
    if (f.bitsPerPixel == 4 && f.maxval >= 2 && f.maxval <= 14)
      for (uint32_t x = 0; x < f.width; ++x) {
        uint32_t d = static_cast<uint32_t>(random() % (f.maxval + 1)) * 15 / f.maxval;
        uint8_t& b = line[x / 2];
        b = static_cast<uint8_t>(x % 2 == 0 ? (b & 0x0F) | (d << 4) : (b & 0xF0) | d);
      }
  }
  return lines;
}

// Hands each line to the sink after `change` has had its way with a copy.
class ChangingSink : public LineSink {
 public:
  ChangingSink(std::unique_ptr<LineSink> inner, std::function<void(uint32_t, std::vector<uint8_t>&)> change)
      : inner_(std::move(inner)), change_(std::move(change)) {}
  void Begin(const ImageFacts& facts) override {
    bytes_ = facts.bytesPerLine;
    inner_->Begin(facts);
  }
  void Line(const uint8_t* bytes) override {
    std::vector<uint8_t> copy(bytes, bytes + bytes_);
    change_(y_++, copy);
    inner_->Line(copy.data());
  }
  void Finish() override { inner_->Finish(); }

 private:
  std::unique_ptr<LineSink> inner_;
  std::function<void(uint32_t, std::vector<uint8_t>&)> change_;
  size_t bytes_ = 0;
  uint32_t y_ = 0;
};

class Verify : public kfcli::TestFolder {
 protected:
  void SetUp() override {
    kfpbm::ReadFileCreationMask();
    TestFolder::SetUp();
  }

  // Writes the lines as PNG through a verified file sink, `change` altering what reaches
  // the file; "" when it was verified and published, else the failure.
  std::string Write(const ImageFacts& f, const std::vector<std::vector<uint8_t>>& lines,
                    const std::string& path, kfpbm::FileDigest& fileDigest, unsigned threads = 1,
                    std::function<void(uint32_t, std::vector<uint8_t>&)> change = nullptr) {
    kfpbm::OutputSet set;
    std::string name = path;
    std::unique_ptr<LineSink> sink =
        kfpbm::MakeFileSink([&](const ImageFacts&) { return path; }, 6, threads, std::nullopt, &set);
    if (change) sink = std::make_unique<ChangingSink>(std::move(sink), change);
    sink = kfpbm::MakeVerifiedSink(std::move(sink), set, name, fileDigest);
    try {
      sink->Begin(f);
      for (const auto& line : lines) sink->Line(line.data());
      sink->Finish();
      set.Publish();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

struct Layout {
  const char* name;
  ImageFacts facts;
};

const Layout kLayouts[] = {
    {"PBM, 13 wide", Facts(4, 13, 9, 1, 1, kRasterFlagsBilevel)},
    {"PGM of 1 bit", Facts(5, 11, 5, 1, 1, kRasterFlagsGray1)},
    {"PGM of 4 bits, maximum 15", Facts(5, 7, 6, 15, 4, kRasterFlagsGray)},
    {"PGM of levels, maximum 7", Facts(5, 9, 6, 7, 4, kRasterFlagsGray)},
    {"PGM of levels, maximum 2", Facts(2, 5, 3, 2, 4, kRasterFlagsGray)},
    {"PGM of 8 bits", Facts(5, 10, 7, 255, 8, kRasterFlagsGray)},
    {"PPM", Facts(6, 6, 4, 255, 24, kRasterFlagsRgb)},
};

// Every layout reads back as the lines it was written from (their padding aside), and
// the read back's digest is the lines' own.
TEST_F(Verify, EveryLayoutReadsBackAsItsLines) {
  unsigned seed = 1;
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    std::vector<std::vector<uint8_t>> lines = Lines(layout.facts, seed++);
    std::string path = (dir_ / (std::to_string(seed) + ".png")).string();
    kfpbm::FileDigest file;
    ASSERT_EQ(Write(layout.facts, lines, path, file), "");
    LineDigest direct(layout.facts);
    for (const auto& line : lines) direct.Line(line.data());
    EXPECT_TRUE(kfpbm::DigestOfPng(path, path, layout.facts) == direct);
    EXPECT_EQ(file.Text(), direct.Text());
    // The padding is not part of the pixels.
    std::vector<std::vector<uint8_t>> other = Lines(layout.facts, seed + 100);
    for (size_t y = 0; y < lines.size(); ++y)
      for (size_t i = direct.lineBytes(); i < lines[y].size(); ++i) lines[y][i] = other[y][i];
    LineDigest padded(layout.facts);
    for (const auto& line : lines) padded.Line(line.data());
    EXPECT_TRUE(padded == direct);
  }
}

// A PNG that holds other pixels than the lines delivered fails before it has its name,
// whichever bit of a pixel differs; a bit past the last pixel does not count.
TEST_F(Verify, APictureWithOtherPixelsFailsAndIsNotPublished) {
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    const ImageFacts& f = layout.facts;
    std::vector<std::vector<uint8_t>> lines = Lines(f, 7);
    uint64_t bits = static_cast<uint64_t>(f.width) * f.bitsPerPixel;
    // The last pixel's lowest bit; for gray levels, a whole other level of the last pixel.
    auto change = [&](uint32_t y, std::vector<uint8_t>& line) {
      if (y != f.height - 1) return;
      if (f.bitsPerPixel == 4 && f.maxval >= 2 && f.maxval <= 14) {
        uint32_t x = f.width - 1;
        uint8_t& b = line[x / 2];
        uint32_t d = x % 2 == 0 ? b >> 4 : b & 15;
        uint32_t to = d == 15 ? 0 : 15;
        b = static_cast<uint8_t>(x % 2 == 0 ? (b & 0x0F) | (to << 4) : (b & 0xF0) | to);
        return;
      }
      uint64_t bit = bits - 1;
      line[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
    };
    std::string path = (dir_ / "changed.png").string();
    kfpbm::FileDigest file;
    std::string error = Write(f, lines, path, file, 1, change);
    EXPECT_NE(error.find("as read back holds other pixels than the lines decoded"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(path));
    if (bits % 8 != 0) {
      auto padding = [&](uint32_t, std::vector<uint8_t>& line) { line[bits / 8] ^= static_cast<uint8_t>(0x80 >> (bits % 8)); };
      EXPECT_EQ(Write(f, lines, path, file, 1, padding), "");
      EXPECT_TRUE(fs::exists(path));
      fs::remove(path);
    }
  }
}

// The band compressor's PNG (several threads) reads back as libpng's does. A file's digest
// is its one image's, or the CRC-64 of its images' digests; the digest is CRC-64/XZ
// (its published check value, of "123456789", is 0x995dc9bbdf1939fa).
TEST_F(Verify, BandedPicturesAndTheFilesDigest) {
  ImageFacts f = Facts(5, 1024, 700, 255, 8, kRasterFlagsGray);
  std::vector<std::vector<uint8_t>> lines = Lines(f, 3);
  kfpbm::FileDigest file;
  ASSERT_EQ(Write(f, lines, (dir_ / "banded.png").string(), file, 4), "");
  LineDigest whole(f);
  for (const auto& line : lines) whole.Line(line.data());
  EXPECT_EQ(file.Text(), whole.Text());
  ImageFacts small = Facts(6, 5, 2, 255, 24, kRasterFlagsRgb);
  ASSERT_EQ(Write(small, Lines(small, 4), (dir_ / "second.png").string(), file), "");
  EXPECT_NE(file.Text(), whole.Text());
  ImageFacts nine = Facts(5, 9, 1, 255, 8, kRasterFlagsGray);
  nine.bytesPerLine = 9;
  LineDigest check(nine);
  check.Line(reinterpret_cast<const uint8_t*>("123456789"));
  EXPECT_EQ(check.Text(), "995dc9bbdf1939fa");
}

// A picture of 8 MiB of lines or more is read back while it is written: it verifies the
// same, a changed pixel still fails it, and a writer that gives up half-way leaves the
// reader waiting for nothing.
TEST_F(Verify, ALargePictureIsFollowedAsItIsWritten) {
  ImageFacts f = Facts(5, 4096, 2100, 255, 8, kRasterFlagsGray);
  ASSERT_GE(f.height * f.bytesPerLine, 8u << 20);
  std::vector<std::vector<uint8_t>> lines = Lines(f, 9);
  LineDigest direct(f);
  for (const auto& line : lines) direct.Line(line.data());
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    kfpbm::FileDigest file;
    std::string path = (dir_ / "large.png").string();
    ASSERT_EQ(Write(f, lines, path, file, threads), "");
    EXPECT_EQ(file.Text(), direct.Text());
    fs::remove(path);
    auto change = [&](uint32_t y, std::vector<uint8_t>& line) {
      if (y == 1500) line[77] ^= 1;
    };
    std::string error = Write(f, lines, path, file, threads, change);
    EXPECT_NE(error.find("as read back holds other pixels than the lines decoded"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(path));
    auto giveUp = [&](uint32_t y, std::vector<uint8_t>&) {
      if (y == 1000) throw std::runtime_error("the data ended early at line 1001 of 2100");
    };
    EXPECT_EQ(Write(f, lines, path, file, threads, giveUp), "the data ended early at line 1001 of 2100");
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST_F(Verify, AFileThatIsNotSuchAPngIsSaid) {
  ImageFacts f = Facts(5, 4, 4, 255, 8, kRasterFlagsGray);
  std::string path = (dir_ / "x.png").string();
  {
    std::FILE* fp = std::fopen(path.c_str(), "wb");
    std::fputs("not a png", fp);
    std::fclose(fp);
  }
  EXPECT_THROW(kfpbm::DigestOfPng(path, "x.png", f), std::runtime_error);
  kfpbm::FileDigest file;
  ASSERT_EQ(Write(f, Lines(f, 1), path, file), "");
  try {
    kfpbm::DigestOfPng(path, "x.png", Facts(5, 5, 4, 255, 8, kRasterFlagsGray));
    ADD_FAILURE() << "a PNG of another size was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("--verify: x.png as read back is 4 by 4"), std::string::npos) << e.what();
  }
  EXPECT_THROW(kfpbm::DigestOfPng((dir_ / "none.png").string(), "none.png", f), std::runtime_error);
}

}  // namespace
