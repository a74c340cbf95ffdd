/*
 * Validates, reads and writes a block's opening record, and builds the coder and line-wrap filter
 * it asks for. Either constructor sets valid only if check passes, and new_coder returns null
 * without it. Call fit_to_block before store and new_coder, or the stored model set and the coder
 * built could differ.
 */
#include "coders/kavcm/kav_record.h"

#include "coders/kavcm/kav_drive.h"
#include "core/common/leb128.h"

namespace kavdrive {

namespace {

constexpr u8 kVersion = 1;
constexpr u8 kLayerBit = 0x40;
constexpr u64 kLayerLimit = 33554432;

}  // namespace

BlockRecord::BlockRecord(kavcoder::ModelSet set, u8 lvl, kavcoder::Content c)
    : level(lvl), model_set(set), content(c), layer(c == kavcoder::kText) {
  valid = check();
}

BlockRecord::BlockRecord(kavflow::Input* in) {
  u8 fixed[5] = {};
  bool complete = true;
  // After the first failed read the loop reads no more; the remaining bytes stay 0 and valid stays
  // false.
  for (u8& b : fixed) {
    if (complete && in->read(&b, 1) != 1) complete = false;
  }
  level = fixed[0];
  model_set = fixed[1];
  content = fixed[4];
  layer = (fixed[3] & kLayerBit) != 0;
  if (!complete) return;
  u64 ignored;
  const auto next = [in](u8* b) { return in->read(b, 1) == 1; };
  // The integer must decode, but its value is not compared with anything.
  if (!mkav::ReadLeb128(next, &ignored, {.max_tenth = 1})) return;
  valid = fixed[2] == kVersion && (fixed[3] & 0x3F) == 0 && check();
}

bool BlockRecord::check() const {
  return model_set >= kavcoder::kBal && model_set <= kavcoder::kSuper && level <= 14 &&
         content <= kavcoder::kBinary;
}

void BlockRecord::store(kavflow::Output* out) const {
  const u8 fixed[5] = {level, model_set, kVersion, static_cast<u8>(layer ? kLayerBit : 0),
                       content};
  for (const u8& b : fixed) out->write(&b, 1);
  // Seven bits per byte, lowest first: 0x20 + 0x42 * 128 + 0x1E * 16384 = 500000.
  static const u8 kTail[3] = {0xA0, 0xC2, 0x1E};  // 500000
  out->write(kTail, 3);
}

void BlockRecord::fit_to_block(u64 n) {
  if (model_set == kavcoder::kSuper && n <= 0x3FFFFF) model_set = kavcoder::kMax;
}

kavcoder::Coder* BlockRecord::new_coder() const {
  if (!valid) return nullptr;
  const bool text = content == kavcoder::kText;
  switch (model_set) {
    case kavcoder::kBal:
      if (text) return new Driver<BalText>(level);
      return new Driver<BalBinary>(level);
    case kavcoder::kMax:
      if (text) return new Driver<MaxText>(level);
      return new Driver<MaxBinary>(level);
    default:
      if (text) return new Driver<SuperText>(level);
      return new Driver<SuperBinary>(level);
  }
}

// Goes by layer alone and does not look at valid.
LineWrapFilter* BlockRecord::new_layer(kavflow::Input* in) const {
  return layer ? new LineWrapFilter(in, kLayerLimit) : nullptr;
}

LineWrapFilter* BlockRecord::new_layer(kavflow::Output* out) const {
  return layer ? new LineWrapFilter(out, kLayerLimit) : nullptr;
}

}  // namespace kavdrive
