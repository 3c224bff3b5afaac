// PNG image data compressed on several threads as one zlib stream.
//
// Rows are filtered as libpng filters them (same filter set, same choice of filter per row,
// same zlib strategy), so a picture keeps the size libpng would give it. The filtered bytes
// are cut into bands; each band is deflated on a worker thread, primed with the 32 KiB that
// precede it as its dictionary and ended with a sync flush (the last one with the end of
// the stream), so that the bands, written one after the other, are one valid zlib stream.
// Its Adler-32 is combined from those of the bands. The deflate engine is zlib, or ISA-L's
// (the fast engine: many times the speed, a slightly larger stream). The workers filter
// the rows of their own bands as well: each band carries the unfiltered rows that its
// bytes and its dictionary come from, and the row above them, and a filtered row depends
// on nothing else, so the stream is the same as when the caller's thread filters. The stream leaves in order on the
// caller's thread, band by band, as soon as the bands are ready; at most twice as many bands
// as threads are held at once, so memory does not depend on the image's height.
#ifndef KFPBM_PNG_BANDS_H
#define KFPBM_PNG_BANDS_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kfpbm {

// The shape of the PNG rows: gray (1 channel) or RGB (3), 1, 2, 4 or 8 bits a sample.
struct PngRowLayout {
  uint32_t width = 0, height = 0;
  int bitDepth = 8;
  int channels = 1;
  uint64_t RowBytes() const;       // bytes of one unfiltered row
  uint64_t FilteredBytes() const;  // the whole image filtered: (1 + RowBytes()) * height
};

// libpng's write filtering. For depths of 8 bits it tries every filter (None, Sub, Up,
// Average, Paeth) and keeps the one whose bytes, read as signed, have the smallest sum of
// absolute values, the earlier on a tie; Up, Average and Paeth are not tried for an image of
// one row, Sub, Average and Paeth not for one of one pixel a row. Rows below 8 bits are not
// filtered. It holds the row chosen, the row being tried and the row above; a row whose
// filter is fixed, one row alone.
class PngRowFilter {
 public:
  explicit PngRowFilter(const PngRowLayout& layout);
  // Filters the next row of the image (RowBytes() bytes): the filter type followed by the
  // filtered row, 1 + RowBytes() bytes, valid until the next call.
  const uint8_t* Next(const uint8_t* row);
  // Starts again below `above` (RowBytes() bytes), or at the top of the image if it is null:
  // the next row is filtered as if `above` had just been.
  void Restart(const uint8_t* above);
  size_t filteredRowBytes() const { return rowBytes_ + 1; }
  // The zlib strategy libpng uses with this filtering.
  int strategy() const { return strategy_; }

 private:
  void Prepare();
  size_t rowBytes_, pixelBytes_;
  unsigned filters_;  // bit 1 << type for each filter type tried
  int strategy_;
  // The row chosen so far and the row being tried, each the filter type and then the
  // filtered bytes, and the row above; a row whose filter is fixed needs the first alone.
  std::vector<uint8_t> best_, trial_, prev_;
};

// zlib at the level asked for, or ISA-L at one level of its own.
enum class PngEngine { kZlib, kFast };

struct PngBandSettings {
  unsigned threads = 2;             // worker threads, at least 1
  size_t bandBytes = 256 * 1024;    // filtered bytes in a band (the last may be shorter)
  int level = 6;                    // zlib level 0..9 (the zlib engine)
  PngEngine engine = PngEngine::kZlib;
  // Whether the workers filter the rows; else the caller's thread does, and a band holds
  // filtered bytes alone (less memory when rows are much longer than a band).
  bool filterOnWorkers = true;
  // No band longer than the whole picture's filtered bytes.
  void FitTo(const PngRowLayout& layout);
  // The largest block of filtered bytes the compressor makes: a band with the 32 KiB it is
  // primed with (its deflated bytes take about as much).
  size_t LargestBlock() const { return bandBytes + 32 * 1024; }
  // With filterOnWorkers, the block of unfiltered rows each band holds: the rows its bytes
  // and its dictionary come from, and the row above them.
  uint64_t RowsBlock(const PngRowLayout& layout) const;
};

class PngBandCompressor {
 public:
  // `out` receives the zlib stream in order, in pieces, always on the thread that calls
  // Row and Finish; it may throw, and the exception then leaves Row or Finish. When the
  // system will not start every thread asked for, the compressor works on those it
  // started (threads() says how many); when it starts none, the constructor throws.
  using Output = std::function<void(const uint8_t* bytes, size_t n)>;
  PngBandCompressor(const PngRowLayout& layout, const PngBandSettings& settings, Output out);
  // Stops the workers; what is not written by then is dropped.
  ~PngBandCompressor();
  PngBandCompressor(const PngBandCompressor&) = delete;
  PngBandCompressor& operator=(const PngBandCompressor&) = delete;

  // Takes the next row (RowBytes() bytes). Throws std::runtime_error if compression failed
  // (or, when the workers filter, past the picture's height).
  void Row(const uint8_t* row);
  // Ends the stream after the last row and writes all of it.
  void Finish();

  // Bands held at once, at most: the bound on memory.
  size_t bandsInFlight() const { return maxBands_; }
  // Worker threads compressing, and how many more were asked for that the system would
  // not start.
  unsigned threads() const { return settings_.threads; }
  unsigned threadsRefused() const { return refused_; }

 private:
  struct Band;
  struct Worker;
  Band* TakeBand();
  void NextRowBand();
  void Submit(Band* band);
  void WriteReady(bool waitForOne);
  void Work();
  void FilterBand(Band& band, PngRowFilter& filter) const;
  static void Compress(Band& band, int level, int strategy, Worker& worker);
  static void CompressFast(Band& band, Worker& worker);

  PngRowLayout layout_;
  PngRowFilter filter_;  // the caller's, when the workers do not filter
  PngBandSettings settings_;
  Output out_;
  size_t maxBands_;
  unsigned refused_ = 0;

  std::vector<uint8_t> history_;  // the last 32 KiB of filtered data handed to bands
  Band* current_ = nullptr;       // being filled on the caller's thread
  uint64_t rowsIn_ = 0;           // rows taken so far
  size_t bandRows_ = 0;           // with filterOnWorkers: rows a band can hold
  uint64_t sequence_ = 0;         // bands handed out so far
  uint32_t adler_ = 1;            // of every band written so far
  bool finished_ = false;

  std::mutex mutex_;
  std::condition_variable work_, done_;
  bool stop_ = false;
  std::vector<std::unique_ptr<Band>> bands_;  // every band ever made; reused
  std::vector<Band*> free_;
  std::deque<Band*> queued_;   // for the workers, oldest first
  std::deque<Band*> ordered_;  // handed out and not yet written, in stream order
  std::vector<std::thread> workers_;
};

}  // namespace kfpbm

#endif
