/*
 * Splits a zstd frame into its decompressed content and a record of its structure, and makes the
 * same frame again from the two. ZstdAt does the splitting: it checks the header, decompresses,
 * has ZstdFrameRecord write the record, and accepts the frame only after a trial rebuild gives
 * equal bytes. MakeZstd reads the record's fields in the order ZstdFrameRecord wrote them, so a
 * change to one needs the same change to the other. FrameState carries tables and the content
 * position from block to block, so blocks can only be made again in order.
 */
#include "core/filters/zstd_frames.h"

#include <zstd.h>

#include <algorithm>
#include <memory>

#include "core/filters/deflate_finders.h"
#include "core/filters/stream_rebuild.h"
#include "core/filters/zstd_format.h"

namespace mkav {

namespace {

// Block types and literals types share these numbers. Only 3 differs: treeless for literals, but
// reserved for blocks, so the block loops refuse it.
constexpr u32 kRaw = 0;
constexpr u32 kRle = 1;
constexpr u32 kCompressed = 2;
constexpr u32 kTreeless = 3;
constexpr u64 kMaxHuffmanPart = 129;
// Window log limit of the decompressor: windows up to 1 GiB.
constexpr int kMaxWindowLog = 30;

bool CancelSet(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

// The bytes 25 01 00 (hex) give 293. Read as a block header, that is a last block (bit 0) of type
// 2 (bits 1 and 2) and size 36 (the bits above).
u32 Le24(const u8* p) { return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16; }

// A frame header this rebuilder takes: no dictionary, a window of at most 1 GiB.
bool UsableHeader(const u8* bytes, u64 n, ZstdFrameHeader* h) {
  return ReadZstdFrameHeader(bytes, n, h) && h->dictionary_id == 0 &&
         h->window_size <= kMaxRecordBytes;
}

// Decompresses the `frame` bytes at f into *content, at most `limit` bytes.
bool Decompress(const u8* f, u64 frame, u64 limit, std::vector<u8>* content,
                const std::atomic<bool>* cancel) {
  const std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> d(ZSTD_createDCtx(), ZSTD_freeDCtx);
  // Unless raised, zstd's streaming limit is a window of 128 MiB, and larger windows that
  // UsableHeader admits would fail here.
  if (!d || ZSTD_isError(ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, kMaxWindowLog))) {
    return false;
  }
  std::vector<u8> chunk(kZstdMaxBlock);
  ZSTD_inBuffer in{f, frame, 0};
  // zstd returns 0 once the frame is decoded and fully flushed; the starting 1 only gets the loop
  // going.
  for (size_t left = 1; left != 0;) {
    if (CancelSet(cancel)) return false;
    ZSTD_outBuffer out{chunk.data(), chunk.size(), 0};
    const size_t before = in.pos;
    left = ZSTD_decompressStream(d.get(), &out, &in);
    // The content starts empty and never exceeds `limit`, so the subtraction cannot wrap. A call
    // that neither reads nor writes means the input is cut short, and without this test the loop
    // would not end.
    if (ZSTD_isError(left) || out.pos > limit - content->size() ||
        (in.pos == before && out.pos == 0)) {
      return false;
    }
    content->insert(content->end(), chunk.begin(), chunk.begin() + static_cast<long>(out.pos));
  }
  return in.pos == frame;
}

}  // namespace

// The caller must ensure that h.header_size is at most `frame`: the remaining length is an
// unsigned difference and would wrap.
std::vector<u8> ZstdFrameRecord(const u8* f, u64 frame, const ZstdFrameHeader& h,
                                const std::atomic<bool>* cancel) {
  std::vector<u8> record = {kRecordZstd, kRecordVersion};
  Blob(record, f, h.header_size);
  u64 p = h.header_size;
  bool last = false;
  while (!last && frame - p >= 3 && !CancelSet(cancel)) {
    const u32 header = Le24(f + p);
    record.insert(record.end(), f + p, f + p + 3);
    p += 3;
    last = (header & 1) != 0;
    const u32 type = (header >> 1) & 3;
    const u64 size = header >> 3;
    // An RLE block's size counts the bytes it decodes to: at size 1000 it still holds a single
    // byte in the frame.
    const u64 body = type == kRle ? 1 : size;
    if (type == 3 || size > kZstdMaxBlock || body > frame - p) return {};
    const u8* b = f + p;
    if (type == kRle) record.push_back(b[0]);
    if (type == kCompressed) {
      LiteralHeader lit;
      if (!ReadLiteralHeader(b, size, &lit) || lit.header_size + lit.compressed_size >= size) {
        return {};
      }
      Blob(record, b, lit.header_size);
      const u8* section = b + lit.header_size;
      u64 huffman = 0;
      if (lit.type == kCompressed) {
        HuffmanTable table;
        if (!ReadHuffmanTable(section, lit.compressed_size, &table, &huffman)) return {};
      } else if (lit.type == kRle) {
        huffman = 1;
      }
      // Written for raw and treeless literals as well, as an empty blob, because
      // MakeCompressedBlock reads three blobs for every compressed block.
      Blob(record, section, huffman);
      const u64 sequences = lit.header_size + lit.compressed_size;
      Blob(record, b + sequences, size - sequences);
    }
    p += body;
  }
  if (!last || CancelSet(cancel)) return {};
  if (h.checksum) {
    if (frame - p != 4) return {};
    record.insert(record.end(), f + p, f + p + 4);
    p += 4;
  }
  if (p != frame) return {};
  return record;
}

namespace {

// The literals of a compressed block as the frame holds them: raw, the RLE
// byte, or Huffman-coded with the block's own table or the one before it.
bool PutLiterals(const LiteralHeader& lit, const std::vector<u8>& huffman,
                 const std::vector<u8>& literals, HuffmanTable* table, bool* table_present,
                 std::vector<u8>* out) {
  switch (lit.type) {
    case kRaw:
      if (!huffman.empty()) return false;
      out->insert(out->end(), literals.begin(), literals.end());
      return true;
    case kRle:
      // The record's byte must agree with the content, or the frame made would decode to something
      // else.
      if (huffman.size() != 1 ||
          std::any_of(literals.begin(), literals.end(), [&](u8 b) { return b != huffman[0]; })) {
        return false;
      }
      out->push_back(huffman[0]);
      return true;
    case kCompressed: {
      u64 used = 0;
      if (huffman.empty() || !ReadHuffmanTable(huffman.data(), huffman.size(), table, &used) ||
          used != huffman.size()) {
        return false;
      }
      break;
    }
    case kTreeless:
      // Coded with the table of an earlier block in the frame.
      if (!huffman.empty() || !*table_present) return false;
      break;
  }
  if (huffman.size() >= lit.compressed_size) return false;
  const u64 start = out->size();
  out->insert(out->end(), huffman.begin(), huffman.end());
  if (!HuffmanEncode(*table, literals.data(), literals.size(), lit.single_stream, out) ||
      out->size() - start != lit.compressed_size) {
    return false;
  }
  *table_present = true;
  return true;
}

// The frame's state from block to block while it is made again.
struct FrameState {
  // Kept between blocks because zstd lets a block reuse the sequence tables of an earlier one.
  SequenceTables sequences;
  HuffmanTable huffman;
  bool huffman_present = false;
  u64 base = 0;  // content position of the next block
};

// One compressed block of `size` bytes: its literals found by tracing its
// sequences over the content, coded as the block had them.
bool MakeCompressedBlock(const std::vector<u8>& content, Reader& r, u64 size, FrameState* state,
                         std::vector<u8>* out) {
  const std::vector<u8> header = r.ReadBlob(5);
  const std::vector<u8> huffman = r.ReadBlob(kMaxHuffmanPart);
  const std::vector<u8> sequences = r.ReadBlob(kZstdMaxBlock);
  LiteralHeader lit;
  if (!r.ok || !ReadLiteralHeader(header.data(), header.size(), &lit) ||
      lit.header_size != header.size() || size < lit.header_size + lit.compressed_size ||
      sequences.empty() || sequences.size() != size - lit.header_size - lit.compressed_size) {
    return false;
  }
  LiteralWalk walk{&content, state->base, 0, lit.regenerated_size, 0, {}};
  walk.literals.reserve(lit.regenerated_size);
  if (!TraceSequences(sequences.data(), sequences.size(), &state->sequences,
                      &LiteralWalk::Sequence, &walk) ||
      walk.match_total > kZstdMaxBlock - lit.regenerated_size) {
    return false;
  }
  // Literals after the last sequence belong to no sequence. If the header says 100 and the walk
  // collected 80, the other 20 are the content bytes right after the walked part; a block without
  // sequences gets all its literals this way.
  const u64 trailing = lit.regenerated_size - walk.literals.size();
  const u64 at = state->base + walk.pos;
  if (trailing > content.size() - at) return false;
  walk.literals.insert(walk.literals.end(), content.begin() + static_cast<long>(at),
                       content.begin() + static_cast<long>(at + trailing));
  walk.pos += trailing;
  const u64 start = out->size();
  out->insert(out->end(), header.begin(), header.end());
  if (!PutLiterals(lit, huffman, walk.literals, &state->huffman, &state->huffman_present, out)) {
    return false;
  }
  out->insert(out->end(), sequences.begin(), sequences.end());
  if (out->size() - start != size) return false;
  state->base += walk.pos;
  return true;
}

}  // namespace

int LiteralWalk::Sequence(void* user, u64 literal_length, u64 match_length) {
  LiteralWalk& w = *static_cast<LiteralWalk*>(user);
  const u64 left = w.content->size() - w.base - w.pos;
  // Each length is compared with the room left instead of being added up, so a huge value cannot
  // overflow. With 50 bytes left, 20 literals and a match of 40 stop the trace, as 40 is over 30.
  if (literal_length > w.literal_limit - w.literals.size() ||
      match_length > kZstdMaxBlock - w.match_total || literal_length > left ||
      match_length > left - literal_length) {
    return 0;
  }
  const auto from = w.content->begin() + static_cast<long>(w.base + w.pos);
  w.literals.insert(w.literals.end(), from, from + static_cast<long>(literal_length));
  w.pos += literal_length + match_length;
  w.match_total += match_length;
  return 1;
}

// *out must come in empty, because its whole size is measured against `size`.
bool MakeZstd(const std::vector<u8>& content, Reader& r, u64 size, std::vector<u8>* out,
              const std::atomic<bool>* cancel) {
  const std::vector<u8> header = r.ReadBlob(kZstdMaxFrameHeader);
  ZstdFrameHeader h;
  if (!r.ok || header.empty() || !UsableHeader(header.data(), header.size(), &h) ||
      h.header_size != header.size() || size < header.size()) {
    return false;
  }
  out->insert(out->end(), header.begin(), header.end());
  FrameState state;
  for (bool last = false; !last;) {
    if (CancelSet(cancel)) return false;
    // Braced initialisers are evaluated left to right, so the three reads take the record's bytes
    // in order.
    const u8 block[3] = {r.Byte(), r.Byte(), r.Byte()};
    const u32 bits = Le24(block);
    const u32 type = (bits >> 1) & 3;
    const u64 block_size = bits >> 3;
    last = (bits & 1) != 0;
    if (!r.ok || type == 3 || block_size > kZstdMaxBlock || out->size() > size ||
        size - out->size() < 3) {
      return false;
    }
    out->insert(out->end(), block, block + 3);
    if (type == kCompressed) {
      if (!MakeCompressedBlock(content, r, block_size, &state, out)) return false;
    } else {
      if (block_size > content.size() - state.base) return false;
      const auto from = content.begin() + static_cast<long>(state.base);
      const auto to = from + static_cast<long>(block_size);
      if (type == kRaw) {
        out->insert(out->end(), from, to);
      } else {
        const u8 byte = r.Byte();
        if (!r.ok || std::any_of(from, to, [byte](u8 b) { return b != byte; })) return false;
        out->push_back(byte);
      }
      state.base += block_size;
    }
    if (out->size() > size) return false;
  }
  if (h.checksum) {
    const u8 sum[4] = {r.Byte(), r.Byte(), r.Byte(), r.Byte()};
    if (!r.ok) return false;
    out->insert(out->end(), sum, sum + 4);
  }
  // The blocks must have used up the whole content, and a size stated in the frame header must
  // agree with it.
  return state.base == content.size() &&
         (!h.content_size_known || h.content_size == state.base);
}

bool ZstdAt(const u8* buffer, u64 length, u64 pos, u64 min_content, DeflateStream* stream,
            const std::atomic<bool>* cancel, u64 max_content) {
  if (pos > length) return false;
  const u8* f = buffer + pos;
  ZstdFrameHeader h;
  if (!UsableHeader(f, length - pos, &h)) return false;
  // Finds the frame's end without decoding it, so whatever follows the frame in the buffer is left
  // alone. The header_size test keeps the precondition of ZstdFrameRecord.
  const size_t frame = ZSTD_findFrameCompressedSize(f, length - pos);
  if (ZSTD_isError(frame) || frame > length - pos || frame < h.header_size) return false;
  stream->content.clear();
  const u64 limit = std::min(max_content, kMaxRecordBytes);
  if (!Decompress(f, frame, limit, &stream->content, cancel) ||
      stream->content.size() < min_content) {
    return false;
  }
  std::vector<u8> record = ZstdFrameRecord(f, frame, h, cancel);
  std::vector<u8> made;
  // The size test runs before the rebuild, which codes the whole frame again. The division rounds
  // down: a frame of 1001 bytes allows a record of 500.
  if (record.empty() || record.size() > frame / 2 ||
      !RebuildStream(stream->content, record.data(), record.size(), frame, &made, cancel) ||
      !std::equal(made.begin(), made.end(), f)) {
    return false;
  }
  // These fields are set only on success, but stream->content is overwritten earlier, so after a
  // false return it may hold leftovers.
  stream->offset = pos;
  stream->length = frame;
  stream->label = kZstdStreamName;
  stream->rebuilt = true;
  stream->record = std::move(record);
  stream->members = FindTarMembers(stream->content);
  return true;
}

}  // namespace mkav
