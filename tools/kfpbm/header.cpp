#include "kfpbm/header.h"

#include <cstring>

#include "host/host.h"
#include "kfpbm/input.h"
#include "pbm/netpbm.h"

namespace kfpbm {
namespace {

class ByteSource {
 public:
  ByteSource(const Input& in, uint64_t offset) : in_(in), offset_(offset) {}
  int Next() {
    if (at_ == filled_) {
      offset_ += filled_;
      int64_t got = in_.PeekAt(offset_, buffer_, sizeof buffer_);
      filled_ = got > 0 ? static_cast<size_t>(got) : 0;
      at_ = 0;
      if (got < 0) failed_ = true;
      if (got == 0) ended_ = true;
      if (got <= 0) return -1;
    }
    any_ = true;
    return buffer_[at_++];
  }
  bool any() const { return any_; }
  uint64_t position() const { return offset_ + at_; }  // of the next byte
  // Notes in the look why the bytes ended, when it was not the end of the data.
  void Stopped(HeaderLook& look) const {
    if (failed_) {
      look.readError = in_.readError();
      look.keepFailed = in_.keepFailed();
    }
    look.cut = ended_ && in_.pastHeaderLimit();
  }

 private:
  const Input& in_;
  uint8_t buffer_[16384];
  size_t filled_ = 0, at_ = 0;
  uint64_t offset_;
  bool any_ = false;
  bool failed_ = false;
  bool ended_ = false;
};

// The header is read by the module's token rule (pbm/lexer.h in the module's sources), byte
// by byte over kfpbm's own input: the same four separators, '#' comments up to a line end,
// tokens taken modulo 2^32 with each byte counting as byte - '0'. It also keeps a token's
// text and whether it was all digits, for the messages.
bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int FirstNonSpace(ByteSource& src) {
  for (;;) {
    int c = src.Next();
    if (IsSpace(c)) continue;
    if (c == '#') {
      do c = src.Next();
      while (c != -1 && c != '\n' && c != '\r');
      continue;
    }
    return c;
  }
}

// One token; false when the data ended before the whitespace byte that ends it.
bool Token(ByteSource& src, uint32_t* value, std::string* text, bool* digits) {
  int c = FirstNonSpace(src);
  if (c == -1) return false;
  uint32_t v = static_cast<uint32_t>(c - 0x30);
  bool allDigits = c >= '0' && c <= '9';
  text->assign(1, static_cast<char>(c));
  for (;;) {
    c = src.Next();
    if (c == -1) {
      *value = v;
      *digits = allDigits;
      return false;
    }
    if (IsSpace(c)) break;
    v = v * 10 + static_cast<uint32_t>(c - 0x30);
    allDigits = allDigits && c >= '0' && c <= '9';
    if (text->size() < 16) text->push_back(static_cast<char>(c));
  }
  *value = v;
  *digits = allDigits;
  return true;
}

// Notes the first number that holds a byte other than a digit.
void NoteFolded(HeaderLook& look, int field, bool digits, const std::string& text,
                uint32_t value) {
  if (digits || text.empty() || look.foldedField >= 0) return;
  look.foldedField = field;
  look.foldedToken = text;
  look.foldedValue = value;
}

}  // namespace

namespace {

void Look(ByteSource& src, HeaderLook& look) {
  int c = FirstNonSpace(src);
  if (c == -1) {
    look.empty = !src.any();
    look.blank = true;
    look.status = HeaderLook::Status::kNoMagic;
    return;
  }
  if ((c & ~0x20) != 'P') return;
  uint32_t magic = 0;
  bool complete = Token(src, &magic, &look.magicToken, &look.magicIsDigits);
  if (look.magicToken.empty()) {  // P and then nothing
    look.status = HeaderLook::Status::kEnded;
    return;
  }
  int16_t m = static_cast<int16_t>(magic & 0xFFFF);
  if (!pbm::IsNetpbmType(static_cast<uint32_t>(m))) {
    look.status = HeaderLook::Status::kBadMagic;
    return;
  }
  NoteFolded(look, 0, look.magicIsDigits, look.magicToken, magic);
  look.type = m;
  if (!complete) {
    look.status = HeaderLook::Status::kEnded;
    return;
  }
  bool bilevel = pbm::IsBilevel(static_cast<uint32_t>(m));
  uint32_t* fields[3] = {&look.width, &look.height, &look.maxval};
  int wanted = bilevel ? 2 : 3;
  for (int i = 0; i < wanted; ++i) {
    std::string text;
    bool digits = true;
    bool ok = Token(src, fields[i], &text, &digits);
    NoteFolded(look, i + 1, digits, text, *fields[i]);
    if (!ok) {
      look.status = HeaderLook::Status::kEnded;
      return;
    }
  }
  if (bilevel) look.maxval = 1;
  look.status = HeaderLook::Status::kOk;
  look.rasterStart = src.position();  // past the one whitespace byte that ends the header
}

}  // namespace

HeaderLook LookAtHeader(const Input& input, uint64_t offset) {
  HeaderLook look;
  ByteSource src(input, offset);
  Look(src, look);
  src.Stopped(look);
  return look;
}

const char* FormatOfType(int type) {
  static const char* const kFormats[] = {"PBM", "PGM", "PPM"};
  return pbm::IsNetpbmType(static_cast<uint32_t>(type)) ? kFormats[pbm::EntryOfType(static_cast<uint32_t>(type))] : "";
}

int16_t IdentifierOfType(int type) {
  if (!pbm::IsNetpbmType(static_cast<uint32_t>(type))) return 0;
  return static_cast<int16_t>(kFileIdPbm + pbm::EntryOfType(static_cast<uint32_t>(type)));
}

}  // namespace kfpbm
