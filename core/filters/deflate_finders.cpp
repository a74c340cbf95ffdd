#include "core/filters/deflate_finders.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "core/common/saturating.h"
#include "core/filters/deflate_rebuild.h"
#include "core/filters/tar_header.h"

namespace mkav {
namespace {

bool CancelSet(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

u32 Le16(const u8* p) { return p[0] | u32{p[1]} << 8; }
u32 Le32(const u8* p) { return Le16(p) | Le16(p + 2) << 16; }
u32 Be32(const u8* p) { return u32{p[0]} << 24 | u32{p[1]} << 16 | u32{p[2]} << 8 | p[3]; }

bool StartsWith(const u8* data, u64 size, std::string_view magic) {
  return size >= magic.size() && std::memcmp(data, magic.data(), magic.size()) == 0;
}

// The two bytes open a zlib stream: deflate method, a window of at most
// 32 KiB, a valid check, no preset dictionary.
bool ZlibHeader(u8 cmf, u8 flg) {
  return (cmf & 0x0F) == 8 && cmf < 0x80 && (cmf * 256 + flg) % 31 == 0 && (flg & 0x20) == 0;
}

// The window bits a zlib header announces.
u8 HeaderWindowBits(u8 cmf) { return static_cast<u8>((cmf >> 4) + 8); }

// The inflated contents one walk holds, bounded together by kMaxFinderBytes:
// each inflation may use only the room the contents held so far leave.
class Contents {
 public:
  enum Result { kInflated, kFailed, kTooMuch };

  explicit Contents(u64 limit) : limit_(limit) {}

  // Inflates the stream at `data`. kTooMuch when its content does not fit in
  // the room left (the walk would pass the bound); kFailed for a damaged
  // stream, a set cancel flag, or a size hint no inflation accepts.
  Result Inflate(const u8* data, u64 size, bool zlib, u64 hint, std::vector<u8>* content,
                 u64* consumed, const std::atomic<bool>* cancel) const {
    if (hint > kMaxFinderBytes) return kFailed;
    const u64 room = limit_ - held_;
    if (room == 0) return kTooMuch;
    if (mkav::Inflate(data, size, zlib, std::min(hint, room), content, consumed, room, cancel)) {
      return kInflated;
    }
    return room < kMaxFinderBytes && content->size() == room ? kTooMuch : kFailed;
  }

  void Hold(u64 bytes) { held_ += bytes; }

 private:
  const u64 limit_;
  u64 held_ = 0;
};

// A record of the stream at [offset, offset + length) of the buffer, taking
// its content.
DeflateStream Record(u64 offset, u64 length, std::vector<u8>&& content) {
  DeflateStream s;
  s.offset = offset;
  s.length = length;
  s.content = std::move(content);
  return s;
}

// Zip local headers one after another (no central directory): method 8
// members become records, stored members are passed over.
bool ZipWalk(const u8* data, u64 size, u64 min_content, std::vector<DeflateStream>* out,
             u64 limit) {
  constexpr u32 kUnknown = 0xFFFFFFFF;
  Contents contents(limit);
  u64 p = 0;
  while (p + 30 <= size && std::memcmp(data + p, "PK\3\4", 4) == 0) {
    const u8* h = data + p;
    const u32 flags = Le16(h + 6);
    const u32 method = Le16(h + 8);
    const u32 compressed = Le32(h + 18);
    const u32 uncompressed = Le32(h + 22);
    const u64 name_length = Le16(h + 26);
    const u64 d = p + 30 + name_length + Le16(h + 28);
    const bool descriptor = (flags & 8) != 0;
    if (d > size || (flags & 1) != 0) break;  // past the end, or encrypted
    if (method == 0 && !descriptor && compressed != kUnknown && compressed <= size - d) {
      p = d + compressed;
      continue;
    }
    if (method != 8) break;
    std::vector<u8> content;
    u64 consumed = 0;
    const Contents::Result r =
        contents.Inflate(data + d, size - d, false, uncompressed == kUnknown ? 0 : uncompressed,
                         &content, &consumed, nullptr);
    if (r == Contents::kTooMuch) {
      out->clear();
      return false;
    }
    if (r == Contents::kFailed) break;
    if (compressed != kUnknown && !descriptor && compressed != consumed) break;
    if (content.size() >= min_content) {
      contents.Hold(content.size());
      DeflateStream& s = out->emplace_back(Record(d, consumed, std::move(content)));
      s.label.assign(reinterpret_cast<const char*>(h + 30), name_length);
    }
    p = d + consumed;
    if (descriptor) p += p + 4 <= size && std::memcmp(data + p, "PK\7\x8", 4) == 0 ? 16 : 12;
  }
  return !out->empty();
}

// The objects of a git pack file, each a zlib stream after its header.
bool PackWalk(const u8* data, u64 size, u64 min_content, std::vector<DeflateStream>* out,
              u64 limit) {
  if (size < 32) return false;
  const u32 version = Be32(data + 4);
  if (version != 2 && version != 3) return false;
  const u32 count = Be32(data + 8);
  Contents contents(limit);
  u64 pos = 12;
  for (u32 taken = 0; taken < count && pos < size; ++taken) {
    u8 c = data[pos++];
    const int type = (c >> 4) & 7;
    u64 object_size = c & 15;
    // Up to nine more bytes of 7 bits from shift 4; a tenth adds its whole
    // value at shift 60.
    for (int shift = 4; (c & 0x80) != 0 && pos < size && shift <= 60; shift += 7) {
      c = data[pos++];
      object_size |= shift == 60 ? u64{c} << 60 : u64{c & 0x7Fu} << shift;
    }
    if (type == 0 || type == 5) break;
    if (type == 6) {  // offset delta: skip the base offset
      while (pos < size && data[pos] >= 0x80) ++pos;
      if (pos >= size) break;
      ++pos;
    } else if (type == 7) {  // reference delta: skip the base's name
      pos += 20;
    }
    if (pos >= size) break;
    std::vector<u8> content;
    u64 consumed = 0;
    const Contents::Result r =
        contents.Inflate(data + pos, size - pos, true, object_size, &content, &consumed, nullptr);
    if (r == Contents::kTooMuch) {
      out->clear();
      return false;
    }
    if (r == Contents::kFailed || content.size() != object_size) break;
    if (object_size >= min_content) {
      contents.Hold(object_size);
      out->emplace_back(Record(pos, consumed, std::move(content))).zlib = true;
    }
    pos += consumed;
  }
  return !out->empty();
}

// A loose git object: the whole buffer is one zlib stream whose content is
// "blob", "tree", "commit" or "tag", a space, the decimal size, a NUL and
// exactly that many bytes. The header goes with the record, not the data.
bool LooseObject(const u8* data, u64 size, u64 min_content, std::vector<DeflateStream>* out,
                 const std::atomic<bool>* cancel) {
  std::vector<u8> content;
  u64 consumed = 0;
  if (!Inflate(data, size, true, 0, &content, &consumed, kMaxFinderBytes, cancel) ||
      consumed != size || content.empty()) {
    return false;
  }
  const u64 look = std::min<u64>(content.size(), 7);
  const u8* space = static_cast<const u8*>(std::memchr(content.data(), ' ', look));
  const u64 word_length = space != nullptr ? static_cast<u64>(space - content.data()) : look;
  const std::string_view word(reinterpret_cast<const char*>(content.data()), word_length);
  if ((word != "blob" && word != "tree" && word != "commit" && word != "tag") ||
      word_length == content.size()) {
    return false;
  }
  u64 p = word_length + 1;
  u64 value = 0;
  int digits = 0;
  for (; p < content.size() && content[p] >= '0' && content[p] <= '9' && digits < 20; ++p) {
    value = value * 10 + (content[p] - '0');
    if (value > kMaxFinderBytes) return false;
    ++digits;
  }
  if (digits == 0 || p >= content.size() || content[p] != 0) return false;
  const u64 header = p + 1;
  if (content.size() - header != value || value < min_content) return false;
  DeflateStream& s = out->emplace_back(Record(2, size - 6, std::move(content)));
  s.window_bits = HeaderWindowBits(data[0]);
  s.header_length = header;
  return true;
}

// Failed inflations of one PDF scan may read and write this much together:
// a crafted file of many "stream" keywords, each opening a long stream that
// fails at its end, would otherwise cost time quadratic in its size.
constexpr u64 kMaxFailedPdfWork = kMaxFinderBytes;

// The zlib streams after the "stream" keywords of a PDF.
bool PdfStreams(const u8* data, u64 size, u64 min_content, std::vector<DeflateStream>* out,
                u64 limit) {
  Contents contents(limit);
  u64 failed_work = 0;
  u64 q = 0;
  while (q + 8 < size && failed_work <= kMaxFailedPdfWork) {
    const u8* found = static_cast<const u8*>(std::memchr(data + q, 's', size - q));
    if (found == nullptr) break;
    const u64 n = static_cast<u64>(found - data);
    q = n + 1;
    if (size - n <= 7 || std::memcmp(data + n, "stream", 6) != 0) continue;
    if (n >= 3 && std::memcmp(data + n - 3, "end", 3) == 0) continue;
    u64 s = n + 7;
    if (data[n + 6] == '\r') {
      if (data[n + 7] == '\n') s = n + 8;
    } else if (data[n + 6] != '\n') {
      continue;
    }
    if (s + 2 >= size || !ZlibHeader(data[s], data[s + 1])) continue;
    std::vector<u8> content;
    u64 consumed = 0;
    const Contents::Result r =
        contents.Inflate(data + s + 2, size - s - 2, false, 0, &content, &consumed, nullptr);
    if (r == Contents::kTooMuch) {
      out->clear();
      return false;
    }
    if (r == Contents::kFailed) {
      failed_work += consumed + content.size();
      continue;
    }
    if (content.size() >= min_content) {
      contents.Hold(content.size());
      DeflateStream& record = out->emplace_back(Record(s + 2, consumed, std::move(content)));
      record.window_bits = HeaderWindowBits(data[s]);
      record.label = kPdfStreamName;
    }
    q = s + 2 + consumed;
  }
  return !out->empty();
}

// The image data of a PNG: one zlib stream over the IDAT chunks, which are
// consecutive. Its deflate bytes may lie in several chunks.
bool PngStreams(const u8* data, u64 size, u64 min_content, std::vector<DeflateStream>* out) {
  if (size < 20) return false;
  std::vector<StoredPiece> ranges;
  bool image_data = false;
  for (u64 pos = 8; size - pos >= 12;) {
    const u64 length = Be32(data + pos);
    if (length > size - 12 - pos) break;
    const u8* type = data + pos + 4;
    if (std::memcmp(type, "IDAT", 4) == 0) {
      if (length > 0) ranges.push_back({pos + 8, length});
      image_data = true;
    } else if (image_data) {
      break;
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      return false;
    }
    pos += 12 + length;
  }
  if (ranges.empty()) return false;
  std::vector<u8> joined;
  for (const StoredPiece& r : ranges) {
    joined.insert(joined.end(), data + r.offset, data + r.offset + r.length);
  }
  if (joined.size() < 8 || !ZlibHeader(joined[0], joined[1])) return false;
  std::vector<u8> content;
  u64 consumed = 0;
  // The header's dimensions size the first allocation only.
  const u64 hint = std::min(PngInflatedSize(data, size), kMaxFinderBytes);
  if (!Inflate(joined.data() + 2, joined.size() - 2, false, hint, &content, &consumed,
               kMaxFinderBytes, nullptr) ||
      content.size() < min_content) {
    return false;
  }
  // The chunks' share of the deflate bytes, joined positions [2, 2 + consumed).
  std::vector<StoredPiece> kept;
  const u64 begin = 2;
  const u64 end = 2 + consumed;
  u64 at = 0;  // joined position of the current range
  for (const StoredPiece& r : ranges) {
    const u64 from = std::max(at, begin);
    const u64 to = std::min(at + r.length, end);
    if (from < to) kept.push_back({r.offset + (from - at), to - from});
    at += r.length;
  }
  DeflateStream& s = out->emplace_back(Record(kept.front().offset, consumed, std::move(content)));
  s.window_bits = HeaderWindowBits(joined[0]);
  s.label = kPngDataName;
  if (kept.size() > 1) {
    s.pieces = std::move(kept);
    s.stored.assign(joined.begin() + begin, joined.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return true;
}

constexpr u64 kMaxGzipMembers = 16384;
constexpr u64 kMaxGzipName = 4096;
constexpr u64 kCancelStride = 65536;  // string bytes between looks at the flag

// Finds the NUL that ends the string at `p`; false when it runs to the end
// of the buffer or the cancel flag is set.
bool StringEnd(const u8* data, u64 size, u64 p, const std::atomic<bool>* cancel, u64* end) {
  for (u64 from = p; from < size; from += kCancelStride) {
    if (CancelSet(cancel)) return false;
    const u64 n = std::min(kCancelStride, size - from);
    if (const void* nul = std::memchr(data + from, 0, n)) {
      *end = static_cast<u64>(static_cast<const u8*>(nul) - data);
      return true;
    }
  }
  return false;
}

// Parses the gzip member header at `d`: *data_start receives where its deflate
// data begin, *name its file name when it stores one of at most 4096 bytes.
bool GzipHeader(const u8* data, u64 size, u64 d, const std::atomic<bool>* cancel,
                u64* data_start, std::string* name) {
  enum : u8 { kHeaderCrc = 2, kExtra = 4, kName = 8, kComment = 16 };
  if (size - d < 10 || data[d + 2] != 8 || (data[d + 3] & 0xE0) != 0) return false;
  const u8 flags = data[d + 3];
  u64 p = d + 10;
  if ((flags & kExtra) != 0) {
    if (size - p < 2) return false;
    const u64 extra = Le16(data + p);
    p += 2;
    if (size - p < extra) return false;
    p += extra;
  }
  for (const u8 field : {kName, kComment}) {
    if ((flags & field) == 0) continue;
    u64 end = 0;
    if (!StringEnd(data, size, p, cancel, &end)) return false;
    if (field == kName && end - p <= kMaxGzipName) {
      name->assign(reinterpret_cast<const char*>(data + p), end - p);
    }
    p = end + 1;
  }
  if ((flags & kHeaderCrc) != 0) {
    if (size - p < 2) return false;
    const u32 crc = static_cast<u32>(crc32(0, data + d, static_cast<uInt>(p - d)));
    if ((crc & 0xFFFF) != Le16(data + p)) return false;
    p += 2;
  }
  *data_start = p;
  return true;
}

// The members of a gzip file, each checked against its trailer. Any damage
// gives no records at all.
bool GzipWalk(const u8* data, u64 size, u64 min_content, std::vector<DeflateStream>* out,
              const std::atomic<bool>* cancel, u64 limit) {
  Contents contents(limit);
  u64 d = 0;
  for (u64 step = 0;; ++step) {
    if (step == kMaxGzipMembers || CancelSet(cancel)) return false;
    if (size - d == 1 || data[d] != 0x1F || data[d + 1] != 0x8B) break;
    u64 p = 0;
    std::string name;
    if (!GzipHeader(data, size, d, cancel, &p, &name)) return false;
    std::vector<u8> content;
    u64 consumed = 0;
    // The file's last trailer gives the size of a lone member, which spares
    // the doubling of the content's buffer; it only sizes the first
    // allocation.
    const u64 hint = size - p >= 8 ? Le32(data + size - 4) : 0;
    if (contents.Inflate(data + p, size - p, false, hint, &content, &consumed, cancel) !=
        Contents::kInflated) {
      return false;
    }
    const u64 trailer = p + consumed;
    if (size - trailer < 8) return false;
    const u32 crc = static_cast<u32>(crc32(0, content.data(), static_cast<uInt>(content.size())));
    if (Le32(data + trailer) != crc || Le32(data + trailer + 4) != content.size()) return false;
    contents.Hold(content.size());
    if (content.size() >= min_content) {
      DeflateStream& s = out->emplace_back(Record(p, consumed, std::move(content)));
      s.label = name.empty() ? kGzipStreamName : name;
      s.members = FindTarMembers(s.content);
    }
    d = trailer + 8;
    if (d >= size) break;
  }
  return !out->empty();
}

constexpr u64 kTarBlock = 512;
constexpr u64 kMaxTarHeaders = 65535;  // before the end marker
constexpr u64 kMaxTarMembers = 16384;
constexpr u64 kMaxTarLongName = 4096;
constexpr u64 kMaxTarSizeBeforeDigit = 0x8000000;

// The octal size field of a tar header (bytes 124..135): leading spaces, at
// least one digit, then only NUL or space. False for anything else (base-256
// sizes included) and for a value that grows past about 1 GiB.
bool TarSize(const u8* h, u64* size) {
  int i = 124;
  while (i < 136 && h[i] == ' ') ++i;
  u64 value = 0;
  int digits = 0;
  for (; i < 136 && h[i] != 0 && h[i] != ' '; ++i) {
    if (h[i] < '0' || h[i] > '7' || value > kMaxTarSizeBeforeDigit) return false;
    value = value * 8 + (h[i] - '0');
    ++digits;
  }
  for (; i < 136; ++i) {
    if (h[i] != 0 && h[i] != ' ') return false;
  }
  *size = value;
  return digits > 0;
}

// The text of a header field up to its first NUL.
std::string FieldText(const u8* field, u64 length) {
  const void* nul = std::memchr(field, 0, length);
  const u64 n = nul != nullptr ? static_cast<u64>(static_cast<const u8*>(nul) - field) : length;
  return std::string(reinterpret_cast<const char*>(field), n);
}

// The member name a header gives: its name field, behind the ustar prefix
// when there is one.
std::string TarName(const u8* h) {
  std::string name = FieldText(h, 100);
  if (std::memcmp(h + 257, "ustar", 5) == 0) {
    const std::string prefix = FieldText(h + 345, 155);
    if (!prefix.empty()) name = prefix + "/" + name;
  }
  return name;
}

bool AllZero(const u8* data, u64 n) {
  return std::all_of(data, data + n, [](u8 b) { return b == 0; });
}

}  // namespace

std::vector<ContentMember> FindTarMembers(const std::vector<u8>& content) {
  const u8* data = content.data();
  const u64 size = content.size();
  const u64 window = std::min<u64>(size, 1024);
  u64 pos = 0;
  while (pos < window && !IsTar(data + pos, size - pos)) ++pos;
  if (pos == window) return {};
  std::vector<ContentMember> members;
  std::string long_name;
  bool have_long_name = false;
  for (u64 headers = 0;; ++headers) {
    if (size - pos < kTarBlock) return {};
    const u8* h = data + pos;
    if (h[0] == 0) {
      if (size - pos < 2 * kTarBlock || !AllZero(h, 2 * kTarBlock)) return {};
      return members;
    }
    u64 member_size = 0;
    if (headers == kMaxTarHeaders || !IsTar(h, size - pos) || !TarSize(h, &member_size)) {
      return {};
    }
    const u64 padded = (member_size + kTarBlock - 1) / kTarBlock * kTarBlock;
    if (padded > size - pos - kTarBlock) return {};
    const u8 type = h[156];
    const bool sets_long_name = type == 'L' && member_size <= kMaxTarLongName;
    if (sets_long_name) {
      long_name = FieldText(h + kTarBlock, member_size);
    } else if ((type == 0 || type == '0' || type == '7') && member_size > 0) {
      if (members.size() == kMaxTarMembers) return {};
      members.push_back({pos + kTarBlock, member_size, have_long_name ? long_name : TarName(h)});
    }
    have_long_name = sets_long_name;
    pos += kTarBlock + padded;
  }
}

bool StartsPng(const u8* data, u64 size) { return StartsWith(data, size, "\x89PNG\r\n\x1A\n"); }

u64 PngInflatedSize(const u8* data, u64 size) {
  if (size < kPngHeaderBytes || !StartsPng(data, size) || Be32(data + 8) != 13 ||
      std::memcmp(data + 12, "IHDR", 4) != 0) {
    return 0;
  }
  const u64 width = Be32(data + 16);
  const u64 height = Be32(data + 20);
  const u8 depth = data[24];
  const u8 colour = data[25];
  const bool interlaced = data[28] == 1;
  if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF || data[26] != 0 ||
      data[27] != 0 || data[28] > 1) {
    return 0;
  }
  // Samples per pixel by colour type, and the depths each allows.
  u64 samples = 0;
  bool depth_allowed = false;
  const bool deep = depth == 8 || depth == 16;
  const bool any = depth == 1 || depth == 2 || depth == 4 || deep;
  switch (colour) {
    case 0: samples = 1; depth_allowed = any; break;
    case 2: samples = 3; depth_allowed = deep; break;
    case 3: samples = 1; depth_allowed = any && depth != 16; break;
    case 4: samples = 2; depth_allowed = deep; break;
    case 6: samples = 4; depth_allowed = deep; break;
    default: return 0;
  }
  if (!depth_allowed) return 0;
  const u64 bits = samples * depth;
  // Each row: its filter byte and its pixels, whole bytes.
  const auto rows = [&](u64 w, u64 h) {
    if (w == 0 || h == 0) return u64{0};
    return SaturatingMul(1 + (w * bits + 7) / 8, h);
  };
  if (!interlaced) return rows(width, height);
  // Adam7: each pass takes every dx-th pixel from x0 of every dy-th row from y0.
  static constexpr u64 kPasses[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                        {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  u64 total = 0;
  for (const auto& p : kPasses) {
    const u64 w = width > p[0] ? (width - p[0] + p[2] - 1) / p[2] : 0;
    const u64 h = height > p[1] ? (height - p[1] + p[3] - 1) / p[3] : 0;
    total = SaturatingAdd(total, rows(w, h));
  }
  return total;
}

bool FindDeflateStreams(const u8* data, u64 size, u64 min_content,
                        std::vector<DeflateStream>* out, bool png,
                        const std::atomic<bool>* cancel) {
  return FindDeflateStreamsWithin(data, size, min_content, out, png, cancel, kMaxFinderBytes);
}

bool FindDeflateStreamsWithin(const u8* data, u64 size, u64 min_content,
                              std::vector<DeflateStream>* out, bool png,
                              const std::atomic<bool>* cancel, u64 max_contents) {
  out->clear();
  const u64 limit = std::min(max_contents, kMaxFinderBytes);
  if (size > kMaxFinderBytes || CancelSet(cancel)) return false;
  const bool gzip = StartsWith(data, size, "\x1F\x8B");
  if (gzip || size <= 3) {
    if (gzip && GzipWalk(data, size, min_content, out, cancel, limit)) return true;
    out->clear();
    return false;
  }
  if (StartsWith(data, size, "PK\3\4")) return ZipWalk(data, size, min_content, out, limit);
  if (StartsWith(data, size, "PACK")) return PackWalk(data, size, min_content, out, limit);
  if (size > 7 && ZlibHeader(data[0], data[1])) {
    if (LooseObject(data, size, min_content, out, cancel)) return true;
    if (CancelSet(cancel)) return false;
  }
  const std::string_view head(reinterpret_cast<const char*>(data), std::min<u64>(size, 1024));
  if (head.find("%PDF-") != std::string_view::npos) {
    return PdfStreams(data, size, min_content, out, limit);
  }
  if (png && StartsPng(data, size)) {
    return PngStreams(data, size, min_content, out);
  }
  return false;
}

}  // namespace mkav
