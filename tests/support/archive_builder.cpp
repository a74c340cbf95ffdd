/*
 * Turns a plan into archive bytes, and cuts a finished archive apart to exchange two of its block
 * records. Building is one pass over a growing vector: front, block records, end marker, index
 * record, trailer. What went into each block record is kept in a WrittenBlock and repeated in the
 * index, so a value overridden in the plan reads the same in both places. SimpleArchive makes a
 * plan from files, ready for BuildArchive.
 */
#include "tests/support/archive_builder.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "core/codec/codec.h"
#include "core/common/crc32c.h"
#include "core/common/leb128.h"
#include "core/container/archive_reader.h"
#include "core/container/memory_archive.h"

namespace kavtest {

using mkav::u32;
using mkav::u64;
using mkav::u8;

namespace {

// Least significant byte first: 0x01020304 goes out as 04 03 02 01.
void PutU32(Bytes& out, u32 v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(v >> (8 * i)));
}

void PutU64(Bytes& out, u64 v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<u8>(v >> (8 * i)));
}

std::unique_ptr<mkav::Codec> Codec(const std::string& name) {
  std::unique_ptr<mkav::Codec> codec = mkav::MakeCodec(name);
  if (!codec) throw std::invalid_argument("no codec named " + name);
  return codec;
}

Bytes Encode(const mkav::Codec& codec, const Bytes& raw) {
  Bytes out;
  if (!codec.Encode(raw.data(), raw.size(), mkav::BlockHint{}, out)) {
    throw std::invalid_argument(codec.Name() + " failed to encode");
  }
  return out;
}

Bytes Header(const ArchivePlan& plan, u8 flags) {
  Bytes out(mkav::kArchiveMagic, mkav::kArchiveMagic + 4);
  out.push_back(plan.version);
  out.push_back(flags | plan.extra_flags);
  out.push_back(plan.tier);
  return out;
}

Bytes PlainTables(const ArchivePlan& plan) {
  if (plan.tables) return *plan.tables;
  // WriteTables gives a whole front, so its header and closing 4-byte CRC are cut off; Front puts
  // its own around the tables.
  const Bytes front = mkav::WriteTables(plan.entries, plan.recipes, plan.streams, plan.tier);
  return Bytes(front.begin() + mkav::kHeaderSize, front.end() - 4);
}

// The front, and the plain image that begins the index body: the same header
// and CRC as the front, with the tables plain.
std::pair<Bytes, Bytes> Front(const ArchivePlan& plan) {
  const Bytes tables = PlainTables(plan);
  if (plan.tables_codec.empty()) {
    Bytes front = Header(plan, 0);
    front.insert(front.end(), tables.begin(), tables.end());
    PutU32(front, mkav::Crc32c(front.data(), front.size()));
    return {front, front};
  }
  const auto codec = Codec(plan.tables_codec);
  const Bytes packed = Encode(*codec, tables);
  Bytes front = Header(plan, mkav::kPackedTablesFlag);
  front.push_back(codec->Id());
  mkav::PutLeb128(front, tables.size());
  mkav::PutLeb128(front, packed.size());
  front.insert(front.end(), packed.begin(), packed.end());
  // Taken over the packed front and used twice: the image ends with this value too, not with a CRC
  // of its own plain bytes.
  const u32 crc = mkav::Crc32c(front.data(), front.size());
  PutU32(front, crc);
  Bytes image = Header(plan, mkav::kPackedTablesFlag);
  image.insert(image.end(), tables.begin(), tables.end());
  PutU32(image, crc);
  return {front, image};
}

// offset is where the stored bytes begin, past the record's header, so it is known only once that
// header is written.
struct WrittenBlock {
  u8 id;
  u64 stream, raw_length, stored_length;
  u32 crc;
  u64 offset;
};

WrittenBlock WriteBlock(const BlockPlan& b, Bytes& out) {
  Bytes stored;
  u8 id = 0;
  // With both given, no codec is made and b.codec may be an unknown name. With only one, the codec
  // is still needed, for the id or for the encoding.
  if (b.stored && b.codec_id) {
    stored = *b.stored;
    id = *b.codec_id;
  } else {
    const auto codec = Codec(b.codec);
    stored = b.stored ? *b.stored : Encode(*codec, b.raw);
    id = b.codec_id.value_or(codec->Id());
  }
  // stored_length has no override: it is the real size of the stored bytes. The CRC is of the raw
  // bytes, not of those.
  WrittenBlock w{id,
                 b.stream,
                 b.raw_length.value_or(b.raw.size()),
                 stored.size(),
                 b.crc.value_or(mkav::Crc32c(b.raw.data(), b.raw.size())),
                 0};
  out.push_back(id);
  mkav::PutLeb128(out, w.stream);
  mkav::PutLeb128(out, w.raw_length);
  // The padded form changes only this header; the index entry writes the same number in the short
  // form.
  if (b.padded_length) {
    mkav::PutLeb128Padded(out, w.stored_length);
  } else {
    mkav::PutLeb128(out, w.stored_length);
  }
  PutU32(out, w.crc);
  w.offset = out.size();
  out.insert(out.end(), stored.begin(), stored.end());
  return w;
}

Bytes IndexRecord(const ArchivePlan& plan, Bytes body) {
  Bytes record;
  // Needs no codec object. In both forms the length is that of the unpacked body; no packed length
  // is written.
  if (plan.index_codec == "store") {
    record.push_back(mkav::kCodecStore);
    mkav::PutLeb128(record, body.size());
    record.insert(record.end(), body.begin(), body.end());
    return record;
  }
  const auto codec = Codec(plan.index_codec);
  const Bytes packed = Encode(*codec, body);
  record.push_back(codec->Id());
  mkav::PutLeb128(record, body.size());
  record.insert(record.end(), packed.begin(), packed.end());
  return record;
}

}  // namespace

BuiltArchive BuildArchive(const ArchivePlan& plan) {
  BuiltArchive built;
  auto [front, image] = Front(plan);
  built.bytes = std::move(front);
  built.front_size = built.bytes.size();
  std::vector<WrittenBlock> written;
  for (const BlockPlan& b : plan.blocks) {
    written.push_back(WriteBlock(b, built.bytes));
    built.stored_offsets.push_back(written.back().offset);
  }
  built.bytes.push_back(mkav::kEndMarker);
  // Taken after the end marker, so the trailer points at the index record's first byte, its codec
  // id.
  built.index_offset = built.bytes.size();

  Bytes body = std::move(image);
  mkav::PutLeb128(body, written.size());
  for (const WrittenBlock& w : written) {
    body.push_back(w.id);
    mkav::PutLeb128(body, w.stream);
    mkav::PutLeb128(body, w.raw_length);
    mkav::PutLeb128(body, w.stored_length);
    PutU32(body, w.crc);
    mkav::PutLeb128(body, w.offset);
  }
  const Bytes record = IndexRecord(plan, std::move(body));
  built.bytes.insert(built.bytes.end(), record.begin(), record.end());
  // The trailer is 16 bytes: 8 of offset, 4 of CRC, 4 of magic. The CRC covers the index record
  // alone, not the offset.
  PutU64(built.bytes, built.index_offset);
  PutU32(built.bytes, mkav::Crc32c(record.data(), record.size()));
  built.bytes.insert(built.bytes.end(), mkav::kIndexMagic, mkav::kIndexMagic + 4);
  return built;
}

namespace {

// Where block b's record begins: just before its stored bytes, by the length
// of its header in either form of the stored length.
u64 RecordStart(const Bytes& archive, const mkav::Parsed::Block& b) {
  // The block's fields do not tell which form was written, so both are built and compared with the
  // file. For stream 0, size 5 and 5 stored bytes the header is 1+1+1+1+4 = 8 bytes short, or
  // 1+1+1+9+4 = 16 padded.
  for (const bool padded : {false, true}) {
    Bytes header = {b.codec};
    mkav::PutLeb128(header, b.stream);
    mkav::PutLeb128(header, b.size);
    if (padded) {
      mkav::PutLeb128Padded(header, b.stored);
    } else {
      mkav::PutLeb128(header, b.stored);
    }
    PutU32(header, b.crc);
    // Without this the unsigned subtraction below would wrap and the comparison would start
    // outside the archive.
    if (b.file_offset < header.size()) continue;
    const u64 start = b.file_offset - header.size();
    if (std::equal(header.begin(), header.end(), archive.begin() + start)) return start;
  }
  throw std::invalid_argument("no block record before the stored bytes");
}

}  // namespace

Bytes SwapBlockRecords(const Bytes& archive, std::size_t i, std::size_t j) {
  mkav::MemoryArchive source{Bytes(archive)};
  mkav::Parsed parsed;
  std::string error;
  if (!mkav::ParseFront(source, &parsed, &error)) throw std::invalid_argument(error);
  const std::vector<mkav::Parsed::Block>& blocks = parsed.blocks;
  // An archive with no blocks fails here for any i, so front() and back() below have a block to
  // return.
  if (i >= blocks.size() || j >= blocks.size()) throw std::invalid_argument("no such block");
  std::vector<Bytes> records;
  for (const mkav::Parsed::Block& b : blocks) {
    const u64 start = RecordStart(archive, b);
    records.emplace_back(archive.begin() + start, archive.begin() + (b.file_offset + b.stored));
  }
  std::swap(records[i], records[j]);
  // All before the first record and after the last is copied as it was, so the index keeps the old
  // block order and offsets.
  const u64 first = RecordStart(archive, blocks.front());
  const u64 last = blocks.back().file_offset + blocks.back().stored;
  Bytes out(archive.begin(), archive.begin() + first);
  for (const Bytes& r : records) out.insert(out.end(), r.begin(), r.end());
  out.insert(out.end(), archive.begin() + last, archive.end());
  return out;
}

ArchivePlan SimpleArchive(const std::vector<std::pair<std::string, Bytes>>& files,
                          const std::string& codec, u64 block_size) {
  // A step of 0 would keep the loop over the joined bytes from ever advancing.
  if (block_size == 0) throw std::invalid_argument("block size 0");
  ArchivePlan plan;
  mkav::StreamReport stream;
  Bytes joined;
  for (const auto& [name, data] : files) {
    mkav::Entry e;
    e.name = name;
    e.size = data.size();
    if (!data.empty()) {
      // The member number is the entry's place in the plan, read before the push below. Files of
      // 3, 0 and 5 bytes give members 0 and 2 and a stream of 8 bytes.
      stream.members.push_back(static_cast<u32>(plan.entries.size()));
      stream.size += data.size();
      joined.insert(joined.end(), data.begin(), data.end());
    }
    plan.entries.push_back(std::move(e));
  }
  // With nothing but empty files the plan has entries but no stream and no block.
  if (stream.members.empty()) return plan;
  plan.streams.push_back(std::move(stream));
  for (u64 offset = 0; offset < joined.size(); offset += block_size) {
    BlockPlan b;
    b.codec = codec;
    const u64 n = std::min<u64>(block_size, joined.size() - offset);
    b.raw.assign(joined.begin() + offset, joined.begin() + offset + n);
    plan.blocks.push_back(std::move(b));
  }
  return plan;
}

}  // namespace kavtest
