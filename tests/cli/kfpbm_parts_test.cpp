// kfpbm's own parts, linked in directly: the input's count of the data it holds (holes of a
// sparse file do not count), the memory bound that judges every block by it, and the bound
// on what a stream is read and kept for past an image.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "host/host.h"
#include "kfpbm/bound.h"
#include "kfpbm/header.h"
#include "kfpbm/input.h"
#include "tests/cli/cli_support.h"

namespace {

namespace fs = std::filesystem;
using kfpbm::Input;
using kfpbm::MemoryBound;
using kfpbm::kMemoryAllowance;

constexpr uint64_t kMiB = 1 << 20;

class Parts : public kfcli::TestFolder {
 protected:

  // A file of `head`, then a hole up to `holeEnd`, then `tail` bytes of data, then a hole
  // up to `size`.
  std::string Sparse(const std::string& head, uint64_t holeEnd, uint64_t tail, uint64_t size) {
    std::string path = P("sparse");
    {
      std::ofstream out(path, std::ios::binary);
      out << head;
      out.seekp(static_cast<std::streamoff>(holeEnd));
      out << std::string(tail, 'x');
    }
    fs::resize_file(path, size);
    return path;
  }

  // Whether the file system here keeps holes; where it does not, every byte is data.
  bool KeepsHoles(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    off_t hole = lseek(fd, 0, SEEK_HOLE);
    off_t end = lseek(fd, 0, SEEK_END);
    close(fd);
    return hole >= 0 && hole < end;
  }

  fs::path dir_;
};

// The data counted from an offset: a plain file's bytes; of a sparse file only what is
// written (to the file system's block size), from wherever the count starts, and never
// beyond what was asked for.
TEST_F(Parts, DataCountsOnlyWhatIsWritten) {
  std::string plain = P("plain");
  std::ofstream(plain, std::ios::binary) << std::string(100000, 'p');
  auto in = Input::Open(plain);
  EXPECT_EQ(in->DataFrom(0, UINT64_MAX), 100000u);
  EXPECT_EQ(in->DataFrom(99000, UINT64_MAX), 1000u);
  EXPECT_EQ(in->DataFrom(10, 5000), 5000u);
  EXPECT_EQ(in->DataFrom(100000, UINT64_MAX), 0u);

  std::string sparse = Sparse("P5 1000000000 1 255\n", 64 * kMiB, 2 * kMiB, 1000 * kMiB);
  if (!KeepsHoles(sparse)) GTEST_SKIP() << "the file system here keeps no holes";
  auto s = Input::Open(sparse);
  EXPECT_EQ(s->size(), 1000 * kMiB);
  uint64_t all = s->DataFrom(0, UINT64_MAX);
  EXPECT_GE(all, 2 * kMiB + 20);
  EXPECT_LE(all, 2 * kMiB + 2 * 65536);  // a block or so around each written piece
  EXPECT_EQ(s->DataFrom(65 * kMiB, UINT64_MAX), 1 * kMiB);
  EXPECT_EQ(s->DataFrom(66 * kMiB, UINT64_MAX), 0u);
  EXPECT_EQ(s->DataFrom(0, 1000), 1000u);
}

// A stream has no holes: the count is what it gives, and it is read only as far as the
// count needs.
TEST_F(Parts, DataOfAStreamIsReadOnlyAsFarAsAsked) {
  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::atomic<uint64_t> written{0};
  std::thread writer([&] {
    std::string chunk(65536, 'z');
    for (;;) {
      ssize_t n = write(fds[1], chunk.data(), chunk.size());
      if (n <= 0) break;
      written += static_cast<uint64_t>(n);
    }
    close(fds[1]);
  });
  {
    auto in = Input::Open("/dev/fd/" + std::to_string(fds[0]));
    EXPECT_EQ(in->DataFrom(100, 3 * kMiB), 3 * kMiB);
    EXPECT_GE(in->size(), 3 * kMiB + 100);
    EXPECT_LT(in->size(), 3 * kMiB + 100 + 65536);
  }
  close(fds[0]);
  writer.join();
}

// Every block over the allowance is judged by the data from the raster's start: what the
// header or an earlier image holds does not count; --max-memory replaces the rule. The
// filter's allocations (the gate) and kfpbm's own blocks (Allows, Require) are judged alike.
TEST_F(Parts, TheBoundJudgesBlocksByTheDataFromTheRaster) {
  // An image whose raster is 4 MiB of data, then one whose raster of 8 MiB is a hole.
  std::string path = P("two");
  const std::string first = "P5 4194304 1 255\n", second = "P5 8388608 1 255\n";
  std::ofstream(path, std::ios::binary) << first << std::string(4 * kMiB, 'a') << second;
  const uint64_t raster2 = first.size() + 4 * kMiB + second.size();
  fs::resize_file(path, raster2 + 8 * kMiB);
  auto in = Input::Open(path);
  const bool holes = KeepsHoles(path);
  {
    MemoryBound bound(*in, 0);
    bound.RasterFrom(first.size());
    EXPECT_TRUE(MemoryBound::Allows(4 * kMiB + kMemoryAllowance));
    if (holes) {
      EXPECT_FALSE(MemoryBound::Allows(4 * kMiB + kMemoryAllowance + 65536));
    }
    HostHandle h = SYSNativeAlloc(4 * kMiB);
    EXPECT_NE(h, 0u);
    SYSNativeFree(h);
    EXPECT_FALSE(bound.refused());
    if (holes) {
      // The 4 MiB before the second raster justify none of its line.
      bound.RasterFrom(raster2);
      EXPECT_TRUE(MemoryBound::Allows(kMemoryAllowance));
      EXPECT_FALSE(MemoryBound::Allows(kMemoryAllowance + 65536));
      EXPECT_EQ(SYSNativeAlloc(8 * kMiB), 0u);
      EXPECT_TRUE(bound.refused());
      EXPECT_EQ(bound.refusedSize(), 8 * kMiB);
      EXPECT_TRUE(bound.refusedHoles());
      EXPECT_LT(bound.refusedData(), 65536u);
      try {
        MemoryBound::Require(8 * kMiB, "kfpbm's PNG rows");
        ADD_FAILURE() << "no refusal";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("refused: kfpbm's PNG rows need a block of 8388608 bytes", 0), 0u)
            << e.what();
      }
    }
  }
  EXPECT_TRUE(MemoryBound::Allows(UINT64_MAX)) << "a bound was left on the thread";
  HostHandle free = SYSNativeAlloc(8 * kMiB);
  EXPECT_NE(free, 0u) << "a gate was left on the thread";
  SYSNativeFree(free);
  {
    MemoryBound capped(*in, 64 * 1024);
    EXPECT_TRUE(MemoryBound::Allows(64 * 1024));
    EXPECT_FALSE(MemoryBound::Allows(64 * 1024 + 1));
    EXPECT_EQ(SYSNativeAlloc(64 * 1024 + 1), 0u);
    EXPECT_THROW(MemoryBound::Require(1 * kMiB, "a test block"), std::runtime_error);
  }
}

// Two bounds alive on one thread: the second does not lift the first's limit, a block
// must pass both, the one that refuses records it, and the first holds on alone after.
TEST_F(Parts, BoundsOnOneThreadNest) {
  std::string path = P("small");
  std::ofstream(path, std::ios::binary) << "P5 1 1 255\n" << 'a';
  auto in = Input::Open(path);
  {
    MemoryBound outer(*in, 64 * 1024);
    {
      MemoryBound inner(*in, 1 * kMiB);
      EXPECT_TRUE(MemoryBound::Allows(64 * 1024));
      EXPECT_FALSE(MemoryBound::Allows(64 * 1024 + 1)) << "the inner bound lifted the outer's limit";
      EXPECT_EQ(SYSNativeAlloc(128 * 1024), 0u);
      EXPECT_TRUE(outer.refused());
      EXPECT_EQ(outer.refusedSize(), 128 * 1024u);
      EXPECT_FALSE(inner.refused());
      try {
        MemoryBound::Require(128 * 1024, "a test block");
        ADD_FAILURE() << "no refusal";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("--max-memory allows (65536 bytes (64.0 KiB))"), std::string::npos) << e.what();
      }
      EXPECT_FALSE(MemoryBound::Allows(2 * kMiB));
    }
    EXPECT_FALSE(MemoryBound::Allows(64 * 1024 + 1)) << "the outer bound was switched off";
    EXPECT_EQ(SYSNativeAlloc(64 * 1024 + 1), 0u);
  }
  EXPECT_TRUE(MemoryBound::Allows(UINT64_MAX)) << "a bound was left on the thread";
}

// After an image, a stream is read at most 16 MiB further until a header ends: a look at
// what follows stops there, says so, and the copy kept holds no more.
TEST_F(Parts, WhatFollowsAnImageIsKeptNoFurtherThanAHeader) {
  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    std::string head = std::string("P5 1 1 255\n") + '\0';
    if (write(fds[1], head.data(), head.size()) < 0) return;
    std::string spaces(65536, ' ');
    while (write(fds[1], spaces.data(), spaces.size()) > 0) {
    }
    close(fds[1]);
  });
  {
    auto in = Input::Open("/dev/fd/" + std::to_string(fds[0]));
    kfpbm::HeaderLook image = kfpbm::LookAtHeader(*in, 0);
    ASSERT_EQ(image.status, kfpbm::HeaderLook::Status::kOk);
    EXPECT_EQ(image.rasterStart, 11u);
    in->HeaderComplete();  // the image opened
    in->HeaderFrom(12);    // and ended at 12
    kfpbm::HeaderLook next = kfpbm::LookAtHeader(*in, 12);
    EXPECT_TRUE(next.cut);
    EXPECT_TRUE(next.blank);
    EXPECT_EQ(next.readError, 0);
    EXPECT_EQ(in->size(), 12 + Input::kStreamHeaderBytes);
  }
  close(fds[0]);
  writer.join();
}

}  // namespace
