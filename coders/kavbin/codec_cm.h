// The "cm" block method: a bitwise context-mixing coder over one to eight
// context kinds, an x86 instruction tracker, a match model and one mixer per
// bit. A stream is a 6-byte header, the K kind codes and the arithmetic
// coder's 32-bit words:
//   K, table bits (10..24), learning rate (1..31), flags (bit 0 x64, bit 1
//   mixsel 1, bit 2 direct tables, bit 4 mixsel 2), match-table bits
//   (10..26), expected-byte length (0 off), then the K codes.
// The header carries every parameter but the per-kind table bits of
// KAVBIN_CM_KBITS, which only a bench tool passes, on both sides.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "coders/kavbin/kavbinary.h"

namespace kavbin {

// The coding parameters shared by encoder and decoder.
struct Params {
  i32 bits = 16;    // upper bound of each kind's table bits
  i32 lr = 20;      // mixer learning rate
  i32 ht = 20;      // upper bound of the match table's bits
  i32 flag = 48;    // match length from which the expected byte is one decision
  bool x64 = true;  // the tracker decodes 64-bit code
  bool direct = true;  // kinds 1 and m1 use directly indexed tables
  i32 mixsel = 1;   // weight sets chosen by: 0 match only, 1 tracker, 2 position
};

// Table-bit overrides by kind position; 0 keeps a kind's own size.
using KindBits = std::array<int, 8>;

// The method's two entry points (the method table's "cm" row).
void kavbin_cm_compress(const u8* src, u64 n, const KavCodecOptions& options,
                        std::vector<u8>& out);
void kavbin_cm_decompress(const u8* src, u64 n, u8* dst, u64 size, const KavHooks* hooks);

// The same with table-bit overrides, which the stream does not record: a
// stream made with them decodes only with the same overrides.
void kavbin_cm_compress_with(const u8* src, u64 n, const KavCodecOptions& options,
                             const KindBits& kbits, std::vector<u8>& out);
void kavbin_cm_decompress_with(const u8* src, u64 n, u8* dst, u64 size, const KavHooks* hooks,
                               const KindBits& kbits);

// The kind codes of a list such as "1,2,3,x1,x2,m1" (x, s, m and w add 100,
// 104, 106 and 108 to the number after them; empty items are skipped;
// anything else that is not a number reads as 0; codes are taken modulo 256).
std::vector<u8> parse_kinds(const std::string& text);

// KAVBIN_CM_KBITS's form: comma-separated numbers by kind position; empty
// items and non-numbers read as 0.
KindBits parse_kind_bits(const std::string& text);

// The encoder's parameters and kinds for a block of `n` bytes: from the
// options, then the KAVBIN_CM_* variables, clamped so that the model never
// exceeds kavbin_cm_limit(n) ("kavbin: KAVBIN_CM_CTX needs 1..8 kinds" for
// a list of another length).
Params make_config(const KavCodecOptions& options, u64 n, const KindBits& kbits,
                   std::vector<u8>* kinds);

// The header bytes of a stream with these parameters and kinds.
std::vector<u8> cm_header(const Params& params, const std::vector<u8>& kinds);

// Bit count of a block: 11 up to 1024 bytes, else one more than the bits
// that hold n (at least 11, at most 30), so 11..31.
int block_bits(u64 n);

// The bits of a kind's table for a block of bit count h.
int kind_table_bits(u8 code, int h, const Params& params, int override_bits);

// Bytes of one model: tables, match model and mixer weights.
u64 cm_model_bytes(const Params& params, const u8* kinds, int count, u64 n,
                   const KindBits& kbits);

// Bytes of the model that decodes this cm payload into `n` bytes; 0 for a
// header the decoder refuses anyway.
u64 kavbin_cm_model_memory(const u8* payload, u64 len, u64 n);

// The largest model the encoder makes at `level` for a block of `n` bytes
// with the variables of the environment, over both context modes.
u64 kavbin_cm_encode_memory(int level, u64 n);

// The larger of the two default models (x86 and word contexts) at `level`
// for a block of `n` bytes.
u64 kavbin_cm_default_memory(int level, u64 n);

// The largest model any level writes for a block of `n` bytes without
// overrides; no encoder makes a model above it.
u64 kavbin_cm_limit(u64 n);

}  // namespace kavbin
