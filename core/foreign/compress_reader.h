// A compress (.Z) layer: the LZW codes of ncompress, 9 bits wide at first
// and up to the width its header names, in block mode with the code that
// clears the table. Codes come in groups of eight; when the width changes,
// or the table is cleared, the rest of the group is passed over, as the
// compress program writes it. The stream has no end marker and no check: it
// ends with the input, and what it decodes cannot be verified. A code that
// names no entry yet is damage.
#pragma once

#include <memory>

#include "core/foreign/stream_reader.h"

namespace mkav {

class CompressReader final : public LayerReader {
 public:
  // Over the layer whose bytes begin with the compress magic. Its reasons
  // are "unexpected end of file" (a header cut short), "the compressed
  // data are corrupt", and the layer below's failure.
  explicit CompressReader(std::unique_ptr<StreamReader> below);
  ~CompressReader() override;

  const char* name() const override { return "compress (.Z)"; }
  bool Checked() const override { return false; }

 private:
  static constexpr u32 kCodes = 1u << 16;  // the widest codes' count
  static constexpr size_t kStack = kCodes + 2;

  i64 Decode(const u8** data) override;
  bool ReadHeader();
  // The next code of the current width: false at the input's end (fewer
  // bits left than a code needs), or when the layer below failed.
  bool NextCode(u32* code);
  // Passes over the rest of the current group of eight codes.
  void EndGroup();
  // The largest code of the current width: at the widest, the table may
  // fill, and the width stays.
  u32 MaxCode() const { return bits_ == max_bits_ ? most_codes_ : (u32{1} << bits_) - 1; }
  // Decodes one code into the stack; false when it is damage.
  bool Expand(u32 code);

  std::unique_ptr<u16[]> prefix_;
  std::unique_ptr<u8[]> suffix_;
  std::unique_ptr<u8[]> stack_;  // a string, at [stack_at_, kStack)
  size_t stack_at_ = kStack;
  bool header_read_ = false;
  bool block_mode_ = false;
  int max_bits_ = 16;
  int bits_ = 9;
  u32 max_code_ = 511;    // the largest code of the current width
  u32 most_codes_ = 0;    // the table's size at the widest
  u32 free_ = 257;        // the next entry of the table
  i32 old_ = -1;          // the code before, -1 before the first
  u8 first_byte_ = 0;     // the first byte of the last string
  u64 bit_buffer_ = 0;
  int bits_held_ = 0;
  u32 codes_in_group_ = 0;
  bool ended_ = false;
};

}  // namespace mkav
