#include "core/compress/table_packing.h"

#include <cstdlib>
#include <exception>

#include "core/codec/codec.h"
#include "core/codec/codec_tables.h"
#include "core/codec/codec_zstd.h"
#include "core/common/crc32c.h"
#include "core/common/leb128.h"
#include "core/common/saturating.h"
#include "core/container/archive_format.h"
#include "core/container/archive_records.h"

namespace mkav {

namespace {

// Past this size the block-sorting trial rarely beats the tables codec and
// is skipped once the tables codec has a result.
constexpr u64 kBscTrialMax = 65535;
constexpr u64 kFlagsOffset = 5;
constexpr u64 kCrcSize = 4;

bool PlainTables() { return std::getenv("MKAV_PLAIN_TABLES") != nullptr; }

// What the coders may hold for tables of n bytes under a limit the user
// gives (`memory`, 0 for none), beside the `held` bytes of the plain form and
// the tables codec's own: 0 for no limit, kNone when nothing fits.
constexpr u64 kNone = kAllOnes;
u64 TrialsMemory(u64 memory, u64 held, u64 n) {
  if (!MemoryGiven(memory)) return 0;
  const u64 beside = SaturatingAdd(held, tables::EncodeHeld(n));
  return memory > beside ? memory - beside : kNone;
}

// "bsc-e2" over the tables as one text block, when it fits `trials` (0: no
// limit).
bool BscEncode(const u8* data, u64 size, u64 trials, std::vector<u8>* out) {
  const std::unique_ptr<Codec> bsc = MakeCodec("bsc-e2");
  if (bsc == nullptr || (trials != 0 && bsc->EncodeMemory(size) > trials)) return false;
  BlockHint hint;
  hint.text = 1;
  return bsc->Encode(data, size, hint, *out);
}

// Under a limit the tables codec does not fit, tables are still packed by
// zstd at its fastest level, which holds little beside its output (measured:
// 2 MiB for the 9 MB tables of 200,000 files) and takes the output's room as
// it writes it: a few times larger than the tables codec's form, several
// times smaller than the plain one. True with the packed form and its codec
// id when it fits `memory` beside `held`.
bool LightEncode(const u8* data, u64 n, u64 memory, u64 held, std::vector<u8>* out, u8* codec) {
  constexpr u64 kBeside = u64{2} << 20;
  const u64 beside = SaturatingAdd(held, kBeside);
  if (beside >= memory) return false;
  // The output holds twice its size while it grows and is moved.
  if (!ZstdEncodeWithin(data, n, 1, (memory - beside) / 2, out)) return false;
  *codec = kCodecZstd;
  return true;
}

// The smaller packed form of the front tables within the format's bound
// (PackedWithinBound) and its codec id; false when no coder gives one,
// `*starved` set when that is for want of `memory`. The tables codec stores
// the tables of many long names in a few bytes a name, past the bound: it
// is asked for no fewer bytes than the bound takes.
bool PackTables(const u8* body, u64 n, u64 memory, u64 held, std::vector<u8>* packed, u8* codec,
                bool* starved) {
  const u64 least = LeastPacked(n);
  if (least == kAllOnes) return false;
  const u64 trials = TrialsMemory(memory, held, n);
  if (trials == kNone) {
    *starved = !LightEncode(body, n, memory, held, packed, codec);
    return !*starved && PackedWithinBound(n, packed->size());
  }
  bool have = tables::Encode(body, n, false, true, *packed, nullptr, trials, least);
  if (have) *codec = kCodecTables;
  if (have && n > kBscTrialMax && !packed->empty()) return true;
  std::vector<u8> bsc;
  if (BscEncode(body, n, trials, &bsc) && PackedWithinBound(n, bsc.size()) &&
      (!have || bsc.size() < packed->size())) {
    packed->swap(bsc);
    *codec = kCodecBsc;
    have = true;
  }
  return have;
}

void PutCrc(std::vector<u8>& out, u32 crc) {
  for (u64 i = 0; i < kCrcSize; ++i) out.push_back(static_cast<u8>(crc >> (8 * i)));
}

}  // namespace

bool PackFront(std::vector<u8>& image, std::vector<u8>* front, u64 memory, bool* starved) {
  bool starving = false;
  if (starved == nullptr) starved = &starving;
  *starved = false;
  if (PlainTables() || image.size() < kHeaderSize + kCrcSize) return false;
  try {
    const u64 n = image.size() - kHeaderSize - kCrcSize;
    std::vector<u8> packed;
    u8 codec = 0;
    if (!PackTables(image.data() + kHeaderSize, n, memory, image.size(), &packed, &codec,
                    starved)) {
      return false;
    }
    if (1 + Leb128Length(n) + Leb128Length(packed.size()) + packed.size() >= n) return false;
    // What the reader takes, whichever coder packed them.
    if (!PackedWithinBound(n, packed.size())) return false;
    front->assign(image.begin(), image.begin() + kHeaderSize);
    (*front)[kFlagsOffset] = kPackedTablesFlag;
    front->push_back(codec);
    PutLeb128(*front, n);
    PutLeb128(*front, packed.size());
    front->insert(front->end(), packed.begin(), packed.end());
    const u32 crc = Crc32c(front->data(), front->size());
    PutCrc(*front, crc);
    image[kFlagsOffset] = kPackedTablesFlag;
    for (u64 i = 0; i < kCrcSize; ++i) {
      image[image.size() - kCrcSize + i] = static_cast<u8>(crc >> (8 * i));
    }
    return true;
  } catch (const std::exception&) {
    // Out of memory or threads: the plain front serves as well.
    front->clear();
    return false;
  }
}

u8 PackIndex(const std::vector<u8>& body, std::vector<u8>* packed, u64 memory, bool* starved) {
  packed->clear();
  if (starved != nullptr) *starved = false;
  try {
    const u64 m = body.size();
    // The index record's codec byte and length count in its bound.
    const u64 head = 1 + Leb128Length(m);
    const u64 least = LeastPacked(m);
    if (least == kAllOnes) return kCodecStore;
    const auto fits = [&](const std::vector<u8>& p) {
      return p.size() < m && PackedWithinBound(m, head + p.size());
    };
    const u64 trials = TrialsMemory(memory, m, m);
    if (trials == kNone) {
      u8 codec = kCodecStore;
      const bool light = LightEncode(body.data(), m, memory, m, packed, &codec);
      if (light && fits(*packed)) return codec;
      if (starved != nullptr) *starved = !light;
      packed->clear();
      return kCodecStore;
    }
    std::vector<u8> by_tables;
    const bool tables = !PlainTables() &&
                        tables::Encode(body.data(), m, true, false, by_tables, nullptr, trials,
                                       least > head ? least - head : 0) &&
                        fits(by_tables);
    if (tables && m > kBscTrialMax) {
      packed->swap(by_tables);
      return kCodecTables;
    }
    std::vector<u8> by_bsc;
    if (m > 0 && BscEncode(body.data(), m, trials, &by_bsc) && fits(by_bsc) &&
        !(tables && by_tables.size() < by_bsc.size())) {
      packed->swap(by_bsc);
      return kCodecBsc;
    }
    if (!tables) return kCodecStore;
    packed->swap(by_tables);
    return kCodecTables;
  } catch (const std::exception&) {
    // Out of memory or threads: the body is stored plain.
    packed->clear();
    return kCodecStore;
  }
}

}  // namespace mkav
