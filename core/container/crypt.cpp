#include "core/container/crypt.h"

#include <algorithm>
#include <cstring>

#include <mbedtls/gcm.h>
#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>
#include <mbedtls/platform_util.h>

#include "core/common/crc32c.h"

namespace mkav {

namespace {

constexpr u8 kEnvelopeMark = 0xEE;
constexpr u8 kKdfPbkdf2 = 1;
constexpr u8 kWriterExponent = 20;
constexpr u64 kWriterChunk = u64{1} << kWriterExponent;
constexpr u64 kTagSize = 16;
constexpr u64 kChunkOverhead = 4 + kTagSize;
constexpr u64 kStoredWriterChunk = kWriterChunk + kChunkOverhead;
constexpr u64 kCheckSize = 8;
constexpr u64 kSaltSize = 16;
constexpr u64 kSaltAt = 13;
constexpr u64 kCheckAt = 29;

// The backward scan for a header copy that does not end the source reads
// this much at a time.
constexpr u64 kScanWindow = u64{1} << 20;

void PutU32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
void PutU64(u8* p, u64 v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
u32 GetU32(const u8* p) {
  return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24;
}

bool IsEnvelopeStart(const u8* p) { return std::memcmp(p, "MKAV", 4) == 0 && p[4] == kEnvelopeMark; }

// Nonce: chunk index and seal count. Additional data: header, index, final.
void MakeNonce(u64 i, u32 count, u8 nonce[12]) {
  PutU64(nonce, i);
  PutU32(nonce + 8, count);
}
void MakeAad(const std::vector<u8>& header, u64 i, bool final, u8 aad[kEnvelopeHeaderSize + 9]) {
  std::memcpy(aad, header.data(), kEnvelopeHeaderSize);
  PutU64(aad + kEnvelopeHeaderSize, i);
  aad[kEnvelopeHeaderSize + 8] = final ? 1 : 0;
}

// Where the header copy stands at the end of a source.
struct CopyFound {
  bool intact = false;   // the copy's header passed its CRC; `header` holds it
  bool framed = false;   // its length byte and magic are sound
  u64 length = 0;        // bytes at the end that belong to the copy
  std::vector<u8> header;
};

// The copy is known by its frame (length byte and magic) or by its header
// passing its CRC: either alone tells that the last 46 bytes are the copy's
// and not the last chunk's, so that one changed byte in the frame costs no
// more than one in the header.
CopyFound HeaderCopy(ArchiveSource& source) {
  CopyFound found;
  const u64 s = source.Size();
  u8 copy[kEnvelopeCopySize];
  if (s < kEnvelopeCopySize || !source.ReadAt(s - kEnvelopeCopySize, copy, kEnvelopeCopySize)) return found;
  const u8* tail = copy + kEnvelopeHeaderSize;
  found.framed = tail[4] == kEnvelopeHeaderSize && std::memcmp(tail + 5, kCopyMagic, 4) == 0;
  found.intact = Crc32c(copy, kEnvelopeHeaderSize) == GetU32(tail) && IsEnvelopeStart(copy);
  if (found.framed || found.intact) found.length = kEnvelopeCopySize;
  if (found.intact) found.header.assign(copy, copy + kEnvelopeHeaderSize);
  return found;
}

constexpr const char* kCopyDamaged = "the copy of the archive's encryption header at its end is damaged";

// Which of the two headers is damaged or missing, given the copy found.
std::string HeaderDamage(ArchiveSource& source, const CopyFound& copy) {
  if (copy.length == 0) return "the copy of the archive's encryption header at its end is missing";
  if (!copy.intact || !copy.framed) return kCopyDamaged;
  u8 front[kEnvelopeHeaderSize];
  if (source.ReadAt(0, front, kEnvelopeHeaderSize) &&
      std::memcmp(front, copy.header.data(), kEnvelopeHeaderSize) == 0) {
    return std::string();
  }
  return "the archive's encryption header is damaged: the copy at its end was used";
}

}  // namespace

// The GCM key and the password check value of one archive.
class EnvelopeCipher {
 public:
  EnvelopeCipher() { mbedtls_gcm_init(&gcm); }
  ~EnvelopeCipher() {
    mbedtls_gcm_free(&gcm);
    mbedtls_platform_zeroize(check, sizeof(check));
  }
  EnvelopeCipher(const EnvelopeCipher&) = delete;
  EnvelopeCipher& operator=(const EnvelopeCipher&) = delete;

  mbedtls_gcm_context gcm;
  u8 check[kCheckSize] = {};
};

namespace {

// Derives the AES key and the check value; every intermediate secret is
// wiped on every path. Null on any failure.
std::unique_ptr<EnvelopeCipher> DeriveCipher(const std::string& password, const u8* salt, u32 iterations) {
  const mbedtls_md_info_t* sha256 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  if (sha256 == nullptr) return nullptr;
  u8 derived[32];
  u8 key[32];
  u8 check[32];
  auto cipher = std::make_unique<EnvelopeCipher>();
  mbedtls_md_context_t md;
  mbedtls_md_init(&md);
  bool good = mbedtls_md_setup(&md, sha256, 1) == 0 &&
              mbedtls_pkcs5_pbkdf2_hmac(&md, reinterpret_cast<const unsigned char*>(password.data()),
                                        password.size(), salt, kSaltSize, iterations, sizeof(derived),
                                        derived) == 0;
  mbedtls_md_free(&md);
  good = good &&
         mbedtls_md_hmac(sha256, derived, sizeof(derived), reinterpret_cast<const u8*>(kKeyLabel),
                         sizeof(kKeyLabel) - 1, key) == 0 &&
         mbedtls_md_hmac(sha256, derived, sizeof(derived), reinterpret_cast<const u8*>(kCheckLabel),
                         sizeof(kCheckLabel) - 1, check) == 0 &&
         mbedtls_gcm_setkey(&cipher->gcm, MBEDTLS_CIPHER_ID_AES, key, 256) == 0;
  if (good) std::memcpy(cipher->check, check, kCheckSize);
  mbedtls_platform_zeroize(derived, sizeof(derived));
  mbedtls_platform_zeroize(key, sizeof(key));
  mbedtls_platform_zeroize(check, sizeof(check));
  if (!good) return nullptr;
  return cipher;
}

// Authenticated decryption of one stored chunk (count, ciphertext, tag) of n
// plaintext bytes into `out`.
bool OpenChunk(EnvelopeCipher& cipher, const std::vector<u8>& header, u64 i, bool final, const u8* stored,
               u64 n, u8* out) {
  u8 nonce[12];
  u8 aad[kEnvelopeHeaderSize + 9];
  MakeNonce(i, GetU32(stored), nonce);
  MakeAad(header, i, final, aad);
  return mbedtls_gcm_auth_decrypt(&cipher.gcm, n, nonce, sizeof(nonce), aad, sizeof(aad), stored + 4 + n,
                                  kTagSize, stored + 4, out) == 0;
}

}  // namespace

// EncryptingSink

EncryptingSink::EncryptingSink(ArchiveSink& inner, const std::string& password, u32 iterations)
    : inner_(&inner) {
  if (iterations == 0) return;
  header_ = {'M', 'K', 'A', 'V', kEnvelopeMark, kEnvelopeVersion, kCipherAes256Gcm, kKdfPbkdf2};
  header_.resize(kSaltAt);
  PutU32(header_.data() + 8, iterations);
  header_[12] = kWriterExponent;
  u8 salt[kSaltSize];
  if (!RandomBytes(salt, kSaltSize)) return;
  header_.insert(header_.end(), salt, salt + kSaltSize);
  cipher_ = DeriveCipher(password, salt, iterations);
  if (cipher_ == nullptr) return;
  header_.insert(header_.end(), cipher_->check, cipher_->check + kCheckSize);
  plain_.reserve(kWriterChunk);
  ok_ = inner_->Write(header_.data(), header_.size());
}

EncryptingSink::~EncryptingSink() { mbedtls_platform_zeroize(plain_.data(), plain_.size()); }

u64 EncryptingSink::ChunkPos(u64 i) const { return kEnvelopeHeaderSize + i * kStoredWriterChunk; }

bool EncryptingSink::Seal(u64 i, const u8* data, u64 n, bool final) {
  if (seal_counts_.size() <= i) seal_counts_.resize(i + 1, 0);
  const u32 count = seal_counts_[i];
  if (count == 0xFFFFFFFFu) return false;
  seal_counts_[i] = count + 1;
  u8 nonce[12];
  u8 aad[kEnvelopeHeaderSize + 9];
  MakeNonce(i, count, nonce);
  MakeAad(header_, i, final, aad);
  // Sized on first need, so that a small archive never holds a whole chunk.
  if (sealed_.size() < n + kChunkOverhead) sealed_.resize(n + kChunkOverhead);
  PutU32(sealed_.data(), count);
  if (mbedtls_gcm_crypt_and_tag(&cipher_->gcm, MBEDTLS_GCM_ENCRYPT, n, nonce, sizeof(nonce), aad, sizeof(aad),
                                data, sealed_.data() + 4, kTagSize, sealed_.data() + 4 + n) != 0) {
    return false;
  }
  if (inner_->Tell() == ChunkPos(i)) return inner_->Write(sealed_.data(), n + kChunkOverhead);
  return inner_->WriteAt(ChunkPos(i), sealed_.data(), n + kChunkOverhead);
}

bool EncryptingSink::Unseal(u64 j, std::vector<u8>* out) {
  out->resize(kWriterChunk);
  sealed_.resize(kStoredWriterChunk);
  return inner_->ReadBack(ChunkPos(j), sealed_.data(), kStoredWriterChunk) &&
         OpenChunk(*cipher_, header_, j, false, sealed_.data(), kWriterChunk, out->data());
}

bool EncryptingSink::Write(const u8* data, u64 n) {
  if (!ok_ || finished_) return false;
  while (n > 0) {
    const u64 piece = std::min(n, kWriterChunk - plain_.size());
    plain_.insert(plain_.end(), data, data + piece);
    tell_ += piece;
    data += piece;
    n -= piece;
    if (plain_.size() == kWriterChunk) {
      if (!Seal(chunk_, plain_.data(), kWriterChunk, false)) {
        ok_ = false;
        return false;
      }
      ++chunk_;
      mbedtls_platform_zeroize(plain_.data(), plain_.size());
      plain_.clear();
    }
  }
  return true;
}

bool EncryptingSink::WriteAt(u64 offset, const u8* data, u64 n) {
  if (!ok_ || finished_ || offset > tell_ || n > tell_ - offset) return false;
  std::vector<u8> work;
  bool good = true;
  while (n > 0 && good) {
    const u64 j = offset / kWriterChunk;
    const u64 p = offset % kWriterChunk;
    const u64 piece = std::min(n, kWriterChunk - p);
    if (j == chunk_) {
      std::memcpy(plain_.data() + p, data, piece);
    } else {
      good = Unseal(j, &work);
      if (good) {
        std::memcpy(work.data() + p, data, piece);
        good = Seal(j, work.data(), kWriterChunk, false);
      }
      mbedtls_platform_zeroize(work.data(), work.size());
    }
    offset += piece;
    data += piece;
    n -= piece;
  }
  if (!good) ok_ = false;
  return good;
}

bool EncryptingSink::Truncate(u64 size) {
  if (!ok_ || finished_ || size > tell_) return false;
  const u64 j = size / kWriterChunk;
  const u64 r = size % kWriterChunk;
  if (j != chunk_) {
    mbedtls_platform_zeroize(plain_.data(), plain_.size());
    plain_.clear();
    if ((r != 0 && !Unseal(j, &plain_)) || !inner_->Truncate(ChunkPos(j))) {
      ok_ = false;
      return false;
    }
    chunk_ = j;
  }
  mbedtls_platform_zeroize(plain_.data() + r, plain_.size() - r);
  plain_.resize(r);
  tell_ = size;
  return true;
}

bool EncryptingSink::Finish() {
  if (!ok_ || finished_) return false;
  finished_ = true;
  if (!Seal(chunk_, plain_.data(), plain_.size(), true)) return false;
  u8 copy[kEnvelopeCopySize];
  std::memcpy(copy, header_.data(), kEnvelopeHeaderSize);
  PutU32(copy + kEnvelopeHeaderSize, Crc32c(header_.data(), kEnvelopeHeaderSize));
  copy[kEnvelopeHeaderSize + 4] = kEnvelopeHeaderSize;
  std::memcpy(copy + kEnvelopeHeaderSize + 5, kCopyMagic, 4);
  return inner_->Write(copy, sizeof(copy));
}

// DecryptingSource

DecryptingSource::DecryptingSource(ArchiveSource& source) : source_(&source) {}

DecryptingSource::~DecryptingSource() {
  for (Slot& slot : slots_) mbedtls_platform_zeroize(slot.data.data(), slot.data.size());
}

bool DecryptingSource::Open(const std::string& password, std::string* error) {
  auto fail = [&](const char* message) {
    *error = message;
    cipher_.reset();
    return false;
  };
  CopyFound copy = HeaderCopy(*source_);
  damage_ = HeaderDamage(*source_, copy);
  if (copy.intact) {
    header_ = std::move(copy.header);
  } else {
    header_.assign(kEnvelopeHeaderSize, 0);
    if (source_->Size() < kEnvelopeHeaderSize ||
        !source_->ReadAt(0, header_.data(), kEnvelopeHeaderSize) || !IsEnvelopeStart(header_.data())) {
      return fail("not an encrypted archive");
    }
  }
  if (header_[5] != kEnvelopeVersion || header_[6] != kCipherAes256Gcm || header_[7] != kKdfPbkdf2) {
    return fail("an encrypted archive of a newer version (update Marvane KAV)");
  }
  const u32 iterations = GetU32(header_.data() + 8);
  const u8 exponent = header_[12];
  if (iterations == 0 || iterations > kMaxPasswordIterations || exponent < 12 || exponent > 26) {
    return fail(kHeaderDamagedError);
  }
  if (password.empty()) return fail(kPasswordNeededError);
  cipher_ = DeriveCipher(password, header_.data() + kSaltAt, iterations);
  if (cipher_ == nullptr) return fail("cannot derive the key");
  if (std::memcmp(cipher_->check, header_.data() + kCheckAt, kCheckSize) != 0) {
    return fail(kWrongPasswordError);
  }
  chunk_size_ = u64{1} << exponent;
  const u64 s = source_->Size();
  if (s < kEnvelopeHeaderSize + copy.length) return fail(kCutShortError);
  const u64 end = s - copy.length;
  bool loaded = Frame(end) && Load(chunk_count_ - 1, slots_[0]);
  end_ = s;
  // Whether the envelope's end was seen: a copy, whole or cut, where a last
  // chunk would end. Without one the file lost its end.
  bool end_seen = copy.length != 0;
  // Without a copy at the source's end its last 46 bytes may still be one,
  // damaged past knowing (zeroed): the last chunk that ends before them
  // passing its check says so.
  if (!loaded && copy.length == 0 && s >= kEnvelopeCopySize) {
    loaded = Frame(s - kEnvelopeCopySize) && Load(chunk_count_ - 1, slots_[0]);
    if (loaded) {
      damage_ = kCopyDamaged;
      error_text_.clear();
    }
  }
  // Or the envelope ends before the source: other bytes follow (a recovery
  // record no longer at the file's end, anything appended), or the copy was
  // cut short.
  if (!loaded && copy.length == 0) {
    const u64 at = FindCopy(end, &end_seen);
    loaded = at != kAllOnes;
    if (loaded) {
      end_ = std::min(s, at + kEnvelopeCopySize);
      damage_ = CopyDamage(at);
      error_text_.clear();  // the chunks that failed were not the envelope's
    }
  }
  if (!loaded) {
    // No end opens: the damage is in the last chunk (or the header), and
    // shows when a read reaches it, if chunk 0 opens now. An end too close
    // after a chunk's start to hold its count and tag was cut there: that
    // chunk is lost, and every one before it is read as in any other cut.
    const bool cut = !Frame(end);
    if (cut) {
      FrameCut(end);
      damage_ = kLastChunkMissing;
      error_text_.clear();  // the chunks that failed were framed otherwise
    }
    loaded = chunk_count_ > 1 && Load(0, slots_[0]);
    if (!loaded) {
      // Of one chunk nothing else is left to read. A file that ends before
      // the end of its first chunk without a copy after it was cut there,
      // whatever the number of chunks it had.
      if (cut && chunk_count_ == 1) {
        *error = kCutShortError;
      } else if (chunk_count_ != 1 || error_text_ != kChunkFailedError) {
        *error = error_text_;
      } else {
        *error = end_seen ? kOnlyChunkFailedError : kCutShortError;
      }
      cipher_.reset();
      return false;
    }
  }
  victim_ = 1;
  size_ = chunk_size_ * (chunk_count_ - 1) + last_size_;
  opened_ = true;
  return true;
}

bool DecryptingSource::Frame(u64 end) {
  if (end < kEnvelopeHeaderSize) return false;
  const u64 u = end - kEnvelopeHeaderSize;
  const u64 w = chunk_size_ + kChunkOverhead;
  if (u % w < kChunkOverhead) return false;
  last_size_ = u % w - kChunkOverhead;
  chunk_count_ = u / w + 1;
  // One chunk needs no more than its stored length: a small damaged file
  // never makes a large buffer.
  sealed_.resize(chunk_count_ > 1 ? w : last_size_ + kChunkOverhead);
  return true;
}

void DecryptingSource::FrameCut(u64 end) {
  const u64 w = chunk_size_ + kChunkOverhead;
  const u64 u = end > kEnvelopeHeaderSize ? end - kEnvelopeHeaderSize : 0;
  last_size_ = 0;
  chunk_count_ = u / w + 1;
  sealed_.resize(chunk_count_ > 1 ? w : kChunkOverhead);
}

u64 DecryptingSource::FindCopy(u64 tried, bool* seen) {
  const u64 s = source_->Size();
  // The smallest envelope: the header and one empty chunk.
  const u64 lowest = kEnvelopeHeaderSize + kChunkOverhead;
  if (s <= lowest) return kAllOnes;
  std::vector<u8> window(std::min(s, kScanWindow + kEnvelopeHeaderSize - 1));
  int tries = 0;
  for (u64 stop = s;;) {
    const u64 start = stop - lowest > window.size() ? stop - window.size() : lowest;
    if (!source_->ReadAt(start, window.data(), stop - start)) return kAllOnes;
    // In the first window, the last 36 places may hold the beginning of a
    // copy cut short; later windows see only whole headers, since the places
    // after those were seen in the window before.
    for (u64 at = stop == s ? s : stop - kEnvelopeHeaderSize + 1; at-- > start;) {
      const u8* p = window.data() + (at - start);
      const u64 n = std::min(kEnvelopeHeaderSize, s - at);
      if (p[0] != header_[0] || std::memcmp(p, header_.data(), n) != 0) continue;
      if (at == tried || !Frame(at)) continue;
      *seen = true;
      if (++tries > kEndCandidates) return kAllOnes;
      if (Load(chunk_count_ - 1, slots_[0])) return at;
    }
    if (start == lowest) return kAllOnes;
    // The next window reaches 36 bytes into this one, so that a copy that
    // crosses the boundary is seen whole.
    stop = start + kEnvelopeHeaderSize - 1;
  }
}

std::string DecryptingSource::CopyDamage(u64 at) {
  const u64 s = source_->Size();
  if (s - at < kEnvelopeCopySize) return "the copy of the archive's encryption header at its end is cut short";
  u8 copy[kEnvelopeCopySize];
  const u8* tail = copy + kEnvelopeHeaderSize;
  if (!source_->ReadAt(at, copy, kEnvelopeCopySize) || Crc32c(copy, kEnvelopeHeaderSize) != GetU32(tail) ||
      tail[4] != kEnvelopeHeaderSize || std::memcmp(tail + 5, kCopyMagic, 4) != 0) {
    return kCopyDamaged;
  }
  return s - at == kEnvelopeCopySize ? std::string() : kFollowedByOtherBytes;
}

bool DecryptingSource::Load(u64 a, Slot& slot) {
  const bool final = a == chunk_count_ - 1;
  const u64 n = final ? last_size_ : chunk_size_;
  slot.index = kAllOnes;
  // A chunk is read again after a failed read, never authenticated again
  // after a failed check: a reader that meets it once per block would
  // otherwise pay for the whole chunk each time.
  if (failed_chunks_.count(a) != 0) {
    error_text_ = kChunkFailedError;
    return false;
  }
  slot.data.resize(n);
  if (!source_->ReadAt(kEnvelopeHeaderSize + a * (chunk_size_ + kChunkOverhead), sealed_.data(),
                       n + kChunkOverhead)) {
    error_text_ = "cannot read the archive";
    return false;
  }
  if (!OpenChunk(*cipher_, header_, a, final, sealed_.data(), n, slot.data.data())) {
    error_text_ = kChunkFailedError;
    // While Open looks for the envelope's end the chunks are framed anew.
    if (opened_) failed_chunks_.insert(a);
    return false;
  }
  slot.index = a;
  return true;
}

bool DecryptingSource::ReadAt(u64 offset, u8* buffer, u64 n) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cipher_ == nullptr || offset > size_ || size_ - offset < n) return false;
  while (n > 0) {
    const u64 a = offset / chunk_size_;
    Slot* slot;
    if (slots_[0].index == a) {
      slot = &slots_[0];
      victim_ = 1;
    } else if (slots_[1].index == a) {
      slot = &slots_[1];
      victim_ = 0;
    } else {
      slot = &slots_[victim_];
      if (!Load(a, *slot)) return false;
      victim_ ^= 1;
    }
    const u64 at = offset % chunk_size_;
    const u64 piece = std::min(n, slot->data.size() - at);
    std::memcpy(buffer, slot->data.data() + at, piece);
    buffer += piece;
    offset += piece;
    n -= piece;
  }
  return true;
}

std::string DecryptingSource::error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_text_;
}

// Probing

bool IsEncryptedArchive(ArchiveSource& source) {
  if (HeaderCopy(source).intact) return true;
  u8 start[5];
  return source.Size() > 4 && source.ReadAt(0, start, 5) && IsEnvelopeStart(start);
}

bool EnvelopeDamage(const std::string& open_error) {
  return open_error == kChunkFailedError || open_error == kOnlyChunkFailedError ||
         open_error == kCutShortError || open_error == kHeaderDamagedError;
}

bool ReadProtection(ArchiveSource& source, bool* password) {
  CopyFound copy = HeaderCopy(source);
  u8 start[8];
  if (copy.intact) {
    std::memcpy(start, copy.header.data(), 8);
  } else if (source.Size() < 8 || !source.ReadAt(0, start, 8) || !IsEnvelopeStart(start)) {
    return false;
  }
  if (start[5] != kEnvelopeVersion || start[6] != kCipherAes256Gcm || start[7] != kKdfPbkdf2) return false;
  *password = true;
  return true;
}

}  // namespace mkav
