// The vector kernels of every instruction set against plain reference code: every 8-bit
// sample at every maximum value, every 16-bit sample at a spread of maximum values, and
// bilevel digit runs and plain token runs over random text with separators and bytes of
// other kinds. A set
// that this CPU lacks is skipped with a message. Linked straight to the kernel sources.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pbm/kernels.h"
#include "pbm/scale.h"

namespace {

using pbm::DigitRun;
using pbm::Kernels;
using pbm::RawScale;

// Every set of the table, by its position there.
std::vector<int> EverySet() {
  std::vector<int> sets;
  for (uint32_t k = 0; k < pbm::AllKernelSets().count; ++k) sets.push_back(static_cast<int>(k));
  return sets;
}
const Kernels& SetAt(int index) { return *pbm::AllKernelSets().sets[index]; }
bool CpuRuns(const Kernels& kernels) { return (kernels.needs & ~pbm::CpuFeatures()) == 0; }

// The raw scaling as the decoder sets it up for a maximum value and an output maximum.
RawScale ScaleFor(uint32_t maxVal, uint32_t outMax) {
  pbm::Scale scale = pbm::MakeScale(maxVal, outMax);
  return {scale.magicRaw, scale.shiftRaw};
}

// A sample above the maximum value is stored as 255; with maximum value 0 every sample is 0.
uint8_t Reference(uint32_t sample, uint32_t maxVal) {
  if (maxVal == 0) return 0;
  uint64_t scaled = uint64_t{sample} * 255u / maxVal;
  return static_cast<uint8_t>(scaled > 255 ? 255 : scaled);
}

class KernelsTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    kernels_ = &SetAt(GetParam());
    if (!CpuRuns(*kernels_)) GTEST_SKIP() << "this CPU has no " << kernels_->name << " kernels";
  }
  const Kernels* kernels_ = nullptr;
};

TEST_P(KernelsTest, EveryNarrowSampleAtEveryMaximum) {
  // Runs of odd length from odd offsets, so that whole vectors and the tail both count.
  std::vector<uint8_t> from(256 + 37 + 3);
  for (size_t k = 0; k < from.size(); ++k) from[k] = static_cast<uint8_t>(k * 7 + 3);
  for (uint32_t sample = 0; sample < 256; ++sample) from[3 + sample] = static_cast<uint8_t>(sample);
  std::vector<uint8_t> out(from.size());
  for (uint32_t maxVal = 0; maxVal <= 255; ++maxVal) {
    uint32_t count = static_cast<uint32_t>(from.size() - 3);
    kernels_->scaleNarrow(out.data(), from.data() + 3, count, ScaleFor(maxVal, 255));
    for (uint32_t k = 0; k < count; ++k)
      ASSERT_EQ(out[k], Reference(from[3 + k], maxVal)) << "maxval " << maxVal << " sample " << int(from[3 + k]);
  }
}

TEST_P(KernelsTest, EveryWideSampleAtManyMaximums) {
  // Every 16-bit sample once, most significant byte first, behind one odd byte.
  const uint32_t count = 65536 + 45;
  std::vector<uint8_t> from(1 + 2 * count);
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t sample = k < 65536 ? (k * 40503u) & 0xFFFF : k * 977u & 0xFFFF;
    from[1 + 2 * k] = static_cast<uint8_t>(sample >> 8);
    from[2 + 2 * k] = static_cast<uint8_t>(sample);
  }
  std::vector<uint32_t> maxVals = {256, 257, 300, 511, 512, 1000, 1023, 1024, 4095, 4096, 10000,
                                   32767, 32768, 32769, 65280, 65534, 65535, 65536, 65537, 70000,
                                   1u << 20, 0xFFFFFFFFu};
  std::mt19937 rng(15);
  for (int k = 0; k < 24; ++k) maxVals.push_back(256 + rng() % (65536 - 256));
  std::vector<uint8_t> out(count);
  for (uint32_t maxVal : maxVals) {
    kernels_->scaleWide(out.data(), from.data() + 1, count, ScaleFor(maxVal, 255));
    for (uint32_t k = 0; k < count; ++k) {
      uint32_t sample = uint32_t{from[1 + 2 * k]} << 8 | from[2 + 2 * k];
      ASSERT_EQ(out[k], Reference(sample, maxVal)) << "maxval " << maxVal << " sample " << sample;
    }
  }
}

// The run as the kernels document it, one byte at a time.
DigitRun ReferenceDigits(const uint8_t* at, const uint8_t* end, uint8_t* out, uint32_t pixels) {
  uint32_t taken = 0;
  const uint8_t* p = at;
  for (; p < end && taken < pixels; ++p) {
    uint8_t byte = *p;
    if (byte == '0' || byte == '1') {
      if (taken % 8 == 0) out[taken / 8] = 0;
      if (byte == '1') out[taken / 8] = static_cast<uint8_t>(out[taken / 8] | 0x80 >> (taken % 8));
      ++taken;
    } else if (byte != ' ' && byte != '\t' && byte != '\n' && byte != '\r') {
      break;
    }
  }
  return {taken, p};
}

std::vector<uint8_t> RandomDigits(std::mt19937& rng, size_t size, int layout) {
  std::vector<uint8_t> text(size);
  static const uint8_t kOthers[] = {'2', '#', 'a', 0x0B, 0x0C, 0x00, 0xB1, 0x30 ^ 0x80, '/', ':'};
  static const uint8_t kSeparators[] = {' ', '\t', '\n', '\r'};
  for (size_t k = 0; k < size; ++k) {
    uint32_t draw = rng() % 1000;
    uint8_t byte = static_cast<uint8_t>('0' + rng() % 2);
    switch (layout) {
      case 0:  // the usual layout: 70 digits to a text line
        if (k % 71 == 70) byte = '\n';
        break;
      case 1:  // separators everywhere, runs of them too
        if (draw < 400) byte = kSeparators[rng() % 4];
        break;
      default:  // now and then a byte that ends the run
        if (draw < 60) byte = kSeparators[rng() % 4];
        else if (draw < 63) byte = kOthers[rng() % sizeof kOthers];
        break;
    }
    text[k] = byte;
  }
  return text;
}

TEST_P(KernelsTest, BilevelDigitsMatchTheByteRule) {
  std::mt19937 rng(1588);
  for (int round = 0; round < 3000; ++round) {
    int layout = round % 3;
    size_t size = 1 + rng() % 700;
    std::vector<uint8_t> text = RandomDigits(rng, size, layout);
    uint32_t pixels = 1 + rng() % 800;
    std::vector<uint8_t> want(pixels / 8 + 9, 0xA5), got(pixels / 8 + 9, 0xA5);
    const uint8_t* begin = text.data();
    const uint8_t* end = begin + text.size();
    DigitRun expected = ReferenceDigits(begin, end, want.data(), pixels);
    DigitRun run = kernels_->bilevelDigits(begin, end, got.data(), pixels);
    ASSERT_EQ(run.pixels, expected.pixels) << "round " << round;
    ASSERT_EQ(run.at - begin, expected.at - begin) << "round " << round << " pixels " << pixels << " text "
                                                    << std::string(text.begin(), text.end());
    // The packed digits, with 0 after the last one, and nothing written beyond their bytes.
    size_t written = (expected.pixels + 7) / 8;
    ASSERT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + written),
              std::vector<uint8_t>(want.begin(), want.begin() + written))
        << "round " << round;
    for (size_t k = written; k < got.size(); ++k) ASSERT_EQ(got[k], 0xA5) << "round " << round << " byte " << k;
  }
}

// Runs that end at or near a block's end: digits with no separator among them (whole
// blocks of 64 digits), or one separator every 64 bytes, for runs of a few blocks' digits
// and one digit either side, after 0 to 3 separators, with digits of the next line after
// the run's end.
TEST_P(KernelsTest, BilevelDigitsEndingAtABlockEdge) {
  for (uint32_t gap : {0u, 64u, 71u})
    for (size_t lead = 0; lead < 4; ++lead)
      for (uint32_t blocks = 1; blocks <= 4; ++blocks)
        for (uint32_t pixels : {64 * blocks - 1, 64 * blocks, 64 * blocks + 1}) {
          std::string text(lead, ' ');
          for (uint32_t k = 0; text.size() < 64 * blocks + 200; ++k)
            text += gap != 0 && k % gap == gap - 1 ? '\n' : static_cast<char>('0' + (k * 7 / 3) % 2);
          const uint8_t* begin = reinterpret_cast<const uint8_t*>(text.data());
          const uint8_t* end = begin + text.size();
          std::vector<uint8_t> want(pixels / 8 + 9, 0xA5), got(pixels / 8 + 9, 0xA5);
          DigitRun expected = ReferenceDigits(begin, end, want.data(), pixels);
          DigitRun run = kernels_->bilevelDigits(begin, end, got.data(), pixels);
          std::string where = std::to_string(pixels) + " pixels after " + std::to_string(lead) +
                              " separators, a line feed every " + std::to_string(gap) + " bytes";
          ASSERT_EQ(run.pixels, expected.pixels) << where;
          ASSERT_EQ(run.at - begin, expected.at - begin) << where;
          size_t written = (expected.pixels + 7) / 8;
          ASSERT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + written),
                    std::vector<uint8_t>(want.begin(), want.begin() + written))
              << where;
          for (size_t k = written; k < got.size(); ++k) ASSERT_EQ(got[k], 0xA5) << where << ", byte " << k;
        }
}

// Plain tokens by the rule the kernels document, token by token.
pbm::TokenRun ReferenceTokens(const uint8_t* at, const uint8_t* end, uint8_t* out, uint32_t samples, uint32_t group) {
  auto separator = [](uint8_t b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; };
  pbm::TokenRun run{0, at};
  std::vector<uint8_t> pending;
  const uint8_t* p = at;
  while (run.samples + pending.size() < samples) {
    while (p != end && separator(*p)) ++p;
    std::string digits;
    while (p != end && *p >= '0' && *p <= '9') digits += static_cast<char>(*p++);
    if (digits.empty() || digits.size() > 3 || p == end || !separator(*p)) break;
    ++p;
    unsigned long value = std::stoul(digits);
    pending.push_back(static_cast<uint8_t>(value > 255 ? 255 : value));
    if (pending.size() == group) {
      for (uint8_t value : pending) out[run.samples++] = value;
      pending.clear();
      run.at = p;
    }
  }
  return run;
}

std::vector<uint8_t> RandomTokens(std::mt19937& rng, size_t tokens, int layout) {
  static const char* const kSeparators[] = {" ", " ", " ", "\n", " \n", "\t", "\r\n", "  "};
  static const char* const kOthers[] = {"#", "x", "\x0B", "\x0C", "\xB3", "/", ":"};
  std::string text;
  for (size_t k = 0; k < tokens; ++k) {
    uint32_t draw = rng() % 1000;
    uint32_t value = layout == 0 ? rng() % 256 : draw < 30 ? rng() % 100000 : rng() % 1000;
    if (layout == 2 && draw < 15) text += kOthers[rng() % 7];
    text += std::to_string(value);
    if (layout == 2 && draw >= 15 && draw < 25) text += kOthers[rng() % 7];
    text += layout == 0 && k % 26 != 25 ? " " : kSeparators[rng() % 8];
  }
  return std::vector<uint8_t>(text.begin(), text.end());
}

TEST_P(KernelsTest, PlainTokensMatchTheTokenRule) {
  std::mt19937 rng(1589);
  for (int round = 0; round < 3000; ++round) {
    int layout = round % 3;  // the usual layout, long tokens among short ones, bytes of other kinds
    std::vector<uint8_t> text = RandomTokens(rng, 1 + rng() % 200, layout);
    if (rng() % 4 == 0) text.resize(rng() % (text.size() + 1));  // the buffer ends anywhere
    uint32_t group = rng() % 2 == 0 ? 1 : 3;
    uint32_t samples = group * (1 + rng() % 150);
    std::vector<uint8_t> want(samples, 0xA5), got(samples, 0xA5);
    const uint8_t* begin = text.data();
    const uint8_t* end = begin + text.size();
    pbm::TokenRun expected = ReferenceTokens(begin, end, want.data(), samples, group);
    pbm::TokenRun run = kernels_->plainTokens(begin, end, got.data(), samples, group);
    ASSERT_EQ(run.samples, expected.samples) << "round " << round;
    ASSERT_EQ(run.at - begin, expected.at - begin) << "round " << round;
    ASSERT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + run.samples),
              std::vector<uint8_t>(want.begin(), want.begin() + run.samples))
        << "round " << round;
  }
}

// The sets that walk plain tokens at a fixed stride carry a token's digits across the
// block edge and judge it there: a token of the usual form, one of four digits (the first
// digits in one block, the fourth in the next), a byte of another kind, and the line's
// last sample, each put at every position around the first two block edges.
TEST_P(KernelsTest, PlainTokensAcrossTheBlockEdges) {
  static const char* const kOdd[] = {"", "1234", "999", "#", "12x", "0001", "7\x0B"};
  for (const char* odd : kOdd) {
    for (size_t lead = 0; lead < 140; ++lead) {
      std::string text(lead % 4, ' ');
      while (text.size() < lead) text += text.size() % 9 == 0 ? "5 " : "42 ";
      text.resize(lead);
      if (!text.empty() && text.back() != ' ') text.back() = ' ';
      text += odd;
      text += " ";
      for (int k = 0; text.size() < 260; ++k) text += std::to_string(k * 37 % 256) + (k % 5 == 4 ? "\n" : " ");
      const uint8_t* begin = reinterpret_cast<const uint8_t*>(text.data());
      const uint8_t* end = begin + text.size();
      for (uint32_t group : {1u, 3u})
        for (uint32_t samples : {group * 7, group * 20, group * 40, group * 200}) {
          std::vector<uint8_t> want(samples, 0xA5), got(samples, 0xA5);
          pbm::TokenRun expected = ReferenceTokens(begin, end, want.data(), samples, group);
          pbm::TokenRun run = kernels_->plainTokens(begin, end, got.data(), samples, group);
          std::string where = std::string("'") + odd + "' after " + std::to_string(lead) + " bytes, group " +
                              std::to_string(group) + ", " + std::to_string(samples) + " samples";
          ASSERT_EQ(run.samples, expected.samples) << where;
          ASSERT_EQ(run.at - begin, expected.at - begin) << where;
          ASSERT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + run.samples),
                    std::vector<uint8_t>(want.begin(), want.begin() + run.samples))
              << where;
        }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, KernelsTest, ::testing::ValuesIn(EverySet()),
                         [](const ::testing::TestParamInfo<int>& info) { return SetAt(info.param).name; });

#if defined(__x86_64__)
// The features that CPUID and XGETBV show: AVX2 only when every feature it needs is there
// and the operating system saves the upper vector halves; AVX-512 only on top of AVX2,
// with every extension the set uses and the mask and 512-bit registers saved. A wrong
// answer here runs instructions the CPU lacks, which no machine CI runs on would show.
TEST(Kernels, TheFeaturesFollowTheCpuAndTheOperatingSystem) {
  const uint32_t ssse3 = 1u << 9, popcnt = 1u << 23, osxsave = 1u << 27, avx = 1u << 28;
  const uint32_t bmi = 1u << 3, avx2 = 1u << 5, bmi2 = 1u << 8, f = 1u << 16, bw = 1u << 30;
  const uint32_t vbmi = 1u << 1, vbmi2 = 1u << 6;
  const uint32_t leaf1 = ssse3 | popcnt | osxsave | avx, leaf7 = bmi | avx2;
  const uint32_t wide7 = leaf7 | bmi2 | f | bw, wideEcx7 = vbmi | vbmi2;
  const uint32_t kSsse3 = pbm::kFeatureSsse3, kBoth = pbm::kFeatureSsse3 | pbm::kFeatureAvx2;
  const uint32_t kAll = kBoth | pbm::kFeatureAvx512;
  struct Case {
    const char* what;
    pbm::CpuWords words;
    uint32_t expected;
  } cases[] = {
      {"everything but AVX-512", {leaf1, 7, 7, leaf7, 0}, kBoth},
      {"CPUID unreadable", {0, 0, 0, 0, 0}, 0},
      {"SSE2 only", {popcnt, 0, 7, 0, 0}, 0},
      {"no AVX2", {leaf1, 7, 7, bmi, 0}, kSsse3},
      {"no BMI1", {leaf1, 7, 7, avx2, 0}, kSsse3},
      {"no POPCNT", {leaf1 & ~popcnt, 7, 7, leaf7, 0}, kSsse3},
      {"no AVX", {leaf1 & ~avx, 7, 7, leaf7, 0}, kSsse3},
      {"XSAVE off", {leaf1 & ~osxsave, 0, 7, leaf7, 0}, kSsse3},
      {"upper halves not saved", {leaf1, 3, 7, leaf7, 0}, kSsse3},
      {"SSE state not saved", {leaf1, 5, 7, leaf7, 0}, kSsse3},
      {"no leaf 7", {leaf1, 7, 6, leaf7, 0}, kSsse3},
      {"AVX2 without SSSE3", {leaf1 & ~ssse3, 7, 7, leaf7, 0}, pbm::kFeatureAvx2},
      {"neither AVX2 nor SSSE3", {leaf1 & ~ssse3, 7, 7, 0, 0}, 0},
      {"everything", {leaf1, 0xE7, 7, wide7, wideEcx7}, kAll},
      {"AVX-512 registers not saved", {leaf1, 7, 7, wide7, wideEcx7}, kBoth},
      {"mask registers not saved", {leaf1, 0xE7 & ~0x20, 7, wide7, wideEcx7}, kBoth},
      {"upper 16 vector registers not saved", {leaf1, 0xE7 & ~0x80, 7, wide7, wideEcx7}, kBoth},
      {"no AVX512F", {leaf1, 0xE7, 7, wide7 & ~f, wideEcx7}, kBoth},
      {"no AVX512BW", {leaf1, 0xE7, 7, wide7 & ~bw, wideEcx7}, kBoth},
      {"no BMI2", {leaf1, 0xE7, 7, wide7 & ~bmi2, wideEcx7}, kBoth},
      {"no VBMI", {leaf1, 0xE7, 7, wide7, vbmi2}, kBoth},
      {"no VBMI2", {leaf1, 0xE7, 7, wide7, vbmi}, kBoth},
      {"AVX-512 without AVX2", {leaf1, 0xE7, 7, wide7 & ~avx2, wideEcx7}, kSsse3},
  };
  for (const Case& c : cases) EXPECT_EQ(pbm::FeaturesFor(c.words), c.expected) << c.what;
}

// The probe against the compiler's own reading of this CPU: a probe that never found
// AVX2 or AVX-512 (or found one where the operating system does not save its registers)
// fails here on any machine that has it.
TEST(Kernels, TheProbeAgreesWithTheCompilersOnThisCpu) {
  __builtin_cpu_init();
  uint32_t expected = 0;
  if (__builtin_cpu_supports("ssse3")) expected |= pbm::kFeatureSsse3;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi"))
    expected |= pbm::kFeatureAvx2;
  if ((expected & pbm::kFeatureAvx2) != 0 && __builtin_cpu_supports("avx512f") &&
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi") &&
      __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2"))
    expected |= pbm::kFeatureAvx512;
  EXPECT_EQ(pbm::CpuFeatures(), expected);
  EXPECT_EQ(&pbm::ActiveKernels(), &pbm::FirstSetFor(expected)) << "chose " << pbm::ActiveKernels().name;
}
#elif defined(__aarch64__)
TEST(Kernels, TheProbeAgreesWithTheArchitecture) {
  EXPECT_EQ(pbm::CpuFeatures(), uint32_t{pbm::kFeatureNeon});
  EXPECT_EQ(pbm::ActiveKernels().needs, uint32_t{pbm::kFeatureNeon}) << "chose " << pbm::ActiveKernels().name;
}
#endif

// The table in priority order: the first set whose needs the CPU has wins. No set but the
// last is shadowed by one before it (a CPU with exactly its needs chooses it), and the
// last needs nothing, so that every CPU finds a set. The tests choose sets by name.
TEST(Kernels, EverySetIsChosenWhereTheCpuHasExactlyItsNeeds) {
  pbm::KernelSets all = pbm::AllKernelSets();
  ASSERT_GT(all.count, 0u);
  EXPECT_EQ(all.sets[all.count - 1]->needs, 0u);
  for (uint32_t k = 0; k + 1 < all.count; ++k)
    EXPECT_EQ(pbm::FirstSetFor(all.sets[k]->needs).name, all.sets[k]->name);
  for (uint32_t k = 0; k < all.count; ++k) EXPECT_EQ(pbm::KernelsNamed(all.sets[k]->name), all.sets[k]);
  EXPECT_EQ(pbm::KernelsNamed("none of them"), nullptr);
  EXPECT_EQ(&pbm::ActiveKernels(), &pbm::ActiveKernels());
}

}  // namespace
