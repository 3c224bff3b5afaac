// Conformance tool. `kfconf golden [corpus]` prints the corpus golden table (what
// make-golden writes to golden.tsv); `kfconf pnm FILE` decodes FILE with the module and
// writes its lines back out as a raw Netpbm image on stdout, for a look by eye.
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/conformance/conform.h"
#include "tests/support/harness.h"

namespace {
int Golden(const std::string& dir) {
  if (dir.empty()) {
    std::fprintf(stderr, "kfconf: no corpus folder\n");
    return 2;
  }
  std::printf("%s\n", kfconf::GoldenHeader().c_str());
  for (const std::string& name : kfconf::CorpusFiles(dir)) {
    kfconf::Decoded d = kfconf::DecodeWithModule(kftest::ReadFile(dir + "/" + name));
    std::printf("%s\n", kfconf::GoldenRow(name, d).c_str());
  }
  return 0;
}

int Pnm(const std::string& path) {
  std::vector<uint8_t> bytes = kftest::ReadFile(path);
  kfconf::Decoded d = kfconf::DecodeWithModule(bytes);
  if (d.open != 0 || d.lines.empty()) {
    std::fprintf(stderr, "kfconf: %s: open %d, %zu lines\n", path.c_str(), d.open, d.lines.size());
    return 1;
  }
  int16_t id = kftest::FileIdForMagic(bytes);
  uint32_t w = d.width, h = static_cast<uint32_t>(d.lines.size());
  if (d.bitsPerPixel == 24) {
    std::printf("P6\n%u %u\n255\n", w, h);
  } else if (d.bitsPerPixel == 1 && id == kFileIdPbm) {
    std::printf("P4\n%u %u\n", w, h);
  } else if (d.bitsPerPixel == 8) {
    std::printf("P5\n%u %u\n255\n", w, h);
  } else {
    // Packed grey (1 or 4 bits): unpack to one byte per sample.
    uint32_t bits = d.bitsPerPixel, top = (1u << bits) - 1;
    std::printf("P5\n%u %u\n%u\n", w, h, top);
    for (const auto& line : d.lines)
      for (uint32_t x = 0; x < w; ++x) {
        uint32_t at = x * bits;
        std::putchar((line[at / 8] >> (8 - bits - at % 8)) & top);
      }
    return 0;
  }
  for (const auto& line : d.lines) std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "golden") == 0) return Golden(argc >= 3 ? argv[2] : kftest::CorpusDir());
  if (argc == 3 && std::strcmp(argv[1], "pnm") == 0) return Pnm(argv[2]);
  std::fprintf(stderr, "usage: kfconf golden [corpus-folder] | kfconf pnm FILE\n");
  return 2;
}
