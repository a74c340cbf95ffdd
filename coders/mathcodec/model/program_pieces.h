// The pieces every value-model program shares: value references (`Key`),
// expression trees, the value stages with the byte form of each of their 29
// types, and slot headers. Readers check every count against the bytes
// left before they size anything; writers append to a byte vector. Every
// failure goes through `fail`.
#pragma once

#include "coders/mathcodec/numerics/basics.h"
#include "coders/mathcodec/numerics/value_formats.h"

namespace mc {
namespace tv {

// A reference from a stage to other values of the frame; how many of
// a..d are stored depends on `kind` (0..8).
struct Key {
  int kind = 0;
  int a = 0;
  int b = 0;
  int c = 0;
  int d = 0;
  bool operator==(const Key&) const = default;
};

// A node of an expression tree; every node follows its children and the
// root is last. op 0 is a leaf naming input column `index`; ops 1-4 and 6
// have the child `left`, op 5 the children `left` and `right`.
struct ExNode {
  int op = 0;
  int left = -1;
  int right = -1;
  int arg = 0;
  int index = 0;
  u64 num = 0;
  i64 snum = 0;
  bool operator==(const ExNode&) const = default;
};

// An external-table leaf of an expression stage.
struct TLeaf {
  int kind = 0;
  int a = 0;
  int b = 0;
  int c = 0;
  int d = 0;
  int flag = 0;
  i64 e = 1;
  bool operator==(const TLeaf&) const = default;
};

// The record kind's stage embedded in a text stage: kind 0 "bits" or 3
// "grid" (w0, w1 binary64 bit patterns).
struct RecStage {
  int kind = 0;
  int arg = 0;
  u64 w0 = 0;
  u64 w1 = 0;
  u64 w2 = 0;
  i64 div = 1;
  bool operator==(const RecStage&) const = default;
};

// One value stage (types 0..28; 20 and 21 exist only in stored programs and
// read as 18 and 19).
struct TStage {
  int type = 0;
  bool flag = false;
  mcvec<ExNode> expr;
  mcvec<TLeaf> leaves;
  int tail_num = 0;
  int tail_byte = 0;
  int spec_a = 0;
  int roll_num = 0;
  int roll_byte = 0;
  u64 spec_b = 1;
  i64 spec_c = 0;
  u64 spec_d = 1;
  i64 a = 0;
  i64 b = 0;
  int byte1 = 0;
  int byte2 = 0;
  int byte3 = 0;
  int byte4 = 0;
  int num = 0;
  int byte5 = 0;
  u64 word = 0;
  RecStage rec;
  int digits = 0;
  mcvec<Key> keys;
  mcvec<i64> list_a;
  mcvec<i64> list_b;
  bool operator==(const TStage&) const = default;
};

// Token mode 3 routes every byte of a dictionary entry by its context, the
// byte before it or kEntryStart at the entry's start; `Slot::ctx_map` names
// the sub-stream of each of the kTokenContexts contexts.
inline constexpr int kEntryStart = 256;
inline constexpr int kTokenContexts = kEntryStart + 1;

// One variable field of a class: its format, token settings and stage
// lists.
struct Slot {
  Fmt fmt;
  int tok_mode = 0;
  mcvec<TStage> stages;
  int tok_byte = 0;
  int tok_ctx = 1;
  mcvec<int> ctx_map;
  int tok_flags = 0;
  mcvec<TStage> stages2;
  bool operator==(const Slot&) const = default;
};

// A slot of texts: its format is a token.
inline bool is_token(const Slot& s) { return s.fmt.type == 2; }

// Deepest expression tree a program may hold; writers make trees of a few
// levels, so deeper ones are damage ("expression too deep").
inline constexpr int kMaxExprDepth = 256;

// How many of a..d a key of `kind` stores (1 to 4).
int key_numbers_of(int kind);

// A count of items of at least `min_bytes` bytes each; "truncated" when the
// bytes left cannot hold them.
u64 rd_count(Rd& rd, u64 min_bytes);
// An int member: the low 32 bits of a LEB128 number.
int rd_int(Rd& rd);
i64 rd_zz(Rd& rd);

Key rd_key(Rd& rd);
void rd_keys(Rd& rd, mcvec<Key>& keys);
// Reads one tree, appending its nodes; returns the root's index.
int rd_expr(Rd& rd, mcvec<ExNode>& nodes);
void rd_stages(Rd& rd, mcvec<TStage>& stages);
Slot rd_slot(Rd& rd);

}  // namespace tv

namespace m2 {

// A 32-bit member written as the LEB128 of its sign-extended value.
void put_int(std::vector<u8>& out, int v);
void put_zz(std::vector<u8>& out, i64 v);

// A stage of the types 0-3 and 22-24 in the tuple program's form; other
// types fail "discovery: cannot write stage N".
void wr_stage(std::vector<u8>& out, const tv::TStage& stage);
// A tuple slot: no float print modes, no token mode 3.
void wr_slot(std::vector<u8>& out, const tv::Slot& slot);
// A string: its length from `b`, its bytes from `s`.
std::string rd_str(R2& r);

namespace dtx {

void wr_key2(std::vector<u8>& out, const tv::Key& key);
void wr_keys2(std::vector<u8>& out, const mcvec<tv::Key>& keys);
// The tree rooted at `index`, in prefix order.
void wr_expr_pre(std::vector<u8>& out, const mcvec<tv::ExNode>& nodes, int index);
// A stage of any writable type in the text frame's form.
void wr_tstage(std::vector<u8>& out, const tv::TStage& stage);
// A slot header with its stage lists in the text frame's form.
void wr_tslot(std::vector<u8>& out, const tv::Slot& slot);

}  // namespace dtx
}  // namespace m2
}  // namespace mc
