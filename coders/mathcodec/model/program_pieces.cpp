// The pieces every value-model program shares: keys, expressions, stages and slot headers.
#include "coders/mathcodec/model/program_pieces.h"

#include "coders/mathcodec/numerics/thread_state.h"

namespace mc {
namespace tv {

// Readers and writers both take a key's field count from here, so a change alters the stored form
// of that kind. Kind 8, for example, stores a, b and c. The default also answers 2 for kinds
// outside 0..8, so callers must check the range themselves, as `rd_key` does before it asks.
int key_numbers_of(int kind) {
  switch (kind) {
    case 5: return 1;
    case 7: return 4;
    case 8: return 3;
    default: return 2;
  }
}

namespace {

// One zigzag number per value.
void rd_values(Rd& rd, u64 n, mcvec<i64>& values) {
  for (u64 i = 0; i < n; ++i) values.push_back(rd_zz(rd));
}

// Reads a tree stored in prefix order by recursion and appends each node after its children. Into
// an empty vector, an op 5 over two leaves becomes leaf 0, leaf 1, then the root at index 2 with
// left 0 and right 1. The node is built in a local because the recursive calls grow `nodes`.
int rd_expr_at(Rd& rd, mcvec<ExNode>& nodes, int depth) {
  // Bounds the recursion, so damaged input cannot exhaust the stack. The root has depth 1, so a
  // node at depth 256 is accepted and one at 257 fails.
  if (depth > kMaxExprDepth) fail("expression too deep");
  ExNode node;
  node.op = rd.b();
  switch (node.op) {
    case 0: node.index = rd_int(rd); break;
    case 1:
      node.num = rd.uv();
      node.left = rd_expr_at(rd, nodes, depth + 1);
      break;
    case 2:
    case 3: node.left = rd_expr_at(rd, nodes, depth + 1); break;
    case 4:
      node.arg = rd.b();
      node.num = rd.uv();
      node.left = rd_expr_at(rd, nodes, depth + 1);
      break;
    case 5:
      node.left = rd_expr_at(rd, nodes, depth + 1);
      node.right = rd_expr_at(rd, nodes, depth + 1);
      break;
    case 6:
      node.num = rd.uv();
      node.snum = rd_zz(rd);
      node.left = rd_expr_at(rd, nodes, depth + 1);
      break;
    default: fail("bad expression node");
  }
  nodes.push_back(node);
  return static_cast<int>(nodes.size() - 1);
}

TLeaf rd_leaf(Rd& rd) {
  TLeaf leaf;
  leaf.kind = rd.b();
  leaf.a = rd_int(rd);
  leaf.b = rd_int(rd);
  // Other kinds leave c, d and `flag` at 0 and `e` at 1. The shortest leaf is therefore three
  // bytes, the minimum the leaf count of stage type 17 is checked against.
  if (leaf.kind == 3) {
    leaf.c = rd_int(rd);
    leaf.d = rd_int(rd);
    leaf.flag = rd.b();
    leaf.e = static_cast<i64>(rd.uv());
  }
  return leaf;
}

// The rolling specification of types 18 and 19; it becomes the thread's
// previous one, which types 20 and 21 stand for.
void rd_spec(Rd& rd, TStage& s) {
  s.spec_a = rd_int(rd);
  s.spec_b = rd.uv();
  s.spec_c = rd_zz(rd);
  s.spec_d = rd.uv();
  // The sign extension of `spec_a` into a 64-bit word is undone by the cut to 32 bits in
  // `take_prev_spec`, so -1 comes back as -1.
  prev_spec() = {static_cast<u64>(static_cast<i64>(s.spec_a)), s.spec_b,
                 static_cast<u64>(s.spec_c), s.spec_d};
}

// Copies the specification left by the latest `rd_spec` on this thread and leaves it in place, so
// several stages in a row can reuse it. Stages must therefore be read in stored order.
void take_prev_spec(TStage& s) {
  const std::array<u64, 4>& prev = prev_spec();
  s.spec_a = static_cast<int>(static_cast<u32>(prev[0]));
  s.spec_b = prev[1];
  s.spec_c = static_cast<i64>(prev[2]);
  s.spec_d = prev[3];
}

void rd_roll(Rd& rd, TStage& s) {
  rd_keys(rd, s.keys);
  s.roll_num = rd_int(rd);
  s.roll_byte = rd.b();
  s.tail_num = rd_int(rd);
}

u64 rd_word_le(Rd& rd) {
  // The reads below index `cur` directly, so all eight bytes must be there first.
  if (rd.end - rd.cur < 8) fail("truncated");
  u64 w = 0;
  // Assembled by shifts with the first byte lowest, so the result does not depend on the machine's
  // byte order.
  for (int i = 0; i < 8; ++i) w |= static_cast<u64>(rd.cur[i]) << (8 * i);
  rd.cur += 8;
  return w;
}

// Decodes one stage: a tag byte, then the fields its type calls for. Fields a type does not store
// keep their `TStage` defaults. The field order of each case must match `wr_stage` or `wr_tstage`,
// since nothing in the bytes marks where a field begins.
TStage rd_stage(Rd& rd) {
  TStage s;
  const u8 tag = rd.b();
  // The tag's low seven bits are the type and its top bit the flag: 0x89 is type 9 with the flag
  // set.
  s.type = tag & 0x7F;
  s.flag = (tag & 0x80) != 0;
  switch (s.type) {
    case 0:
    case 1:
    case 5: break;
    case 2:
    case 3:
      s.a = rd_zz(rd);
      s.b = rd_zz(rd);
      break;
    case 4:
    case 6: s.keys.push_back(rd_key(rd)); break;
    case 7: {
      s.keys.push_back(rd_key(rd));
      rd_values(rd, rd_count(rd, 1), s.list_b);
      break;
    }
    case 8:
      s.byte1 = rd.b();
      s.byte2 = rd.b();
      s.byte3 = rd.b();
      s.a = rd_zz(rd);
      rd_keys(rd, s.keys);
      break;
    case 9:
      s.a = rd_zz(rd);
      rd_keys(rd, s.keys);
      break;
    case 10: rd_keys(rd, s.keys); break;
    case 11:
    case 12: {
      rd_keys(rd, s.keys);
      const u64 n = s.keys.size();
      // No count is stored for these values; it follows from the keys. Three keys bring three
      // values for type 11 and two for type 12. The test for zero keeps n - 1 from wrapping to a
      // huge count when there are no keys.
      rd_values(rd, s.type == 11 ? n : (n > 0 ? n - 1 : 0), s.list_a);
      break;
    }
    case 13:
      s.byte4 = rd.b();
      rd_keys(rd, s.keys);
      break;
    case 14: {
      const u64 n = rd_count(rd, 1);
      for (u64 i = 0; i < n; ++i) s.list_b.push_back(rd.b());
      break;
    }
    case 15:
      s.byte1 = rd.b();
      rd_keys(rd, s.keys);
      break;
    case 16:
      s.num = rd_int(rd);
      s.byte5 = rd.b();
      s.word = rd.uv();
      break;
    case 17: {
      rd_expr(rd, s.expr);
      // The tree was read into this stage's empty `expr`, so its root is the last node, which is
      // where `wr_tstage` looks for it.
      const u64 n = rd_count(rd, 3);
      for (u64 i = 0; i < n; ++i) s.leaves.push_back(rd_leaf(rd));
      rd_keys(rd, s.keys);
      s.tail_num = rd_int(rd);
      s.tail_byte = rd.b();
      break;
    }
    case 18:
      rd_spec(rd, s);
      rd_roll(rd, s);
      break;
    case 19: rd_spec(rd, s); break;
    case 20:
      // The short form is replaced by the full one here, so code that uses the stage sees only
      // type 18 (19 in the case of tag 21).
      s.type = 18;
      take_prev_spec(s);
      rd_roll(rd, s);
      break;
    case 21:
      s.type = 19;
      take_prev_spec(s);
      break;
    case 22:
      s.rec.kind = 0;
      s.rec.arg = rd.b();
      break;
    case 23:
      s.rec.kind = 3;
      s.rec.arg = rd.b();
      s.rec.w0 = rd_word_le(rd);
      s.rec.w1 = rd_word_le(rd);
      s.rec.w2 = rd_word_le(rd);
      break;
    case 24:
      // Stored in units of eight: a byte of 4 gives 32. `wr_stage` divides by 8 to match.
      s.byte1 = rd.b() * 8;
      s.digits = rd_int(rd);
      s.keys.push_back(rd_key(rd));
      break;
    case 25:
      s.a = rd_zz(rd);
      s.b = rd_zz(rd);
      if (s.b <= 0) fail("bad linpred");
      s.keys.push_back(rd_key(rd));
      break;
    case 26:
      s.a = rd_zz(rd);
      s.keys.push_back(rd_key(rd));
      s.keys.push_back(rd_key(rd));
      break;
    case 27:
      s.a = rd_zz(rd);
      s.b = rd_zz(rd);
      // Requires 0 < b < a, which also makes `a` at least 2.
      if (!(s.b > 0 && s.b < s.a)) fail("bad radix");
      break;
    case 28:
      s.byte4 = rd.b();
      s.num = rd_int(rd);
      rd_keys(rd, s.keys);
      if (s.byte4 > 1 || s.num < 1 || s.num > 255 || s.keys.empty() || s.keys.size() > 2) {
        fail("bad keyrank");
      }
      break;
    default: fail("bad stage tag");
  }
  return s;
}

// Byte A and byte B of a slot header, then its optional format fields.
void rd_format(Rd& rd, Fmt& f, bool& extended) {
  // From the low end, byte A holds three bits of type, two of alignment and four single flags.
  // 0x2D, for example, is type 5, alignment 1 and zero padding, with the other two flags clear.
  const u8 a = rd.b();
  f.type = a & 7;
  f.align = a >> 3 & 3;
  f.zero_pad = a >> 5 & 1;
  f.plus = a >> 6 & 1;
  f.lead_zero = a >> 7 & 1;
  const u8 b = rd.b();
  f.neg_zero = b & 1;
  f.exceptions = b >> 1 & 1;
  f.float_bits = (b & 4) != 0 ? 64 : 32;
  // Bits 3 to 6 of byte B say which optional fields follow. An absent field takes no bytes and
  // keeps its default. The order of these four reads is part of the stored form.
  if ((b & 8) != 0) f.style = rd.b();
  if ((b & 16) != 0) f.width = rd_int(rd);
  if ((b & 32) != 0) f.decimals = rd_int(rd);
  if ((b & 64) != 0) f.min_decimals = rd_int(rd);
  // Taken as unsigned, so a negative number is out of range as well.
  if (static_cast<u32>(f.width) > 64 || static_cast<u32>(f.decimals) > 18 ||
      static_cast<u32>(f.min_decimals) > 20) {
    fail("bad slot format");
  }
  extended = (b & 128) != 0;
}

void rd_print_modes(Rd& rd, Fmt& f) {
  f.ext = rd.b();
  // Print modes belong to format type 5 alone, so an extended slot can never be a token slot as
  // well.
  if (f.ext != 1 || f.type != 5) fail("bad extended format");
  f.mode_count = rd.b();
  if (f.mode_count < 1 || f.mode_count > 64) fail("bad float print modes");
  for (int i = 0; i < f.mode_count; ++i) {
    const u8 kind = rd.b();
    const u8 prec = rd.b();
    const u8 extra = rd.b();
    // The byte is reinterpreted as signed: 0xFF is -1, and 0xFC is -4, the lowest value accepted.
    const auto ulp = static_cast<signed char>(rd.b());
    if (kind > 5 || prec > 17 || extra > 15 || ulp < -4 || ulp > 4) fail("bad float print mode");
    f.mode_kind[i] = kind;
    f.mode_prec[i] = prec;
    f.mode_extra[i] = extra;
    f.mode_ulp[i] = ulp;
  }
  // Tighter than the limit of 18 that `rd_format` has already applied to every slot.
  if (f.decimals > 15) fail("bad float print decimals");
}

void rd_token_contexts(Rd& rd, Slot& s) {
  s.tok_byte = rd.b();
  s.tok_flags = rd.b();
  if (s.tok_flags > 1) fail("bad token flags");
  const u64 contexts = rd.uv();
  if (contexts < 1 || contexts > kTokenContexts) fail("bad token contexts");
  s.tok_ctx = static_cast<int>(contexts);
  // Contexts without a stored pair use sub-stream 0. The map has 257 entries, since index 256
  // stands for the start of an entry.
  s.ctx_map.assign(kTokenContexts, 0);
  // A pair is two numbers of at least one byte each, hence the minimum of 2. If an index occurs
  // twice, the later pair wins.
  const u64 n = rd_count(rd, 2);
  for (u64 i = 0; i < n; ++i) {
    const u64 byte = rd.uv();
    const u64 context = rd.uv();
    if (byte >= kTokenContexts || context >= contexts) fail("bad token context map");
    s.ctx_map[byte] = static_cast<int>(context);
  }
}

}  // namespace

u64 rd_count(Rd& rd, u64 min_bytes) {
  const u64 n = rd.uv();
  // Dividing the bytes left avoids the overflow that n x min_bytes could have. With 7 bytes left
  // and items of at least 2, a count of 3 passes and 4 fails. `min_bytes` must not be 0.
  if (n > static_cast<u64>(rd.end - rd.cur) / min_bytes) fail("truncated");
  return n;
}

int rd_int(Rd& rd) { return static_cast<int>(static_cast<u32>(rd.uv())); }

i64 rd_zz(Rd& rd) { return UnZigZag(rd.uv()); }

Key rd_key(Rd& rd) {
  Key k;
  k.kind = rd.b();
  // Must come before `key_numbers_of`, which would answer 2 for an unknown kind.
  if (k.kind > 8) fail("bad key");
  int* numbers[4] = {&k.a, &k.b, &k.c, &k.d};
  // Numbers fill a, b, c and d in that order; those the kind does not store stay 0.
  for (int i = 0; i < key_numbers_of(k.kind); ++i) *numbers[i] = rd_int(rd);
  return k;
}

void rd_keys(Rd& rd, mcvec<Key>& keys) {
  // The shortest key is a kind byte and one number, so two bytes. Keys are appended, so a caller
  // that wants only these passes an empty vector.
  const u64 n = rd_count(rd, 2);
  for (u64 i = 0; i < n; ++i) keys.push_back(rd_key(rd));
}

int rd_expr(Rd& rd, mcvec<ExNode>& nodes) { return rd_expr_at(rd, nodes, 1); }

void rd_stages(Rd& rd, mcvec<TStage>& stages) {
  // Some types are a bare tag, so one byte is the least a stage can take.
  const u64 n = rd_count(rd, 1);
  for (u64 i = 0; i < n; ++i) stages.push_back(rd_stage(rd));
}

// Reads one of three layouts after the format: extended slots have print modes and two stage
// lists, other non-token slots have one list, and token slots have a mode byte, with contexts and
// lists only in mode 3.
Slot rd_slot(Rd& rd) {
  Slot s;
  bool extended = false;
  rd_format(rd, s.fmt, extended);
  if (extended) {
    rd_print_modes(rd, s.fmt);
    rd.b();  // reserved
    rd_stages(rd, s.stages);
    rd_stages(rd, s.stages2);
    return s;
  }
  if (s.fmt.type != 2) {
    rd.b();  // reserved
    rd_stages(rd, s.stages);
    return s;
  }
  s.tok_mode = rd.b();
  if (s.tok_mode > 3) fail("bad token mode");
  // Modes 0 to 2 end at the mode byte and leave both stage lists empty.
  if (s.tok_mode < 3) return s;
  rd_token_contexts(rd, s);
  rd_stages(rd, s.stages);
  if ((s.tok_flags & 1) != 0) rd_stages(rd, s.stages2);
  return s;
}

}  // namespace tv

namespace m2 {

namespace {

void put_word_le(std::vector<u8>& out, u64 w) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<u8>(w >> (8 * i)));
}

// The first key of a stage that needs one ("index out of range" without).
const tv::Key& first_key(const tv::TStage& s) { return s.keys[0]; }

// Exactly `n` values of a list whose count the reader derives.
void put_derived_values(std::vector<u8>& out, const mcvec<i64>& values, u64 n) {
  // The count is not written, so a list of another length would make the reader take value bytes
  // for the next field, or the reverse. It is refused instead.
  if (values.size() != n) mcvec_out_of_range();
  for (i64 v : values) put_zz(out, v);
}

void put_leaf(std::vector<u8>& out, const tv::TLeaf& leaf) {
  put_byte(out, leaf.kind);
  put_int(out, leaf.a);
  put_int(out, leaf.b);
  // Kind 3 carries four more fields, in the form the reader reads.
  if (leaf.kind == 3) {
    put_int(out, leaf.c);
    put_int(out, leaf.d);
    put_byte(out, leaf.flag);
    put_uv(out, static_cast<u64>(leaf.e));
  }
}

void wr_format(std::vector<u8>& out, const tv::Fmt& f, bool extended) {
  // Packs the two bytes that `rd_format` takes apart. Each field is masked to its width so that it
  // cannot spill into its neighbours' bits.
  put_byte(out, (f.type & 7) | (f.align & 3) << 3 | (f.zero_pad & 1) << 5 | (f.plus & 1) << 6 |
                    (f.lead_zero & 1) << 7);
  // An optional field gets its presence bit only when it is not zero. The tests here must agree
  // with those on the writes below, or the reader would lose its place.
  put_byte(out, (f.neg_zero & 1) | (f.exceptions & 1) << 1 | (f.float_bits == 64 ? 4 : 0) |
                    (f.style != 0 ? 8 : 0) | (f.width != 0 ? 16 : 0) | (f.decimals != 0 ? 32 : 0) |
                    (f.min_decimals != 0 ? 64 : 0) | (extended ? 128 : 0));
  if (f.style != 0) put_byte(out, f.style);
  if (f.width != 0) put_int(out, f.width);
  if (f.decimals != 0) put_int(out, f.decimals);
  if (f.min_decimals != 0) put_int(out, f.min_decimals);
}

// The count and order are shared by both stage forms; `write` supplies the form, `wr_stage` for
// tuple slots and `wr_tstage` for text frames.
template <class WriteStage>
void wr_stage_list(std::vector<u8>& out, const mcvec<tv::TStage>& stages, WriteStage write) {
  put_uv(out, stages.size());
  for (const tv::TStage& s : stages) write(out, s);
}

}  // namespace

// Sign extension makes a negative number long: -1 takes ten bytes where 5 takes one. `rd_int` gets
// it back by keeping the low 32 bits.
void put_int(std::vector<u8>& out, int v) { put_uv(out, static_cast<u64>(static_cast<i64>(v))); }

void put_zz(std::vector<u8>& out, i64 v) { put_uv(out, ZigZag(v)); }

// Writes the bare type as the tag, without the stage's flag; `wr_tstage` adds that afterwards. The
// record kind of types 22 and 23 is not written either, because the reader sets it from the type.
void wr_stage(std::vector<u8>& out, const tv::TStage& s) {
  switch (s.type) {
    case 0:
    case 1: put_byte(out, s.type); return;
    case 2:
    case 3:
      put_byte(out, s.type);
      put_zz(out, s.a);
      put_zz(out, s.b);
      return;
    case 22:
      put_byte(out, s.type);
      put_byte(out, s.rec.arg);
      return;
    case 23:
      put_byte(out, s.type);
      put_byte(out, s.rec.arg);
      put_word_le(out, s.rec.w0);
      put_word_le(out, s.rec.w1);
      put_word_le(out, s.rec.w2);
      return;
    case 24: {
      // The key goes in its two-number form, which reads back only for
      // the kinds that store two numbers.
      const tv::Key& key = first_key(s);
      // Leaving the switch leads to the failure below, before a byte of the stage has been
      // written.
      if (key.kind > 8 || tv::key_numbers_of(key.kind) != 2) break;
      put_byte(out, s.type);
      put_byte(out, s.byte1 / 8);
      put_int(out, s.digits);
      put_byte(out, key.kind);
      put_int(out, key.a);
      put_int(out, key.b);
      return;
    }
    default: break;
  }
  fail("discovery: cannot write stage " + std::to_string(s.type));
}

void wr_slot(std::vector<u8>& out, const tv::Slot& slot) {
  wr_format(out, slot.fmt, false);
  if (slot.fmt.type == 2) {
    put_byte(out, slot.tok_mode);
    return;
  }
  // Fills the reserved byte that `rd_slot` reads and drops before the stage list.
  put_byte(out, 0);
  wr_stage_list(out, slot.stages, wr_stage);
}

std::string rd_str(R2& r) {
  const u64 n = r.b.uv();
  // Checked before the string is built, so a damaged length neither allocates nor reads past the
  // end of `s`.
  if (n > static_cast<u64>(r.s.end - r.s.cur)) fail("truncated string");
  std::string s(reinterpret_cast<const char*>(r.s.cur), n);
  r.s.cur += n;
  return s;
}

namespace dtx {

void wr_key2(std::vector<u8>& out, const tv::Key& key) {
  put_byte(out, key.kind);
  const int numbers[4] = {key.a, key.b, key.c, key.d};
  for (int i = 0; i < tv::key_numbers_of(key.kind); ++i) put_int(out, numbers[i]);
}

void wr_keys2(std::vector<u8>& out, const mcvec<tv::Key>& keys) {
  put_uv(out, keys.size());
  for (const tv::Key& k : keys) wr_key2(out, k);
}

// Writes a node's own fields before its children, the order `rd_expr_at` consumes. In memory
// children come first, so the walk follows the indices and not the vector's order.
void wr_expr_pre(std::vector<u8>& out, const mcvec<tv::ExNode>& nodes, int index) {
  // Catches a child that was never set (-1) and also an empty tree, for which `wr_tstage` passes
  // -1 as the root.
  if (index < 0) mcvec_out_of_range();
  const tv::ExNode& n = nodes[static_cast<size_t>(index)];
  put_byte(out, n.op);
  switch (n.op) {
    case 0: put_int(out, n.index); return;
    case 1: put_uv(out, n.num); break;
    case 4:
      put_byte(out, n.arg);
      put_uv(out, n.num);
      break;
    case 5:
      wr_expr_pre(out, nodes, n.left);
      wr_expr_pre(out, nodes, n.right);
      return;
    case 6:
      put_uv(out, n.num);
      put_zz(out, n.snum);
      break;
    default: break;
  }
  wr_expr_pre(out, nodes, n.left);
}

void wr_tstage(std::vector<u8>& out, const tv::TStage& s) {
  switch (s.type) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 18:
    case 19:
    case 20:
    case 21:
    case 22:
    case 23:
    case 24: {
      // Remembers the tag's position as an index, since appending may move the vector's storage,
      // and sets the flag bit there once the stage is written. Types 18 to 21 also go to
      // `wr_stage`, which fails for them.
      const size_t tag = out.size();
      wr_stage(out, s);
      if (s.flag) out[tag] |= 0x80;
      return;
    }
    default: break;
  }
  put_byte(out, s.type | (s.flag ? 0x80 : 0));
  switch (s.type) {
    case 4:
    case 6: wr_key2(out, first_key(s)); break;
    case 7:
      wr_key2(out, first_key(s));
      put_uv(out, s.list_b.size());
      for (i64 v : s.list_b) put_zz(out, v);
      break;
    case 8:
      put_byte(out, s.byte1);
      put_byte(out, s.byte2);
      put_byte(out, s.byte3);
      put_zz(out, s.a);
      wr_keys2(out, s.keys);
      break;
    case 9:
      put_zz(out, s.a);
      wr_keys2(out, s.keys);
      break;
    case 10: wr_keys2(out, s.keys); break;
    case 11:
    case 12: {
      wr_keys2(out, s.keys);
      const u64 n = s.keys.size();
      put_derived_values(out, s.list_a, s.type == 11 ? n : (n > 0 ? n - 1 : 0));
      break;
    }
    case 13:
      put_byte(out, s.byte4);
      wr_keys2(out, s.keys);
      break;
    case 14:
      put_uv(out, s.list_b.size());
      // Each value is stored as one raw byte, so only 0 to 255 read back unchanged.
      for (i64 v : s.list_b) put_byte(out, static_cast<int>(v & 0xFF));
      break;
    case 15:
      put_byte(out, s.byte1);
      wr_keys2(out, s.keys);
      break;
    case 16:
      put_int(out, s.num);
      put_byte(out, s.byte5);
      put_uv(out, s.word);
      break;
    case 17:
      wr_expr_pre(out, s.expr, static_cast<int>(s.expr.size()) - 1);
      put_uv(out, s.leaves.size());
      for (const tv::TLeaf& leaf : s.leaves) put_leaf(out, leaf);
      wr_keys2(out, s.keys);
      put_int(out, s.tail_num);
      put_byte(out, s.tail_byte);
      break;
    case 25:
      put_zz(out, s.a);
      put_zz(out, s.b);
      wr_key2(out, first_key(s));
      break;
    case 26:
      put_zz(out, s.a);
      // Exactly two keys without a count, as the reader expects for this type.
      wr_key2(out, s.keys[0]);
      wr_key2(out, s.keys[1]);
      break;
    case 27:
      put_zz(out, s.a);
      put_zz(out, s.b);
      break;
    case 28:
      put_byte(out, s.byte4);
      put_int(out, s.num);
      wr_keys2(out, s.keys);
      break;
    default: break;
  }
}

void wr_tslot(std::vector<u8>& out, const tv::Slot& slot) {
  const tv::Fmt& f = slot.fmt;
  const bool extended = f.ext != 0;
  wr_format(out, f, extended);
  if (extended) {
    put_byte(out, f.ext);
    put_byte(out, f.mode_count);
    for (int i = 0; i < f.mode_count && i < 64; ++i) {
      put_byte(out, f.mode_kind[i]);
      put_byte(out, f.mode_prec[i]);
      put_byte(out, f.mode_extra[i]);
      put_byte(out, f.mode_ulp[i]);
    }
    put_byte(out, 0);
    wr_stage_list(out, slot.stages, wr_tstage);
    wr_stage_list(out, slot.stages2, wr_tstage);
    return;
  }
  if (f.type != 2) {
    put_byte(out, 0);
    wr_stage_list(out, slot.stages, wr_tstage);
    return;
  }
  put_byte(out, slot.tok_mode);
  if (slot.tok_mode != 3) return;
  put_byte(out, slot.tok_byte);
  put_byte(out, slot.tok_flags);
  put_int(out, slot.tok_ctx);
  // Only non-zero entries are stored, because the reader starts from a map of zeros. They are
  // counted first since the count precedes the pairs: a map with 1 at index 10 and 2 at index 256
  // gives the count 2, then 10, 1, 256, 2.
  u64 entries = 0;
  for (int c : slot.ctx_map) entries += c != 0 ? 1 : 0;
  put_uv(out, entries);
  for (size_t i = 0; i < slot.ctx_map.size(); ++i) {
    if (slot.ctx_map[i] == 0) continue;
    put_uv(out, i);
    put_int(out, slot.ctx_map[i]);
  }
  wr_stage_list(out, slot.stages, wr_tstage);
  // The same flag bit tells `rd_slot` whether a second list follows, so `stages2` is left out when
  // it is clear.
  if ((slot.tok_flags & 1) != 0) wr_stage_list(out, slot.stages2, wr_tstage);
}

}  // namespace dtx
}  // namespace m2
}  // namespace mc
