/*
 * Turns the bytes seen so far into sixteen context keys for the next byte. Update pushes one byte
 * into the shared histories and advances either the text state (words, lines, brackets, anchors)
 * or the x86 instruction tracker, according to kText. Keys then hashes chosen components of that
 * state, as listed in the view table for the kind, and changes nothing. Reset allocates the ring
 * and the successor tables on its first call, so it has to precede Update.
 */
#include "coders/kavcm/kav_streams.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kavstreams {

// Each entry gives a count and up to four component numbers for ComponentAt; zeros past the count
// are padding, not component 0. Entry 7, {3, {25, 0, 1, 0}}, hashes the anchor with the last two
// bytes. Components 34 to 39 do not belong here, because the text build does not step the tracker.
constexpr View kTextViews[kKeys] = {
    {2, {24, 12, 0, 0}}, {2, {25, 12, 0, 0}}, {2, {28, 23, 0, 0}}, {2, {13, 31, 0, 0}},
    {2, {18, 25, 0, 0}}, {2, {27, 26, 0, 0}}, {2, {28, 17, 0, 0}}, {3, {25, 0, 1, 0}},
    {2, {17, 19, 0, 0}}, {2, {19, 26, 0, 0}}, {2, {20, 9, 0, 0}},  {2, {22, 19, 0, 0}},
    {2, {1, 21, 0, 0}},  {2, {12, 31, 0, 0}}, {2, {12, 30, 0, 0}}, {2, {27, 12, 0, 0}},
};

// Components 17 to 27 are left out, since UpdateText, which feeds them, does not run for binary
// data.
constexpr View kBinaryViews[kKeys] = {
    {1, {30, 0, 0, 0}},    {1, {31, 0, 0, 0}},   {3, {28, 29, 0, 0}},   {1, {11, 0, 0, 0}},
    {2, {29, 9, 0, 0}},    {2, {13, 31, 0, 0}},  {1, {32, 0, 0, 0}},    {2, {2, 15, 0, 0}},
    {2, {16, 0, 0, 0}},    {3, {28, 0, 1, 0}},   {2, {0, 14, 0, 0}},    {1, {33, 0, 0, 0}},
    {4, {34, 37, 38, 39}}, {3, {7, 3, 4, 0}},    {3, {34, 35, 36, 0}},  {3, {8, 4, 6, 0}},
};

namespace {

// Property value and inclusive opcode range.
struct OpRange {
  u8 value;
  u8 first;
  u8 last;
};

// Opcodes in no range keep property 0, meaning no operand bytes: 0x90 finishes its instruction
// inside begin_op.
constexpr OpRange kOneByteMap[] = {
    {0x01, 0x00, 0x03}, {0x01, 0x08, 0x0B}, {0x01, 0x10, 0x13}, {0x01, 0x18, 0x1B},
    {0x01, 0x20, 0x23}, {0x01, 0x28, 0x2B}, {0x01, 0x30, 0x33}, {0x01, 0x38, 0x3B},
    {0x01, 0x62, 0x63}, {0x01, 0x84, 0x8F}, {0x01, 0xD0, 0xD3}, {0x01, 0xD8, 0xDF},
    {0x01, 0xF6, 0xF7}, {0x01, 0xFE, 0xFF},
    {0x02, 0x26, 0x26}, {0x02, 0x2E, 0x2E}, {0x02, 0x36, 0x36}, {0x02, 0x3E, 0x3E},
    {0x02, 0x40, 0x4F}, {0x02, 0x64, 0x67}, {0x02, 0xF0, 0xF0}, {0x02, 0xF2, 0xF3},
    {0x04, 0x04, 0x04}, {0x04, 0x0C, 0x0C}, {0x04, 0x14, 0x14}, {0x04, 0x1C, 0x1C},
    {0x04, 0x24, 0x24}, {0x04, 0x2C, 0x2C}, {0x04, 0x34, 0x34}, {0x04, 0x3C, 0x3C},
    {0x04, 0x6A, 0x6A}, {0x04, 0x70, 0x7F}, {0x04, 0xA8, 0xA8}, {0x04, 0xB0, 0xB7},
    {0x04, 0xCD, 0xCD}, {0x04, 0xD4, 0xD5}, {0x04, 0xE0, 0xE7}, {0x04, 0xEB, 0xEB},
    {0x05, 0x6B, 0x6B}, {0x05, 0x80, 0x80}, {0x05, 0x82, 0x83}, {0x05, 0xC0, 0xC1},
    {0x05, 0xC6, 0xC6},
    {0x08, 0x05, 0x05}, {0x08, 0x0D, 0x0D}, {0x08, 0x15, 0x15}, {0x08, 0x1D, 0x1D},
    {0x08, 0x25, 0x25}, {0x08, 0x2D, 0x2D}, {0x08, 0x35, 0x35}, {0x08, 0x3D, 0x3D},
    {0x08, 0x68, 0x68}, {0x08, 0xA9, 0xA9},
    {0x09, 0x69, 0x69}, {0x09, 0x81, 0x81}, {0x09, 0xC7, 0xC7},
    {0x10, 0xE8, 0xE9},
    {0x20, 0xC2, 0xC2}, {0x20, 0xCA, 0xCA},
    {0x24, 0xC8, 0xC8},
    {0x40, 0xB8, 0xBF},
    {0x80, 0xA0, 0xA3},
};

constexpr OpRange kEscapeMap[] = {
    {0x01, 0x00, 0x04}, {0x01, 0x0A, 0x0A}, {0x01, 0x0C, 0x0D}, {0x01, 0x0F, 0x2F},
    {0x01, 0x38, 0x6F}, {0x01, 0x74, 0x76}, {0x01, 0x78, 0x7F}, {0x01, 0x90, 0x9F},
    {0x01, 0xA3, 0xA3}, {0x01, 0xA5, 0xA7}, {0x01, 0xAB, 0xAB}, {0x01, 0xAD, 0xB9},
    {0x01, 0xBB, 0xC1}, {0x01, 0xC3, 0xC3}, {0x01, 0xC7, 0xC7}, {0x01, 0xD0, 0xFF},
    {0x05, 0x70, 0x73}, {0x05, 0xA4, 0xA4}, {0x05, 0xAC, 0xAC}, {0x05, 0xBA, 0xBA},
    {0x05, 0xC2, 0xC2}, {0x05, 0xC4, 0xC6},
    {0x10, 0x80, 0x8F},
};

// Spreads the ranges over one array so that map * 256 + opcode indexes it; only maps 0 and 1 have
// a part.
struct OpTables {
  u8 bytes[512] = {};
  OpTables() {
    for (const OpRange& r : kOneByteMap) {
      for (int op = r.first; op <= r.last; ++op) bytes[op] = r.value;
    }
    for (const OpRange& r : kEscapeMap) {
      for (int op = r.first; op <= r.last; ++op) bytes[256 + op] = r.value;
    }
  }
};

bool IsLetter(u8 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(u8 c) { return c >= '0' && c <= '9'; }
bool IsSpace(u8 c) { return c == 0x09 || c == 0x0A || c == 0x0D || c == 0x20; }
bool IsOpener(u8 c) { return c == 0x28 || c == 0x5B || c == 0x7B; }

bool IsAnchor(u8 c) {
  switch (c) {
    case 0x0A: case 0x22: case 0x23: case 0x27: case 0x28: case 0x29:
    case 0x2A: case 0x3A: case 0x3C: case 0x3D: case 0x3E: case 0x5B:
    case 0x5D: case 0x7B: case 0x7C: case 0x7D:
      return true;
    default:
      return false;
  }
}

// The opener a closer matches, 0 for any other byte.
u8 OpenerOf(u8 c) {
  switch (c) {
    case 0x29: return 0x28;
    case 0x5D: return 0x5B;
    case 0x7D: return 0x7B;
    default: return 0;
  }
}

// 0, 1, then one class per power of two up to 16 and more.
u64 SizeClass(u32 n) {
  if (n < 2) return n;
  if (n < 4) return 2;
  if (n < 8) return 3;
  if (n < 16) return 4;
  return 5;
}

u64 DistanceClass(u32 n) {
  if (n < 16) return SizeClass(n);
  return n < 64 ? 5 : 6;
}

}  // namespace

// The result has to stay within 0..3, as Update packs it into two bits.
u8 ClassA(u8 c) {
  if (IsSpace(c)) return 0;
  if (IsLetter(c) || c >= 0x80) return 1;
  if (IsDigit(c)) return 2;
  return 3;
}

// Only white space gives 0, so the packed classes of a token are not zero, which UpdateText relies
// on to tell a token from none. The maximum of 7 fits the three bits Update allots.
u8 ClassB(u8 c) {
  if (IsSpace(c)) return 0;
  if (c >= 'a' && c <= 'z') return 1;
  if (c >= 'A' && c <= 'Z') return 2;
  if (IsDigit(c)) return 3;
  if (c == 0x28 || c == 0x3C || c == 0x5B || c == 0x7B) return 4;
  if (c == 0x29 || c == 0x3E || c == 0x5D || c == 0x7D) return 5;
  switch (c) {
    case 0x21: case 0x22: case 0x27: case 0x2C: case 0x2D:
    case 0x2E: case 0x3A: case 0x3B: case 0x3F:
      return 6;
    default:
      return 7;
  }
}

// Values reach 9 and need the four bits Update gives them. Line ends and tab are tested before the
// control range, which would otherwise swallow them.
u8 ClassC(u8 c) {
  if (c == 0x0A || c == 0x0D) return 8;
  if (c == 0x09 || c == 0x20) return 1;
  if (c < 0x20 || c == 0x7F) return 0;
  if (c >= 0x80) return 9;
  if (c >= 'a' && c <= 'z') return 2;
  if (c >= 'A' && c <= 'Z') return 3;
  if (IsDigit(c)) return 4;
  if (c == 0x3C) return 6;
  if (c == 0x3E) return 7;
  return 5;
}

const u8* X86Tracker::tables() {
  static const OpTables kTables;
  return kTables.bytes;
}

// Keeps map and opcode of the last two instructions, so 0F AF becomes 0x01AF, and clears the
// prefix effects, which must not reach the next instruction.
void X86Tracker::end_instruction() {
  older_op = last_op;
  last_op = static_cast<u16>(map << 8 | opcode);
  state = 0;
  opsize = 0;
  map = 0;
  rex = 0;
}

void X86Tracker::finish_operands() {
  if (imm_size != 0) {
    state = 6;
    remaining = imm_size;
  } else {
    end_instruction();
  }
}

void X86Tracker::begin_op(u8 op, int m) {
  opcode = op;
  // The property table has no part for maps 2 and 3, so this must return first. Here each opcode
  // takes a ModRM byte, and map 3 adds one immediate byte.
  if (m >= 2) {
    imm_size = m == 3 ? 1 : 0;
    state = 3;
    return;
  }
  const u8 f = tables()[m * 256 + op];
  // Both flags together make 3, the size of ENTER's 16-bit and 8-bit operands. The tests below
  // overwrite this size, so their order counts.
  imm_size = static_cast<u8>((f & kOpImm1 ? 1 : 0) + (f & kOpImm2 ? 2 : 0));
  if (f & kOpImmOpsize) imm_size = opsize ? 2 : 4;
  if (f & kOpImm4) imm_size = 4;
  if (f & kOpImmFull) imm_size = (rex & 0x08) ? 8 : opsize ? 2 : 4;
  if (f & kOpMoffs) {
    imm_size = 8;
    if (f & kOpModrm) {
      state = 3;
    } else {
      state = 6;
      remaining = 8;
    }
  } else if (f & kOpModrm) {
    state = 3;
  } else if (imm_size != 0) {
    state = 6;
    remaining = imm_size;
  } else {
    end_instruction();
  }
}

// States: 0 prefix or opcode, 1 after 0F, 2 after 0F 38 or 0F 3A, 3 ModRM, 4 SIB, 5 displacement,
// 6 immediate. Take 48 8B 45 F8: 48 sets rex, 8B leads to state 3, 45 has mod 1 and so awaits one
// displacement byte, and F8 ends the instruction with last_op 0x008B.
void X86Tracker::Step(u8 b) {
  switch (state) {
    case 0:
      if (tables()[b] & kOpPrefix) {
        if (b >= 0x40 && b <= 0x4F) rex = b;
        if (b == 0x66) opsize = 1;
      } else if (b == 0x0F) {
        map = 1;
        state = 1;
      } else {
        begin_op(b, 0);
      }
      break;
    case 1:
      if (b == 0x38 || b == 0x3A) {
        map = b == 0x38 ? 2 : 3;
        state = 2;
      } else {
        begin_op(b, 1);
      }
      break;
    case 2:
      begin_op(b, map);
      break;
    case 3:
      modrm = b;
      mod = b >> 6;
      // Of this opcode group only TEST, with reg field 0 or 1, carries an immediate, so the size
      // is known only once ModRM arrives.
      if (map == 0 && (opcode == 0xF6 || opcode == 0xF7) && (b & 0x30) == 0) {
        imm_size = opcode == 0xF6 ? 1 : opsize ? 2 : 4;
      }
      // The order matters: register operands (mod 3) have no SIB or displacement, rm 4 brings a
      // SIB byte for the other three mods, and rm 5 asks for four bytes by itself only at mod 0,
      // as mod 1 is gone by then.
      if (mod == 3) {
        finish_operands();
      } else if ((b & 7) == 4) {
        state = 4;
      } else if (mod == 1) {
        state = 5;
        remaining = 1;
      } else if (mod == 2 || (b & 7) == 5) {
        state = 5;
        remaining = 4;
      } else {
        finish_operands();
      }
      break;
    case 4:
      // b is the SIB byte here, while mod is still the one from ModRM; base 5 with mod 0 stands
      // for a 4-byte displacement.
      if (mod == 1) {
        state = 5;
        remaining = 1;
      } else if (mod == 2 || (mod == 0 && (b & 7) == 5)) {
        state = 5;
        remaining = 4;
      } else {
        finish_operands();
      }
      break;
    case 5:
      if (--remaining == 0) finish_operands();
      break;
    default:  // 6
      if (--remaining == 0) end_instruction();
      break;
  }
}

template <bool kText>
void Streams<kText>::Reset() {
  std::memset(history, 0, sizeof history);
  class_a_history = class_b_history = 0;
  successor1 = successor2 = 0;
  class_c_history = 0;
  position = 0;
  // 256 is no byte value. Update leaves this field and match_bucket alone, so both last until set
  // from outside.
  expected_symbol = 256;
  match_bucket = 0;
  word_hash = previous_word_hash = 0;
  token_shape = previous_token_shape = 0;
  line_start = previous_line_start = 0;
  column = space_run = letter_run = above = anchor = since_anchor = 0;
  line_first = 0;
  std::memset(bracket_open, 0, sizeof bracket_open);
  std::memset(bracket_first, 0, sizeof bracket_first);
  std::memset(bracket_count, 0, sizeof bracket_count);
  bracket_depth = 0;
  tracker = X86Tracker{};
  for (int c = 0; c < 256; ++c) {
    class_a[c] = ClassA(static_cast<u8>(c));
    class_b[c] = ClassB(static_cast<u8>(c));
    class_c[c] = ClassC(static_cast<u8>(c));
  }
  if (!ring) ring = std::make_unique<u8[]>(kRingBytes);
  if (!after1) after1 = std::make_unique<u32[]>(256);
  if (!after2) after2 = std::make_unique<u32[]>(65536);
  std::memset(ring.get(), 0, kRingBytes);
  std::memset(after1.get(), 0, 256 * sizeof(u32));
  std::memset(after2.get(), 0, 65536 * sizeof(u32));
}

// The enclosing bracket counts b first, so in ((a the second opener is the first byte inside the
// outer pair. A closer that does not fit the innermost opener pops nothing.
template <bool kText>
void Streams<kText>::UpdateBrackets(u8 b) {
  const u32 d = bracket_depth;
  if (d > 0) {
    if (bracket_count[d - 1] == 0) bracket_first[d - 1] = b;
    ++bracket_count[d - 1];
  }
  if (IsOpener(b)) {
    u32 top = d;
    if (d == 32) {
      std::memmove(bracket_open, bracket_open + 1, 31);
      std::memmove(bracket_first, bracket_first + 1, 31);
      std::memmove(bracket_count, bracket_count + 1, 31 * sizeof(u32));
      top = 31;
    } else {
      bracket_depth = d + 1;
    }
    bracket_open[top] = b;
    bracket_first[top] = 0;
    bracket_count[top] = 0;
  } else if (const u8 opener = OpenerOf(b); opener != 0 && d > 0 && bracket_open[d - 1] == opener) {
    bracket_depth = d - 1;
  }
}

template <bool kText>
void Streams<kText>::UpdateText(u8 b) {
  auto end_token = [this] {
    if (token_shape != 0) {
      previous_token_shape = token_shape;
      token_shape = 0;
    }
  };
  auto extend_token = [this, b] {
    // Three bits per byte with bit 63 cleared keep the 21 latest classes.
    token_shape = ((token_shape << 3) | class_b[b]) & ~(u64{1} << 63);
  };
  if (IsLetter(b)) {
    // Folding case gives The and the one hash; a word_hash of 0 is read as being outside a word.
    const u64 lower = (b >= 'A' && b <= 'Z') ? b + 0x20u : b;
    word_hash = (word_hash + lower + 1) * 789527405ull;
    if (column == 0) line_first = b;
    ++column;
    extend_token();
    space_run = 0;
    letter_run = std::min<u32>(letter_run + 1, 255);
  } else {
    if (word_hash != 0) {
      previous_word_hash = word_hash;
      word_hash = 0;
    }
    if (b == 0x0A) {
      line_first = 0;
      column = 0;
      end_token();
      space_run = std::min<u32>(space_run + 1, 7);
      letter_run = 0;
      previous_line_start = line_start;
      line_start = u64{position} + 1;
    } else {
      if (column == 0) line_first = b;
      ++column;
      if (b == 0x09 || b == 0x0D || b == 0x20) {
        end_token();
        space_run = std::min<u32>(space_run + 1, 7);
      } else {
        extend_token();
        space_run = 0;
      }
      letter_run = 0;
    }
  }
  // column has already moved past b, so above sits over the byte to come. After klm, a newline and
  // n, column is 1 and q is 1, which picks l. A previous line that is too short, or overwritten in
  // the ring, gives 0.
  const u64 q = previous_line_start + column;
  above = (q < line_start && position - q <= kRingMask) ? ring[q & kRingMask] : 0;
  if (IsAnchor(b)) {
    anchor = b;
    since_anchor = 0;
  } else if (since_anchor < 1000) {
    ++since_anchor;
  }
  UpdateBrackets(b);
}

// The byte that followed an earlier occurrence (i = 1 + its position) and
// the byte after that, each marked present by bit 8.
template <bool kText>
u64 Streams<kText>::SuccessorTerms(u32 i) const {
  if (i == 0) return 0;
  const u64 p = position;
  u64 terms = 0;
  if (p + 1 - i <= kRingMask) terms += u64{ring[(i - 1) & kRingMask] | 0x100u} << 32;
  // Fails when the follower is the current byte itself, whose own follower is not known yet.
  if (i <= p && p - i <= kRingMask) terms += u64{ring[i & kRingMask] | 0x100u} << 44;
  return terms;
}

template <bool kText>
void Streams<kText>::UpdateSuccessors(u8 b) {
  const u8 b1 = history[1];
  const u8 b2 = history[2];
  // Storing position + 1 leaves 0 free for no occurrence. Both writes come before the lookups, so
  // in a run such as aa the newest a already counts as the follower of the one before.
  after1[b1] = position + 1;
  after2[(b2 << 8) | b1] = position + 1;
  successor1 = b + SuccessorTerms(after1[b]);
  const u64 pair = static_cast<u64>(b1) << 8 | b;
  successor2 = (b | (pair | 0x10000) << 16) + SuccessorTerms(after2[pair]);
}

// Puts b into the history and ring before the helpers, which read them, and advances position
// last, because they take it as the index of b.
template <bool kText>
void Streams<kText>::Update(u8 b) {
  u64 low, high;
  // Shifts the 16 bytes as two words, newest at index 0: the top byte of low moves into high. This
  // counts on little-endian order.
  std::memcpy(&low, history, 8);
  std::memcpy(&high, history + 8, 8);
  high = high << 8 | low >> 56;
  low = low << 8 | b;
  std::memcpy(history, &low, 8);
  std::memcpy(history + 8, &high, 8);
  ring[position & kRingMask] = b;

  if constexpr (kText) {
    UpdateText(b);
  } else {
    tracker.Step(b);
  }

  class_a_history = (class_a_history << 2) | class_a[b];
  class_b_history = (class_b_history << 3) | class_b[b];
  class_c_history = (class_c_history << 4) | class_c[b];
  UpdateSuccessors(b);
  ++position;
}

template <bool kText>
u64 Streams<kText>::Component(int n) const {
  return ComponentAt(n);
}

template <bool kText>
inline u64 Streams<kText>::ComponentAt(int n) const {
  auto c = [this](int k) -> u64 { return history[k - 1]; };
  auto first_eight = [this] {
    u64 v;
    std::memcpy(&v, history, 8);
    return v;
  };
  const u32 d = bracket_depth;
  switch (n) {
    case 0: return c(1);
    case 1: return c(2);
    case 2: return c(3);
    case 3: return c(4);
    case 4: return c(8);
    case 5: return c(12);
    case 6: return c(16);
    case 7: return position & 3;
    case 8: return position & 7;
    case 9: return class_a_history & 0xFF;
    case 10: return class_a_history & 0xFFFF;
    case 11: return class_a_history & 0xFFFFFF;
    case 12: return class_b_history & 0xFFF;
    case 13: return class_b_history & 0xFFFFFF;
    case 14: return class_c_history & 0xFFFF;
    case 15: return class_c_history & 0xFFFFFF;
    case 16: return class_c_history;
    case 17: return token_shape;
    case 18: return previous_token_shape;
    case 19: return word_hash;
    case 20: return previous_word_hash;
    case 21: return std::min<u32>(letter_run, 15);
    case 22: return space_run;
    case 23:
      return d == 0 ? 0 : bracket_open[d - 1] | u64{std::min<u32>(d, 3)} << 8;
    case 24:
      // After (ab this is 0x28261: opener 0x28, size class 2 for two bytes, first byte 0x61.
      return d == 0 ? 0
                    : u64{bracket_open[d - 1]} << 12 | SizeClass(bracket_count[d - 1]) << 8 |
                          bracket_first[d - 1];
    case 25: return u64{anchor} << 8 | DistanceClass(since_anchor);
    case 26: return line_first;
    case 27: return above;
    case 28: return expected_symbol;
    case 29: return match_bucket;
    case 30: return successor1;
    case 31: return successor2;
    case 32: return first_eight();
    case 33: {
      u32 older;
      std::memcpy(&older, history + 8, 4);
      return first_eight() ^ fmix(older);
    }
    case 34: return u64{tracker.remaining} << 3 | tracker.state;
    case 35:
      return u64(tracker.rex & 0x08) << 8 | u64{tracker.map} << 8 | tracker.opcode;
    // Up to state 3 modrm is left over from an earlier instruction, so it is masked to 0.
    case 36: return tracker.state > 3 ? tracker.modrm : 0;
    case 37: return tracker.last_op;
    case 38: return tracker.older_op;
    case 39: return tracker.state != 0 ? tracker.opcode : 0;
    default: return 0;
  }
}

// Key(I) with its view known at compile time, so the component switch folds
// away: made at run time, the sixteen keys of every byte cost a call each and
// a jump through the switch per component.
template <bool kText>
template <int I>
[[gnu::always_inline]] inline u64 Streams<kText>::KeyOf() const {
  constexpr View kView = (kText ? kTextViews : kBinaryViews)[I];
  // The seed depends on I, so two keys with equal component values still start apart.
  u64 h = static_cast<u64>(I + 96) * 0x51ed270b27c3f3d7ull;
  // J + 1 ties each component to its place, and the comma fold chains them left to right, so the
  // order of components in a view is part of the key.
  [&]<std::size_t... J>(std::index_sequence<J...>) __attribute__((always_inline)) {
    ((h = fmix(h ^ (ComponentAt(kView.components[J]) +
                    static_cast<u64>(J + 1) * 0x9e3779b97f4a7c15ull))),
     ...);
  }(std::make_index_sequence<kView.count>{});
  return h;
}

// One key alone is asked for by checks only; the coder takes all of them.
template <bool kText>
u64 Streams<kText>::Key(int i) const {
  u64 keys[kKeys];
  Keys(keys);
  return keys[i];
}

template <bool kText>
void Streams<kText>::Keys(u64 keys[kKeys]) const {
  [&]<std::size_t... I>(std::index_sequence<I...>) __attribute__((always_inline)) {
    ((keys[I] = KeyOf<I>()), ...);
  }(std::make_index_sequence<kKeys>{});
}

// The member templates are defined in this source file, so both kinds are instantiated here for
// other units to link against.
template class Streams<true>;
template class Streams<false>;

}  // namespace kavstreams
