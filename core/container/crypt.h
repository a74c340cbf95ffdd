// The encryption envelope of a password-protected archive: the whole native
// archive sealed in 1 MiB chunks with AES-256-GCM under a key derived from
// the password (PBKDF2-HMAC-SHA256), between a 37-byte header and a 46-byte
// copy of it at the end ("MKVA"). The archive format inside knows nothing of
// it: two adapters of the archive interfaces carry it.
//
// Writing an encrypted archive (the front ends):
//   FileArchiveSink file(path);                 // test file.is_open()
//   EncryptingSink sealed(file, password, kPasswordIterations);
//   if (!sealed.ok()) -> report "cannot write the archive" (or similar)
//   Compress(entries, reader, settings, sealed, &info, &error);
//   if (!sealed.Finish()) -> "cannot write the archive"
//   recovery::Append(file, percent, &error);    // outside the envelope
//   file.Commit();
//
// Reading one (list, test, extract):
//   FileArchiveSource file(path);               // hides a recovery record
//   if (IsEncryptedArchive(file)) {
//     DecryptingSource plain(file);
//     if (!plain.Open(password, &error)) -> print error; exit code 3 when
//        EnvelopeDamage(error), else 2. The texts kPasswordNeededError (ask
//        for a password, then Open again on a new DecryptingSource) and
//        kWrongPasswordError are password errors.
//     List/Decompress(plain, ...); on a failure, plain.error(), when not
//        empty, is the envelope's own reason and replaces the reader's text.
//   }
// ReadProtection tells, without a password, whether an archive is sealed.
//
// Key and check labels: the key is HMAC-SHA256(derived, kKeyLabel), the
// check value the first 8 bytes of HMAC-SHA256(derived, kCheckLabel); they
// are fixed for every archive, pinned by a test vector.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/container/archive_io.h"

namespace mkav {

// Shared error texts: compared by value by the front ends.
inline constexpr const char* kPasswordNeededError = "the archive is encrypted: it needs a password";
inline constexpr const char* kWrongPasswordError = "wrong password";
// Damage found by Open or by a read (EnvelopeDamage tells them apart from
// the other failures of Open).
inline constexpr const char* kChunkFailedError =
    "the archive is damaged or was altered (a chunk failed its check)";
inline constexpr const char* kOnlyChunkFailedError =
    "the archive is damaged or was altered: its only chunk failed its check, so nothing in it can "
    "be read";
inline constexpr const char* kCutShortError = "a damaged archive (cut short)";
// An envelope cut off where a chunk begins (or within the 20 bytes of its
// count and tag): the chunks before the cut are read (damage()).
inline constexpr const char* kLastChunkMissing =
    "the archive was cut short: its last chunk is missing";
inline constexpr const char* kHeaderDamagedError = "a damaged archive (its header)";
// Other bytes after an envelope's end (damage()); said of a plain archive
// followed by other bytes too.
inline constexpr char kFollowedByOtherBytes[] = "the archive is followed by other bytes";

inline constexpr u8 kEnvelopeVersion = 1;
inline constexpr u8 kCipherAes256Gcm = 1;
inline constexpr char kCopyMagic[] = "MKVA";
// The PBKDF2 iteration count the front ends write with.
inline constexpr u32 kPasswordIterations = 600000;
// Counts above this in an archive are refused as damage, before any key
// derivation (a damaged header must not cost hours of PBKDF2).
inline constexpr u32 kMaxPasswordIterations = 10000000;
inline constexpr u64 kEnvelopeHeaderSize = 37;
inline constexpr u64 kEnvelopeCopySize = 46;
// When no copy of the header ends the source, Open looks for the envelope's
// end before it; each place it tries costs the authentication of a whole
// last chunk, so it tries no more than this many (honest bytes after an
// envelope hold its header's bytes seldom, and a cut copy is tried first).
inline constexpr int kEndCandidates = 8;
inline constexpr char kKeyLabel[] = "Marvane KAV envelope key";        // 24 bytes
inline constexpr char kCheckLabel[] = "Marvane KAV password verify";   // 27 bytes
static_assert(sizeof(kKeyLabel) - 1 == 24 && sizeof(kCheckLabel) - 1 == 27);

class EnvelopeCipher;  // GCM context and check value; defined in crypt.cpp

// Fills `buffer` with n bytes from the system's random generator.
bool RandomBytes(u8* buffer, u64 n);

// Seals everything written to it into `inner` (not owned; must outlive the
// sink). Writing seals each 1 MiB chunk once, as it fills; `WriteAt` and
// `Truncate` work on plaintext offsets and reach into sealed chunks through
// `inner.ReadBack` (re-sealed with a fresh nonce). No lock: one writer thread.
class EncryptingSink : public ArchiveSink {
 public:
  // Draws a salt, derives the key (`iterations` rounds of PBKDF2; 0 refuses)
  // and writes the 37-byte header to `inner`. Check `ok()` at once: false
  // means nothing usable was written. `password` must not be empty.
  EncryptingSink(ArchiveSink& inner, const std::string& password, u32 iterations);
  ~EncryptingSink() override;
  EncryptingSink(const EncryptingSink&) = delete;
  EncryptingSink& operator=(const EncryptingSink&) = delete;

  // True while the sink is usable; false for good after a failure.
  bool ok() const { return ok_; }
  bool Write(const u8* data, u64 n) override;
  // Plaintext bytes accepted so far: the archive's length.
  u64 Tell() const override { return tell_; }
  // Overwrites plaintext bytes already written (offset + n <= Tell()).
  bool WriteAt(u64 offset, const u8* data, u64 n) override;
  // Cuts the plaintext to `size` <= Tell().
  bool Truncate(u64 size) override;
  // Seals the last chunk and appends the header copy; after it every write
  // fails. On false the caller reports "cannot write the archive".
  bool Finish();
  // Offset of stored chunk i in `inner`.
  u64 ChunkPos(u64 i) const;
  // The inner sink's: every failure to write is one of its writes.
  std::string Failure() const override { return inner_->Failure(); }

 private:
  bool Seal(u64 i, const u8* data, u64 n, bool final);
  bool Unseal(u64 j, std::vector<u8>* out);

  ArchiveSink* inner_;
  std::unique_ptr<EnvelopeCipher> cipher_;
  std::vector<u8> header_;
  std::vector<u8> plain_;
  u64 chunk_ = 0;
  u64 tell_ = 0;
  std::vector<u32> seal_counts_;
  std::vector<u8> sealed_;
  bool ok_ = false;
  bool finished_ = false;
};

// Presents the plaintext archive inside an envelope, authenticating chunk by
// chunk. `ReadAt` may be called from several threads (one mutex).
class DecryptingSource : public ArchiveSource {
 public:
  // Stores `source` (not owned); reads nothing.
  explicit DecryptingSource(ArchiveSource& source);
  ~DecryptingSource() override;
  DecryptingSource(const DecryptingSource&) = delete;
  DecryptingSource& operator=(const DecryptingSource&) = delete;

  // Call once before any read. Checks the header (the copy at the end when
  // its CRC holds, else the front; a copy that keeps either its CRC or its
  // frame, the length byte and "MKVA", is never read as chunk bytes), refuses
  // iteration counts above kMaxPasswordIterations, derives the key, checks
  // the password and the envelope's length, and authenticates one chunk.
  // When no copy ends the source and the last chunk that its end gives
  // fails, the envelope's end is looked for before it: the last place,
  // scanning backward, that holds the header's bytes (or, within the last
  // 37 bytes, their beginning: a copy cut short) and where a last chunk ends
  // that authenticates; at most kEndCandidates places are tried; first, the
  // last 46 bytes are taken for a copy damaged past knowing when the last
  // chunk ending before them authenticates. When no end opens, chunk 0
  // opening is enough: the last chunk's damage shows when a read reaches
  // it. An end that leaves fewer than 20 bytes after the last whole chunk
  // was cut where the next chunk began (damage() tells kLastChunkMissing):
  // the chunks before it are read. False with `*error`: "not an encrypted archive", "an
  // encrypted archive of a newer version (update Marvane KAV)",
  // kHeaderDamagedError, kPasswordNeededError, "cannot derive the key",
  // kWrongPasswordError, kCutShortError (also for a file that ends inside
  // its first chunk with no copy of the header after it: it lost its end),
  // "cannot read the archive", kChunkFailedError, or kOnlyChunkFailedError
  // for an envelope of one chunk, its end seen.
  bool Open(const std::string& password, std::string* error);
  // Plaintext size; 0 until `Open` succeeds.
  u64 Size() const override { return size_; }
  bool ReadAt(u64 offset, u8* buffer, u64 n) override;
  // The reason of the last failed chunk load ("cannot read the archive" or
  // kChunkFailedError); empty when none. A chunk that failed its check is
  // not authenticated again: every later read of it fails at once.
  std::string error() const;
  // After a successful Open: which copy of the header is damaged, missing
  // or cut short (the other one is in use), or that other bytes follow the
  // envelope; empty when none of these.
  const std::string& damage() const { return damage_; }
  // After a successful Open: the envelope ends before its source does.
  bool followed_by_other_bytes() const { return end_ < source_->Size(); }
  // After a successful Open: where the envelope ends in its source.
  u64 end() const { return end_; }

 private:
  struct Slot {
    u64 index = kAllOnes;
    std::vector<u8> data;
  };
  bool Load(u64 a, Slot& slot);
  // Takes the last stored chunk to end at `end`: sets the chunk count, the
  // last chunk's size and the buffer for one stored chunk. False when the
  // bytes from the header to `end` leave a last chunk of fewer than 20.
  bool Frame(u64 end);
  // Frames an envelope cut at `end` where Frame cannot: the whole chunks
  // before it, and after them an empty last chunk that no read reaches.
  void FrameCut(u64 end);
  // Scans backward for the envelope's end before the source's (other than
  // `tried`): where the header's bytes begin a copy and the last chunk that
  // ends there opens (into slot 0, framed). Its offset, or kAllOnes when
  // none of the first kEndCandidates places opens; `*seen` becomes true
  // when any place held the header's bytes.
  u64 FindCopy(u64 tried, bool* seen);
  // What is wrong at the envelope's end, its copy found at `at`.
  std::string CopyDamage(u64 at);

  ArchiveSource* source_;
  std::unique_ptr<EnvelopeCipher> cipher_;
  std::vector<u8> header_;
  u64 chunk_size_ = 0;
  u64 chunk_count_ = 0;
  u64 last_size_ = 0;
  u64 size_ = 0;
  Slot slots_[2];
  u64 victim_ = 0;
  std::vector<u8> sealed_;
  mutable std::mutex mutex_;
  std::string error_text_;
  std::string damage_;
  u64 end_ = 0;  // where the envelope ends in the source
  // Once opened: the chunks that failed their check.
  bool opened_ = false;
  std::set<u64> failed_chunks_;
};

// True when `source` ends with an intact header copy or begins with "MKAV"
// and 0xEE.
bool IsEncryptedArchive(ArchiveSource& source);
// True when `source` is an envelope this version opens (version, cipher and
// kdf all 1); `*password` is then true. False when it is no envelope.
bool ReadProtection(ArchiveSource& source, bool* password);
// True when a message of Open says the envelope is damaged (its header, its
// length or a chunk), not that the password, the version or the file is
// wrong, or that a read failed.
bool EnvelopeDamage(const std::string& open_error);

}  // namespace mkav
