// The byte streams of the kavcm engine (`kavflow`) and what a block coder and
// a transform layer are (`kavcoder`). Coders and layers never free the streams
// they are given; exceptions (allocation, cancellation) pass through unchanged.
#pragma once

#include <vector>

#include "core/common/types.h"

namespace kavflow {

using mkav::u64;
using mkav::u8;

// A source of bytes. `read` delivers up to n bytes; 0 means exhausted.
class Input {
 public:
  virtual ~Input() = default;
  virtual u64 read(u8* buffer, u64 n) = 0;
  // Bytes delivered so far.
  virtual u64 total_read() const = 0;
};

// A sink of bytes. `write` takes all n bytes; an output that cannot keep them
// records that in its own state or throws.
class Output {
 public:
  virtual ~Output() = default;
  virtual void write(const u8* data, u64 n) = 0;
  // Bytes passed to write so far, also those that could not be kept.
  virtual u64 total_written() const = 0;
};

// Reads a memory range.
class MemoryInput : public Input {
 public:
  MemoryInput(const u8* data, u64 size) : cur_(data), end_(data + size) {}
  u64 read(u8* buffer, u64 n) override;
  u64 total_read() const override { return delivered_; }

 private:
  const u8* cur_;
  const u8* end_;
  u64 delivered_ = 0;
};

// Appends to a vector it does not own; the count starts at 0 whatever the
// vector already holds.
class VectorOutput : public Output {
 public:
  explicit VectorOutput(std::vector<u8>* v) : v_(v) {}
  void write(const u8* data, u64 n) override;
  u64 total_written() const override { return written_; }

 private:
  std::vector<u8>* v_;
  u64 written_ = 0;
};

// A staging buffer in front of an output: store at buf[count++], send() when
// count reaches Size, and once more at the end when count is not 0.
template <u64 Size>
struct ByteWriter {
  Output* out;
  u64 count = 0;
  u8 buf[Size];

  explicit ByteWriter(Output* o) : out(o) {}
  void send() {
    const u64 n = count;
    count = 0;
    out->write(buf, n);
  }
};

}  // namespace kavflow

namespace kavcoder {

// Which model set codes a block (stored as one byte).
enum ModelSet : mkav::u8 { kBal = 14, kMax = 15, kSuper = 16 };
// The block's content kind (stored as one byte).
enum Content : mkav::u8 { kText = 0, kBinary = 1 };

// A block coder. Every call builds and frees its own model state, so one
// object codes any number of blocks, also on several threads.
class Coder {
 public:
  virtual ~Coder() = default;
  // Reads `in` until it delivers 0 bytes and writes the coded words to `out`.
  virtual void encode(kavflow::Input* in, kavflow::Output* out) = 0;
  // Reads coded words from `in` and writes exactly n decoded bytes to `out`.
  virtual void decode(kavflow::Input* in, kavflow::Output* out, mkav::u64 n) = 0;
};

// A transform layer: read as an Input it delivers the transformed stream
// (forward); written as an Output it takes the transformed stream, and
// `finish` turns it back into the wrapped output (reverse).
class Layer : public kavflow::Input, public kavflow::Output {
 public:
  virtual void finish() = 0;
};

}  // namespace kavcoder
