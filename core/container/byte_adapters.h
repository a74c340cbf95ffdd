// The container's private byte adapters: they join member files into one byte
// run, or put a CRC, a length limit or a failure latch in front of a byte
// source or sink. Each lives on the stack of one coding call and is used by
// one thread at a time.
#pragma once

#include <vector>

#include "core/codec/codec.h"
#include "core/container/archive_io.h"
#include "core/container/entry_io.h"

namespace mkav {

constexpr u32 kNoMember = 0xFFFFFFFF;

// Delivers a stream's member files one after another as one run. A failed
// read records the entry index of the failing member in `failed` and ends the
// run.
class Joined final : public ByteSource {
 public:
  Joined(EntryReader& reader, const std::vector<Entry>& entries,
         const std::vector<u32>& members, bool use_read_at);

  // Bytes delivered; fewer than n at the end of the run or after a failure.
  u64 Read(u8* buffer, u64 n) override;
  // Reads n bytes at a stream offset, across member boundaries; true when all
  // arrived (at once for n = 0).
  bool ReadAt(u64 offset, u8* buffer, u64 n);

  u32 failed = kNoMember;

 private:
  bool ReadMember(std::size_t member, u64 offset, u8* buffer, u64 n);

  EntryReader& reader_;
  const std::vector<Entry>& entries_;
  const std::vector<u32>& members_;
  const bool use_read_at_;
  std::vector<u64> starts_;  // stream offset of every member, then the total
  std::size_t member_ = 0;   // current member position of Read
  u64 offset_ = 0;           // offset inside it
};

// Reads from a buffer in memory.
class MemorySource final : public ByteSource {
 public:
  MemorySource(const u8* data, u64 size) : data_(data), left_(size) {}
  u64 Read(u8* buffer, u64 n) override;

  u64 read = 0;

 private:
  const u8* data_;
  u64 left_;
};

// Appends to a vector; never fails.
class VectorSink final : public ByteSink {
 public:
  explicit VectorSink(std::vector<u8>* target) : target_(target) {}
  bool Write(const u8* data, u64 n) override;

 private:
  std::vector<u8>* target_;
};

// Passes at most `limit` bytes of an inner source and keeps the CRC-32C of
// what it delivered.
class BlockSource final : public ByteSource {
 public:
  BlockSource(ByteSource& inner, u64 limit) : inner_(inner), left_(limit) {}
  u64 Read(u8* buffer, u64 n) override;

  u64 read = 0;
  u32 crc = 0;

 private:
  ByteSource& inner_;
  u64 left_;
};

// Writes to an archive sink and refuses every write after the first failure.
class CheckedSink final : public ByteSink {
 public:
  explicit CheckedSink(ArchiveSink& sink) : sink_(sink) {}
  bool Write(const u8* data, u64 n) override;

  bool failed = false;

 private:
  ArchiveSink& sink_;
};

// Reads `size` bytes of an archive source from `offset` on as a stream.
class RangeSource final : public ByteSource {
 public:
  RangeSource(ArchiveSource& source, u64 offset, u64 size)
      : source_(source), offset_(offset), left_(size) {}
  u64 Read(u8* buffer, u64 n) override;

  bool failed = false;

 private:
  ArchiveSource& source_;
  u64 offset_;
  u64 left_;
};

// Keeps the CRC-32C and count of the bytes passed on to an inner sink.
class CrcSink final : public ByteSink {
 public:
  explicit CrcSink(ByteSink& inner) : inner_(inner) {}
  bool Write(const u8* data, u64 n) override;

  u64 written = 0;
  u32 crc = 0;

 private:
  ByteSink& inner_;
};

}  // namespace mkav
