#include "core/container/crypt.h"

#include <gtest/gtest.h>
#include <mbedtls/gcm.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/common/crc32c.h"
#include "core/container/memory_archive.h"
#include "tests/support/samples.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::Bytes;

constexpr u32 kTestIterations = 10;  // real archives use 600,000; the format is the same
constexpr u64 kMiB = 1 << 20;
const std::string kPassword = "correct horse";

Bytes Seal(const Bytes& plain, const std::string& password = kPassword) {
  MemoryArchive file;
  EncryptingSink sink(file, password, kTestIterations);
  EXPECT_TRUE(sink.ok());
  EXPECT_TRUE(sink.Write(plain.data(), plain.size()));
  EXPECT_TRUE(sink.Finish());
  return file.bytes();
}

// Opens and reads the whole plaintext; false with `*error` on any failure.
bool Unseal(const Bytes& sealed, Bytes* plain, std::string* error, const std::string& password = kPassword) {
  MemoryArchive file(sealed);
  DecryptingSource source(file);
  if (!source.Open(password, error)) return false;
  plain->assign(source.Size(), 0);
  if (!source.ReadAt(0, plain->data(), plain->size())) {
    *error = source.error();
    return false;
  }
  return true;
}

u32 StoredCount(const Bytes& sealed, u64 chunk) {
  u32 c;
  std::memcpy(&c, sealed.data() + 37 + chunk * (kMiB + 20), 4);
  return c;
}

// The labels and the derivation are fixed for good: this envelope is built
// by hand from a key and check value computed independently (Python's
// hashlib: PBKDF2-HMAC-SHA256 of "correct horse", salt 00..0f, 1000 rounds,
// then HMAC-SHA256 with the key and check labels). If it stops opening,
// archives written earlier stop opening too.
TEST(Crypt, TestVectorPinsKeyAndCheckLabels) {
  const u8 key[32] = {0xac, 0xa2, 0x31, 0xf5, 0x43, 0x9b, 0x31, 0x90, 0x81, 0x41, 0x3f, 0x08, 0x57, 0x20, 0x38, 0xd1,
                      0xbf, 0x9c, 0x94, 0xfe, 0x9a, 0x79, 0x8f, 0xe8, 0x5a, 0xcf, 0x6f, 0xfb, 0x1b, 0xbb, 0xa3, 0xec};
  const u8 check[8] = {0xc7, 0x04, 0x0f, 0x24, 0x47, 0x53, 0x4c, 0x4c};
  Bytes header = {'M', 'K', 'A', 'V', 0xEE, 1, 1, 1, 0xE8, 0x03, 0, 0, 20};
  for (u8 i = 0; i < 16; ++i) header.push_back(i);
  header.insert(header.end(), check, check + 8);
  ASSERT_EQ(header.size(), 37u);

  const Bytes plain = {'h', 'e', 'l', 'l', 'o'};
  u8 nonce[12] = {};     // chunk 0, seal count 0
  Bytes aad = header;    // header, chunk index 0, final 1
  aad.resize(45, 0);
  aad.push_back(1);
  Bytes chunk(4 + plain.size() + 16, 0);
  mbedtls_gcm_context gcm;
  mbedtls_gcm_init(&gcm);
  ASSERT_EQ(mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key, 256), 0);
  ASSERT_EQ(mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, plain.size(), nonce, 12, aad.data(), aad.size(),
                                      plain.data(), chunk.data() + 4, 16, chunk.data() + 4 + plain.size()),
            0);
  mbedtls_gcm_free(&gcm);

  Bytes file = header;
  file.insert(file.end(), chunk.begin(), chunk.end());
  Bytes out;
  std::string error;
  ASSERT_TRUE(Unseal(file, &out, &error)) << error;
  EXPECT_EQ(out, plain);
  EXPECT_FALSE(Unseal(file, &out, &error, "correct horse!"));
  EXPECT_EQ(error, kWrongPasswordError);
}

TEST(Crypt, EmptyArchiveIs103BytesAndOpens) {
  const Bytes sealed = Seal({});
  EXPECT_EQ(sealed.size(), 103u);
  Bytes out{1};
  std::string error;
  ASSERT_TRUE(Unseal(sealed, &out, &error)) << error;
  EXPECT_TRUE(out.empty());
}

TEST(Crypt, RoundTripsAcrossChunkBoundaries) {
  for (u64 n : {u64{1}, kMiB - 1, kMiB, kMiB + 1, 2 * kMiB + kMiB / 2}) {
    const Bytes plain = kavtest::SampleRandom(n, n);
    const Bytes sealed = Seal(plain);
    const u64 chunks = n / kMiB + 1;
    EXPECT_EQ(sealed.size(), 37 + n + 20 * chunks + 46) << n;
    Bytes out;
    std::string error;
    ASSERT_TRUE(Unseal(sealed, &out, &error)) << n << ": " << error;
    EXPECT_EQ(out, plain) << n;
  }
}

TEST(Crypt, ReadsRangesFromSeveralThreads) {
  const Bytes plain = kavtest::SampleRandom(3 * kMiB + 123, 7);
  MemoryArchive file(Seal(plain));
  DecryptingSource source(file);
  std::string error;
  ASSERT_TRUE(source.Open(kPassword, &error)) << error;
  ASSERT_EQ(source.Size(), plain.size());
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      u64 x = 12345 + t;
      Bytes buffer;
      for (int i = 0; i < 16; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        const u64 at = (x >> 20) % plain.size();
        const u64 n = std::min<u64>((x >> 7) % (kMiB + kMiB / 2), plain.size() - at);
        buffer.resize(n);
        if (!source.ReadAt(at, buffer.data(), n) || std::memcmp(buffer.data(), plain.data() + at, n) != 0) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  u8 byte;
  EXPECT_FALSE(source.ReadAt(plain.size(), &byte, 1));
  EXPECT_TRUE(source.ReadAt(plain.size(), &byte, 0));
}

TEST(Crypt, WriteAtAcrossSealedAndCurrentChunk) {
  Bytes plain = kavtest::SampleRandom(kMiB + 100, 1);
  MemoryArchive file;
  EncryptingSink sink(file, kPassword, kTestIterations);
  ASSERT_TRUE(sink.Write(plain.data(), plain.size()));
  const u64 length = file.Tell();
  const Bytes patch(40, 0xAB);
  ASSERT_TRUE(sink.WriteAt(kMiB - 20, patch.data(), patch.size()));
  EXPECT_EQ(file.Tell(), length);
  EXPECT_EQ(StoredCount(file.bytes(), 0), 1u);
  EXPECT_FALSE(sink.WriteAt(kMiB + 90, patch.data(), 11));  // past Tell()
  ASSERT_TRUE(sink.ok());
  ASSERT_TRUE(sink.Finish());
  EXPECT_FALSE(sink.Write(patch.data(), 1));
  std::memcpy(plain.data() + kMiB - 20, patch.data(), patch.size());
  Bytes out;
  std::string error;
  ASSERT_TRUE(Unseal(file.bytes(), &out, &error)) << error;
  EXPECT_EQ(out, plain);
}

TEST(Crypt, TruncateReopensChunksWithFreshNonces) {
  const Bytes plain = kavtest::SampleRandom(2 * kMiB + 500, 2);
  MemoryArchive file;
  EncryptingSink sink(file, kPassword, kTestIterations);
  ASSERT_TRUE(sink.Write(plain.data(), plain.size()));
  // Back to a chunk boundary: chunk 0 and everything after are removed.
  ASSERT_TRUE(sink.Truncate(0));
  EXPECT_EQ(file.Tell(), 37u);
  ASSERT_TRUE(sink.Write(plain.data(), plain.size()));
  EXPECT_EQ(StoredCount(file.bytes(), 0), 1u);  // never the old nonce
  // Inside a sealed chunk: its plaintext comes back, cut to the new length.
  const u64 cut = kMiB + kMiB / 2;
  ASSERT_TRUE(sink.Truncate(cut));
  EXPECT_EQ(sink.Tell(), cut);
  EXPECT_FALSE(sink.Truncate(cut + 1));
  ASSERT_TRUE(sink.Finish());
  Bytes out;
  std::string error;
  ASSERT_TRUE(Unseal(file.bytes(), &out, &error)) << error;
  EXPECT_EQ(out, Bytes(plain.begin(), plain.begin() + cut));
}

TEST(Crypt, SinkRefusesZeroIterations) {
  MemoryArchive file;
  EncryptingSink sink(file, kPassword, 0);
  EXPECT_FALSE(sink.ok());
  EXPECT_EQ(file.Tell(), 0u);
  EXPECT_FALSE(sink.Write(reinterpret_cast<const u8*>("x"), 1));
}

// Rewrites header bytes in both the front and the copy (with its CRC).
Bytes WithHeader(Bytes sealed, u64 at, const Bytes& bytes) {
  const u64 copy = sealed.size() - 46;
  std::memcpy(sealed.data() + at, bytes.data(), bytes.size());
  std::memcpy(sealed.data() + copy + at, bytes.data(), bytes.size());
  const u32 crc = Crc32c(sealed.data() + copy, 37);
  std::memcpy(sealed.data() + copy + 37, &crc, 4);
  return sealed;
}

TEST(Crypt, OpenFailures) {
  const Bytes sealed = Seal(kavtest::SampleRandom(3000, 3));
  const Bytes three_chunks = Seal(kavtest::SampleRandom(2 * kMiB + 5, 5));
  const u32 too_many = kMaxPasswordIterations + 1;
  Bytes too_many_bytes(4);
  std::memcpy(too_many_bytes.data(), &too_many, 4);
  struct Case {
    const char* what;
    Bytes file;
    std::string password;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"wrong password", sealed, "Correct horse", kWrongPasswordError},
      {"no password", sealed, "", kPasswordNeededError},
      {"36 bytes", Bytes(sealed.begin(), sealed.begin() + 36), kPassword, "not an encrypted archive"},
      {"plain archive", Bytes{'M', 'K', 'A', 'V', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                              0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       kPassword, "not an encrypted archive"},
      {"version 2", WithHeader(sealed, 5, {2}), kPassword,
       "an encrypted archive of a newer version (update Marvane KAV)"},
      {"kdf 2", WithHeader(sealed, 7, {2}), kPassword, "an encrypted archive of a newer version (update Marvane KAV)"},
      {"exponent 11", WithHeader(sealed, 12, {11}), kPassword, "a damaged archive (its header)"},
      {"exponent 27", WithHeader(sealed, 12, {27}), kPassword, "a damaged archive (its header)"},
      {"0 iterations", WithHeader(sealed, 8, {0, 0, 0, 0}), kPassword, "a damaged archive (its header)"},
      {"too many iterations", WithHeader(sealed, 8, too_many_bytes), kPassword, "a damaged archive (its header)"},
      {"header only", Bytes(sealed.begin(), sealed.begin() + 37 + 19), kPassword, "a damaged archive (cut short)"},
      {"its only chunk changed", [&] { Bytes b = sealed; b[100] ^= 1; return b; }(), kPassword,
       kOnlyChunkFailedError},
      // Its copy is not at its end, yet seen: the chunk is damaged.
      {"its only chunk changed, other bytes after it", [&] {
         Bytes b = sealed;
         b[100] ^= 1;
         b.insert(b.end(), 500, 0x33);
         return b;
       }(),
       kPassword, kOnlyChunkFailedError},
      // Of three chunks, cut inside the first: no copy, so no end, is left.
      {"cut inside its first chunk", Bytes(three_chunks.begin(), three_chunks.begin() + 37 + kMiB / 2),
       kPassword, kCutShortError},
      {"its first and last chunks changed", [&] {
         Bytes b = Seal(kavtest::SampleRandom(2 * kMiB + 9, 9));
         b[100] ^= 1;
         b[b.size() - 50] ^= 1;
         return b;
       }(),
       kPassword, kChunkFailedError},
  };
  for (const Case& c : cases) {
    MemoryArchive file(c.file);
    DecryptingSource source(file);
    std::string error;
    EXPECT_FALSE(source.Open(c.password, &error)) << c.what;
    EXPECT_EQ(error, c.message) << c.what;
    EXPECT_EQ(source.Size(), 0u) << c.what;
    u8 byte;
    EXPECT_FALSE(source.ReadAt(0, &byte, 1)) << c.what;
  }
}

TEST(Crypt, HeaderAndCopyStandInForEachOther) {
  const Bytes plain = kavtest::SampleRandom(2 * kMiB + 77, 4);
  const Bytes sealed = Seal(plain);
  Bytes front_damaged = sealed;
  front_damaged[20] ^= 0xFF;  // the salt: only the copy can give the key
  Bytes copy_damaged = sealed;
  copy_damaged[sealed.size() - 46 + 20] ^= 0xFF;  // fails its CRC; frame intact
  Bytes copy_gone(sealed.begin(), sealed.end() - 46);
  // The copy's length byte or magic: its CRC still tells the copy's bytes
  // from the last chunk's.
  Bytes length_damaged = sealed;
  length_damaged[sealed.size() - 5] ^= 1;
  Bytes magic_damaged = sealed;
  magic_damaged[sealed.size() - 1] ^= 1;
  for (const Bytes* file : {&front_damaged, &copy_damaged, &copy_gone, &length_damaged, &magic_damaged}) {
    Bytes out;
    std::string error;
    ASSERT_TRUE(Unseal(*file, &out, &error)) << error;
    EXPECT_EQ(out, plain);
  }
  // One chunk only: a damaged copy must not make the archive unopenable.
  const Bytes small = kavtest::SampleRandom(500, 5);
  Bytes small_copy_damaged = Seal(small);
  small_copy_damaged[small_copy_damaged.size() - 46] ^= 1;
  Bytes out;
  std::string error;
  ASSERT_TRUE(Unseal(small_copy_damaged, &out, &error)) << error;
  EXPECT_EQ(out, small);
}

// Without its copy of the header at the source's end, the envelope's end is
// found before it: other bytes follow the envelope (a recovery record that
// no longer ends the file, anything appended) or its copy is cut short.
// Every byte of the archive reads back, and what is wrong is told; a last
// chunk that is itself damaged still leaves chunk 0 to open.
TEST(Crypt, TheEnvelopeEndsBeforeOtherBytes) {
  const Bytes large = kavtest::SampleRandom(2 * kMiB + 77, 11);
  const Bytes small = kavtest::SampleRandom(500, 12);
  const std::string followed = "the archive is followed by other bytes";
  const std::string cut = "the copy of the archive's encryption header at its end is cut short";
  const std::string damaged = "the copy of the archive's encryption header at its end is damaged";
  auto with = [](const Bytes& plain, u64 cut_off, const Bytes& added) {
    Bytes b = Seal(plain);
    b.resize(b.size() - cut_off);
    b.insert(b.end(), added.begin(), added.end());
    return b;
  };
  struct Case {
    const char* what;
    const Bytes* plain;
    Bytes file;
    std::string damage;
    bool followed;
  };
  Bytes copy_damaged = with(large, 0, {'\n'});
  copy_damaged[copy_damaged.size() - 10] ^= 1;  // the copy's CRC
  const std::vector<Case> cases = {
      {"a byte added", &large, with(large, 0, {'\n'}), followed, true},
      {"one chunk, a byte added", &small, with(small, 0, {'\n'}), followed, true},
      // The copy lies 10 bytes before the first window the scan reads.
      {"a window's worth added", &large, with(large, 0, kavtest::SampleRandom(kMiB, 13)), followed, true},
      {"3 MiB added", &large, with(large, 0, Bytes(3 * kMiB, 'M')), followed, true},
      {"its last byte cut", &large, with(large, 1, {}), cut, false},
      {"one chunk, 9 bytes cut", &small, with(small, 9, {}), cut, false},
      // Less than the header is left of the copy: its beginning still tells
      // where the envelope ends.
      {"its copy cut to 26 bytes", &large, with(large, 20, {}), cut, false},
      {"one chunk, its copy cut to 1 byte", &small, with(small, 45, {}), cut, false},
      {"its copy damaged, a byte added", &large, copy_damaged, damaged, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryArchive file(c.file);
    DecryptingSource source(file);
    std::string error;
    ASSERT_TRUE(source.Open(kPassword, &error)) << error;
    Bytes out(source.Size());
    ASSERT_TRUE(source.ReadAt(0, out.data(), out.size())) << source.error();
    EXPECT_EQ(out, *c.plain);
    EXPECT_EQ(source.damage(), c.damage);
    EXPECT_EQ(source.followed_by_other_bytes(), c.followed);
    EXPECT_EQ(source.error(), "");
  }
  // A damaged last chunk after other bytes: no end opens, chunk 0 does.
  Bytes last_damaged = with(large, 0, {'\n'});
  last_damaged[last_damaged.size() - 60] ^= 1;
  MemoryArchive file(last_damaged);
  DecryptingSource source(file);
  std::string error;
  ASSERT_TRUE(source.Open(kPassword, &error)) << error;
  Bytes out(source.Size());
  EXPECT_FALSE(source.ReadAt(0, out.data(), out.size()));
  EXPECT_EQ(source.error(), "the archive is damaged or was altered (a chunk failed its check)");
}

// A cut where a chunk begins, or within the 20 bytes of its count and tag,
// leaves nothing of that chunk: it is read as any other cut, every chunk
// before it opening (the last of them as no last chunk), what is missing
// told. So is an archive of exactly 1 MiB without its empty last chunk, the
// copy still after it. A copy zeroed whole is known as one when the last
// chunk ends before it. Each once gave "a damaged archive (cut short)", or
// lost the last chunk.
TEST(Crypt, ACutWhereAChunkBeginsKeepsTheChunksBeforeIt) {
  constexpr u64 kStored = kMiB + 20;
  const Bytes plain = kavtest::SampleRandom(5 * kMiB + 300, 15);
  const Bytes sealed = Seal(plain);
  struct Case {
    std::string what;
    Bytes file;
    Bytes plain;
    std::string damage;
  };
  std::vector<Case> cases;
  // Every place for one chunk; for the others the first and the last.
  for (u64 k = 1; k <= 5; ++k) {
    for (u64 r = 0; r < 20; r += k == 3 ? 1 : 19) {
      const u64 cut = 37 + k * kStored + r;
      cases.push_back({"chunk " + std::to_string(k) + " + " + std::to_string(r),
                       Bytes(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(cut)),
                       Bytes(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(k * kMiB)),
                       kLastChunkMissing});
    }
  }
  const Bytes whole_mib = kavtest::SampleRandom(kMiB, 16);
  Bytes no_last = Seal(whole_mib);
  ASSERT_EQ(no_last.size(), 37 + kStored + 20 + 46);
  no_last.erase(no_last.begin() + 37 + kStored, no_last.begin() + 37 + kStored + 20);
  cases.push_back({"1 MiB, its empty last chunk removed", no_last, whole_mib, kLastChunkMissing});
  for (const Bytes* of : {&plain, &whole_mib}) {
    Bytes zeroed = Seal(*of);
    std::fill(zeroed.end() - 46, zeroed.end(), 0);
    cases.push_back({"its copy zeroed, " + std::to_string(of->size()) + " bytes", zeroed, *of,
                     "the copy of the archive's encryption header at its end is damaged"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryArchive file(c.file);
    DecryptingSource source(file);
    std::string error;
    ASSERT_TRUE(source.Open(kPassword, &error)) << error;
    ASSERT_EQ(source.Size(), c.plain.size());
    // Chunk 0 opened with the source; the last chunk read is the last whole
    // one before the cut, or the true last one.
    const u64 from = (c.plain.size() - 1) / kMiB * kMiB;
    Bytes tail(c.plain.size() - from);
    ASSERT_TRUE(source.ReadAt(from, tail.data(), tail.size())) << source.error();
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), c.plain.begin() + static_cast<std::ptrdiff_t>(from)));
    EXPECT_EQ(source.damage(), c.damage);
    EXPECT_EQ(source.error(), "");
    EXPECT_FALSE(source.followed_by_other_bytes());
  }
  // Cut within its first chunk's count and tag, nothing is left.
  for (u64 r = 0; r < 20; ++r) {
    MemoryArchive file(Bytes(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(37 + r)));
    DecryptingSource source(file);
    std::string error;
    EXPECT_FALSE(source.Open(kPassword, &error)) << r;
    EXPECT_EQ(error, kCutShortError) << r;
  }
}

// Counts the bytes read through it: the work done on a source.
class CountingSource : public ArchiveSource {
 public:
  explicit CountingSource(ArchiveSource& inner) : inner_(inner) {}
  u64 Size() const override { return inner_.Size(); }
  bool ReadAt(u64 offset, u8* buffer, u64 n) override {
    read += n;
    return inner_.ReadAt(offset, buffer, n);
  }
  u64 read = 0;

 private:
  ArchiveSource& inner_;
};

// Copies of the header appended where the copy was: each place that holds
// one would cost the authentication of a whole last chunk, so no more than
// kEndCandidates are tried, and chunk 0 then opens the archive alone. A few
// copies still leave the envelope's true end to be found.
TEST(Crypt, TheSearchForTheEndIsBounded) {
  const Bytes plain = kavtest::SampleRandom(kMiB + kMiB / 2, 14);
  const Bytes sealed = Seal(plain);
  const Bytes header(sealed.begin(), sealed.begin() + 37);
  for (int copies : {3, 400}) {
    SCOPED_TRACE(copies);
    Bytes file(sealed.begin(), sealed.end() - 46);
    for (int i = 0; i < copies; ++i) file.insert(file.end(), header.begin(), header.end());
    MemoryArchive memory(file);
    CountingSource counting(memory);
    DecryptingSource source(counting);
    std::string error;
    ASSERT_TRUE(source.Open(kPassword, &error)) << error;
    // The scan reads the file once; chunks are read for the source's end,
    // the places tried and chunk 0.
    EXPECT_LE(counting.read, file.size() + (kEndCandidates + 2) * (kMiB + 20));
    Bytes out(source.Size());
    EXPECT_EQ(source.ReadAt(0, out.data(), out.size()), copies < kEndCandidates);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + kMiB, plain.begin()));
  }
}

// A chunk that failed its check fails every later read at once: a reader
// that meets it block after block does not pay for it each time.
TEST(Crypt, AChunkThatFailsIsAuthenticatedOnce) {
  const Bytes plain = kavtest::SampleRandom(3 * kMiB + 10, 15);
  Bytes file = Seal(plain);
  file[37 + (kMiB + 20) + 100] ^= 1;  // chunk 1
  MemoryArchive memory(file);
  CountingSource counting(memory);
  DecryptingSource source(counting);
  std::string error;
  ASSERT_TRUE(source.Open(kPassword, &error)) << error;
  const u64 opened = counting.read;
  u8 byte = 0;
  for (u64 i = 0; i < 10; ++i) EXPECT_FALSE(source.ReadAt(kMiB + i * 1000, &byte, 1));
  EXPECT_LE(counting.read - opened, kMiB + 20);
  EXPECT_EQ(source.error(), kChunkFailedError);
  for (u64 at : {u64{0}, 2 * kMiB, 3 * kMiB}) {
    ASSERT_TRUE(source.ReadAt(at, &byte, 1)) << at;
    EXPECT_EQ(byte, plain[at]);
  }
}

TEST(Crypt, SwappedChunksFailTheirCheck) {
  Bytes sealed = Seal(kavtest::SampleRandom(3 * kMiB, 6));
  std::swap_ranges(sealed.begin() + 37, sealed.begin() + 37 + kMiB + 20, sealed.begin() + 37 + kMiB + 20);
  MemoryArchive file(sealed);
  DecryptingSource source(file);
  std::string error;
  ASSERT_TRUE(source.Open(kPassword, &error)) << error;  // the last chunk is sound
  Bytes out(source.Size());
  EXPECT_FALSE(source.ReadAt(0, out.data(), out.size()));
  EXPECT_EQ(source.error(), "the archive is damaged or was altered (a chunk failed its check)");
}

// Every single flipped byte is either detected or harmless and reported: a
// chunk's bytes fail its check; the front header is read past through the
// copy, and every byte of the copy, its frame included, through the front.
TEST(Crypt, EveryFlippedByteIsDetectedOrHarmless) {
  const Bytes plain = kavtest::SampleRandom(40, 8);
  const Bytes sealed = Seal(plain);
  for (u64 at = 0; at < sealed.size(); ++at) {
    Bytes damaged = sealed;
    damaged[at] ^= 0x20;
    Bytes out;
    std::string error;
    const bool read = Unseal(damaged, &out, &error);
    const bool chunk_byte = at >= 37 && at < sealed.size() - 46;
    if (chunk_byte) {
      EXPECT_FALSE(read) << at;
      continue;
    }
    ASSERT_TRUE(read) << at << ": " << error;
    EXPECT_EQ(out, plain) << at;
    MemoryArchive file(damaged);
    DecryptingSource source(file);
    ASSERT_TRUE(source.Open(kPassword, &error));
    EXPECT_EQ(source.damage(), at < 37 ? "the archive's encryption header is damaged: the copy at its end was used"
                                       : "the copy of the archive's encryption header at its end is damaged")
        << at;
  }
}

TEST(Crypt, ProbesWithoutPassword) {
  const Bytes sealed = Seal({1, 2, 3});
  bool password = false;
  MemoryArchive whole(sealed);
  EXPECT_TRUE(IsEncryptedArchive(whole));
  EXPECT_TRUE(ReadProtection(whole, &password));
  EXPECT_TRUE(password);
  MemoryArchive front_only(Bytes(sealed.begin(), sealed.begin() + 5));
  EXPECT_TRUE(IsEncryptedArchive(front_only));
  MemoryArchive four(Bytes(sealed.begin(), sealed.begin() + 4));
  EXPECT_FALSE(IsEncryptedArchive(four));
  MemoryArchive plain_archive(Bytes{'M', 'K', 'A', 'V', 1, 0, 0, 0, 0, 0});
  EXPECT_FALSE(IsEncryptedArchive(plain_archive));
  EXPECT_FALSE(ReadProtection(plain_archive, &password));
  MemoryArchive newer(WithHeader(sealed, 6, {2}));
  EXPECT_TRUE(IsEncryptedArchive(newer));
  EXPECT_FALSE(ReadProtection(newer, &password));
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
