// The hardening host: the kit's driver with the heap hook around VwLocalUp.
#include "tests/hardening/hard_host.h"

#include "tests/hardening/calloc_hook.h"

namespace hard {

Outcome Decode(const std::vector<uint8_t>& file, const Plan& plan) {
  uint32_t callocCalls = 0;
  // The copy keeps only the kit's part of the plan, so the hooks can be set without touching the
  // caller's plan. They replace any hooks the caller set; with failCallocAt 0 the caller's own
  // stay.
  kit::Plan run = plan;
  if (plan.failCallocAt != 0) {
    run.beforeLocalUp = [&plan] { CallocHookArm(plan.failCallocAt); };
    // Disarming right after VwLocalUp keeps the fault off the rest of the run. The count lands in
    // a local that outlives the call to RunDocument.
    run.afterLocalUp = [&callocCalls] { callocCalls = CallocHookDisarm(); };
  }
  Outcome out;
  static_cast<kit::Outcome&>(out) = kit::RunDocument(kftest::M(), file, run);
  out.callocCalls = callocCalls;
  // The fault counts as hit only if the heap was called often enough: failCallocAt 3 with 2 calls
  // counted leaves faultHit as the kit set it.
  if (plan.failCallocAt != 0 && callocCalls >= plan.failCallocAt) out.faultHit = true;
  return out;
}

const std::vector<Fixture>& Fixtures() {
  using kftest::Bytes;
  using kftest::Cat;
  using kftest::FromHex;
  // Raw rasters hold whole rows: width 17 in P4 takes 3 bytes a row, so 2 rows are 6 bytes.
  static const std::vector<Fixture> fixtures = {
      {"p1-comments", Bytes("P1\n# bilevel\n10 3\n1 0 1 1 0 0 1 1 1 1\n0000011111\n1 # x\n010101010\n")},
      {"p2-1bit", Bytes("P2 9 2 1\n1 0 1 0 1 0 1 0 1\n0 1 0 1 0 1 0 1 0\n")},
      {"p2-4bit", Bytes("P2\n3 3\n15\n0 7 15\n1 2 3\n# mid\n14 13 12\n")},
      {"p2-8bit-wide-numbers", Bytes("P2\n4 3\n1000\n0 333 500 1000\n999 1 10 100\n# c\n250 750 125 875\n")},
      {"p3-small", Bytes("P3\n2 3\n255\n255 0 0 0 128 255\n1 2 3 4 5 6\n# c\n10 20 30 40 50 60\n")},
      {"p3-maxval-100", Bytes("P3 3 2 100\n100 50 0 33 66 99 1 2 3\n4 5 6 7 8 9 10 11 12\n")},
      {"p4-width10", Cat(Bytes("P4\n10 3\n"), FromHex("B3 FF 55 7F 0F F0"))},
      {"p4-width17", Cat(Bytes("P4 17 2\n"), FromHex("AA 55 80 12 34 FF"))},
      {"p5-8bit", Cat(Bytes("P5\n3 3\n255\n"), FromHex("00 7F FF 10 20 30 FE 01 80"))},
      {"p5-4bit", Cat(Bytes("P5 5 2 15\n"), FromHex("00 07 0F 03 0A 01 02 03 04 05"))},
      {"p5-16bit", Cat(Bytes("P5 2 2 65535\n"), FromHex("00 00 FF FF 12 34 80 00"))},
      {"p6-8bit", Cat(Bytes("P6\n2 2\n255\n"), FromHex("10 20 30 40 50 60 70 80 90 A0 B0 C0"))},
      {"p6-scaled", Cat(Bytes("P6 2 2 100\n"), FromHex("64 32 00 00 00 64 01 02 03 04 05 06"))},
      {"p6-16bit", Cat(Bytes("P6 1 2 1000\n"), FromHex("03 E8 01 F4 00 00 00 01 00 02 00 03"))},
  };
  return fixtures;
}

}  // namespace hard
