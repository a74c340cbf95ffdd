// Binary arithmetic coder (carry-less, 32-bit range, bytes out as soon as the
// top byte of both range ends agrees). Probabilities are 16-bit: p is the
// chance of a 1 bit in 1/65536 units, 1..65535.
#pragma once

#include <cstring>

#include "core/common/types.h"

namespace mkav::bsc {

class BitEncoder {
 public:
  // Writes into out[0..capacity); Overflowed() tells when that was too small.
  BitEncoder(u8* out, u64 capacity) : out_(out), capacity_(capacity) {}

  void Code(u32 bit, u32 p) {
    const u32 mid = low_ + static_cast<u32>((static_cast<u64>(high_ - low_) * p) >> 16);
    high_ = bit ? mid : high_;
    low_ = bit ? low_ : mid + 1;
    while (((low_ ^ high_) & 0xFF000000u) == 0) {
      Put(static_cast<u8>(high_ >> 24));
      low_ <<= 8;
      high_ = (high_ << 8) | 0xFF;
    }
  }

  // Writes the last four bytes; returns the coded size.
  u64 Finish() {
    for (int i = 0; i < 4; ++i) {
      Put(static_cast<u8>(low_ >> 24));
      low_ <<= 8;
    }
    Flush();
    return size_;
  }

  bool Overflowed() const { return size_ + pending_bytes_ > capacity_; }

 private:
  // Bytes go out eight at a time: a byte store may alias anything, which
  // makes the compiler reload the models' state after every one.
  void Put(u8 b) {
    pending_ = (pending_ << 8) | b;
    if (++pending_bytes_ == 8) Flush();
  }

  void Flush() {
    if (size_ + 8 <= capacity_ && pending_bytes_ == 8) {
      const u64 big = __builtin_bswap64(pending_);
      std::memcpy(out_ + size_, &big, 8);
    } else {
      for (u32 i = pending_bytes_; i-- > 0;) {
        if (size_ + pending_bytes_ - 1 - i < capacity_) {
          out_[size_ + pending_bytes_ - 1 - i] = static_cast<u8>(pending_ >> (8 * i));
        }
      }
    }
    size_ += pending_bytes_;
    pending_ = 0;
    pending_bytes_ = 0;
  }

  u8* out_;
  u64 capacity_;
  u64 size_ = 0;
  u64 pending_ = 0;
  u32 pending_bytes_ = 0;
  u32 low_ = 0;
  u32 high_ = 0xFFFFFFFFu;
};

class BitDecoder {
 public:
  BitDecoder(const u8* in, u64 size) : in_(in), size_(size) {
    for (int i = 0; i < 4; ++i) x_ = (x_ << 8) | Next();
  }

  u32 Code(u32 p) {
    const u32 mid = low_ + static_cast<u32>((static_cast<u64>(high_ - low_) * p) >> 16);
    const u32 bit = x_ <= mid;
    high_ = bit ? mid : high_;
    low_ = bit ? low_ : mid + 1;
    while (((low_ ^ high_) & 0xFF000000u) == 0) {
      low_ <<= 8;
      high_ = (high_ << 8) | 0xFF;
      x_ = (x_ << 8) | Next();
    }
    return bit;
  }

  // True when exactly the coded bytes were read: no more, no fewer.
  bool ConsumedExactly() const { return pos_ == size_; }
  // True once the decoder has read well past the end: damaged data.
  bool Overran() const { return pos_ > size_ + 8; }

 private:
  u32 Next() { return pos_ < size_ ? in_[pos_++] : (++pos_, 0u); }

  const u8* in_;
  u64 size_;
  u64 pos_ = 0;
  u32 low_ = 0;
  u32 high_ = 0xFFFFFFFFu;
  u32 x_ = 0;
};

}  // namespace mkav::bsc
