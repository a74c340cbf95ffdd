#include "core/foreign/compress_reader.h"

#include <cstring>

namespace mkav {
namespace {

constexpr int kFirstBits = 9;
constexpr u32 kClear = 256;
constexpr u8 kBlockMode = 0x80;
constexpr u8 kBitsMask = 0x1F;
constexpr char kCorrupt[] = "the compressed data are corrupt";

}  // namespace

CompressReader::CompressReader(std::unique_ptr<StreamReader> below)
    : LayerReader(std::move(below)),
      prefix_(std::make_unique<u16[]>(kCodes)),
      suffix_(std::make_unique<u8[]>(kCodes)),
      stack_(std::make_unique_for_overwrite<u8[]>(kStack)) {}

CompressReader::~CompressReader() = default;

bool CompressReader::ReadHeader() {
  if (!Want(3)) return false;
  if (Available() < 3) {
    Fail("unexpected end of file");
    return false;
  }
  const u8 flags = in_next_[2];
  in_next_ += 3;
  block_mode_ = (flags & kBlockMode) != 0;
  max_bits_ = flags & kBitsMask;  // 9 to 16, as CompressionOf found
  most_codes_ = u32{1} << max_bits_;
  // The table's first entry follows the clear code's, in block mode or not
  // (compress -C writes no clear code, and keeps its place all the same).
  free_ = kClear + 1;
  max_code_ = MaxCode();
  header_read_ = true;
  return true;
}

bool CompressReader::NextCode(u32* code) {
  while (bits_held_ < bits_) {
    if (Available() == 0 && (below_ended_ || !Refill() || Available() == 0)) return false;
    bit_buffer_ |= u64{*in_next_++} << bits_held_;
    bits_held_ += 8;
  }
  *code = static_cast<u32>(bit_buffer_ & ((u64{1} << bits_) - 1));
  bit_buffer_ >>= bits_;
  bits_held_ -= bits_;
  ++codes_in_group_;
  return true;
}

void CompressReader::EndGroup() {
  u32 ignored = 0;
  while (codes_in_group_ % 8 != 0) {
    if (!NextCode(&ignored)) break;
  }
  codes_in_group_ = 0;
}

bool CompressReader::Expand(u32 code) {
  const u32 read = code;
  // The clear code's entry is never one (in block mode it was taken as the
  // clear code before).
  if (code == kClear) return false;
  size_t at = kStack;
  if (code >= free_) {
    // A string's own code, met before it was added: the last string and its
    // first byte.
    if (code > free_) return false;
    stack_[--at] = first_byte_;
    code = static_cast<u32>(old_);
  }
  while (code >= kClear) {
    stack_[--at] = suffix_[code];
    code = prefix_[code];
  }
  stack_[--at] = first_byte_ = static_cast<u8>(code);
  if (free_ < most_codes_) {
    prefix_[free_] = static_cast<u16>(old_);
    suffix_[free_] = first_byte_;
    ++free_;
  }
  old_ = static_cast<i32>(read);
  stack_at_ = at;
  return true;
}

i64 CompressReader::Decode(const u8** data) {
  if (failed()) return -1;
  if (!header_read_ && !ReadHeader()) return -1;
  size_t n = 0;
  while (n < kBlock) {
    if (stack_at_ < kStack) {
      const size_t take = std::min(kStack - stack_at_, kBlock - n);
      std::memcpy(out_.get() + n, stack_.get() + stack_at_, take);
      stack_at_ += take;
      n += take;
      continue;
    }
    if (ended_) break;
    if (free_ > max_code_) {
      EndGroup();
      ++bits_;
      max_code_ = MaxCode();
    }
    u32 code = 0;
    if (!NextCode(&code)) {
      if (failed()) return -1;
      ended_ = true;
      break;
    }
    if (old_ < 0) {
      if (code >= kClear) return Fail(kCorrupt);
      old_ = static_cast<i32>(code);
      first_byte_ = static_cast<u8>(code);
      out_[n++] = first_byte_;
    } else if (code == kClear && block_mode_) {
      EndGroup();
      bits_ = kFirstBits;
      max_code_ = MaxCode();
      // The next code adds the entry of the clear code itself, never used.
      free_ = kClear;
    } else if (!Expand(code)) {
      return Fail(kCorrupt);
    }
  }
  if (failed()) return -1;
  *data = out_.get();
  return static_cast<i64>(n);
}

}  // namespace mkav
