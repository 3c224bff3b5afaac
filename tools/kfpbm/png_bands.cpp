#include "kfpbm/png_bands.h"

#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace kfpbm {
namespace {

constexpr size_t kWindow = 32 * 1024;  // what deflate can refer back to

enum : unsigned { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

// A filtered byte's cost: its absolute value read as a signed byte.
inline uint32_t Cost(uint8_t v) { return v < 128 ? v : 256u - v; }

// The sum of the costs of n filtered bytes. With SSE2 (every x86-64), 16 bytes at a time:
// with its top bit flipped a byte's cost is its distance from 128, which psadbw sums.
// The bytes past the last multiple of 16 take the plain loop.
uint64_t SumOfCosts(const uint8_t* p, size_t n) {
  uint64_t sum = 0;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  __m128i acc = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), flip);
    acc = _mm_add_epi64(acc, _mm_sad_epu8(v, flip));
  }
  sum = static_cast<uint64_t>(_mm_cvtsi128_si64(acc)) +
        static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
#endif
  for (; i < n; ++i) sum += Cost(p[i]);
  return sum;
}

// Each filter writes its row into `out` (a loop the compiler vectorises), then sums it.
template <typename Byte>
uint64_t Filter(size_t n, uint8_t* __restrict out, Byte byte) {
  for (size_t i = 0; i < n; ++i) out[i] = byte(i);
  return SumOfCosts(out, n);
}

// Paeth's predictor of a byte from its left (a), upper (b) and upper-left (c) neighbours.
// Every value fits 16 bits, which lets the compiler work on eight bytes at once.
inline uint8_t Paeth(uint8_t left, uint8_t upper, uint8_t corner) {
  int16_t a = left, b = upper, c = corner;
  int16_t p = static_cast<int16_t>(b - c);
  int16_t q = static_cast<int16_t>(a - c);
  int16_t r = static_cast<int16_t>(p + q);
  int16_t pa = p < 0 ? static_cast<int16_t>(-p) : p;
  int16_t pb = q < 0 ? static_cast<int16_t>(-q) : q;
  int16_t pc = r < 0 ? static_cast<int16_t>(-r) : r;
  int16_t pred = (pa <= pb && pa <= pc) ? a : (pb <= pc) ? b : c;
  return static_cast<uint8_t>(pred);
}

std::string ZlibText(int code) {
  return code == Z_MEM_ERROR ? "out of memory" : "zlib error " + std::to_string(code);
}

}  // namespace

uint64_t PngRowLayout::RowBytes() const {
  return (uint64_t{width} * static_cast<unsigned>(channels) * static_cast<unsigned>(bitDepth) +
          7) / 8;
}

uint64_t PngRowLayout::FilteredBytes() const { return (1 + RowBytes()) * height; }

// ------------------------------------------------------------------ filtering
PngRowFilter::PngRowFilter(const PngRowLayout& layout)
    : rowBytes_(layout.RowBytes()),
      pixelBytes_((static_cast<size_t>(layout.channels) * layout.bitDepth + 7) / 8) {
  // As libpng's writer sets its filters up (png_write_IHDR, png_write_start_row).
  unsigned filters = layout.bitDepth < 8 ? 1u << kNone : 0x1Fu;
  if (layout.height == 1) filters &= ~((1u << kUp) | (1u << kAverage) | (1u << kPaeth));
  if (layout.width == 1)
    filters &= ~((1u << kSub) | (1u << kAverage) | (1u << kPaeth));
  if (filters == 0) filters = 1u << kNone;
  filters_ = filters;
  strategy_ = filters == (1u << kNone) ? Z_DEFAULT_STRATEGY : Z_FILTERED;
}

const uint8_t* PngRowFilter::Next(const uint8_t* row) {
  const size_t n = rowBytes_, bpp = std::min(pixelBytes_, n);
  if (filters_ == (1u << kNone)) {
    // Nothing to choose: one row, made when the first row has come, and no row above.
    if (best_.empty()) best_.assign(n + 1, kNone);
    std::memcpy(best_.data() + 1, row, n);
    return best_.data();
  }
  if (best_.empty()) {
    best_.assign(n + 1, 0);
    trial_.assign(n + 1, 0);
    if (filters_ & ((1u << kUp) | (1u << kAverage) | (1u << kPaeth))) prev_.assign(n, 0);
  }
  const uint8_t* __restrict r = row;
  const uint8_t* __restrict up = prev_.data();
  // Each filter is written into the trial row; a filter with a smaller sum than the best
  // so far swaps rows with it, and a later filter wins only with a smaller sum, so the
  // choice is libpng's. Every filter is taken to the end of the row (libpng stops a loser
  // early, to the same effect).
  uint64_t least = UINT64_MAX;
  auto consider = [&](unsigned type, uint64_t sum) {
    if (sum < least) {
      least = sum;
      trial_[0] = static_cast<uint8_t>(type);
      best_.swap(trial_);
    }
  };
  if (filters_ & (1u << kNone)) {
    uint8_t* __restrict o = trial_.data() + 1;
    consider(kNone, Filter(n, o, [&](size_t i) { return r[i]; }));
  }
  if (filters_ & (1u << kSub)) {
    uint8_t* __restrict o = trial_.data() + 1;
    uint64_t sum = Filter(bpp, o, [&](size_t i) { return r[i]; });
    sum += Filter(n - bpp, o + bpp,
                  [&](size_t i) { return static_cast<uint8_t>(r[bpp + i] - r[i]); });
    consider(kSub, sum);
  }
  if (filters_ & (1u << kUp)) {
    uint8_t* __restrict o = trial_.data() + 1;
    consider(kUp, Filter(n, o, [&](size_t i) { return static_cast<uint8_t>(r[i] - up[i]); }));
  }
  if (filters_ & (1u << kAverage)) {
    uint8_t* __restrict o = trial_.data() + 1;
    uint64_t sum =
        Filter(bpp, o, [&](size_t i) { return static_cast<uint8_t>(r[i] - (up[i] >> 1)); });
    sum += Filter(n - bpp, o + bpp, [&](size_t i) {
      return static_cast<uint8_t>(r[bpp + i] - ((up[bpp + i] + r[i]) >> 1));
    });
    consider(kAverage, sum);
  }
  if (filters_ & (1u << kPaeth)) {
    uint8_t* __restrict o = trial_.data() + 1;
    uint64_t sum = Filter(bpp, o, [&](size_t i) { return static_cast<uint8_t>(r[i] - up[i]); });
    sum += Filter(n - bpp, o + bpp, [&](size_t i) {
      return static_cast<uint8_t>(r[bpp + i] - Paeth(r[i], up[bpp + i], up[i]));
    });
    consider(kPaeth, sum);
  }
  // Only Up, Average and Paeth look at the row above.
  if (!prev_.empty()) std::memcpy(prev_.data(), r, n);
  return best_.data();
}

// ------------------------------------------------------------------ bands
struct PngBandCompressor::Band {
  std::vector<uint8_t> in;  // the dictionary, then the band's own data
  size_t dictionary = 0, size = 0;
  bool first = false, last = false;
  std::vector<uint8_t> out;
  size_t outSize = 0;
  uint32_t adler = 1;  // of the band's own data
  bool done = false;
  std::string error;
};

PngBandCompressor::PngBandCompressor(const PngRowLayout& layout, const PngBandSettings& settings,
                                     Output out)
    : filter_(layout), settings_(settings), out_(std::move(out)) {
  settings_.bandBytes = std::max<size_t>(1, settings_.bandBytes);
  // No more workers than bands.
  uint64_t bands = (layout.FilteredBytes() + settings_.bandBytes - 1) / settings_.bandBytes;
  settings_.threads = static_cast<unsigned>(
      std::clamp<uint64_t>(bands, 1, std::max(1u, settings_.threads)));
  maxBands_ = 2 * size_t{settings_.threads};
  history_.reserve(kWindow);
  workers_.reserve(settings_.threads);
  try {
    for (unsigned t = 0; t < settings_.threads; ++t) workers_.emplace_back([this] { Work(); });
  } catch (...) {
    // Threads the system would not start (no memory for a stack, the process limit) are
    // done without, as long as one runs.
    if (!workers_.empty()) {
      refused_ = settings_.threads - static_cast<unsigned>(workers_.size());
      settings_.threads = static_cast<unsigned>(workers_.size());
      maxBands_ = 2 * size_t{settings_.threads};
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    work_.notify_all();
    for (std::thread& w : workers_) w.join();
    throw;
  }
}

PngBandCompressor::~PngBandCompressor() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  for (std::thread& w : workers_) w.join();
}

void PngBandCompressor::Row(const uint8_t* row) {
  const uint8_t* bytes = filter_.Next(row);
  size_t n = static_cast<size_t>(filter_.filteredRowBytes());
  while (n > 0) {
    // A full band is handed on only once more data follows, so that the last band is
    // always the one Finish hands on.
    if (current_ != nullptr && current_->size == settings_.bandBytes) {
      Submit(current_);
      current_ = nullptr;
    }
    if (current_ == nullptr) current_ = TakeBand();
    size_t take = std::min(n, settings_.bandBytes - current_->size);
    std::memcpy(current_->in.data() + current_->dictionary + current_->size, bytes, take);
    current_->size += take;
    bytes += take;
    n -= take;
  }
}

void PngBandCompressor::Finish() {
  if (finished_) return;
  if (current_ == nullptr) current_ = TakeBand();  // an empty image still ends its stream
  current_->last = true;
  Submit(current_);
  current_ = nullptr;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ordered_.empty()) break;
    }
    WriteReady(true);
  }
  finished_ = true;
}

PngBandCompressor::Band* PngBandCompressor::TakeBand() {
  Band* band = nullptr;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        band = free_.back();
        free_.pop_back();
      } else if (bands_.size() < maxBands_) {
        bands_.push_back(std::make_unique<Band>());
        band = bands_.back().get();
      }
    }
    if (band != nullptr) break;
    WriteReady(true);  // every band is in flight: wait for the oldest and write it
  }
  band->dictionary = history_.size();
  band->size = 0;
  band->first = sequence_++ == 0;
  band->last = false;
  band->done = false;
  band->error.clear();
  band->in.resize(band->dictionary + settings_.bandBytes);
  std::memcpy(band->in.data(), history_.data(), history_.size());
  return band;
}

void PngBandCompressor::Submit(Band* band) {
  // What the next band may refer back to: the last 32 KiB of everything so far.
  const uint8_t* data = band->in.data() + band->dictionary;
  if (band->size >= kWindow) {
    history_.assign(data + band->size - kWindow, data + band->size);
  } else {
    size_t keep = std::min(history_.size(), kWindow - band->size);
    history_.erase(history_.begin(), history_.end() - static_cast<ptrdiff_t>(keep));
    history_.insert(history_.end(), data, data + band->size);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_.push_back(band);
    ordered_.push_back(band);
  }
  work_.notify_one();
  WriteReady(false);
}

// Writes the bands at the head of the stream that are done; with `waitForOne`, waits for
// the oldest if it is not.
void PngBandCompressor::WriteReady(bool waitForOne) {
  for (;;) {
    Band* band = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (ordered_.empty()) return;
      if (!ordered_.front()->done) {
        if (!waitForOne) return;
        done_.wait(lock, [&] { return ordered_.front()->done; });
      }
      band = ordered_.front();
      ordered_.pop_front();
    }
    waitForOne = false;
    if (!band->error.empty())
      throw std::runtime_error("cannot compress the picture: " + band->error);
    adler_ = static_cast<uint32_t>(adler32_combine(adler_, band->adler, static_cast<z_off_t>(band->size)));
    // The first band carries zlib's header; a stream of one band also its checksum. Any
    // longer stream ends with the checksum of the whole, after its last band.
    if (band->last && !band->first) {
      if (band->out.size() < band->outSize + 4) band->out.resize(band->outSize + 4);
      for (int shift = 24; shift >= 0; shift -= 8)
        band->out[band->outSize++] = static_cast<uint8_t>(adler_ >> shift);
    }
    if (band->outSize > 0) out_(band->out.data(), band->outSize);
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(band);
  }
}

void PngBandCompressor::Work() {
  void* raw = nullptr;  // this worker's raw-deflate stream, reset for each band
  for (;;) {
    Band* band = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_.wait(lock, [&] { return stop_ || !queued_.empty(); });
      if (stop_) break;
      band = queued_.front();
      queued_.pop_front();
    }
    try {
      Compress(*band, settings_.level, filter_.strategy(), raw);
    } catch (const std::bad_alloc&) {
      band->error = "out of memory";
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      band->done = true;
    }
    done_.notify_one();
  }
  if (raw != nullptr) {
    deflateEnd(static_cast<z_stream*>(raw));
    delete static_cast<z_stream*>(raw);
  }
}

// Deflates one band: the first as the start of a zlib stream (zlib writes its header), the
// others as raw deflate data that goes on from it. Every band but the last ends with a sync
// flush, which ends on a byte boundary; the last ends the deflate data.
void PngBandCompressor::Compress(Band& band, int level, int strategy, void*& rawStream) {
  z_stream local{};
  z_stream* s = &local;
  int rc = Z_OK;
  if (band.first) {
    rc = deflateInit2(s, level, Z_DEFLATED, 15, 8, strategy);
  } else {
    if (rawStream == nullptr) {
      auto* fresh = new z_stream{};
      rc = deflateInit2(fresh, level, Z_DEFLATED, -15, 8, strategy);
      if (rc != Z_OK) {
        delete fresh;
        band.error = ZlibText(rc);
        return;
      }
      rawStream = fresh;
    } else {
      rc = deflateReset(static_cast<z_stream*>(rawStream));
    }
    s = static_cast<z_stream*>(rawStream);
  }
  if (rc == Z_OK && band.dictionary > 0)
    rc = deflateSetDictionary(s, band.in.data(), static_cast<uInt>(band.dictionary));
  if (rc != Z_OK) {
    band.error = ZlibText(rc);
    if (band.first) deflateEnd(s);
    return;
  }
  const uint8_t* data = band.in.data() + band.dictionary;
  band.adler = static_cast<uint32_t>(adler32(1, data, static_cast<uInt>(band.size)));
  // Room for the worst case; a sync flush can need a few bytes beyond the bound.
  size_t need = deflateBound(s, static_cast<uLong>(band.size)) + 16;
  if (band.out.size() < need) band.out.resize(need);
  s->next_in = const_cast<Bytef*>(data);
  s->avail_in = static_cast<uInt>(band.size);
  s->next_out = band.out.data();
  s->avail_out = static_cast<uInt>(band.out.size());
  int flush = band.last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    rc = deflate(s, flush);
    if (rc == Z_STREAM_ERROR) break;
    size_t produced = band.out.size() - s->avail_out;
    bool complete = band.last ? rc == Z_STREAM_END : (s->avail_in == 0 && s->avail_out != 0);
    if (complete) {
      band.outSize = produced;
      rc = Z_OK;
      break;
    }
    band.out.resize(band.out.size() * 2);
    s->next_out = band.out.data() + produced;
    s->avail_out = static_cast<uInt>(band.out.size() - produced);
  }
  if (rc != Z_OK) band.error = ZlibText(rc);
  if (band.first) deflateEnd(s);
}

}  // namespace kfpbm
