#include "core/compress/table_packing.h"

#include <cstdlib>
#include <exception>

#include "core/codec/codec.h"
#include "core/codec/codec_tables.h"
#include "core/common/crc32c.h"
#include "core/common/leb128.h"
#include "core/container/archive_format.h"

namespace mkav {

namespace {

// Past this size the block-sorting trial rarely beats the tables codec and
// is skipped once the tables codec has a result.
constexpr u64 kBscTrialMax = 65535;
constexpr u64 kFlagsOffset = 5;
constexpr u64 kCrcSize = 4;

bool PlainTables() { return std::getenv("MKAV_PLAIN_TABLES") != nullptr; }

// "bsc-e2" over the tables as one text block.
bool BscEncode(const u8* data, u64 size, std::vector<u8>* out) {
  const std::unique_ptr<Codec> bsc = MakeCodec("bsc-e2");
  BlockHint hint;
  hint.text = 1;
  return bsc != nullptr && bsc->Encode(data, size, hint, *out);
}

// The smaller packed form of the front tables and its codec id; false when
// neither coder gives one.
bool PackTables(const u8* body, u64 n, std::vector<u8>* packed, u8* codec) {
  bool have = tables::Encode(body, n, false, true, *packed, nullptr);
  if (have) *codec = kCodecTables;
  if (have && n > kBscTrialMax && !packed->empty()) return true;
  std::vector<u8> bsc;
  if (BscEncode(body, n, &bsc) && (!have || bsc.size() < packed->size())) {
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

bool PackFront(std::vector<u8>& image, std::vector<u8>* front) {
  if (PlainTables() || image.size() < kHeaderSize + kCrcSize) return false;
  try {
    const u64 n = image.size() - kHeaderSize - kCrcSize;
    std::vector<u8> packed;
    u8 codec = 0;
    if (!PackTables(image.data() + kHeaderSize, n, &packed, &codec)) return false;
    if (1 + Leb128Length(n) + Leb128Length(packed.size()) + packed.size() >= n) return false;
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

u8 PackIndex(const std::vector<u8>& body, std::vector<u8>* packed) {
  packed->clear();
  try {
    const u64 m = body.size();
    std::vector<u8> by_tables;
    const bool tables = !PlainTables() &&
                        tables::Encode(body.data(), m, true, false, by_tables, nullptr) &&
                        by_tables.size() < m;
    if (tables && m > kBscTrialMax) {
      packed->swap(by_tables);
      return kCodecTables;
    }
    std::vector<u8> by_bsc;
    if (m > 0 && BscEncode(body.data(), m, &by_bsc) && by_bsc.size() < m &&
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
