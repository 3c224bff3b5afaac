// The bulk paths of kfpbm's raster checks (tools/kfpbm/departures_bulk.h) against the
// exact classifier they stand in for: every path the CPU runs gives the warnings the
// scalar path gives, word for word, on random rasters with rare departures of every kind
// placed anywhere (across chunk and block edges too), at every maximum value class; and
// what CleanPlain calls clean is clean, and is most of a raster in the usual form.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "kfpbm/departures.h"
#include "kfpbm/departures_bulk.h"
#include "kfpbm/input.h"

namespace {

using kfpbm::bulk::Paths;

std::vector<Paths> Wider() {
  std::vector<Paths> paths;
  for (Paths p : {Paths::kSse2, Paths::kAvx2})
    if (kfpbm::bulk::Supported(p)) paths.push_back(p);
  return paths;
}

class TempFile {
 public:
  explicit TempFile(const std::string& bytes) {
    char name[] = "/tmp/kfpbm-departures-XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    path_ = name;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Verdict {
  std::vector<std::string> warnings;
  bool readShort = false;
  bool operator==(const Verdict&) const = default;
};

// The header's and the raster's warnings, the module taken to have read up to `end`.
Verdict Check(const std::string& file, uint64_t end, Paths paths) {
  TempFile temp(file);
  auto input = kfpbm::Input::Open(temp.path());
  kfpbm::HeaderCheck header = kfpbm::CheckHeader(*input, 0);
  kfpbm::RasterCheck raster = kfpbm::CheckRaster(*input, header, end, end >= file.size(), nullptr, paths);
  Verdict v{header.warnings, raster.readShort};
  v.warnings.insert(v.warnings.end(), raster.warnings.begin(), raster.warnings.end());
  return v;
}

// A plain raster of `samples` numbers up to `maxval`, in the usual form but for rare
// departures (about `rare` of the tokens each): numbers at and just above the maximum,
// leading zeros, long and very long digit runs, comments, every separator, vertical tab,
// form feed and other bytes, '#' after a digit.
std::string PlainRaster(std::mt19937& rng, uint32_t maxval, size_t samples, double rare) {
  std::uniform_int_distribution<uint32_t> value(0, maxval);
  std::uniform_real_distribution<double> chance(0, 1);
  std::uniform_int_distribution<int> kind(0, 11);
  static const char* const kSeparators[] = {" ", "\n", "\t", "\r", "  ", "\r\n"};
  std::string out;
  for (size_t k = 0; k < samples; ++k) {
    std::string token = std::to_string(value(rng));
    if (chance(rng) < rare) {
      switch (kind(rng)) {
        case 0: token = std::to_string(maxval); break;
        case 1: token = std::to_string(maxval + 1); break;
        case 2: token = "0" + token; break;
        case 3: token = std::string(7, '0') + token; break;
        case 4: token = "12345678901234567890"; break;
        case 5: token = "4294967296"; break;
        case 6: token += "\n# a comment 123\n"; break;
        case 7: token += "\v"; break;
        case 8: token += "\f7"; break;
        case 9: token = "1x" + token; break;
        case 10: token += "#"; break;
        default: token = "\x80" + token; break;
      }
    }
    out += token;
    out += kSeparators[chance(rng) < 0.8 ? 0 : chance(rng) < 0.5 ? 1 : std::uniform_int_distribution<int>(2, 5)(rng)];
  }
  return out;
}

constexpr uint32_t kPlainMaxvals[] = {1, 2, 7, 9, 10, 15, 99, 100, 255, 999, 1000, 4095, 9999, 10000, 65534, 65535};

TEST(Departures, PlainPathsSayWhatTheExactClassifierSays) {
  std::mt19937 rng(21);
  int flagged = 0, clean = 0;
  for (uint32_t maxval : kPlainMaxvals) {
    for (double rare : {0.0, 0.0002, 0.003, 0.05}) {
      for (const char* magic : {"P2", "P3"}) {
        if (std::string(magic) == "P2" && maxval <= 1) continue;  // read a character a sample
        // Large enough to cross several 64 KiB chunks.
        size_t samples = rare == 0.05 ? 3000 : 40000;
        std::string raster = PlainRaster(rng, maxval, samples, rare);
        std::string file = std::string(magic) + "\n" + std::to_string(samples) + " 1\n" +
                           std::to_string(maxval) + "\n" + raster;
        size_t start = file.size() - raster.size();
        // The module read all of it, stopped inside it, or its last token has no separator.
        for (uint64_t end : {uint64_t{file.size()}, uint64_t{start + raster.size() / 2},
                             uint64_t{file.size() - 1}}) {
          Verdict reference = Check(file, end, Paths::kScalar);
          (reference.warnings.empty() ? clean : flagged)++;
          for (Paths paths : Wider())
            EXPECT_EQ(Check(file, end, paths), reference)
                << "maxval " << maxval << ", rare " << rare << ", " << magic << ", end " << end;
        }
      }
    }
  }
  // The inputs hold both kinds of file.
  EXPECT_GT(clean, 20);
  EXPECT_GT(flagged, 20);
}

// One departure at every offset of a stretch that crosses a 64-byte block edge and a
// chunk edge: the first sample above the maximum, or another kind, named where it stands.
TEST(Departures, OneDepartureAnywhereIsFoundWhereItIs) {
  // A comment (with a number above the maximum in it) is the one that is no departure.
  const std::string kinds[] = {"256", "0256", "2560", "25\v5", "2#5", "# 256\n", "4294967296"};
  for (const std::string& odd : kinds) {
    for (size_t at : {size_t{0}, size_t{1}, size_t{60}, size_t{61}, size_t{62}, size_t{63}, size_t{64},
                      size_t{65}, size_t{127}, size_t{65530}, size_t{65533}, size_t{65535}, size_t{65536}}) {
      // Samples "255 " then "7 " to shift the departure to `at` within the raster.
      std::string raster;
      while (raster.size() + 4 <= at) raster += "255 ";
      while (raster.size() < at) raster += raster.size() + 2 <= at ? "7 " : " ";
      raster += odd + " ";
      while (raster.size() < 66000 + 64) raster += "255 ";
      std::string file = "P2\n99999 1\n255\n" + raster;
      Verdict reference = Check(file, file.size(), Paths::kScalar);
      EXPECT_EQ(reference.warnings.empty(), odd[0] == '#') << odd << " at " << at;
      for (Paths paths : Wider())
        EXPECT_EQ(Check(file, file.size(), paths), reference) << odd << " at " << at;
    }
  }
}

// What CleanPlain calls clean holds only tokens of digits, each ended by a separator,
// none longer than the maximum value's digits, none (with `values`) above it; and of a
// raster in the usual form it is all but the last block or so.
TEST(Departures, CleanPlainClaimsOnlyCleanStretches) {
  std::mt19937 rng(7);
  for (Paths paths : Wider()) {
    for (uint32_t maxval : kPlainMaxvals) {
      for (bool values : {true, false}) {
        for (double rare : {0.0, 0.01, 0.2}) {
          std::string raster = PlainRaster(rng, maxval, 2000, rare);
          std::string padded = std::string(16, '9') + raster + '\xFF';
          const uint8_t* p = reinterpret_cast<const uint8_t*>(padded.data()) + 16;
          kfpbm::bulk::PlainCut cut = kfpbm::bulk::CleanPlain(p, raster.size(), maxval, values, paths);
          ASSERT_LE(cut.clean, cut.looked);
          ASSERT_LE(cut.looked, raster.size());
          std::string claimed = raster.substr(0, cut.clean);
          ASSERT_TRUE(claimed.empty() || std::string(" \t\n\r").find(claimed.back()) != std::string::npos);
          size_t width = std::to_string(maxval).size();
          for (size_t k = 0; k < claimed.size();) {
            size_t e = claimed.find_first_of(" \t\n\r", k);
            if (e == k) { ++k; continue; }
            std::string token = claimed.substr(k, e - k);
            ASSERT_EQ(token.find_first_not_of("0123456789"), std::string::npos) << token;
            ASSERT_LE(token.size(), width) << token;
            if (values) {
              ASSERT_LE(std::stoul(token), maxval) << token;
            }
            k = e;
          }
          if (rare == 0.0 && values) {
            EXPECT_GE(cut.clean + 64 + 8, raster.size()) << maxval;
          }
        }
      }
    }
  }
}

TEST(Departures, OnlyBitsAgreesWithTheScalarPath) {
  std::mt19937 rng(3);
  const std::string alphabet = std::string("01 \n\t\r") + "\v\f2/#\x80";
  for (Paths paths : Wider()) {
    for (int trial = 0; trial < 400; ++trial) {
      std::string bytes(std::uniform_int_distribution<size_t>(0, 300)(rng), '0');
      for (char& c : bytes) c = "01 \n"[rng() % 4];
      if (trial % 2 == 1 && !bytes.empty()) bytes[rng() % bytes.size()] = alphabet[rng() % alphabet.size()];
      const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data());
      EXPECT_EQ(kfpbm::bulk::OnlyBits(p, bytes.size(), paths), kfpbm::bulk::OnlyBits(p, bytes.size(), Paths::kScalar));
    }
  }
}

// Raw samples: AnyAbove on random buffers at every alignment and length, a sample at the
// maximum or just above it planted anywhere; and the watch, fed in pieces of odd sizes as
// the module's reads come, gives the scalar path's warning.
TEST(Departures, RawPathsFindTheSamplesTheScalarPathFinds) {
  std::mt19937 rng(5);
  for (uint32_t maxval : {1u, 100u, 127u, 128u, 254u, 256u, 1000u, 1023u, 32767u, 32768u, 65534u}) {
    bool wide = maxval > 255;
    for (int trial = 0; trial < 200; ++trial) {
      size_t skew = rng() % 16;
      size_t n = (rng() % 600) & (wide ? ~size_t{1} : ~size_t{0});
      std::vector<uint8_t> bytes(skew + n + 1);
      for (size_t k = 0; k < n; k += wide ? 2 : 1) {
        uint32_t v = std::uniform_int_distribution<uint32_t>(0, maxval)(rng);
        if (trial % 3 == 1 && rng() % 50 == 0) v = maxval + 1;
        if (trial % 3 == 2 && rng() % 50 == 0) v = wide ? 65535 : 255;
        if (wide) {
          bytes[skew + k] = static_cast<uint8_t>(v >> 8);
          bytes[skew + k + 1] = static_cast<uint8_t>(v);
        } else {
          bytes[skew + k] = static_cast<uint8_t>(v);
        }
      }
      const uint8_t* p = bytes.data() + skew;
      bool reference = kfpbm::bulk::AnyAbove(p, n, wide, maxval, Paths::kScalar);
      for (Paths paths : Wider())
        ASSERT_EQ(kfpbm::bulk::AnyAbove(p, n, wide, maxval, paths), reference)
            << "maxval " << maxval << ", skew " << skew << ", n " << n;
    }
    // A P5 whose one sample above the maximum sits at a random place, seen by the watch.
    for (int trial = 0; trial < 20; ++trial) {
      size_t samples = 5000;
      std::string raster;
      size_t odd = rng() % samples;
      for (size_t k = 0; k < samples; ++k) {
        uint32_t v = k == odd && trial % 4 != 0 ? maxval + 1 : std::uniform_int_distribution<uint32_t>(0, maxval)(rng);
        if (wide) raster += static_cast<char>(v >> 8);
        raster += static_cast<char>(v);
      }
      std::string file = "P5\n" + std::to_string(samples) + " 1\n" + std::to_string(maxval) + "\n" + raster;
      TempFile temp(file);
      auto input = kfpbm::Input::Open(temp.path());
      kfpbm::HeaderCheck header = kfpbm::CheckHeader(*input, 0);
      // The watch of every path gives the warning of the scalar one.
      auto said = [&](Paths paths) {
        auto watch = kfpbm::WatchRaster(*input, header, paths);
        EXPECT_NE(watch, nullptr);
        for (size_t at = 0; at < file.size();) {
          size_t piece = std::min<size_t>(file.size() - at, 1 + rng() % 777);
          watch->Bytes(at, reinterpret_cast<const uint8_t*>(file.data()) + at, piece);
          at += piece;
        }
        return kfpbm::CheckRaster(*input, header, file.size(), true, watch.get(), paths).warnings;
      };
      std::vector<std::string> reference = said(Paths::kScalar);
      for (Paths paths : Wider()) EXPECT_EQ(said(paths), reference) << "maxval " << maxval;
      EXPECT_EQ(reference.size(), trial % 4 != 0 ? 1u : 0u) << "maxval " << maxval;
    }
  }
}

}  // namespace
