#include "core/container/recovery.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <future>
#include <system_error>

#include "core/common/cores.h"
#include "core/common/crc32c.h"
#include "core/common/kav_pages.h"
#include "core/common/parallel_for.h"
#include "core/container/reed_solomon.h"

namespace mkav::recovery {

namespace {

constexpr char kMagic[8] = {'M', 'K', 'A', 'V', 'R', 'R', 0, 1};
// Far beyond any archive; keeps every size sum below 2^64.
constexpr u64 kMaxProtected = u64{1} << 56;
constexpr u64 kScanWindow = u64{1} << 20;
constexpr u64 kSmallestShard = 64;
constexpr u64 kLargestShard = 4096;

constexpr const char* kNoCoder = "the Reed-Solomon coder does not run on this processor";
constexpr const char* kCannotWriteRecord = "cannot write the recovery record";
constexpr const char* kCannotRead = "cannot read the archive";
constexpr const char* kCannotWriteRepaired = "cannot write the repaired archive";

void PutU32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
void PutU64(u8* p, u64 v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
u32 GetU32(const u8* p) { return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24; }
u64 GetU64(const u8* p) { return u64{GetU32(p)} | u64{GetU32(p + 4)} << 32; }

bool Fail(std::string* error, const std::string& message) {
  if (error != nullptr) *error = message;
  return false;
}

// Shard buffers on 64-byte boundaries, as the coder wants them, kept from
// group to group: fresh memory for every group costs more than the coding.
// Buffers of a group's size lie in huge pages where the system grants them,
// which spares most of the page faults of first use.
class Shards {
 public:
  // Makes room for `count` shards of `bytes`; keeps the buffer when it is
  // large enough already.
  // The bytes are not cleared: every reader fills what it uses.
  void Reserve(u64 count, u64 bytes) {
    if (count * bytes > storage_.size) storage_.obtain(count * bytes);
    u8* base = static_cast<u8*>(storage_.data);
    ptrs_.resize(count);
    for (u64 i = 0; i < count; ++i) ptrs_[i] = base + i * bytes;
  }
  u8* base() { return ptrs_[0]; }
  u8* operator[](u64 i) { return ptrs_[i]; }
  void* const* ptrs() { return reinterpret_cast<void* const*>(ptrs_.data()); }

 private:
  kavpages::Block storage_;
  std::vector<u8*> ptrs_;
};

u64 TableBytes(const Layout& l) { return 4 * (l.shards + l.parity); }
u64 ParityAt(const Layout& l) { return l.protected_size + kDescriptorSize + TableBytes(l); }

void MakeDescriptor(const Layout& l, u8 d[kDescriptorSize]) {
  std::memset(d, 0, kDescriptorSize);
  std::memcpy(d, kMagic, 8);
  PutU64(d + 8, l.protected_size);
  PutU32(d + 16, l.shard_size);
  d[20] = static_cast<u8>(l.percent);
  PutU64(d + 24, RecordSize(l));
  PutU32(d + 32, l.table_crc);
  PutU32(d + 60, Crc32c(d, 60));
}

bool ParseDescriptor(const u8* d, Layout* layout) {
  if (std::memcmp(d, kMagic, 8) != 0 || Crc32c(d, 60) != GetU32(d + 60)) return false;
  const u64 size = GetU64(d + 8);
  const int percent = d[20];
  Layout l;
  if (size > kMaxProtected || !MakeLayout(size, percent, &l) || l.shard_size != GetU32(d + 16) ||
      RecordSize(l) != GetU64(d + 24)) {
    return false;
  }
  l.table_crc = GetU32(d + 32);
  *layout = std::move(l);
  return true;
}

// How many of the magic's 8 bytes differ at `d`.
int MagicDamage(const u8* d) {
  int differing = 0;
  for (std::size_t i = 0; i < sizeof kMagic; ++i) differing += d[i] != static_cast<u8>(kMagic[i]);
  return differing;
}

// Reads and parses the descriptor at `at`; false when the source does not
// hold one there.
bool DescriptorAt(ArchiveSource& source, u64 at, Layout* layout) {
  u8 d[kDescriptorSize];
  return at <= source.Size() && kDescriptorSize <= source.Size() - at && source.ReadAt(at, d, kDescriptorSize) &&
         ParseDescriptor(d, layout);
}

// True when the first descriptor of a record that ends at `end` sits at
// `at`: it must parse and put the protected bytes' end at `at`.
bool FirstCopyAt(ArchiveSource& source, u64 at, u64 end, Layout* layout) {
  Layout l;
  if (at > end || end - at < kDescriptorSize || !DescriptorAt(source, at, &l) || l.protected_size != at ||
      at + RecordSize(l) != end) {
    return false;
  }
  *layout = std::move(l);
  return true;
}

// Reads what the source holds of [at, at + n) into `buffer` and zeros the
// rest of its `room` bytes; returns the bytes read, or kAllOnes on a failed
// read.
u64 ReadPadded(ArchiveSource& source, u64 at, u8* buffer, u64 room, u64 n) {
  const u64 size = source.Size();
  const u64 have = at >= size ? 0 : std::min(n, size - at);
  if (have > 0 && !source.ReadAt(at, buffer, have)) return kAllOnes;
  std::memset(buffer + have, 0, room - have);
  return have;
}

// The checksum table as read: the first copy that passes its CRC, or, when
// neither does, both copies. The copies hold the same entries, so when both
// are damaged they differ only where each is: an entry is taken from the
// copy that agrees with the shard it describes. A shard that neither copy's
// entry describes is damaged; when the copies also differ there, its entry
// is unknown and the shard counts as lost (an erasure) all the same.
class Table {
 public:
  // Reads both copies; false when neither passes its CRC and they cannot
  // both be read. The other copy is checked too, so that damage to either is
  // reported (and a repair writes both anew) before the next damage to the
  // sound one makes the record useless.
  bool Read(ArchiveSource& source, const Layout& l, Report* report) {
    const u64 n = TableBytes(l);
    std::vector<u8> copies[2];
    bool whole[2], sound[2];
    int c = 0;
    for (u64 at : {l.protected_size + kDescriptorSize, ParityAt(l) + l.parity * l.shard_size}) {
      copies[c].assign(n, 0);
      whole[c] = at <= source.Size() && n <= source.Size() - at && source.ReadAt(at, copies[c].data(), n);
      sound[c] = whole[c] && Crc32c(copies[c].data(), n) == l.table_crc;
      ++c;
    }
    report->table_damaged = sound[0] && sound[1] ? 0 : 1;
    if (sound[0] || sound[1]) {
      entries_ = std::move(copies[sound[0] ? 0 : 1]);
      return true;
    }
    if (!whole[0] || !whole[1]) return false;
    entries_ = std::move(copies[0]);
    other_ = std::move(copies[1]);
    return true;
  }

  // True when `crc` is entry i of a copy in use; entry i is then `crc`, so
  // that the table a repair keeps holds only entries that were confirmed.
  bool Agrees(u64 i, u32 crc) {
    if (crc == GetU32(&entries_[4 * i])) return true;
    if (other_.empty() || crc != GetU32(&other_[4 * i])) return false;
    PutU32(&entries_[4 * i], crc);
    return true;
  }

  // Both copies are in use and differ at entry i: neither is known to be
  // right, so nothing checks a shard recomputed for it.
  bool Unknown(u64 i) const {
    return !other_.empty() && std::memcmp(&entries_[4 * i], &other_[4 * i], 4) != 0;
  }

  // Sets entry i to the checksum of a shard recomputed for it.
  void Set(u64 i, u32 crc) { PutU32(&entries_[4 * i], crc); }

  std::vector<u8>& entries() { return entries_; }

 private:
  std::vector<u8> entries_;
  std::vector<u8> other_;  // the second copy, when neither passed its CRC
};

// One group: its data shards, its parity shards and its protected bytes.
struct Group {
  u64 first = 0, k = 0;         // data shards
  u64 first_parity = 0, p = 0;  // parity shards
  u64 at = 0, length = 0;       // protected bytes
};

Group GroupOf(const Layout& l, size_t g) {
  Group group;
  group.first = l.shard_bounds[g];
  group.k = l.shard_bounds[g + 1] - group.first;
  group.first_parity = l.parity_bounds[g];
  group.p = l.parity_bounds[g + 1] - group.first_parity;
  group.at = group.first * l.shard_size;
  group.length = std::min(l.protected_size, (group.first + group.k) * l.shard_size) - group.at;
  return group;
}

// Puts the CRC-32C of each of `count` shards into `crcs`, on all cores when
// there are megabytes of them.
void ShardCrcs(Shards& shards, u64 count, u64 z, u32* crcs) {
  const int threads = UsableCores();
  const u64 parts = std::clamp<u64>(count * z >> 20, 1, std::min<u64>(count, 4 * static_cast<u64>(threads)));
  ParallelFor(parts, threads, [&](u64 part) {
    for (u64 i = count * part / parts; i < count * (part + 1) / parts; ++i) crcs[i] = Crc32c(shards[i], z);
    return true;
  });
}

// Null for every shard that fails its table entry (entries from `first`
// on); returns how many did.
u64 MarkBad(Shards& shards, u64 count, u64 z, Table& table, u64 first, std::vector<const void*>* ptrs) {
  std::vector<u32> crcs(count);
  ShardCrcs(shards, count, z, crcs.data());
  u64 bad = 0;
  ptrs->resize(count);
  for (u64 i = 0; i < count; ++i) {
    const bool fails = !table.Agrees(first + i, crcs[i]);
    (*ptrs)[i] = fails ? nullptr : shards[i];
    bad += fails;
  }
  return bad;
}

// Recomputes the null data shards of a group into `data`, each checked
// against its table entry; one whose entry is unknown is taken as the coder
// gives it, made from shards that all passed their checks.
bool RepairGroup(const Group& g, u64 z, Table& table, Shards& data, const std::vector<const void*>& data_ptrs,
                 const std::vector<const void*>& parity_ptrs, Shards& work, std::string* error) {
  const u64 work_count = rs::DecodeWorkCount(g.k, g.p);
  work.Reserve(work_count, z);
  if (rs::Decode(z, g.k, g.p, work_count, data_ptrs.data(), parity_ptrs.data(), work.ptrs(), UsableCores()) !=
      rs::kSuccess) {
    return Fail(error, "the repair failed");
  }
  for (u64 i = 0; i < g.k; ++i) {
    if (data_ptrs[i] != nullptr) continue;
    const u32 crc = Crc32c(work[i], z);
    if (table.Unknown(g.first + i)) {
      table.Set(g.first + i, crc);
    } else if (!table.Agrees(g.first + i, crc)) {
      return Fail(error, "the repair failed its check");
    }
    std::memcpy(data[i], work[i], z);
  }
  return true;
}

// What a repair keeps of the damaged archive's record for the new one.
struct Kept {
  std::vector<u8> table;     // the checksum table, every entry confirmed by its shard
  std::vector<u8> remake;    // per group: 1 when its parity must be made again
};

// One group's shards as read, zero-padded past the source's end.
struct GroupRead {
  Shards data, parity;
  u64 got = 0;  // protected bytes the source held; kAllOnes after a failed read
};

void ReadGroup(ArchiveSource& source, const Layout& l, size_t index, GroupRead* r) {
  const Group g = GroupOf(l, index);
  const u64 z = l.shard_size;
  r->data.Reserve(g.k, z);
  r->parity.Reserve(g.p, z);
  r->got = ReadPadded(source, g.at, r->data.base(), g.k * z, g.length);
  const u64 parity_at = ParityAt(l) + g.first_parity * z;
  if (r->got != kAllOnes && ReadPadded(source, parity_at, r->parity.base(), g.p * z, g.p * z) == kAllOnes) {
    r->got = kAllOnes;
  }
}

// Runs `task` on another thread, or on this one when no thread can start
// (the future is then empty).
std::future<void> Launch(const std::function<void()>& task) {
  try {
    return std::async(std::launch::async, task);
  } catch (const std::system_error&) {
    task();
    return {};
  }
}

void Finish(std::future<void>& task) {
  if (task.valid()) task.get();
}

// Checks (and with a sink, repairs and writes) every group. With `kept`,
// also returns the table and the groups whose parity is damaged. Reading,
// checking and repairing, and writing overlap: while a group is checked and
// repaired, the next one is read and the one before is written, each stage
// on its own thread, so that the source and the sink are each used by one
// thread at a time.
bool Process(ArchiveSource& source, const Layout& layout, ArchiveSink* sink, Report* report, Kept* kept,
             std::string* error) {
  *report = Report{};
  if (!rs::Init()) return Fail(error, kNoCoder);
  Table table;
  if (!table.Read(source, layout, report)) {
    return Fail(error, "the recovery record is damaged (both copies of its table)");
  }
  const Descriptors descriptors = CheckDescriptors(source, layout);
  report->descriptor_damaged = descriptors.first && descriptors.last ? 0 : 1;
  const u64 z = layout.shard_size;
  const size_t groups = layout.shard_bounds.size() - 1;
  // A group's buffers are read into again once it is written.
  const size_t slots = sink != nullptr ? 3 : 2;
  GroupRead reads[3];
  Shards work;
  std::vector<const void*> data_ptrs, parity_ptrs;
  std::vector<u8> remake;
  bool wrote = true;
  std::future<void> reading, writing;
  // Nothing to overlap the first read with: it runs here.
  ReadGroup(source, layout, 0, &reads[0]);
  for (size_t index = 0; index < groups; ++index) {
    Finish(reading);
    if (index + 1 < groups) {
      reading = Launch([&, index] { ReadGroup(source, layout, index + 1, &reads[(index + 1) % slots]); });
    }
    GroupRead& r = reads[index % slots];
    const Group g = GroupOf(layout, index);
    if (r.got == kAllOnes) return Fail(error, kCannotRead);
    u64 bad_data = MarkBad(r.data, g.k, z, table, g.first, &data_ptrs);
    // Shards the file does not reach are missing, whatever their checksum.
    for (u64 i = r.got / z; i < g.k; ++i) {
      if (data_ptrs[i] != nullptr && r.got < std::min(g.length, (i + 1) * z)) {
        data_ptrs[i] = nullptr;
        ++bad_data;
      }
    }
    const u64 bad_parity =
        MarkBad(r.parity, g.p, z, table, layout.shards + g.first_parity, &parity_ptrs);
    report->damaged_shards += bad_data;
    report->damaged_parity += bad_parity;
    remake.push_back(bad_parity > 0);
    if (g.p - bad_parity < bad_data) {
      report->repairable = 0;
      if (sink == nullptr) continue;
      return Fail(error, "too much of the archive is damaged to repair");
    }
    if (sink == nullptr) continue;
    if (bad_data > 0 && !RepairGroup(g, z, table, r.data, data_ptrs, parity_ptrs, work, error)) {
      return false;
    }
    Finish(writing);
    if (!wrote) return Fail(error, kCannotWriteRepaired);
    writing = Launch([&r, g, sink, &wrote] { wrote = sink->Write(r.data.base(), g.length); });
  }
  Finish(writing);
  if (!wrote) return Fail(error, kCannotWriteRepaired);
  if (kept != nullptr) {
    kept->table = std::move(table.entries());
    kept->remake = std::move(remake);
  }
  return true;
}

// Reads a group back, enters its checksums and writes its parity.
bool AppendGroup(ArchiveSink& sink, const Layout& l, const Group& g, std::vector<u8>& table, Shards& data,
                 Shards& work, std::string* error) {
  const u64 z = l.shard_size;
  data.Reserve(g.k, z);
  if (!sink.ReadBack(g.at, data.base(), g.length)) return Fail(error, "cannot read the archive back");
  std::memset(data.base() + g.length, 0, g.k * z - g.length);
  std::vector<u32> crcs(g.k);
  ShardCrcs(data, g.k, z, crcs.data());
  std::vector<const void*> ptrs(g.k);
  for (u64 i = 0; i < g.k; ++i) {
    PutU32(table.data() + 4 * (g.first + i), crcs[i]);
    ptrs[i] = data[i];
  }
  const u64 work_count = rs::EncodeWorkCount(g.k, g.p);
  work.Reserve(work_count, z);
  if (rs::Encode(z, g.k, g.p, work_count, ptrs.data(), work.ptrs(), UsableCores()) != rs::kSuccess) {
    return Fail(error, "the recovery record could not be made");
  }
  crcs.resize(g.p);
  ShardCrcs(work, g.p, z, crcs.data());
  for (u64 j = 0; j < g.p; ++j) PutU32(table.data() + 4 * (l.shards + g.first_parity + j), crcs[j]);
  // The work buffers are contiguous: the parity leaves in one write.
  if (!sink.Write(work.base(), g.p * z)) return Fail(error, kCannotWriteRecord);
  return true;
}

// Copies a group's parity, intact in the damaged archive's record, into the
// new record.
bool CopyGroupParity(ArchiveSource& source, const Layout& l, const Group& g, ArchiveSink& sink, Shards& buffer,
                     std::string* error) {
  const u64 z = l.shard_size;
  buffer.Reserve(g.p, z);
  if (ReadPadded(source, ParityAt(l) + g.first_parity * z, buffer.base(), g.p * z, g.p * z) == kAllOnes) {
    return Fail(error, kCannotRead);
  }
  if (!sink.Write(buffer.base(), g.p * z)) return Fail(error, kCannotWriteRecord);
  return true;
}

// Appends the record of `l` (its percent, for everything the sink holds).
// Without `kept` every group's parity is made from the archive read back;
// with it (a repair, the sink holding the restored archive), the damaged
// archive's record is the new record except where its parity was damaged:
// the protected bytes are the same bytes again, so their checksums and
// parity are too, and only the groups marked to remake are coded.
bool WriteRecord(ArchiveSink& sink, Layout l, ArchiveSource* source, const Kept* kept, std::string* error) {
  std::vector<u8> table = kept != nullptr ? kept->table : std::vector<u8>(TableBytes(l), 0);
  const std::vector<u8> placeholder(kDescriptorSize + table.size(), 0);
  if (!sink.Write(placeholder.data(), placeholder.size())) return Fail(error, kCannotWriteRecord);
  Shards data, work;
  for (size_t index = 0; index + 1 < l.shard_bounds.size(); ++index) {
    const Group g = GroupOf(l, index);
    const bool ok = kept != nullptr && !kept->remake[index]
                        ? CopyGroupParity(*source, l, g, sink, data, error)
                        : AppendGroup(sink, l, g, table, data, work, error);
    if (!ok) return false;
  }
  l.table_crc = Crc32c(table.data(), table.size());
  u8 descriptor[kDescriptorSize];
  MakeDescriptor(l, descriptor);
  if (!sink.Write(table.data(), table.size()) || !sink.Write(descriptor, kDescriptorSize) ||
      !sink.WriteAt(l.protected_size, descriptor, kDescriptorSize) ||
      !sink.WriteAt(l.protected_size + kDescriptorSize, table.data(), table.size())) {
    return Fail(error, kCannotWriteRecord);
  }
  return true;
}

// The file was cut inside a record's first descriptor: from some point in
// its last 64 bytes it holds the descriptor's magic ("MKAVRR" at least) and,
// where that much is left, the protected size, which is where it sits
// (`*place`).
bool CutInFirstDescriptor(ArchiveSource& source, u64* place) {
  const u64 size = source.Size();
  const u64 tail = std::min(size, kDescriptorSize - 1);
  u8 bytes[kDescriptorSize];
  if (tail == 0 || !source.ReadAt(size - tail, bytes, tail)) return false;
  for (u64 i = 0; i + 6 <= tail; ++i) {
    const u64 at = size - tail + i;
    const u64 left = tail - i;
    if (std::memcmp(bytes + i, kMagic, std::min<u64>(left, sizeof kMagic)) != 0) continue;
    if (at > 0 && (left < 16 || GetU64(bytes + i + 8) == at)) {
      *place = at;
      return true;
    }
  }
  return false;
}

// Where the record that the file's last descriptor ends begins, by what
// that descriptor says, though it fails its check: its protected size or
// its record size, whichever leads to the magic of a first descriptor (one
// changed byte in either field leaves the other); kAllOnes when neither does.
u64 DescribedStart(ArchiveSource& source) {
  const u64 size = source.Size();
  u8 d[kDescriptorSize];
  if (size < kDescriptorSize || !source.ReadAt(size - kDescriptorSize, d, kDescriptorSize)) return kAllOnes;
  const u64 record = GetU64(d + 24);
  for (const u64 at : {GetU64(d + 8), record <= size ? size - record : kAllOnes}) {
    u8 first[sizeof kMagic];
    if (at < size - kDescriptorSize && source.ReadAt(at, first, sizeof first) && MagicDamage(first) <= 1) {
      return at;
    }
  }
  return kAllOnes;
}

// The layout of a record of shard size `z` and `percent` that ends exactly
// at `end`, when one does: the protected size is found by bisection, as the
// record's end grows with it.
bool EndingLayout(u64 end, u64 z, int percent, Layout* layout) {
  // The sizes MakeLayout gives shards of z bytes.
  u64 low = z == kSmallestShard ? 1 : z * 64;
  u64 high = std::min(end, z == kLargestShard ? kMaxProtected : z * 128 - 1);
  while (low <= high) {
    const u64 size = low + (high - low) / 2;
    Layout l;
    if (!MakeLayout(size, percent, &l)) return false;
    const u64 record_end = size + RecordSize(l);
    if (record_end == end) {
      *layout = std::move(l);
      return true;
    }
    if (record_end < end) {
      low = size + 1;
    } else {
      high = size - 1;
    }
  }
  return false;
}

// The two copies of the checksum table of `l` are where a record of `l`
// keeps them, vouch for the archive's first or last shard, and are equal:
// a record whose descriptors are lost. The shards are asked first, as they
// cost least.
bool TablesInPlace(ArchiveSource& source, const Layout& l) {
  const u64 n = 4 * (l.shards + l.parity);
  const u64 first = l.protected_size + kDescriptorSize;
  const u64 second = source.Size() - kDescriptorSize - n;
  const auto vouches = [&](u64 shard) {
    std::vector<u8> bytes(l.shard_size, 0);
    u8 entry[4];
    const u64 at = shard * l.shard_size;
    return ReadPadded(source, at, bytes.data(), l.shard_size, std::min<u64>(l.shard_size, l.protected_size - at)) !=
               kAllOnes &&
           source.ReadAt(first + 4 * shard, entry, 4) && GetU32(entry) == Crc32c(bytes.data(), l.shard_size);
  };
  if (!vouches(0) && !vouches(l.shards - 1)) return false;
  std::vector<u8> a, b;
  for (u64 done = 0; done < n;) {
    const u64 chunk = std::min<u64>(n - done, kScanWindow);
    a.resize(chunk);
    b.resize(chunk);
    if (!source.ReadAt(first + done, a.data(), chunk) || !source.ReadAt(second + done, b.data(), chunk) ||
        a != b) {
      return false;
    }
    done += chunk;
  }
  return true;
}

}  // namespace

bool MakeLayout(u64 size, int percent, Layout* layout) {
  if (size == 0 || percent < 1 || percent > 100) return false;
  Layout l;
  l.protected_size = size;
  l.percent = percent;
  l.shard_size = size > 262143 ? 4096
                 : size > 131071 ? 2048
                 : size > 65535  ? 1024
                 : size > 32767  ? 512
                 : size > 16383  ? 256
                 : size > 8191   ? 128
                                 : 64;
  l.shards = (size + l.shard_size - 1) / l.shard_size;
  const u64 groups = (l.shards + kMaxGroupShards - 1) / kMaxGroupShards;
  l.shard_bounds.push_back(0);
  l.parity_bounds.push_back(0);
  for (u64 i = 1; i <= groups; ++i) {
    // S x i cannot overflow: S is below 2^52 for any u64 size.
    const u64 end = l.shards * i / groups;
    const u64 n = end - l.shard_bounds.back();
    const u64 parity = std::clamp<u64>((static_cast<u64>(percent) * n + 99) / 100, 1, n);
    l.shard_bounds.push_back(end);
    l.parity_bounds.push_back(l.parity_bounds.back() + parity);
  }
  l.parity = l.parity_bounds.back();
  *layout = std::move(l);
  return true;
}

u64 RecordSize(const Layout& layout) {
  return 8 * (layout.shards + layout.parity) + layout.parity * layout.shard_size + 2 * kDescriptorSize;
}

bool RecordDamaged(const Report& report) {
  return report.damaged_parity > 0 || report.table_damaged != 0 || report.descriptor_damaged != 0;
}

bool NothingToRepair(const Layout& layout, const Report& report, u64 file_size) {
  return report.damaged_shards == 0 && !RecordDamaged(report) &&
         file_size == layout.protected_size + RecordSize(layout);
}

bool ReadEnd(ArchiveSource& source, u64 end, Layout* layout) {
  u8 d[kDescriptorSize];
  if (end < kDescriptorSize || end > source.Size() || !source.ReadAt(end - kDescriptorSize, d, kDescriptorSize)) {
    return false;
  }
  Layout l;
  if (ParseDescriptor(d, &l) && l.protected_size + RecordSize(l) == end) {
    *layout = std::move(l);
    return true;
  }
  if (MagicDamage(d) > 1) return false;
  // The last descriptor is damaged. One changed byte leaves it either the
  // protected size, which is where the first descriptor lies, or the record
  // size, which is how far before the end the first descriptor lies.
  const u64 record = GetU64(d + 24);
  return FirstCopyAt(source, GetU64(d + 8), end, layout) ||
         (record <= end && FirstCopyAt(source, end - record, end, layout));
}

bool Find(ArchiveSource& source, Layout* layout) {
  const u64 size = source.Size();
  if (ReadEnd(source, size, layout)) return true;
  std::vector<u8> window(std::min(size, kScanWindow + kDescriptorSize - 1));
  u64 end = size;
  while (end > 0) {
    // Each window reaches 63 bytes past its end, so that a descriptor that
    // crosses the boundary is seen whole.
    const u64 start = end > kScanWindow ? end - kScanWindow : 0;
    const u64 stop = std::min(size, end + kDescriptorSize - 1);
    if (stop - start >= kDescriptorSize) {
      if (!source.ReadAt(start, window.data(), stop - start)) return false;
      for (u64 pos = stop - kDescriptorSize + 1; pos-- > start;) {
        const u8* d = window.data() + (pos - start);
        if (d[0] != 'M' || std::memcmp(d, kMagic, 8) != 0) continue;
        Layout l;
        if (!ParseDescriptor(d, &l)) continue;
        const bool first_copy = pos == l.protected_size;
        const bool second_copy = pos + kDescriptorSize == l.protected_size + RecordSize(l);
        if (first_copy || second_copy) {
          *layout = std::move(l);
          return true;
        }
      }
    }
    end = start;
  }
  return false;
}

Descriptors CheckDescriptors(ArchiveSource& source, const Layout& layout) {
  const auto describes = [&](u64 at) {
    Layout copy;
    return DescriptorAt(source, at, &copy) && copy.protected_size == layout.protected_size &&
           copy.percent == layout.percent && copy.table_crc == layout.table_crc;
  };
  Descriptors sound;
  sound.first = describes(layout.protected_size);
  sound.last = describes(layout.protected_size + RecordSize(layout) - kDescriptorSize);
  return sound;
}

bool EndsWithRecord(ArchiveSource& source) {
  const u64 size = source.Size();
  u8 d[sizeof kMagic];
  return size >= kDescriptorSize && source.ReadAt(size - kDescriptorSize, d, sizeof d) && MagicDamage(d) <= 1;
}

const char* RecordRemains(ArchiveSource& source, u64* place) {
  u64 at = kAllOnes;
  if (place == nullptr) place = &at;
  *place = kAllOnes;
  if (EndsWithRecord(source)) {
    *place = DescribedStart(source);
    return kRecordUnusable;
  }
  if (CutInFirstDescriptor(source, place)) return "its recovery record is cut off";
  for (u64 z = kSmallestShard; z <= kLargestShard; z *= 2) {
    for (int percent = 1; percent <= 100; ++percent) {
      Layout l;
      if (EndingLayout(source.Size(), z, percent, &l) && TablesInPlace(source, l)) {
        *place = l.protected_size;
        return "both descriptors of its recovery record are lost";
      }
    }
  }
  return nullptr;
}

bool Append(ArchiveSink& sink, int percent, std::string* error) {
  Layout l;
  if (!MakeLayout(sink.Tell(), percent, &l)) return Fail(error, "nothing to protect");
  if (!rs::Init()) return Fail(error, kNoCoder);
  return WriteRecord(sink, std::move(l), nullptr, nullptr, error);
}

bool Check(ArchiveSource& source, const Layout& layout, Report* report, std::string* error) {
  return Process(source, layout, nullptr, report, nullptr, error);
}

bool Repair(ArchiveSource& source, const Layout& layout, ArchiveSink& target, Report* report,
            std::string* error) {
  Kept kept;
  return Process(source, layout, &target, report, &kept, error) && WriteRecord(target, layout, &source, &kept, error);
}

}  // namespace mkav::recovery
