// Decode benchmark. Generates one image of each Netpbm class in memory, decodes it with
// the module, driven exactly as a host drives it (the host kit's module loaded with dlopen
// and its entry table, its in-memory HostStream), and with the peer decoders and a plain memcpy on the same bytes in
// the same process. The module runs under two hosts: one whose SoRasterLine keeps nothing,
// so that only the module's own work is timed ("module alone"), and one that copies every
// line into a whole-image buffer. Every decoder's output is checked against the generated
// samples before anything is timed.
//
//   kfbench [--mb N] [--runs N] [--kib N] [--only P5,P6-16,...] [--module PATH]
//       prints a markdown table of the median MB/s of input and the ratio to memcpy;
//       --kib is the first module buffer, by default kfpbm's
//   kfbench --callgrind [--only ...] [--dims WxH]
//       1024x1024 images (or WxH), each decode run once between callgrind client requests and
//       dumped under its own label (run under valgrind --tool=callgrind --instr-atstart=no;
//       bench/run --callgrind does that and divides by the sizes printed here)
//   kfbench --sets [--mb N] [--runs N] [--kib N] [--only ...] [--module PATH] [--before PATH]
//       the module alone at the --kib buffer on every kernel set of its table that this CPU
//       has, through the module's test build (KfUseKernels), and on every set of a second
//       test build (--before, an older one, say) in the same rounds
//   kfbench --write CLASS FILE [--mb N | --dims WxH] [--seed N]
//       writes one generated image, for command-line measurements
#include <malloc.h>
#include <setjmp.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <netpbm/pam.h>
#include <stb/stb_image.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define KF_HAVE_CALLGRIND 1
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#define CALLGRIND_DUMP_STATS_AT(label) ((void)(label))
#define KF_HAVE_CALLGRIND 0
#endif

#include "host/host.h"
#include "standin/host_control.h"
#include "tests/kit/kit.h"
#include "tools/kfpbm/commands.h"

namespace {

// ------------------------------------------------------------------ image classes
struct Class {
  const char* key;    // for --only
  const char* label;  // for the table
  int type;           // magic digit
  uint32_t maxval;    // 1 for PBM
  double bytesPerPixel;  // file bytes per pixel, to size the image from a byte budget
};

// Plain samples 0..255 average 2.57 digits plus a space, and a line break every 26
// samples (every 24 in PPM).
const Class kClasses[] = {
    {"P1", "P1 plain PBM", 1, 1, 1.0 + 1.0 / 70},
    {"P2", "P2 plain PGM", 2, 255, 3.57 + 1.0 / 26},
    {"P3", "P3 plain PPM", 3, 255, 3 * (3.57 + 1.0 / 24)},
    {"P4", "P4 raw PBM", 4, 1, 0.125},
    {"P5", "P5 8-bit", 5, 255, 1},
    {"P5-16", "P5 16-bit", 5, 65535, 2},
    {"P6", "P6 8-bit", 6, 255, 3},
    {"P6-16", "P6 16-bit", 6, 65535, 6},
};

bool IsPbm(const Class& c) { return c.type == 1 || c.type == 4; }
bool IsPpm(const Class& c) { return c.type == 3 || c.type == 6; }
bool IsPlain(const Class& c) { return c.type <= 3; }
int Depth(const Class& c) { return IsPpm(c) ? 3 : 1; }
int16_t FileId(const Class& c) { return static_cast<int16_t>(kFileIdPbm + (c.type - 1) % 3); }

// Deterministic, incompressible content.
struct Rng {
  uint64_t state;
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

struct Image {
  const Class* cls = nullptr;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> file;
  // The samples, in file order: PBM as packed rows (first pixel in bit 7, padding bits 0),
  // 8-bit samples one to a byte, 16-bit samples in s16.
  std::vector<uint8_t> packed;
  std::vector<uint8_t> s8;
  std::vector<uint16_t> s16;
  uint32_t RowBytesPbm() const { return (width + 7) / 8; }
  size_t Samples() const { return size_t(width) * height * Depth(*cls); }
};

void Append(std::vector<uint8_t>& out, const char* text) {
  out.insert(out.end(), text, text + std::strlen(text));
}

uint32_t Digits(uint32_t v) {
  uint32_t n = 1;
  while (v >= 10) v /= 10, ++n;
  return n;
}

// Plain files laid out as the netpbm tools write them: PBM digits with no separator, a
// line break after every 70 digits and at the end of each row; PGM and PPM samples each
// followed by one space, a line break after every 78/digits(maxval) samples (a multiple
// of 3 in PPM) and at the end of each row, which gives an empty text line when both fall
// together.
Image Generate(const Class& c, uint32_t width, uint32_t height, uint64_t seed) {
  Image im;
  im.cls = &c;
  im.width = width;
  im.height = height;
  Rng rng{seed * 0x1000193ull + static_cast<uint64_t>(c.type) * 7919 + c.maxval};
  char head[96];
  if (IsPbm(c))
    std::snprintf(head, sizeof head, "P%d\n%u %u\n", c.type, width, height);
  else
    std::snprintf(head, sizeof head, "P%d\n%u %u\n%u\n", c.type, width, height, c.maxval);

  if (IsPbm(c)) {
    uint32_t rb = im.RowBytesPbm();
    im.packed.resize(size_t(rb) * height);
    for (size_t k = 0; k < im.packed.size(); k += 8) {
      uint64_t r = rng.Next();
      std::memcpy(&im.packed[k], &r, std::min<size_t>(8, im.packed.size() - k));
    }
    uint8_t pad = width % 8 == 0 ? 0 : static_cast<uint8_t>(0xFF >> (width % 8));
    std::vector<uint8_t> padding(height);  // what the raw file carries in the padding bits
    for (uint32_t y = 0; y < height; ++y) {
      padding[y] = im.packed[size_t(y) * rb + rb - 1] & pad;
      im.packed[size_t(y) * rb + rb - 1] &= static_cast<uint8_t>(~pad);
    }
    Append(im.file, head);
    if (c.type == 4) {
      size_t at = im.file.size();
      im.file.insert(im.file.end(), im.packed.begin(), im.packed.end());
      for (uint32_t y = 0; y < height; ++y) im.file[at + size_t(y) * rb + rb - 1] |= padding[y];
    } else {
      im.file.reserve(im.file.size() + size_t(width + width / 70 + 1) * height);
      for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = &im.packed[size_t(y) * rb];
        for (uint32_t x = 0; x < width; ++x) {
          im.file.push_back((row[x >> 3] >> (7 - (x & 7)) & 1) ? '1' : '0');
          if ((x + 1) % 70 == 0 || x + 1 == width) im.file.push_back('\n');
        }
      }
    }
    return im;
  }

  size_t n = im.Samples();
  if (c.maxval > 255) {
    im.s16.resize(n);
    for (size_t k = 0; k < n; k += 4) {
      uint64_t r = rng.Next();
      for (size_t j = 0; j < 4 && k + j < n; ++j) im.s16[k + j] = static_cast<uint16_t>(r >> (16 * j));
    }
  } else {
    im.s8.resize(n);
    for (size_t k = 0; k < n; k += 8) {
      uint64_t r = rng.Next();
      std::memcpy(&im.s8[k], &r, std::min<size_t>(8, n - k));
    }
  }
  Append(im.file, head);
  if (!IsPlain(c)) {
    if (c.maxval <= 255) {
      im.file.insert(im.file.end(), im.s8.begin(), im.s8.end());
    } else {
      size_t at = im.file.size();
      im.file.resize(at + 2 * n);
      for (size_t k = 0; k < n; ++k) {
        im.file[at + 2 * k] = static_cast<uint8_t>(im.s16[k] >> 8);
        im.file[at + 2 * k + 1] = static_cast<uint8_t>(im.s16[k]);
      }
    }
    return im;
  }
  uint32_t perLine = 78 / Digits(c.maxval);
  if (IsPpm(c)) perLine -= perLine % 3;
  size_t rowSamples = size_t(width) * Depth(c);
  im.file.reserve(im.file.size() + size_t(double(n) * (3.57 + 1.0 / 24)) + height + 64);
  char text[8];
  for (uint32_t y = 0; y < height; ++y) {
    for (size_t x = 0; x < rowSamples; ++x) {
      uint32_t v = im.s8.empty() ? im.s16[y * rowSamples + x] : im.s8[y * rowSamples + x];
      int len = std::snprintf(text, sizeof text, "%u ", v);
      im.file.insert(im.file.end(), text, text + len);
      if ((x + 1) % perLine == 0) im.file.push_back('\n');
    }
    im.file.push_back('\n');
  }
  return im;
}

// What the module must deliver, line after line: PBM rows packed as in the file with the
// padding bits 0; 8-bit samples s × 255 / maxval, truncated; PPM as R, G, B bytes.
std::vector<uint8_t> ModuleExpectation(const Image& im) {
  if (IsPbm(*im.cls)) return im.packed;
  if (im.cls->maxval == 255) return im.s8;
  std::vector<uint8_t> out(im.Samples());
  for (size_t k = 0; k < out.size(); ++k)
    out[k] = static_cast<uint8_t>(uint32_t(im.s16[k]) * 255u / im.cls->maxval);
  return out;
}

uint32_t SampleAt(const Image& im, size_t k) { return im.s8.empty() ? im.s16[k] : im.s8[k]; }

// ------------------------------------------------------------------ timing
double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// ------------------------------------------------------------------ the module, as a host
// The module, its stream and the installing of routines come from the host kit. The
// timed documents use routines of their own that do no more than the host measured:
// count the lines, or copy each into its place in a whole-image buffer.
// The host's routines. The host that keeps the lines copies every line into its place in
// a whole-image buffer; the other one only counts them.
struct Sink {
  uint8_t* out = nullptr;
  size_t capacity = 0;
  uint32_t bytesPerLine = 0;
  uint32_t lines = 0;
  uint32_t width = 0, height = 0, bitsPerPixel = 0;
  int headers = 0;
  bool done = false;
  intptr_t fail = 0;
  uint64_t heldBytes = 0;  // host-handle bytes outstanding while the first line is delivered
};
Sink* SinkOf(uint64_t user1) { return reinterpret_cast<Sink*>(user1); }

intptr_t OnNotify(intptr_t code, intptr_t, uint64_t u1, uint64_t) {
  if (code == kNotifyImageDone) SinkOf(u1)->done = true;
  return 0;
}
intptr_t OnDeclare(intptr_t, intptr_t, intptr_t, uint64_t, uint64_t) { return 0; }
intptr_t OnFail(intptr_t code, uint64_t u1, uint64_t) {
  SinkOf(u1)->fail = code;
  return 0;
}
intptr_t OnHeader(const RasterHeader* h, uint64_t u1, uint64_t) {
  Sink* s = SinkOf(u1);
  ++s->headers;
  s->width = h->dwWidth;
  s->height = h->dwHeight;
  s->bitsPerPixel = h->dwBitsPerPixel;
  uint64_t bits = uint64_t(h->dwWidth) * h->dwBitsPerPixel;
  s->bytesPerLine = static_cast<uint32_t>((bits + 7) / 8);
  return 0;
}
// The line routine of the host that keeps nothing: it only counts.
intptr_t OnLineCount(const uint8_t*, uint64_t u1, uint64_t) {
  ++SinkOf(u1)->lines;
  return 0;
}
intptr_t OnLine(const uint8_t* line, uint64_t u1, uint64_t) {
  Sink* s = SinkOf(u1);
  if (s->lines == 0) s->heldBytes = KfHostOutstandingBytes();
  size_t at = size_t(s->lines) * s->bytesPerLine;
  if (at + s->bytesPerLine <= s->capacity) std::memcpy(s->out + at, line, s->bytesPerLine);
  ++s->lines;
  return 0;
}

// How the module is run: its input buffer (kib 0: option 112 unavailable) and whether the
// host keeps the lines.
struct ModuleRun {
  uint32_t kib;
  bool keep;
};

// The four module columns, in table order.
void ModuleRuns(uint32_t kib, ModuleRun runs[4]) {
  runs[0] = {kib, false};
  runs[1] = {0, false};
  runs[2] = {kib, true};
  runs[3] = {0, true};
}

void SetBuffer(uint32_t kib) {
  if (kib != 0)
    KfHostSetOption112(kib);
  else
    KfHostClearOption112();
}

// One timed document from VwAllocProc to VwFreeProc.
bool ModuleDecode(const kit::Module& m, const Image& im, ModuleRun run, uint8_t* out, size_t capacity,
                  Sink& sink) {
  SetBuffer(run.kib);
  kit::StreamPlan plan;
  plan.logCalls = false;
  kit::MemoryStream stream(im.file.data(), im.file.size(), plan);
  sink = Sink{};
  sink.out = out;
  sink.capacity = capacity;

  Proc* proc = m.AllocProc();
  if (proc == nullptr) return false;
  Reader* reader = nullptr;
  m.LocalUp(stream.hs(), &reader, proc);
  bool ok = false;
  if (reader != nullptr) {
    kit::InstallRoutines(m, proc, {&OnNotify, &OnDeclare, &OnFail, &OnHeader, run.keep ? &OnLine : &OnLineCount},
                         reinterpret_cast<uint64_t>(&sink), 0);
    uint8_t fileInfo[64];
    if (m.StreamOpen(reader, FileId(*im.cls), nullptr, fileInfo, proc) == 0) {
      m.StreamSection(nullptr, proc);
      int32_t result = 0;
      while (result == 0 && !sink.done) result = m.StreamRead(nullptr, proc);
      ok = result == 0 && sink.done;
      m.StreamClose(nullptr, proc);
    }
    HostStream* back = nullptr;
    m.LocalDown(reader, &back);
  }
  m.FreeProc(proc);
  return ok;
}

// The module's lines as the kit's host gets them, against the generated samples: empty
// when they agree, else what went wrong.
std::string CheckModule(const kit::Module& m, const Image& im, uint32_t kib, const std::vector<uint8_t>& want) {
  kit::Plan plan;
  plan.option112 = kib != 0 ? int64_t{kib} : kit::kOptionAbsent;
  kit::Outcome got = kit::RunDocument(m, im.file, plan);
  if (got.end != kit::End::kDone) return std::string("ends ") + kit::Name(got.end);
  if (!got.protocolFault.empty()) return got.protocolFault;
  if (got.lines.size() != im.height) return "delivers " + std::to_string(got.lines.size()) + " lines";
  size_t at = 0;
  for (const auto& [index, line] : got.lines) {
    if (at + line.size() > want.size() || !std::equal(line.begin(), line.end(), want.begin() + at))
      return "wrong pixels in line " + std::to_string(index);
    at += line.size();
  }
  return at == want.size() ? "" : "too few bytes";
}

// ------------------------------------------------------------------ peers
// Errors inside the peer library come back here instead of ending the process.
jmp_buf gPeerJump;

struct NetpbmWork {
  std::vector<uint8_t> pbm;   // packed rows
  std::vector<xel> pnm;       // whole image of xels
  tuple** pam = nullptr;      // whole image of tuples
  struct pam pamShape;        // the dimensions pam was allocated for
};

// Read the whole image with the peer's best row reader for the class; false when it
// gave up. kind: 0 packed PBM rows, 1 pnm_readpnmrow, 2 pnm_readpamrow.
bool NetpbmDecode(const Image& im, int kind, NetpbmWork& w) {
  FILE* f = fmemopen(const_cast<uint8_t*>(im.file.data()), im.file.size(), "rb");
  if (f == nullptr) return false;
  if (setjmp(gPeerJump) != 0) {
    pm_setjmpbuf(nullptr);
    std::fclose(f);
    return false;
  }
  pm_setjmpbuf(&gPeerJump);
  if (kind == 0) {
    int cols, rows, format;
    pbm_readpbminit(f, &cols, &rows, &format);
    int rb = (cols + 7) / 8;
    if (w.pbm.size() < size_t(rb) * rows) w.pbm.resize(size_t(rb) * rows);
    for (int y = 0; y < rows; ++y) pbm_readpbmrow_packed(f, &w.pbm[size_t(y) * rb], cols, format);
  } else if (kind == 1) {
    int cols, rows, format;
    xelval maxval;
    pnm_readpnminit(f, &cols, &rows, &maxval, &format);
    if (w.pnm.size() < size_t(cols) * rows) w.pnm.resize(size_t(cols) * rows);
    for (int y = 0; y < rows; ++y) pnm_readpnmrow(f, &w.pnm[size_t(y) * cols], cols, maxval, format);
  } else {
    struct pam pam;
    pnm_readpaminit(f, &pam, PAM_STRUCT_SIZE(tuple_type));
    if (w.pam == nullptr) {
      w.pam = pnm_allocpamarray(&pam);
      w.pamShape = pam;
    }
    for (int y = 0; y < pam.height; ++y) pnm_readpamrow(&pam, w.pam[y]);
  }
  pm_setjmpbuf(nullptr);
  std::fclose(f);
  return true;
}

// Pixels where the peer's samples differ from the generated ones.
size_t NetpbmWrong(const Image& im, int kind, const NetpbmWork& w) {
  size_t wrong = 0;
  uint32_t width = im.width, height = im.height;
  if (kind == 0) {
    uint32_t rb = im.RowBytesPbm();
    uint8_t last = width % 8 == 0 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - width % 8));
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t b = 0; b < rb; ++b) {
        uint8_t mask = b + 1 == rb ? last : 0xFF;
        size_t at = size_t(y) * rb + b;
        wrong += __builtin_popcount((w.pbm[at] ^ im.packed[at]) & mask);
      }
    return wrong;
  }
  int depth = Depth(*im.cls);
  for (size_t p = 0; p < size_t(width) * height; ++p) {
    bool bad = false;
    for (int c = 0; c < depth; ++c) {
      uint32_t want = SampleAt(im, p * depth + c);
      uint32_t got;
      if (kind == 1) {
        const xel& x = w.pnm[p];
        got = depth == 1 ? PNM_GET1(x) : c == 0 ? PPM_GETR(x) : c == 1 ? PPM_GETG(x) : PPM_GETB(x);
      } else {
        got = static_cast<uint32_t>(w.pam[p / width][p % width][c]);
      }
      bad |= got != want;
    }
    wrong += bad;
  }
  return wrong;
}

void NetpbmFree(NetpbmWork& w) {
  if (w.pam != nullptr) pnm_freepamarray(w.pam, &w.pamShape);
  w = NetpbmWork{};
}

// stb_image, asked for 8 bits per channel: null when it refuses.
uint8_t* StbDecode(const Image& im, int& x, int& y, int& channels) {
  return stbi_load_from_memory(im.file.data(), static_cast<int>(im.file.size()), &x, &y, &channels, 0);
}

// Pixels that differ from the samples reduced to 8 bits: unchanged at maxval 255; from
// 16 bits either the high byte or the value scaled by 255 / maxval, rounded, counts as right.
size_t StbWrong(const Image& im, const uint8_t* data, int x, int y, int channels) {
  int depth = Depth(*im.cls);
  size_t pixels = size_t(im.width) * im.height;
  if (uint32_t(x) != im.width || uint32_t(y) != im.height || channels != depth) return pixels;
  size_t wrong = 0;
  for (size_t p = 0; p < pixels; ++p) {
    bool bad = false;
    for (int c = 0; c < depth; ++c) {
      uint32_t s = SampleAt(im, p * depth + c), got = data[p * depth + c];
      if (im.cls->maxval == 255)
        bad |= got != s;
      else
        bad |= got != (s >> 8) && got != (s * 255 + im.cls->maxval / 2) / im.cls->maxval;
    }
    wrong += bad;
  }
  return wrong;
}

// ------------------------------------------------------------------ the run
struct Options {
  double mb = 100;
  int runs = 5;
  uint32_t kib = kfpbm::kDefaultBufferKiB;
  std::string only;
  std::string module = KF_MODULE_PATH;
  std::string before;  // --sets: a second test build of the module
  bool callgrind = false;
  bool sets = false;
  std::string writeClass, writeFile;
  uint32_t width = 0, height = 0;  // --dims, for --write
  uint64_t seed = 1;
};

bool Selected(const Options& o, const Class& c) {
  if (o.only.empty()) return true;
  std::string list = "," + o.only + ",", key = std::string(",") + c.key + ",";
  return list.find(key) != std::string::npos;
}

void Dimensions(const Class& c, double bytes, uint32_t& width, uint32_t& height) {
  double pixels = bytes / c.bytesPerPixel;
  double side = std::sqrt(pixels);
  width = static_cast<uint32_t>(side);
  // Widths that are not a multiple of 8 (PBM) or even, so the last byte of a PBM line has
  // padding bits and every line ends off the natural grid.
  if (IsPbm(c))
    width = (width & ~7u) + 5;
  else
    width |= 1;
  height = static_cast<uint32_t>(pixels / width);
  height = std::clamp<uint32_t>(height, 1, 65535);
}

struct Cell {
  std::string text;
};

std::string Rate(double mbps, double memcpyMbps, const char* note = nullptr) {
  char text[96];
  if (note != nullptr)
    std::snprintf(text, sizeof text, "%.0f (%.3g, %s)", mbps, mbps / memcpyMbps, note);
  else
    std::snprintf(text, sizeof text, "%.0f (%.3g)", mbps, mbps / memcpyMbps);
  return text;
}

// Times one class; returns the table row.
std::string BenchClass(const Options& o, const kit::Module& m, const Class& c) {
  uint32_t width, height;
  Dimensions(c, o.mb * 1e6, width, height);
  std::fprintf(stderr, "%s: generating %ux%u...\n", c.label, width, height);
  Image im = Generate(c, width, height, 1);
  const double mb = double(im.file.size()) / 1e6;
  std::vector<uint8_t> want = ModuleExpectation(im);
  std::vector<uint8_t> out(want.size()), copy(im.file.size());
  std::memset(copy.data(), 1, copy.size());

  // Check every decoder once before timing: the module's pixels under the host that keeps
  // them and under the kit's host, and under the other one that it delivers every line.
  Sink sink;
  std::string moduleNote[4];
  ModuleRun runs[4];
  ModuleRuns(o.kib, runs);
  bool moduleOk[4];
  for (int k = 0; k < 4; ++k) {
    std::memset(out.data(), 0xA5, out.size());
    bool ok = ModuleDecode(m, im, runs[k], out.data(), out.size(), sink);
    size_t wrongBytes = 0, firstWrong = 0;
    if (runs[k].keep)
      for (size_t i = 0; i < out.size(); ++i)
        if (out[i] != want[i] && wrongBytes++ == 0) firstWrong = i;
    moduleOk[k] = ok && sink.lines == height && wrongBytes == 0;
    if (k == 2)
      std::fprintf(stderr, "%s: the module holds %llu bytes of host memory while decoding (line %u bytes)\n",
                   c.label, static_cast<unsigned long long>(sink.heldBytes), sink.bytesPerLine);
    if (!ok) {
      char text[64];
      std::snprintf(text, sizeof text, "fails (SoFail %ld)", static_cast<long>(sink.fail));
      moduleNote[k] = text;
    } else if (!moduleOk[k] && !runs[k].keep) {
      moduleNote[k] = "wrong line count";
    } else if (!moduleOk[k]) {
      moduleNote[k] = "wrong pixels";
      size_t bpl = sink.bytesPerLine != 0 ? sink.bytesPerLine : 1;
      std::fprintf(stderr,
                   "%s: module (%u KiB) delivered %u lines, %zu wrong bytes, the first in line %zu"
                   " at byte %zu: 0x%02X for 0x%02X\n",
                   c.label, runs[k].kib, sink.lines, wrongBytes, firstWrong / bpl, firstWrong % bpl,
                   out[firstWrong], want[firstWrong]);
    }
    if (runs[k].keep && moduleNote[k].empty()) {
      std::string fault = CheckModule(m, im, runs[k].kib, want);
      if (!fault.empty()) {
        moduleNote[k] = "wrong pixels";
        std::fprintf(stderr, "%s: module (%u KiB) under the kit's host: %s\n", c.label, runs[k].kib, fault.c_str());
      }
    }
  }

  NetpbmWork nw;
  std::vector<int> kinds;
  if (IsPbm(c))
    kinds = {0};
  else
    kinds = {1, 2};
  std::vector<std::string> netpbmNote(kinds.size());
  std::vector<bool> netpbmRan(kinds.size());
  for (size_t k = 0; k < kinds.size(); ++k) {
    netpbmRan[k] = NetpbmDecode(im, kinds[k], nw);
    if (!netpbmRan[k]) {
      netpbmNote[k] = "refuses";
    } else if (size_t wrong = NetpbmWrong(im, kinds[k], nw); wrong != 0) {
      netpbmNote[k] = "wrong pixels";
      std::fprintf(stderr, "%s: libnetpbm path %d: %zu wrong pixels\n", c.label, kinds[k], wrong);
    }
  }

  int sx, sy, sc;
  uint8_t* stb = StbDecode(im, sx, sy, sc);
  std::string stbNote;
  bool stbRan = stb != nullptr;
  if (!stbRan) {
    stbNote = "refuses";
  } else {
    size_t wrong = StbWrong(im, stb, sx, sy, sc);
    if (wrong != 0) {
      char text[64];
      std::snprintf(text, sizeof text, "wrong pixels");
      stbNote = text;
      std::fprintf(stderr, "%s: stb_image: %zu of %zu pixels wrong\n", c.label, wrong,
                   size_t(width) * height);
    }
    stbi_image_free(stb);
  }

  // Timed runs, every decoder once per round so that each sees the same machine state.
  std::vector<double> tMemcpy, tModule[4], tStb;
  std::vector<std::vector<double>> tNetpbm(kinds.size());
  for (int r = 0; r < o.runs; ++r) {
    double t0 = Now();
    std::memcpy(copy.data(), im.file.data(), im.file.size());
    double t1 = Now();
    tMemcpy.push_back(mb / (t1 - t0));
    for (int k = 0; k < 4; ++k) {
      if (!moduleNote[k].empty() && moduleNote[k] != "wrong pixels") continue;
      t0 = Now();
      ModuleDecode(m, im, runs[k], out.data(), out.size(), sink);
      tModule[k].push_back(mb / (Now() - t0));
    }
    for (size_t k = 0; k < kinds.size(); ++k) {
      if (!netpbmRan[k]) continue;
      t0 = Now();
      NetpbmDecode(im, kinds[k], nw);
      tNetpbm[k].push_back(mb / (Now() - t0));
    }
    if (stbRan) {
      t0 = Now();
      stb = StbDecode(im, sx, sy, sc);
      double t = Now() - t0;
      stbi_image_free(stb);
      tStb.push_back(mb / t);
    }
    std::fprintf(stderr, "%s: round %d of %d\n", c.label, r + 1, o.runs);
  }
  NetpbmFree(nw);
  double mc = Median(tMemcpy);

  auto moduleCell = [&](int k) {
    if (!moduleNote[k].empty() && moduleNote[k] != "wrong pixels") return moduleNote[k];
    if (!moduleNote[k].empty()) return Rate(Median(tModule[k]), mc, moduleNote[k].c_str());
    return Rate(Median(tModule[k]), mc);
  };
  // The best netpbm path: the fastest that gives the right pixels, else the fastest.
  std::string netpbmCell = "refuses";
  {
    int best = -1;
    for (int pass = 0; pass < 2 && best < 0; ++pass)
      for (size_t k = 0; k < kinds.size(); ++k) {
        if (!netpbmRan[k] || (pass == 0 && !netpbmNote[k].empty())) continue;
        if (best < 0 || Median(tNetpbm[k]) > Median(tNetpbm[best])) best = static_cast<int>(k);
      }
    if (best >= 0) {
      static const char* names[] = {"packed rows", "pnm rows", "pam rows"};
      std::string note = names[kinds[best]];
      if (!netpbmNote[best].empty()) note = netpbmNote[best];
      netpbmCell = Rate(Median(tNetpbm[best]), mc, note.c_str());
    }
  }
  std::string stbCell = !stbRan ? stbNote
                        : stbNote.empty() ? Rate(Median(tStb), mc)
                                          : Rate(Median(tStb), mc, stbNote.c_str());
  char head[160];
  std::snprintf(head, sizeof head, "| %s | %ux%u, %.0f MB | %.0f | ", c.label, width, height, mb, mc);
  return std::string(head) + moduleCell(0) + " | " + moduleCell(1) + " | " + moduleCell(2) + " | " +
         moduleCell(3) + " | " + netpbmCell + " | " + stbCell + " |";
}

// ------------------------------------------------------------------ every kernel set
// One column: a module and the kernel set it is made to use.
struct SetColumn {
  const kit::Module* module;
  int32_t (*use)(const char*);
  std::string set, label;
};

// The sets of a test build's table that this CPU has, in table order.
void AddSetColumns(const kit::Module& m, const char* which, std::vector<SetColumn>& columns) {
  auto use = reinterpret_cast<int32_t (*)(const char*)>(m.Symbol("KfUseKernels"));
  auto name = reinterpret_cast<const char* (*)(int32_t)>(m.Symbol("KfKernelSetName"));
  if (use == nullptr || name == nullptr) {
    std::fprintf(stderr, "kfbench: --sets needs the module's test build (libkf_pbm_kernel_control.so)\n");
    std::exit(2);
  }
  for (int32_t k = 0; name(k) != nullptr; ++k) {
    if (use(name(k)) != 0) {
      std::fprintf(stderr, "kfbench: %s: this CPU has no %s set\n", which, name(k));
      continue;
    }
    char label[64];
    std::snprintf(label, sizeof label, "%s%s%s", which, *which != 0 ? " " : "", name(k));
    columns.push_back({&m, use, name(k), label});
  }
}

std::string BenchSets(const Options& o, const Class& c, const std::vector<SetColumn>& columns) {
  uint32_t width, height;
  Dimensions(c, o.mb * 1e6, width, height);
  std::fprintf(stderr, "%s: generating %ux%u...\n", c.label, width, height);
  Image im = Generate(c, width, height, 1);
  const double mb = double(im.file.size()) / 1e6;
  std::vector<uint8_t> want = ModuleExpectation(im);
  std::vector<uint8_t> out(want.size()), copy(im.file.size());
  std::memset(copy.data(), 1, copy.size());
  Sink sink;
  // Every column's pixels checked once before timing, under the host that keeps them.
  std::vector<std::string> note(columns.size());
  for (size_t k = 0; k < columns.size(); ++k) {
    columns[k].use(columns[k].set.c_str());
    std::memset(out.data(), 0xA5, out.size());
    bool ok = ModuleDecode(*columns[k].module, im, {o.kib, true}, out.data(), out.size(), sink);
    if (!ok || sink.lines != height || out != want) note[k] = "wrong pixels";
  }
  std::vector<double> tMemcpy;
  std::vector<std::vector<double>> t(columns.size());
  for (int r = 0; r < o.runs; ++r) {
    double t0 = Now();
    std::memcpy(copy.data(), im.file.data(), im.file.size());
    tMemcpy.push_back(mb / (Now() - t0));
    for (size_t k = 0; k < columns.size(); ++k) {
      columns[k].use(columns[k].set.c_str());
      t0 = Now();
      ModuleDecode(*columns[k].module, im, {o.kib, false}, out.data(), out.size(), sink);
      t[k].push_back(mb / (Now() - t0));
    }
    std::fprintf(stderr, "%s: round %d of %d\n", c.label, r + 1, o.runs);
  }
  double mc = Median(tMemcpy);
  char head[160];
  std::snprintf(head, sizeof head, "| %s | %ux%u, %.0f MB | %.0f |", c.label, width, height, mb, mc);
  std::string row = head;
  for (size_t k = 0; k < columns.size(); ++k) {
    row.append(" ");
    row.append(note[k].empty() ? Rate(Median(t[k]), mc) : Rate(Median(t[k]), mc, note[k].c_str()));
    row.append(" |");
  }
  return row;
}

int Sets(const Options& o, const kit::Module& m) {
  std::vector<SetColumn> columns;
  AddSetColumns(m, o.before.empty() ? "" : "after", columns);
  if (!o.before.empty()) AddSetColumns(kit::LoadAnotherModule(o.before), "before", columns);
  std::printf("| input | size | memcpy |");
  for (const SetColumn& column : columns) std::printf(" module alone, %s |", column.label.c_str());
  std::printf("\n|---|---|---|");
  for (size_t k = 0; k < columns.size(); ++k) std::printf("---|");
  std::printf("\n");
  std::fflush(stdout);
  for (const Class& c : kClasses) {
    if (!Selected(o, c)) continue;
    std::printf("%s\n", BenchSets(o, c, columns).c_str());
    std::fflush(stdout);
  }
  return 0;
}

// One decode of every decoder under callgrind, each dumped under its own label. Prints
// "label bytes" for each dump so that the counts can be divided by the input size.
int Callgrind(const Options& o, const kit::Module& m) {
  if (!KF_HAVE_CALLGRIND) std::fprintf(stderr, "kfbench: built without valgrind/callgrind.h\n");
  for (const Class& c : kClasses) {
    if (!Selected(o, c)) continue;
    Image im = Generate(c, o.width ? o.width : 1024, o.height ? o.height : 1024, 1);
    std::vector<uint8_t> want = ModuleExpectation(im);
    std::vector<uint8_t> out(want.size()), copy(im.file.size());
    Sink sink;
    NetpbmWork nw;
    char label[64];
    // Module, at the command-line host's buffer and at the default, alone and with the
    // host copying every line; checked first.
    ModuleRun runs[4];
    ModuleRuns(o.kib, runs);
    for (const ModuleRun& run : runs) {
      bool ok = ModuleDecode(m, im, run, out.data(), out.size(), sink) && sink.lines == im.height &&
                (!run.keep || out == want);
      CALLGRIND_START_INSTRUMENTATION;
      ModuleDecode(m, im, run, out.data(), out.size(), sink);
      CALLGRIND_STOP_INSTRUMENTATION;
      std::snprintf(label, sizeof label, "%s/module-%s-%u", c.key, run.keep ? "copies" : "alone", run.kib);
      CALLGRIND_DUMP_STATS_AT(label);
      std::printf("%s %zu %s\n", label, im.file.size(), ok ? "ok" : "wrong");
    }
    for (int pk : IsPbm(c) ? std::vector<int>{0} : std::vector<int>{1, 2}) {
      bool ok = NetpbmDecode(im, pk, nw) && NetpbmWrong(im, pk, nw) == 0;
      CALLGRIND_START_INSTRUMENTATION;
      NetpbmDecode(im, pk, nw);
      CALLGRIND_STOP_INSTRUMENTATION;
      std::snprintf(label, sizeof label, "%s/netpbm-%d", c.key, pk);
      CALLGRIND_DUMP_STATS_AT(label);
      std::printf("%s %zu %s\n", label, im.file.size(), ok ? "ok" : "wrong");
    }
    NetpbmFree(nw);
    if (!IsPlain(c)) {
      int sx, sy, sc;
      uint8_t* stb = StbDecode(im, sx, sy, sc);
      const char* status = stb == nullptr ? "refuses" : StbWrong(im, stb, sx, sy, sc) == 0 ? "ok" : "wrong";
      stbi_image_free(stb);
      CALLGRIND_START_INSTRUMENTATION;
      stb = StbDecode(im, sx, sy, sc);
      stbi_image_free(stb);
      CALLGRIND_STOP_INSTRUMENTATION;
      std::snprintf(label, sizeof label, "%s/stb", c.key);
      CALLGRIND_DUMP_STATS_AT(label);
      std::printf("%s %zu %s\n", label, im.file.size(), status);
    }
    std::memcpy(copy.data(), im.file.data(), copy.size());
    CALLGRIND_START_INSTRUMENTATION;
    std::memcpy(copy.data(), im.file.data(), copy.size());
    CALLGRIND_STOP_INSTRUMENTATION;
    std::snprintf(label, sizeof label, "%s/memcpy", c.key);
    CALLGRIND_DUMP_STATS_AT(label);
    std::printf("%s %zu ok\n", label, im.file.size());
    std::fflush(stdout);
  }
  return 0;
}

int Write(const Options& o) {
  for (const Class& c : kClasses) {
    if (o.writeClass != c.key) continue;
    uint32_t width = o.width, height = o.height;
    if (width == 0 || height == 0) Dimensions(c, o.mb * 1e6, width, height);
    Image im = Generate(c, width, height, o.seed);
    FILE* f = std::fopen(o.writeFile.c_str(), "wb");
    if (f == nullptr || std::fwrite(im.file.data(), 1, im.file.size(), f) != im.file.size() ||
        std::fclose(f) != 0) {
      std::fprintf(stderr, "kfbench: cannot write %s\n", o.writeFile.c_str());
      return 1;
    }
    std::printf("%s %ux%u %zu bytes\n", o.writeFile.c_str(), width, height, im.file.size());
    return 0;
  }
  std::fprintf(stderr, "kfbench: no class %s\n", o.writeClass.c_str());
  return 2;
}

int Usage() {
  std::fprintf(stderr,
               "usage: kfbench [--mb N] [--runs N] [--kib N] [--only P1,P2,P3,P4,P5,P5-16,P6,P6-16]\n"
               "               [--module PATH] [--callgrind]\n"
               "       kfbench --sets [--mb N] [--runs N] [--kib N] [--only ...] [--module PATH] [--before PATH]\n"
               "       kfbench --write CLASS FILE [--mb N | --dims WxH] [--seed N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--callgrind") {
      o.callgrind = true;
    } else if (a == "--mb" && (v = value())) {
      o.mb = std::atof(v);
    } else if (a == "--runs" && (v = value())) {
      o.runs = std::max(1, std::atoi(v));
    } else if (a == "--kib" && (v = value())) {
      o.kib = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
    } else if (a == "--only" && (v = value())) {
      o.only = v;
    } else if (a == "--module" && (v = value())) {
      o.module = v;
    } else if (a == "--before" && (v = value())) {
      o.before = v;
    } else if (a == "--sets") {
      o.sets = true;
      if (o.module == KF_MODULE_PATH) o.module = KF_KERNEL_CONTROL_PATH;
    } else if (a == "--dims" && (v = value())) {
      if (std::sscanf(v, "%ux%u", &o.width, &o.height) != 2) return Usage();
    } else if (a == "--seed" && (v = value())) {
      o.seed = std::strtoull(v, nullptr, 10);
    } else if (a == "--write" && i + 2 < argc) {
      o.writeClass = argv[++i];
      o.writeFile = argv[++i];
    } else {
      return Usage();
    }
  }
  if (!o.writeClass.empty()) return Write(o);
  if (o.kib == 0) return Usage();

  // Every decoder writes into memory the process already owns: freed blocks stay in the
  // heap and are reused, so a decoder that allocates its output for each image (stb_image)
  // is timed on its decoding and not on the kernel's first touch of fresh pages, like the
  // whole-image buffers that this program keeps for the others.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, INT32_MAX);
  pm_init("kfbench", 0);
  unsetenv("KF_HOST_OPTION_112");
  const kit::Module& m = kit::LoadModule(o.module);
  if (o.callgrind) return Callgrind(o, m);
  if (o.sets) return Sets(o, m);

  std::printf("| input | size | memcpy | module alone, %u KiB buffer | module alone, 2 KiB | host copies every line, %u KiB | host copies, 2 KiB | libnetpbm (best path) | stb_image |\n",
              o.kib, o.kib);
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  std::fflush(stdout);
  for (const Class& c : kClasses) {
    if (!Selected(o, c)) continue;
    std::printf("%s\n", BenchClass(o, m, c).c_str());
    std::fflush(stdout);
  }
  return 0;
}
