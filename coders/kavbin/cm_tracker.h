// The cm method's x86 instruction tracker: a reduced instruction-length
// decoder fed one byte at a time after the byte is coded, so that its fields
// describe where inside an instruction the next byte lies. Encoder and
// decoder run identical trackers; every table entry and transition here is
// part of the stored cm format. Any byte sequence is accepted.
#pragma once

#include <cstdint>

namespace kavbin {

// Opcode properties, by opcode byte, for the one-byte map ([0]) and map 0F
// ([1]): 01 ModRM follows, 02 prefix, 04 1-byte immediate, 08 immediate of
// operand size (2 after 66, else 4), 10 4-byte immediate, 20 2-byte
// immediate, 40 full-size immediate (8 with REX.W, 2 after 66, else 4),
// 80 memory offset (8 in 64-bit mode, else 4).
extern const std::uint8_t g_x86[2][256];

struct X86Tracker {
  // 0 instruction start, 1 after 0F, 2 after 0F 38 / 0F 3A, 3 ModRM next,
  // 4 SIB next, 5 in a displacement, 6 in an immediate.
  std::uint8_t state = 0;
  std::uint8_t left = 0;    // bytes still to come in states 5 and 6
  std::uint8_t op = 0;      // opcode of the instruction under way
  std::uint8_t map = 0;     // 0 one-byte, 1 0F, 2 0F 38, 3 0F 3A
  std::uint8_t modrm = 0;   // the last ModRM byte, kept across instructions
  std::uint8_t rex = 0;     // REX prefix of the instruction under way
  std::uint8_t opsize = 0;  // a 66 prefix precedes it
  std::uint8_t imm = 0;     // immediate bytes after ModRM, SIB and displacement
  std::uint8_t mod = 0;     // top two bits of the last ModRM byte
  std::uint16_t last_op = 0;  // map << 8 | op of the last completed instruction
  std::uint16_t prev_op = 0;  // ... and of the one before it
  bool x64 = false;

  void update(std::uint8_t c) {
    switch (state) {
      case 0:
        if (g_x86[0][c] & 0x02) {
          if (c >= 0x40 && c <= 0x4F) {
            if (x64) {
              rex = c;
            } else {
              begin_op(c, 0);
            }
          } else if (c == 0x66) {
            opsize = 1;
          }
        } else if (c == 0x0F) {
          map = 1;
          state = 1;
        } else {
          begin_op(c, 0);
        }
        break;
      case 1:
        if (c == 0x38 || c == 0x3A) {
          map = c == 0x38 ? 2 : 3;
          state = 2;
        } else {
          begin_op(c, 1);
        }
        break;
      case 2: begin_op(c, map); break;
      case 3: on_modrm(c); break;
      case 4:
        if (mod == 1) {
          displacement(1);
        } else if (mod == 2 || (mod == 0 && (c & 7) == 5)) {
          displacement(4);
        } else {
          immediate_step();
        }
        break;
      case 5:
        if (--left == 0) immediate_step();
        break;
      default:
        if (--left == 0) complete();
        break;
    }
  }

  void begin_op(std::uint8_t o, std::uint8_t m) {
    op = o;
    if (m >= 2) {
      imm = m == 3 ? 1 : 0;
      state = 3;
      return;
    }
    const std::uint8_t b = g_x86[m][o];
    int size = ((b & 0x20) ? 2 : 0) + ((b & 0x04) ? 1 : 0);
    if (b & 0x08) size = opsize ? 2 : 4;
    if (b & 0x10) size = 4;
    if (b & 0x40) size = (rex & 0x08) ? 8 : opsize ? 2 : 4;
    if (b & 0x80) size = x64 ? 8 : 4;
    imm = static_cast<std::uint8_t>(size);
    if (b & 0x01) {
      state = 3;
    } else if (imm != 0) {
      state = 6;
      left = imm;
    } else {
      complete();
    }
  }

 private:
  void on_modrm(std::uint8_t c) {
    modrm = c;
    mod = c >> 6;
    if (map == 0 && (op == 0xF6 || op == 0xF7) && (c & 0x30) == 0) {
      imm = op == 0xF6 ? 1 : opsize ? 2 : 4;
    }
    if (mod == 3) {
      immediate_step();
    } else if ((c & 7) == 4) {
      state = 4;
    } else if (mod == 1) {
      displacement(1);
    } else if (mod == 2 || (c & 7) == 5) {
      displacement(4);
    } else {
      immediate_step();
    }
  }

  void displacement(std::uint8_t n) {
    state = 5;
    left = n;
  }

  void immediate_step() {
    if (imm != 0) {
      state = 6;
      left = imm;
    } else {
      complete();
    }
  }

  void complete() {
    prev_op = last_op;
    last_op = static_cast<std::uint16_t>(map << 8 | op);
    state = 0;
    map = 0;
    rex = 0;
    opsize = 0;
  }
};

}  // namespace kavbin
