/*
 * Replays a rebuild record over expanded content to give back the compressed bytes. RebuildStream
 * checks the sizes and the version byte, then passes one Reader over the rest of the record to the
 * maker that the first byte selects. A kind-3 record goes through RebuildStream once more for the
 * record nested in it. The makers append to the caller's output and check the room left before
 * they copy into it, but the last word is RebuildStream's: the record must be used up and the
 * output exactly as long as asked. DeflateRebuildRecord writes what MakeDeflate and WorkingKind
 * read, so the three must change together.
 */
#include "core/filters/stream_rebuild.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/filters/deflate_rebuild.h"
#include "core/filters/rebuild_record.h"
#include "core/filters/reflate/preflate.h"
#include "core/filters/zstd_frames.h"

namespace mkav {

// Failure sticks: once ok is false, later reads give 0 or an empty blob, so a caller may read
// several fields in a row and test ok once.
u64 Reader::Get() {
  u64 value = 0;
  const auto next = [this](u8* byte) {
    if (avail == 0) return false;
    *byte = *cur++;
    --avail;
    return true;
  };
  // Nine bytes of 7 bits carry 63 bits, which leaves a single bit for a tenth byte.
  if (!ok || !ReadLeb128(next, &value, {.max_tenth = 1})) {
    ok = false;
    return 0;
  }
  return value;
}

std::vector<u8> Reader::ReadBlob(u64 max) {
  const u64 n = Get();
  // The length is held against both bounds before anything is allocated, so a damaged record
  // cannot ask for a huge blob.
  if (!ok || n > max || n > avail) {
    ok = false;
    return {};
  }
  std::vector<u8> blob(cur, cur + n);
  cur += n;
  avail -= n;
  return blob;
}

u8 Reader::Byte() {
  if (!ok || avail == 0) {
    ok = false;
    return 0;
  }
  --avail;
  return *cur++;
}

void Blob(std::vector<u8>& out, const u8* bytes, u64 n) {
  Put(out, n);
  out.insert(out.end(), bytes, bytes + n);
}

std::vector<u8> DictionaryBlock(const std::vector<u8>& content, u64 pos) {
  constexpr u64 kWindow = kDictionaryBlockBytes - 5;
  // The header of a stored deflate block that is not the last: a zero byte, the length 0x8000 with
  // its low byte first, then the complement 0x7FFF.
  std::vector<u8> block = {0x00, 0x00, 0x80, 0xFF, 0x7F};
  block.resize(kDictionaryBlockBytes, 0);
  // The content just before pos is set flush with the block's end, where match distances from the
  // following data reach it. With pos 100 only the last 100 bytes are content and those before
  // them stay zero.
  const u64 held = std::min(pos, kWindow);
  if (held > 0) {  // an empty content has no data pointer to copy from
    std::memcpy(block.data() + kDictionaryBlockBytes - held, content.data() + (pos - held), held);
  }
  return block;
}

namespace {

constexpr u64 kMaxPrefix = 64;
constexpr u64 kMaxCabinetBlock = 32768;

bool CancelSet(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

// Kind 1: per MSZIP block, its deflate data made again by the reconstruction
// over the dictionary block of the content before it and its own content.
bool MakeCabinet(const std::vector<u8>& content, Reader& r, u64 size, std::vector<u8>* out,
                 const std::atomic<bool>* cancel) {
  if (r.avail == 0) return false;
  const u64 blocks = r.Get();
  // Every block takes at least one content byte and several record bytes, so a count above either
  // total is refused before the loop.
  if (!r.ok || blocks == 0 || blocks > content.size() || blocks > r.avail) return false;
  u64 pos = 0;
  for (u64 b = 0; b < blocks; ++b) {
    if (CancelSet(cancel)) return false;
    // u is the block's content length and c the number of deflate bytes kept. t is 1 when the made
    // stream has 5 more bytes after those, which are dropped.
    const u64 u = r.Get();
    const u64 c = r.Get();
    const u64 t = r.Get();
    const std::vector<u8> data = r.ReadBlob(size);
    if (!r.ok || u == 0 || u > kMaxCabinetBlock || u > content.size() - pos || t > 1 ||
        c > size - out->size()) {
      return false;
    }
    const std::vector<u8> dictionary = DictionaryBlock(content, pos);
    // The 5 header bytes are left out because the reconstruction takes plain data, not deflate.
    std::vector<u8> input(dictionary.begin() + 5, dictionary.end());
    input.insert(input.end(), content.begin() + static_cast<std::ptrdiff_t>(pos),
                 content.begin() + static_cast<std::ptrdiff_t>(pos + u));
    std::vector<u8> made;
    // The made stream must open with the dictionary block byte for byte; otherwise the cut at
    // kDictionaryBlockBytes would not fall where this block's own data begin.
    if (!PreflateMake(input, data.data(), data.size(), kDictionaryBlockBytes + c + 5 * t, &made) ||
        made.size() != kDictionaryBlockBytes + c + 5 * t ||
        !std::equal(dictionary.begin(), dictionary.end(), made.begin())) {
      return false;
    }
    const auto block = made.begin() + kDictionaryBlockBytes;
    out->insert(out->end(), block, block + static_cast<std::ptrdiff_t>(c));
    pos += u;
  }
  return pos == content.size();
}

// Kind 3: the nested record's result, cut into runs that tile it exactly and
// put together in the listed order.
bool MakePieces(const std::vector<u8>& content, Reader& r, u64 size, std::vector<u8>* out,
                const std::atomic<bool>* cancel) {
  const std::vector<u8> nested = r.ReadBlob(size);
  // A nested record may not be of kind 3 itself, which keeps the recursion one level deep.
  if (!r.ok || nested.size() < 2 || nested[0] == kRecordPieces) return false;
  std::vector<u8> whole;
  if (!RebuildStream(content, nested.data(), nested.size(), size, &whole, cancel)) return false;
  const u64 count = r.Get();
  // Each piece takes at least two record bytes, one for each number.
  if (!r.ok || count == 0 || count > size || count > r.avail / 2) return false;
  std::vector<std::pair<u64, u64>> pieces;
  for (u64 i = 0; i < count; ++i) {
    const u64 offset = r.Get();
    const u64 length = r.Get();
    if (!r.ok || offset > size || length == 0 || length > size - offset ||
        length > size - out->size()) {
      return false;
    }
    pieces.emplace_back(offset, length);
    const auto run = whole.begin() + static_cast<std::ptrdiff_t>(offset);
    out->insert(out->end(), run, run + static_cast<std::ptrdiff_t>(length));
  }
  // Sorted by offset, each piece must start where the one before it ended, which rules out gaps
  // and overlaps. For size 15, the pieces (10, 5) and (0, 10) sort to starts 0 and 10 and end at
  // 15.
  std::sort(pieces.begin(), pieces.end());
  u64 total = 0;
  for (const auto& [offset, length] : pieces) {
    if (offset != total) return false;
    total += length;
  }
  return total == size;
}

// Kind 4: the prefix and the content deflated again, by zlib settings (mode
// 0) or by the reconstruction data (mode 1).
bool MakeDeflate(const std::vector<u8>& content, Reader& r, u64 size, std::vector<u8>* out,
                 const std::atomic<bool>* cancel) {
  const std::vector<u8> prefix = r.ReadBlob(kMaxPrefix);
  if (!r.ok || r.avail == 0) return false;
  const u8 mode = r.Byte();
  // RebuildStream has already held the content to kMaxRecordBytes, so this subtraction cannot
  // wrap.
  if (prefix.size() > kMaxRecordBytes - content.size()) return false;
  std::vector<u8> joined;
  if (!prefix.empty()) {
    joined.reserve(prefix.size() + content.size());
    joined = prefix;
    joined.insert(joined.end(), content.begin(), content.end());
  }
  // Without a prefix the content is used in place and not copied.
  const std::vector<u8>& data = prefix.empty() ? content : joined;
  if (mode == 1) {
    const std::vector<u8> reconstruction = r.ReadBlob(kMaxRecordBytes);
    if (!r.ok || r.avail != 0 || reconstruction.empty() || CancelSet(cancel)) return false;
    return PreflateMake(data, reconstruction.data(), reconstruction.size(), size, out);
  }
  if (mode != 0 || r.avail != 2) return false;
  const u8 packed = r.Byte();
  const u8 window_bits = r.Byte();
  // The low half is the level and the high half the memory level: 0x86 means level 6 and memory
  // level 8.
  const u8 level = packed & 0x0F;
  const u8 mem_level = packed >> 4;
  if (level < 1 || level > 9 || mem_level < 1 || mem_level > 9 || window_bits < 8 ||
      window_bits > 15) {
    return false;
  }
  const DeflateParams params{level, mem_level, window_bits, false};
  return Redeflate(data.data(), data.size(), params, [&](const u8* bytes, u64 n) {
    if (CancelSet(cancel) || n > size - out->size()) return false;
    out->insert(out->end(), bytes, bytes + n);
    return true;
  });
}

// The kind of the record that does the work (a kind-3 record's nested one)
// and, for kind 4, its mode; kind 0 when the header cannot be read.
std::pair<u8, u8> WorkingKind(const u8* record, u64 record_size) {
  if (record_size < 2 || record[1] != kRecordVersion) return {0, 0};
  Reader r{record + 2, record_size - 2};
  if (record[0] == kRecordPieces) {
    const u64 n = r.Get();
    if (!r.ok || n < 2 || n > r.avail || r.cur[0] == kRecordPieces) return {0, 0};
    return WorkingKind(r.cur, n);
  }
  if (record[0] != kRecordDeflate) return {record[0], 0};
  // The prefix is read only to reach the mode byte behind it.
  r.ReadBlob(kMaxPrefix);
  const u8 mode = r.Byte();
  return {r.ok ? kRecordDeflate : 0, mode};
}

}  // namespace

bool RebuildStream(const std::vector<u8>& content, const u8* record, u64 record_size, u64 size,
                   std::vector<u8>* out, const std::atomic<bool>* cancel) {
  out->clear();
  if (CancelSet(cancel) || content.size() > kMaxRecordBytes || size > kMaxRecordBytes ||
      record_size < 2 || record_size > kMaxRecordBytes || record[1] != kRecordVersion) {
    return false;
  }
  Reader r{record + 2, record_size - 2};
  bool made = false;
  switch (record[0]) {
    case kRecordCabinet: made = MakeCabinet(content, r, size, out, cancel); break;
    case kRecordZstd: made = MakeZstd(content, r, size, out, cancel); break;
    case kRecordPieces: made = MakePieces(content, r, size, out, cancel); break;
    case kRecordDeflate: made = MakeDeflate(content, r, size, out, cancel); break;
    default: return false;
  }
  return made && r.ok && r.avail == 0 && out->size() == size;
}

std::vector<u8> DeflateRebuildRecord(const DeflateParams* params,
                                     const std::vector<u8>& preflate, const u8* prefix, u64 n) {
  if (n > kMaxPrefix || (params != nullptr && params->zlib) ||
      (params == nullptr && preflate.empty())) {
    return {};
  }
  std::vector<u8> record = {kRecordDeflate, kRecordVersion};
  Blob(record, prefix, n);
  // Settings take precedence when both are given, and cost three bytes including the mode.
  if (params != nullptr) {
    record.push_back(0);
    record.push_back(static_cast<u8>(params->mem_level << 4 | params->level));
    record.push_back(params->window_bits);
  } else {
    record.push_back(1);
    Blob(record, preflate.data(), preflate.size());
  }
  return record;
}

bool ReplaysZlibSettings(const u8* record, u64 record_size) {
  const auto [kind, mode] = WorkingKind(record, record_size);
  return kind == kRecordDeflate && mode == 0;
}

}  // namespace mkav
