// Encoding a tables blob: model it, choose each item's cheapest stored form
// on a few threads, write the payload and prove it by decoding.
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>

#include "core/codec/codec_tables.h"
#include "core/codec/codec_zstd.h"
#include "core/codec/rans.h"
#include "core/codec/tables/model.h"
#include "core/codec/tables/payload.h"
#include "core/common/leb128.h"

namespace mkav::tables {

namespace {

constexpr int kMaxThreads = 6;
constexpr u64 kRans1Min = 16;
constexpr u64 kZstdMin = 64;
constexpr u64 kCacheMin = 4096;            // smaller items are coded again
constexpr u64 kCacheLimit = 8388608;       // payload bytes kept before the cache is emptied
constexpr i64 kCostPerByte = 100;
// Without a limit, trials run at once while together they hold at most this,
// or what the largest trial holds alone when that is more: a large table's
// trials, each many times its column's size, then run one by one.
constexpr u64 kTrialsTogether = u64{32} << 20;

// ---- Result cache of the codec trials ----

struct CacheKey {
  u64 hash;
  u64 size;
  int method;
  bool operator<(const CacheKey& o) const {
    if (hash != o.hash) return hash < o.hash;
    if (size != o.size) return size < o.size;
    return method < o.method;
  }
};

// The index body repeats the front tables, so its large columns are coded
// twice in one compression; the cache saves the second trial.
std::map<CacheKey, std::vector<u8>> g_cache;
u64 g_cache_bytes = 0;
std::mutex g_cache_mutex;

u64 Fnv64(const u8* p, u64 n) {
  u64 h = 0x14650FB0739D0383ull;
  for (u64 i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}

bool CachedEncode(const Codec& codec, int method, const std::vector<u8>& bytes,
                  const BlockHint& hint, std::vector<u8>& out) {
  if (bytes.size() < kCacheMin) return codec.Encode(bytes.data(), bytes.size(), hint, out);
  const CacheKey key{Fnv64(bytes.data(), bytes.size()), bytes.size(), method};
  {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    const auto it = g_cache.find(key);
    if (it != g_cache.end()) {
      out = it->second;
      return true;
    }
  }
  if (!codec.Encode(bytes.data(), bytes.size(), hint, out)) return false;
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  if (g_cache_bytes + out.size() > kCacheLimit) {
    g_cache.clear();
    g_cache_bytes = out.size();
  } else {
    g_cache_bytes += out.size();
  }
  g_cache[key] = out;
  return true;
}

const Codec& Zstd() {
  static const std::unique_ptr<Codec> codec = MakeCodec("zstd-15");
  return *codec;
}

const Codec& Bsc() {
  static const std::unique_ptr<Codec> codec = MakeCodec("bsc-e2");
  return *codec;
}

// What a trial of `method` holds while it runs on an item of n bytes, beside
// the item (measured): rANS its output and tables; zstd-15 its match tables,
// sixteen bytes for each byte of its window (which it holds to 4 MiB), and
// its output; bsc five bytes a byte and its models' tables.
u64 TrialMemory(int method, u64 n) {
  constexpr u64 kMiB = u64{1} << 20;
  switch (method) {
    case kMethodRans0:
    case kMethodRans1: return n + kMiB;
    case kMethodZstd: return 16 * (u64{1} << std::min(ZstdWindowLog(n), 22)) + n + 2 * kMiB;
    default: return 5 * n + 6 * kMiB;
  }
}

// ---- Writer ----

// The coded methods in the order they are weighed; ties keep the earlier.
constexpr int kTrialMethods[] = {kMethodRans0, kMethodRans1, kMethodZstd, kMethodBsc};
constexpr int kTrialCount = 4;

class Writer {
 public:
  struct Item {
    std::string name;
    std::vector<u8> raw;
    int method = kMethodRaw;
    std::vector<u8> payload;
    // Each trial's output, with whether it may be weighed at all.
    std::array<std::vector<u8>, kTrialCount> trial;
    std::array<bool, kTrialCount> usable = {};
    u64 size = 0;  // of `raw`, which goes once the item is chosen
    int trials_left = 0;
  };

  Writer(bool penalise_bsc, std::vector<StreamStat>* stats, u64 memory)
      : bsc_penalty(penalise_bsc ? 25 : 0), stats(stats), memory(memory) {}

  std::vector<u8> payload;
  const int bsc_penalty;  // percent added to the cost of bsc items
  const u64 bsc_min = 48;
  std::vector<StreamStat>* const stats;
  const u64 memory;  // what the trials may hold at once; 0: no limit
  std::vector<Item> items;

  void Bytes_(const char* name, const std::vector<u8>& bytes) {
    items.push_back(Item{name, bytes, kMethodRaw, {}, {}, {}, bytes.size(), 0});
  }
  void Nums(const char* name, const std::vector<u64>& values) {
    Item tokens{name, {}, kMethodRaw, {}, {}, {}};
    Item bits{std::string(name) + " bits", {}, kMethodRaw, {}, {}, {}};
    ToTokens(values, &tokens.raw, &bits.raw);
    tokens.size = tokens.raw.size();
    bits.size = bits.raw.size();
    items.push_back(std::move(tokens));
    if (!bits.raw.empty()) items.push_back(std::move(bits));
  }
  void Choose(Item& item) const;
  void Finish();

 private:
  // One trial: an item, the index of a method in kTrialMethods, and what it
  // holds while it runs.
  struct Trial {
    std::size_t item;
    int k;
    u64 memory;
  };
  // The trials still to run and what those running hold, shared by the
  // threads that run them.
  struct Schedule {
    std::vector<Trial> trials;
    std::vector<u8> taken;  // per trial
    std::size_t first = 0;  // no trial before it is left
    u64 budget = 0;         // what the trials running may hold together
    u64 held = 0;
    std::mutex mutex;
    std::condition_variable done;
  };
  bool Tried(const Item& item, int method) const;
  void Try(Item& item, int k) const;
  void TryAll(Schedule& schedule, std::exception_ptr* failure);
};

bool AllEqual(const std::vector<u8>& raw) {
  return std::all_of(raw.begin(), raw.end(), [&](u8 b) { return b == raw[0]; });
}

// Whether the choice tries a coded method on the item at all.
bool Writer::Tried(const Item& item, int method) const {
  const u64 n = item.raw.size();
  if (n <= 1 || AllEqual(item.raw)) return false;
  switch (method) {
    case kMethodRans1: return n >= kRans1Min;
    case kMethodZstd: return n >= kZstdMin;
    case kMethodBsc: return n >= bsc_min;
    default: return true;
  }
}

void Writer::Try(Item& item, int k) const {
  const std::vector<u8>& raw = item.raw;
  std::vector<u8>& coded = item.trial[k];
  switch (kTrialMethods[k]) {
    case kMethodRans0:
    case kMethodRans1:
      rans::Encode(raw.data(), raw.size(), kTrialMethods[k] == kMethodRans1, coded);
      item.usable[k] = true;
      return;
    case kMethodZstd:
      item.usable[k] = CachedEncode(Zstd(), kMethodZstd, raw, BlockHint{}, coded) &&
                       coded.size() < raw.size();
      return;
    default: {
      BlockHint text;
      text.text = 1;
      item.usable[k] = CachedEncode(Bsc(), kMethodBsc, raw, text, coded) &&
                       coded.size() < raw.size();
    }
  }
}

// Raw first, a run when every byte is equal, else the cheapest usable trial
// (100 per stored byte and length byte, bsc with its penalty) that is
// strictly cheaper than everything weighed before it. The item then keeps
// only its payload: an item is chosen as soon as its trials are done, so
// that the columns and outputs of those done are gone while a large trial
// still runs.
void Writer::Choose(Item& item) const {
  const u64 n = item.raw.size();
  item.method = kMethodRaw;
  if (n > 1 && AllEqual(item.raw)) {
    item.method = kMethodRun;
    item.payload.assign(1, item.raw[0]);
  } else if (n > 1) {
    i64 best = kCostPerByte * static_cast<i64>(n);
    int chosen = -1;
    for (int k = 0; k < kTrialCount; ++k) {
      if (!item.usable[k]) continue;
      const i64 percent = kTrialMethods[k] == kMethodBsc ? bsc_penalty : 0;
      const u64 size = item.trial[k].size();
      const i64 cost = (kCostPerByte + percent) * static_cast<i64>(size + Leb128Length(size));
      if (cost < best) {
        best = cost;
        chosen = k;
      }
    }
    if (chosen >= 0) {
      item.method = kTrialMethods[chosen];
      item.payload.swap(item.trial[chosen]);
    }
  }
  if (item.method == kMethodRaw) item.payload.swap(item.raw);
  std::vector<u8>().swap(item.raw);
  for (std::vector<u8>& t : item.trial) std::vector<u8>().swap(t);
}

// One worker: each time the first trial left that fits beside those running
// (any, when none runs), until none is left. An exception stops this worker
// and is handed to the caller.
void Writer::TryAll(Schedule& schedule, std::exception_ptr* failure) {
  std::unique_lock<std::mutex> lock(schedule.mutex);
  for (;;) {
    while (schedule.first < schedule.trials.size() && schedule.taken[schedule.first] != 0) {
      ++schedule.first;
    }
    if (schedule.first == schedule.trials.size()) return;
    std::size_t t = schedule.first;
    while (t < schedule.trials.size() &&
           (schedule.taken[t] != 0 ||
            (schedule.held != 0 && schedule.trials[t].memory > schedule.budget - schedule.held))) {
      ++t;
    }
    if (t == schedule.trials.size()) {
      schedule.done.wait(lock);
      continue;
    }
    schedule.taken[t] = 1;
    const Trial trial = schedule.trials[t];
    schedule.held += trial.memory;
    lock.unlock();
    bool stop = false;
    Item& item = items[trial.item];
    try {
      Try(item, trial.k);
    } catch (...) {
      *failure = std::current_exception();
      stop = true;
    }
    lock.lock();
    // The last of an item's trials chooses it, outside the lock.
    if (!stop && --item.trials_left == 0) {
      lock.unlock();
      Choose(item);
      lock.lock();
    }
    schedule.held -= trial.memory;
    schedule.done.notify_all();
    if (stop) return;
  }
}

// The trials run on up to six threads, largest items first, each method of
// an item a task of its own so that one large column does not hold up the
// rest, as many at once as their memory allows (kTrialsTogether); under a
// limit, a trial that alone needs more is not made and its method not
// weighed. Each item is chosen once its trials are done; the payload is written
// in item order.
void Writer::Finish() {
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return items[a].raw.size() > items[b].raw.size();
  });
  Schedule schedule;
  schedule.budget = memory != 0 ? memory : kTrialsTogether;
  for (std::size_t i : order) {
    for (int k = 0; k < kTrialCount; ++k) {
      if (!Tried(items[i], kTrialMethods[k])) continue;
      const u64 held = TrialMemory(kTrialMethods[k], items[i].raw.size());
      if (memory != 0 && held > memory) continue;
      if (memory == 0) schedule.budget = std::max(schedule.budget, held);
      schedule.trials.push_back({i, k, held});
      ++items[i].trials_left;
    }
    if (items[i].trials_left == 0) Choose(items[i]);
  }
  schedule.taken.assign(schedule.trials.size(), 0);
  const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t count = std::max<std::size_t>(
      1, std::min({hardware, std::size_t{kMaxThreads}, schedule.trials.size()}));
  std::vector<std::exception_ptr> failures(count);
  std::vector<std::thread> threads;
  for (std::size_t t = 1; t < count; ++t) {
    // A thread that cannot start only leaves its share to the others.
    try {
      threads.emplace_back(&Writer::TryAll, this, std::ref(schedule), &failures[t]);
    } catch (const std::system_error&) {
      break;
    }
  }
  TryAll(schedule, &failures[0]);
  for (std::thread& t : threads) t.join();
  for (const std::exception_ptr& f : failures) {
    if (f) std::rethrow_exception(f);
  }

  for (Item& item : items) {
    const u64 before = payload.size();
    payload.push_back(static_cast<u8>(item.method));
    PutLeb128(payload, item.size);
    if (HasStoredSize(item.method)) PutLeb128(payload, item.payload.size());
    payload.insert(payload.end(), item.payload.begin(), item.payload.end());
    if (stats != nullptr) {
      stats->push_back(StreamStat{item.name, item.size, payload.size() - before, item.method});
    }
    // Free each item's copies as soon as it is written.
    item = Item{};
  }
}

}  // namespace

bool Encode(const u8* data, u64 size, bool with_header, bool penalise_bsc, std::vector<u8>& out,
            std::vector<StreamStat>* stats, u64 memory) {
  if (size == 0) return false;
  Model model;
  if (!Analyze(data, size, with_header, true, &model)) {
    model = Model{};
    if (!Analyze(data, size, with_header, false, &model)) return false;
  }
  Writer w(penalise_bsc, stats, memory);
  w.payload.push_back(kModeColumns);
  w.payload.push_back(static_cast<u8>((with_header ? kFlagHeader : 0) |
                                      (model.component_names ? kFlagComponentNames : 0)));
  if (with_header) {
    w.payload.push_back(static_cast<u8>(model.header.version_flags));
    w.payload.push_back(static_cast<u8>(model.header.version_flags >> 8));
    w.payload.push_back(model.header.tier);
  }
  for (u64 count : {model.entries, model.recipes, model.streams, model.mtime_step}) {
    PutLeb128(w.payload, count);
  }
  if (with_header) PutLeb128(w.payload, model.blocks);
  const int columns = with_header ? kColumnCount : kColumnsWithoutHeader;
  for (int c = 0; c < columns; ++c) {
    const ColumnData& column = model.columns[c];
    if (kColumns[c].numbers) {
      w.Nums(kColumns[c].name, column.numbers);
    } else {
      w.Bytes_(kColumns[c].name, column.bytes);
    }
  }
  model = Model{};  // the items hold copies; free the columns before coding
  w.Finish();

  std::vector<u8> check(size);
  if (!Decode(w.payload.data(), w.payload.size(), check.data(), size) ||
      !std::equal(check.begin(), check.end(), data)) {
    return false;
  }
  out.insert(out.end(), w.payload.begin(), w.payload.end());
  return true;
}

}  // namespace mkav::tables
