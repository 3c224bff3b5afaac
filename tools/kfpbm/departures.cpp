#include "kfpbm/departures.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "kfpbm/departures_bulk.h"
#include "kfpbm/input.h"
#include "kfpbm/names.h"

namespace kfpbm {
namespace {

// The kinds of departure, one bit each in HeaderCheck::found.
enum Kind : uint32_t {
  kBeforeMagic,      // leading-whitespace
  kLowerCaseP,       // lower-case-p
  kMagicForm,        // magic-token
  kHashInNumber,     // hash-after-digit
  kVtFfInNumber,     // vt-ff-token-bytes
  kNonDigit,         // non-digit-folded
  kWraps,            // number-wraps
  kMaxvalZero,       // maxval-zero
  kMaxvalAbove,      // maxval-above-65535
  kSampleAbove,      // sample-above-maxval
  kP1Character,      // p1-other-characters
  kOneCharacter,     // p2-single-character
  kEndsWithData,     // plain-end-of-data
};

struct Found {
  uint32_t kinds = 0;
  std::vector<std::string>* warnings;
  bool Has(Kind kind) const { return (kinds >> kind & 1) != 0; }
  // The first of each kind is said; later ones of the same kind are not.
  void Add(Kind kind, std::string text) {
    if (Has(kind)) return;
    kinds |= 1u << kind;
    warnings->push_back(std::move(text));
  }
};

// Bytes from an offset of the input, a chunk at a time, up to a limit.
class Chunks {
 public:
  // The byte after every chunk: neither a digit nor a separator.
  static constexpr uint8_t kStop = 0xFF;
  // Bytes before every chunk that can be read (bulk::CleanPlain looks back that far).
  static constexpr size_t kBefore = 16;
  Chunks(const Input& in, uint64_t from, uint64_t to, size_t size = 1 << 16)
      : in_(in), next_(from), to_(to), buffer_(std::make_unique_for_overwrite<uint8_t[]>(kBefore + size + 1)),
        size_(size) {
    // Not zeroed: only what is read is looked at, and the bytes before, which are looked at
    // but never count, are given a value.
    std::memset(buffer_.get(), ' ', kBefore);
  }
  // The next chunk in [p, e), starting at `offset`; false at the limit or the end of the data.
  bool More(const uint8_t*& p, const uint8_t*& e, uint64_t& offset) {
    if (next_ >= to_) return false;
    size_t want = static_cast<size_t>(std::min<uint64_t>(size_, to_ - next_));
    uint8_t* data = buffer_.get() + kBefore;
    int64_t got = in_.PeekAt(next_, data, want);
    if (got <= 0) return false;
    data[got] = kStop;
    p = data;
    e = p + got;
    offset = next_;
    next_ += static_cast<uint64_t>(got);
    return true;
  }
  // The next chunk starts at `offset` (at or before where the last one ended).
  void RestartAt(uint64_t offset) { next_ = offset; }

 private:
  const Input& in_;
  uint64_t next_, to_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t size_;
};

// One byte at a time over Chunks, for the header.
class ByteReader {
 public:
  ByteReader(const Input& in, uint64_t from, size_t chunk = 4096)
      : chunks_(in, from, UINT64_MAX, chunk), offset_(from) {}
  int Next() {
    if (p_ == e_) {
      uint64_t at;
      if (!chunks_.More(p_, e_, at)) return -1;
    }
    ++offset_;
    return *p_++;
  }
  uint64_t offset() const { return offset_; }  // of the next byte

 private:
  Chunks chunks_;
  const uint8_t* p_ = nullptr;
  const uint8_t* e_ = nullptr;
  uint64_t offset_;
};

bool IsSeparator(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A number as the module's token rule reads it: every byte counts as byte - '0', modulo
// 2^32. Beside that value, what a strict reader would make of it.
struct Token {
  std::string text;       // as written, at most 24 bytes kept
  uint32_t folded = 0;    // the module's value
  uint64_t value = 0;     // the decimal value, capped at 2^40, when digits only
  bool hash = false, vtff = false, other = false;
  bool digitsOnly() const { return !hash && !vtff && !other; }
};

constexpr uint64_t kCap = uint64_t{1} << 40;

void AddByte(Token& t, int c) {
  t.folded = t.folded * 10 + static_cast<uint32_t>(c - 0x30);
  if (t.text.size() < 24) t.text.push_back(static_cast<char>(c));
  if (c >= '0' && c <= '9') {
    t.value = std::min(kCap, t.value * 10 + static_cast<uint64_t>(c - '0'));
  } else if (c == '#') {
    t.hash = true;
  } else if (c == '\v' || c == '\f') {
    t.vtff = true;
  } else {
    t.other = true;
  }
}

// Skips separators and comments; the first byte after them, or -1. `skipped` and
// `comment` say what came before it.
int SkipSpace(ByteReader& in, bool* skipped, bool* comment) {
  for (;;) {
    int c = in.Next();
    if (IsSeparator(c)) {
      *skipped = true;
      continue;
    }
    if (c == '#') {
      *skipped = *comment = true;
      do c = in.Next();
      while (c != -1 && c != '\n' && c != '\r');
      if (c == -1) return -1;
      continue;
    }
    return c;
  }
}

// One header token; false when the data ended before the separator that ends it.
bool ReadToken(ByteReader& in, Token& t, bool* skipped, bool* comment) {
  int c = SkipSpace(in, skipped, comment);
  if (c == -1) return false;
  for (; c != -1 && !IsSeparator(c); c = in.Next()) AddByte(t, c);
  return c != -1;
}

// Built by appending: g++ 12 at -O3 sees a false overlap (-Wrestrict) in "..." + string.
std::string Quoted(const std::string& text) {
  std::string quoted(1, '"');
  quoted += ShownName(text);
  quoted += '"';
  return quoted;
}

// The departures a number holds; `what` names it ("its width", "the sample"), `where` says
// where it stands (" in line 2"), if anywhere.
void NoteNumber(Found& found, const std::string& what, const Token& t, const std::string& where = "") {
  if (t.hash) {
    found.Add(kHashInNumber,
              fmt::format("{} {}{} has a '#' after a digit, where a strict reader starts a comment; "
                          "the filter reads it as part of the number, as {}",
                          what, Quoted(t.text), where, t.folded));
  } else if (t.vtff) {
    found.Add(kVtFfInNumber,
              fmt::format("{} {}{} holds a vertical tab or form feed, which the filter reads as "
                          "part of the number ({}), not as whitespace",
                          what, Quoted(t.text), where, t.folded));
  } else if (t.other) {
    found.Add(kNonDigit, fmt::format("{} {}{} holds a byte that is not a digit; the filter reads "
                                     "it as {}", what, Quoted(t.text), where, t.folded));
  } else if (t.value >= uint64_t{1} << 32) {
    found.Add(kWraps, fmt::format("{} {}{} is 2^32 or more; the filter reads it modulo 2^32, as {}",
                                  what, t.text, where, t.folded));
  }
}

}  // namespace

HeaderCheck CheckHeader(const Input& input, uint64_t start) {
  HeaderCheck h;
  Found found{0, &h.warnings};
  ByteReader in(input, start);
  bool skipped = false, comment = false;
  int letter = SkipSpace(in, &skipped, &comment);
  if ((letter & ~0x20) != 'P') return h;
  if (start == 0 && skipped)
    found.Add(kBeforeMagic, fmt::format("it does not begin with its magic number: {} comes before "
                                        "the P", comment ? "a comment" : "whitespace"));
  else if (comment)
    found.Add(kBeforeMagic, "a comment comes before its magic number");
  Token magic;
  bool gap = false, gapComment = false;
  if (!ReadToken(in, magic, &gap, &gapComment)) return h;
  int type = static_cast<int16_t>(magic.folded & 0xFFFF);
  if (type < 1 || type > 6) return h;
  if (letter == 'p')
    found.Add(kLowerCaseP, fmt::format("its magic number \"p{}\" has a lower-case p",
                                       ShownName(magic.text)));
  if (gap)
    found.Add(kMagicForm, "its magic number has whitespace or a comment between the P and the "
                          "digit");
  else if (magic.text.size() != 1)
    found.Add(kMagicForm, fmt::format("its magic number \"P{}\" is not P and one digit; the filter "
                                      "reads it as P{}", ShownName(magic.text), type));
  bool bilevel = type == 1 || type == 4;
  static const char* const kFields[] = {"its width", "its height", "its maximum value"};
  uint32_t values[3] = {0, 0, 1};
  for (int field = 0; field < (bilevel ? 2 : 3); ++field) {
    Token t;
    bool ended = ReadToken(in, t, &skipped, &comment);
    NoteNumber(found, kFields[field], t);
    values[field] = t.folded;
    if (!ended) return h;
  }
  h.type = type;
  h.width = values[0];
  h.height = values[1];
  h.maxval = values[2];
  h.rasterStart = in.offset();
  if (!bilevel && h.maxval == 0) found.Add(kMaxvalZero, "its maximum value is 0, so every pixel is black");
  if (!bilevel && h.maxval > 65535)
    found.Add(kMaxvalAbove, fmt::format("its maximum value {} is above 65535, the largest Netpbm "
                                        "allows; the filter does not read such samples as they "
                                        "are, so the picture will not be the file's", h.maxval));
  h.found = found.kinds;
  return h;
}

namespace {

// The raster scan of one image.
class RasterScan {
 public:
  RasterScan(const Input& input, const HeaderCheck& h, uint64_t end, bool nothingAfter,
             RasterCheck& out, bulk::Paths paths)
      : input_(input), h_(h), end_(end), nothingAfter_(nothingAfter), found_{h.found, &out.warnings},
        paths_(paths) {
    channels_ = h.type == 3 || h.type == 6 ? 3 : 1;
    perLine_ = uint64_t{h.width} * channels_;
    total_ = perLine_ * h.height;
  }
  void Plain();
  void SingleCharacters();
  uint64_t Judge(uint64_t at);
  bool OnlyBits();
  void Raw(const RasterWatch* watch);
  bool Has(Kind kind) const { return found_.Has(kind); }

 private:
  uint64_t LineOf(uint64_t sample) const { return perLine_ == 0 ? 1 : sample / perLine_ + 1; }
  std::string TextAt(uint64_t offset, size_t n) const {
    std::string text(std::min<size_t>(n, 24), '\0');
    int64_t got = input_.PeekAt(offset, reinterpret_cast<uint8_t*>(text.data()), text.size());
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return text;
  }
  void SampleAbove(uint64_t value, uint64_t sample) {
    found_.Add(kSampleAbove, fmt::format("it holds samples above its maximum value {} (the first, "
                                         "{}, in line {}); the filter reads each as the maximum",
                                         h_.maxval, value, LineOf(sample)));
  }
  void EndsWithData() {
    found_.Add(kEndsWithData, "its last sample is ended by the end of the data, not by "
                              "whitespace; a strict reader refuses that, and the sample may "
                              "have been cut short");
  }

  const Input& input_;
  const HeaderCheck& h_;
  uint64_t end_;
  bool nothingAfter_;
  Found found_;
  bulk::Paths paths_;
  uint64_t channels_, perLine_, total_;
};

constexpr bool IsSeparatorByte(uint8_t b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; }

struct SeparatorTable {
  bool of[256];
};
constexpr SeparatorTable MakeSeparators() {
  SeparatorTable t{};
  for (int b = 0; b < 256; ++b) t.of[b] = IsSeparatorByte(static_cast<uint8_t>(b));
  return t;
}
constexpr SeparatorTable kSeparators = MakeSeparators();

// The samples of a plain multi-character raster before `offset`, for a message: counted
// again from the raster's start, once for each kind of departure found.
uint64_t SamplesBefore(const Input& input, uint64_t from, uint64_t offset) {
  ByteReader in(input, from, 1 << 16);
  uint64_t samples = 0;
  bool inToken = false;
  while (in.offset() < offset) {
    int c = in.Next();
    if (c == -1) break;
    if (IsSeparator(c)) {
      inToken = false;
    } else if (c == '#' && !inToken) {
      while (c != -1 && c != '\n' && c != '\r' && in.offset() < offset) c = in.Next();
    } else if (!inToken) {
      inToken = true;
      ++samples;
    }
  }
  return samples;
}

// One token of a plain raster at `at` by the module's rule (or the comment there), judged
// in full; the offset after it, its separator included.
uint64_t RasterScan::Judge(uint64_t at) {
  ByteReader in(input_, at);
  int c = in.Next();
  if (c == '#') {
    while (c != -1 && c != '\n' && c != '\r') c = in.Next();
    return in.offset();
  }
  Token t;
  while (c != -1 && !IsSeparator(c) && in.offset() <= end_) {
    AddByte(t, c);
    c = in.Next();
  }
  // The module ends a token only at a separator or at the end of the data: one that runs
  // to the end of what it read is the last sample, ended by the end of the data.
  bool endsWithData = c == -1 || in.offset() > end_;
  auto line = [&] { return LineOf(SamplesBefore(input_, h_.rasterStart, at)); };
  if (!t.digitsOnly() || t.value >= uint64_t{1} << 32) {
    if (!found_.Has(t.hash ? kHashInNumber : t.vtff ? kVtFfInNumber : t.other ? kNonDigit : kWraps))
      NoteNumber(found_, "the sample", t, fmt::format(" in line {}", line()));
  } else if (t.value > h_.maxval && !found_.Has(kSampleAbove)) {
    SampleAbove(t.value, SamplesBefore(input_, h_.rasterStart, at));
  }
  if (endsWithData) {
    if (nothingAfter_) EndsWithData();
    return end_;
  }
  return in.offset();
}

// P2 (maximum value 2 and up) and P3: every token held against what a strict reader takes:
// digits only, below 2^32, at most the maximum value. Stretches in the form writers use
// are proven clean by bulk::CleanPlain, many bytes at a time; the rest goes through this
// exact classifier: tokens of up to ten digits ended by a separator through a tight loop
// that keeps no count, and any other token, a comment, and a sample above the maximum are
// judged in full by Judge.
void RasterScan::Plain() {
  Chunks chunks(input_, h_.rasterStart, end_);
  const uint8_t *chunk, *e;
  uint64_t base;
  const uint64_t maxval = h_.maxval;
  while (chunks.More(chunk, e, base)) {
    // The chunk ends in a byte that is neither a digit nor a separator (Chunks::kStop),
    // so that the loops below need no test of the end.
    const uint8_t* p = chunk;
    const uint8_t* retry = chunk;  // where the bulk path is worth asking again
    for (;;) {
      // Here a token may start (the chunk starts at one, and a token or comment has ended).
      if (p >= retry) {
        bulk::PlainCut cut = bulk::CleanPlain(p, static_cast<size_t>(e - p), h_.maxval,
                                              !found_.Has(kSampleAbove), paths_);
        retry = p + cut.looked;
        p += cut.clean;
      }
      while (kSeparators.of[*p]) ++p;
      const uint8_t* t = p;
      uint32_t digit = static_cast<uint32_t>(*p) - '0';
      if (digit <= 9) {
        uint64_t value = digit;
        while ((digit = static_cast<uint32_t>(*++p) - '0') <= 9) value = value * 10 + digit;
        if (kSeparators.of[*p] && p - t <= 10) {
          if (value > maxval && !found_.Has(kSampleAbove)) Judge(base + static_cast<uint64_t>(t - chunk));
          ++p;
          continue;
        }
      } else if (p == e) {
        break;
      }
      uint64_t at = base + static_cast<uint64_t>(t - chunk);
      uint64_t chunkEnd = base + static_cast<uint64_t>(e - chunk);
      // A token cut by the chunk's end is read again from its start with the next chunk,
      // unless it is the raster's last or longer than a chunk.
      if (p == e && at != base && chunkEnd != end_) {
        chunks.RestartAt(at);
        break;
      }
      uint64_t after = Judge(at);
      if (after >= chunkEnd) {
        chunks.RestartAt(after);
        break;
      }
      p = chunk + (after - base);
    }
  }
}

// True when a P1 raster holds nothing but 0, 1 and separators, the usual form.
bool RasterScan::OnlyBits() {
  Chunks chunks(input_, h_.rasterStart, end_);
  const uint8_t *p, *e;
  uint64_t base;
  while (chunks.More(p, e, base))
    if (!bulk::OnlyBits(p, static_cast<size_t>(e - p), paths_)) return false;
  return true;
}

// P1, and P2 of maximum value 1: the module takes every byte that is not a separator or in
// a comment as one sample.
void RasterScan::SingleCharacters() {
  if (h_.type == 1 && OnlyBits()) return;
  Chunks chunks(input_, h_.rasterStart, end_);
  const uint8_t *p, *e;
  uint64_t base;
  uint64_t samples = 0;
  bool inComment = false;
  bool gray = h_.type == 2;
  uint64_t runStart = 0, runLength = 0;  // samples with no separator between them
  auto endRun = [&]() {
    if (gray && runLength >= 2)
      found_.Add(kOneCharacter,
                 fmt::format("its samples are read one character each, as its maximum value is "
                             "{}, but it holds longer numbers (the first, {}, in line {}), so the "
                             "picture will not be the file's",
                             h_.maxval, Quoted(TextAt(runStart, static_cast<size_t>(runLength))),
                             LineOf(samples - runLength)));
    runLength = 0;
  };
  while (chunks.More(p, e, base)) {
    const uint8_t* const begin = p;
    for (; p != e; ++p) {
      uint8_t b = *p;
      if (inComment) {
        if (b == '\n' || b == '\r') inComment = false;
        continue;
      }
      if (IsSeparator(b) || b == '#') {
        inComment = b == '#';
        endRun();
        continue;
      }
      uint64_t at = base + static_cast<uint64_t>(p - begin);
      if (runLength++ == 0) runStart = at;
      if (!gray) {
        if (b != '0' && b != '1')
          found_.Add(kP1Character, fmt::format("its raster holds characters other than 0 and 1 (the "
                                               "first, {}, in line {}); the filter reads each as 1",
                                               Quoted(std::string(1, static_cast<char>(b))),
                                               LineOf(samples)));
      } else if (b >= '0' && b <= '9') {
        if (static_cast<uint32_t>(b - '0') > h_.maxval) SampleAbove(static_cast<uint64_t>(b - '0'), samples);
      } else {
        Token t;
        AddByte(t, b);
        NoteNumber(found_, "the sample", t, fmt::format(" in line {}", LineOf(samples)));
      }
      ++samples;
    }
  }
  if (!gray) return;
  // A run that goes on past the module's end is a longer number too.
  uint8_t next = 0;
  bool more = input_.PeekAt(end_, &next, 1) == 1;
  if (runLength != 0 && more && !IsSeparator(next) && next != '#') runLength = std::max<uint64_t>(runLength, 2);
  endRun();
  // The module stops right after the last sample's character.
  if (samples != 0 && nothingAfter_) EndsWithData();
}

// The index of the first of `n` samples above `maxval` (bytes, or with `wide` pairs most
// significant first, n even), or SIZE_MAX: whether there is one first, in bulk, and the
// search only when there is.
size_t FirstAbove(const uint8_t* p, size_t n, bool wide, uint32_t maxval, bulk::Paths paths) {
  if (!bulk::AnyAbove(p, n, wide, maxval, paths)) return SIZE_MAX;
  size_t step = wide ? 2 : 1;
  for (size_t k = 0; k < n; k += step)
    if ((wide ? static_cast<uint32_t>(p[k] << 8 | p[k + 1]) : p[k]) > maxval) return k;
  return SIZE_MAX;
}

uint32_t SampleAt(const uint8_t* p, bool wide) { return wide ? static_cast<uint32_t>(p[0] << 8 | p[1]) : p[0]; }

// The part of a raw raster that the module read before the watch began (the open's first
// fill of its buffer), looked at once the image is read.
void RasterScan::Raw(const RasterWatch* watch) {
  bool wide = h_.maxval > 255;
  uint64_t to = watch != nullptr ? std::min(end_, watch->watchedFrom()) : end_;
  Chunks chunks(input_, h_.rasterStart, to);
  const uint8_t *p, *e;
  uint64_t base;
  int high = -1;  // a sample's first byte at the end of a chunk
  while (chunks.More(p, e, base)) {
    uint64_t offset = base;
    if (wide && high >= 0) {
      uint8_t pair[2] = {static_cast<uint8_t>(high), *p};
      if (SampleAt(pair, true) > h_.maxval) return SampleAbove(SampleAt(pair, true), (offset - 1 - h_.rasterStart) / 2);
      ++p;
      ++offset;
      high = -1;
    }
    size_t n = static_cast<size_t>(e - p);
    if (wide && n % 2 != 0) high = p[--n];
    size_t k = FirstAbove(p, n, wide, h_.maxval, paths_);
    if (k != SIZE_MAX) return SampleAbove(SampleAt(p + k, wide), (offset + k - h_.rasterStart) / (wide ? 2 : 1));
  }
  if (watch != nullptr && watch->above())
    SampleAbove(watch->valueAbove(), (watch->firstAbove() - h_.rasterStart) / (wide ? 2 : 1));
}

}  // namespace

RasterWatch::RasterWatch(const Input& input, const HeaderCheck& header, bulk::Paths paths)
    : input_(input),
      paths_(paths),
      from_(header.rasterStart),
      maxval_(header.maxval),
      wide_(header.maxval > 255),
      watchedFrom_(input.readOffset()) {
  uint64_t samples = uint64_t{header.width} * header.height * (header.type == 6 ? 3 : 1);
  to_ = from_ + samples * (wide_ ? 2 : 1);
  input_.Tap(this);
}

RasterWatch::~RasterWatch() { input_.Tap(nullptr); }

void RasterWatch::Found(uint64_t offset, uint32_t value) {
  if (offset < firstAbove_) {
    firstAbove_ = offset;
    valueAbove_ = value;
  }
}

void RasterWatch::Bytes(uint64_t offset, const uint8_t* bytes, size_t n) {
  uint64_t lo = std::max(offset, from_), hi = std::min(offset + n, to_);
  if (lo >= hi || lo >= firstAbove_) return;
  if (wide_ && (lo - from_) % 2 != 0) {
    // A sample split between two reads: its first byte came with the one before.
    uint8_t pair[2];
    if (input_.PeekAt(lo - 1, pair, 2) == 2 && SampleAt(pair, true) > maxval_) Found(lo - 1, SampleAt(pair, true));
    ++lo;
  }
  size_t count = static_cast<size_t>(hi - lo);
  if (wide_) count &= ~size_t{1};  // a last byte alone is looked at with the next read
  const uint8_t* p = bytes + (lo - offset);
  size_t k = FirstAbove(p, count, wide_, maxval_, paths_);
  if (k != SIZE_MAX) Found(lo + k, SampleAt(p + k, wide_));
}

std::unique_ptr<RasterWatch> WatchRaster(const Input& input, const HeaderCheck& header, bulk::Paths paths) {
  if (header.type != 5 && header.type != 6) return nullptr;
  if (header.maxval == 0 || header.maxval == 255 || header.maxval >= 65535) return nullptr;
  return std::make_unique<RasterWatch>(input, header, paths);
}

RasterCheck CheckRaster(const Input& input, const HeaderCheck& header, uint64_t end,
                        bool nothingAfter, const RasterWatch* watch, bulk::Paths paths) {
  RasterCheck out;
  // A maximum value of 0 or above 65535 has been said already: every sample of the one is
  // above it, and the samples of the other are not read as the file holds them.
  if (header.type == 0 || header.maxval == 0 || header.maxval > 65535 || end <= header.rasterStart)
    return out;
  RasterScan scan(input, header, end, nothingAfter, out, paths);
  switch (header.type) {
    case 1: scan.SingleCharacters(); break;
    case 2:
      if (header.maxval <= 1) scan.SingleCharacters();
      else scan.Plain();
      break;
    case 3: scan.Plain(); break;
    case 5: case 6:
      if (header.maxval != (header.maxval > 255 ? 65535u : 255u)) scan.Raw(watch);
      break;
    default: break;
  }
  out.readShort = scan.Has(kOneCharacter);
  return out;
}

bool CommentFollows(const Input& input, uint64_t end) {
  ByteReader in(input, end);
  bool skipped = false, comment = false;
  return SkipSpace(in, &skipped, &comment) == -1 && comment;
}

}  // namespace kfpbm
