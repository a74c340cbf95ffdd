// Random valid program pieces for the write-read-write tests: keys,
// expression trees, stages of every writable type, slots in the text
// frame's and the tuple's forms.
#pragma once

#include <algorithm>
#include <random>
#include <string>
#include <utility>

#include "coders/mathcodec/model/frame.h"

namespace mctest {

namespace tv = mc::tv;
using mc::i64;
using mc::mcvec;
using mc::u32;
using mc::u64;
using mc::u8;

// A slot part of value type `type`, every other format member zero.
inline tv::Part SlotPart(int type = 0) {
  tv::Part p;
  p.lit = false;
  p.slot.fmt.type = type;
  return p;
}

// Template class `index` of `parts`, its slots decoded in order.
inline tv::Cls Template(int index, mcvec<tv::Part> parts) {
  tv::Cls c;
  c.named = true;
  c.parts = std::move(parts);
  // slot_parts maps a slot number to its place in parts: literal, slot, literal, slot gives {1,
  // 3}, two slots and the steps (1, 0) and (1, 1).
  for (size_t i = 0; i < c.parts.size(); ++i) {
    if (!c.parts[i].lit) c.slot_parts.push_back(static_cast<int>(i));
  }
  c.nslots = static_cast<int>(c.slot_parts.size());
  for (int s = 0; s < c.nslots; ++s) c.steps.emplace_back(1, s);
  c.name = "L" + std::to_string(index);
  return c;
}

class ProgramGen {
 public:
  explicit ProgramGen(mc::u64 seed) : rng_(seed) {}

  // Gives 0 to n - 1; n must not be zero.
  u64 Pick(u64 n) { return rng_() % n; }
  // A quarter of the draws are 0 to 9, a quarter -999 to 0, and half any 32-bit pattern, so both
  // short and long encodings are exercised.
  int Int() {
    switch (Pick(4)) {
      case 0: return static_cast<int>(Pick(10));
      case 1: return -static_cast<int>(Pick(1000));
      default: return static_cast<int>(static_cast<u32>(rng_()));
    }
  }
  // Half the values are any 64-bit pattern, the rest lie from -150 to 149.
  i64 Wide() { return Pick(2) ? static_cast<i64>(rng_()) : static_cast<i64>(Pick(300)) - 150; }
  int Byte() { return static_cast<int>(Pick(256)); }

  tv::Key Key(bool two_numbers = false) {
    tv::Key k;
    static const int kTwo[] = {0, 1, 2, 3, 4, 6};
    k.kind = two_numbers ? kTwo[Pick(6)] : static_cast<int>(Pick(9));
    // Only the numbers this kind uses are drawn; the others keep the defaults of tv::Key. The
    // array allows for at most four.
    int* numbers[4] = {&k.a, &k.b, &k.c, &k.d};
    for (int i = 0; i < tv::key_numbers_of(k.kind); ++i) *numbers[i] = Int();
    return k;
  }
  mcvec<tv::Key> Keys(u64 at_least = 0) {
    mcvec<tv::Key> keys;
    // The target size is drawn once, in the loop's initialiser, giving at_least to at_least + 3
    // keys. The other list loops here follow the same pattern.
    for (u64 n = at_least + Pick(4); keys.size() < n;) keys.push_back(Key());
    return keys;
  }
  // Appends a random tree in post-order and returns its root's index. Children are stored before
  // their parent: two leaves under an op 5 node take places 0 and 1, and the parent at 2 has left
  // 0 and right 1.
  int Expr(mcvec<tv::ExNode>& nodes, int depth) {
    tv::ExNode n;
    // Below depth 5 only leaves are made, which ends the recursion and limits a tree to 127 nodes.
    n.op = depth > 5 ? 0 : static_cast<int>(Pick(7));
    switch (n.op) {
      case 0: n.index = Int(); break;
      case 5:
        n.left = Expr(nodes, depth + 1);
        n.right = Expr(nodes, depth + 1);
        break;
      default:
        if (n.op == 4) n.arg = Byte();
        if (n.op == 1 || n.op == 4 || n.op == 6) n.num = rng_();
        if (n.op == 6) n.snum = Wide();
        n.left = Expr(nodes, depth + 1);
        break;
    }
    nodes.push_back(n);
    return static_cast<int>(nodes.size() - 1);
  }

  tv::TStage Stage(bool tuple) {
    static const int kTuple[] = {0, 1, 2, 3, 22, 23, 24};
    tv::TStage s;
    do {
      // Types 18 to 21 are drawn again, since the switch below has no members to fill for them.
      s.type = tuple ? kTuple[Pick(7)] : static_cast<int>(Pick(29));
    } while (s.type >= 18 && s.type <= 21);
    s.flag = !tuple && Pick(2) == 0;
    switch (s.type) {
      case 2:
      case 3: s.a = Wide(), s.b = Wide(); break;
      case 4:
      case 6: s.keys = {Key()}; break;
      case 7:
        s.keys = {Key()};
        for (u64 n = Pick(5); s.list_b.size() < n;) s.list_b.push_back(Wide());
        break;
      case 8:
        s.byte1 = Byte(), s.byte2 = Byte(), s.byte3 = Byte(), s.a = Wide();
        s.keys = Keys();
        break;
      case 9: s.a = Wide(), s.keys = Keys(); break;
      case 10: s.keys = Keys(); break;
      case 11:
      case 12:
        s.keys = Keys();
        // Type 11 takes one value per key and type 12 one fewer: three keys give 3 and 2. The
        // check for empty keys keeps the unsigned subtraction from wrapping to a huge count.
        for (u64 n = s.keys.size() - (s.type == 12 && !s.keys.empty() ? 1 : 0); s.list_a.size() < n;) {
          s.list_a.push_back(Wide());
        }
        break;
      case 13: s.byte4 = Byte(), s.keys = Keys(); break;
      case 14:
        for (u64 n = Pick(5); s.list_b.size() < n;) s.list_b.push_back(Byte());
        break;
      case 15: s.byte1 = Byte(), s.keys = Keys(); break;
      case 16: s.num = Int(), s.byte5 = Byte(), s.word = rng_(); break;
      case 17:
        // The returned index is not needed because the root is the last node of s.expr.
        Expr(s.expr, 0);
        for (u64 n = Pick(4); s.leaves.size() < n;) {
          tv::TLeaf leaf;
          leaf.kind = static_cast<int>(Pick(5));
          leaf.a = Int(), leaf.b = Int();
          // Only leaf kind 3 has the further members; for other kinds they stay at their defaults.
          if (leaf.kind == 3) leaf.c = Int(), leaf.d = Int(), leaf.flag = Byte(), leaf.e = Wide();
          s.leaves.push_back(leaf);
        }
        s.keys = Keys();
        s.tail_num = Int(), s.tail_byte = Byte();
        break;
      case 22: s.rec.kind = 0, s.rec.arg = Byte(); break;
      case 23: s.rec.kind = 3, s.rec.arg = Byte(), s.rec.w0 = rng_(), s.rec.w1 = rng_(), s.rec.w2 = rng_(); break;
      // byte1 holds a multiple of 8 up to 2040 here, so it can exceed a byte. The key is limited
      // to the kinds in kTwo.
      case 24: s.byte1 = Byte() * 8, s.digits = Int(), s.keys = {Key(true)}; break;
      case 25:
        s.a = Wide(), s.b = 1 + static_cast<i64>(Pick(1000));
        s.keys = {Key()};
        break;
      case 26: s.a = Wide(), s.keys = {Key(), Key()}; break;
      case 27:
        // Keeps 0 < b < a. The smallest a is 2, so Pick never receives zero; in that case b is 1.
        s.a = 2 + static_cast<i64>(Pick(1000));
        s.b = 1 + static_cast<i64>(Pick(static_cast<u64>(s.a - 1)));
        break;
      case 28:
        s.byte4 = static_cast<int>(Pick(2)), s.num = 1 + static_cast<int>(Pick(255));
        // Keys(1) gives one to four keys, and the cut leaves one or two.
        s.keys = Keys(1);
        s.keys.resize(std::min<size_t>(s.keys.size(), 2));
        break;
      default: break;
    }
    return s;
  }
  mcvec<tv::TStage> Stages(bool tuple) {
    mcvec<tv::TStage> list;
    for (u64 n = Pick(4); list.size() < n;) list.push_back(Stage(tuple));
    return list;
  }

  // A frame whose derived members (names, slot counts) are what the
  // reader derives.
  tv::Frame Frame(u64 len) {
    tv::Frame f;
    f.len = len;
    f.delim = static_cast<int>(Pick(3) == 0 ? Pick(257) : 0);
    f.rec_cls = static_cast<int>(Pick(4)) - 1;
    f.ncls = 1 + static_cast<int>(Pick(4));
    f.nnamed = f.ncls - static_cast<int>(Pick(2));
    f.nsrc = static_cast<int>(Pick(3) == 0 ? Pick(3) : 0);
    for (int i = 0; i < f.ncls; ++i) f.classes.push_back(Class(i));
    for (u64 n = Pick(4); f.skels.size() < n;) {
      mcvec<tv::El> skel;
      for (u64 k = Pick(4); skel.size() < k;) {
        // Braced initialisers are evaluated left to right, so the draws reach the members in a
        // fixed order. The class index stays below ncls.
        skel.push_back({static_cast<int>(Pick(static_cast<u64>(f.ncls))), static_cast<u8>(Pick(4)),
                        Pick(2) ? Pick(10) : rng_()});
      }
      f.skels.push_back(skel);
    }
    for (u64 n = Pick(3); f.links.size() < n;) f.links.push_back({Int(), Int(), Int()});
    for (u64 n = Pick(3); f.rels.size() < n;) f.rels.push_back({Int(), Int(), Int(), Int()});
    for (int i = 0; i < f.ncls; ++i) f.order.push_back(i);
    // Shuffling the full list keeps order a permutation, with each class exactly once.
    std::shuffle(f.order.begin(), f.order.end(), rng_);
    return f;
  }

  // A class as the frame holds it; its derived members are what the
  // reader derives.
  tv::Cls Class(int index) {
    tv::Cls c;
    c.named = Pick(4) != 0;
    c.runs = Pick(2) != 0;
    c.origin = Pick(2) ? -1 : static_cast<int>(Pick(400));
    // An unnamed class gets no parts, latents or steps, so its slot count below is 0.
    if (c.named) {
      Parts(c, true);
      Latents(c);
      for (u64 n = Pick(4); c.steps.size() < n;) {
        c.steps.emplace_back(static_cast<int>(Pick(2)), static_cast<int>(Pick(5)));
      }
    }
    c.nslots = static_cast<int>(c.slot_parts.size());
    c.name = c.named ? "L" + std::to_string(index) : "misc";
    return c;
  }

  // A template class within the limits the table and fields programs check:
  // no "runs" stream, no origin, steps in range, slot formats of at most 18
  // (minimum) decimals; literal parts only when `literals`.
  tv::Cls Column(int index, bool literals) {
    tv::Cls c;
    c.named = true;
    Parts(c, literals);
    // Slot() draws up to 20 minimum decimals, which is above this limit.
    for (tv::Part& p : c.parts) p.slot.fmt.min_decimals = std::min(p.slot.fmt.min_decimals, 18);
    Latents(c);
    c.nslots = static_cast<int>(c.slot_parts.size());
    for (int s = 0; s < c.nslots; ++s) {
      // A latent step, marked 0, may come before a slot's own step, marked 1. Every slot still
      // appears once and in order, and the check for latents keeps Pick's argument above zero.
      if (!c.lat_kinds.empty() && Pick(3) == 0) {
        c.steps.emplace_back(0, static_cast<int>(Pick(c.lat_kinds.size())));
      }
      c.steps.emplace_back(1, s);
    }
    c.name = "L" + std::to_string(index);
    return c;
  }

  tv::Slot Slot(bool tuple) {
    tv::Slot s;
    tv::Fmt& f = s.fmt;
    f.type = static_cast<int>(Pick(8));
    f.align = static_cast<int>(Pick(4));
    f.zero_pad = static_cast<int>(Pick(2)), f.plus = static_cast<int>(Pick(2));
    f.lead_zero = static_cast<int>(Pick(2)), f.neg_zero = static_cast<int>(Pick(2));
    f.exceptions = static_cast<int>(Pick(2));
    f.float_bits = Pick(2) ? 64 : 32;
    f.style = Pick(2) ? Byte() : 0;
    f.width = static_cast<int>(Pick(65));
    f.decimals = static_cast<int>(Pick(19));
    f.min_decimals = static_cast<int>(Pick(21));
    // The extended form exists only outside tuples. It redraws decimals as 0 to 15 and fills only
    // the first mode_count entries of the mode tables.
    if (!tuple && f.type == 5 && Pick(2)) {
      f.ext = 1;
      f.decimals = static_cast<int>(Pick(16));
      f.mode_count = 1 + static_cast<int>(Pick(64));
      for (int i = 0; i < f.mode_count; ++i) {
        f.mode_kind[i] = static_cast<u8>(Pick(6));
        f.mode_prec[i] = static_cast<u8>(Pick(18));
        f.mode_extra[i] = static_cast<u8>(Pick(16));
        f.mode_ulp[i] = static_cast<signed char>(static_cast<int>(Pick(9)) - 4);
      }
      s.stages = Stages(false);
      s.stages2 = Stages(false);
    } else if (f.type != 2) {
      s.stages = Stages(tuple);
    } else {
      // Tuples stop at mode 2, so they never reach the context map and its stages.
      s.tok_mode = static_cast<int>(Pick(tuple ? 3 : 4));
      if (s.tok_mode == 3) {
        s.tok_byte = Byte();
        s.tok_flags = static_cast<int>(Pick(2));
        s.tok_ctx = 1 + static_cast<int>(Pick(257));
        // Starting from zero keeps every entry below tok_ctx, which is at least 1. Up to ten
        // entries are then redrawn within the same limit; two draws may hit the same one.
        s.ctx_map.assign(257, 0);
        for (int i = 0; i < 10; ++i) s.ctx_map[Pick(257)] = static_cast<int>(Pick(s.tok_ctx));
        s.stages = Stages(false);
        if (s.tok_flags & 1) s.stages2 = Stages(false);
      }
    }
    return s;
  }

 private:
  void Parts(tv::Cls& c, bool literals) {
    for (u64 n = Pick(5); c.parts.size() < n;) {
      tv::Part p;
      p.lit = literals && Pick(2) != 0;
      if (p.lit) {
        for (u64 k = Pick(6); p.text.size() < k;) p.text.push_back(static_cast<char>(Byte()));
      } else {
        // Must run before the part is appended, while parts.size() is still the index the new slot
        // part will get.
        c.slot_parts.push_back(static_cast<int>(c.parts.size()));
        p.slot = Slot(false);
      }
      c.parts.push_back(p);
    }
  }
  void Latents(tv::Cls& c) {
    for (u64 n = Pick(3); c.lat_kinds.size() < n;) {
      const int kind = static_cast<int>(Pick(4));
      c.lat_kinds.push_back(kind);
      // lat_args stays parallel to lat_kinds, so kinds without arguments store three zeros.
      c.lat_args.push_back(kind == 2 ? std::array<int, 3>{Int(), Byte(), Byte()}
                                     : std::array<int, 3>{0, 0, 0});
    }
  }

  // Every draw advances this one generator, so adding or removing a draw changes all the pieces
  // generated after it for a given seed.
  std::mt19937_64 rng_;
};

}  // namespace mctest
