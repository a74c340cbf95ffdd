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

// One way an item may be stored: its method and the bytes it then takes in
// the payload (method byte, lengths and stored bytes).
struct Option {
  int method = kMethodRaw;
  u64 bytes = 0;
};

u64 ItemBytes(int method, u64 raw_size, u64 stored) {
  return 1 + Leb128Length(raw_size) + (HasStoredSize(method) ? Leb128Length(stored) : 0) + stored;
}

// How a pass stored each item: the method chosen and every way it could have
// been stored instead, in item order.
struct Stored {
  int method = kMethodRaw;
  std::vector<Option> options;
};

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
    int forced = -1;  // the method the item must take; -1: the cheapest
    std::vector<Option> options;
  };

  Writer(bool penalise_bsc, std::vector<StreamStat>* stats, u64 memory,
         const std::vector<int>* forced)
      : bsc_penalty(penalise_bsc ? 25 : 0), stats(stats), memory(memory), forced(forced) {}

  std::vector<u8> payload;
  const int bsc_penalty;  // percent added to the cost of bsc items
  const u64 bsc_min = 48;
  std::vector<StreamStat>* const stats;
  const u64 memory;  // what the trials may hold at once; 0: no limit
  // Per item, the method it must take, or -1; null: each its cheapest.
  const std::vector<int>* const forced;
  std::vector<Item> items;
  // A forced method could not be made; the payload is not written.
  bool failed = false;

  void Bytes_(const char* name, const std::vector<u8>& bytes) {
    Item item;
    item.name = name;
    item.raw = bytes;
    item.size = bytes.size();
    Add(std::move(item));
  }
  void Nums(const char* name, const std::vector<u64>& values) {
    Item tokens;
    tokens.name = name;
    Item bits;
    bits.name = std::string(name) + " bits";
    ToTokens(values, &tokens.raw, &bits.raw);
    tokens.size = tokens.raw.size();
    bits.size = bits.raw.size();
    Add(std::move(tokens));
    if (!bits.raw.empty()) Add(std::move(bits));
  }
  void Choose(Item& item);
  void Finish();
  // How each item was stored, and how it could have been.
  std::vector<Stored> Choices() const;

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
  void Add(Item item) {
    if (forced != nullptr && items.size() < forced->size()) item.forced = (*forced)[items.size()];
    items.push_back(std::move(item));
  }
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
  if (item.forced >= 0 && item.forced != method) return false;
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
// strictly cheaper than everything weighed before it; or the item's forced
// method. The item then keeps only its payload and the sizes of its other
// ways: an item is chosen as soon as its trials are done, so that the
// columns and outputs of those done are gone while a large trial still runs.
void Writer::Choose(Item& item) {
  const u64 n = item.raw.size();
  item.options.push_back({kMethodRaw, ItemBytes(kMethodRaw, n, n)});
  const bool run = n > 1 && AllEqual(item.raw);
  if (run) item.options.push_back({kMethodRun, ItemBytes(kMethodRun, n, 1)});
  for (int k = 0; k < kTrialCount; ++k) {
    if (item.usable[k]) {
      const int method = kTrialMethods[k];
      item.options.push_back({method, ItemBytes(method, n, item.trial[k].size())});
    }
  }
  item.method = kMethodRaw;
  if (item.forced >= 0) {
    const auto k =
        std::find(kTrialMethods, kTrialMethods + kTrialCount, item.forced) - kTrialMethods;
    if (item.forced == kMethodRun && run) {
      item.method = kMethodRun;
      item.payload.assign(1, item.raw[0]);
    } else if (k < kTrialCount && item.usable[k]) {
      item.method = item.forced;
      item.payload.swap(item.trial[k]);
    } else if (item.forced != kMethodRaw) {
      failed = true;
    }
  } else if (run) {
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

  if (failed) return;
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
    item.raw = {};
    item.payload = {};
  }
}

std::vector<Stored> Writer::Choices() const {
  std::vector<Stored> choices;
  for (const Item& item : items) choices.push_back({item.method, item.options});
  return choices;
}

// The methods, one per item, that make a payload whose items were stored as
// `stored` at least `deficit` bytes longer, adding as little as they can
// find: down a chain of changes, each the one that adds most while adding
// less than is still missing, the best place to end it with the one change
// that adds least while adding enough. Empty when even every item stored its
// longest way falls short.
std::vector<int> Lengthened(const std::vector<Stored>& stored, u64 deficit) {
  std::vector<int> methods;
  std::vector<u64> bytes;
  for (const Stored& s : stored) {
    methods.push_back(s.method);
    u64 own = 0;
    for (const Option& o : s.options) own = o.method == s.method ? o.bytes : own;
    bytes.push_back(own);
  }
  struct Change {
    std::size_t item = 0;
    Option way;
    u64 adds = 0;
  };
  std::vector<Change> chain;  // taken so far
  std::vector<Change> best;   // the chain, then its last change, that adds least
  u64 best_adds = kAllOnes;
  u64 added = 0;
  for (;;) {
    Change enough{0, {}, kAllOnes};
    Change most{0, {}, 0};
    for (std::size_t i = 0; i < stored.size(); ++i) {
      for (const Option& o : stored[i].options) {
        if (o.bytes <= bytes[i]) continue;
        const u64 adds = o.bytes - bytes[i];
        if (adds >= deficit && adds < enough.adds) enough = {i, o, adds};
        if (adds < deficit && adds > most.adds) most = {i, o, adds};
      }
    }
    if (enough.adds != kAllOnes && added + enough.adds < best_adds) {
      best_adds = added + enough.adds;
      best = chain;
      best.push_back(enough);
    }
    if (most.adds == 0) break;
    chain.push_back(most);
    bytes[most.item] += most.adds;
    added += most.adds;
    deficit -= most.adds;
  }
  if (best.empty()) return {};
  for (const Change& c : best) methods[c.item] = c.way.method;
  return methods;
}

// One payload of the blob: each item its cheapest way, or the way `forced`
// gives it. False when the blob cannot be modelled or a forced way cannot be
// made. `stored`, when given, receives how each item was stored.
bool EncodeOnce(const u8* data, u64 size, bool with_header, bool penalise_bsc, u64 memory,
                const std::vector<int>* forced, std::vector<StreamStat>* stats,
                std::vector<u8>* payload, std::vector<Stored>* stored) {
  Model model;
  if (!Analyze(data, size, with_header, true, &model)) {
    model = Model{};
    if (!Analyze(data, size, with_header, false, &model)) return false;
  }
  Writer w(penalise_bsc, stats, memory, forced);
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
  if (w.failed) return false;
  if (stored != nullptr) *stored = w.Choices();
  payload->swap(w.payload);
  return true;
}

}  // namespace

bool Encode(const u8* data, u64 size, bool with_header, bool penalise_bsc, std::vector<u8>& out,
            std::vector<StreamStat>* stats, u64 memory, u64 least) {
  if (size == 0) return false;
  std::vector<u8> payload;
  std::vector<Stored> stored;
  std::vector<StreamStat> first_stats;
  if (!EncodeOnce(data, size, with_header, penalise_bsc, memory, nullptr,
                  stats != nullptr ? &first_stats : nullptr, &payload, &stored)) {
    return false;
  }
  if (payload.size() < least) {
    // Stored so again, each item's coding comes out as it did (the cache
    // keeps the large ones), so the payload grows by what was planned.
    const std::vector<int> methods = Lengthened(stored, least - payload.size());
    first_stats.clear();
    if (methods.empty() || !EncodeOnce(data, size, with_header, penalise_bsc, memory, &methods,
                                       stats != nullptr ? &first_stats : nullptr, &payload,
                                       nullptr) ||
        payload.size() < least) {
      return false;
    }
  }
  if (stats != nullptr) stats->insert(stats->end(), first_stats.begin(), first_stats.end());

  std::vector<u8> check(size);
  if (!Decode(payload.data(), payload.size(), check.data(), size) ||
      !std::equal(check.begin(), check.end(), data)) {
    return false;
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return true;
}

}  // namespace mkav::tables
