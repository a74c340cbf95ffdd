// The zlib pin: the output of the zlib that archives' settings were matched
// with, over one fixed input at every setting the search can choose.
#include <zlib.h>

#include <atomic>
#include <iterator>
#include <mutex>
#include <string_view>

#include "core/filters/deflate_rebuild.h"

namespace mkav {
namespace {

// Text-like words (short and long matches, lazy decisions), random bytes
// (literals, and more symbols than the smaller memLevel's block holds), a
// long run (the longest match), and copies from distances that only windows
// of 1 KiB, 2 KiB ... 32 KiB reach. Small, because every process that
// searches settings deflates it at every setting.
std::vector<u8> MakePinInput() {
  static constexpr std::string_view kWords[] = {
      "the",     "deflate",  "stream",   "window",  "match",  "level",   "lazy",    "chain",
      "of",      "archive",  "byte",     "and",     "to",     "literal", "a",       "distance",
      "in",      "length",   "block",    "tree",    "code",   "hash",    "zlib",    "output",
      "inflate", "huffman",  "symbol",   "is",      "for",    "with",    "buffer",  "dynamic",
      "static",  "stored",   "header",   "bits",    "trailer", "adler",  "checksum", "memory",
      "pointer", "sequence", "encoder",  "decoder", "input",  "table",   "entry",   "frame"};
  std::vector<u8> out;
  u32 x = 0x2545F491;
  const auto next = [&x] {
    x = x * 1103515245u + 12345u;
    return x >> 16;
  };
  const auto text = [&](std::size_t n) {
    for (const std::size_t end = out.size() + n; out.size() < end;) {
      const std::string_view word = kWords[next() % std::size(kWords)];
      out.insert(out.end(), word.begin(), word.end());
      out.push_back(next() % 9 == 0 ? '\n' : ' ');
    }
  };
  const auto random = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<u8>(next()));
  };
  const auto copy = [&](std::size_t distance, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(out[out.size() - distance]);
  };
  text(9000);
  random(15000);
  for (std::size_t distance : {200, 700, 1500, 3500, 7500, 15000}) {
    copy(distance, 100);
    random(20);
  }
  out.insert(out.end(), 10000, 'k');
  copy(30000, 258);
  text(500);
  return out;
}

// CRC-32 of Deflate()'s output over MakePinInput() with zlib 1.2.13, in the
// order of PinSettings(): per wrapper and window size, the levels 6, 9, 1, 5,
// 7, 8, 4, 3, each with memLevel 8 and then 9.
constexpr u32 kPinCrcs[] = {
    // raw, window bits 9
    0xDCFC9A63, 0x966206AA, 0xDCFC9A63, 0x966206AA, 0xDDD29D99, 0xF40F1C98,
    0xDCFC9A63, 0x966206AA, 0xDCFC9A63, 0x966206AA, 0xDCFC9A63, 0x966206AA,
    0xD302E8C7, 0xB7380663, 0x67F4798B, 0xC5DE7685,
    // raw, window bits 10
    0xF3B45344, 0xBCE6420A, 0xF3B45344, 0xBCE6420A, 0xF4671F35, 0x272A81E9,
    0xF3B45344, 0xBCE6420A, 0xF3B45344, 0xBCE6420A, 0xF3B45344, 0xBCE6420A,
    0x56070DEE, 0xCFDB6FA6, 0x32625B7A, 0xC9237ADA,
    // raw, window bits 11
    0x473BC481, 0x844B4624, 0x473BC481, 0x844B4624, 0x8A9725D1, 0x55957D6B,
    0x00DB4574, 0x0FA8FDAB, 0x473BC481, 0x844B4624, 0x473BC481, 0x844B4624,
    0xBFE1A3A3, 0x110F3059, 0xCDC3EF39, 0x79AC9776,
    // raw, window bits 12
    0x2E125DE6, 0x50BF3D7F, 0x2E125DE6, 0x50BF3D7F, 0x366429D6, 0xB1D969D9,
    0x5D122B14, 0x21948D9A, 0x2E125DE6, 0x50BF3D7F, 0x2E125DE6, 0x50BF3D7F,
    0x7607AE1D, 0xBBFAA216, 0xE35B0385, 0x55FFCA4A,
    // raw, window bits 13
    0x0B8B2945, 0xE684986D, 0x6D564763, 0x68EE8188, 0x23642631, 0x10BB26CE,
    0x418D628F, 0x529BB051, 0x6D564763, 0x68EE8188, 0x6D564763, 0x68EE8188,
    0x6EB2C247, 0xD8C991DC, 0x6A8256E2, 0xCCE45946,
    // raw, window bits 14
    0x6361A3EC, 0x36F27453, 0x72FC5987, 0xC2960408, 0x2ADCC3BA, 0x2EEB2510,
    0xA6A005D4, 0x86F3E74F, 0x72FC5987, 0xC2960408, 0x72FC5987, 0xC2960408,
    0x96B80518, 0xA6E34841, 0x649679C8, 0x8C748B0F,
    // raw, window bits 15
    0x6E43C510, 0x99A5226C, 0x6E747720, 0xDF901123, 0x744C56CB, 0x2D78FBA9,
    0xAA9B96FE, 0x6A1D4912, 0x6E747720, 0xDF901123, 0x6E747720, 0xDF901123,
    0x2C675E7B, 0xDEBDF383, 0xF2A3C57D, 0xCCD1A18F,
    // wrapped, window bits 9
    0xDB2EE5BA, 0xF1764467, 0xA446C951, 0x5B20D946, 0x6658F482, 0x80CDC4C6,
    0xBF688F0C, 0xD28E1618, 0xA446C951, 0x5B20D946, 0xA446C951, 0x5B20D946,
    0x0A786867, 0x65EC3495, 0x6029B312, 0xD42735B0,
    // wrapped, window bits 10
    0xC0D9E712, 0x019A4874, 0xB9DBDE85, 0x4D14CA2A, 0x2958E36B, 0x8CE902B0,
    0x6B125ACE, 0xF2B2CFE5, 0xB9DBDE85, 0x4D14CA2A, 0xB9DBDE85, 0x4D14CA2A,
    0x50689443, 0x64766C62, 0x9AF40229, 0xE1E83FAE,
    // wrapped, window bits 11
    0x99950604, 0x1CE6E218, 0x2F590390, 0x0959885C, 0xB1345B07, 0xEB8476F0,
    0xB24D8F6A, 0x825345BE, 0x2F590390, 0x0959885C, 0x2F590390, 0x0959885C,
    0x94C7828A, 0x85C28A7D, 0x62C27AD1, 0x63D57A9F,
    // wrapped, window bits 12
    0x4A195D5B, 0x859B2CAD, 0xA70B2450, 0x31F4CD35, 0xC667A031, 0xD6F9AEEB,
    0x7FD88898, 0xE4A1BD28, 0xA70B2450, 0x31F4CD35, 0xA70B2450, 0x31F4CD35,
    0xCE8E7EA2, 0xBE9D1686, 0xE80763F9, 0x692447E4,
    // wrapped, window bits 13
    0x1B38FD24, 0xC522DDEA, 0x5C27EE44, 0x51AB177F, 0x5EB2380D, 0x1200C6D4,
    0xF54A72FA, 0x63CAFD1D, 0x5C27EE44, 0x51AB177F, 0x5C27EE44, 0x51AB177F,
    0x13906037, 0x4C3EF682, 0xED09D968, 0xE3467ADA,
    // wrapped, window bits 14
    0xF0C48B29, 0x060D9282, 0xAC500476, 0xFEC1A060, 0xB638ACD4, 0x9AD4834C,
    0xB7703B1E, 0x227339B1, 0xAC500476, 0xFEC1A060, 0xAC500476, 0xFEC1A060,
    0x4D87D7CB, 0x565152FE, 0x27E6CF8F, 0xD1958D5E,
    // wrapped, window bits 15
    0xD97D1687, 0x9E6EDBFE, 0xF6823E79, 0x75823BC1, 0xB3719BF2, 0x144AE026,
    0xB05F8B02, 0x123CBF03, 0xF6823E79, 0x75823BC1, 0xF6823E79, 0x75823BC1,
    0x62744AE8, 0x3D067DAF, 0xFA6909F5, 0x8539A6A8,
};

// Every setting MatchCandidates() yields: per wrapper and window size, the
// candidates of the default hint at that size.
std::vector<DeflateParams> PinSettings() {
  std::vector<DeflateParams> settings;
  for (bool zlib : {false, true}) {
    for (u8 window_bits = 9; window_bits <= 15; ++window_bits) {
      const DeflateParams hint{6, 8, window_bits, zlib};
      for (const DeflateParams& p : MatchCandidates(hint, zlib, window_bits)) {
        settings.push_back(p);
      }
    }
  }
  return settings;
}

u32 OutputCrc(const std::vector<u8>& input, const DeflateParams& params) {
  uLong crc = crc32(0, nullptr, 0);
  const bool done = Deflate(input.data(), input.size(), params,
                            [&](const u8* bytes, u64 n) {
                              crc = crc32(crc, bytes, static_cast<uInt>(n));
                              return true;
                            },
                            65536);
  return done ? static_cast<u32>(crc) : 0;
}

bool CheckPin() {
  for (const ZlibPinRow& row : ZlibPinTable()) {
    if (OutputCrc(ZlibPinInput(), row.params) != row.crc) return false;
  }
  return true;
}

// -1: no override; else the answer tests asked for.
std::atomic<int> g_override{-1};

}  // namespace

const std::vector<u8>& ZlibPinInput() {
  static const std::vector<u8> input = MakePinInput();
  return input;
}

const std::vector<ZlibPinRow>& ZlibPinTable() {
  static const std::vector<ZlibPinRow> table = [] {
    const std::vector<DeflateParams> settings = PinSettings();
    std::vector<ZlibPinRow> rows;
    for (std::size_t i = 0; i < settings.size() && i < std::size(kPinCrcs); ++i) {
      rows.push_back({settings[i], kPinCrcs[i]});
    }
    return rows;
  }();
  return table;
}

bool ZlibPinHolds() {
  const int forced = g_override.load();
  if (forced >= 0) return forced != 0;
  static const bool holds = ZlibPinTable().size() == std::size(kPinCrcs) && CheckPin();
  return holds;
}

void OverrideZlibPin(std::optional<bool> holds) { g_override = holds ? int{*holds} : -1; }

}  // namespace mkav
