// The KBIN stream: its records and tables, varints, the decoder's checks in
// order with their messages, the worker scheme and the "store" method.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "coders/kavbin/kavbinary.h"

namespace kavbin {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using Bytes = std::vector<u8>;

// "KBIN", version, filter, method, flags, then the varint fields.
Bytes Stream(u8 version, u8 filter, u8 method, u8 flags, const std::vector<u64>& fields,
             const Bytes& payload) {
  // Nothing is checked here, so a case can combine fields and payload that contradict each other
  // or stop early.
  Bytes s = {'K', 'B', 'I', 'N', version, filter, method, flags};
  // The decoder reads the fields as raw size, coded size, block count, then a block length and a
  // payload length for each block.
  for (u64 v : fields) put_varint(s, v);
  s.insert(s.end(), payload.begin(), payload.end());
  return s;
}

// A sound "store" stream of two blocks for `data`.
Bytes StoreStream(const Bytes& data, u64 first) {
  // A stored block is as long as its payload, so each length appears twice: 10 bytes with first =
  // 4 give the fields 10, 10, 2, 4, 4, 6, 6. first must not exceed data.size(), or the unsigned
  // subtraction wraps.
  return Stream(2, 0, 0, 0, {data.size(), data.size(), 2, first, first, data.size() - first,
                             data.size() - first},
                data);
}

// Returns the decoder's message, or an empty string when it accepts the stream. size is the
// caller's output size, independent of the one in the stream, so the two can be made to disagree.
std::string DecodeError(const Bytes& s, u64 size) {
  Bytes out(size);
  try {
    kavbin_decompress_into(s.data(), s.size(), out.data(), size, nullptr, nullptr, 2, nullptr);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(KavbinStream, DecoderMessagesInOrder) {
  const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const Bytes good = StoreStream(data, 4);
  // Some cases carry more than one fault to pin the order of the checks: with filter 12 and method
  // 9 both unknown, the filter must be named. The "store payload" table has lengths 4 + 6 and
  // payloads 5 + 5, both adding up to 10, so it passes the table checks and fails only when a
  // block of 4 meets a payload of 5.
  struct Case {
    const char* name;
    Bytes stream;
    u64 size;
    std::string message;
  } cases[] = {
      {"sound", good, 10, ""},
      {"seven bytes", Bytes(good.begin(), good.begin() + 7), 10, "kavbin: bad magic"},
      {"other magic", [&] { Bytes s = good; s[3] = 'X'; return s; }(), 10, "kavbin: bad magic"},
      {"version 3", Stream(3, 0, 0, 0, {}, {}), 10, "kavbin: unsupported version 3"},
      {"filter before method", Stream(2, 12, 9, 0, {}, {}), 10, "kavbin: unknown filter id 12"},
      {"method 3", Stream(2, 0, 3, 0, {}, {}), 10, "kavbin: unknown codec id 3"},
      {"flags", Stream(2, 0, 0, 1, {}, {}), 10, "kavbin: unsupported flags"},
      {"header cut in a varint", Stream(2, 0, 0, 0, {}, {0x8A}), 10, "kavbin: truncated header"},
      {"raw size", good, 11, "kavbin: decoded size mismatch"},
      {"coded size", Stream(2, 0, 0, 0, {10, 9, 1, 10, 10}, data), 10,
       "kavbin: decoded size mismatch"},
      {"no block", Stream(2, 0, 0, 0, {10, 10, 0}, data), 10, "kavbin: bad block count"},
      {"17 blocks", Stream(2, 0, 0, 0, {10, 10, 17}, data), 10, "kavbin: bad block count"},
      {"table cut", Stream(2, 0, 0, 0, {10, 10, 2, 4, 4}, {}), 10, "kavbin: truncated header"},
      {"blocks past the size", Stream(2, 0, 0, 0, {10, 10, 2, 11, 1, 0, 0}, data), 10,
       "kavbin: bad block table"},
      {"payloads past the stream", Stream(2, 0, 0, 0, {10, 10, 1, 10, 100}, data), 10,
       "kavbin: bad block table"},
      {"blocks short of the size", Stream(2, 0, 0, 0, {10, 10, 1, 9, 10}, data), 10,
       "kavbin: block table size mismatch"},
      {"extra byte", [&] { Bytes s = good; s.push_back(0); return s; }(), 10,
       "kavbin: block table size mismatch"},
      {"store payload", Stream(2, 0, 0, 0, {10, 10, 2, 4, 5, 6, 5}, data), 10,
       "kavbin: store payload size mismatch"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeError(c.stream, c.size), c.message) << c.name;
}

TEST(KavbinStream, DecodedSizeAndSoundDecode) {
  const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const Bytes good = StoreStream(data, 4);
  EXPECT_EQ(kavbin_decoded_size(good.data(), good.size()), 10u);
  // One input is a byte short of the eight fixed header bytes; the other is long enough but
  // matches only the first letter of the magic.
  for (const Bytes& bad : {Bytes(good.begin(), good.begin() + 7), Bytes(20, 'K')}) {
    try {
      kavbin_decoded_size(bad.data(), bad.size());
      // Reached only if the call did not throw; without it, a decoder that accepted the input
      // would pass unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "kavbin: bad magic");
    }
  }
  // The members start out different from the stream's values, so the checks below can tell which
  // ones the decoder overwrites: filter and method become 0, while blocks stays 5 although the
  // stream has 2.
  KavBinConfig config;
  config.filter = 7;
  config.method = 2;
  config.blocks = 5;
  KavBinMetrics metrics;
  EXPECT_EQ(kavbin_decompress(good, &metrics, &config, 4), data);
  EXPECT_EQ(config.filter, 0);
  EXPECT_EQ(config.method, 0);
  EXPECT_EQ(config.blocks, 5) << "other members are left alone";
  ASSERT_EQ(metrics.stages.size(), 1u);
  EXPECT_EQ(metrics.stages[0].name, "codec:store x2");
  EXPECT_EQ(metrics.stages[0].bytes_in, 10u);
  EXPECT_EQ(metrics.stages[0].bytes_out, 10u);
  // The block table counts as header: 8 fixed bytes and 7 one-byte varints make 15 of the 25
  // bytes.
  EXPECT_EQ(metrics.header_bytes, good.size() - 10);
}

// The vector form checks the table before it allocates the size it reads.
TEST(KavbinStream, VectorDecodeChecksBeforeAllocating) {
  // Both sizes claim 2^62 and agree, while the table adds up to 5. Allocating first would end in
  // an allocation error, which is not a std::runtime_error, so the catch below would miss it and
  // the test would fail.
  const Bytes huge = Stream(2, 0, 0, 0, {u64{1} << 62, u64{1} << 62, 1, 5, 5}, {1, 2, 3, 4, 5});
  try {
    kavbin_decompress(huge, nullptr, nullptr, 1);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "kavbin: block table size mismatch");
  }
}

TEST(KavbinStream, Varints) {
  // Each byte carries 7 bits, lowest first, and its top bit says that another follows: 0x80 0x01
  // is 0 + (1 << 7) = 128. The tenth byte starts at bit 63, so only its lowest bit counts and 0x7E
  // adds nothing. A tenth byte that announces another is malformed, whether or not one follows.
  struct Case {
    Bytes bytes;
    u64 value;
    std::string error;
  } cases[] = {
      {{0x00}, 0, ""},
      {{0x7F}, 127, ""},
      {{0x80, 0x01}, 128, ""},
      {{0x80, 0x80, 0x00}, 0, ""},  // longer than needed
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, ~u64{0}, ""},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, u64{1} << 63, ""},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7E}, 0, ""},  // bit 63 only
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, 0, "kavbin: malformed varint"},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 0,
       "kavbin: malformed varint"},
      {{0x80}, 0, "kavbin: truncated header"},
      {{}, 0, "kavbin: truncated header"},
  };
  for (const Case& c : cases) {
    u64 pos = 0;
    try {
      EXPECT_EQ(get_varint(c.bytes.data(), c.bytes.size(), &pos), c.value);
      // Reached only when nothing was thrown, so a case that expects an error fails here if the
      // reader accepts its bytes.
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(pos, c.bytes.size());
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  // The writer's shortest forms.
  for (const auto& [v, length] : {std::pair{u64{0}, 1u}, std::pair{u64{127}, 1u},
                                  std::pair{u64{128}, 2u}, std::pair{~u64{0}, 10u}}) {
    Bytes b;
    put_varint(b, v);
    u64 pos = 0;
    EXPECT_EQ(get_varint(b.data(), b.size(), &pos), v);
    // 127 is the largest value that fits in 7 bits. Nine bytes carry 63 bits, so a full 64-bit
    // value needs a tenth.
    EXPECT_EQ(b.size(), length);
  }
}

TEST(KavbinStream, TablesNamesAndChoices) {
  const char* filters[] = {"none", "x86", "x64", "dotnet", "arm64", "armt",
                           "arm",  "wav", "bmp", "float",  "utf16", "riscv"};
  const bool per_block[] = {false, true, true, false, true, true, true, true, false, true, true, true};
  for (u8 id = 0; id < 12; ++id) {
    // The tables are indexed by id, so an entry in the wrong place would give a stream's id
    // another filter's functions.
    EXPECT_EQ(kFilters[id].id, id);
    EXPECT_STREQ(kFilters[id].name, filters[id]);
    EXPECT_STREQ(kavbin_filter_name(id), filters[id]);
    EXPECT_EQ(kavbin_filter_id(filters[id]), id);
    EXPECT_EQ(kFilters[id].per_block, per_block[id]) << filters[id];
    // Only dotnet is marked for verification, as its transform may fail to decode back on some
    // images.
    EXPECT_EQ(kFilters[id].verify, id == 3) << filters[id];
    // "none" has no encode function, so the pointer must be tested before it is called.
    EXPECT_EQ(kFilters[id].encode != nullptr, id != 0);
  }
  // 12 is the first id past the table and must give a placeholder name, not a read beyond the end.
  EXPECT_STREQ(kavbin_filter_name(12), "?");
  // Lookup by name is case-sensitive, and -1 marks a name that was not found.
  EXPECT_EQ(kavbin_filter_id("X86"), -1);
  EXPECT_EQ(kavbin_filter_id(""), -1);
  EXPECT_EQ(kavbin_filter_choices(),
            "none, x86, x64, dotnet, arm64, armt, arm, wav, bmp, float, utf16, riscv");
  const char* methods[] = {"store", "o1", "cm"};
  for (u8 id = 0; id < 3; ++id) {
    EXPECT_EQ(kCodecs[id].id, id);
    EXPECT_STREQ(kavbin_codec_name(id), methods[id]);
    EXPECT_EQ(kavbin_codec_id(methods[id]), id);
  }
  EXPECT_STREQ(kavbin_codec_name(3), "?");
  EXPECT_EQ(kavbin_codec_id("CM"), -1);
  EXPECT_EQ(kavbin_codec_choices(), "store, o1, cm");
  EXPECT_STREQ(KavCancelled().what(), "kavbin: cancelled");
}

TEST(KavbinStream, HookCheck) {
  // Both a null pointer and hooks without a cancel function mean that nothing can cancel.
  kav_hook_check(nullptr);
  KavHooks hooks;
  kav_hook_check(&hooks);
  bool stop = false;
  // The callback has no captures and reaches the flag through user, so stop must outlive every
  // check.
  hooks.user = &stop;
  hooks.cancel = [](void* user) { return *static_cast<bool*>(user); };
  kav_hook_check(&hooks);
  // The same hooks now throw, which shows that the callback is asked again at each check.
  stop = true;
  EXPECT_THROW(kav_hook_check(&hooks), KavCancelled);
}

TEST(KavbinStream, StoreMethod) {
  // The leading 9 shows that the payload is appended; the decoder is therefore given out.data() +
  // 1.
  Bytes out = {9};
  store_compress(reinterpret_cast<const u8*>("abc"), 3, KavCodecOptions{}, out);
  EXPECT_EQ(out, (Bytes{9, 'a', 'b', 'c'}));
  u8 dst[3] = {};
  store_decompress(out.data() + 1, 3, dst, 3, nullptr);
  EXPECT_EQ(dst[2], 'c');
  // Four payload bytes for a block of three must be refused, as dst has no room for the fourth.
  EXPECT_THROW(store_decompress(out.data(), 4, dst, 3, nullptr), std::runtime_error);
}

// Waits until `n` workers are inside at once (true), or gives up after a
// minute (false); no sound run comes near that.
class Rendezvous {
 public:
  explicit Rendezvous(int n) : n_(n) {}
  bool Arrive() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrived_;
    cv_.notify_all();
    // Waiting releases the mutex, so the others can come in and be counted. The condition is
    // tested before sleeping and after each wake-up, so the last to arrive returns at once and a
    // stray wake-up does no harm. arrived_ never goes down, so an object serves for one meeting
    // only.
    return cv_.wait_for(lock, std::chrono::minutes(1), [this] { return arrived_ >= n_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int n_;
  int arrived_ = 0;
};

TEST(KavbinStream, ParallelForWorkers) {
  // 5 blocks on 8 threads: the caller and 4 new threads, all busy at once.
  Rendezvous all(5);
  std::mutex m;
  std::set<std::thread::id> ids;
  std::atomic<int> waited{0};
  parallel_for(5, 8, [&](int) {
    // This has to come before the lock on m: a worker waiting here with m held would keep the
    // others from arriving until the wait gave up. If one thread ran two of the blocks, the first
    // could not return in time and waited would stay below 5.
    waited += all.Arrive() ? 1 : 0;
    const std::lock_guard<std::mutex> lock(m);
    ids.insert(std::this_thread::get_id());
  });
  EXPECT_EQ(waited.load(), 5);
  // All five threads were alive at the meeting, so no id can have been reused and five ids mean
  // five threads.
  EXPECT_EQ(ids.size(), 5u);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 1u);

  // 16 blocks on 1 thread: every block in order on the caller.
  std::vector<int> order;
  const std::thread::id caller = std::this_thread::get_id();
  parallel_for(16, 1, [&](int i) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    // Needs no lock, since every block runs on the calling thread.
    order.push_back(i);
  });
  EXPECT_EQ(order.size(), 16u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST(KavbinStream, ParallelForFirstExceptionWins) {
  std::atomic<int> started{0};
  try {
    parallel_for(16, 1, [&](int i) {
      // Counted before the throw, so the failing block is included: blocks 0, 1 and 2 make 3.
      ++started;
      if (i >= 2) throw std::runtime_error("block " + std::to_string(i));
    });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "block 2");
  }
  EXPECT_EQ(started.load(), 3) << "blocks after a failure are not started";
  // Two workers that both throw: the one caught first is seen, the other dropped.
  Rendezvous both(2);
  try {
    parallel_for(2, 2, [&](int i) {
      // Holds both workers until each has started its block. Otherwise the first failure could
      // keep the second block from starting, and only one exception would be thrown.
      both.Arrive();
      throw std::runtime_error("block " + std::to_string(i));
    });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    // Which worker is caught first depends on scheduling, so either message is accepted.
    EXPECT_TRUE(std::string(e.what()) == "block 0" || std::string(e.what()) == "block 1");
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace kavbin
