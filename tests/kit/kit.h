// The host kit: what the tests, the fuzz target and the benchmark need to drive the module
// the way a host does, and nothing of a test framework. The module loaded once with its
// named entry table; one HostStream over bytes in memory that can be told to misbehave;
// host routines that record what the module reports, installed in one call; one driver
// that takes a whole document from VwAllocProc to VwFreeProc and answers what came of it,
// and a document to take step by step.
#ifndef KF_TESTS_KIT_KIT_H
#define KF_TESTS_KIT_KIT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/host.h"
#include "standin/host_control.h"

namespace kit {

// ---- the module ----------------------------------------------------------------------
struct Module : VwEntries {
  void* handle = nullptr;
  VwHelpers helpers{};                   // the eight helpers exported by name
  void* Symbol(const char* name) const;  // dlsym, null when absent
};
// Loads the module at `path` on the first call and answers the same Module after; prints
// why and aborts the program when it cannot be loaded, its entry table has gaps or a
// helper is missing.
const Module& LoadModule(const std::string& path);
// Loads the module at `path` anew, beside any loaded before (another build of it, say);
// the Module lives as long as the program. Fails as LoadModule does.
const Module& LoadAnotherModule(const std::string& path);

// The stand-in memory service's call log of this thread.
std::vector<KfHostCall> HostCalls();

// ---- the host's stream over bytes in memory ------------------------------------------
// How the stream behaves. Call counts are 1-based: 3 is the third such call.
struct StreamPlan {
  uint32_t maxPerRead = UINT32_MAX;  // a read delivers at most this many bytes
  std::vector<uint32_t> chunks;      // if not empty: read k delivers at most chunks[k % size]
  bool with64 = true;                // offer the 64-bit seek/tell pair
  int32_t controlAnswer = 0;         // answer to control request 24
  bool controlAlternates = false;    // answer controlAnswer and then the other (0 or 1) by turns
  bool tellWritesNothing = false;    // every tell leaves the position alone
  uint32_t failReadAt = 0;           // that read answers 1 and delivers nothing (0: never)
  uint32_t failSeekAt = 0;           // that seek (of either width) answers 1 and does not move
  uint32_t failTellAt = 0;           // that tell (of either width) writes nothing and answers -1
  bool failAllReads = false;
  bool logCalls = true;              // keep `calls`
};

enum class Op { kRead, kSeek, kTell, kControl, kSeek64, kTell64 };
struct StreamCall {
  Op op;
  uint64_t arg;     // read: bytes wanted; seek: offset; control: request
  uint64_t result;  // read: bytes delivered; tell: position written
  int32_t answer;
};
std::string Describe(const StreamCall& call);

// The module sees `base`; its host slot 0 points back at this record. It reads `bytes`, or
// the bytes it was lent (which must outlive it), placed at offset `placedAt`: below it
// the stream reads zeros, so a few bytes can stand for a file far beyond 4 GiB. With
// `aliasAt` set (beyond the end of the bytes) the same bytes are there again from that
// offset on, and there is no data between: a host can restore to a saved position's alias
// just below 4 GiB and decode on across it, with no real data below, or to one above 4 GiB.
// The 32-bit seek goes to the offset with the low 32 bits asked for that lies in the copy,
// as a host with files above 4 GiB maps a restore; the 64-bit seek is a true seek.
struct MemoryStream : StreamPlan {
  HostStream base;
  std::vector<uint8_t> bytes;  // owned data (empty when lent)
  const uint8_t* data = nullptr;
  uint64_t length = 0;
  uint64_t placedAt = 0;
  uint64_t aliasAt = 0;  // 0: no alias
  uint64_t offset = 0;   // where the next read starts
  std::vector<StreamCall> calls;
  uint32_t reads = 0, seeks = 0, tells = 0, controls = 0;
  bool faultHit = false;  // an armed failure was met

  explicit MemoryStream(std::vector<uint8_t> owned = {}, bool with64 = true);
  MemoryStream(const uint8_t* lent, size_t size, const StreamPlan& plan);
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;
  HostStream* hs() { return &base; }
  uint64_t size() const { return placedAt + length; }
  void SetWide(bool wide);  // offer the 64-bit pair or take it away
};

// ---- host routines -------------------------------------------------------------------
// The five routines the module calls, installed with the two user values in one call.
using Routines = VwRoutines;
inline void InstallRoutines(const Module& m, Proc* proc, const Routines& routines, uint64_t user1, uint64_t user2) {
  VwInstallRoutines(&m, proc, &routines, user1, user2);
}

struct RoutineCall {
  int id;          // 5, 18, 20, 26 or 30
  intptr_t code;   // SoNotify / SoFail code, SoDeclareSection kind
  uint64_t user1, user2;
};

// Routines that record what the module reports, and check that it keeps to the protocol.
struct Recorder {
  static constexpr uint64_t kUser2 = 0x5EC0'4D00'0000'2222ull;
  std::vector<RoutineCall> calls;
  std::vector<std::vector<uint8_t>> lines;  // in the order they came (empty when !keepLines)
  std::vector<uint32_t> lineIndex;          // wLine at each delivery
  std::vector<RasterHeader> headers;
  std::vector<intptr_t> fails;
  std::vector<intptr_t> notifies;
  uint32_t delivered = 0;
  bool keepLines = true;
  bool logCalls = true;  // keep `calls`
  // The first breach seen: an unknown code, a line before the raster header, a line not in
  // the line buffer or not as long as the header says, a line index beyond the height.
  std::string protocolFault;
  Proc* proc = nullptr;  // lines are copied with this document's dwBytesPerLine
  // Answer to SoNotify code 8, given the number of lines delivered so far.
  std::function<intptr_t(size_t)> answerLineDone;
  // Called inside SoRasterLine (after the copy), e.g. to look at the module's state.
  std::function<void(const uint8_t*)> onLine;
  void Install(const Module& m, Proc* p);  // the five routines, user1 = this, user2 = kUser2
};

// ---- one whole document --------------------------------------------------------------
enum : int64_t { kOptionUnchanged = -2, kOptionAbsent = -1 };

// What the host does and what fails, for RunDocument. Counts are 1-based.
struct Plan : StreamPlan {
  int64_t option112 = kOptionUnchanged;  // else kOptionAbsent or the KiB to answer
  int16_t fileId = 0;                    // 0: the identifier the magic number names
  uint8_t pauseMask = 0;       // answer 1 to SoNotify code 8 after line n when bit n % 8 is set
  int saveAfterCall = 0;       // save the position after that many read calls (0: never)
  int restoreAfterCalls = 0;   // ...and restore it that many calls later
  // Not 0: the restore goes to the saved position's alias (MemoryStream::aliasAt) this many
  // bytes below 4 GiB, so that decoding goes on across 4 GiB.
  uint32_t restoreBelow4GiB = 0;
  // Not 0 (and restoreBelow4GiB 0): the alias lies this many bytes above 4 GiB + the
  // stream's size instead. The restore names it by its low 32 bits; the stream's 32-bit seek
  // goes to the copy, and the module must go on from there, not from the 32-bit value.
  uint32_t restoreAbove4GiB = 0;
  // Not -1: after that many read calls the host decodes the next line itself, pixel by
  // pixel with the exported dwGetPixel, and moves wLine on with VwSetData; the line joins
  // the Outcome's lines. Never the image's last line, whose last plain sample may end at the
  // end of the data only in the module's own line loop.
  int pixelLineAfterCalls = -1;
  // One line per read call (SoNotify code 8 answered 1), and after each line the host
  // restores the position it saved before that call and reads the line once more; the
  // Outcome counts the lines that did not come again the same (resumeMismatches).
  bool resumeEveryLine = false;
  uint32_t failAllocAt = 0, failLockAt = 0;  // host memory service (KfHostFailAllocAt/LockAt)
  bool keepLines = true;       // false: count lines, keep none (for timing)
  int maxReadCalls = 1 << 18;  // then the host gives up
  // Called right before and right after VwLocalUp, e.g. to arm a heap fault.
  std::function<void()> beforeLocalUp, afterLocalUp;
  Plan() { logCalls = false; }
};

enum class End { kNoProc, kNoReader, kOpenFailed, kDone, kFailed, kGaveUp };
const char* Name(End end);

struct Outcome {
  End end = End::kNoProc;
  std::map<uint32_t, std::vector<uint8_t>> lines;  // by line index; a resumed line must repeat
  std::vector<uint32_t> order;                     // line indices in the order they came
  uint32_t delivered = 0;                          // SoRasterLine calls
  bool repeatedLineDiffered = false;
  // SoFail codes in order (the kit's own second read after a failed one is not counted).
  std::vector<intptr_t> fails;
  std::vector<RasterHeader> headers;               // as SoDeclareSection gave them
  int32_t openAnswer = -1;                         // VwStreamOpen's answer
  int32_t readAnswer = 0;                          // the last VwStreamRead's answer (0: none made)
  uint32_t resumeMismatches = 0;                   // Plan::resumeEveryLine: lines that came again otherwise
  std::string protocolFault;                       // empty: the module kept to the protocol
  bool readAnswersAgree = true;    // every -1 from VwStreamRead came with one SoFail 31, every 0 with none
  bool failedAgainCleanly = true;  // after -1, a further read is -1 with SoFail 31 and no line
  bool closeAnswered0 = true;
  bool closedAgainCleanly = true;  // a second VwStreamClose answered -1 with no host call
                                   // (counted by the call log: only a host that turns it on
                                   // with KfHostSetCallLog learns anything from this)
  int32_t saveAnswer = 0;          // VwStreamTell's answer when the position was saved
  int32_t restoreAnswer = 1;       // VwStreamSeek's answer; 1: no restore made
  bool streamGivenBack = true;     // VwLocalDown answered the stream it was made with (else kGaveUp)
  uint32_t reads = 0, seeks = 0, tells = 0;  // host stream calls made
  bool faultHit = false;                     // an armed failure was met
  uint32_t dwBytesPerLine = 0, dwWidth = 0, dwHeight = 0, dwType = 0, dwMaxVal = 0, dwOutMax = 0;
  uint16_t wBits = 0;
  int16_t nError = 0;               // as the open left it
  bool pixelLineDecoded = false;    // the plan's dwGetPixel line came whole
  // Host handles outstanding right after the open, and after VwFreeProc (with locks).
  uint64_t handlesAfterOpen = 0, handlesAtEnd = 0, locksAtEnd = 0;
  // Bytes the stream had handed out when the open returned, and at each SoRasterLine: with
  // 1-byte reads these are exactly the bytes the decoder consumed.
  uint64_t consumedAtOpen = 0;
  std::vector<uint64_t> consumedAtLine;
  std::string Describe() const;
};

// Runs one document from VwAllocProc to VwFreeProc. Safe to call on many threads at once
// as long as no plan touches option 112 or the memory service (the handle counts are then
// those of all threads).
Outcome RunDocument(const Module& m, const uint8_t* file, size_t size, const Plan& plan = {});
inline Outcome RunDocument(const Module& m, const std::vector<uint8_t>& file, const Plan& plan = {}) {
  return RunDocument(m, file.data(), file.size(), plan);
}

// True when `got` delivered only lines equal to those of `want` at the same index;
// otherwise `why` says which.
bool LinesAgree(const Outcome& got, const Outcome& want, std::string* why);

// ---- a document taken step by step ---------------------------------------------------
// A Proc and a Reader over bytes in memory, as a host sets them up before an open, each
// entry point then called by hand; given back (closed first if open) when it goes.
struct Document {
  const Module& m;
  MemoryStream stream;
  Recorder recorder;
  Proc* proc = nullptr;
  Reader* reader = nullptr;
  uint8_t fileInfo[64];
  bool open = false;

  Document(const Module& module, std::vector<uint8_t> data, bool with64 = true);
  Document(const Module& module, const uint8_t* lent, size_t size, const StreamPlan& plan);
  ~Document();  // closes (if open), VwLocalDown, VwFreeProc
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  // VwAllocProc, VwLocalUp and, unless told not to, the recording routines. False when no
  // Proc or no Reader came back.
  bool Up(bool installRoutines = true);
  int32_t Open(int16_t fileId);  // VwStreamOpen
  void Section();                // VwStreamSection
  int32_t Read();                // one VwStreamRead
  // Reads until a call returns -1 or SoNotify code 2 has come; answers the last result.
  int32_t ReadAll(int maxCalls = 1 << 20);
  int32_t Close();
  void Down();
  std::string LinesHex() const;  // lines as "B0 40|...", for failure messages
};

// ---- bytes ---------------------------------------------------------------------------
std::vector<uint8_t> Bytes(const std::string& text);
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b);
std::vector<uint8_t> FromHex(const std::string& hex);  // "B0 40" -> {0xB0, 0x40}
std::string Hex(const std::vector<uint8_t>& bytes);
std::string JoinLines(const std::vector<std::vector<uint8_t>>& lines);  // "B0 40|..."
// The format identifier a host would open the data as: from the digit after the first
// 'P' (separators between them skipped); 1589 when there is none.
int16_t FileIdForMagic(const uint8_t* data, size_t size);
inline int16_t FileIdForMagic(const std::vector<uint8_t>& data) { return FileIdForMagic(data.data(), data.size()); }

}  // namespace kit

#endif
