#include "kfpbm/png_bands.h"

#include <isa-l/igzip_lib.h>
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

// The fast engine's ISA-L level (0 to 3) and the working memory it asks for.
constexpr uint32_t kFastLevel = 1;
constexpr size_t kFastLevelBuffer = ISAL_DEF_LVL1_DEFAULT;
// zlib's header for a stream of a 32 KiB window, deflate, marked "fastest".
constexpr uint8_t kFastZlibHeader[2] = {0x78, 0x01};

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

// The rows are made when the first row comes, not before: the filter can be set up for a
// picture whose rows are then refused.
void PngRowFilter::Prepare() {
  if (!best_.empty()) return;
  const size_t n = rowBytes_;
  if (filters_ == (1u << kNone)) {
    // Nothing to choose: one row, and no row above.
    best_.assign(n + 1, kNone);
    return;
  }
  best_.assign(n + 1, 0);
  trial_.assign(n + 1, 0);
  if (filters_ & ((1u << kUp) | (1u << kAverage) | (1u << kPaeth))) prev_.assign(n, 0);
}

void PngRowFilter::Restart(const uint8_t* above) {
  Prepare();
  if (prev_.empty()) return;
  if (above != nullptr) std::memcpy(prev_.data(), above, rowBytes_);
  else std::fill(prev_.begin(), prev_.end(), uint8_t{0});
}

const uint8_t* PngRowFilter::Next(const uint8_t* row) {
  const size_t n = rowBytes_, bpp = std::min(pixelBytes_, n);
  Prepare();
  if (filters_ == (1u << kNone)) {
    std::memcpy(best_.data() + 1, row, n);
    return best_.data();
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
void PngBandSettings::FitTo(const PngRowLayout& layout) {
  bandBytes = static_cast<size_t>(
      std::clamp<uint64_t>(bandBytes, 1, std::max<uint64_t>(1, layout.FilteredBytes())));
}

uint64_t PngBandSettings::RowsBlock(const PngRowLayout& layout) const {
  // The band's bytes and its dictionary are at most bandBytes + 32 KiB in a row, which
  // touch at most one row more than they fill; and the row above them.
  uint64_t filtered = layout.RowBytes() + 1;
  uint64_t rows = (bandBytes + kWindow + filtered - 1) / filtered + 2;
  return std::min<uint64_t>(rows, layout.height) * layout.RowBytes();
}

struct PngBandCompressor::Band {
  std::vector<uint8_t> in;  // the dictionary, then the band's own data
  size_t dictionary = 0, size = 0;
  bool first = false, last = false;
  // When the workers filter: where the band's own data starts and ends in the filtered
  // image, and its unfiltered rows, from row rawFirst on.
  uint64_t start = 0, end = 0;
  std::vector<uint8_t> raw;
  uint64_t rawFirst = 0;
  size_t rawRows = 0;
  std::vector<uint8_t> out;
  size_t outSize = 0;
  uint32_t adler = 1;  // of the band's own data
  bool done = false;
  std::string error;
};

// What a worker keeps from band to band: its deflate streams, made when first needed.
struct PngBandCompressor::Worker {
  z_stream* zlibRaw = nullptr;  // zlib's raw-deflate stream, reset for each band
  std::unique_ptr<isal_zstream> fast;
  std::vector<uint8_t> fastLevelBuffer;
  ~Worker() {
    if (zlibRaw != nullptr) {
      deflateEnd(zlibRaw);
      delete zlibRaw;
    }
  }
};

PngBandCompressor::PngBandCompressor(const PngRowLayout& layout, const PngBandSettings& settings,
                                     Output out)
    : layout_(layout), filter_(layout), settings_(settings), out_(std::move(out)) {
  settings_.FitTo(layout);
  // No more workers than bands.
  uint64_t bands = (layout.FilteredBytes() + settings_.bandBytes - 1) / settings_.bandBytes;
  settings_.threads = static_cast<unsigned>(
      std::clamp<uint64_t>(bands, 1, std::max(1u, settings_.threads)));
  maxBands_ = 2 * size_t{settings_.threads};
  if (settings_.filterOnWorkers && layout.RowBytes() > 0)
    bandRows_ = static_cast<size_t>(settings_.RowsBlock(layout) / layout.RowBytes());
  else
    settings_.filterOnWorkers = false;
  if (!settings_.filterOnWorkers) history_.reserve(kWindow);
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
  if (settings_.filterOnWorkers) {
    if (rowsIn_ == layout_.height)
      throw std::runtime_error("cannot compress the picture: more rows than its height");
    if (current_ == nullptr) {
      current_ = TakeBand();
      current_->start = 0;
      current_->end = std::min<uint64_t>(settings_.bandBytes, layout_.FilteredBytes());
      current_->dictionary = 0;
      current_->rawFirst = 0;
      current_->rawRows = 0;
    }
    std::memcpy(current_->raw.data() + current_->rawRows * layout_.RowBytes(), row,
                layout_.RowBytes());
    current_->rawRows++;
    rowsIn_++;
    // Every band that the rows so far complete is handed on, but the last, which Finish
    // hands on.
    const uint64_t filtered = filter_.filteredRowBytes();
    while (current_->end <= rowsIn_ * filtered && current_->end < layout_.FilteredBytes())
      NextRowBand();
    return;
  }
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

// Hands on the current band, whose rows have all come, and starts the next with the rows
// it shares with it: those of its dictionary and the row above them.
void PngBandCompressor::NextRowBand() {
  const uint64_t filtered = filter_.filteredRowBytes();
  Band* next = TakeBand();
  next->start = current_->end;
  next->end = std::min<uint64_t>(next->start + settings_.bandBytes, layout_.FilteredBytes());
  next->dictionary = static_cast<size_t>(std::min<uint64_t>(kWindow, next->start));
  uint64_t top = (next->start - next->dictionary) / filtered;  // the window's first row
  next->rawFirst = top > 0 ? top - 1 : 0;
  next->rawRows = static_cast<size_t>(rowsIn_ - next->rawFirst);
  const size_t rowBytes = static_cast<size_t>(layout_.RowBytes());
  std::memcpy(next->raw.data(),
              current_->raw.data() + (next->rawFirst - current_->rawFirst) * rowBytes,
              next->rawRows * rowBytes);
  current_->size = static_cast<size_t>(current_->end - current_->start);
  Submit(current_);
  current_ = next;
}

void PngBandCompressor::Finish() {
  if (finished_) return;
  if (current_ == nullptr) {
    current_ = TakeBand();  // an empty image still ends its stream
    current_->start = current_->end = 0;
    current_->dictionary = 0;
    current_->rawFirst = 0;
    current_->rawRows = 0;
  }
  if (settings_.filterOnWorkers) {
    // Rows short of the height end the stream where they end.
    uint64_t have = rowsIn_ * filter_.filteredRowBytes();
    current_->end = std::max(current_->start, std::min(current_->end, have));
    current_->size = static_cast<size_t>(current_->end - current_->start);
  }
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
  band->size = 0;
  band->first = sequence_++ == 0;
  band->last = false;
  band->done = false;
  band->error.clear();
  if (settings_.filterOnWorkers) {
    // The worker writes the dictionary and the band's data, filtered, into `in`.
    band->in.resize(kWindow + settings_.bandBytes);
    band->raw.resize(bandRows_ * static_cast<size_t>(layout_.RowBytes()));
    return band;
  }
  band->dictionary = history_.size();
  band->in.resize(band->dictionary + settings_.bandBytes);
  std::memcpy(band->in.data(), history_.data(), history_.size());
  return band;
}

void PngBandCompressor::Submit(Band* band) {
  if (!settings_.filterOnWorkers) {
    // What the next band may refer back to: the last 32 KiB of everything so far.
    const uint8_t* data = band->in.data() + band->dictionary;
    if (band->size >= kWindow) {
      history_.assign(data + band->size - kWindow, data + band->size);
    } else {
      size_t keep = std::min(history_.size(), kWindow - band->size);
      history_.erase(history_.begin(), history_.end() - static_cast<ptrdiff_t>(keep));
      history_.insert(history_.end(), data, data + band->size);
    }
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
    // The first band carries zlib's header; with zlib, a stream of one band also its
    // checksum. Any other stream ends with the checksum of the whole, after its last band.
    bool zlibEnded = band->first && settings_.engine == PngEngine::kZlib;
    if (band->last && !zlibEnded) {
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
  Worker worker;
  // The rows of this worker's bands, filtered here when the caller's thread does not.
  std::unique_ptr<PngRowFilter> filter;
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
      if (settings_.filterOnWorkers) {
        if (filter == nullptr) filter = std::make_unique<PngRowFilter>(layout_);
        FilterBand(*band, *filter);
      }
      if (settings_.engine == PngEngine::kFast) CompressFast(*band, worker);
      else Compress(*band, settings_.level, filter_.strategy(), worker);
    } catch (const std::bad_alloc&) {
      band->error = "out of memory";
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      band->done = true;
    }
    done_.notify_one();
  }
}

// Filters the band's rows into its dictionary and data: every row that meets them, after
// the row above the first, which is there only to be looked up at.
void PngBandCompressor::FilterBand(Band& band, PngRowFilter& filter) const {
  const uint64_t filtered = filter.filteredRowBytes();
  const size_t rowBytes = static_cast<size_t>(layout_.RowBytes());
  const uint64_t from = band.start - band.dictionary, to = band.end;
  const uint8_t* raw = band.raw.data();
  uint64_t y = band.rawFirst;
  size_t i = 0;
  if ((y + 1) * filtered <= from) {
    filter.Restart(raw);
    ++y;
    ++i;
  } else {
    filter.Restart(nullptr);  // the top of the image
  }
  for (; i < band.rawRows && y * filtered < to; ++i, ++y) {
    const uint8_t* row = filter.Next(raw + i * rowBytes);
    uint64_t rowStart = y * filtered;
    uint64_t a = std::max(rowStart, from), b = std::min(rowStart + filtered, to);
    if (a < b)
      std::memcpy(band.in.data() + (a - from), row + (a - rowStart), static_cast<size_t>(b - a));
  }
}

// Deflates one band: the first as the start of a zlib stream (zlib writes its header), the
// others as raw deflate data that goes on from it. Every band but the last ends with a sync
// flush, which ends on a byte boundary; the last ends the deflate data.
void PngBandCompressor::Compress(Band& band, int level, int strategy, Worker& worker) {
  z_stream local{};
  z_stream* s = &local;
  int rc = Z_OK;
  if (band.first) {
    rc = deflateInit2(s, level, Z_DEFLATED, 15, 8, strategy);
  } else {
    if (worker.zlibRaw == nullptr) {
      auto* fresh = new z_stream{};
      rc = deflateInit2(fresh, level, Z_DEFLATED, -15, 8, strategy);
      if (rc != Z_OK) {
        delete fresh;
        band.error = ZlibText(rc);
        return;
      }
      worker.zlibRaw = fresh;
    } else {
      rc = deflateReset(worker.zlibRaw);
    }
    s = worker.zlibRaw;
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

// Deflates one band with ISA-L, always as raw deflate data: the first band is preceded by
// zlib's header, written here, and the stream's checksum is written after the last band
// (WriteReady). As with zlib, every band but the last ends with a sync flush.
void PngBandCompressor::CompressFast(Band& band, Worker& worker) {
  if (worker.fast == nullptr) {
    worker.fast = std::make_unique<isal_zstream>();
    worker.fastLevelBuffer.resize(kFastLevelBuffer);
  }
  isal_zstream* s = worker.fast.get();
  isal_deflate_init(s);
  s->level = kFastLevel;
  s->level_buf = worker.fastLevelBuffer.data();
  s->level_buf_size = static_cast<uint32_t>(worker.fastLevelBuffer.size());
  s->gzip_flag = IGZIP_DEFLATE;
  s->flush = band.last ? NO_FLUSH : SYNC_FLUSH;
  s->end_of_stream = band.last ? 1 : 0;
  int rc = COMP_OK;
  if (band.dictionary > 0)
    rc = isal_deflate_set_dict(s, band.in.data(), static_cast<uint32_t>(band.dictionary));
  if (rc != COMP_OK) {
    band.error = "ISA-L error " + std::to_string(rc);
    return;
  }
  uint8_t* data = band.in.data() + band.dictionary;
  band.adler = isal_adler32(1, data, band.size);
  // Room for data that does not compress, and the blocks' headers; more if need be.
  size_t need = band.size + band.size / 16 + 1024;
  if (band.out.size() < need) band.out.resize(need);
  size_t produced = 0;
  if (band.first) {
    std::memcpy(band.out.data(), kFastZlibHeader, sizeof kFastZlibHeader);
    produced = sizeof kFastZlibHeader;
  }
  s->next_in = data;
  s->avail_in = static_cast<uint32_t>(band.size);
  for (;;) {
    s->next_out = band.out.data() + produced;
    s->avail_out = static_cast<uint32_t>(band.out.size() - produced);
    rc = isal_deflate(s);
    produced = band.out.size() - s->avail_out;
    if (rc != COMP_OK) break;
    bool complete = s->avail_in == 0 && s->avail_out != 0 &&
                    (!band.last || s->internal_state.state == ZSTATE_END);
    if (complete) {
      band.outSize = produced;
      return;
    }
    band.out.resize(band.out.size() * 2);
  }
  band.error = "ISA-L error " + std::to_string(rc);
}

}  // namespace kfpbm
