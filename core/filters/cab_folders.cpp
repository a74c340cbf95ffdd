/*
 * Turns the MSZIP folders of one cabinet into streams whose records can rebuild their deflate
 * bytes. CabAt reads the header, then the file table, then walks the folder entries; for each
 * MSZIP folder ReadFolder steps from block to block and AddBlock inflates each one behind the
 * content gathered so far, so blocks have to be taken in order. The stream's record, pieces,
 * stored bytes and content grow together, one block at a time. A folder is kept only after its
 * record has been run and compared with the stored bytes.
 */
#include "core/filters/cab_folders.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/filters/deflate_rebuild.h"
#include "core/common/le_bytes.h"
#include "core/filters/rebuild_record.h"
#include "core/filters/reflate/preflate.h"
#include "core/filters/stream_rebuild.h"

namespace mkav {

namespace {

// Serves as the dictionary length, the largest output of one block, and the position in the
// inflated buffer where a block's own bytes begin.
constexpr u64 kWindow = 32768;
constexpr u64 kHeaderBytes = 36;
constexpr u32 kReservePresent = 4;
// A longer table is left unread: its folders can still become streams, but without members.
constexpr u64 kMaxFiles = 16384;
constexpr u64 kFileEntryBytes = 16;
constexpr u64 kMaxNameBytes = 4095;
constexpr u16 kMszip = 1;
// An empty final stored block: ends a block whose data stops at a sync flush.
constexpr u8 kEmptyFinalBlock[5] = {0x01, 0x00, 0x00, 0xFF, 0xFF};

bool CancelSet(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

// The header fields a cabinet is walked with.
struct CabHeader {
  u64 size = 0;           // cbCabinet
  u64 files_offset = 0;   // coffFiles
  u64 folders = 0;        // cFolders
  u64 files = 0;          // cFiles
  u64 folder_offset = 0;  // first folder entry
  u64 folder_entry = 8;   // bytes per folder entry
  u64 data_reserve = 0;   // reserved bytes per data block header
};

// On success the folder table is known to lie inside the cabinet and before the file table, so
// CabAt reads entries without further bounds tests. On failure *h may be partly filled.
bool ReadHeader(const u8* cab, u64 available, CabHeader* h) {
  if (available < kHeaderBytes || std::memcmp(cab, "MSCF", 4) != 0 || Le32(cab + 4) != 0 ||
      Le32(cab + 12) != 0 || Le32(cab + 20) != 0 || cab[24] != 3 || cab[25] != 1) {
    return false;
  }
  h->size = Le32(cab + 8);
  h->files_offset = Le32(cab + 16);
  h->folders = Le16(cab + 26);
  h->files = Le16(cab + 28);
  const u32 flags = Le16(cab + 30);
  if (h->size < kHeaderBytes || h->size > available || h->files_offset > h->size ||
      h->folders == 0 || (flags & ~kReservePresent) != 0) {
    return false;
  }
  h->folder_offset = kHeaderBytes;
  if ((flags & kReservePresent) != 0) {
    // The size is already known to be at least 36, so this cannot wrap. With a header reserve of
    // 20 and cab[38] equal to 4, the folder table starts at 60 and its entries take 12 bytes.
    if (h->size - kHeaderBytes < 4) return false;
    const u64 header_reserve = Le16(cab + 36);
    if (header_reserve > h->size - 40) return false;
    h->folder_offset = 40 + header_reserve;
    h->folder_entry = 8 + u64{cab[38]};
    h->data_reserve = cab[39];
  }
  return (h->size - h->folder_offset) / h->folder_entry >= h->folders &&
         h->folder_offset + h->folders * h->folder_entry <= h->files_offset;
}

// The file table: the members of every folder, whether the table was read
// whole, and where it ends.
struct FileList {
  std::vector<std::vector<ContentMember>> members;
  bool complete = false;
  u64 end = 0;
};

// A bad entry is no error: reading stops there with complete still false, and end stays just past
// the last good entry.
FileList ReadFiles(const u8* cab, const CabHeader& h) {
  FileList list;
  list.members.resize(h.folders);
  list.end = h.files_offset;
  if (h.files == 0) {
    list.complete = true;
    return list;
  }
  if (h.files > kMaxFiles) return list;
  u64 valid = 0;
  u64 e = h.files_offset;
  while (e <= h.size && h.size - e > kFileEntryBytes) {
    const u8* entry = cab + e;
    // One byte beyond the longest name leaves room for its NUL. The loop's strict comparison
    // ensures there is at least one byte to search.
    const u64 name_room = std::min(h.size - e - kFileEntryBytes, kMaxNameBytes + 1);
    const u8* name = entry + kFileEntryBytes;
    const u8* nul = static_cast<const u8*>(std::memchr(name, 0, name_room));
    const u64 folder = Le16(entry + 8);
    if (nul == nullptr || folder >= h.folders) break;
    // Empty files give no member but still count towards h.files below.
    if (const u64 size = Le32(entry); size > 0) {
      list.members[folder].push_back(
          {Le32(entry + 4), size, std::string(reinterpret_cast<const char*>(name),
                                              static_cast<std::size_t>(nul - name))});
    }
    e = static_cast<u64>(nul - cab) + 1;
    list.end = e;
    if (++valid == h.files) {
      list.complete = true;
      break;
    }
  }
  return list;
}

// The members in content order, or none when they overlap or leave the
// content.
std::vector<ContentMember> CheckedMembers(std::vector<ContentMember> members, u64 content_size) {
  std::stable_sort(members.begin(), members.end(),
                   [](const ContentMember& a, const ContentMember& b) { return a.offset < b.offset; });
  u64 end = 0;
  for (const ContentMember& m : members) {
    // Gaps are allowed, overlaps are not: in 100 bytes of content, offset 0 size 40 and offset 40
    // size 60 pass, while a second member at 30 discards the whole list.
    if (m.offset < end || m.offset > content_size || m.size > content_size - m.offset) return {};
    end = m.offset + m.size;
  }
  return members;
}

// One MSZIP block: inflated behind its dictionary block (with an empty final
// block appended when its data stop at a sync flush), its reconstruction
// data written to the record, its bytes added to the stream.
bool AddBlock(const u8* data, u64 data_size, u64 uncompressed, u64 file_pos,
              DeflateStream* stream) {
  // Has to run before this block's output is appended, as the dictionary is what precedes the
  // block.
  std::vector<u8> in = DictionaryBlock(stream->content, stream->content.size());
  in.insert(in.end(), data, data + data_size);
  std::vector<u8> inflated;
  u64 tail = 0;
  if (!InflateMszip(in, uncompressed, &inflated)) {
    in.insert(in.end(), std::begin(kEmptyFinalBlock), std::end(kEmptyFinalBlock));
    if (!InflateMszip(in, uncompressed, &inflated)) return false;
    // Tells the record that `in` ends with five bytes the cabinet does not hold; data_size leaves
    // them out.
    tail = 1;
  }
  std::vector<u8> preflate;
  if (!PreflateSplit(in.data(), in.size(), inflated, &preflate)) return false;
  // Nothing is added to the stream until every step that can fail is past.
  Put(stream->record, uncompressed);
  Put(stream->record, data_size);
  Put(stream->record, tail);
  Blob(stream->record, preflate.data(), preflate.size());
  stream->pieces.push_back({file_pos, data_size});
  stream->stored.insert(stream->stored.end(), data, data + data_size);
  // Drops the dictionary's output: a block of 100 bytes inflates to 32868, of which the last 100
  // are kept.
  stream->content.insert(stream->content.end(), inflated.begin() + kWindow, inflated.end());
  return true;
}

// Walks one MSZIP folder's blocks from `start` into *stream; *end receives
// where its last block's data end. False for a damaged block, a failed
// inflate or reconstruction, and cancellation.
bool ReadFolder(const u8* cab, u64 pos, const CabHeader& h, u64 start, u64 blocks,
                const std::atomic<bool>* cancel, DeflateStream* stream, u64* end) {
  stream->record = {kRecordCabinet, kRecordVersion};
  Put(stream->record, blocks);
  u64 f = start;
  for (u64 b = 0; b < blocks; ++b) {
    // f never exceeds h.size, by CabAt's check of start and the check of stored below, so the
    // subtraction cannot wrap.
    if (CancelSet(cancel) || h.size - f < 8 + h.data_reserve) return false;
    const u64 d = f + 8 + h.data_reserve;
    const u64 stored = Le16(cab + f + 4);
    const u64 uncompressed = Le16(cab + f + 6);
    // stored counts the two signature bytes, so it must exceed 2; testing it first also makes
    // cab[d] and cab[d + 1] readable.
    if (stored <= 2 || stored > h.size - d || uncompressed == 0 || uncompressed > kWindow ||
        stream->content.size() + uncompressed > kMaxRecordBytes || cab[d] != 'C' ||
        cab[d + 1] != 'K') {
      return false;
    }
    if (b == 0) stream->offset = pos + d + 2;
    if (!AddBlock(cab + d + 2, stored - 2, uncompressed, pos + d + 2, stream)) return false;
    // With f = 100, no reserve and stored = 50, d is 108, the deflate bytes fill 110 to 157 and
    // the next block starts at 158.
    f = d + stored;
  }
  *end = f;
  return true;
}

}  // namespace

bool InflateMszip(const std::vector<u8>& in, u64 n, std::vector<u8>* out) {
  const u64 expected = kWindow + n;
  u64 consumed = 0;
  const bool ended = Inflate(in.data(), in.size(), false, expected, out, &consumed, expected,
                             nullptr);
  // Judged before the resize, which would hide a short output.
  const bool ok = ended && out->size() == expected && consumed == in.size();
  out->resize(expected);
  return ok;
}

bool CabAt(const u8* buffer, u64 length, u64 pos, u64 min_content,
           std::vector<DeflateStream>* out, const std::atomic<bool>* cancel) {
  CabHeader h;
  if (pos > length || !ReadHeader(buffer + pos, length - pos, &h)) return false;
  const u8* cab = buffer + pos;
  FileList files = ReadFiles(cab, h);
  std::vector<DeflateStream> found;
  // Rises to the end of each folder read, so MSZIP folders must lie in table order without
  // overlap; skipped folders leave it unchanged.
  u64 lower = h.files_offset;
  for (u64 i = 0; i < h.folders; ++i) {
    const u8* entry = cab + h.folder_offset + i * h.folder_entry;
    const u64 start = Le32(entry);
    const u64 blocks = Le16(entry + 4);
    if (Le16(entry + 6) != kMszip || blocks == 0) continue;
    if (start < lower || start > h.size) return false;
    DeflateStream stream;
    stream.label = kCabFolderName;
    stream.rebuilt = true;
    if (!ReadFolder(cab, pos, h, start, blocks, cancel, &stream, &lower)) return false;
    // The sum of the deflate runs, not their span in the file, which also covers block headers.
    stream.length = stream.stored.size();
    // Members are dropped for a folder whose data begin before the file table ends.
    if (files.complete && start >= files.end) {
      stream.members = CheckedMembers(std::move(files.members[i]), stream.content.size());
    }
    std::vector<u8> made;
    // The cheap size tests come first and spare a rebuild whose result would be discarded.
    if (stream.content.size() >= min_content && stream.record.size() < stream.stored.size() &&
        RebuildStream(stream.content, stream.record.data(), stream.record.size(),
                      stream.stored.size(), &made, cancel) &&
        made == stream.stored) {
      found.push_back(std::move(stream));
    }
  }
  // Appended only now, so a later folder's failure cannot leave earlier ones in *out.
  out->insert(out->end(), std::make_move_iterator(found.begin()),
              std::make_move_iterator(found.end()));
  return true;
}

}  // namespace mkav
