// The bound a careful host puts on what it lends: no block larger than the input plus a
// small allowance. Every decodable image fits it, since each decoded byte of a line takes
// at least one byte of input; hostile headers ask for far more, and the module fails their
// open cleanly when the host refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/hardening/hard_host.h"

using namespace hard;
using kftest::Bytes;

namespace {

constexpr uint64_t kAllowance = 64 * 1024;  // what kfpbm grants beyond the input's size

// Records the sizes asked for and refuses those beyond the input's size plus allowance.
struct InputBound {
  uint64_t inputSize;
  std::vector<uint32_t> asked, granted;
  static int Gate(uint32_t size, void* context) {
    auto* self = static_cast<InputBound*>(context);
    self->asked.push_back(size);
    if (size > self->inputSize + kAllowance) return 0;
    self->granted.push_back(size);
    return 1;
  }
};

Outcome DecodeBounded(const std::vector<uint8_t>& file, InputBound* bound) {
  bound->inputSize = file.size();
  KfHostSetAllocGate(&InputBound::Gate, bound);
  Outcome got = Decode(file);
  KfHostSetAllocGate(nullptr, nullptr);
  return got;
}

// The fewest bytes a raster of each type can take: raw bytes, or one digit and one
// separator per plain sample.
std::vector<uint8_t> Smallest(int type, uint32_t width, uint32_t height, uint32_t maxval) {
  std::string text = std::string{'P', static_cast<char>('0' + type)} + " " + std::to_string(width) + " " +
                     std::to_string(height);
  if (type != 1 && type != 4) (text += ' ') += std::to_string(maxval);
  text += '\n';
  uint64_t samples = uint64_t{width} * height * (type == 3 || type == 6 ? 3 : 1);
  if (type <= 3) {
    for (uint64_t i = 0; i < samples; ++i) text += i % 2 ? "1\n" : "0 ";
  } else {
    uint64_t bytes = type == 4 ? (uint64_t{width} + 7) / 8 * height
                               : samples * (maxval > 255 ? 2 : 1);
    text.append(bytes, '\x01');
  }
  return Bytes(text);
}

TEST(InputBound, EveryDecodableImageFitsTheBound) {
  struct Kind {
    int type;
    uint32_t maxval;
  } kinds[] = {{1, 1}, {4, 1}, {2, 1}, {2, 2}, {2, 14}, {2, 255}, {2, 65535}, {5, 1}, {5, 7},
               {5, 255}, {5, 65535}, {3, 1}, {3, 15}, {3, 255}, {6, 255}, {6, 65535}};
  for (const Kind& k : kinds)
    for (uint32_t width : {1u, 2u, 7u, 8u, 9u, 17u, 1000u, 70000u}) {
      SCOPED_TRACE((std::string{'P', static_cast<char>('0' + k.type)} + " maxval " + std::to_string(k.maxval) +
                    " width " + std::to_string(width)));
      std::vector<uint8_t> file = Smallest(k.type, width, 1, k.maxval);
      InputBound bound;
      Outcome got = DecodeBounded(file, &bound);
      ASSERT_EQ(got.end, End::kDone) << got.Describe();
      EXPECT_EQ(bound.granted, bound.asked) << "a decodable image was refused";
      EXPECT_LE(got.dwBytesPerLine, file.size()) << "a line larger than its input";
    }
  for (const Fixture& f : Fixtures()) {
    SCOPED_TRACE(f.name);
    InputBound bound;
    Outcome got = DecodeBounded(f.bytes, &bound);
    EXPECT_EQ(bound.granted, bound.asked);
    EXPECT_LE(got.dwBytesPerLine, f.bytes.size());
  }
}

TEST(InputBound, HostileHeadersAreRefusedAndTheOpenFailsCleanly) {
  struct Case {
    const char* header;
    uint32_t line;  // what the header makes the module ask for
  } cases[] = {{"P6 1431655765 65535 255\n", 4294967295u},
               {"P5 1000000000 1 255\n", 1000000000u},
               {"P4 4294967295 65535\n", 536870912u},
               {"P3 16777216 2 255\n1 2 3\n", 50331648u},
               {"P2 9000000 1 9\n", 4500000u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    InputBound bound;
    Outcome got = DecodeBounded(Bytes(c.header), &bound);
    EXPECT_EQ(got.end, End::kOpenFailed) << got.Describe();
    EXPECT_TRUE(got.lines.empty());
    ASSERT_FALSE(bound.asked.empty());
    EXPECT_EQ(bound.asked.back(), c.line);
    for (uint32_t size : bound.granted) EXPECT_LE(size, std::string(c.header).size() + kAllowance);
    EXPECT_EQ(KfHostOutstandingHandles(), 0u);
    EXPECT_EQ(KfHostOutstandingLocks(), 0u);
  }
}

}  // namespace
